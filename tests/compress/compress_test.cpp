// The compression layer on its own: round trips through the same loops the
// sender and receiver use, the stream formats, corrupt input and bombs.
#include "session/compress.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

bytes text_like(size_t n)
{
    static const char words[] = "the quick brown fox jumps over the lazy dog 2:5020/1.0 AREA:FIDO ";
    bytes v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (unsigned char)words[(i * 7 + i / 13) % (sizeof words - 1)];
    return v;
}

bytes random_bytes(size_t n, unsigned seed = 1)
{
    std::mt19937 gen(seed);
    bytes v(n);
    for (auto &b : v)
        b = (unsigned char)gen();
    return v;
}

// The sending path: raw input staged in pieces of at most Z_CHUNK bytes,
// input not taken stays staged, output goes into frames of frame_size.
bytes compress_like_sender(int method, int level, const bytes &in, size_t frame_size = 4096)
{
    void *stream = nullptr;
    EXPECT_EQ(compress_init(method, level, &stream), 0);
    bytes out;
    unsigned char staging[Z_CHUNK];
    size_t staged = 0, pos = 0;
    for (int guard = 0; guard < 1000000; guard++) {
        size_t take = std::min(sizeof staging - staged, in.size() - pos);
        if (take)
            std::memcpy(staging + staged, in.data() + pos, take);
        staged += take;
        pos += take;
        int finish = pos == in.size();
        bytes frame(frame_size);
        size_t space = frame.size(), len = staged;
        int rc = compress_data(method, frame.data(), &space, staging, &len, finish, stream);
        EXPECT_GE(rc, 0);
        if (rc < 0)
            break;
        std::memmove(staging, staging + len, staged - len);
        staged -= len;
        out.insert(out.end(), frame.begin(), frame.begin() + space);
        if (rc == 1)
            break;
    }
    compress_end(method, &stream);
    EXPECT_EQ(stream, nullptr);
    return out;
}

struct decoded {
    bytes data;
    int rc = 0;          // last result: 1 at stream end, negative on error
    size_t max_chunk = 0;
};

// The receiving path: each frame's payload fed with 1024 bytes of output
// room per call until the payload is consumed.
decoded decompress_like_receiver(int method, const bytes &in, size_t frame_size = 4096)
{
    decoded d;
    void *stream = nullptr;
    EXPECT_EQ(decompress_init(method, &stream), 0);
    for (size_t off = 0; off < in.size() && d.rc == 0; off += frame_size) {
        size_t left = std::min(frame_size, in.size() - off);
        const unsigned char *p = in.data() + off;
        while (left && d.rc == 0) {
            unsigned char chunk[Z_CHUNK];
            size_t space = sizeof chunk, len = left;
            d.rc = decompress_data(method, chunk, &space, p, &len, stream);
            d.max_chunk = std::max(d.max_chunk, space);
            d.data.insert(d.data.end(), chunk, chunk + space);
            p += len;
            left -= len;
        }
    }
    // Output still pending inside the library once all input is in.
    while (d.rc == 0) {
        unsigned char chunk[Z_CHUNK];
        size_t space = sizeof chunk, len = 0;
        d.rc = decompress_data(method, chunk, &space, nullptr, &len, stream);
        d.data.insert(d.data.end(), chunk, chunk + space);
        if (space == 0)
            break;
    }
    decompress_deinit(method, &stream);
    EXPECT_EQ(stream, nullptr);
    return d;
}

TEST(Compress, RoundTripsThroughSenderAndReceiverLoops)
{
    const struct { const char *name; bytes data; } inputs[] = {
        {"empty", {}},
        {"one byte", {'x'}},
        {"one staging buffer", text_like(Z_CHUNK)},
        {"text", text_like(300000)},
        {"incompressible", random_bytes(300000)},
        {"zeros", bytes(2000000, 0)},
    };
    for (int method : {Z_METHOD_GZ, Z_METHOD_BZ2})
        for (int level : {0, 1, 9})
            for (size_t frame : {size_t(1), size_t(4096), size_t(32767)})
                for (const auto &in : inputs) {
                    if (frame == 1 && in.data.size() > 100000)
                        continue;  // byte-sized frames only where they stay cheap
                    SCOPED_TRACE(std::string(compress_method_name(method)) + " level " +
                                 std::to_string(level) + " frame " + std::to_string(frame) +
                                 " " + in.name);
                    bytes z = compress_like_sender(method, level, in.data, frame);
                    ASSERT_FALSE(z.empty());
                    decoded d = decompress_like_receiver(method, z, frame);
                    EXPECT_EQ(d.rc, 1);
                    EXPECT_TRUE(d.data == in.data);
                    EXPECT_LE(d.max_chunk, Z_CHUNK);
                }
}

// The GZ method is the zlib format (not gzip), and level 0 is the
// library's default level.
TEST(Compress, GzIsZlibFormatAtTheRequestedLevel)
{
    bytes in = text_like(200000);
    for (int level : {0, 1, 6, 9}) {
        bytes z = compress_like_sender(Z_METHOD_GZ, level, in);
        ASSERT_GE(z.size(), 2u);
        EXPECT_EQ(z[0], 0x78) << level;  // deflate, 32 KiB window
        EXPECT_EQ((z[0] * 256 + z[1]) % 31, 0) << level;
        EXPECT_FALSE(z[0] == 0x1f && z[1] == 0x8b);

        bytes ref(compressBound(in.size()));
        uLongf ref_len = ref.size();
        ASSERT_EQ(compress2(ref.data(), &ref_len, in.data(), in.size(),
                            level ? level : Z_DEFAULT_COMPRESSION), Z_OK);
        ref.resize(ref_len);
        EXPECT_TRUE(z == ref) << "level " << level;
    }
}

TEST(Compress, Bz2UsesTheSmallestBlockSize)
{
    bytes z = compress_like_sender(Z_METHOD_BZ2, 0, text_like(5000));
    ASSERT_GE(z.size(), 4u);
    EXPECT_EQ(std::string(z.begin(), z.begin() + 4), "BZh1");
}

TEST(Compress, CorruptStreamsGiveAnErrorResult)
{
    bytes text = text_like(100000);
    bytes gz = compress_like_sender(Z_METHOD_GZ, 0, text);
    bytes bz = compress_like_sender(Z_METHOD_BZ2, 0, text);

    bytes gz_flipped = gz;
    for (size_t i = 10; i < gz_flipped.size() - 10; i += 97)
        gz_flipped[i] ^= 0x55;
    bytes bz_flipped = bz;
    bz_flipped[bz.size() / 2] ^= 0x01;
    bytes gz_bad_check = gz;  // intact data, wrong trailer checksum
    gz_bad_check.back() ^= 0xff;
    // The gzip wrapper around the same data is not the GZ method.
    bytes gzip_format = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0x03};
    gzip_format.insert(gzip_format.end(), gz.begin() + 2, gz.end());
    // A zlib header that asks for a preset dictionary.
    bytes gz_dict = {0x78, 0xbb, 0, 0, 0, 1, 0x03, 0x00};
    bytes garbage(500, 'G');

    const struct { const char *name; int method; const bytes &data; } cases[] = {
        {"gz flipped bytes", Z_METHOD_GZ, gz_flipped},
        {"gz bad checksum", Z_METHOD_GZ, gz_bad_check},
        {"gzip format", Z_METHOD_GZ, gzip_format},
        {"gz preset dictionary", Z_METHOD_GZ, gz_dict},
        {"gz garbage", Z_METHOD_GZ, garbage},
        {"bz2 flipped bit", Z_METHOD_BZ2, bz_flipped},
        {"bz2 garbage", Z_METHOD_BZ2, garbage},
        {"bz2 stream as gz", Z_METHOD_GZ, bz},
        {"gz stream as bz2", Z_METHOD_BZ2, gz},
    };
    for (const auto &c : cases) {
        decoded d = decompress_like_receiver(c.method, c.data);
        EXPECT_LT(d.rc, 0) << c.name;
    }
}

// A few kilobytes that inflate to far more: every call hands back at most
// the room it was given and takes only the input it can decode, so the
// receiver can write and stop whenever it likes.
TEST(Compress, BombDecodesInBoundedChunks)
{
    const size_t inflated = 32u << 20;
    for (int method : {Z_METHOD_GZ, Z_METHOD_BZ2}) {
        SCOPED_TRACE(compress_method_name(method));
        bytes zeros(inflated, 0);
        bytes bomb = compress_like_sender(method, 9, zeros, 32767);
        zeros = bytes();
        ASSERT_LT(bomb.size(), inflated / 500);

        void *stream = nullptr;
        ASSERT_EQ(decompress_init(method, &stream), 0);
        const unsigned char *p = bomb.data();
        size_t left = bomb.size(), total = 0, calls_with_input_left = 0;
        int rc = 0;
        while (rc == 0) {
            unsigned char chunk[Z_CHUNK];
            size_t space = sizeof chunk, len = left;
            rc = decompress_data(method, chunk, &space, p, &len, stream);
            ASSERT_GE(rc, 0);
            ASSERT_LE(space, Z_CHUNK);
            for (size_t i = 0; i < space; i++)
                ASSERT_EQ(chunk[i], 0);
            total += space;
            p += len;
            left -= len;
            if (left)
                calls_with_input_left++;
            if (space == 0 && len == 0 && rc == 0)
                break;
        }
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(total, inflated);
        // The compressed input was not swallowed in one call.
        EXPECT_GT(calls_with_input_left, 1u);
        decompress_deinit(method, &stream);
    }
}

TEST(Compress, PurgeAndUnknownMethods)
{
    for (int method : {Z_METHOD_GZ, Z_METHOD_BZ2}) {
        // Never fed.
        void *s = nullptr;
        ASSERT_EQ(compress_init(method, 0, &s), 0);
        ASSERT_NE(s, nullptr);
        compress_purge(method, &s);
        EXPECT_EQ(s, nullptr);

        // Fed part of a file, as when the remote asks to resend it.
        ASSERT_EQ(compress_init(method, 0, &s), 0);
        bytes in = random_bytes(50000);
        unsigned char out[512];
        size_t space = sizeof out, len = in.size();
        EXPECT_EQ(compress_data(method, out, &space, in.data(), &len, 0, s), 0);
        compress_purge(method, &s);
        EXPECT_EQ(s, nullptr);
        compress_purge(method, &s);  // already gone: nothing to do

        EXPECT_EQ(decompress_purge(method, &s), 0);

        // A decompressor in the middle of a stream.
        bytes z = compress_like_sender(method, 0, text_like(100000));
        ASSERT_EQ(decompress_init(method, &s), 0);
        unsigned char chunk[Z_CHUNK];
        space = sizeof chunk;
        len = z.size() / 2;
        EXPECT_EQ(decompress_data(method, chunk, &space, z.data(), &len, s), 0);
        EXPECT_EQ(decompress_purge(method, &s), 0);
        EXPECT_EQ(s, nullptr);
    }

    void *s = nullptr;
    EXPECT_EQ(compress_init(3, 0, &s), -1);
    EXPECT_EQ(decompress_init(0, &s), -1);
    EXPECT_EQ(s, nullptr);
    unsigned char buf[16] = {};
    size_t space = sizeof buf, len = 4;
    EXPECT_EQ(compress_data(7, buf, &space, buf, &len, 1, nullptr), -1);
    EXPECT_EQ(space, 0u);
    EXPECT_EQ(len, 0u);
    space = sizeof buf;
    len = 4;
    EXPECT_LT(decompress_data(7, buf, &space, buf, &len, nullptr), 0);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(decompress_deinit(7, &s), -1);
}

} // namespace
