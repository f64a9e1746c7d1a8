// Appending to a file under a lock on the file itself; opening a file to write in place.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files_internal.h"
#include "platform_files/files.h"

namespace platform_files {

namespace {

// Opens path for appending (creating it when missing) without waiting on a FIFO or a device, and
// takes an exclusive lock on it; -1 with error otherwise. created tells whether this call made it.
// A file removed or replaced at path while the lock was awaited is opened again.
int OpenLockedForAppend(const std::string& path, bool& created, std::string& error) {
    for (int tries = 0; tries < 100; ++tries) {
        created = false;
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
            created = fd >= 0;
            if (fd < 0 && errno == EEXIST) continue;
        }
        if (fd < 0) {
            // ENXIO: a FIFO that nothing reads.
            error =
                errno == ENXIO ? path + " is not a regular file" : "cannot open " + path + ": " + std::strerror(errno);
            return -1;
        }
        struct stat st {};
        if (!detail::KeepIfRegular(fd, path, error, &st)) return -1;
        int lock = 0;
        while ((lock = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {}
        if (lock != 0) {
            error = "cannot lock " + path + ": " + std::strerror(errno);
            ::close(fd);
            return -1;
        }
        // The file may have gone from its name while the lock was awaited (a failed append that
        // created it removes it): append to what the name holds now.
        struct stat now {};
        if (::fstat(fd, &st) == 0 && ::stat(path.c_str(), &now) == 0 && st.st_nlink > 0 && now.st_dev == st.st_dev &&
            now.st_ino == st.st_ino) {
            return fd;
        }
        ::close(fd);
    }
    error = "cannot append to " + path + ": it keeps being replaced";
    return -1;
}

} // namespace

bool AppendToFile(const std::string& path, const void* data, size_t size, std::string& error) {
    if (path.empty() || path.find('\0') != std::string::npos) {
        error = "empty or malformed path";
        return false;
    }
    bool created = false;
    const int fd = OpenLockedForAppend(path, created, error);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = "cannot append to " + path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    const bool ok = detail::WriteAll(fd, data, size);
    if (!ok) {
        const int saved = errno;
        // Nothing half written stays: the file goes back to its size before this append, or away
        // when this call made it and nothing else was appended first (under the lock: no other append
        // is lost with it).
        if (created && st.st_size == 0) {
            ::unlink(path.c_str());
        } else {
            const int cut = ::ftruncate(fd, st.st_size);
            (void)cut;
        }
        error = "cannot append to " + path + ": " + std::strerror(saved);
    }
    ::close(fd);
    return ok;
}

int OpenRegularForWriting(const std::string& path, bool truncate, std::string& error, mode_t mode, bool readable) {
    if (path.empty() || path.find('\0') != std::string::npos) {
        error = "empty or malformed path";
        return -1;
    }
    const int fd = ::open(
        path.c_str(),
        (readable ? O_RDWR : O_WRONLY) | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (truncate ? 0 : O_APPEND), mode);
    if (fd < 0) {
        error = errno == ENXIO ? path + " is not a regular file" : "cannot open " + path + ": " + std::strerror(errno);
        return -1;
    }
    if (!detail::KeepIfRegular(fd, path, error)) return -1;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || (truncate && ::ftruncate(fd, 0) != 0)) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

std::FILE* OpenRegularStreamForWriting(const std::string& path, bool truncate, std::string& error, mode_t mode,
                                       bool readable) {
    const int fd = OpenRegularForWriting(path, truncate, error, mode, readable);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, readable ? (truncate ? "w+" : "a+") : (truncate ? "w" : "a"));
    if (f == nullptr) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        ::close(fd);
    }
    return f;
}

} // namespace platform_files
