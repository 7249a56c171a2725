// Runs the compression layer as a filter so that scripts can check its
// streams with other decoders:
//   quorv_zstream c gz|bz2 [level] [frame] < raw > compressed
//   quorv_zstream d gz|bz2 [frame] < compressed > raw
// Compression stages raw input in 1024-byte pieces and emits frames of at
// most `frame` bytes (default 4096); decompression asks for 1024 bytes of
// output per call. Exit status 0 on success, 2 on a stream error (the
// result is printed to stderr), 1 on bad usage or I/O trouble.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "session/compress.h"

namespace {

std::vector<unsigned char> read_all(int fd)
{
    std::vector<unsigned char> v;
    unsigned char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        v.insert(v.end(), buf, buf + n);
    }
    return v;
}

bool write_all(const unsigned char *p, size_t n)
{
    while (n) {
        ssize_t w = write(1, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

int compress_stream(int method, int level, size_t frame, const std::vector<unsigned char> &in)
{
    void *s = nullptr;
    int rc = compress_init(method, level, &s);
    if (rc != 0) {
        fprintf(stderr, "compress_init %d\n", rc);
        return 2;
    }
    unsigned char staging[Z_CHUNK];
    std::vector<unsigned char> out(frame);
    size_t staged = 0, pos = 0;
    for (;;) {
        size_t take = std::min(sizeof staging - staged, in.size() - pos);
        if (take)
            memcpy(staging + staged, in.data() + pos, take);
        staged += take;
        pos += take;
        size_t space = out.size(), len = staged;
        rc = compress_data(method, out.data(), &space, staging, &len, pos == in.size(), s);
        if (rc < 0) {
            fprintf(stderr, "compress_data %d\n", rc);
            compress_purge(method, &s);
            return 2;
        }
        memmove(staging, staging + len, staged - len);
        staged -= len;
        if (!write_all(out.data(), space))
            return 1;
        if (rc == 1)
            break;
    }
    compress_end(method, &s);
    return 0;
}

int decompress_stream(int method, size_t frame, const std::vector<unsigned char> &in)
{
    void *s = nullptr;
    int rc = decompress_init(method, &s);
    if (rc != 0) {
        fprintf(stderr, "decompress_init %d\n", rc);
        return 2;
    }
    rc = 0;
    for (size_t off = 0; off < in.size() && rc == 0; off += frame) {
        const unsigned char *p = in.data() + off;
        size_t left = std::min(frame, in.size() - off);
        while (left && rc == 0) {
            unsigned char chunk[Z_CHUNK];
            size_t space = sizeof chunk, len = left;
            rc = decompress_data(method, chunk, &space, p, &len, s);
            if (rc >= 0 && !write_all(chunk, space))
                return 1;
            p += len;
            left -= len;
        }
    }
    while (rc == 0) {
        unsigned char chunk[Z_CHUNK];
        size_t space = sizeof chunk, len = 0;
        rc = decompress_data(method, chunk, &space, nullptr, &len, s);
        if (rc >= 0 && !write_all(chunk, space))
            return 1;
        if (space == 0)
            break;
    }
    decompress_deinit(method, &s);
    if (rc != 1) {
        fprintf(stderr, "decompress_data %d\n", rc);
        return 2;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3 || (strcmp(argv[1], "c") && strcmp(argv[1], "d"))) {
        fprintf(stderr, "usage: %s c|d gz|bz2 [level] [frame]\n", argv[0]);
        return 1;
    }
    int method = !strcmp(argv[2], "gz") ? Z_METHOD_GZ : !strcmp(argv[2], "bz2") ? Z_METHOD_BZ2 : atoi(argv[2]);
    std::vector<unsigned char> in = read_all(0);
    if (argv[1][0] == 'c') {
        int level = argc > 3 ? atoi(argv[3]) : 0;
        size_t frame = argc > 4 ? strtoul(argv[4], nullptr, 10) : 4096;
        return compress_stream(method, level, frame ? frame : 4096, in);
    }
    size_t frame = argc > 3 ? strtoul(argv[3], nullptr, 10) : 4096;
    return decompress_stream(method, frame ? frame : 4096, in);
}
