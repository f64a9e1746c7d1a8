// Tiny image files whose headers declare any width and height (no pixel data behind them): what a
// hostile caller sends to make a decoder allocate a huge image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

namespace forged_detail {

// Keeps only the low 16 bits of v, high byte first: 70000 (0x11170) is written 0x11 0x70, which
// reads back as 4464.
inline void Be16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
inline void Be32(std::vector<uint8_t>& b, uint32_t v) {
    Be16(b, v >> 16);
    Be16(b, v & 0xFFFF);
}
inline void Le16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Le32(std::vector<uint8_t>& b, uint32_t v) {
    Le16(b, v & 0xFFFF);
    Le16(b, v >> 16);
}
inline void Text(std::vector<uint8_t>& b, const std::string& t) {
    b.insert(b.end(), t.begin(), t.end());
}

} // namespace forged_detail

// The formats ForgedImage writes.
inline std::vector<std::string> ForgedFormats() {
    // Every name here has a branch in ForgedImage, so each one yields a non-empty header.
    return {"jpeg", "png", "bmp", "webp", "tiff", "ppm", "pam", "pfm", "sun", "hdr", "j2k"};
}

// A header of format declaring width x height (both below 2^24 for "webp"); empty for an unknown
// format name.
inline std::vector<uint8_t> ForgedImage(const std::string& format, uint32_t width, uint32_t height) {
    using namespace forged_detail;
    std::vector<uint8_t> b;
    const std::string sides = std::to_string(width) + " " + std::to_string(height);
    if (format == "jpeg") {
        b = {0xFF, 0xD8, 0xFF, 0xE0};
        Be16(b, 16);
        Text(b, std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14));
        b.insert(b.end(), {0xFF, 0xC0});
        // 17 counts the two length bytes, the byte 8, height then width (four bytes, each cut to
        // 16 bits by Be16) and the ten bytes before the closing two.
        Be16(b, 17);
        b.push_back(8);
        Be16(b, height);
        Be16(b, width);
        b.insert(b.end(), {3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1, 0xFF, 0xD9});
    } else if (format == "png") {
        Text(b, "\x89PNG\r\n\x1a\n");
        // 13 counts the eight side bytes and the first five of the nine inserted below; the last
        // four stay zero.
        Be32(b, 13);
        Text(b, "IHDR");
        Be32(b, width);
        Be32(b, height);
        b.insert(b.end(), {8, 2, 0, 0, 0, 0, 0, 0, 0});
    } else if (format == "bmp") {
        Text(b, "BM");
        // Both 54s equal the full size this branch writes: 14 bytes before the 40, and the 40
        // bytes from it on (4 + 4 + 4 + 2 + 2 + 24).
        Le32(b, 54);
        Le32(b, 0);
        Le32(b, 54);
        Le32(b, 40);
        Le32(b, width);
        Le32(b, height);
        Le16(b, 1);
        Le16(b, 24);
        for (int k = 0; k < 6; ++k) Le32(b, 0);
    } else if (format == "webp") {
        Text(b, "RIFF");
        // 22 counts what follows (eight letters, two 32-bit values, six side bytes); the 10 below
        // counts the last four plus six.
        Le32(b, 22);
        Text(b, "WEBPVP8X");
        Le32(b, 10);
        Le32(b, 0);
        // Each side is stored minus one in three little-endian bytes, so it must be from 1 to 2^24
        // to read back as given: 1000 is written E7 03 00.
        for (uint32_t v : {width - 1, height - 1}) {
            b.push_back(static_cast<uint8_t>(v));
            b.push_back(static_cast<uint8_t>(v >> 8));
            b.push_back(static_cast<uint8_t>(v >> 16));
        }
    } else if (format == "tiff") {
        Text(b, std::string("II*\0", 4));
        // The entry table begins at offset 8, just after these eight header bytes; tag 256 carries
        // the width, 257 the height.
        Le32(b, 8);
        Le16(b, 2);
        for (uint32_t tag : {256u, 257u}) {
            Le16(b, tag);
            Le16(b, 4);
            Le32(b, 1);
            Le32(b, tag == 256 ? width : height);
        }
        Le32(b, 0);
    } else if (format == "ppm") {
        Text(b, "P6\n" + sides + "\n255\n");
    } else if (format == "pam") {
        Text(b, "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) +
                    "\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n");
    } else if (format == "pfm") {
        Text(b, "PF\n" + sides + "\n-1.0\n");
    } else if (format == "sun") {
        for (uint32_t v : {0x59A66A95u, width, height, 24u, 0u, 1u, 0u, 0u}) Be32(b, v);
    } else if (format == "hdr") {
        // Height comes before width in this line.
        Text(b, "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(height) + " +X " + std::to_string(width) +
                    "\n");
    } else if (format == "j2k") {
        b = {0xFF, 0x4F, 0xFF, 0x51};
        // 41 counts from these length bytes to just before the final two: 2 + 2 + 32 + 2 + 3.
        Be16(b, 41);
        Be16(b, 0);
        for (uint32_t v : {width, height, 0u, 0u, width, height, 0u, 0u}) Be32(b, v);
        Be16(b, 1);
        b.insert(b.end(), {7, 1, 1, 0xFF, 0xD9});
    }
    // An unknown format matches no branch, so b comes back empty.
    return b;
}

} // namespace test_support
