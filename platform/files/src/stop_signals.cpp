// SIGINT, SIGTERM and SIGHUP held off while a writer has files staged, for the tools that ask.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "files_internal.h"
#include "platform_files/files.h"

namespace platform_files {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kCount = sizeof(kSignals) / sizeof(kSignals[0]);

using Plain = void (*)(int);
using WithInfo = void (*)(int, siginfo_t*, void*);

std::atomic<bool> deferring{false};

// What the handler reads: lock-free atomics only. A handler may run late, on another thread, after
// the last holder let go (the signal was taken while it was caught): it then does what the
// signal's own action would have done.
std::atomic<int> holds{0};                  // deferrals held in the process
std::atomic<int> recorded[kCount];          // the signal came while caught
std::atomic<bool> byDefault[kCount];        // its action before was the default: it ends the process
std::atomic<Plain> passPlain[kCount];       // the process's own handler, called on
std::atomic<WithInfo> passWithInfo[kCount]; // ... or its SA_SIGINFO one
std::atomic<int> nudges{-1};                // the write end of the pipe that wakes the lock waits, once made
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads lock-free atomics only");

// Under the mutex.
std::mutex holders;
bool caught[kCount] = {};           // the handler is installed for the signal
struct sigaction before[kCount] {}; // what was there before it

// Ends the process by sig, whose action is made the default again (async-signal-safe). Where the
// calling thread blocks sig (it is in the signal's handler, or holds it off), the signal waits
// there or another thread takes it.
void EndBy(int sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    sigset_t blocked;
    if (::pthread_sigmask(SIG_BLOCK, nullptr, &blocked) == 0 && sigismember(&blocked, sig) == 1) {
        ::kill(::getpid(), sig);
    } else {
        ::raise(sig);
    }
}

// Writes a byte down the pipe of the lock waits, once it is made (async-signal-safe; errno kept).
// Its write end never blocks: a full pipe wakes the waits as well.
void Nudge() {
    const int fd = nudges.load();
    if (fd < 0) return;
    const int saved = errno;
    const char byte = 0;
    const ssize_t put = ::write(fd, &byte, 1);
    (void)put;
    errno = saved;
}

void OnStop(int sig, siginfo_t* info, void* context) {
    for (int k = 0; k < kCount; ++k) {
        if (kSignals[k] != sig) continue;
        // Recorded before holds is read, and holds let go before recorded is read (Release): one
        // of the two sees the other. Recorded before the nudge, so a wait woken by it sees the stop.
        recorded[k].store(1);
        Nudge();
        if (const WithInfo f = passWithInfo[k].load()) {
            f(sig, info, context);
        } else if (const Plain f = passPlain[k].load()) {
            f(sig);
        }
        if (holds.load() == 0 && byDefault[k].load()) EndBy(sig);
    }
}

bool IsOurs(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == OnStop;
}

// Catches the signals that are not ignored; under the mutex.
void Catch() {
    struct sigaction action {};
    action.sa_sigaction = OnStop;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int k = 0; k < kCount; ++k) {
        caught[k] = false;
        if (::sigaction(kSignals[k], nullptr, &before[k]) != 0 || IsOurs(before[k])) continue;
        const bool info = (before[k].sa_flags & SA_SIGINFO) != 0;
        if (!info && before[k].sa_handler == SIG_IGN) continue;
        passWithInfo[k].store(info ? before[k].sa_sigaction : nullptr);
        passPlain[k].store(!info && before[k].sa_handler != SIG_DFL ? before[k].sa_handler : nullptr);
        byDefault[k].store(!info && before[k].sa_handler == SIG_DFL);
        caught[k] = ::sigaction(kSignals[k], &action, nullptr) == 0;
    }
}

// Puts back what was there before, where the handler is still ours (a handler the process set
// meanwhile stays); the signal recorded meanwhile whose action is the default again, or 0. Under
// the mutex, with no deferral held.
int Uncatch() {
    int end = 0;
    for (int k = 0; k < kCount; ++k) {
        if (!caught[k]) continue;
        caught[k] = false;
        struct sigaction now {};
        const bool restored = ::sigaction(kSignals[k], nullptr, &now) == 0 && IsOurs(now) &&
                              ::sigaction(kSignals[k], &before[k], nullptr) == 0;
        if (recorded[k].exchange(0) != 0 && restored && byDefault[k].load() && end == 0) end = kSignals[k];
    }
    return end;
}

// The wake of a thread blocked in flock for a lock: SIGURG (ignored by default), caught while a wait
// needs it by a handler that does nothing, installed without SA_RESTART so that the flock fails
// with EINTR.
constexpr int kWake = SIGURG;
std::mutex wakers;
int wakeUsers = 0;              // waits using the wake, under wakers
struct sigaction wakeBefore {}; // the action it had before, under wakers

void OnWake(int) {}

bool IsWake(const struct sigaction& action) {
    return (action.sa_flags & (SA_SIGINFO | SA_RESTART)) == 0 && action.sa_handler == OnWake;
}

// Catches the wake where the signal is ignored, by default or by choice (or is the wake already);
// false where the process has a handler of its own for it.
bool HoldWake() {
    std::lock_guard<std::mutex> lock(wakers);
    struct sigaction now {};
    if (::sigaction(kWake, nullptr, &now) != 0) return false;
    if (!IsWake(now)) {
        if (wakeUsers > 0 || (now.sa_flags & SA_SIGINFO) != 0 ||
            (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN)) {
            return false;
        }
        struct sigaction wake {};
        wake.sa_handler = OnWake;
        sigemptyset(&wake.sa_mask);
        if (::sigaction(kWake, &wake, nullptr) != 0) return false;
        wakeBefore = now;
    }
    ++wakeUsers;
    return true;
}

// The last wait to let the wake go puts back the action from before, unless the process has set
// one of its own meanwhile.
void ReleaseWake() {
    std::lock_guard<std::mutex> lock(wakers);
    if (--wakeUsers > 0) return;
    struct sigaction now {};
    if (::sigaction(kWake, nullptr, &now) == 0 && IsWake(now)) ::sigaction(kWake, &wakeBefore, nullptr);
}

// The read end of the pipe the stop handler nudges (made once, on the first wait that needs it, and
// kept), or -1 when it cannot be made.
int NudgePipe() {
    static std::mutex making;
    static int readEnd = -1;
    std::lock_guard<std::mutex> lock(making);
    if (readEnd < 0) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
        readEnd = ends[0];
        nudges.store(ends[1]);
    }
    return readEnd;
}

// Empties the pipe: a byte left from a stop no longer recorded (Uncatch let it go, the process lived
// on) must not keep later waits awake. A stop recorded now leaves one byte for the other waits.
void TakeNudges(int fd) {
    char bytes[64];
    while (::read(fd, bytes, sizeof(bytes)) > 0) {}
    if (StopSignal() != 0) Nudge();
}

constexpr int kBackstopMs = 1000; // a waiting thread looks for a stop at least this often
constexpr int kWakeAgainMs = 20;  // ... and wakes the helper this often once one is recorded

// One wait for a lock, shared by the waiting thread and its helper.
struct LockWait {
    int fd = -1;
    int done = -1;  // an eventfd the helper signals as it leaves
    int result = 0; // read once the helper is joined
};

// The helper: blocks in flock, with every signal held off but the wake, until it has the lock, the
// call fails, or a stop is recorded (ECANCELED; a wake makes it look).
void* BlockInFlock(void* arg) {
    LockWait& wait = *static_cast<LockWait*>(arg);
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, kWake);
    ::pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
    int result = 0;
    while (true) {
        if (StopSignal() != 0) {
            result = ECANCELED;
            break;
        }
        if (::flock(wait.fd, LOCK_EX) == 0) break;
        if (errno != EINTR) {
            result = errno;
            break;
        }
    }
    wait.result = result;
    const uint64_t one = 1;
    while (::write(wait.done, &one, sizeof(one)) < 0 && errno == EINTR) {}
    return nullptr;
}

// Waits for the lock on fd in a helper thread that blocks in flock, so that the lock comes as soon
// as its holder lets it go (a lock in the file's queue, not tries between naps). This thread sleeps
// in poll until the helper leaves or the stop handler nudges the pipe (a look each second as a
// backstop); once a stop is recorded it wakes the helper, again every 20 ms until it has left (a
// wake may land just before it enters flock). The caller's signal mask is left as it was. False,
// nothing done, where the wake cannot be caught or no thread or descriptor can be had.
bool WaitInHelper(int fd, int& result) {
    if (!HoldWake()) return false;
    const int nudged = NudgePipe();
    if (nudged < 0) {
        ReleaseWake();
        return false;
    }
    LockWait wait;
    wait.fd = fd;
    wait.done = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool started = false;
    pthread_t helper;
    if (wait.done >= 0) {
        sigset_t all, old;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old); // the helper starts with every signal held off
        started = ::pthread_create(&helper, nullptr, BlockInFlock, &wait) == 0;
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    if (started) {
        bool stopping = false;
        while (true) {
            stopping = stopping || StopSignal() != 0;
            if (stopping) ::pthread_kill(helper, kWake); // the helper lives until it is joined
            struct pollfd ready[2] = {{wait.done, POLLIN, 0}, {nudged, POLLIN, 0}};
            const int n = ::poll(ready, stopping ? 1 : 2, stopping ? kWakeAgainMs : kBackstopMs);
            if (n > 0 && (ready[0].revents & POLLIN) != 0) break;
            if (n > 0 && !stopping && (ready[1].revents & POLLIN) != 0) TakeNudges(nudged);
        }
        ::pthread_join(helper, nullptr);
        result = wait.result;
    }
    if (wait.done >= 0) ::close(wait.done);
    ReleaseWake();
    return started;
}

// Tries the lock without waiting between naps of up to 50 ms that a signal cuts short: where no
// helper can wait.
int PollForLock(int fd) {
    long pause = 1000000; // ns; doubles up to 50 ms
    while (true) {
        if (StopSignal() != 0) return ECANCELED;
        const timespec nap{0, pause};
        ::nanosleep(&nap, nullptr);
        pause = std::min(pause * 2, 50000000L);
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno != EWOULDBLOCK && errno != EINTR) return errno;
    }
}

} // namespace

void DeferStopSignals() {
    deferring.store(true);
}

int StopSignal() {
    for (int k = 0; k < kCount; ++k) {
        if (recorded[k].load() != 0) return kSignals[k];
    }
    return 0;
}

StopDeferral& StopDeferral::operator=(StopDeferral&& other) noexcept {
    if (this != &other) {
        Release();
        held_ = other.held_;
        other.held_ = false;
    }
    return *this;
}

void StopDeferral::Hold() {
    if (held_ || !deferring.load()) return;
    std::lock_guard<std::mutex> lock(holders);
    if (holds.fetch_add(1) == 0) Catch();
    held_ = true;
}

void StopDeferral::Release() {
    if (!held_) return;
    held_ = false;
    int end = 0;
    {
        std::lock_guard<std::mutex> lock(holders);
        if (holds.fetch_sub(1) == 1) end = Uncatch();
    }
    if (end != 0) EndBy(end);
}

namespace detail {

int WaitForLock(int fd) {
    int lock = 0;
    if (!deferring.load()) {
        while ((lock = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {}
        return lock == 0 ? 0 : errno;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return errno;
    // A stop handler restarts a blocking flock (SA_RESTART) on whichever thread took the signal:
    // the flock blocks in a helper that a wake of its own interrupts.
    int result = 0;
    return WaitInHelper(fd, result) ? result : PollForLock(fd);
}

std::string LockError(const std::string& path, int err) {
    std::string stopped;
    return Stopped(stopped) ? stopped : "cannot lock " + path + ": " + std::strerror(err);
}

bool Stopped(std::string& error) {
    const int sig = StopSignal();
    if (sig == 0) return false;
    error = std::string("stopped by ") + (sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP");
    return true;
}

} // namespace detail
} // namespace platform_files
