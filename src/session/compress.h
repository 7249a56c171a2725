// Per-file stream compression: one calling convention over the zlib
// (deflate, zlib format) and bzip2 libraries, so the sending and receiving
// paths need not know which method a file travels in.
//
// Feeding results: 0 progress, 1 end of the compressed stream, negative a
// library error (-1 for an unknown method). A stream is an opaque record
// owned by the caller's session; the end and purge operations free it and
// set the caller's pointer to null.
#ifndef QUORV_SESSION_COMPRESS_H
#define QUORV_SESSION_COMPRESS_H

#include <cstddef>

// Method numbers; also the bits of the session's method sets.
enum : int {
    Z_METHOD_NONE = 0,
    Z_METHOD_GZ = 1,
    Z_METHOD_BZ2 = 2,
};

// Largest output chunk the receiver asks for per call, and the staging
// size of raw input on the sending side.
constexpr size_t Z_CHUNK = 1024;

// level: 1..9, anything else means the library's default.
int compress_init(int method, int level, void **stream);
// out_space: in, room in out; on return, bytes produced.
// in_len: in, bytes available at in; on return, bytes consumed.
int compress_data(int method, unsigned char *out, size_t *out_space,
                  const unsigned char *in, size_t *in_len, int finish, void *stream);
void compress_end(int method, void **stream);
void compress_purge(int method, void **stream);

int decompress_init(int method, void **stream);
int decompress_data(int method, unsigned char *out, size_t *out_space,
                    const unsigned char *in, size_t *in_len, void *stream);
int decompress_deinit(int method, void **stream);
int decompress_purge(int method, void **stream);

// "GZ", "BZ2" or "" for log lines.
const char *compress_method_name(int method);

#endif
