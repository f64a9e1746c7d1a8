// Writing a folder's files all or none, under a lock on the folder; the moves into place and
// their undo, which file sets share.
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "files_internal.h"
#include "platform_files/files.h"

namespace platform_files {
namespace detail {

Entry EntryAt(const std::string& path, int dir) {
    struct stat st {};
    if (::fstatat(dir, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Entry::None;
    if (S_ISLNK(st.st_mode) && ::fstatat(dir, path.c_str(), &st, 0) != 0) return Entry::File;
    return S_ISREG(st.st_mode) ? Entry::File : S_ISDIR(st.st_mode) ? Entry::Folder : Entry::Other;
}

FolderLock::FolderLock(const std::string& dir, StagingFolder* staging, bool noFollow) : staging_(staging) {
    bool lockable = false;
    if (staging != nullptr && staging->folder() >= 0) {
        fd_ = staging->folder();
        own_ = false;
        lockable = staging->lockable();
    } else {
        fd_ = OpenFolder(dir, lockable, noFollow);
        if (fd_ < 0) {
            // One that is gone is the caller's to find.
            if (errno != EACCES && errno != EPERM && errno != ENOENT && errno != ENOTDIR) error_ = errno;
            return;
        }
        if (staging != nullptr && staging->Adopt(fd_, lockable)) own_ = false;
    }
    // A folder that cannot be read gets no lock.
    if (!lockable) return;
    error_ = WaitForLock(fd_);
    locked_ = error_ == 0;
}

FolderLock::~FolderLock() {
    if (fd_ < 0) return;
    if (own_) {
        ::close(fd_);
    } else if (locked_) {
        ::flock(fd_, LOCK_UN);
    }
}

bool FolderLock::StillAt(const std::string& dir, const std::string& shown, std::string& error) const {
    struct stat locked {};
    const bool held = fd_ >= 0 && ::fstat(fd_, &locked) == 0;
    if (!held && staging_ == nullptr) return true; // nothing to compare: the caller looks at dir
    if (held && locked.st_nlink == 0) {
        error = "cannot write into " + shown + ": it was removed";
        return false;
    }
    struct stat now {};
    bool same = !held || (::stat(dir.c_str(), &now) == 0 && now.st_dev == locked.st_dev && now.st_ino == locked.st_ino);
    if (same && staging_ != nullptr) same = staging_->At(dir);
    if (!same) error = "cannot write into " + shown + ": it was moved away while this run waited";
    return same;
}

Place Place::At(int dir, const std::string& name, const std::string& path) {
    Place p;
    p.dir = dir >= 0 ? dir : AT_FDCWD;
    p.name = dir >= 0 ? name : path;
    p.path = path;
    return p;
}

std::string Place::Shown() const {
    if (dir == AT_FDCWD || path.size() <= name.size() + 1) return path;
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
    return ::renameat2(from.dir, from.name.c_str(), to.dir, to.name.c_str(), flags);
}

int LinkAt(const Place& from, const Place& to) {
    return ::linkat(from.dir, from.name.c_str(), to.dir, to.name.c_str(), 0);
}

int LstatAt(const Place& at, struct stat& st) {
    return ::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
}

int RenameNoReplace(const Place& from, const Place& to) {
#if defined(RENAME_NOREPLACE)
    if (RenameAt(from, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
#endif
    struct stat st {};
    if (LstatAt(to, st) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return RenameAt(from, to) == 0 ? 0 : errno;
}

bool PutBack(const Place& oldAt, const Place& to, std::string& errors) {
    if (RenameAt(oldAt, to) == 0) return true;
    const int err = errno;
    errors += "; could not put back " + to.Shown() + " (" + std::strerror(err) + "), its previous content is in " +
              oldAt.Shown();
    return false;
}

namespace {

constexpr char kAsideTemplate[] = ".oldXXXXXX";

// Link errors of a file system that takes no hard links (exfat), or no more to a file.
bool NoLinks(int err) {
    return err == EPERM || err == EXDEV || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK || err == ENOSYS;
}

// Moves the file at from to to, keeping an old file at to as MoveTracked says; oldAt receives
// where it went.
int MoveIn(const Place& from, const Place& to, bool exists, Aside& aside, size_t i, Place& oldAt,
           std::string& restoreErrors) {
    oldAt = Place();
    if (!exists) return RenameAt(from, to) == 0 ? 0 : errno;
#if defined(RENAME_EXCHANGE)
    if (RenameAt(from, to, RENAME_EXCHANGE) == 0) {
        oldAt = from;
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
#endif
    // The old file is linked aside and the new one renamed over it, so the name is never missing;
    // where the file system takes no links (exfat), it is renamed aside first.
    Place kept;
    if (!aside.Take(i, kept)) return errno;
    if (LinkAt(to, kept) == 0) {
        if (RenameAt(from, to) != 0) {
            const int err = errno;
            ::unlinkat(kept.dir, kept.name.c_str(), 0);
            return err;
        }
        oldAt = kept;
        return 0;
    }
    if (!NoLinks(errno)) return errno;
    if (const int err = RenameNoReplace(to, kept)) return err;
    if (RenameAt(from, to) != 0) {
        const int err = errno;
        PutBack(kept, to, restoreErrors);
        return err;
    }
    oldAt = kept;
    return 0;
}

} // namespace

Aside::~Aside() {
    if (fd_ >= 0) ::close(fd_);
}

Aside::Aside(Aside&& other) noexcept : fresh_(other.fresh_), made_(std::move(other.made_)), fd_(other.fd_) {
    other.fd_ = -1;
}

bool Aside::Take(size_t i, Place& place) {
    if (made_.path.empty()) {
        // Made in the fresh folder through its descriptor, then reached through its own; by names
        // inside the fresh folder where no descriptor is to spare.
        const int self = fresh_->self();
        const Place fresh = self >= 0 ? Place{self, "", fresh_->path()} : fresh_->Self();
        std::string name = (fresh.name.empty() ? "" : fresh.name + "/") + kAsideTemplate;
        if (!MakeFreshFolder(name, 0700, fresh.dir)) return false;
        const std::string made = name.substr(fresh.name.empty() ? 0 : fresh.name.size() + 1);
        made_ = Place{fresh.dir, name, fresh.path + "/" + made};
        if (self >= 0) fd_ = ::openat(self, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    const std::string index = std::to_string(i);
    place = fd_ >= 0 ? Place{fd_, index, made_.path + "/" + index}
                     : Place{made_.dir, made_.name + "/" + index, made_.path + "/" + index};
    return true;
}

std::string Aside::Longest(const std::string& fresh, size_t count) {
    return fresh + "/" + kAsideTemplate + "/" + std::to_string(count);
}

int MoveTracked(const Place& from, const Place& into, bool exists, Aside& aside, size_t i, std::vector<Moved>& moved,
                std::string& restoreErrors, bool& notPutBack) {
    struct stat st {};
    if (LstatAt(from, st) != 0) return errno;
    Moved m;
    m.into = into;
    m.dev = st.st_dev;
    m.ino = st.st_ino;
    const size_t before = restoreErrors.size();
    const int err = MoveIn(from, into, exists, aside, i, m.oldAt, restoreErrors);
    if (restoreErrors.size() != before) notPutBack = true;
    if (err == 0) moved.push_back(std::move(m));
    return err;
}

bool Undo(const std::vector<Moved>& moved, std::string& errors, std::vector<std::string>* kept) {
    bool allBack = true;
    for (size_t k = moved.size(); k-- > 0;) {
        const Moved& m = moved[k];
        const bool replaced = !m.oldAt.path.empty();
        struct stat st {};
        if (LstatAt(m.into, st) != 0) {
            // Nothing at the name: an old file goes back. A name that cannot be looked at may still
            // hold this run's file: it is told, never passed over.
            const int err = errno;
            if (err == ENOENT && (!replaced || PutBack(m.oldAt, m.into, errors))) continue;
            if (!replaced) {
                errors += "; could not remove " + m.into.Shown() + " (" + std::strerror(err) + ")";
                continue;
            }
            if (err != ENOENT)
                errors += "; could not put back " + m.into.Shown() + " (" + std::strerror(err) +
                          "), its previous content is in " + m.oldAt.Shown();
            allBack = false;
            if (kept != nullptr) kept->push_back(m.oldAt.path);
            continue;
        }
        if (st.st_dev != m.dev || st.st_ino != m.ino) continue;
        if (!replaced) {
            if (::unlinkat(m.into.dir, m.into.name.c_str(), 0) != 0)
                errors += "; could not remove " + m.into.Shown() + " (" + std::strerror(errno) + ")";
        } else if (!PutBack(m.oldAt, m.into, errors)) {
            allBack = false;
            if (kept != nullptr) kept->push_back(m.oldAt.path);
        }
    }
    return allBack;
}

} // namespace detail

namespace {

using detail::Entry;

// The '/'-separated parts of a folder file's name; empty for a malformed name.
std::vector<std::string> NameParts(const std::string& name) {
    std::vector<std::string> parts;
    if (name.empty() || name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) return parts;
    size_t start = 0;
    while (true) {
        const size_t slash = name.find('/', start);
        const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return std::vector<std::string>();
        parts.push_back(part);
        if (slash == std::string::npos) return parts;
        start = slash + 1;
    }
}

// The sub-folders a run makes in the folder it writes into, each reached from then on through a
// descriptor opened on it (where one is to spare), so that a link put at its name meanwhile is
// never followed; folders that stood there before are reached as named.
class MadeFolders {
public:
    // In the folder of descriptor at (AT_FDCWD: the folder root, by path).
    MadeFolders(int at, const std::string& root) : at_(at), root_(root) {}
    ~MadeFolders() {
        for (const Made& m : made_) {
            if (m.fd >= 0) ::close(m.fd);
        }
    }
    MadeFolders(const MadeFolders&) = delete;
    MadeFolders& operator=(const MadeFolders&) = delete;

    // rel (a path inside the folder) as reached from the deepest folder made on its way, else from
    // the folder; path is how the caller names it.
    detail::Place Within(const std::string& rel, const std::string& path) const {
        const Made* deepest = nullptr;
        for (const Made& m : made_) {
            if (m.fd >= 0 && rel.size() > m.rel.size() && rel.compare(0, m.rel.size(), m.rel) == 0 &&
                rel[m.rel.size()] == '/' && (deepest == nullptr || m.rel.size() > deepest->rel.size()))
                deepest = &m;
        }
        if (deepest != nullptr) return detail::Place{deepest->fd, rel.substr(deepest->rel.size() + 1), path};
        return detail::Place::At(at_, rel, path);
    }

    // Makes the sub-folders on the way to the file of parts that are missing; false with errno set
    // when one cannot be made or something that is not a folder stands in the way.
    bool Make(const std::vector<std::string>& parts) {
        std::string rel;
        for (size_t k = 0; k + 1 < parts.size(); ++k) {
            rel += (k == 0 ? "" : "/") + parts[k];
            bool known = false;
            for (const Made& m : made_) known = known || m.rel == rel;
            if (known) continue;
            const detail::Place at = Within(rel, root_ + "/" + rel);
            struct stat st {};
            if (::fstatat(at.dir, at.name.c_str(), &st, 0) == 0) {
                if (S_ISDIR(st.st_mode)) continue;
                errno = ENOTDIR;
                return false;
            }
            if (::mkdirat(at.dir, at.name.c_str(), 0777) != 0) return false;
            Made m{rel, ::openat(at.dir, at.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), {}};
            if (m.fd >= 0 ? ::fstat(m.fd, &m.st) != 0 : detail::LstatAt(at, m.st) != 0) m.st.st_ino = 0;
            made_.push_back(std::move(m));
        }
        return true;
    }

    // Removes the folders made, deepest first, each only while its name holds it.
    void RemoveAll() {
        for (size_t k = made_.size(); k-- > 0;) {
            const detail::Place at = Within(made_[k].rel, root_ + "/" + made_[k].rel);
            if (detail::Holds(at, made_[k].st)) ::unlinkat(at.dir, at.name.c_str(), AT_REMOVEDIR);
        }
    }

private:
    struct Made {
        std::string rel;
        int fd;
        struct stat st;
    };
    int at_;
    std::string root_;
    std::vector<Made> made_;
};

// What stands in dir at each file's name.
struct Targets {
    bool existed = false;                        // dir is a folder
    std::vector<std::vector<std::string>> parts; // each file's name parts
    std::vector<bool> present;                   // an entry stands at the file's name
    std::vector<bool> readable;                  // ... and old holds what it leads to
    std::vector<struct stat> old;                // the file a name leads to, for its permissions
};

// Looks at dir and at each file's name in it: false with error for a malformed name, or when dir,
// anything at a file's name or on the way to it is not a folder / regular file. A link counts as
// what it leads to; a dangling one at a file's name as a file (replaced, and put back on failure),
// on the way to one as in the way. With at, a descriptor of dir, names are looked at from it.
bool CheckTargets(const std::string& dir, const FolderFiles& files, Targets& t, std::string& error, int at = AT_FDCWD) {
    t = Targets();
    const std::string root = at == AT_FDCWD ? dir : ".";
    struct stat st {};
    t.existed = ::fstatat(at, root.c_str(), &st, 0) == 0;
    if (t.existed && !S_ISDIR(st.st_mode)) {
        error = dir + " exists and is not a folder";
        return false;
    }
    for (const auto& f : files) {
        t.parts.push_back(NameParts(f.first));
        const std::vector<std::string>& parts = t.parts.back();
        if (parts.empty()) {
            error = "malformed file name '" + f.first + "'";
            return false;
        }
        t.present.push_back(false);
        t.readable.push_back(false);
        t.old.emplace_back();
        if (!t.existed) continue;
        std::string path = root, shown = dir;
        for (size_t k = 0; k < parts.size(); ++k) {
            path += "/" + parts[k];
            shown += "/" + parts[k];
            const bool last = k + 1 == parts.size();
            const Entry entry = detail::EntryAt(path, at);
            if (entry == Entry::None) break;
            if (entry != (last ? Entry::File : Entry::Folder)) {
                error = shown + " exists and is not a " + (last ? "regular file" : "folder");
                return false;
            }
            if (last) {
                t.present.back() = true;
                t.readable.back() = ::fstatat(at, path.c_str(), &t.old.back(), 0) == 0;
            }
        }
    }
    return true;
}

// The files and folders a run put in its fresh folder temp (for StagingFolder::Remove).
void StagedPaths(const std::string& temp, const FolderFiles& files, const Targets& t,
                 const std::vector<detail::Moved>& moved, const std::string& aside, std::vector<std::string>& paths,
                 std::vector<std::string>& folders) {
    for (size_t i = 0; i < files.size(); ++i) {
        paths.push_back(temp + "/" + files[i].first);
        std::string folder = temp;
        for (size_t k = 0; k + 1 < t.parts[i].size(); ++k) folders.push_back(folder += "/" + t.parts[i][k]);
    }
    for (const detail::Moved& m : moved) {
        if (!m.oldAt.path.empty()) paths.push_back(m.oldAt.path);
    }
    if (!aside.empty()) folders.push_back(aside);
}

// The deepest folder on the way to the file of parts in dir that exists already (dir at least).
std::string NearestFolder(const std::string& dir, const std::vector<std::string>& parts) {
    std::string nearest = dir;
    for (size_t k = 0; k + 1 < parts.size() && detail::EntryAt(nearest + "/" + parts[k]) == Entry::Folder; ++k)
        nearest += "/" + parts[k];
    return nearest;
}

// Writes every file into the fresh folder staging under its own name, with the permissions of the
// file it replaces; one added to an existing dir is born in it (or in the sub-folder on its way that
// exists), so it gets what a plain create there gets. Errors name the file inside dir.
bool WriteFresh(detail::StagingFolder& staging, const std::string& dir, const FolderFiles& files, const Targets& t,
                std::string& error) {
    for (size_t i = 0; i < files.size(); ++i) {
        if (detail::Stopped(error)) return false;
        const std::string into = dir + "/" + files[i].first;
        if (!staging.Reachable(into, error)) return false;
        if (!staging.MakeSubFolders(t.parts[i])) {
            error = "cannot create a folder for " + into + ": " + std::strerror(errno);
            return false;
        }
        const std::vector<uint8_t>& bytes = files[i].second;
        const std::string bornIn = t.existed && !t.readable[i] ? NearestFolder(dir, t.parts[i]) : std::string();
        if (!detail::WriteNewFile(staging.Staged(files[i].first), bytes.data(), bytes.size(),
                                  t.readable[i] ? &t.old[i] : nullptr, into, bornIn)) {
            error = "cannot write " + into + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// Moves the files of the fresh folder staging (made inside name when inside, else beside it) into
// the existing folder name (dir as the caller gave it), the last of files last, under the folder's
// lock, once name is seen to lead to the locked folder still, and after a fresh look at what stands
// in it. The moves and their undo go through the descriptors held, so that they finish in the
// folder locked whatever its name meanwhile, and take only what the run staged. A folder the run
// did not find (not inside) is never reached through a link. A failed move undoes the others. The
// fresh folder is removed, once the lock is let go, unless it keeps an old file that could not be
// put back.
bool MoveIntoFolder(const std::string& dir, const std::string& name, detail::StagingFolder& staging, bool inside,
                    const FolderFiles& files, const Targets& written, std::string& error) {
    std::vector<detail::Moved> moved;
    bool oldKept = false; // an old file that could not be put back lies in the fresh folder
    bool done = false;
    std::string aside;
    {
        detail::FolderLock lock(name, inside ? &staging : nullptr, !inside);
        struct stat st {};
        const bool link = !inside && ::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        const int at = lock.folder() >= 0 ? lock.folder() : AT_FDCWD;
        Targets t;
        if (link || lock.error() == ELOOP) {
            error = "cannot write into " + dir + ": a link was made at its name while this run wrote (left as it is)";
        } else if (lock.error() != 0) {
            error = detail::LockError(dir, lock.error());
        } else if (!lock.StillAt(name, dir, error)) {
            // error says it was moved away or removed
        } else if (!CheckTargets(name, files, t, error, at)) {
            // error says what stands in the way now
        } else if (!t.existed) {
            error = "cannot write into " + dir + ": it was removed";
        } else {
            detail::Aside keep(staging);
            MadeFolders made(at, name);
            std::string restoreErrors, lost;
            int err = 0;
            size_t i = 0;
            detail::Place into;
            for (; i < files.size(); ++i) {
                if (!made.Make(t.parts[i])) {
                    into = detail::Place::At(at, files[i].first, name + "/" + files[i].first);
                    err = errno;
                    break;
                }
                into = made.Within(files[i].first, name + "/" + files[i].first);
                if (!staging.Reachable(into.Shown(), lost)) break;
                err = detail::MoveTracked(staging.Staged(files[i].first), into, t.present[i], keep, i, moved,
                                          restoreErrors, oldKept);
                if (err != 0) break;
            }
            aside = keep.made();
            done = i == files.size();
            if (!done) {
                error = !lost.empty() ? lost : "cannot write " + into.Shown() + ": " + std::strerror(err);
                if (!detail::Undo(moved, restoreErrors)) oldKept = true;
                made.RemoveAll();
                error += restoreErrors;
            }
        }
    }
    // The fresh folder holds what could not be put back: it stays.
    if (!oldKept) {
        std::vector<std::string> paths, folders;
        StagedPaths(staging.path(), files, written, moved, aside, paths, folders);
        staging.Remove(paths, folders);
    }
    return done;
}

// dir without trailing separators or "." parts: "NEW/." and "NEW/./" name NEW, as for mkdir -p.
std::string FolderName(const std::string& dir) {
    std::string name = dir;
    while (true) {
        while (name.size() > 1 && (name.back() == '/' || name.back() == '\\')) name.pop_back();
        if (name.size() < 3 || name.compare(name.size() - 2, 2, "/.") != 0) return name;
        name.pop_back();
    }
}

// Refuses, before anything is made, a write whose staging could not go again (into an append-only
// folder, or a new folder beside others in one) or whose staged paths (under the fresh folder temp,
// or born in a folder of the target) pass the path limit.
bool RefusedUpFront(const std::string& name, const std::string& temp, const FolderFiles& files, const Targets& t,
                    std::string& error) {
    if (!t.existed) {
        if (detail::AppendOnly(ParentFolder(name), error)) return true;
    } else {
        std::set<std::string> looked;
        for (const std::vector<std::string>& parts : t.parts) {
            std::string folder = name;
            for (size_t k = 0;; ++k) {
                if (looked.insert(folder).second && detail::AppendOnly(folder, error)) return true;
                if (k + 1 >= parts.size() || detail::EntryAt(folder + "/" + parts[k]) != Entry::Folder) break;
                folder += "/" + parts[k];
            }
        }
    }
    // The longest path an old file may take in the fresh folder.
    const std::string aside = detail::Aside::Longest(temp, files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string into = name + "/" + files[i].first;
        if (detail::TooLongToStage(temp + "/" + files[i].first, into, error) ||
            detail::TooLongToStage(aside, into, error))
            return true;
        if (t.existed && !t.readable[i] &&
            detail::TooLongToStage(detail::StagingTemplate(NearestFolder(name, t.parts[i]) + "/" + t.parts[i].back()),
                                   into, error))
            return true;
    }
    return false;
}

} // namespace

bool ReplaceFolder(const std::string& dir, const FolderFiles& files, std::string& error) {
    namespace fs = std::filesystem;
    const StopDeferral deferral; // until the files are in place or removed
    if (dir.empty() || dir.find('\0') != std::string::npos) {
        error = "empty or malformed folder name";
        return false;
    }
    const std::string name = FolderName(dir);
    Targets targets;
    if (!CheckTargets(name, files, targets, error)) return false;
    // An existing folder receives the files from a fresh folder of the run's own inside it: on its
    // file system whatever is mounted or linked there, and whoever may write its parent. A new one
    // is made whole beside it (its parent must be writable for it anyway) with the usual
    // permissions, then renamed into place.
    std::string temp = targets.existed ? detail::StagingInside(name) : detail::StagingTemplate(name);
    struct stat st {};
    if (!targets.existed && ::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        error = "cannot create " + dir + ": a link that leads to no folder stands at its name";
        return false;
    }
    if (RefusedUpFront(name, temp, files, targets, error)) return false;
    // Known by a descriptor of the folder it is made in, whatever that folder is named later.
    detail::StagingFolder staging;
    if (targets.existed) {
        if (!staging.Make(temp, 0700)) {
            error = "cannot create a folder in " + dir + ": " + std::strerror(errno);
            return false;
        }
    } else {
        std::error_code ec;
        const fs::path target(name);
        fs::create_directories(target.has_parent_path() ? target.parent_path() : fs::path("."), ec);
        if (ec || !staging.Make(temp, 0777)) {
            error =
                "cannot create a folder beside " + dir + ": " + (ec ? ec.message() : std::string(std::strerror(errno)));
            return false;
        }
    }
    std::vector<std::string> paths, folders;
    StagedPaths(temp, files, targets, {}, std::string(), paths, folders);
    if (!WriteFresh(staging, name, files, targets, error) || detail::Stopped(error)) {
        staging.Remove(paths, folders);
        return false;
    }
    if (!targets.existed) {
        // Never over a folder another process made meanwhile: the files go into it as into any
        // existing one, which keeps its mode and ACL.
        const int err =
            staging.RenameTo(detail::Place::At(staging.folder(), name.substr(name.find_last_of('/') + 1), name));
        if (err == 0) return true;
        if (err != EEXIST && err != ENOTEMPTY) {
            error = "cannot create " + dir + ": " +
                    (err == ESTALE
                         ? "the folder this run wrote it in (" + temp + ") was moved away or replaced while it wrote"
                         : std::string(std::strerror(err)));
            staging.Remove(paths, folders);
            return false;
        }
        staging.Chmod(0700);
    }
    return MoveIntoFolder(dir, name, staging, targets.existed, files, targets, error);
}

} // namespace platform_files
