// Model loading over the scripted engines: option masks from the file names, the three failure
// codes, the state after loading and the destructor's lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ft_test_util.h"

namespace qmFaceDetTrack {
namespace {

using testutil::FakeDetector;

// One row per pair of model file names: the code Load should return and the masks expected on each
// side.
struct NameCase {
    const char* quality;
    const char* liveness;
    int code;
    int quality_mask;     // read from the name (when the name is accepted)
    int attack_mask;      // as handed to the liveness facade
    int analysis_options; // as handed to face analysis (0: not called)
};

TEST(FaceTrackLoad, MasksFromFileNames) {
    // Quality 3 expects 0x101C00 | 0x100 | 0x2 = 0x101D02, and quality 12 expects 0x101C00 | 0x40
    // | 0x80. A liveness name of 255 is handed over as 127, while 119 and 7 pass through
    // unchanged.
    const NameCase cases[] = {
        {"m/fa_quality255.bin", "m/live_attack119.bin", 0, 255, 119,
         0x101C00 | 0x100 | 0x2 | 0x40 | 0x80 | 0x2000 | 0x4000 | 0x10000 | 0x80000},
        {"m/fa_quality3.bin", "m/live_attack255.bin", 0, 3, 127, 0x101D02},
        {"m/fa_quality0.bin", "m/live_attack119.bin", 0, 0, 119, 0x101C00},
        {"m/fa_qualityx.bin", "m/live_attack119.bin", 0, 0, 119, 0x101C00},
        {"m/fa_quality12x.bin", "m/live_attack119.bin", 0, 12, 119, 0x101C00 | 0x40 | 0x80},
        {"m/fa_quality.bin", "m/live_attack119.bin", 20012, 0, 0, 0},
        {"m/fa_qualityxy.bin", "m/live_attack119.bin", 20012, 0, 0, 0},
        {"m/fa_model.bin", "m/live_attack119.bin", 20012, 0, 0, 0},
        {"m/fa_quality3", "m/live_attack7", 0, 3, 7, 0x101D02}, // no dot: to the end of the name
        // the folders do not count, only the file's own name
        {"quality_x/fa_quality3.bin", "attack_y/live_attack119.bin", 0, 3, 119, 0x101D02},
        {"quality7/fa_model.bin", "m/live_attack119.bin", 20012, 0, 0, 0},
        {"m/fa_quality3.bin", "attack119/live.bin", 20013, 3, 0, 0x101D02},
        {"m/fa_quality3.bin", "m/live_attack.bin", 20013, 3, 0, 0x101D02},
        {"m/fa_quality3.bin", "m/live_attack0.x.bin", 20013, 3, 0, 0x101D02}, // "0.x": up to the last dot
    };
    // A fresh FakeDetector per row keeps the engine call lists and the loaded state from carrying
    // over between rows.
    for (const NameCase& c : cases) {
        SCOPED_TRACE(std::string(c.quality) + " " + c.liveness);
        FakeDetector f;
        EXPECT_EQ(f.Load(c.quality, c.liveness), c.code);
        const auto& fa_calls = f.engines.analysis->calls;
        // Whether face analysis was called at all is read from the recorded call names. A zero
        // analysis_options in the table stands for "not called".
        const bool analysed = std::find(fa_calls.begin(), fa_calls.end(), "LoadModelFromFile") != fa_calls.end();
        EXPECT_EQ(analysed, c.analysis_options != 0);
        if (analysed) {
            EXPECT_EQ(f.engines.analysis->loaded_options, c.analysis_options);
            EXPECT_EQ(f.det->quality_op_from_loadmodel, c.quality_mask);
        }
        // On success the liveness facade and the detector hold the same attack mask, and the full
        // load flag is set. On any failure both init_finished and model_all_loaded stay cleared.
        if (c.code == 0) {
            EXPECT_EQ(f.engines.liveness->loaded_options, c.attack_mask);
            EXPECT_EQ(f.det->attack_op_from_loadmodel, c.attack_mask);
            EXPECT_TRUE(f.det->init_finished);
            EXPECT_EQ(f.det->model_all_loaded, kModelAllLoaded);
        } else {
            EXPECT_FALSE(f.det->init_finished);
            EXPECT_EQ(f.det->model_all_loaded, 0);
        }
        // These lines are only checked when the quality name is refused before face analysis is
        // reached.
        if (c.code == 20012 && c.analysis_options == 0) {
            EXPECT_NE(f.out.find("Load quality model error, Please check quality model name."), std::string::npos);
            EXPECT_NE(f.out.find("clip string: "), std::string::npos);
        }
    }
}

// In "fa_quality.bin", idx_1 is 9 (the final 'y' of "quality") and idx_2 is 10 (the dot). Nothing
// lies between them, so the clipped string is empty and the name is refused.
TEST(FaceTrackLoad, QualityNameLines) {
    FakeDetector f;
    EXPECT_EQ(f.Load("m/fa_quality.bin"), 20012);
    // positions in the file's own name "fa_quality.bin"
    EXPECT_NE(f.out.find("idx_1: 9\nidx_2: 10\nclip string: \nLoad quality model error"), std::string::npos) << f.out;
}

// Each row scripts one engine to fail, by returning an error, reporting empty or throwing. It
// expects the matching code and log line.
struct EngineCase {
    const char* name;
    int det_result;
    bool det_empty;
    bool det_throw;
    int fa_result;
    bool fa_throw;
    int live_result;
    bool live_throw;
    int code;
    const char* line;
};

// Detector failures give 20010, analysis failures 20012 and liveness failures 20013, in that order
// of loading. For a thrown failure only the text before the reason is checked.
TEST(FaceTrackLoad, EngineFailures) {
    const EngineCase cases[] = {
        {"detector error", 20303, false, false, 26160200, false, 0, false, 20010,
         "Load face detection model failed: 20303\n"},
        {"detector empty", 0, true, false, 26160200, false, 0, false, 20010, "Load face detection model failed: 0\n"},
        {"detector throws", 0, false, true, 26160200, false, 0, false, 20010, "Load face detection model failed: "},
        {"analysis error", 0, false, false, 26160203, false, 0, false, 20012,
         "Load face quality model failed: 26160203\n"},
        {"analysis throws", 0, false, false, 26160200, true, 0, false, 20012, "Load face quality model failed: "},
        {"pack unreadable", 0, false, false, 26160200, false, 1, false, 20013, "Load liveness model failed: 1\n"},
        {"pack model throws", 0, false, false, 26160200, false, 0, true, 20013, "Load liveness model failed: "},
        {"all loaded", 0, false, false, 26160200, false, 0, false, 0, "Load live model successfully.\n"},
    };
    for (const EngineCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDetector f;
        f.engines.detector->load_result = c.det_result;
        f.engines.detector->empty = c.det_empty;
        f.engines.detector->throw_on_load = c.det_throw;
        f.engines.analysis->load_result = c.fa_result;
        f.engines.analysis->throw_on_load = c.fa_throw;
        f.engines.liveness->load_result = c.live_result;
        f.engines.liveness->throw_on_load = c.live_throw;
        EXPECT_EQ(f.Load(), c.code);
        EXPECT_NE(f.out.find(c.line), std::string::npos) << f.out;
        // the object stays deletable: the fixture deletes it
    }
}

// The same mode number 2 reaches the detector, the analysis device, the liveness facade's second
// argument and the object's own device fields.
TEST(FaceTrackLoad, LoadingHandsOverTextsAndMode) {
    FakeDetector f;
    ASSERT_EQ(f.Load("m/fa_quality255.bin", "m/live_attack119.bin", 2), 0);
    EXPECT_EQ(f.engines.detector->loaded_dir, "detfolder");
    EXPECT_EQ(f.engines.detector->loaded_mode, 2);
    EXPECT_EQ(f.engines.analysis->loaded_path, "m/fa_quality255.bin");
    EXPECT_EQ(f.engines.analysis->loaded_device, 2);
    EXPECT_EQ(f.engines.liveness->loaded_path, "m/live_attack119.bin");
    EXPECT_EQ(f.engines.liveness->loaded_a, 1);
    EXPECT_EQ(f.engines.liveness->loaded_b, 2);
    EXPECT_EQ(f.det->det_mode, 2);
    EXPECT_EQ(f.det->quality_device, 2);
    EXPECT_EQ(f.det->liveness_device, 2);
    EXPECT_EQ(f.det->init_path2, "p2");
    EXPECT_EQ(f.det->init_path3, "p3");

    // A mode of -1 still loads, but both liveness arguments become 0 instead of 1 and the mode.
    FakeDetector g;
    ASSERT_EQ(g.Load("m/fa_quality255.bin", "m/live_attack119.bin", -1), 0);
    EXPECT_EQ(g.engines.liveness->loaded_a, 0);
    EXPECT_EQ(g.engines.liveness->loaded_b, 0);
}

// Once loading has finished, a second Load returns 0 at once. The first masks and file name stay,
// and the liveness facade sees no new calls.
TEST(FaceTrackLoad, SecondLoadChangesNothing) {
    FakeDetector f;
    ASSERT_EQ(f.Load("m/fa_quality3.bin", "m/live_attack7.bin"), 0);
    const size_t calls = f.engines.liveness->calls.size();
    EXPECT_EQ(f.Load("m/fa_quality255.bin", "m/live_attack119.bin"), 0);
    EXPECT_EQ(f.det->quality_op_from_loadmodel, 3);
    EXPECT_EQ(f.det->attack_op_from_loadmodel, 7);
    EXPECT_EQ(f.det->quality_model_file, "m/fa_quality3.bin");
    EXPECT_EQ(f.engines.liveness->calls.size(), calls);
    EXPECT_TRUE(f.out.empty());
}

// Antihook is switched on only by an ini file with one of two exact names, placed in the liveness
// pack's folder. config_dir becomes that folder.
TEST(FaceTrackLoad, StateAfterLoading) {
    test_support::TempDir dir;
    const std::string live = dir.file("live_attack119.bin");
    const struct {
        const char* ini; // file placed beside the liveness pack, or null
        bool antihook;
    } cases[] = {{nullptr, false},
                 {"FaceDetTrackPlain.ini", true},
                 {"FaceDetTrackSecurity.ini", true},
                 {"OtherName.ini", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini ? c.ini : "none");
        test_support::TempDir d;
        if (c.ini) test_support::writeText(d.file(c.ini), "[Config1]\n");
        FakeDetector f;
        // The facade starts with 96 and 500. After loading it holds the object's 200 and 400, so
        // the object's configuration overwrites the facade's.
        f.engines.liveness->initial.min_face = 96;
        f.engines.liveness->initial.max_face = 500;
        ASSERT_EQ(f.Load("m/fa_quality255.bin", d.file("live_attack119.bin")), 0);
        float v = -1;
        ASSERT_EQ(f.det->GetParam("antihook", v), 0);
        EXPECT_EQ(v, c.antihook ? 1.0f : 0.0f);
        EXPECT_EQ(f.det->impl_config_, c.antihook ? 1 : 0);
        EXPECT_EQ(f.det->config_dir, d.path());
        ASSERT_EQ(f.det->GetParam("min_face", v), 0);
        EXPECT_EQ(v, 200.0f);
        ASSERT_EQ(f.det->GetParam("max_face", v), 0);
        EXPECT_EQ(v, 400.0f);
        ASSERT_EQ(f.det->GetParam("strict_action", v), 0);
        EXPECT_EQ(v, 0.0f);
        ASSERT_EQ(f.det->GetParam("light_strict_action", v), 0);
        EXPECT_EQ(v, 0.0f);
        // the facade's configuration in force is the object's copy
        EXPECT_EQ(f.engines.liveness->config.min_face, 200.0f);
        EXPECT_EQ(f.engines.liveness->config.max_face, 400.0f);
        EXPECT_FALSE(f.engines.liveness->config.strict_action);
    }
}

// When the liveness name has no folder, the configuration folder is "." and the ini file is looked
// for in the current directory.
TEST(FaceTrackLoad, BareLivenessNameLooksInTheWorkingFolder) {
    for (bool with_ini : {false, true}) {
        test_support::TempDir d;
        if (with_ini) test_support::writeText(d.file("FaceDetTrackPlain.ini"), "[Config1]\n");
        FakeDetector f;
        int r = -1;
        // InDir runs the load with the temp folder as the working directory, so the bare names
        // resolve there.
        testutil::InDir(d.path(), [&] { r = f.Load("fa_quality255.bin", "live_attack119.bin"); });
        ASSERT_EQ(r, 0);
        EXPECT_EQ(f.det->config_dir, ".");
        EXPECT_EQ(f.det->m_action_config_.antihook, with_ini);
    }
}

// With logging off, only the final line is printed. With logging on, each released member prints a
// start and a finished line, in the order shown.
TEST(FaceTrackLoad, DestructorLines) {
    for (bool log : {false, true}) {
        fakes::FakeEngines engines;
        auto* d = new FaceDetTrack_Impl(engines.factory());
        d->openlog_ = log;
        d->BackEndMessage = static_cast<char*>(std::malloc(16));
        const std::string out = test_support::captureStdout([&] { delete d; });
        if (!log) {
            EXPECT_EQ(out, "~FaceDetTrack_Impl finished\n");
        } else {
            EXPECT_EQ(out,
                      "~faceDetector \n~faceDetector finished\n~faceAligner \n~faceAligner finished\n"
                      "~faceQuality \n~faceQuality finished\n~m_pLivingDetector_ \n~m_pLivingDetector_ finished\n"
                      "~m_alignmodel \n~m_alignmodel finished\n~BackEndMessage \n~BackEndMessage finished\n"
                      "~FaceDetTrack_Impl finished\n");
        }
    }
}

// make_dir returns 1 only when it creates the folder. An existing folder and a folder whose parent
// is missing both give 0.
TEST(FaceTrackLoad, HelpersIsInTheVecAndMakeDir) {
    FakeDetector f;
    int v = 3;
    EXPECT_TRUE(f.det->isInTheVec(v, {1, 2, 3}));
    EXPECT_FALSE(f.det->isInTheVec(v, {}));
    test_support::TempDir d;
    EXPECT_EQ(f.det->make_dir(d.path()), 0);
    EXPECT_EQ(f.det->make_dir(d.file("new")), 1);
    EXPECT_EQ(f.det->make_dir(d.file("new")), 0);
    EXPECT_EQ(f.det->make_dir(d.file("no/parent")), 0);
}

} // namespace
} // namespace qmFaceDetTrack
