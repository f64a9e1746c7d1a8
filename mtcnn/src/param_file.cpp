#include "param_file.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform_files/files.h"
#include "platform_numtext/numtext.h"

namespace mtcnn {

namespace {
constexpr size_t kMaxParamBytes = 1 << 20;
} // namespace

void parse_info_text(const std::string& text, std::map<std::string, std::string>& pairs) {
    std::istringstream in(text);
    std::string key;
    std::string value;
    while (in >> key) {
        if (!(in >> value)) break; // a key without a value counts as missing
        pairs.emplace(key, value); // the first occurrence wins
    }
}

int read_info_file(const std::string& dir, std::map<std::string, std::string>& pairs) {
    std::string path = dir + "/param";
    // A "param" that is a directory, a device node or far larger than any real one is not read.
    std::string text;
    std::string error;
    if (!platform_files::ReadRegularFile(path, text, error, kMaxParamBytes)) {
        std::printf("can not open info file: %s\n", path.c_str());
        std::fflush(stdout);
        return -1;
    }
    parse_info_text(text, pairs);
    return 0;
}

bool ParseIntValue(const std::string& text, int& out) {
    const char* s = text.c_str();
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (end == s || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

bool ParseFloatValue(const std::string& text, float& out) {
    const char* s = text.c_str();
    char* end = nullptr;
    errno = 0;
    double v = platform_numtext::ParseDouble(s, &end);
    if (end == s || !std::isfinite(v) || std::fabs(v) > 3.0e38) return false;
    out = static_cast<float>(v);
    return true;
}

} // namespace mtcnn
