// A tool stopped by SIGINT, SIGTERM or SIGHUP while it writes its output folder: whenever the signal
// comes, it leaves nothing staged in or beside the folder, and the folder all old or all new. The
// moments are taken from the write itself, followed by inotify. A stop also ends a writer's wait for
// a lock another process holds; that wait is a blocking flock, which gets a busy lock at a hand-over.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <test_support/folder_state.h>
#include <test_support/tool_run.h>

#include <chrono>
#include <iterator>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A folder write followed as it happens: the fresh folder made inside the target (.tmpXXXXXX) or,
// for a new target, beside it (TARGET.tmpXXXXXX), the entries made in it, and the files moved into
// the target.
class WriteWatch {
public:
    // Follows the write of folder target inside parent (target already there, or not).
    WriteWatch(const std::string& parent, const std::string& target)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
          parent_(parent),
          target_(parent + "/" + target),
          prefix_(target + ".tmp") {
        if (fd_ < 0) return;
        parentWatch_ = ::inotify_add_watch(fd_, parent.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
        targetWatch_ = ::inotify_add_watch(fd_, target_.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    }
    ~WriteWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    WriteWatch(const WriteWatch&) = delete;
    WriteWatch& operator=(const WriteWatch&) = delete;

    bool ok() const { return parentWatch_ >= 0; }

    // Whether the write has come to a moment: the fresh folder holds staged entries (0: it was just
    // made), or (staged < 0) a file moved into the target, or the fresh folder became the target.
    // Waits for news at most wait.
    bool reached(int staged, std::chrono::milliseconds wait) {
        if (!done(staged)) {
            struct pollfd ready = {fd_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(wait.count())) > 0) read();
        }
        return done(staged);
    }

private:
    bool done(int staged) const { return staged < 0 ? movedIn_ : staged_ >= staged; }

    void read() {
        alignas(struct inotify_event) char buffer[8192];
        ssize_t got = 0;
        while ((got = ::read(fd_, buffer, sizeof(buffer))) > 0) {
            for (ssize_t at = 0; at < got;) {
                const auto* e = reinterpret_cast<const struct inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
                const std::string name = e->len > 0 ? e->name : "";
                const bool inParent = e->wd == parentWatch_, inTarget = e->wd == targetWatch_;
                const bool fresh = name.rfind(inParent ? prefix_ : std::string(".tmp"), 0) == 0;
                if (e->wd == freshWatch_ && (e->mask & IN_CREATE) != 0) {
                    ++staged_;
                } else if ((inParent || inTarget) && fresh &&
                           (e->mask & (IN_CREATE | IN_ISDIR)) == (IN_CREATE | IN_ISDIR)) {
                    follow((inParent ? parent_ : target_) + "/" + name);
                } else if ((inParent || inTarget) && !fresh && (e->mask & IN_MOVED_TO) != 0) {
                    movedIn_ = true;
                }
            }
        }
    }

    // Follows the fresh folder at path, counting what it holds already.
    void follow(const std::string& path) {
        freshWatch_ = ::inotify_add_watch(fd_, path.c_str(), IN_CREATE | IN_ONLYDIR);
        std::error_code ec;
        int present = 0;
        for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) ++present;
        staged_ = present;
    }

    int fd_;
    std::string parent_, target_, prefix_;
    int parentWatch_ = -1, targetWatch_ = -1, freshWatch_ = -1;
    int staged_ = -1;
    bool movedIn_ = false;
};

// Starts line in a shell (standard output and error to out and err, the stop signals as by
// default), unless told otherwise at the lowest priority, so that on a busy machine the watch of
// its write keeps up with it; its process id.
pid_t Start(const std::string& line, const std::string& out, const std::string& err, bool lowPriority = true) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, SIG_DFL);
        if (lowPriority) ::setpriority(PRIO_PROCESS, 0, 19);
        ::alarm(120);
        ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// Whether pid has ended (it stays to be waited for).
bool Ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

std::string Status(int status) {
    if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
    return WIFEXITED(status) ? "exited with " + std::to_string(WEXITSTATUS(status)) : "not run";
}

} // namespace

// ocrkit card (a card OCR folder of a few files, written in a fraction of a second) signalled as its
// fresh folder is made, while it fills, at its last entry and as the files move into place: the
// tool ends by the signal (or, where it had already finished, succeeds), nothing staged is left
// beside its folder, and the folder is all old or all new.
TEST(ToolStopSignals, AFolderStoppedMidWriteIsAllOldOrAllNew) {
    test_support::TempDir dir;
    const std::string tool = test_support::toolPath("ocrkit");
    auto line = [&](const std::string& out) {
        return "exec " + test_support::toolLauncher() + test_support::shellQuote(tool) + " card " +
               test_support::shellQuote(out) + " --kind bank";
    };
    // What a run writes when nothing stops it.
    const std::string reference = dir.file("reference");
    ASSERT_TRUE(std::filesystem::create_directory(reference));
    const auto done = test_support::runTool(dir, "/bin/sh", {"-c", line(reference)});
    ASSERT_EQ(done.status, 0) << done.err;
    const auto fresh = test_support::filesUnder(reference);
    const int entries = static_cast<int>(
        std::distance(std::filesystem::directory_iterator(reference), std::filesystem::directory_iterator()));
    ASSERT_GT(entries, 2);

    struct Moment {
        const char* name;
        int staged; // entries in the fresh folder; -1: files moving into place
        int sig;
    };
    const Moment moments[] = {
        {"its fresh folder made", 0, SIGTERM}, {"its first file", 1, SIGINT},     {"half staged", entries / 2, SIGHUP},
        {"its last entry", entries, SIGTERM},  {"moving into place", -1, SIGINT},
    };
    int number = 0, stopped = 0;
    for (const Moment& m : moments) {
        SCOPED_TRACE(m.name);
        const std::string name = "out" + std::to_string(++number), out = dir.file(name);
        // The folder as an earlier run left it: a file of each name.
        for (const auto& f : fresh) {
            std::filesystem::create_directories(std::filesystem::path(out + "/" + f.first).parent_path());
            ASSERT_TRUE(test_support::writeText(out + "/" + f.first, "old"));
        }
        const auto old = test_support::filesUnder(out);
        WriteWatch watch(dir.path(), name);
        ASSERT_TRUE(watch.ok());
        const pid_t pid = Start(line(out), dir.file("stdout"), dir.file("stderr"));
        ASSERT_GT(pid, 0);
        bool sent = false;
        for (int waits = 0; waits < 6000 && !sent && !Ended(pid); ++waits) {
            if (watch.reached(m.staged, std::chrono::milliseconds(20))) sent = ::kill(pid, m.sig) == 0;
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        const auto now = test_support::filesUnder(out);
        const bool byTheSignal = sent && WIFSIGNALED(status) && WTERMSIG(status) == m.sig;
        stopped += byTheSignal ? 1 : 0;
        EXPECT_TRUE(byTheSignal || (WIFEXITED(status) && WEXITSTATUS(status) == 0 && now == fresh))
            << Status(status) << " " << test_support::readText(dir.file("stderr"));
        EXPECT_EQ(test_support::stagedLeftUnder(dir.path()), std::vector<std::string>());
        EXPECT_TRUE(now == old || now == fresh) << Status(status);
    }
    // Where the machine is so busy that the watch falls behind, a run may end before its moment:
    // one at least was stopped.
    EXPECT_GT(stopped, 0);
    fprintf(stderr, "STOPPED %d\n", stopped);
}

namespace {

// An exclusive flock held on path by this process while it lives.
class HeldLock {
public:
    explicit HeldLock(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~HeldLock() { release(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    bool held() const { return fd_ >= 0; }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Whether process pid has a descriptor open on path itself (a writer about to lock it, or waiting).
bool HasOpen(pid_t pid, const std::string& path) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    const std::filesystem::path want = std::filesystem::canonical(path, ec);
    for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code linkEc;
        if (std::filesystem::read_symlink(it->path(), linkEc) == want) return true;
    }
    return false;
}

// The shell line that runs tool args[0] (through the launcher) with the rest, quoted as needed.
std::string ExecLine(const std::vector<std::string>& args) {
    std::string line =
        "exec " + test_support::toolLauncher() + test_support::shellQuote(test_support::toolPath(args[0]));
    for (size_t k = 1; k < args.size(); ++k) line += " " + args[k];
    return line;
}

} // namespace

// A writer waiting for the lock another process holds (on the output folder, on the folder of a
// file set, on the file an append extends) is stopped by SIGINT, SIGTERM or SIGHUP: it ends by the
// signal at once, while the lock is still held, with its output as it was and nothing staged left.
TEST(ToolStopSignals, AStopEndsTheWaitForALock) {
    test_support::TempDir dir;
    const std::string model = dir.file("m.mnn"), tlv = dir.file("boxes.tlv"), set = dir.file("set"),
                      out = dir.file("out");
    ASSERT_TRUE(test_support::writeSmallModel(dir, model));
    ASSERT_TRUE(std::filesystem::create_directory(out));
    ASSERT_EQ(test_support::runTool(dir, test_support::toolPath("mnnrun"), {model, "--out", out}).status, 0);
    ASSERT_TRUE(std::filesystem::create_directory(set));
    for (const char* name : {"a.marlin", "b.marlin"}) ASSERT_TRUE(test_support::writeText(set + "/" + name, "old"));
    ASSERT_EQ(test_support::runTool(dir, test_support::toolPath("tlvwrite"), {tlv, "--cipher", "0"}).status, 0);
    struct Row {
        const char* name;
        std::string locked;  // what another process holds locked
        std::string watched; // the output looked at before and after
        std::vector<std::string> args;
        int sig;
    };
    const auto q = test_support::shellQuote;
    const Row rows[] = {
        {"a folder output", out, out, {"mnnrun", q(model), "--out", q(out)}, SIGTERM},
        {"a file set",
         set,
         set,
         {"fakit", "const", q(set + "/a.marlin"), "--input", "1,8,8", "v=1", "--then", "const", q(set + "/b.marlin"),
          "--input", "1,8,8", "v=2"},
         SIGINT},
        {"an append", tlv, out, {"tlvwrite", q(tlv), "--cipher", "1"}, SIGHUP},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto before = test_support::filesUnder(row.watched);
        const std::string tlvBefore = test_support::readText(tlv);
        HeldLock lock(row.locked);
        ASSERT_TRUE(lock.held());
        const std::string line = ExecLine(row.args);
        const pid_t pid = Start(line, dir.file("stdout"), dir.file("stderr"));
        ASSERT_GT(pid, 0);
        // Once it has the locked path open it waits for the lock; a moment more and it is signalled.
        bool waiting = false;
        for (int polls = 0; polls < 6000 && !waiting && !Ended(pid); ++polls) {
            waiting = HasOpen(pid, row.locked);
            if (!waiting) ::usleep(10000);
        }
        ASSERT_TRUE(waiting) << test_support::readText(dir.file("stderr"));
        ::usleep(200000);
        ASSERT_EQ(::kill(pid, row.sig), 0);
        bool ended = false;
        for (int polls = 0; polls < 500 && !ended; ++polls) {
            ended = Ended(pid);
            if (!ended) ::usleep(10000);
        }
        EXPECT_TRUE(ended) << "still waiting 5 s after the signal";
        lock.release();
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.sig)
            << Status(status) << " " << test_support::readText(dir.file("stderr"));
        EXPECT_EQ(test_support::filesUnder(row.watched), before);
        EXPECT_EQ(test_support::readText(tlv), tlvBefore);
        EXPECT_EQ(test_support::stagedLeftUnder(dir.path()), std::vector<std::string>());
    }
}

namespace {

// Two shell loops that take turns holding an exclusive flock on path (`flock -x PATH sleep 0.2`):
// the lock is almost always held, and one let go goes at once to the other loop's waiting flock.
// Each loop is a process group of its own, killed whole when the object goes.
class LockTakers {
public:
    explicit LockTakers(const std::string& path) : path_(path) {
        const std::string loop = "while flock -x " + test_support::shellQuote(path) + " sleep 0.2; do :; done";
        for (pid_t& pid : loops_) {
            pid = ::fork();
            if (pid == 0) {
                ::setpgid(0, 0);
                const int null = ::open("/dev/null", O_RDWR);
                if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(126);
                ::alarm(300); // should the test itself be killed
                ::execl("/bin/sh", "sh", "-c", loop.c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            if (pid > 0) ::setpgid(pid, pid);
        }
    }
    ~LockTakers() {
        for (const pid_t pid : loops_) {
            if (pid <= 0) continue;
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    LockTakers(const LockTakers&) = delete;
    LockTakers& operator=(const LockTakers&) = delete;

    // Whether both loops run.
    bool running() const {
        for (const pid_t pid : loops_) {
            if (pid <= 0 || Ended(pid)) return false;
        }
        return true;
    }

    // Whether both loops run and the lock is held (tried without waiting, let go at once).
    bool holding() const {
        if (!running()) return false;
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        return held;
    }

private:
    std::string path_;
    pid_t loops_[2] = {-1, -1};
};

// Whether process pid waits in a blocking flock for an exclusive lock: /proc/locks lists such a
// request behind the lock's holder ("N: -> FLOCK ADVISORY WRITE PID ...").
bool QueuedInFlock(pid_t pid) {
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream words(line);
        std::string id, arrow, kind, advisory, mode, owner;
        words >> id >> arrow >> kind >> advisory >> mode >> owner;
        if (arrow == "->" && kind == "FLOCK" && mode == "WRITE" && owner == std::to_string(pid)) return true;
    }
    return false;
}

// Waits for pid to end within bound (killed otherwise); whether it did, its status in status.
bool EndsWithin(pid_t pid, std::chrono::seconds bound, int& status) {
    const auto start = std::chrono::steady_clock::now();
    while (!Ended(pid) && std::chrono::steady_clock::now() - start < bound) ::usleep(10000);
    const bool ended = Ended(pid);
    if (!ended) ::kill(pid, SIGKILL);
    status = 0;
    return ::waitpid(pid, &status, 0) == pid && ended;
}

} // namespace

// A writer waiting for a lock another process holds (on its output folder, on the file an append
// extends) waits in a blocking flock, queued behind the holder, as `flock -x` does. So against two
// processes that take the lock in turns it gets in at a hand-over (under half a second here), not
// only when a try without waiting happens to fall between two holders (seconds to minutes): it
// finishes within 20 s of its start, several times in a row.
TEST(ToolStopSignals, AWriterWaitingForABusyLockGetsItAtAHandOver) {
    test_support::TempDir dir;
    const std::string model = dir.file("m.mnn"), tlv = dir.file("boxes.tlv"), out = dir.file("out");
    ASSERT_TRUE(test_support::writeSmallModel(dir, model));
    ASSERT_TRUE(std::filesystem::create_directory(out));
    ASSERT_EQ(test_support::runTool(dir, test_support::toolPath("tlvwrite"), {tlv, "--cipher", "0"}).status, 0);
    struct Row {
        const char* name;
        std::string locked; // what is held from outside
        std::vector<std::string> args;
    };
    const auto q = test_support::shellQuote;
    const Row rows[] = {
        {"a folder output", out, {"mnnrun", q(model), "--out", q(out)}},
        {"an append", tlv, {"tlvwrite", q(tlv), "--cipher", "1"}},
    };
    constexpr int kRuns = 3;
    constexpr auto kBound = std::chrono::seconds(20);
    const bool listed = std::ifstream("/proc/locks").is_open();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string line = ExecLine(row.args);
        int status = 0;
        // Held here: the writer shows in /proc/locks as a blocked request, also when it starts with
        // SIGURG ignored; let go, it finishes.
        for (const std::string urg : {"", "trap '' URG; "}) {
            SCOPED_TRACE(urg);
            HeldLock lock(row.locked);
            ASSERT_TRUE(lock.held());
            const pid_t pid = Start(urg + line, dir.file("stdout"), dir.file("stderr"), false);
            ASSERT_GT(pid, 0);
            bool queued = false;
            for (int polls = 0; polls < 6000 && listed && !queued && !Ended(pid); ++polls) {
                queued = QueuedInFlock(pid);
                if (!queued) ::usleep(10000);
            }
            lock.release();
            ASSERT_TRUE(EndsWithin(pid, kBound, status))
                << "still waiting " << kBound.count() << " s after the lock went";
            EXPECT_TRUE(queued || !listed) << "never waited in a blocking flock";
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << Status(status) << " " << test_support::readText(dir.file("stderr"));
        }
        const LockTakers takers(row.locked);
        bool held = false;
        for (int polls = 0; polls < 500 && !held; ++polls) {
            held = takers.holding();
            if (!held) ::usleep(10000);
        }
        ASSERT_TRUE(held) << "the flock loops do not hold " << row.locked;
        for (int run = 1; run <= kRuns; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            const auto tlvSize = std::filesystem::file_size(tlv);
            const pid_t pid = Start(line, dir.file("stdout"), dir.file("stderr"), false);
            ASSERT_GT(pid, 0);
            ASSERT_TRUE(EndsWithin(pid, kBound, status)) << "still waiting " << kBound.count() << " s after its start";
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << Status(status) << " " << test_support::readText(dir.file("stderr"));
            if (row.locked == tlv) {
                EXPECT_GT(std::filesystem::file_size(tlv), tlvSize);
            }
            EXPECT_TRUE(takers.running()) << "a flock loop has ended";
        }
        EXPECT_EQ(test_support::stagedLeftUnder(dir.path()), std::vector<std::string>());
    }
}
