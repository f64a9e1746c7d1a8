// Node-API glue of the "presence" module: reads arguments, calls the detector interface and
// converts results. Module-wide state: the last error and the last frame size, shared by the
// script threads of the process.
#include "napi_support/napi_weak.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "codecs/base64.h"
#include "codecs/sm3.h"
#include "hilog/log.h"
#include "napi_support/napi_args.h"
#include "nv21_jpeg.h"
#include "presence/qm_interface.h"
#include "presence_engines.h"

namespace qmFaceDetTrack {
namespace {

// Log domain passed with every HiLog line of this module.
constexpr unsigned int kDomain = 0xFF00;
// Error code stored in g_lastError when FrameFits rejects a frame.
constexpr int kBadFrame = 20001;
// Upper bound on the face records one frame call may ask for; larger requests are cut to 64.
constexpr int kMaxFacesLimit = 64;

// Module state is shared by every script thread of the process (node workers): atomics, and the
// last frame size as one value so width and height always come from the same frame.
std::atomic<int32_t> g_lastError{-1};
// Width sits in the high 32 bits and height in the low 32 bits, so one atomic load gives a
// matching pair. It starts at 640 x 480, so a sample request before any accepted frame still sizes
// its buffer as 640*480*3 = 921600 bytes.
std::atomic<uint64_t> g_lastSize{(uint64_t{640} << 32) | 480};

// Face records per detector, allocated once and reused by every frame call. A frame call holds its
// detector's records (and their lock) for the whole call, so a release from another thread that
// drops them frees them only after that call.
struct Records {
    // Held for a whole frame call, so two calls on one detector never fill the same records at
    // once.
    std::mutex mutex;
    // Only ever grows: a frame asking for fewer faces keeps the larger vector.
    std::vector<qm_face> faces;
};
// Guards only the map itself; each Records entry has its own mutex.
std::mutex g_recordsMutex;
// Keyed by detector address. A release drops the map's shared_ptr, while any running frame call
// still holds its own copy.
std::map<const void*, std::shared_ptr<Records>> g_records;

// Creates the entry on first use through operator[] and returns a copy of the pointer, so the
// caller keeps the records alive even if DropRecords erases the entry meanwhile.
std::shared_ptr<Records> RecordsOf(const void* handle) {
    std::lock_guard<std::mutex> lock(g_recordsMutex);
    std::shared_ptr<Records>& records = g_records[handle];
    if (!records) records = std::make_shared<Records>();
    return records;
}

// Erasing a handle that has no entry does nothing.
void DropRecords(const void* handle) {
    std::lock_guard<std::mutex> lock(g_recordsMutex);
    g_records.erase(handle);
}

// The %{public}s form keeps HiLog from masking the text.
void LogError(const char* tag, const char* text) {
    OH_LOG_Print(LOG_APP, LOG_ERROR, kDomain, tag, "%{public}s", text);
}

// Reads up to max arguments; false (after the error line) when the call cannot be read.
bool ReadArgs(napi_env env, napi_callback_info info, napi_value* argv, size_t max, const char* tag,
              const char* envTag = nullptr) {
    // envTag only changes the tag of this one line; the later failure still logs under tag.
    if (env == nullptr || info == nullptr) {
        LogError(envTag != nullptr ? envTag : tag, "env or exports is null");
        return false;
    }
    // Every slot starts as undefined, so arguments the script left out read as undefined, and max
    // 0 skips the call entirely.
    napi_value undefined = napi_support::Undefined(env);
    for (size_t i = 0; i < max; ++i) argv[i] = undefined;
    size_t argc = max;
    if (max > 0 && napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) != napi_ok) {
        LogError(tag, "api_get_cb_info failed");
        return false;
    }
    return true;
}

// The text cut to at most limit bytes, never inside a UTF-8 character.
std::string Cut(std::string text, size_t limit) {
    if (text.size() <= limit) return text;
    // text[limit] is the first byte cut off; while it is a continuation byte (10xxxxxx), n steps
    // back, so a character that would be split is dropped whole. Example: "aé" is 61 C3 A9; with
    // limit 2, text[2]=A9 moves n to 1, text[1]=C3 stops the loop, and the result is "a".
    size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    text.resize(n);
    return text;
}

// Converts to UTF-8 and cuts to limit bytes; callers use 255 for creation texts, 63 for parameter
// keys and 127 for the log folder.
std::string TextArg(napi_env env, napi_value value, size_t limit) {
    return Cut(napi_support::ToUtf8(env, value), limit);
}

// The script holds a detector as the int64 value of its pointer, as returned by CreateDetector; 0
// becomes a null handle.
FaceDetTrack_Impl* HandleArg(napi_env env, napi_value value) {
    return reinterpret_cast<FaceDetTrack_Impl*>(static_cast<intptr_t>(napi_support::ToInt64(env, value)));
}

// Gives undefined when the object itself cannot be made.
napi_value MakeObject(napi_env env, const char* const* names, const napi_value* values, size_t count) {
    napi_value object = nullptr;
    if (napi_create_object(env, &object) != napi_ok) return napi_support::Undefined(env);
    for (size_t i = 0; i < count; ++i) napi_set_named_property(env, object, names[i], values[i]);
    return object;
}

// Script-side shape of every frame call result: {faceCount, nextStage}.
napi_value FrameResult(napi_env env, int32_t faces, int32_t next) {
    static const char* const names[] = {"faceCount", "nextStage"};
    const napi_value values[] = {napi_support::MakeInt32(env, faces), napi_support::MakeInt32(env, next)};
    return MakeObject(env, names, values, 2);
}

// {hackParams} with the backend text, "" when there is none.
napi_value BackendResult(napi_env env, const std::string& text) {
    static const char* const names[] = {"hackParams"};
    const napi_value values[] = {napi_support::MakeString(env, text)};
    return MakeObject(env, names, values, 1);
}

// Runs a method body; an exception logs one line under the tag and gives the failure value.
template <typename Fn, typename Fail>
napi_value Guard(const char* tag, Fn body, Fail failure) {
    // Every script method runs its body here, so no C++ exception crosses into the JS engine; a
    // caught exception is logged once under the method's tag.
    try {
        return body();
    } catch (const std::exception& e) {
        OH_LOG_Print(LOG_APP, LOG_ERROR, kDomain, tag, "exception: %{public}s", e.what());
    } catch (...) {
        OH_LOG_Print(LOG_APP, LOG_ERROR, kDomain, tag, "unknown exception");
    }
    // The failure value is built in its own try because making it calls Node-API too; if that
    // throws as well, nullptr is returned, which the script sees as undefined.
    try {
        return failure();
    } catch (...) {
        return nullptr;
    }
}

napi_value Nothing(napi_env env) {
    return napi_support::Undefined(env);
}

napi_value CreateDetector(napi_env env, napi_callback_info info) {
    // Eleven arguments: an int, then ten texts.
    napi_value argv[11];
    // A call that cannot be read returns nullptr, seen by the script as undefined, before any
    // argument is converted.
    if (!ReadArgs(env, info, argv, 11, "qmCreateDetector")) return nullptr;
    return Guard(
        "qmCreateDetector",
        [&] {
            const int32_t first = napi_support::ToInt32(env, argv[0]);
            std::string texts[11];
            // Each text is cut to 255 bytes; texts 1 and 6 to 10 are passed to the detector.
            for (int i = 1; i <= 10; ++i) texts[i] = TextArg(env, argv[i], 255);
            int error = 0;
            FaceDetTrack_Impl* made =
                CreatePresenceDetector(&error, first, texts[1].c_str(), texts[6].c_str(), texts[7].c_str(),
                                       texts[8].c_str(), texts[9].c_str(), texts[10].c_str());
            // The creation error is stored and logged whether or not a detector came back.
            g_lastError = error;
            OH_LOG_Print(LOG_APP, LOG_INFO, kDomain, "QmCreateDetector", "_last_errcode_t = %{public}d", error);
            // A null detector gives 0, the same value the failure path returns after an exception.
            return napi_support::MakeInt64(env, static_cast<int64_t>(reinterpret_cast<intptr_t>(made)));
        },
        [&] { return napi_support::MakeInt64(env, 0); });
}

napi_value GetParam(napi_env env, napi_callback_info info) {
    napi_value argv[2];
    if (!ReadArgs(env, info, argv, 2, "QmGetParam")) return nullptr;
    return Guard(
        "QmGetParam",
        [&] {
            // Keys are cut to 63 bytes.
            const std::string key = TextArg(env, argv[1], 63);
            float value = 0.0f;
            const int r = qmGetParam(HandleArg(env, argv[0]), key.c_str(), &value);
            g_lastError = r;
            // The value reaches the script only on status 0; any other status gives undefined and
            // stays readable through getLastErrorCode.
            return r == 0 ? napi_support::MakeDouble(env, value) : Nothing(env);
        },
        [&] { return Nothing(env); });
}

napi_value SetParam(napi_env env, napi_callback_info info) {
    napi_value argv[3];
    if (!ReadArgs(env, info, argv, 3, "qmSetParam")) return nullptr;
    return Guard(
        "qmSetParam",
        [&] {
            const std::string key = TextArg(env, argv[1], 63);
            const float value = static_cast<float>(napi_support::ToDouble(env, argv[2]));
            const int r = qmSetParam(HandleArg(env, argv[0]), key.c_str(), value);
            g_lastError = r;
            // Returns the status itself; 20000 is the value given after an exception in this glue.
            return napi_support::MakeInt32(env, r);
        },
        [&] { return napi_support::MakeInt32(env, 20000); });
}

napi_value SetLogAndSaveImage(napi_env env, napi_callback_info info) {
    napi_value argv[4];
    if (!ReadArgs(env, info, argv, 4, "setLogAndSaveImage", "SetLogAndSaveImage")) return nullptr;
    return Guard(
        "setLogAndSaveImage",
        [&] {
            // The folder text is cut to 127 bytes; the two flags are read as booleans.
            const std::string folder = TextArg(env, argv[2], 127);
            setLogAndSaveImage(HandleArg(env, argv[0]), napi_support::ToBool(env, argv[1]), folder.c_str(),
                               napi_support::ToBool(env, argv[3]));
            return Nothing(env);
        },
        [&] { return Nothing(env); });
}

// A frame buffer fits when W and H are even and >= 2 and it holds W*H*3/2 bytes.
bool FrameFits(const napi_support::ArrayBufferView& frame, int32_t width, int32_t height) {
    // Odd or tiny sides fail because the NV21 V/U plane needs whole 2 x 2 blocks.
    if (frame.data == nullptr || width < 2 || height < 2 || width % 2 != 0 || height % 2 != 0) return false;
    // Example: 640 x 480 needs 640*480*3/2 = 460800 bytes, computed in 64 bits so large sides
    // cannot overflow.
    const uint64_t need = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 3 / 2;
    // Longer buffers are accepted; the INT32_MAX cap keeps the length within the int of
    // qm_image.length.
    return static_cast<uint64_t>(frame.length) >= need && frame.length <= static_cast<size_t>(INT32_MAX);
}

// Resets every record in the vector, not only the first maxFaces, so no face of an earlier frame
// survives into this one; for aligned only the size fields are zeroed.
void ClearRecords(std::vector<qm_face>& records) {
    for (qm_face& f : records) {
        f.filled = 0;
        f.track_id = 0;
        f.rect = qm_face_rect();
        f.keypt = qm_face_keypt();
        f.pose = qm_face_head_pose();
        f.aligned.width = f.aligned.height = f.aligned.channels = 0;
        f.quality = qm_face_quality();
        f.liveness = qm_face_liveness();
    }
}

// Sixteen arguments: handle, NV21 bytes, width, height, then image settings, the face limit and
// op.
napi_value FaceDetectTrack(napi_env env, napi_callback_info info) {
    napi_value argv[16];
    if (!ReadArgs(env, info, argv, 16, "QmFaceDetectTrack")) return nullptr;
    return Guard(
        "QmFaceDetectTrack",
        [&] {
            FaceDetTrack_Impl* handle = HandleArg(env, argv[0]);
            const napi_support::ArrayBufferView frame = napi_support::ToBytes(env, argv[1]);
            const int32_t width = napi_support::ToInt32(env, argv[2], 0);
            const int32_t height = napi_support::ToInt32(env, argv[3], 0);
            // A rejected frame stores kBadFrame and returns {0, 0} without calling the detector.
            if (!FrameFits(frame, width, height)) {
                g_lastError = kBadFrame;
                return FrameResult(env, 0, 0);
            }
            // Only an accepted frame sets the size the sample buffer is made for.
            g_lastSize = (static_cast<uint64_t>(static_cast<uint32_t>(width)) << 32) | static_cast<uint32_t>(height);
            qm_image image;
            image.data = static_cast<unsigned char*>(frame.data);
            image.length = static_cast<int>(frame.length);
            image.width = width;
            image.height = height;
            image.format = 5; // NV21
            image.angle = static_cast<qm_image_angle>(napi_support::ToInt32(env, argv[5], 0));
            image.mirror = static_cast<qm_image_mirror>(napi_support::ToInt32(env, argv[6], 0));
            image.reserved = 1;
            image.stageflag = napi_support::ToInt32(env, argv[8], 1);
            image.timestamp = napi_support::ToInt64(env, argv[9]);
            image.R = napi_support::ToInt32(env, argv[10]);
            image.G = napi_support::ToInt32(env, argv[11]);
            image.B = napi_support::ToInt32(env, argv[12]);
            image.extra_value = static_cast<float>(napi_support::ToDouble(env, argv[13]));
            image.eye_attention_idx = -1;
            // Clamped to 0..kMaxFacesLimit: 100 becomes 64 and -3 becomes 0.
            int32_t maxFaces = napi_support::ToInt32(env, argv[14]);
            if (maxFaces < 0) maxFaces = 0;
            if (maxFaces > kMaxFacesLimit) maxFaces = kMaxFacesLimit;
            // 32 is the fallback handed to ToInt32, as 0 is for the sides and 1 for stageflag
            // above.
            const int32_t op = napi_support::ToInt32(env, argv[15], 32);
            int faces = 0;
            int next = 0;
            // A handle that is not a live detector is still passed on, but with no records, so no
            // Records entry is created for it.
            if (!IsLiveDetector(handle)) {
                g_lastError = qmFaceDetectTrack(handle, &image, nullptr, maxFaces, &faces, &next, op);
                return FrameResult(env, faces, next);
            }
            // The local shared_ptr and the lock last until return, so a release on another thread
            // cannot free these records mid-call.
            const std::shared_ptr<Records> records = RecordsOf(handle);
            std::lock_guard<std::mutex> lock(records->mutex);
            // At least one record, so data() is never null even for maxFaces 0; maxFaces itself is
            // passed unchanged.
            const size_t want = static_cast<size_t>(maxFaces < 1 ? 1 : maxFaces);
            if (records->faces.size() < want) records->faces.resize(want);
            ClearRecords(records->faces);
            g_lastError = qmFaceDetectTrack(handle, &image, records->faces.data(), maxFaces, &faces, &next, op);
            // Released by another thread since the check: its records go too.
            if (!IsLiveDetector(handle)) DropRecords(handle);
            return FrameResult(env, faces, next);
        },
        [&] { return FrameResult(env, 0, 0); });
}

napi_value GetLivingImageSample(napi_env env, napi_callback_info info) {
    napi_value argv[1];
    if (!ReadArgs(env, info, argv, 1, "QmGetLivingImageSample")) return nullptr;
    return Guard(
        "QmGetLivingImageSample",
        [&] {
            // The size of the last accepted frame; the buffer holds 3 bytes per pixel of it, e.g.
            // 640*480*3 = 921600.
            const uint64_t size = g_lastSize.load();
            const uint64_t capacity = (size >> 32) * (size & 0xFFFFFFFFu) * 3;
            // At least 1 byte, so data() is never null.
            std::vector<unsigned char> pixels(static_cast<size_t>(capacity > 0 ? capacity : 1));
            living_image_frame record;
            record.data = pixels.data();
            // The detector is told the capacity, and the shape it reports is checked against
            // capacity again before the bytes are wrapped.
            const int r = GetLivingImageSampleBounded(HandleArg(env, argv[0]), 0, &record,
                                                      static_cast<size_t>(capacity > 0 ? capacity : 1));
            g_lastError = r;
            std::string text;
            // Only a success with a positive shape that fits the buffer is encoded, at JPEG
            // quality 80; every other case returns "".
            if (r == 0 && record.width > 0 && record.height > 0 && record.channels > 0 &&
                static_cast<uint64_t>(record.width) * record.height * record.channels <= capacity) {
                const cv::Mat image(record.height, record.width, CV_8UC(record.channels), record.data);
                std::vector<unsigned char> jpeg;
                if (cv::imencode(".jpg", image, jpeg, {cv::IMWRITE_JPEG_QUALITY, 80}) && !jpeg.empty()) {
                    text = base64_encode(jpeg.data(), jpeg.size());
                }
            }
            return napi_support::MakeString(env, text);
        },
        [&] { return napi_support::MakeString(env, std::string()); });
}

napi_value GetVersionInfo(napi_env env, napi_callback_info info) {
    napi_value argv[1];
    if (!ReadArgs(env, info, argv, 1, "QmReleaseDetector")) return nullptr;
    return Guard(
        "QmReleaseDetector",
        [&] {
            // A null version text becomes "".
            const char* text = qmGetVersionInfo(HandleArg(env, argv[0]));
            return napi_support::MakeString(env, text != nullptr ? std::string(text) : std::string());
        },
        [&] { return napi_support::MakeString(env, std::string()); });
}

napi_value GetLastErrorCode(napi_env env, napi_callback_info) {
    // Reading does not clear the code; -1 means nothing was stored since load or the last clear.
    if (env == nullptr) return nullptr;
    return napi_support::MakeInt32(env, g_lastError);
}

napi_value ClearLastErrorCode(napi_env env, napi_callback_info) {
    // Resets to the same -1 the module starts with, even when env is null.
    g_lastError = -1;
    return env == nullptr ? nullptr : Nothing(env);
}

napi_value ResetLivenessTarget(napi_env env, napi_callback_info info) {
    napi_value argv[1];
    if (!ReadArgs(env, info, argv, 1, "QmResetLivenessTarget")) return nullptr;
    return Guard(
        "QmResetLivenessTarget",
        [&] {
            resetLivenessTarget(HandleArg(env, argv[0]), 0);
            return Nothing(env);
        },
        [&] { return Nothing(env); });
}

napi_value ReleaseDetector(napi_env env, napi_callback_info info) {
    napi_value argv[1];
    if (!ReadArgs(env, info, argv, 1, "QmReleaseDetector")) return nullptr;
    return Guard(
        "QmReleaseDetector",
        [&] {
            FaceDetTrack_Impl* handle = HandleArg(env, argv[0]);
            // Kept before the call, since qmReleaseDetector receives the handle's address and may
            // change it.
            const void* key = handle;
            int result = -1;
            qmReleaseDetector(&handle, &result);
            // Records go only on status 0; after a failed release, frame calls keep using them.
            if (result == 0) DropRecords(key);
            g_lastError = result;
            return napi_support::MakeInt32(env, result);
        },
        [&] { return napi_support::MakeInt32(env, 20000); });
}

napi_value InfoToBackend(napi_env env, napi_callback_info info) {
    napi_value argv[6];
    if (!ReadArgs(env, info, argv, 6, "QmInfoToTheBackend")) return nullptr;
    return Guard(
        "QmInfoToTheBackend",
        [&] {
            const int32_t flags = napi_support::ToInt32(env, argv[4]);
            // The JSON text is taken whole, not cut like the other texts.
            const std::string json = napi_support::ToUtf8(env, argv[5]);
            OH_LOG_Print(LOG_APP, LOG_INFO, kDomain, "QmInfoToTheBackend", "opt = %{public}d", flags);
            char* out = nullptr;
            const int r = InfoToTheBackend(HandleArg(env, argv[0]), json.c_str(), &out, 0, flags, 0.0f);
            g_lastError = r;
            // The returned text is copied into the script string; a non-zero status or a null out
            // gives "".
            return BackendResult(env, r == 0 && out != nullptr ? std::string(out) : std::string());
        },
        [&] { return BackendResult(env, std::string()); });
}

napi_value Sm3Enc(napi_env env, napi_callback_info info) {
    napi_value argv[1];
    if (!ReadArgs(env, info, argv, 1, "QmSm3Enc")) return nullptr;
    return Guard(
        "QmSm3Enc",
        [&] {
            // strlen stops at the first NUL, so only the bytes before it are hashed.
            const std::string text = napi_support::ToUtf8(env, argv[0]);
            unsigned char digest[32];
            stoneowl_cc_sm3(reinterpret_cast<const unsigned char*>(text.c_str()),
                            static_cast<int>(std::strlen(text.c_str())), digest);
            char hex[65];
            // Each byte becomes two lowercase hex digits, e.g. 0x0a gives "0a"; size 3 leaves room
            // for snprintf's NUL, and hex[65] holds the last one.
            for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
            return napi_support::MakeString(env, std::string(hex, 64));
        },
        [&] { return napi_support::MakeString(env, std::string()); });
}

napi_value NV21ToJPG(napi_env env, napi_callback_info info) {
    napi_value argv[4];
    if (!ReadArgs(env, info, argv, 4, "QmNV21ToJPG")) return nullptr;
    return Guard(
        "QmNV21ToJPG",
        [&] {
            const napi_support::ArrayBufferView frame = napi_support::ToBytes(env, argv[0]);
            // Sides default to 0, which Nv21ToJpegBase64 rejects, so a missing size gives "".
            const int32_t width = napi_support::ToInt32(env, argv[1], 0);
            const int32_t height = napi_support::ToInt32(env, argv[2], 0);
            // Quality goes to OpenCV as given, without clamping.
            const int32_t quality = napi_support::ToInt32(env, argv[3]);
            return napi_support::MakeString(env, Nv21ToJpegBase64(static_cast<const unsigned char*>(frame.data),
                                                                  frame.length, width, height, quality));
        },
        [&] { return napi_support::MakeString(env, std::string()); });
}

napi_value PushIMUData(napi_env env, napi_callback_info info) {
    napi_value argv[5];
    if (!ReadArgs(env, info, argv, 5, "QmPushIMUData")) return nullptr;
    return Guard(
        "QmPushIMUData",
        [&] {
            // Three axis readings narrowed to float; argument 4 is passed along as int64.
            const float xyz[3] = {static_cast<float>(napi_support::ToDouble(env, argv[1])),
                                  static_cast<float>(napi_support::ToDouble(env, argv[2])),
                                  static_cast<float>(napi_support::ToDouble(env, argv[3]))};
            qmFaceDetectTrackPushIMUData(HandleArg(env, argv[0]), xyz, napi_support::ToInt64(env, argv[4]));
            return Nothing(env);
        },
        [&] { return Nothing(env); });
}

napi_value Init(napi_env env, napi_value exports) {
    // Maps each script name to its native function; the table is static, so it is built once.
    static const napi_support::Method methods[] = {
        {"qmCreateDetector", CreateDetector},
        {"qmGetParam", GetParam},
        {"qmSetParam", SetParam},
        {"setLogAndSaveImage", SetLogAndSaveImage},
        {"qmFaceDetectTrack", FaceDetectTrack},
        {"qmGetLivingImageSample", GetLivingImageSample},
        {"qmGetVersionInfo", GetVersionInfo},
        {"getLastErrorCode", GetLastErrorCode},
        {"clearLastErrorCode", ClearLastErrorCode},
        {"qmResetLivenessTarget", ResetLivenessTarget},
        {"qmReleaseDetector", ReleaseDetector},
        {"qmInfoToTheBackend", InfoToBackend},
        {"qmSm3Enc", Sm3Enc},
        {"qmNV21ToJPG", NV21ToJPG},
        {"qmPushIMUData", PushIMUData},
    };
    // A null env or exports leaves exports as it is.
    if (env == nullptr || exports == nullptr) return exports;
    napi_support::DefineMethods(env, exports, methods, sizeof(methods) / sizeof(methods[0]));
    return exports;
}

// Registered as "presence", with Init as its register function.
napi_module presenceModule = {
    1,          // nm_version
    0,          // nm_flags
    nullptr,    // nm_filename
    Init,       // nm_register_func
    "presence", // nm_modname
    nullptr,    // nm_priv
    {nullptr, nullptr, nullptr, nullptr},
};

} // namespace
} // namespace qmFaceDetTrack

// Registers the module when loaded into node; a native program has no module registry.
extern "C" __attribute__((constructor)) void RegisterPresenceModule(void) {
    // Runs through the constructor attribute when the library is loaded, before any script call
    // into it.
    napi_support::RegisterModule(&qmFaceDetTrack::presenceModule);
}
