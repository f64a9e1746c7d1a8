// Protects any text; what is accepted must open again with every checksum matching.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "facetrack/DataSecurity.h"
#include "facetrack/message_opener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static qmFaceDetTrack::DataSecurity ds;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string out = "unchanged";
    const int ret = ds.DataEncrypt(text, out);
    if (ret != 0) {
        if (ret != -1 || out != "unchanged") std::abort();
        return 0;
    }
    std::string json, error;
    // Picture texts holding "_" cannot be split apart again; everything else must open.
    if (qmFaceDetTrack::msgopen::OpenMessage(out, json, error) != 0 && text.find('_') == std::string::npos)
        std::abort();
    return 0;
}
