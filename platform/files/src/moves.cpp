// Files moved into place one by one, the old ones kept aside, and the undo of the moves.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files_internal.h"

namespace platform_files {
namespace detail {

bool PutBack(const Place& oldAt, const Place& to, std::string& errors) {
    if (RenameAt(oldAt, to) == 0) return true;
    const int err = errno;
    errors += "; could not put back " + to.Shown() + " (" + std::strerror(err) + "), its previous content is in " +
              oldAt.Shown();
    return false;
}

namespace {

constexpr char kAsideTemplate[] = ".oldXXXXXX";

// Moves the file at from to to, keeping an old file at to as MoveTracked says; oldAt receives
// where it went.
int MoveIn(const Place& from, const Place& to, bool exists, Aside& aside, size_t i, Place& oldAt,
           std::string& restoreErrors) {
    oldAt = Place();
    if (!exists) return RenameAt(from, to) == 0 ? 0 : errno;
#if defined(RENAME_EXCHANGE)
    if (RenameAt(from, to, RENAME_EXCHANGE) == 0) {
        oldAt = from;
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
#endif
    // The old file is linked aside and the new one renamed over it, so the name is never missing;
    // where the file system takes no links (exfat), it is renamed aside first.
    Place kept;
    if (!aside.Take(i, kept)) return errno;
    if (LinkAt(to, kept) == 0) {
        if (RenameAt(from, to) != 0) {
            const int err = errno;
            UnlinkAt(kept);
            return err;
        }
        oldAt = kept;
        return 0;
    }
    if (!NoLinks(errno)) return errno;
    if (const int err = RenameNoReplace(to, kept)) return err;
    if (RenameAt(from, to) != 0) {
        const int err = errno;
        PutBack(kept, to, restoreErrors);
        return err;
    }
    oldAt = kept;
    return 0;
}

} // namespace

Aside::~Aside() {
    if (fd_ >= 0) ::close(fd_);
}

Aside::Aside(Aside&& other) noexcept : fresh_(other.fresh_), made_(std::move(other.made_)), fd_(other.fd_) {
    other.fd_ = -1;
}

bool Aside::Take(size_t i, Place& place) {
    if (fd_ < 0) {
        // Made in the fresh folder through its descriptor, then reached through its own.
        std::string name = kAsideTemplate;
        if (!MakeFreshFolder(name, 0700, fresh_->self())) return false;
        struct stat st {};
        fd_ = OpenMade(Place{fresh_->self(), name, fresh_->path() + "/" + name}, fresh_->own(), st);
        if (fd_ < 0) return false;
        made_ = fresh_->path() + "/" + name;
    }
    const std::string index = std::to_string(i);
    place = Place{fd_, index, made_ + "/" + index};
    return true;
}

std::string Aside::Longest(const std::string& fresh, size_t count) {
    return fresh + "/" + kAsideTemplate + "/" + std::to_string(count);
}

int MoveTracked(const Place& from, const Place& into, bool exists, Aside& aside, size_t i, std::vector<Moved>& moved,
                std::string& restoreErrors, bool& notPutBack) {
    struct stat st {};
    if (LstatAt(from, st) != 0) return errno;
    Moved m;
    m.into = into;
    m.dev = st.st_dev;
    m.ino = st.st_ino;
    const size_t before = restoreErrors.size();
    const int err = MoveIn(from, into, exists, aside, i, m.oldAt, restoreErrors);
    if (restoreErrors.size() != before) notPutBack = true;
    if (err == 0) moved.push_back(std::move(m));
    return err;
}

bool Undo(const std::vector<Moved>& moved, std::string& errors, std::vector<std::string>* kept) {
    bool allBack = true;
    for (size_t k = moved.size(); k-- > 0;) {
        const Moved& m = moved[k];
        const bool replaced = !m.oldAt.path.empty();
        struct stat st {};
        if (LstatAt(m.into, st) != 0) {
            // Nothing at the name: an old file goes back. A name that cannot be looked at may still
            // hold this run's file: it is told, never passed over.
            const int err = errno;
            if (err == ENOENT && (!replaced || PutBack(m.oldAt, m.into, errors))) continue;
            if (!replaced) {
                errors += "; could not remove " + m.into.Shown() + " (" + std::strerror(err) + ")";
                continue;
            }
            if (err != ENOENT)
                errors += "; could not put back " + m.into.Shown() + " (" + std::strerror(err) +
                          "), its previous content is in " + m.oldAt.Shown();
            allBack = false;
            if (kept != nullptr) kept->push_back(m.oldAt.path);
            continue;
        }
        if (st.st_dev != m.dev || st.st_ino != m.ino) continue;
        if (!replaced) {
            if (UnlinkAt(m.into) != 0)
                errors += "; could not remove " + m.into.Shown() + " (" + std::strerror(errno) + ")";
        } else if (!PutBack(m.oldAt, m.into, errors)) {
            allBack = false;
            if (kept != nullptr) kept->push_back(m.oldAt.path);
        }
    }
    return allBack;
}

} // namespace detail
} // namespace platform_files
