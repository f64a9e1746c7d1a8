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
        struct stat other {};
        const bool sameFile =
            replaces && ::stat(s.path.c_str(), &other) == 0 && other.st_dev == old.st_dev && other.st_ino == old.st_ino;
        if ((s.folder == f && s.name == name) || sameFile) {
            error = path + " is named twice";
            return false;
        }
    }
    const bool newFolder = f == folders_.size();
    if (newFolder) {
        Folder fresh{ParentFolder(path), detail::StagingTemplate(path), folder.st_dev, folder.st_ino};
        if (!detail::MakeFreshFolder(fresh.temp, 0700)) {
            error = "cannot create a file beside " + path + ": " + std::strerror(errno);
            return false;
        }
        folders_.push_back(std::move(fresh));
    }
    if (!removal && !detail::WriteNewFile(folders_[f].temp + "/" + name, data, size, replaces ? &old : nullptr, path)) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        if (newFolder) {
            detail::RemoveStaging(folders_[f].temp, {}, {});
            folders_.pop_back();
        }
        return false;
    }
    staged_.push_back(Staged{path, f, name, removal});
    deferral_ = std::move(held);
    return true;
}

bool StagedFiles::Add(const std::string& path, const void* data, size_t size, std::string& error) {
    return Stage(path, data, size, false, error);
}

bool StagedFiles::AddRemoval(const std::string& path, std::string& error) {
    return Stage(path, nullptr, 0, true, error);
}

bool StagedFiles::Commit(std::string& error) {
    if (detail::Stopped(error)) {
        Discard();
        return false;
    }
    std::vector<Staged> staged;
    std::vector<Folder> folders;
    staged.swap(staged_);
    folders.swap(folders_);
    const StopDeferral held = std::move(deferral_); // until the fresh folders are gone
    std::vector<detail::Moved> moved;
    std::vector<std::string> kept; // where an old file that could not be put back lies
    bool done = false;
    {
        // A lock on each target folder, taken in the order of the folders' identities, so two runs
        // over the same folders never wait on each other.
        std::vector<size_t> order(folders.size());
        for (size_t k = 0; k < order.size(); ++k) order[k] = k;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return std::make_pair(folders[a].dev, folders[a].ino) < std::make_pair(folders[b].dev, folders[b].ino);
        });
        std::vector<std::unique_ptr<detail::FolderLock>> locks;
        bool locked = true;
        for (size_t k : order) {
            locks.emplace_back(new detail::FolderLock(folders[k].target));
            if (locks.back()->error() != 0) {
                error = "cannot lock " + folders[k].target + ": " + std::strerror(locks.back()->error());
                locked = false;
                break;
            }
        }
        std::vector<bool> present;
        for (size_t i = 0; locked && i < staged.size(); ++i) {
            const detail::Entry entry = detail::EntryAt(staged[i].path);
            present.push_back(entry != detail::Entry::None);
            if (present.back() && entry != detail::Entry::File) {
                error = staged[i].path + " exists and is not a regular file";
                break;
            }
        }
        if (locked && present.size() == staged.size()) {
            std::string restoreErrors;
            int err = 0;
            size_t i = 0;
            std::vector<size_t> removed; // removals done: the file lies in its fresh folder
            for (; i < staged.size(); ++i) {
                const std::string& temp = folders[staged[i].folder].temp;
                if (staged[i].removal) {
                    if (!present[i]) continue;
                    if (::rename(staged[i].path.c_str(), (temp + "/" + staged[i].name).c_str()) != 0) {
                        err = errno;
                        break;
                    }
                    removed.push_back(i);
                    continue;
                }
                bool notPutBack = false;
                err = detail::MoveTracked(temp + "/" + staged[i].name, staged[i].path, present[i], temp, moved,
                                          restoreErrors, notPutBack);
                if (notPutBack) kept.push_back(temp + "/");
                if (err != 0) break;
            }
            done = i == staged.size();
            if (!done) {
                error = "cannot " + std::string(staged[i].removal ? "remove " : "write ") + staged[i].path + ": " +
                        std::strerror(err);
                detail::Undo(moved, restoreErrors, &kept);
                // A removed file goes back unless another writer has filled its name since.
                for (size_t k = removed.size(); k-- > 0;) {
                    const Staged& r = staged[removed[k]];
                    const std::string at = folders[r.folder].temp + "/" + r.name;
                    struct stat st {};
                    const bool taken = ::lstat(r.path.c_str(), &st) == 0;
                    if (taken) {
                        restoreErrors += "; could not put back " + r.path + " (" + std::strerror(EEXIST) +
                                         "), its previous content is in " + at;
                        kept.push_back(at);
                    } else if (!detail::PutBack(at, r.path, restoreErrors)) {
                        kept.push_back(at);
                    }
                }
                error += restoreErrors;
            }
        }
    }
    // The locks are let go: no descriptor is held while the fresh folders go. One that holds an old
    // file that could not be put back stays.
    for (size_t f = 0; f < folders.size(); ++f) {
        const std::string inside = folders[f].temp + "/";
        bool keep = false;
        for (const std::string& k : kept) keep = keep || k.compare(0, inside.size(), inside) == 0;
        if (keep) continue;
        std::vector<std::string> paths;
        for (const Staged& s : staged) {
            if (s.folder == f) paths.push_back(inside + s.name);
        }
        for (const detail::Moved& m : moved) {
            if (m.oldAt.compare(0, inside.size(), inside) == 0) paths.push_back(m.oldAt);
        }
        detail::RemoveStaging(folders[f].temp, paths, {});
    }
    return done;
}

void StagedFiles::Discard() {
    for (size_t f = 0; f < folders_.size(); ++f) {
        std::vector<std::string> paths;
        for (const Staged& s : staged_) {
            if (s.folder == f) paths.push_back(folders_[f].temp + "/" + s.name);
        }
        detail::RemoveStaging(folders_[f].temp, paths, {});
    }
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
