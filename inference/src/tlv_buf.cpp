/*
 * Converts host values to big-endian network order and keeps the value bytes of one tag-and-type
 * record on the heap. The 16- and 32-bit helpers call htons and htonl, and the 64-bit helper is
 * built on htonl. The float and double helpers copy the bits into an integer of the same size,
 * convert it and copy it back. Each Tlv constructor starts with an empty value; all but the
 * std::string one then fill it through initialize, which frees any earlier value before copying,
 * and the destructor frees the value.
 */
#include "tlv_buf.h"

#include <arpa/inet.h>

#include <cstring>

namespace tlv {

// Byte swapping is its own inverse, so the same call also turns network order back into host
// order.
unsigned short tlvSwap16(unsigned short value) {
    return htons(value);
}

unsigned int tlvSwap32(unsigned int value) {
    return htonl(value);
}

unsigned long long tlvSwap64(unsigned long long value) {
    // Each 32-bit half converted and the halves exchanged: a full 64-bit big-endian conversion.
    unsigned int high = static_cast<unsigned int>(value >> 32);
    unsigned int low = static_cast<unsigned int>(value & 0xFFFFFFFFull);
    // On a big-endian host htonl(1) is 1, and the value is already in network order.
    if (htonl(1) == 1) return value;
    // Example on a little-endian host: 0x0102030405060708 has low half 0x05060708, which becomes
    // 0x08070605 in the top half. Its high half 0x01020304 becomes 0x04030201 in the bottom half,
    // giving 0x0807060504030201.
    return (static_cast<unsigned long long>(htonl(low)) << 32) | htonl(high);
}

float tlvSwapFloat(float value) {
    // memcpy moves the bits without reading a float through an unsigned int pointer.
    unsigned int bits;
    std::memcpy(&bits, &value, sizeof(bits));
    bits = htonl(bits);
    std::memcpy(&value, &bits, sizeof(bits));
    return value;
}

double tlvSwapDouble(double value) {
    unsigned long long bits;
    std::memcpy(&bits, &value, sizeof(bits));
    bits = tlvSwap64(bits);
    std::memcpy(&value, &bits, sizeof(bits));
    return value;
}

Tlv::Tlv(unsigned char tag, unsigned char type) : mTag(tag), mType(type), mLength(0), mValue(nullptr) {}

Tlv::Tlv(unsigned char tag, unsigned char type, const unsigned char* text)
    : mTag(tag), mType(type), mLength(0), mValue(nullptr) {
    if (text != nullptr) {
        // The copy includes the terminating NUL, so mLength is strlen + 1; a null text leaves the
        // record empty.
        initialize(text, static_cast<unsigned int>(std::strlen(reinterpret_cast<const char*>(text)) + 1));
    }
}

Tlv::Tlv(unsigned char tag, unsigned char type, const std::string& text)
    : mTag(tag), mType(type), mLength(0), mValue(nullptr) {
    // Always allocates: an empty string gives a one-byte value holding only the NUL. Embedded NULs
    // are copied because size() is used rather than strlen.
    mLength = static_cast<unsigned int>(text.size() + 1);
    mValue = new unsigned char[mLength];
    std::memcpy(mValue, text.data(), text.size());
    mValue[text.size()] = 0;
}

Tlv::Tlv(unsigned char tag, unsigned char type, const unsigned char* value, unsigned int length)
    : mTag(tag), mType(type), mLength(0), mValue(nullptr) {
    initialize(value, length);
}

Tlv::Tlv(unsigned char tag, unsigned char type, const Tlv& other)
    : mTag(tag), mType(type), mLength(0), mValue(nullptr) {
    // Copies the other record's value bytes under the new tag and type.
    initialize(other.getValue(), other.getLength());
}

Tlv::~Tlv() {
    delete[] mValue;
    mValue = nullptr;
}

void Tlv::initialize(const void* source, unsigned int length) {
    // The old value is freed first, so initialize may be called on a record that already holds
    // data.
    delete[] mValue;
    mValue = nullptr;
    mLength = 0;
    // A null source or a zero length leaves mValue null and mLength 0.
    if (source == nullptr || length == 0) return;
    mValue = new unsigned char[length];
    std::memcpy(mValue, source, length);
    mLength = length;
}

} // namespace tlv
