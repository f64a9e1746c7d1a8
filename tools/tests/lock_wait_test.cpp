// A tool waiting for the lock another process holds on its output (a folder, a file set's folder,
// the file an append extends): a stop ends the wait at once; the wait is a blocking flock, which
// gets a busy lock at a hand-over and sleeps meanwhile; a folder renamed away during the wait keeps
// nothing of the writer.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <test_support/folder_state.h>
#include <test_support/tool_run.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tool_process.h"

using tool_process::Ended;
using tool_process::Start;
using tool_process::Status;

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

// Whether the first thread of pid sleeps (state S in its stat line).
bool MainThreadSleeps(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    return close != std::string::npos && line.compare(close, 4, ") S ") == 0;
}

// Waits for pid to wait in a blocking flock (/proc/locks) with its first thread asleep (in its wait
// for the helper that blocks there) or, where the system does not list locks, to have path open;
// whether it came to that. A moment more then: ThreadSanitizer hands a signal to a thread outside
// a blocking call only at that thread's next intercepted call, and a stop that landed as the wait
// was only starting was now and then never handed to the program.
bool WaitsForLock(pid_t pid, const std::string& path) {
    const bool listed = std::ifstream("/proc/locks").is_open();
    for (int polls = 0; polls < 6000 && !Ended(pid); ++polls) {
        if (listed ? QueuedInFlock(pid) && MainThreadSleeps(pid) : HasOpen(pid, path)) {
            ::usleep(200000);
            return true;
        }
        ::usleep(10000);
    }
    return false;
}

// A small model, a TLV file and an empty output folder in dir, for the writers below.
void MakeWriterInputs(test_support::TempDir& dir, const std::string& model, const std::string& tlv,
                      const std::string& out) {
    ASSERT_TRUE(test_support::writeSmallModel(dir, model));
    ASSERT_TRUE(std::filesystem::create_directory(out));
    ASSERT_EQ(test_support::runTool(dir, test_support::toolPath("tlvwrite"), {tlv, "--cipher", "0"}).status, 0);
}

} // namespace

// A writer waiting for the lock another process holds (on the output folder, on the folder of a
// file set, on the file an append extends) is stopped by SIGINT, SIGTERM or SIGHUP: it ends by the
// signal at once, while the lock is still held, with its output as it was and nothing staged left.
TEST(ToolLockWaits, AStopEndsTheWaitForALock) {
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
        // Signalled once it waits for the lock.
        ASSERT_TRUE(WaitsForLock(pid, row.locked)) << test_support::readText(dir.file("stderr"));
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
TEST(ToolLockWaits, AWriterWaitingForABusyLockGetsItAtAHandOver) {
    test_support::TempDir dir;
    const std::string model = dir.file("m.mnn"), tlv = dir.file("boxes.tlv"), out = dir.file("out");
    ASSERT_NO_FATAL_FAILURE(MakeWriterInputs(dir, model, tlv, out));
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

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// The threads of pid (their /proc/PID/task folders).
std::vector<std::string> Threads(pid_t pid) {
    std::vector<std::string> threads;
    std::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec))
        threads.push_back(it->path().string());
    return threads;
}

// The threads of pid that ThreadSanitizer's runtime runs for itself: its background thread naps in
// nanosleep, waking ten times a second, whatever the program does. Seen in a few looks; none in
// other builds.
std::set<std::string> SanitizerThreads(pid_t pid) {
    std::set<std::string> naps;
    for (int look = 0; kThreadSanitizer && look < 5; ++look) {
        for (const std::string& t : Threads(pid)) {
            long call = -1;
            std::ifstream(t + "/syscall") >> call;
            if (call == SYS_clock_nanosleep) naps.insert(t);
#if defined(SYS_nanosleep)
            if (call == SYS_nanosleep) naps.insert(t);
#endif
        }
        ::usleep(20000);
    }
    return naps;
}

// The voluntary context switches of pid's threads (an emulator's own among them), summed, leaving
// out those in skip.
long VoluntarySwitches(pid_t pid, const std::set<std::string>& skip) {
    long sum = 0;
    for (const std::string& t : Threads(pid)) {
        if (skip.count(t) != 0) continue;
        std::ifstream status(t + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sum += std::stol(line.substr(line.find(':') + 1));
        }
    }
    return sum;
}

} // namespace

// A writer waiting for a lock held here (on its output folder, on the file an append extends)
// sleeps until the lock comes or a stop is recorded: over 2 s of the wait, shown blocked in
// /proc/locks before and after, its threads wake a few times at most (a stop is looked for once a
// second as a backstop; ThreadSanitizer's own napping thread left out). Let go, it finishes.
TEST(ToolLockWaits, AWriterWaitingForALockSleeps) {
    if (!std::ifstream("/proc/locks").is_open()) GTEST_SKIP() << "the system does not list its locks";
    test_support::TempDir dir;
    const std::string model = dir.file("m.mnn"), tlv = dir.file("boxes.tlv"), out = dir.file("out");
    ASSERT_NO_FATAL_FAILURE(MakeWriterInputs(dir, model, tlv, out));
    struct Row {
        const char* name;
        std::string locked; // what is held here
        std::vector<std::string> args;
    };
    const auto q = test_support::shellQuote;
    const Row rows[] = {
        {"a folder output", out, {"mnnrun", q(model), "--out", q(out)}},
        {"an append", tlv, {"tlvwrite", q(tlv), "--cipher", "1"}},
    };
    constexpr long kWakes = 10; // over the 2 s: woken every 20 ms, it would be about 100
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HeldLock lock(row.locked);
        ASSERT_TRUE(lock.held());
        const pid_t pid = Start(ExecLine(row.args), dir.file("stdout"), dir.file("stderr"), false);
        ASSERT_GT(pid, 0);
        const bool queued = WaitsForLock(pid, row.locked);
        const std::set<std::string> skip = SanitizerThreads(pid);
        const long before = VoluntarySwitches(pid, skip);
        ::usleep(2000000);
        const long after = VoluntarySwitches(pid, skip);
        const bool stillQueued = QueuedInFlock(pid);
        lock.release();
        int status = 0;
        ASSERT_TRUE(EndsWithin(pid, std::chrono::seconds(20), status)) << "still waiting 20 s after the lock went";
        EXPECT_TRUE(queued && stillQueued) << "not seen waiting in a blocking flock throughout";
        EXPECT_LE(after - before, kWakes);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << Status(status) << " " << test_support::readText(dir.file("stderr"));
    }
}

// A writer waits for the lock on its output folder (a folder output, a file set's folder) while
// another process renames the folder away, and in some cases makes a new one at its name. Let go,
// the writer fails (exit 1), saying the folder was moved away; stopped, it ends by the signal.
// Either way nothing it staged is left, in the folder moved away or at the name, and each holds
// what it held.
TEST(ToolLockWaits, AFolderMovedAwayDuringTheWaitKeepsNothingOfTheWriter) {
    test_support::TempDir dir;
    const std::string model = dir.file("m.mnn");
    ASSERT_TRUE(test_support::writeSmallModel(dir, model));
    struct Writer {
        const char* name;
        std::vector<std::string> (*args)(const std::string& model, const std::string& folder);
    };
    const Writer writers[] = {
        {"a folder output",
         [](const std::string& m, const std::string& folder) {
             return std::vector<std::string>{"mnnrun", test_support::shellQuote(m), "--out",
                                             test_support::shellQuote(folder)};
         }},
        {"a file set",
         [](const std::string&, const std::string& folder) {
             return std::vector<std::string>{
                 "fakit",  "const", test_support::shellQuote(folder + "/a.marlin"), "--input", "1,8,8", "v=1",
                 "--then", "const", test_support::shellQuote(folder + "/b.marlin"), "--input", "1,8,8", "v=2"};
         }},
    };
    struct Case {
        const char* name;
        bool remade; // a new folder made at the name
        int sig;     // sent during the wait; 0: the lock let go
    };
    const Case cases[] = {
        {"renamed, the lock let go", false, 0},
        {"renamed and made anew, the lock let go", true, 0},
        {"renamed, then stopped", false, SIGTERM},
        {"renamed and made anew, then stopped", true, SIGINT},
    };
    int number = 0;
    for (const Writer& w : writers) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(w.name) + ": " + c.name);
            const std::string folder = dir.file("out" + std::to_string(++number)), away = folder + ".old";
            ASSERT_TRUE(std::filesystem::create_directory(folder));
            for (const char* name : {"a.marlin", "b.marlin"}) {
                ASSERT_TRUE(test_support::writeText(folder + "/" + name, "old"));
            }
            const auto before = test_support::filesUnder(folder);
            HeldLock lock(folder);
            ASSERT_TRUE(lock.held());
            const pid_t pid = Start(ExecLine(w.args(model, folder)), dir.file("stdout"), dir.file("stderr"), false);
            ASSERT_GT(pid, 0);
            ASSERT_TRUE(WaitsForLock(pid, folder)) << test_support::readText(dir.file("stderr"));
            ASSERT_EQ(::rename(folder.c_str(), away.c_str()), 0);
            if (c.remade) {
                ASSERT_TRUE(std::filesystem::create_directory(folder));
            }
            if (c.sig != 0) ::kill(pid, c.sig);
            int status = 0;
            // A stop ends the wait while the lock is still held.
            const bool ended = c.sig != 0 && EndsWithin(pid, std::chrono::seconds(20), status);
            lock.release();
            if (c.sig == 0) {
                ASSERT_TRUE(EndsWithin(pid, std::chrono::seconds(20), status))
                    << "still waiting 20 s after the lock went";
            }
            const std::string err = test_support::readText(dir.file("stderr"));
            if (c.sig != 0) {
                EXPECT_TRUE(ended) << "still waiting 20 s after the signal";
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << Status(status) << " " << err;
            } else {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << Status(status) << " " << err;
                EXPECT_TRUE(test_support::contains(err, "it was moved away while this run waited")) << err;
            }
            EXPECT_EQ(test_support::filesUnder(away), before);
            EXPECT_EQ(test_support::filesUnder(folder), (std::map<std::string, std::string>()));
            EXPECT_EQ(test_support::stagedLeftUnder(dir.path()), std::vector<std::string>());
        }
    }
}
