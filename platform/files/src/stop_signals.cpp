// SIGINT, SIGTERM and SIGHUP held off while a writer has files staged, for the tools that ask.
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

void OnStop(int sig, siginfo_t* info, void* context) {
    for (int k = 0; k < kCount; ++k) {
        if (kSignals[k] != sig) continue;
        // Recorded before holds is read, and holds let go before recorded is read (Release): one
        // of the two sees the other.
        recorded[k].store(1);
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
    // A blocking flock is restarted after the handler (SA_RESTART) on whichever thread took the
    // signal: the lock is tried without waiting, between short sleeps that a signal cuts short.
    long pause = 1000000; // ns; doubles up to 50 ms
    while (true) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno != EWOULDBLOCK && errno != EINTR) return errno;
        if (StopSignal() != 0) return ECANCELED;
        const timespec nap{0, pause};
        ::nanosleep(&nap, nullptr);
        pause = std::min(pause * 2, 50000000L);
    }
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
