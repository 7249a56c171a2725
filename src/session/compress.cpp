// The compression layer: thin wrappers that give zlib and libbzip2 one
// result convention. Each stream record belongs to one session thread.
#include "session/compress.h"

#include <bzlib.h>
#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <new>

#include "core/log.h"

namespace {

// Both libraries count in unsigned int; callers never pass more than a
// frame, but clamp so an oversized request cannot wrap.
inline unsigned int clamp_uint(size_t n) { return n > UINT_MAX ? UINT_MAX : (unsigned int)n; }

} // namespace

const char *compress_method_name(int method)
{
    switch (method) {
    case Z_METHOD_GZ: return "GZ";
    case Z_METHOD_BZ2: return "BZ2";
    default: return "";
    }
}

// Returns 0 on success, since Z_OK and BZ_OK are both 0, and only then does *stream hold a record.
// On each failure the record is already freed and *stream stays null, so the caller has nothing to
// release.
int compress_init(int method, int level, void **stream)
{
    *stream = nullptr;
    if (method == Z_METHOD_GZ) {
        // The zeroed record matters: null zalloc, zfree and opaque fields tell zlib to use its
        // default allocator, and deflateInit2 reads them.
        z_stream *zs = static_cast<z_stream *>(calloc(1, sizeof(z_stream)));
        if (!zs) {
            log_message(1, "compress_init: not enough memory (%lu needed)", (unsigned long)sizeof(z_stream));
            return -4;
        }
        // A level of 0, which zlib itself would take as "store only", falls outside 1..9 and
        // becomes the default too. Window bits of 15 give a 32 KB window with the zlib header and
        // checksum, the format decompress_init expects.
        int rc = deflateInit2(zs, (level >= 1 && level <= 9) ? level : Z_DEFAULT_COMPRESSION,
                              Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
        if (rc != Z_OK) {
            free(zs);
            return rc;
        }
        *stream = zs;
        return rc;
    }
    if (method == Z_METHOD_BZ2) {
        bz_stream *bs = static_cast<bz_stream *>(calloc(1, sizeof(bz_stream)));
        if (!bs) {
            log_message(1, "compress_init: not enough memory (%lu needed)", (unsigned long)sizeof(bz_stream));
            return -3;
        }
        // Block size 1 means 100,000-byte blocks, the smallest bzip2 has, whatever level was asked
        // for. The zeros turn off the library's own messages and pick its default work factor.
        int rc = BZ2_bzCompressInit(bs, 1, 0, 0);
        if (rc != BZ_OK) {
            free(bs);
            return rc;
        }
        *stream = bs;
        return rc;
    }
    log_message(1, "Unknown compression method: %d; data lost", method);
    return -1;
}

// Both sizes change meaning across the call, so the caller must advance its buffers by the
// returned counts and set the sizes again. Input can be consumed with no output yet, because the
// libraries buffer it. To end a stream, call with finish set, emptying out each time, until 1
// comes back; a 0 then means more output is waiting.
int compress_data(int method, unsigned char *out, size_t *out_space,
                  const unsigned char *in, size_t *in_len, int finish, void *stream)
{
    // Zeroing both counts keeps a caller from taking the sizes it passed in as bytes produced and
    // consumed.
    if ((method == Z_METHOD_GZ || method == Z_METHOD_BZ2) && !stream) {
        *out_space = 0;
        *in_len = 0;
        return -1;
    }
    if (method == Z_METHOD_GZ) {
        z_stream *zs = static_cast<z_stream *>(stream);
        // Whatever the clamp cuts off is not lost: the counts returned below are measured from the
        // clamped values, so the rest shows as unconsumed.
        unsigned int avail_in = clamp_uint(*in_len), avail_out = clamp_uint(*out_space);
        zs->next_in = const_cast<Bytef *>(in);
        zs->avail_in = avail_in;
        zs->next_out = out;
        zs->avail_out = avail_out;
        // Z_STREAM_END is 1 and Z_OK is 0, so deflate's results already fit the shared convention.
        int rc = deflate(zs, finish ? Z_FINISH : Z_NO_FLUSH);
        *in_len = avail_in - zs->avail_in;
        *out_space = avail_out - zs->avail_out;
        // "No progress possible" is not a failure of the stream: the caller
        // simply has nothing to give or no room yet.
        if (rc == Z_BUF_ERROR)
            rc = Z_OK;
        return rc;
    }
    if (method == Z_METHOD_BZ2) {
        bz_stream *bs = static_cast<bz_stream *>(stream);
        unsigned int avail_in = clamp_uint(*in_len), avail_out = clamp_uint(*out_space);
        bs->next_in = reinterpret_cast<char *>(const_cast<unsigned char *>(in));
        bs->avail_in = avail_in;
        bs->next_out = reinterpret_cast<char *>(out);
        bs->avail_out = avail_out;
        // Once BZ_FINISH has been given, bzip2 accepts no additional input for this stream and
        // answers a changed input count with a sequence error.
        int rc = BZ2_bzCompress(bs, finish ? BZ_FINISH : BZ_RUN);
        *in_len = avail_in - bs->avail_in;
        *out_space = avail_out - bs->avail_out;
        // These codes are positive (1, 2 and 3), so passing them on would make BZ_RUN_OK look like
        // the end of the stream. BZ_STREAM_END, which is 4, becomes 1 below for the same reason.
        if (rc == BZ_RUN_OK || rc == BZ_FLUSH_OK || rc == BZ_FINISH_OK)
            return 0;
        if (rc == BZ_STREAM_END)
            return 1;
        return rc;
    }
    *out_space = 0;
    *in_len = 0;
    log_message(1, "Unknown compression method: %d; data lost", method);
    return -1;
}

// Ends the stream without writing what is still buffered. For an unfinished deflate stream
// deflateEnd then reports a data error, which is logged; compress_purge finishes the stream first.
void compress_end(int method, void **stream)
{
    if (method == Z_METHOD_GZ) {
        if (*stream) {
            int rc = deflateEnd(static_cast<z_stream *>(*stream));
            if (rc < 0)
                log_message(1, "deflateEnd error: %d", rc);
        }
    } else if (method == Z_METHOD_BZ2) {
        if (*stream) {
            int rc = BZ2_bzCompressEnd(static_cast<bz_stream *>(*stream));
            if (rc < 0)
                log_message(1, "BZ2_bzCompressEnd error: %d", rc);
        }
    } else {
        log_message(1, "Unknown compression method: %d", method);
    }
    // The library's end call releases only its internal state; the record itself came from calloc
    // in compress_init. A null pointer is harmless to free, and clearing it makes a second call do
    // nothing but this.
    free(*stream);
    *stream = nullptr;
}

// Drives the stream to its end and throws the output away, so that compress_end finds a finished
// stream. A null stream is left alone.
void compress_purge(int method, void **stream)
{
    if (!*stream)
        return;
    log_message(4, "Purge compress buffers");
    unsigned char scratch[Z_CHUNK];
    for (;;) {
        // Reset on each pass, because compress_data overwrites both sizes with its counts.
        size_t out = sizeof scratch, in = 0;
        int rc = compress_data(method, scratch, &out, nullptr, &in, 1, *stream);
        // Stops at the end of the stream (1), on an error (negative), or when a pass produces
        // nothing, which could otherwise loop forever. With 2,500 bytes pending, the passes give
        // 1024, 1024 and 452 bytes, the last returning 1.
        if (rc != 0 || out == 0)
            break;
    }
    compress_end(method, stream);
}

// Follows the same contract as compress_init: *stream is non-null only when 0 is returned.
int decompress_init(int method, void **stream)
{
    *stream = nullptr;
    if (method == Z_METHOD_GZ) {
        z_stream *zs = static_cast<z_stream *>(calloc(1, sizeof(z_stream)));
        if (!zs) {
            log_message(1, "decompress_init: not enough memory (%lu needed)", (unsigned long)sizeof(z_stream));
            return -4;
        }
        // 15 accepts zlib streams of any window size up to 32 KB, so it covers what compress_init
        // produces.
        int rc = inflateInit2(zs, 15);
        if (rc != Z_OK) {
            free(zs);
            return rc;
        }
        *stream = zs;
        return rc;
    }
    if (method == Z_METHOD_BZ2) {
        bz_stream *bs = static_cast<bz_stream *>(calloc(1, sizeof(bz_stream)));
        if (!bs) {
            log_message(1, "decompress_init: not enough memory (%lu needed)", (unsigned long)sizeof(bz_stream));
            return -3;
        }
        // The last zero chooses bzip2's normal decoder, which is faster but takes more memory than
        // its small mode.
        int rc = BZ2_bzDecompressInit(bs, 0, 0);
        if (rc != BZ_OK) {
            free(bs);
            return rc;
        }
        *stream = bs;
        return rc;
    }
    log_message(1, "Unknown compression method: %d; data lost", method);
    return -1;
}

// Uses the sizes as compress_data does. All input may be consumed while output is still held
// inside the library, so a call that fills out must be followed by another, even with no new
// input. At the end of the stream, bytes beyond it stay uncounted in *in_len.
int decompress_data(int method, unsigned char *out, size_t *out_space,
                    const unsigned char *in, size_t *in_len, void *stream)
{
    if ((method == Z_METHOD_GZ || method == Z_METHOD_BZ2) && !stream) {
        *out_space = 0;
        *in_len = 0;
        return -1;
    }
    if (method == Z_METHOD_GZ) {
        z_stream *zs = static_cast<z_stream *>(stream);
        unsigned int avail_in = clamp_uint(*in_len), avail_out = clamp_uint(*out_space);
        zs->next_in = const_cast<Bytef *>(in);
        zs->avail_in = avail_in;
        zs->next_out = out;
        zs->avail_out = avail_out;
        int rc = inflate(zs, Z_NO_FLUSH);
        *in_len = avail_in - zs->avail_in;
        *out_space = avail_out - zs->avail_out;
        // Z_NEED_DICT is positive but means the stream cannot be decoded:
        // a zlib stream with a preset dictionary is never produced here.
        if (rc == Z_NEED_DICT)
            rc = Z_DATA_ERROR;
        // An empty data frame gives no progress; that is not corruption.
        else if (rc == Z_BUF_ERROR)
            rc = Z_OK;
        return rc;
    }
    if (method == Z_METHOD_BZ2) {
        bz_stream *bs = static_cast<bz_stream *>(stream);
        unsigned int avail_in = clamp_uint(*in_len), avail_out = clamp_uint(*out_space);
        bs->next_in = reinterpret_cast<char *>(const_cast<unsigned char *>(in));
        bs->avail_in = avail_in;
        bs->next_out = reinterpret_cast<char *>(out);
        bs->avail_out = avail_out;
        int rc = BZ2_bzDecompress(bs);
        *in_len = avail_in - bs->avail_in;
        *out_space = avail_out - bs->avail_out;
        // Ordinary progress from BZ2_bzDecompress is BZ_OK, already 0, and leaves through the last
        // return, as do the negative errors.
        if (rc == BZ_RUN_OK || rc == BZ_FLUSH_OK)
            return 0;
        if (rc == BZ_STREAM_END)
            return 1;
        return rc;
    }
    *out_space = 0;
    *in_len = 0;
    log_message(1, "Unknown compression method: %d; data lost", method);
    // Reporting progress here would make the receiver call again forever
    // for input that is never consumed.
    return -1;
}

// A null stream counts as success for a known method. The record is freed and the pointer cleared
// whatever the library answers, so the result is for reporting only and the call must not be
// repeated to retry.
int decompress_deinit(int method, void **stream)
{
    int rc;
    if (method == Z_METHOD_GZ)
        rc = *stream ? inflateEnd(static_cast<z_stream *>(*stream)) : Z_OK;
    else if (method == Z_METHOD_BZ2)
        rc = *stream ? BZ2_bzDecompressEnd(static_cast<bz_stream *>(*stream)) : BZ_OK;
    else {
        log_message(1, "Unknown compression method: %d", method);
        rc = -1;
    }
    free(*stream);
    *stream = nullptr;
    return rc;
}

// Drains held output with no new input, then frees the stream. The result is that of
// decompress_deinit; an error met while draining only ends the loop.
int decompress_purge(int method, void **stream)
{
    if (!*stream)
        return 0;
    log_message(4, "Purge decompress buffers");
    unsigned char scratch[Z_CHUNK];
    for (;;) {
        size_t out = sizeof scratch, in = 0;
        int rc = decompress_data(method, scratch, &out, nullptr, &in, *stream);
        // With no input left the decoder soon produces nothing and returns 0, so the test on out
        // is what ends the loop for a stream cut short.
        if (rc != 0 || out == 0)
            break;
    }
    return decompress_deinit(method, stream);
}
