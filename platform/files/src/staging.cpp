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
#include "platform_files/files.h"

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

namespace {

// Whether the bytes of text are UTF-8: no stray or missing continuation byte, no overlong form, no
// surrogate, nothing past U+10FFFF.
bool Utf8(const std::string& text) {
    for (size_t k = 0; k < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[k]);
        size_t more = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++k;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (k + more >= text.size()) return false;
        for (size_t m = 1; m <= more; ++m) {
            const unsigned char n = static_cast<unsigned char>(text[k + m]);
            if ((n & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (n & 0x3F);
        }
        const bool overlong = (more == 2 && cp < 0x800) || (more == 3 && cp < 0x10000);
        if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
        k += more + 1;
    }
    return true;
}

} // namespace

std::string StagingTemplate(const std::string& path) {
    std::string base = path;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    const size_t slash = base.find_last_of('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    if (base.size() - start > kNameMax - kSuffixLength) {
        // A name of UTF-8 is cut between two characters: a file system that keeps names as
        // characters (exfat, NTFS) refuses a cut one.
        size_t cut = start + kNameMax - kSuffixLength;
        if (Utf8(base.substr(start))) {
            while (cut > start && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
        }
        base.resize(cut);
    }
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

bool Holds(const Place& place, const struct stat& st) {
    struct stat now {};
    return ::fstatat(place.dir, place.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
           now.st_ino == st.st_ino;
}

bool WriteNewFile(const Place& into, const void* data, size_t size, const struct stat* old, const std::string& oldPath,
                  const std::string& bornIn) {
    int fd = -1;
    if (old == nullptr && !bornIn.empty()) {
        // A plain create in bornIn, moved at once: the file gets what the folder gives such a file.
        // Only the file made there is moved: one put at its name meanwhile is left where it is.
        std::string made = StagingTemplate(bornIn + "/" + into.path.substr(into.path.find_last_of('/') + 1));
        fd = CreateFresh(made, 0666);
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) != 0) st.st_ino = 0;
        const Place at = Place::At(-1, made, made);
        int err = fd < 0 ? 0 : Holds(at, st) ? RenameNoReplace(at, into) : ENOENT;
        if (err != 0) {
            ::close(fd);
            if (Holds(at, st)) ::unlink(made.c_str());
            errno = err;
            return false;
        }
    } else {
        // A file that replaces another has no permission at all until it has the old one's.
        fd =
            ::openat(into.dir, into.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, old ? 0 : 0666);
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
        ::unlinkat(into.dir, into.name.c_str(), 0);
        errno = saved;
    }
    return ok;
}

namespace {

// Removes everything in the folder of descriptor fd, links not followed: 0, or the errno of the
// first failure.
int RemoveContents(int fd) {
    const int listed = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listed < 0 ? nullptr : ::fdopendir(listed);
    if (listing == nullptr) {
        const int err = errno;
        if (listed >= 0) ::close(listed);
        return err;
    }
    std::vector<std::string> names;
    while (const struct dirent* e = ::readdir(listing)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    ::closedir(listing);
    int err = 0;
    for (const std::string& n : names) {
        struct stat st {};
        int failed = 0;
        if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            const int sub = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            failed = sub < 0 ? errno : RemoveContents(sub);
            if (sub >= 0) ::close(sub);
            if (failed == 0 && ::unlinkat(fd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) failed = errno;
        } else if (::unlinkat(fd, n.c_str(), 0) != 0 && errno != ENOENT) {
            failed = errno;
        }
        if (err == 0) err = failed;
    }
    return err;
}

bool SameFolder(const struct stat& st, dev_t dev, ino_t ino) {
    return st.st_dev == dev && st.st_ino == ino;
}

// Opens the folder name in the folder dir as made there: a link is not followed, and only a folder
// of the same file system is kept. -1 with errno set.
int OpenMade(int dir, const std::string& name, dev_t dev) {
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EPERM))
        fd = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != dev)) {
        ::close(fd);
        errno = EEXIST;
        return -1;
    }
    return fd;
}

// Whether one more descriptor can be opened.
bool DescriptorToSpare() {
    const int spare = ::open("/", O_PATH | O_CLOEXEC);
    if (spare < 0) return false;
    ::close(spare);
    return true;
}

// Renames the folder from to to unless something stands there (RENAME_NOREPLACE, or, where the
// file system cannot do that, an empty folder made there first and replaced): 0, or the errno.
int RenameFolderNoReplace(const Place& from, const Place& to) {
#if defined(RENAME_NOREPLACE)
    if (RenameAt(from, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
#endif
    // Without it, an empty folder of this run's own takes the name first (mkdir fails where anything
    // stands) and only that one is replaced.
    if (::mkdirat(to.dir, to.name.c_str(), 0700) != 0) return errno;
    if (RenameAt(from, to) == 0) return 0;
    const int err = errno;
    ::unlinkat(to.dir, to.name.c_str(), AT_REMOVEDIR); // left where another process has put something in it
    return err;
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
    for (const auto& sub : subs_) ::close(sub.second);
    if (self_ >= 0) ::close(self_);
    if (fd_ >= 0) ::close(fd_);
}

bool StagingFolder::Make(std::string& path, mode_t mode) {
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string prefix = path.substr(0, slash == std::string::npos ? 0 : slash + 1);
    std::string name = path.substr(prefix.size());
    bool lockable = false;
    int fd = OpenFolder(folder, lockable);
    struct stat st {};
    const bool made = fd >= 0 ? MakeFreshFolder(name, mode, fd) : MakeFreshFolder(path, mode);
    if (!made || (fd >= 0 ? ::fstat(fd, &st) : ::stat(folder.c_str(), &st)) != 0) {
        const int err = errno;
        if (made) ::unlinkat(fd >= 0 ? fd : AT_FDCWD, (fd >= 0 ? name : path).c_str(), AT_REMOVEDIR);
        if (fd >= 0) ::close(fd);
        errno = err;
        return false;
    }
    if (fd >= 0) path = prefix + name;
    // Reached from now on through a descriptor opened on what was made, where one more is to spare
    // for the writes that follow; else by its name, looked at first each time.
    const Place at = Place::At(fd, name, path);
    int self = -1;
    if (fd >= 0) {
        self = OpenMade(fd, name, st.st_dev);
        if (self < 0 && errno != EMFILE && errno != ENFILE) {
            // Something else stands at its name already.
            const int err = errno;
            ::close(fd);
            errno = err;
            return false;
        }
    }
    if (self >= 0 ? ::fstat(self, &own_) != 0 : ::fstatat(at.dir, at.name.c_str(), &own_, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        if (self >= 0) ::close(self);
        if (fd >= 0) ::close(fd);
        errno = err;
        return false;
    }
    if (self >= 0 && !DescriptorToSpare()) {
        ::close(self);
        self = -1;
    }
    if (self < 0 && fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    path_ = path;
    parent_ = folder;
    name_ = path.substr(prefix.size());
    fd_ = fd;
    self_ = self;
    lockable_ = lockable;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return true;
}

bool StagingFolder::At(const std::string& path) const {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && SameFolder(st, dev_, ino_);
}

Place StagingFolder::Staged(const std::string& name) const {
    const std::string path = path_ + "/" + name;
    if (self_ < 0) return Place::At(fd_, name_ + "/" + name, path);
    const size_t slash = name.find_last_of('/');
    if (slash != std::string::npos) {
        const std::string folder = name.substr(0, slash);
        for (const auto& sub : subs_) {
            if (sub.first == folder) return Place{sub.second, name.substr(slash + 1), path};
        }
    }
    // In the fresh folder, or in a sub-folder of it that has no descriptor of its own (none was to
    // spare): the fresh folder is the run's own, and no one else may write in it.
    return Place{self_, name, path};
}

bool StagingFolder::Reachable(const std::string& shown, std::string& error) const {
    if (self_ >= 0 || Holds(Self(), own_)) return true;
    error = "cannot write " + shown + ": the folder this run staged it in (" + path_ +
            ") was moved away or replaced while it wrote";
    return false;
}

bool StagingFolder::MakeSubFolders(const std::vector<std::string>& parts) {
    std::string rel;
    for (size_t k = 0; k + 1 < parts.size(); ++k) {
        rel += (k == 0 ? "" : "/") + parts[k];
        bool known = false;
        for (const auto& sub : subs_) known = known || sub.first == rel;
        if (known) continue;
        const Place at = Staged(rel);
        if (::mkdirat(at.dir, at.name.c_str(), 0777) != 0 && errno != EEXIST) return false;
        // EEXIST: made before under this or, where names fold case, another spelling.
        if (self_ < 0) {
            struct stat st {};
            if (::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
            if (!S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return false;
            }
            continue;
        }
        const int fd = OpenMade(at.dir, at.name, own_.st_dev);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) continue; // reached through the fresh folder's
            if (errno == EEXIST || errno == ELOOP) errno = ENOTDIR;
            return false;
        }
        if (!DescriptorToSpare()) {
            ::close(fd);
            continue;
        }
        subs_.emplace_back(rel, fd);
    }
    return true;
}

int StagingFolder::RenameTo(const Place& to) {
    const Place from = Self();
    if (!Holds(from, own_)) return ESTALE;
    if (const int err = RenameFolderNoReplace(from, to)) return err;
    if (Holds(to, own_)) return 0;
    // Something put at its name in the moment before the rename went instead: it goes back.
    const int back = RenameNoReplace(to, from);
    (void)back;
    return ESTALE;
}

void StagingFolder::Chmod(mode_t mode) const {
    if (self_ >= 0) {
        const int done = ::fchmod(self_, mode);
        (void)done;
    } else if (Holds(Self(), own_)) {
        const int done = ::fchmodat(fd_ >= 0 ? fd_ : AT_FDCWD, (fd_ >= 0 ? name_ : path_).c_str(), mode, 0);
        (void)done;
    }
}

bool StagingFolder::Adopt(int fd, bool lockable) {
    struct stat st {};
    if (fd_ >= 0 || path_.empty() || ::fstat(fd, &st) != 0 || !SameFolder(st, dev_, ino_)) return false;
    fd_ = fd;
    lockable_ = lockable;
    return true;
}

void StagingFolder::Remove(const std::vector<std::string>& files, const std::vector<std::string>& folders) {
    if (path_.empty()) return;
    std::string error;
    if (!Reachable(path_, error)) {
        std::fprintf(stderr, "platform_files: %s was not removed: it was moved away or replaced while this run wrote\n",
                     path_.c_str());
        return;
    }
    // Each path under the fresh folder, relative to it.
    const std::string inside = path_ + "/";
    const auto rel = [&](const std::string& p) {
        return p.compare(0, inside.size(), inside) == 0 ? p.substr(inside.size()) : std::string();
    };
    for (const std::string& f : files) {
        const std::string at = rel(f);
        if (at.empty()) continue;
        const Place place = Staged(at);
        ::unlinkat(place.dir, place.name.c_str(), 0);
    }
    std::vector<std::string> deepestFirst = folders;
    std::sort(deepestFirst.begin(), deepestFirst.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& f : deepestFirst) {
        const std::string at = rel(f);
        if (at.empty()) continue;
        const Place place = Staged(at);
        ::unlinkat(place.dir, place.name.c_str(), AT_REMOVEDIR);
    }
    for (const auto& sub : subs_) ::close(sub.second);
    subs_.clear();
    // The fresh folder itself, where it is: at its name, or, moved away meanwhile, where its
    // descriptor says (only when that name holds it still).
    Place self = Self();
    int fd = -1;
    if (!Holds(self, own_)) {
        const std::string now = self_ >= 0 ? PathOf(self_) : std::string();
        if (now.empty()) return; // removed meanwhile
        bool readable = false;
        fd = OpenFolder(ParentFolder(now), readable, true);
        self = Place::At(fd, now.substr(now.find_last_of('/') + 1), now);
    }
    int err = 0;
    if (!Holds(self, own_)) {
        err = ENOENT;
    } else if (::unlinkat(self.dir, self.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        err = errno;
        // Something else was left in it: all it holds goes too.
        if ((err == ENOTEMPTY || err == EEXIST) && self_ >= 0 && RemoveContents(self_) == 0)
            err = ::unlinkat(self.dir, self.name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
    }
    if (fd >= 0) ::close(fd);
    if (err != 0 && err != ENOENT)
        std::fprintf(stderr, "platform_files: could not remove %s: %s\n", self.path.c_str(), std::strerror(err));
}

} // namespace detail
} // namespace platform_files
