// SM3 as GB/T 32905-2016 defines it; HMAC-SM3 below follows RFC 2104.
#include "codecs/sm3.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform_files/files.h"
#include "wipe.h"
#include "words.h"

namespace {

using qm_codecs::load32;
using qm_codecs::rotl;
using qm_codecs::store32;

// P1 feeds the message expansion and P0 produces the new e in each round.
inline unsigned int p0(unsigned int x) {
    return x ^ rotl(x, 9) ^ rotl(x, 17);
}
inline unsigned int p1(unsigned int x) {
    return x ^ rotl(x, 15) ^ rotl(x, 23);
}

// Reads the 64-byte block as 16 big-endian words, expands them to 68 words w and 64 words w1 =
// w[j] ^ w[j + 4], runs 64 rounds, and XORs the result into the chaining value instead of adding
// it.
void compress(sm3_context* ctx, const unsigned char block[64]) {
    unsigned int w[68];
    unsigned int w1[64];
    for (int j = 0; j < 16; ++j) w[j] = load32(block + 4 * j);
    for (int j = 16; j < 68; ++j) w[j] = p1(w[j - 16] ^ w[j - 9] ^ rotl(w[j - 3], 15)) ^ rotl(w[j - 13], 7) ^ w[j - 6];
    for (int j = 0; j < 64; ++j) w1[j] = w[j] ^ w[j + 4];

    unsigned int a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
    unsigned int e = ctx->state[4], f = ctx->state[5], g = ctx->state[6], h = ctx->state[7];
    for (unsigned int j = 0; j < 64; ++j) {
        const unsigned int t = j < 16 ? 0x79cc4519u : 0x7a879d8au;
        const unsigned int ss1 = rotl(rotl(a, 12) + e + rotl(t, j), 7);
        const unsigned int ss2 = ss1 ^ rotl(a, 12);
        // Rounds 0 to 15 use plain XOR; later rounds use majority for ff and choice for gg.
        const unsigned int ff = j < 16 ? (a ^ b ^ c) : ((a & b) | (a & c) | (b & c));
        const unsigned int gg = j < 16 ? (e ^ f ^ g) : ((e & f) | (~e & g));
        const unsigned int tt1 = ff + d + ss2 + w1[j];
        const unsigned int tt2 = gg + h + ss1 + w[j];
        d = c;
        c = rotl(b, 9);
        b = a;
        a = tt1;
        h = g;
        g = rotl(f, 19);
        f = e;
        e = p0(tt2);
    }
    ctx->state[0] ^= a;
    ctx->state[1] ^= b;
    ctx->state[2] ^= c;
    ctx->state[3] ^= d;
    ctx->state[4] ^= e;
    ctx->state[5] ^= f;
    ctx->state[6] ^= g;
    ctx->state[7] ^= h;
    qm_codecs::wipe(w, sizeof(w));
    qm_codecs::wipe(w1, sizeof(w1));
}

// Pads, appends the bit length and writes the digest; leaves the state spent.
void finalDigest(sm3_context* ctx, unsigned char output[32]) {
    // total counts bytes, so the 64-bit bit length is total shifted left by 3: the top 3 bits of
    // total[0] move into the high word, which is stored first, big-endian.
    const unsigned int high = (ctx->total[0] >> 29) | (ctx->total[1] << 3);
    const unsigned int low = ctx->total[0] << 3;
    unsigned char lengthBytes[8];
    store32(high, lengthBytes);
    store32(low, lengthBytes + 4);

    static const unsigned char padding[64] = {0x80};
    // Example: with 55 bytes buffered, 1 padding byte (0x80) is added and the 8 length bytes
    // complete the block; with 56 buffered, 64 bytes are padded, spilling into a second block.
    const unsigned int used = ctx->total[0] & 0x3F;
    const int padLen = static_cast<int>(used < 56 ? 56 - used : 120 - used);
    // These updates raise total as well, which is why the length bytes were fixed above.
    sm3_update(ctx, padding, padLen);
    sm3_update(ctx, lengthBytes, 8);
    for (int i = 0; i < 8; ++i) store32(ctx->state[i], output + 4 * i);
}

// ipad and opad are left alone, so an HMAC context keeps its key pads across this wipe.
void wipeHashState(sm3_context* ctx) {
    qm_codecs::wipe(ctx->total, sizeof(ctx->total));
    qm_codecs::wipe(ctx->state, sizeof(ctx->state));
    qm_codecs::wipe(ctx->buffer, sizeof(ctx->buffer));
}

} // namespace

extern "C" {

void sm3_starts(sm3_context* ctx) {
    if (ctx == nullptr) return;
    // ipad and opad are not touched, which lets the HMAC functions restart the hash in the same
    // context while keeping the pads.
    ctx->total[0] = 0;
    ctx->total[1] = 0;
    ctx->state[0] = 0x7380166F;
    ctx->state[1] = 0x4914B2B9;
    ctx->state[2] = 0x172442D7;
    ctx->state[3] = 0xDA8A0600;
    ctx->state[4] = 0xA96F30BC;
    ctx->state[5] = 0x163138AA;
    ctx->state[6] = 0xE38DEE4D;
    ctx->state[7] = 0xB0FB0E4E;
}

void sm3_update(sm3_context* ctx, const unsigned char* input, int length) {
    if (ctx == nullptr || input == nullptr || length <= 0) return;
    // left is the number of bytes waiting in buffer; total[0] & 0x3F stays correct across
    // wraparound because 64 divides 2^32.
    size_t left = ctx->total[0] & 0x3F;
    size_t remaining = static_cast<size_t>(length);
    const size_t fill = 64 - left;

    ctx->total[0] += static_cast<unsigned int>(remaining);
    if (ctx->total[0] < static_cast<unsigned int>(remaining)) ctx->total[1]++;

    // A partly filled buffer is topped up and compressed first; whole blocks are then compressed
    // straight from input without copying, and any tail is buffered at offset left.
    if (left != 0 && remaining >= fill) {
        std::memcpy(ctx->buffer + left, input, fill);
        compress(ctx, ctx->buffer);
        input += fill;
        remaining -= fill;
        left = 0;
    }
    while (remaining >= 64) {
        compress(ctx, input);
        input += 64;
        remaining -= 64;
    }
    // Example: with 10 bytes buffered and length 100, 54 bytes complete the buffer and the
    // remaining 46 are kept from offset 0.
    if (remaining > 0) std::memcpy(ctx->buffer + left, input, remaining);
}

void sm3_finish(sm3_context* ctx, unsigned char output[32]) {
    if (ctx == nullptr) return;
    if (output != nullptr) finalDigest(ctx, output);
    wipeHashState(ctx);
}

void sm3_free(sm3_context* ctx) {
    qm_codecs::wipe(ctx, sizeof(*ctx));
}

// sm3_update ignores a null input or a length <= 0, so those cases give the empty-message digest.
void stoneowl_cc_sm3(const unsigned char* input, int length, unsigned char output[32]) {
    if (output == nullptr) return;
    sm3_context ctx;
    sm3_starts(&ctx);
    sm3_update(&ctx, input, length);
    sm3_finish(&ctx, output);
    sm3_free(&ctx);
}

int sm3_file(const char* path, unsigned char output[32]) {
    if (path == nullptr || output == nullptr) return 1;
    // Only a regular file, opened without waiting: a device or pipe would block or never end.
    std::string error;
    FILE* f = platform_files::OpenRegularStream(path, "rb", error, SIZE_MAX);
    if (f == nullptr) return 1;

    sm3_context ctx;
    sm3_starts(&ctx);
    unsigned char block[1024];
    size_t n;
    while ((n = std::fread(block, 1, sizeof(block), f)) > 0) sm3_update(&ctx, block, static_cast<int>(n));
    const bool readError = std::ferror(f) != 0;
    sm3_finish(&ctx, output);
    sm3_free(&ctx);
    qm_codecs::wipe(block, sizeof(block));
    std::fclose(f);
    return readError ? 2 : 0;
}

// HMAC (RFC 2104) over SM3: block 64 bytes, longer keys hashed first.
void sm3_hmac_starts(sm3_context* ctx, const unsigned char* key, int keylen) {
    if (ctx == nullptr) return;
    unsigned char digest[32];
    // A null key or negative length counts as the empty key, which leaves both pads at their fixed
    // byte values.
    if (key == nullptr || keylen < 0) keylen = 0;
    // Keys over 64 bytes are replaced by their 32-byte digest; shorter keys are zero-extended in
    // effect, since the pad bytes past keylen keep 0x36 and 0x5C.
    if (keylen > 64) {
        stoneowl_cc_sm3(key, keylen, digest);
        key = digest;
        keylen = 32;
    }
    std::memset(ctx->ipad, 0x36, 64);
    std::memset(ctx->opad, 0x5C, 64);
    for (int i = 0; i < keylen; ++i) {
        ctx->ipad[i] = static_cast<unsigned char>(ctx->ipad[i] ^ key[i]);
        ctx->opad[i] = static_cast<unsigned char>(ctx->opad[i] ^ key[i]);
    }
    // The inner hash absorbs key ^ ipad as its first full block, and the message follows through
    // sm3_hmac_update.
    sm3_starts(ctx);
    sm3_update(ctx, ctx->ipad, 64);
    qm_codecs::wipe(digest, sizeof(digest));
}

void sm3_hmac_update(sm3_context* ctx, const unsigned char* input, int length) {
    sm3_update(ctx, input, length);
}

void sm3_hmac_finish(sm3_context* ctx, unsigned char output[32]) {
    if (ctx == nullptr) return;
    // The outer hash is SM3 of key ^ opad followed by the inner digest, computed in the same
    // context because sm3_starts keeps the pads.
    if (output != nullptr) {
        unsigned char inner[32];
        finalDigest(ctx, inner);
        sm3_starts(ctx);
        sm3_update(ctx, ctx->opad, 64);
        sm3_update(ctx, inner, 32);
        finalDigest(ctx, output);
        qm_codecs::wipe(inner, sizeof(inner));
    }
    // Runs even when output is null, so the key pads never outlive finish.
    sm3_free(ctx);
}

// sm3_hmac_finish wipes the context, so no separate sm3_free is needed here.
void sm3_hmac(const unsigned char* key, int keylen, const unsigned char* input, int length, unsigned char output[32]) {
    if (output == nullptr) return;
    sm3_context ctx;
    sm3_hmac_starts(&ctx, key, keylen);
    sm3_hmac_update(&ctx, input, length);
    sm3_hmac_finish(&ctx, output);
}

} // extern "C"
