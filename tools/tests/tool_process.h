// A tool started in the background by a shell, for the tests that signal it or hold what it waits
// for: its start, whether it has ended, and how.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace tool_process {

// Starts line in a shell (standard output and error to out and err, the stop signals as by
// default), unless told otherwise at the lowest priority, so that on a busy machine the watch of
// its write keeps up with it; its process id.
inline pid_t Start(const std::string& line, const std::string& out, const std::string& err, bool lowPriority = true) {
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
inline bool Ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

inline std::string Status(int status) {
    if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
    return WIFEXITED(status) ? "exited with " + std::to_string(WEXITSTATUS(status)) : "not run";
}

} // namespace tool_process
