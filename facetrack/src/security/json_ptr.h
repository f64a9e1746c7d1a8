// Owning pointers for cJSON trees and printed texts.
#pragma once

#include <memory>

#include <cjson/cJSON.h>

namespace qmFaceDetTrack {
namespace msgcodec {

struct JsonDeleter {
    void operator()(cJSON* p) const { cJSON_Delete(p); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

struct TextDeleter {
    void operator()(char* p) const { cJSON_free(p); }
};
using TextPtr = std::unique_ptr<char, TextDeleter>;

} // namespace msgcodec
} // namespace qmFaceDetTrack
