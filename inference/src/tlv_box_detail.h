// Record layout helpers shared by the TLV box's parts (codec, text list and field table, files).
#pragma once

#include <cstdint>
#include <cstring>

#include "tlv_box.h"

// Reports name the codec's source file, whichever part of it reports.
#define TLV_SRC "tlv_box.cpp"

namespace tlv {
// Hidden: the shared library exports tlv::* by name, and these are no part of it.
#pragma GCC visibility push(hidden)
namespace detail {

// Largest packed-bytes count that still leaves room for the length word in 32 bits.
constexpr uint64_t kMaxPackedBytes = 0xFFFFFFFFull - 4;
// Longest line of a text field list, without its line end.
constexpr size_t kMaxLineLength = 1023;
// Largest raw value the field table prints.
constexpr unsigned int kMaxPrintedBytes = 1024;

inline bool isStartOrEnd(unsigned char tag, unsigned char type) {
    return (tag == TLV_TAG_START && type == TLV_TYPE_START) || (tag == TLV_TAG_END && type == TLV_TYPE_END);
}

inline uint64_t storedRecordBytes(const Tlv& record) {
    if (isStartOrEnd(record.getTag(), record.getType())) return 2;
    return 2ull + record.getLength() + (record.getType() > TLV_TYPE_DOUBLE ? 4 : 0);
}

inline unsigned int fixedWidth(unsigned char type) {
    switch (type) {
        case TLV_TYPE_BOOL:
        case TLV_TYPE_UINT8:
        case TLV_TYPE_INT8:
            return 1;
        case TLV_TYPE_UINT16:
        case TLV_TYPE_INT16:
            return 2;
        case TLV_TYPE_UINT32:
        case TLV_TYPE_INT32:
        case TLV_TYPE_FLOAT:
            return 4;
        case TLV_TYPE_UINT64:
        case TLV_TYPE_INT64:
        case TLV_TYPE_DOUBLE:
            return 8;
        default:
            return 0;
    }
}

inline const char* typeName(unsigned char type) {
    static const char* const names[] = {"",      "bool",   "uint8", "int8",  "uint16", "int16",  "uint32",
                                        "int32", "uint64", "int64", "float", "double", "string", ""};
    return type < sizeof(names) / sizeof(names[0]) ? names[type] : "";
}

inline unsigned int loadBe32(const unsigned char* bytes) {
    unsigned int word;
    std::memcpy(&word, bytes, sizeof(word));
    return tlvSwap32(word);
}

// Whether the have bytes (4 to 6) at head begin a stored box: a length word of 2 to kMaxPackedBytes,
// then the start record's two zero bytes (those of them present).
inline bool isBoxHeader(const unsigned char* head, size_t have) {
    const unsigned int n = loadBe32(head);
    return n >= 2 && n <= kMaxPackedBytes && (have < 5 || head[4] == 0) && (have < 6 || head[5] == 0);
}

// A number of any width between host order and big-endian order (both directions).
template <typename T>
T toNetworkOrder(T value) {
    if constexpr (sizeof(T) == 1) return value;
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    if (sizeof(T) == 2) {
        unsigned short v;
        std::memcpy(&v, bytes, 2);
        v = tlvSwap16(v);
        std::memcpy(bytes, &v, 2);
    } else if (sizeof(T) == 4) {
        unsigned int v;
        std::memcpy(&v, bytes, 4);
        v = tlvSwap32(v);
        std::memcpy(bytes, &v, 4);
    } else if (sizeof(T) == 8) {
        unsigned long long v;
        std::memcpy(&v, bytes, 8);
        v = tlvSwap64(v);
        std::memcpy(bytes, &v, 8);
    }
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

// Calls use with a zero of the C++ type of a record type narrower than four bytes (bool, 8 and 16
// bits); false, without a call, for any other type.
template <typename F>
bool withNarrowType(unsigned char type, F&& use) {
    switch (type) {
        case TLV_TYPE_BOOL:
            use(false);
            return true;
        case TLV_TYPE_UINT8:
            use(static_cast<unsigned char>(0));
            return true;
        case TLV_TYPE_INT8:
            use(static_cast<signed char>(0));
            return true;
        case TLV_TYPE_UINT16:
            use(static_cast<unsigned short>(0));
            return true;
        case TLV_TYPE_INT16:
            use(static_cast<short>(0));
            return true;
        default:
            return false;
    }
}

} // namespace detail
#pragma GCC visibility pop
} // namespace tlv
