// Reading outside files with bounds, and writing a result file so that a failure leaves no
// partial file behind.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

// Creates path as a new file holding bytes, with the usual permissions; false with errno set
// (nothing left at path) when it cannot be written whole.
inline bool WriteNewFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = file_detail::WriteAll(fd, bytes.data(), bytes.size());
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

} // namespace folder_detail

// Writes files into dir, all or nothing: every file is first written into a fresh folder beside
// dir; a dir that did not exist is then renamed into place whole, an existing one receives the
// files by rename, the last of files last (a loader checks that one first), each replaced file
// atomically where the file system can exchange two names. Nothing in dir is touched when dir, or
// any target or sub-folder in it, exists and is not a folder / regular file, or when a write fails
// (a full disk, a file size limit). A rename into dir that fails puts back every file replaced
// before it and removes every file and sub-folder added, so dir is as it was; should that fail too,
// the error names each file not put back and where its previous content was left. Other files
// already in dir stay. Errors name the files inside dir, never the fresh folder.
inline bool ReplaceFolder(const std::string& dir, const FolderFiles& files, std::string& error) {
    namespace fs = std::filesystem;
    if (dir.empty() || dir.find('\0') != std::string::npos) {
        error = "empty or malformed folder name";
        return false;
    }
    std::error_code ec;
    struct stat st {};
    const bool existed = ::stat(dir.c_str(), &st) == 0;
    if (existed && !S_ISDIR(st.st_mode)) {
        error = dir + " exists and is not a folder";
        return false;
    }
    std::vector<std::vector<std::string>> parts;
    std::vector<bool> present; // the file exists in dir
    for (const auto& f : files) {
        parts.push_back(folder_detail::NameParts(f.first));
        if (parts.back().empty()) {
            error = "malformed file name '" + f.first + "'";
            return false;
        }
        present.push_back(false);
        if (!existed) continue;
        std::string path = dir;
        for (size_t k = 0; k < parts.back().size(); ++k) {
            path += "/" + parts.back()[k];
            struct stat part {};
            const bool last = k + 1 == parts.back().size();
            if (::stat(path.c_str(), &part) != 0) break;
            if (last ? !S_ISREG(part.st_mode) : !S_ISDIR(part.st_mode)) {
                error = path + " exists and is not a " + (last ? "regular file" : "folder");
                return false;
            }
            if (last) present.back() = true;
        }
    }
    const fs::path target(dir);
    const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
    if (!existed) fs::create_directories(parent, ec);
    std::string name = dir;
    while (name.size() > 1 && (name.back() == '/' || name.back() == '\\')) name.pop_back();
    std::string temp = name + ".tmpXXXXXX";
    if (ec || ::mkdtemp(&temp[0]) == nullptr) {
        error = "cannot create a folder beside " + dir + ": " + (ec ? ec.message() : std::string(std::strerror(errno)));
        return false;
    }
    auto fail = [&](const std::string& why) {
        std::error_code ignored;
        fs::remove_all(temp, ignored);
        error = why;
        return false;
    };
    // Inside the fresh folder every file is written under its own name.
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string into = name + "/" + files[i].first;
        if (!folder_detail::MakeSubFolders(temp, parts[i])) {
            return fail("cannot create a folder for " + into + ": " + std::strerror(errno));
        }
        if (!folder_detail::WriteNewFile(temp + "/" + files[i].first, files[i].second)) {
            return fail("cannot write " + into + ": " + std::strerror(errno));
        }
    }
    if (!existed) {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::chmod(temp.c_str(), 0777 & ~mask);
        if (::rename(temp.c_str(), name.c_str()) != 0)
            return fail("cannot create " + dir + ": " + std::strerror(errno));
        return true;
    }
    // Into the existing folder, keeping what undoes each step: the sub-folders made, and per file
    // moved in where its old file went (empty: the file is new).
    std::vector<std::string> made;
    std::vector<std::pair<std::string, std::string>> moved; // target, old file
    std::string restoreErrors;
    bool oldKept = false; // an old file that could not be put back lies in the fresh folder
    int err = 0;
    size_t i = 0;
    for (; i < files.size(); ++i) {
        const std::string into = name + "/" + files[i].first;
        if (!folder_detail::MakeSubFolders(name, parts[i], &made)) {
            err = errno;
            break;
        }
        std::string oldAt;
        const size_t before = restoreErrors.size();
        err = folder_detail::MoveIn(temp + "/" + files[i].first, into, present[i], temp, oldAt, restoreErrors);
        if (restoreErrors.size() != before) oldKept = true;
        if (err != 0) break;
        moved.emplace_back(into, oldAt);
    }
    if (i == files.size()) {
        fs::remove_all(temp, ec);
        return true;
    }
    error = "cannot write " + name + "/" + files[i].first + ": " + std::strerror(err);
    for (size_t k = moved.size(); k-- > 0;) {
        const std::string& into = moved[k].first;
        const std::string& oldAt = moved[k].second;
        if (oldAt.empty()) {
            if (::unlink(into.c_str()) != 0)
                restoreErrors += "; could not remove " + into + " (" + std::strerror(errno) + ")";
        } else if (!folder_detail::PutBack(oldAt, into, restoreErrors)) {
            oldKept = true;
        }
    }
    for (size_t k = made.size(); k-- > 0;) ::rmdir(made[k].c_str());
    if (oldKept) {
        // The fresh folder holds what could not be put back: it stays.
        error += restoreErrors;
        return false;
    }
    return fail(error + restoreErrors);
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

} // namespace platform_files
