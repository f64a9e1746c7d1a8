// The width and height an encoded image file declares in its header, read without decoding, so
// that an outside image can be refused by its size before a decoder allocates anything.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace platform_files {

enum class HeaderStatus {
    kSized,     // width and height read
    kUnknown,   // no format whose header is read here (OpenEXR, DICOM, anything else)
    kMalformed, // a known signature, but the header is cut short or broken
};

struct DeclaredSize {
    HeaderStatus status = HeaderStatus::kUnknown;
    const char* format = "";
    int64_t width = 0;
    int64_t height = 0;
};

namespace image_header {

inline uint32_t Be16(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 8 | p[1];
}
inline uint32_t Be32(const uint8_t* p) {
    return Be16(p) << 16 | Be16(p + 2);
}
inline uint32_t Le16(const uint8_t* p) {
    return static_cast<uint32_t>(p[1]) << 8 | p[0];
}
inline uint32_t Le32(const uint8_t* p) {
    return Le16(p + 2) << 16 | Le16(p);
}

inline bool Starts(const uint8_t* data, size_t size, const char* sig, size_t n) {
    return size >= n && std::memcmp(data, sig, n) == 0;
}

inline DeclaredSize Sized(const char* format, int64_t width, int64_t height) {
    DeclaredSize d;
    d.status = HeaderStatus::kSized;
    d.format = format;
    d.width = width;
    d.height = height;
    return d;
}

inline DeclaredSize Malformed(const char* format) {
    DeclaredSize d;
    d.status = HeaderStatus::kMalformed;
    d.format = format;
    return d;
}

// JPEG: the first start-of-frame marker (the decoder refuses a second one).
inline DeclaredSize Jpeg(const uint8_t* d, size_t n) {
    size_t i = 2;
    while (i < n) {
        // a marker: 0xFF, fill bytes, a code that is neither 0x00 nor 0xFF; other bytes are skipped
        if (d[i] != 0xFF) {
            ++i;
            continue;
        }
        while (i < n && d[i] == 0xFF) ++i;
        if (i >= n) break;
        const uint8_t m = d[i++];
        if (m == 0x00 || m == 0x01 || m == 0xD8 || (m >= 0xD0 && m <= 0xD7)) continue;
        if (m == 0xD9 || m == 0xDA) break; // image end or scan data before any frame
        if (n - i < 2) break;
        const size_t length = Be16(d + i);
        if (length < 2) break;
        const bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (frame) {
            if (length < 8 || n - i < 7) break;
            return Sized("JPEG", Be16(d + i + 5), Be16(d + i + 3));
        }
        if (n - i < length) break;
        i += length;
    }
    return Malformed("JPEG");
}

// PNG: IHDR is the first chunk.
inline DeclaredSize Png(const uint8_t* d, size_t n) {
    if (n < 24 || std::memcmp(d + 12, "IHDR", 4) != 0) return Malformed("PNG");
    return Sized("PNG", Be32(d + 16), Be32(d + 20));
}

// BMP: the OS/2 header (16-bit sides) or a Windows header of 36 bytes or more (32-bit sides, a
// negative height for rows top down).
inline DeclaredSize Bmp(const uint8_t* d, size_t n) {
    if (n < 18) return Malformed("BMP");
    const uint32_t header = Le32(d + 14);
    if (header == 12 && n >= 22) return Sized("BMP", Le16(d + 18), Le16(d + 20));
    if (header >= 36 && n >= 26) {
        const int64_t width = static_cast<int32_t>(Le32(d + 18));
        const int64_t height = static_cast<int32_t>(Le32(d + 22));
        return Sized("BMP", width, height < 0 ? -height : height);
    }
    return Malformed("BMP");
}

// WebP: the first chunk, lossy ("VP8 "), lossless ("VP8L") or extended ("VP8X", the canvas).
inline DeclaredSize WebP(const uint8_t* d, size_t n) {
    if (n < 30) return Malformed("WebP");
    const uint8_t* c = d + 20;
    if (std::memcmp(d + 12, "VP8 ", 4) == 0) {
        if (c[3] != 0x9D || c[4] != 0x01 || c[5] != 0x2A) return Malformed("WebP");
        return Sized("WebP", Le16(c + 6) & 0x3FFF, Le16(c + 8) & 0x3FFF);
    }
    if (std::memcmp(d + 12, "VP8L", 4) == 0) {
        if (c[0] != 0x2F) return Malformed("WebP");
        const uint32_t bits = Le32(c + 1);
        return Sized("WebP", (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
    }
    if (std::memcmp(d + 12, "VP8X", 4) == 0) {
        const auto le24 = [](const uint8_t* p) { return static_cast<int64_t>(p[0] | p[1] << 8 | p[2] << 16); };
        return Sized("WebP", le24(c + 4) + 1, le24(c + 7) + 1);
    }
    return Malformed("WebP");
}

// TIFF: ImageWidth (256) and ImageLength (257) of the first directory.
inline DeclaredSize Tiff(const uint8_t* d, size_t n) {
    const bool little = d[0] == 'I';
    const auto u16 = [&](const uint8_t* p) { return little ? Le16(p) : Be16(p); };
    const auto u32 = [&](const uint8_t* p) { return little ? Le32(p) : Be32(p); };
    if (n < 8) return Malformed("TIFF");
    const uint64_t ifd = u32(d + 4);
    if (ifd + 2 > n) return Malformed("TIFF");
    const uint64_t count = u16(d + ifd);
    if (ifd + 2 + count * 12 > n) return Malformed("TIFF");
    int64_t width = -1, height = -1;
    for (uint64_t k = 0; k < count; ++k) {
        const uint8_t* e = d + ifd + 2 + k * 12;
        const uint32_t tag = u16(e), type = u16(e + 2);
        if (tag != 256 && tag != 257) continue;
        if (u32(e + 4) != 1 || (type != 3 && type != 4)) return Malformed("TIFF");
        // a repeated tag: the largest value counts
        const int64_t value = type == 3 ? u16(e + 8) : u32(e + 8);
        int64_t& side = tag == 256 ? width : height;
        side = std::max(side, value);
    }
    if (width < 0 || height < 0) return Malformed("TIFF");
    return Sized("TIFF", width, height);
}

// JPEG 2000 codestream: the SIZ segment right after the start of codestream.
inline DeclaredSize J2kCodestream(const uint8_t* d, size_t n) {
    if (n < 24 || Be16(d) != 0xFF4F || Be16(d + 2) != 0xFF51) return Malformed("JPEG 2000");
    const uint32_t xs = Be32(d + 8), ys = Be32(d + 12), x0 = Be32(d + 16), y0 = Be32(d + 20);
    if (x0 >= xs || y0 >= ys) return Malformed("JPEG 2000");
    return Sized("JPEG 2000", static_cast<int64_t>(xs) - x0, static_cast<int64_t>(ys) - y0);
}

// JP2 file: the codestream of its "jp2c" box.
inline DeclaredSize Jp2(const uint8_t* d, size_t n) {
    size_t i = 0;
    while (n - i >= 8) {
        uint64_t length = Be32(d + i);
        size_t head = 8;
        if (length == 1) {
            if (n - i < 16) break;
            length = static_cast<uint64_t>(Be32(d + i + 8)) << 32 | Be32(d + i + 12);
            head = 16;
        } else if (length == 0) {
            length = n - i;
        }
        if (length < head) break;
        if (std::memcmp(d + i + 4, "jp2c", 4) == 0) {
            const size_t end = length > n - i ? n : i + static_cast<size_t>(length);
            return J2kCodestream(d + i + head, end - i - head);
        }
        if (length > n - i) break;
        i += static_cast<size_t>(length);
    }
    return Malformed("JPEG 2000");
}

// Netpbm and PFM headers: blanks and '#' comments between numbers.
class TextHeader {
public:
    TextHeader(const uint8_t* d, size_t n, size_t start) : d_(d), n_(n), i_(start) {}
    static bool Blank(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
    void SkipBlanks() {
        while (i_ < n_) {
            if (d_[i_] == '#') {
                while (i_ < n_ && d_[i_] != '\n' && d_[i_] != '\r') ++i_;
            } else if (Blank(d_[i_])) {
                ++i_;
            } else {
                break;
            }
        }
    }
    // A whole number, optionally signed, all its digits read (a value beyond 2^40 stays there);
    // false when there is none.
    bool Number(int64_t& value) {
        SkipBlanks();
        bool negative = false;
        if (i_ < n_ && (d_[i_] == '-' || d_[i_] == '+')) negative = d_[i_++] == '-';
        size_t digits = 0;
        value = 0;
        while (i_ < n_ && d_[i_] >= '0' && d_[i_] <= '9') {
            value = std::min<int64_t>(value * 10 + (d_[i_++] - '0'), int64_t(1) << 40);
            ++digits;
        }
        if (negative) value = -value;
        return digits > 0;
    }
    // The next blank-separated word.
    bool Word(const char*& word, size_t& length) {
        SkipBlanks();
        word = reinterpret_cast<const char*>(d_ + i_);
        length = 0;
        while (i_ < n_ && !Blank(d_[i_])) {
            ++i_;
            ++length;
        }
        return length > 0;
    }
    size_t position() const { return i_; }

private:
    const uint8_t* d_;
    size_t n_;
    size_t i_;
};

inline DeclaredSize TwoNumbers(const char* format, const uint8_t* d, size_t n) {
    TextHeader t(d, n, 2);
    int64_t width = 0, height = 0;
    if (!t.Number(width) || !t.Number(height)) return Malformed(format);
    return Sized(format, width, height);
}

// PAM: WIDTH and HEIGHT lines before ENDHDR.
inline DeclaredSize Pam(const uint8_t* d, size_t n) {
    TextHeader t(d, n, 2);
    int64_t width = -1, height = -1;
    const char* word = nullptr;
    size_t length = 0;
    while (t.Word(word, length)) {
        const auto is = [&](const char* w) { return length == std::strlen(w) && std::memcmp(word, w, length) == 0; };
        if (is("ENDHDR")) break;
        if (is("WIDTH") && !t.Number(width)) return Malformed("PAM");
        if (is("HEIGHT") && !t.Number(height)) return Malformed("PAM");
    }
    if (width < 0 || height < 0) return Malformed("PAM");
    return Sized("PAM", width, height);
}

// Radiance HDR: header lines up to a blank line, then "-Y H +X W".
inline DeclaredSize Hdr(const uint8_t* d, size_t n) {
    size_t i = 0;
    bool found = false;
    while (i + 1 < n) {
        if (d[i] == '\n' && d[i + 1] == '\n') {
            i += 2;
            found = true;
            break;
        }
        ++i;
    }
    if (!found || n - i < 2 || d[i] != '-' || d[i + 1] != 'Y') return Malformed("HDR");
    TextHeader t(d, n, i + 2);
    int64_t width = 0, height = 0;
    const char* word = nullptr;
    size_t length = 0;
    if (!t.Number(height) || !t.Word(word, length) || length != 2 || std::memcmp(word, "+X", 2) != 0 ||
        !t.Number(width)) {
        return Malformed("HDR");
    }
    return Sized("HDR", width, height);
}

} // namespace image_header

// The size declared by the header of an encoded image held in memory. The formats are those an
// image decoder recognises by their first bytes: JPEG, PNG, BMP, WebP, TIFF, JPEG 2000 (codestream
// and JP2), Sun raster, Netpbm (P1 to P6), PAM, PFM and Radiance HDR. A width or height may come
// out as 0 or negative; the caller's bounds refuse it.
inline DeclaredSize ReadDeclaredSize(const uint8_t* data, size_t size) {
    namespace h = image_header;
    if (data == nullptr || size < 2) return DeclaredSize();
    if (h::Starts(data, size, "BM", 2)) return h::Bmp(data, size);
    if (h::Starts(data, size, "#?RGBE", 6) || h::Starts(data, size, "#?RADIANCE", 10)) return h::Hdr(data, size);
    if (h::Starts(data, size, "\xFF\xD8\xFF", 3)) return h::Jpeg(data, size);
    if (size >= 12 && h::Starts(data, size, "RIFF", 4) && std::memcmp(data + 8, "WEBP", 4) == 0)
        return h::WebP(data, size);
    if (h::Starts(data, size, "\x89PNG\r\n\x1a\n", 8)) return h::Png(data, size);
    if (h::Starts(data, size, "II\x2a\x00", 4) || h::Starts(data, size, "MM\x00\x2a", 4)) return h::Tiff(data, size);
    if (h::Starts(data, size, "\xFF\x4F\xFF\x51", 4)) return h::J2kCodestream(data, size);
    if (h::Starts(data, size, "\x00\x00\x00\x0cjP  \r\n\x87\n", 12)) return h::Jp2(data, size);
    if (h::Starts(data, size, "\x59\xA6\x6A\x95", 4)) {
        if (size < 12) return h::Malformed("Sun raster");
        return h::Sized("Sun raster", h::Be32(data + 4), h::Be32(data + 8));
    }
    if (size >= 3 && data[0] == 'P' && h::TextHeader::Blank(data[2])) {
        if (data[1] >= '1' && data[1] <= '6') return h::TwoNumbers("Netpbm", data, size);
        if (data[1] == '7') return h::Pam(data, size);
        if (data[1] == 'f' || data[1] == 'F') return h::TwoNumbers("PFM", data, size);
    }
    return DeclaredSize();
}

} // namespace platform_files
