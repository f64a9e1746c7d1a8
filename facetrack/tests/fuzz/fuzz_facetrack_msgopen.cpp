// Opens any text as a protected message; nothing may crash, and a refusal says why.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "facetrack/message_opener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string json, error;
    const int ret = qmFaceDetTrack::msgopen::OpenMessage(text, json, error);
    if (ret != 0 && error.empty()) std::abort();
    return 0;
}
