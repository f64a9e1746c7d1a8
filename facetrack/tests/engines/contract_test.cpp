// The same cases on the scripted fakes and on the real engines: what the driver relies on from
// the cascade detector, face analysis and the liveness facade.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "facetrack/FaceDetTrack_Impl.h"
#include "facetrack/param_table.h"
#include "facetrack/real_engines.h"
#include "facetrack_fakes.h"
#include "mtcnn_fixup.h"
#include "rects.h"
#include "stage_models.h"
#include "test_support/support.h"
#ifdef HAVE_FACEANALYZE_KIT
#include "faceanalyze_kit.h"
#endif
#ifdef HAVE_LIVENESS_TESTKIT
#include "liveness_testkit/pack.h"
#endif

namespace qmFaceDetTrack {
namespace {

using testrects::IoU;
using testrects::Squares;

enum class Kind { Fake, Real };

std::string KindName(const testing::TestParamInfo<Kind>& info) {
    return info.param == Kind::Fake ? "Fake" : "Real";
}

const char kLivenessVersion[] = "7.5.6.20250527\n";
const char kAnalysisVersion[] = "1.4.1.20210705_pose0414";
const char kDetectorVersion[] = "3.14.8.20210223_mnn";

// One detector object over fakes or real engines, with its model files.
struct World {
    // The fake versions are set even in a Real world, where the fakes go unused. Construction runs
    // inside captureStdout so its printing stays out of the test log.
    explicit World(Kind k) : kind(k) {
        // The fake liveness version begins with kLivenessVersion, trailing newline included, and
        // has more text after it. That is why LivenessThroughTheSeam checks only a prefix.
        fake.liveness->version = std::string(kLivenessVersion) + "marlin";
        fake.analysis->version = kAnalysisVersion;
        // The fake detector version puts kDetectorVersion after a first line, so
        // DetectorThroughTheSeam looks for it with find rather than as a prefix.
        fake.detector->version = std::string("TierFinder\n") + kDetectorVersion;
        test_support::captureStdout([&] {
            if (kind == Kind::Real) {
                det.reset(new FaceDetTrack_Impl());
            } else {
                det.reset(new FaceDetTrack_Impl(fake.factory()));
            }
        });
        // All three model paths lie in this world's temporary directory. For Real they are only
        // written by Models, so a path that Models leaves unwritten makes the load fail.
        detfolder = dir.file("det");
        quality = dir.file("fa_quality255.bin");
        liveness = dir.file("live_attack119.bin");
    }
    // The detector is reset in the destructor body, which runs before the members are destroyed.
    // It therefore goes before the fakes and the TempDir, and its shutdown output is captured as
    // well.
    ~World() {
        test_support::captureStdout([&] { det.reset(); });
    }

    // Writes (real) or scripts (fake) the three models, each good or broken.
    void Models(bool det_ok, bool fa_ok, bool pack_ok) {
        // For fakes each flag only selects the load code the fake returns. The analysis fake's
        // good code is 26160200, the same value AnalyzeFace returns for the one-face row in
        // AnalysisThroughTheSeam.
        if (kind == Kind::Fake) {
            fake.detector->load_result = det_ok ? 0 : 20303;
            fake.analysis->load_result = fa_ok ? 26160200 : 26160203;
            fake.liveness->load_result = pack_ok ? 0 : 1;
            return;
        }
        // A broken real detector is a folder never written. Broken analysis and liveness models
        // are plain text files in place of a container or pack.
        if (det_ok) {
            ASSERT_TRUE(stagemodels::WriteBrightFolder(detfolder, stagemodels::FolderSpec{}));
        }
#ifdef HAVE_FACEANALYZE_KIT
        if (fa_ok) {
            qmFaceAnalyze::kit::ContainerSpec spec;
            test_support::captureStdout([&] { spec.records = qmFaceAnalyze::kit::ConstantMembers(); });
            ASSERT_TRUE(qmFaceAnalyze::kit::WriteFile(quality, qmFaceAnalyze::kit::ContainerBytes(spec)));
        } else {
            test_support::writeText(quality, "not a container");
        }
#endif
#ifdef HAVE_LIVENESS_TESTKIT
        if (pack_ok) {
            ASSERT_TRUE(livenesskit::WritePack(liveness, livenesskit::StandardPack(true, true)));
        } else {
            test_support::writeText(liveness, "not a pack");
        }
#endif
    }

    // InitFromFile gets empty strings for the second and third paths and -1 for the last argument.
    // r starts at -1, so a call that never ran reads as -1. The captured output is kept in out for
    // failure messages.
    int Load() {
        int r = -1;
        out = test_support::captureStdout(
            [&] { r = det->InitFromFile(detfolder.c_str(), "", "", quality.c_str(), liveness.c_str(), -1); });
        return r;
    }

    // fake is declared before det because the Fake constructor path hands det fake.factory().
    Kind kind;
    test_support::TempDir dir;
    fakes::FakeEngines fake;
    std::unique_ptr<FaceDetTrack_Impl> det;
    std::string detfolder, quality, liveness, out;
};

class FaceTrackContract : public testing::TestWithParam<Kind> {
protected:
    // Real cases need both model kits to write loadable files. Without them only the Real instance
    // is skipped, while Fake still runs.
    void SetUp() override {
#if !defined(HAVE_FACEANALYZE_KIT) || !defined(HAVE_LIVENESS_TESTKIT)
        if (GetParam() == Kind::Real) GTEST_SKIP() << "model kits not built";
#endif
    }
};

TEST_P(FaceTrackContract, LoadTable) {
    // Each row breaks at most one model, and its code shows which one failed: 20010 for the
    // detector, 20012 for analysis, 20013 for the liveness pack, and 0 when all three load.
    const struct {
        bool det, fa, pack;
        int code;
    } cases[] = {
        {true, true, true, 0},
        {false, true, true, 20010},
        {true, false, true, 20012},
        {true, true, false, 20013},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // A fresh World for every row, so no model file or load state carries over from the row
        // before.
        World w(GetParam());
        w.Models(c.det, c.fa, c.pack);
        EXPECT_EQ(w.Load(), c.code) << w.out;
        // init_finished must be true exactly when the load returned 0.
        EXPECT_EQ(w.det->init_finished, c.code == 0);
    }
}

TEST_P(FaceTrackContract, DetectorThroughTheSeam) {
    World w(GetParam());
    w.Models(true, true, true);
    ASSERT_EQ(w.Load(), 0) << w.out;
    ASSERT_EQ(w.det->SetParam("min_face_detect", 20), 0);
    const cv::Rect square(100, 60, 80, 80);
    // Only the fake reads default_boxes. On Real the detector has to find the square itself, which
    // is why the check is an IoU above 0.5 rather than equality.
    w.fake.detector->default_boxes = {square};
    cv::Mat image = Squares({square});
    cv::Rect rects[4];
    int count = 4;
    EXPECT_EQ(w.det->detector()->DoDetection(image, rects, count, nullptr, nullptr, {}, false), 0);
    ASSERT_EQ(count, 1);
    EXPECT_GT(IoU(rects[0], square), 0.5);
    // capacity below 1 and an empty image are refused with the count 0
    count = 0;
    EXPECT_EQ(w.det->detector()->DoDetection(image, rects, count, nullptr, nullptr, {}, false), 20307);
    EXPECT_EQ(count, 0);
    count = 4;
    EXPECT_EQ(w.det->detector()->DoDetection(cv::Mat(), rects, count, nullptr, nullptr, {}, false), 20307);
    EXPECT_EQ(count, 0);
    // the face-size limit from "min_face_detect" reached the detector: an image lower than it is refused
    ASSERT_EQ(w.det->SetParam("min_face_detect", 241), 0);
    count = 4;
    EXPECT_EQ(w.det->detector()->DoDetection(image, rects, count, nullptr, nullptr, {}, false), 20308);
    EXPECT_EQ(count, 0);
    // find, not a prefix check, because the fake version starts with another line.
    EXPECT_NE(w.det->detector()->GetVersion().find(kDetectorVersion), std::string::npos);
}

TEST_P(FaceTrackContract, AnalysisThroughTheSeam) {
    World w(GetParam());
    w.Models(true, true, true);
    ASSERT_EQ(w.Load(), 0) << w.out;
    // One flat three-channel 320 x 240 image; only the face list changes from row to row.
    cv::Mat image(240, 320, CV_8UC3, cv::Scalar(90, 120, 150));
    const int options = 0x101C00 | 0x80000;
    const struct {
        const char* what;
        FaceAnalysisEngine::FaceList faces;
        int code;
    } cases[] = {
        {"one face", {{image, cv::Rect(100, 60, 80, 80)}}, 26160200},
        {"no face", {}, 26160206},
        {"empty rectangle", {{image, cv::Rect(100, 60, 0, 0)}}, 26160209},
        {"no pixels", {{cv::Mat(), cv::Rect(100, 60, 80, 80)}}, 26160207},
        {"gray image", {{cv::Mat(240, 320, CV_8UC1, cv::Scalar(90)), cv::Rect(100, 60, 80, 80)}}, 26160208},
        {"across the border", {{image, cv::Rect(280, 60, 80, 80)}}, 26160209},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<qmFaceAnalyze::qmFaceAnalyzeResults_t> results;
        int r = 0;
        // results is fresh for each row, so an earlier row's output cannot satisfy this row's
        // checks.
        test_support::captureStdout([&] { r = w.det->analysis()->AnalyzeFace(c.faces, options, true, &results); });
        EXPECT_EQ(r, c.code);
        // Only the success row checks the output: one record for the one face, with 212 key-point
        // entries.
        if (c.code == 26160200) {
            ASSERT_EQ(results.size(), 1u);
            EXPECT_EQ(results[0].keypoints_vec.size(), 212u);
        }
    }
    EXPECT_EQ(w.det->analysis()->GetSDKVers(), kAnalysisVersion);
}

TEST_P(FaceTrackContract, LivenessThroughTheSeam) {
    World w(GetParam());
    w.Models(true, true, true);
    ASSERT_EQ(w.Load(), 0) << w.out;
    LivenessEngine* live = w.det->liveness();
    // nothing kept: placeholders without images (four differences, six samples)
    const auto diffs = live->GetFrameDiff();
    ASSERT_EQ(diffs.size(), 4u);
    EXPECT_EQ(diffs[0].time_stamp, -1);
    EXPECT_EQ(diffs[0].stage, 0);
    const auto samples = live->GetImageSample();
    ASSERT_EQ(samples.size(), 6u);
    EXPECT_TRUE(samples[0].image.empty());
    EXPECT_EQ(samples[0].time_stamp, -1);
    EXPECT_EQ(live->GetTwoFaceSimilarity(cv::Mat(), cv::Mat(), cv::Rect(), cv::Rect()), 0.0f);
    EXPECT_EQ(live->GetResult(), 0);
    EXPECT_EQ(live->GetVersion().rfind(kLivenessVersion, 0), 0u);
    // the configuration handed over is the one in force
    LivenessConfig c = live->GetConfig();
    EXPECT_EQ(c.min_face, 200.0f);
    EXPECT_FALSE(c.strict_action);
    // A value set on the driver must reach the liveness engine, and reading it back through
    // GetConfig shows that it did.
    ASSERT_EQ(w.det->SetParam("eye_open_thres", 0.65f), 0);
    EXPECT_FLOAT_EQ(live->GetConfig().eye_open_thres, 0.65f);
}

// Every TEST_P runs twice, once on the fakes and once on the real engines, with names from
// KindName.
INSTANTIATE_TEST_SUITE_P(Engines, FaceTrackContract, testing::Values(Kind::Fake, Kind::Real), KindName);

#if defined(HAVE_FACEANALYZE_KIT) && defined(HAVE_LIVENESS_TESTKIT)
// The fakes start from the real facade's configuration: every readable key reads alike.
TEST(FaceTrackContractDefaults, FakeAndRealReadAlike) {
    // Both worlds load all three models, so the values compared are the ones in force after a
    // successful load.
    World fake(Kind::Fake), real(Kind::Real);
    fake.Models(true, true, true);
    real.Models(true, true, true);
    ASSERT_EQ(fake.Load(), 0);
    ASSERT_EQ(real.Load(), 0) << real.out;
    size_t count = 0;
    // ParamTable reports the length of its table through count.
    const ParamSpec* table = ParamTable(count);
    for (size_t i = 0; i < count; ++i) {
        if (!table[i].readable) continue;
        // a and b start out different, so a GetParam that returns 0 without writing its output
        // fails the comparison.
        float a = -1, b = -2;
        ASSERT_EQ(fake.det->GetParam(table[i].key, a), 0);
        ASSERT_EQ(real.det->GetParam(table[i].key, b), 0);
        EXPECT_EQ(a, b) << table[i].key;
    }
}

// The public three-stage weights, rewritten for the detector, through the object.
TEST(FaceTrackContractFixture, RealWeightsFindTheFaces) {
    REQUIRE_FIXTURE("mnn/mtcnn/det1.mnn");
    REQUIRE_FIXTURE("images/test1.jpg");
    World w(Kind::Real);
    w.Models(true, true, true);
    std::string error;
    const std::string folder = w.dir.file("mtcnn");
    // The public weights are rewritten into the temporary directory. detfolder is switched to that
    // copy before Load, so InitFromFile reads it.
    ASSERT_TRUE(mtcnnfixup::FixFolder(test_support::fixturePath("mnn/mtcnn"), folder, error)) << error;
    w.detfolder = folder;
    ASSERT_EQ(w.Load(), 0) << w.out;
    ASSERT_EQ(w.det->SetParam("min_face_detect", 40), 0);
    const cv::Mat image = cv::imread(test_support::fixturePath("images/test1.jpg"), cv::IMREAD_COLOR);
    ASSERT_FALSE(image.empty());
    cv::Rect rects[8];
    int count = 8;
    ASSERT_EQ(w.det->detector()->DoDetection(image, rects, count, nullptr, nullptr, {}, false), 0);
    ASSERT_GE(count, 1);
    for (int i = 0; i < count; ++i) {
        // Intersecting a box with the image rectangle leaves it unchanged only if the box lies
        // wholly inside the image.
        EXPECT_TRUE((rects[i] & cv::Rect(0, 0, image.cols, image.rows)) == rects[i]);
        if (i > 0) {
            // Boxes must come ordered by width plus height, largest first.
            EXPECT_GE(rects[i - 1].width + rects[i - 1].height, rects[i].width + rects[i].height);
        }
    }
}
#endif

} // namespace
} // namespace qmFaceDetTrack
