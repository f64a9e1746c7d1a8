// TLV box reading: one box from a file named from outside, a stream or a buffer.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "platform_files/files.h"
#include "tlv_box.h"
#include "tlv_box_detail.h"

namespace tlv {

using namespace detail;

// Opens the path with mode "rb" through platform_files::OpenRegularStream and hands the stream to
// readStream marked as coming from a path. The stream is closed here whether or not the box was
// read. A box that already holds a packed buffer is refused first, so an earlier buffer is never
// overwritten.
bool TlvBox::read(const std::string& path) {
    if (mPackedBuffer != nullptr) {
        printf("Error: the packed buffer must be null when reading, line %d, file %s\n", __LINE__, TLV_SRC);
        return false;
    }
    std::string error;
    FILE* file = platform_files::OpenRegularStream(path, "rb", error, SIZE_MAX);
    if (file == nullptr) {
        printf("Error: failed to open file, line %d, file %s\n", __LINE__, TLV_SRC);
        return false;
    }
    bool ok = readStream(file, true);
    std::fclose(file);
    return ok;
}

// The caller keeps the stream: it is not closed or rewound here, and reading starts at its current
// position.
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

// Reads the 4-byte big-endian length and checks it as a header, then reads 2 more bytes and checks
// all 6. mPackedBytes is set from the length before these checks, so it keeps that value even when
// the box is refused.
bool TlvBox::readStream(FILE* file, bool fromPath) {
    unsigned char head[6];
    if (std::fread(head, 1, 4, file) != 4) {
        printf("Error: an invalid tlv box is found, line %d, file %s\n", __LINE__, TLV_SRC);
        return false;
    }
    mPackedBytes = loadBe32(head);
    if (!isBoxHeader(head, 4) || std::fread(head + 4, 1, 2, file) != 2 || !isBoxHeader(head, 6)) {
        printf("Error: an invalid tlv box is found, line %d, file %s\n", __LINE__, TLV_SRC);
        return false;
    }
    const unsigned int n = mPackedBytes;
    // A seekable source must still hold the rest of the box.
    long here = std::ftell(file);
    if (here >= 0 && std::fseek(file, 0, SEEK_END) == 0) {
        long end = std::ftell(file);
        std::fseek(file, here, SEEK_SET);
        // The position is restored before this test, so the reads below start right after the
        // header. Example: a length of 100 needs 98 more bytes, and with 50 left the box is
        // refused before anything is allocated. A source where ftell or fseek fails skips the test
        // and relies on the short-read check below.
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
    // The two header bytes already consumed are stored as zeros at the front. The n - 2 bytes read
    // from the stream follow them, so the buffer holds n bytes in all.
    buffer[0] = 0;
    buffer[1] = 0;
    // On a short read the buffer is freed and mPackedBuffer stays null, so the box can be read
    // again.
    if (std::fread(buffer + 2, 1, n - 2, file) != n - 2) {
        printf("Error: the tlv box is truncated, line %d, file %s\n", __LINE__, TLV_SRC);
        delete[] buffer;
        return false;
    }
    mPackedBuffer = buffer;
    // Only a caller's stream logs the size on success.
    if (!fromPath) printf("TlvBox::read(FILE* file): the size of tlvbox is: mPackedBytes =  = %d bytes\n", n);
    return true;
}

// Passes TLV_UNKNOWN_LENGTH as the available count, so the length checks below compare against
// that constant instead of a real size.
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
    // Six bytes are needed before the header can be checked; once this holds, available - 4 below
    // cannot wrap.
    if (available < 6) {
        printf("Error: an invalid tlv box is found, line %d, file %s\n", __LINE__, TLV_SRC);
        return false;
    }
    mPackedBytes = loadBe32(bytes);
    if (!isBoxHeader(bytes, 6)) {
        printf("Error: an invalid tlv box is found, line %d, file %s\n", __LINE__, TLV_SRC);
        return false;
    }
    // The length counts only the bytes after its own 4. Example: with 10 bytes available, a length
    // of 6 fits and a length of 7 is refused as truncated.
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
    // The copy starts after the length field and includes the two bytes that were checked as
    // header.
    std::memcpy(copy, bytes + 4, mPackedBytes);
    mPackedBuffer = copy;
    return true;
}

} // namespace tlv
