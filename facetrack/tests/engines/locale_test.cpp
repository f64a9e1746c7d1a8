// Numbers in files read and written the same under a locale whose decimal separator is the comma
// (a host process may set one): each reader gives under it what it gives in the C locale.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ITierFinder.h"
#include "common/inifile.h"
#include "facetrack/FaceDetTrack_Impl.h"
#include "ft_test_util.h"
#include "rects.h"
#include "stage_models.h"
#include "test_support/comma_locale.h"
#include "test_support/support.h"
#ifdef HAVE_LIVENESS_TESTKIT
#include "liveness/LivingDetecDll.h"
#include "liveness_testkit/pack.h"
#include "liveness_testkit/paint.h"
#include "liveness_testkit/values.h"
#endif

namespace qmFaceDetTrack {
namespace {

const char kNoCommaLocale[] = "no comma locale is installed (locale -a; Debian's locales-all has them)";

// The faces the cascade detector finds with the folder dir on two bright squares: per face its
// box and score.
std::vector<std::vector<float>> DetectSquares(const std::string& dir) {
    std::vector<std::vector<float>> faces;
    ITierFinder finder;
    std::string path = dir;
    int load = -1;
    test_support::captureStdout([&] { load = finder.LoadModel(&path[0], -1, nullptr, {}); });
    EXPECT_EQ(load, 0);
    PARAM_DET_CAS_DL p;
    p.min_face_size = 20;
    EXPECT_EQ(finder.SetParam(p), 0);
    const cv::Mat image = testrects::Squares({cv::Rect(30, 40, 60, 60), cv::Rect(160, 50, 110, 110)});
    cv::Rect rects[8];
    float scores[8];
    int count = 8;
    EXPECT_EQ(finder.DoDetection(image, rects, count, scores, nullptr, {}, false), 0);
    for (int i = 0; i < count; ++i) {
        const cv::Rect& r = rects[i];
        faces.push_back({static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.width),
                         static_cast<float>(r.height), scores[i]});
    }
    return faces;
}

// The detector folder: its "param" file (stage thresholds 0.6, 0.7, 0.7) read, and written.
TEST(FaceTrackLocale, DetectorFolder) {
    test_support::TempDir dir;
    ASSERT_TRUE(stagemodels::WriteBrightFolder(dir.file("c"), stagemodels::FolderSpec{}));
    const std::string param = test_support::readText(dir.file("c/param"));
    ASSERT_NE(param.find("net1_threshold 0.6\n"), std::string::npos) << param;
    const std::vector<std::vector<float>> faces = DetectSquares(dir.file("c"));
    ASSERT_EQ(faces.size(), 2u);

    test_support::CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << kNoCommaLocale;
    EXPECT_EQ(DetectSquares(dir.file("c")), faces);
    ASSERT_TRUE(stagemodels::WriteBrightFolder(dir.file("comma"), stagemodels::FolderSpec{}));
    EXPECT_EQ(test_support::readText(dir.file("comma/param")), param);
}

// The INI reader's numbers, and the text its writer gives a number.
std::vector<double> IniNumbers(std::string& written) {
    inifile::IniFile ini;
    EXPECT_EQ(ini.LoadFromString("[s]\na = 0.25\nb = -1.5e2\nc = +.5\nd = 7\n"), 0);
    std::vector<double> values;
    for (const char* key : {"a", "b", "c", "d"}) {
        double v = -1;
        EXPECT_EQ(ini.GetDoubleValue("s", key, v), 0) << key;
        values.push_back(v);
    }
    EXPECT_EQ(ini.SetDoubleValue("s", "e", 2.5), 0);
    EXPECT_EQ(ini.GetStringValue("s", "e", written), 0);
    return values;
}

TEST(FaceTrackLocale, IniFile) {
    std::string written;
    const std::vector<double> values = IniNumbers(written);
    EXPECT_EQ(values, (std::vector<double>{0.25, -150.0, 0.5, 7.0}));
    EXPECT_EQ(written, "2.500000");

    test_support::CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << kNoCommaLocale;
    std::string comma_written;
    EXPECT_EQ(IniNumbers(comma_written), values);
    EXPECT_EQ(comma_written, written);
}

// The tracker's configuration: an INI section applied, then the parameters read back.
std::vector<float> ConfiguredParams() {
    const char kIni[] =
        "[Config2]\n"
        "eye_open_thres = 0.35\n"
        "min_brightness = 0.3\n"
        "light_width_ratio = 1.9\n"
        "yaw_thres = 22.5\n";
    testutil::FakeDetector f;
    EXPECT_EQ(f.Load(), 0);
    int r = -1;
    test_support::captureStdout([&] { r = f.det->ConfigFromIniText(kIni, 2); });
    EXPECT_EQ(r, 0);
    std::vector<float> values;
    for (const char* key : {"eye_open_thres", "min_brightness", "light_width_ratio", "yaw_thres"}) {
        float v = -1;
        EXPECT_EQ(f.det->GetParam(key, v), 0) << key;
        values.push_back(v);
    }
    return values;
}

TEST(FaceTrackLocale, TrackerConfiguration) {
    const std::vector<float> values = ConfiguredParams();
    EXPECT_EQ(values, (std::vector<float>{0.35f, 0.3f, 1.9f, 22.5f}));

    test_support::CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << kNoCommaLocale;
    EXPECT_EQ(ConfiguredParams(), values);
}

#ifdef HAVE_LIVENESS_TESTKIT

// A liveness pack loaded into the facade, a few eye-stage frames pushed: the load code, the
// answers and the facade's log lines (its network values as text).
struct PackRun {
    int load = -1;
    std::vector<int> results;
    std::vector<std::string> lines;
    bool operator==(const PackRun& o) const { return load == o.load && results == o.results && lines == o.lines; }
};

PackRun RunPack(const std::string& pack) {
    PackRun run;
    qmActLiveness::LivingDetecDll dll;
    test_support::captureStdout([&] { run.load = dll.LoadModelFromFile(pack.c_str(), 119); });
    dll.SetLogging(true);
    dll.InitStage(qmActLiveness::LIVENESS_EYE);
    double t = 1000.0;
    for (int i = 0; i < 4; ++i, t += 33.0) {
        livenesskit::FaceSpec spec;
        test_support::captureStdout([&] {
            dll.PushFrame(livenesskit::Paint(spec), livenesskit::ShiftedBox(spec), livenesskit::DefaultLandmarks(),
                          livenesskit::GateDefaults(), t, 0, 0, 0, 0.0f);
            dll.GetBestImgScore();
            run.results.push_back(dll.GetResult());
        });
        run.lines.push_back(dll.GetLogLine());
    }
    return run;
}

TEST(FaceTrackLocale, LivenessPack) {
    test_support::TempDir dir;
    const std::string pack = dir.file("live_attack119.pack");
    bool written = false;
    test_support::captureStdout([&] { written = livenesskit::WritePack(pack, livenesskit::StandardPack(true, true)); });
    ASSERT_TRUE(written);
    const PackRun run = RunPack(pack);
    ASSERT_EQ(run.load, 0);
    ASSERT_NE(run.lines.back().find(" skin:0.90 "), std::string::npos) << run.lines.back();

    test_support::CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << kNoCommaLocale;
    const PackRun under_comma = RunPack(pack);
    EXPECT_TRUE(under_comma == run) << under_comma.lines.back() << "\nin the C locale:\n" << run.lines.back();
}

#endif

} // namespace
} // namespace qmFaceDetTrack
