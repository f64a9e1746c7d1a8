// The backend message's own base64 alphabet and its noise character set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qmFaceDetTrack {
namespace msgcodec {

// Characters of a picture text that stay visible in the protected JSON.
constexpr int kPictureHead = 28;

// Checksums over a message: byte sum, byte length, and even-position minus odd-position sum.
struct MessageSums {
    int64_t sum = 0;
    int64_t length = 0;
    int64_t cross = 0;
};
MessageSums SumBytes(const std::string& text);

// Build settings: a permutation of the 64 standard base64 characters, and 72 letters and digits.
const std::string& OwnAlphabet();
const std::string& NoiseCharset();

// Standard base64 ("=" padding) with every character mapped through alphabet, which must be a
// permutation of the standard one (empty text otherwise).
std::string EncodeOwn(const unsigned char* bytes, size_t length, const std::string& alphabet = OwnAlphabet());

// Inverse of EncodeOwn: false for a character outside alphabet and "=", or a text the standard
// decoder refuses.
bool DecodeOwn(const std::string& text, std::string& bytes, const std::string& alphabet = OwnAlphabet());

// text without its length characters from position on; a range that does not start inside the text
// (or a negative length) leaves it whole, one running past the end stops there.
std::string RemoveRange(const std::string& text, int position, int length);

} // namespace msgcodec
} // namespace qmFaceDetTrack
