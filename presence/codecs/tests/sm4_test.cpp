/*
 * Checks the SM4 block cipher's C interface: the key schedule, ECB and CBC in both directions,
 * argument edge cases and buffer bounds. sm4_setkey_enc or sm4_setkey_dec fills a context with 32
 * round keys in sk and sets mode, and the decryption schedule is the encryption one reversed.
 * sm4_crypt_ecb and sm4_crypt_cbc take an int length and process only whole 16-byte blocks. In CBC
 * the caller's IV buffer is updated to the last ciphertext block, so a chain can continue across
 * calls. Results are compared with the published example and with values produced by OpenSSL.
 */
#include "codecs/sm4.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hex.h"

namespace {

using codec_test::fromHex;
using codec_test::toHex;

// GB/T 32907-2016, appendix A, example 1: key and plaintext are the same block.
const char kKey[] = "0123456789abcdeffedcba9876543210";
const char kCipher[] = "681edf34d206965e86b3e94f536e4246";
// The published round keys for the example key, compared one by one against sk.
const unsigned long kRoundKeys[32] = {
    0xf12186f9, 0x41662b61, 0x5a6ab19a, 0x7ba92077, 0x367360f4, 0x776a0c61, 0xb6bb89b3, 0x24763151,
    0xa520307c, 0xb7584dbd, 0xc30753ed, 0x7ee55b57, 0x6988608c, 0x30d895b7, 0x44ba14af, 0x104495a1,
    0xd120b428, 0x73b55fa3, 0xcc874966, 0x92244439, 0xe89e641f, 0x98ca015a, 0xc7159060, 0x99e1fd2e,
    0xb79bd80c, 0x1d2115b0, 0x0e228aeb, 0xf1780c81, 0x428d3654, 0x62293496, 0x01cf72e5, 0x9124a012,
};

const char kIv[] = "000102030405060708090a0b0c0d0e0f";

// Bytes 0, 1, 2 and so on, wrapping after 255, so every 16-byte block of plaintext differs.
std::vector<unsigned char> counting(size_t n) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i);
    return v;
}

// Returns the context by value, so each caller holds its own copy of the round keys.
sm4_context encContext(const std::vector<unsigned char>& key) {
    sm4_context ctx;
    sm4_setkey_enc(&ctx, key.data());
    return ctx;
}

sm4_context decContext(const std::vector<unsigned char>& key) {
    sm4_context ctx;
    sm4_setkey_dec(&ctx, key.data());
    return ctx;
}

TEST(Sm4, PublishedSingleBlockAndRoundKeys) {
    const std::vector<unsigned char> key = fromHex(kKey);
    sm4_context enc = encContext(key);
    EXPECT_EQ(SM4_ENCRYPT, enc.mode);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(kRoundKeys[i], enc.sk[i]) << "rk" << i;

    unsigned char out[16];
    sm4_crypt_ecb(&enc, SM4_ENCRYPT, 16, key.data(), out);
    EXPECT_EQ(kCipher, toHex(out, 16));

    sm4_context dec = decContext(key);
    EXPECT_EQ(SM4_DECRYPT, dec.mode);
    // The decryption schedule is the encryption round keys in reverse order, rk31 first.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(kRoundKeys[31 - i], dec.sk[i]) << "rk" << i;
    unsigned char back[16];
    sm4_crypt_ecb(&dec, SM4_DECRYPT, 16, out, back);
    EXPECT_EQ(kKey, toHex(back, 16));
}

// In ECB the direction comes from the context's keys, not the mode argument, so an encryption
// context given SM4_DECRYPT still encrypts.
TEST(Sm4, EcbModeArgumentIsNotRead) {
    const std::vector<unsigned char> key = fromHex(kKey);
    sm4_context enc = encContext(key);
    unsigned char out[16];
    sm4_crypt_ecb(&enc, SM4_DECRYPT, 16, key.data(), out);
    EXPECT_EQ(kCipher, toHex(out, 16));
}

// Computed on the build machine with OpenSSL 3.0:
//   openssl enc -sm4-ecb -K <key> -nopad            (ECB)
//   openssl enc -sm4-cbc -K <key> -iv <iv> -nopad   (CBC)
TEST(Sm4, EcbAgainstOpenSsl) {
    const std::vector<unsigned char> key = fromHex(kKey);
    const std::vector<unsigned char> plain = counting(64);
    const std::string expected =
        "06989c613da668ad2a8df782e1a8f96a4b910651754b5553f10cfa0c8a09e9e5"
        "f42952cf94ac83688437c9b671d6c7fad55bfd68e7901219f41fab48427ab58d";
    sm4_context enc = encContext(key);
    std::vector<unsigned char> out(64);
    sm4_crypt_ecb(&enc, SM4_ENCRYPT, 64, plain.data(), out.data());
    EXPECT_EQ(expected, toHex(out));

    sm4_context dec = decContext(key);
    // The same pointer for input and output must decrypt correctly in place.
    sm4_crypt_ecb(&dec, SM4_DECRYPT, 64, out.data(), out.data()); // in place
    EXPECT_EQ(plain, out);
}

struct CbcVector {
    const char* key;
    const char* iv;
    std::vector<unsigned char> plain;
    const char* cipher;
};

TEST(Sm4, CbcAgainstOpenSsl) {
    const std::vector<CbcVector> vectors = {
        {kKey, kIv, fromHex(std::string(kKey) + kKey),
         "a9a268883a336315bac0c9c9ff350ab1b236a4a85616d4aabf0a83555c7d4115"},
        {kKey, kIv, counting(64),
         "2677f46b09c122cc975533105bd4a22ad9ee98830e69745c9827f934a19621f8"
         "db45a48645909eefda6bae89a72e659ba6394a4e05bd7cfe514852a2ab9a2d80"},
        {"2b7e151628aed2a6abf7158809cf4f3c", "f0e1d2c3b4a5968778695a4b3c2d1e0f", counting(64),
         "938534476e8ec91f9b57c1e6701268c756c29ce1548964a0576b1924ed440df3"
         "af9398610480db27f7caf6a10bc4ac05130ceaa39830f29ce01a221c8f39f4dd"},
    };
    for (const CbcVector& v : vectors) {
        const std::vector<unsigned char> key = fromHex(v.key);
        // Every vector is whole blocks, so the full length is processed with no tail.
        const int n = static_cast<int>(v.plain.size());
        sm4_context enc = encContext(key);
        std::vector<unsigned char> iv = fromHex(v.iv);
        std::vector<unsigned char> out(v.plain.size());
        sm4_crypt_cbc(&enc, SM4_ENCRYPT, n, iv.data(), v.plain.data(), out.data());
        EXPECT_EQ(v.cipher, toHex(out));
        // After encryption the IV buffer holds the last ciphertext block, which is the final 32
        // hex digits of the output.
        EXPECT_EQ(toHex(out).substr(out.size() * 2 - 32), toHex(iv)) << "IV is the last ciphertext block";

        // Decrypt in two calls; the IV carries the chain across them.
        sm4_context dec = decContext(key);
        iv = fromHex(v.iv);
        std::vector<unsigned char> back(out.size());
        sm4_crypt_cbc(&dec, SM4_DECRYPT, 16, iv.data(), out.data(), back.data());
        // After the first 16 bytes the IV equals the first ciphertext block, which is what the
        // second call must chain from.
        EXPECT_EQ(toHex(out.data(), 16), toHex(iv));
        sm4_crypt_cbc(&dec, SM4_DECRYPT, n - 16, iv.data(), out.data() + 16, back.data() + 16);
        EXPECT_EQ(v.plain, back);
        EXPECT_EQ(toHex(out).substr(out.size() * 2 - 32), toHex(iv));

        // In place, both directions; any mode other than 1 decrypts.
        std::vector<unsigned char> buf = v.plain;
        iv = fromHex(v.iv);
        sm4_crypt_cbc(&enc, SM4_ENCRYPT, n, iv.data(), buf.data(), buf.data());
        EXPECT_EQ(v.cipher, toHex(buf));
        iv = fromHex(v.iv);
        // Mode 7 is neither direction constant, yet the CBC call decrypts, because anything other
        // than 1 selects decryption.
        sm4_crypt_cbc(&dec, 7, n, iv.data(), buf.data(), buf.data());
        EXPECT_EQ(v.plain, buf);
    }
}

// Zero and negative lengths must leave both the output and the IV untouched, in ECB and in both
// CBC directions.
TEST(Sm4, ZeroOrNegativeLengthTouchesNothing) {
    const std::vector<unsigned char> key = fromHex(kKey);
    sm4_context enc = encContext(key);
    unsigned char in[16] = {1, 2, 3};
    for (int length : {0, -1, -16}) {
        unsigned char out[16];
        unsigned char iv[16];
        std::memset(out, 0xCC, sizeof(out));
        std::memset(iv, 0x77, sizeof(iv));
        sm4_crypt_ecb(&enc, SM4_ENCRYPT, length, in, out);
        sm4_crypt_cbc(&enc, SM4_ENCRYPT, length, iv, in, out);
        sm4_crypt_cbc(&enc, SM4_DECRYPT, length, iv, in, out);
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(0xCC, out[i]);
            EXPECT_EQ(0x77, iv[i]);
        }
    }
}

TEST(Sm4, NullArgumentsAreIgnored) {
    const std::vector<unsigned char> key = fromHex(kKey);
    sm4_context ctx = encContext(key);
    unsigned char buf[16] = {0};
    unsigned char iv[16] = {0};
    sm4_setkey_enc(nullptr, key.data());
    sm4_setkey_dec(&ctx, nullptr);
    sm4_crypt_ecb(nullptr, 1, 16, buf, buf);
    sm4_crypt_ecb(&ctx, 1, 16, nullptr, buf);
    sm4_crypt_ecb(&ctx, 1, 16, buf, nullptr);
    sm4_crypt_cbc(&ctx, 1, 16, nullptr, buf, buf);
    sm4_crypt_cbc(&ctx, 1, 16, iv, nullptr, buf);
    sm4_free(nullptr);
    // buf stays zero, so no call wrote through a valid pointer while another argument was null.
    for (unsigned char b : buf) EXPECT_EQ(0, b);
    // sk[0] still holds the encryption round key, so sm4_setkey_dec with a null key did not
    // rebuild the schedule.
    EXPECT_EQ(kRoundKeys[0], ctx.sk[0]);
}

// sm4_free must zero mode and every round key.
TEST(Sm4, FreeWipesRoundKeys) {
    sm4_context ctx = encContext(fromHex(kKey));
    sm4_free(&ctx);
    EXPECT_EQ(0, ctx.mode);
    for (unsigned long k : ctx.sk) EXPECT_EQ(0ul, k);
}

// Every length from 0 to 40: only whole blocks are read and written. The
// buffers are exact-size heap blocks (ASan catches any access past them) and
// also sit between guard bytes that must stay untouched.
TEST(Sm4, PartialBlocksStayInsideTheBuffers) {
    const std::vector<unsigned char> key = fromHex(kKey);
    const sm4_context enc = encContext(key);
    const sm4_context dec = decContext(key);
    const std::vector<unsigned char> iv0 = fromHex(kIv);
    const std::vector<unsigned char> source = counting(48);
    const size_t kGuard = 32;
    const unsigned char kGuardByte = 0xA5;
    const unsigned char kFill = 0x3C;

    enum Op { kEcbEnc, kEcbDec, kCbcEnc, kCbcDec };
    // The four operations each run over lengths 0 to 40, which is zero, one and two whole blocks
    // plus tails of up to 15 bytes.
    for (int op = kEcbEnc; op <= kCbcDec; ++op) {
        const sm4_context& ctx = (op == kEcbEnc || op == kCbcEnc) ? enc : dec;
        // Encrypt operations pair the encryption schedule with SM4_ENCRYPT, and decrypt operations
        // pair the decryption schedule with SM4_DECRYPT.
        const int mode = (op == kEcbEnc || op == kCbcEnc) ? SM4_ENCRYPT : SM4_DECRYPT;
        for (int length = 0; length <= 40; ++length) {
            SCOPED_TRACE("op " + std::to_string(op) + " length " + std::to_string(length));
            const size_t n = static_cast<size_t>(length);
            // The whole-block prefix; for example, length 37 gives 32, leaving 5 tail bytes that
            // must stay untouched.
            const size_t whole = n / 16 * 16;

            // Reference: the whole blocks alone.
            std::vector<unsigned char> ref(whole + 1);
            std::vector<unsigned char> refIv = iv0;
            if (op <= kEcbDec)
                sm4_crypt_ecb(&ctx, mode, static_cast<int>(whole), source.data(), ref.data());
            else
                sm4_crypt_cbc(&ctx, mode, static_cast<int>(whole), refIv.data(), source.data(), ref.data());

            // Exact-size heap buffers.
            std::unique_ptr<unsigned char[]> in(new unsigned char[n]);
            std::unique_ptr<unsigned char[]> out(new unsigned char[n]);
            std::unique_ptr<unsigned char[]> iv(new unsigned char[16]);
            std::memcpy(in.get(), source.data(), n);
            std::memset(out.get(), kFill, n);
            std::memcpy(iv.get(), iv0.data(), 16);
            if (op <= kEcbDec)
                sm4_crypt_ecb(&ctx, mode, length, in.get(), out.get());
            else
                sm4_crypt_cbc(&ctx, mode, length, iv.get(), in.get(), out.get());
            // Only the whole-block prefix must match the reference. Tail bytes keep the fill,
            // showing that nothing past the last full block was written.
            EXPECT_EQ(toHex(ref.data(), whole), toHex(out.get(), whole));
            for (size_t i = whole; i < n; ++i) EXPECT_EQ(kFill, out[i]) << "tail byte " << i;
            EXPECT_EQ(toHex(refIv), toHex(iv.get(), 16));
            // With no full block, the IV must come back exactly as given.
            if (whole == 0) {
                EXPECT_EQ(toHex(iv0), toHex(iv.get(), 16));
            }

            // Guarded buffers, separate and in place.
            for (bool inPlace : {false, true}) {
                std::vector<unsigned char> inBuf(kGuard + n + kGuard, kGuardByte);
                std::vector<unsigned char> outBuf(kGuard + n + kGuard, kGuardByte);
                std::vector<unsigned char> ivBuf(kGuard + 16 + kGuard, kGuardByte);
                std::memcpy(&inBuf[kGuard], source.data(), n);
                std::memcpy(&ivBuf[kGuard], iv0.data(), 16);
                // In place, the output overwrites the input, so tail bytes should still hold the
                // source bytes rather than the fill.
                unsigned char* dst = inPlace ? &inBuf[kGuard] : &outBuf[kGuard];
                if (!inPlace) std::memset(dst, kFill, n);
                if (op <= kEcbDec)
                    sm4_crypt_ecb(&ctx, mode, length, &inBuf[kGuard], dst);
                else
                    sm4_crypt_cbc(&ctx, mode, length, &ivBuf[kGuard], &inBuf[kGuard], dst);

                // Guard bytes on both sides of the input, output and 16-byte IV catch any write
                // before or after each region.
                for (size_t i = 0; i < kGuard; ++i) {
                    ASSERT_EQ(kGuardByte, inBuf[i]);
                    ASSERT_EQ(kGuardByte, inBuf[kGuard + n + i]);
                    ASSERT_EQ(kGuardByte, outBuf[i]);
                    ASSERT_EQ(kGuardByte, outBuf[kGuard + n + i]);
                    ASSERT_EQ(kGuardByte, ivBuf[i]);
                    ASSERT_EQ(kGuardByte, ivBuf[kGuard + 16 + i]);
                }
                EXPECT_EQ(toHex(ref.data(), whole), toHex(dst, whole)) << "in place " << inPlace;
                for (size_t i = whole; i < n; ++i) EXPECT_EQ(inPlace ? source[i] : kFill, dst[i]) << "tail byte " << i;
                // A partial tail must not move the IV beyond where the whole blocks left it.
                EXPECT_EQ(toHex(refIv), toHex(&ivBuf[kGuard], 16));
            }
        }
    }
}

} // namespace
