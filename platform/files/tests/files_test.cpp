// Bounded reads and whole-file replacement on hostile paths.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform_files/files.h"
#include "rename_faults.h"
#include "test_support/exfat.h"
#include "test_support/support.h"

// Renames that fail on purpose, as a file that cannot be replaced (immutable, or another user's in
// a sticky folder) does, without root: the test program's own rename and renameat2 below. Names
// given relative to a folder's descriptor are seen as the full paths they reach.
namespace rename_faults {
std::set<std::string> blocked; // a rename from or to one of these fails with EPERM
int failFrom = 0;              // from this call on (counted from 1) every rename fails; 0: none
int calls = 0;
bool noExchange = false;                      // the file system cannot exchange two names
bool noNoReplace = false;                     // ... nor rename without replacing
bool allThreads = true;                       // otherwise only renames of threads that set mine
thread_local bool mine = false;               // this thread's renames are counted and may fail
std::function<void(const char*)> before;      // called with the target before each counted rename
std::function<void(const char*)> after;       // ... and after each one made
std::function<void(const char*)> beforeMkdir; // called with the path before each mkdir
std::function<void(const char*)> afterMkdir;  // ... and after each one that made a folder
std::function<void(const char*)> beforeLink;  // called with the target before each link
std::function<void()> beforeLock;             // called before each exclusive flock
std::string lastFrom;                         // the source of the rename being made

std::set<std::string> unseen;          // an lstat of one of these fails with EIO
std::atomic<long> lstats{0};           // lstat calls made
std::map<std::string, int> unlinkable; // a link to one of these fails with this errno

void Reset() {
    unseen.clear();
    blocked.clear();
    unlinkable.clear();
    failFrom = 0;
    calls = 0;
    noExchange = false;
    noNoReplace = false;
    allThreads = true;
    before = nullptr;
    after = nullptr;
    beforeMkdir = nullptr;
    afterMkdir = nullptr;
    beforeLink = nullptr;
    beforeLock = nullptr;
}

// The path that name in the folder of descriptor dir reaches.
std::string Full(int dir, const char* name) {
    if (dir == AT_FDCWD || name[0] == '/') return name;
    char folder[PATH_MAX + 1];
    const ssize_t got = ::readlink(("/proc/self/fd/" + std::to_string(dir)).c_str(), folder, PATH_MAX);
    if (got <= 0) return name;
    std::string path(folder, static_cast<size_t>(got));
    for (const char* at = name; *at != '\0';) {
        const char* end = std::strchr(at, '/');
        const std::string part = end == nullptr ? std::string(at) : std::string(at, end);
        if (part != "." && !part.empty()) path += "/" + part;
        if (end == nullptr) break;
        at = end + 1;
    }
    return path;
}

bool Fails(const std::string& from, const std::string& to) {
    if (!allThreads && !mine) return false;
    lastFrom = from;
    if (before) before(to.c_str());
    ++calls;
    if (failFrom > 0 && calls >= failFrom) return true;
    return blocked.count(from) > 0 || blocked.count(to) > 0;
}
} // namespace rename_faults

extern "C" int rename(const char* from, const char* to) noexcept {
    if (rename_faults::Fails(from, to)) {
        errno = EPERM;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0u));
}

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) noexcept {
    if ((rename_faults::noExchange && (flags & RENAME_EXCHANGE) != 0) ||
        (rename_faults::noNoReplace && (flags & RENAME_NOREPLACE) != 0)) {
        errno = EINVAL;
        return -1;
    }
    const std::string target = rename_faults::Full(toDir, to);
    if (rename_faults::Fails(rename_faults::Full(fromDir, from), target)) {
        errno = EPERM;
        return -1;
    }
    const int renamed = static_cast<int>(::syscall(SYS_renameat2, fromDir, from, toDir, to, flags));
    if (renamed == 0 && rename_faults::after) rename_faults::after(target.c_str());
    return renamed;
}

extern "C" int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) noexcept {
    if (rename_faults::beforeLink) rename_faults::beforeLink(rename_faults::Full(toDir, to).c_str());
    const auto fault = rename_faults::unlinkable.find(rename_faults::Full(fromDir, from));
    if (fault != rename_faults::unlinkable.end()) {
        errno = fault->second;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_linkat, fromDir, from, toDir, to, flags));
}

extern "C" int fstatat(int dir, const char* path, struct stat* st, int flags) noexcept {
    if ((flags & AT_SYMLINK_NOFOLLOW) != 0) {
        ++rename_faults::lstats;
        if (!rename_faults::unseen.empty() && rename_faults::unseen.count(rename_faults::Full(dir, path)) > 0) {
            errno = EIO;
            return -1;
        }
    }
    return static_cast<int>(::syscall(SYS_newfstatat, dir, path, st, flags));
}

extern "C" int lstat(const char* path, struct stat* st) noexcept {
    return fstatat(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW);
}

extern "C" int flock(int fd, int op) noexcept {
    if ((op & LOCK_EX) != 0 && rename_faults::beforeLock) rename_faults::beforeLock();
    return static_cast<int>(::syscall(SYS_flock, fd, op));
}

extern "C" int mkdirat(int dir, const char* path, mode_t mode) noexcept {
    if (rename_faults::beforeMkdir) rename_faults::beforeMkdir(rename_faults::Full(dir, path).c_str());
    const int made = static_cast<int>(::syscall(SYS_mkdirat, dir, path, mode));
    if (made == 0 && rename_faults::afterMkdir) rename_faults::afterMkdir(rename_faults::Full(dir, path).c_str());
    return made;
}

extern "C" int mkdir(const char* path, mode_t mode) noexcept {
    return mkdirat(AT_FDCWD, path, mode);
}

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

// Every file and folder under dir (relative names; folders end in '/') with its content.
std::map<std::string, std::string> Tree(const std::string& dir) {
    std::map<std::string, std::string> tree;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string rel = std::filesystem::relative(e.path(), dir).string();
        if (e.is_directory()) {
            tree[rel + "/"] = "";
        } else {
            tree[rel] = test_support::readText(e.path().string());
        }
    }
    return tree;
}

platform_files::FolderFiles Bytes(const std::vector<std::pair<std::string, std::string>>& files) {
    platform_files::FolderFiles out;
    for (const auto& f : files) out.emplace_back(f.first, std::vector<uint8_t>(f.second.begin(), f.second.end()));
    return out;
}

// Where an error says the previous content of the file it names after tag ("could not put back
// PATH (") was left; empty when it says nothing of it.
std::string KeptIn(const std::string& error, const std::string& tag) {
    const size_t at = error.find(tag);
    const std::string keptIn = ", its previous content is in ";
    const size_t in = at == std::string::npos ? at : error.find(keptIn, at);
    if (in == std::string::npos) return std::string();
    const size_t end = error.find(';', in);
    return error.substr(in + keptIn.size(), end == std::string::npos ? end : end - in - keptIn.size());
}

// A rename into the folder that fails part way puts back every file replaced before it and removes
// every file and sub-folder added; the error names the file in the caller's folder. When putting
// back fails too, the error names each file and where its old content was left.
TEST(ReplaceFolder, AFailedRenamePutsTheFolderBack) {
    struct Case {
        const char* name;
        const char* blocked; // the file in out that cannot be replaced ("" none)
        int failFrom;        // every rename from this call on fails (0 none)
        bool noExchange;
        bool ok;
        const char* notPutBack; // a file whose old content cannot be put back ("" none)
    };
    const Case cases[] = {
        {"second old file blocked", "b", 0, false, false, ""},
        {"first file blocked", "a", 0, false, false, ""},
        {"last file, a new one, blocked", "e", 0, false, false, ""},
        {"second old file blocked, no exchange", "b", 0, true, false, ""},
        {"every rename fails after the first two", "", 3, false, false, "a"},
        {"every rename fails after the first, no exchange", "", 2, true, false, "a"},
        {"nothing blocked", "", 0, false, true, ""},
        {"nothing blocked, no exchange", "", 0, true, true, ""},
    };
    // Replaced: a, b; added: sub/d (in a new sub-folder), e; kept: other.
    const auto files = Bytes({{"a", "new a"}, {"sub/d", "new d"}, {"b", "new b"}, {"e", "new e"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        const std::string out = dir.file("out");
        ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
        for (const char* n : {"a", "b", "other"})
            ASSERT_TRUE(test_support::writeText(out + "/" + n, "old " + std::string(n)));
        const auto before = Tree(out);

        rename_faults::Reset();
        if (*c.blocked != '\0') rename_faults::blocked.insert(out + "/" + c.blocked);
        rename_faults::failFrom = c.failFrom;
        rename_faults::noExchange = c.noExchange;
        std::string error;
        const bool ok = platform_files::ReplaceFolder(out, files, error);
        rename_faults::Reset();

        ASSERT_EQ(ok, c.ok) << error;
        if (c.ok) {
            const std::map<std::string, std::string> expected = {{"a", "new a"}, {"b", "new b"},
                                                                 {"e", "new e"}, {"other", "old other"},
                                                                 {"sub/", ""},   {"sub/d", "new d"}};
            EXPECT_EQ(Tree(out), expected);
            EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"out"});
            continue;
        }
        if (*c.blocked != '\0') {
            EXPECT_NE(error.find("cannot write " + out + "/" + c.blocked + ": "), std::string::npos) << error;
        }
        if (*c.notPutBack == '\0') {
            EXPECT_EQ(Tree(out), before);
            EXPECT_EQ(error.find(".tmp"), std::string::npos) << error;
            // Nothing is left beside the folder.
            EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"out"});
            continue;
        }
        // The error names the file not put back and where its old content is; that content is there.
        const std::string kept = KeptIn(error, "could not put back " + out + "/" + c.notPutBack + " (");
        ASSERT_FALSE(kept.empty()) << error;
        EXPECT_EQ(test_support::readText(kept), "old " + std::string(c.notPutBack));
    }
}

// The two writers of several files, over the files named in folder out: a folder write into out,
// or a file set (with the file "gone" removed with it when it is there).
struct SetWriter {
    const char* name;
    bool folder;
};
const SetWriter kSetWriters[] = {{"folder", true}, {"file set", false}};

bool WriteSet(const SetWriter& w, const std::string& out, const std::vector<std::pair<std::string, std::string>>& files,
              std::string& error) {
    if (w.folder) return platform_files::ReplaceFolder(out, Bytes(files), error);
    platform_files::StagedFiles staged;
    for (const auto& f : files) {
        if (!staged.Add(out + "/" + f.first, f.second.data(), f.second.size(), error)) return false;
    }
    return staged.AddRemoval(out + "/gone", error) && staged.Commit(error);
}

// Where names cannot be exchanged, any number of files is replaced: each old file steps aside
// under a name of its own found without a search (the looks made per file stay few), also beside
// staged files whose names begin as those do.
TEST(ReplaceFolder, ManyFilesReplacedWhereNamesCannotBeExchanged) {
    for (const SetWriter& w : kSetWriters) {
        const int count = w.folder ? 1000 : 300;
        SCOPED_TRACE(std::string(w.name) + ", " + std::to_string(count) + " files");
        test_support::TempDir dir;
        const std::string out = dir.file("out");
        ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
        std::vector<std::pair<std::string, std::string>> files;
        for (const char* name : {"~old", "~old1", "~old~2"}) files.emplace_back(name, std::string("new ") + name);
        for (int i = 0; i < count; ++i)
            files.emplace_back("o" + std::to_string(i) + ".f32", "new " + std::to_string(i));
        std::map<std::string, std::string> expected;
        for (const auto& f : files) {
            ASSERT_TRUE(test_support::writeText(out + "/" + f.first, "old"));
            expected[f.first] = f.second;
        }
        rename_faults::Reset();
        rename_faults::noExchange = true;
        rename_faults::lstats = 0;
        std::string error;
        const bool ok = WriteSet(w, out, files, error);
        const long looks = rename_faults::lstats;
        rename_faults::Reset();
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(Tree(out), expected);
        EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"out"});
        EXPECT_LE(looks, 8L * static_cast<long>(files.size()));
    }
}

// A failed write whose undo cannot look at a target it replaced (the link to a network file system
// gone) names that file and where its previous content is; the content is there.
TEST(ReplaceFolder, AFileThatCannotBeLookedAtWhenPutBackIsTold) {
    for (const SetWriter& w : kSetWriters) {
        for (const bool noExchange : {false, true}) {
            SCOPED_TRACE(std::string(w.name) + (noExchange ? ", no exchange" : ""));
            test_support::TempDir dir;
            const std::string out = dir.file("out");
            ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
            for (const char* n : {"a.f32", "b.f32", "c.f32"})
                ASSERT_TRUE(test_support::writeText(out + "/" + n, "old " + std::string(n)));
            rename_faults::Reset();
            rename_faults::noExchange = noExchange;
            rename_faults::blocked.insert(out + "/b.f32");
            rename_faults::before = [&](const char* to) {
                // a.f32 is in place: from now on it cannot be looked at
                if (std::string(to) == out + "/b.f32") rename_faults::unseen.insert(out + "/a.f32");
            };
            std::string error;
            const bool ok = WriteSet(w, out, {{"a.f32", "new a"}, {"b.f32", "new b"}, {"c.f32", "new c"}}, error);
            rename_faults::Reset();
            ASSERT_FALSE(ok);
            const std::string kept = KeptIn(error, "could not put back " + out + "/a.f32 (" + std::strerror(EIO) + ")");
            ASSERT_FALSE(kept.empty()) << error;
            EXPECT_EQ(test_support::readText(kept), "old a.f32");
            EXPECT_EQ(test_support::readText(out + "/b.f32"), "old b.f32");
        }
    }
}

// Where names cannot be exchanged, an old file kept aside never takes a name an output takes, however
// the file system folds case or however long the outputs' names are: on a real exfat file system
// (names fold case, no links), and where exchange alone is refused.
TEST(ReplaceFolder, OldFilesKeptAsideTakeNoOutputsName) {
    const std::vector<std::string> names = {"x", "~OLD0", "~Old1", "~OLD~1", "~old" + std::string(251, '~')};
    for (const bool exfat : {false, true}) {
        test_support::TempDir dir;
        std::unique_ptr<test_support::ExfatMount> mount;
        std::string root = dir.path();
        if (exfat) {
            mount.reset(new test_support::ExfatMount(dir));
            if (mount->path().empty()) {
                std::printf("left out: %s\n", mount->reason().c_str());
                continue;
            }
            root = mount->path();
        }
        for (const SetWriter& w : kSetWriters) {
            SCOPED_TRACE(std::string(w.name) + (exfat ? ", exfat" : ", no exchange"));
            const std::string out = root + "/" + w.name;
            ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
            std::vector<std::pair<std::string, std::string>> files;
            std::map<std::string, std::string> expected;
            for (const std::string& name : names) {
                ASSERT_TRUE(test_support::writeText(out + "/" + name, "old " + name));
                files.emplace_back(name, "new " + name);
                expected[name] = "new " + name;
            }
            rename_faults::Reset();
            rename_faults::noExchange = !exfat;
            std::string error;
            const bool ok = WriteSet(w, out, files, error);
            rename_faults::Reset();
            EXPECT_TRUE(ok) << error;
            EXPECT_EQ(Tree(out), expected);
        }
        EXPECT_EQ(Names(root), (std::vector<std::string>{"file set", "folder"}));
    }
}

// Where names cannot be exchanged, an old file that cannot be linked aside is renamed aside only
// where the file system takes no links; any other failure of the link refuses the write and every
// file stays as it was.
TEST(ReplaceFolder, ALinkAsideThatFailsRefusesTheWriteUnlessLinksAreRefused) {
    struct Case {
        int linkError;
        bool noNoReplace; // the rename aside cannot refuse to replace: a look first
        bool ok;
    };
    const Case cases[] = {
        {EEXIST, false, false}, {EIO, false, false}, {ENOSPC, true, false},
        {EPERM, false, true},   {EPERM, true, true}, {EMLINK, false, true},
    };
    for (const SetWriter& w : kSetWriters) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(w.name) + ", " + std::strerror(c.linkError) +
                         (c.noNoReplace ? ", look first" : ""));
            test_support::TempDir dir;
            const std::string out = dir.file("out");
            ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
            for (const char* n : {"a", "b", "c"})
                ASSERT_TRUE(test_support::writeText(out + "/" + n, "old " + std::string(n)));
            const auto before = Tree(out);
            rename_faults::Reset();
            rename_faults::noExchange = true;
            rename_faults::noNoReplace = c.noNoReplace;
            rename_faults::unlinkable[out + "/b"] = c.linkError;
            std::string error;
            const bool ok = WriteSet(w, out, {{"a", "new a"}, {"b", "new b"}, {"c", "new c"}}, error);
            rename_faults::Reset();
            ASSERT_EQ(ok, c.ok) << error;
            if (c.ok) {
                EXPECT_EQ(Tree(out),
                          (std::map<std::string, std::string>{{"a", "new a"}, {"b", "new b"}, {"c", "new c"}}));
            } else {
                EXPECT_NE(error.find("cannot write " + out + "/b: " + std::strerror(c.linkError)), std::string::npos)
                    << error;
                EXPECT_EQ(Tree(out), before);
            }
            EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"out"});
        }
    }
}

// A folder renamed away between a writer's moves: the moves, or their undo, finish in the folder the
// writer locked, under its new name, and the error names the paths there.
TEST(ReplaceFolder, AFolderRenamedBetweenTheMovesIsFinishedWhereItWasLocked) {
    for (const SetWriter& w : kSetWriters) {
        for (const bool noExchange : {false, true}) {
            for (const bool fail : {false, true}) {
                SCOPED_TRACE(std::string(w.name) + (noExchange ? ", no exchange" : "") + (fail ? ", c blocked" : ""));
                test_support::TempDir dir;
                const std::string out = dir.file("d"), moved = dir.file("d.old");
                ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
                for (const char* n : {"a.f32", "b.f32", "c.f32"})
                    ASSERT_TRUE(test_support::writeText(out + "/" + n, "old " + std::string(n)));
                const auto before = Tree(out);
                rename_faults::Reset();
                rename_faults::noExchange = noExchange;
                if (fail) rename_faults::blocked.insert(moved + "/c.f32");
                bool renamed = false;
                rename_faults::before = [&](const char* to) {
                    if (renamed || std::string(to) != out + "/b.f32") return;
                    renamed = true;
                    ASSERT_EQ(::syscall(SYS_renameat2, AT_FDCWD, out.c_str(), AT_FDCWD, moved.c_str(), 0u), 0);
                };
                std::string error;
                const bool ok = WriteSet(w, out, {{"a.f32", "new a"}, {"b.f32", "new b"}, {"c.f32", "new c"}}, error);
                rename_faults::Reset();
                ASSERT_TRUE(renamed);
                EXPECT_EQ(ok, !fail) << error;
                EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"d.old"});
                if (fail) {
                    EXPECT_EQ(Tree(moved), before);
                    EXPECT_NE(error.find("cannot write " + moved + "/c.f32: "), std::string::npos) << error;
                } else {
                    EXPECT_EQ(Tree(moved), (std::map<std::string, std::string>{
                                               {"a.f32", "new a"}, {"b.f32", "new b"}, {"c.f32", "new c"}}));
                }
            }
        }
    }
}

// A run's fresh folder renamed away and a link to another folder put at its name, while the run
// waits for its lock or between two moves: the run reaches what it made through descriptors opened
// on it, so nothing in the other folder is read, moved or removed, and the output ends all new.
// Where no descriptor is to spare for it, the run fails, all old, and leaves nothing beside.
TEST(ReplaceFolder, AFreshFolderSwappedForALinkLeavesTheFolderItLeadsToAlone) {
    struct Case {
        const char* name;
        bool beforeLock; // else just before the second move
        bool noExchange;
        bool tight; // no descriptor to spare for the fresh folder
    };
    const Case cases[] = {
        {"before the lock", true, false, false},
        {"between two moves", false, false, false},
        {"between two moves, no exchange", false, true, false},
        {"before the lock, no descriptor to spare", true, false, true},
    };
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a.f32", "new a"}, {"b.f32", "new b"}, {"c.f32", "new c"}};
    for (const SetWriter& w : kSetWriters) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(w.name) + ", " + c.name);
            test_support::TempDir dir;
            const std::string out = dir.file("out"), other = dir.file("other");
            ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
            ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
            for (const char* n : {"a.f32", "b.f32", "c.f32"})
                ASSERT_TRUE(test_support::writeText(out + "/" + n, "old " + std::string(n)));
            for (const char* n : {"a.f32", "b.f32", "c.f32", "gone"})
                ASSERT_TRUE(test_support::writeText(other + "/" + n, "theirs"));
            const auto theirs = Tree(other);
            // The fresh folder, seen as it is made (nothing is listed: no descriptor may be to spare).
            std::string fresh;
            bool swapped = false;
            const auto swap = [&] {
                if (swapped || fresh.empty()) return;
                swapped = true;
                ASSERT_EQ(::syscall(SYS_renameat2, AT_FDCWD, fresh.c_str(), AT_FDCWD, (out + "/away").c_str(), 0u), 0);
                ASSERT_EQ(::symlink(other.c_str(), fresh.c_str()), 0);
            };
            rename_faults::Reset();
            rename_faults::noExchange = c.noExchange;
            rename_faults::beforeMkdir = [&](const char* path) {
                if (fresh.empty() && std::string(path).find(".tmp", out.size()) != std::string::npos) fresh = path;
            };
            if (c.beforeLock) {
                rename_faults::beforeLock = swap;
            } else {
                rename_faults::before = [&](const char* to) {
                    if (std::string(to) == out + "/b.f32") swap();
                };
            }
            bool ok = false;
            std::string error;
            if (c.tight) {
                const int status = test_support::inChildWithOneDescriptorToSpare([&] {
                    const bool done = WriteSet(w, out, files, error);
                    if (!done) std::fprintf(stderr, "%s\n", error.c_str());
                    return done ? 0 : error.find("too many open files") != std::string::npos ? 3 : 4;
                });
                ASSERT_EQ(status, 3);
                EXPECT_EQ(Names(out), (std::vector<std::string>{"a.f32", "b.f32", "c.f32"}));
            } else {
                ok = WriteSet(w, out, files, error);
            }
            rename_faults::Reset();
            EXPECT_EQ(Tree(other), theirs);
            if (!c.tight) {
                ASSERT_TRUE(swapped);
                struct stat st {};
                ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
                EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link put there is left as it is";
            }
            for (const auto& f : files)
                EXPECT_EQ(test_support::readText(out + "/" + f.first), c.tight ? "old " + f.first : f.second);
            if (!c.tight) {
                EXPECT_TRUE(ok) << error;
                EXPECT_EQ(Names(out).size(), 4u) << "the fresh folder, moved away, is removed where it is";
            }
        }
    }
}

// What a run makes (its fresh folder, the folders in it, a folder it makes in the output, the folder
// for old files) moved away at each step of the run and a link to another folder, a folder or a
// file put at its name: the run goes on through the descriptors it holds, or fails, all old. The
// other folder and what was put in the output folder are never written, moved or removed, and no
// output is a link or another's file.
struct HostileWrite {
    const char* name;
    bool set;       // a file set, else a folder write
    bool newFolder; // into a folder that does not exist yet
    bool subThere;  // bands1/ stands in the output already
};
const HostileWrite kHostileWrites[] = {
    {"a folder write, a new sub-folder", false, false, false},
    {"a folder write, its sub-folder there", false, false, true},
    {"a new output folder", false, true, false},
    {"a file set", true, false, false},
};

std::string ParentFolderOf(const std::string& path) {
    return path.substr(0, path.find_last_of('/'));
}

void CheckSwapsAtEachStep(const std::string& root, bool links, bool noNoReplace) {
    const std::vector<std::pair<std::string, std::string>> folderFiles = {
        {"bands1/rec.json", "new rec"}, {"bands1/dict.txt", "new dict"}, {"top.json", "new top"}};
    const std::vector<std::pair<std::string, std::string>> setFiles = {{"top.json", "new top"}, {"a.f32", "new a"}};
    const char* const kTheirs[] = {"rec.json", "dict.txt", "top.json", "a.f32"};
    enum Plant { kLink, kFolder, kFile };
    int runs = 0;
    for (const HostileWrite& w : kHostileWrites) {
        for (const Plant plant : {kLink, kFolder, kFile}) {
            if (plant == kLink && !links) continue;
            bool more = true;
            for (int step = 1; more; ++step) {
                SCOPED_TRACE(std::string(w.name) + ", " +
                             (plant == kLink     ? "a link"
                              : plant == kFolder ? "a folder"
                                                 : "a file") +
                             " put at what was made before event " + std::to_string(step));
                const std::string base = root + "/run" + std::to_string(++runs);
                const std::string oc = base + "/oc", outside = base + "/outside", held = base + "/held";
                for (const std::string& d : {base, oc, outside, held}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
                for (const char* n : kTheirs) ASSERT_TRUE(test_support::writeText(outside + "/" + n, "USER"));
                ASSERT_TRUE(test_support::writeText(oc + "/top.json", "old top"));
                if (w.subThere) {
                    ASSERT_EQ(::mkdir((oc + "/bands1").c_str(), 0755), 0);
                    ASSERT_TRUE(test_support::writeText(oc + "/bands1/rec.json", "old rec"));
                }
                const std::string out = w.newFolder ? oc + "/new" : oc;
                const auto theirs = Tree(outside);
                const auto before = Tree(oc);

                int events = 0;
                std::vector<std::string> made;
                std::string planted;
                const auto event = [&] {
                    if (++events != step || !planted.empty()) return;
                    for (size_t k = made.size(); k-- > 0 && planted.empty();) {
                        struct stat st {};
                        if (::lstat(made[k].c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
                        const std::string away = held + "/" + std::to_string(k);
                        ASSERT_EQ(::syscall(SYS_renameat2, AT_FDCWD, made[k].c_str(), AT_FDCWD, away.c_str(), 0u), 0);
                        planted = made[k];
                        if (plant == kLink) {
                            ASSERT_EQ(::symlink(outside.c_str(), planted.c_str()), 0);
                        } else if (plant == kFolder) {
                            ASSERT_EQ(::syscall(SYS_mkdirat, AT_FDCWD, planted.c_str(), 0755), 0);
                            for (const char* n : kTheirs)
                                ASSERT_TRUE(test_support::writeText(planted + "/" + n, "PUT"));
                        } else {
                            ASSERT_TRUE(test_support::writeText(planted, "PUT"));
                        }
                    }
                };
                rename_faults::Reset();
                rename_faults::noNoReplace = noNoReplace;
                rename_faults::noExchange = noNoReplace;
                rename_faults::afterMkdir = [&](const char* path) {
                    made.push_back(path);
                    event();
                };
                rename_faults::beforeMkdir = [&](const char*) { event(); };
                rename_faults::before = [&](const char*) {
                    // A file made in the output under a fresh name to be moved into the run's own
                    // folder (where the file system makes no unnamed file) counts as made too.
                    const std::string& from = rename_faults::lastFrom;
                    if (from.find(".tmp", from.find_last_of('/')) != std::string::npos &&
                        ParentFolderOf(from).find(".tmp") == std::string::npos && (made.empty() || from != made.back()))
                        made.push_back(from);
                    event();
                };
                rename_faults::beforeLink = [&](const char*) { event(); };
                rename_faults::beforeLock = [&] { event(); };
                std::string error;
                bool ok = false;
                if (w.set) {
                    platform_files::StagedFiles staged;
                    ok = true;
                    for (const auto& f : setFiles)
                        ok = ok && staged.Add(out + "/" + f.first, f.second.data(), f.second.size(), error);
                    ok = ok && staged.AddRemoval(out + "/gone", error) && staged.Commit(error);
                } else {
                    ok = platform_files::ReplaceFolder(out, Bytes(folderFiles), error);
                }
                rename_faults::Reset();
                more = events >= step;
                if (::testing::Test::HasFatalFailure()) return;
                EXPECT_EQ(Tree(outside), theirs);
                // What was put at a name the run made is left as it was, in the run's own folder too:
                // where it was put, or, put at a new output folder's fresh folder just before that
                // went into place, at the output's name (the run takes nothing out of a name it did
                // not look at just then). A folder put at a new output folder's name is written into,
                // as any folder there.
                std::string where = planted;
                struct stat st {};
                if (!ok && w.newFolder && ParentFolderOf(planted) == oc && ::lstat(planted.c_str(), &st) != 0)
                    where = out;
                if (!planted.empty() && planted != out) {
                    ASSERT_EQ(::lstat(where.c_str(), &st), 0) << where;
                    EXPECT_EQ(S_ISLNK(st.st_mode), plant == kLink);
                    if (plant == kFolder) {
                        for (const char* n : kTheirs) EXPECT_EQ(test_support::readText(where + "/" + n), "PUT");
                    } else if (plant == kFile) {
                        EXPECT_EQ(test_support::readText(where), "PUT");
                    }
                }
                const auto& files = w.set ? setFiles : folderFiles;
                if (ok) {
                    for (const auto& f : files) {
                        struct stat st {};
                        ASSERT_EQ(::lstat((out + "/" + f.first).c_str(), &st), 0) << f.first;
                        EXPECT_TRUE(S_ISREG(st.st_mode)) << f.first;
                        EXPECT_EQ(test_support::readText(out + "/" + f.first), f.second);
                    }
                } else {
                    EXPECT_FALSE(error.empty());
                    EXPECT_EQ(test_support::readText(oc + "/top.json"), "old top");
                    if (w.subThere) {
                        EXPECT_EQ(test_support::readText(oc + "/bands1/rec.json"), "old rec");
                    }
                    if (w.newFolder && where != out) {
                        EXPECT_FALSE(std::filesystem::exists(out)) << error;
                    }
                    if (w.set) {
                        EXPECT_FALSE(std::filesystem::exists(oc + "/a.f32"));
                    }
                }
                // Nothing of the run's stays in the output folder but its outputs: a fresh folder
                // left holds only what was put in it.
                for (const std::string& n : Names(oc)) {
                    if (oc + "/" + n == where) continue;
                    const std::string inside = oc + "/" + n + "/";
                    if (n.find(".tmp") != std::string::npos && where.compare(0, inside.size(), inside) == 0) {
                        const std::string rest = where.substr(inside.size());
                        EXPECT_EQ(Names(oc + "/" + n), std::vector<std::string>{rest.substr(0, rest.find('/'))});
                        continue;
                    }
                    EXPECT_TRUE(before.count(n) > 0 || before.count(n + "/") > 0 || n == "bands1" || n == "a.f32" ||
                                (w.newFolder && n == "new"))
                        << n;
                }
            }
        }
    }
}

TEST(ReplaceFolder, WhatTheRunMakesSwappedAtEachStepIsNeverFollowed) {
    for (const bool noNoReplace : {false, true}) {
        SCOPED_TRACE(noNoReplace ? "no renames that refuse to replace" : "renames as the kernel makes them");
        test_support::TempDir dir;
        CheckSwapsAtEachStep(dir.path(), true, noNoReplace);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// The same on a real exfat file system (FUSE: no links, no renames that refuse to replace).
TEST(ReplaceFolder, WhatTheRunMakesSwappedAtEachStepOnExfat) {
    test_support::TempDir dir;
    test_support::ExfatMount mount(dir);
    if (mount.path().empty()) GTEST_SKIP() << mount.reason();
    CheckSwapsAtEachStep(mount.path(), false, false);
}

// A new output folder is made open to no one but the run's user while it is written, so that no one
// else can put anything in it, and takes the mode a plain mkdir beside it gives as it goes into
// place.
TEST(ReplaceFolder, ANewFolderIsClosedToOthersUntilItGoesIntoPlace) {
    test_support::TempDir dir;
    const std::string out = dir.file("new"), plain = dir.file("plain");
    ASSERT_EQ(::mkdir(plain.c_str(), 0777), 0);
    struct stat expected {};
    ASSERT_EQ(::stat(plain.c_str(), &expected), 0);
    std::string fresh;
    std::vector<mode_t> seen; // the fresh folder's mode before each step in it
    rename_faults::Reset();
    rename_faults::afterMkdir = [&](const char* path) {
        if (fresh.empty()) fresh = path;
    };
    const auto look = [&](const char*) {
        struct stat st {};
        if (!fresh.empty() && ::lstat(fresh.c_str(), &st) == 0) seen.push_back(st.st_mode & 07777);
    };
    rename_faults::beforeMkdir = look;
    rename_faults::beforeLink = look;
    std::string error;
    const bool ok = platform_files::ReplaceFolder(out, Bytes({{"sub/a", "a"}, {"b", "b"}}), error);
    rename_faults::Reset();
    ASSERT_TRUE(ok) << error;
    ASSERT_FALSE(seen.empty());
    for (const mode_t mode : seen) EXPECT_EQ(mode, 0700u);
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, expected.st_mode & 07777);
}

// The fresh file of a write renamed away and a link or a file put at its name before the commit:
// the commit fails and the target keeps its content; a discard leaves what stands there. The other
// file is untouched either way, and the fresh file is removed where it went.
TEST(ReplaceFile, AFreshFileSwappedAtItsNameIsNeverPutInPlaceNorRemoved) {
    for (const bool commit : {true, false}) {
        for (const bool link : {true, false}) {
            SCOPED_TRACE(std::string(commit ? "commit" : "discard") + (link ? ", a link" : ", a file"));
            test_support::TempDir dir;
            const std::string out = dir.file("x"), other = dir.file("other");
            ASSERT_TRUE(test_support::writeText(out, "old"));
            ASSERT_TRUE(test_support::writeText(other, "theirs"));
            platform_files::FreshFile fresh;
            std::string error;
            ASSERT_TRUE(fresh.Open(out, error)) << error;
            ASSERT_EQ(::write(fresh.fd(), "new", 3), 3);
            std::string temp;
            for (const std::string& n : Names(dir.path())) {
                if (n.find(".tmp") != std::string::npos) temp = dir.file(n);
            }
            ASSERT_FALSE(temp.empty());
            ASSERT_EQ(::syscall(SYS_renameat2, AT_FDCWD, temp.c_str(), AT_FDCWD, dir.file("away").c_str(), 0u), 0);
            if (link) {
                ASSERT_EQ(::symlink(other.c_str(), temp.c_str()), 0);
            } else {
                ASSERT_TRUE(test_support::writeText(temp, "put there"));
            }
            if (commit) {
                EXPECT_FALSE(fresh.Commit(error));
                EXPECT_NE(error.find("was moved away or replaced meanwhile"), std::string::npos) << error;
            } else {
                fresh.Discard();
            }
            EXPECT_EQ(test_support::readText(out), "old");
            EXPECT_EQ(test_support::readText(other), "theirs");
            struct stat st {};
            ASSERT_EQ(::lstat(temp.c_str(), &st), 0);
            EXPECT_EQ(S_ISLNK(st.st_mode), link);
            if (!link) {
                EXPECT_EQ(test_support::readText(temp), "put there");
            }
            EXPECT_EQ(Names(dir.path()).size(), 3u) << "the fresh file, moved away, is removed where it is";
        }
    }
}

// A link made at a new folder's name while the run writes (to another folder holding a file of the
// same name) is refused, and nothing in that folder is touched; a link that stood there from the
// start is followed.
TEST(ReplaceFolder, ALinkMadeAtANewFoldersNameMeanwhileIsRefused) {
    struct Case {
        const char* name;
        bool fromTheStart;
        bool noNoReplace; // the folder's rename into place cannot refuse to replace: a folder made first
        bool dangling;    // the link leads nowhere
    };
    const Case cases[] = {
        {"made before the rename into place", false, false, false},
        {"made before the folder that holds the name", false, true, false},
        {"there from the start", true, false, false},
        {"leading nowhere from the start", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        const std::string out = dir.file("out"), other = dir.file("other");
        ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
        ASSERT_TRUE(test_support::writeText(other + "/a.f32", "theirs"));
        if (c.fromTheStart) {
            ASSERT_EQ(::symlink(c.dangling ? dir.file("gone").c_str() : other.c_str(), out.c_str()), 0);
        }
        rename_faults::Reset();
        rename_faults::noNoReplace = c.noNoReplace;
        const auto plant = [&](const char* path) {
            if (std::string(path) == out && ::access(out.c_str(), F_OK) != 0) {
                ASSERT_EQ(::symlink(other.c_str(), out.c_str()), 0);
            }
        };
        (c.noNoReplace ? rename_faults::beforeMkdir : rename_faults::before) = plant;
        std::string error;
        const bool ok = platform_files::ReplaceFolder(out, Bytes({{"a.f32", "new a"}, {"b.f32", "new b"}}), error);
        rename_faults::Reset();
        struct stat st {};
        ASSERT_EQ(::lstat(out.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"other", "out"}));
        if (c.dangling) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, "cannot create " + out + ": a link that leads to no folder stands at its name");
            EXPECT_EQ(Tree(other), (std::map<std::string, std::string>{{"a.f32", "theirs"}}));
        } else if (c.fromTheStart) {
            EXPECT_TRUE(ok) << error;
            EXPECT_EQ(Tree(other), (std::map<std::string, std::string>{{"a.f32", "new a"}, {"b.f32", "new b"}}));
        } else {
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find("cannot write into " + out + ": a link was made at its name"), std::string::npos)
                << error;
            EXPECT_EQ(Tree(other), (std::map<std::string, std::string>{{"a.f32", "theirs"}}));
        }
    }
}

// A dangling link at a file's name is an entry like any file: a failed run puts it back, a run that
// succeeds replaces it. A dangling link where a sub-folder should be is refused up front.
TEST(ReplaceFolder, ADanglingLinkIsPutBack) {
    struct Case {
        const char* name;
        bool blockB;
        bool noExchange;
    };
    const Case cases[] = {
        {"b blocked", true, false},
        {"b blocked, no exchange", true, true},
        {"nothing blocked", false, false},
        {"nothing blocked, no exchange", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        const std::string out = dir.file("out"), target = dir.file("gone/target");
        ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
        ASSERT_EQ(::symlink(target.c_str(), (out + "/a.f32").c_str()), 0);
        ASSERT_TRUE(test_support::writeText(out + "/b.f32", "old b"));
        rename_faults::Reset();
        if (c.blockB) rename_faults::blocked.insert(out + "/b.f32");
        rename_faults::noExchange = c.noExchange;
        std::string error;
        const bool ok = platform_files::ReplaceFolder(out, Bytes({{"a.f32", "new a"}, {"b.f32", "new b"}}), error);
        rename_faults::Reset();
        EXPECT_EQ(ok, !c.blockB) << error;
        EXPECT_EQ(test_support::readText(out + "/b.f32"), c.blockB ? "old b" : "new b");
        struct stat st {};
        ASSERT_EQ(::lstat((out + "/a.f32").c_str(), &st), 0);
        if (c.blockB) {
            EXPECT_NE(error.find("cannot write " + out + "/b.f32: "), std::string::npos) << error;
            ASSERT_TRUE(S_ISLNK(st.st_mode));
            char link[4096] = {};
            ASSERT_GT(::readlink((out + "/a.f32").c_str(), link, sizeof(link) - 1), 0);
            EXPECT_EQ(std::string(link), target);
        } else {
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(test_support::readText(out + "/a.f32"), "new a");
        }
        EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"out"});
    }
    test_support::TempDir dir;
    const std::string out = dir.file("out");
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(dir.file("gone").c_str(), (out + "/sub").c_str()), 0);
    std::string error;
    EXPECT_FALSE(platform_files::ReplaceFolder(out, Bytes({{"a", "new a"}, {"sub/d", "new d"}}), error));
    EXPECT_NE(error.find(out + "/sub exists and is not a folder"), std::string::npos) << error;
    EXPECT_EQ(Names(out), std::vector<std::string>{"sub"});
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"out"});
}

// Two writers of one folder, the first failing part way through its renames while the second runs:
// the second reports success and its whole set is in the folder; the first one's undo touches none
// of it. The first writer waits at its failing rename until the second is done, or half a second.
TEST(ReplaceFolder, AFailingWriterLeavesAnotherWritersFiles) {
    for (const bool oldFiles : {true, false}) {
        SCOPED_TRACE(oldFiles ? "old files in the folder" : "an empty folder");
        test_support::TempDir dir;
        const std::string out = dir.file("out");
        ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
        if (oldFiles) {
            for (const char* n : {"a.f32", "b.f32", "c.f32"})
                ASSERT_TRUE(test_support::writeText(out + "/" + n, "old " + std::string(n)));
        }
        ASSERT_TRUE(test_support::writeText(out + "/other", "kept"));
        std::mutex m;
        std::condition_variable cv;
        bool firstStuck = false, secondDone = false;
        rename_faults::Reset();
        rename_faults::allThreads = false;
        rename_faults::blocked.insert(out + "/c.f32");
        rename_faults::before = [&](const char* to) {
            if (to != out + "/c.f32") return;
            std::unique_lock<std::mutex> lock(m);
            firstStuck = true;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return secondDone; });
        };
        std::string errorFirst, errorSecond;
        bool okFirst = true, okSecond = false;
        std::thread first([&] {
            rename_faults::mine = true;
            okFirst = platform_files::ReplaceFolder(
                out, Bytes({{"a.f32", "first a"}, {"b.f32", "first b"}, {"c.f32", "first c"}}), errorFirst);
        });
        {
            std::unique_lock<std::mutex> lock(m);
            const bool stuck = cv.wait_for(lock, std::chrono::seconds(60), [&] { return firstStuck; });
            EXPECT_TRUE(stuck);
        }
        std::thread second([&] {
            okSecond = platform_files::ReplaceFolder(
                out, Bytes({{"a.f32", "second a"}, {"b.f32", "second b"}, {"c.f32", "second c"}}), errorSecond);
            std::lock_guard<std::mutex> lock(m);
            secondDone = true;
            cv.notify_all();
        });
        second.join();
        first.join();
        rename_faults::Reset();
        EXPECT_FALSE(okFirst);
        EXPECT_NE(errorFirst.find("cannot write " + out + "/c.f32: "), std::string::npos) << errorFirst;
        ASSERT_TRUE(okSecond) << errorSecond;
        const std::map<std::string, std::string> expected = {
            {"a.f32", "second a"}, {"b.f32", "second b"}, {"c.f32", "second c"}, {"other", "kept"}};
        EXPECT_EQ(Tree(out), expected);
        EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"out"});
    }
}

// A folder that another writer makes between the look and the rename into place receives the
// files as any existing folder does; that writer's files stay.
TEST(ReplaceFolder, AFolderMadeMeanwhileReceivesTheFiles) {
    test_support::TempDir dir;
    const std::string out = dir.file("out");
    rename_faults::Reset();
    rename_faults::before = [&](const char* to) {
        if (to != out || ::mkdir(out.c_str(), 0755) != 0) return;
        test_support::writeText(out + "/a", "other a");
        test_support::writeText(out + "/x", "other x");
    };
    std::string error;
    const bool ok = platform_files::ReplaceFolder(out, Bytes({{"a", "new a"}, {"sub/b", "new b"}}), error);
    rename_faults::Reset();
    ASSERT_TRUE(ok) << error;
    const std::map<std::string, std::string> expected = {
        {"a", "new a"}, {"sub/", ""}, {"sub/b", "new b"}, {"x", "other x"}};
    EXPECT_EQ(Tree(out), expected);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"out"});
}

// An empty folder that another process makes between the build and the rename into place (its own
// mode and default ACL) is never replaced: it keeps its inode, mode and ACL, and receives the files.
TEST(ReplaceFolder, AnEmptyFolderMadeMeanwhileIsNotReplaced) {
    // A default ACL: owner rwx, group r-x, others nothing (the kernel's little-endian form).
    const uint8_t acl[] = {2, 0, 0,    0,    0x01, 0,    7,    0, 0xff, 0xff, 0xff, 0xff, 0x04, 0,
                           5, 0, 0xff, 0xff, 0xff, 0xff, 0x20, 0, 0,    0,    0xff, 0xff, 0xff, 0xff};
    const char* kDefault = "system.posix_acl_default";
    // The folder appears just before the rename into place or, where the file system cannot
    // rename without replacing, just before the writer's own folder would take the name.
    for (const bool noReplace : {true, false}) {
        SCOPED_TRACE(noReplace ? "renamed without replacing" : "no rename without replacing");
        test_support::TempDir dir;
        const std::string out = dir.file("out");
        bool withAcl = false;
        struct stat made {};
        const auto makeOut = [&](const char* at) {
            if (at != out || made.st_ino != 0 || ::syscall(SYS_mkdirat, AT_FDCWD, at, 0700) != 0) return;
            ::chmod(out.c_str(), 0700);
            withAcl = ::setxattr(out.c_str(), kDefault, acl, sizeof acl, 0) == 0;
            ::stat(out.c_str(), &made);
        };
        rename_faults::Reset();
        rename_faults::noNoReplace = !noReplace;
        (noReplace ? rename_faults::before : rename_faults::beforeMkdir) = makeOut;
        std::string error;
        const bool ok = platform_files::ReplaceFolder(out, Bytes({{"a", "new a"}, {"sub/b", "new b"}}), error);
        rename_faults::Reset();
        ASSERT_TRUE(ok) << error;
        ASSERT_NE(made.st_ino, 0u) << "the folder was not made meanwhile";
        struct stat now {};
        ASSERT_EQ(::stat(out.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, made.st_ino);
        EXPECT_EQ(now.st_mode & 07777, 0700u);
        if (withAcl) {
            std::vector<uint8_t> got(sizeof acl + 16);
            const ssize_t n = ::getxattr(out.c_str(), kDefault, got.data(), got.size());
            EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + std::max<ssize_t>(n, 0)),
                      std::vector<uint8_t>(acl, acl + sizeof acl));
        } else {
            std::printf("[ note ] no default ACL here: only the inode and mode are checked\n");
        }
        const std::map<std::string, std::string> expected = {{"a", "new a"}, {"sub/", ""}, {"sub/b", "new b"}};
        EXPECT_EQ(Tree(out), expected);
        EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"out"});
    }
}

// Where the file system cannot exchange two names, a writer killed at any step of its moves leaves
// every output's name in place, holding its old or its new content.
TEST(ReplaceFolder, AWriterKilledMidReplaceLeavesEveryName) {
    using Write = std::function<bool(const std::string& dir, std::string& error)>;
    const std::vector<std::string> names = {"a", "b", "c"};
    const std::pair<const char*, Write> writers[] = {
        {"a folder",
         [&](const std::string& d, std::string& e) {
             return platform_files::ReplaceFolder(d, Bytes({{"a", "new"}, {"b", "new"}, {"c", "new"}, {"d", "new"}}),
                                                  e);
         }},
        {"a set of files",
         [&](const std::string& d, std::string& e) {
             return platform_files::ReplaceFiles(
                 Bytes({{d + "/a", "new"}, {d + "/b", "new"}, {d + "/c", "new"}, {d + "/d", "new"}}), e);
         }},
    };
    for (const auto& w : writers) {
        bool finished = false;
        for (int step = 1; !finished && step < 40; ++step) {
            SCOPED_TRACE(std::string(w.first) + ", killed before rename " + std::to_string(step));
            test_support::TempDir dir;
            const std::string out = dir.file("out");
            ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
            for (const std::string& n : names) ASSERT_TRUE(test_support::writeText(out + "/" + n, "old"));
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                rename_faults::Reset();
                rename_faults::noExchange = true;
                int renames = 0;
                rename_faults::before = [&](const char*) {
                    if (++renames == step) ::_exit(9);
                };
                std::string error;
                ::_exit(w.second(out, error) ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            ASSERT_NE(WEXITSTATUS(status), 1);
            finished = WEXITSTATUS(status) == 0;
            for (const std::string& n : names) {
                const std::string content = test_support::readText(out + "/" + n);
                EXPECT_TRUE(content == "old" || content == "new") << n << " holds '" << content << "'";
            }
        }
        EXPECT_TRUE(finished) << w.first;
    }
}

// A reader that holds a shared lock on the folder while it reads the files sees them all from one
// write, whichever writes run meanwhile.
TEST(ReplaceFolder, AReaderUnderASharedLockSeesOneWrite) {
    test_support::TempDir dir;
    const std::string out = dir.file("out");
    const std::vector<std::string> names = {"a", "b", "c", "sub/d", "e"};
    auto version = [&](int v) {
        platform_files::FolderFiles files;
        for (const std::string& n : names)
            files.emplace_back(n, std::vector<uint8_t>(4096, static_cast<uint8_t>('0' + v)));
        return files;
    };
    std::string error;
    ASSERT_TRUE(platform_files::ReplaceFolder(out, version(0), error)) << error;
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        std::string e;
        for (int k = 1; k <= 40; ++k) EXPECT_TRUE(platform_files::ReplaceFolder(out, version(k % 10), e)) << e;
        writing = false;
    });
    int reads = 0, mixed = 0;
    do {
        const int fd = ::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_SH), 0);
        std::set<std::string> seen;
        for (const std::string& n : names) seen.insert(test_support::readText(out + "/" + n));
        ::close(fd);
        ++reads;
        mixed += seen.size() == 1 ? 0 : 1;
        ::usleep(200); // the writer's turn at the lock
    } while (writing);
    writer.join();
    EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
}

// Inside the fresh folder a file takes no longer name than its own: a name as long as the file
// system allows is written, into a new folder and into an existing one.
TEST(ReplaceFolder, LongestFileName) {
    test_support::TempDir dir;
    const long nameMax = ::pathconf(dir.path().c_str(), _PC_NAME_MAX);
    ASSERT_GT(nameMax, 8);
    const std::string longest = std::string(static_cast<size_t>(nameMax) - 4, 'n') + ".f32";
    std::string error;
    for (const char* content : {"one", "two"}) {
        ASSERT_TRUE(platform_files::ReplaceFolder(dir.file("out"), Bytes({{longest, content}, {"b", content}}), error))
            << error;
        EXPECT_EQ(test_support::readText(dir.file("out") + "/" + longest), content);
    }
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"out"});
    // One byte more is refused with the name inside the caller's folder.
    EXPECT_FALSE(platform_files::ReplaceFolder(dir.file("out"), Bytes({{"x" + longest, "three"}}), error));
    EXPECT_NE(error.find("cannot write " + dir.file("out") + "/x" + longest + ": "), std::string::npos) << error;
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"out"});
}

// Files at paths in two folders: a rename into place that fails part way puts back every file
// replaced before it and removes every file added; when putting back fails too, the error names
// where the old content was left, and that content is there. No fresh folder is left otherwise.
TEST(ReplaceFiles, AFailedRenamePutsEveryTargetBack) {
    struct Case {
        const char* name;
        const char* blocked; // the target that cannot be replaced ("" none)
        int failFrom;        // every rename from this call on fails (0 none)
        bool noExchange;
        bool ok;
        const char* notPutBack; // a target whose old content cannot be put back ("" none)
    };
    const Case cases[] = {
        {"nothing blocked", "", 0, false, true, ""},
        {"nothing blocked, no exchange", "", 0, true, true, ""},
        {"second file blocked", "b/two", 0, false, false, ""},
        {"second file blocked, no exchange", "b/two", 0, true, false, ""},
        {"first file blocked", "a/one", 0, false, false, ""},
        {"last file, a new one, blocked", "a/three", 0, false, false, ""},
        {"every rename fails after the first", "", 2, false, false, "a/one"},
        {"every rename fails after the first, no exchange", "", 2, true, false, "a/one"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        for (const char* folder : {"a", "b"}) ASSERT_EQ(::mkdir(dir.file(folder).c_str(), 0755), 0);
        ASSERT_TRUE(test_support::writeText(dir.file("a/one"), "old one"));
        ASSERT_TRUE(test_support::writeText(dir.file("b/two"), "old two"));
        const auto before = Tree(dir.path());
        // Replaced: a/one, b/two; added: a/three.
        const auto files =
            Bytes({{dir.file("a/one"), "new one"}, {dir.file("b/two"), "new two"}, {dir.file("a/three"), "new three"}});

        rename_faults::Reset();
        if (*c.blocked != '\0') rename_faults::blocked.insert(dir.file(c.blocked));
        rename_faults::failFrom = c.failFrom;
        rename_faults::noExchange = c.noExchange;
        std::string error;
        const bool ok = platform_files::ReplaceFiles(files, error);
        rename_faults::Reset();

        ASSERT_EQ(ok, c.ok) << error;
        if (c.ok) {
            const std::map<std::string, std::string> expected = {
                {"a/", ""}, {"a/one", "new one"}, {"a/three", "new three"}, {"b/", ""}, {"b/two", "new two"}};
            EXPECT_EQ(Tree(dir.path()), expected);
            continue;
        }
        if (*c.blocked != '\0') {
            EXPECT_NE(error.find("cannot write " + dir.file(c.blocked) + ": "), std::string::npos) << error;
        }
        if (*c.notPutBack == '\0') {
            EXPECT_EQ(Tree(dir.path()), before);
            EXPECT_EQ(error.find(".tmp"), std::string::npos) << error;
            continue;
        }
        const std::string kept = KeptIn(error, "could not put back " + dir.file(c.notPutBack) + " (");
        ASSERT_FALSE(kept.empty()) << error;
        EXPECT_EQ(test_support::readText(kept), "old one");
        // Only the fresh folder that keeps it stays; the other targets are as they were.
        EXPECT_EQ(test_support::readText(dir.file("b/two")), "old two");
        EXPECT_EQ(Names(dir.file("b")), std::vector<std::string>{"two"});
        EXPECT_EQ(Names(dir.file("a")).size(), 2u);
    }
}

// A target that is a folder, a device, in no folder, named twice or empty: refused, and nothing is
// written; a write that fails (a file size limit) or a set never committed leaves the targets as
// they were and nothing beside them.
TEST(ReplaceFiles, RefusedOrFailedWritesTouchNothing) {
    test_support::TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
    ASSERT_TRUE(test_support::writeText(dir.file("one"), "old one"));
    const std::string one = dir.file("one"), two = dir.file("two");
    const std::pair<const char*, std::string> refused[] = {
        {"a folder", dir.file("folder")},
        {"a device", "/dev/null"},
        {"no such folder", dir.file("no/such/two")},
        {"named twice", one},
        {"the same file by another name", dir.file("folder/../one")},
        {"empty", ""},
        {"a folder's name", dir.file("folder/")},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.first);
        std::string error;
        EXPECT_FALSE(platform_files::ReplaceFiles(Bytes({{one, "new one"}, {r.second, "new"}}), error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(test_support::readText(one), "old one");
        EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"folder", "one"}));
        EXPECT_TRUE(Names(dir.file("folder")).empty());
    }
    struct stat st {};
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4, 4};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string why;
        _exit(platform_files::ReplaceFiles(Bytes({{one, "new"}, {two, "a longer content"}}), why) ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    EXPECT_EQ(test_support::readText(one), "old one");
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"folder", "one"}));

    {
        platform_files::StagedFiles staged;
        std::string error;
        ASSERT_TRUE(staged.Add(one, std::string("new one"), error)) << error;
        ASSERT_TRUE(staged.Add(two, std::string("new two"), error)) << error;
        // Both staged in one fresh folder beside them.
        EXPECT_EQ(Names(dir.path()).size(), 3u);
    }
    EXPECT_EQ(test_support::readText(one), "old one");
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"folder", "one"}));

    // Committed, the files carry the usual permissions.
    std::string error;
    ASSERT_TRUE(platform_files::ReplaceFiles(Bytes({{one, "new one"}, {two, "new two"}}), error)) << error;
    EXPECT_EQ(test_support::readText(one), "new one");
    EXPECT_EQ(test_support::readText(two), "new two");
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"folder", "one", "two"}));
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ASSERT_EQ(::stat(two.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// A file removed with the set: gone once the set is committed, back in place when a later rename
// fails; a removal of a missing file is no error.
TEST(ReplaceFiles, ARemovalGoesWithTheSet) {
    test_support::TempDir dir;
    const std::string one = dir.file("one"), gone = dir.file("gone"), two = dir.file("two");
    for (const bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "a later rename fails" : "committed");
        ASSERT_TRUE(test_support::writeText(one, "old one"));
        ASSERT_TRUE(test_support::writeText(gone, "old gone"));
        rename_faults::Reset();
        if (fails) rename_faults::blocked.insert(two);
        platform_files::StagedFiles staged;
        std::string error;
        ASSERT_TRUE(staged.Add(one, std::string("new one"), error)) << error;
        ASSERT_TRUE(staged.AddRemoval(gone, error)) << error;
        ASSERT_TRUE(staged.AddRemoval(dir.file("missing"), error)) << error;
        EXPECT_FALSE(staged.AddRemoval(one, error));
        ASSERT_TRUE(staged.Add(two, std::string("new two"), error)) << error;
        EXPECT_EQ(staged.Commit(error), !fails) << error;
        rename_faults::Reset();
        if (fails) {
            EXPECT_EQ(test_support::readText(one), "old one");
            EXPECT_EQ(test_support::readText(gone), "old gone");
            EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"gone", "one"}));
        } else {
            EXPECT_EQ(test_support::readText(one), "new one");
            EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"one", "two"}));
        }
    }
}

// Where names are characters (exfat), names of 246 to 255 bytes of two-, three- and four-byte
// characters are written as cp writes them: a file set over an earlier file with a new one beside
// it, a single file, a new folder (the fresh names made from them are cut between two characters).
TEST(ReplaceFiles, LongNamesOfManyByteCharactersAreWrittenWhereNamesAreCharacters) {
    test_support::TempDir dir;
    test_support::ExfatMount mount(dir);
    if (mount.path().empty()) GTEST_SKIP() << mount.reason();
    struct Case {
        const char* one;   // the character the names repeat
        const char* other; // another of as many bytes
        size_t count;
    };
    const Case cases[] = {
        {"ä", "ö", 123}, {"ä", "ö", 127}, {"あ", "い", 82}, {"あ", "い", 85}, {"😀", "😁", 62}, {"😀", "😁", 63},
    };
    for (const Case& c : cases) {
        std::string name, folder;
        for (size_t k = 0; k < c.count; ++k) {
            name += c.one;
            folder += c.other;
        }
        const std::string added = c.other + name.substr(std::strlen(c.one));
        SCOPED_TRACE(std::to_string(name.size()) + " bytes of " + c.one);
        const std::string base = mount.path() + "/" + std::to_string(name.size()) + c.one;
        ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
        ASSERT_TRUE(test_support::writeText(base + "/" + name, "old"));
        std::string error;
        const auto bytes = [](const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); };
        EXPECT_TRUE(platform_files::ReplaceFiles(
            {{base + "/" + name, bytes("set")}, {base + "/" + added, bytes("added")}}, error))
            << error;
        EXPECT_TRUE(platform_files::ReplaceFile(base + "/" + added, std::string("single"), error)) << error;
        EXPECT_TRUE(platform_files::ReplaceFolder(base + "/" + folder, Bytes({{"x", "in the folder"}}), error))
            << error;
        EXPECT_EQ(Tree(base),
                  (std::map<std::string, std::string>{
                      {name, "set"}, {added, "single"}, {folder + "/", ""}, {folder + "/x", "in the folder"}}));
    }
}

// A long name cut short to stage it beside its target keeps each lead byte with its continuation
// bytes, whether the name is UTF-8 or not (a surrogate written as UTF-8, ED A0 80, is not): a file
// system that keeps names as characters refuses a name cut between them.
TEST(ReplaceFiles, AStagedNameIsNeverCutBetweenALeadByteAndItsContinuation) {
    for (const char* unit : {"\xED\xA0\x80", "\xE3\x81\x82"}) {
        for (const size_t count : {82u, 83u, 84u, 85u}) {
            SCOPED_TRACE(std::to_string(count) + " times " + (unit[1] == '\xA0' ? "a surrogate" : "a character"));
            test_support::TempDir dir;
            std::string name;
            for (size_t k = 0; k < count; ++k) name += unit;
            std::vector<std::string> made;
            rename_faults::Reset();
            rename_faults::afterMkdir = [&](const char* path) {
                const std::string made_path = path;
                if (made_path.size() > 10 && made_path.compare(made_path.size() - 10, 4, ".tmp") == 0)
                    made.push_back(made_path);
            };
            std::string error;
            const bool ok = platform_files::ReplaceFiles({{dir.file(name), {'x'}}}, error) &&
                            platform_files::ReplaceFolder(dir.file(name.substr(3) + "d"), Bytes({{"x", "y"}}), error);
            rename_faults::Reset();
            ASSERT_TRUE(ok) << error;
            ASSERT_EQ(made.size(), 2u);
            for (const std::string& path : made) {
                const std::string fresh = path.substr(path.find_last_of('/') + 1);
                const std::string stem = fresh.substr(0, fresh.size() - 10); // less ".tmpXXXXXX"
                EXPECT_LE(fresh.size(), 255u);
                EXPECT_EQ(stem.size() % 3, stem.back() == 'd' ? 1u : 0u) << fresh;
            }
        }
    }
}

// Where names fold case (exfat), two spellings of one name in a set are refused as named twice,
// whichever comes first, whether a file stands there or not, and for a removal too; nothing changes.
TEST(ReplaceFiles, TwoSpellingsOfOneNameAreRefusedWhereNamesFoldCase) {
    test_support::TempDir dir;
    test_support::ExfatMount mount(dir);
    if (mount.path().empty()) GTEST_SKIP() << mount.reason();
    struct Case {
        const char* first;
        const char* second;
        bool exists;       // a file stands at the name
        bool firstRemoved; // the first is a removal
    };
    const Case cases[] = {
        {"fa", "fA", false, false}, {"fa", "fA", true, false}, {"ä", "Ä", true, false},
        {"σ", "Σ", false, false},   {"fA", "fa", true, true},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + ", " + c.second + (c.exists ? ", over a file" : "") +
                     (c.firstRemoved ? ", removed first" : ""));
        const std::string base = mount.path() + "/" + std::to_string(k++);
        ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
        if (c.exists) {
            ASSERT_TRUE(test_support::writeText(base + "/" + c.first, "old"));
        }
        const auto before = Tree(base);
        std::string error;
        {
            platform_files::StagedFiles staged;
            ASSERT_TRUE(c.firstRemoved ? staged.AddRemoval(base + "/" + c.first, error)
                                       : staged.Add(base + "/" + c.first, std::string("one"), error))
                << error;
            EXPECT_FALSE(staged.Add(base + "/" + c.second, std::string("two"), error));
            EXPECT_EQ(error,
                      base + "/" + c.second + " is named twice (this file system takes it for a name added before)");
        }
        EXPECT_EQ(Tree(base), before);
    }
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

// An append through a dangling link creates the file the chain of links names, as `>>` does, and
// the links stay links; a link into a missing folder or a loop of links is refused with the reason.
TEST(AppendToFile, ADanglingLinkCreatesItsTarget) {
    test_support::TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links; // each link and its text; the first is appended to
        std::string target;
    };
    const Row rows[] = {
        {"relative", {{dir.file("t.tlv"), "target.tlv"}}, dir.file("target.tlv")},
        {"absolute", {{dir.file("a.tlv"), dir.file("sub/abs.tlv")}}, dir.file("sub/abs.tlv")},
        {"a chain through another folder", {{dir.file("c1"), "sub/c2"}, {dir.file("sub/c2"), "../c3"}}, dir.file("c3")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const auto& link : row.links) ASSERT_EQ(::symlink(link.second.c_str(), link.first.c_str()), 0);
        std::string error;
        ASSERT_TRUE(platform_files::AppendToFile(row.links[0].first, "abc", 3, error)) << error;
        ASSERT_TRUE(platform_files::AppendToFile(row.links[0].first, "de", 2, error)) << error;
        EXPECT_EQ(test_support::readText(row.target), "abcde");
        for (const auto& link : row.links) {
            struct stat st {};
            ASSERT_EQ(::lstat(link.first.c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << link.first;
        }
    }
    const std::pair<std::string, int> refused[] = {{"no/such/folder.tlv", ENOENT}, {"loop2", ELOOP}};
    ASSERT_EQ(::symlink("loop1", dir.file("loop2").c_str()), 0);
    for (const auto& r : refused) {
        SCOPED_TRACE(r.first);
        const std::string link = dir.file("loop1");
        ::unlink(link.c_str());
        ASSERT_EQ(::symlink(r.first.c_str(), link.c_str()), 0);
        std::string error;
        EXPECT_FALSE(platform_files::AppendToFile(link, "x", 1, error));
        EXPECT_NE(error.find(std::strerror(r.second)), std::string::npos) << error;
    }
}

// A check given to an append runs under the lock on a descriptor it may read: the file is cut back
// to the size it keeps before the bytes go in; its refusal leaves the file untouched, with its reason.
TEST(AppendToFile, ACheckCutsOrRefusesTheFile) {
    test_support::TempDir dir;
    const std::string path = dir.file("f");
    ASSERT_TRUE(test_support::writeText(path, "keep|drop"));
    std::string error, head;
    ASSERT_TRUE(platform_files::AppendToFile(path, "new", 3, error,
                                             [&](int fd, const struct stat& st, uint64_t& keep, std::string&) {
                                                 head.resize(static_cast<size_t>(st.st_size));
                                                 if (::pread(fd, &head[0], head.size(), 0) < 0) head = "unreadable";
                                                 keep = 5;
                                                 return true;
                                             }))
        << error;
    EXPECT_EQ(head, "keep|drop");
    EXPECT_EQ(test_support::readText(path), "keep|new");
    EXPECT_FALSE(platform_files::AppendToFile(path, "more", 4, error,
                                              [](int, const struct stat&, uint64_t& keep, std::string& reason) {
                                                  keep = 0;
                                                  reason = "not one of mine";
                                                  return false;
                                              }));
    EXPECT_EQ(test_support::readText(path), "keep|new");
    EXPECT_NE(error.find("not one of mine"), std::string::npos) << error;
}

// Past a file size limit (in a child) with the limit's signal at its default, or held back by the
// caller with one already pending: the append fails and cuts the file back, the process lives, and
// the signal's disposition, the thread's mask and what was pending are as they were.
// A file an append made, replaced at its name before the append fails: the failed append removes
// only the file it made, never the one put there.
TEST(AppendToFile, AFailedAppendRemovesOnlyTheFileItMade) {
    test_support::TempDir dir;
    const std::string log = dir.file("log");
    std::string error;
    const platform_files::AppendCheck check = [&](int, const struct stat&, uint64_t&, std::string& why) {
        EXPECT_EQ(::syscall(SYS_renameat2, AT_FDCWD, log.c_str(), AT_FDCWD, dir.file("away").c_str(), 0u), 0);
        EXPECT_TRUE(test_support::writeText(log, "put there"));
        why = "refused";
        return false;
    };
    EXPECT_FALSE(platform_files::AppendToFile(log, "x", 1, error, check));
    EXPECT_EQ(test_support::readText(log), "put there");
}

TEST(AppendToFile, AFileSizeLimitFailsTheAppendNotTheProcess) {
    test_support::TempDir dir;
    const std::string path = dir.file("f");
    ASSERT_TRUE(test_support::writeText(path, "old"));
    for (const bool heldBack : {false, true}) {
        SCOPED_TRACE(heldBack ? "held back, one pending" : "at its default");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::signal(SIGXFSZ, SIG_DFL);
            sigset_t xfsz;
            sigemptyset(&xfsz);
            sigaddset(&xfsz, SIGXFSZ);
            if (heldBack) {
                pthread_sigmask(SIG_BLOCK, &xfsz, nullptr);
                ::raise(SIGXFSZ);
            }
            const rlimit limit{5, 5};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            std::string error;
            const bool ok = platform_files::AppendToFile(path, "longer", 6, error);
            struct sigaction now {};
            sigset_t mask, pending;
            ::sigaction(SIGXFSZ, nullptr, &now);
            pthread_sigmask(SIG_SETMASK, nullptr, &mask);
            ::sigpending(&pending);
            const bool asBefore = now.sa_handler == SIG_DFL && sigismember(&mask, SIGXFSZ) == (heldBack ? 1 : 0) &&
                                  sigismember(&pending, SIGXFSZ) == (heldBack ? 1 : 0);
            _exit(ok ? 1 : !asBefore ? 2 : error.find(std::strerror(EFBIG)) == std::string::npos ? 4 : 3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 3);
        EXPECT_EQ(test_support::readText(path), "old");
    }
}
