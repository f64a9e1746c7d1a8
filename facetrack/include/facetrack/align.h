// Face alignment: the template and the worker that cuts upright 224 x 224 faces along the eye line.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace qmFaceDetTrack {
namespace video_2_frame {

// Alignment template (plain data).
struct CAlignModel {
    cv::Point2f eye_ratio{0.2f, 0.25f};
    cv::Point2f mouth_ratio{0.5f, 0.9f};
    int face_size = 224;
    double width_ratio = 1.5;
    double top_ratio = 1.2;
    double bottom_ratio = 0.5;
};

// Aligned-face worker: owns the last aligned image and transform.
class CAlignedFace {
public:
    explicit CAlignedFace(CAlignModel *model) : model(model) {}
    void Init(CAlignModel *m) { model = m; }

    // 1.5, 1.7 and 1.9 select a ratio set; any other value changes nothing. Returns 0.
    int changeLightWidthRatio(float r);
    // Per face: point_num x values then point_num y values. 0, or -1 on the first face that
    // cannot be aligned. Both output lists are emptied first.
    int FaceAlignImage(const cv::Mat &image, const std::vector<std::vector<float>> &landmarks,
                       std::vector<cv::Mat> &aligned, std::vector<std::vector<float>> &mapped);
    // Core form: first eye, second eye, mouth.
    cv::Mat RigidRotate(const cv::Point &p0, const cv::Point &p1, const cv::Point &p2, double &inside,
                        const cv::Mat &image, std::vector<cv::Point> *mapped, bool enlarge, float scale);
    // Mean point of landmark points start to end inclusive.
    cv::Point PointMean(const std::vector<float> &values, int start, int end) const;
    cv::Mat GetTransform() const;

    int point_num = 9;
    CAlignModel *model = nullptr;  // not owned
    cv::Mat aligned_img;
    cv::Mat transform;
};

}  // namespace video_2_frame
}  // namespace qmFaceDetTrack
