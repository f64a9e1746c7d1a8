// Base64 as RFC 4648 defines it (sections 4 and 5); the URL-safe form pads with "." instead of "=".
#include "codecs/base64.h"

#include <stdexcept>

namespace {

// The index of each character is its 6-bit value; the two alphabets differ only in the characters
// for 62 and 63, which is why valueOf can accept both at once.
const char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Every decoding failure throws from here, so callers see one message whatever the cause.
[[noreturn]] void invalidInput() {
    throw std::runtime_error("Input is not valid base64-encoded data.");
}

// Value of one character of either alphabet.
unsigned int valueOf(char c) {
    // Maps a character back to its 6-bit value; '=' and '.' belong to neither alphabet, so padding
    // that reaches here, for example in the first two places of a group, throws.
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned int>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<unsigned int>(c - 'a') + 26;
    if (c >= '0' && c <= '9') return static_cast<unsigned int>(c - '0') + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    invalidInput();
}

bool isPadding(char c) {
    return c == '=' || c == '.';
}

// Inserts "\n" after every lineLength characters, never after the last line.
std::string wrapLines(const std::string& encoded, size_t lineLength) {
    // Example: 100 characters at 64 per line give 64 characters, "\n", then 36; input of one line
    // or less is returned unchanged.
    if (encoded.size() <= lineLength) return encoded;
    std::string out;
    out.reserve(encoded.size() + encoded.size() / lineLength);
    for (size_t pos = 0; pos < encoded.size(); pos += lineLength) {
        if (pos != 0) out.push_back('\n');
        out.append(encoded, pos, lineLength);
    }
    return out;
}

} // namespace

// Each full 3-byte group becomes four 6-bit indices, and 1 or 2 leftover bytes are zero-filled on
// the right and padded to four characters, so the output length is always (length + 2) / 3 * 4.
std::string base64_encode(unsigned char const* bytes, size_t length, bool url) {
    std::string out;
    if (bytes == nullptr || length == 0) return out;
    const char* alphabet = url ? kUrl : kStandard;
    const char pad = url ? '.' : '=';
    out.reserve((length + 2) / 3 * 4);

    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const unsigned int b0 = bytes[i], b1 = bytes[i + 1], b2 = bytes[i + 2];
        out.push_back(alphabet[b0 >> 2]);
        out.push_back(alphabet[((b0 & 3) << 4) | (b1 >> 4)]);
        out.push_back(alphabet[((b1 & 15) << 2) | (b2 >> 6)]);
        out.push_back(alphabet[b2 & 63]);
    }
    const size_t rest = length - i;
    // Example: the single byte 0x4D gives 0x4D >> 2 = 19 ('T') and (0x4D & 3) << 4 = 16 ('Q'), so
    // "M" encodes to "TQ==".
    if (rest == 1) {
        const unsigned int b0 = bytes[i];
        out.push_back(alphabet[b0 >> 2]);
        out.push_back(alphabet[(b0 & 3) << 4]);
        out.push_back(pad);
        out.push_back(pad);
    } else if (rest == 2) {
        const unsigned int b0 = bytes[i], b1 = bytes[i + 1];
        out.push_back(alphabet[b0 >> 2]);
        out.push_back(alphabet[((b0 & 3) << 4) | (b1 >> 4)]);
        out.push_back(alphabet[(b1 & 15) << 2]);
        out.push_back(pad);
    }
    return out;
}

std::string base64_encode(std::string const& text, bool url) {
    return base64_encode(reinterpret_cast<unsigned char const*>(text.data()), text.size(), url);
}

std::string base64_encode_pem(std::string const& text) {
    return wrapLines(base64_encode(text, false), 64);
}

std::string base64_encode_mime(std::string const& text) {
    return wrapLines(base64_encode(text, false), 76);
}

std::string base64_decode(std::string const& text, bool remove_linebreaks) {
    if (text.empty()) return std::string();

    // Only '\n' is dropped; any other character, '\r' included, still reaches valueOf and throws.
    if (remove_linebreaks) {
        std::string copy;
        copy.reserve(text.size());
        for (char c : text) {
            if (c != '\n') copy.push_back(c);
        }
        return base64_decode(copy, false);
    }

    const size_t length = text.size();
    std::string out;
    out.reserve(length / 4 * 3);
    // Each group of up to four characters yields one byte from its first two characters, and a
    // second and third byte only when the third and fourth characters are present and not padding.
    // So "TQ" and "TQ==" both give one byte, and a trailing group of a single character throws.
    for (size_t i = 0; i < length; i += 4) {
        const unsigned int a = valueOf(text[i]);
        // A group needs at least two characters.
        if (i + 1 >= length) invalidInput();
        const unsigned int b = valueOf(text[i + 1]);
        // The cast keeps only the low 8 bits, dropping the top bits of a << 2; for example a = 19,
        // b = 16 give 76 | 1 = 77 ('M').
        out.push_back(static_cast<char>((a << 2) | ((b & 0x30) >> 4)));

        if (i + 2 < length && !isPadding(text[i + 2])) {
            const unsigned int c = valueOf(text[i + 2]);
            out.push_back(static_cast<char>(((b & 0x0F) << 4) | ((c & 0x3C) >> 2)));

            if (i + 3 < length && !isPadding(text[i + 3])) {
                const unsigned int d = valueOf(text[i + 3]);
                out.push_back(static_cast<char>(((c & 0x03) << 6) | d));
            }
        }
    }
    return out;
}
