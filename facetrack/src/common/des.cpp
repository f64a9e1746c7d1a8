/*
 * Implements a block cipher over 64-bit blocks, following the structure of DES, and applies it to
 * whole files. permute does every bit shuffle through the tables below. getkey derives the sixteen
 * round keys, and cryptBlock runs ip, sixteen des_turn rounds and rip. processStream, DesFile and
 * DecipherFile compute the key schedule once per call and pass each 8-byte block through it,
 * collecting the output in memory before it goes to a file or a vector. A process-wide default key
 * can be overridden under a mutex; while no override is set, the build's default is used.
 */
#include "common/des.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "facetrack_des_default_key.h"
#include "platform_files/files.h"

namespace qmFaceDetTrack {

namespace {

const uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2,  60, 52, 44, 36, 28, 20, 12, 4,  62, 54, 46, 38, 30, 22,
                         14, 6,  64, 56, 48, 40, 32, 24, 16, 8,  57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
                         27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7};

const uint8_t kFP[64] = {40, 8,  48, 16, 56, 24, 64, 32, 39, 7,  47, 15, 55, 23, 63, 31, 38, 6,  46, 14, 54, 22,
                         62, 30, 37, 5,  45, 13, 53, 21, 61, 29, 36, 4,  44, 12, 52, 20, 60, 28, 35, 3,  43, 11,
                         51, 19, 59, 27, 34, 2,  42, 10, 50, 18, 58, 26, 33, 1,  41, 9,  49, 17, 57, 25};

const uint8_t kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11, 12, 13, 12, 13, 14, 15, 16, 17,
                        16, 17, 18, 19, 20, 21, 20, 21, 22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};

const uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                        2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

const uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                          35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                          46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

const uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                          26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                          51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

const uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Eight boxes of 64 four-bit entries each; roundFunction indexes box j as row * 16 + col.
const uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8, 14, 6,  11, 3,  4, 9, 7, 2,  13, 12, 0, 5, 10, 3,  13, 4,  7, 15, 2,  8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0,  14, 7, 11, 10, 4,  13, 1, 5, 8, 12, 6,  9,  3, 2, 15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0, 8, 13, 3,  12, 9, 7, 5, 10, 6, 1, 13, 0,  11, 7, 4, 9, 1,  10, 14, 3, 5, 12, 2,  15, 8, 6,
     1, 4,  11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5,  9, 2, 6,  11, 13, 8, 1, 4, 10, 7,  9,  5, 0, 15, 14, 2,  3, 12},
    {13, 2, 8, 4, 6,  15, 11, 1, 10, 9,  3,  14, 5, 0, 12, 7, 1, 15, 13, 8, 10, 3, 7,  4,  12, 5, 6, 11, 0, 14, 9, 2, 7,
     11, 4, 1, 9, 12, 14, 2,  0, 6,  10, 13, 15, 3, 5, 8,  2, 1, 14, 7,  4, 10, 8, 13, 15, 12, 9, 0, 3,  5, 6,  11}};

// Bit i of a table is numbered from 1 at the most significant end of an inBits-wide value.
uint64_t permute(uint64_t in, int inBits, const uint8_t* table, int outBits) {
    uint64_t out = 0;
    for (int i = 0; i < outBits; ++i) {
        // Table entry t picks the input bit at shift inBits - t from the least significant end,
        // and the output is filled from its most significant bit down. For inBits 64, t = 1 takes
        // bit 63 and t = 64 takes bit 0.
        out = (out << 1) | ((in >> (inBits - table[i])) & 1u);
    }
    return out;
}

uint32_t roundFunction(uint32_t half, uint64_t subkey) {
    // Expands the 32-bit half to 48 bits and mixes in the subkey, then reduces the result back to
    // 32 bits through the eight boxes.
    uint64_t x = permute(half, 32, kE, 48) ^ subkey;
    uint32_t s = 0;
    for (int j = 0; j < 8; ++j) {
        // The j-th six-bit group counted from the top sits at shift 42 - 6j, so j = 0 takes bits
        // 47..42.
        unsigned b = static_cast<unsigned>((x >> (42 - 6 * j)) & 0x3f);
        // The row comes from the group's outer bits and the column from its middle four. For b =
        // 33 (100001), row = 2 | 1 = 3 and col = 0, which reads entry 48.
        unsigned row = ((b >> 4) & 2u) | (b & 1u);
        unsigned col = (b >> 1) & 0xfu;
        s = (s << 4) | kS[j][row * 16 + col];
    }
    return static_cast<uint32_t>(permute(s, 32, kP, 32));
}

uint32_t rotate28(uint32_t v, int s, bool towardHigherBitNumbers) {
    const uint32_t mask = 0x0FFFFFFFu;
    // Reduces the shift modulo 28 so the shift counts stay in range. A zero shift returns the
    // value unchanged but masked.
    s %= 28;
    if (s == 0) return v & mask;
    // Shifting right moves bits toward higher bit numbers, since bits are numbered from 1 at the
    // top. With s = 1, bit 0 wraps round to bit 27, so 0x1 becomes 0x8000000.
    if (towardHigherBitNumbers) return ((v >> s) | (v << (28 - s))) & mask;
    return ((v << s) | (v >> (28 - s))) & mask;
}

void subkeys(uint64_t key, DES::Variant variant, uint64_t out[16]) {
    // Fills the schedule in round order; out[0] is round 1. cryptBlock reverses this order when
    // deciphering.
    for (int n = 1; n <= 16; ++n) out[n - 1] = DES::getkey(key, n, variant);
}

uint64_t cryptBlock(uint64_t block, const uint64_t keys[16], int method, DES::Variant variant) {
    uint32_t a = 0;
    uint32_t b = 0;
    DES::ip(block, a, b);
    if (method == DES::ENCRYPT || method == DES::DECRYPT) {
        for (int r = 0; r < 16; ++r) {
            // Deciphering runs the same loop with the subkeys taken in reverse order.
            uint64_t k = method == DES::ENCRYPT ? keys[r] : keys[15 - r];
            DES::des_turn(a, b, k, variant);
            // The sixteenth round leaves its halves unexchanged. This is the Feistel arrangement
            // that lets the reversed key order undo a block.
            if (r != 15) DES::exchange(a, b);
        }
    } else {
        // An unknown method runs no rounds, and the halves from ip go straight to rip.
        std::printf("get wrong method\n");
    }
    return DES::rip(a, b);
}

std::mutex& keyMutex() {
    // Function-local statics are built on first use, so they are ready even when called during
    // another object's static initialisation.
    static std::mutex m;
    return m;
}

std::string& keyOverride() {
    static std::string k;
    return k;
}

struct FileCloser {
    void operator()(FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Runs the cipher over a stream, handing each processed block to sink. false on a read error or
// when sink fails.
template <typename Sink>
bool processStream(FILE* in, const char* key, int method, Sink sink) {
    uint64_t keys[16];
    // The key string is read as its first eight bytes, most significant first.
    subkeys(DES::BlockFromStr(reinterpret_cast<const unsigned char*>(key)), DES::Variant::System, keys);
    unsigned char buf[DES::kBlockSize];
    for (;;) {
        // Clears the buffer on every pass so bytes left over from the previous block never reach a
        // short final read.
        std::memset(buf, 0, sizeof(buf));
        size_t n = std::fread(buf, 1, sizeof(buf), in);
        // End of input, or a read error that the ferror check below reports. A file whose length
        // is a whole number of blocks ends here with no padding block.
        if (n == 0) break;
        if (n < sizeof(buf)) {
            // Deciphering keeps whole blocks only; enciphering fills the last one with line feeds,
            // which an INI reader takes as blank lines.
            if (method == DES::DECRYPT) break;
            std::memset(buf + n, '\n', sizeof(buf) - n);
        }
        uint64_t out = cryptBlock(DES::BlockFromStr(buf), keys, method, DES::Variant::System);
        DES::StrFromBlock(out, buf);
        if (!sink(buf)) return false;
        // A short read was the last data, so the loop stops after handling it rather than calling
        // fread again.
        if (n < sizeof(buf)) break;
    }
    // Separates a clean end of file from a read error, because both stop the loop.
    return std::ferror(in) == 0;
}

bool sameFile(FILE* in, const char* path) {
    struct stat a {
    }, b{};
    // Compares device and inode. A target that does not exist yet fails stat, which counts as a
    // different file and is allowed.
    return ::fstat(::fileno(in), &a) == 0 && ::stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool checkArguments(const char* key, int method) {
    if (method != DES::ENCRYPT && method != DES::DECRYPT) {
        std::printf("get wrong method\n");
        return false;
    }
    if (!DES::IsValidKey(key)) {
        std::printf("DES key must be exactly %zu bytes\n", DES::kKeySize);
        return false;
    }
    return true;
}

} // namespace

uint64_t DES::BlockFromStr(const unsigned char* bytes) {
    uint64_t v = 0;
    // Reads exactly eight bytes big-endian; bytes[0] becomes the top byte.
    for (size_t i = 0; i < 8; ++i) v = (v << 8) | bytes[i];
    return v;
}

void DES::StrFromBlock(uint64_t block, unsigned char* bytes) {
    for (int i = 7; i >= 0; --i) {
        bytes[i] = static_cast<unsigned char>(block & 0xffu);
        block >>= 8;
    }
}

void DES::ip(uint64_t block, uint32_t& a, uint32_t& b) {
    uint64_t p = permute(block, 64, kIP, 64);
    a = static_cast<uint32_t>(p >> 32);
    b = static_cast<uint32_t>(p & 0xffffffffu);
}

uint64_t DES::rip(uint32_t a, uint32_t b) {
    return permute((static_cast<uint64_t>(a) << 32) | b, 64, kFP, 64);
}

uint64_t DES::getkey(uint64_t key, int round, Variant variant) {
    // A round outside 1..16 gives 0 instead of a subkey.
    if (round < 1 || round > 16) return 0;
    uint64_t cd = permute(key, 64, kPC1, 56);
    uint32_t c = static_cast<uint32_t>(cd >> 28) & 0x0FFFFFFFu;
    uint32_t d = static_cast<uint32_t>(cd) & 0x0FFFFFFFu;
    int s = 0;
    // The rotation is cumulative from round 1, so round 3 shifts by 1 + 1 + 2 = 4. The shifts
    // total 28, so round 16 wraps back to the unrotated halves.
    for (int i = 0; i < round; ++i) s += kShifts[i];
    // The System variant rotates toward higher bit numbers; any other variant rotates the other
    // way.
    bool higher = variant == Variant::System;
    c = rotate28(c, s, higher);
    d = rotate28(d, s, higher);
    return permute((static_cast<uint64_t>(c) << 28) | d, 56, kPC2, 48);
}

void DES::des_turn(uint32_t& a, uint32_t& b, uint64_t subkey, Variant variant) {
    if (variant == Variant::System) {
        // The System variant updates b from a, and any other variant updates a from b.
        // cryptBlock's exchange after each round alternates which half changes.
        b ^= roundFunction(a, subkey);
    } else {
        a ^= roundFunction(b, subkey);
    }
}

void DES::exchange(uint32_t& a, uint32_t& b) {
    uint32_t t = a;
    a = b;
    b = t;
}

uint64_t DES::des(uint64_t block, uint64_t key, int method, Variant variant) {
    uint64_t keys[16];
    subkeys(key, variant, keys);
    return cryptBlock(block, keys, method, variant);
}

bool DES::des(unsigned char block[8], const unsigned char key[8], int method, Variant variant) {
    uint64_t out = des(BlockFromStr(block), BlockFromStr(key), method, variant);
    StrFromBlock(out, block);
    // The block is overwritten even for an unknown method; the result only reports whether the
    // method was valid.
    return method == ENCRYPT || method == DECRYPT;
}

bool DES::IsValidKey(const char* key) {
    return key != nullptr && std::strlen(key) == kKeySize;
}

std::string DES::DefaultKey() {
    std::lock_guard<std::mutex> lock(keyMutex());
    // An override is in effect only while non-empty; ResetDefaultKey clears it so the build
    // default applies again.
    if (!keyOverride().empty()) return keyOverride();
    return FACETRACK_DES_DEFAULT_KEY;
}

int DES::SetDefaultKey(const std::string& key) {
    // An embedded NUL is refused because IsValidKey measures keys with strlen, so such a key would
    // fail every later check.
    if (key.size() != kKeySize || key.find('\0') != std::string::npos) return -1;
    std::lock_guard<std::mutex> lock(keyMutex());
    keyOverride() = key;
    return 0;
}

void DES::ResetDefaultKey() {
    std::lock_guard<std::mutex> lock(keyMutex());
    keyOverride().clear();
}

int DES::DesFile(const char* srcFile, const char* tarFile, const char* key, int method) {
    if (!checkArguments(key, method)) return -1;
    auto fail = [&](const char* what) {
        std::printf("srcfile %s tarfile %s method %d\n", srcFile ? srcFile : "(null)", tarFile ? tarFile : "(null)",
                    method);
        std::printf("DES File %s Error\n", what);
        return -1;
    };
    std::string error;
    FilePtr in(srcFile != nullptr && tarFile != nullptr
                   ? platform_files::OpenRegularStream(srcFile, "rb", error, SIZE_MAX)
                   : nullptr);
    if (!in) return fail("Open");
    // The input named again as the output is refused; a device as the output too.
    struct stat folder {};
    const std::string parent = platform_files::ParentFolder(tarFile);
    // Also requires the target's parent folder to exist and be a directory, so the rename in
    // ReplaceFile has a place to work.
    if (sameFile(in.get(), tarFile) || platform_files::ExistsButNotRegular(tarFile) ||
        ::stat(parent.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
        return fail("Open");
    // Collects the whole output in memory before writing, so a read error part-way writes nothing.
    std::vector<unsigned char> result;
    bool ok = processStream(in.get(), key, method, [&result](const unsigned char* blk) {
        result.insert(result.end(), blk, blk + kBlockSize);
        return true;
    });
    // Written beside the target and renamed into place: a failure leaves what was there.
    if (ok) ok = platform_files::ReplaceFile(tarFile, result, error);
    return ok ? 0 : fail("Write");
}

int DES::DesFile(const char* srcFile, std::vector<char>& out, const char* key, int method) {
    // Cleared first, so on any failure the caller is left with an empty vector.
    out.clear();
    if (!checkArguments(key, method)) return -1;
    std::string error;
    FilePtr in(srcFile != nullptr ? platform_files::OpenRegularStream(srcFile, "rb", error, SIZE_MAX) : nullptr);
    if (!in) {
        std::printf("srcfile %s tarPointer %p method %d\n", srcFile ? srcFile : "(null)", static_cast<void*>(&out),
                    method);
        std::printf("DES File Open Error\n");
        return -1;
    }
    std::vector<char> result;
    bool ok = processStream(in.get(), key, method, [&result](const unsigned char* blk) {
        result.insert(result.end(), blk, blk + kBlockSize);
        return true;
    });
    if (!ok) {
        std::printf("srcfile %s method %d\n", srcFile, method);
        std::printf("DES File Read Error\n");
        return -1;
    }
    // Swapped in only after the whole stream succeeded.
    out.swap(result);
    return 0;
}

int DES::DecipherFile(const std::string& srcFile, std::vector<char>& out, const char* key, size_t maxBytes,
                      std::string& error) {
    out.clear();
    if (!IsValidKey(key)) {
        error = "the key must be exactly " + std::to_string(kKeySize) + " bytes";
        return -1;
    }
    std::vector<char> bytes;
    // maxBytes caps how much is read, and the error text explains a refusal instead of printing
    // it.
    if (!platform_files::ReadRegularFile(srcFile, bytes, error, maxBytes)) return -1;
    // Unlike processStream, which drops a short tail, this refuses any file that is not whole
    // blocks.
    if (bytes.size() % kBlockSize != 0) {
        error = srcFile + " is not whole " + std::to_string(kBlockSize) + "-byte blocks (" +
                std::to_string(bytes.size()) + " bytes)";
        return -1;
    }
    uint64_t keys[16];
    subkeys(BlockFromStr(reinterpret_cast<const unsigned char*>(key)), Variant::System, keys);
    for (size_t at = 0; at < bytes.size(); at += kBlockSize) {
        unsigned char* block = reinterpret_cast<unsigned char*>(bytes.data() + at);
        // Deciphers each block in place within the buffer that was read, then hands that buffer
        // over.
        StrFromBlock(cryptBlock(BlockFromStr(block), keys, DECRYPT, Variant::System), block);
    }
    out.swap(bytes);
    return 0;
}

} // namespace qmFaceDetTrack
