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
    // Most lists and values fit a small buffer: one call.
    out.resize(256);
    const ssize_t first = fetch(out.data(), out.size());
    if (first >= 0) {
        out.resize(static_cast<size_t>(first));
        return true;
    }
    if (errno != ERANGE) return false;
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
void TakeAttributes(int fd, const std::string& oldPath, bool inherited) {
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
    if (!take(kAccessAcl) && errno == ENODATA && inherited) {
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

void TakePermissions(int fd, const struct stat& old, const std::string& oldPath, bool inherited) {
    // The owner first: a change of owner may clear mode bits. Where the process may not give the
    // file away, another user's file keeps at least its group (when the process belongs to it).
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
        const int groupOnly = ::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
        (void)groupOnly;
    }
    TakeAttributes(fd, oldPath, inherited);
    // Last, as setting an ACL sets the mode too. The file, made with no permission, never stays so:
    // it is still the process's own, or fchown gave it away as root.
    const int mode = ::fchmod(fd, old.st_mode & 0777);
    (void)mode;
}

namespace {

// Writes size bytes to fd and closes it: false with errno set, fd closed, when either fails.
bool WriteAndClose(int fd, const void* data, size_t size) {
    bool ok = WriteAll(fd, data, size);
    int saved = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    errno = saved;
    return ok;
}

// A file made in the folder of descriptor bornIn as a plain create there makes it, written whole,
// then put at into (in a folder of the run's own): 0 with st describing it, or the errno (nothing
// left but what stands at a name the run did not make). Unnamed where the file system can
// (O_TMPFILE), then linked from its descriptor; else made under a fresh name, then moved to into and
// looked at there: anything else that went in goes back.
int BornIn(int bornIn, const Place& into, const void* data, size_t size, Refused& refused, struct stat& st) {
    if (!refused.tmpfile) {
        const int fd = OpenUnnamed(bornIn);
        if (fd >= 0) {
            if (!WriteAll(fd, data, size) || ::fstat(fd, &st) != 0) {
                const int err = errno;
                ::close(fd);
                return err;
            }
            if (LinkOpen(fd, into) == 0) {
                if (::close(fd) == 0) return 0;
                const int err = errno;
                if (Holds(into, st)) UnlinkAt(into);
                return err;
            }
            const int err = errno;
            ::close(fd);
            if (!NoLinks(err) && err != ENOENT) return err;
        } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
            return errno;
        }
        refused.tmpfile = true;
    }
    std::string name = StagingTemplate(into.name);
    const int fd = CreateFresh(name, 0666, bornIn);
    if (fd < 0) return errno;
    const Place made{bornIn, name, into.path};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    if (!WriteAndClose(fd, data, size)) {
        const int err = errno;
        if (Holds(made, st)) UnlinkAt(made);
        return err;
    }
    int err = RenameNoReplace(made, into, &refused);
    if (err == 0 && !Holds(into, st)) {
        // Something put at the fresh name went instead: it goes back.
        const int back = RenameNoReplace(into, made, &refused);
        (void)back;
        err = ESTALE;
    } else if (err != 0 && Holds(made, st)) {
        UnlinkAt(made);
    }
    return err;
}

} // namespace

bool WriteNewFile(const Place& into, const void* data, size_t size, const struct stat* old, const std::string& oldPath,
                  struct stat& made, bool inherited, int bornIn, Refused* refused) {
    if (old == nullptr && bornIn >= 0) {
        // A plain create in bornIn: the file gets what the folder gives such a file.
        Refused own;
        const int err = BornIn(bornIn, into, data, size, refused != nullptr ? *refused : own, made);
        errno = err;
        return err == 0;
    }
    // A file that replaces another has no permission at all until it has the old one's.
    const int fd = OpenAt(into, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, old ? 0 : 0666);
    if (fd < 0) return false;
    if (old != nullptr) TakePermissions(fd, *old, oldPath, inherited);
    if (::fstat(fd, &made) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return false;
    }
    if (WriteAndClose(fd, data, size)) return true;
    const int err = errno;
    if (Holds(into, made)) UnlinkAt(into);
    errno = err;
    return false;
}

bool TakeAccessAcl(int from, int to) {
    std::vector<char> acl;
    return ReadSized(acl, [&](char* b, size_t n) { return ::fgetxattr(from, kAccessAcl, b, n); }) &&
           ::fsetxattr(to, kAccessAcl, acl.data(), acl.size(), 0) == 0;
}

} // namespace detail
} // namespace platform_files
