// What every command-line tool's main shares: no exception leaves it, and the libraries'
// chatter on standard output stays out of the tool's own output.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "platform_files/files.h"

namespace toolargs {

// The exit status once the tool's lines on standard output are out: status, or 1 (with a message
// on standard error) when they could not all be written (a full disk, a closed output).
inline int FinishOutput(const char* tool, int status) {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    std::fprintf(stderr, "%s: cannot write standard output\n", tool);
    return status == 0 ? 1 : status;
}

// What a tool cannot do without, told by GuardedMain. A plain type: its message is read with no
// virtual call, which holds even where the process has run out of descriptors.
struct Unusable {
    std::string message;
};

// Runs body(argc, argv); an exception becomes a message on standard error and exit status 1, as
// does a failed write of the tool's standard output. SIGINT, SIGTERM and SIGHUP end the tool only
// once no output is half moved into place and nothing staged is left beside one.
template <typename Body>
int GuardedMain(const char* tool, int argc, char** argv, Body body) noexcept {
    // A write past the file size limit fails (and its temporary file is removed) instead of
    // killing the tool.
    std::signal(SIGXFSZ, SIG_IGN);
    platform_files::DeferStopSignals();
    int status = 1;
    try {
        status = body(argc, argv);
    } catch (const Unusable& u) {
        std::fprintf(stderr, "%s: %s\n", tool, u.message.c_str());
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s: out of memory\n", tool);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", tool, e.what());
    } catch (...) {
        std::fprintf(stderr, "%s: unexpected error\n", tool);
    }
    return FinishOutput(tool, status);
}

// "TOOL: message" and the usage text on standard error; the exit status of a usage error.
inline int UsageError(const char* tool, const std::string& message, const char* usage) {
    std::fprintf(stderr, "%s: %s\n%s", tool, message.c_str(), usage);
    return 2;
}

// "TOOL: message" on standard error; the exit status of refused input.
inline int Refused(const char* tool, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", tool, message.c_str());
    return 1;
}

// A file or folder named by an option or argument (what) is never empty, as an unset shell
// variable would make it: 0 when path is not empty, else "TOOL: WHAT needs NOUN, not an empty
// value" on standard error and the exit status of a usage error.
inline int RequirePath(const char* tool, const std::string& what, const std::string& path, const char* noun) {
    if (!path.empty()) return 0;
    std::fprintf(stderr, "%s: %s needs %s, not an empty value\n", tool, what.c_str(), noun);
    return 2;
}

// True for the words that ask for a tool's usage text: --help and -h.
inline bool AsksHelp(const std::string& word) {
    return word == "--help" || word == "-h";
}

// One tool's name and usage text: what --help prints, and how a usage error or refused input is
// reported. Every message goes out as "TOOL: message".
class ToolUsage {
public:
    ToolUsage(const char* tool, const char* usage) : tool_(tool), usage_(usage) {}

    // The usage text on standard output; the exit status of --help.
    int Help() const {
        std::fputs(usage_, stdout);
        return 0;
    }
    // The message and the usage text on standard error; the exit status of a usage error.
    int Error(const std::string& message) const { return UsageError(tool_, message, usage_); }
    // The usage text alone on standard error; the exit status of a usage error.
    int Error() const {
        std::fputs(usage_, stderr);
        return 2;
    }
    // The message alone on standard error; the exit status of a usage error.
    int BadValue(const std::string& message) const {
        std::fprintf(stderr, "%s: %s\n", tool_, message.c_str());
        return 2;
    }
    // 0 when path is not empty; else the usage error of an empty file or folder (RequirePath).
    int RequirePath(const std::string& what, const std::string& path, const char* noun) const {
        return toolargs::RequirePath(tool_, what, path, noun);
    }
    // The message on standard error; the exit status of refused input.
    int Refuse(const std::string& message) const { return Refused(tool_, message); }

    const char* tool() const { return tool_; }
    const char* usage() const { return usage_; }

private:
    const char* tool_;
    const char* usage_;
};

// True when the libraries' messages should be shown: --verbose among the arguments, or
// HILOG_LEVEL asking for debug lines.
inline bool WantsLibraryChatter(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--verbose") == 0) return true;
    }
    const char* level = std::getenv("HILOG_LEVEL");
    return level != nullptr && (level[0] == 'D' || level[0] == 'd');
}

// While alive, what the libraries print on standard output goes to standard error when shown,
// or nowhere when hidden; the tool's own lines are printed outside it. A failed write of the
// libraries' lines does not count as one of the tool's own (FinishOutput). When standard output
// cannot be turned aside (no descriptor left), the constructor throws and the tool ends with exit
// status 1 (GuardedMain) before any library line reaches its output.
class LibraryOutput {
public:
    explicit LibraryOutput(bool show) {
        std::fflush(stdout);
        failed_ = std::ferror(stdout) != 0;
        saved_ = ::dup(STDOUT_FILENO);
        int error = errno;
        closed_ = saved_ < 0 && error == EBADF; // no standard output: fd 1 is held while alive
        // shown lines need no descriptor beyond the saved one
        int to = -1;
        if (saved_ >= 0 || closed_) {
            to = show ? STDERR_FILENO : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (to < 0) error = errno;
        }
        const bool turned = to >= 0 && ::dup2(to, STDOUT_FILENO) >= 0;
        if (to >= 0 && !turned) error = errno;
        if (to >= 0 && to != STDERR_FILENO && to != STDOUT_FILENO) ::close(to);
        if (!turned) {
            if (saved_ >= 0) ::close(saved_);
            throw Unusable{std::string("cannot keep the libraries' lines off standard output: ") +
                           std::strerror(error)};
        }
    }
    ~LibraryOutput() {
        std::fflush(stdout);
        if (!failed_) std::clearerr(stdout);
        if (saved_ >= 0) {
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
        } else if (closed_) {
            ::close(STDOUT_FILENO);
        }
    }
    LibraryOutput(const LibraryOutput&) = delete;
    LibraryOutput& operator=(const LibraryOutput&) = delete;

private:
    int saved_ = -1;
    bool closed_ = false; // standard output was not open
    bool failed_ = false; // the tool's own output had failed before
};

} // namespace toolargs
