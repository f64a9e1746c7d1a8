// Fresh files and folders beside a target, their permissions, and their removal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "files_internal.h"

namespace platform_files {
namespace detail {

namespace {

constexpr size_t kNameMax = 255;         // the longest name on the file systems in use
constexpr char kSuffix[] = ".tmpXXXXXX"; // what a staged name adds
constexpr size_t kSuffixLength = sizeof(kSuffix) - 1;

// Replaces the trailing X's of name with random letters and digits.
void Randomize(std::string& name) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 random(std::random_device{}() ^ static_cast<uint64_t>(::getpid()) << 32);
    for (size_t k = name.size() - 6; k < name.size(); ++k) name[k] = kChars[random() % (sizeof(kChars) - 1)];
}

} // namespace

bool LookAtTarget(const std::string& path, struct stat& old, bool& replaces, std::string& error) {
    if (path.empty() || path.find('\0') != std::string::npos) {
        error = "empty or malformed path";
        return false;
    }
    replaces = ::stat(path.c_str(), &old) == 0;
    if (replaces && !S_ISREG(old.st_mode)) {
        error = path + " exists and is not a regular file";
        return false;
    }
    return true;
}

bool KeepIfRegular(int fd, const std::string& path, std::string& error, struct stat* st) {
    struct stat own {};
    struct stat& s = st != nullptr ? *st : own;
    if (::fstat(fd, &s) == 0 && S_ISREG(s.st_mode)) return true;
    const int why = S_ISDIR(s.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    error = path + " is not a regular file";
    errno = why;
    return false;
}

bool WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t put = ::write(fd, p, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = EIO;
            return false;
        }
        p += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

std::string StagingTemplate(const std::string& path) {
    std::string base = path;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    const size_t slash = base.find_last_of('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    if (base.size() - start > kNameMax - kSuffixLength) base.resize(start + kNameMax - kSuffixLength);
    return base + kSuffix;
}

int CreateFresh(std::string& name, mode_t mode) {
    for (int tries = 0; tries < 100; ++tries) {
        Randomize(name);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

bool MakeFreshFolder(std::string& name, mode_t mode) {
    for (int tries = 0; tries < 100; ++tries) {
        Randomize(name);
        if (::mkdir(name.c_str(), mode) == 0) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

void TakePermissions(int fd, const struct stat& old) {
    // The owner first: a change of owner may clear mode bits. Where the process may not give the
    // file away, another user's file keeps at least its group (when the process belongs to it).
    // The file was created with no more than the old mode, so a failure here exposes nothing.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
        const int groupOnly = ::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
        (void)groupOnly;
    }
    const int mode = ::fchmod(fd, old.st_mode & 0777);
    (void)mode;
}

bool WriteNewFile(const std::string& path, const void* data, size_t size, const struct stat* old) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, old ? old->st_mode & 0777 : 0666);
    if (fd < 0) return false;
    if (old != nullptr) TakePermissions(fd, *old);
    bool ok = WriteAll(fd, data, size);
    int saved = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        ::unlink(path.c_str());
        errno = saved;
    }
    return ok;
}

void RemoveStaging(const std::string& temp, const std::vector<std::string>& files,
                   const std::vector<std::string>& folders) {
    for (const std::string& f : files) ::unlink(f.c_str());
    std::vector<std::string> deepestFirst = folders;
    std::sort(deepestFirst.begin(), deepestFirst.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& f : deepestFirst) ::rmdir(f.c_str());
    if (::rmdir(temp.c_str()) == 0 || errno == ENOENT) return;
    std::error_code ec;
    std::filesystem::remove_all(temp, ec);
    if (ec) std::fprintf(stderr, "platform_files: could not remove %s: %s\n", temp.c_str(), ec.message().c_str());
}

} // namespace detail
} // namespace platform_files
