/*
 * Reads the model container: a fixed header of name, version and infer-type text, then records,
 * closed by an end marker. A record holds an 8-byte name length, the name, 8 bytes of version
 * text, an 8-byte model length and the model bytes. Every read is checked against size and reports
 * a reason instead of reading past the end.
 */
#include "faceanalyze/container.h"

#include <cstring>

namespace qmFaceAnalyze {

const char kContainerName[] = "faceanalyze";
const char kContainerEnd[] = "faceanalyzeend";

namespace {

// Text of a fixed field: up to n bytes, ended early by a zero byte.
std::string FixedText(const char* p, size_t n) {
    size_t len = 0;
    while (len < n && p[len] != '\0') ++len;
    return std::string(p, len);
}

uint64_t ReadU64(const char* p) {
    uint64_t v = 0;
    // Little-endian: p[0] is the lowest byte, so bytes 05 00 00 00 00 00 00 00 give 5.
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

} // namespace

bool ReadContainerHeader(const char* data, size_t size, ContainerHeader* header, std::string* error) {
    if (data == nullptr || size < kContainerHeaderSize) {
        *error = "header cut short";
        return false;
    }
    // Fixed offsets: an 11-byte name at 0, an 8-byte version at 11 and a 2-byte infer type at 19.
    header->name = FixedText(data, 11);
    header->version = FixedText(data + 11, 8);
    header->infer = FixedText(data + 19, 2);
    return true;
}

bool ReadContainerRecord(const char* data, size_t size, size_t pos, MarlinInfo* info, size_t* next,
                         std::string* error) {
    if (pos > size || size - pos < 8) {
        *error = "name length cut short";
        return false;
    }
    const uint64_t L = ReadU64(data + pos);
    pos += 8;
    // Compared as L > size - pos so that a huge length cannot wrap the sum.
    if (L > size - pos) {
        *error = "name length past the end";
        return false;
    }
    const std::string name = FixedText(data + pos, static_cast<size_t>(L));
    pos += static_cast<size_t>(L);
    if (size - pos < 16) {
        *error = "record version or model length cut short";
        return false;
    }
    const std::string vers = FixedText(data + pos, 8);
    const uint64_t M = ReadU64(data + pos + 8);
    pos += 16;
    if (M > size - pos) {
        *error = "model length past the end";
        return false;
    }
    info->name = name;
    info->vers = vers;
    info->model = data + pos;
    info->length = M;
    *next = pos + static_cast<size_t>(M);
    return true;
}

bool ContainerEndAt(const char* data, size_t size, size_t pos) {
    return pos <= size && size - pos >= kContainerEndSize &&
           std::memcmp(data + pos, kContainerEnd, kContainerEndSize) == 0;
}

} // namespace qmFaceAnalyze
