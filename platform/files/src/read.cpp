// Opening and reading files named from outside.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files_internal.h"
#include "platform_files/files.h"

namespace platform_files {

// Opens read-only and non-blocking, checks the file type and size, then clears O_NONBLOCK so reads
// on the returned descriptor wait as usual. The caller owns the descriptor. Every failure closes
// it and sets error.
int OpenRegularFile(const std::string& path, std::string& error, size_t maxBytes, uint64_t* size) {
    // A NUL inside the string would cut c_str() short, so a different path would be opened than
    // the one named.
    if (path.empty() || path.find('\0') != std::string::npos) {
        error = "empty or malformed path";
        return -1;
    }
    // O_NONBLOCK: opening a FIFO without a writer (or a device) returns at once.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st {};
    // On failure KeepIfRegular closes fd itself and sets error; on success it fills st for the
    // checks below.
    if (!detail::KeepIfRegular(fd, path, error, &st)) return -1;
    // For example, a 4096-byte file with maxBytes 1024 is refused here.
    if (static_cast<uint64_t>(st.st_size) > maxBytes) {
        ::close(fd);
        error = path + " is larger than " + std::to_string(maxBytes) + " bytes";
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    // The size reported is the size at open; ReadAndClose detects a file that changed afterwards.
    if (size != nullptr) *size = static_cast<uint64_t>(st.st_size);
    return fd;
}

std::FILE* OpenRegularStream(const std::string& path, const char* mode, std::string& error, size_t maxBytes,
                             uint64_t* size) {
    const int fd = OpenRegularFile(path, error, maxBytes, size);
    if (fd < 0) return nullptr;
    // On success the stream owns fd; only on failure is it closed here.
    std::FILE* f = ::fdopen(fd, mode);
    if (f == nullptr) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        ::close(fd);
    }
    return f;
}

namespace read_detail {

// Reads until size bytes are in, retrying on EINTR and stopping at end of file or error. For
// example, with size 10, a file grown to 12 bytes gives done 10 and one extra byte, so it returns
// false. A file shrunk to 8 gives done 8 and returns true. fd is always closed.
bool ReadAndClose(int fd, void* buf, size_t size, size_t& done) {
    done = 0;
    char* p = static_cast<char*>(buf);
    bool failed = false;
    while (done < size) {
        const ssize_t got = ::read(fd, p + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        failed = got < 0;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    // The file may have grown under us: one byte more tells. A file that shrank gives what is there.
    ssize_t more = 0;
    if (!failed && done == size) {
        char extra = 0;
        do {
            more = ::read(fd, &extra, 1);
        } while (more < 0 && errno == EINTR);
    }
    ::close(fd);
    return !failed && more == 0;
}

} // namespace read_detail

// stat follows a symbolic link, so a link to a regular file counts.
bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A path that cannot be stat'ed gives false, so this is not the negation of IsRegularFile.
bool ExistsButNotRegular(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

// Both '/' and '\\' count as separators, and trailing and repeated ones are skipped. "a//b/" gives
// "a", "/x" gives "/", and "x" gives ".".
std::string ParentFolder(const std::string& path) {
    auto isSep = [](char c) { return c == '/' || c == '\\'; };
    size_t end = path.size();
    while (end > 1 && isSep(path[end - 1])) --end;
    size_t sep = end;
    while (sep > 0 && !isSep(path[sep - 1])) --sep;
    if (sep == 0) return ".";
    while (sep > 1 && isSep(path[sep - 2])) --sep;
    return sep == 1 ? std::string(1, path[0]) : path.substr(0, sep - 1);
}

} // namespace platform_files
