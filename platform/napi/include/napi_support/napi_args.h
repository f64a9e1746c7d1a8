// Reading script arguments and building results for Node-API modules.
//
// Conversions never throw and never report: a missing or wrong-typed argument reads as the
// fallback (0, false, an empty text or an empty buffer), as the modules' methods expect.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace napi_support {

// Fills argv[0..max) with the call's arguments (missing ones are undefined); returns how many
// the script passed.
size_t GetArgs(napi_env env, napi_callback_info info, napi_value* argv, size_t max);

int32_t ToInt32(napi_env env, napi_value value, int32_t fallback = 0);
int64_t ToInt64(napi_env env, napi_value value, int64_t fallback = 0);
double ToDouble(napi_env env, napi_value value, double fallback = 0.0);
bool ToBool(napi_env env, napi_value value, bool fallback = false);
// UTF-8 text: length first, then the text into a buffer of length + 1.
std::string ToUtf8(napi_env env, napi_value value);

struct ArrayBufferView {
    void* data = nullptr;
    size_t length = 0;
};
// The bytes a script passed: an ArrayBuffer whole, or the bytes a typed array (a Node Buffer
// too) or a DataView sees of its buffer (from its byte offset, its byte length long);
// {nullptr, 0} for anything else or a detached buffer.
ArrayBufferView ToBytes(napi_env env, napi_value value);

napi_value Undefined(napi_env env);
napi_value MakeInt32(napi_env env, int32_t value);
napi_value MakeInt64(napi_env env, int64_t value);
napi_value MakeDouble(napi_env env, double value);
napi_value MakeString(napi_env env, const std::string& text);

struct Method {
    const char* name;
    napi_callback callback;
};
// Defines each method on `exports` with default attributes and no data.
napi_status DefineMethods(napi_env env, napi_value exports, const Method* methods, size_t count);

// Registers a module from the library's load-time constructor. Libraries with weak Node-API
// references (napi_weak.h) also load into native programs, where the call is null and nothing is
// registered. Newer Node-API headers mark the call deprecated in favour of an exported init
// symbol; each translation unit keeps its own copy, so a weak reference stays weak.
static inline void RegisterModule(napi_module* module) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#pragma GCC diagnostic ignored "-Waddress"
    if (napi_module_register != nullptr) napi_module_register(module);
#pragma GCC diagnostic pop
}

} // namespace napi_support
