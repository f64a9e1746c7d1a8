// Buffer and element type descriptions shared by every tensor.
#ifndef MNN_HALIDE_RUNTIME_H
#define MNN_HALIDE_RUNTIME_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Stored in halide_type_t::code as a uint8_t.
typedef enum halide_type_code_t {
    halide_type_int = 0,    // signed integers
    halide_type_uint = 1,   // unsigned integers
    halide_type_float = 2,  // IEEE floating point numbers
    halide_type_handle = 3, // opaque pointer type (void *)
} halide_type_code_t;

// Equality compares code, bits and lanes, so float32 with 1 lane differs from float32 with 4
// lanes.
struct halide_type_t {
    // halide_type_code_t, stored in 8 bits.
    uint8_t code;
    // Bits per element.
    uint8_t bits;
    // Vector lanes; 1 for scalars.
    uint16_t lanes;

#ifdef __cplusplus
    halide_type_t(halide_type_code_t code, uint8_t bits, uint16_t lanes = 1)
        : code((uint8_t)code), bits(bits), lanes(lanes) {}
    // The default is int with 0 bits and 0 lanes, for which bytes() returns 0.
    halide_type_t() : code((uint8_t)halide_type_int), bits(0), lanes(0) {}
    bool operator==(const halide_type_t& other) const {
        return code == other.code && bits == other.bits && lanes == other.lanes;
    }
    bool operator!=(const halide_type_t& other) const {
        return !(*this == other);
    }
    // Bytes of one element.
    int bytes() const {
        // Rounds bits up to whole bytes: 1 bit (bool) gives 1, 12 bits give 2 and 32 bits give 4.
        // lanes is not counted.
        return (bits + 7) / 8;
    }
#endif
};

struct halide_device_interface_t;

// Equality compares all four fields, flags included.
typedef struct halide_dimension_t {
    int32_t min, extent, stride;
    uint32_t flags;

#ifdef __cplusplus
    halide_dimension_t() : min(0), extent(0), stride(0), flags(0) {}
    halide_dimension_t(int32_t m, int32_t e, int32_t s, uint32_t f = 0) : min(m), extent(e), stride(s), flags(f) {}
    bool operator==(const halide_dimension_t& other) const {
        return (min == other.min) && (extent == other.extent) && (stride == other.stride) && (flags == other.flags);
    }
    bool operator!=(const halide_dimension_t& other) const {
        return !(*this == other);
    }
#endif
} halide_dimension_t;

// dim points to dimensions entries of halide_dimension_t.
typedef struct halide_buffer_t {
    // Device handle; 0 for host-only buffers.
    uint64_t device;
    const struct halide_device_interface_t* device_interface;
    // Host memory of the elements, or null.
    uint8_t* host;
    uint64_t flags;
    struct halide_type_t type;
    int32_t dimensions;
    halide_dimension_t* dim;
    void* padding;
} halide_buffer_t;

#ifdef __cplusplus
} // extern "C"
#endif

#ifdef __cplusplus
// The primary template marks every type as not known.
template <typename T>
struct halide_c_type_to_name {
    static const bool known_type = false;
};

// Only the specializations below have a body, so calling this with any other T fails at link time.
template <typename T>
inline halide_type_t halide_type_of();

template <>
inline halide_type_t halide_type_of<float>() {
    return halide_type_t(halide_type_float, 32);
}
template <>
inline halide_type_t halide_type_of<double>() {
    return halide_type_t(halide_type_float, 64);
}
template <>
inline halide_type_t halide_type_of<bool>() {
    // bool counts as a 1-bit unsigned integer, which bytes() rounds up to 1.
    return halide_type_t(halide_type_uint, 1);
}
template <>
inline halide_type_t halide_type_of<uint8_t>() {
    return halide_type_t(halide_type_uint, 8);
}
template <>
inline halide_type_t halide_type_of<uint16_t>() {
    return halide_type_t(halide_type_uint, 16);
}
template <>
inline halide_type_t halide_type_of<uint32_t>() {
    return halide_type_t(halide_type_uint, 32);
}
template <>
inline halide_type_t halide_type_of<uint64_t>() {
    return halide_type_t(halide_type_uint, 64);
}
template <>
inline halide_type_t halide_type_of<int8_t>() {
    return halide_type_t(halide_type_int, 8);
}
template <>
inline halide_type_t halide_type_of<int16_t>() {
    return halide_type_t(halide_type_int, 16);
}
template <>
inline halide_type_t halide_type_of<int32_t>() {
    return halide_type_t(halide_type_int, 32);
}
template <>
inline halide_type_t halide_type_of<int64_t>() {
    return halide_type_t(halide_type_int, 64);
}
#endif

#endif
