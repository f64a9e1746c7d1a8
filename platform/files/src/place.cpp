// The calls that take a name: each on one entry, in a folder the run holds a descriptor of.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "files_internal.h"

namespace platform_files {
namespace detail {

namespace {

// Whether at names one entry in a held folder; else errno is EINVAL (or EBADF).
bool OneEntry(const Place& at) {
    if (at.dir < 0) {
        errno = EBADF;
        return false;
    }
    if (at.name.empty() || at.name.find('/') != std::string::npos) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// Reads one batch of the entries of the folder of descriptor fd into buffer and calls each(name,
// type) for each but "." and ".." until it returns false: the bytes read, 0 at the end, or -1 with
// errno set.
template <typename Each>
long ReadEntries(int fd, char* buffer, size_t size, Each each) {
    const long got = ::syscall(SYS_getdents64, fd, buffer, size);
    for (long at = 0; at < got;) {
        // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name
        unsigned short length = 0;
        std::memcpy(&length, buffer + at + 16, sizeof(length));
        const char* name = buffer + at + 19;
        if (length == 0) break;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
            !each(name, static_cast<unsigned char>(buffer[at + 18])))
            break;
        at += length;
    }
    return got;
}

// Whether the folder of descriptor fd holds nothing but "." and "..".
bool Empty(int fd) {
    alignas(8) char buffer[1024]; // room for "." and ".." and one more entry of any name
    bool empty = true;
    const long got = ReadEntries(fd, buffer, sizeof(buffer), [&](const char*, unsigned char) { return empty = false; });
    return got >= 0 && empty;
}

} // namespace

namespace {

// Replaces the trailing X's of name with random letters and digits.
void Randomize(std::string& name) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 random(std::random_device{}() ^ static_cast<uint64_t>(::getpid()) << 32);
    for (size_t k = name.size() - 6; k < name.size(); ++k) name[k] = kChars[random() % (sizeof(kChars) - 1)];
}

} // namespace

int CreateFresh(std::string& name, mode_t mode, int dir) {
    for (int tries = 0; tries < 100; ++tries) {
        Randomize(name);
        const int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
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

int OpenUnnamed(int dir) {
#if defined(O_TMPFILE)
    return ::openat(dir, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
#else
    (void)dir;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

bool ListFolder(int fd, std::vector<std::pair<std::string, unsigned char>>& names) {
    names.clear();
    // A descriptor of its own, read from its start: a listing rewound is empty on some file
    // systems (sshfs).
    const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return false;
    alignas(8) char buffer[8192];
    long got = 0;
    while ((got = ReadEntries(own, buffer, sizeof(buffer), [&](const char* name, unsigned char type) {
                names.emplace_back(name, type);
                return true;
            })) > 0) {}
    const int err = errno;
    ::close(own);
    errno = err;
    return got == 0;
}

std::string Place::Shown() const {
    if (dir < 0 || path.size() <= name.size() + 1) return path;
    const std::string folder = path.substr(0, path.size() - name.size() - 1);
    struct stat held {
    }, named{};
    if (::fstat(dir, &held) != 0) return path;
    if (::stat(folder.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) return path;
    // The folder was renamed (or removed) since: where the descriptor's folder is now.
    const std::string now = PathOf(dir);
    return now.empty() ? path : now + "/" + name;
}

int RenameAt(const Place& from, const Place& to, unsigned int flags) {
    if (!OneEntry(from) || !OneEntry(to)) return -1;
    return ::renameat2(from.dir, from.name.c_str(), to.dir, to.name.c_str(), flags);
}

int LinkAt(const Place& from, const Place& to) {
    if (!OneEntry(from) || !OneEntry(to)) return -1;
    return ::linkat(from.dir, from.name.c_str(), to.dir, to.name.c_str(), 0);
}

int LstatAt(const Place& at, struct stat& st) {
    if (!OneEntry(at)) return -1;
    return ::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
}

int StatAt(const Place& at, struct stat& st) {
    if (!OneEntry(at)) return -1;
    return ::fstatat(at.dir, at.name.c_str(), &st, 0);
}

int UnlinkAt(const Place& at, int flags) {
    if (!OneEntry(at)) return -1;
    return ::unlinkat(at.dir, at.name.c_str(), flags);
}

int MkdirAt(const Place& at, mode_t mode) {
    if (!OneEntry(at)) return -1;
    return ::mkdirat(at.dir, at.name.c_str(), mode);
}

int OpenAt(const Place& at, int flags, mode_t mode) {
    if (!OneEntry(at)) return -1;
    return ::openat(at.dir, at.name.c_str(), flags | O_CLOEXEC, mode);
}

int LinkOpen(int fd, const Place& to) {
    if (!OneEntry(to)) return -1;
    return ::linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(), to.dir, to.name.c_str(),
                    AT_SYMLINK_FOLLOW);
}

int RenameNoReplace(const Place& from, const Place& to, Refused* refused) {
#if defined(RENAME_NOREPLACE)
    if (refused == nullptr || !refused->noReplace) {
        if (RenameAt(from, to, RENAME_NOREPLACE) == 0) return 0;
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
        if (refused != nullptr) refused->noReplace = true;
    }
#else
    (void)refused;
#endif
    struct stat st {};
    if (LstatAt(to, st) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return RenameAt(from, to) == 0 ? 0 : errno;
}

bool LongName(const std::string& name) {
    // UTF-16 units: one per character, two for one past U+FFFF (a four-byte lead); a byte that
    // leads nothing counts as one.
    size_t units = 0;
    for (const char c : name) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
    }
    return units > 236;
}

bool Same(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

bool Holds(const Place& place, const struct stat& st) {
    struct stat now {};
    return LstatAt(place, now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

namespace {

// File systems that may show every file with the mount's one owner and mode: vfat, exfat, NTFS
// (ntfs, ntfs3) and FUSE ones (exfat-fuse, ntfs-3g).
bool MayShowOneOwner(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0x4d44UL:     // vfat
        case 0x2011bab0UL: // exfat
        case 0x5346544eUL: // ntfs
        case 0x7366746eUL: // ntfs3
        case 0x65735546UL: // FUSE
            return true;
        default:
            return false;
    }
}

// Whether the folder of descriptor fd (st describes it), made by this run in the folder parent
// describes, shows as made: the user's, and, made closed, open to no one else; or, where the file
// system shows one owner and mode for all, exactly what its folder shows.
bool ShowsAsMade(int fd, const struct stat& st, const struct stat& parent, bool closed) {
    if (st.st_uid == ::geteuid() && (!closed || (st.st_mode & 077) == 0)) return true;
    return st.st_uid == parent.st_uid && st.st_gid == parent.st_gid &&
           (st.st_mode & 07777) == (parent.st_mode & 07777) && MayShowOneOwner(fd);
}

} // namespace

int OpenMade(const Place& at, const struct stat& parent, struct stat& st, bool closed) {
    int fd = OpenAt(at, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) errno = ESTALE;
        return -1;
    }
    const bool ours = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == parent.st_dev &&
                      ShowsAsMade(fd, st, parent, closed) && Empty(fd);
    if (!ours) {
        ::close(fd);
        errno = ESTALE;
        return -1;
    }
    return fd;
}

int MakeAndOpen(Place& at, bool fresh, mode_t mode, const struct stat& parent, struct stat& st) {
    // One descriptor in reserve, let go once the folder is made: where none is to spare, nothing is.
    const int spare = ::fcntl(at.dir, F_DUPFD_CLOEXEC, 0);
    if (spare < 0) return -1;
    int made = -1;
    if (fresh) {
        std::string name = at.name;
        made = MakeFreshFolder(name, mode, at.dir) ? 0 : -1;
        if (made == 0) {
            at.path = at.path.substr(0, at.path.size() - at.name.size()) + name;
            at.name = name;
        }
    } else {
        made = MkdirAt(at, mode);
    }
    const int err = errno;
    ::close(spare);
    if (made != 0) {
        errno = err;
        return -1;
    }
    const int fd = OpenMade(at, parent, st, mode == 0700);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        // Another thread took the descriptor kept: what was made stands there unopened, empty.
        const int open = errno;
        UnlinkAt(at, AT_REMOVEDIR);
        errno = open;
    }
    return fd;
}

int OpenExisting(const Place& at) {
    const int fd = OpenAt(at, O_RDONLY | O_DIRECTORY);
    if (fd >= 0 || (errno != EACCES && errno != EPERM)) return fd;
    return OpenAt(at, O_PATH | O_DIRECTORY);
}

std::string PathOf(int fd) {
    char now[PATH_MAX + 1];
    const ssize_t got = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), now, PATH_MAX);
    if (got <= 0 || now[0] != '/') return std::string();
    const std::string path(now, static_cast<size_t>(got));
    static const std::string kGone = " (deleted)";
    if (path.size() > kGone.size() && path.compare(path.size() - kGone.size(), kGone.size(), kGone) == 0) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_nlink == 0) return std::string();
    }
    return path;
}

namespace {
Entry EntryOf(const struct stat& st) {
    return S_ISREG(st.st_mode) ? Entry::File : S_ISDIR(st.st_mode) ? Entry::Folder : Entry::Other;
}
} // namespace

Entry EntryAt(const Place& at) {
    struct stat st {};
    if (LstatAt(at, st) != 0) return Entry::None;
    if (S_ISLNK(st.st_mode) && StatAt(at, st) != 0) return Entry::File;
    return EntryOf(st);
}

namespace {
template <typename Lstat, typename Stat>
Entry Look(Lstat lstatAt, Stat statAt, struct stat& seen, struct stat& led, bool& readable) {
    readable = false;
    if (lstatAt(seen) != 0) return Entry::None;
    if (!S_ISLNK(seen.st_mode)) {
        led = seen;
        readable = true;
        return EntryOf(seen);
    }
    if (statAt(led) != 0) return Entry::File;
    readable = true;
    return EntryOf(led);
}
} // namespace

Entry LookAt(const Place& at, struct stat& seen, struct stat& led, bool& readable) {
    return Look([&](struct stat& st) { return LstatAt(at, st); }, [&](struct stat& st) { return StatAt(at, st); }, seen,
                led, readable);
}

Entry LookAt(const std::string& path, struct stat& seen, struct stat& led, bool& readable) {
    return Look([&](struct stat& st) { return ::lstat(path.c_str(), &st); },
                [&](struct stat& st) { return ::stat(path.c_str(), &st); }, seen, led, readable);
}

Entry EntryAt(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Entry::None;
    if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) return Entry::File;
    return EntryOf(st);
}

bool NoLinks(int err) {
    return err == EPERM || err == EXDEV || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK || err == ENOSYS;
}

std::string Reason(int err) {
    if (err == EMFILE || err == ENFILE) return "too many open files";
    if (err == kNotAsSeen) return "something else was put at its name meanwhile (left as it is)";
    if (err == ESTALE) return "what this run made there was moved away or replaced meanwhile (left as it is)";
    return std::strerror(err);
}

} // namespace detail
} // namespace platform_files
