// Reading outside files with bounds, and writing result files so that a failure leaves no partial
// file behind and files written together are all new or all old.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform_files {

// The largest file any reader accepts by default: the engine's model limit (FlatBuffers
// cannot address more).
constexpr size_t kMaxFileBytes = 0x7FFFFFFF;

// Reads the whole of path into out when it is a regular file of at most maxBytes bytes.
// Directories, device nodes, pipes and larger files are refused with a reason in error.
template <typename Container>
bool ReadRegularFile(const std::string& path, Container& out, std::string& error, size_t maxBytes = kMaxFileBytes) {
    static_assert(sizeof(out[0]) == 1, "a container of bytes");
    out.clear();
    if (path.empty() || path.find('\0') != std::string::npos) {
        error = "empty or malformed path";
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = path + " is not a regular file";
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > maxBytes) {
        ::close(fd);
        error = path + " is larger than " + std::to_string(maxBytes) + " bytes";
        return false;
    }
    out.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = ::read(fd, reinterpret_cast<char*>(&out[0]) + done, out.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    // The file may have changed size under us: take what is there, never more than the cap.
    char extra = 0;
    const bool grew = done == out.size() && ::read(fd, &extra, 1) > 0;
    ::close(fd);
    if (grew) {
        error = path + " changed while it was read";
        out.clear();
        return false;
    }
    out.resize(done);
    return true;
}

// The cap of a text side file (configuration, labels, dictionary, table).
constexpr size_t kMaxTextFileBytes = size_t(64) << 20;

// Whether path names a regular file (checked before opening, so a pipe or device never blocks
// or feeds a reader without end).
inline bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether path names something that is not a regular file (a directory, a device node...).
inline bool ExistsButNotRegular(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

namespace file_detail {

// Writes size bytes to fd; false with errno set when a write fails.
inline bool WriteAll(int fd, const void* data, size_t size) {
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

} // namespace file_detail

// Writes data to a temporary file beside path and renames it into place. A failure removes
// only the temporary file; a target that exists and is not a regular file is refused untouched.
inline bool ReplaceFile(const std::string& path, const void* data, size_t size, std::string& error) {
    if (path.empty() || path.find('\0') != std::string::npos) {
        error = "empty or malformed path";
        return false;
    }
    if (ExistsButNotRegular(path)) {
        error = path + " exists and is not a regular file";
        return false;
    }
    std::string temp = path + ".tmpXXXXXX";
    const int fd = ::mkstemp(&temp[0]);
    if (fd < 0) {
        error = "cannot create a file beside " + path + ": " + std::strerror(errno);
        return false;
    }
    // New files get the usual permissions rather than mkstemp's 0600.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    bool ok = ::fchmod(fd, 0666 & ~mask) == 0 && file_detail::WriteAll(fd, data, size);
    int saved = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        error = "cannot write " + path + (saved != 0 ? std::string(": ") + std::strerror(saved) : std::string());
    }
    return ok;
}

// Any contiguous container: its elements are written as they lie in memory.
template <typename Container>
bool ReplaceFile(const std::string& path, const Container& bytes, std::string& error) {
    return ReplaceFile(path, bytes.empty() ? nullptr : &bytes[0], bytes.size() * sizeof(bytes[0]), error);
}

// The files of a folder: name and content. A name may lead through sub-folders ("bands1/rec.mnn",
// '/' between the parts; no empty, "." or ".." part).
using FolderFiles = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

namespace folder_detail {

// The '/'-separated parts of a folder file's name; empty for a malformed name.
inline std::vector<std::string> NameParts(const std::string& name) {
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

// Creates the sub-folders leading to the file name inside root, adding each one it makes to made;
// false with errno set when one cannot be made or something that is not a folder stands in the way.
inline bool MakeSubFolders(const std::string& root, const std::vector<std::string>& parts,
                           std::vector<std::string>* made = nullptr) {
    std::string path = root;
    for (size_t k = 0; k + 1 < parts.size(); ++k) {
        path += "/" + parts[k];
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return false;
            }
        } else if (::mkdir(path.c_str(), 0777) != 0) {
            return false;
        } else if (made != nullptr) {
            made->push_back(path);
        }
    }
    return true;
}

// Creates path as a new file holding size bytes, with the usual permissions; false with errno set
// (nothing left at path) when it cannot be written whole.
inline bool WriteNewFile(const std::string& path, const void* data, size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = file_detail::WriteAll(fd, data, size);
    int saved = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        ::unlink(path.c_str());
        errno = saved;
    }
    return ok;
}

inline bool WriteNewFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    return WriteNewFile(path, bytes.data(), bytes.size());
}

// Renames the old file at oldAt back to to; false, with the reason and where the old content
// stays added to errors, when it cannot.
inline bool PutBack(const std::string& oldAt, const std::string& to, std::string& errors) {
    if (::rename(oldAt.c_str(), to.c_str()) == 0) return true;
    errors += "; could not put back " + to + " (" + std::strerror(errno) + "), its previous content is in " + oldAt;
    return false;
}

// Moves the file at from to to. When to exists, its old file is kept at oldAt: exchanged to from
// where the file system can swap two names at once, otherwise stepped aside to a free name in the
// folder keep. 0 or the errno of the failure, with to as it was (or, when putting it back fails
// too, the reason added to restoreErrors).
inline int MoveIn(const std::string& from, const std::string& to, bool exists, const std::string& keep,
                  std::string& oldAt, std::string& restoreErrors) {
    oldAt.clear();
    if (!exists) return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
#if defined(RENAME_EXCHANGE)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
        oldAt = from;
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
#endif
    std::string aside = keep + "/~old";
    for (struct stat taken{}; ::lstat(aside.c_str(), &taken) == 0;) aside += "~";
    if (::rename(to.c_str(), aside.c_str()) != 0) return errno;
    if (::rename(from.c_str(), to.c_str()) != 0) {
        const int err = errno;
        PutBack(aside, to, restoreErrors);
        return err;
    }
    oldAt = aside;
    return 0;
}

// What stands at a path: a link counts as what it leads to, a dangling one as a file.
enum class Entry { None, File, Folder, Other };

inline Entry EntryAt(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Entry::None;
    if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) return Entry::File;
    return S_ISREG(st.st_mode) ? Entry::File : S_ISDIR(st.st_mode) ? Entry::Folder : Entry::Other;
}

// What stands in dir at each file's name.
struct Targets {
    bool existed = false;                        // dir is a folder
    std::vector<std::vector<std::string>> parts; // each file's name parts
    std::vector<bool> present;                   // an entry stands at the file's name
};

// Looks at dir and at each file's name in it: false with error for a malformed name, or when dir,
// anything at a file's name or on the way to it is not a folder / regular file. A link counts as
// what it leads to; a dangling one at a file's name as a file (replaced, and put back on failure),
// on the way to one as in the way.
inline bool CheckTargets(const std::string& dir, const FolderFiles& files, Targets& t, std::string& error) {
    t = Targets();
    struct stat st {};
    t.existed = ::stat(dir.c_str(), &st) == 0;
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
        if (!t.existed) continue;
        std::string path = dir;
        for (size_t k = 0; k < parts.size(); ++k) {
            path += "/" + parts[k];
            const bool last = k + 1 == parts.size();
            const Entry entry = EntryAt(path);
            if (entry == Entry::None) break;
            if (entry != (last ? Entry::File : Entry::Folder)) {
                error = path + " exists and is not a " + (last ? "regular file" : "folder");
                return false;
            }
            if (last) t.present.back() = true;
        }
    }
    return true;
}

// Writes every file into the fresh folder temp under its own name; errors name it inside dir.
inline bool WriteFresh(const std::string& temp, const std::string& dir, const FolderFiles& files, const Targets& t,
                       std::string& error) {
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string into = dir + "/" + files[i].first;
        if (!MakeSubFolders(temp, t.parts[i])) {
            error = "cannot create a folder for " + into + ": " + std::strerror(errno);
            return false;
        }
        if (!WriteNewFile(temp + "/" + files[i].first, files[i].second)) {
            error = "cannot write " + into + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// An exclusive lock on a folder while files move into it and, after a failure, back out: another
// writer of the folder waits, so one run's undo never meets another's files. Without a descriptor
// for the folder (no read permission) there is no lock.
class FolderLock {
public:
    explicit FolderLock(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {}
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_;
};

// A file moved into the folder: where its old file went (empty: there was none), and which file
// it is, so that only this run's own file is ever taken out again.
struct Moved {
    std::string into;
    std::string oldAt;
    dev_t dev = 0;
    ino_t ino = 0;
};

// Moves the fresh file at from to into (the old one kept as MoveIn keeps it) and, once moved, adds
// it to moved with which file it is. 0 or the errno of the failure; notPutBack is set when an old
// file could not be put back after a failed move.
inline int MoveTracked(const std::string& from, const std::string& into, bool exists, const std::string& keep,
                       std::vector<Moved>& moved, std::string& restoreErrors, bool& notPutBack) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return errno;
    Moved m;
    m.into = into;
    m.dev = st.st_dev;
    m.ino = st.st_ino;
    const size_t before = restoreErrors.size();
    const int err = MoveIn(from, into, exists, keep, m.oldAt, restoreErrors);
    if (restoreErrors.size() != before) notPutBack = true;
    if (err == 0) moved.push_back(std::move(m));
    return err;
}

// Undoes the moves, the last first: a replaced file's old one goes back, an added file goes, then
// the sub-folders made; a name where another writer's file stands now is left to it. False when an
// old file could not be put back (its content stays where it was kept; errors say where, and kept,
// when given, receives each such place).
inline bool Undo(const std::vector<Moved>& moved, const std::vector<std::string>& made, std::string& errors,
                 std::vector<std::string>* kept = nullptr) {
    bool allBack = true;
    for (size_t k = moved.size(); k-- > 0;) {
        const Moved& m = moved[k];
        struct stat st {};
        if (::lstat(m.into.c_str(), &st) != 0 || st.st_dev != m.dev || st.st_ino != m.ino) continue;
        if (m.oldAt.empty()) {
            if (::unlink(m.into.c_str()) != 0)
                errors += "; could not remove " + m.into + " (" + std::strerror(errno) + ")";
        } else if (!PutBack(m.oldAt, m.into, errors)) {
            allBack = false;
            if (kept != nullptr) kept->push_back(m.oldAt);
        }
    }
    for (size_t k = made.size(); k-- > 0;) ::rmdir(made[k].c_str());
    return allBack;
}

// Moves the files of the fresh folder temp into the existing folder name (dir as the caller gave
// it), the last of files last, under the folder's lock and after a fresh look at what stands in it.
// A failed move undoes the others. The fresh folder is removed unless it keeps an old file that
// could not be put back.
inline bool MoveIntoFolder(const std::string& dir, const std::string& name, const std::string& temp,
                           const FolderFiles& files, std::string& error) {
    std::error_code ignored;
    FolderLock lock(name);
    Targets t;
    const bool checked = CheckTargets(dir, files, t, error);
    if (!checked || !t.existed) {
        if (checked) error = "cannot write into " + dir + ": it was removed";
        std::filesystem::remove_all(temp, ignored);
        return false;
    }
    std::vector<std::string> made;
    std::vector<Moved> moved;
    std::string restoreErrors;
    bool oldKept = false; // an old file that could not be put back lies in the fresh folder
    int err = 0;
    size_t i = 0;
    for (; i < files.size(); ++i) {
        if (!MakeSubFolders(name, t.parts[i], &made)) {
            err = errno;
            break;
        }
        err = MoveTracked(temp + "/" + files[i].first, name + "/" + files[i].first, t.present[i], temp, moved,
                          restoreErrors, oldKept);
        if (err != 0) break;
    }
    if (i < files.size()) {
        error = "cannot write " + name + "/" + files[i].first + ": " + std::strerror(err);
        if (!Undo(moved, made, restoreErrors)) oldKept = true;
        error += restoreErrors;
    }
    // The fresh folder holds what could not be put back: it stays.
    if (!oldKept) std::filesystem::remove_all(temp, ignored);
    return i == files.size();
}

} // namespace folder_detail

// Writes files into dir, all or nothing: every file is first written into a fresh folder beside
// dir; a dir that did not exist is then renamed into place whole, an existing one (or one another
// writer made meanwhile) receives the files by rename under an exclusive lock on it, the last of
// files last (a loader checks that one first), each replaced file atomically where the file system
// can exchange two names. Nothing in dir is touched when dir, or any target or sub-folder in it,
// exists and is not a folder / regular file (a dangling link at a file's name counts as a file), or
// when a write fails (a full disk, a file size limit). A rename into dir that fails puts back every
// file replaced before it and removes every file and sub-folder added, so dir is as it was, never
// touching a name another writer has filled since; should that fail too, the error names each file
// not put back and where its previous content was left. Other files already in dir stay. Errors
// name the files inside dir, never the fresh folder.
inline bool ReplaceFolder(const std::string& dir, const FolderFiles& files, std::string& error) {
    namespace fs = std::filesystem;
    if (dir.empty() || dir.find('\0') != std::string::npos) {
        error = "empty or malformed folder name";
        return false;
    }
    folder_detail::Targets targets;
    if (!folder_detail::CheckTargets(dir, files, targets, error)) return false;
    std::error_code ec;
    const fs::path target(dir);
    const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
    if (!targets.existed) fs::create_directories(parent, ec);
    std::string name = dir;
    while (name.size() > 1 && (name.back() == '/' || name.back() == '\\')) name.pop_back();
    std::string temp = name + ".tmpXXXXXX";
    if (ec || ::mkdtemp(&temp[0]) == nullptr) {
        error = "cannot create a folder beside " + dir + ": " + (ec ? ec.message() : std::string(std::strerror(errno)));
        return false;
    }
    if (!folder_detail::WriteFresh(temp, name, files, targets, error)) {
        fs::remove_all(temp, ec);
        return false;
    }
    if (!targets.existed) {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::chmod(temp.c_str(), 0777 & ~mask);
        if (::rename(temp.c_str(), name.c_str()) == 0) return true;
        // Another writer made the folder meanwhile: the files go into it as into any existing one.
        if (errno != EEXIST && errno != ENOTEMPTY) {
            error = std::string("cannot create ") + dir + ": " + std::strerror(errno);
            fs::remove_all(temp, ec);
            return false;
        }
        ::chmod(temp.c_str(), 0700);
    }
    return folder_detail::MoveIntoFolder(dir, name, temp, files, error);
}

// The folder holding path: the text before its last '/' or '\\' (trailing and repeated separators
// ignored); "." when path names no folder, "/" for a file at the root.
inline std::string ParentFolder(const std::string& path) {
    auto isSep = [](char c) { return c == '/' || c == '\\'; };
    size_t end = path.size();
    while (end > 1 && isSep(path[end - 1])) --end;
    size_t sep = end;
    while (sep > 0 && !isSep(path[sep - 1])) --sep;
    if (sep == 0) return ".";
    while (sep > 1 && isSep(path[sep - 2])) --sep;
    return sep == 1 ? std::string(1, path[0]) : path.substr(0, sep - 1);
}

// Files at paths of their own, each with its content.
using PathFiles = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

// Files at any paths, written beside their targets as they come and moved into place together, all
// or none. Add writes a file whole into a fresh folder beside its target (TARGET.tmpXXXXXX); Commit
// moves the files in, in the order added, under an exclusive lock on each target's folder, each
// replaced file exchanged atomically where the file system can swap two names. A target that exists
// and is not a regular file (a folder, a device node) is refused untouched. A rename that fails puts
// back every file replaced before it and removes every file added, never touching a name another
// writer has filled since; should that fail too, the error names each file not put back and where
// its previous content was left. What is not committed is removed when the object goes.
class StagedFiles {
public:
    StagedFiles() = default;
    ~StagedFiles() { Discard(); }
    StagedFiles(const StagedFiles&) = delete;
    StagedFiles& operator=(const StagedFiles&) = delete;

    // Writes size bytes beside path; false with error, and nothing left beside path, when path is
    // empty or malformed, names a target added before, exists and is not a regular file, or when the
    // write fails (a full disk, a file size limit, a folder that cannot be written).
    bool Add(const std::string& path, const void* data, size_t size, std::string& error) {
        const size_t slash = path.find_last_of('/');
        if (path.empty() || path.find('\0') != std::string::npos || slash + 1 == path.size()) {
            error = "empty or malformed path";
            return false;
        }
        if (ExistsButNotRegular(path)) {
            error = path + " exists and is not a regular file";
            return false;
        }
        for (const Staged& s : staged_) {
            if (SameTarget(s.path, path)) {
                error = path + " is named twice";
                return false;
            }
        }
        Staged s{path, path + ".tmpXXXXXX", ""};
        if (::mkdtemp(&s.temp[0]) == nullptr) {
            error = "cannot create a file beside " + path + ": " + std::strerror(errno);
            return false;
        }
        s.from = s.temp + "/" + path.substr(slash + 1);
        if (!folder_detail::WriteNewFile(s.from, data, size)) {
            error = "cannot write " + path + ": " + std::strerror(errno);
            std::error_code ignored;
            std::filesystem::remove_all(s.temp, ignored);
            return false;
        }
        staged_.push_back(std::move(s));
        return true;
    }

    // Any contiguous container: its elements as they lie in memory.
    template <typename Container>
    bool Add(const std::string& path, const Container& bytes, std::string& error) {
        return Add(path, bytes.empty() ? nullptr : &bytes[0], bytes.size() * sizeof(bytes[0]), error);
    }

    // Moves every file added into place; false with error, every target as it was, when one cannot
    // be. Nothing stays staged either way.
    bool Commit(std::string& error) {
        std::vector<Staged> staged;
        staged.swap(staged_);
        std::vector<std::unique_ptr<folder_detail::FolderLock>> locks = LockFolders(staged);
        std::vector<bool> present;
        for (const Staged& s : staged) {
            const folder_detail::Entry entry = folder_detail::EntryAt(s.path);
            present.push_back(entry != folder_detail::Entry::None);
            if (present.back() && entry != folder_detail::Entry::File) {
                error = s.path + " exists and is not a regular file";
                Remove(staged, {});
                return false;
            }
        }
        std::vector<folder_detail::Moved> moved;
        std::vector<std::string> kept; // where an old file that could not be put back lies
        std::string restoreErrors;
        int err = 0;
        size_t i = 0;
        for (; i < staged.size(); ++i) {
            bool notPutBack = false;
            err = folder_detail::MoveTracked(staged[i].from, staged[i].path, present[i], staged[i].temp, moved,
                                             restoreErrors, notPutBack);
            if (notPutBack) kept.push_back(staged[i].temp + "/");
            if (err != 0) break;
        }
        if (i < staged.size()) {
            error = "cannot write " + staged[i].path + ": " + std::strerror(err);
            folder_detail::Undo(moved, {}, restoreErrors, &kept);
            error += restoreErrors;
        }
        Remove(staged, kept);
        return i == staged.size();
    }

    // Removes what was written beside the targets.
    void Discard() {
        Remove(staged_, {});
        staged_.clear();
    }

private:
    struct Staged {
        std::string path; // the target
        std::string temp; // the fresh folder beside it
        std::string from; // the new file in that folder
    };

    static bool SameTarget(const std::string& a, const std::string& b) {
        struct stat sa {
        }, sb{};
        return a == b || (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
                          sa.st_ino == sb.st_ino);
    }

    // A lock on each target's folder, taken once and in the order of the folders' identities, so two
    // runs over the same folders never wait on each other.
    static std::vector<std::unique_ptr<folder_detail::FolderLock>> LockFolders(const std::vector<Staged>& staged) {
        std::vector<std::pair<std::pair<dev_t, ino_t>, std::string>> folders;
        for (const Staged& s : staged) {
            const std::string folder = ParentFolder(s.path);
            struct stat st {};
            if (::stat(folder.c_str(), &st) == 0) folders.push_back({{st.st_dev, st.st_ino}, folder});
        }
        std::sort(folders.begin(), folders.end());
        std::vector<std::unique_ptr<folder_detail::FolderLock>> locks;
        for (size_t k = 0; k < folders.size(); ++k) {
            if (k == 0 || folders[k].first != folders[k - 1].first)
                locks.emplace_back(new folder_detail::FolderLock(folders[k].second));
        }
        return locks;
    }

    // Removes the fresh folders, but for one that holds an old file (a place in kept lies inside it).
    static void Remove(const std::vector<Staged>& staged, const std::vector<std::string>& kept) {
        for (const Staged& s : staged) {
            const std::string inside = s.temp + "/";
            bool keep = false;
            for (const std::string& k : kept) keep = keep || k.compare(0, inside.size(), inside) == 0;
            std::error_code ignored;
            if (!keep) std::filesystem::remove_all(s.temp, ignored);
        }
    }

    std::vector<Staged> staged_;
};

// Writes each file to its path, all or none (StagedFiles): nothing is touched when any target is
// refused or a write fails, and a failed rename into place puts every target back as it was.
inline bool ReplaceFiles(const PathFiles& files, std::string& error) {
    StagedFiles staged;
    for (const auto& f : files) {
        if (!staged.Add(f.first, f.second, error)) return false;
    }
    return staged.Commit(error);
}

} // namespace platform_files
