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

#include "files_internal.h"
#include "platform_files/files.h"

namespace platform_files {
namespace detail {

namespace {

constexpr size_t kNameMax = 255;         // the longest name on the file systems in use
constexpr char kSuffix[] = ".tmpXXXXXX"; // what a staged name adds
constexpr size_t kSuffixLength = sizeof(kSuffix) - 1;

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
    if (base.size() - start > kNameMax - kSuffixLength) {
        // Never between a lead byte and its continuation bytes: a file system that keeps names as
        // characters (exfat, NTFS) refuses a cut one.
        const auto byte = [&](size_t k) { return static_cast<unsigned char>(base[k]); };
        size_t cut = start + kNameMax - kSuffixLength, lead = cut;
        while (lead > start && cut - lead < 3 && (byte(lead) & 0xC0) == 0x80) --lead;
        if (lead < cut && byte(lead) >= 0xC0) cut = lead;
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

namespace {

// A file made in the folder of descriptor bornIn as a plain create there makes it, put at into (in
// a folder of the run's own) at once: the descriptor, or -1 with errno set (nothing left but what
// stands at a name the run did not make). Unnamed where the file system can (O_TMPFILE), then
// linked from its descriptor; else made under a fresh name, linked from its descriptor (the very
// file it holds) and that name removed while it holds it, or, where the file system takes no
// links, renamed and looked at: anything else that went in goes back.
int BornIn(int bornIn, const Place& into, bool& noTmpfile) {
    if (!noTmpfile) {
        const int fd = OpenUnnamed(bornIn);
        if (fd >= 0) {
            if (LinkOpen(fd, into) == 0) return fd;
            const int err = errno;
            ::close(fd);
            if (!NoLinks(err) && err != ENOENT) {
                errno = err;
                return -1;
            }
        } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
            return -1;
        }
        noTmpfile = true;
    }
    std::string name = StagingTemplate(into.name);
    const int fd = CreateFresh(name, 0666, bornIn);
    struct stat st {};
    if (fd < 0) return -1;
    const Place made{bornIn, name, into.path};
    int err = ::fstat(fd, &st) != 0 ? errno : LinkOpen(fd, into) == 0 ? 0 : errno;
    if (err == 0) {
        if (Holds(made, st)) UnlinkAt(made);
        return fd;
    }
    if (NoLinks(err) || err == ENOENT) {
        err = !Holds(made, st) ? ENOENT : RenameNoReplace(made, into);
        if (err == 0 && Holds(into, st)) return fd;
        if (err == 0) {
            // Something put at the fresh name went instead: it goes back.
            const int back = RenameNoReplace(into, made);
            (void)back;
            err = ESTALE;
        }
    }
    if (Holds(made, st)) UnlinkAt(made);
    ::close(fd);
    errno = err;
    return -1;
}

} // namespace

bool WriteNewFile(const Place& into, const void* data, size_t size, const struct stat* old, const std::string& oldPath,
                  int bornIn, bool* noTmpfile) {
    int fd = -1;
    bool tmpfileRefused = false;
    if (old == nullptr && bornIn >= 0) {
        // A plain create in bornIn: the file gets what the folder gives such a file.
        fd = BornIn(bornIn, into, noTmpfile != nullptr ? *noTmpfile : tmpfileRefused);
    } else {
        // A file that replaces another has no permission at all until it has the old one's.
        fd = OpenAt(into, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, old ? 0 : 0666);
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
        UnlinkAt(into);
        errno = saved;
    }
    return ok;
}

namespace {

// Removes everything in the folder of descriptor fd, links not followed, listed through that
// descriptor (a sub-folder takes one more while it is emptied): 0, or the errno of the first failure.
int RemoveContents(int fd) {
    std::vector<std::pair<std::string, unsigned char>> names;
    if (!ListFolder(fd, names)) return errno;
    int err = 0;
    for (const auto& n : names) {
        const Place at{fd, n.first, n.first};
        struct stat st {};
        int failed = 0;
        const bool folder =
            n.second == DT_DIR || (n.second == DT_UNKNOWN && LstatAt(at, st) == 0 && S_ISDIR(st.st_mode));
        if (folder) {
            const int sub = OpenAt(at, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            failed = sub < 0 ? errno : RemoveContents(sub);
            if (sub >= 0) ::close(sub);
            if (failed == 0 && UnlinkAt(at, AT_REMOVEDIR) != 0 && errno != ENOENT) failed = errno;
        } else if (UnlinkAt(at) != 0 && errno != ENOENT) {
            failed = errno;
        }
        if (err == 0) err = failed;
    }
    return err;
}

bool SameFolder(const struct stat& st, dev_t dev, ino_t ino) {
    return st.st_dev == dev && st.st_ino == ino;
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
    if (MkdirAt(to, 0700) != 0) return errno;
    if (RenameAt(from, to) == 0) return 0;
    const int err = errno;
    UnlinkAt(to, AT_REMOVEDIR); // left where another process has put something in it
    return err;
}

} // namespace

int OpenFolder(const std::string& path, bool& lockable) {
    lockable = true;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || (errno != EACCES && errno != EPERM)) return fd;
    lockable = false;
    return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

StagingFolder::~StagingFolder() {
    for (const Sub& sub : subs_) {
        if (sub.own) ::close(sub.fd);
    }
    if (self_ >= 0) ::close(self_);
    if (fd_ >= 0) ::close(fd_);
}

bool StagingFolder::Make(std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string prefix = path.substr(0, slash == std::string::npos ? 0 : slash + 1);
    std::string name = path.substr(prefix.size());
    bool lockable = false;
    const int fd = OpenFolder(folder, lockable);
    if (fd < 0) return false;
    struct stat st {};
    int err = ::fstat(fd, &st) != 0 ? errno : !MakeFreshFolder(name, 0700, fd) ? errno : 0;
    // Reached from now on through a descriptor opened on what was made, checked to be it.
    const Place at{fd, name, prefix + name};
    const int self = err != 0 ? -1 : OpenMade(at, st, own_);
    if (err == 0 && self < 0) {
        err = errno;
        // Never opened: what was made is still there, empty (rmdir takes nothing else).
        if (err == EMFILE || err == ENFILE) UnlinkAt(at, AT_REMOVEDIR);
    }
    if (err != 0) {
        ::close(fd);
        errno = err;
        return false;
    }
    path = prefix + name;
    path_ = path;
    parent_ = folder;
    name_ = name;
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
    const size_t slash = name.find_last_of('/');
    if (slash == std::string::npos) return Place{self_, name, path};
    const std::string folder = name.substr(0, slash);
    for (const Sub& sub : subs_) {
        if (sub.rel == folder) return Place{sub.fd, name.substr(slash + 1), path};
    }
    return Place{-1, name.substr(slash + 1), path}; // no sub-folder made for it: reaches nothing
}

bool StagingFolder::MakeSubFolders(const std::vector<std::string>& parts) {
    std::string rel;
    int in = self_;
    const struct stat* above = &own_;
    for (size_t k = 0; k + 1 < parts.size(); ++k) {
        rel += (k == 0 ? "" : "/") + parts[k];
        const Sub* known = nullptr;
        for (const Sub& sub : subs_) known = sub.rel == rel ? &sub : known;
        if (known == nullptr) {
            const Place at{in, parts[k], path_ + "/" + rel};
            Sub made{rel, -1, true, {}};
            if (MkdirAt(at, 0777) == 0) {
                made.fd = OpenMade(at, *above, made.st);
                if (made.fd < 0) return false;
            } else {
                // EEXIST: made before under another spelling, where names fold case.
                if (errno != EEXIST || LstatAt(at, made.st) != 0) return false;
                for (const Sub& sub : subs_) {
                    if (SameFolder(made.st, sub.st.st_dev, sub.st.st_ino)) made.fd = sub.fd;
                }
                if (made.fd < 0) {
                    errno = ENOTDIR;
                    return false;
                }
                made.own = false;
            }
            subs_.push_back(made);
            known = &subs_.back();
        }
        in = known->fd;
        above = &known->st;
    }
    return true;
}

void StagingFolder::TakePlainMode() const {
    // A folder made in it as a plain mkdir makes one: it inherited its folder's default ACL and
    // group, so this one gets what a plain mkdir there gets.
    std::string probe = ".modeXXXXXX";
    if (!MakeFreshFolder(probe, 0777, self_)) return;
    const Place at{self_, probe, path_ + "/" + probe};
    const int fd = OpenAt(at, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
        const int done = ::fchmod(self_, st.st_mode & 07777);
        (void)done;
        std::vector<char> acl;
        if (ReadSized(acl, [&](char* b, size_t n) { return ::fgetxattr(fd, kAccessAcl, b, n); })) {
            const int set = ::fsetxattr(self_, kAccessAcl, acl.data(), acl.size(), 0);
            (void)set;
        }
    }
    if (fd >= 0) ::close(fd);
    UnlinkAt(at, AT_REMOVEDIR);
}

bool StagingFolder::SubsInPlace() const {
    for (const Sub& sub : subs_) {
        const size_t slash = sub.rel.find_last_of('/');
        const std::string above = slash == std::string::npos ? std::string() : sub.rel.substr(0, slash);
        int in = self_;
        for (const Sub& s : subs_) in = s.rel == above ? s.fd : in;
        if (!Holds(Place{in, sub.rel.substr(slash + 1), path_ + "/" + sub.rel}, sub.st)) return false;
    }
    return true;
}

int StagingFolder::RenameTo(const Place& to) {
    const Place from = Self();
    if (!Holds(from, own_) || !SubsInPlace()) return ESTALE;
    if (const int err = RenameFolderNoReplace(from, to)) return err;
    if (Holds(to, own_) && SubsInPlace()) return 0;
    // Something put at its name, or at a sub-folder's, in the moment before the rename went
    // instead: it goes back.
    const int back = RenameNoReplace(to, from);
    (void)back;
    return ESTALE;
}

void StagingFolder::Chmod(mode_t mode) const {
    const int done = ::fchmod(self_, mode);
    (void)done;
}

void StagingFolder::Remove() {
    if (self_ < 0) return;
    for (const Sub& sub : subs_) {
        if (sub.own) ::close(sub.fd);
    }
    subs_.clear();
    RemoveContents(self_); // what could not be removed leaves it not empty: told below
    // The fresh folder itself, where it is: at its name, or, moved away meanwhile, in the folder its
    // descriptor's ".." leads to, under the name it has there now (only while that name holds it).
    Place self = Self();
    int now = -1;
    if (!Holds(self, own_)) {
        const std::string path = PathOf(self_);
        now = path.empty() ? -1 : OpenExisting(Place{self_, "..", path});
        if (now < 0) return; // removed meanwhile
        self = Place{now, path.substr(path.find_last_of('/') + 1), path};
    }
    // Something else standing there now is left alone.
    const int err = Holds(self, own_) && UnlinkAt(self, AT_REMOVEDIR) != 0 && errno != ENOENT ? errno : 0;
    if (now >= 0) ::close(now);
    if (err != 0)
        std::fprintf(stderr, "platform_files: could not remove %s: %s\n", self.path.c_str(), std::strerror(err));
}

} // namespace detail
} // namespace platform_files
