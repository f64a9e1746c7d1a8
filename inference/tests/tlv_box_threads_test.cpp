// TLV boxes appended to one file from several threads and processes at once: every box arrives
// whole; a failed append leaves the file as it was; a box a stopped writer left cut short is cut
// away by the next append; a file that does not hold boxes is refused.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/support.h"
#include "tlv_box.h"
#include "tlv_test_util.h"

namespace {

// Puts value into box as AppendBox stores it.
bool FillBox(tlv::TlvBox& box, int value) {
    return box.putStartValue(0, 0) && box.putNumbericalValue<int>(1, tlv::TLV_TYPE_INT32, value) &&
           box.putEndValue(255, 255);
}

// Appends one box holding value to path.
bool AppendBox(const std::string& path, int value) {
    tlv::TlvBox box;
    return FillBox(box, value) && tlv::tlvEncode(path, box);
}

// Adds bytes to the end of path as they are.
void AddRaw(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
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

// An append that does not fit (a file size limit, its signal ignored or at its default) fails and
// leaves the file as it was, the process alive; one that would create the file leaves none. A FIFO
// or a folder is refused at once.
TEST(TlvBoxThreads, AFailedAppendLeavesTheFileAsItWas) {
    test_support::TempDir dir;
    const std::string path = dir.file("t.tlv");
    test_support::captureStdout([&] { ASSERT_TRUE(AppendBox(path, 1)); });
    const std::vector<unsigned char> before = test_support::readFile(path);
    // Each limit lets the box start and cuts it short.
    const std::pair<std::string, rlim_t> rows[] = {{path, before.size() + 8}, {dir.file("new.tlv"), 8}};
    for (const auto disposition : {SIG_IGN, SIG_DFL}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.first + (disposition == SIG_IGN ? ", SIGXFSZ ignored" : ", SIGXFSZ at its default"));
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                std::signal(SIGXFSZ, disposition);
                const rlimit limit{row.second, row.second};
                ::setrlimit(RLIMIT_FSIZE, &limit);
                // The library's lines go where no limit applies.
                if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(5);
                const bool ok = AppendBox(row.first, 2);
                _exit(ok ? 0 : std::signal(SIGXFSZ, SIG_DFL) == disposition ? 3 : 4);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
            EXPECT_EQ(test_support::readFile(path), before);
        }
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

// A box left cut short at the end of the file by a writer stopped mid-append, met by the process
// that appended the boxes before it or by another one: the next append cuts it away and says so on
// standard error, and every box appended after it is read back. A file cut back into a box this
// process saw whole, or rewritten in place with other boxes, is walked again.
TEST(TlvBoxThreads, AnAppendCutsAwayABoxLeftCutShort) {
    test_support::TempDir dir;
    tlv::TlvBox nine;
    ASSERT_TRUE(FillBox(nine, 9));
    const tlvtest::Bytes stored = tlvtest::storedBytes(nine);
    // Other boxes in place of three like nine: one of 50 zero bytes (read as the number 0) whose
    // bytes where the third box ended look like the length word of a box cut short, then 5 and 6.
    std::vector<unsigned char> zeros(50, 0);
    zeros[3 * stored.size() - 12 + 2] = 0x10; // its bytes start 12 into the stored box: 00 00 10 00 00 00
    tlv::TlvBox large;
    ASSERT_TRUE(large.putStartValue(0, 0) && large.putBytesValue(1, tlv::TLV_TYPE_BYTES, zeros.data(), 50) &&
                large.putEndValue(255, 255));
    tlvtest::Bytes other = tlvtest::storedBytes(large);
    for (int v : {5, 6}) {
        tlv::TlvBox box;
        ASSERT_TRUE(FillBox(box, v));
        other = tlvtest::concat({other, tlvtest::storedBytes(box)});
    }
    struct Row {
        const char* name;
        size_t added;           // bytes of a box left after the whole ones
        long cutTo;             // or, when not -1, the file cut back to this size
        tlvtest::Bytes rewrite; // when not empty, the file's bytes instead of the three boxes
        std::vector<int> kept;
    };
    const Row rows[] = {
        {"no box cut short", 0, -1, {}, {1, 2, 3}},
        {"a length word cut short", 3, -1, {}, {1, 2, 3}},
        {"a bare length word", 4, -1, {}, {1, 2, 3}},
        {"one byte of the box", 5, -1, {}, {1, 2, 3}},
        {"all but one byte", stored.size() - 1, -1, {}, {1, 2, 3}},
        {"cut back into the second box", 0, static_cast<long>(stored.size() + 7), {}, {1}},
        {"rewritten in place", 5, -1, other, {0, 5, 6}},
    };
    for (const bool here : {true, false}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (here ? ", the same process" : ", another process"));
            const std::string path = dir.file(std::string(row.name) + (here ? " here" : " there"));
            // The first boxes from this process, or from a child (this one never saw the file).
            if (here) {
                test_support::captureStdout([&] {
                    for (int v : {1, 2, 3}) ASSERT_TRUE(AppendBox(path, v));
                });
            } else {
                const pid_t child = ::fork();
                ASSERT_GE(child, 0);
                if (child == 0) {
                    bool ok = true;
                    test_support::captureStdout([&] {
                        for (int v : {1, 2, 3}) ok = AppendBox(path, v) && ok;
                    });
                    _exit(ok ? 0 : 3);
                }
                int status = 0;
                ASSERT_EQ(::waitpid(child, &status, 0), child);
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            }
            if (!row.rewrite.empty()) {
                ASSERT_EQ(::truncate(path.c_str(), 0), 0); // the same inode
                AddRaw(path, row.rewrite);
            }
            AddRaw(path, tlvtest::Bytes(stored.begin(), stored.begin() + static_cast<long>(row.added)));
            if (row.cutTo >= 0) {
                ASSERT_EQ(::truncate(path.c_str(), row.cutTo), 0);
            }
            int failed = 0;
            const std::string note = test_support::captureStderr([&] {
                test_support::captureStdout([&] {
                    for (int v : {10, 11, 12}) failed += AppendBox(path, v) ? 0 : 1;
                });
            });
            EXPECT_EQ(failed, 0);
            std::vector<int> values;
            EXPECT_TRUE(ReadValues(path, values));
            std::vector<int> expected = row.kept;
            expected.insert(expected.end(), {10, 11, 12});
            EXPECT_EQ(values, expected);
            // One note, from the first append.
            const bool cut = row.added > 0 || row.cutTo >= 0;
            EXPECT_EQ(note.find("Note: "), cut ? 0 : std::string::npos) << note;
            EXPECT_EQ(note.rfind("Note: "), cut ? 0 : std::string::npos) << note;
            EXPECT_TRUE(!cut || test_support::contains(note, "ends in a TLV box cut short")) << note;
        }
    }
}

// A file this process appended to, then rewritten by another process to the very length this one
// remembers (ending in a box cut short, holding no boxes, or a new file at the same inode): the next
// append here does what a fresh process does, so every box reported appended is read back, or the
// append is refused untouched with the reason.
TEST(TlvBoxThreads, AnAppendChecksAFileAsLongAsItRemembers) {
    test_support::TempDir dir;
    tlv::TlvBox one;
    ASSERT_TRUE(FillBox(one, 1));
    const size_t boxBytes = tlvtest::storedBytes(one).size();
    // Six boxes, then the start of a larger one, as long as seven boxes.
    tlvtest::Bytes cutTail;
    for (int v = 21; v <= 26; ++v) {
        tlv::TlvBox box;
        ASSERT_TRUE(FillBox(box, v));
        cutTail = tlvtest::concat({cutTail, tlvtest::storedBytes(box)});
    }
    const std::vector<unsigned char> zeros(50, 0);
    tlv::TlvBox large;
    ASSERT_TRUE(large.putStartValue(0, 0) && large.putBytesValue(1, tlv::TLV_TYPE_BYTES, zeros.data(), 50) &&
                large.putEndValue(255, 255));
    const tlvtest::Bytes largeBytes = tlvtest::storedBytes(large);
    cutTail.insert(cutTail.end(), largeBytes.begin(), largeBytes.begin() + static_cast<long>(boxBytes));
    const tlvtest::Bytes text(7 * boxBytes, 'x');
    struct Row {
        const char* name;
        tlvtest::Bytes bytes;  // what the other process leaves
        bool newFile;          // removed and made anew (at the same inode) rather than rewritten
        std::vector<int> read; // the values read back after the append; empty: refused
    };
    const Row rows[] = {
        {"rewritten in place, a box cut short at its end", cutTail, false, {21, 22, 23, 24, 25, 26, 10}},
        {"rewritten in place with no boxes", text, false, {}},
        {"a new file at the same inode, a box cut short at its end", cutTail, true, {21, 22, 23, 24, 25, 26, 10}},
        {"a new file at the same inode with no boxes", text, true, {}},
    };
    // A file system that hands a freed inode to the next file at once (ext2 on a loop device, as
    // root); ext4 holds freed inodes back a while and tmpfs never repeats a number.
    const std::string image = dir.file("ext2.img"), ext2 = dir.file("ext2");
    const bool reuses = ::geteuid() == 0 && std::system(("truncate -s 4M " + image + " && mkfs.ext2 -q -F " + image +
                                                         " >/dev/null 2>&1 && mkdir " + ext2 + " && mount -o loop " +
                                                         image + " " + ext2 + " 2>/dev/null")
                                                            .c_str()) == 0;
    struct Unmount {
        bool mounted;
        std::string at;
        ~Unmount() {
            if (mounted) ::umount2(at.c_str(), MNT_DETACH);
        }
    } unmount{reuses, ext2};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.newFile && !reuses) {
            std::printf("[ note ] %s: no file system here that reuses an inode at once (ext2 needs root)\n", row.name);
            continue;
        }
        const std::string path = (row.newFile ? ext2 : dir.path()) + "/boxes" + std::to_string(&row - rows);
        test_support::captureStdout([&] {
            for (int v = 1; v <= 7; ++v) {
                ASSERT_TRUE(AppendBox(path, v));
            }
        });
        ASSERT_EQ(test_support::readFile(path).size(), 7 * boxBytes);
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // A new file made at once after the old one goes mostly gets its inode back.
            for (int tries = 0; tries < 20; ++tries) {
                if (row.newFile && ::unlink(path.c_str()) != 0) _exit(3);
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
                struct stat now {};
                if (fd < 0 ||
                    ::pwrite(fd, row.bytes.data(), row.bytes.size(), 0) != static_cast<ssize_t>(row.bytes.size()) ||
                    ::fstat(fd, &now) != 0 || ::close(fd) != 0)
                    _exit(3);
                if (now.st_ino == before.st_ino) _exit(0);
            }
            _exit(4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 4) {
            std::printf("[ note ] %s: no new file got the old inode here\n", row.name);
            continue;
        }
        ASSERT_EQ(WEXITSTATUS(status), 0);
        bool ok = false;
        std::string out;
        const std::string note =
            test_support::captureStderr([&] { out = test_support::captureStdout([&] { ok = AppendBox(path, 10); }); });
        if (row.read.empty()) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(test_support::readFile(path), row.bytes);
            EXPECT_TRUE(test_support::contains(out, "does not hold TLV boxes")) << out;
        } else {
            EXPECT_TRUE(ok) << out;
            std::vector<int> values;
            EXPECT_TRUE(ReadValues(path, values));
            EXPECT_EQ(values, row.read);
            EXPECT_TRUE(test_support::contains(note, "ends in a TLV box cut short")) << note;
        }
    }
}

// A file that does not hold TLV boxes is refused untouched, with the reason; so is a box that does
// not begin with the start record, which no reader takes.
TEST(TlvBoxThreads, AFileOfNoBoxesIsRefusedUntouched) {
    test_support::TempDir dir;
    tlv::TlvBox one;
    ASSERT_TRUE(FillBox(one, 1));
    const tlvtest::Bytes box = tlvtest::storedBytes(one);
    const std::pair<const char*, tlvtest::Bytes> rows[] = {
        {"text", tlvtest::Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'}},
        {"zeros", tlvtest::Bytes(64, 0)},
        {"a box, then a length word too large", tlvtest::concat({box, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 1}})},
        {"a length word, then no start record", tlvtest::Bytes{0, 0, 0, 4, 1, 2, 0, 0}},
        {"a Marlin model file: boxes, then the model", tlvtest::marlinFile(tlvtest::ParamValues())},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        const std::string path = dir.file(row.first);
        ASSERT_TRUE(test_support::writeFile(path, row.second.data(), row.second.size()));
        bool ok = true;
        const std::string out = test_support::captureStdout([&] { ok = AppendBox(path, 5); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(test_support::readFile(path), row.second);
        EXPECT_TRUE(test_support::contains(out, "does not hold TLV boxes")) << out;
    }
    tlv::TlvBox bare;
    ASSERT_TRUE(bare.putNumbericalValue<int>(1, tlv::TLV_TYPE_INT32, 7));
    bool ok = true;
    const std::string out = test_support::captureStdout([&] { ok = tlv::tlvEncode(dir.file("bare.tlv"), bare); });
    EXPECT_FALSE(ok);
    EXPECT_NE(::access(dir.file("bare.tlv").c_str(), F_OK), 0);
    EXPECT_TRUE(test_support::contains(out, "start record")) << out;
}
