// SM4 block cipher (GB/T 32907-2016): 128-bit key and block, ECB and CBC without padding.
#pragma once

#include "codecs/export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SM4_ENCRYPT 1
#define SM4_DECRYPT 0

typedef struct {
    int mode;             // SM4_ENCRYPT or SM4_DECRYPT
    unsigned long sk[32]; // round keys
} sm4_context;

QM_CODECS_EXPORT void sm4_setkey_enc(sm4_context* ctx, const unsigned char key[16]);
QM_CODECS_EXPORT void sm4_setkey_dec(sm4_context* ctx, const unsigned char key[16]);
// Wipes the round keys.
QM_CODECS_EXPORT void sm4_free(sm4_context* ctx);

// Only whole 16-byte blocks are processed: bytes past the last whole block of
// input are not read and the same bytes of output are not written. A length
// <= 0 or a null pointer does nothing. Input and output may be the same buffer.

// The round keys decide the direction; mode is not read.
QM_CODECS_EXPORT void sm4_crypt_ecb(const sm4_context* ctx, int mode, int length, const unsigned char* input,
                                    unsigned char* output);
// mode SM4_ENCRYPT encrypts, any other value decrypts; iv holds the last
// ciphertext block afterwards.
QM_CODECS_EXPORT void sm4_crypt_cbc(const sm4_context* ctx, int mode, int length, unsigned char iv[16],
                                    const unsigned char* input, unsigned char* output);

#ifdef __cplusplus
}
#endif
