// SM3 hash (GB/T 32905-2016) and HMAC-SM3 (RFC 2104). Digests are 32 bytes.
#pragma once

#include "codecs/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    unsigned int total[2];    // bytes processed, low word first
    unsigned int state[8];    // chaining value
    unsigned char buffer[64]; // pending partial block
    unsigned char ipad[64];   // HMAC inner pad
    unsigned char opad[64];   // HMAC outer pad
} sm3_context;

// Null pointers and lengths <= 0 are ignored.
QM_CODECS_EXPORT void sm3_starts(sm3_context* ctx);
QM_CODECS_EXPORT void sm3_update(sm3_context* ctx, const unsigned char* input, int length);
// Writes the digest, then wipes the hash state and buffered input (not the HMAC pads).
QM_CODECS_EXPORT void sm3_finish(sm3_context* ctx, unsigned char output[32]);
// Wipes the whole context, HMAC pads included.
QM_CODECS_EXPORT void sm3_free(sm3_context* ctx);

// One-shot digest; a length <= 0 gives the digest of the empty message.
QM_CODECS_EXPORT void stoneowl_cc_sm3(const unsigned char* input, int length, unsigned char output[32]);

// Digest of a file: 0 written; 1 the file could not be opened or is not a regular file (a folder,
// a device, a FIFO: output untouched); 2 a read error occurred (output holds the digest of what was
// read).
QM_CODECS_EXPORT int sm3_file(const char* path, unsigned char output[32]);

QM_CODECS_EXPORT void sm3_hmac_starts(sm3_context* ctx, const unsigned char* key, int keylen);
QM_CODECS_EXPORT void sm3_hmac_update(sm3_context* ctx, const unsigned char* input, int length);
// Writes the MAC, then wipes the whole context including the key pads.
QM_CODECS_EXPORT void sm3_hmac_finish(sm3_context* ctx, unsigned char output[32]);
QM_CODECS_EXPORT void sm3_hmac(const unsigned char* key, int keylen, const unsigned char* input, int length,
                               unsigned char output[32]);

#ifdef __cplusplus
}
#endif
