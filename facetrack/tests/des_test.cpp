/*
 * Tests the DES block cipher and its file helpers. The Standard variant is checked against
 * published known answers. The System variant is checked by relating its subkeys and rounds to the
 * standard ones and by round trips. The file tests cover padding to 8-byte blocks, deciphering to
 * a file or into a byte vector, and refusal of bad methods, keys, paths and FIFOs without creating
 * output. The build-time default key and its override are tested last. Every test that touches
 * files works inside a TempDir.
 */
#include "common/des.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/inifile.h"
#include "test_support/fifo.h"
#include "test_support/support.h"

using qmFaceDetTrack::DES;

namespace {

// Known-answer triple: key, plaintext and expected ciphertext, each a 64-bit block.
struct Kat {
    uint64_t key;
    uint64_t plain;
    uint64_t cipher;
};

// Published DES answers.
const Kat kStandardAnswers[] = {
    {0x133457799BBCDFF1ull, 0x0123456789ABCDEFull, 0x85E813540F0AB405ull},
    {0x0E329232EA6D0D73ull, 0x8787878787878787ull, 0x0000000000000000ull},
    {0x0123456789ABCDEFull, 0x4E6F772069732074ull, 0x3FA40E8A984D4815ull},
    {0x0101010101010101ull, 0x8000000000000000ull, 0x95F8A5E5DD31D900ull},
    {0x0101010101010101ull, 0x4000000000000000ull, 0xDD7F121CA5015619ull},
    {0x8001010101010101ull, 0x0000000000000000ull, 0x95A8D72813DAA94Dull},
    {0x3000000000000000ull, 0x1000000000000001ull, 0x958E6E627A05557Bull},
    {0x7CA110454A1A6E57ull, 0x01A1D6D039776742ull, 0x690F5B0D9A26939Bull},
};

// Eight-character key for the file tests; DES keys here must be exactly 8 bytes.
const char* kKey = "abcdefgh";

// Runs DesFile from in to out with the given key, requiring 0 and swallowing its console lines,
// then returns the contents of out.
std::string cipherFile(const std::string& in, const std::string& out, int method, const char* key = kKey) {
    test_support::captureStdout([&] { EXPECT_EQ(DES::DesFile(in.c_str(), out.c_str(), key, method), 0); });
    return test_support::readText(out);
}

} // namespace

// Each answer must hold both ways: plain encrypts to cipher and cipher decrypts to plain.
TEST(DesCore, StandardVariantReproducesPublishedAnswers) {
    for (const Kat& k : kStandardAnswers) {
        SCOPED_TRACE(testing::Message() << std::hex << k.key);
        EXPECT_EQ(DES::des(k.plain, k.key, DES::ENCRYPT, DES::Variant::Standard), k.cipher);
        EXPECT_EQ(DES::des(k.cipher, k.key, DES::DECRYPT, DES::Variant::Standard), k.plain);
    }
}

// The first byte fills the top 8 bits, so bytes 01 23 ... EF read as 0x0123456789ABCDEF and
// StrFromBlock writes them back in the same order. ip splits the permuted block into two halves
// and rip rejoins them.
TEST(DesCore, BlockBytesAreBigEndianBits) {
    const unsigned char bytes[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    EXPECT_EQ(DES::BlockFromStr(bytes), 0x0123456789ABCDEFull);
    unsigned char back[8];
    DES::StrFromBlock(0x0123456789ABCDEFull, back);
    EXPECT_EQ(std::memcmp(back, bytes, 8), 0);
    uint32_t a = 0, b = 0;
    DES::ip(0x0123456789ABCDEFull, a, b);
    EXPECT_EQ(DES::rip(a, b), 0x0123456789ABCDEFull); // FP undoes IP
}

TEST(DesCore, SystemKeyScheduleRotatesTheOtherWay) {
    // Rotating right by s equals rotating left by 28 - s: the system's round n subkey is the
    // standard subkey whose cumulative shift is 28 - s(n); a full turn (round 16) is the same.
    const uint64_t key = 0x133457799BBCDFF1ull;
    EXPECT_EQ(DES::getkey(key, 16, DES::Variant::System), DES::getkey(key, 16, DES::Variant::Standard));
    // Standard cumulative left shifts after rounds 1..16 run 1, 2, 4, 6, 8, 10, 12, 14, 15, 17,
    // 19, 21, 23, 25, 27, 28. So System round 1 (28-1 = 27) is standard round 15, and round 8
    // (28-14 = 14) is itself. Round 2 (28-2 = 26) is standard round 14, not round 2.
    EXPECT_EQ(DES::getkey(key, 1, DES::Variant::System), DES::getkey(key, 15, DES::Variant::Standard));
    EXPECT_EQ(DES::getkey(key, 15, DES::Variant::System), DES::getkey(key, 1, DES::Variant::Standard));
    EXPECT_EQ(DES::getkey(key, 8, DES::Variant::System), DES::getkey(key, 8, DES::Variant::Standard));
    EXPECT_NE(DES::getkey(key, 2, DES::Variant::System), DES::getkey(key, 2, DES::Variant::Standard));
    // Standard first subkey of this key, as published.
    EXPECT_EQ(DES::getkey(key, 1, DES::Variant::Standard), 0x1B02EFFC7072ull);
}

// Builds System encryption by hand: ip, then sixteen standard rounds with System subkeys and the
// halves passed swapped, then rip. The result must equal des with the System variant and differ
// from the Standard result.
TEST(DesCore, SystemRoundAddsIntoTheSecondHalf) {
    const uint64_t key = 0x0123456789ABCDEFull;
    const uint64_t block = 0x1122334455667788ull;
    uint32_t a = 0, b = 0;
    DES::ip(block, a, b);
    for (int n = 1; n <= 16; ++n) {
        // The standard round adds f(second) into the first half; with the halves given the other
        // way round it adds f(first) into the second.
        DES::des_turn(b, a, DES::getkey(key, n, DES::Variant::System), DES::Variant::Standard);
        // No exchange after round 16, matching DES, where the last round's swap is left out before
        // the final permutation.
        if (n != 16) DES::exchange(a, b);
    }
    const uint64_t expected = DES::rip(a, b);
    EXPECT_EQ(DES::des(block, key, DES::ENCRYPT, DES::Variant::System), expected);
    EXPECT_NE(DES::des(block, key, DES::ENCRYPT, DES::Variant::Standard), expected);
}

// Each block must change under encryption and decrypt back. Toggling the lowest bit of any one key
// byte must give the same ciphertext, while toggling the next bit of the second byte (2 << 8) must
// change it.
TEST(DesCore, SystemVariantRoundTripsAndIgnoresParityBits) {
    const uint64_t key = 0x6162636465666768ull; // "abcdefgh"
    for (uint64_t block : {0x0ull, 0xFFFFFFFFFFFFFFFFull, 0x5B636F6E6669675Dull, 0x0123456789ABCDEFull}) {
        uint64_t c = DES::des(block, key, DES::ENCRYPT);
        EXPECT_NE(c, block);
        EXPECT_EQ(DES::des(c, key, DES::DECRYPT), block);
        for (int byte = 0; byte < 8; ++byte) {
            uint64_t flipped = key ^ (1ull << (8 * byte)); // eighth bit of one key byte
            EXPECT_EQ(DES::des(block, flipped, DES::ENCRYPT), c);
        }
        EXPECT_NE(DES::des(block, key ^ (2ull << 8), DES::ENCRYPT), c);
    }
}

// The byte-array overload with method 2 prints the message, returns false and leaves all eight
// block bytes as they were.
TEST(DesCore, WrongMethodLeavesTheBlockUnchanged) {
    unsigned char block[8] = {'[', 'c', 'o', 'n', 'f', 'i', 'g', ']'};
    const unsigned char key[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    bool ok = true;
    std::string out = test_support::captureStdout([&] { ok = DES::des(block, key, 2); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, "get wrong method\n");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 8), "[config]");
}

// Encryption pads to a multiple of 8 bytes: 17 bytes become 24 and 37 become 40, while 0, 8 and 16
// need no padding. Deciphering returns every block, so the padding shows up as trailing newlines.
// The memory overload replaces the vector's earlier 'x' with the same bytes.
TEST(DesFile, RoundTripsAndPadsTheLastBlock) {
    test_support::TempDir dir;
    struct Case {
        size_t size;
        size_t enciphered;
    };
    for (Case c : {Case{0, 0}, Case{8, 8}, Case{16, 16}, Case{17, 24}, Case{37, 40}}) {
        SCOPED_TRACE(c.size);
        std::string plain;
        // Letters cycle A..Z so the test text is not uniform.
        for (size_t i = 0; i < c.size; ++i) plain += static_cast<char>('A' + i % 26);
        ASSERT_TRUE(test_support::writeText(dir.file("p"), plain));
        std::string enc = cipherFile(dir.file("p"), dir.file("e"), DES::ENCRYPT);
        EXPECT_EQ(enc.size(), c.enciphered);
        std::string dec = cipherFile(dir.file("e"), dir.file("d"), DES::DECRYPT);
        ASSERT_EQ(dec.size(), c.enciphered);
        EXPECT_EQ(dec.substr(0, c.size), plain);
        EXPECT_EQ(dec.substr(c.size), std::string(c.enciphered - c.size, '\n'));

        std::vector<char> mem{'x'};
        EXPECT_EQ(DES::DesFile(dir.file("e").c_str(), mem, kKey, DES::DECRYPT), 0);
        EXPECT_EQ(std::string(mem.begin(), mem.end()), dec);
    }
}

// The first two blocks of the 23 bytes both read "12345678" and encipher identically, since each
// block is enciphered on its own. The last 7 bytes pad to a third block, giving 24 bytes.
TEST(DesFile, BlocksAreIndependent) {
    test_support::TempDir dir;
    ASSERT_TRUE(test_support::writeText(dir.file("p"), "12345678123456781234567"));
    std::string enc = cipherFile(dir.file("p"), dir.file("e"), DES::ENCRYPT);
    ASSERT_EQ(enc.size(), 24u);
    EXPECT_EQ(enc.substr(0, 8), enc.substr(8, 8));
    EXPECT_NE(enc.substr(0, 8), "12345678");
}

// A 17-byte input to decipher keeps only its two whole blocks, 16 bytes, both into a file and into
// memory.
TEST(DesFile, DecipheringKeepsWholeBlocksOnly) {
    test_support::TempDir dir;
    ASSERT_TRUE(test_support::writeText(dir.file("p"), std::string(17, 'z')));
    std::string dec = cipherFile(dir.file("p"), dir.file("d"), DES::DECRYPT);
    EXPECT_EQ(dec.size(), 16u);
    std::vector<char> mem;
    EXPECT_EQ(DES::DesFile(dir.file("p").c_str(), mem, kKey, DES::DECRYPT), 0);
    EXPECT_EQ(mem.size(), 16u);
}

// Every bad case must return -1 from both overloads, create no output file, empty the vector and
// never print the key. The cases are method 2 or -1, a 7- or 9-character key, an empty key and a
// null key.
TEST(DesFile, RefusesBadMethodsAndKeysWithoutTouchingTheOutput) {
    test_support::TempDir dir;
    ASSERT_TRUE(test_support::writeText(dir.file("p"), "k=v\n"));
    const std::string in = dir.file("p");
    const std::string out = dir.file("o");
    struct Case {
        const char* key;
        int method;
    };
    for (Case c :
         {Case{kKey, 2}, Case{kKey, -1}, Case{"abcdefg", 0}, Case{"abcdefghi", 1}, Case{"", 0}, Case{nullptr, 1}}) {
        std::string lines = test_support::captureStdout([&] {
            EXPECT_EQ(DES::DesFile(in.c_str(), out.c_str(), c.key, c.method), -1);
            std::vector<char> mem{'x'};
            EXPECT_EQ(DES::DesFile(in.c_str(), mem, c.key, c.method), -1);
            EXPECT_TRUE(mem.empty());
        });
        // Checked after both overloads ran, so the file overload must refuse before it creates
        // out.
        EXPECT_FALSE(std::filesystem::exists(out));
        if (c.key != nullptr && *c.key != '\0') {
            EXPECT_EQ(lines.find(c.key), std::string::npos) << "key printed";
        }
    }
}

// A missing input prints the paths and method, then the open error, and creates nothing. A missing
// output directory, the input named again, and a null output all fail with the same error. The
// memory overload on a missing input empties the vector.
TEST(DesFile, OpenFailuresAreReported) {
    test_support::TempDir dir;
    const std::string missing = dir.file("missing.ini");
    const std::string out = dir.file("o");
    std::string lines = test_support::captureStdout(
        [&] { EXPECT_EQ(DES::DesFile(missing.c_str(), out.c_str(), kKey, DES::DECRYPT), -1); });
    EXPECT_EQ(lines, "srcfile " + missing + " tarfile " + out + " method 1\nDES File Open Error\n");
    EXPECT_FALSE(std::filesystem::exists(out));

    ASSERT_TRUE(test_support::writeText(dir.file("p"), "k=v\n"));
    lines = test_support::captureStdout([&] {
        EXPECT_EQ(DES::DesFile(dir.file("p").c_str(), dir.file("no/such/out").c_str(), kKey, DES::ENCRYPT), -1);
    });
    EXPECT_NE(lines.find("DES File Open Error\n"), std::string::npos);
    EXPECT_EQ(lines.find(kKey), std::string::npos);

    // The input named again as the output is refused before it is emptied.
    lines = test_support::captureStdout(
        [&] { EXPECT_EQ(DES::DesFile(dir.file("p").c_str(), (dir.path() + "/./p").c_str(), kKey, DES::ENCRYPT), -1); });
    // The input must keep its bytes, so the sameness check comes before the output is opened for
    // writing.
    EXPECT_NE(lines.find("DES File Open Error\n"), std::string::npos);
    EXPECT_EQ(test_support::readText(dir.file("p")), "k=v\n");

    // No output named.
    lines = test_support::captureStdout(
        [&] { EXPECT_EQ(DES::DesFile(dir.file("p").c_str(), nullptr, kKey, DES::ENCRYPT), -1); });
    EXPECT_NE(lines.find("DES File Open Error\n"), std::string::npos);

    std::vector<char> mem{'x'};
    lines = test_support::captureStdout([&] { EXPECT_EQ(DES::DesFile(missing.c_str(), mem, kKey, DES::DECRYPT), -1); });
    EXPECT_TRUE(mem.empty());
    // rfind at position 0 tests that the output starts with this prefix; what follows "tarPointer
    // " is not compared.
    EXPECT_EQ(lines.rfind("srcfile " + missing + " tarPointer ", 0), 0u);
    EXPECT_NE(lines.find("DES File Open Error\n"), std::string::npos);
}

// Every reader of a named file refuses a FIFO (no writer will come) at once, with its error for a
// file that does not open.
TEST(DesFile, AFifoIsRefusedWithoutWaiting) {
    test_support::TempDir dir;
    const std::string fifo = dir.file("fifo.ini"), out = dir.file("o");
    ASSERT_TRUE(test_support::makeFifo(fifo));
    std::vector<char> mem;
    std::string error;
    qmFaceDetTrack::inifile::IniFile ini;
    // Each entry gives a name, the call and the result it must return; IniFile::Load answers with
    // its own open-failure code rather than -1.
    test_support::expectCodesWithoutWaiting(
        fifo,
        {
            {"DesFile to a file", [&] { return DES::DesFile(fifo.c_str(), out.c_str(), kKey, DES::DECRYPT); }, -1},
            {"DesFile to memory", [&] { return DES::DesFile(fifo.c_str(), mem, kKey, DES::DECRYPT); }, -1},
            {"DecipherFile", [&] { return DES::DecipherFile(fifo, mem, kKey, 1 << 20, error); }, -1},
            {"IniFile::Load", [&] { return ini.Load(fifo); }, qmFaceDetTrack::inifile::ERR_OPEN_FILE_FAILED},
        });

    // The file overload must not create its output when the FIFO input is refused.
    EXPECT_FALSE(std::filesystem::exists(out));
}

// A 37-byte INI enciphered with the default key pads to 40 bytes. Once deciphered into memory, its
// three trailing newlines must not stop LoadFromString from finding the value and the section.
TEST(DesFile, EncipheredIniLoadsFromMemory) {
    test_support::TempDir dir;
    const std::string ini = "[configIniInfo]\nversion=v1\n[Config1]\n";
    ASSERT_EQ(ini.size(), 37u);
    ASSERT_TRUE(test_support::writeText(dir.file("plain.ini"), ini));
    const std::string key = DES::DefaultKey();
    cipherFile(dir.file("plain.ini"), dir.file("FaceDetTrackSecurity.ini"), DES::ENCRYPT, key.c_str());

    std::vector<char> mem;
    ASSERT_EQ(DES::DesFile(dir.file("FaceDetTrackSecurity.ini").c_str(), mem, key.c_str(), DES::DECRYPT), 0);
    qmFaceDetTrack::inifile::IniFile reader;
    ASSERT_EQ(reader.LoadFromString(std::string(mem.begin(), mem.end())), 0);
    std::string v;
    EXPECT_EQ(reader.GetStringValue("configIniInfo", "version", v), 0);
    EXPECT_EQ(v, "v1");
    EXPECT_TRUE(reader.HasSection("Config1"));

    // A wrong key gives different bytes, not the file.
    std::vector<char> wrong;
    // DesFile still returns 0 with a different valid key; only the deciphered bytes show the
    // mismatch.
    ASSERT_EQ(DES::DesFile(dir.file("FaceDetTrackSecurity.ini").c_str(), wrong, "zzzzzzzz", DES::DECRYPT), 0);
    EXPECT_NE(std::string(wrong.begin(), wrong.end()).substr(0, ini.size()), ini);
}

// The default key starts as the 8-byte build key. SetDefaultKey refuses 5- and 10-character keys
// and an 8-byte key holding a NUL, leaving the default as it was, and accepts a valid 8-character
// key. ResetDefaultKey at both ends keeps the shared default the same for other tests.
TEST(DesKey, DefaultComesFromTheBuildAndCanBeOverridden) {
    DES::ResetDefaultKey();
    EXPECT_EQ(DES::DefaultKey(), FACETRACK_BUILD_DES_KEY);
    EXPECT_EQ(DES::DefaultKey().size(), 8u);
    EXPECT_EQ(DES::SetDefaultKey("short"), -1);
    EXPECT_EQ(DES::SetDefaultKey("toolongkey"), -1);
    // Giving the length keeps the embedded NUL, so the size is 8 and only the NUL causes the
    // refusal.
    EXPECT_EQ(DES::SetDefaultKey(std::string("abc\0efgh", 8)), -1);
    EXPECT_EQ(DES::DefaultKey(), FACETRACK_BUILD_DES_KEY);
    EXPECT_EQ(DES::SetDefaultKey("Zy9xW8vU"), 0);
    EXPECT_EQ(DES::DefaultKey(), "Zy9xW8vU");
    DES::ResetDefaultKey();
    EXPECT_EQ(DES::DefaultKey(), FACETRACK_BUILD_DES_KEY);
    EXPECT_TRUE(DES::IsValidKey("12345678"));
    EXPECT_FALSE(DES::IsValidKey("1234567"));
    EXPECT_FALSE(DES::IsValidKey(nullptr));
}
