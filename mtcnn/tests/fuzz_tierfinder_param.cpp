// Fuzzes the "param" text parser and its number readers.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "param_file.h"

using namespace mtcnn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The size is passed in, so embedded zero bytes stay in the text.
    std::string text(reinterpret_cast<const char*>(data), size);
    std::map<std::string, std::string> pairs;
    parse_info_text(text, pairs);
    for (const auto& kv : pairs) {
        int i = 0;
        float f = 0;
        // Every value goes through both readers, and their results are ignored.
        ParseIntValue(kv.second, i);
        ParseFloatValue(kv.second, f);
    }
    return 0;
}
