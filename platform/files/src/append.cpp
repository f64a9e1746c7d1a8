// Appending to a file under a lock on the file itself; opening a file to write in place.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "files_internal.h"
#include "platform_files/files.h"

namespace platform_files {

namespace {

// Removes the file this call made at made, only while that name holds the open file fd.
void RemoveMade(const std::string& made, int fd) {
    struct stat own {
    }, now{};
    if (::fstat(fd, &own) == 0 && ::lstat(made.c_str(), &now) == 0 && now.st_dev == own.st_dev &&
        now.st_ino == own.st_ino)
        ::unlink(made.c_str());
}

// The name a chain of links at path ends in (each link's text taken from the link's own folder);
// path itself when it is no link. False with errno set for a chain of more than 40 links or a link
// that cannot be read.
bool LinkedName(const std::string& path, std::string& name) {
    name = path;
    char text[PATH_MAX];
    for (int links = 0; links <= 40; ++links) {
        const ssize_t n = ::readlink(name.c_str(), text, sizeof text);
        if (n < 0) return errno == EINVAL || errno == ENOENT; // no link: the name to create
        if (n == 0 || static_cast<size_t>(n) >= sizeof text) {
            errno = ENAMETOOLONG;
            return false;
        }
        const std::string to(text, static_cast<size_t>(n));
        const size_t slash = name.rfind('/');
        name = to[0] == '/' || slash == std::string::npos ? to : name.substr(0, slash + 1) + to;
    }
    errno = ELOOP;
    return false;
}

// Opens path for appending (creating it when missing: through a dangling link, the file the link
// names, whose name made receives) without waiting on a FIFO or a device, and takes an exclusive
// lock on it; -1 with error otherwise. made is empty unless this call created the file; st describes
// the file once locked. A file removed or replaced at path while the lock was awaited is opened again.
int OpenLockedForAppend(const std::string& path, bool readable, std::string& made, struct stat& st,
                        std::string& error) {
    const int flags = (readable ? O_RDWR : O_WRONLY) | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    for (int tries = 0; tries < 100; ++tries) {
        made.clear();
        int fd = ::open(path.c_str(), flags);
        if (fd < 0 && errno == ENOENT) {
            // O_EXCL does not follow a link: create the file at the end of the chain, as `>>` does.
            std::string name;
            if (!LinkedName(path, name)) {
                error = "cannot open " + path + ": " + std::strerror(errno);
                return -1;
            }
            fd = ::open(name.c_str(), flags | O_CREAT | O_EXCL, 0666);
            if (fd >= 0) made = name;
            if (fd < 0 && errno == EEXIST) continue;
        }
        if (fd < 0) {
            // ENXIO: a FIFO that nothing reads.
            error =
                errno == ENXIO ? path + " is not a regular file" : "cannot open " + path + ": " + std::strerror(errno);
            return -1;
        }
        if (!detail::KeepIfRegular(fd, path, error, &st)) return -1;
        const int lock = detail::WaitForLock(fd);
        if (lock != 0) {
            // A stop that ended the wait leaves a file this call made: another writer holds it.
            error = detail::LockError(path, lock);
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

// Writes size bytes to fd with SIGXFSZ held back from the calling thread, so that a write past the
// file size limit fails with EFBIG whatever the signal's disposition; the signal that write raised
// is then taken (one pending before stays) and the thread's mask put back. Without a file size
// limit no such signal comes: a plain write. False with errno set.
bool WriteHoldingSizeSignal(int fd, const void* data, size_t size) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY) {
        return detail::WriteAll(fd, data, size);
    }
    sigset_t xfsz, old, pending;
    sigemptyset(&xfsz);
    sigaddset(&xfsz, SIGXFSZ);
    sigemptyset(&pending);
    pthread_sigmask(SIG_BLOCK, &xfsz, &old);
    // Only a signal the thread already held back can be pending here.
    const bool wasPending =
        sigismember(&old, SIGXFSZ) == 1 && sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1;
    const bool ok = detail::WriteAll(fd, data, size);
    const int saved = errno;
    if (!ok && !wasPending) {
        const timespec now{0, 0};
        while (sigtimedwait(&xfsz, nullptr, &now) < 0 && errno == EINTR) {}
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return ok;
}

} // namespace

bool AppendToFile(const std::string& path, const void* data, size_t size, std::string& error, const AppendCheck& check,
                  const AppendDone& done) {
    if (path.empty() || path.find('\0') != std::string::npos) {
        error = "empty or malformed path";
        return false;
    }
    const StopDeferral deferral; // a stop waits until the append is whole or cut back
    std::string made;
    struct stat st {};
    const int fd = OpenLockedForAppend(path, static_cast<bool>(check), made, st, error);
    if (fd < 0) return false;
    uint64_t base = static_cast<uint64_t>(st.st_size);
    if (check) {
        uint64_t keep = base;
        std::string reason;
        if (!check(fd, st, keep, reason)) {
            error = "cannot append to " + path + ": " + reason;
            if (!made.empty() && base == 0) RemoveMade(made, fd);
            ::close(fd);
            return false;
        }
        if (keep < base) {
            if (::ftruncate(fd, static_cast<off_t>(keep)) != 0) {
                error = "cannot cut " + path + " back to " + std::to_string(keep) + " bytes: " + std::strerror(errno);
                ::close(fd);
                return false;
            }
            base = keep;
        }
    }
    const bool ok = WriteHoldingSizeSignal(fd, data, size);
    if (!ok) {
        const int saved = errno;
        // Nothing half written stays: the file goes back to its size before this write, or away
        // when this call made it and nothing else was appended first (under the lock: no other append
        // is lost with it).
        if (!made.empty() && base == 0) {
            RemoveMade(made, fd);
        } else {
            const int cut = ::ftruncate(fd, static_cast<off_t>(base));
            (void)cut;
        }
        error = "cannot append to " + path + ": " + std::strerror(saved);
    }
    struct stat after {};
    if (done && ::fstat(fd, &after) == 0 && after.st_nlink > 0) done(ok, after);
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
