// TLV boxes appended to one file from several threads and processes at once: every box arrives
// whole; a failed append leaves the file as it was.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/support.h"
#include "tlv_box.h"

namespace {

// Appends one box holding value to path.
bool AppendBox(const std::string& path, int value) {
    tlv::TlvBox box;
    return box.putStartValue(0, 0) && box.putNumbericalValue<int>(1, tlv::TLV_TYPE_INT32, value) &&
           box.putEndValue(255, 255) && tlv::tlvEncode(path, box);
}

// The values of the boxes in the file, in order; false when the file is not whole boxes.
bool ReadValues(const std::string& path, std::vector<int>& values) {
    const std::vector<unsigned char> bytes = test_support::readFile(path);
    size_t at = 0;
    while (at < bytes.size()) {
        tlv::TlvBox box;
        int value = -1;
        if (!box.read(bytes.data() + at, bytes.size() - at) ||
            !box.unpack(box.getPackedBuffer(), box.getPackedBytes()) || !box.getNumbericalValue(1, value))
            return false;
        values.push_back(value);
        at += box.getStorageBytes();
    }
    return true;
}

// Runs appends of kBoxes values each in kProcesses child processes (as user uid when not -1); the
// number of children whose appends all reported success.
int AppendFromProcesses(const std::string& path, int processes, int boxes, uid_t uid) {
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t child = ::fork();
        if (child == 0) {
            if (uid != static_cast<uid_t>(-1) && (::setgid(uid) != 0 || ::setuid(uid) != 0)) _exit(4);
            int failed = 0;
            test_support::captureStdout([&] {
                for (int i = 0; i < boxes; ++i) failed += AppendBox(path, 1000 * (p + 1) + i) ? 0 : 1;
            });
            _exit(failed == 0 ? 0 : 3);
        }
        children.push_back(child);
    }
    int succeeded = 0;
    for (pid_t child : children) {
        int status = 0;
        if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            ++succeeded;
    }
    return succeeded;
}

} // namespace

TEST(TlvBoxThreads, AppendsToOneFileAreNeverLost) {
    test_support::TempDir dir;
    const std::string path = dir.file("boxes");
    constexpr int kThreads = 8;
    constexpr int kBoxes = 25;
    std::vector<int> failed(kThreads, 0);
    test_support::captureStdout([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kBoxes; ++i) {
                    tlv::TlvBox box;
                    const bool ok = box.putStartValue(0, 0) &&
                                    box.putNumbericalValue<int>(1, tlv::TLV_TYPE_INT32, t * kBoxes + i) &&
                                    box.putEndValue(255, 255) && tlv::tlvEncode(path, box);
                    if (!ok) ++failed[t];
                }
            });
        }
        for (std::thread& th : threads) th.join();
    });
    EXPECT_EQ(failed, std::vector<int>(kThreads, 0));

    // The file is the boxes one after another; each value once.
    const std::vector<unsigned char> bytes = test_support::readFile(path);
    std::set<int> values;
    size_t at = 0;
    int boxes = 0;
    while (at < bytes.size()) {
        tlv::TlvBox box;
        int value = -1;
        ASSERT_TRUE(box.read(bytes.data() + at, bytes.size() - at)) << "box " << boxes;
        ASSERT_TRUE(box.unpack(box.getPackedBuffer(), box.getPackedBytes()));
        ASSERT_TRUE(box.getNumbericalValue(1, value));
        values.insert(value);
        at += box.getStorageBytes();
        ++boxes;
    }
    EXPECT_EQ(boxes, kThreads * kBoxes);
    EXPECT_EQ(values.size(), static_cast<size_t>(kThreads * kBoxes));
}

// Appends from processes, through a link, into a folder the appenders cannot read, and over a
// file of mode 600: every box arrives, the link still leads to the file that gets the boxes, and
// the file keeps its mode.
TEST(TlvBoxThreads, AppendsFromProcessesArriveInTheFileItself) {
    test_support::TempDir dir;
    constexpr int kProcesses = 6;
    constexpr int kBoxes = 20;
    struct Case {
        const char* name;
        bool link;
        bool unreadableFolder; // mode 0333, appenders another user than the folder's owner
    };
    const Case cases[] = {{"plain file", false, false}, {"through a link", true, false}, {"folder 0333", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = dir.file(c.name);
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        const std::string target = folder + "/t.tlv";
        test_support::captureStdout([&] { ASSERT_TRUE(AppendBox(target, 1)); });
        ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
        std::string path = target;
        if (c.link) {
            path = folder + "/link.tlv";
            ASSERT_EQ(::symlink("t.tlv", path.c_str()), 0);
        }
        uid_t uid = static_cast<uid_t>(-1);
        if (c.unreadableFolder) {
            if (::geteuid() != 0) GTEST_SKIP() << "staging another user needs root";
            uid = 65534; // nobody
            ASSERT_EQ(::chown(target.c_str(), uid, uid), 0);
            ASSERT_EQ(::chmod(folder.c_str(), 0333), 0);
            ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        }
        EXPECT_EQ(AppendFromProcesses(path, kProcesses, kBoxes, uid), kProcesses);
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        std::vector<int> values;
        ASSERT_TRUE(ReadValues(target, values));
        EXPECT_EQ(values.size(), static_cast<size_t>(kProcesses * kBoxes + 1));
        EXPECT_EQ(std::set<int>(values.begin(), values.end()).size(), values.size());
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), c.link);
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

// An append that does not fit (a file size limit) fails and leaves the file as it was; one that
// would create the file leaves none. A FIFO or a folder is refused at once.
TEST(TlvBoxThreads, AFailedAppendLeavesTheFileAsItWas) {
    test_support::TempDir dir;
    const std::string path = dir.file("t.tlv");
    test_support::captureStdout([&] { ASSERT_TRUE(AppendBox(path, 1)); });
    const std::vector<unsigned char> before = test_support::readFile(path);
    // Each limit lets the box start and cuts it short.
    const std::pair<std::string, rlim_t> rows[] = {{path, before.size() + 8}, {dir.file("new.tlv"), 8}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{row.second, row.second};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            bool ok = true;
            test_support::captureStdout([&] { ok = AppendBox(row.first, 2); });
            _exit(ok ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    }
    EXPECT_EQ(test_support::readFile(path), before);
    EXPECT_NE(::access(dir.file("new.tlv").c_str(), F_OK), 0);

    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    alarm(10); // a regression waits on the FIFO: the alarm ends the test instead
    test_support::captureStdout([&] {
        EXPECT_FALSE(AppendBox(dir.file("fifo"), 4));
        EXPECT_FALSE(AppendBox(dir.path(), 4));
    });
    alarm(0);
}
