// A tool stopped by SIGINT, SIGTERM or SIGHUP while it writes its output folder: whenever the signal
// comes, it leaves nothing staged in or beside the folder, and the folder all old or all new. The
// moments are taken from the write itself, followed by inotify.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <test_support/folder_state.h>
#include <test_support/tool_run.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tool_process.h"

namespace {

using tool_process::Ended;
using tool_process::Start;
using tool_process::Status;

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
}
