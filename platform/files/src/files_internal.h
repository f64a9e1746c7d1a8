// What the parts of platform_files share: whole writes, staging names, permissions passed on,
// folder locks and the moves of files into place with their undo.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace platform_files {
namespace detail {

// Looks at the target of a write: false with error for an empty or malformed path, or for one that
// exists and is not a regular file; otherwise replaces tells whether a file stands there (old
// describes it).
bool LookAtTarget(const std::string& path, struct stat& old, bool& replaces, std::string& error);

// Keeps fd when it holds a regular file (st, when given, describes it); otherwise closes it, sets
// error and errno and returns false.
bool KeepIfRegular(int fd, const std::string& path, std::string& error, struct stat* st = nullptr);

// Writes size bytes to fd; false with errno set when a write fails.
bool WriteAll(int fd, const void* data, size_t size);

// The name of the fresh folder made inside the existing folder dir for files moved into it
// (".tmpXXXXXX", the X's for MakeFreshFolder).
std::string StagingInside(const std::string& dir);

// The name a fresh file or folder beside path is made under: path's own name cut short where
// needed so that it still fits the file system with ".tmpXXXXXX" added (the X's for
// CreateFresh / MakeFreshFolder).
std::string StagingTemplate(const std::string& path);

// True, with error saying so, when folder has the append-only attribute: names may be added there
// but none replaced, renamed away or removed, so nothing staged in it could go again. A folder
// that cannot be looked at, or a file system without the attribute, counts as not append-only.
bool AppendOnly(const std::string& folder, std::string& error);

// True, with error naming path, when staged (the longest path a write stages on the way to path)
// passes the system's path limit: the write is refused before anything is made.
bool TooLongToStage(const std::string& staged, const std::string& path, std::string& error);

// Renames the folder from to the name to unless something stands there (RENAME_NOREPLACE, or,
// where the file system cannot do that, an empty folder made there first and replaced): 0, or the
// errno of the failure (EEXIST or ENOTEMPTY when another folder stood or appeared there).
int RenameFolderNoReplace(const std::string& from, const std::string& to);

// Creates a new file from name (a StagingTemplate, its X's replaced by a free random suffix) with
// mode (less the umask); the descriptor, or -1 with errno set.
int CreateFresh(std::string& name, mode_t mode);

// Creates a new folder from name as CreateFresh does, with mode (less the umask); false with errno
// set.
bool MakeFreshFolder(std::string& name, mode_t mode);

// Gives fd what the file at oldPath (old describes it) passes on: its owner and group where the
// process may set them, its access ACL and the other extended attributes the process may set, and
// its permission bits. fd is best made with mode 0, so that no one opens it before.
void TakePermissions(int fd, const struct stat& old, const std::string& oldPath);

// Creates path as a new file holding size bytes: with what the file at oldPath passes on when old
// (describing it) is given; else what a plain create in the folder bornIn gives (made there under a
// fresh name and moved at once to path, on the same file system), or, with bornIn empty, one at path
// (0666 less the umask, or the folder's default ACL). False with errno set (nothing left) when it
// cannot be written whole.
bool WriteNewFile(const std::string& path, const void* data, size_t size, const struct stat* old,
                  const std::string& oldPath, const std::string& bornIn = std::string());

// Removes the fresh folder temp by the paths this run put in it (files, then folders deepest
// first), so that no descriptor is needed; when something else is left in it, the folder and all
// it holds. A failure is told on standard error.
void RemoveStaging(const std::string& temp, const std::vector<std::string>& files,
                   const std::vector<std::string>& folders);

// What stands at a path: a link counts as what it leads to, a dangling one as a file.
enum class Entry { None, File, Folder, Other };
Entry EntryAt(const std::string& path);

// An exclusive lock on a folder while files move into it and, after a failure, back out: another
// writer of the folder waits, so one run's undo never meets another's files. A folder that cannot
// be read (no permission) gets no lock; any other failure to take it is an error, a stop that ended
// the wait too (WaitForLock).
class FolderLock {
public:
    explicit FolderLock(const std::string& dir);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    // 0, or the errno of a lock that should have been taken and was not.
    int error() const { return error_; }

private:
    int fd_ = -1;
    int error_ = 0;
};

// Renames the old file at oldAt back to to; false, with the reason and where the old content
// stays added to errors, when it cannot.
bool PutBack(const std::string& oldAt, const std::string& to, std::string& errors);

// A file moved into place: where its old file went (empty: there was none), and which file it is,
// so that only this run's own file is ever taken out again.
struct Moved {
    std::string into;
    std::string oldAt;
    dev_t dev = 0;
    ino_t ino = 0;
};

// Moves the fresh file at from to into. When into exists (exists), its old file is kept: exchanged
// to from where the file system can swap two names at once, otherwise linked to a free name in the
// folder keep before from is renamed over it (moved there first where the file system takes no
// links). Once moved, the move is added to moved. 0 or the errno of the failure, into
// as it was; notPutBack is set when an old file could not be put back after a failed move.
int MoveTracked(const std::string& from, const std::string& into, bool exists, const std::string& keep,
                std::vector<Moved>& moved, std::string& restoreErrors, bool& notPutBack);

// Undoes the moves, the last first: a replaced file's old one goes back, an added file goes; a name
// where another writer's file stands now is left to it. False when an old file could not be put back
// (its content stays where it was kept; errors say where, and kept, when given, receives each such
// place).
bool Undo(const std::vector<Moved>& moved, std::string& errors, std::vector<std::string>* kept = nullptr);

// Takes an exclusive flock on fd, waiting while another holds it: 0, or the errno of the failure.
// The wait blocks in flock, so the lock comes as soon as its holder lets it go. In a process that
// defers stop signals a helper thread blocks there, woken by SIGURG (caught for the wait unless the
// process has a handler of its own for it; then the lock is tried every 50 ms at most), and a stop
// recorded meanwhile ends the wait: ECANCELED (a writer then fails as Stopped says).
int WaitForLock(int fd);

// What a writer says when WaitForLock on path failed with err: the stop that ended the wait
// (Stopped), or "cannot lock PATH: REASON".
std::string LockError(const std::string& path, int err);

// True, with error naming the signal, when a stop signal was recorded (StopSignal): a writer that
// has not started to move its files into place then removes them and fails.
bool Stopped(std::string& error);

} // namespace detail
} // namespace platform_files
