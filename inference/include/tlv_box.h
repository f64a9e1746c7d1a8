// TLV box: a length word followed by typed records in ascending tag order, with optional field
// names stored at tag + 100. Readers, writers, printers and the cipher-parameter box.
// The names in this header are part of the library's interface: do not rename them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tlv_buf.h"

namespace tlv {

// Passed as the byte count of a memory source whose length the caller does not know.
constexpr size_t TLV_UNKNOWN_LENGTH = SIZE_MAX;

// The default 40-digit text of tag 5 in a selection-1 cipher-parameter box.
extern const char* const TLV_DEFAULT_CIPHER_TEXT;

class TlvBox {
public:
    TlvBox();
    ~TlvBox();

    TlvBox(const TlvBox&) = delete;
    TlvBox& operator=(const TlvBox&) = delete;

    // Building (each refuses while the box holds a packed buffer).
    bool putValue(const Tlv* value); // takes ownership, also when refused
    template <typename T>
    bool putNumbericalValue(unsigned char tag, unsigned char type, T value);
    bool putSymbolValue(unsigned char tag, unsigned char type, const std::string& value);
    bool putBytesValue(unsigned char tag, unsigned char type, const unsigned char* value, unsigned int length);
    bool putTlvValue(unsigned char tag, unsigned char type, const TlvBox* value);
    bool putStartValue(unsigned char tag, unsigned char type);
    bool putEndValue(unsigned char tag, unsigned char type);

    // Packing, storing and loading.
    bool pack();
    bool unpack(const unsigned char* buffer, unsigned int size);
    bool write(const std::string& path); // appends length word and packed buffer
    bool read(const std::string& path);
    bool read(FILE* file);
    bool read(const void* buffer);                   // memory of unknown length
    bool read(const void* buffer, size_t available); // at most available bytes are read

    unsigned char* getPackedBuffer() const { return mPackedBuffer; }
    unsigned int getPackedBytes() const { return mPackedBytes; }
    unsigned int getStorageBytes() const { return mPackedBytes + 4; }
    void freeMem();

    // Queries.
    template <typename T>
    bool getNumbericalValue(unsigned char tag, T& value) const;
    bool getSymbolValue(unsigned char tag, std::string& value) const;
    bool getBytesValue(unsigned char tag, unsigned char* value, unsigned int& length) const;
    bool getTlvValue(unsigned char tag, TlvBox& value) const;
    unsigned char getType(unsigned char tag) const;
    int getTagList(std::vector<unsigned char>& list) const;
    unsigned char getTag(const std::string& name) const;
    bool createOutputMap(std::map<std::string, std::string>& outputs) const;
    bool printValue() const;
    bool parse(const char* path);

private:
    const Tlv* find(unsigned char tag) const;
    bool readStream(FILE* file, bool fromPath);

    std::map<unsigned char, const Tlv*> mTlvMap;
    unsigned char* mPackedBuffer;
    unsigned int mPackedBytes;
};

bool tlvEncode(const std::string& path, TlvBox& box);
bool tlvDecode(const std::string& path, TlvBox& box);
bool tlvDecode(FILE* file, TlvBox& box);
bool tlvDecode(const void* buffer, TlvBox& box);
bool tlvDecode(const void* buffer, size_t available, TlvBox& box);

// Text field list to a box appended to outputPath. Writes nothing when the list cannot be parsed.
bool writeTlvBox(const std::string& outputPath, const std::string& listPath);
// The cipher-parameter box of the given selection appended to outputPath.
bool writeTlvBox(const std::string& outputPath, unsigned char selection);
bool writeTlvBox(const std::string& outputPath, unsigned char selection, const std::string& cipherText);

// Stored size (N + 4) of the box at buffer, 0 when it is not a valid box.
unsigned int readSizeOfTlvBox(const void* buffer);
unsigned int readSizeOfTlvBox(const void* buffer, size_t available);

void readHeader(const void* buffer);
void readHeader(const void* buffer, size_t available);
bool readHeaderAsMap(const void* buffer, std::map<std::string, std::string>& outputs);
bool readHeaderAsMap(const void* buffer, size_t available, std::map<std::string, std::string>& outputs);

// Cipher-parameter box: selection 0 or 1; cipherText must be 40 lower-case hexadecimal digits.
bool putTlvBoxCipher(TlvBox& box, unsigned char selection);
bool putTlvBoxCipher(TlvBox& box, unsigned char selection, const std::string& cipherText);
bool printTlvBoxCipher(TlvBox& box);

// A named or tagged number (T = int or float) of the box at buffer.
template <typename T>
bool readNumberFromTlvBox(const void* buffer, const std::string& name, T& out);
template <typename T>
bool readNumberFromTlvBox(const void* buffer, unsigned char tag, T& out);
template <typename T>
bool readNumberFromTlvBox(const void* buffer, size_t available, const std::string& name, T& out);
template <typename T>
bool readNumberFromTlvBox(const void* buffer, size_t available, unsigned char tag, T& out);

} // namespace tlv

bool writeTlvBox(const std::string& outputPath, const std::string& listPath);
bool writeTlvBox(const std::string& outputPath, unsigned char selection);
unsigned int readSize(const void* buffer);
void readHeader(const void* buffer);
bool readHeaderAsMap(const void* buffer, std::map<std::string, std::string>& outputs);
