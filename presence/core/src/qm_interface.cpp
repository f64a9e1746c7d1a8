// The exported detector interface: every call leases its handle from the registry, serialises on
// the detector's call mutex and turns exceptions into a result code.
#include "presence/qm_interface.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <locale>
#include <new>
#include <sstream>
#include <thread>
#include <vector>

#include "interface_internal.h"
#include "registry.h"

using namespace qmFaceDetTrack;

namespace {

// Result codes of the exported calls; kEmpty is also the fallback when a call throws.
constexpr int kOk = 0;
constexpr int kEmpty = 20000;
constexpr int kSwitchedOff = 20007;
constexpr int kNotReady = 20009;
constexpr int kBusy = 20015;
constexpr int kMessageRefused = 20021;

void BoundaryLine(const char* func, const char* what) {
    std::fprintf(stderr, "%s:: exception: %s\n", func, what);
}

// Runs fn; an exception gives fallback and one line on standard error.
template <typename R, typename Fn>
R Guarded(const char* func, R fallback, Fn fn) {
    // Every exported call runs through this, so no exception crosses the C boundary; the caller
    // sees only the fallback.
    try {
        return fn();
    } catch (const std::exception& e) {
        BoundaryLine(func, e.what());
    } catch (...) {
        BoundaryLine(func, "unknown");
    }
    return fallback;
}

// Clears a finished flag while a call runs and sets it again on every exit.
class RunningMark {
public:
    // The flag is false only while the guarded call runs; the destructor restores it on every
    // return, busy and exception paths included.
    explicit RunningMark(std::atomic<bool>& finished) : finished_(finished) { finished_.store(false); }
    ~RunningMark() { finished_.store(true); }
    RunningMark(const RunningMark&) = delete;
    RunningMark& operator=(const RunningMark&) = delete;

private:
    std::atomic<bool>& finished_;
};

// The classic locale keeps the global locale from changing how the pointer is written.
std::string Ptr(const void* p) {
    std::ostringstream s;
    s.imbue(std::locale::classic());
    s << p;
    return s.str();
}

int64_t MsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// Waits until no frame or message call runs. With report, writes both finished flags into the
// log each time another 50 ms have passed since started, at most 20 times.
void WaitIdle(FaceDetTrack_Impl* det, std::chrono::steady_clock::time_point started, bool report) {
    // lines counts the report lines; the next one is due at 50*(lines+1) ms, so reports come at
    // 50, 100, ... 1000 ms, after which waiting goes on with no further reports and no timeout.
    int lines = 0;
    for (;;) {
        const bool frame_done = det->func_qmFaceDetectTrack_finished.load();
        const bool message_done = det->func_InfoToTheBackend_finished.load();
        if (frame_done && message_done) return;
        if (report && lines < 20 && MsSince(started) >= 50 * (lines + 1)) {
            ++lines;
            det->LogFile(std::string("func_qmFaceDetectTrack_finished: ") + (frame_done ? "1" : "0") +
                         ", func_InfoToTheBackend_finished: " + (message_done ? "1" : "0"));
        }
        // Polls every millisecond until both flags read true.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Ready requires both the exec flag and the full model-loaded value.
bool Ready(FaceDetTrack_Impl* det) {
    return det->p_can_be_exec.load() && det->model_all_loaded == kModelAllLoaded;
}

// Quality slot i takes word kQualityWord[i] of the best face's results.
constexpr int kQualityWord[14] = {13, 0, 1, 2, 3, 4, 6, 7, 8, 11, 12, 5, 10, 9};

} // namespace

namespace qmFaceDetTrack {
namespace iface {

// Fills frame from sample index while the caller holds the call mutex; pixels are copied only when
// frame->data is set.
int LivingImageSample(FaceDetTrack_Impl* det, int index, living_image_frame* frame, size_t capacity) {
    if (!Ready(det) || frame == nullptr) return kNotReady;
    det->LogOut(">> qmGetLivingImageSample::enter, index: " + std::to_string(index) + " ");
    int retcode = 0;
    int label = 1;
    // The sample list is a copy, so later detector changes do not affect this call.
    const std::vector<qmActLiveness::ImageFrame> samples = det->LivingGetImageSample(&retcode, &label);
    det->LogOut("qmGetLivingImageSample::LivingGetImageSample finished, retcode: " + std::to_string(retcode) +
                ", doLabel: " + std::to_string(label));
    det->LogOut("livingImageQue.size() " + std::to_string(samples.size()));
    // Only indices 0 to 5 that exist in the list can be served, e.g. index 4 with three samples
    // gives kEmpty.
    const bool named = index >= 0 && index <= 5 && static_cast<size_t>(index) < samples.size();
    if (named) {
        const cv::Mat& img = samples[index].image;
        det->LogOut("livingImageQue[index].img.cols " + std::to_string(img.cols));
        det->LogOut("livingImageQue[index].img.rows " + std::to_string(img.rows));
        det->LogOut("livingImageQue[index].img.channels() " + std::to_string(img.channels()));
    }
    // A nonzero retcode gives kEmpty even for a valid index.
    if (retcode != 0) {
        det->LogOut(">> qmGetLivingImageSample::interrupted, index: " + std::to_string(index) + " ");
        return kEmpty;
    }
    if (!named) return kEmpty;
    const qmActLiveness::ImageFrame& sample = samples[index];
    if (frame->data != nullptr) {
        // A nonzero capacity goes to the bounded copy, whose error code is returned unchanged; 0
        // uses the unbounded copy, which trusts the caller's buffer size.
        if (capacity > 0) {
            const int r = det->qmGetLivingImageCopy(frame, sample, capacity);
            if (r != 0) return r;
        } else {
            det->qmGetLivingImage(frame, sample);
        }
    }
    // Only sample 0 gets the face id and the quality block, taken from the best face.
    if (index == 0) {
        frame->face_id = det->best_face_value;
        static_assert(sizeof(qmActLiveness::FaceResult) >= 14 * sizeof(float), "result words");
        float words[14];
        // The first 14 floats of the best face result are copied out, and the static_assert
        // guarantees they exist.
        std::memcpy(words, &det->best_face_result, sizeof(words));
        qm_face_quality& q = frame->quality;
        float* const slots[14] = {&q.face_confidence, &q.clarity,        &q.brightness, &q.yaw,
                                  &q.pitch,           &q.roll,           &q.mouth_open, &q.eye_open0,
                                  &q.eye_open1,       &q.glasses,        &q.sunglasses, &q.skin,
                                  &q.mask_score,      &q.occlusion_score};
        // Slot i takes word kQualityWord[i], e.g. face_confidence takes word 13 and clarity takes
        // word 0.
        for (int i = 0; i < 14; ++i) *slots[i] = words[kQualityWord[i]];
    }
    // The face rectangle is filled for every served index, with or without pixels.
    frame->face_rect.x = sample.face_rect.x;
    frame->face_rect.y = sample.face_rect.y;
    frame->face_rect.width = sample.face_rect.width;
    frame->face_rect.height = sample.face_rect.height;
    det->LogOut(">> qmGetLivingImageSample::func finished ");
    return kOk;
}

} // namespace iface
} // namespace qmFaceDetTrack

namespace {
using qmFaceDetTrack::iface::LivingImageSample;

// Takes ownership of det so a failed init or an exception deletes it; the init result is always
// written to *error.
FaceDetTrack_Impl* Create(FaceDetTrack_Impl* det, int* error, const char* det_dir, const char* path2, const char* path3,
                          const char* quality_file, const char* liveness_file, int option) {
    std::unique_ptr<FaceDetTrack_Impl> owned(det);
    const int r = owned->InitFromFile(det_dir, path2, path3, quality_file, liveness_file, option);
    *error = r;
    if (r != 0) return nullptr;
    // The exec flag is set before the registry entry, so a leased call never finds a registered
    // detector not yet marked runnable.
    owned->p_can_be_exec.store(true);
    registry::Add(owned.get());
    return owned.release();
}

} // namespace

extern "C" {

FaceDetTrack_Impl* qmCreateDetector(int* error, int, void*, const char* det_dir, const char* path2, const char* path3,
                                    const char* quality_file, const char* liveness_file, void*, int option) {
    // Without an error slot nothing is created.
    if (error == nullptr) return nullptr;
    *error = 0;
    FaceDetTrack_Impl* made = Guarded<FaceDetTrack_Impl*>("qmCreateDetector", nullptr, [&] {
        return Create(new FaceDetTrack_Impl(), error, det_dir, path2, path3, quality_file, liveness_file, option);
    });
    // A throw leaves *error at 0, so it is set to kEmpty; a null result therefore always comes
    // with a nonzero *error.
    if (made == nullptr && *error == 0) *error = kEmpty;
    return made;
}

// On success *handle becomes null and *result kOk; if the handle is not live or removal fails,
// *result is kNotReady and *handle stays.
void qmReleaseDetector(FaceDetTrack_Impl** handle, int* result) {
    if (handle == nullptr || *handle == nullptr) return;
    FaceDetTrack_Impl* det = *handle;
    const bool released = Guarded<bool>("qmReleaseDetector", false, [&] {
        {
            registry::Lease lease(det);
            if (!lease.ok()) return false;
            det->LogFile("to release pDetector: " + Ptr(det));
            // Setting the releasing flag first makes new frame and message calls back off, after
            // which the wait covers those already running.
            det->detector_releasing.store(true);
            const auto started = std::chrono::steady_clock::now();
            WaitIdle(det, started, true);
            // Taking the call mutex waits out any other call that still holds it, such as a
            // parameter or sample call.
            std::lock_guard<std::mutex> lock(lease.call_mutex());
            det->LogFile("pDetector: " + Ptr(det) + " released. cost_time: " + std::to_string(MsSince(started)) +
                         " ms");
        }
        // The inner block has ended here, so this call's lease and lock are released before the
        // detector is removed.
        if (!registry::RemoveAndWait(det)) return false;
        det->detector_releasing.store(false);
        det->p_can_be_exec.store(false);
        delete det;
        return true;
    });
    if (!released) {
        if (result != nullptr) *result = kNotReady;
        return;
    }
    if (result != nullptr) *result = kOk;
    *handle = nullptr;
}

int qmGetParam(FaceDetTrack_Impl* handle, const char* key, float* value) {
    return Guarded("qmGetParam", kEmpty, [&] {
        registry::Lease lease(handle);
        if (!lease.ok() || key == nullptr || value == nullptr) return kNotReady;
        std::lock_guard<std::mutex> lock(lease.call_mutex());
        // Readiness is checked after the lock is taken, so it reflects the state once earlier
        // calls have finished.
        if (!Ready(handle)) return kNotReady;
        return handle->GetParam(key, *value);
    });
}

int qmSetParam(FaceDetTrack_Impl* handle, const char* key, float value) {
    return Guarded("qmSetParam", kEmpty, [&] {
        registry::Lease lease(handle);
        if (!lease.ok() || key == nullptr) return kNotReady;
        std::lock_guard<std::mutex> lock(lease.call_mutex());
        if (!Ready(handle)) return kNotReady;
        return handle->SetParam(key, value);
    });
}

int qmFaceDetectTrackPushIMUData(FaceDetTrack_Impl* handle, const float* xyz, int64_t timestamp) {
    return Guarded("qmFaceDetectTrackPushIMUData", kEmpty, [&] {
        registry::Lease lease(handle);
        if (!lease.ok()) return kNotReady;
        if (xyz == nullptr) return kEmpty;
        handle->push_imu_data(xyz, timestamp); // takes the motion-sample lock only
        return kOk;
    });
}

// Runs detection under the call mutex, copies up to maxFaces faces into the caller's array, and
// sets *nFace and *nextStage.
int qmFaceDetectTrack(FaceDetTrack_Impl* handle, qm_image* image, qm_face* faces, int maxFaces, int* nFace,
                      int* nextStage, int op) {
    return Guarded("qmFaceDetectTrack", kEmpty, [&] {
        registry::Lease lease(handle);
        if (!lease.ok()) return kNotReady;
        FaceDetTrack_Impl* det = handle;
        // The running mark is set before the releasing check, so a release already waiting also
        // sees this call end.
        RunningMark running(det->func_qmFaceDetectTrack_finished);
        // During release or reset the call returns kBusy without waiting for the mutex.
        if (det->detector_releasing.load() || det->detector_resetting.load()) return kBusy;
        std::lock_guard<std::mutex> lock(lease.call_mutex());
        if (image == nullptr || faces == nullptr || nFace == nullptr || nextStage == nullptr ||
            !det->p_can_be_exec.load()) {
            det->LogOut("qmFaceDetectTrack:: QM_FACE_UNINITIALIZED_ERR pDetector: " + Ptr(det) +
                        " ,frameImg: " + Ptr(image) + ", pFaceBuffer: " + Ptr(faces) + " ,nFace: " + Ptr(nFace) +
                        ",p_can_be_exec: " + (det->p_can_be_exec.load() ? "1" : "0"));
            return kNotReady;
        }
        if (det->model_all_loaded != kModelAllLoaded) {
            det->LogOut("qmFaceDetectTrack:: QM_FACE_UNINITIALIZED_ERR model_all_loaded: " +
                        std::to_string(det->model_all_loaded));
            return kNotReady;
        }
        det->LogFile("\n\n\nqmFaceDetectTrack::activeliveness_Detect in, pDetector: " + Ptr(det) +
                     ", buffLen: " + std::to_string(maxFaces));
        *nextStage = 0;
        std::vector<qm_face> found;
        const auto t0 = std::chrono::system_clock::now();
        const int r = det->activeliveness_Detect(*image, found, op);
        const auto t1 = std::chrono::system_clock::now();
        det->LogFile("qmFaceDetectTrack::activeliveness_Detect cost time: " +
                     std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count()) + " ms");
        if (r != 0) {
            *nFace = 0;
            det->LogOut("qmFaceDetectTrack:: finished ret1: " + std::to_string(r) +
                        " ,to_next_stage: " + std::to_string(*nextStage));
            return r;
        }
        // The copy count is clamped to 0..maxFaces, e.g. maxFaces 2 with 3 faces found gives 2,
        // and a negative maxFaces gives 0.
        const int n = std::max(0, std::min(maxFaces, static_cast<int>(found.size())));
        *nFace = n;
        for (int i = 0; i < n; ++i) faces[i] = found[i];
        const bool liveness = (op & QM_FACE_LIVENESS) != 0;
        // The next stage is the stored liveness result only for a liveness call; otherwise it
        // stays 0.
        if (liveness) *nextStage = det->liveness_result_;
        // A frame with stageflag 0 clears both the returned stage and the stored liveness result.
        if (image->stageflag == 0) {
            *nextStage = 0;
            det->liveness_result_ = 0;
        }
        const std::string ms = std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - t1).count());
        const std::string next = std::to_string(*nextStage);
        if (liveness) {
            det->LogOut("qmFaceDetectTrack:: finished ret2: " + std::to_string(r) + " ,to_next_stage: " + next +
                        ", ret2 cost_time: " + ms);
        } else {
            det->LogOut("qmFaceDetectTrack:: finished ret3: " + std::to_string(r) + " ,to_next_stage: " + next + next +
                        ", ret3 cost_time: " + ms);
        }
        return r;
    });
}

int qmGetLivingImageSample(FaceDetTrack_Impl* handle, int index, living_image_frame* frame) {
    return Guarded("qmGetLivingImageSample", kEmpty, [&] {
        registry::Lease lease(handle);
        if (!lease.ok()) return kNotReady;
        std::lock_guard<std::mutex> lock(lease.call_mutex());
        // Capacity 0 means the caller's buffer is assumed large enough for the sample.
        return LivingImageSample(handle, index, frame, 0);
    });
}

const char* qmGetVersionInfo(FaceDetTrack_Impl* handle) {
    return Guarded<const char*>("qmGetVersionInfo", nullptr, [&]() -> const char* {
        registry::Lease lease(handle);
        if (!lease.ok()) return nullptr;
        std::lock_guard<std::mutex> lock(lease.call_mutex());
        if (!handle->p_can_be_exec.load()) return nullptr;
        return handle->qmGetVersionInfo();
    });
}

// Waits for running frame and message calls, then resets the detector and its liveness engine
// under the call mutex.
void resetLivenessTarget(FaceDetTrack_Impl* handle, int) {
    Guarded<int>("resetLivenessTarget", 0, [&] {
        registry::Lease lease(handle);
        if (!lease.ok()) return 0;
        FaceDetTrack_Impl* det = handle;
        if (!det->p_can_be_exec.load()) {
            FaceDetTrack_Impl::Print("pDetector not inited\n");
            return 0;
        }
        // The guard clears the resetting flag on every exit, including an exception from reset.
        struct Resetting {
            std::atomic<bool>& flag;
            ~Resetting() { flag.store(false); }
        } resetting{det->detector_resetting};
        det->LogFile("to reset pDetector: " + Ptr(det));
        // While the flag is set, frame calls return kBusy and message calls return
        // kMessageRefused.
        det->detector_resetting.store(true);
        const auto started = std::chrono::steady_clock::now();
        WaitIdle(det, started, false);
        std::lock_guard<std::mutex> lock(lease.call_mutex());
        det->LogFile("pDetector: " + Ptr(det) + " reset finished. cost_time: " + std::to_string(MsSince(started)));
        det->reset();
        if (det->liveness() != nullptr) det->liveness()->Reset();
        return 0;
    });
}

void setLogAndSaveImage(FaceDetTrack_Impl* handle, bool log, const char* folder, bool saveImage) {
    Guarded<int>("setLogAndSaveImage", 0, [&] {
        registry::Lease lease(handle);
        // A null folder is ignored without a result.
        if (!lease.ok() || folder == nullptr) return 0;
        std::lock_guard<std::mutex> lock(lease.call_mutex());
        if (!handle->p_can_be_exec.load()) return 0;
        handle->setLogAndSaveImage(log, folder, saveImage);
        return 0;
    });
}

int ScreenCheck(FaceDetTrack_Impl* handle, qm_image** frames, int count, bool* same) {
    return Guarded("ScreenCheck", kEmpty, [&] {
        registry::Lease lease(handle);
        if (!lease.ok() || same == nullptr) return kNotReady;
        std::lock_guard<std::mutex> lock(lease.call_mutex());
        if (!handle->p_can_be_exec.load()) return kNotReady;
        // With the antihook switch off the frames are not examined: *same is set true and
        // kSwitchedOff returned.
        if (!handle->action_config().antihook) {
            *same = true;
            return kSwitchedOff;
        }
        return handle->ScreenCheck(frames, count, *same);
    });
}

int qmCheckFrame(FaceDetTrack_Impl* handle, qm_image* image) {
    return Guarded("qmCheckFrame", kEmpty, [&] {
        registry::Lease lease(handle);
        if (!lease.ok() || image == nullptr) return kNotReady;
        std::lock_guard<std::mutex> lock(lease.call_mutex());
        if (!Ready(handle)) return kNotReady;
        // With the antihook switch off the frame is not checked.
        if (!handle->action_config().antihook) return kSwitchedOff;
        return handle->CheckFrame(image);
    });
}

// Produces the backend message under the call mutex, and during a release or reset it refuses with
// kMessageRefused instead of the frame call's kBusy.
int InfoToTheBackend(FaceDetTrack_Impl* handle, const char* json, char** out, int kind, int flags, float risk) {
    return Guarded("InfoToTheBackend", kEmpty, [&] {
        registry::Lease lease(handle);
        if (!lease.ok() || out == nullptr) return kNotReady;
        FaceDetTrack_Impl* det = handle;
        // The exec flag is checked before the running mark, so a non-runnable detector never
        // touches the finished flag.
        if (!det->p_can_be_exec.load()) return kNotReady;
        RunningMark running(det->func_InfoToTheBackend_finished);
        if (det->detector_releasing.load() || det->detector_resetting.load()) return kMessageRefused;
        std::lock_guard<std::mutex> lock(lease.call_mutex());
        return iface::BackendMessage(det, json, out, kind, flags, risk);
    });
}

} // extern "C"

namespace qmFaceDetTrack {

// Returns a deep copy of sample which (0 to 5) in out, so the Mat stays valid after the call.
int getImageMat(void* handle, int which, cv::Mat& out) {
    return Guarded("getImageMat", kEmpty, [&] {
        registry::Lease lease(handle);
        if (!lease.ok()) return kNotReady;
        FaceDetTrack_Impl* det = lease.get();
        std::lock_guard<std::mutex> lock(lease.call_mutex());
        // A detector that has seen no frame gives kEmpty before any sample is read.
        if (det->frame_img_height < 1 || det->frame_img_width < 1) return kEmpty;
        const std::vector<qmActLiveness::ImageFrame> samples = det->LivingGetImageSample(nullptr, nullptr);
        if (which < 0 || which > 5 || static_cast<size_t>(which) >= samples.size()) return kEmpty;
        const cv::Mat& img = samples[which].image;
        det->LogOut("getImageMat::LivingGetImageSample finished ");
        det->LogOut("livingImageQue.size() " + std::to_string(samples.size()));
        det->LogOut("livingImageQue[which_image].img.cols " + std::to_string(img.cols));
        det->LogOut("livingImageQue[which_image].img.rows " + std::to_string(img.rows));
        det->LogOut("livingImageQue[which_image].img..channels() " + std::to_string(img.channels()));
        std::unique_ptr<living_image_frame> frame(new living_image_frame());
        // The buffer is sized to the sample's bytes, and the same size bounds the copy.
        std::vector<unsigned char> pixels(img.total() * img.elemSize());
        frame->data = pixels.data();
        const int r = LivingImageSample(det, which, frame.get(), pixels.size());
        if (r != 0) return r;
        if (frame->height == 0) return kEmpty;
        // clone is needed because pixels is freed on return.
        out = cv::Mat(frame->height, frame->width, CV_8UC(frame->channels), frame->data).clone();
        return kOk;
    });
}

// Same as qmCreateDetector but builds the detector from the given engine factory, with the same
// error rules.
FaceDetTrack_Impl* CreateDetectorWith(const EngineFactory& engines, int* error, const char* det_dir, const char* path2,
                                      const char* path3, const char* quality_file, const char* liveness_file,
                                      int option) {
    if (error == nullptr) return nullptr;
    *error = 0;
    FaceDetTrack_Impl* made = Guarded<FaceDetTrack_Impl*>("qmCreateDetector", nullptr, [&] {
        return Create(new FaceDetTrack_Impl(engines), error, det_dir, path2, path3, quality_file, liveness_file,
                      option);
    });
    if (made == nullptr && *error == 0) *error = kEmpty;
    return made;
}

bool IsLiveDetector(const void* handle) {
    return registry::Contains(handle);
}

// Same as qmGetLivingImageSample, but the copy is bounded by capacity, and capacity 0 falls back
// to the unbounded copy.
int GetLivingImageSampleBounded(FaceDetTrack_Impl* handle, int index, living_image_frame* frame, size_t capacity) {
    return Guarded("qmGetLivingImageSample", kEmpty, [&] {
        registry::Lease lease(handle);
        if (!lease.ok()) return kNotReady;
        std::lock_guard<std::mutex> lock(lease.call_mutex());
        return iface::LivingImageSample(handle, index, frame, capacity);
    });
}

} // namespace qmFaceDetTrack
