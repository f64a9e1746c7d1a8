// What a write takes out of the output (by exchange, a link or a move aside, a removal, a put-back)
// is what it looked at, else it goes back; the removal of the run's fresh folder takes only what
// the run made or took and checked.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform_files/files.h"
#include "rename_faults.h"
#include "test_support/fuse_mount.h"
#include "test_support/support.h"

// Named: the test sources of a program may be compiled as one.
namespace take_out {

// Every entry under dir (relative names; folders end in '/') with the content of a file, or what
// else it is, and its owner.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> tree;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string rel = std::filesystem::relative(e.path(), dir).string();
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0) continue;
        const std::string owner = " uid " + std::to_string(st.st_uid);
        if (S_ISDIR(st.st_mode)) {
            tree[rel + "/"] = owner;
        } else if (S_ISREG(st.st_mode)) {
            tree[rel] = test_support::readText(e.path().string()) + owner;
        } else {
            tree[rel] = (S_ISFIFO(st.st_mode) ? "fifo" : "other") + owner;
        }
    }
    return tree;
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

platform_files::FolderFiles Bytes(const std::vector<std::pair<std::string, std::string>>& files) {
    platform_files::FolderFiles out;
    for (const auto& f : files) out.emplace_back(f.first, std::vector<uint8_t>(f.second.begin(), f.second.end()));
    return out;
}

// What is put at an earlier output's name between the run's look and its move.
enum class Plant { kOthersFolder, kFifo, kEmptyFolder };

const char* PlantName(Plant plant) {
    return plant == Plant::kOthersFolder ? "a folder of another owner with files"
           : plant == Plant::kFifo       ? "a FIFO"
                                         : "an empty folder";
}

// Puts plant at path (what stood there moved to away first). False where the file system cannot
// hold it (no FIFO on exfat).
bool PutAt(Plant plant, const std::string& path, const std::string& away) {
    if (::syscall(SYS_renameat2, AT_FDCWD, path.c_str(), AT_FDCWD, away.c_str(), 0u) != 0) return false;
    if (plant == Plant::kFifo) return ::mkfifo(path.c_str(), 0644) == 0;
    if (::syscall(SYS_mkdirat, AT_FDCWD, path.c_str(), 0755) != 0) return false;
    if (plant == Plant::kEmptyFolder) return true;
    for (const char* n : {"a", "b", "c"}) {
        if (!test_support::writeText(path + "/" + n, std::string("OTHER ") + n)) return false;
    }
    // Another user's where the process may give it away (root, on a file system that keeps owners);
    // its own otherwise.
    if (::geteuid() == 0) {
        for (const std::string& p : {path + "/a", path + "/b", path + "/c", path}) {
            const int given = ::chown(p.c_str(), 65534, 65534);
            (void)given;
        }
    }
    return true;
}

struct Writer {
    const char* name;
    bool set; // a file set with a removal, else a folder write
};
const Writer kWriters[] = {{"a folder write", false}, {"a file set", true}};

// Each earlier output of each writer has something else put at its name between the run's look (under
// its locks) and its move: the write fails, all old, and what was put there is as it was. root is
// where the run's folders go; fifos says whether the file system holds them, fuseLike that names
// are neither exchanged nor renamed without replacing, as on FUSE file systems.
void CheckTakeOuts(const std::string& root, bool fifos, bool fuseLike) {
    int runs = 0;
    for (const Writer& w : kWriters) {
        const std::vector<std::string> earlier = w.set ? std::vector<std::string>{"top.json", "gone"}
                                                       : std::vector<std::string>{"top.json", "bands1/rec.json"};
        for (const Plant plant : {Plant::kOthersFolder, Plant::kFifo, Plant::kEmptyFolder}) {
            if (plant == Plant::kFifo && !fifos) continue;
            for (const std::string& name : earlier) {
                SCOPED_TRACE(std::string(w.name) + ", " + PlantName(plant) + " put at " + name);
                const std::string base = root + "/run" + std::to_string(++runs);
                const std::string oc = base + "/oc", held = base + "/held";
                for (const std::string& d : {base, oc, held, oc + "/bands1"}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
                ASSERT_TRUE(test_support::writeText(oc + "/top.json", "old top"));
                ASSERT_TRUE(test_support::writeText(oc + "/gone", "old gone"));
                ASSERT_TRUE(test_support::writeText(oc + "/bands1/rec.json", "old rec"));

                bool armed = false, planted = false;
                std::map<std::string, std::string> atPlant;
                const auto plantNow = [&] {
                    if (!armed || planted) return;
                    planted = true;
                    ASSERT_TRUE(PutAt(plant, oc + "/" + name, held + "/earlier"));
                    // The run's fresh folder aside.
                    for (const auto& e : Snapshot(oc)) {
                        if (e.first.substr(0, e.first.find('/')).find(".tmp") == std::string::npos) atPlant.insert(e);
                    }
                };
                rename_faults::Reset();
                rename_faults::noExchange = fuseLike;
                rename_faults::noNoReplace = fuseLike;
                rename_faults::beforeLock = [&] { armed = true; };
                rename_faults::before = [&](const char*) { plantNow(); };
                rename_faults::beforeLink = [&](const char*) { plantNow(); };
                std::string error;
                bool ok = false;
                if (w.set) {
                    platform_files::StagedFiles staged;
                    ok = staged.Add(oc + "/top.json", "new top", 7, error) &&
                         staged.Add(oc + "/a.f32", "new a", 5, error) && staged.AddRemoval(oc + "/gone", error) &&
                         staged.Commit(error);
                } else {
                    ok = platform_files::ReplaceFolder(
                        oc,
                        Bytes(
                            {{"top.json", "new top"}, {"bands1/rec.json", "new rec"}, {"bands1/dict.txt", "new dict"}}),
                        error);
                }
                rename_faults::Reset();
                if (::testing::Test::HasFatalFailure()) return;
                ASSERT_TRUE(planted);
                EXPECT_FALSE(ok);
                EXPECT_NE(error.find("something else was put at its name meanwhile"), std::string::npos) << error;
                // All old, what was put there as it was, and nothing of the run's left.
                EXPECT_EQ(Snapshot(oc), atPlant);
                EXPECT_EQ(test_support::readText(held + "/earlier"), name == "top.json" ? "old top"
                                                                     : name == "gone"   ? "old gone"
                                                                                        : "old rec");
            }
        }
    }
}

TEST(TakeOut, WhatIsTakenOutOfTheOutputIsWhatWasLookedAt) {
    for (const bool fuseLike : {false, true}) {
        SCOPED_TRACE(fuseLike ? "no exchange, no renames that refuse to replace" : "renames as the kernel makes them");
        test_support::TempDir dir;
        CheckTakeOuts(dir.path(), true, fuseLike);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// The same on real FUSE file systems: bindfs (links, no exchange, no renames that refuse to
// replace) and exfat (no links either, no FIFOs).
TEST(TakeOut, WhatIsTakenOutOfTheOutputIsWhatWasLookedAtOnFuse) {
    test_support::OnEachMount({"bindfs", "exfat"}, [](const std::string& root, const std::string& kind) {
        CheckTakeOuts(root, kind != "exfat", false);
    });
}

} // namespace take_out

namespace take_out {

// What another process puts at a new output folder's name, or at a sub-folder's name in it, right
// after the folder went into place: the write fails, and what was put there is left as it was, where
// it was put or, for a sub-folder, in the run's fresh folder taken back (which then stays).
TEST(TakeOut, WhatIsPutAtANewFolderAfterItWentInIsLeftAsItIs) {
    enum class Put { kLink, kFolder, kFifo, kSubFolder };
    for (const Put put : {Put::kLink, Put::kFolder, Put::kFifo, Put::kSubFolder}) {
        SCOPED_TRACE(put == Put::kLink     ? "a link"
                     : put == Put::kFolder ? "a folder"
                     : put == Put::kFifo   ? "a FIFO"
                                           : "a folder at a sub-folder's name");
        test_support::TempDir dir;
        const std::string oc = dir.file("oc"), out = oc + "/new", outside = dir.file("outside"),
                          held = dir.file("held");
        for (const std::string& d : {oc, outside, held}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
        ASSERT_TRUE(test_support::writeText(outside + "/top.json", "theirs"));
        const auto theirs = Snapshot(outside);
        bool done = false;
        rename_faults::Reset();
        rename_faults::after = [&](const char* to) {
            if (done || std::string(to) != out) return;
            done = true;
            const std::string at = put == Put::kSubFolder ? out + "/bands1" : out;
            ASSERT_EQ(::syscall(SYS_renameat2, AT_FDCWD, at.c_str(), AT_FDCWD, (held + "/ours").c_str(), 0u), 0);
            if (put == Put::kLink) {
                ASSERT_EQ(::symlink(outside.c_str(), at.c_str()), 0);
            } else if (put == Put::kFifo) {
                ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
            } else {
                ASSERT_EQ(::syscall(SYS_mkdirat, AT_FDCWD, at.c_str(), 0755), 0);
                ASSERT_TRUE(test_support::writeText(at + "/rec.json", "PUT"));
            }
        };
        std::string error;
        const bool ok =
            platform_files::ReplaceFolder(out, Bytes({{"bands1/rec.json", "new rec"}, {"top.json", "new top"}}), error);
        rename_faults::Reset();
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_TRUE(done);
        EXPECT_FALSE(ok);
        EXPECT_EQ(Snapshot(outside), theirs);
        struct stat st {};
        if (put == Put::kSubFolder) {
            // The run's folder came back to its fresh name, holding only what was put in it.
            EXPECT_FALSE(std::filesystem::exists(out));
            const std::vector<std::string> left = Names(oc);
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(
                Snapshot(oc + "/" + left[0]),
                (std::map<std::string, std::string>{{"bands1/", " uid " + std::to_string(::geteuid())},
                                                    {"bands1/rec.json", "PUT uid " + std::to_string(::geteuid())}}));
        } else {
            ASSERT_EQ(::lstat(out.c_str(), &st), 0);
            EXPECT_EQ(S_ISLNK(st.st_mode), put == Put::kLink);
            EXPECT_EQ(S_ISFIFO(st.st_mode), put == Put::kFifo);
            if (put == Put::kFolder) {
                EXPECT_EQ(test_support::readText(out + "/rec.json"), "PUT");
            }
            EXPECT_EQ(Names(oc), std::vector<std::string>{"new"});
            // The run's own folder, moved away, goes where it went.
            EXPECT_FALSE(std::filesystem::exists(held + "/ours"));
        }
    }
}

} // namespace take_out
