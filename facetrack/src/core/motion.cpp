// Motion samples: kept between frames, grouped per frame under its stage flag.
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "facetrack/FaceDetTrack_Impl.h"

namespace qmFaceDetTrack {

namespace {

const size_t kMaxKeptSamples = 1000; // the list holds at most one more
// Samples more than this many milliseconds older than a frame's timestamp are discarded instead of
// grouped.
const int64_t kFrameWindowMs = 1000;

} // namespace

// xyz must point to at least three floats; only the pointer is checked.
int FaceDetTrack_Impl::push_imu_data(const float* xyz, int64_t timestamp) {
    if (xyz == nullptr) return QM_FACE_EMPTY_INPUT;
    ImuNodePtr sample = std::make_shared<ImuNode_>();
    sample->x = xyz[0];
    sample->y = xyz[1];
    sample->z = xyz[2];
    sample->timestamp = timestamp;
    // Trimming and appending happen under the same lock that group_imu_data takes, so a reader
    // never sees a half-trimmed list.
    std::lock_guard<std::mutex> lock(imu_mutex);
    while (imu_list.size() > kMaxKeptSamples) imu_list.pop_front();
    imu_list.push_back(std::move(sample));
    return 0;
}

std::vector<ImuNodePtr> FaceDetTrack_Impl::group_imu_data(int stageflag, int64_t timestamp) {
    // Groups kept under other stage flags are left as they are.
    if (stageflag != last_imu_stage) {
        map_imu_data[stageflag].clear(); // a stage entered again starts its groups anew
        last_imu_stage = stageflag;
    }
    // Keeps the subtraction from overflowing: a timestamp within a second of the int64 minimum
    // uses the minimum itself as the lower bound.
    const int64_t oldest = timestamp >= std::numeric_limits<int64_t>::min() + kFrameWindowMs
                               ? timestamp - kFrameWindowMs
                               : std::numeric_limits<int64_t>::min();
    std::vector<ImuNodePtr> frame;
    {
        std::lock_guard<std::mutex> lock(imu_mutex);
        // Every sample strictly older than the frame is removed from the list, but only those
        // inside the window are kept. With timestamp 5000, a sample at 4000 is dropped, 4001 is
        // kept, and 5000 stays for the next frame.
        while (!imu_list.empty() && imu_list.front()->timestamp < timestamp) {
            if (imu_list.front()->timestamp > oldest) frame.push_back(imu_list.front());
            imu_list.pop_front();
        }
    }
    // An empty frame is still appended, so each call adds exactly one group to the current stage.
    map_imu_data[stageflag].push_back(frame);
    return frame;
}

ImuGroups FaceDetTrack_Impl::getMapImuData() {
    // Returns a copy of all groups; map_imu_data is read and written here without imu_mutex.
    return map_imu_data;
}

} // namespace qmFaceDetTrack
