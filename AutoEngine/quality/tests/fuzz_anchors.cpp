// Fuzz target: the anchors reader over any JSON text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "QmCardFront.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<float> anchors;
    cardquality::ParseAnchors(std::string(reinterpret_cast<const char*>(data), size), anchors);
    if (anchors.size() % 2 != 0) __builtin_trap();
    return 0;
}
