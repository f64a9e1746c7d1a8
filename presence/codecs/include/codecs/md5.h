// MD5 message digest (RFC 1321) over data given in pieces.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>

#include "codecs/export.h"

class QM_CODECS_EXPORT MD5 {
public:
    MD5();
    MD5(void const* input, size_t length);
    MD5(std::string const& text);
    // Absorbs the whole file; fileError() tells whether it could be read.
    explicit MD5(std::ifstream& in);
    ~MD5();

    MD5(const MD5&) = default;
    MD5& operator=(const MD5&) = default;

    void update(void const* input, size_t length);
    void update(unsigned char const* input, size_t length);
    void update(std::string const& text);
    // Reads the stream to its end in blocks and closes it. Returns false, and
    // sets fileError(), when the stream was not open, already failed, or a
    // read failed part way (the data read before the failure stays absorbed).
    bool update(std::ifstream& in);

    // The 16 digest bytes of everything absorbed so far; valid while the object lives.
    const unsigned char* digest();
    // The digest as 32 lower-case hexadecimal characters.
    std::string toString();
    // Back to the empty message (also clears fileError()).
    void reset();

    // True when a stream given to this object since the last reset could not be read.
    bool fileError() const { return file_error_; }

private:
    enum { kBlockSize = 64 };

    void final();
    void transform(unsigned char const* block);
    static void encode(unsigned int const* input, unsigned char* output, size_t length);
    static void decode(unsigned char const* input, unsigned int* output, size_t length);
    static std::string bytesToHexString(unsigned char const* input, size_t length);

    unsigned int state_[4];
    unsigned int count_[2]; // message length in bits, low word first
    unsigned char buffer_[kBlockSize];
    unsigned char digest_[16];
    bool finished_;
    bool file_error_;

    static const unsigned char kPadding[kBlockSize];
    static const char kHexDigits[17];
};
