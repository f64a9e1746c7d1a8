/*
 * Exercises the recorder end to end on 320x240 frames and reads the resulting files back through
 * media_test helpers. LogCapture installs a process-wide log hook so tests can assert on the
 * recorder's log lines. FileSizeLimit makes file writes fail past a byte count, as a full disk
 * would. openDescriptors counts this process's descriptors to catch leaks. Each test drives init,
 * pushes and release in the script's order, waiting for an offered block before every push. The
 * fixture releases any recording left behind so that the next test's start is not refused.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "clipwriter/recorder.h"
#include "hilog/log.h"
#include "media_test_util.h"
#include "test_support/folder_state.h"
#include "test_support/support.h"

using test_support::TempDir;

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
// 320*240*3/2 = 115,200 bytes, the only frame size PushFrameData accepts for this recorder.
constexpr size_t kFrameBytes = kWidth * kHeight * 3 / 2;

struct LogLine {
    unsigned int domain;
    std::string tag;
    std::string msg;
};

// Captures every log line while alive.
class LogCapture {
public:
    // There is one hook slot. A capture replaces any hook set before it and clears the slot when
    // it ends, so only one capture should be alive at a time.
    LogCapture() { OH_LOG_SetTestHook(&LogCapture::hook, this); }
    ~LogCapture() { OH_LOG_SetTestHook(nullptr, nullptr); }
    std::vector<LogLine> lines() {
        std::lock_guard<std::mutex> lock(m_);
        return lines_;
    }
    bool has(const std::string& tag, const std::string& text) {
        for (const LogLine& l : lines()) {
            // Only lines in the recorder's domain count, and the text need only appear somewhere
            // in the message.
            if (l.domain == 0xF103 && l.tag == tag && l.msg.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    static void hook(LogLevel, unsigned int domain, const char* tag, const char* msg, void* ctx) {
        auto* self = static_cast<LogCapture*>(ctx);
        // Log lines may come from the encoder's callback thread, hence the lock.
        std::lock_guard<std::mutex> lock(self->m_);
        self->lines_.push_back({domain, tag, msg});
    }
    std::mutex m_;
    std::vector<LogLine> lines_;
};

int openDescriptors() {
    int count = 0;
    // The count includes the . and .. entries and the descriptor opendir holds, so only
    // before-and-after counts are compared, never an absolute value.
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) ++count;
    closedir(d);
    return count;
}

void pushFrames(int first, int count) {
    for (int i = first; i < first + count; ++i) {
        // An ASSERT in a helper returns from the helper only; the test itself goes on after a
        // failure.
        ASSERT_TRUE(clipwriter::WaitForInputBuffer(2000));
        std::vector<uint8_t> f = media_test::nv21Frame(kWidth, kHeight, i);
        // The frame index doubles as frameTime, which the recorder ignores.
        clipwriter::PushFrameData(f.data(), f.size(), i, 0);
    }
}

void pushEnd() {
    ASSERT_TRUE(clipwriter::WaitForInputBuffer(2000));
    clipwriter::PushFrameData(nullptr, 0, 0, 1);
}

// A whole recording of count frames at path.
void record(const std::string& path, int count) {
    clipwriter::InitRecorder(kWidth, kHeight, 30.0, path);
    pushFrames(0, count);
    pushEnd();
    clipwriter::ReleaseRecorder();
}

// While alive, files of this process end at bytes (a full disk), SIGXFSZ ignored so that a write
// past it fails.
class FileSizeLimit {
public:
    // The soft limit is capped at the hard limit, since setting it above the hard limit would
    // fail.
    explicit FileSizeLimit(rlim_t bytes) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ok_ = ::getrlimit(RLIMIT_FSIZE, &old_) == 0 && ::sigaction(SIGXFSZ, &ignore, &previous_) == 0;
        struct rlimit small = old_;
        small.rlim_cur = std::min(bytes, old_.rlim_max);
        ok_ = ok_ && ::setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::sigaction(SIGXFSZ, &previous_, nullptr);
    }
    bool ok() const { return ok_; }

private:
    struct rlimit old_ {};
    struct sigaction previous_ {};
    bool ok_ = false;
};

class RecorderTest : public ::testing::Test {
protected:
    // Releases whatever a test left running, including after a failed ASSERT, so the next test's
    // start is not refused.
    void TearDown() override { clipwriter::ReleaseRecorder(); }
    TempDir dir_;
};

TEST_F(RecorderTest, RecordsEveryFrameIncludingTheTail) {
    const std::string path = dir_.file("a.mp4");
    clipwriter::InitRecorder(kWidth, kHeight, 30.0, path);
    pushFrames(0, 45);
    pushEnd();
    // Released at once: the frames still inside the encoder must reach the file.
    clipwriter::ReleaseRecorder();
    media_test::FileInfo info = media_test::readFile(path);
    ASSERT_TRUE(info.opened);
    EXPECT_EQ(info.streams, 1);
    EXPECT_EQ(info.codec, AV_CODEC_ID_H264);
    EXPECT_EQ(info.width, kWidth);
    EXPECT_EQ(info.height, kHeight);
    EXPECT_EQ(info.decodedFrames, 45);
    ASSERT_EQ(info.pts.size(), 45u);
    // Stamps come from the recorder's clock and must rise strictly, which nextPts ensures even for
    // pushes within the same microsecond.
    for (size_t i = 1; i < info.pts.size(); ++i) EXPECT_GT(info.pts[i], info.pts[i - 1]);
    ASSERT_TRUE(info.hasRotation);
    EXPECT_NEAR(info.rotation, 90.0, 0.01); // 270 degrees clockwise
    EXPECT_EQ(info.colorSpace, AVCOL_SPC_UNSPECIFIED);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // A fresh file with no older file at its path gets mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RecorderTest, ReleaseEndsTheStreamWhenTheScriptDidNot) {
    const std::string path = dir_.file("b.mp4");
    clipwriter::InitRecorder(kWidth, kHeight, 30.0, path);
    pushFrames(0, 12);
    // There is no pushEnd here: release must push the end itself before waiting for the tail.
    clipwriter::ReleaseRecorder();
    EXPECT_EQ(media_test::readFile(path).decodedFrames, 12);
}

TEST_F(RecorderTest, TwoCyclesGiveTwoFilesAndLeaveNoDescriptorOpen) {
    const int before = openDescriptors();
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        const std::string path = dir_.file("cycle" + std::to_string(cycle) + ".mp4");
        clipwriter::InitRecorder(kWidth, kHeight, 30.0, path);
        pushFrames(0, 10 + cycle);
        pushEnd();
        clipwriter::ReleaseRecorder();
        // Compared inside the loop so that a descriptor leaked in either cycle shows at once.
        EXPECT_EQ(openDescriptors(), before);
        EXPECT_EQ(media_test::readFile(path).decodedFrames, 10 + cycle);
    }
}

TEST_F(RecorderTest, BlocksOfferedBeforeAReleaseAreNeverUsedAfterIt) {
    // The first recorder's offered blocks die with it; the next one must use its own.
    clipwriter::InitRecorder(kWidth, kHeight, 30.0, dir_.file("first.mp4"));
    // At least one block is on offer when the first recorder is released, so a leftover offer
    // would still be queued if release did not clear it.
    ASSERT_TRUE(clipwriter::WaitForInputBuffer(2000));
    clipwriter::ReleaseRecorder();
    const std::string path = dir_.file("second.mp4");
    clipwriter::InitRecorder(kWidth, kHeight, 30.0, path);
    std::vector<uint8_t> f = media_test::nv21Frame(kWidth, kHeight, 0);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(clipwriter::WaitForInputBuffer(2000));
        clipwriter::PushFrameData(f.data(), f.size(), i, 0);
    }
    pushEnd();
    clipwriter::ReleaseRecorder();
    EXPECT_EQ(media_test::readFile(path).decodedFrames, 5);
}

TEST_F(RecorderTest, FramesOfTheWrongSizeAreDroppedWithALogLine) {
    const std::string path = dir_.file("c.mp4");
    clipwriter::InitRecorder(kWidth, kHeight, 30.0, path);
    std::vector<uint8_t> big(kFrameBytes + 4096, 0x80);
    struct Case {
        const char* what;
        const void* data;
        size_t length;
    };
    // Too short, one byte short, too long and a null pointer: each must fail the size check before
    // a block is taken.
    const Case cases[] = {
        {"10 bytes", big.data(), 10},
        {"one byte short", big.data(), kFrameBytes - 1},
        {"oversized", big.data(), big.size()},
        {"no buffer", nullptr, 0},
    };
    int good = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture logs;
        ASSERT_TRUE(clipwriter::WaitForInputBuffer(2000));
        clipwriter::PushFrameData(c.data, c.length, 0, 0);
        EXPECT_TRUE(logs.has("QmPushFrameData", "dropped")) << c.what;
        // A bad push leaves its block queued, so this good frame uses it. good counts the frames
        // that should reach the file, which is 4 after the loop.
        pushFrames(good++, 1); // the block offered for the bad frame takes the next good one
    }
    pushEnd();
    clipwriter::ReleaseRecorder();
    EXPECT_EQ(media_test::readFile(path).decodedFrames, good);
}

TEST_F(RecorderTest, SecondInitWhileRecordingIsRefused) {
    const std::string first = dir_.file("d.mp4");
    const std::string second = dir_.file("e.mp4");
    clipwriter::InitRecorder(kWidth, kHeight, 30.0, first);
    pushFrames(0, 3);
    {
        LogCapture logs;
        // A different size, to show that the running recording is not reconfigured.
        clipwriter::InitRecorder(640, 480, 30.0, second);
        EXPECT_TRUE(logs.has("QmInitRecorder", "videoEnc is not nullptr"));
    }
    pushFrames(3, 3);
    pushEnd();
    clipwriter::ReleaseRecorder();
    // The refused start must not even create its file.
    EXPECT_FALSE(std::filesystem::exists(second));
    media_test::FileInfo info = media_test::readFile(first);
    EXPECT_EQ(info.width, kWidth);
    EXPECT_EQ(info.decodedFrames, 6);
}

TEST_F(RecorderTest, UnwritablePathLogsTheFailuresAndLeavesNoDescriptor) {
    const int before = openDescriptors();
    // A missing folder, a FIFO and a character device: none of them may be opened as the
    // recording's file.
    for (const std::string& path : {dir_.file("missing/dir/f.mp4"), dir_.file("fifo.mp4"), std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        if (path == dir_.file("fifo.mp4")) {
            // Nothing reads it: the recording would wait once its buffer is full.
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        }
        LogCapture logs;
        clipwriter::InitRecorder(kWidth, kHeight, 30.0, path);
        EXPECT_TRUE(logs.has("QmInitRecorder", "open:"));
        EXPECT_TRUE(logs.has("QmInitRecorder", "OH_AVMuxer_AddTrack:"));
        EXPECT_TRUE(logs.has("QmInitRecorder", "OH_AVMuxer_Start:"));
        // The encoder still runs; its samples are dropped.
        pushFrames(0, 5);
        pushEnd();
        clipwriter::ReleaseRecorder();
        // Even with every output step failing, release must close all of the recording's
        // descriptors.
        EXPECT_EQ(openDescriptors(), before);
        // Output is still freed back to the encoder without errors while no muxer is published.
        EXPECT_FALSE(logs.has("OnNeedOutputData", "OH_VideoEncoder_FreeOutputData"));
    }
    struct stat st {};
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    // The device was neither replaced nor removed.
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// The script's methods return nothing: a recording that does not reach its file whole (here the
// file size limit of a full disk, its signal ignored) is told in the log at release.
TEST_F(RecorderTest, ARecordingLostToAFullDiskIsLogged) {
    const std::string path = dir_.file("full.mp4");
    LogCapture logs;
    {
        // The limit is set before init, so it also covers the file the recorder creates.
        FileSizeLimit limit(8192);
        ASSERT_TRUE(limit.ok());
        clipwriter::InitRecorder(kWidth, kHeight, 30.0, path);
        pushFrames(0, 20);
        pushEnd();
        clipwriter::ReleaseRecorder();
    }
    EXPECT_TRUE(logs.has("QmReleaseRecorder", "OH_AVMuxer_Stop")) << "no word of the lost recording";
    // Whatever reached the file, it does not hold all 20 frames.
    EXPECT_NE(media_test::readFile(path).decodedFrames, 20);
}

// A recording that cannot finish removes its own file and leaves what stood at its path.
TEST_F(RecorderTest, AFailedRecordingLeavesTheOlderFileAndNothingBeside) {
    struct Case {
        const char* what;
        bool older;   // an earlier recording stands at the path
        rlim_t limit; // file size limit while recording, 0 for none
        int frames;   // frames pushed
    };
    // The second row makes the muxer stop with no sample, which counts as a lost recording just as
    // a full disk does.
    const Case cases[] = {
        {"a full disk over an older file", true, 8192, 20},
        {"no frame over an older file", true, 0, 0},
        {"a full disk, no older file", false, 8192, 20},
    };
    for (size_t k = 0; k < sizeof(cases) / sizeof(cases[0]); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.what);
        const std::string folder = dir_.file("f" + std::to_string(k));
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        const std::string path = folder + "/clip.mp4";
        // The older file is recorded before any limit is set.
        if (c.older) record(path, 6);
        const std::vector<unsigned char> before = test_support::readFile(path);
        LogCapture logs;
        {
            // RLIM_INFINITY for the no-limit row keeps every row on the same code path.
            FileSizeLimit limit(c.limit != 0 ? c.limit : RLIM_INFINITY);
            ASSERT_TRUE(limit.ok());
            clipwriter::InitRecorder(kWidth, kHeight, 30.0, path);
            pushFrames(0, c.frames);
            pushEnd();
            clipwriter::ReleaseRecorder();
        }
        EXPECT_TRUE(logs.has("QmReleaseRecorder", "recording discarded"));
        if (c.older) {
            EXPECT_TRUE(test_support::readFile(path) == before) << "the older recording changed";
            EXPECT_EQ(media_test::readFile(path).decodedFrames, 6);
            // Only the older file remains: the fresh file made beside it was removed.
            EXPECT_EQ(test_support::namesIn(folder), std::vector<std::string>{"clip.mp4"});
        } else {
            // With nothing older, the folder ends up empty.
            EXPECT_EQ(test_support::namesIn(folder), std::vector<std::string>{});
        }
    }
}

// The ACL entries of an access ACL that lets the user nobody read (little-endian, as the kernel
// keeps them): owner rw, nobody r, group r, mask r, others nothing.
std::vector<uint8_t> nobodyReadsAcl() {
    struct Entry {
        uint16_t tag, perm;
        uint32_t id;
    };
    const Entry entries[] = {{0x01, 6, ~0u}, {0x02, 4, 65534}, {0x04, 4, ~0u}, {0x10, 4, ~0u}, {0x20, 0, ~0u}};
    std::vector<uint8_t> bytes;
    auto put = [&bytes](uint32_t v, int n) {
        // Writes the n lowest bytes of v, lowest byte first.
        for (int i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    // A 4-byte header, then 8 bytes per entry (a 2-byte tag, a 2-byte permission and a 4-byte id),
    // so 4 + 5*8 = 44 bytes in all.
    put(2, 4); // version
    for (const Entry& e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return bytes;
}

std::vector<uint8_t> accessAcl(const std::string& path) {
    std::vector<uint8_t> bytes(256);
    // 256 bytes is ample for the small ACLs used here. A file with no ACL, or any error, gives -1
    // and an empty result.
    const ssize_t n = ::getxattr(path.c_str(), "system.posix_acl_access", bytes.data(), bytes.size());
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
}

// A new recording replaces the older one whole: it takes the older file's mode, owner and ACL, and
// a reader of the older file keeps reading it as it was.
TEST_F(RecorderTest, ARecordingReplacesTheOlderFileKeepingItsPermissions) {
    struct Case {
        const char* what;
        bool acl;
    };
    const Case cases[] = {{"mode 0640, another owner", false}, {"mode 0640 and an ACL", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = dir_.file(c.acl ? "acl" : "mode");
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        const std::string path = folder + "/clip.mp4";
        record(path, 6);
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        // Another owner where the process may give the file away.
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
        if (c.acl) {
            const std::vector<uint8_t> acl = nobodyReadsAcl();
            if (::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
                std::printf("ACL row skipped: %s takes no ACL (%s)\n", folder.c_str(), std::strerror(errno));
                // A file system without ACL support skips this row instead of failing it.
                continue;
            }
        }
        struct stat old {};
        ASSERT_EQ(::stat(path.c_str(), &old), 0);
        const std::vector<uint8_t> oldAcl = accessAcl(path);
        EXPECT_EQ(oldAcl.empty(), !c.acl);
        const std::vector<unsigned char> before = test_support::readFile(path);
        // Opened before the new recording replaces the file, so it keeps the older contents if the
        // file is replaced rather than rewritten.
        const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0);

        record(path, 10);
        EXPECT_EQ(media_test::readFile(path).decodedFrames, 10);
        struct stat now {};
        ASSERT_EQ(::stat(path.c_str(), &now), 0);
        EXPECT_EQ(now.st_mode & 07777, 0640u);
        EXPECT_EQ(now.st_uid, old.st_uid);
        EXPECT_EQ(now.st_gid, old.st_gid);
        EXPECT_TRUE(accessAcl(path) == oldAcl) << "the ACL was not kept";
        // One byte more than the old size, so any growth of the held file would show as a
        // mismatch.
        std::vector<unsigned char> held(before.size() + 1);
        const ssize_t got = ::pread(reader, held.data(), held.size(), 0);
        ::close(reader);
        held.resize(got > 0 ? static_cast<size_t>(got) : 0);
        EXPECT_TRUE(held == before) << "the older recording was written into";
        // No leftover temporary name remains beside the path.
        EXPECT_EQ(test_support::namesIn(folder), std::vector<std::string>{"clip.mp4"});
    }
}

TEST_F(RecorderTest, CallsWithoutARecordingDoNothingQuietly) {
    LogCapture logs;
    std::vector<uint8_t> f(kFrameBytes, 0);
    clipwriter::PushFrameData(f.data(), f.size(), 0, 0);
    clipwriter::PushFrameData(nullptr, 0, 0, 1);
    clipwriter::ReleaseRecorder();
    clipwriter::ReleaseRecorder();
    // With no recording, pushes return before any check and release finds no encoder, muxer or
    // file, so nothing is logged.
    EXPECT_TRUE(logs.lines().empty());
    // With no recording, the predicate holds at once and the wait reports false.
    EXPECT_FALSE(clipwriter::WaitForInputBuffer(10));
}

TEST_F(RecorderTest, RefusedStartsLeaveAnExistingFileAsItWas) {
    struct Case {
        const char* what;
        int32_t width;
        int32_t height;
        double fps;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Each row breaks one start rule: sides must be even and from 2 to 8192, and the frame rate
    // must be above 0 and at most 1000, with NaN and infinity included.
    const Case cases[] = {
        {"zero size", 0, -2, 30.0},
        {"negative width", -320, 240, 30.0},
        {"odd width", 321, 240, 30.0},
        {"huge size", 1 << 20, 240, 30.0},
        {"int max", INT32_MAX, INT32_MAX, 30.0},
        {"fps 0", kWidth, kHeight, 0.0},
        {"fps negative", kWidth, kHeight, -5.0},
        {"fps 1e9", kWidth, kHeight, 1e9},
        {"fps infinite", kWidth, kHeight, inf},
        {"fps NaN", kWidth, kHeight, std::nan("")},
    };
    const std::string path = dir_.file("keep.mp4");
    const std::string before = "an earlier recording";
    // Plain text at the path shows whether a refused start touched it.
    ASSERT_TRUE(test_support::writeText(path, before));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture logs;
        clipwriter::InitRecorder(c.width, c.height, c.fps, path);
        EXPECT_TRUE(logs.has("QmInitRecorder", "start refused")) << c.what;
        EXPECT_EQ(test_support::readText(path), before);
        // Nothing records: pushes do nothing, quietly, and the release says nothing.
        std::vector<uint8_t> f(16, 0);
        clipwriter::PushFrameData(f.data(), f.size(), 0, 0);
        clipwriter::PushFrameData(nullptr, 0, 0, 1);
        clipwriter::ReleaseRecorder();
        // After a refusal only the init tag may appear: the push and release calls must stay
        // silent.
        for (const LogLine& l : logs.lines()) EXPECT_EQ(l.tag, "QmInitRecorder") << l.msg;
    }
    {
        // A path cut short by a NUL character is refused rather than shortened.
        LogCapture logs;
        // The path up to the NUL names the existing file, so shortening the path would overwrite
        // that file.
        clipwriter::InitRecorder(kWidth, kHeight, 30.0, path + std::string(1, '\0') + ".tmp");
        EXPECT_TRUE(logs.has("QmInitRecorder", "NUL"));
        EXPECT_EQ(test_support::readText(path), before);
        clipwriter::ReleaseRecorder();
    }
    // The next start works.
    clipwriter::InitRecorder(kWidth, kHeight, 30.0, dir_.file("h.mp4"));
    pushFrames(0, 2);
    pushEnd();
    clipwriter::ReleaseRecorder();
    EXPECT_EQ(media_test::readFile(dir_.file("h.mp4")).decodedFrames, 2);
}

TEST_F(RecorderTest, ANormalRecordingLogsNothingAboveDebug) {
    std::vector<LogLevel> levels;
    std::mutex m;
    struct Hook {
        // Records only each line's level, so a line from any source counts, not just the
        // recorder's domain.
        static void fn(LogLevel level, unsigned int, const char*, const char*, void* ctx) {
            auto* self = static_cast<std::pair<std::vector<LogLevel>*, std::mutex*>*>(ctx);
            std::lock_guard<std::mutex> lock(*self->second);
            self->first->push_back(level);
        }
    };
    std::pair<std::vector<LogLevel>*, std::mutex*> ctx(&levels, &m);
    OH_LOG_SetTestHook(&Hook::fn, &ctx);
    clipwriter::InitRecorder(kWidth, kHeight, 30.0, dir_.file("quiet.mp4"));
    pushFrames(0, 3);
    pushEnd();
    clipwriter::ReleaseRecorder();
    OH_LOG_SetTestHook(nullptr, nullptr);
    // By the enum's order, no line may rank above debug; the recorder's debug line at muxer stop
    // passes.
    for (LogLevel level : levels) EXPECT_LE(level, LOG_DEBUG);
}

} // namespace
