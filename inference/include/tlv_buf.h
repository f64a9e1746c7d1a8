// One typed record of a TLV box: tag, type code, length and an owned value.
// The names in this header are part of the library's interface: do not rename them.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>

namespace tlv {

// Type codes of the records.
enum TlvType : unsigned char {
    TLV_TYPE_START = 0,
    TLV_TYPE_BOOL = 1,
    TLV_TYPE_UINT8 = 2,
    TLV_TYPE_INT8 = 3,
    TLV_TYPE_UINT16 = 4,
    TLV_TYPE_INT16 = 5,
    TLV_TYPE_UINT32 = 6,
    TLV_TYPE_INT32 = 7,
    TLV_TYPE_UINT64 = 8,
    TLV_TYPE_INT64 = 9,
    TLV_TYPE_FLOAT = 10,
    TLV_TYPE_DOUBLE = 11,
    TLV_TYPE_STRING = 12,
    TLV_TYPE_BYTES = 13,
    TLV_TYPE_RAW = 14,
    TLV_TYPE_END = 255,
};

constexpr unsigned char TLV_TAG_START = 0;
constexpr unsigned char TLV_TAG_END = 255;
// Data fields use tags 1..TLV_MAX_DATA_TAG; the name of field t is a string record at t + TLV_NAME_OFFSET.
constexpr unsigned char TLV_MAX_DATA_TAG = 100;
constexpr unsigned char TLV_NAME_OFFSET = 100;

// Byte order helpers (network order is big-endian); each one converts in both directions.
unsigned short tlvSwap16(unsigned short value);
unsigned int tlvSwap32(unsigned int value);
unsigned long long tlvSwap64(unsigned long long value);
float tlvSwapFloat(float value);
double tlvSwapDouble(double value);

class Tlv {
public:
    // A record without value (start and end records).
    Tlv(unsigned char tag, unsigned char type);
    // A zero-terminated text, stored with its zero byte.
    Tlv(unsigned char tag, unsigned char type, const unsigned char* text);
    // A text, stored with one zero byte after it.
    Tlv(unsigned char tag, unsigned char type, const std::string& text);
    // length raw bytes.
    Tlv(unsigned char tag, unsigned char type, const unsigned char* value, unsigned int length);
    // The value of another record under a new tag and type.
    Tlv(unsigned char tag, unsigned char type, const Tlv& other);
    // The sizeof(T) bytes of value unchanged (bool as one byte holding bit 0); callers pass
    // numbers already in big-endian order.
    template <typename T, typename = typename std::enable_if<std::is_arithmetic<T>::value>::type>
    Tlv(unsigned char tag, unsigned char type, T value) : mTag(tag), mType(type), mLength(0), mValue(nullptr) {
        if constexpr (std::is_same<T, bool>::value) {
            unsigned char byte = value ? 1 : 0;
            initialize(&byte, 1);
        } else {
            initialize(&value, sizeof(T));
        }
    }
    ~Tlv();

    Tlv(const Tlv&) = delete;
    Tlv& operator=(const Tlv&) = delete;

    // Sets the length and takes a copy of length bytes from source (null source: zero bytes).
    void initialize(const void* source, unsigned int length);

    unsigned char getTag() const { return mTag; }
    unsigned char getType() const { return mType; }
    unsigned int getLength() const { return mLength; }
    const unsigned char* getValue() const { return mValue; }

private:
    unsigned char mTag;
    unsigned char mType;
    unsigned int mLength;
    unsigned char* mValue;
};

} // namespace tlv
