// Bounded reads and whole-file replacement on hostile paths.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform_files/files.h"
#include "test_support/support.h"

namespace {

struct ReadCase {
    const char* name;
    std::string path;
    size_t cap;
    bool ok;
};

TEST(ReadRegularFile, RefusesWhatIsNotABoundedRegularFile) {
    test_support::TempDir dir;
    ASSERT_TRUE(test_support::writeText(dir.file("small"), "twelve bytes"));
    ASSERT_TRUE(test_support::writeText(dir.file("empty"), ""));
    const ReadCase cases[] = {
        {"regular file", dir.file("small"), 100, true},
        {"empty file", dir.file("empty"), 100, true},
        {"exactly the cap", dir.file("small"), 12, true},
        {"over the cap", dir.file("small"), 11, false},
        {"directory", dir.path(), 100, false},
        {"endless device", "/dev/zero", 100, false},
        {"missing", dir.file("missing"), 100, false},
        {"empty path", "", 100, false},
        {"path with NUL", dir.file("small") + std::string(1, '\0'), 100, false},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> bytes;
        std::string error;
        EXPECT_EQ(platform_files::ReadRegularFile(c.path, bytes, error, c.cap), c.ok) << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            EXPECT_TRUE(bytes.empty());
        }
    }
    std::string text;
    std::string error;
    ASSERT_TRUE(platform_files::ReadRegularFile(dir.file("small"), text, error));
    EXPECT_EQ(text, "twelve bytes");
}

TEST(ReplaceFile, ReplacesWholeOrLeavesTheTargetAlone) {
    test_support::TempDir dir;
    std::string error;
    const std::string target = dir.file("out");
    ASSERT_TRUE(test_support::writeText(target, "old and longer content"));
    ASSERT_TRUE(platform_files::ReplaceFile(target, std::string("new"), error)) << error;
    EXPECT_EQ(test_support::readText(target), "new");

    // A directory, a device node or a folder that does not exist is refused, and nothing is left.
    const std::string refused[] = {dir.path(), "/dev/null", dir.file("no/such/folder/out")};
    for (const std::string& path : refused) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(platform_files::ReplaceFile(path, std::string("x"), error));
        EXPECT_FALSE(error.empty());
    }
    struct stat st {};
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    std::vector<std::string> left;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"out"});
}

// Names in dir, sorted.
std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

platform_files::FolderFiles Files(const std::string& content) {
    const std::vector<uint8_t> bytes(content.begin(), content.end());
    return {{"net1.mnn", bytes}, {"param", bytes}};
}

TEST(ReplaceFolder, CompleteOrUntouched) {
    test_support::TempDir dir;
    std::string error;
    // A new folder, then a folder that has other files: those stay, the named ones are replaced.
    const std::string out = dir.file("out");
    ASSERT_TRUE(platform_files::ReplaceFolder(out, Files("one"), error)) << error;
    ASSERT_TRUE(test_support::writeText(out + "/other", "kept"));
    ASSERT_TRUE(platform_files::ReplaceFolder(out, Files("two"), error)) << error;
    EXPECT_EQ(test_support::readText(out + "/net1.mnn"), "two");
    EXPECT_EQ(test_support::readText(out + "/param"), "two");
    EXPECT_EQ(test_support::readText(out + "/other"), "kept");

    // A folder where the last file should go, a file where the folder should be, a device: refused,
    // and nothing of the new content arrives.
    const std::string blocked = dir.file("blocked");
    ASSERT_EQ(::mkdir(blocked.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((blocked + "/param").c_str(), 0755), 0);
    ASSERT_TRUE(test_support::writeText(dir.file("plain"), "file"));
    for (const std::string& target : {blocked, dir.file("plain"), std::string("/dev/null")}) {
        SCOPED_TRACE(target);
        EXPECT_FALSE(platform_files::ReplaceFolder(target, Files("three"), error));
        EXPECT_FALSE(error.empty());
    }
    EXPECT_EQ(Names(blocked), std::vector<std::string>{"param"});
    EXPECT_EQ(test_support::readText(dir.file("plain")), "file");

    // A write that fails half-way (a file size limit, its signal ignored, in a child) leaves the
    // folder as it was and no temporary folder beside it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{2, 2};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string why;
        _exit(platform_files::ReplaceFolder(out, Files("a longer content"), why) ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    EXPECT_EQ(test_support::readText(out + "/net1.mnn"), "two");
    EXPECT_EQ(test_support::readText(out + "/param"), "two");
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"blocked", "out", "plain"}));
}

TEST(ReplaceFolder, FilesInSubFolders) {
    test_support::TempDir dir;
    std::string error;
    auto nested = [](const std::string& content) {
        platform_files::FolderFiles files = Files(content);
        files.insert(files.begin(), {"bands1/rec.mnn", std::vector<uint8_t>(content.begin(), content.end())});
        files.insert(files.begin(), {"bands1/deeper/dict.txt", std::vector<uint8_t>(content.begin(), content.end())});
        return files;
    };
    const std::string out = dir.file("card");
    ASSERT_TRUE(platform_files::ReplaceFolder(out, nested("one"), error)) << error;
    EXPECT_EQ(test_support::readText(out + "/bands1/deeper/dict.txt"), "one");
    ASSERT_TRUE(test_support::writeText(out + "/bands1/other", "kept"));
    ASSERT_TRUE(platform_files::ReplaceFolder(out, nested("two"), error)) << error;
    EXPECT_EQ(test_support::readText(out + "/bands1/rec.mnn"), "two");
    EXPECT_EQ(test_support::readText(out + "/bands1/deeper/dict.txt"), "two");
    EXPECT_EQ(test_support::readText(out + "/bands1/other"), "kept");
    EXPECT_EQ(Names(out), (std::vector<std::string>{"bands1", "net1.mnn", "param"}));

    // Malformed names, and a file or a device where a sub-folder or file should be: refused, the
    // folder as it was.
    const char* const names[] = {
        "a/../b",        "/abs", "a//b", "a/", "./a", "a\\b",
        "bands1/deeper", // a folder where a file should go
        "plain/x",       // a file where a sub-folder should be
    };
    ASSERT_TRUE(test_support::writeText(out + "/plain", "file"));
    for (const char* name : names) {
        SCOPED_TRACE(name);
        platform_files::FolderFiles files = nested("three");
        files.insert(files.begin() + 1, {name, std::vector<uint8_t>{1, 2}});
        EXPECT_FALSE(platform_files::ReplaceFolder(out, files, error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(test_support::readText(out + "/bands1/rec.mnn"), "two");
        EXPECT_EQ(test_support::readText(out + "/plain"), "file");
    }
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"card"});
}

} // namespace

TEST(ParentFolder, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"models/det1.mnn", "models"},
        {"/a/b/c.json", "/a/b"},
        {"c.json", "."},
        {"", "."},
        {"/c.json", "/"},
        {"a//b", "a"},
        {"a/b/", "a"},
        {"a\\b\\c.txt", "a\\b"},
        {"/", "/"},
        {"//x", "/"},
        {"./x", "."},
        {"../m/x.ini", "../m"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform_files::ParentFolder(c.first), c.second) << c.first;
}
