// TLV box codec: building, packing and unpacking boxes, typed lookups.
#include "tlv_box.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

#include "platform_files/files.h"
#include "tlv_box_detail.h"

namespace tlv {

using namespace detail;

// A new box has no packed buffer, so the put calls are accepted until pack or unpack installs one.
TlvBox::TlvBox() : mPackedBuffer(nullptr), mPackedBytes(0) {}

TlvBox::~TlvBox() {
    // Frees the packed buffer and every record the box owns.
    freeMem();
}

// Returns the stored record for tag, or nullptr; the record stays owned by the box.
const Tlv* TlvBox::find(unsigned char tag) const {
    auto it = mTlvMap.find(tag);
    return it == mTlvMap.end() ? nullptr : it->second;
}

// Takes ownership of value. Every rejection after the null check deletes it, and on success the
// map holds it until freeMem. mPackedBytes is kept as the running packed size, so the size limit
// is checked one record at a time.
bool TlvBox::putValue(const Tlv* value) {
    if (value == nullptr) {
        printf("Error: an error return happens, line %d, file %s\n", __LINE__, TLV_SRC);
        return false;
    }
    if (mPackedBuffer != nullptr) {
        delete value;
        printf("Error: an error return happens, line %d, file %s\n", __LINE__, TLV_SRC);
        return false;
    }
    if (mTlvMap.count(value->getTag()) != 0) {
        printf("Warning: the duplicated tag id [%d] is found, please check it!\n", value->getTag());
        delete value;
        return false;
    }
    // Computed in 64 bits so that adding one record's stored size cannot wrap past
    // kMaxPackedBytes.
    uint64_t grown = static_cast<uint64_t>(mPackedBytes) + storedRecordBytes(*value);
    if (grown > kMaxPackedBytes) {
        printf("Error: the tlv box would exceed %llu bytes, line %d, file %s\n",
               static_cast<unsigned long long>(kMaxPackedBytes), __LINE__, TLV_SRC);
        delete value;
        return false;
    }
    mTlvMap.emplace(value->getTag(), value);
    mPackedBytes = static_cast<unsigned int>(grown);
    return true;
}

// The value is stored after toNetworkOrder; getNumbericalValue applies the same conversion when it
// reads the value back.
template <typename T>
bool TlvBox::putNumbericalValue(unsigned char tag, unsigned char type, T value) {
    if (mPackedBuffer != nullptr) {
        printf("Error: an error return happens, line %d, file %s\n", __LINE__, TLV_SRC);
        return false;
    }
    return putValue(new Tlv(tag, type, toNetworkOrder(value)));
}

bool TlvBox::putSymbolValue(unsigned char tag, unsigned char type, const std::string& value) {
    // Strings of kMaxPackedBytes or more are refused before any record is allocated.
    if (mPackedBuffer != nullptr || value.size() >= kMaxPackedBytes) {
        printf("Error: an error return happens, line %d, file %s\n", __LINE__, TLV_SRC);
        return false;
    }
    return putValue(new Tlv(tag, type, value));
}

bool TlvBox::putBytesValue(unsigned char tag, unsigned char type, const unsigned char* value, unsigned int length) {
    // A null pointer is accepted only with length 0, which gives an empty record.
    if (mPackedBuffer != nullptr || (value == nullptr && length != 0)) {
        printf("Error: an error return happens, line %d, file %s\n", __LINE__, TLV_SRC);
        return false;
    }
    return putValue(new Tlv(tag, type, value, length));
}

bool TlvBox::putTlvValue(unsigned char tag, unsigned char type, const TlvBox* value) {
    // Only a box that has already been packed can be nested; its packed bytes and packed size
    // become the record's value.
    if (mPackedBuffer != nullptr || value == nullptr || value->getPackedBuffer() == nullptr) {
        printf("Error: an error return happens, line %d, file %s\n", __LINE__, TLV_SRC);
        return false;
    }
    return putValue(new Tlv(tag, type, value->getPackedBuffer(), value->getPackedBytes()));
}

bool TlvBox::putStartValue(unsigned char tag, unsigned char type) {
    if (mPackedBuffer != nullptr) {
        printf("Error: an error return happens, line %d, file %s\n", __LINE__, TLV_SRC);
        return false;
    }
    // Records a marker with no value under tag; as with any record, putValue refuses a second use
    // of the same tag.
    return putValue(new Tlv(tag, type));
}

bool TlvBox::putEndValue(unsigned char tag, unsigned char type) {
    if (mPackedBuffer != nullptr) {
        printf("Error: an error return happens, line %d, file %s\n", __LINE__, TLV_SRC);
        return false;
    }
    return putValue(new Tlv(tag, type));
}

// Writes the records in ascending tag order, which is the map's order. Each record is a tag byte
// and a type byte, then, for types above TLV_TYPE_DOUBLE, a byte-swapped 4-byte length that unpack
// reads back with loadBe32, then the value. Start and end markers take two bytes only. Once
// packed, the box refuses further puts.
bool TlvBox::pack() {
    if (mPackedBuffer != nullptr) {
        printf("Error: an error return happens, line %d, file %s\n", __LINE__, TLV_SRC);
        return false;
    }
    // The size is taken from the records themselves, so a count left over from an earlier
    // read never leaves unwritten bytes in the buffer.
    uint64_t total = 0;
    // The total is recounted from the records, so it is independent of whatever mPackedBytes held
    // before.
    for (const auto& entry : mTlvMap) total += storedRecordBytes(*entry.second);
    if (total > kMaxPackedBytes) {
        printf("Error: an error return happens, line %d, file %s\n", __LINE__, TLV_SRC);
        return false;
    }
    // At least one byte is allocated, so an empty box still gets a non-null buffer and counts as
    // packed.
    unsigned char* buffer = new (std::nothrow) unsigned char[total == 0 ? 1 : total];
    if (buffer == nullptr) {
        printf("Error: failed to new the buffer with the specified length, line %d, file %s\n", __LINE__, TLV_SRC);
        // On allocation failure the records are freed as well, so the box is left empty.
        freeMem();
        return false;
    }
    size_t p = 0;
    for (const auto& entry : mTlvMap) {
        const Tlv& record = *entry.second;
        buffer[p++] = record.getTag();
        buffer[p++] = record.getType();
        if (isStartOrEnd(record.getTag(), record.getType())) continue;
        if (record.getType() > TLV_TYPE_DOUBLE) {
            unsigned int word = tlvSwap32(record.getLength());
            std::memcpy(buffer + p, &word, 4);
            p += 4;
        }
        if (record.getLength() != 0) std::memcpy(buffer + p, record.getValue(), record.getLength());
        p += record.getLength();
    }
    mPackedBuffer = buffer;
    // Replaces the running count that putValue kept with the exact number of bytes just written.
    mPackedBytes = static_cast<unsigned int>(total);
    return true;
}

// With no buffer yet, it copies size bytes into a buffer the box owns and decodes them. With a
// buffer already present, it decodes that buffer again, up to the smaller of size and
// mPackedBytes. Decoding stops at the first truncated record and skips records of unsupported
// type, yet the call still returns true.
bool TlvBox::unpack(const unsigned char* buffer, unsigned int size) {
    unsigned int n;
    if (mPackedBuffer == nullptr) {
        if (!mTlvMap.empty()) {
            printf("Error: the tlv box already holds records, line %d, file %s\n", __LINE__, TLV_SRC);
            return false;
        }
        if (buffer == nullptr || size == 0) {
            printf("Error: there is nothing to unpack, line %d, file %s\n", __LINE__, TLV_SRC);
            return false;
        }
        unsigned char* copy = new (std::nothrow) unsigned char[size];
        if (copy == nullptr) {
            printf("Error: failed to new the buffer with the specified length, line %d, file %s\n", __LINE__, TLV_SRC);
            freeMem();
            return false;
        }
        std::memcpy(copy, buffer, size);
        mPackedBuffer = copy;
        n = size;
    } else {
        // The box decodes its own buffer, never more bytes than it holds.
        n = size < mPackedBytes ? size : mPackedBytes;
    }

    const unsigned char* b = mPackedBuffer;
    unsigned int p = 0;
    while (p < n) {
        // Every step needs at least the tag byte and the type byte.
        if (n - p < 2) {
            printf("Error: a record runs past the end of the buffer, line %d, file %s\n", __LINE__, TLV_SRC);
            break;
        }
        unsigned char tag = b[p];
        unsigned char type = b[p + 1];
        const Tlv* record = nullptr;
        if (isStartOrEnd(tag, type)) {
            record = new Tlv(tag, type);
            p += 2;
        } else if (type == TLV_TYPE_START || type > TLV_TYPE_RAW) {
            printf("Error: unsupported data type, line %d, file %s\n", __LINE__, TLV_SRC);
            // An unsupported type has no known length, so only its two header bytes are skipped
            // and decoding resumes at the next byte.
            p += 2;
            continue;
        } else if (type <= TLV_TYPE_DOUBLE) {
            unsigned int width = fixedWidth(type);
            // n - p - 2 cannot wrap here, because the check above guarantees that n - p is at
            // least 2.
            if (n - p - 2 < width) {
                printf("Error: a record runs past the end of the buffer, line %d, file %s\n", __LINE__, TLV_SRC);
                break;
            }
            if (type == TLV_TYPE_BOOL) {
                // A stored bool keeps only its lowest bit.
                unsigned char bit = b[p + 2] & 1;
                record = new Tlv(tag, type, &bit, 1);
            } else {
                record = new Tlv(tag, type, b + p + 2, width);
            }
            p += 2 + width;
        } else {
            // Variable-length types need a 4-byte length after the two header bytes.
            if (n - p - 2 < 4) {
                printf("Error: a record runs past the end of the buffer, line %d, file %s\n", __LINE__, TLV_SRC);
                break;
            }
            unsigned int length = loadBe32(b + p + 2);
            // The length is compared with the bytes that remain instead of being added to p, so a
            // huge length cannot wrap the sum; for example, with n of 20 and p of 4, any length
            // above 10 is rejected.
            if (length > n - p - 6) {
                printf("Error: a record runs past the end of the buffer, line %d, file %s\n", __LINE__, TLV_SRC);
                break;
            }
            record = new Tlv(tag, type, b + p + 6, length);
            p += 6 + length;
        }
        // Records are added past the packed-buffer rule; duplicates are reported and dropped.
        if (mTlvMap.count(tag) != 0) {
            printf("Warning: the duplicated tag id [%d] is found, please check it!\n", tag);
            delete record;
        } else {
            mTlvMap.emplace(tag, record);
        }
    }
    // p ends below n only after one of the breaks above, because every other branch advances p by
    // no more than the bytes that remain.
    if (p != n) printf("Error: buffer size doesn't match, line %d, file %s\n", __LINE__, TLV_SRC);
    // mPackedBytes becomes the number of bytes given for decoding, including any left undecoded
    // after a break.
    mPackedBytes = n;
    return true;
}

void TlvBox::freeMem() {
    // Releasing both the buffer and the records returns the box to its building state, where puts
    // are accepted again.
    delete[] mPackedBuffer;
    mPackedBuffer = nullptr;
    for (auto& entry : mTlvMap) delete entry.second;
    mTlvMap.clear();
}

template <typename T>
bool TlvBox::getNumbericalValue(unsigned char tag, T& value) const {
    const Tlv* record = find(tag);
    if (record == nullptr) {
        printf("Error: the tag = %d is not found, line %d, file %s\n", tag, __LINE__, TLV_SRC);
        return false;
    }
    // Fails when the stored value is shorter than T; a longer value is read from its first
    // sizeof(T) bytes.
    if (record->getLength() < sizeof(T)) {
        printf("Error: the value of the tag = %d is shorter than the requested type, line %d, file %s\n", tag, __LINE__,
               TLV_SRC);
        return false;
    }
    if constexpr (std::is_same<T, bool>::value) {
        // A bool is read from the low bit of the first byte only, which matches how unpack stores
        // it.
        value = (record->getValue()[0] & 1) != 0;
    } else {
        T stored;
        std::memcpy(&stored, record->getValue(), sizeof(T));
        value = toNetworkOrder(stored);
    }
    return true;
}

bool TlvBox::getSymbolValue(unsigned char tag, std::string& value) const {
    const Tlv* record = find(tag);
    if (record == nullptr) {
        printf("Error: the tag = %d is not found, line %d, file %s\n", tag, __LINE__, TLV_SRC);
        return false;
    }
    const char* text = reinterpret_cast<const char*>(record->getValue());
    // Stops at the first zero byte or at the record's length, whichever comes first, so a value
    // without a terminator is still bounded.
    value.assign(text == nullptr ? "" : text, text == nullptr ? 0 : strnlen(text, record->getLength()));
    return true;
}

bool TlvBox::getBytesValue(unsigned char tag, unsigned char* value, unsigned int& length) const {
    const Tlv* record = find(tag);
    // length is both input and output: the caller's capacity on entry and the copied size on
    // success. A value longer than the capacity fails and leaves length unchanged.
    if (record == nullptr || record->getLength() > length) return false;
    if (value == nullptr && record->getLength() != 0) return false;
    length = record->getLength();
    if (length != 0) {
        std::memset(value, 0, length);
        std::memcpy(value, record->getValue(), length);
    }
    return true;
}

bool TlvBox::getTlvValue(unsigned char tag, TlvBox& value) const {
    const Tlv* record = find(tag);
    if (record == nullptr) return false;
    // Decodes the nested box's bytes into value; if value holds no buffer yet, it must also hold
    // no records, as unpack requires.
    return value.unpack(record->getValue(), record->getLength());
}

unsigned char TlvBox::getType(unsigned char tag) const {
    const Tlv* record = find(tag);
    // Returns 0 when the tag is absent.
    return record == nullptr ? 0 : record->getType();
}

int TlvBox::getTagList(std::vector<unsigned char>& list) const {
    // Appends to list without clearing it first, so the returned count includes any entries the
    // list already held.
    for (const auto& entry : mTlvMap) list.push_back(entry.first);
    return static_cast<int>(list.size());
}

unsigned char TlvBox::getTag(const std::string& name) const {
    // Searches the records with tags above TLV_MAX_DATA_TAG and below TLV_TAG_END for a string
    // equal to name, and returns that record's tag minus TLV_NAME_OFFSET; TLV_TAG_END signals that
    // nothing matched.
    for (auto it = mTlvMap.upper_bound(TLV_MAX_DATA_TAG); it != mTlvMap.end() && it->first < TLV_TAG_END; ++it) {
        std::string text;
        if (getSymbolValue(it->first, text) && text == name) {
            return static_cast<unsigned char>(it->first - TLV_NAME_OFFSET);
        }
    }
    printf("Error: The tag name %s is not found, please check the tag name you specify, line %d, file %s\n",
           name.c_str(), __LINE__, TLV_SRC);
    return TLV_TAG_END;
}

// Instantiations exported by the library.
#define TLV_NUMERIC_TYPES(X) \
    X(unsigned char)         \
    X(signed char)           \
    X(unsigned short)        \
    X(short)                 \
    X(unsigned int)          \
    X(int)                   \
    X(unsigned long)         \
    X(long)                  \
    X(float)                 \
    X(double)

// Both templates are instantiated for each listed numeric type; getNumbericalValue is also
// instantiated for bool, while putNumbericalValue is not.
#define TLV_INSTANTIATE_PUT(T) template bool TlvBox::putNumbericalValue<T>(unsigned char, unsigned char, T);
#define TLV_INSTANTIATE_GET(T) template bool TlvBox::getNumbericalValue<T>(unsigned char, T&) const;
TLV_NUMERIC_TYPES(TLV_INSTANTIATE_PUT)
TLV_NUMERIC_TYPES(TLV_INSTANTIATE_GET)
TLV_INSTANTIATE_GET(bool)

} // namespace tlv
