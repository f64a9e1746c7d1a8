// Files at paths of their own, moved into place together.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "files_internal.h"
#include "platform_files/files.h"

namespace platform_files {

bool StagedFiles::Stage(const std::string& path, const void* data, size_t size, bool removal, std::string& error) {
    StopDeferral held; // kept while anything is staged
    if (detail::Stopped(error)) return false;
    const size_t slash = path.find_last_of('/');
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    struct stat old {};
    bool replaces = false;
    if (name.empty() || name == "." || name == "..") {
        error = "empty or malformed path";
        return false;
    }
    if (!detail::LookAtTarget(path, old, replaces, error)) return false;
    struct stat folder {};
    if (::stat(ParentFolder(path).c_str(), &folder) != 0) {
        error = "cannot create a file beside " + path + ": " + std::strerror(errno);
        return false;
    }
    size_t f = 0;
    while (f < folders_.size() && (folders_[f].dev != folder.st_dev || folders_[f].ino != folder.st_ino)) ++f;
    for (const Staged& s : staged_) {
        const bool sameFile = replaces && s.replaces && s.dev == old.st_dev && s.ino == old.st_ino;
        if ((s.folder == f && s.name == name) || sameFile) {
            error = path + " is named twice";
            return false;
        }
    }
    const bool newFolder = f == folders_.size();
    // A fresh folder could not go again from an append-only folder; a staged path must fit, and so
    // must the longest name an old file may take beside it.
    const std::string temp = newFolder ? detail::StagingTemplate(path) : folders_[f].temp;
    const size_t nth = newFolder ? 0 : folders_[f].count;
    if ((newFolder && detail::AppendOnly(ParentFolder(path), error)) ||
        detail::TooLongToStage(temp + "/" + name, path, error) ||
        detail::TooLongToStage(detail::Aside::Longest(temp, nth), path, error))
        return false;
    if (newFolder) {
        Folder fresh{ParentFolder(path), temp, folder.st_dev,
                     folder.st_ino,      0,    std::make_shared<detail::StagingFolder>()};
        if (!fresh.staging->Make(fresh.temp)) {
            error = "cannot create a file beside " + path + ": " + detail::Reason(errno);
            return false;
        }
        folders_.push_back(std::move(fresh));
    }
    // A removal stages an empty file of its own under the name, which the file removed takes at the
    // commit: so no two entries of a set share a name in a fresh folder, whatever the file system folds.
    detail::StagingFolder& staging = *folders_[f].staging;
    const detail::Place at = staging.Staged(name);
    struct stat made {};
    const bool written = detail::WriteNewFile(at, data, removal ? 0 : size, replaces && !removal ? &old : nullptr, path,
                                              made, staging.inheritsAcl());
    if (written) staging.Record(at, made);
    if (!written) {
        error = errno == EEXIST ? path + " is named twice (this file system takes it for a name added before)"
                                : "cannot write " + path + ": " + detail::Reason(errno);
        if (newFolder) {
            staging.Remove();
            folders_.pop_back();
        }
        return false;
    }
    staged_.push_back(Staged{path, f, name, removal, nth, replaces, replaces ? uint64_t(old.st_dev) : 0,
                             replaces ? uint64_t(old.st_ino) : 0, made});
    ++folders_[f].count;
    deferral_ = std::move(held);
    return true;
}

bool StagedFiles::Add(const std::string& path, const void* data, size_t size, std::string& error) {
    return Stage(path, data, size, false, error);
}

bool StagedFiles::AddRemoval(const std::string& path, std::string& error) {
    return Stage(path, nullptr, 0, true, error);
}

// One commit of a set: the files and their fresh folders, the locks on the target folders, and the
// moves made, so that a failure can undo them.
class StagedFiles::Commitment {
public:
    Commitment(std::vector<Staged>&& staged, std::vector<Folder>&& folders)
        : staged_(std::move(staged)), folders_(std::move(folders)) {}

    // Locks every target folder, in the order of the folders' identities, so two runs over the same
    // folders never wait on each other; then each must still be at its name (the fresh folders lie
    // in them).
    bool Lock(std::string& error) {
        std::vector<size_t> order(folders_.size());
        for (size_t k = 0; k < order.size(); ++k) order[k] = k;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return std::make_pair(folders_[a].dev, folders_[a].ino) < std::make_pair(folders_[b].dev, folders_[b].ino);
        });
        for (size_t k : order) {
            detail::StagingFolder& staging = *folders_[k].staging;
            locks_.emplace_back(new detail::FolderLock(staging));
            const int err = locks_.back()->error();
            if (err != 0) {
                error = detail::LockError(folders_[k].target, err);
                return false;
            }
        }
        for (size_t k = 0; k < order.size(); ++k) {
            const Folder& f = folders_[order[k]];
            if (!locks_[k]->StillAt(f.staging->parent(), f.target, error)) return false;
        }
        return true;
    }

    // Looks afresh at what stands at each target, under the locks.
    bool LookAtTargets(std::string& error) {
        for (const Staged& s : staged_) {
            const detail::Place at = Target(s);
            struct stat led {};
            bool readable = false;
            seen_.emplace_back();
            const detail::Entry entry = detail::LookAt(at, seen_.back(), led, readable);
            present_.push_back(entry != detail::Entry::None);
            if (present_.back() && entry != detail::Entry::File) {
                error = s.path + " exists and is not a regular file";
                return false;
            }
        }
        return true;
    }

    // Moves the files in, and the files to remove out into their fresh folders, in the order added,
    // through the descriptors of the folders locked; a failure puts every target back as it was.
    bool MoveAll(std::string& error) {
        // Once locked: a folder's descriptor may have been taken at its lock.
        for (const Folder& f : folders_) asides_.emplace_back(*f.staging);
        std::string restoreErrors;
        for (size_t i = 0; i < staged_.size(); ++i) {
            const Staged& s = staged_[i];
            const detail::Place target = Target(s), fresh = Fresh(s);
            int err = 0;
            if (s.removal) {
                if (!present_[i]) continue;
                // Taken into the fresh folder over the run's own empty file there, and checked to
                // be the file looked at, else put back.
                err = detail::RenameAt(target, fresh) == 0  ? 0
                      : errno == ENOTDIR || errno == EISDIR ? detail::kNotAsSeen
                                                            : errno;
                struct stat st {};
                if (err == 0 && detail::LstatAt(fresh, st) == 0 && detail::Same(st, seen_[i])) {
                    folders_[s.folder].staging->Record(fresh, st);
                    removed_.push_back(i);
                } else if (err == 0) {
                    err = detail::kNotAsSeen;
                    if (!detail::PutBack(fresh, target, restoreErrors)) kept_.push_back(fresh.path);
                }
            } else {
                bool notPutBack = false;
                err = detail::MoveTracked(fresh, target, present_[i] ? &seen_[i] : nullptr, asides_[s.folder], s.nth,
                                          moved_, restoreErrors, notPutBack, &s.made);
                if (notPutBack) kept_.push_back(folders_[s.folder].temp + "/");
            }
            if (err != 0) {
                error = "cannot " + std::string(s.removal ? "remove " : "write ") + target.Shown() + ": " +
                        detail::Reason(err);
                Undo(restoreErrors);
                error += restoreErrors;
                return false;
            }
        }
        return true;
    }

    // Lets the locks go, then removes the fresh folders through their descriptors; one that holds an
    // old file that could not be put back stays.
    void Finish() {
        locks_.clear();
        for (size_t f = 0; f < folders_.size(); ++f) {
            const std::string inside = folders_[f].temp + "/";
            bool keep = false;
            for (const std::string& k : kept_) keep = keep || k.compare(0, inside.size(), inside) == 0;
            if (keep) continue;
            folders_[f].staging->Remove();
        }
    }

private:
    // A staged file's target, and where it was staged, as reached from its folder's descriptor.
    detail::Place Target(const Staged& s) const {
        return detail::Place{folders_[s.folder].staging->folder(), s.name, s.path};
    }
    detail::Place Fresh(const Staged& s) const { return folders_[s.folder].staging->Staged(s.name); }

    // Undoes the moves made, then puts back the files removed unless another writer has filled
    // their names since; what could not be put back is told in errors and kept.
    void Undo(std::string& errors) {
        detail::Undo(moved_, errors, &kept_);
        for (size_t k = removed_.size(); k-- > 0;) {
            const Staged& r = staged_[removed_[k]];
            const detail::Place target = Target(r), at = Fresh(r);
            struct stat st {};
            if (detail::LstatAt(target, st) == 0) {
                errors += "; could not put back " + target.Shown() + " (" + std::strerror(EEXIST) +
                          "), its previous content is in " + at.Shown();
                kept_.push_back(at.path);
            } else if (!detail::PutBack(at, target, errors)) {
                kept_.push_back(at.path);
            }
        }
    }

    std::vector<Staged> staged_;
    std::vector<Folder> folders_;
    std::vector<std::unique_ptr<detail::FolderLock>> locks_;
    std::vector<bool> present_;         // an entry stood at each target, under the locks
    std::vector<struct stat> seen_;     // ... what it was, a link not followed
    std::vector<detail::Moved> moved_;  // files moved into place
    std::vector<size_t> removed_;       // removals done: the file lies in its fresh folder
    std::vector<std::string> kept_;     // where an old file that could not be put back lies
    std::vector<detail::Aside> asides_; // where each folder's old files are kept
};

bool StagedFiles::Commit(std::string& error) {
    if (detail::Stopped(error)) {
        Discard();
        return false;
    }
    Commitment commit(std::move(staged_), std::move(folders_));
    staged_.clear();
    folders_.clear();
    const StopDeferral held = std::move(deferral_); // until the fresh folders are gone
    const bool done = commit.Lock(error) && commit.LookAtTargets(error) && commit.MoveAll(error);
    commit.Finish();
    return done;
}

void StagedFiles::Discard() {
    for (const Folder& f : folders_) f.staging->Remove();
    staged_.clear();
    folders_.clear();
    deferral_.Release();
}

bool ReplaceFiles(const PathFiles& files, std::string& error) {
    StagedFiles staged;
    for (const auto& f : files) {
        if (!staged.Add(f.first, f.second, error)) return false;
    }
    return staged.Commit(error);
}

} // namespace platform_files
