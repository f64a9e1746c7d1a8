// MD5 as RFC 1321 defines it.
#include "codecs/md5.h"

#include <cstring>

#include "wipe.h"
#include "words.h"

namespace {

const unsigned int kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

const unsigned int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

using qm_codecs::rotl;

} // namespace

// Only the first byte is 0x80 and the rest are zero, which is the padding the digest needs.
const unsigned char MD5::kPadding[MD5::kBlockSize] = {0x80};
const char MD5::kHexDigits[17] = "0123456789abcdef";

MD5::MD5() {
    reset();
}

MD5::MD5(void const* input, size_t length) {
    reset();
    update(input, length);
}

MD5::MD5(std::string const& text) {
    reset();
    update(text);
}

// update closes the stream after reading it, unless it rejects the stream up front.
MD5::MD5(std::ifstream& in) {
    reset();
    update(in);
}

// Clears the hash state, buffered input and digest so they do not linger in released memory.
MD5::~MD5() {
    qm_codecs::wipe(state_, sizeof(state_));
    qm_codecs::wipe(count_, sizeof(count_));
    qm_codecs::wipe(buffer_, sizeof(buffer_));
    qm_codecs::wipe(digest_, sizeof(digest_));
}

// Every constructor relies on this to set all members, since none are set in initializer lists.
void MD5::reset() {
    finished_ = false;
    file_error_ = false;
    count_[0] = 0;
    count_[1] = 0;
    state_[0] = 0x67452301;
    state_[1] = 0xefcdab89;
    state_[2] = 0x98badcfe;
    state_[3] = 0x10325476;
    qm_codecs::wipe(buffer_, sizeof(buffer_));
    qm_codecs::wipe(digest_, sizeof(digest_));
}

void MD5::update(void const* input, size_t length) {
    update(static_cast<unsigned char const*>(input), length);
}

void MD5::update(std::string const& text) {
    update(reinterpret_cast<unsigned char const*>(text.data()), text.size());
}

bool MD5::update(std::ifstream& in) {
    // A stream that was never opened or has already failed is rejected without reading or closing
    // it.
    if (!in.is_open() || !in) {
        file_error_ = true;
        return false;
    }
    char block[1024];
    bool ok = true;
    // A short final read sets eof and fail, yet gcount still reports the bytes it got, so those
    // are absorbed before the loop ends on the failed stream; only bad() counts as an error.
    while (in) {
        in.read(block, sizeof(block));
        const std::streamsize got = in.gcount();
        if (got > 0) update(reinterpret_cast<unsigned char const*>(block), static_cast<size_t>(got));
        if (in.bad()) {
            ok = false;
            break;
        }
    }
    in.close();
    qm_codecs::wipe(block, sizeof(block));
    if (!ok) file_error_ = true;
    return ok;
}

void MD5::update(unsigned char const* input, size_t length) {
    if (input == nullptr || length == 0) return;
    finished_ = false;

    // Bytes already waiting in buffer_, taken from the bit count: count_[0] >> 3 is the byte count
    // mod 2^29, so & 0x3F gives it mod 64.
    size_t index = (count_[0] >> 3) & 0x3F;
    // Bit count with carry into the high word.
    const unsigned long long bits = static_cast<unsigned long long>(length) << 3;
    const unsigned int low = static_cast<unsigned int>(bits);
    count_[0] += low;
    // With unsigned wraparound, the sum is smaller than what was added exactly when it overflowed,
    // so the carry goes into the high word.
    if (count_[0] < low) ++count_[1];
    count_[1] += static_cast<unsigned int>(bits >> 32);

    const size_t partLen = kBlockSize - index;
    size_t i = 0;
    // Example: with 60 bytes buffered and length 10, partLen is 4, so 4 bytes complete and
    // transform the buffer, no whole block follows, and the last 6 bytes are kept at buffer_[0].
    if (length >= partLen) {
        std::memcpy(&buffer_[index], input, partLen);
        transform(buffer_);
        for (i = partLen; i + kBlockSize <= length; i += kBlockSize) transform(&input[i]);
        index = 0;
    }
    std::memcpy(&buffer_[index], &input[i], length - i);
}

void MD5::final() {
    // Finalizing runs on the live state and then restores it from these copies, so absorbing can
    // continue after a digest is taken and a later digest covers all input.
    unsigned int savedState[4];
    unsigned int savedCount[2];
    unsigned char savedBuffer[kBlockSize];
    std::memcpy(savedState, state_, sizeof(state_));
    std::memcpy(savedCount, count_, sizeof(count_));
    std::memcpy(savedBuffer, buffer_, sizeof(buffer_));

    unsigned char bits[8];
    // The length is encoded before padding because the padding updates below change count_.
    encode(count_, bits, 8);
    const size_t index = (count_[0] >> 3) & 0x3F;
    // Pads the buffered length to 56 mod 64 to leave room for the 8 length bytes: index 55 pads 1
    // byte, and index 56 pads 64.
    const size_t padLen = (index < 56) ? (56 - index) : (120 - index);
    update(kPadding, padLen);
    update(bits, 8);
    encode(state_, digest_, 16);

    std::memcpy(state_, savedState, sizeof(state_));
    std::memcpy(count_, savedCount, sizeof(count_));
    std::memcpy(buffer_, savedBuffer, sizeof(buffer_));
    qm_codecs::wipe(savedState, sizeof(savedState));
    qm_codecs::wipe(savedCount, sizeof(savedCount));
    qm_codecs::wipe(savedBuffer, sizeof(savedBuffer));
}

const unsigned char* MD5::digest() {
    // finished_ caches the digest; any non-empty update clears it, so the next call recomputes.
    if (!finished_) {
        final();
        finished_ = true;
    }
    return digest_;
}

std::string MD5::toString() {
    return bytesToHexString(digest(), 16);
}

void MD5::transform(unsigned char const* block) {
    unsigned int x[16];
    decode(block, x, kBlockSize);
    unsigned int a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    // Each of the 64 steps picks its round's mixing function and that round's order of message
    // words g, then shifts the roles of a to d so the new value lands in b.
    for (unsigned int i = 0; i < 64; ++i) {
        const unsigned int round = i / 16;
        unsigned int f;
        unsigned int g;
        switch (round) {
            case 0:
                f = (b & c) | (~b & d);
                g = i;
                break;
            case 1:
                f = (b & d) | (c & ~d);
                g = (5 * i + 1) & 15;
                break;
            case 2:
                f = b ^ c ^ d;
                g = (3 * i + 5) & 15;
                break;
            default:
                f = c ^ (b | ~d);
                g = (7 * i) & 15;
                break;
        }
        const unsigned int t = d;
        d = c;
        c = b;
        // kShift holds four rotation amounts per round, used in turn by i & 3.
        b = b + rotl(a + f + kSine[i] + x[g], kShift[round][i & 3]);
        a = t;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    qm_codecs::wipe(x, sizeof(x));
}

// Little-endian: the word 0x01020304 becomes the bytes 04 03 02 01; length counts bytes and must
// be a multiple of 4.
void MD5::encode(unsigned int const* input, unsigned char* output, size_t length) {
    for (size_t i = 0, j = 0; j < length; ++i, j += 4) {
        output[j] = static_cast<unsigned char>(input[i] & 0xff);
        output[j + 1] = static_cast<unsigned char>((input[i] >> 8) & 0xff);
        output[j + 2] = static_cast<unsigned char>((input[i] >> 16) & 0xff);
        output[j + 3] = static_cast<unsigned char>((input[i] >> 24) & 0xff);
    }
}

void MD5::decode(unsigned char const* input, unsigned int* output, size_t length) {
    for (size_t i = 0, j = 0; j < length; ++i, j += 4) {
        output[i] = static_cast<unsigned int>(input[j]) | (static_cast<unsigned int>(input[j + 1]) << 8) |
                    (static_cast<unsigned int>(input[j + 2]) << 16) | (static_cast<unsigned int>(input[j + 3]) << 24);
    }
}

// The high nibble comes first, so byte 0xab becomes "ab".
std::string MD5::bytesToHexString(unsigned char const* input, size_t length) {
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out.push_back(kHexDigits[input[i] >> 4]);
        out.push_back(kHexDigits[input[i] & 0x0F]);
    }
    return out;
}
