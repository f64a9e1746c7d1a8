// The "faceanalyze" container: a header ("faceanalyze", 8-byte version, 2-byte infer type), model
// records (u64 name length, name, 8-byte version, u64 model length, Marlin model file) and the end
// marker "faceanalyzeend". Integers are little-endian. Every read is checked against the data size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qmFaceAnalyze {

extern const char kContainerName[]; // "faceanalyze"
extern const char kContainerEnd[];  // "faceanalyzeend"
const size_t kContainerHeaderSize = 21;
const size_t kContainerEndSize = 14;

struct ContainerHeader {
    std::string name;    // up to 11 characters (a zero byte ends it)
    std::string version; // up to 8
    std::string infer;   // up to 2
};

// One parsed model record.
struct MarlinInfo {
    std::string name;
    std::string vers;
    const char* model = nullptr; // into the container bytes
    uint64_t length = 0;         // model bytes
};

// False with a reason when fewer than 21 bytes are there.
bool ReadContainerHeader(const char* data, size_t size, ContainerHeader* header, std::string* error);
// The record at offset pos; next is the offset after it. False with a reason when any length
// reaches past size.
bool ReadContainerRecord(const char* data, size_t size, size_t pos, MarlinInfo* info, size_t* next, std::string* error);
// True when the end marker lies at pos, inside size.
bool ContainerEndAt(const char* data, size_t size, size_t pos);

} // namespace qmFaceAnalyze
