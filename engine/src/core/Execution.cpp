// Execution base: names.
#include "core/Execution.hpp"

#include <cstring>

namespace MNN {

Execution::Execution(Backend* backend) : mBackEnd(backend) {
    setName("NULL");
}

void Execution::setName(const char* name) {
    if (name == nullptr) name = "";
    size_t length = strlen(name);
    // Longer names are cut to 255 bytes, so the terminator always fits in the 256-byte mName; a
    // null name becomes empty.
    if (length > sizeof(mName) - 1) length = sizeof(mName) - 1;
    memcpy(mName, name, length);
    mName[length] = '\0';
}

const char* Execution::name() const {
    return mName;
}

} // namespace MNN
