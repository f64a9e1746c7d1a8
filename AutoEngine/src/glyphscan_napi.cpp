// Node-API glue of the "glyphscan" module: the method table, its registration, the process-wide
// bank and ID recognizers, the module's last error and capture quality, and the NV21-to-JPEG call.
#include "glyphscan_methods.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <string>

#include "QmCardOCR.h"
#include "cardfront/card_front_api.h"
#include "glyphscan_frames.h"
#include "hilog/log.h"
#include "napi_support/napi_args.h"

namespace glyphscan {
namespace {

// Log domain handed to OH_LOG_Print.
constexpr unsigned int kDomain = 0xF102;
// The errorCode of a recognize call made before any init or version call created the recognizer.
constexpr int32_t kNoRecognizer = -1;

// Written by calls from any script thread (node workers share the library).
std::atomic<int32_t> g_lastError{0};
// Read by DetectionObject for the card JPEG; the face JPEG does not use it.
std::atomic<int32_t> g_captureQuality{100};

// %{public}s lets HiLog print the text instead of masking it.
void LogError(const char* tag, const char* text) {
    OH_LOG_Print(LOG_APP, LOG_ERROR, kDomain, tag, "%{public}s", text);
}

// One process-wide recognizer: made on the first init or version call and never freed; loaded
// at most once. A failed load keeps its code, which every later init returns. Calls from several
// threads take the mutex, so they run one at a time.
template <typename Ocr>
struct Recognizer {
    std::mutex mutex;
    Ocr* ocr = nullptr;
    bool loaded = false;
    // Returned by every init, including the first successful one, so later config paths and thread
    // counts are ignored.
    int loadCode = 0;

    // Caller holds mutex.
    Ocr& Get() {
        // Made on first use without loading a model, which lets version calls create it.
        if (ocr == nullptr) ocr = new Ocr();
        return *ocr;
    }
};

Recognizer<QmBANKOCR> g_bank;
Recognizer<QmIdcardOCR> g_id;

// Runs a method body; an exception gives the failure value instead.
template <typename Fn, typename Fail>
napi_value Guard(Fn body, Fail failure) noexcept {
    // noexcept plus two catches keep every exception inside: a body error switches to failure, and
    // a failing failure gives null.
    try {
        return body();
    } catch (...) {}
    try {
        return failure();
    } catch (...) {
        return nullptr;
    }
}

// Arguments are a config path and a thread count, and the third LoadModel argument is always
// empty. The mutex makes concurrent first calls load only once, and an exception reports
// kLoadError.
template <typename Ocr>
napi_value InitRecognizer(napi_env env, napi_callback_info info, Recognizer<Ocr>& rec) {
    napi_value argv[2];
    napi_support::GetArgs(env, info, argv, 2);
    return Guard(
        [&] {
            const std::string config = napi_support::ToUtf8(env, argv[0]);
            const int32_t threads = napi_support::ToInt32(env, argv[1]);
            std::lock_guard<std::mutex> lock(rec.mutex);
            Ocr& ocr = rec.Get();
            if (!rec.loaded) {
                rec.loaded = true;
                rec.loadCode = ocr.LoadModel(config.c_str(), threads, "");
            }
            return napi_support::MakeInt32(env, rec.loadCode);
        },
        [&] { return napi_support::MakeInt32(env, QmAutoEngineOCR::kLoadError); });
}

struct KeyName {
    const char* field;
    const char* property;
};

// Maps recognizer field names to script property names; fields not listed, such as VALIDFROM, are
// left off the result.
constexpr KeyName kBankKeys[] = {
    {"BankName", "bankName"},    {"CardName", "cardName"}, {"CardType", "cardType"},
    {"VALIDTHRU", "expiryDate"}, {"num", "cardNumber"},
};

constexpr KeyName kIdKeys[] = {
    {"authority", "authority"}, {"date", "validDate"},    {"address", "address"}, {"birth", "birth"},
    {"gender", "gender"},       {"id", "idNumber"},       {"name", "name"},       {"race", "race"},
    {"city", "city"},           {"province", "province"},
};

// A linear search that gives null for an unlisted field.
template <size_t N>
const char* PropertyOf(const KeyName (&keys)[N], const std::string& field) {
    for (const KeyName& k : keys) {
        if (field == k.field) return k.property;
    }
    return nullptr;
}

// The recognizer's code for a frame the buffer cannot hold: 26201 without a buffer, 26211 for
// sizes or a format that give no image and for a buffer shorter than the frame; 0 when it fits.
int CheckFrame(const napi_support::ArrayBufferView& buffer, int width, int height, int format) {
    if (buffer.data == nullptr) return QmAutoEngineOCR::kNoBuffer;
    const uint64_t need = cardfront::FrameBytes(width, height, format);
    if (need == 0 || static_cast<uint64_t>(buffer.length) < need) {
        return QmAutoEngineOCR::kNoImage;
    }
    return 0;
}

// The object is made before locking. The lock covers the argument reads and the recognition, so
// each recognizer handles one frame at a time, and it is released before the object is filled.
// Without a recognizer, the arguments are not read and errorCode is -1. Every call overwrites the
// module's last error.
template <typename Ocr, typename Result, size_t N>
napi_value Recognize(napi_env env, napi_callback_info info, Recognizer<Ocr>& rec, const KeyName (&keys)[N]) {
    napi_value argv[4];
    napi_support::GetArgs(env, info, argv, 4);
    napi_value object = nullptr;
    if (napi_create_object(env, &object) != napi_ok) return napi_support::Undefined(env);
    std::unique_lock<std::mutex> lock(rec.mutex);
    int32_t lastError = kNoRecognizer;
    std::map<std::string, Result> fields;
    if (rec.ocr != nullptr) {
        int code = QmAutoEngineOCR::kPipelineError;
        try {
            const napi_support::ArrayBufferView buffer = napi_support::ToBytes(env, argv[0]);
            const int32_t width = napi_support::ToInt32(env, argv[1]);
            const int32_t height = napi_support::ToInt32(env, argv[2]);
            const int32_t format = napi_support::ToInt32(env, argv[3]);
            code = CheckFrame(buffer, width, height, format);
            if (code == 0) {
                // Reached only when the buffer holds the full frame for its width, height and
                // format.
                code = rec.ocr->DoRecognize(static_cast<unsigned char*>(buffer.data), width, height, format, fields,
                                            std::string());
            }
        } catch (...) {
            code = QmAutoEngineOCR::kPipelineError;
            // Partial fields from a throwing pass are discarded, so none are reported.
            fields.clear();
        }
        lastError = code;
    }
    lock.unlock();
    // Stored after unlocking, so a concurrent call may overwrite it before this one returns.
    g_lastError = lastError;
    if (lastError == 0) {
        for (const auto& field : fields) {
            const char* property = PropertyOf(keys, field.first);
            if (property == nullptr) continue;
            // Each text sets the same property, so the last text of a field is the one the script
            // sees.
            for (const std::string& text : field.second.texts) {
                napi_set_named_property(env, object, property, napi_support::MakeString(env, text));
            }
        }
    }
    napi_set_named_property(env, object, "errorCode", napi_support::MakeInt32(env, lastError));
    return object;
}

// Makes the recognizer when needed but does not load it, so a later init still loads.
template <typename Ocr>
napi_value Version(napi_env env, Recognizer<Ocr>& rec) {
    return Guard(
        [&] {
            std::string version;
            std::lock_guard<std::mutex> lock(rec.mutex);
            rec.Get().GetVersion(version);
            return napi_support::MakeString(env, version);
        },
        [&] { return napi_support::MakeString(env, std::string()); });
}

} // namespace

int32_t LastErrorCode() {
    return g_lastError;
}
// Also called by the card-front methods on handle create and destroy.
void SetLastErrorCode(int32_t code) {
    g_lastError = code;
}
int32_t CaptureQuality() {
    return g_captureQuality;
}

napi_value qmInitBankCardRecognizer(napi_env env, napi_callback_info info) {
    return InitRecognizer(env, info, g_bank);
}

napi_value qmBankCardRecognize(napi_env env, napi_callback_info info) {
    return Guard([&] { return Recognize<QmBANKOCR, QmBANKResult>(env, info, g_bank, kBankKeys); },
                 [&] { return napi_support::Undefined(env); });
}

// Does nothing: the recognizer stays alive and loaded for the life of the process.
napi_value qmReleaseBankCardRecognizer(napi_env env, napi_callback_info) {
    return napi_support::Undefined(env);
}

napi_value qmInitIdCardRecognizer(napi_env env, napi_callback_info info) {
    return InitRecognizer(env, info, g_id);
}

napi_value qmIdCardRecognize(napi_env env, napi_callback_info info) {
    return Guard([&] { return Recognize<QmIdcardOCR, QmIdcardResult>(env, info, g_id, kIdKeys); },
                 [&] { return napi_support::Undefined(env); });
}

napi_value qmReleaseIdCardRecognizer(napi_env env, napi_callback_info) {
    return napi_support::Undefined(env);
}

// Reports whichever ran last: a recognize, a card-handle create or destroy, or a clear.
napi_value qmGetLastErrorCode(napi_env env, napi_callback_info) {
    return napi_support::MakeInt32(env, g_lastError);
}

napi_value qmClearLastErrorCode(napi_env env, napi_callback_info) {
    g_lastError = 0;
    return napi_support::Undefined(env);
}

napi_value qmGetBankCardOcrVersion(napi_env env, napi_callback_info) {
    return Version(env, g_bank);
}

napi_value qmGetIdCardOcrVersion(napi_env env, napi_callback_info) {
    return Version(env, g_id);
}

// Only a number argument changes the quality. ToInt32 gets the current value as its default, and
// no range is checked here.
napi_value qmSetCaptureImgQuality(napi_env env, napi_callback_info info) {
    napi_value argv[1];
    napi_support::GetArgs(env, info, argv, 1);
    napi_valuetype type = napi_undefined;
    if (napi_typeof(env, argv[0], &type) == napi_ok && type == napi_number) {
        g_captureQuality = napi_support::ToInt32(env, argv[0], g_captureQuality);
    }
    return napi_support::Undefined(env);
}

napi_value qmNV21ToJPG(napi_env env, napi_callback_info info) {
    static const char kTag[] = "QmNV21ToJPG";
    // Unlike the other methods, this one logs and returns null when env or info is missing or the
    // arguments cannot be read.
    if (env == nullptr || info == nullptr) {
        LogError(kTag, "env or exports is null");
        return nullptr;
    }
    napi_value argv[5];
    napi_value undefined = napi_support::Undefined(env);
    // Unset slots stay undefined, so fewer than five arguments read as undefined; argc caps the
    // read at five.
    for (napi_value& v : argv) v = undefined;
    size_t argc = 5;
    if (napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) != napi_ok) {
        LogError(kTag, "api_get_cb_info failed");
        return nullptr;
    }
    return Guard(
        [&] {
            const napi_support::ArrayBufferView frame = napi_support::ToBytes(env, argv[0]);
            const int32_t width = napi_support::ToInt32(env, argv[1]);
            const int32_t height = napi_support::ToInt32(env, argv[2]);
            const int32_t quality = napi_support::ToInt32(env, argv[3]);
            const int32_t angle = napi_support::ToInt32(env, argv[4]);
            std::string why;
            const std::string text = Nv21ToJpegBase64(static_cast<const unsigned char*>(frame.data), frame.length,
                                                      width, height, quality, angle, why);
            // An empty result is logged with its reason; the script only sees "".
            if (text.empty()) LogError(kTag, why.c_str());
            return napi_support::MakeString(env, text);
        },
        [&] {
            LogError(kTag, "conversion failed");
            return napi_support::MakeString(env, std::string());
        });
}

namespace {

// Exports each native method under its own name.
napi_value Init(napi_env env, napi_value exports) {
    static const napi_support::Method methods[] = {
        {"qmCreateCardHandle", qmCreateCardHandle},
        {"qmSetCardType", qmSetCardType},
        {"qmDetectCard", qmDetectCard},
        {"qmGetCardFrontVersion", qmGetCardFrontVersion},
        {"qmDestroyCardHandle", qmDestroyCardHandle},
        {"qmInitBankCardRecognizer", qmInitBankCardRecognizer},
        {"qmBankCardRecognize", qmBankCardRecognize},
        {"qmReleaseBankCardRecognizer", qmReleaseBankCardRecognizer},
        {"qmInitIdCardRecognizer", qmInitIdCardRecognizer},
        {"qmIdCardRecognize", qmIdCardRecognize},
        {"qmReleaseIdCardRecognizer", qmReleaseIdCardRecognizer},
        {"qmGetLastErrorCode", qmGetLastErrorCode},
        {"qmClearLastErrorCode", qmClearLastErrorCode},
        {"qmGetBankCardOcrVersion", qmGetBankCardOcrVersion},
        {"qmGetIdCardOcrVersion", qmGetIdCardOcrVersion},
        {"qmSetCaptureImgQuality", qmSetCaptureImgQuality},
        {"qmNV21ToJPG", qmNV21ToJPG},
    };
    napi_support::DefineMethods(env, exports, methods, sizeof(methods) / sizeof(methods[0]));
    return exports;
}

// Registered by the load-time constructor below; Init fills the exports.
napi_module glyphscanModule = {
    1,           // nm_version
    0,           // nm_flags
    nullptr,     // nm_filename
    Init,        // nm_register_func
    "glyphscan", // nm_modname
    nullptr,     // nm_priv
    {nullptr, nullptr, nullptr, nullptr},
};

} // namespace
} // namespace glyphscan

// Registers the module when node loads the library; a native program has no registry.
extern "C" __attribute__((constructor)) void RegisterGlyphscanModule(void) {
    // A constructor function, so this runs before any method can be called.
    napi_support::RegisterModule(&glyphscan::glyphscanModule);
}
