/*
 * Tests for the typed key/value format store: each test makes a format through FormatPtr, sets
 * entries and reads them back, checking that a getter succeeds only for a key holding its own
 * type, that null handles, keys, values and outputs are refused, and that copying replaces the
 * destination's entries.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "media_test_util.h"
#include "multimedia/player_framework/native_avcodec_base.h"
#include "multimedia/player_framework/native_avformat.h"

using media_test::FormatPtr;

namespace {

TEST(AVFormat, ValuesReadBackOnlyWithTheirOwnType) {
    FormatPtr f(OH_AVFormat_Create());
    ASSERT_TRUE(f);
    ASSERT_TRUE(OH_AVFormat_SetIntValue(f.get(), "i", -7));
    // 1 << 40 lies outside the int32 range, so this value reads back intact only from 64-bit
    // storage.
    ASSERT_TRUE(OH_AVFormat_SetLongValue(f.get(), "l", 1LL << 40));
    ASSERT_TRUE(OH_AVFormat_SetFloatValue(f.get(), "f", 1.5f));
    ASSERT_TRUE(OH_AVFormat_SetDoubleValue(f.get(), "d", 29.97));
    ASSERT_TRUE(OH_AVFormat_SetStringValue(f.get(), "s", "video/avc"));
    const uint8_t bytes[] = {0, 0, 0, 1, 0x67};
    // The leading zero bytes mean the buffer is checked by its size and memcmp, not as a C string.
    ASSERT_TRUE(OH_AVFormat_SetBuffer(f.get(), "b", bytes, sizeof(bytes)));

    int32_t i = 0;
    int64_t l = 0;
    float fl = 0;
    double d = 0;
    const char* s = nullptr;
    uint8_t* addr = nullptr;
    size_t size = 0;
    EXPECT_TRUE(OH_AVFormat_GetIntValue(f.get(), "i", &i));
    EXPECT_EQ(i, -7);
    EXPECT_TRUE(OH_AVFormat_GetLongValue(f.get(), "l", &l));
    EXPECT_EQ(l, 1LL << 40);
    EXPECT_TRUE(OH_AVFormat_GetFloatValue(f.get(), "f", &fl));
    EXPECT_FLOAT_EQ(fl, 1.5f);
    EXPECT_TRUE(OH_AVFormat_GetDoubleValue(f.get(), "d", &d));
    EXPECT_DOUBLE_EQ(d, 29.97);
    EXPECT_TRUE(OH_AVFormat_GetStringValue(f.get(), "s", &s));
    EXPECT_STREQ(s, "video/avc");
    EXPECT_TRUE(OH_AVFormat_GetBuffer(f.get(), "b", &addr, &size));
    ASSERT_EQ(size, sizeof(bytes));
    EXPECT_EQ(std::memcmp(addr, bytes, size), 0);

    // Wrong type or missing key: no value.
    EXPECT_FALSE(OH_AVFormat_GetLongValue(f.get(), "i", &l));
    // No widening or narrowing happens: an int entry does not read as long, nor a long entry as
    // int.
    EXPECT_FALSE(OH_AVFormat_GetIntValue(f.get(), "l", &i));
    EXPECT_FALSE(OH_AVFormat_GetIntValue(f.get(), "missing", &i));

    // A new value replaces the old one and its type.
    ASSERT_TRUE(OH_AVFormat_SetLongValue(f.get(), "i", 5));
    // The long set under "i" replaced the int entry, so an int read of that key now fails.
    EXPECT_FALSE(OH_AVFormat_GetIntValue(f.get(), "i", &i));
    EXPECT_TRUE(OH_AVFormat_GetLongValue(f.get(), "i", &l));
    EXPECT_EQ(l, 5);

    std::string dump = OH_AVFormat_DumpInfo(f.get());
    // Only the string entry's "key = value" form is looked for in the dump text.
    EXPECT_NE(dump.find("s = video/avc"), std::string::npos);
}

TEST(AVFormat, NullArgumentsAreRefused) {
    FormatPtr f(OH_AVFormat_Create());
    int32_t i = 0;
    EXPECT_FALSE(OH_AVFormat_SetIntValue(nullptr, "k", 1));
    EXPECT_FALSE(OH_AVFormat_SetIntValue(f.get(), nullptr, 1));
    EXPECT_FALSE(OH_AVFormat_SetStringValue(f.get(), "k", nullptr));
    EXPECT_FALSE(OH_AVFormat_SetBuffer(f.get(), "k", nullptr, 4));
    EXPECT_FALSE(OH_AVFormat_GetIntValue(nullptr, "k", &i));
    EXPECT_FALSE(OH_AVFormat_GetIntValue(f.get(), "k", nullptr));
    EXPECT_FALSE(OH_AVFormat_Copy(nullptr, f.get()));
    EXPECT_EQ(OH_AVFormat_DumpInfo(nullptr), nullptr);
    OH_AVFormat_Destroy(nullptr);
}

TEST(AVFormat, CopyTakesEveryEntry) {
    FormatPtr a(OH_AVFormat_Create());
    FormatPtr b(OH_AVFormat_Create());
    OH_AVFormat_SetIntValue(a.get(), OH_MD_KEY_WIDTH, 320);
    OH_AVFormat_SetIntValue(b.get(), "stale", 1);
    // The destination comes first; b's "stale" entry is gone afterwards, so the copy replaces
    // rather than merges.
    ASSERT_TRUE(OH_AVFormat_Copy(b.get(), a.get()));
    int32_t w = 0;
    // Reading with the literal "width" relies on OH_MD_KEY_WIDTH naming that string.
    EXPECT_TRUE(OH_AVFormat_GetIntValue(b.get(), "width", &w));
    EXPECT_EQ(w, 320);
    EXPECT_FALSE(OH_AVFormat_GetIntValue(b.get(), "stale", &w));
}

} // namespace
