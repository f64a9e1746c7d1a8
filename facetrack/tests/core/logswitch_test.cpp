// The logging switch with its folders, and the version text.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "ft_test_util.h"

namespace qmFaceDetTrack {
namespace {

// Every test here starts from a detector whose default models have loaded successfully.
struct Loaded : testutil::FakeDetector {
    Loaded() { EXPECT_EQ(Load(), 0); }
};

// The version text joins the object's own version line, the ini line and each engine's version
// with "(-1)". Engine texts keep their embedded newlines.
TEST(FaceTrackVersion, VersionText) {
    Loaded f;
    f.engines.liveness->version = "7.5.6.20250527\nmarlin";
    f.engines.analysis->version = "1.4.1.20210705_pose0414";
    f.engines.detector->version = "TierFinder\n3.14.8.20210223_mnn";
    const std::string v = f.det->qmGetVersionInfo();
    EXPECT_EQ(v,
              "FaceDetTrack v: 8.2.3.20251120_fliveness_MO_0\n"
              "INI Version: none , con: 0\n"
              "Liveness Version(-1): 7.5.6.20250527\nmarlin\n"
              "QUALITY Version(-1): 1.4.1.20210705_pose0414\n"
              "FaceDetector Version(-1): TierFinder\n3.14.8.20210223_mnn");
    EXPECT_EQ(f.det->version_info, v);

    // numbers cut to three characters; antihook switches the product name
    f.det->message_ops = 12345;
    // As the next lines show, 12345 becomes "123" and -1234 becomes "-12": each is cut to its
    // first three characters, including the sign.
    f.det->impl_config_ = -1234;
    f.det->m_action_config_.antihook = true;
    f.det->ini_version = "v9";
    const std::string w = f.det->qmGetVersionInfo();
    EXPECT_EQ(w.substr(0, w.find('\n')), "FaceDetTrack v: 8.2.3.20251120_fantifraud_MO_123");
    EXPECT_NE(w.find("INI Version: v9 , con: -12\n"), std::string::npos);
}

// A trailing "/" or "\" on the folder is dropped for the root, and the same separator is used to
// join the log subfolder. With no trailing separator, "/" is used.
TEST(FaceTrackLogSwitch, Folders) {
    const struct {
        const char* suffix;
        const char* root;
        const char* log;
    } cases[] = {
        {"", "", "/quillmore"},
        {"/", "", "/quillmore"},
        {"\\", "", "\\quillmore"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suffix);
        test_support::TempDir dir;
        Loaded f;
        const std::string folder = dir.path() + c.suffix;
        f.det->setLogAndSaveImage(false, folder.c_str(), true);
        EXPECT_EQ(f.det->log_root_dir, dir.path() + c.root);
        EXPECT_EQ(f.det->log_dir, dir.path() + c.log);
        EXPECT_EQ(f.det->stamp_log_dir.rfind(f.det->log_dir + "/", 0), 0u);
        // The stamp folder is the log folder, one separator and a 17-character time stamp.
        EXPECT_EQ(f.det->stamp_log_dir.size(), f.det->log_dir.size() + 1 + 17); // YYYYMMDDhhmmssmmm
        EXPECT_FALSE(f.det->openlog_);
        EXPECT_TRUE(f.det->save_image_);
        // The liveness facade is told the logging switch once, even when logging is off.
        EXPECT_EQ(f.engines.liveness->logging, std::vector<bool>{false});
        // logging off: no folder is made
        EXPECT_NE(::access((dir.path() + "/quillmore").c_str(), F_OK), 0);
    }
}

// With logging on, the stamp folder is created and process.txt and version_info.txt are written in
// the log folder, with nothing printed to stdout.
TEST(FaceTrackLogSwitch, LoggingOnWritesTheFolders) {
    test_support::TempDir dir;
    Loaded f;
    const std::string out =
        test_support::captureStdout([&] { f.det->setLogAndSaveImage(true, dir.path().c_str(), false); });
    EXPECT_TRUE(out.empty()) << out;
    const std::string log_dir = dir.path() + "/quillmore";
    EXPECT_EQ(f.det->log_dir, log_dir);
    EXPECT_EQ(::access(f.det->stamp_log_dir.c_str(), F_OK), 0);
    EXPECT_TRUE(f.det->process_log.is_open());
    f.det->process_log.flush();
    const std::string process = test_support::readText(log_dir + "/process.txt");
    EXPECT_EQ(process.rfind("\n\nsetLogAndSaveImage new Start.......time_str: ", 0), 0u) << process;
    const std::string version = test_support::readText(log_dir + "/version_info.txt");
    // version_info.txt holds the version text followed by the detector folder, both init paths and
    // both model file paths, one per line.
    EXPECT_EQ(version, std::string(f.det->version_info) +
                           "\ndetfolder\np2\np3\nmodels/fa_quality255.bin\n"
                           "models/live_attack119.bin\n");
    // a second switch goes on in the same process log
    f.det->setLogAndSaveImage(true, dir.path().c_str(), false);
    f.det->process_log.flush();
    EXPECT_NE(test_support::readText(log_dir + "/process.txt").find("setLogAndSaveImage go on Start.......time_str: "),
              std::string::npos);
    EXPECT_EQ(f.engines.liveness->logging, (std::vector<bool>{true, true}));
}

// An empty folder, a null folder and one longer than PATH_MAX are each ignored whole. The switches
// and folders keep their defaults, and the facade is never told anything.
TEST(FaceTrackLogSwitch, EmptyAndOverlongFoldersAreIgnored) {
    Loaded f;
    f.det->setLogAndSaveImage(true, "", true);
    f.det->setLogAndSaveImage(true, nullptr, true);
    const std::string longer(PATH_MAX + 10, 'a');
    f.det->setLogAndSaveImage(true, longer.c_str(), true);
    EXPECT_FALSE(f.det->openlog_);
    EXPECT_FALSE(f.det->save_image_);
    EXPECT_EQ(f.det->log_dir, "./qm");
    EXPECT_EQ(f.det->log_root_dir, ".");
    EXPECT_TRUE(f.engines.liveness->logging.empty());
}

} // namespace
} // namespace qmFaceDetTrack
