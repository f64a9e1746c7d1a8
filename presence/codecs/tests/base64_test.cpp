/*
 * Checks the base64 codec from outside, using published vectors, both alphabets, every length up
 * to 260, PEM and MIME line wrapping, short final groups and rejected input. The encoders take a
 * string, or a pointer and length, plus an optional URL flag. That flag swaps the last two
 * alphabet characters and turns '=' padding into '.'. The decoder accepts either alphabet, even
 * mixed in one text, and either pad character. Bad text is reported by throwing std::runtime_error
 * with one exact message, which expectBadInput checks.
 */
#include "codecs/base64.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// Every rejection must carry exactly this text, because expectBadInput compares e.what() against
// it byte for byte.
const char kBadInput[] = "Input is not valid base64-encoded data.";

struct Vector {
    const char* plain;
    const char* encoded;
};

// RFC 4648, section 10.
const Vector kRfc4648[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

// Turns a standard vector into its URL form. No vector here contains '+' or '/', so only padding
// changes; for example "Zg==" becomes "Zg..".
std::string withDots(std::string s) {
    for (char& c : s)
        if (c == '=') c = '.';
    return s;
}

// Passes only when base64_decode throws a runtime_error with kBadInput. A normal return is
// recorded as a failure, and any other exception type escapes and fails the test.
void expectBadInput(const std::string& text, bool removeLinebreaks = false) {
    try {
        base64_decode(text, removeLinebreaks);
        ADD_FAILURE() << "no exception for \"" << text << "\"";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(kBadInput, e.what()) << text;
    }
}

// Gives fixed bytes for a given length. Because 37 is odd, (i * 37 + 11) & 0xff runs through all
// 256 values over any 256 consecutive i, so lengths from 256 up cover every byte.
std::string allBytes(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 37 + 11) & 0xff));
    return s;
}

TEST(Base64, Rfc4648VectorsStandardAndUrl) {
    for (const Vector& v : kRfc4648) {
        const std::string plain = v.plain;
        EXPECT_EQ(v.encoded, base64_encode(plain)) << plain;
        EXPECT_EQ(v.encoded, base64_encode(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), false));
        EXPECT_EQ(withDots(v.encoded), base64_encode(plain, true)) << plain;
        EXPECT_EQ(plain, base64_decode(v.encoded)) << v.encoded;
        EXPECT_EQ(plain, base64_decode(withDots(v.encoded))) << v.encoded;
    }
}

// The bytes 0xfb 0xff 0xbf split into the sextets 62, 63, 62, 63, which are the only two positions
// where the two alphabets differ.
TEST(Base64, AlphabetsDifferOnlyInLastTwoCharacters) {
    const std::string bytes("\xfb\xff\xbf", 3);
    EXPECT_EQ("+/+/", base64_encode(bytes));
    EXPECT_EQ("-_-_", base64_encode(bytes, true));
    EXPECT_EQ(std::string("\xfb"), base64_decode("-_"));
    EXPECT_EQ(base64_decode("+/"), base64_decode("-_"));
    EXPECT_EQ(bytes, base64_decode("+_-/")); // mixed alphabets in one text
}

// The encoded size is four characters for each started group of three bytes. For example, n = 4
// gives (4 + 2) / 3 * 4 = 8.
TEST(Base64, RoundTripsEveryLengthInBothAlphabets) {
    for (size_t n = 0; n <= 260; ++n) {
        const std::string data = allBytes(n);
        for (bool url : {false, true}) {
            const std::string enc = base64_encode(data, url);
            EXPECT_EQ((n + 2) / 3 * 4, enc.size());
            EXPECT_EQ(data, base64_decode(enc)) << n << " url=" << url;
        }
    }
}

TEST(Base64, NullOrEmptyBytesEncodeToEmptyText) {
    EXPECT_EQ("", base64_encode(nullptr, 5));
    const unsigned char b = 'x';
    EXPECT_EQ("", base64_encode(&b, 0));
    EXPECT_EQ("", base64_decode(""));
    EXPECT_EQ("", base64_decode("\n\n", true));
}

TEST(Base64, LineWrapping) {
    struct Case {
        size_t bytes;
        size_t lineLength;
        std::string (*encode)(std::string const&);
    };
    const Case cases[] = {
        {48, 64, base64_encode_pem},   {49, 64, base64_encode_pem},   {96, 64, base64_encode_pem},
        {200, 64, base64_encode_pem},  {57, 76, base64_encode_mime},  {58, 76, base64_encode_mime},
        {114, 76, base64_encode_mime}, {300, 76, base64_encode_mime}, {0, 64, base64_encode_pem},
    };
    for (const Case& c : cases) {
        const std::string data = allBytes(c.bytes);
        const std::string plain = base64_encode(data);
        const std::string wrapped = c.encode(data);
        // Expected: a line end after every full line except the last.
        std::string expected;
        // At line lengths 64 and 76, exactly 48 and 57 bytes fill one line with no line end, while
        // 49 and 58 bytes spill onto a second line.
        for (size_t pos = 0; pos < plain.size(); pos += c.lineLength) {
            if (pos != 0) expected += '\n';
            expected += plain.substr(pos, c.lineLength);
        }
        EXPECT_EQ(expected, wrapped) << c.bytes;
        // Checks that there is no trailing line end. Empty output is compared through a
        // placeholder character so back() is never called on an empty string.
        EXPECT_NE('\n', wrapped.empty() ? 'x' : wrapped.back());
        EXPECT_EQ(data, base64_decode(wrapped, true)) << c.bytes;
    }
    EXPECT_EQ(64u, base64_encode_pem(allBytes(48)).size());
    // 49 bytes encode to 68 characters, and PEM breaks them after 64 with one '\n', giving 69 in
    // total.
    const std::string p49 = base64_encode_pem(allBytes(49));
    ASSERT_EQ(69u, p49.size());
    EXPECT_EQ('\n', p49[64]);
    EXPECT_EQ(76u, base64_encode_mime(allBytes(57)).size());
}

// Unpadded final groups of two or three characters decode, and so does a group with a single pad.
// A lone character after whole groups carries only six bits and must be rejected.
TEST(Base64, ShortFinalGroups) {
    EXPECT_EQ("f", base64_decode("Zg"));
    EXPECT_EQ("fo", base64_decode("Zm8"));
    EXPECT_EQ("f", base64_decode("Zg="));
    EXPECT_EQ("foob", base64_decode("Zm9vYg"));
    EXPECT_EQ("fooba", base64_decode("Zm9vYmE"));
    expectBadInput("Z");
    expectBadInput("Zm9vY");
    expectBadInput("Zm9vYmFyZ");
}

TEST(Base64, InvalidCharactersThrowTheExactMessage) {
    // Covers a foreign symbol, a space, a pad at the start, too much padding, each whitespace byte
    // without linebreak removal, and non-ASCII bytes.
    const char* bad[] = {"Zm9v!A==", "Zm 9v", "=Zg=", "Z===", "Zm9v\tYg==", "Zm9v\nYg==", "Zm9v\rYg==", "Zg\xc3\xa9"};
    for (const char* text : bad) expectBadInput(text);
    // The embedded NUL must be rejected rather than taken as the end of the text.
    expectBadInput(std::string("Zm\0v", 4));
}

// With removal on, only '\n' is dropped, wherever it sits; '\r' and spaces are still bad input.
TEST(Base64, LinebreakRemovalDropsOnlyNewlines) {
    EXPECT_EQ("foobar", base64_decode("Zm9v\nYmFy\n", true));
    EXPECT_EQ("foobar", base64_decode("\nZm\n9vYm\nFy", true));
    expectBadInput("Zm9v\r\nYmFy", true);
    expectBadInput("Zm9v YmFy", true);
}

} // namespace
