/*
 * Checks the MD5 class against published vectors and against its own one-call results. Data
 * reaches the hash through a constructor or through update, given a std::string, a pointer and
 * length, or a stream. toString and digest read the result without ending the hash, so more update
 * calls can follow, and reset returns the object to the empty-message state. Stream input also
 * sets a fileError flag, which reset clears.
 */
#include "codecs/md5.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "hex.h"
#include "test_support/support.h"

namespace {

struct Md5Vector {
    const char* text;
    const char* digest;
};

// RFC 1321, appendix A.5.
const Md5Vector kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

const char kMd5Empty[] = "d41d8cd98f00b204e9800998ecf8427e";

TEST(Md5, Rfc1321Vectors) {
    for (const Md5Vector& v : kRfc1321) {
        const std::string text = v.text;
        // The string constructor, the pointer-and-length constructor and update followed by the
        // raw 16-byte digest must all agree.
        EXPECT_EQ(v.digest, MD5(text).toString()) << text;
        EXPECT_EQ(v.digest, MD5(text.data(), text.size()).toString()) << text;
        MD5 m;
        m.update(text);
        EXPECT_EQ(v.digest, codec_test::toHex(m.digest(), 16)) << text;
    }
}

// A thousand updates of a thousand bytes each cross many block boundaries and build a large length
// count.
TEST(Md5, MillionAs) {
    // Widely published value of MD5 over one million "a" (also `openssl md5`).
    const std::string block(1000, 'a');
    MD5 m;
    for (int i = 0; i < 1000; ++i) m.update(block);
    EXPECT_EQ("7707d6ae4e027c70eea2a935c2296f21", m.toString());
}

TEST(Md5, PiecesGiveTheSameDigestAsOneCall) {
    std::string data;
    for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 13));
    const std::string whole = MD5(data).toString();
    // The piece sizes sit around the 64-byte block and the 56-byte point where length padding
    // needs a second block.
    for (size_t piece : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 127u, 500u}) {
        MD5 m;
        for (size_t pos = 0; pos < data.size(); pos += piece) {
            const std::string part = data.substr(pos, piece);
            m.update(reinterpret_cast<const unsigned char*>(part.data()), part.size());
        }
        EXPECT_EQ(whole, m.toString()) << piece;
    }
}

TEST(Md5, DigestMidwayThenContinue) {
    MD5 m("a");
    EXPECT_EQ("0cc175b9c0f1b6a831c399e269772661", m.toString());
    m.update("bc");
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", m.toString());
    // Reading the digest a second time gives the same value, so reading does not change the
    // running state.
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", m.toString());
    m.reset();
    EXPECT_EQ(kMd5Empty, m.toString());
}

TEST(Md5, FileStream) {
    test_support::TempDir dir;
    const std::string path = dir.file("digits.txt");
    ASSERT_TRUE(test_support::writeText(path, kRfc1321[6].text));
    std::ifstream in(path, std::ios::binary);
    MD5 m(in);
    EXPECT_FALSE(m.fileError());
    // The stream constructor leaves the file closed after reading it.
    EXPECT_FALSE(in.is_open());
    EXPECT_EQ(kRfc1321[6].digest, m.toString());

    // A file larger than one read block.
    const std::string big(5000, 'x');
    ASSERT_TRUE(test_support::writeText(path, big));
    std::ifstream in2(path, std::ios::binary);
    MD5 m2;
    // update on a readable stream returns true, and the result must equal hashing the same text
    // directly.
    EXPECT_TRUE(m2.update(in2));
    EXPECT_EQ(MD5(big).toString(), m2.toString());
}

TEST(Md5, UnreadableStreamIsReported) {
    test_support::TempDir dir;
    std::ifstream missing(dir.file("missing.bin"), std::ios::binary);
    // A stream that never opened gives the empty-message digest and sets the error flag.
    MD5 m(missing);
    EXPECT_TRUE(m.fileError());
    EXPECT_EQ(kMd5Empty, m.toString());

    std::ifstream notOpened;
    MD5 m2;
    EXPECT_FALSE(m2.update(notOpened));
    EXPECT_TRUE(m2.fileError());

    // A folder opens but cannot be read.
    std::ifstream folder(dir.path(), std::ios::binary);
    MD5 m3;
    EXPECT_FALSE(m3.update(folder));
    EXPECT_TRUE(m3.fileError());

    // reset clears the error flag along with the hash state.
    m3.reset();
    EXPECT_FALSE(m3.fileError());
}

} // namespace
