// Writers waiting for folder locks held by their own process, in a child that defers stop signals
// and has a SIGTERM handler of its own (so it lives on after a stop): one stop ends every wait, and
// a later wait sleeps rather than spinning on what woke the earlier ones.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform_files/files.h"
#include "test_support/folder_state.h"
#include "test_support/support.h"

namespace {

// How many blocking flock requests of this process wait in /proc/locks ("N: -> FLOCK ADVISORY
// WRITE PID ...").
int QueuedFlocks() {
    std::ifstream locks("/proc/locks");
    std::string line;
    int queued = 0;
    while (std::getline(locks, line)) {
        std::istringstream words(line);
        std::string id, arrow, kind, advisory, mode, owner;
        words >> id >> arrow >> kind >> advisory >> mode >> owner;
        queued += arrow == "->" && kind == "FLOCK" && mode == "WRITE" && owner == std::to_string(::getpid()) ? 1 : 0;
    }
    return queued;
}

// Waits (at most 30 s) for at least count of this process's flock requests to be queued.
bool QueuedAtLeast(int count) {
    for (int polls = 0; polls < 3000; ++polls) {
        if (QueuedFlocks() >= count) return true;
        ::usleep(10000);
    }
    return false;
}

// The processor time this process has used, in seconds.
double ProcessorSeconds() {
    struct rusage use {};
    ::getrusage(RUSAGE_SELF, &use);
    return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

void OnChildStop(int) {}

// What the child saw: kLockWaitExited plus the bits below.
constexpr int kLockWaitExited = 64;
constexpr int kBothStopped = 1, kStopLetGo = 2, kLaterWritten = 4, kLaterSlept = 8, kQueued = 16;

// Holds an exclusive flock on each folder, starts a folder write into a and a file-set write into b
// that wait for them, and stops both with one SIGTERM; then, with the stop no longer recorded, a
// third write into a waits for 2 s of which it may use a quarter of a second of processor time at
// most (a wait that spins uses the whole), and writes once a is let go.
[[noreturn]] void WaitTwiceInChild(const std::string& a, const std::string& b) {
    ::alarm(60);
    struct sigaction own {};
    sigemptyset(&own.sa_mask);
    own.sa_handler = OnChildStop;
    ::sigaction(SIGTERM, &own, nullptr);
    platform_files::DeferStopSignals();
    const int lockA = ::open(a.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int lockB = ::open(b.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lockA < 0 || lockB < 0 || ::flock(lockA, LOCK_EX) != 0 || ::flock(lockB, LOCK_EX) != 0) ::_exit(3);
    const std::vector<uint8_t> bytes(64, 'n');
    int seen = 0;
    std::string errorA, errorB;
    bool wroteA = true, wroteB = true;
    std::thread folder([&] { wroteA = platform_files::ReplaceFolder(a, {{"x", bytes}}, errorA); });
    std::thread set([&] { wroteB = platform_files::ReplaceFiles({{b + "/y", bytes}}, errorB); });
    if (QueuedAtLeast(2)) seen |= kQueued;
    ::kill(::getpid(), SIGTERM);
    folder.join();
    set.join();
    if (!wroteA && !wroteB && errorA == "stopped by SIGTERM" && errorB == "stopped by SIGTERM") seen |= kBothStopped;
    if (platform_files::StopSignal() == 0) seen |= kStopLetGo;
    std::string error;
    bool wrote = false;
    std::thread later([&] { wrote = platform_files::ReplaceFolder(a, {{"x", bytes}}, error); });
    if (!QueuedAtLeast(1)) seen &= ~kQueued;
    const double start = ProcessorSeconds();
    ::usleep(2000000);
    const double used = ProcessorSeconds() - start;
    ::flock(lockA, LOCK_UN);
    later.join();
    if (wrote) seen |= kLaterWritten;
    if (used < 0.25) seen |= kLaterSlept;
    if (seen != kQueued + kBothStopped + kStopLetGo + kLaterWritten + kLaterSlept)
        std::fprintf(stderr, "errors '%s' '%s' '%s', %.3f s of processor time in the later wait\n", errorA.c_str(),
                     errorB.c_str(), error.c_str(), used);
    ::_exit(kLockWaitExited + seen);
}

} // namespace

TEST(LockWaits, OneStopEndsEveryWaitAndALaterWaitSleeps) {
    if (!std::ifstream("/proc/locks").is_open()) GTEST_SKIP() << "the system does not list its locks";
    test_support::TempDir dir;
    const std::string a = dir.file("a"), b = dir.file("b");
    ASSERT_TRUE(std::filesystem::create_directory(a));
    ASSERT_TRUE(std::filesystem::create_directory(b));
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) WaitTwiceInChild(a, b);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    const int seen = WEXITSTATUS(status) - kLockWaitExited;
    EXPECT_TRUE(seen & kQueued) << "the writes were not seen waiting in flock";
    EXPECT_TRUE(seen & kBothStopped) << "a stop did not end both waits";
    EXPECT_TRUE(seen & kStopLetGo) << "the stop stayed recorded";
    EXPECT_TRUE(seen & kLaterSlept) << "the later wait kept the processor busy";
    EXPECT_TRUE(seen & kLaterWritten) << "the later write failed";
    EXPECT_EQ(test_support::readText(a + "/x"), std::string(64, 'n'));
    EXPECT_FALSE(std::filesystem::exists(b + "/y"));
    EXPECT_EQ(test_support::stagedLeftUnder(dir.path()), std::vector<std::string>());
}
