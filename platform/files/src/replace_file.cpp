// Replacing one file whole; a file written in parts and moved into place.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files_internal.h"
#include "platform_files/files.h"

namespace platform_files {

// Any file already held is discarded first. The target must be a regular file or absent. A
// temporary file is then made beside it under a randomized name, its device and inode are
// recorded, and the StopDeferral is held until Commit or Discard.
bool FreshFile::Open(const std::string& path, std::string& error, mode_t mode) {
    Discard();
    struct stat old {};
    bool replaces = false;
    if (!detail::LookAtTarget(path, old, replaces, error)) return false;
    std::string temp = detail::StagingTemplate(path);
    if (detail::AppendOnly(ParentFolder(path), error) || detail::TooLongToStage(temp, path, error)) return false;
    StopDeferral held; // until the file is in place or removed
    // A file that replaces another has no permission at all until it has the old one's.
    const int fd = detail::CreateFresh(temp, replaces ? 0 : mode);
    if (fd < 0) {
        error = "cannot create a file beside " + path + ": " + std::strerror(errno);
        return false;
    }
    // Owner, extended attributes and then mode are copied from the file being replaced.
    if (replaces) detail::TakePermissions(fd, old, path);
    struct stat own {};
    if (::fstat(fd, &own) != 0) {
        error = "cannot create a file beside " + path + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    }
    // Own uses device and inode to tell whether the staged name still leads to this file.
    dev_ = own.st_dev;
    ino_ = own.st_ino;
    path_ = path;
    temp_ = temp;
    fd_ = fd;
    deferral_ = std::move(held);
    return true;
}

bool FreshFile::Commit(std::string& error) {
    if (fd_ < 0) {
        error = "no file to put in place";
        return false;
    }
    const std::string moved = "cannot write " + path_ + ": the file this run wrote beside it (" + temp_ +
                              ") was moved away or replaced meanwhile";
    if (!Own(temp_)) {
        error = moved;
        Discard();
        return false;
    }
    // A failed close counts as a failed write, because the data may not all have reached the file.
    int saved = ::close(fd_) == 0 ? 0 : errno;
    fd_ = -1;
    struct stat now {};
    bool replaces = false;
    std::string refused;
    // The target is checked again, since it may have changed into something other than a regular
    // file while the file was written.
    if (saved == 0 && (detail::Stopped(refused) || !detail::LookAtTarget(path_, now, replaces, refused))) {
        Discard();
        error = refused;
        return false;
    }
    // The file is checked a second time, just before the rename, to narrow the window in which the
    // staged name could be swapped.
    if (saved == 0 && !Own(temp_)) {
        error = moved;
        Discard();
        return false;
    }
    // rename puts the new file in place in one step, replacing any old file at path.
    if (saved == 0 && ::rename(temp_.c_str(), path_.c_str()) != 0) saved = errno;
    if (saved != 0) {
        error = "cannot write " + path_ + ": " + std::strerror(saved);
        Discard();
        return false;
    }
    temp_.clear();
    path_.clear();
    deferral_.Release();
    return true;
}

// lstat is used so that a symbolic link put at the name never counts as the file.
bool FreshFile::Own(const std::string& at) const {
    struct stat st {};
    return !at.empty() && ::lstat(at.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

void FreshFile::Discard() {
    // Removed where it is: at its name, or, moved away meanwhile, where its descriptor says.
    std::string at = temp_;
    if (fd_ >= 0) {
        // PathOf gives an empty string once the file is unlinked, and Own("") is false, so nothing
        // is then removed.
        if (!temp_.empty() && !Own(temp_)) at = detail::PathOf(fd_);
        ::close(fd_);
    }
    fd_ = -1;
    // Only a name that still leads to this file's inode is unlinked.
    if (Own(at)) ::unlink(at.c_str());
    temp_.clear();
    path_.clear();
    deferral_.Release();
}

bool ReplaceFile(const std::string& path, const void* data, size_t size, std::string& error) {
    FreshFile fresh;
    if (!fresh.Open(path, error)) return false;
    // On a failed write Commit is never reached, so the file at path stays as it was.
    if (!detail::WriteAll(fresh.fd(), data, size)) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return fresh.Commit(error);
}

} // namespace platform_files
