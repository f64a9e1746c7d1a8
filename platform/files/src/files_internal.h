// What the parts of platform_files share: whole writes, staging names, permissions passed on,
// folder locks and the moves of files into place with their undo.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <unordered_map>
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

// ---- Calls that take a name: place.cpp alone makes them, each on one entry in a folder the run
// holds a descriptor of (or, for the two below without dir, a path the caller gave). ----

// Creates a new file from name (a StagingTemplate, its X's replaced by a free random suffix) with
// mode (less the umask); the descriptor, or -1 with errno set. With dir, a descriptor of a folder,
// name (one entry) is taken in that folder.
int CreateFresh(std::string& name, mode_t mode, int dir = AT_FDCWD);

// Creates a new folder from name as CreateFresh does, with mode (less the umask); false with errno
// set. With dir, a descriptor of a folder, name is taken in that folder.
bool MakeFreshFolder(std::string& name, mode_t mode, int dir = AT_FDCWD);

// Opens an unnamed file in the folder of descriptor dir to write (O_TMPFILE: what a plain create
// there makes, without a name); -1 with errno set (EOPNOTSUPP where the file system makes none).
int OpenUnnamed(int dir);

// Gives fd what the file at oldPath (old describes it) passes on: its owner and group where the
// process may set them, its access ACL and the other extended attributes the process may set, and
// its permission bits. fd is best made with mode 0, so that no one opens it before. inherited says
// whether fd may have an access ACL of its own from its folder's default ACL, which goes where the
// old file has none.
void TakePermissions(int fd, const struct stat& old, const std::string& oldPath, bool inherited = true);

// One entry (no '/') in the folder of descriptor dir; path is how the caller names it, for
// messages alone.
struct Place {
    int dir = -1;
    std::string name;
    std::string path;

    // The path that holds it now, for a message: path while its folder's path still leads to dir,
    // else the path of dir's folder now.
    std::string Shown() const;
};

// The calls on places: 0 (a descriptor for the opens), or -1 with errno set (EINVAL for a name
// that is not one entry).
int RenameAt(const Place& from, const Place& to, unsigned int flags = 0);
int LinkAt(const Place& from, const Place& to);
int LstatAt(const Place& at, struct stat& st);
int StatAt(const Place& at, struct stat& st); // a link followed
int UnlinkAt(const Place& at, int flags = 0);
int MkdirAt(const Place& at, mode_t mode);
int OpenAt(const Place& at, int flags, mode_t mode = 0);
// Links the file open on fd (/proc/self/fd, the very file the descriptor holds) at to.
int LinkOpen(int fd, const Place& to);
// What a file system has refused in a write, so that it is not asked again: renames that exchange
// two names or refuse to replace, and hard links.
struct Refused {
    bool exchange = false;
    bool noReplace = false;
    bool links = false;
    bool tmpfile = false; // unnamed files (O_TMPFILE)
};

// Renames from to to unless something stands there (RENAME_NOREPLACE, or where the file system
// cannot do that, a look first): 0 or the errno. refused, when given, remembers a file system that
// cannot.
int RenameNoReplace(const Place& from, const Place& to, Refused* refused = nullptr);

// Whether name is too long to be renamed over an existing entry everywhere: 237 UTF-16 units or
// more (ntfs-3g then leaves the replaced entry behind under a name cut short).
bool LongName(const std::string& name);

// Whether a and b describe one file or folder (device, inode and type).
bool Same(const struct stat& a, const struct stat& b);

// Whether the entry at place (a link not followed) is the file or folder st describes.
bool Holds(const Place& place, const struct stat& st);

// Opens the folder at at as this run made it a moment before in the folder parent describes: a
// link is not followed, and only an empty folder of the same file system is kept, owned by the
// process's user and, when it was made closed (mode 0700), open to no one else; where the file
// system shows every file with one owner and mode (vfat, exfat, NTFS, FUSE ones such as
// exfat-fuse), one that shows exactly what its folder shows passes too. st receives what it is.
// -1 with errno set (ESTALE when something else stands there).
int OpenMade(const Place& at, const struct stat& parent, struct stat& st, bool closed);

// Makes the folder at at with mode (closed: 0700) and opens it as OpenMade does, a descriptor held
// in reserve until it is made so that the open finds one; with fresh, at.name is a template whose
// X's are replaced as MakeFreshFolder does. A folder made but not opened for want of descriptors is
// removed again (rmdir takes only an empty folder). The descriptor, or -1 with errno set (nothing
// made where the descriptors ran out first).
int MakeAndOpen(Place& at, bool fresh, mode_t mode, const struct stat& parent, struct stat& st);

// Opens the folder at at, a link followed (as cp follows one to an existing folder), to read or,
// where it may not be read, as a place (O_PATH); -1 with errno set.
int OpenExisting(const Place& at);

// The entries of the folder of descriptor fd (open to read), with their types (DT_*), read from its
// start through that descriptor; false with errno set.
bool ListFolder(int fd, std::vector<std::pair<std::string, unsigned char>>& names);

// The path the folder of descriptor fd has now (from /proc/self/fd), empty when unknown or removed.
std::string PathOf(int fd);

// What stands at a place or a path: a link counts as what it leads to, a dangling one as a file.
enum class Entry { None, File, Folder, Other };
Entry EntryAt(const Place& at);
Entry EntryAt(const std::string& path);
// What stands at a place or a path, as EntryAt says, in one look where it is no link: seen receives
// what stands there (a link not followed), led what it leads to, readable whether led was had.
Entry LookAt(const Place& at, struct stat& seen, struct stat& led, bool& readable);
Entry LookAt(const std::string& path, struct stat& seen, struct stat& led, bool& readable);

// Link errors of a file system that takes no hard links (exfat), or no more to a file.
bool NoLinks(int err);

// The failure of a write that found at an output's name something other than what it looked at
// there (it is left as it is): an error number of the library's own, told by Reason.
constexpr int kNotAsSeen = 0x10001;

// What a failure with err says: "too many open files" where the descriptors ran out; for ESTALE,
// that what the run made was moved away or replaced; for kNotAsSeen, that something else was put at
// the name.
std::string Reason(int err);

// Creates the file at into (a name in a fresh folder of the run's own) holding size bytes: with what
// the file at oldPath passes on when old (describing it) is given; else what a plain create in the
// folder of descriptor bornIn gives (made there unnamed, or under a fresh name, written whole, then
// linked or moved to into, on the same file system; refused remembers what the file system refused, an
// unnamed file), or, with bornIn -1, one at into (0666 less the umask, or the folder's default
// ACL). made receives what the file is. False with errno set (nothing left) when it cannot be
// written whole; EEXIST when a name stands there (where names fold case, one added before under
// another spelling).
// inherited is TakePermissions' for a file at into.
bool WriteNewFile(const Place& into, const void* data, size_t size, const struct stat* old, const std::string& oldPath,
                  struct stat& made, bool inherited, int bornIn = -1, Refused* refused = nullptr);

// Gives the file or folder of descriptor to the access ACL of that of from; false where there is
// none or it cannot be set.
bool TakeAccessAcl(int from, int to);

// Opens the folder at path to read (lockable set) or, where it may not be read, only as a place
// (O_PATH: no flock, lockable cleared); the descriptor, or -1 with errno set.
int OpenFolder(const std::string& path, bool& lockable);

// A fresh folder of a run's own (mode 0700). From the moment it is made it is reached only through
// a descriptor opened on it (links not followed) and checked to be the one made, and so are the
// sub-folders made in it: whatever is renamed or linked at their names meanwhile, the run writes,
// moves and removes only what it made. A descriptor of the folder it is made in serves to lock,
// look at and rename it there whatever happens to that folder's name. Where a descriptor cannot be
// had the write fails.
class StagingFolder {
public:
    StagingFolder() = default;
    ~StagingFolder(); // closes the descriptors; removes nothing
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    // Makes the fresh folder path (a StagingTemplate or StagingInside, its X's replaced as
    // MakeFreshFolder does); false with errno set, and nothing that stands at its name touched.
    bool Make(std::string& path);

    // The folder it was made in: its path (path's text before the last '/'), a descriptor, whether a
    // flock can be taken on it (it was opened to read), and whether path leads to it now.
    const std::string& parent() const { return parent_; }
    int folder() const { return fd_; }
    bool lockable() const { return lockable_; }
    bool At(const std::string& path) const;
    // The fresh folder as made (path), its own descriptor and what it is.
    const std::string& path() const { return path_; }
    int self() const { return self_; }
    // Whether what is made in it may inherit an access ACL (it has a default ACL).
    bool inheritsAcl() const { return inheritsAcl_; }
    const struct stat& own() const { return own_; }
    // The fresh folder as reached from its folder's descriptor, to rename or remove it whole.
    Place Self() const { return Place{fd_, name_, path_}; }
    // A file or sub-folder in it (name relative to it), as reached from the descriptor of the
    // fresh folder or of the sub-folder made in it that holds it.
    Place Staged(const std::string& name) const;

    // Makes in it the sub-folders on the way to the file of parts (parts relative to it, the last
    // the file's name), each known from then on by a descriptor; false with errno set.
    bool MakeSubFolders(const std::vector<std::string>& parts);

    // Makes a folder of the run's own (mode 0700) in it from template name (its X's replaced as
    // MakeFreshFolder does), held until it is removed: its descriptor, or -1 with errno set.
    int MakeInside(std::string& name);

    // Adds to what the removal takes the entry at at (in it, reached through a descriptor it holds),
    // which st describes: a file or folder it made, or one taken out of the output and checked
    // (beside what was recorded at that name before: the removal takes whichever stands there).
    void Record(const Place& at, const struct stat& st);
    // Tells the removal that what was recorded at at has gone from there (moved into place).
    void Forget(const Place& at);

    // Gives it the mode and access ACL a plain mkdir in its folder gives, as it goes into place: 0,
    // or the errno of a failure to learn them (ESTALE where what it made to learn them was replaced).
    int TakePlainMode() const;

    // Renames it whole to to unless something stands there (RENAME_NOREPLACE, or, where the file
    // system cannot do that, an empty folder made there first and replaced): 0, or the errno
    // (EEXIST or ENOTEMPTY when another folder stood or appeared there); ESTALE when the name it was
    // made under, or a sub-folder's, no longer holds what was made (nothing renamed, or what was
    // renamed put back).
    int RenameTo(const Place& to);

    // Gives it mode.
    void Chmod(mode_t mode) const;

    // Removes what Record took, each only while its name holds what was recorded, then the fresh
    // folder itself: where it is now, only while that name holds it. Anything else in it is left,
    // and so is the folder; a failure is told on standard error.
    void Remove();

private:
    // Whether each sub-folder made stands at its name still.
    bool SubsInPlace() const;

    struct Sub {
        std::string rel; // relative to the fresh folder
        int fd;
        bool own; // fd is this entry's (else another spelling's, where names fold case)
        struct stat st;
    };
    struct Recorded {
        int dir; // the fresh folder's descriptor, a sub-folder's or one made inside
        std::string name;
        // What has stood there (device, inode, type): the run's file, an old one taken.
        struct Id {
            dev_t dev;
            ino_t ino;
            mode_t type;
        } ids[2];
        size_t count = 0;
        bool gone = false; // ... and none of it stands there now
    };
    Recorded* Find(const Place& at);
    std::string path_;   // the fresh folder, as made
    std::string parent_; // its folder
    std::string name_;   // its name there
    int fd_ = -1;
    bool lockable_ = false;
    bool inheritsAcl_ = true;
    dev_t dev_ = 0; // its folder's identity
    ino_t ino_ = 0;
    int self_ = -1;                                      // the fresh folder's own descriptor
    struct stat own_ {};                                 // ... and what it is
    std::vector<Sub> subs_;                              // sub-folders made in it
    std::vector<int> inside_;                            // folders of the run's own made in it (MakeInside)
    std::vector<Recorded> recorded_;                     // what the removal takes, in the order made
    std::unordered_map<std::string, size_t> recordedAt_; // ... by descriptor and name
};

// An exclusive lock on a folder while files move into it and, after a failure, back out: another
// writer of the folder waits, so one run's undo never meets another's files. The lock is taken on a
// descriptor: the staging's folder's, or one opened on a folder at a place (a link there refused,
// ELOOP). A folder that cannot be read (no permission) gets no lock; any other failure to take it is
// an error, a stop that ended the wait too (WaitForLock).
class FolderLock {
public:
    explicit FolderLock(const StagingFolder& staging);
    explicit FolderLock(const Place& at);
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
    void Lock(bool lockable);
    int fd_ = -1;
    bool own_ = true; // fd_ is the lock's own, closed at its end
    bool locked_ = false;
    int error_ = 0;
    const StagingFolder* staging_ = nullptr;
};

// Renames the old file at oldAt back to to, never over anything that stands there; false, with the
// reason and where the old content stays added to errors, when it cannot.
bool PutBack(const Place& oldAt, const Place& to, std::string& errors);

// A file moved into place: where it came from, where its old file went (empty: there was none), and
// which file it is, so that only this run's own file is ever taken out again.
struct Moved {
    Place from;
    Place into;
    Place oldAt;
    struct stat st {};
    StagingFolder* fresh = nullptr; // which recorded the file at from
};

// Where names cannot be exchanged, the old files replaced in one folder are kept in a folder made
// inside the run's fresh folder at the first need (".oldXXXXXX": mkdir picks a name no staged name
// is, however the file system folds case), each under its file's index there, reached through a
// descriptor the fresh folder holds on the folder made.
class Aside {
public:
    // For the run's fresh folder fresh, which outlives it.
    explicit Aside(StagingFolder& fresh) : fresh_(&fresh) {}
    // The run's fresh folder, which records what is taken out into it.
    StagingFolder& fresh() const { return *fresh_; }
    // Where the old file of the file with index i is kept, the folder made first (and checked to be
    // the one made); false with errno set when it cannot be made or opened.
    bool Take(size_t i, Place& place);
    // The folder made for old files (as the caller names it), empty while none is.
    const std::string& made() const { return made_; }
    // The longest path an old file of count files takes, for the staged-path check.
    static std::string Longest(const std::string& fresh, size_t count);
    // A link aside did not show the file looked at: old files are renamed aside from then on.
    bool linksLoseIdentity = false;
    // What the file system of the folder refused so far.
    Refused refused;

private:
    StagingFolder* fresh_;
    std::string made_; // as the caller names it
    int fd_ = -1;      // the folder made, held by fresh_
};

// Moves the fresh file at from to into. When something stood at into when it was looked at (seen
// describes it, a link not followed), that old file is kept: exchanged to from where the file
// system can swap two names at once, otherwise linked into aside (index i) before from is renamed
// over it, or moved there first where the file system takes no links. What comes out is checked to
// be what was seen, else it goes back and the move fails with kNotAsSeen; once checked it is
// recorded in aside's fresh folder for the removal. Without seen, from goes only where nothing
// stands. Once moved, the move is added to moved. 0 or the errno of the failure (a link aside that
// fails for another reason fails the move), into as it was; notPutBack is set when an old file
// could not be put back after a failed move.
// made, when given, describes the file at from (as written).
int MoveTracked(const Place& from, const Place& into, const struct stat* seen, Aside& aside, size_t i,
                std::vector<Moved>& moved, std::string& restoreErrors, bool& notPutBack,
                const struct stat* made = nullptr);

// Takes the file at at out into the run's own folder at to (a rename that never replaces) and checks
// that it is what seen describes: 0 once it is, recorded in fresh; otherwise it is put back and
// kNotAsSeen (or the errno of the failure) returned; a failure to put it back is added to errors.
int TakeOut(const Place& at, const Place& to, const struct stat& seen, StagingFolder& fresh, std::string& errors,
            Refused* refused = nullptr);

// Undoes the moves, the last first: a replaced file's old one goes back, an added file goes back to
// where it came from (checked there to be the run's own, else put back); a name where another
// writer's file stands now is left to it, a name that cannot be looked at is told.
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
