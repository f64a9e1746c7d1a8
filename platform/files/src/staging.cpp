// Fresh files and folders beside a target, their permissions and extended attributes, and their
// removal.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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

constexpr char kAccessAcl[] = "system.posix_acl_access";

// What fetch(buffer, size) reads (listxattr / getxattr), the size asked first; false with errno set.
template <typename Fetch>
bool ReadSized(std::vector<char>& out, Fetch fetch) {
    for (int tries = 0; tries < 4; ++tries) {
        const ssize_t size = fetch(nullptr, 0);
        if (size < 0) return false;
        out.resize(static_cast<size_t>(size) + 1);
        const ssize_t got = fetch(out.data(), out.size());
        if (got >= 0) {
            out.resize(static_cast<size_t>(got));
            return true;
        }
        if (errno != ERANGE) return false; // else it grew meanwhile
    }
    return false;
}

// Gives fd the extended attributes of the file at oldPath (following a link, as the writers do):
// its access ACL and the others the process may set. A file capability is not passed on (a write
// in place drops it too). A fresh file that inherited an access ACL from its folder's default ACL
// loses it when the old file has none. Where there are no extended attributes, nothing changes.
void TakeAttributes(int fd, const std::string& oldPath) {
    const char* path = oldPath.c_str();
    std::vector<char> names, value;
    const auto take = [&](const char* name) {
        if (!ReadSized(value, [&](char* b, size_t n) { return ::getxattr(path, name, b, n); })) return false;
        // One the process may not set (trusted.*, security.*) stays behind.
        const int set = ::fsetxattr(fd, name, value.data(), value.size(), 0);
        (void)set;
        return true;
    };
    if (ReadSized(names, [&](char* b, size_t n) { return ::listxattr(path, b, n); })) {
        for (size_t at = 0; at < names.size(); at += std::strlen(&names[at]) + 1) {
            const char* name = &names[at];
            if (std::strcmp(name, "security.capability") != 0 && std::strcmp(name, kAccessAcl) != 0) take(name);
        }
    }
    if (!take(kAccessAcl) && errno == ENODATA) {
        const int removed = ::fremovexattr(fd, kAccessAcl);
        (void)removed;
    }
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

std::string StagingInside(const std::string& dir) {
    return (dir.empty() || dir.back() == '/' ? dir : dir + "/") + kSuffix;
}

bool AppendOnly(const std::string& folder, std::string& error) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    const bool appendOnly = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
    ::close(fd);
    if (appendOnly)
        error =
            "cannot write into " + folder + ": the folder is append-only (no name in it may be replaced or removed)";
    return appendOnly;
}

bool TooLongToStage(const std::string& staged, const std::string& path, std::string& error) {
    if (staged.size() < PATH_MAX) return false;
    error = "cannot write " + path + ": " + std::strerror(ENAMETOOLONG) + " (staged on its way, the path passes " +
            std::to_string(PATH_MAX - 1) + " bytes)";
    return true;
}

int RenameFolderNoReplace(const std::string& from, const std::string& to) {
#if defined(RENAME_NOREPLACE)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
#endif
    // Without it, an empty folder of this run's own takes the name first (mkdir fails where anything
    // stands) and only that one is replaced.
    if (::mkdir(to.c_str(), 0700) != 0) return errno;
    if (::rename(from.c_str(), to.c_str()) == 0) return 0;
    const int err = errno;
    ::rmdir(to.c_str()); // left where another process has put something in it meanwhile
    return err;
}

int CreateFresh(std::string& name, mode_t mode) {
    for (int tries = 0; tries < 100; ++tries) {
        Randomize(name);
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

bool MakeFreshFolder(std::string& name, mode_t mode, int dir) {
    for (int tries = 0; tries < 100; ++tries) {
        Randomize(name);
        if (::mkdirat(dir, name.c_str(), mode) == 0) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

void TakePermissions(int fd, const struct stat& old, const std::string& oldPath) {
    // The owner first: a change of owner may clear mode bits. Where the process may not give the
    // file away, another user's file keeps at least its group (when the process belongs to it).
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
        const int groupOnly = ::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
        (void)groupOnly;
    }
    TakeAttributes(fd, oldPath);
    // Last, as setting an ACL sets the mode too. The file, made with no permission, never stays so:
    // it is still the process's own, or fchown gave it away as root.
    const int mode = ::fchmod(fd, old.st_mode & 0777);
    (void)mode;
}

bool WriteNewFile(const std::string& path, const void* data, size_t size, const struct stat* old,
                  const std::string& oldPath, const std::string& bornIn) {
    int fd = -1;
    if (old == nullptr && !bornIn.empty()) {
        // A plain create in bornIn, moved at once: the file gets what the folder gives such a file.
        std::string made = StagingTemplate(bornIn + "/" + path.substr(path.find_last_of('/') + 1));
        fd = CreateFresh(made, 0666);
        if (fd >= 0 && ::rename(made.c_str(), path.c_str()) != 0) {
            const int saved = errno;
            ::close(fd);
            ::unlink(made.c_str());
            errno = saved;
            return false;
        }
    } else {
        // A file that replaces another has no permission at all until it has the old one's.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, old ? 0 : 0666);
    }
    if (fd < 0) return false;
    if (old != nullptr) TakePermissions(fd, *old, oldPath);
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

namespace {

// Removes the folder name in the folder dir and all it holds, links not followed: 0, or the errno
// of the first failure.
int RemoveTree(int dir, const std::string& name) {
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : errno;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    std::vector<std::string> names;
    while (const struct dirent* e = ::readdir(listing)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    int err = 0;
    for (const std::string& n : names) {
        struct stat st {};
        int failed = 0;
        if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            failed = RemoveTree(fd, n);
        } else if (::unlinkat(fd, n.c_str(), 0) != 0 && errno != ENOENT) {
            failed = errno;
        }
        if (err == 0) err = failed;
    }
    ::closedir(listing);
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && err == 0) err = errno;
    return err;
}

bool SameFolder(const struct stat& st, dev_t dev, ino_t ino) {
    return st.st_dev == dev && st.st_ino == ino;
}

} // namespace

int OpenFolder(const std::string& path, bool& lockable, bool noFollow) {
    const int flags = O_DIRECTORY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0);
    lockable = true;
    const int fd = ::open(path.c_str(), O_RDONLY | flags);
    if (fd >= 0 || (errno != EACCES && errno != EPERM)) return fd;
    lockable = false;
    return ::open(path.c_str(), O_PATH | flags);
}

StagingFolder::~StagingFolder() {
    if (fd_ >= 0) ::close(fd_);
}

bool StagingFolder::Make(std::string& path, mode_t mode) {
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string prefix = path.substr(0, slash == std::string::npos ? 0 : slash + 1);
    std::string name = path.substr(prefix.size());
    bool lockable = false;
    int fd = OpenFolder(folder, lockable);
    // Held only where another descriptor is to spare for the writes that follow.
    if (fd >= 0) {
        const int spare = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (spare >= 0) ::close(spare);
        if (spare < 0) {
            ::close(fd);
            fd = -1;
        }
    }
    const bool made = fd >= 0 ? MakeFreshFolder(name, mode, fd) : MakeFreshFolder(path, mode);
    struct stat st {};
    if (!made || (fd >= 0 ? ::fstat(fd, &st) : ::stat(folder.c_str(), &st)) != 0) {
        const int err = errno;
        if (made) ::unlinkat(fd >= 0 ? fd : AT_FDCWD, (fd >= 0 ? name : path).c_str(), AT_REMOVEDIR);
        if (fd >= 0) ::close(fd);
        errno = err;
        return false;
    }
    if (fd >= 0) path = prefix + name;
    path_ = path;
    parent_ = folder;
    name_ = path.substr(prefix.size());
    fd_ = fd;
    lockable_ = lockable;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return true;
}

bool StagingFolder::At(const std::string& path) const {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && SameFolder(st, dev_, ino_);
}

bool StagingFolder::Adopt(int fd, bool lockable) {
    struct stat st {};
    if (fd_ >= 0 || path_.empty() || ::fstat(fd, &st) != 0 || !SameFolder(st, dev_, ino_)) return false;
    fd_ = fd;
    lockable_ = lockable;
    return true;
}

void StagingFolder::Remove(const std::vector<std::string>& files, const std::vector<std::string>& folders) const {
    if (path_.empty()) return;
    if (fd_ < 0) {
        RemoveStaging(path_, files, folders);
        return;
    }
    // Each path under the fresh folder, as named from its folder's descriptor.
    const std::string inside = path_ + "/";
    const auto from = [&](const std::string& p) {
        return p.compare(0, inside.size(), inside) == 0 ? name_ + "/" + p.substr(inside.size()) : std::string();
    };
    for (const std::string& f : files) {
        const std::string at = from(f);
        if (!at.empty()) ::unlinkat(fd_, at.c_str(), 0);
    }
    std::vector<std::string> deepestFirst = folders;
    std::sort(deepestFirst.begin(), deepestFirst.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& f : deepestFirst) {
        const std::string at = from(f);
        if (!at.empty()) ::unlinkat(fd_, at.c_str(), AT_REMOVEDIR);
    }
    if (::unlinkat(fd_, name_.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return;
    const int err = errno == ENOTEMPTY || errno == EEXIST ? RemoveTree(fd_, name_) : errno;
    if (err != 0) std::fprintf(stderr, "platform_files: could not remove %s: %s\n", path_.c_str(), std::strerror(err));
}

} // namespace detail
} // namespace platform_files
