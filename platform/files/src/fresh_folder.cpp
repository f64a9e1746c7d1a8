// A run's fresh folder: made and held by descriptors, renamed into place whole, and removed with
// only what the run made in it or took into it and checked.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files_internal.h"

namespace platform_files {
namespace detail {

namespace {

// Renames the folder from to to unless something stands there (RENAME_NOREPLACE, or, where the
// file system cannot do that, an empty folder made there first, checked to be the run's, and
// replaced): 0, or the errno. A long name (LongName) is never renamed over: a look first.
int RenameFolderNoReplace(const Place& from, const Place& to) {
#if defined(RENAME_NOREPLACE)
    if (RenameAt(from, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
#endif
    if (LongName(to.name)) return RenameNoReplace(from, to);
    // An empty folder of this run's own takes the name first (mkdir fails where anything stands)
    // and only that one is replaced: it is looked at just before.
    struct stat above {
    }, held{};
    if (::fstat(to.dir, &above) != 0) return errno;
    Place at = to;
    const int fd = MakeAndOpen(at, false, 0700, above, held);
    if (fd < 0) return errno == ESTALE ? EEXIST : errno;
    ::close(fd);
    if (!Holds(at, held)) return EEXIST;
    if (RenameAt(from, at) == 0) return 0;
    const int err = errno;
    if (Holds(at, held)) UnlinkAt(at, AT_REMOVEDIR);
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
    for (const int fd : inside_) ::close(fd);
    if (self_ >= 0) ::close(self_);
    if (fd_ >= 0) ::close(fd_);
}

bool StagingFolder::Make(std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string prefix = path.substr(0, slash == std::string::npos ? 0 : slash + 1);
    bool lockable = false;
    const int fd = OpenFolder(folder, lockable);
    if (fd < 0) return false;
    struct stat st {};
    // Reached from now on through a descriptor opened on what was made, checked to be it.
    Place at{fd, path.substr(prefix.size()), path};
    const int self = ::fstat(fd, &st) != 0 ? -1 : MakeAndOpen(at, true, 0700, st, own_);
    if (self < 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return false;
    }
    // Files made in it inherit an access ACL only from a default ACL of its own.
    inheritsAcl_ =
        ::fgetxattr(self, "system.posix_acl_default", nullptr, 0) >= 0 || (errno != ENODATA && errno != ENOTSUP);
    path = prefix + at.name;
    path_ = path;
    parent_ = folder;
    name_ = at.name;
    fd_ = fd;
    self_ = self;
    lockable_ = lockable;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return true;
}

bool StagingFolder::At(const std::string& path) const {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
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
            Place at{in, parts[k], path_ + "/" + rel};
            Sub made{rel, -1, true, {}};
            made.fd = MakeAndOpen(at, false, 0777, *above, made.st);
            if (made.fd >= 0) {
                Record(at, made.st);
            } else {
                // EEXIST: made before under another spelling, where names fold case.
                if (errno != EEXIST || LstatAt(at, made.st) != 0) return false;
                for (const Sub& sub : subs_) {
                    if (Same(made.st, sub.st)) made.fd = sub.fd;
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

int StagingFolder::MakeInside(std::string& name) {
    Place at{self_, name, path_ + "/" + name};
    struct stat st {};
    const int fd = MakeAndOpen(at, true, 0700, own_, st);
    if (fd < 0) return -1;
    inside_.push_back(fd);
    Record(at, st);
    name = at.name;
    return fd;
}

namespace {
std::string Key(const Place& at) {
    std::string key = std::to_string(at.dir);
    key += '/';
    key += at.name;
    return key;
}
} // namespace

void StagingFolder::Record(const Place& at, const struct stat& st) {
    const auto known = recordedAt_.emplace(Key(at), recorded_.size());
    if (known.second) recorded_.push_back(Recorded{at.dir, at.name, {}, 0, false});
    Recorded& r = recorded_[known.first->second];
    r.gone = false;
    const Recorded::Id id{st.st_dev, st.st_ino, st.st_mode & S_IFMT};
    for (size_t k = 0; k < r.count; ++k) {
        if (r.ids[k].dev == id.dev && r.ids[k].ino == id.ino && r.ids[k].type == id.type) return;
    }
    // Two at most: the run's file and the old one exchanged for it.
    r.ids[r.count < 2 ? r.count++ : 1] = id;
}

StagingFolder::Recorded* StagingFolder::Find(const Place& at) {
    const auto known = recordedAt_.find(Key(at));
    return known == recordedAt_.end() ? nullptr : &recorded_[known->second];
}

void StagingFolder::Forget(const Place& at) {
    if (Recorded* r = Find(at)) r->gone = true;
}

int StagingFolder::TakePlainMode() const {
    // A folder made in it as a plain mkdir makes one: it inherited its folder's default ACL and
    // group, so this one gets what a plain mkdir there gets.
    Place at{self_, ".modeXXXXXX", path_ + "/.modeXXXXXX"};
    struct stat st {};
    const int fd = MakeAndOpen(at, true, 0777, own_, st);
    if (fd < 0) return errno;
    const int done = ::fchmod(self_, st.st_mode & 07777);
    (void)done;
    TakeAccessAcl(fd, self_);
    ::close(fd);
    if (!Holds(at, st) || UnlinkAt(at, AT_REMOVEDIR) != 0) return ESTALE;
    return 0;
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
    // Whatever stands at its name now, if not the run's folder, is not the run's to move. The run's
    // folder with a sub-folder not at its name comes back, checked to be the one that came.
    if (Holds(to, own_) && RenameNoReplace(to, from) == 0 && !Holds(from, own_)) {
        const int back = RenameNoReplace(from, to);
        (void)back;
    }
    return ESTALE;
}

void StagingFolder::Chmod(mode_t mode) const {
    const int done = ::fchmod(self_, mode);
    (void)done;
}

void StagingFolder::Remove() {
    if (self_ < 0) return;
    // What the run made or took and checked, the last first (files before the folders that hold
    // them), each only while its name holds it; the descriptors of the folders are held meanwhile.
    for (size_t k = recorded_.size(); k-- > 0;) {
        const Recorded& r = recorded_[k];
        if (r.gone) continue;
        const Place at{r.dir, r.name, r.name};
        struct stat st {};
        if (LstatAt(at, st) != 0) continue;
        for (size_t n = 0; n < r.count; ++n) {
            const Recorded::Id& known = r.ids[n];
            if (st.st_dev != known.dev || st.st_ino != known.ino || (st.st_mode & S_IFMT) != known.type) continue;
            UnlinkAt(at, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
            break;
        }
    }
    recorded_.clear();
    recordedAt_.clear();
    for (const Sub& sub : subs_) {
        if (sub.own) ::close(sub.fd);
    }
    subs_.clear();
    for (const int fd : inside_) ::close(fd);
    inside_.clear();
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
    // Something else standing there now is left alone, and so is what the run did not make in it.
    const int err = Holds(self, own_) && UnlinkAt(self, AT_REMOVEDIR) != 0 && errno != ENOENT ? errno : 0;
    if (now >= 0) ::close(now);
    if (err == ENOTEMPTY || err == EEXIST)
        std::fprintf(stderr, "platform_files: left %s: it holds what this run did not make\n", self.path.c_str());
    else if (err != 0)
        std::fprintf(stderr, "platform_files: could not remove %s: %s\n", self.path.c_str(), std::strerror(err));
}

} // namespace detail
} // namespace platform_files
