// TLV box functions over files and buffers: encode, decode, headers, the cipher-parameter box and
// named numbers; then the global-scope forms the library exports.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tlv_box.h"
#include "platform_files/files.h"
#include "tlv_box_detail.h"

namespace tlv {

using namespace detail;

const char* const TLV_DEFAULT_CIPHER_TEXT = "5f2b9c0e7a14d6e38b0f92c4a1d7e65b3c08f9a2";

namespace {

// Accepts exactly 40 characters, each a digit or a lower-case letter from a to f. Upper-case hex
// letters are refused, so a text of the right length written in capitals still fails.
bool isCipherText(const std::string& text) {
    if (text.size() != 40) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

} // namespace

// pack() must run before write(), because write() refuses a box whose packed buffer is null. The
// empty-box note reads the packed count before packing, so it reflects the state the caller left.
// It is only a note and does not stop the encode.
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

// The stream is closed here on both outcomes, after the stream form of tlvDecode has decided the
// result.
bool tlvDecode(const std::string& path, TlvBox& box) {
    std::string error;
    FILE* file = platform_files::OpenRegularStream(path, "rb", error, SIZE_MAX);
    if (file == nullptr) {
        printf("Error: cann't open file %s \n", path.c_str());
        return false;
    }
    bool ok = tlvDecode(file, box);
    std::fclose(file);
    return ok;
}

// The result depends on read alone. An unpack failure only skips the success message, so this can
// return true for a box whose records did not unpack.
bool tlvDecode(FILE* file, TlvBox& box) {
    if (!box.read(file)) return false;
    if (box.unpack(box.getPackedBuffer(), box.getPackedBytes())) {
        printf("unpack box successfully, the total size is %d bytes\n", box.getPackedBytes());
    }
    return true;
}

// Forwards with TLV_UNKNOWN_LENGTH as the available byte count, so the read is not bounded by a
// caller-given size.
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

// Both paths are checked before any parsing. A list that does not parse writes nothing to the
// output. The field table is printed only after a successful encode.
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

// If building the cipher box fails, its memory is freed here. Otherwise tlvEncode packs the box
// and appends it to the output.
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

// Returns 0 both for a null buffer and for a failed decode, so 0 doubles as the error value.
// Otherwise it returns the box's storage bytes.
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

// A null buffer and a failed decode draw the same message, and no field table is printed then.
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

// Puts the records in a fixed order: the start record, then the data tags, then the end record.
// Selection 0 stores tag 1 as 0. Selection 1 stores tags 1 to 4 as 1, 2, 2 and 3, and tag 5 as the
// text. Any other selection fails after the start record has already been put. A box that is not
// empty only draws a note, so the new records follow whatever it already holds.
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
        // The cipher text is checked only for selection 1. Selection 0 never looks at it.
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

// Prints the tag list first. It then reads tags 1 to 4 as one-byte values and tag 5 as text,
// returning false at the first one that is missing. Only the text's length is printed.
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

// The decode result is ignored here. A failed decode leaves the box empty, so the name lookup
// yields no tag and the function returns false. A tag that is found is handed to the tag form,
// which decodes the buffer a second time.
template <typename T>
bool readNumberFromTlvBox(const void* buffer, size_t available, const std::string& name, T& out) {
    TlvBox box;
    tlvDecode(buffer, available, box);
    unsigned char tag = box.getTag(name);
    // Tag 0 means the name was not found. Tags above TLV_MAX_DATA_TAG are refused as well.
    if (tag == 0 || tag > TLV_MAX_DATA_TAG) {
        box.printValue();
        box.freeMem();
        return false;
    }
    return readNumberFromTlvBox(buffer, available, tag, out);
}

// Before reading, this checks that the tag is present and that its type lies between bool and
// double. Every failure prints the field table, frees the box and returns false.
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
    // For types of four bytes or wider, the four bytes read are copied into out unchanged, with no
    // numeric conversion. For example, an int32 record read as float gives the float with those
    // bits, not the same number.
    if (!withNarrowType(type, narrow)) {
        // The first four bytes, big-endian, whatever the stored code.
        unsigned int bits = 0;
        ok = box.getNumbericalValue(tag, bits);
        if (ok) std::memcpy(&out, &bits, sizeof(bits));
    }
    return ok;
}

// Instantiations exported by the library.
#define TLV_INSTANTIATE_READ(T)                                                         \
    template bool readNumberFromTlvBox<T>(const void*, const std::string&, T&);         \
    template bool readNumberFromTlvBox<T>(const void*, unsigned char, T&);              \
    template bool readNumberFromTlvBox<T>(const void*, size_t, const std::string&, T&); \
    template bool readNumberFromTlvBox<T>(const void*, size_t, unsigned char, T&);
// Only int and float are instantiated here.
TLV_INSTANTIATE_READ(int)
TLV_INSTANTIATE_READ(float)

} // namespace tlv

// These global-scope forms forward to the tlv namespace. The selection form falls back to the
// default cipher text.
bool writeTlvBox(const std::string& outputPath, const std::string& listPath) {
    return tlv::writeTlvBox(outputPath, listPath);
}

bool writeTlvBox(const std::string& outputPath, unsigned char selection) {
    return tlv::writeTlvBox(outputPath, selection);
}

// readSize is the global-scope name for readSizeOfTlvBox, read without a length bound.
unsigned int readSize(const void* buffer) {
    return tlv::readSizeOfTlvBox(buffer);
}

void readHeader(const void* buffer) {
    tlv::readHeader(buffer);
}

bool readHeaderAsMap(const void* buffer, std::map<std::string, std::string>& outputs) {
    return tlv::readHeaderAsMap(buffer, outputs);
}
