// Layout of the binary session log and in/out history records.
#include "events/history.h"

#include <cstring>

#include "core/addr.h"

namespace {

// Each field is cut to its width: higher bits are dropped on purpose, the
// readers of these files expect exactly this layout.
void put_le(unsigned char *p, uint64_t v, int width)
{
    for (int i = 0; i < width; i++)
        p[i] = (unsigned char)(v >> (8 * i));
}

void put_addr(unsigned char *p, const fido_addr *a)
{
    put_le(p + 0, a ? (uint64_t)(int64_t)a->zone : 0, 2);
    put_le(p + 2, a ? (uint64_t)(int64_t)a->net : 0, 2);
    put_le(p + 4, a ? (uint64_t)(int64_t)a->node : 0, 2);
    put_le(p + 6, a ? (uint64_t)(int64_t)a->point : 0, 2);
}

// A zero-padded text field holding at most size - 1 characters.
void put_text(unsigned char *p, std::string_view text, size_t size)
{
    std::memset(p, 0, size);
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    // Stop at an embedded NUL as a C string would.
    for (size_t i = 0; i < n && text[i]; i++)
        p[i] = (unsigned char)text[i];
}

} // namespace

void history_binlog_record(unsigned char out[BINLOG_RECORD_SIZE], int failed,
                           const history_facts &f)
{
    const fido_addr *a = nullptr;
    int flags = 0;
    if (f.outgoing && f.called) {
        a = f.called;
        flags = 1;
    } else if (f.remote) {
        a = f.remote;
        flags = 2;
    }
    if (failed)
        flags |= 3;
    put_addr(out, a);
    put_le(out + 8, (uint64_t)(int64_t)f.local_start, 4);
    put_le(out + 12, (uint64_t)(int64_t)f.duration, 4);
    put_le(out + 16, f.bytes_rcvd, 4);
    put_le(out + 20, f.bytes_sent, 4);
    put_le(out + 24, (uint64_t)(int64_t)f.files_rcvd, 1);
    put_le(out + 25, (uint64_t)(int64_t)f.files_sent, 1);
    put_le(out + 26, (uint64_t)flags, 2);
}

void history_inout_record(unsigned char out[HISTORY_RECORD_SIZE], const history_facts &f)
{
    std::memset(out, 0, HISTORY_RECORD_SIZE);
    put_addr(out, f.remote);
    put_text(out + 8, f.remote ? std::string_view(f.remote->domain) : std::string_view(), 16);
    put_le(out + 24, (uint64_t)(int64_t)f.local_start, 4);
    put_le(out + 28, (uint64_t)(int64_t)f.local_end, 4);
    put_text(out + 32, f.sysname, 32);
    put_text(out + 64, f.location, 40);
    put_le(out + 104, f.bytes_rcvd, 4);
    put_le(out + 108, f.bytes_sent, 4);
    put_le(out + 112, 0, 4);
}

