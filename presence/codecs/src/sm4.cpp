// SM4 as GB/T 32907-2016 defines it; CBC chaining as in NIST SP 800-38A.
#include "codecs/sm4.h"

#include <cstring>

#include "wipe.h"
#include "words.h"

namespace {

const unsigned char kSbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05, 0x2b, 0x67, 0x9a,
    0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99, 0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef,
    0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62, 0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80,
    0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6, 0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19,
    0xe6, 0x85, 0x4f, 0xa8, 0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d,
    0x35, 0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87, 0xd4, 0x00,
    0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e, 0xea, 0xbf, 0x8a, 0xd2, 0x40,
    0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1, 0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55,
    0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3, 0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23,
    0xab, 0x0d, 0x53, 0x4e, 0x6f, 0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c,
    0x5b, 0x51, 0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8, 0x0a,
    0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0, 0x89, 0x69, 0x97, 0x4a,
    0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84, 0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d,
    0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48,
};

const unsigned int kFk[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

using qm_codecs::load32;
using qm_codecs::rotl;
using qm_codecs::store32;

// Byte-wise S-box substitution.
inline unsigned int tau(unsigned int a) {
    // Each of the four bytes is looked up on its own and stays in its position.
    return (static_cast<unsigned int>(kSbox[(a >> 24) & 0xff]) << 24) |
           (static_cast<unsigned int>(kSbox[(a >> 16) & 0xff]) << 16) |
           (static_cast<unsigned int>(kSbox[(a >> 8) & 0xff]) << 8) | static_cast<unsigned int>(kSbox[a & 0xff]);
}

// Round transform T (linear part L).
inline unsigned int roundT(unsigned int a) {
    const unsigned int b = tau(a);
    return b ^ rotl(b, 2) ^ rotl(b, 10) ^ rotl(b, 18) ^ rotl(b, 24);
}

// Key schedule transform T' (linear part L').
inline unsigned int keyT(unsigned int a) {
    const unsigned int b = tau(a);
    return b ^ rotl(b, 13) ^ rotl(b, 23);
}

// CK[i]: bytes (4i + j) * 7 mod 256, j = 0..3.
inline unsigned int ck(unsigned int i) {
    // Example: i = 0 gives the bytes 0, 7, 14, 21, that is 0x00070e15; i = 1 gives 0x1c232a31.
    unsigned int v = 0;
    for (unsigned int j = 0; j < 4; ++j) v = (v << 8) | (((4 * i + j) * 7) & 0xff);
    return v;
}

// Starts from the key's four big-endian words XORed with kFk and derives each round key from the
// four words before it, so sk[i] depends on all earlier ones; the working words are wiped
// afterwards.
void expandKey(unsigned long sk[32], const unsigned char key[16]) {
    unsigned int k[36];
    for (int i = 0; i < 4; ++i) k[i] = load32(key + 4 * i) ^ kFk[i];
    for (unsigned int i = 0; i < 32; ++i) {
        k[i + 4] = k[i] ^ keyT(k[i + 1] ^ k[i + 2] ^ k[i + 3] ^ ck(i));
        sk[i] = k[i + 4];
    }
    qm_codecs::wipe(k, sizeof(k));
}

// Each of the 32 rounds adds a word computed from the previous four and a round key; the output is
// the last four words in reverse order, x[35] first. The same routine decrypts when given the
// round keys in reverse.
void cryptBlock(const unsigned long sk[32], const unsigned char in[16], unsigned char out[16]) {
    unsigned int x[36];
    for (int i = 0; i < 4; ++i) x[i] = load32(in + 4 * i);
    for (int i = 0; i < 32; ++i)
        x[i + 4] = x[i] ^ roundT(x[i + 1] ^ x[i + 2] ^ x[i + 3] ^ static_cast<unsigned int>(sk[i]));
    store32(x[35], out);
    store32(x[34], out + 4);
    store32(x[33], out + 8);
    store32(x[32], out + 12);
    qm_codecs::wipe(x, sizeof(x));
}

} // namespace

extern "C" {

// mode is recorded here, but sm4_crypt_ecb does not read it.
void sm4_setkey_enc(sm4_context* ctx, const unsigned char key[16]) {
    if (ctx == nullptr || key == nullptr) return;
    ctx->mode = SM4_ENCRYPT;
    expandKey(ctx->sk, key);
}

// Decryption is the same computation with the round keys in reverse order, so swapping sk[i] with
// sk[31 - i] is the only difference from sm4_setkey_enc.
void sm4_setkey_dec(sm4_context* ctx, const unsigned char key[16]) {
    if (ctx == nullptr || key == nullptr) return;
    ctx->mode = SM4_DECRYPT;
    expandKey(ctx->sk, key);
    for (int i = 0; i < 16; ++i) {
        const unsigned long t = ctx->sk[i];
        ctx->sk[i] = ctx->sk[31 - i];
        ctx->sk[31 - i] = t;
    }
}

void sm4_free(sm4_context* ctx) {
    qm_codecs::wipe(ctx, sizeof(*ctx));
}

void sm4_crypt_ecb(const sm4_context* ctx, int /*mode*/, int length, const unsigned char* input,
                   unsigned char* output) {
    if (ctx == nullptr || input == nullptr || output == nullptr || length <= 0) return;
    // Integer division drops a partial tail: length 20 gives one block and leaves output bytes 16
    // to 19 untouched.
    const int blocks = length / 16;
    // In-place use works because cryptBlock loads all 16 input bytes into words before writing any
    // output.
    for (int b = 0; b < blocks; ++b) cryptBlock(ctx->sk, input + 16 * b, output + 16 * b);
}

void sm4_crypt_cbc(const sm4_context* ctx, int mode, int length, unsigned char iv[16], const unsigned char* input,
                   unsigned char* output) {
    if (ctx == nullptr || iv == nullptr || input == nullptr || output == nullptr || length <= 0) return;
    const int blocks = length / 16;
    unsigned char buf[16];
    // mode only chooses the direction of chaining; the round keys still decide what cryptBlock
    // does, so an encrypting call needs keys from sm4_setkey_enc and a decrypting call needs keys
    // from sm4_setkey_dec.
    if (mode == SM4_ENCRYPT) {
        for (int b = 0; b < blocks; ++b) {
            // Each plaintext block is XORed with the previous ciphertext, which is the iv for the
            // first block, before encryption; the new ciphertext then becomes the next iv.
            for (int i = 0; i < 16; ++i) buf[i] = static_cast<unsigned char>(input[16 * b + i] ^ iv[i]);
            cryptBlock(ctx->sk, buf, output + 16 * b);
            std::memcpy(iv, output + 16 * b, 16);
        }
    } else {
        for (int b = 0; b < blocks; ++b) {
            unsigned char cipher[16];
            std::memcpy(cipher, input + 16 * b, 16); // input may be the output buffer
            cryptBlock(ctx->sk, cipher, buf);
            // The decrypted block XOR the previous ciphertext gives the plaintext; the saved copy
            // supplies the next iv because writing output may already have overwritten input.
            for (int i = 0; i < 16; ++i) output[16 * b + i] = static_cast<unsigned char>(buf[i] ^ iv[i]);
            std::memcpy(iv, cipher, 16);
        }
    }
    // buf still holds the last block before or after its XOR, so it is wiped before returning.
    qm_codecs::wipe(buf, sizeof(buf));
}

} // extern "C"
