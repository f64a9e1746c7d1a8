/*
 * Encodes bytes as base64 written in a custom 64-character alphabet and decodes them back. Also
 * supplies the checksums and range removal that the message builder and opener share. Encoding
 * produces standard base64 first, then rewrites each character through a table built from the
 * alphabet; decoding rewrites back first, then decodes. The alphabet and the noise character set
 * come from build settings and are built once on first use.
 */
#include "facetrack/message_codec.h"

#include <array>
#include <stdexcept>

#include "codecs/base64.h"
#include "facetrack_message_settings.h"

namespace qmFaceDetTrack {
namespace msgcodec {
namespace {

const char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// from[c] is the character that c stands for in the other alphabet, 0 where c has none.
using Table = std::array<char, 256>;

// Tables from standard to alphabet (forward) and back; false unless alphabet is a permutation.
bool MakeTables(const std::string& alphabet, Table& forward, Table& back) {
    forward.fill(0);
    back.fill(0);
    // Only 64 distinct characters pass, none of them NUL. A duplicate is caught at its second
    // occurrence, and a NUL leaves a zero in forward that the next loop rejects.
    if (alphabet.size() != 64) return false;
    for (int i = 0; i < 64; ++i) {
        const unsigned char own = static_cast<unsigned char>(alphabet[i]);
        const unsigned char std_c = static_cast<unsigned char>(kStandard[i]);
        if (back[own] != 0) return false;
        forward[std_c] = static_cast<char>(own);
        back[own] = static_cast<char>(std_c);
    }
    for (int i = 0; i < 64; ++i) {
        if (forward[static_cast<unsigned char>(kStandard[i])] == 0) return false;
    }
    for (unsigned char c : alphabet) {
        if (back[c] == 0) return false;
    }
    return true;
}

// Standard characters map to themselves when the alphabet is not a permutation: callers check.
std::string Map(const std::string& text, const Table& table, bool& ok) {
    std::string out(text.size(), '\0');
    ok = true;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // '=' padding stays as it is in both directions.
        if (c == '=') {
            out[i] = c;
            continue;
        }
        const char m = table[static_cast<unsigned char>(c)];
        // A character outside the table ends the mapping, with ok set to false and an empty
        // result.
        if (m == 0) {
            ok = false;
            return std::string();
        }
        out[i] = m;
    }
    return out;
}

} // namespace

const std::string& OwnAlphabet() {
    // Built from the settings macro on the first call; later calls return the same object.
    static const std::string alphabet(FACETRACK_MESSAGE_ALPHABET);
    return alphabet;
}

const std::string& NoiseCharset() {
    static const std::string charset(FACETRACK_MESSAGE_CHARSET);
    return charset;
}

std::string EncodeOwn(const unsigned char* bytes, size_t length, const std::string& alphabet) {
    Table forward, back;
    if (!MakeTables(alphabet, forward, back)) return std::string();
    if (bytes == nullptr || length == 0) return std::string();
    bool ok = false;
    // ok need not be checked. Standard base64 output uses only the 64 standard characters and '=',
    // all of which a valid table covers.
    return Map(base64_encode(bytes, length), forward, ok);
}

bool DecodeOwn(const std::string& text, std::string& bytes, const std::string& alphabet) {
    Table forward, back;
    if (!MakeTables(alphabet, forward, back)) return false;
    bool ok = false;
    const std::string standard = Map(text, back, ok);
    if (!ok) return false;
    try {
        bytes = base64_decode(standard);
    } catch (const std::runtime_error&) {
        return false;
    }
    return true;
}

MessageSums SumBytes(const std::string& text) {
    MessageSums sums;
    for (size_t i = 0; i < text.size(); ++i) {
        const int64_t b = static_cast<unsigned char>(text[i]);
        sums.sum += b;
        // Bytes at even indices are added and those at odd indices subtracted. "AB" gives a sum of
        // 131, a cross of 65 - 66 = -1 and a length of 2.
        sums.cross += (i % 2 == 0) ? b : -b;
    }
    sums.length = static_cast<int64_t>(text.size());
    return sums;
}

std::string RemoveRange(const std::string& text, int position, int length) {
    // Negative values or a position past the end return text unchanged. A position equal to the
    // size is allowed and removes nothing.
    if (position < 0 || length < 0 || static_cast<size_t>(position) > text.size()) return text;
    std::string out = text;
    // erase clamps length to the end: ("abcdef", 2, 3) gives "abf", and ("abc", 1, 10) gives "a".
    out.erase(static_cast<size_t>(position), static_cast<size_t>(length));
    return out;
}

} // namespace msgcodec
} // namespace qmFaceDetTrack
