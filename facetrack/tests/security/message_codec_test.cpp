/*
 * Tests the message codec. The built-in alphabet must be a permutation of standard base64, and the
 * noise set must be 72 letters or digits. With the standard alphabet, EncodeOwn gives the RFC 4648
 * results; with the own alphabet, its output equals standard base64 with each letter mapped.
 * Decoding refuses foreign characters and alphabets that are not a permutation. RemoveRange
 * clamping and the SumBytes totals are checked as well.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "codecs/base64.h"
#include "facetrack/message_codec.h"

namespace mc = qmFaceDetTrack::msgcodec;

namespace {

const std::string kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Adapts a std::string to EncodeOwn's byte-pointer interface, using the own alphabet unless one is
// given.
std::string Enc(const std::string& s, const std::string& alphabet = mc::OwnAlphabet()) {
    return mc::EncodeOwn(reinterpret_cast<const unsigned char*>(s.data()), s.size(), alphabet);
}

} // namespace

TEST(MessageCodec, BuildSettingsAreAPermutationAndSeventyTwoLettersOrDigits) {
    const std::string& a = mc::OwnAlphabet();
    ASSERT_EQ(a.size(), 64u);
    // With the size fixed at 64, equal sets also mean no letter is repeated.
    EXPECT_EQ(std::set<char>(a.begin(), a.end()), std::set<char>(kStandard.begin(), kStandard.end()));
    const std::string& n = mc::NoiseCharset();
    ASSERT_EQ(n.size(), 72u);
    // The cast keeps std::isalnum defined for negative char values.
    for (char c : n) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
}

TEST(MessageCodec, StandardAlphabetGivesTheRfc4648Vectors) {
    const struct {
        const char *in, *out;
    } vectors[] = {{"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
                   {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto& v : vectors) {
        EXPECT_EQ(Enc(v.in, kStandard), v.out) << v.in;
        std::string back;
        ASSERT_TRUE(mc::DecodeOwn(v.out, back, kStandard)) << v.out;
        EXPECT_EQ(back, v.in);
    }
    EXPECT_EQ(Enc("", kStandard), "");
}

TEST(MessageCodec, OwnAlphabetIsTheStandardOutputMappedThroughThePermutation) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // The 256-byte input leaves one byte over and ends in "==", while the 257-byte one leaves two
    // and ends in "=".
    for (const std::string& in : {std::string("f"), std::string("fo"), std::string("foo"), all, all + "x"}) {
        const std::string std_text = base64_encode(in);
        std::string mapped = std_text;
        for (char& c : mapped) {
            // Padding '=' is not part of the alphabet, so it passes through unmapped.
            if (c != '=') c = mc::OwnAlphabet()[kStandard.find(c)];
        }
        EXPECT_EQ(Enc(in), mapped);
        std::string back;
        ASSERT_TRUE(mc::DecodeOwn(mapped, back));
        EXPECT_EQ(back, in);
    }
}

TEST(MessageCodec, RefusesForeignCharactersAndAlphabetsThatAreNoPermutation) {
    std::string out = "kept";
    for (const std::string& bad : {std::string("ab_c"), std::string("ab-c"), std::string("ab c"), std::string("a")}) {
        EXPECT_FALSE(mc::DecodeOwn(bad, out)) << bad;
    }
    // Failed decodes leave the output string as it was.
    EXPECT_EQ(out, "kept");
    std::string twice = kStandard;
    // Repeating 'A' leaves 63 distinct letters; such an alphabet, like the 63-letter substring
    // below, makes encoding return an empty string.
    twice[1] = 'A';
    EXPECT_EQ(Enc("foo", twice), "");
    EXPECT_EQ(Enc("foo", kStandard.substr(1)), "");
    EXPECT_FALSE(mc::DecodeOwn("Zm9v", out, twice));
}

TEST(MessageCodec, RemoveRange) {
    const struct {
        int pos, len;
        const char* out;
    } cases[] = {{0, 2, "cdef"},   {2, 2, "abef"},    {4, 5, "abcd"},    {6, 1, "abcdef"},
                 {7, 1, "abcdef"}, {-1, 1, "abcdef"}, {1, -1, "abcdef"}, {3, 0, "abcdef"}};
    for (const auto& c : cases) EXPECT_EQ(mc::RemoveRange("abcdef", c.pos, c.len), c.out) << c.pos << " " << c.len;
}

TEST(MessageCodec, SumsCountBytesAsUnsignedAndCrossMayBeNegative) {
    const mc::MessageSums s = mc::SumBytes(std::string("ab\xff", 3));
    EXPECT_EQ(s.sum, 97 + 98 + 255);
    EXPECT_EQ(s.length, 3);
    // cross alternates signs per byte: 97 - 98 + 255 = 254. The 0xff byte counts as 255, not -1.
    EXPECT_EQ(s.cross, 97 - 98 + 255);
    EXPECT_EQ(mc::SumBytes("ab").cross, -1);
}
