/*
 * Builds the region model's field detector on QmCardFront, differing only in the suppression step,
 * and adapts it to QmRegionBaseModel. RegionModel owns its TextFieldDetectModel, runs it on the
 * photo, turns the image upright by the best box of classes 0 to 3 and outlines the rectangles it
 * turned. A model must be loaded first; until then detection fails and DoDetect returns without
 * changes.
 */
#include "RegionModel.h"

#include <limits>

#include <opencv2/imgproc.hpp>

TextFieldDetectModel::TextFieldDetectModel() = default;
TextFieldDetectModel::~TextFieldDetectModel() = default;

int TextFieldDetectModel::InitModelFile(const char* modelPath, const char* configPath, int threads) {
    return detector.LoadModelFromPb(modelPath, configPath, threads);
}

void TextFieldDetectModel::readAnchors(const std::string& configPath) {
    detector.readAnchors(configPath);
}

void TextFieldDetectModel::SetThresh(float thresh) {
    // Only the score threshold changes, and the next InitModelFile resets it to 0.1.
    detector.score_thresh = thresh;
}

int TextFieldDetectModel::DoTextFieldDetect(cv::Mat& image, std::vector<box>& out) {
    // Shares QmCardFront::Detect but passes this class's ForwardRegion1, so the suppression used
    // is this class's DoNms.
    return detector.Detect(image, out, [this](const float* data, const std::vector<int>& shape, std::vector<float>& p) {
        ForwardRegion1(data, shape, p);
    });
}

void TextFieldDetectModel::ForwardRegion1(const float* data, const std::vector<int>& shape,
                                          std::vector<float>& proposals) {
    detector.num_classes = qmocr_yolo_mnn::DecodeAnchorGrid(data, shape, detector.anchors, detector.score_thresh, 4,
                                                            cardquality::CellGeometry, detector.num_classes, proposals);
    DoNms(proposals);
}

void TextFieldDetectModel::DoNms(std::vector<float>& p) {
    // These are indices of the records that take part. A proposal whose score was set to 0 ends
    // its own inner loop, and on equal scores the later proposal is the one zeroed.
    const std::vector<size_t> members = qmocr_yolo_mnn::SuppressionMembers(p, std::numeric_limits<int>::max());
    for (size_t m = 0; m < members.size(); ++m) {
        float* a = &p[members[m]];
        const int cls = qmocr_yolo_mnn::ProposalClass(a);
        for (size_t k = m + 1; k < members.size() && a[0] != 0.f; ++k) {
            float* b = &p[members[k]];
            if (qmocr_yolo_mnn::ProposalClass(b) != cls) continue;
            if (qmocr_yolo_mnn::ProposalOverlap(a, b) > detector.nms_thresh) {
                if (a[0] < b[0]) {
                    a[0] = 0.f;
                } else {
                    b[0] = 0.f;
                }
            }
        }
    }
}

void TextFieldDetectModel::GetBox(const std::vector<float>& proposals, std::vector<box>& out) {
    detector.GetBox(proposals, out);
}

// A null argument makes a new detector; either way the destructor deletes it, which is why copying
// is disabled.
RegionModel::RegionModel(TextFieldDetectModel* detector)
    : detector_(detector != nullptr ? detector : new TextFieldDetectModel()) {}

RegionModel::~RegionModel() {
    delete detector_;
}

int RegionModel::LoadModelFromPb(std::string& modelPath, std::string& configPath, int threads) {
    return detector_->InitModelFile(modelPath.c_str(), configPath.c_str(), threads);
}

void RegionModel::DoDetect(cv::Mat&, cv::Mat&, float&, cv::Rect&) {}

void RegionModel::DoDetect(cv::Mat& image, std::vector<std::vector<cv::Point_<float>>>& regions) {
    std::vector<box> boxes;
    // A failed detection, such as no loaded model or a wrong image type, leaves the image and
    // regions untouched.
    if (detector_->DoTextFieldDetect(image, boxes) != 0) return;
    qmocr_yolo_mnn::TurnToBestRegion(
        boxes, image, regions, 0.f, [](int c) { return c >= 0 && c <= 3; }, qmocr_yolo_mnn::UprightAngle,
        [this](cv::Mat img, cv::Rect& r, cv::Mat& o, cv::Rect& orr, float a) {
            RotateImageRect(img, r, o, orr, a);
            return o.empty() ? -1 : 0;
        });
}

void RegionModel::RotateImageRect(cv::Mat image, cv::Rect& rect, cv::Mat& out, cv::Rect& outRect, float angle) {
    // Outlines are drawn only after a successful rotation. image is a by-value cv::Mat header
    // sharing the caller's pixels, so the source outline appears in the caller's image.
    if (qmocr_yolo_mnn::RotateImageRect(image, rect, out, outRect, angle) != 0) return;
    try {
        cv::rectangle(image, rect, cv::Scalar(255, 255, 0, 0), 1, cv::LINE_8);
        cv::rectangle(out, outRect, cv::Scalar(255, 0, 0, 0), 1, cv::LINE_8);
    } catch (const cv::Exception&) {
        // an outline that cannot be drawn is left out
    }
}
