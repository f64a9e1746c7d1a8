/*
 * Reads JavaScript call arguments into C++ values and builds return values and exported methods
 * for a script module's native functions. Each reader turns a null value or a failed Node-API call
 * into a fallback, an empty string or an empty byte view rather than an error, so callers check
 * results instead of statuses. ToBytes resolves an ArrayBuffer, a typed array or a DataView to one
 * pointer and byte count inside the underlying ArrayBuffer. Typed arrays and DataViews go through
 * Slice, which bounds-checks the range.
 */
#include "napi_support/napi_args.h"

#include <vector>

namespace napi_support {

// Slots the call does not fill stay undefined, so reading argv[i] for a missing argument gives
// undefined, not garbage. The returned count is the number of arguments actually passed, which can
// exceed max; only max slots are written. A failed call returns 0.
size_t GetArgs(napi_env env, napi_callback_info info, napi_value* argv, size_t max) {
    napi_value undefined = Undefined(env);
    for (size_t i = 0; i < max; ++i) argv[i] = undefined;
    size_t argc = max;
    if (napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) != napi_ok) return 0;
    return argc;
}

// Each To* reader starts at the fallback and returns it both for a null value and when Node-API
// refuses the conversion, for example a string passed where a number is wanted.
int32_t ToInt32(napi_env env, napi_value value, int32_t fallback) {
    int32_t out = fallback;
    if (value == nullptr || napi_get_value_int32(env, value, &out) != napi_ok) return fallback;
    return out;
}

int64_t ToInt64(napi_env env, napi_value value, int64_t fallback) {
    int64_t out = fallback;
    if (value == nullptr || napi_get_value_int64(env, value, &out) != napi_ok) return fallback;
    return out;
}

double ToDouble(napi_env env, napi_value value, double fallback) {
    double out = fallback;
    if (value == nullptr || napi_get_value_double(env, value, &out) != napi_ok) return fallback;
    return out;
}

bool ToBool(napi_env env, napi_value value, bool fallback) {
    bool out = fallback;
    if (value == nullptr || napi_get_value_bool(env, value, &out) != napi_ok) return fallback;
    return out;
}

std::string ToUtf8(napi_env env, napi_value value) {
    if (value == nullptr) return std::string();
    size_t length = 0;
    // This first call only measures: with no buffer it reports the UTF-8 byte length without the
    // terminator, and it fails for a non-string, which gives an empty result.
    if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return std::string();
    // The extra byte is for the terminator the second call writes, so copied comes back equal to
    // length.
    std::vector<char> buffer(length + 1, '\0');
    size_t copied = 0;
    if (napi_get_value_string_utf8(env, value, buffer.data(), buffer.size(), &copied) != napi_ok) {
        return std::string();
    }
    return std::string(buffer.data(), copied);
}

namespace {

size_t ElementSize(napi_typedarray_type type) {
    switch (type) {
        case napi_int8_array:
        case napi_uint8_array:
        case napi_uint8_clamped_array:
            return 1;
        case napi_int16_array:
        case napi_uint16_array:
            return 2;
        case napi_int32_array:
        case napi_uint32_array:
        case napi_float32_array:
            return 4;
        case napi_float64_array:
        case napi_bigint64_array:
        case napi_biguint64_array:
            return 8;
    }
    // Any type not listed gets 0, which ToBytes treats as a refusal.
    return 0;
}

// The part [offset, offset + length) of an ArrayBuffer, or nothing when it does not lie inside.
ArrayBufferView Slice(napi_env env, napi_value arraybuffer, size_t offset, size_t length) {
    ArrayBufferView view;
    void* data = nullptr;
    size_t total = 0;
    if (arraybuffer == nullptr || napi_get_arraybuffer_info(env, arraybuffer, &data, &total) != napi_ok) return view;
    // Comparing length with total - offset, after checking offset <= total, avoids overflowing
    // offset + length. For example, total 16, offset 8 and length 12 is refused because 12 > 8.
    if (data == nullptr || offset > total || length > total - offset) return view;
    view.data = static_cast<unsigned char*>(data) + offset;
    view.length = length;
    return view;
}

} // namespace

ArrayBufferView ToBytes(napi_env env, napi_value value) {
    if (value == nullptr) return ArrayBufferView();
    // The same flag is reused; each napi_is_* call rewrites it before it is read.
    bool is = false;
    if (napi_is_arraybuffer(env, value, &is) == napi_ok && is) {
        ArrayBufferView view;
        if (napi_get_arraybuffer_info(env, value, &view.data, &view.length) != napi_ok || view.data == nullptr) {
            return ArrayBufferView();
        }
        return view;
    }
    napi_value arraybuffer = nullptr;
    size_t offset = 0;
    if (napi_is_typedarray(env, value, &is) == napi_ok && is) {
        napi_typedarray_type type = napi_uint8_array;
        size_t count = 0;
        if (napi_get_typedarray_info(env, value, &type, &count, nullptr, &arraybuffer, &offset) != napi_ok) {
            return ArrayBufferView();
        }
        // A typed array reports elements, not bytes: a Float64Array of 3 elements is 3 * 8 = 24
        // bytes. The division check refuses counts whose byte size would not fit in size_t.
        const size_t size = ElementSize(type);
        if (size == 0 || count > SIZE_MAX / size) return ArrayBufferView();
        return Slice(env, arraybuffer, offset, count * size);
    }
    if (napi_is_dataview(env, value, &is) == napi_ok && is) {
        size_t length = 0;
        if (napi_get_dataview_info(env, value, &length, nullptr, &arraybuffer, &offset) != napi_ok) {
            return ArrayBufferView();
        }
        return Slice(env, arraybuffer, offset, length);
    }
    return ArrayBufferView();
}

napi_value Undefined(napi_env env) {
    napi_value v = nullptr;
    napi_get_undefined(env, &v);
    return v;
}

napi_value MakeInt32(napi_env env, int32_t value) {
    napi_value v = nullptr;
    napi_create_int32(env, value, &v);
    return v;
}

napi_value MakeInt64(napi_env env, int64_t value) {
    napi_value v = nullptr;
    napi_create_int64(env, value, &v);
    return v;
}

napi_value MakeDouble(napi_env env, double value) {
    napi_value v = nullptr;
    napi_create_double(env, value, &v);
    return v;
}

napi_value MakeString(napi_env env, const std::string& text) {
    napi_value v = nullptr;
    napi_create_string_utf8(env, text.data(), text.size(), &v);
    return v;
}

napi_status DefineMethods(napi_env env, napi_value exports, const Method* methods, size_t count) {
    std::vector<napi_property_descriptor> desc(count);
    for (size_t i = 0; i < count; ++i) {
        // Each method becomes a plain function property with napi_default attributes and no
        // getter, setter or data pointer.
        desc[i] = napi_property_descriptor{methods[i].name, nullptr, methods[i].callback, nullptr,
                                           nullptr,         nullptr, napi_default,        nullptr};
    }
    return napi_define_properties(env, exports, count, desc.data());
}

} // namespace napi_support
