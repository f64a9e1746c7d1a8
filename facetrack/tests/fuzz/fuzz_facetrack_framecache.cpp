// Reads any text as a frame-key file; what it keeps must save and load back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "facetrack/frame_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace fc = qmFaceDetTrack::framecache;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::vector<uint64_t> keys;
    fc::ReadKeys(in, keys);
    if (keys.size() > fc::kMaxKeys) std::abort();
    std::string saved;
    for (uint64_t k : keys) saved += std::to_string(k) + " ";
    std::istringstream again(saved);
    std::vector<uint64_t> back;
    fc::ReadKeys(again, back);
    if (back != keys) std::abort();
    return 0;
}
