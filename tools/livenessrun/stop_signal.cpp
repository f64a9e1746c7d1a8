// livenessrun's stop signals: SIGINT, SIGTERM and SIGHUP end the run after its frame.
#include <csignal>
#include <cstdio>

#include "livenessrun.h"

namespace livenessrun {

volatile std::sig_atomic_t stop_signal = 0;

namespace {

void OnStopSignal(int sig) {
    stop_signal = sig;
}

} // namespace

void CatchStopSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

void EndBySignal(int sig) {
    std::fflush(stdout);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

} // namespace livenessrun
