// SIGINT, SIGTERM and SIGHUP sent from inside a folder or file-set write, in a child process that
// defers them as a tool does: the process ends by the signal, nothing staged is left, and the output
// is all old or all new. An ignored signal stays ignored, a handler of the process's own is called.
// The signal goes out from the test program's own write, rename and renameat2 below.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform_files/files.h"
#include "test_support/folder_state.h"
#include "test_support/support.h"

// When a write sends its signal: at the nth call of write, or of a rename (rename and renameat2
// together), made by the thread that set plan. A signal for the process goes out only once the
// thread that takes it sleeps in its join, and the write goes on once the signal is recorded:
// ThreadSanitizer hands a signal to a thread outside a blocking call only at that thread's next
// intercepted call, and one that came while the thread was starting the writer was seen lost.
namespace stop_plan {
enum class Call { Write, Rename };
struct Plan {
    Call call;
    int nth;
    int sig;
    bool toProcess; // sent to the process while this thread blocks it (another thread takes it)
    int seen = 0;
};
thread_local Plan* plan = nullptr;
std::atomic<pid_t> joining{0}; // the thread that waits for the writer, once it is about to

// Whether thread tid of this process sleeps (state S in its stat line).
bool Sleeps(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    return close != std::string::npos && line.compare(close, 4, ") S ") == 0;
}

// Waits up to 30 s for ready.
template <typename Ready>
void WaitFor(Ready ready) {
    for (int waited = 0; !ready() && waited < 30000; ++waited) ::usleep(1000);
}

void Step(Call call) {
    Plan* p = plan;
    if (p == nullptr || p->call != call || ++p->seen != p->nth) return;
    if (p->toProcess) {
        WaitFor([] { return joining.load() != 0 && Sleeps(joining.load()); });
        ::kill(::getpid(), p->sig);
        WaitFor([p] { return platform_files::StopSignal() == p->sig; });
    } else {
        ::raise(p->sig);
    }
}
} // namespace stop_plan

extern "C" ssize_t write(int fd, const void* data, size_t size) {
    stop_plan::Step(stop_plan::Call::Write);
    return static_cast<ssize_t>(::syscall(SYS_write, fd, data, size));
}

extern "C" int rename(const char* from, const char* to) noexcept {
    stop_plan::Step(stop_plan::Call::Rename);
    return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0u));
}

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) noexcept {
    stop_plan::Step(stop_plan::Call::Rename);
    return static_cast<int>(::syscall(SYS_renameat2, fromDir, from, toDir, to, flags));
}

namespace {

using stop_plan::Call;
using test_support::filesUnder;
using test_support::stagedLeftUnder;

constexpr size_t kFileBytes = size_t(512) << 10;

// What the child does with the signal before it writes.
enum class Disposition { Default, Ignored, OwnHandler };

volatile std::sig_atomic_t handled = 0;

void OnOwnSignal(int) {
    handled = 1;
}

// How a child that lived on ended: kExited plus the bits below.
constexpr int kExited = 64;
constexpr int kWritten = 1, kHandled = 2, kStopped = 4, kSent = 8, kKept = 16;

// Runs write in a child that defers stop signals (as a tool does, unless optIn is false) and treats
// plan.sig as disposition says. The write runs on a thread of its own while the first thread waits
// for it. A child that lives on exits with kExited plus: kWritten when write succeeded, kHandled
// when its own handler ran, kStopped when write failed as stopped by a signal, kSent when the
// signal went out, kKept when the signal's disposition is what it set. The wait status.
int RunChild(stop_plan::Plan plan, Disposition disposition, bool optIn,
             const std::function<bool(std::string&)>& write) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(60);
        struct sigaction action {};
        sigemptyset(&action.sa_mask);
        action.sa_handler = SIG_DFL;
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
        action.sa_handler = disposition == Disposition::Ignored      ? SIG_IGN
                            : disposition == Disposition::OwnHandler ? OnOwnSignal
                                                                     : SIG_DFL;
        ::sigaction(plan.sig, &action, nullptr);
        if (optIn) platform_files::DeferStopSignals();
        bool ok = false;
        std::string error;
        std::thread writer([&] {
            if (plan.toProcess) {
                sigset_t stops;
                sigemptyset(&stops);
                for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
                ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
            }
            stop_plan::plan = &plan;
            ok = write(error);
            stop_plan::plan = nullptr;
        });
        stop_plan::joining = static_cast<pid_t>(::syscall(SYS_gettid));
        writer.join();
        struct sigaction now {};
        ::sigaction(plan.sig, nullptr, &now);
        const bool kept = now.sa_handler == action.sa_handler;
        ::_exit(kExited + (ok ? kWritten : 0) + (handled ? kHandled : 0) +
                (error.rfind("stopped by ", 0) == 0 ? kStopped : 0) + (plan.seen >= plan.nth ? kSent : 0) +
                (kept ? kKept : 0));
    }
    int status = -1;
    if (pid > 0) ::waitpid(pid, &status, 0);
    return status;
}

std::string Status(int status) {
    if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
    return WIFEXITED(status) ? "exited with " + std::to_string(WEXITSTATUS(status)) : "not run";
}

// Each file's name and the first byte of its content: enough to tell old from new.
std::string Summary(const std::map<std::string, std::string>& files) {
    std::string s;
    for (const auto& f : files) s += f.first + "=" + f.second.substr(0, 1) + " ";
    return s.empty() ? "nothing" : s;
}

std::vector<uint8_t> Content(char fill) {
    return std::vector<uint8_t>(kFileBytes, static_cast<uint8_t>(fill));
}

// Six files of 512 KiB, each byte fill.
platform_files::FolderFiles FolderOf(char fill) {
    platform_files::FolderFiles files;
    for (int i = 0; i < 6; ++i) files.emplace_back("f" + std::to_string(i), Content(fill));
    return files;
}

// What filesUnder reads back from files written under a folder.
std::map<std::string, std::string> Expected(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& files) {
    std::map<std::string, std::string> expected;
    for (const auto& f : files)
        expected[f.first].assign(reinterpret_cast<const char*>(f.second.data()), f.second.size());
    return expected;
}

enum class Outcome { Old, New };

struct Row {
    const char* name;
    stop_plan::Plan plan;
    Outcome outcome; // what the output must be
};

// A child stopped by row's signal: it ended by that signal, nothing staged is left under dir, and
// the files under out are old or fresh as the row says.
void ExpectAllOldOrAllNew(const Row& row, int status, const std::string& dir, const std::string& out,
                          const std::map<std::string, std::string>& old,
                          const std::map<std::string, std::string>& fresh) {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.plan.sig) << Status(status);
    EXPECT_EQ(stagedLeftUnder(dir), std::vector<std::string>());
    const auto now = filesUnder(out);
    EXPECT_TRUE(now == (row.outcome == Outcome::Old ? old : fresh)) << Summary(now);
}

} // namespace

TEST(StopSignals, AFolderWriteEndsByTheSignalAllOldOrAllNew) {
    const platform_files::FolderFiles fresh = FolderOf('n');
    const auto expected = Expected(fresh);
    const Row rows[] = {
        {"a new folder, at its first file", {Call::Write, 1, SIGTERM, false}, Outcome::Old},
        {"a new folder, at its last file, from another thread", {Call::Write, 6, SIGINT, true}, Outcome::Old},
        {"a new folder, as it moves into place", {Call::Rename, 1, SIGHUP, false}, Outcome::New},
        {"an old folder, at its first file", {Call::Write, 1, SIGINT, false}, Outcome::Old},
        {"an old folder, half written, from another thread", {Call::Write, 3, SIGTERM, true}, Outcome::Old},
        {"an old folder, at its last file", {Call::Write, 6, SIGHUP, false}, Outcome::Old},
        {"an old folder, at its first move", {Call::Rename, 1, SIGTERM, false}, Outcome::New},
        {"an old folder, half moved, from another thread", {Call::Rename, 4, SIGINT, true}, Outcome::New},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test_support::TempDir dir;
        const std::string out = dir.file("out");
        std::string error;
        if (std::string(row.name).rfind("an old", 0) == 0) {
            ASSERT_TRUE(platform_files::ReplaceFolder(out, FolderOf('o'), error)) << error;
        }
        const auto old = filesUnder(out);
        const int status = RunChild(row.plan, Disposition::Default, true,
                                    [&](std::string& why) { return platform_files::ReplaceFolder(out, fresh, why); });
        ExpectAllOldOrAllNew(row, status, dir.path(), out, old, expected);
    }
}

// Files in two folders, some replacing old ones, one removed with them (StagedFiles).
TEST(StopSignals, AFileSetWriteEndsByTheSignalAllOldOrAllNew) {
    const platform_files::PathFiles fresh = {{"a/x0", Content('n')},
                                             {"a/x1", Content('n')},
                                             {"b/y0", Content('n')},
                                             {"b/y1", Content('n')},
                                             {"b/y2", Content('n')}};
    const auto expected = Expected(fresh);
    const Row rows[] = {
        {"at the first file", {Call::Write, 1, SIGTERM, false}, Outcome::Old},
        {"in the second folder, from another thread", {Call::Write, 3, SIGINT, true}, Outcome::Old},
        {"at the last file", {Call::Write, 5, SIGHUP, false}, Outcome::Old},
        {"at the first move", {Call::Rename, 1, SIGINT, false}, Outcome::New},
        {"at the removal", {Call::Rename, 2, SIGHUP, false}, Outcome::New},
        {"half moved, from another thread", {Call::Rename, 4, SIGTERM, true}, Outcome::New},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test_support::TempDir dir;
        for (const char* folder : {"a", "b"}) ASSERT_TRUE(std::filesystem::create_directory(dir.file(folder)));
        for (const char* name : {"a/x0", "a/gone", "b/y0"}) ASSERT_TRUE(test_support::writeText(dir.file(name), "old"));
        const auto old = filesUnder(dir.path());
        const int status = RunChild(row.plan, Disposition::Default, true, [&](std::string& why) {
            platform_files::StagedFiles staged;
            for (const auto& f : fresh) {
                if (!staged.Add(dir.file(f.first), f.second, why)) return false;
                if (f.first == "a/x0" && !staged.AddRemoval(dir.file("a/gone"), why)) return false;
            }
            return staged.Commit(why);
        });
        ExpectAllOldOrAllNew(row, status, dir.path(), dir.path(), old, expected);
    }
}

// One file (ReplaceFile, as cardrender, inicrypt or marlinpack write theirs).
TEST(StopSignals, AFileWriteEndsByTheSignalOldOrNew) {
    const platform_files::PathFiles fresh = {{"one", Content('n')}};
    const auto expected = Expected(fresh);
    const Row rows[] = {
        {"as it is written", {Call::Write, 1, SIGTERM, false}, Outcome::Old},
        {"as it moves into place", {Call::Rename, 1, SIGINT, false}, Outcome::New},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test_support::TempDir dir;
        ASSERT_TRUE(test_support::writeText(dir.file("one"), "old"));
        const auto old = filesUnder(dir.path());
        const int status = RunChild(row.plan, Disposition::Default, true, [&](std::string& why) {
            return platform_files::ReplaceFile(dir.file("one"), fresh[0].second, why);
        });
        ExpectAllOldOrAllNew(row, status, dir.path(), dir.path(), old, expected);
    }
}

// A process that ignores the signal writes on; one with a handler of its own sees it called, and
// its write fails as stopped before the moves, or ends all new once they began; one that did not
// defer stop signals (a library in a host) writes on. Each keeps its disposition.
TEST(StopSignals, AnIgnoredSignalOrAHandlerOfTheProcessKeepsItRunning) {
    const platform_files::FolderFiles fresh = FolderOf('n');
    const auto expected = Expected(fresh);
    struct Case {
        const char* name;
        stop_plan::Plan plan;
        Disposition disposition;
        bool optIn;
        int exit; // kExited plus
    };
    const Case cases[] = {
        {"ignored", {Call::Write, 2, SIGHUP, false}, Disposition::Ignored, true, kWritten},
        {"its own handler, before the moves",
         {Call::Write, 2, SIGTERM, false},
         Disposition::OwnHandler,
         true,
         kHandled | kStopped},
        {"its own handler, during the moves",
         {Call::Rename, 2, SIGINT, false},
         Disposition::OwnHandler,
         true,
         kWritten | kHandled},
        {"its own handler, not deferring",
         {Call::Write, 2, SIGTERM, false},
         Disposition::OwnHandler,
         false,
         kWritten | kHandled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        const std::string out = dir.file("out");
        std::string error;
        ASSERT_TRUE(platform_files::ReplaceFolder(out, FolderOf('o'), error)) << error;
        const auto old = filesUnder(out);
        const int status = RunChild(c.plan, c.disposition, c.optIn,
                                    [&](std::string& why) { return platform_files::ReplaceFolder(out, fresh, why); });
        EXPECT_EQ(Status(status), "exited with " + std::to_string(kExited + kSent + kKept + c.exit));
        EXPECT_EQ(stagedLeftUnder(dir.path()), std::vector<std::string>());
        const auto now = filesUnder(out);
        EXPECT_TRUE(now == ((c.exit & kWritten) != 0 ? expected : old)) << Summary(now);
    }
}
