// What the parts of platform_files share: whole writes, staging names, permissions passed on,
// folder locks and the moves of files into place with their undo.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>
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

// Creates a new file from name (a StagingTemplate, its X's replaced by a free random suffix) with
// mode (less the umask); the descriptor, or -1 with errno set.
int CreateFresh(std::string& name, mode_t mode);

// Creates a new folder from name as CreateFresh does, with mode (less the umask); false with errno
// set. With dir, a descriptor of a folder, name is taken in that folder.
bool MakeFreshFolder(std::string& name, mode_t mode, int dir = AT_FDCWD);

// Gives fd what the file at oldPath (old describes it) passes on: its owner and group where the
// process may set them, its access ACL and the other extended attributes the process may set, and
// its permission bits. fd is best made with mode 0, so that no one opens it before.
void TakePermissions(int fd, const struct stat& old, const std::string& oldPath);

// A name in a folder known by a descriptor, so that moves finish in the folder a run locked
// whatever its name meanwhile: dir/name reaches it (dir AT_FDCWD: name is path), path is how the
// caller names it.
struct Place {
    int dir = AT_FDCWD;
    std::string name;
    std::string path;

    // name in the folder of descriptor dir, path as the caller names it; reached by path where no
    // descriptor is held (dir -1).
    static Place At(int dir, const std::string& name, const std::string& path);
    // The path that holds it now: path while its folder's path still leads to dir, else the path
    // of dir's folder now.
    std::string Shown() const;
};

// The path the folder of descriptor fd has now (from /proc/self/fd), empty when unknown or removed.
std::string PathOf(int fd);

// Whether the entry at place (a link not followed) is the file or folder st describes.
bool Holds(const Place& place, const struct stat& st);

// Creates the file at into (a name in a fresh folder of the run's own) holding size bytes: with what
// the file at oldPath passes on when old (describing it) is given; else what a plain create in the
// folder bornIn gives (made there under a fresh name and moved at once to into, on the same file
// system), or, with bornIn empty, one at into (0666 less the umask, or the folder's default ACL).
// False with errno set (nothing left) when it cannot be written whole; EEXIST when a name stands
// there (where names fold case, one added before under another spelling).
bool WriteNewFile(const Place& into, const void* data, size_t size, const struct stat* old, const std::string& oldPath,
                  const std::string& bornIn = std::string());

// Opens the folder at path to read (lockable set) or, where it may not be read, only as a place
// (O_PATH: no flock, lockable cleared); the descriptor, or -1 with errno set. With noFollow, a link
// at path is refused (ELOOP).
int OpenFolder(const std::string& path, bool& lockable, bool noFollow = false);

// A fresh folder of a run's own. From the moment it is made it is reached only through a
// descriptor opened on it (links not followed), and so are the sub-folders made in it: whatever is
// renamed or linked at their names meanwhile, the run writes, moves and removes only what it made.
// A descriptor of the folder it is made in serves to lock, look at and rename it there whatever
// happens to that folder's name. Both are taken as the fresh folder is made where one more
// descriptor is to spare for the writes that follow; otherwise (a tight descriptor limit) the
// fresh folder is reached by its name, checked to hold it still before each use (Reachable), and
// its folder's descriptor is taken at the folder's lock (FolderLock), once the folder at the name is
// seen to be the same one.
class StagingFolder {
public:
    StagingFolder() = default;
    ~StagingFolder(); // closes the descriptors; removes nothing
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    // Makes the fresh folder path (a StagingTemplate or StagingInside, its X's replaced as
    // MakeFreshFolder does) with mode less the umask; false with errno set.
    bool Make(std::string& path, mode_t mode);

    // The folder it was made in: its path (path's text before the last '/'), a descriptor (-1 while
    // none is held), whether a flock can be taken on it (it was opened to read), and whether path
    // leads to it now.
    const std::string& parent() const { return parent_; }
    int folder() const { return fd_; }
    bool lockable() const { return lockable_; }
    bool At(const std::string& path) const;
    // The fresh folder as made (path) and its own descriptor (-1 where none is held).
    const std::string& path() const { return path_; }
    int self() const { return self_; }
    // The fresh folder as reached from its folder's descriptor, to rename or remove it whole.
    Place Self() const { return Place::At(fd_, name_, path_); }
    // A file or sub-folder in it (name relative to it), as reached from the descriptor of the
    // fresh folder or of the sub-folder made in it that holds it.
    Place Staged(const std::string& name) const;

    // Whether the run can still reach it: through its own descriptor, or, without one, its name
    // still holds it. False, with error saying so for shown (the caller's name of the target), when
    // it was moved away or replaced meanwhile.
    bool Reachable(const std::string& shown, std::string& error) const;

    // Makes in it the sub-folders on the way to the file of parts (parts relative to it, the last
    // the file's name), each known from then on by a descriptor; false with errno set.
    bool MakeSubFolders(const std::vector<std::string>& parts);

    // Renames it whole to to unless something stands there (RENAME_NOREPLACE, or, where the file
    // system cannot do that, an empty folder made there first and replaced): 0, or the errno
    // (EEXIST or ENOTEMPTY when another folder stood or appeared there); ESTALE when the name it was
    // made under no longer holds it (nothing renamed, or what was renamed put back).
    int RenameTo(const Place& to);

    // Gives it mode (through its descriptor, or its name checked first).
    void Chmod(mode_t mode) const;

    // Keeps fd (opened to read when lockable) as the descriptor of its folder when it holds none
    // and fd is that folder; whether it did.
    bool Adopt(int fd, bool lockable);

    // Removes what this run put in it (paths under path()): files, then folders deepest first,
    // each through the descriptors held, then the fresh folder itself where it is now, and all it
    // holds should something else be left in it while it is still at its name. A failure is told
    // on standard error.
    void Remove(const std::vector<std::string>& files, const std::vector<std::string>& folders);

private:
    std::string path_;   // the fresh folder, as made
    std::string parent_; // its folder
    std::string name_;   // its name there
    int fd_ = -1;
    bool lockable_ = false;
    dev_t dev_ = 0; // its folder's identity
    ino_t ino_ = 0;
    int self_ = -1;                                 // the fresh folder's own descriptor
    struct stat own_ {};                            // ... and what it is
    std::vector<std::pair<std::string, int>> subs_; // sub-folders made in it, relative, and their descriptors
};

// What stands at a path: a link counts as what it leads to, a dangling one as a file.
enum class Entry { None, File, Folder, Other };
Entry EntryAt(const std::string& path, int dir = AT_FDCWD);

// An exclusive lock on a folder while files move into it and, after a failure, back out: another
// writer of the folder waits, so one run's undo never meets another's files. The lock is taken on a
// descriptor: with staging (a fresh folder made in that folder), the staging's own, or else one
// opened from dir that the staging keeps when it leads to its folder. A folder that cannot be read
// (no permission) gets no lock; any other failure to take it is an error, a stop that ended the wait
// too (WaitForLock).
class FolderLock {
public:
    // With noFollow, a link at dir is refused (error ELOOP), for a folder this run did not find.
    explicit FolderLock(const std::string& dir, StagingFolder* staging = nullptr, bool noFollow = false);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    // 0, or the errno of a lock that should have been taken and was not.
    int error() const { return error_; }
    // The locked folder's descriptor (-1 when none is held).
    int folder() const { return fd_; }
    // Once the lock is had: false, with error naming the folder as shown, when dir no longer leads
    // to the locked folder (or to the staging's folder): it was moved away or removed meanwhile.
    bool StillAt(const std::string& dir, const std::string& shown, std::string& error) const;

private:
    int fd_ = -1;
    bool own_ = true; // fd_ is the lock's own, closed at its end
    bool locked_ = false;
    int error_ = 0;
    const StagingFolder* staging_ = nullptr;
};

// rename, link and lstat of places.
int RenameAt(const Place& from, const Place& to, unsigned int flags = 0);
// Renames from to to unless something stands there (RENAME_NOREPLACE, or where the file system
// cannot do that, a look first: to lies in a folder of this run's own): 0 or the errno.
int RenameNoReplace(const Place& from, const Place& to);
int LinkAt(const Place& from, const Place& to);
int LstatAt(const Place& at, struct stat& st);

// Renames the old file at oldAt back to to; false, with the reason and where the old content
// stays added to errors, when it cannot.
bool PutBack(const Place& oldAt, const Place& to, std::string& errors);

// A file moved into place: where its old file went (empty: there was none), and which file it is,
// so that only this run's own file is ever taken out again.
struct Moved {
    Place into;
    Place oldAt;
    dev_t dev = 0;
    ino_t ino = 0;
};

// Where names cannot be exchanged, the old files replaced in one folder are kept in a folder made
// inside the run's fresh folder at the first need (".oldXXXXXX": mkdir picks a name no staged name
// is, however the file system folds case), each under its file's index there, reached through a
// descriptor opened on the folder made.
class Aside {
public:
    // For the run's fresh folder fresh, which outlives it.
    explicit Aside(const StagingFolder& fresh) : fresh_(&fresh) {}
    ~Aside();
    Aside(Aside&& other) noexcept;
    Aside(const Aside&) = delete;
    Aside& operator=(const Aside&) = delete;
    Aside& operator=(Aside&&) = delete;
    // Where the old file of the file with index i is kept, the folder made first; false with errno
    // set when it cannot be made.
    bool Take(size_t i, Place& place);
    // The folder made for old files (as the caller names it), empty while none is.
    const std::string& made() const { return made_.path; }
    // The longest path an old file of count files takes, for the staged-path check.
    static std::string Longest(const std::string& fresh, size_t count);

private:
    const StagingFolder* fresh_;
    Place made_;
    int fd_ = -1; // the folder made
};

// Moves the fresh file at from to into. When into exists (exists), its old file is kept: exchanged
// to from where the file system can swap two names at once, otherwise linked into aside (index i)
// before from is renamed over it, or moved there first where the file system takes no links (a
// rename that never replaces). Once moved, the move is added to moved. 0 or the errno of the
// failure (a link aside that fails for another reason fails the move), into as it was; notPutBack
// is set when an old file could not be put back after a failed move.
int MoveTracked(const Place& from, const Place& into, bool exists, Aside& aside, size_t i, std::vector<Moved>& moved,
                std::string& restoreErrors, bool& notPutBack);

// Undoes the moves, the last first: a replaced file's old one goes back, an added file goes; a name
// where another writer's file stands now is left to it, a name that cannot be looked at is told.
// False when an old file could not be put back (its content stays where it was kept; errors say
// where, and kept, when given, receives each such place as the caller names it).
bool Undo(const std::vector<Moved>& moved, std::string& errors, std::vector<std::string>* kept = nullptr);

// Takes an exclusive flock on fd, waiting while another holds it: 0, or the errno of the failure.
// The wait blocks in flock, so the lock comes as soon as its holder lets it go. In a process that
// defers stop signals a helper thread blocks there while the calling thread sleeps in poll until the
// helper has the lock or the stop handler writes a byte down a pipe (made at the first such wait and
// kept; a look each second as a backstop); a stop recorded meanwhile ends the wait: the helper is
// woken by SIGURG (caught for the wait unless the process has a handler of its own for it; then,
// or where no thread or descriptor can be had, the lock is tried every 50 ms at most) and the call
// returns ECANCELED (a writer then fails as Stopped says).
int WaitForLock(int fd);

// What a writer says when WaitForLock on path failed with err: the stop that ended the wait
// (Stopped), or "cannot lock PATH: REASON".
std::string LockError(const std::string& path, int err);

// True, with error naming the signal, when a stop signal was recorded (StopSignal): a writer that
// has not started to move its files into place then removes them and fails.
bool Stopped(std::string& error);

} // namespace detail
} // namespace platform_files
