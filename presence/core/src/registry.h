// Process-wide registry of live detectors and the lease every exported call holds.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "facetrack/FaceDetTrack_Impl.h"

namespace qmFaceDetTrack {
namespace registry {

struct Entry {
    int in_flight = 0;
    std::shared_ptr<std::mutex> call_mutex = std::make_shared<std::mutex>();
};

void Add(FaceDetTrack_Impl* det);
bool Contains(const void* handle);
// Removes the handle (false when it was not live) and waits until no lease holds it.
bool RemoveAndWait(FaceDetTrack_Impl* det);

// Holds the in-flight count of a live handle; ok() is false for a handle that is not live.
class Lease {
public:
    explicit Lease(const void* handle);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    bool ok() const { return det_ != nullptr; }
    FaceDetTrack_Impl* get() const { return det_; }
    std::mutex& call_mutex() { return *call_mutex_; }

private:
    FaceDetTrack_Impl* det_ = nullptr;
    std::shared_ptr<std::mutex> call_mutex_;
};

} // namespace registry
} // namespace qmFaceDetTrack
