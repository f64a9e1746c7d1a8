// Node-API glue of the "clipwriter" module: argument reading only; the work is in recorder.cpp.
#include <node_api.h>

#include "clipwriter/recorder.h"
#include "napi_support/napi_args.h"

namespace {

// Exposes the recorder's three calls to scripts as qmInitRecorder, qmPushFrameData and
// qmReleaseRecorder. Each wrapper reads its arguments with the napi_support helpers, calls the
// matching clipwriter function and returns undefined. The module registers itself through a
// constructor function when the library is loaded, so no explicit init call is needed.
napi_value qmInitRecorder(napi_env env, napi_callback_info info) {
    napi_value argv[4];
    napi_support::GetArgs(env, info, argv, 4);
    const int32_t width = napi_support::ToInt32(env, argv[0]);
    const int32_t height = napi_support::ToInt32(env, argv[1]);
    const double frameRate = napi_support::ToDouble(env, argv[2]);
    const std::string path = napi_support::ToUtf8(env, argv[3]);
    clipwriter::InitRecorder(width, height, frameRate, path);
    return napi_support::Undefined(env);
}

napi_value qmPushFrameData(napi_env env, napi_callback_info info) {
    napi_value argv[3];
    napi_support::GetArgs(env, info, argv, 3);
    const napi_support::ArrayBufferView frame = napi_support::ToBytes(env, argv[0]);
    const int64_t frameTime = napi_support::ToInt64(env, argv[1]);
    const int32_t isEnd = napi_support::ToInt32(env, argv[2]);
    // The frame's bytes are only borrowed for this call. PushFrameData copies them into an encoder
    // block before returning, so the script's buffer may change afterwards.
    clipwriter::PushFrameData(frame.data, frame.length, frameTime, isEnd);
    return napi_support::Undefined(env);
}

napi_value qmReleaseRecorder(napi_env env, napi_callback_info) {
    clipwriter::ReleaseRecorder();
    return napi_support::Undefined(env);
}

napi_value Init(napi_env env, napi_value exports) {
    static const napi_support::Method methods[] = {
        {"qmInitRecorder", qmInitRecorder},
        {"qmPushFrameData", qmPushFrameData},
        {"qmReleaseRecorder", qmReleaseRecorder},
    };
    // WaitForInputBuffer is not exported. A script push that finds no block on offer is dropped by
    // PushFrameData.
    napi_support::DefineMethods(env, exports, methods, sizeof(methods) / sizeof(methods[0]));
    return exports;
}

napi_module clipwriterModule = {
    1,            // nm_version
    0,            // nm_flags
    nullptr,      // nm_filename
    Init,         // nm_register_func
    "clipwriter", // nm_modname
    nullptr,      // nm_priv
    {nullptr, nullptr, nullptr, nullptr},
};

} // namespace

extern "C" __attribute__((constructor)) void RegisterClipwriterModule(void) {
    napi_support::RegisterModule(&clipwriterModule);
}
