#include "codecs/sm4.h"

#include <gtest/gtest.h>

#include <cstring>

#include "hex.h"

namespace {

// GB/T 32907-2016, appendix A, example 2: the example block encrypted
// 1,000,000 times with the same key.
TEST(Sm4Slow, MillionIterations) {
    const unsigned char key[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                   0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
    sm4_context ctx;
    sm4_setkey_enc(&ctx, key);
    unsigned char block[16];
    std::memcpy(block, key, 16);
    for (int i = 0; i < 1000000; ++i) sm4_crypt_ecb(&ctx, SM4_ENCRYPT, 16, block, block);
    EXPECT_EQ("595298c7c6fd271f0402f804c33d3f66", codec_test::toHex(block, 16));
}

} // namespace
