// What a folder holds, to tell an output all old or all new, and what a staged write left beside it.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "test_support/support.h"

namespace test_support {

// The names in folder, sorted.
inline std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Each regular file under folder (its path inside it) with its content; empty when folder does not
// exist or holds no file.
inline std::map<std::string, std::string> filesUnder(const std::string& folder) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec))
            files[std::filesystem::relative(it->path(), folder, ec).string()] = readText(it->path().string());
    }
    return files;
}

// The names under folder a staged write leaves when it is cut short (NAME.tmpXXXXXX).
inline std::vector<std::string> stagedLeftUnder(const std::string& folder) {
    std::vector<std::string> left;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().find(".tmp") != std::string::npos) left.push_back(it->path().string());
    }
    return left;
}

} // namespace test_support
