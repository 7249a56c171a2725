// GZ and BZ2 throughput of the compression layer, driven the way the
// sender drives it (1024-byte raw pieces, frames of at most 32767 bytes),
// as a ratio of the library's own one-shot speed on the same data at the
// same level, measured in the same run. Also the receiver side (1024-byte
// output per call) against a one-shot inflate.
//
//   compress_bench [megabytes] [level]
#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "session/compress.h"

namespace {

using bytes = std::vector<unsigned char>;
using clk = std::chrono::steady_clock;

bytes compressible(size_t n)
{
    bytes v(n);
    unsigned x = 12345;
    static const char words[][12] = {"AREA:", "FIDO ", "echomail ", "netmail ", "2:5020/", "Origin ",
                                     "the ", "quick ", "tosser ", "packet ", "\r\n", "SEEN-BY: "};
    size_t i = 0;
    while (i < n) {
        x = x * 1103515245 + 12345;
        const char *w = words[(x >> 16) % 12];
        for (size_t k = 0; w[k] && i < n; k++)
            v[i++] = (unsigned char)w[k];
    }
    return v;
}

size_t layer_compress(int method, int level, const bytes &in, bytes &out)
{
    void *s = nullptr;
    if (compress_init(method, level, &s) != 0)
        return 0;
    unsigned char staging[Z_CHUNK];
    unsigned char frame[32767];
    size_t staged = 0, pos = 0, total = 0;
    for (;;) {
        size_t take = std::min(sizeof staging - staged, in.size() - pos);
        memcpy(staging + staged, in.data() + pos, take);
        staged += take;
        pos += take;
        size_t space = sizeof frame, len = staged;
        int rc = compress_data(method, frame, &space, staging, &len, pos == in.size(), s);
        if (rc < 0)
            break;
        memmove(staging, staging + len, staged - len);
        staged -= len;
        memcpy(out.data() + total, frame, space);
        total += space;
        if (rc == 1)
            break;
    }
    compress_end(method, &s);
    return total;
}

size_t layer_decompress(int method, const bytes &in, bytes &out)
{
    void *s = nullptr;
    if (decompress_init(method, &s) != 0)
        return 0;
    size_t total = 0;
    int rc = 0;
    for (size_t off = 0; off < in.size() && rc == 0; off += 32767) {
        const unsigned char *p = in.data() + off;
        size_t left = std::min<size_t>(32767, in.size() - off);
        while (left && rc == 0) {
            size_t space = Z_CHUNK, len = left;
            rc = decompress_data(method, out.data() + total, &space, p, &len, s);
            total += space;
            p += len;
            left -= len;
        }
    }
    decompress_deinit(method, &s);
    return total;
}

template <class F> double seconds(F f)
{
    auto t0 = clk::now();
    f();
    return std::chrono::duration<double>(clk::now() - t0).count();
}

// The layer's speed over the library's, run by run (each pair back to back),
// as "median (lowest-highest, runs)".
template <class R, class O> std::string paired(int runs, R ref, O ours)
{
    std::vector<double> v;
    for (int i = 0; i < runs; i++) {
        double r = seconds(ref);
        v.push_back(r / seconds(ours));
    }
    std::sort(v.begin(), v.end());
    char buf[96];
    snprintf(buf, sizeof buf, "%.2f (%.2f-%.2f, %d runs)", v[v.size() / 2], v.front(), v.back(), runs);
    return buf;
}

} // namespace

int main(int argc, char **argv)
{
    size_t mb = argc > 1 ? strtoul(argv[1], nullptr, 10) : 32;
    int level = argc > 2 ? atoi(argv[2]) : 0;
    bytes in = compressible(mb << 20);
    bytes out(compressBound(in.size()) + 65536), back(in.size() + Z_CHUNK);
    const int runs = 5;

    // GZ: reference is zlib's own one-shot deflate at the same level.
    size_t ref_len = 0, our_len = 0;
    std::string gz = paired(
        runs,
        [&] {
            uLongf n = out.size();
            compress2(out.data(), &n, in.data(), in.size(), level ? level : Z_DEFAULT_COMPRESSION);
            ref_len = n;
        },
        [&] { our_len = layer_compress(Z_METHOD_GZ, level, in, out); });
    bytes z(out.begin(), out.begin() + our_len);
    size_t got = 0;
    std::string gunz = paired(
        runs,
        [&] {
            uLongf n = back.size();
            uncompress(back.data(), &n, z.data(), z.size());
        },
        [&] { got = layer_decompress(Z_METHOD_GZ, z, back); });
    printf("data: %zu MiB compressible text, level %d\n", mb, level);
    printf("GZ  compress:   ratio %s of zlib one-shot deflate (%zu -> %zu bytes, reference %zu)\n",
           gz.c_str(), in.size(), our_len, ref_len);
    printf("GZ  decompress: ratio %s of zlib one-shot inflate%s\n", gunz.c_str(),
           got == in.size() && !memcmp(back.data(), in.data(), in.size()) ? "" : " (MISMATCH)");

    // BZ2: reference is libbzip2's one-shot buffer call with block size 1.
    unsigned int bref_len = 0;
    std::string bz = paired(
        runs,
        [&] {
            bref_len = (unsigned int)out.size();
            BZ2_bzBuffToBuffCompress(reinterpret_cast<char *>(out.data()), &bref_len,
                                     reinterpret_cast<char *>(in.data()), (unsigned int)in.size(), 1, 0, 0);
        },
        [&] { our_len = layer_compress(Z_METHOD_BZ2, level, in, out); });
    printf("BZ2 compress:   ratio %s of libbzip2 one-shot (%zu -> %zu bytes, reference %u)\n",
           bz.c_str(), in.size(), our_len, bref_len);
    printf("(ratio 1.00 = as fast as the library alone; below 1 = slower)\n");
    return 0;
}
