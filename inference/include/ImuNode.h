// One motion-sensor sample of the face tracking driver; always held by std::shared_ptr.
// The names in this header are part of the library's interface: do not rename them.
#pragma once

#include <cstdint>
#include <memory>

struct ImuNode_ {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    int64_t timestamp = 0; // milliseconds, the clock of the frame time stamps
};

using ImuNodePtr = std::shared_ptr<ImuNode_>;
