// Reading outside files with bounds and without ever waiting on them, and writing result files so
// that a failure leaves no partial file behind, files written together are all new or all old, a
// replaced file keeps its permissions and ACL, and a new one gets what a plain create there gets.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform_files {

namespace detail {
class StagingFolder;
} // namespace detail

// The largest file any reader accepts by default: the engine's model limit (FlatBuffers
// cannot address more).
constexpr size_t kMaxFileBytes = 0x7FFFFFFF;

// The cap of a text side file (configuration, labels, dictionary, table).
constexpr size_t kMaxTextFileBytes = size_t(64) << 20;

// ---- Reading ----

// The one way to open a file named from outside: opened without waiting (a FIFO with no writer, a
// device), then refused unless it is a regular file of at most maxBytes bytes. Returns a
// descriptor in blocking mode, or -1 with the reason in error (nothing left open). size, when
// given, receives the file's size.
int OpenRegularFile(const std::string& path, std::string& error, size_t maxBytes = kMaxFileBytes,
                    uint64_t* size = nullptr);

// OpenRegularFile as a stdio stream opened with mode ("rb" or "r"); nullptr with error otherwise.
std::FILE* OpenRegularStream(const std::string& path, const char* mode, std::string& error,
                             size_t maxBytes = kMaxFileBytes, uint64_t* size = nullptr);

namespace read_detail {
// Reads up to size bytes from fd into buf and closes fd; done receives the count read (less when
// the file ended early). False when a read failed or the file had bytes past size (it grew).
bool ReadAndClose(int fd, void* buf, size_t size, size_t& done);
} // namespace read_detail

// Reads the whole of path into out (a container of bytes) when it is a regular file of at most
// maxBytes bytes (OpenRegularFile). Directories, device nodes, FIFOs, larger files and files that
// change while they are read are refused with a reason in error, out left empty.
template <typename Container>
bool ReadRegularFile(const std::string& path, Container& out, std::string& error, size_t maxBytes = kMaxFileBytes) {
    static_assert(sizeof(out[0]) == 1, "a container of bytes");
    out.clear();
    uint64_t size = 0;
    const int fd = OpenRegularFile(path, error, maxBytes, &size);
    if (fd < 0) return false;
    out.resize(static_cast<size_t>(size));
    size_t done = 0;
    if (!read_detail::ReadAndClose(fd, out.empty() ? nullptr : &out[0], out.size(), done)) {
        error = path + " changed or failed while it was read";
        out.clear();
        return false;
    }
    out.resize(done);
    return true;
}

// Whether path names a regular file (following links). Only for a decision that opens nothing;
// a reader opens with OpenRegularFile.
bool IsRegularFile(const std::string& path);

// Whether path names something that is not a regular file (a directory, a device node...).
bool ExistsButNotRegular(const std::string& path);

// The folder holding path: the text before its last '/' or '\\' (trailing and repeated separators
// ignored); "." when path names no folder, "/" for a file at the root.
std::string ParentFolder(const std::string& path);

// ---- Stop signals while files are staged ----

// A process-wide choice, for a command-line tool (a library in a host never makes it): from now on
// SIGINT, SIGTERM and SIGHUP do not end the process while a writer below has files staged beside
// their targets or appends. The signal is recorded (a handler the process had for it is still
// called, an ignored one stays ignored); a writer that has not started to move its files into place
// removes them and fails ("stopped by SIGTERM"), as does a writer or an append still waiting for a
// lock that another process holds; one that has begun its moves (or an append) finishes; once no
// writer holds anything, the process ends by the signal as it would have, unless it had a handler
// of its own for it. While a writer waits for such a lock, SIGURG, unless the process has a handler
// of its own for it, is caught by a handler that does nothing (it wakes the thread blocked in the
// lock's flock) and then put back as it was; the waiting thread sleeps until the lock comes or the
// stop handler wakes it through a pipe (made at the first such wait and kept open).
void DeferStopSignals();

// The stop signal recorded while writers held files staged (SIGINT, SIGTERM or SIGHUP), or 0: a
// long writer (a FreshFile kept open) asks it to stop early.
int StopSignal();

// What a writer holds while it has files staged (DeferStopSignals; nothing at all without it):
// the first holder in the process catches the stop signals, the last one to let go puts back what
// was there before and then ends the process by a signal recorded meanwhile. Any thread may hold
// one; a signal may land on any thread.
class StopDeferral {
public:
    explicit StopDeferral(bool hold = true) {
        if (hold) Hold();
    }
    ~StopDeferral() { Release(); }
    StopDeferral(StopDeferral&& other) noexcept : held_(other.held_) { other.held_ = false; }
    StopDeferral& operator=(StopDeferral&& other) noexcept;
    StopDeferral(const StopDeferral&) = delete;
    StopDeferral& operator=(const StopDeferral&) = delete;

    // Holds the deferral unless held already.
    void Hold();
    // Lets it go, if held.
    void Release();

private:
    bool held_ = false;
};

// ---- Writing one file ----

// Writes data to a fresh file beside path and renames it into place. A file it replaces (following
// a link) passes on its permission bits, its access ACL and its other extended attributes (those
// the process may set; never a file capability), and its owner and group where the process may set
// them; until then the fresh file has no permission at all. A new file gets what a plain create
// there gets: 0666 less the umask, or the folder's default ACL, and the folder's group where it is
// setgid. A failure removes only the fresh file; a target that exists and is not a regular file is
// refused untouched, and so is one in a folder with the append-only attribute (the fresh file could
// not be renamed or removed there) or one whose fresh name would pass the path limit.
bool ReplaceFile(const std::string& path, const void* data, size_t size, std::string& error);

// Any contiguous container: its elements are written as they lie in memory.
template <typename Container>
bool ReplaceFile(const std::string& path, const Container& bytes, std::string& error) {
    return ReplaceFile(path, bytes.empty() ? nullptr : &bytes[0], bytes.size() * sizeof(bytes[0]), error);
}

// A file written in parts beside path and moved into place when done (a recording): Open creates
// it fresh beside path, open to read and write, with the permissions a file at path passes on (as
// ReplaceFile) or, for a new one, mode less the umask; Commit closes it and renames it into place;
// Discard, or the object's end without Commit, closes and removes it. Two writers of one path
// never share a file: the last to commit wins. While it is open, stop signals wait (a StopDeferral):
// a long writer asks StopSignal() between its parts.
class FreshFile {
public:
    FreshFile() = default;
    ~FreshFile() { Discard(); }
    FreshFile(const FreshFile&) = delete;
    FreshFile& operator=(const FreshFile&) = delete;

    // False with error, nothing left beside path, for an empty or malformed path, a target that
    // exists and is not a regular file, or a file that cannot be created; an open file is discarded
    // first.
    bool Open(const std::string& path, std::string& error, mode_t mode = 0666);

    // The open file's descriptor (blocking, read and write), or -1.
    int fd() const { return fd_; }

    // Closes the file and renames it into place; false with error, the fresh file removed and path
    // as it was, when the close or the rename fails, the target is no longer a regular file, or the
    // fresh file's name no longer holds it (moved away or replaced meanwhile: what stands there is
    // left as it is).
    bool Commit(std::string& error);

    // Closes and removes the fresh file, if any.
    void Discard();

private:
    // Whether at names the fresh file (a link there not followed).
    bool Own(const std::string& at) const;

    std::string path_; // the target
    std::string temp_; // the fresh file beside it
    int fd_ = -1;
    dev_t dev_ = 0; // the fresh file's identity: only it is renamed or removed by its name
    ino_t ino_ = 0;
    StopDeferral deferral_{false}; // held while open
};

// What an append finds in the file it extends, decided under the append's lock: called with the
// file's descriptor (open to read and write) and status (st.st_size its size), it sets keep to the
// size the file is cut back to before the bytes are written (its size keeps it whole), or returns
// false with the reason in error to refuse the append, the file untouched.
using AppendCheck = std::function<bool(int fd, const struct stat& st, uint64_t& keep, std::string& error)>;

// What an append tells once its bytes are in, or the file is cut back after a failed write, still
// under the lock: written, and the file's status then (for one that remembers what it saw).
using AppendDone = std::function<void(bool written, const struct stat& st)>;

// Appends size bytes to path (following a link, a dangling one too: the file it names is created as
// `>>` does; created with 0666 less the umask when missing, an existing file keeps its mode and owner)
// under an exclusive lock on the file itself, so appends from threads and processes never mix. What
// is not a regular file is refused without waiting. check, when given, is asked first (the file is
// then opened to read too). When the write fails or falls short (a full disk, a file size limit: the
// limit's signal is held back from the calling thread for the write, so the process lives whatever
// its disposition), the file is cut back to its size before the write (a file this call created is
// removed) and false returned with the reason in error. done, when given, is told after the write
// (not after a refusal by check, nor when the file is gone).
bool AppendToFile(const std::string& path, const void* data, size_t size, std::string& error,
                  const AppendCheck& check = nullptr, const AppendDone& done = nullptr);

// Opens path to write in place (a log, a recording): created with mode less the umask when
// missing, then, as truncate says, emptied or appended to. Opened without waiting (a FIFO that
// nothing reads) and refused, untouched, unless it is a regular file. A descriptor in blocking mode
// (read and write when readable), or -1 with the reason in error.
int OpenRegularForWriting(const std::string& path, bool truncate, std::string& error, mode_t mode = 0666,
                          bool readable = false);

// OpenRegularForWriting as a stdio stream ("w" or "a" as truncate says, "a+" when readable);
// nullptr with error.
std::FILE* OpenRegularStreamForWriting(const std::string& path, bool truncate, std::string& error, mode_t mode = 0666,
                                       bool readable = false);

// ---- Writing a folder ----

// The files of a folder: name and content. A name may lead through sub-folders ("bands1/rec.mnn",
// '/' between the parts; no empty, "." or ".." part).
using FolderFiles = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

// Writes files into dir, all or nothing: every file is first written into a fresh folder, inside an
// existing dir (".tmpXXXXXX", so that it is on dir's file system whatever is mounted or linked
// there, and needs no write permission on dir's parent) or beside a new one (DIR.tmpXXXXXX). dir's
// trailing "." parts are dropped ("NEW/." is NEW). A dir that did not exist is then renamed into
// place whole, never over a folder that appeared there meanwhile; an existing one (or one another
// writer made meanwhile) receives the files by rename under an exclusive lock on it, the last of
// files last (a loader checks that one first), each replaced file atomically where the file system
// can exchange two names (elsewhere the old file is linked aside, into a fresh folder of its own in
// the staging, before the new one is renamed over it, so the name never goes missing; renamed
// aside first only where the file system takes no links, any other failure of the link fails the
// write) and with the permissions and ACL of the file it replaces (as
// ReplaceFile); a file added to a dir that existed at the call, or to a sub-folder made in it, gets
// what a plain create there gets (it is made there under a fresh name, then moved into the fresh
// folder at once). Nothing in dir is touched when dir, or any target or sub-folder in it, exists
// and is not a folder / regular file (a dangling link at a file's name counts as a file), when dir,
// a folder in it that receives files, or the folder a new dir goes into has the append-only
// attribute, when a staged path would pass the path limit, or when a write fails (a full disk, a
// file size limit). A rename into dir that fails puts back every file replaced before it and
// removes every file and sub-folder added, so dir is as it was, never touching a name another
// writer has filled since; should that fail too, the error names each file not put back and where
// its previous content was left. Other files already in dir stay. Errors name the files inside dir,
// never the fresh folder. A reader that holds a shared flock on dir while it reads its files sees
// them all old or all new; one that does not may read some of each during the moves. The fresh
// folder is known by a descriptor of the folder it is made in: should dir be renamed away (or
// removed) before the lock is had, the run removes what it staged there and fails ("cannot write
// into DIR: it was moved away while this run waited"), a folder made at the name since untouched.
// Once locked, the moves and their undo go through the folder's descriptor: a dir renamed away
// meanwhile is finished (or put back) where it is, and messages name the paths there. A link made
// at a new dir's name meanwhile is refused ("cannot write into DIR: a link was made at its name
// while this run wrote"), nothing in the folder it leads to touched; a link that leads nowhere at
// the start is refused too. What the run makes (the fresh folder, its sub-folders and the folder of
// old files in it, the sub-folders made in dir) is reached from then on only through descriptors
// opened on it, links not followed: renamed away, or replaced by a link, it still serves where it
// went, and nothing outside dir is read, written, moved or removed. Where no descriptor is to spare
// (a tight limit), it is reached by its name, looked at before each use, and the write fails, all
// old, once the name no longer holds it.
bool ReplaceFolder(const std::string& dir, const FolderFiles& files, std::string& error);

// ---- Writing files together ----

// Files at paths of their own, each with its content.
using PathFiles = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

// Files at any paths, written beside their targets as they come and moved into place together, all
// or none. Add writes a file whole into a fresh folder beside its target, one fresh folder per target
// folder (named after the first target added there, TARGET.tmpXXXXXX, the name cut short where it
// would be too long); Commit moves the files in, in the order added, under an exclusive lock on each
// target's folder, each replaced file exchanged atomically where the file system can swap two names
// and with the permissions and ACL of the file it replaces (as ReplaceFile); a new file gets what a
// plain create beside it gets (the fresh folder passes on its folder's group and default ACL). A
// target that exists and is not a regular file (a folder, a device node) is refused untouched. A
// rename that fails puts back every file replaced before it and removes every file added, never
// touching a name another writer has filled since; should that fail too, the error names each file
// not put back and where its previous content was left. What is not committed is removed when the
// object goes or Discard is called. Each fresh folder is reached as ReplaceFolder's is, through
// descriptors opened on it.
class StagedFiles {
public:
    StagedFiles() = default;
    ~StagedFiles() { Discard(); }
    StagedFiles(const StagedFiles&) = delete;
    StagedFiles& operator=(const StagedFiles&) = delete;

    // Writes size bytes beside path; false with error, and nothing new left beside path, when path is
    // empty or malformed, names a target added before ("PATH is named twice": the same folder and
    // name, however written, the same existing file, or, where the file system folds case, another
    // spelling of a name added there), exists and is not a regular file, lies in a folder with the
    // append-only attribute, would be staged under a path past the limit, or when the write fails
    // (a full disk, a file size limit, a folder that cannot be written).
    bool Add(const std::string& path, const void* data, size_t size, std::string& error);

    // Any contiguous container: its elements as they lie in memory.
    template <typename Container>
    bool Add(const std::string& path, const Container& bytes, std::string& error) {
        return Add(path, bytes.empty() ? nullptr : &bytes[0], bytes.size() * sizeof(bytes[0]), error);
    }

    // Removes path with the files added, all or none: at Commit an existing regular file at path goes
    // (into the fresh folder, put back when the commit fails); a missing one is no error. Refused as
    // Add refuses.
    bool AddRemoval(const std::string& path, std::string& error);

    // Moves every file added into place; false with error, every target as it was, when one cannot
    // be, or when a target's folder was renamed away (or removed) before its lock was had ("cannot
    // write into FOLDER: it was moved away while this run waited"). Nothing stays staged either way:
    // each fresh folder is known by a descriptor of the folder it is made in.
    bool Commit(std::string& error);

    // Removes what was written beside the targets.
    void Discard();

    // Whether anything is staged (written and not yet committed or discarded).
    bool Empty() const { return staged_.empty(); }

private:
    struct Staged {
        std::string path;          // the target
        size_t folder = 0;         // its fresh folder in folders_
        std::string name;          // its name in that folder (the target's own)
        bool removal = false;      // the target goes rather than being written
        size_t nth = 0;            // its place among the files of its fresh folder
        bool replaces = false;     // a file stood at the target when it was staged ...
        uint64_t dev = 0, ino = 0; // ... this one
        struct stat made {};       // the file written for it
    };
    struct Folder {
        std::string target; // the folder of the targets, as the first path named it
        std::string temp;   // the fresh folder beside them
        uint64_t dev = 0, ino = 0;
        size_t count = 0;                               // the files staged in temp
        std::shared_ptr<detail::StagingFolder> staging; // temp, known by its folder's descriptor
    };

    bool Stage(const std::string& path, const void* data, size_t size, bool removal, std::string& error);
    class Commitment; // one Commit's locks, moves and undo

    std::vector<Staged> staged_;
    std::vector<Folder> folders_;
    StopDeferral deferral_{false}; // held while anything is staged
};

// Writes each file to its path, all or none (StagedFiles): nothing is touched when any target is
// refused or a write fails, and a failed rename into place puts every target back as it was.
bool ReplaceFiles(const PathFiles& files, std::string& error);

} // namespace platform_files
