// Feeds arbitrary text to the base64 decoder and checks that whatever it
// accepts encodes and decodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "codecs/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool removeLinebreaks = (data[0] & 1) != 0;
    const bool url = (data[0] & 2) != 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    std::string decoded;
    try {
        decoded = base64_decode(text, removeLinebreaks);
    } catch (const std::runtime_error&) {
        decoded = text; // not base64: use the raw bytes for the round trip below
    }
    if (decoded.size() > text.size()) std::abort();

    const std::string encoded = base64_encode(decoded, url);
    if (base64_decode(encoded) != decoded) std::abort();
    if (base64_decode(base64_encode_mime(decoded), true) != decoded) std::abort();
    if (base64_decode(base64_encode_pem(decoded), true) != decoded) std::abort();
    return 0;
}
