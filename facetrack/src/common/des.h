// Block cipher of the enciphered INI configuration.
//
// Uses the DES tables (IP, FP, E, S1..S8, P, PC-1, PC-2, shift counts) with two changes of its own:
// each round computes f on the first half and adds it into the second, and the key halves rotate
// toward higher bit numbers. Blocks are enciphered one by one (no chaining). The standard variant
// is kept for checking the tables against published DES answers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qmFaceDetTrack {

class DES {
public:
    enum Method { ENCRYPT = 0, DECRYPT = 1 };
    enum class Variant { System, Standard };

    static constexpr size_t kBlockSize = 8;
    static constexpr size_t kKeySize = 8;
    // Largest enciphered INI file the detector reads; real ones are a few kilobytes.
    static constexpr size_t kMaxIniFileBytes = size_t(1) << 20;

    // File to file. 0 when the whole input was processed; -1 for a bad key or method (the output
    // is then not touched) or when a file cannot be opened, read or written. Enciphering pads a
    // last partial block with line feeds; deciphering keeps whole blocks only.
    static int DesFile(const char* srcFile, const char* tarFile, const char* key, int method);

    // File to memory: out holds exactly the processed bytes. Same results as above.
    static int DesFile(const char* srcFile, std::vector<char>& out, const char* key, int method);

    // Deciphers srcFile, a regular file of at most maxBytes bytes that must be whole blocks, into
    // out; its size is checked before it is read. 0; -1 (out empty) with the reason in error for a
    // bad key, a file that cannot be read or is larger, or a length that is not whole blocks.
    static int DecipherFile(const std::string& srcFile, std::vector<char>& out, const char* key, size_t maxBytes,
                            std::string& error);

    // Key used for the enciphered INI when the caller gives none: the runtime override when one is
    // set, else the build default. SetDefaultKey refuses (-1) a key that is not exactly 8 bytes.
    static std::string DefaultKey();
    static int SetDefaultKey(const std::string& key);
    static void ResetDefaultKey();
    static bool IsValidKey(const char* key);

    // Block steps.
    static uint64_t BlockFromStr(const unsigned char* bytes);
    static void StrFromBlock(uint64_t block, unsigned char* bytes);
    static void ip(uint64_t block, uint32_t& a, uint32_t& b);
    static uint64_t rip(uint32_t a, uint32_t b);
    // 48-bit subkey of round n (1..16).
    static uint64_t getkey(uint64_t key, int round, Variant variant = Variant::System);
    // One round without the exchange of the halves.
    static void des_turn(uint32_t& a, uint32_t& b, uint64_t subkey, Variant variant = Variant::System);
    static void exchange(uint32_t& a, uint32_t& b);
    // One block in place. An unknown method prints a line and leaves the block unchanged (false).
    static bool des(unsigned char block[8], const unsigned char key[8], int method, Variant variant = Variant::System);
    static uint64_t des(uint64_t block, uint64_t key, int method, Variant variant = Variant::System);
};

} // namespace qmFaceDetTrack
