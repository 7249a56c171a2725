// Addresses in the header of a type-2 mail packet.
#include "inbound/inbound.h"

namespace {

// Low byte first: bytes 0x34 0x12 read as 0x1234. The result is never negative, which leaves -1
// free to mean "not given".
int get16(const unsigned char *h, int off) { return h[off] | (h[off + 1] << 8); }

// Keeps the low 16 bits only: 65537 is stored as 1.
void put16(unsigned char *h, int off, int v) {
  h[off] = static_cast<unsigned char>(v & 0xFF);
  h[off + 1] = static_cast<unsigned char>((v >> 8) & 0xFF);
}

void set(int *out, int v) {
  if (out) *out = v;
}

bool zones_in_product_area(const unsigned char *h) { return h[24] == ')' || h[24] == '5'; }

// The capability word and its byte-swapped copy agree.
bool capability_valid(const unsigned char *h) { return h[41] == h[44] && h[40] == h[45]; }

}  // namespace

int pkt_header_read(const unsigned char *h, int *ozone, int *onet, int *onode, int *opoint,
                    int *dzone, int *dnet, int *dnode, int *dpoint) {
  // Cleared before the type check, so a rejected header, or a layout without zones or points,
  // leaves -1 there.
  for (int *p : {ozone, onet, onode, opoint, dzone, dnet, dnode, dpoint}) set(p, -1);
  if (get16(h, 18) != 2) return 0;
  int on = get16(h, 20);
  set(onode, get16(h, 0));
  set(dnode, get16(h, 2));
  set(dnet, get16(h, 22));
  // Tested first; this layout yields zones but no points.
  if (zones_in_product_area(h)) {
    set(ozone, get16(h, 34));
    set(dzone, get16(h, 36));
  } else if (h[44] & 1) {
    int op = get16(h, 50);
    set(ozone, get16(h, 46));
    set(opoint, op);
    set(dzone, get16(h, 48));
    set(dpoint, get16(h, 52));
    // A point packet carries 0xFFFF as origin net and the real net in the
    // auxiliary field.
    if (capability_valid(h) && op != 0 && on == 0xFFFF) on = get16(h, 38);
  }
  set(onet, on);
  return 1;
}

// A negative argument keeps the field's present value. The header's own bytes choose the layout,
// so they must be filled in beforehand.
int pkt_header_write(unsigned char *h, int ozone, int onet, int onode, int opoint, int dzone,
                     int dnet, int dnode, int dpoint) {
  if (get16(h, 18) != 2) return 0;
  if (onode >= 0) put16(h, 0, onode);
  if (onet >= 0) put16(h, 20, onet);
  if (dnode >= 0) put16(h, 2, dnode);
  if (dnet >= 0) put16(h, 22, dnet);
  if (zones_in_product_area(h)) {
    if (ozone >= 0) put16(h, 34, ozone);
    if (dzone >= 0) put16(h, 36, dzone);
    return 1;
  }
  // Nets and nodes are already written; zones and points are dropped, still with result 1.
  if (!(h[44] & 1)) return 1;
  if (ozone >= 0) put16(h, 46, ozone);
  if (opoint >= 0) put16(h, 50, opoint);
  if (dzone >= 0) put16(h, 48, dzone);
  if (dpoint >= 0) put16(h, 52, dpoint);
  if (capability_valid(h) && get16(h, 50) != 0) {
    // Copied before 0xFFFF overwrites it: net 5020 with point 3 leaves 5020 at 38, where
    // pkt_header_read finds it.
    h[38] = h[20];
    h[39] = h[21];
    h[20] = 0xFF;
    h[21] = 0xFF;
  }
  return 1;
}
