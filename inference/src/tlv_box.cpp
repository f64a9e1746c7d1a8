#include "tlv_box.h"

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#define TLV_SRC __FILE_NAME__

namespace tlv {

const char* const TLV_DEFAULT_CIPHER_TEXT = "5f2b9c0e7a14d6e38b0f92c4a1d7e65b3c08f9a2";

namespace {

// Largest packed-bytes count that still leaves room for the length word in 32 bits.
constexpr uint64_t kMaxPackedBytes = 0xFFFFFFFFull - 4;
// Longest line of a text field list, without its line end.
constexpr size_t kMaxLineLength = 1023;
// Largest raw value the field table prints.
constexpr unsigned int kMaxPrintedBytes = 1024;

bool isStartOrEnd(unsigned char tag, unsigned char type) {
    return (tag == TLV_TAG_START && type == TLV_TYPE_START) || (tag == TLV_TAG_END && type == TLV_TYPE_END);
}

uint64_t storedRecordBytes(const Tlv& record) {
    if (isStartOrEnd(record.getTag(), record.getType())) return 2;
    return 2ull + record.getLength() + (record.getType() > TLV_TYPE_DOUBLE ? 4 : 0);
}

unsigned int fixedWidth(unsigned char type) {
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

const char* typeName(unsigned char type) {
    static const char* const names[] = {"",      "bool",   "uint8", "int8",  "uint16", "int16",  "uint32",
                                        "int32", "uint64", "int64", "float", "double", "string", ""};
    return type < sizeof(names) / sizeof(names[0]) ? names[type] : "";
}

unsigned int loadBe32(const unsigned char* bytes) {
    unsigned int word;
    std::memcpy(&word, bytes, sizeof(word));
    return tlvSwap32(word);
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

bool isCipherText(const std::string& text) {
    if (text.size() != 40) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Reads one line without its line end. 1: a line, 0: end of input, -1: line too long, -2: read error.
int readListLine(FILE* file, std::string& line) {
    line.clear();
    int c;
    bool any = false;
    while ((c = std::fgetc(file)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (line.size() >= kMaxLineLength) return -1;
        line.push_back(static_cast<char>(c));
    }
    if (std::ferror(file)) return -2;
    return any ? 1 : 0;
}

std::vector<std::string> splitWords(const std::string& line, size_t count) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size() && words.size() < count) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    words.resize(count);
    return words;
}

long wordToLong(const std::string& word) {
    return std::strtol(word.c_str(), nullptr, 10);
}

long long wordToLongLong(const std::string& word) {
    return std::strtoll(word.c_str(), nullptr, 10);
}

float doubleToFloat(double value) {
    if (std::isfinite(value) && std::fabs(value) > FLT_MAX) return value > 0 ? HUGE_VALF : -HUGE_VALF;
    return static_cast<float>(value);
}

} // namespace

TlvBox::TlvBox() : mPackedBuffer(nullptr), mPackedBytes(0) {}

TlvBox::~TlvBox() {
    freeMem();
}

const Tlv* TlvBox::find(unsigned char tag) const {
    auto it = mTlvMap.find(tag);
    return it == mTlvMap.end() ? nullptr : it->second;
}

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

template <typename T>
bool TlvBox::putNumbericalValue(unsigned char tag, unsigned char type, T value) {
    if (mPackedBuffer != nullptr) {
        printf("Error: an error return happens, line %d, file %s\n", __LINE__, TLV_SRC);
        return false;
    }
    return putValue(new Tlv(tag, type, toNetworkOrder(value)));
}

bool TlvBox::putSymbolValue(unsigned char tag, unsigned char type, const std::string& value) {
    if (mPackedBuffer != nullptr || value.size() >= kMaxPackedBytes) {
        printf("Error: an error return happens, line %d, file %s\n", __LINE__, TLV_SRC);
        return false;
    }
    return putValue(new Tlv(tag, type, value));
}

bool TlvBox::putBytesValue(unsigned char tag, unsigned char type, const unsigned char* value, unsigned int length) {
    if (mPackedBuffer != nullptr || (value == nullptr && length != 0)) {
        printf("Error: an error return happens, line %d, file %s\n", __LINE__, TLV_SRC);
        return false;
    }
    return putValue(new Tlv(tag, type, value, length));
}

bool TlvBox::putTlvValue(unsigned char tag, unsigned char type, const TlvBox* value) {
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
    return putValue(new Tlv(tag, type));
}

bool TlvBox::putEndValue(unsigned char tag, unsigned char type) {
    if (mPackedBuffer != nullptr) {
        printf("Error: an error return happens, line %d, file %s\n", __LINE__, TLV_SRC);
        return false;
    }
    return putValue(new Tlv(tag, type));
}

bool TlvBox::pack() {
    if (mPackedBuffer != nullptr) {
        printf("Error: an error return happens, line %d, file %s\n", __LINE__, TLV_SRC);
        return false;
    }
    // The size is taken from the records themselves, so a count left over from an earlier
    // read never leaves unwritten bytes in the buffer.
    uint64_t total = 0;
    for (const auto& entry : mTlvMap) total += storedRecordBytes(*entry.second);
    if (total > kMaxPackedBytes) {
        printf("Error: an error return happens, line %d, file %s\n", __LINE__, TLV_SRC);
        return false;
    }
    unsigned char* buffer = new (std::nothrow) unsigned char[total == 0 ? 1 : total];
    if (buffer == nullptr) {
        printf("Error: failed to new the buffer with the specified length, line %d, file %s\n", __LINE__, TLV_SRC);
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
    mPackedBytes = static_cast<unsigned int>(total);
    return true;
}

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
            p += 2;
            continue;
        } else if (type <= TLV_TYPE_DOUBLE) {
            unsigned int width = fixedWidth(type);
            if (n - p - 2 < width) {
                printf("Error: a record runs past the end of the buffer, line %d, file %s\n", __LINE__, TLV_SRC);
                break;
            }
            if (type == TLV_TYPE_BOOL) {
                unsigned char bit = b[p + 2] & 1;
                record = new Tlv(tag, type, &bit, 1);
            } else {
                record = new Tlv(tag, type, b + p + 2, width);
            }
            p += 2 + width;
        } else {
            if (n - p - 2 < 4) {
                printf("Error: a record runs past the end of the buffer, line %d, file %s\n", __LINE__, TLV_SRC);
                break;
            }
            unsigned int length = loadBe32(b + p + 2);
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
    if (p != n) printf("Error: buffer size doesn't match, line %d, file %s\n", __LINE__, TLV_SRC);
    mPackedBytes = n;
    return true;
}

bool TlvBox::write(const std::string& path) {
    if (mPackedBuffer == nullptr) {
        printf(
            "Error: the packed buffer cannot be null when writing"
            "please pack the tlv box first, line %d, file %s\n",
            __LINE__, TLV_SRC);
        return false;
    }
    FILE* file = std::fopen(path.c_str(), "ab");
    if (file == nullptr) {
        printf("Error: failed to open file, line %d, file %s\n", __LINE__, TLV_SRC);
        return false;
    }
    unsigned int word = tlvSwap32(mPackedBytes);
    bool ok = std::fwrite(&word, 4, 1, file) == 1;
    if (ok && mPackedBytes != 0) ok = std::fwrite(mPackedBuffer, 1, mPackedBytes, file) == mPackedBytes;
    ok = (std::fclose(file) == 0) && ok;
    if (!ok) printf("Error: failed to write file %s, line %d, file %s\n", path.c_str(), __LINE__, TLV_SRC);
    return ok;
}

bool TlvBox::read(const std::string& path) {
    if (mPackedBuffer != nullptr) {
        printf("Error: the packed buffer must be null when reading, line %d, file %s\n", __LINE__, TLV_SRC);
        return false;
    }
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        printf("Error: failed to open file, line %d, file %s\n", __LINE__, TLV_SRC);
        return false;
    }
    bool ok = readStream(file, true);
    std::fclose(file);
    return ok;
}

bool TlvBox::read(FILE* file) {
    if (mPackedBuffer != nullptr) {
        printf("Error: the packed buffer must be null when reading, line %d, file %s\n", __LINE__, TLV_SRC);
        return false;
    }
    if (file == nullptr) {
        printf("Error: error file handler, line %d, file %s\n", __LINE__, TLV_SRC);
        return false;
    }
    return readStream(file, false);
}

bool TlvBox::readStream(FILE* file, bool fromPath) {
    unsigned char head[6];
    if (std::fread(head, 1, 4, file) != 4) {
        printf("Error: an invalid tlv box is found, line %d, file %s\n", __LINE__, TLV_SRC);
        return false;
    }
    mPackedBytes = loadBe32(head);
    if (mPackedBytes < 2 || mPackedBytes > kMaxPackedBytes || std::fread(head + 4, 1, 2, file) != 2 || head[4] != 0 ||
        head[5] != 0) {
        printf("Error: an invalid tlv box is found, line %d, file %s\n", __LINE__, TLV_SRC);
        return false;
    }
    const unsigned int n = mPackedBytes;
    // A seekable source must still hold the rest of the box.
    long here = std::ftell(file);
    if (here >= 0 && std::fseek(file, 0, SEEK_END) == 0) {
        long end = std::ftell(file);
        std::fseek(file, here, SEEK_SET);
        if (end >= here && static_cast<uint64_t>(end - here) < n - 2ull) {
            printf("Error: the tlv box is truncated, line %d, file %s\n", __LINE__, TLV_SRC);
            return false;
        }
    }
    unsigned char* buffer = new (std::nothrow) unsigned char[n];
    if (buffer == nullptr) {
        if (fromPath) {
            printf("Error: failed to new the buffer with the specified lengthg, line %d, file %s\n", __LINE__, TLV_SRC);
        } else {
            printf("Error: failed to new the buffer with the specified length, line %d, file %s\n", __LINE__, TLV_SRC);
        }
        freeMem();
        return false;
    }
    buffer[0] = 0;
    buffer[1] = 0;
    if (std::fread(buffer + 2, 1, n - 2, file) != n - 2) {
        printf("Error: the tlv box is truncated, line %d, file %s\n", __LINE__, TLV_SRC);
        delete[] buffer;
        return false;
    }
    mPackedBuffer = buffer;
    if (!fromPath) printf("TlvBox::read(FILE* file): the size of tlvbox is: mPackedBytes =  = %d bytes\n", n);
    return true;
}

bool TlvBox::read(const void* buffer) {
    return read(buffer, TLV_UNKNOWN_LENGTH);
}

bool TlvBox::read(const void* buffer, size_t available) {
    if (mPackedBuffer != nullptr) {
        printf("Error: the packed buffer must be null when reading, line %d, file %s\n", __LINE__, TLV_SRC);
        return false;
    }
    if (buffer == nullptr) {
        printf("Error: input buffer is nullptr, line %d, file %s\n", __LINE__, TLV_SRC);
        return false;
    }
    const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
    if (available < 6) {
        printf("Error: an invalid tlv box is found, line %d, file %s\n", __LINE__, TLV_SRC);
        return false;
    }
    mPackedBytes = loadBe32(bytes);
    if (mPackedBytes < 2 || mPackedBytes > kMaxPackedBytes || bytes[4] != 0 || bytes[5] != 0) {
        printf("Error: an invalid tlv box is found, line %d, file %s\n", __LINE__, TLV_SRC);
        return false;
    }
    if (mPackedBytes > available - 4) {
        printf("Error: the tlv box is truncated, line %d, file %s\n", __LINE__, TLV_SRC);
        return false;
    }
    unsigned char* copy = new (std::nothrow) unsigned char[mPackedBytes];
    if (copy == nullptr) {
        printf("Error: failed to allocate the buffer with the specified length, line %d, file %s\n", __LINE__, TLV_SRC);
        freeMem();
        return false;
    }
    std::memcpy(copy, bytes + 4, mPackedBytes);
    mPackedBuffer = copy;
    return true;
}

void TlvBox::freeMem() {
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
    if (record->getLength() < sizeof(T)) {
        printf("Error: the value of the tag = %d is shorter than the requested type, line %d, file %s\n", tag, __LINE__,
               TLV_SRC);
        return false;
    }
    if constexpr (std::is_same<T, bool>::value) {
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
    value.assign(text == nullptr ? "" : text, text == nullptr ? 0 : strnlen(text, record->getLength()));
    return true;
}

bool TlvBox::getBytesValue(unsigned char tag, unsigned char* value, unsigned int& length) const {
    const Tlv* record = find(tag);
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
    return value.unpack(record->getValue(), record->getLength());
}

unsigned char TlvBox::getType(unsigned char tag) const {
    const Tlv* record = find(tag);
    return record == nullptr ? 0 : record->getType();
}

int TlvBox::getTagList(std::vector<unsigned char>& list) const {
    for (const auto& entry : mTlvMap) list.push_back(entry.first);
    return static_cast<int>(list.size());
}

unsigned char TlvBox::getTag(const std::string& name) const {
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

bool TlvBox::createOutputMap(std::map<std::string, std::string>& outputs) const {
    for (const auto& entry : mTlvMap) {
        unsigned char tag = entry.first;
        if (tag < 1 || tag >= TLV_MAX_DATA_TAG) continue;
        if (entry.second->getType() != TLV_TYPE_STRING) printf("Error for %s, %d\n", TLV_SRC, __LINE__);
        std::string value;
        std::string name;
        if (!getSymbolValue(tag, value) || !getSymbolValue(static_cast<unsigned char>(tag + TLV_NAME_OFFSET), name)) {
            printf("failed to get the value of the tag 0x%X\n", tag);
            return false;
        }
        outputs.emplace(name, value);
    }
    return true;
}

bool TlvBox::printValue() const {
    printf("All fields list as below for your reference: \n");
    printf("tagId\t\ttype\t\tvalue\t\t\t\tname\n");
    for (const auto& entry : mTlvMap) {
        unsigned char tag = entry.first;
        if (tag < 1 || tag > TLV_MAX_DATA_TAG) continue;
        unsigned char type = entry.second->getType();
        std::string name;
        getSymbolValue(static_cast<unsigned char>(tag + TLV_NAME_OFFSET), name);
        bool ok = true;
        // A number of the record's own width in the integer column.
        auto integer = [&](auto v) {
            ok = getNumbericalValue(tag, v);
            if (ok) printf("%d\t\t%s\t\t%d\t\t\t\t%s\n", tag, typeName(type), static_cast<int>(v), name.c_str());
        };
        switch (type) {
            case TLV_TYPE_BOOL:
                integer(false);
                break;
            case TLV_TYPE_UINT8:
                integer(static_cast<unsigned char>(0));
                break;
            case TLV_TYPE_INT8:
                integer(static_cast<signed char>(0));
                break;
            case TLV_TYPE_UINT16:
                integer(static_cast<unsigned short>(0));
                break;
            case TLV_TYPE_INT16:
                integer(static_cast<short>(0));
                break;
            case TLV_TYPE_UINT32:
            case TLV_TYPE_INT32:
                integer(0);
                break;
            case TLV_TYPE_UINT64:
            case TLV_TYPE_INT64: {
                long v = 0;
                ok = getNumbericalValue(tag, v);
                if (ok)
                    printf("%d\t\t%s\t\t%lld\t\t\t%s\n", tag, typeName(type), static_cast<long long>(v), name.c_str());
                break;
            }
            case TLV_TYPE_FLOAT: {
                float v = 0;
                ok = getNumbericalValue(tag, v);
                if (ok) printf("%d\t\t%s\t\t%f\t\t\t%s\n", tag, typeName(type), v, name.c_str());
                break;
            }
            case TLV_TYPE_DOUBLE: {
                double v = 0;
                ok = getNumbericalValue(tag, v);
                if (ok) printf("%d\t\t%s\t\t%lf\t\t\t%s\n", tag, typeName(type), v, name.c_str());
                break;
            }
            case TLV_TYPE_STRING: {
                std::string v;
                ok = getSymbolValue(tag, v);
                if (ok) printf("%d\t\t%s\t\t%s\t\t\t%s\n", tag, typeName(type), v.c_str(), name.c_str());
                break;
            }
            case TLV_TYPE_BYTES: {
                unsigned char bytes[kMaxPrintedBytes];
                unsigned int length = kMaxPrintedBytes;
                ok = getBytesValue(tag, bytes, length);
                if (ok) {
                    printf("%d\t\t%s\t\t", tag, typeName(type));
                    for (unsigned int i = 0; i < length; ++i) printf("%c\n", bytes[i]);
                    printf("\t\t\t\t%s\n", name.c_str());
                }
                break;
            }
            default:
                printf("Error: unsupported data type, line %d, file %s\n", __LINE__, TLV_SRC);
                break;
        }
        if (!ok) {
            printf("failed to get the value of the tag 0x%X\n", tag);
            return false;
        }
    }
    return true;
}

bool TlvBox::parse(const char* path) {
    printf("parse the input file %s...\n", path == nullptr ? "(null)" : path);
    FILE* file = path == nullptr ? nullptr : std::fopen(path, "r");
    if (file == nullptr) {
        printf("Error: failed to open the input file: %s, line %d, file %s\n", path == nullptr ? "(null)" : path,
               __LINE__, TLV_SRC);
        return false;
    }
    if (!putStartValue(TLV_TAG_START, TLV_TYPE_START)) {
        std::fclose(file);
        return false;
    }
    std::string line;
    int lineNumber = 0;
    for (;;) {
        int got = readListLine(file, line);
        if (got == 0) break;
        ++lineNumber;
        if (got == -1) {
            printf("Error: line %d of %s is longer than %d characters, line %d, file %s\n", lineNumber, path,
                   static_cast<int>(kMaxLineLength), __LINE__, TLV_SRC);
            std::fclose(file);
            return false;
        }
        if (got == -2) {
            printf("Error: failed to read the input file: %s, line %d, file %s\n", path, __LINE__, TLV_SRC);
            std::fclose(file);
            return false;
        }
        std::vector<std::string> words = splitWords(line, 4);
        if (words[0].empty()) continue; // blank line

        // The tag must be a whole number in 1..100 before it becomes a byte.
        const std::string& tagWord = words[0];
        char* end = nullptr;
        errno = 0;
        long tagNumber = std::strtol(tagWord.c_str(), &end, 10);
        if (errno != 0 || end == tagWord.c_str() || *end != '\0' || tagNumber < 1 || tagNumber > TLV_MAX_DATA_TAG) {
            printf(
                "Error: the range of tag id should be [1, %d), please check the value you configure, line %d, "
                "file %s\n",
                TLV_MAX_DATA_TAG, __LINE__, TLV_SRC);
            std::fclose(file);
            return false;
        }
        unsigned char tag = static_cast<unsigned char>(tagNumber);
        const std::string& keyword = words[1];
        const std::string& value = words[2];
        if (keyword == "uint8" || keyword == "bool") {
            putNumbericalValue<unsigned char>(tag, TLV_TYPE_UINT8, static_cast<unsigned char>(wordToLong(value)));
        } else if (keyword == "int8") {
            putNumbericalValue<signed char>(tag, TLV_TYPE_INT8, static_cast<signed char>(wordToLong(value)));
        } else if (keyword == "uint16") {
            putNumbericalValue<unsigned short>(tag, TLV_TYPE_UINT16, static_cast<unsigned short>(wordToLong(value)));
        } else if (keyword == "int16") {
            putNumbericalValue<short>(tag, TLV_TYPE_INT16, static_cast<short>(wordToLong(value)));
        } else if (keyword == "uint32") {
            putNumbericalValue<unsigned int>(tag, TLV_TYPE_UINT32, static_cast<unsigned int>(wordToLong(value)));
        } else if (keyword == "int32") {
            putNumbericalValue<int>(tag, TLV_TYPE_INT32, static_cast<int>(wordToLong(value)));
        } else if (keyword == "uint64") {
            putNumbericalValue<unsigned long>(tag, TLV_TYPE_UINT64, static_cast<unsigned long>(wordToLongLong(value)));
        } else if (keyword == "int64") {
            putNumbericalValue<long>(tag, TLV_TYPE_INT64, static_cast<long>(wordToLongLong(value)));
        } else if (keyword == "float") {
            putNumbericalValue<float>(tag, TLV_TYPE_FLOAT, doubleToFloat(std::strtod(value.c_str(), nullptr)));
        } else if (keyword == "double") {
            putNumbericalValue<double>(tag, TLV_TYPE_DOUBLE, std::strtod(value.c_str(), nullptr));
        } else if (keyword == "string") {
            putSymbolValue(tag, TLV_TYPE_STRING, value);
        } else {
            printf("Error: unsupported data type [%s], line %d, file %s\n", keyword.c_str(), __LINE__, TLV_SRC);
            std::fclose(file);
            return false;
        }
        putSymbolValue(static_cast<unsigned char>(tag + TLV_NAME_OFFSET), TLV_TYPE_STRING, words[3]);
    }
    std::fclose(file);
    putEndValue(TLV_TAG_END, TLV_TYPE_END);
    return true;
}

// ---- free functions ----

bool tlvEncode(const std::string& path, TlvBox& box) {
    if (box.getPackedBytes() == 0) printf("Note: this is an empty tlv box! please create an non-empty box first!\n");
    if (!box.pack()) {
        printf("tlvbox pack failed !\n");
        return false;
    }
    if (!box.write(path)) {
        printf("tlvbox write failed !\n");
        return false;
    }
    return true;
}

bool tlvDecode(const std::string& path, TlvBox& box) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        printf("Error: cann't open file %s \n", path.c_str());
        return false;
    }
    bool ok = tlvDecode(file, box);
    std::fclose(file);
    return ok;
}

bool tlvDecode(FILE* file, TlvBox& box) {
    if (!box.read(file)) return false;
    if (box.unpack(box.getPackedBuffer(), box.getPackedBytes())) {
        printf("unpack box successfully, the total size is %d bytes\n", box.getPackedBytes());
    }
    return true;
}

bool tlvDecode(const void* buffer, TlvBox& box) {
    return tlvDecode(buffer, TLV_UNKNOWN_LENGTH, box);
}

bool tlvDecode(const void* buffer, size_t available, TlvBox& box) {
    if (!box.read(buffer, available)) return false;
    if (box.unpack(box.getPackedBuffer(), box.getPackedBytes())) {
        printf("unpack box successfully, the total size is %d bytes\n", box.getPackedBytes());
    }
    return true;
}

bool writeTlvBox(const std::string& outputPath, const std::string& listPath) {
    if (listPath.empty()) {
        printf("Error: input file is empty, %s:%d\n", TLV_SRC, __LINE__);
        return false;
    }
    if (outputPath.empty()) {
        printf("Error: output file is empty, %s:%d\n", TLV_SRC, __LINE__);
        return false;
    }
    TlvBox box;
    if (!box.parse(listPath.c_str())) {
        printf("Error: the field list %s is not valid, nothing is written, %s:%d\n", listPath.c_str(), TLV_SRC,
               __LINE__);
        return false;
    }
    if (!tlvEncode(outputPath, box)) return false;
    box.printValue();
    return true;
}

bool writeTlvBox(const std::string& outputPath, unsigned char selection) {
    return writeTlvBox(outputPath, selection, TLV_DEFAULT_CIPHER_TEXT);
}

bool writeTlvBox(const std::string& outputPath, unsigned char selection, const std::string& cipherText) {
    if (outputPath.empty()) {
        printf("Error: output file is empty, %s:%d\n", TLV_SRC, __LINE__);
        return false;
    }
    TlvBox box;
    if (!putTlvBoxCipher(box, selection, cipherText)) {
        box.freeMem();
        return false;
    }
    return tlvEncode(outputPath, box);
}

unsigned int readSizeOfTlvBox(const void* buffer) {
    return readSizeOfTlvBox(buffer, TLV_UNKNOWN_LENGTH);
}

unsigned int readSizeOfTlvBox(const void* buffer, size_t available) {
    if (buffer == nullptr) {
        printf("Error: input buffer is nullptr, %s:%d\n", TLV_SRC, __LINE__);
        return 0;
    }
    TlvBox box;
    if (!tlvDecode(buffer, available, box)) return 0;
    return box.getStorageBytes();
}

void readHeader(const void* buffer) {
    readHeader(buffer, TLV_UNKNOWN_LENGTH);
}

void readHeader(const void* buffer, size_t available) {
    TlvBox box;
    if (buffer == nullptr || !tlvDecode(buffer, available, box)) {
        printf(
            "Error: the input model is not a valid marlin model file or it has been demaged after converting, "
            "%s:%d\n",
            TLV_SRC, __LINE__);
        return;
    }
    box.printValue();
}

bool readHeaderAsMap(const void* buffer, std::map<std::string, std::string>& outputs) {
    return readHeaderAsMap(buffer, TLV_UNKNOWN_LENGTH, outputs);
}

bool readHeaderAsMap(const void* buffer, size_t available, std::map<std::string, std::string>& outputs) {
    TlvBox box;
    if (buffer == nullptr || !tlvDecode(buffer, available, box)) {
        printf(
            "Error: the input model is not a valid marlin model file or it has been demaged after converting, "
            "%s:%d\n",
            TLV_SRC, __LINE__);
        return false;
    }
    return box.createOutputMap(outputs);
}

bool putTlvBoxCipher(TlvBox& box, unsigned char selection) {
    return putTlvBoxCipher(box, selection, TLV_DEFAULT_CIPHER_TEXT);
}

bool putTlvBoxCipher(TlvBox& box, unsigned char selection, const std::string& cipherText) {
    if (box.getPackedBytes() != 0) {
        printf("Note: this is not an empty tlv box! please re-create an empty box then put some values in the box\n");
    }
    if (!box.putStartValue(TLV_TAG_START, TLV_TYPE_START)) {
        printf("Error: an error return happens, line %d, file %s\n", __LINE__, TLV_SRC);
        return false;
    }
    if (selection == 0) {
        printf("Encryption algorithm is ON and the simple encryption algorithm is used\n");
    } else {
        printf("Encryption algorithm is ON and the encryption algorithm is %d\n", selection);
    }
    bool ok;
    if (selection == 0) {
        ok = box.putNumbericalValue<unsigned char>(1, TLV_TYPE_UINT8, 0);
    } else if (selection == 1) {
        if (!isCipherText(cipherText)) {
            printf("Error: the cipher text must be 40 lower-case hexadecimal digits, line %d, file %s\n", __LINE__,
                   TLV_SRC);
            return false;
        }
        ok = box.putNumbericalValue<unsigned char>(1, TLV_TYPE_UINT8, 1) &&
             box.putNumbericalValue<unsigned char>(2, TLV_TYPE_UINT8, 2) &&
             box.putNumbericalValue<unsigned char>(3, TLV_TYPE_UINT8, 2) &&
             box.putNumbericalValue<unsigned char>(4, TLV_TYPE_UINT8, 3) &&
             box.putSymbolValue(5, TLV_TYPE_STRING, cipherText);
    } else {
        printf("Error: unsupported encryption algorithm selection [%d], line %d, file %s\n", selection, __LINE__,
               TLV_SRC);
        return false;
    }
    if (!ok || !box.putEndValue(TLV_TAG_END, TLV_TYPE_END)) {
        printf("Error: an error return happens, line %d, file %s\n", __LINE__, TLV_SRC);
        return false;
    }
    return true;
}

bool printTlvBoxCipher(TlvBox& box) {
    std::vector<unsigned char> tags;
    box.getTagList(tags);
    printf("the unpacked box contains %d tlv objects: \n", static_cast<int>(tags.size()));
    for (size_t i = 0; i < tags.size(); ++i) printf("ii = %d, Tag = 0x%X: \n", static_cast<int>(i), tags[i]);
    printf("get the tlv box for cipher ...\n");
    for (unsigned char tag = 1; tag <= 4; ++tag) {
        unsigned char value = 0;
        if (!box.getNumbericalValue(tag, value)) {
            printf("failed to get the value of the tag 0x%X\n", tag);
            return false;
        }
        printf("get the value of the tag 0x%X sucessfully,  value = %d\n", tag, value);
    }
    std::string text;
    if (!box.getSymbolValue(5, text)) {
        printf("failed to get the value of the tag 0x%X\n", 5);
        return false;
    }
    // The text itself stays out of the output.
    printf("get the value of the tag 0x%X sucessfully,  length = %d\n", 5, static_cast<int>(text.size()));
    return true;
}

template <typename T>
bool readNumberFromTlvBox(const void* buffer, const std::string& name, T& out) {
    return readNumberFromTlvBox(buffer, TLV_UNKNOWN_LENGTH, name, out);
}

template <typename T>
bool readNumberFromTlvBox(const void* buffer, unsigned char tag, T& out) {
    return readNumberFromTlvBox(buffer, TLV_UNKNOWN_LENGTH, tag, out);
}

template <typename T>
bool readNumberFromTlvBox(const void* buffer, size_t available, const std::string& name, T& out) {
    TlvBox box;
    tlvDecode(buffer, available, box);
    unsigned char tag = box.getTag(name);
    if (tag == 0 || tag > TLV_MAX_DATA_TAG) {
        box.printValue();
        box.freeMem();
        return false;
    }
    return readNumberFromTlvBox(buffer, available, tag, out);
}

template <typename T>
bool readNumberFromTlvBox(const void* buffer, size_t available, unsigned char tag, T& out) {
    TlvBox box;
    tlvDecode(buffer, available, box);
    std::vector<unsigned char> tags;
    box.getTagList(tags);
    bool present = false;
    for (unsigned char t : tags) present = present || t == tag;
    if (!present) {
        printf("Error: cann't find the specified tag id %d, please check if it is valid, line %d, file %s\n", tag,
               __LINE__, TLV_SRC);
        box.printValue();
        box.freeMem();
        return false;
    }
    unsigned char type = box.getType(tag);
    if (type < TLV_TYPE_BOOL || type > TLV_TYPE_DOUBLE) {
        printf("Error: unsupported data type is found, line %d, file %s\n", __LINE__, TLV_SRC);
        box.printValue();
        box.freeMem();
        return false;
    }
    bool ok = false;
    // Values narrower than four bytes are taken as the numbers they hold.
    auto narrow = [&](auto v) {
        ok = box.getNumbericalValue(tag, v);
        if (ok) out = static_cast<T>(v);
    };
    switch (type) {
        case TLV_TYPE_BOOL:
            narrow(false);
            break;
        case TLV_TYPE_UINT8:
            narrow(static_cast<unsigned char>(0));
            break;
        case TLV_TYPE_INT8:
            narrow(static_cast<signed char>(0));
            break;
        case TLV_TYPE_UINT16:
            narrow(static_cast<unsigned short>(0));
            break;
        case TLV_TYPE_INT16:
            narrow(static_cast<short>(0));
            break;
        default: {
            // The first four bytes, big-endian, whatever the stored code.
            unsigned int bits = 0;
            ok = box.getNumbericalValue(tag, bits);
            if (ok) std::memcpy(&out, &bits, sizeof(bits));
            break;
        }
    }
    return ok;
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

#define TLV_INSTANTIATE_PUT(T) template bool TlvBox::putNumbericalValue<T>(unsigned char, unsigned char, T);
#define TLV_INSTANTIATE_GET(T) template bool TlvBox::getNumbericalValue<T>(unsigned char, T&) const;
TLV_NUMERIC_TYPES(TLV_INSTANTIATE_PUT)
TLV_NUMERIC_TYPES(TLV_INSTANTIATE_GET)
TLV_INSTANTIATE_GET(bool)

#define TLV_INSTANTIATE_READ(T)                                                         \
    template bool readNumberFromTlvBox<T>(const void*, const std::string&, T&);         \
    template bool readNumberFromTlvBox<T>(const void*, unsigned char, T&);              \
    template bool readNumberFromTlvBox<T>(const void*, size_t, const std::string&, T&); \
    template bool readNumberFromTlvBox<T>(const void*, size_t, unsigned char, T&);
TLV_INSTANTIATE_READ(int)
TLV_INSTANTIATE_READ(float)

} // namespace tlv

bool writeTlvBox(const std::string& outputPath, const std::string& listPath) {
    return tlv::writeTlvBox(outputPath, listPath);
}

bool writeTlvBox(const std::string& outputPath, unsigned char selection) {
    return tlv::writeTlvBox(outputPath, selection);
}

unsigned int readSize(const void* buffer) {
    return tlv::readSizeOfTlvBox(buffer);
}

void readHeader(const void* buffer) {
    tlv::readHeader(buffer);
}

bool readHeaderAsMap(const void* buffer, std::map<std::string, std::string>& outputs) {
    return tlv::readHeaderAsMap(buffer, outputs);
}
