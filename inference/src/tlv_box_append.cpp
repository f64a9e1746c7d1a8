// TLV box writing: a box appended to a file under its lock, after a look at the boxes already there
// (a box cut short at the end cut away, a file of no boxes refused), which this process remembers
// per file so that an append costs the same however long the file.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform_files/files.h"
#include "tlv_box.h"
#include "tlv_box_detail.h"

namespace tlv {

using namespace detail;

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

    // Whether a box header of length n stands at offset (n 0: any box header); its six bytes alone
    // are read.
    bool boxAt(uint64_t offset, uint64_t n) const {
        unsigned char head[6];
        ssize_t got;
        while ((got = ::pread(fd_, head, sizeof head, static_cast<off_t>(offset))) < 0 && errno == EINTR) {}
        return got == static_cast<ssize_t>(sizeof head) && isBoxHeader(head, 6) && (n == 0 || loadBe32(head) == n);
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
// last whole box and the end of the boxes (both 0 for none), and the file's change time then.
struct BoxesSeen {
    uint64_t last = 0;
    uint64_t end = 0;
    struct timespec changed {};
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
// walks a file once. A file as long as when it was seen is taken as seen only when it shows no
// change since (its change time, the last box's length word where it was, a box header at its
// start): another process may have rewritten it in place, or made a new file at its inode. A box
// cut short at the end (a writer stopped mid-append) is cut away, with a note on standard error; a
// file that does not hold boxes is refused.
class BoxAppend {
public:
    BoxAppend(const std::string& path, uint64_t bytes) : path_(path), bytes_(bytes) {}

    bool check(int fd, const struct stat& st, uint64_t& keep, std::string& error) {
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        key_ = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
        SeenFiles& seen = seenFiles();
        BoxesSeen before;
        bool known = false;
        {
            // Forgotten until done() tells what the file holds after this append.
            std::lock_guard<std::mutex> hold(seen.mutex);
            const auto it = seen.files.find(key_);
            if (it != seen.files.end()) {
                before = it->second;
                known = true;
                seen.files.erase(it);
            }
        }
        HeaderReader reader(fd, size);
        BoxesSeen now = before;
        bool walked = false;
        if (known && before.end == size) {
            walked = unchanged(reader, st, before);
        } else if (known && before.end > 0 && before.end < size) {
            std::string ignored;
            uint64_t first = 0, firstEnd = 0;
            walked = walkBoxes(reader, before.last, before.end, first, firstEnd, ignored) && first == before.last &&
                     firstEnd == before.end && walkBoxes(reader, before.end, size, now.last, now.end, ignored);
        }
        if (!walked) {
            now = BoxesSeen();
            if (!walkBoxes(reader, 0, size, now.last, now.end, error)) return false;
        }
        if (now.end < size) {
            std::fprintf(stderr,
                         "Note: %s ends in a TLV box cut short (%llu bytes from byte %llu, a writer stopped "
                         "mid-append): cut away before this box is appended\n",
                         path_.c_str(), static_cast<unsigned long long>(size - now.end),
                         static_cast<unsigned long long>(now.end));
        }
        keep = now.end;
        found_ = now;
        return true;
    }

    // Remembers what the file holds now: the boxes found and, when written, this one after them.
    void done(bool written, const struct stat& st) {
        BoxesSeen now = found_;
        if (written) {
            now.last = found_.end;
            now.end = found_.end + bytes_;
        }
        if (static_cast<uint64_t>(st.st_size) != now.end) return;
        now.changed = st.st_ctim;
        SeenFiles& seen = seenFiles();
        std::lock_guard<std::mutex> hold(seen.mutex);
        if (seen.files.size() >= 64 && seen.files.count(key_) == 0) seen.files.clear();
        seen.files[key_] = now;
    }

private:
    // Whether a file as long as before shows no change since it was seen.
    static bool unchanged(HeaderReader& reader, const struct stat& st, const BoxesSeen& before) {
        if (st.st_ctim.tv_sec != before.changed.tv_sec || st.st_ctim.tv_nsec != before.changed.tv_nsec) return false;
        if (before.end == 0) return true;
        return reader.boxAt(before.last, before.end - before.last - 4) && (before.last == 0 || reader.boxAt(0, 0));
    }

    const std::string& path_;
    uint64_t bytes_;
    std::pair<uint64_t, uint64_t> key_;
    BoxesSeen found_;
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
        ok = platform_files::AppendToFile(
            path, bytes.data(), bytes.size(), error,
            [&append](int fd, const struct stat& st, uint64_t& keep, std::string& reason) {
                return append.check(fd, st, keep, reason);
            },
            [&append](bool written, const struct stat& st) { append.done(written, st); });
    }
    if (!ok) {
        printf("Error: failed to write file %s: %s, line %d, file %s\n", path.c_str(), error.c_str(), __LINE__,
               TLV_SRC);
    }
    return ok;
}

} // namespace tlv
