// Frame intake (conversion plus mirror, turn and scale) and face alignment of the driver.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "facetrack/align.h"
#include "core/intake.h"
#include "facetrack/FaceDetTrack_Impl.h"
#include "facetrack_fakes.h"

namespace {

using namespace qmFaceDetTrack;

// A camera-like picture: gradients and a few blocks.
cv::Mat Picture(int w, int h) {
    // The blue channel ramps with x, green ramps with y, and red repeats every 256 along x + y.
    // For example, at w = 640, x = 320 gives blue 127. The filled rectangle and circle add hard
    // edges.
    cv::Mat img(h, w, CV_8UC3);
    for (int y = 0; y < h; ++y) {
        cv::Vec3b* row = img.ptr<cv::Vec3b>(y);
        for (int x = 0; x < w; ++x) {
            row[x] = cv::Vec3b(static_cast<uchar>(x * 255 / w), static_cast<uchar>(y * 255 / h),
                               static_cast<uchar>((x + y) % 256));
        }
    }
    cv::rectangle(img, cv::Rect(w / 4, h / 4, w / 3, h / 3), cv::Scalar(40, 160, 220), cv::FILLED);
    cv::circle(img, cv::Point(w / 2, h / 2), h / 6, cv::Scalar(200, 80, 30), cv::FILLED);
    return img;
}

// BGRA and JPEG are made directly. Every other format goes through planar I420, laid out as Y,
// then U, then V, each chroma plane a quarter of the luma size. For 640 x 480 that is 307200 +
// 76800 + 76800 bytes. OpenCV's I420 conversion needs even width and height.
std::vector<unsigned char> FrameBytes(const cv::Mat& bgr, int format) {
    cv::Mat c;
    std::vector<unsigned char> out;
    switch (format) {
        case intake::kBGRA:
            cv::cvtColor(bgr, c, cv::COLOR_BGR2BGRA);
            break;
        case intake::kEncoded:
            cv::imencode(".jpg", bgr, out);
            return out;
        default:
            cv::cvtColor(bgr, c, cv::COLOR_BGR2YUV_I420);
            break;
    }
    out.assign(c.data, c.data + c.total() * c.elemSize());
    // NV21 keeps the Y plane and then interleaves one V byte and one U byte per chroma sample. V
    // sits at luma + quarter and U at luma, so the total size stays 1.5 times the luma size.
    if (format == intake::kNV21) {
        const size_t luma = static_cast<size_t>(bgr.cols) * bgr.rows;
        const size_t quarter = luma / 4;
        std::vector<unsigned char> nv(out.begin(), out.begin() + static_cast<long>(luma));
        for (size_t i = 0; i < quarter; ++i) {
            nv.push_back(out[luma + quarter + i]);
            nv.push_back(out[luma + i]);
        }
        return nv;
    }
    return out;
}

// args: width, height, format; level 5, mirror 1, angle 0 as a front camera sends them.
void BM_FrameIntake(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0));
    const int h = static_cast<int>(state.range(1));
    const int format = static_cast<int>(state.range(2));
    std::vector<unsigned char> frame = FrameBytes(Picture(w, h), format);
    fakes::FakeEngines engines;
    FaceDetTrack_Impl detector(engines.factory());
    qm_image qm;
    qm.data = frame.data();
    qm.length = static_cast<int>(frame.size());
    qm.width = w;
    qm.height = h;
    qm.format = format;
    // Only the mirror is set here. Angle keeps the qm_image default and the level comes from the
    // detector's own config.
    qm.mirror = QM_IMAGE_MIRROR_VERTICAL;
    for (auto _ : state) {
        // Both images are made afresh on each iteration, so their allocation is counted in the
        // timing.
        cv::Mat img, ori;
        if (detector.Image2BGR(qm, img) != 0) {
            state.SkipWithError("frame refused");
            break;
        }
        const float f = detector.TransformImg(img, ori, qm.angle, qm.mirror, detector.action_config().perfmonLevel);
        benchmark::DoNotOptimize(f);
        benchmark::DoNotOptimize(img.data);
    }
}
// Three NV21 sizes, then the other three formats at 1920 x 1080 for comparison.
BENCHMARK(BM_FrameIntake)
    ->ArgNames({"w", "h", "format"})
    ->Args({640, 480, intake::kNV21})
    ->Args({1280, 720, intake::kNV21})
    ->Args({1920, 1080, intake::kNV21})
    ->Args({1920, 1080, intake::kI420})
    ->Args({1920, 1080, intake::kBGRA})
    ->Args({1920, 1080, intake::kEncoded})
    ->Unit(benchmark::kMillisecond);

void BM_FaceAlignImage(benchmark::State& state) {
    const cv::Mat img = Picture(640, 480);
    video_2_frame::CAlignModel model;
    video_2_frame::CAlignedFace aligner(&model);
    // Nine points, given as nine x values followed by nine y values, matching the layout the
    // driver builds.
    aligner.point_num = 9;
    // eyes slightly tilted, mouth below
    const float xs[9] = {300, 280, 284, 350, 354, 310, 330, 318, 320};
    const float ys[9] = {260, 220, 222, 228, 230, 300, 302, 250, 280};
    std::vector<float> marks(xs, xs + 9);
    marks.insert(marks.end(), ys, ys + 9);
    const std::vector<std::vector<float>> faces = {marks};
    std::vector<cv::Mat> aligned;
    std::vector<std::vector<float>> mapped;
    for (auto _ : state) {
        // Any nonzero return ends the run. front() is read only after a success.
        if (aligner.FaceAlignImage(img, faces, aligned, mapped) != 0) {
            state.SkipWithError("alignment refused");
            break;
        }
        benchmark::DoNotOptimize(aligned.front().data);
    }
}
BENCHMARK(BM_FaceAlignImage)->Unit(benchmark::kMicrosecond);

} // namespace

// Supplies main for the benchmarks registered above.
BENCHMARK_MAIN();
