/*
 * Checks the SM3 hash and HMAC-SM3 C interface against published examples and values produced with
 * OpenSSL. Hashing runs either in one call, stoneowl_cc_sm3, or through a context: sm3_starts, any
 * number of sm3_update calls, then sm3_finish. HMAC uses sm3_hmac_starts, sm3_hmac_update and
 * sm3_hmac_finish on the same context type. Lengths are int, and zero, negative or null input must
 * hash as the empty message. sm3_file returns 0 on success and 1 for a path that does not open as
 * a regular file, leaving the output alone. It returns 2 when reading fails after opening.
 */
#include "codecs/sm3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hex.h"
#include "test_support/fifo.h"
#include "test_support/support.h"

namespace {

using codec_test::bytesOf;
using codec_test::fromHex;
using codec_test::toHex;

// GB/T 32905-2016, appendix A, examples 1 and 2.
const char kAbcDigest[] = "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0";
const char kAbcd16Digest[] = "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732";
// `printf '' | openssl dgst -sm3` (OpenSSL 3.0 on the build machine).
const char kSm3Empty[] = "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b";

std::string abcd16() {
    std::string s;
    for (int i = 0; i < 16; ++i) s += "abcd";
    return s;
}

// Wraps the one-call hash and returns lower-case hex, so the result compares directly with the
// digest constants.
std::string oneShot(const std::vector<unsigned char>& data) {
    unsigned char out[32];
    stoneowl_cc_sm3(data.data(), static_cast<int>(data.size()), out);
    return toHex(out, 32);
}

// Scans bytes to check that finish or free overwrote the context fields.
bool allZero(const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i] != 0) return false;
    return true;
}

TEST(Sm3, PublishedExamples) {
    EXPECT_EQ(kAbcDigest, oneShot(bytesOf("abc")));
    EXPECT_EQ(kAbcd16Digest, oneShot(bytesOf(abcd16())));
}

// A null pointer with a positive length also counts as empty, so all three calls must give the
// empty digest.
TEST(Sm3, EmptyAndNegativeLengthGiveEmptyMessageDigest) {
    unsigned char out[32];
    const unsigned char data[] = "abc";
    stoneowl_cc_sm3(data, 0, out);
    EXPECT_EQ(kSm3Empty, toHex(out, 32));
    stoneowl_cc_sm3(data, -5, out);
    EXPECT_EQ(kSm3Empty, toHex(out, 32));
    stoneowl_cc_sm3(nullptr, 10, out);
    EXPECT_EQ(kSm3Empty, toHex(out, 32));
}

TEST(Sm3, StreamingInPiecesMatchesOneShot) {
    // 3000 bytes i & 255: `openssl dgst -sm3` gives this value.
    std::vector<unsigned char> data(3000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i & 255);
    const std::string expected = "e3d414d7af217ffca0247caabe409d66d70a0be821ce52512f735c8a3d5c6e0c";
    EXPECT_EQ(expected, oneShot(data));
    // The piece sizes straddle the 64-byte block and the 56-byte padding point. Zero and negative
    // lengths are fed between real pieces and must not change the result.
    for (int piece : {1, 7, 55, 56, 63, 64, 65, 1000}) {
        sm3_context ctx;
        sm3_starts(&ctx);
        for (size_t pos = 0; pos < data.size(); pos += static_cast<size_t>(piece)) {
            // The last piece shrinks to what remains. For example, piece 7 over 3000 bytes ends
            // with 3000 - 2996 = 4 bytes.
            const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(piece), data.size() - pos));
            sm3_update(&ctx, data.data() + pos, n);
            sm3_update(&ctx, data.data(), 0);
            sm3_update(&ctx, data.data(), -1);
        }
        unsigned char out[32];
        sm3_finish(&ctx, out);
        EXPECT_EQ(expected, toHex(out, 32)) << piece;
    }
}

// sm3_finish clears the running hash fields but leaves the HMAC ipad in place, so the context is
// all zero only after sm3_free.
TEST(Sm3, FinishAndFreeWipeState) {
    sm3_context ctx;
    sm3_hmac_starts(&ctx, reinterpret_cast<const unsigned char*>("secret"), 6);
    sm3_update(&ctx, reinterpret_cast<const unsigned char*>("abc"), 3);
    unsigned char out[32];
    sm3_finish(&ctx, out);
    EXPECT_TRUE(allZero(ctx.total, sizeof(ctx.total)));
    EXPECT_TRUE(allZero(ctx.state, sizeof(ctx.state)));
    EXPECT_TRUE(allZero(ctx.buffer, sizeof(ctx.buffer)));
    EXPECT_FALSE(allZero(ctx.ipad, sizeof(ctx.ipad)));
    sm3_free(&ctx);
    EXPECT_TRUE(allZero(&ctx, sizeof(ctx)));
}

TEST(Sm3, File) {
    test_support::TempDir dir;
    const std::string abcd = abcd16();
    const std::string path = dir.file("data.bin");
    ASSERT_TRUE(test_support::writeText(path, abcd));
    unsigned char out[32];
    EXPECT_EQ(0, sm3_file(path.c_str(), out));
    EXPECT_EQ(kAbcd16Digest, toHex(out, 32));

    // Larger than one read block.
    std::vector<unsigned char> big(5000, 0x5a);
    ASSERT_TRUE(test_support::writeFile(path, big.data(), big.size()));
    EXPECT_EQ(0, sm3_file(path.c_str(), out));
    EXPECT_EQ(oneShot(big), toHex(out, 32));

    // An empty file still succeeds and hashes as the empty message.
    ASSERT_TRUE(test_support::writeText(path, ""));
    EXPECT_EQ(0, sm3_file(path.c_str(), out));
    EXPECT_EQ(kSm3Empty, toHex(out, 32));
}

TEST(Sm3, FileFailuresAreReported) {
    test_support::TempDir dir;
    unsigned char out[32];
    // The output is pre-filled with 0xEE so the test can see that a refused path writes nothing to
    // it.
    std::memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(1, sm3_file(dir.file("missing.bin").c_str(), out));
    EXPECT_EQ(std::string(64, 'e'), toHex(out, 32));
    EXPECT_EQ(1, sm3_file(nullptr, out));
    EXPECT_EQ(std::string(64, 'e'), toHex(out, 32));

    // What is not a regular file is refused as a file that does not open; a FIFO (no writer will
    // come) at once.
    const std::string fifo = dir.file("fifo");
    ASSERT_TRUE(test_support::makeFifo(fifo));
    for (const std::string& path : {dir.path(), std::string("/dev/zero"), fifo}) {
        // Each call goes through test_support::callWithoutWaiting with the FIFO path. An empty
        // result means the call blocked, which fails the test.
        const auto code = test_support::callWithoutWaiting(fifo, [&] { return sm3_file(path.c_str(), out); });
        ASSERT_TRUE(code.has_value()) << path << " waited on";
        EXPECT_EQ(1, *code) << path;
        EXPECT_EQ(std::string(64, 'e'), toHex(out, 32)) << path;
    }

    // A regular file whose first read fails (the process memory at address 0).
    EXPECT_EQ(2, sm3_file("/proc/self/mem", out));
    // Code 2 leaves the empty-message digest in out, unlike code 1, which leaves out untouched.
    EXPECT_EQ(kSm3Empty, toHex(out, 32));
}

struct HmacVector {
    std::string keyHex;
    std::string message;
    const char* mac;
};

// Computed on the build machine with OpenSSL 3.0:
//   openssl mac -digest SM3 -macopt hexkey:<key> -in <message file> HMAC
// (the first also with `openssl dgst -sm3 -hmac key`).
std::vector<HmacVector> hmacVectors() {
    // The hex keys are 64 bytes, exactly one SM3 block, and 100 bytes, longer than a block.
    std::string key64, key100;
    char buf[3];
    for (int i = 0; i < 64; ++i) {
        std::snprintf(buf, sizeof(buf), "%02x", i);
        key64 += buf;
    }
    for (int i = 0; i < 100; ++i) {
        // (i * 7 + 1) & 255 gives 1, 8, 15 and so on. Because 7 is odd and 100 < 256, all 100 key
        // bytes differ.
        std::snprintf(buf, sizeof(buf), "%02x", (i * 7 + 1) & 255);
        key100 += buf;
    }
    return {
        {"6b6579", "The quick brown fox jumps over the lazy dog",
         "bd4a34077888162b210645b8ebf74b9af357303789357a27c7fc457244ebd398"},
        {key64, "abc", "14ccadbee92a9be279c849b7359fafac65a9f04b156fa8723a72700e506927d5"},
        {key100, abcd16(), "c830e123125c20fad1b820e15521992ad09553d0c54b1c454bf6592a43ec7a28"},
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There",
         "51b00d1fb49832bfb01c3ce27848e59f871d9ba938dc563b338ca964755cce70"},
        {"6b6579", "", "4deb29b9be17bd4fd2aca21f908885b9f849bc61e8fbd101e04fd9987528d4df"},
    };
}

TEST(HmacSm3, OpenSslVectors) {
    for (const HmacVector& v : hmacVectors()) {
        const std::vector<unsigned char> key = fromHex(v.keyHex);
        const std::vector<unsigned char> msg = bytesOf(v.message);
        unsigned char out[32];
        sm3_hmac(key.data(), static_cast<int>(key.size()), msg.data(), static_cast<int>(msg.size()), out);
        EXPECT_EQ(v.mac, toHex(out, 32)) << v.keyHex;

        sm3_context ctx;
        sm3_hmac_starts(&ctx, key.data(), static_cast<int>(key.size()));
        // Feeding one byte at a time must match the one-call MAC, and sm3_hmac_finish must leave
        // the whole context zero.
        for (size_t i = 0; i < msg.size(); ++i) sm3_hmac_update(&ctx, &msg[i], 1);
        unsigned char out2[32];
        sm3_hmac_finish(&ctx, out2);
        EXPECT_EQ(v.mac, toHex(out2, 32)) << v.keyHex;
        EXPECT_TRUE(allZero(&ctx, sizeof(ctx))) << "context not wiped";
    }
}

// A key longer than the 64-byte block must act exactly like its own SM3 digest used as the key.
TEST(HmacSm3, LongKeyEqualsItsDigestAsKey) {
    std::vector<unsigned char> key(100);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 3);
    unsigned char keyDigest[32];
    stoneowl_cc_sm3(key.data(), 100, keyDigest);
    const unsigned char msg[] = "message";
    unsigned char a[32], b[32];
    sm3_hmac(key.data(), 100, msg, 7, a);
    sm3_hmac(keyDigest, 32, msg, 7, b);
    EXPECT_EQ(toHex(b, 32), toHex(a, 32));
}

// A null key or a zero length acts as the empty key, even when null comes with a nonzero length.
TEST(HmacSm3, EmptyAndMissingKeyAreTheEmptyKey) {
    const unsigned char msg[] = "abc";
    unsigned char a[32], b[32], c[32];
    sm3_hmac(nullptr, 0, msg, 3, a);
    sm3_hmac(msg, 0, msg, 3, b);
    sm3_hmac(nullptr, 16, msg, 3, c);
    EXPECT_EQ(toHex(a, 32), toHex(b, 32));
    EXPECT_EQ(toHex(a, 32), toHex(c, 32));
}

} // namespace
