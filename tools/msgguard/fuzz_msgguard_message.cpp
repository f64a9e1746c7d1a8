// What msgguard protect takes must protect and open again, every picture text whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <cjson/cJSON.h>

#include "facetrack/DataSecurity.h"
#include "facetrack/message_opener.h"
#include "message_check.h"

namespace {

struct JsonDelete {
    void operator()(cJSON* p) const { cJSON_Delete(p); }
};
using Json = std::unique_ptr<cJSON, JsonDelete>;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static qmFaceDetTrack::DataSecurity ds;
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!msgcheck::MessageFault(text).empty()) return 0;
    std::string out, opened, error;
    if (ds.DataEncrypt(text, out) != 0) std::abort();
    if (qmFaceDetTrack::msgopen::OpenMessage(out, opened, error) != 0) std::abort();
    const Json before(cJSON_ParseWithLength(text.data(), text.size()));
    const Json after(cJSON_Parse(opened.c_str()));
    if (!before || !after) std::abort();
    for (const cJSON* entry = before->child; entry != nullptr; entry = entry->next) {
        if (!cJSON_IsObject(entry)) continue;
        const cJSON* back = cJSON_GetObjectItemCaseSensitive(after.get(), entry->string);
        if (!cJSON_IsObject(back) || !cJSON_IsString(back->child) ||
            std::string(back->child->valuestring) != entry->child->valuestring) {
            std::abort();
        }
    }
    return 0;
}
