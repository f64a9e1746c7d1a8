// The writers on real FUSE file systems: bindfs, sshfs, exfat-fuse and ntfs-3g (each left out where
// it does not mount here).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform_files/files.h"
#include "rename_faults.h"
#include "test_support/fuse_mount.h"
#include "test_support/support.h"

// Named: the test sources of a program may be compiled as one.
namespace on_mounts {

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Every entry under dir whose name holds ".tmp" (what a write stages), as relative paths.
std::vector<std::string> Staged(const std::string& dir) {
    std::vector<std::string> staged;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (e.path().filename().string().find(".tmp") != std::string::npos)
            staged.push_back(std::filesystem::relative(e.path(), dir).string());
    }
    return staged;
}

std::vector<uint8_t> Pattern(size_t size, int seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<uint8_t>((k * 131 + static_cast<size_t>(seed)) & 0xff);
    return bytes;
}

// The bytes of the file at path, read at once.
std::vector<uint8_t> Read(const std::string& path) {
    const std::string text = test_support::readText(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

// A file that a folder write adds to an existing folder, and every file of a set, has all its bytes
// under each name it gets: in the run's fresh folder as it is moved into place (a mount may show a
// name linked to a file as it was when linked, for a while), and once the write returns, read back
// whole at once.
TEST(Mounts, WrittenFilesReadWholeAtOnce) {
    test_support::OnEachMount({"bindfs", "sshfs", "exfat", "ntfs"}, [](const std::string& root, const std::string&) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const std::string t = root + "/t" + std::to_string(round);
            ASSERT_EQ(::mkdir(t.c_str(), 0755), 0);
            ASSERT_EQ(::mkdir((t + "/bands1").c_str(), 0755), 0);
            const platform_files::FolderFiles files = {{"frame.png", Pattern(12484, round)},
                                                       {"bands1/dict.txt", Pattern(300, round + 1)},
                                                       {"new/a.bin", Pattern(5000, 7)}};
            // Each file's size as a move into place takes it from the fresh folder (a move may be
            // tried twice, where renames that refuse to replace are refused).
            std::set<std::string> staged;
            rename_faults::Reset();
            rename_faults::before = [&](const char* to) {
                const std::string& from = rename_faults::lastFrom;
                if (from.find("/.tmp") == std::string::npos) return;
                for (const auto& f : files) {
                    if (std::string(to) != t + "/" + f.first) continue;
                    struct stat st {};
                    const bool whole =
                        ::stat(from.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == f.second.size();
                    staged.insert(f.first + (whole ? " whole" : " " + std::to_string(st.st_size) + " bytes"));
                }
            };
            std::string error;
            const bool ok = platform_files::ReplaceFolder(t, files, error);
            rename_faults::Reset();
            ASSERT_TRUE(ok) << error;
            EXPECT_EQ(staged, (std::set<std::string>{"bands1/dict.txt whole", "frame.png whole", "new/a.bin whole"}));
            for (const auto& f : files) {
                struct stat st {};
                ASSERT_EQ(::stat((t + "/" + f.first).c_str(), &st), 0) << f.first;
                EXPECT_EQ(static_cast<size_t>(st.st_size), f.second.size()) << f.first;
                EXPECT_EQ(Read(t + "/" + f.first), f.second) << f.first;
            }
            const std::vector<uint8_t> set = Pattern(4000, round);
            ASSERT_TRUE(platform_files::ReplaceFiles({{t + "/s.bin", set}, {t + "/bands1/s.bin", set}}, error))
                << error;
            for (const char* name : {"/s.bin", "/bands1/s.bin"}) {
                struct stat st {};
                ASSERT_EQ(::stat((t + name).c_str(), &st), 0);
                EXPECT_EQ(static_cast<size_t>(st.st_size), set.size()) << name;
                EXPECT_EQ(Read(t + name), set) << name;
            }
        }
    });
}

// Writes over earlier outputs, into a new folder and as a set with a removal, twice each: nothing
// of theirs is left beside the outputs, seen through the mount and in the store behind it.
TEST(Mounts, NothingIsLeftBesideTheOutputs) {
    test_support::OnEachMount({"sshfs", "bindfs", "exfat", "ntfs"}, [](const std::string& root, const std::string&) {
        const std::string oc = root + "/oc";
        ASSERT_EQ(::mkdir(oc.c_str(), 0755), 0);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            std::string error;
            platform_files::FolderFiles files;
            for (int k = 0; k < 10; ++k) files.push_back({std::to_string(k) + ".txt", Pattern(100, round)});
            files.push_back({"bands1/rec.json", Pattern(50, round)});
            ASSERT_TRUE(platform_files::ReplaceFolder(oc, files, error)) << error;
            ASSERT_TRUE(platform_files::ReplaceFolder(root + "/cf" + std::to_string(round), files, error)) << error;
            platform_files::StagedFiles set;
            ASSERT_TRUE(set.Add(root + "/p", "p", 1, error)) << error;
            ASSERT_TRUE(set.Add(oc + "/0.txt", "zero", 4, error)) << error;
            if (round > 0) {
                ASSERT_TRUE(set.AddRemoval(root + "/q", error)) << error;
            } else {
                ASSERT_TRUE(set.Add(root + "/q", "q", 1, error)) << error;
            }
            ASSERT_TRUE(set.Commit(error)) << error;
            EXPECT_EQ(Staged(root), std::vector<std::string>{});
            EXPECT_EQ(test_support::readText(oc + "/0.txt"), "zero");
            EXPECT_EQ(Read(oc + "/bands1/rec.json"), Pattern(50, round));
        }
        EXPECT_EQ(Names(root), (std::vector<std::string>{"cf0", "cf1", "oc", "p"}));
    });
}

// Another user's folder put at a folder the run has just made, where the file system keeps owners
// and modes (bindfs) and that user owns the folder it was made in: never taken for the run's own.
TEST(Mounts, AnotherUsersFolderPutAtAFolderMadeIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root";
    test_support::OnEachMount({"bindfs"}, [](const std::string& root, const std::string&) {
        const std::string p = root + "/p", outside = root + "/outside";
        ASSERT_EQ(::mkdir(p.c_str(), 0777), 0);
        ASSERT_EQ(::chmod(p.c_str(), 0777), 0);
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
        ASSERT_TRUE(test_support::writeText(outside + "/a.json", "theirs"));
        bool swapped = false;
        std::string theirs;
        rename_faults::Reset();
        rename_faults::afterMkdir = [&](const char* path) {
            const std::string made(path);
            if (swapped || made.find("/p/new.tmp") == std::string::npos) return;
            swapped = true;
            theirs = made;
            ASSERT_EQ(::syscall(SYS_renameat2, AT_FDCWD, path, AT_FDCWD, (root + "/away").c_str(), 0u), 0);
            ASSERT_EQ(::syscall(SYS_mkdirat, AT_FDCWD, path, 0755), 0);
            ASSERT_EQ(::chown(path, 65534, 65534), 0);
        };
        std::string error;
        const bool ok = platform_files::ReplaceFolder(p + "/new", {{"a.json", {'n', 'e', 'w'}}}, error);
        rename_faults::Reset();
        ASSERT_TRUE(swapped);
        EXPECT_FALSE(ok);
        EXPECT_NE(error.find("moved away or replaced"), std::string::npos) << error;
        EXPECT_EQ(Names(theirs), std::vector<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(p + "/new"));
        EXPECT_EQ(test_support::readText(outside + "/a.json"), "theirs");
    });
}

// Names of 236 to 255 UTF-16 units (ntfs-3g leaves an entry it replaces by a rename behind under a
// name cut short from 238 on, and refuses one of 237): a new output folder, a set and a folder write
// over earlier files, and a set put back after a failed rename, leave nothing but their outputs.
TEST(Mounts, LongNamesLeaveNothingBehind) {
    test_support::OnEachMount({"ntfs", "exfat"}, [](const std::string& root, const std::string&) {
        std::vector<std::string> names;
        for (const size_t units : {236u, 237u, 238u, 245u, 255u}) {
            std::string name = "A";
            while (name.size() < units) name += std::to_string(name.size() % 10);
            names.push_back(name);
        }
        std::string accents;
        for (int k = 0; k < 10; ++k) accents += "\xC3\xA9";
        names.push_back(accents + std::string(230, 'a')); // 240 units in 250 bytes
        for (const std::string& name : names) {
            SCOPED_TRACE(std::to_string(name.size()) + " bytes");
            const std::string one = root + "/" + name;
            std::string error;
            // A new folder, then a set over a file in it, a folder write over it, and a set put back.
            ASSERT_TRUE(platform_files::ReplaceFolder(one, {{name, {'o', 'l', 'd'}}}, error)) << error;
            ASSERT_TRUE(platform_files::ReplaceFiles({{one + "/" + name, {'s', 'e', 't'}}}, error)) << error;
            ASSERT_TRUE(platform_files::ReplaceFolder(one, {{name, {'n', 'e', 'w'}}}, error)) << error;
            rename_faults::Reset();
            rename_faults::blocked = {one + "/b"};
            EXPECT_FALSE(
                platform_files::ReplaceFiles({{one + "/" + name, {'l', 'o', 's', 't'}}, {one + "/b", {'b'}}}, error));
            rename_faults::Reset();
            EXPECT_EQ(Names(one), std::vector<std::string>{name});
            EXPECT_EQ(test_support::readText(one + "/" + name), "new");
            ASSERT_EQ(::unlink((one + "/" + name).c_str()), 0);
            ASSERT_EQ(::rmdir(one.c_str()), 0);
            EXPECT_EQ(Names(root), std::vector<std::string>{});
        }
    });
}

} // namespace on_mounts
