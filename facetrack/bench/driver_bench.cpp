// The per-frame driver: one NV21 frame through conversion, the real detector, the scripted face
// analysis and facade, alignment and the full-size copy. Counters give the parts' mean times.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "facetrack/FaceDetTrack_Impl.h"
#include "facetrack/real_engines.h"
#include "facetrack_fakes.h"
#include "mtcnn_fixup.h"

namespace {

using namespace qmFaceDetTrack;

// Uses FIXTURES_DIR from the environment when it is set and not empty, and otherwise the
// compile-time FIXTURES_DIR. The relative path is appended after a slash.
std::string Fixture(const std::string& relative) {
    const char* env = std::getenv("FIXTURES_DIR");
    return std::string(env != nullptr && *env != '\0' ? env : FIXTURES_DIR) + "/" + relative;
}

// The detector folder made from the public weights, once per process.
const std::string& DetectorFolder() {
    // The function-local static runs this lambda once, on first call. mkdtemp fills in the XXXXXX
    // of tmpl in place, so the result is copied into a string before tmpl goes away. A failed
    // mkdtemp or FixFolder leaves the folder empty, and the benchmark treats an empty folder as
    // missing fixtures.
    static const std::string folder = [] {
        char tmpl[] = "/tmp/ftbench-XXXXXX";
        const char* dir = ::mkdtemp(tmpl);
        std::string error;
        if (dir == nullptr || !mtcnnfixup::FixFolder(Fixture("mnn/mtcnn"), std::string(dir) + "/det", error)) {
            return std::string();
        }
        return std::string(dir) + "/det";
    }();
    return folder;
}

// test1 on a mid-gray canvas: at (95, 68) in 640 x 480, or scaled by 2 into 1280 x 720.
cv::Mat Canvas(int width) {
    const cv::Mat photo = cv::imread(Fixture("images/test1.jpg"), cv::IMREAD_COLOR);
    if (photo.empty()) return cv::Mat();
    // Any width other than 640 takes the 1280 x 720 branch. The offsets centre the picture: (640 -
    // 450) / 2 = 95 and (480 - 344) / 2 = 68, and for the doubled 900 x 688 picture (1280 - 900) /
    // 2 = 190 and (720 - 688) / 2 = 16.
    if (width == 640) {
        cv::Mat c(480, 640, CV_8UC3, cv::Scalar(128, 128, 128));
        photo.copyTo(c(cv::Rect(95, 68, 450, 344)));
        return c;
    }
    cv::Mat big;
    cv::resize(photo, big, cv::Size(900, 688));
    cv::Mat c(720, 1280, CV_8UC3, cv::Scalar(128, 128, 128));
    big.copyTo(c(cv::Rect(190, 16, 900, 688)));
    return c;
}

// Times all rounds together on the steady clock and divides by rounds, giving the mean in
// milliseconds. rounds must be above zero.
template <typename Fn>
double MeanMs(int rounds, Fn fn) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / rounds;
}

// Arguments: canvas width (640 or 1280), performance level.
void BM_ActivelivenessDetect(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int level = static_cast<int>(state.range(1));
    const cv::Mat canvas = Canvas(width);
    if (canvas.empty() || DetectorFolder().empty()) {
        state.SkipWithError("fixtures not found (mnn/mtcnn, images/test1.jpg)");
        return;
    }
    // With keep 0 the scripted engines record nothing, so their lists do not grow over the
    // iterations. The detector is real, while analysis and liveness come from the fakes.
    fakes::FakeEngines fake;
    fake.detector->keep = 0;
    fake.analysis->keep = 0;
    fake.liveness->keep = 0;
    EngineFactory engines = RealEngines();
    engines.analysis = fake.factory().analysis;
    engines.liveness = fake.factory().liveness;
    std::unique_ptr<FaceDetTrack_Impl> det(new FaceDetTrack_Impl(engines));
    std::vector<unsigned char> nv21 = fakes::NV21Bytes(canvas);
    qm_image frame;
    frame.data = nv21.data();
    frame.length = static_cast<int>(nv21.size());
    frame.width = canvas.cols;
    frame.height = canvas.rows;
    frame.format = QM_IMAGE_NV21;
    frame.stageflag = 2;
    const int op = 62;
    std::vector<qm_face> faces;
    {
        // the object's own lines are not measured
        std::fflush(stdout);
        // Any nonzero result from loading or from either SetParam skips the whole benchmark.
        if (det->InitFromFile(DetectorFolder().c_str(), "", "", "fa_quality255", "live_attack119", -1) != 0 ||
            det->SetParam("min_face_detect", 40) != 0 || det->SetParam("perfmonLevel", level) != 0) {
            state.SkipWithError("the detector object did not load");
            return;
        }
    }
    int64_t t = 0;
    for (auto _ : state) {
        // Each iteration gets a timestamp 33 above the last, so frames reach the detector in
        // increasing time order.
        frame.timestamp = t;
        t += 33;
        const int r = det->activeliveness_Detect(frame, faces, op);
        benchmark::DoNotOptimize(r);
        // A failed call or a frame with no face ends the run, so the reported time covers only
        // frames that reached the face path.
        if (r != 0 || faces.empty()) {
            state.SkipWithError("no face in the frame");
            break;
        }
    }

    // The parts, measured alone on the same frame.
    const int rounds = 10;
    cv::Mat work, full;
    // Conversion and turning are timed together. work is left filled afterwards and serves as the
    // input for detection, quality and alignment, so this step must come first.
    state.counters["convert_turn_ms"] = MeanMs(rounds, [&] {
        det->Image2BGR(frame, work);
        det->TransformImg(work, full, frame.angle, frame.mirror, level);
    });
    std::vector<cv::Rect> found;
    state.counters["detect_ms"] = MeanMs(rounds, [&] { det->FaceDetection(work, found, {}, false); });
    // With no box there is no face for the later parts, and their counters are left out.
    if (found.empty()) return;
    std::vector<cv::Rect> first{found[0]};
    std::vector<qmFaceAnalyze::qmFaceAnalyzeResults_t> results;
    state.counters["quality_ms"] = MeanMs(rounds, [&] {
        results.clear();
        det->DoFaceQuality(work, first, results);
    });
    // The landmarks come from the scripted frontal face on the first box, not from the analysis
    // run. Nine x values are followed by nine y values, taken from the key points at the listed
    // indices.
    const qmFaceAnalyze::qmFaceAnalyzeResults_t face = fakes::FrontalFace(found[0]);
    std::vector<std::vector<float>> landmarks(1, std::vector<float>(18));
    const int points[9] = {64, 68, 72, 78, 82, 33, 39, 36, 42};
    for (int j = 0; j < 9; ++j) {
        landmarks[0][j] = face.keypoints_vec[2 * points[j]];
        landmarks[0][9 + j] = face.keypoints_vec[2 * points[j] + 1];
    }
    std::vector<cv::Mat> aligned;
    std::vector<std::vector<float>> mapped;
    state.counters["align_ms"] =
        MeanMs(rounds, [&] { det->faceAligner->FaceAlignImage(work, landmarks, aligned, mapped); });
    // The cost of one deep copy of the full-size turned image.
    state.counters["full_copy_ms"] = MeanMs(rounds, [&] { benchmark::DoNotOptimize(full.clone()); });
}

BENCHMARK(BM_ActivelivenessDetect)
    ->Args({640, 4})
    ->Args({640, 5})
    ->Args({1280, 4})
    ->Args({1280, 5})
    ->Unit(benchmark::kMillisecond);

} // namespace
