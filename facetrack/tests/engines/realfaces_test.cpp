// The per-frame driver with the real cascade detector (face analysis and liveness scripted):
// the public weights on real photos when the fixtures are there, bright squares otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "facetrack/FaceDetTrack_Impl.h"
#include "facetrack/real_engines.h"
#include "facetrack_fakes.h"
#include "ft_frames.h"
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

// What a scene needs: a detector folder, a 640 x 480 canvas and the faces on it.
struct Scene {
    std::string folder;
    cv::Mat canvas;
    std::vector<cv::Rect2d> reference;
    double min_iou = 0.4;
    double mirror_iou = 0.8;   // the scan grid is not symmetric
    bool region_search = true; // the output stage alone finds the face again in its region
};

// Reference boxes of one photo in faces.json, shifted by the photo's place on the canvas.
std::vector<cv::Rect2d> ReferenceBoxes(const std::string& photo, cv::Point2d shift) {
    const std::string json = test_support::readText(test_support::fixturePath("images/faces.json"));
    const size_t from = json.find("\"" + photo + "\"");
    const size_t to = from == std::string::npos ? from : json.find("\"images/", from + 1); // the next photo
    std::vector<cv::Rect2d> boxes;
    if (from == std::string::npos) return boxes;
    const std::string part = json.substr(from, to == std::string::npos ? std::string::npos : to - from);
    const std::regex box("\"box_xywh\": \\[([0-9.]+), ([0-9.]+), ([0-9.]+), ([0-9.]+)\\]");
    for (std::sregex_iterator it(part.begin(), part.end(), box), end; it != end; ++it) {
        boxes.emplace_back(std::stod((*it)[1]) + shift.x, std::stod((*it)[2]) + shift.y, std::stod((*it)[3]),
                           std::stod((*it)[4]));
    }
    return boxes;
}

class Runner {
public:
    explicit Runner(const std::string& folder) {
        EngineFactory f = RealEngines();
        f.analysis = fakes_.factory().analysis;
        f.liveness = fakes_.factory().liveness;
        test_support::captureStdout([&] {
            det_.reset(new FaceDetTrack_Impl(f));
            load_ = det_->InitFromFile(folder.c_str(), "", "", "fa_quality255", "live_attack119", -1);
            Set("min_face_detect", 40);
            Set("maxFaceNumPerImg", 2);
            Set("quality_detection_quality_op", 143);
        });
    }
    ~Runner() {
        test_support::captureStdout([&] { det_.reset(); });
    }
    int load() const { return load_; }
    int Set(const std::string& key, float value) { return det_->SetParam(key, value); }

    // The image as an NV21 frame; the records' rectangles.
    int Run(const cv::Mat& image, int stage, int op, int angle = 0, int mirror = 0, int64_t time = 0) {
        std::vector<unsigned char> bytes = testutil::NV21(image);
        qm_image img = testutil::Frame(bytes, image.cols, image.rows, stage, time);
        img.angle = static_cast<qm_image_angle>(angle);
        img.mirror = static_cast<qm_image_mirror>(mirror);
        int r = -1;
        out_ = test_support::captureStdout([&] { r = det_->activeliveness_Detect(img, faces_, op); });
        return r;
    }
    std::vector<cv::Rect> Boxes() const {
        std::vector<cv::Rect> b;
        for (const qm_face& f : faces_) b.emplace_back(f.rect.x, f.rect.y, f.rect.width, f.rect.height);
        return b;
    }
    const std::vector<qm_face>& faces() const { return faces_; }
    const std::string& out() const { return out_; }

private:
    fakes::FakeEngines fakes_;
    std::unique_ptr<FaceDetTrack_Impl> det_;
    std::vector<qm_face> faces_;
    std::string out_;
    int load_ = -1;
};

cv::Rect2d ToD(const cv::Rect& r) {
    return cv::Rect2d(r.x, r.y, r.width, r.height);
}

// Each box on a different reference face, widest first.
void ExpectOnReference(const std::vector<cv::Rect>& boxes, const std::vector<cv::Rect2d>& reference, double min_iou) {
    ASSERT_EQ(boxes.size(), reference.size());
    std::vector<bool> used(reference.size(), false);
    for (size_t i = 0; i < boxes.size(); ++i) {
        if (i > 0) {
            EXPECT_GE(boxes[i - 1].width, boxes[i].width);
        }
        double best = 0;
        size_t at = 0;
        for (size_t k = 0; k < reference.size(); ++k) {
            const double v = IoU(ToD(boxes[i]), reference[k]);
            if (v > best) {
                best = v;
                at = k;
            }
        }
        EXPECT_GE(best, min_iou) << boxes[i];
        EXPECT_FALSE(used[at]) << "two boxes on one face";
        used[at] = true;
    }
}

const int kNoLiveness = 30; // track, key points, aligned, quality
const int kAction = 62;

void RunScene(const Scene& s) {
    Runner run(s.folder);
    ASSERT_EQ(run.load(), 0);
    // upright, prepare stage, no liveness
    ASSERT_EQ(run.Run(s.canvas, 1, kNoLiveness), 0) << run.out();
    const std::vector<cv::Rect> upright = run.Boxes();
    ExpectOnReference(upright, s.reference, s.min_iou);
    for (const qm_face& f : run.faces()) {
        EXPECT_EQ(f.keypt.num, 9);
        EXPECT_EQ(f.aligned.width, 224);
    }

    // stored a quarter turn clockwise and sent with angle 1: the same boxes
    cv::Mat turned;
    cv::rotate(s.canvas, turned, cv::ROTATE_90_CLOCKWISE);
    ASSERT_EQ(run.Run(turned, 1, kNoLiveness, 1, 0), 0) << run.out();
    const std::vector<cv::Rect> back = run.Boxes();
    ASSERT_EQ(back.size(), upright.size());
    for (size_t i = 0; i < back.size(); ++i) {
        EXPECT_NEAR(back[i].x, upright[i].x, 2);
        EXPECT_NEAR(back[i].y, upright[i].y, 2);
        EXPECT_NEAR(back[i].width, upright[i].width, 2);
        EXPECT_NEAR(back[i].height, upright[i].height, 2);
    }

    // mirrored about the vertical axis: the mirrored boxes
    ASSERT_EQ(run.Run(s.canvas, 1, kNoLiveness, 0, 1), 0) << run.out();
    const std::vector<cv::Rect> mirrored = run.Boxes();
    ASSERT_EQ(mirrored.size(), upright.size());
    for (const cv::Rect& u : upright) {
        const cv::Rect m(s.canvas.cols - u.x - u.width, u.y, u.width, u.height);
        double best = 0;
        for (const cv::Rect& r : mirrored) best = std::max(best, IoU(r, m));
        EXPECT_GE(best, s.mirror_iou) << m;
    }

    // the action road: the largest face, found again by a search around it
    ASSERT_EQ(run.Set("detection_global_mode", 0), 0);
    ASSERT_EQ(run.Run(s.canvas, 2, kAction, 0, 0, 0), 0) << run.out();
    ASSERT_EQ(run.Boxes().size(), 1u);
    const cv::Rect first = run.Boxes()[0];
    EXPECT_EQ(first, upright[0]);
    if (!s.region_search) return;
    ASSERT_EQ(run.Run(s.canvas, 2, kAction, 0, 0, 33), 0) << run.out();
    ASSERT_EQ(run.Boxes().size(), 1u);
    EXPECT_GE(IoU(run.Boxes()[0], first), 0.5) << run.Boxes()[0] << " " << first;
}

TEST(FaceTrackRealFaces, PublicWeightsOnThePhotos) {
    REQUIRE_FIXTURE("mnn/mtcnn/det1.mnn");
    REQUIRE_FIXTURE("images/test1.jpg");
    REQUIRE_FIXTURE("images/faces.json");
    test_support::TempDir dir;
    Scene s;
    s.folder = dir.file("mtcnn");
    std::string error;
    ASSERT_TRUE(mtcnnfixup::FixFolder(test_support::fixturePath("mnn/mtcnn"), s.folder, error)) << error;
    const cv::Mat photo = cv::imread(test_support::fixturePath("images/test1.jpg"), cv::IMREAD_COLOR);
    ASSERT_EQ(photo.size(), cv::Size(450, 344));
    s.canvas = testutil::Canvas(640, 480);
    photo.copyTo(s.canvas(cv::Rect(95, 68, 450, 344)));
    s.reference = ReferenceBoxes("images/test1.jpg", cv::Point2d(95, 68));
    ASSERT_EQ(s.reference.size(), 2u);
    RunScene(s);

    // the second photo, cut to even sides: one face
    const cv::Mat second = cv::imread(test_support::fixturePath("images/test2.jpg"), cv::IMREAD_COLOR);
    ASSERT_FALSE(second.empty());
    const cv::Mat cut = second(cv::Rect(0, 0, 450, 430)).clone();
    Runner run(s.folder);
    ASSERT_EQ(run.Run(cut, 1, kNoLiveness), 0) << run.out();
    ExpectOnReference(run.Boxes(), ReferenceBoxes("images/test2.jpg", cv::Point2d(0, 0)), 0.4);
}

TEST(FaceTrackRealFaces, BrightSquares) {
    test_support::TempDir dir;
    Scene s;
    s.folder = dir.file("bright");
    ASSERT_TRUE(stagemodels::WriteBrightFolder(s.folder, stagemodels::FolderSpec{}));
    s.canvas = cv::Mat(480, 640, CV_8UC3, cv::Scalar(0, 0, 0));
    const cv::Rect a(100, 120, 160, 160), b(400, 200, 120, 120);
    s.canvas(a).setTo(cv::Scalar(255, 255, 255));
    s.canvas(b).setTo(cv::Scalar(255, 255, 255));
    s.reference = {ToD(a), ToD(b)};
    s.min_iou = 0.5;
    s.mirror_iou = 0.5;
    // a window filled with brightness scores low: the square is not found again from its own box
    s.region_search = false;
    RunScene(s);
}

#if defined(HAVE_FACEANALYZE_KIT) && defined(HAVE_LIVENESS_TESTKIT)

// Every engine real: a tiny face-analysis container and a liveness pack of small test models.
TEST(FaceTrackRealFaces, ThroughTheRealFacades) {
    test_support::TempDir dir;
    ASSERT_TRUE(stagemodels::WriteBrightFolder(dir.file("det"), stagemodels::FolderSpec{}));
    qmFaceAnalyze::kit::ContainerSpec spec;
    test_support::captureStdout([&] { spec.records = qmFaceAnalyze::kit::ConstantMembers(); });
    ASSERT_TRUE(qmFaceAnalyze::kit::WriteFile(dir.file("fa_quality255.bin"), qmFaceAnalyze::kit::ContainerBytes(spec)));
    ASSERT_TRUE(livenesskit::WritePack(dir.file("live_attack119.pack"), livenesskit::StandardPack(true, true)));
    std::unique_ptr<FaceDetTrack_Impl> det;
    int load = -1;
    test_support::captureStdout([&] {
        det.reset(new FaceDetTrack_Impl());
        load = det->InitFromFile(dir.file("det").c_str(), "", "", dir.file("fa_quality255.bin").c_str(),
                                 dir.file("live_attack119.pack").c_str(), -1);
        det->SetParam("min_face_detect", 40);
        det->SetParam("quality_detection_quality_op", 143); // with the key points
    });
    ASSERT_EQ(load, 0);
    cv::Mat canvas(480, 640, CV_8UC3, cv::Scalar(0, 0, 0));
    canvas(cv::Rect(200, 120, 160, 160)).setTo(cv::Scalar(255, 255, 255));
    std::vector<unsigned char> bytes = testutil::NV21(canvas);
    std::vector<qm_face> faces;
    // the constant key-point model answers the same points for any face, which cannot be aligned: no
    // aligned-face bit here
    const int action = kAction & ~QM_FACE_ALIGNED, plain = kNoLiveness & ~QM_FACE_ALIGNED;
    for (int op : {action, plain}) {
        for (int i = 0; i < 3; ++i) {
            qm_image img = testutil::Frame(bytes, 640, 480, op == action ? 2 : 0, 33 * i);
            int r = -1;
            const std::string out =
                test_support::captureStdout([&] { r = det->activeliveness_Detect(img, faces, op); });
            ASSERT_EQ(r, 0) << op << " " << out;
            ASSERT_EQ(faces.size(), 1u);
            EXPECT_EQ(faces[0].filled, 1);
            EXPECT_EQ(faces[0].keypt.num, 9);
            EXPECT_GT(IoU(cv::Rect(faces[0].rect.x, faces[0].rect.y, faces[0].rect.width, faces[0].rect.height),
                          cv::Rect(200, 120, 160, 160)),
                      0.4);
        }
    }
    test_support::captureStdout([&] { det.reset(); });
}
#endif

} // namespace
} // namespace qmFaceDetTrack
