// Writing a folder's files all or none, under a lock on the folder.
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include "files_internal.h"
#include "platform_files/files.h"

namespace platform_files {
namespace detail {

FolderLock::FolderLock(const StagingFolder& staging) : fd_(staging.folder()), own_(false), staging_(&staging) {
    if (fd_ >= 0) Lock(staging.lockable());
}

FolderLock::FolderLock(const Place& at) {
    bool lockable = true;
    fd_ = OpenAt(at, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd_ < 0 && (errno == EACCES || errno == EPERM)) {
        lockable = false;
        fd_ = OpenAt(at, O_PATH | O_DIRECTORY | O_NOFOLLOW);
    }
    if (fd_ < 0) {
        // One that is gone is the caller's to find.
        if (errno != ENOENT && errno != ENOTDIR) error_ = errno;
        return;
    }
    Lock(lockable);
}

void FolderLock::Lock(bool lockable) {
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
    if (fd_ < 0 || ::fstat(fd_, &locked) != 0 || locked.st_nlink == 0) {
        error = "cannot write into " + shown + ": it was removed";
        return false;
    }
    struct stat now {};
    bool same = ::stat(dir.c_str(), &now) == 0 && now.st_dev == locked.st_dev && now.st_ino == locked.st_ino;
    if (same && staging_ != nullptr) same = staging_->At(dir);
    if (!same) error = "cannot write into " + shown + ": it was moved away while this run waited";
    return same;
}

} // namespace detail

namespace {

using detail::Entry;
using detail::Place;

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

// What stands in dir at each file's name.
struct Targets {
    bool existed = false;                        // dir is a folder
    std::vector<std::vector<std::string>> parts; // each file's name parts
    std::vector<bool> present;                   // an entry stands at the file's name
    std::vector<bool> readable;                  // ... and old holds what it leads to
    std::vector<struct stat> old;                // the file a name leads to, for its permissions
    std::vector<struct stat> seen;               // what stands at the name, a link not followed
};

// The folders of an output folder on the way to its files, each reached through a descriptor held
// from its folder's: those that stood there (a link to a folder followed, as cp follows one) and
// those the run makes, each opened as it is made and checked to be the one made, so that a link or
// folder put at its name meanwhile is never taken for it.
class OutputFolders {
public:
    // In the folder of descriptor root, named root as the caller names it.
    OutputFolders(int root, const std::string& path) : root_(root), path_(path) {}
    ~OutputFolders() {
        for (const Held& h : held_) ::close(h.fd);
    }
    OutputFolders(const OutputFolders&) = delete;
    OutputFolders& operator=(const OutputFolders&) = delete;

    // The descriptor of the folder of the first count parts (the root for none): -1 with errno set
    // where no folder stands there.
    int Folder(const std::vector<std::string>& parts, size_t count) {
        if (count == 0) return root_;
        const std::string rel = Rel(parts, count);
        if (const Held* h = Find(rel)) return h->fd;
        const int in = Folder(parts, count - 1);
        if (in < 0) return -1;
        const int fd = detail::OpenExisting(Place{in, parts[count - 1], path_ + "/" + rel});
        if (fd >= 0) held_.push_back(Held{rel, fd, false, {}, Place{in, parts[count - 1], path_ + "/" + rel}});
        return fd;
    }

    // The entry of the first count parts, as reached from its folder's descriptor.
    Place At(const std::vector<std::string>& parts, size_t count) {
        const std::string rel = Rel(parts, count);
        return Place{Folder(parts, count - 1), parts[count - 1], path_ + "/" + rel};
    }

    // The deepest folder on the way to the file of parts that stands there (the root at least).
    int Nearest(const std::vector<std::string>& parts) {
        size_t k = 0;
        while (k + 1 < parts.size() && detail::EntryAt(At(parts, k + 1)) == Entry::Folder) ++k;
        return Folder(parts, k);
    }

    // Makes the folders on the way to the file of parts that are missing; false with errno set when
    // one cannot be made or opened as made (ESTALE), or something that is not a folder stands in
    // the way.
    bool Make(const std::vector<std::string>& parts) {
        for (size_t k = 1; k < parts.size(); ++k) {
            const std::string rel = Rel(parts, k);
            if (Find(rel) != nullptr) continue;
            const Place at = At(parts, k);
            if (at.dir < 0) return false;
            const Entry entry = detail::EntryAt(at);
            if (entry == Entry::Folder) {
                if (Folder(parts, k) < 0) return false;
                continue;
            }
            if (entry != Entry::None) {
                errno = ENOTDIR;
                return false;
            }
            struct stat above {};
            if (::fstat(at.dir, &above) != 0) return false;
            Held made{rel, -1, true, {}, at};
            made.fd = detail::MakeAndOpen(made.at, false, 0777, above, made.st);
            if (made.fd < 0) return false;
            held_.push_back(std::move(made));
        }
        return true;
    }

    // Whether each folder made still stands at its name; else at receives where one does not.
    bool MadeStillThere(Place& at) const {
        for (const Held& h : held_) {
            if (h.made && !detail::Holds(h.at, h.st)) {
                at = h.at;
                return false;
            }
        }
        return true;
    }

    // Removes the folders made, deepest first, each only while its name holds it.
    void RemoveMade() {
        for (size_t k = held_.size(); k-- > 0;) {
            if (held_[k].made && detail::Holds(held_[k].at, held_[k].st)) detail::UnlinkAt(held_[k].at, AT_REMOVEDIR);
        }
    }

private:
    struct Held {
        std::string rel;
        int fd;
        bool made;
        struct stat st; // what a made one is
        Place at;       // where it stands
    };
    const Held* Find(const std::string& rel) const {
        for (const Held& h : held_) {
            if (h.rel == rel) return &h;
        }
        return nullptr;
    }
    static std::string Rel(const std::vector<std::string>& parts, size_t count) {
        std::string rel;
        for (size_t k = 0; k < count; ++k) rel += (k == 0 ? "" : "/") + parts[k];
        return rel;
    }
    int root_;
    std::string path_;
    std::vector<Held> held_;
};

// Looks at the folder name (shown as the caller names it) and at each file's name in it: false with
// error for a malformed name, or when name, anything at a file's name or on the way to it is not a
// folder / regular file. A link counts as what it leads to; a dangling one at a file's name as a
// file (replaced, and put back on failure), on the way to one as in the way. With out, the folder
// as its descriptors reach it (it exists); else by its path.
bool CheckTargets(const std::string& name, const std::string& shown, const FolderFiles& files, Targets& t,
                  std::string& error, OutputFolders* out = nullptr) {
    t = Targets();
    struct stat st {};
    t.existed = out != nullptr || ::stat(name.c_str(), &st) == 0;
    if (out == nullptr && t.existed && !S_ISDIR(st.st_mode)) {
        error = shown + " exists and is not a folder";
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
        t.seen.emplace_back();
        if (!t.existed) continue;
        std::string path = name, at = shown;
        for (size_t k = 0; k < parts.size(); ++k) {
            path += "/" + parts[k];
            at += "/" + parts[k];
            const bool last = k + 1 == parts.size();
            struct stat seen {
            }, led{};
            bool readable = false;
            const Entry entry = out != nullptr ? detail::LookAt(out->At(parts, k + 1), seen, led, readable)
                                               : detail::LookAt(path, seen, led, readable);
            if (entry == Entry::None) break;
            if (entry != (last ? Entry::File : Entry::Folder)) {
                error = at + " exists and is not a " + (last ? "regular file" : "folder");
                return false;
            }
            if (last) {
                t.present.back() = true;
                t.readable.back() = readable;
                t.seen.back() = seen;
                t.old.back() = led;
            }
        }
    }
    return true;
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
                std::vector<struct stat>& written, detail::Refused& refused, std::string& error) {
    // The staging lies in the existing folder: its folder's descriptor is the output folder's.
    OutputFolders output(staging.folder(), dir);
    for (size_t i = 0; i < files.size(); ++i) {
        if (detail::Stopped(error)) return false;
        const std::string into = dir + "/" + files[i].first;
        if (!staging.MakeSubFolders(t.parts[i])) {
            error = "cannot create a folder for " + into + ": " + detail::Reason(errno);
            return false;
        }
        const std::vector<uint8_t>& bytes = files[i].second;
        const int bornIn = t.existed && !t.readable[i] ? output.Nearest(t.parts[i]) : -1;
        const Place at = staging.Staged(files[i].first);
        struct stat made {};
        if ((t.existed && !t.readable[i] && bornIn < 0) ||
            !detail::WriteNewFile(at, bytes.data(), bytes.size(), t.readable[i] ? &t.old[i] : nullptr, into, made,
                                  staging.inheritsAcl(), bornIn, &refused)) {
            error = "cannot write " + into + ": " + detail::Reason(errno);
            return false;
        }
        staging.Record(at, made);
        written.push_back(made);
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
                    const FolderFiles& files, const std::vector<struct stat>& written, const detail::Refused& refused,
                    std::string& error) {
    std::vector<detail::Moved> moved;
    bool oldKept = false; // an old file that could not be put back lies in the fresh folder
    bool done = false;
    {
        const Place at{staging.folder(), name.substr(name.find_last_of('/') + 1), name};
        struct stat st {};
        const bool link = !inside && detail::LstatAt(at, st) == 0 && S_ISLNK(st.st_mode);
        std::unique_ptr<detail::FolderLock> lock;
        if (!link) lock.reset(inside ? new detail::FolderLock(staging) : new detail::FolderLock(at));
        Targets t;
        if (link || lock->error() == ELOOP) {
            error = "cannot write into " + dir + ": a link was made at its name while this run wrote (left as it is)";
        } else if (lock->error() != 0) {
            error = detail::LockError(dir, lock->error());
        } else if (!lock->StillAt(name, dir, error)) {
            // error says it was moved away or removed
        } else {
            OutputFolders output(lock->folder(), name);
            if (CheckTargets(name, dir, files, t, error, &output)) {
                detail::Aside keep(staging);
                keep.refused = refused;
                std::string restoreErrors;
                int err = 0;
                size_t i = 0;
                Place into;
                for (; i < files.size(); ++i) {
                    into = Place{-1, t.parts[i].back(), name + "/" + files[i].first};
                    if (!output.Make(t.parts[i])) {
                        err = errno;
                        break;
                    }
                    into = output.At(t.parts[i], t.parts[i].size());
                    err = detail::MoveTracked(staging.Staged(files[i].first), into, t.present[i] ? &t.seen[i] : nullptr,
                                              keep, i, moved, restoreErrors, oldKept, &written[i]);
                    if (err != 0) break;
                }
                // A folder made here and moved away meanwhile took files with it.
                if (i == files.size() && !output.MadeStillThere(into)) err = ESTALE;
                done = i == files.size() && err == 0;
                if (!done) {
                    error = "cannot write " + into.Shown() + ": " + detail::Reason(err);
                    if (!detail::Undo(moved, restoreErrors)) oldKept = true;
                    output.RemoveMade();
                    error += restoreErrors;
                }
            }
        }
    }
    // The fresh folder holds what could not be put back: it stays.
    if (!oldKept) staging.Remove();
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
    if (!CheckTargets(name, dir, files, targets, error)) return false;
    // An existing folder receives the files from a fresh folder of the run's own inside it: on its
    // file system whatever is mounted or linked there, and whoever may write its parent. A new one
    // is made whole beside it (its parent must be writable for it anyway), then renamed into place
    // with the mode a plain mkdir gives it.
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
        if (!staging.Make(temp)) {
            error = "cannot create a folder in " + dir + ": " + detail::Reason(errno);
            return false;
        }
    } else {
        std::error_code ec;
        const fs::path target(name);
        fs::create_directories(target.has_parent_path() ? target.parent_path() : fs::path("."), ec);
        if (ec || !staging.Make(temp)) {
            error = "cannot create a folder beside " + dir + ": " + (ec ? ec.message() : detail::Reason(errno));
            return false;
        }
    }
    std::vector<struct stat> written; // each file as written
    detail::Refused refused;          // what the file system refused meanwhile
    if (!WriteFresh(staging, name, files, targets, written, refused, error) || detail::Stopped(error)) {
        staging.Remove();
        return false;
    }
    if (!targets.existed) {
        // Never over a folder another process made meanwhile: the files go into it as into any
        // existing one, which keeps its mode and ACL.
        int err = staging.TakePlainMode();
        if (err == 0) err = staging.RenameTo(Place{staging.folder(), name.substr(name.find_last_of('/') + 1), name});
        if (err == 0) return true;
        if (err != EEXIST && err != ENOTEMPTY) {
            error = "cannot create " + dir + ": " +
                    (err == ESTALE
                         ? "the folder this run wrote it in (" + temp + ") was moved away or replaced while it wrote"
                         : detail::Reason(err));
            staging.Remove();
            return false;
        }
        staging.Chmod(0700);
    }
    return MoveIntoFolder(dir, name, staging, targets.existed, files, written, refused, error);
}

} // namespace platform_files
