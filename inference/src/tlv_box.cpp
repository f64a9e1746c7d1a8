// TLV box codec: building, packing, unpacking, reading and writing boxes, typed lookups.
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

namespace {

// Reads a file's box headers through a window of a few kilobytes: a walk reads the length words
// and never more of the boxes' contents than the window holds.
class HeaderReader {
public:
    HeaderReader(int fd, uint64_t size) : fd_(fd), size_(size) {}

    // Points head at the header bytes at offset (up to 6, fewer where the file ends first): how
    // many, or -1 with errno set.
    long headerAt(uint64_t offset, const unsigned char*& head) {
        const uint64_t want = std::min<uint64_t>(6, size_ - offset);
        if (offset < from_ || offset + want > from_ + held_) {
            const size_t len = static_cast<size_t>(std::min<uint64_t>(sizeof window_, size_ - offset));
            ssize_t n;
            while ((n = ::pread(fd_, window_, len, static_cast<off_t>(offset))) < 0 && errno == EINTR) {}
            if (n < 0) return -1;
            from_ = offset;
            held_ = static_cast<size_t>(n);
        }
        head = window_ + (offset - from_);
        return static_cast<long>(std::min<uint64_t>(want, from_ + held_ - offset));
    }

private:
    int fd_;
    uint64_t size_;
    unsigned char window_[4096];
    uint64_t from_ = 0;
    size_t held_ = 0;
};

// Walks the boxes from `from` (where one starts) up to `to` by their length words: last becomes the
// start of the last whole box met (unchanged when none), end where the whole boxes end (to, or the
// start of a box cut short). False with error when a header is not one of a box or a read fails.
bool walkBoxes(HeaderReader& reader, uint64_t from, uint64_t to, uint64_t& last, uint64_t& end, std::string& error) {
    uint64_t at = from;
    while (at < to) {
        const unsigned char* head = nullptr;
        const long have = reader.headerAt(at, head);
        if (have < 0) {
            error = std::string("cannot read it: ") + std::strerror(errno);
            return false;
        }
        const size_t held = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(have), to - at));
        if (held < 4) break; // a length word cut short
        if (!isBoxHeader(head, held)) {
            error = "it does not hold TLV boxes (no box header at byte " + std::to_string(at) + ")";
            return false;
        }
        const uint64_t n = loadBe32(head);
        if (to - at - 4 < n) break; // a box cut short
        last = at;
        at += 4 + n;
    }
    end = at;
    return true;
}

// Where this process last saw each file's boxes end whole, by device and inode: the start of the
// last whole box and the end of the boxes (both 0 for none).
struct BoxesSeen {
    uint64_t last = 0;
    uint64_t end = 0;
    bool operator==(const BoxesSeen& other) const { return last == other.last && end == other.end; }
};
struct SeenFiles {
    std::mutex mutex;
    std::map<std::pair<uint64_t, uint64_t>, BoxesSeen> files;
};
SeenFiles& seenFiles() {
    static SeenFiles* seen = new SeenFiles; // never destroyed: appends may run while the process exits
    return *seen;
}

// One box append's look at its file, under the file's lock. The file's boxes are walked by their
// length words, on from the end this process last saw when the file still reaches it (the last box
// seen must still end there), so an append costs the same however long the file; a fresh process
// walks a file once. A box cut short at the end (a writer stopped mid-append) is cut away, with a
// note on standard error; a file that does not hold boxes is refused.
class BoxAppend {
public:
    BoxAppend(const std::string& path, uint64_t bytes) : path_(path), bytes_(bytes) {}

    bool check(int fd, const struct stat& st, uint64_t& keep, std::string& error) {
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        key_ = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
        SeenFiles& seen = seenFiles();
        BoxesSeen before;
        {
            std::lock_guard<std::mutex> hold(seen.mutex);
            const auto it = seen.files.find(key_);
            if (it != seen.files.end()) before = it->second;
        }
        HeaderReader reader(fd, size);
        BoxesSeen now = before;
        // A file shorter than the end seen, or another one at the same inode, is walked from its start.
        bool walked = before.end > 0 && before.end == size;
        if (before.end > 0 && before.end < size) {
            std::string ignored;
            uint64_t first = 0, firstEnd = 0;
            walked = walkBoxes(reader, before.last, before.end, first, firstEnd, ignored) && first == before.last &&
                     firstEnd == before.end && walkBoxes(reader, before.end, size, now.last, now.end, ignored);
        }
        if (!walked) {
            now = BoxesSeen();
            if (!walkBoxes(reader, 0, size, now.last, now.end, error)) {
                std::lock_guard<std::mutex> hold(seen.mutex);
                seen.files.erase(key_);
                return false;
            }
        }
        if (now.end < size) {
            std::fprintf(stderr,
                         "Note: %s ends in a TLV box cut short (%llu bytes from byte %llu, a writer stopped "
                         "mid-append): cut away before this box is appended\n",
                         path_.c_str(), static_cast<unsigned long long>(size - now.end),
                         static_cast<unsigned long long>(now.end));
        }
        keep = now.end;
        // Recorded as the file will be with this box; failed() puts back what was found.
        found_ = now;
        expected_ = {now.end, now.end + bytes_};
        recorded_ = true;
        std::lock_guard<std::mutex> hold(seen.mutex);
        if (seen.files.size() >= 64 && seen.files.count(key_) == 0) seen.files.clear();
        seen.files[key_] = expected_;
        return true;
    }

    // After a failed write, which cut the file back to the boxes found.
    void failed() {
        if (!recorded_) return;
        SeenFiles& seen = seenFiles();
        std::lock_guard<std::mutex> hold(seen.mutex);
        const auto it = seen.files.find(key_);
        if (it != seen.files.end() && it->second == expected_) it->second = found_;
    }

private:
    const std::string& path_;
    uint64_t bytes_;
    std::pair<uint64_t, uint64_t> key_;
    BoxesSeen found_, expected_;
    bool recorded_ = false;
};

} // namespace

bool TlvBox::write(const std::string& path) {
    if (mPackedBuffer == nullptr) {
        printf(
            "Error: the packed buffer cannot be null when writing"
            "please pack the tlv box first, line %d, file %s\n",
            __LINE__, TLV_SRC);
        return false;
    }
    // The length word and the box, appended under a lock on the file: a failed append leaves the
    // file as it was, appends from other threads and processes never mix, and a box another writer
    // left cut short is cut away first (every box appended is one a reader reaches).
    std::vector<unsigned char> bytes;
    const unsigned int word = tlvSwap32(mPackedBytes);
    const unsigned char* w = reinterpret_cast<const unsigned char*>(&word);
    bytes.reserve(4 + mPackedBytes);
    bytes.insert(bytes.end(), w, w + 4);
    bytes.insert(bytes.end(), mPackedBuffer, mPackedBuffer + mPackedBytes);
    std::string error;
    bool ok = false;
    if (bytes.size() < 6 || !isBoxHeader(bytes.data(), 6)) {
        // No reader takes it, and the file's next append would find no box header there.
        error = "the box does not begin with the start record (tag 0, type 0), which every reader needs";
    } else {
        BoxAppend append(path, bytes.size());
        ok =
            platform_files::AppendToFile(path, bytes.data(), bytes.size(), error,
                                         [&append](int fd, const struct stat& st, uint64_t& keep, std::string& reason) {
                                             return append.check(fd, st, keep, reason);
                                         });
        if (!ok) append.failed();
    }
    if (!ok) {
        printf("Error: failed to write file %s: %s, line %d, file %s\n", path.c_str(), error.c_str(), __LINE__,
               TLV_SRC);
    }
    return ok;
}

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
    if (!isBoxHeader(bytes, 6)) {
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

} // namespace tlv
