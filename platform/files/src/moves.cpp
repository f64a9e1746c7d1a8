// Files moved into place one by one, the old ones kept aside and checked to be what was looked at,
// and the undo of the moves.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files_internal.h"

namespace platform_files {
namespace detail {

bool PutBack(const Place& oldAt, const Place& to, std::string& errors) {
    const int err = RenameNoReplace(oldAt, to);
    if (err == 0) return true;
    errors +=
        "; could not put back " + to.Shown() + " (" + Reason(err) + "), its previous content is in " + oldAt.Shown();
    return false;
}

int TakeOut(const Place& at, const Place& to, const struct stat& seen, StagingFolder& fresh, std::string& errors,
            Refused* refused) {
    if (const int err = RenameNoReplace(at, to, refused)) return err;
    // In the run's own folder nothing else reaches it: what came is looked at there.
    struct stat st {};
    if (LstatAt(to, st) == 0 && Same(st, seen)) {
        fresh.Record(to, st);
        return 0;
    }
    std::string lost;
    if (!PutBack(to, at, lost)) errors += lost;
    return kNotAsSeen;
}

namespace {

constexpr char kAsideTemplate[] = ".oldXXXXXX";

// Exchanges the names from and to where the file system can: 0, ENOTSUP where it cannot (remembered
// in refused, when given), or the errno.
int Exchange(const Place& from, const Place& to, Refused* refused = nullptr) {
#if defined(RENAME_EXCHANGE)
    if (refused != nullptr && refused->exchange) return ENOTSUP;
    if (RenameAt(from, to, RENAME_EXCHANGE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    if (refused != nullptr) refused->exchange = true;
    return ENOTSUP;
#else
    (void)from;
    (void)to;
    (void)refused;
    return ENOTSUP;
#endif
}

// Moves the file at from to to, keeping the old file seen at to as MoveTracked says; oldAt receives
// where it went.
int MoveIn(const Place& from, const Place& to, const struct stat* seen, Aside& aside, size_t i, Place& oldAt,
           std::string& restoreErrors) {
    oldAt = Place();
    Refused& refused = aside.refused;
    if (seen == nullptr) return RenameNoReplace(from, to, &refused);
    StagingFolder& fresh = aside.fresh();
    const int swapped = Exchange(from, to, &refused);
    if (swapped == 0) {
        struct stat st {};
        if (LstatAt(from, st) == 0 && Same(st, *seen)) {
            fresh.Record(from, st);
            oldAt = from;
            return 0;
        }
        // Not what was looked at: it goes back, and the run's file with it.
        if (Exchange(from, to, &refused) != 0)
            restoreErrors += "; could not put back " + to.Shown() + ", which is in " + from.Shown();
        return kNotAsSeen;
    }
    if (swapped != ENOTSUP) return swapped;
    // The old file is linked aside and the new one renamed over it, so the name is never missing;
    // where the file system takes no links (exfat), or for what is no file, it is renamed aside
    // first. Either way it is checked to be the one looked at.
    Place kept;
    if (!aside.Take(i, kept)) return errno;
    // A long name is never renamed over: the old file is renamed aside first.
    const bool longName = LongName(to.name);
    const bool link = !aside.linksLoseIdentity && !refused.links && !longName;
    if (link && LinkAt(to, kept) == 0) {
        struct stat st {};
        if (LstatAt(kept, st) == 0 && Same(st, *seen)) {
            if (RenameAt(from, to) != 0) {
                const int err = errno;
                UnlinkAt(kept);
                return err;
            }
            fresh.Record(kept, st);
            oldAt = kept;
            return 0;
        }
        // Not the file looked at, or a file system that shows a second link as another file
        // (sshfs): the link goes, and the file is renamed aside and looked at there instead.
        UnlinkAt(kept);
        aside.linksLoseIdentity = true;
    } else if (link && !NoLinks(errno)) {
        return errno;
    } else if (link && (errno != EPERM || (S_ISREG(seen->st_mode) && seen->st_uid == ::geteuid()))) {
        // EPERM may be for what stands there (a folder, another user's file), not the file system.
        refused.links = true;
    }
    if (const int err = TakeOut(to, kept, *seen, fresh, restoreErrors, &refused)) return err;
    if (const int err = RenameNoReplace(from, to, &refused)) {
        PutBack(kept, to, restoreErrors);
        return err;
    }
    oldAt = kept;
    return 0;
}

} // namespace

bool Aside::Take(size_t i, Place& place) {
    if (fd_ < 0) {
        // Made in the fresh folder, which holds it and removes it with what it keeps.
        std::string name = kAsideTemplate;
        fd_ = fresh_->MakeInside(name);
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

int MoveTracked(const Place& from, const Place& into, const struct stat* seen, Aside& aside, size_t i,
                std::vector<Moved>& moved, std::string& restoreErrors, bool& notPutBack, const struct stat* made) {
    Moved m;
    if (made != nullptr) {
        m.st = *made;
    } else if (LstatAt(from, m.st) != 0) {
        return errno;
    }
    m.from = from;
    m.into = into;
    const size_t before = restoreErrors.size();
    const int err = MoveIn(from, into, seen, aside, i, m.oldAt, restoreErrors);
    if (restoreErrors.size() != before) notPutBack = true;
    if (err != 0) return err;
    // Nothing stands at from now, unless the old file was exchanged there.
    m.fresh = &aside.fresh();
    if (m.oldAt.path != from.path) m.fresh->Forget(from);
    moved.push_back(std::move(m));
    return 0;
}

namespace {

// Puts the old file at m.oldAt back at m.into, where the run's file stands (checked before): by an
// exchange, the run's file then checked where it went (else exchanged back), or where names cannot
// be exchanged, renamed over it. False, with errors saying where the old file stays, when it cannot.
bool PutOldBack(const Moved& m, std::string& errors) {
    int err = Exchange(m.oldAt, m.into);
    if (err == ENOTSUP && LongName(m.into.name)) {
        // Never renamed over (see LongName): the run's file goes back where it came from first.
        err = RenameNoReplace(m.into, m.from);
        if (err == 0 && !Holds(m.from, m.st)) {
            // Something else had taken the name: it goes back there.
            const int back = RenameNoReplace(m.from, m.into);
            err = back == 0 ? kNotAsSeen : back;
        } else if (err == 0) {
            if (m.fresh != nullptr) m.fresh->Record(m.from, m.st);
            err = RenameNoReplace(m.oldAt, m.into);
        }
    } else if (err == ENOTSUP) {
        err = RenameAt(m.oldAt, m.into) == 0 ? 0 : errno;
    } else if (err == 0 && !Holds(m.oldAt, m.st)) {
        // Something else had taken the name: it goes back there.
        err = Exchange(m.oldAt, m.into) == 0 ? kNotAsSeen : errno;
    }
    if (err == 0) return true;
    errors += "; could not put back " + m.into.Shown() + " (" + Reason(err) + "), its previous content is in " +
              m.oldAt.Shown();
    return false;
}

// Takes the run's added file at m.into back to where it came from, checked there to be the run's.
void TakeAddedBack(const Moved& m, std::string& errors) {
    const int err = RenameNoReplace(m.into, m.from);
    if (err == 0 && Holds(m.from, m.st)) {
        if (m.fresh != nullptr) m.fresh->Record(m.from, m.st);
        return;
    }
    if (err == 0) {
        std::string lost;
        if (!PutBack(m.from, m.into, lost)) errors += lost;
        errors += "; could not remove " + m.into.Shown() + " (" + Reason(kNotAsSeen) + ")";
        return;
    }
    errors += "; could not remove " + m.into.Shown() + " (" + Reason(err) + ")";
}

} // namespace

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
        if (!Same(st, m.st)) continue;
        if (!replaced) {
            TakeAddedBack(m, errors);
        } else if (!PutOldBack(m, errors)) {
            allBack = false;
            if (kept != nullptr) kept->push_back(m.oldAt.path);
        }
    }
    return allBack;
}

} // namespace detail
} // namespace platform_files
