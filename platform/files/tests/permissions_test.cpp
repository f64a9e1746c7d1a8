// What files keep and what never waits: a replaced file's permissions and owner, appends under a
// lock, FIFOs and devices refused at once, long names, and staging removed with one descriptor to spare.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform_files/files.h"
#include "test_support/folder_state.h"
#include "test_support/support.h"

namespace {

std::vector<uint8_t> Data(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Ends the test program when a call waits (on a FIFO) instead of returning at once.
struct Deadline {
    Deadline() { ::alarm(20); }
    ~Deadline() { ::alarm(0); }
};

// Every writer over an existing file of mode 600 (another user's where root can stage it): the file
// it leaves has the old mode and owner.
TEST(Permissions, AReplacedFileKeepsItsModeAndOwner) {
    test_support::TempDir dir;
    const bool root = ::geteuid() == 0;
    struct Row {
        const char* writer;
        std::string target;
        std::function<bool(std::string&)> write;
        std::string expected;
    };
    const std::string single = dir.file("single"), inFolder = dir.file("out/f"), ofSet = dir.file("set"),
                      appended = dir.file("append"), logged = dir.file("log");
    ASSERT_EQ(::mkdir(dir.file("out").c_str(), 0755), 0);
    const std::vector<Row> rows = {
        {"a single file", single, [&](std::string& e) { return platform_files::ReplaceFile(single, Data("new"), e); },
         "new"},
        {"a file in a folder output", inFolder,
         [&](std::string& e) {
             return platform_files::ReplaceFolder(dir.file("out"), {{"f", Data("new")}, {"g", Data("g")}}, e);
         },
         "new"},
        {"a file of a set", ofSet,
         [&](std::string& e) {
             return platform_files::ReplaceFiles({{ofSet, Data("new")}, {dir.file("set2"), Data("2")}}, e);
         },
         "new"},
        {"an append", appended, [&](std::string& e) { return platform_files::AppendToFile(appended, "new", 3, e); },
         "oldnew"},
        {"a log written in place", logged,
         [&](std::string& e) {
             std::FILE* f = platform_files::OpenRegularStreamForWriting(logged, false, e);
             return f != nullptr && std::fputs("new", f) >= 0 && std::fclose(f) == 0;
         },
         "oldnew"},
    };
    for (const Row& row : rows) {
        for (const mode_t mode : {mode_t(0600), mode_t(0640)}) {
            SCOPED_TRACE(std::string(row.writer) + " mode " + std::to_string(mode));
            ASSERT_TRUE(test_support::writeText(row.target, "old"));
            ASSERT_EQ(::chmod(row.target.c_str(), mode), 0);
            struct stat before {};
            if (root) {
                ASSERT_EQ(::chown(row.target.c_str(), 65534, 65534), 0);
            }
            ASSERT_EQ(::stat(row.target.c_str(), &before), 0);
            std::string error;
            ASSERT_TRUE(row.write(error)) << error;
            EXPECT_EQ(test_support::readText(row.target), row.expected);
            struct stat after {};
            ASSERT_EQ(::stat(row.target.c_str(), &after), 0);
            EXPECT_EQ(after.st_mode & 07777, mode);
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(after.st_gid, before.st_gid);
        }
    }
    EXPECT_EQ(test_support::namesIn(dir.path()),
              (std::vector<std::string>{"append", "log", "out", "set", "set2", "single"}));
}

// A FIFO without a writer, a device and a folder: every reader and writer refuses at once, and
// nothing is written beside them.
TEST(Permissions, NothingWaitsOnAFifo) {
    test_support::TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Deadline deadline;
    for (const std::string& path : {fifo, std::string("/dev/zero"), dir.path()}) {
        SCOPED_TRACE(path);
        std::string error;
        EXPECT_LT(platform_files::OpenRegularFile(path, error), 0);
        EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
        EXPECT_EQ(platform_files::OpenRegularStream(path, "rb", error), nullptr);
        std::vector<uint8_t> bytes;
        EXPECT_FALSE(platform_files::ReadRegularFile(path, bytes, error));
        EXPECT_FALSE(platform_files::ReplaceFile(path, Data("x"), error));
        EXPECT_FALSE(platform_files::AppendToFile(path, "x", 1, error));
        EXPECT_LT(platform_files::OpenRegularForWriting(path, true, error), 0);
        EXPECT_EQ(platform_files::OpenRegularStreamForWriting(path, false, error), nullptr);
        EXPECT_FALSE(platform_files::ReplaceFiles({{path, Data("x")}}, error));
    }
    EXPECT_EQ(test_support::namesIn(dir.path()), std::vector<std::string>{"fifo"});
}

// Names as long as the file system takes: the fresh file or folder beside them is named shorter.
TEST(Permissions, TheLongestNamesAreWritten) {
    test_support::TempDir dir;
    const long nameMax = ::pathconf(dir.path().c_str(), _PC_NAME_MAX);
    ASSERT_GT(nameMax, 16);
    const std::string longest = std::string(static_cast<size_t>(nameMax), 'n');
    const std::string a = dir.file("a" + longest.substr(1)), b = dir.file("b" + longest.substr(1));
    std::string error;
    for (const char* content : {"one", "two"}) {
        SCOPED_TRACE(content);
        ASSERT_TRUE(platform_files::ReplaceFile(a, Data(content), error)) << error;
        ASSERT_TRUE(platform_files::ReplaceFiles({{a, Data(content)}, {b, Data(content)}}, error)) << error;
        ASSERT_TRUE(platform_files::ReplaceFolder(dir.file("f" + longest.substr(1)), {{"x", Data(content)}}, error))
            << error;
        EXPECT_EQ(test_support::readText(b), content);
        EXPECT_EQ(test_support::readText(dir.file("f" + longest.substr(1)) + "/x"), content);
    }
    EXPECT_EQ(test_support::namesIn(dir.path()).size(), 3u);
}

// Under a tight descriptor limit a set and a folder write each end all new, or fail all old saying
// the descriptors ran out; nothing staged stays beside them, and with a few to spare both go.
TEST(Permissions, TooFewDescriptorsFailAWriteAllOld) {
    for (int spare = 0; spare <= 8; ++spare) {
        SCOPED_TRACE("descriptors to spare: " + std::to_string(spare));
        test_support::TempDir dir;
        ASSERT_TRUE(test_support::writeText(dir.file("one"), "old"));
        ASSERT_EQ(::mkdir(dir.file("out").c_str(), 0755), 0);
        ASSERT_TRUE(test_support::writeText(dir.file("out/x"), "old"));
        // The child's exit status: bit 0 the set written, bit 1 the folder, bit 2 a new folder with
        // sub-folders; 8 for any other failure.
        const int status = test_support::inChildWithDescriptorsToSpare(spare, [&] {
            std::string error;
            int done = 0;
            for (const int writer : {0, 1, 2}) {
                const bool ok = writer == 0 ? platform_files::ReplaceFiles(
                                                  {{dir.file("one"), Data("new")}, {dir.file("two"), Data("2")}}, error)
                                : writer == 1 ? platform_files::ReplaceFolder(
                                                    dir.file("out"), {{"x", Data("new")}, {"sub/y", Data("y")}}, error)
                                              : platform_files::ReplaceFolder(
                                                    dir.file("cf"), {{"a/b/c", Data("c")}, {"d", Data("d")}}, error);
                if (ok) {
                    done |= 1 << writer;
                } else if (error.find("too many open files") == std::string::npos) {
                    std::fprintf(stderr, "%s\n", error.c_str());
                    return 8;
                }
            }
            return done;
        });
        ASSERT_GE(status, 0);
        ASSERT_LT(status, 8);
        const bool set = (status & 1) != 0, folder = (status & 2) != 0, made = (status & 4) != 0;
        EXPECT_EQ(test_support::readText(dir.file("one")), set ? "new" : "old");
        std::vector<std::string> names = {"one", "out"};
        if (set) names.push_back("two");
        if (made) names.insert(names.begin(), "cf");
        EXPECT_EQ(test_support::namesIn(dir.path()), names);
        EXPECT_EQ(test_support::readText(dir.file("out/x")), folder ? "new" : "old");
        EXPECT_EQ(test_support::namesIn(dir.file("out")),
                  folder ? (std::vector<std::string>{"sub", "x"}) : std::vector<std::string>{"x"});
        if (made) {
            EXPECT_EQ(test_support::readText(dir.file("cf/a/b/c")), "c");
        }
        if (spare == 8) {
            EXPECT_EQ(status, 7);
        }
    }
}

} // namespace
