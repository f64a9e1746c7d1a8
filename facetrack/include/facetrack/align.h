// Face alignment: an upright 224 by 224 crop cut along the eye line.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace qmFaceDetTrack {
namespace video_2_frame {

// Template of the aligned face (plain data).
struct CAlignModel {
    cv::Point2f eye_ratio{0.2f, 0.25f}; // first eye as fractions of the side (second eye: 1 - x)
    cv::Point2f mouth_ratio{0.5f, 0.9f};
    int face_size = 224;       // side of the aligned image in pixels
    double width_ratio = 1.5;  // crop width beyond the eyes, in eye distances
    double top_ratio = 1.2;    // above the eye line, in eye-to-mouth distances
    double bottom_ratio = 0.5; // below the mouth, in eye-to-mouth distances
};

// Aligns faces on a model it does not own; keeps the last aligned image and transform.
class CAlignedFace {
public:
    explicit CAlignedFace(CAlignModel* model = nullptr);
    void Init(CAlignModel* model);

    // 1.5, 1.7 and 1.9 select the three ratio sets; any other value changes nothing. Returns 0.
    int changeLightWidthRatio(float r);

    // landmarks: per face point_num x values then point_num y values. Both output lists are
    // emptied first. 0, or -1 at the first face that cannot be aligned (unsupported point count,
    // short or unusable landmarks, eyes or mouth too close for an eye line, output not 224 by 224).
    int FaceAlignImage(const cv::Mat& image, const std::vector<std::vector<float>>& landmarks,
                       std::vector<cv::Mat>& aligned, std::vector<std::vector<float>>& mapped);

    // Crops the face given by the eyes p0, p1 and the mouth p2 upright. inside := 1.0 when the
    // crop lies inside the image, else 0. An empty image or an unusable geometry gives an empty
    // result and keeps the last image and transform.
    cv::Mat RigidRotate(const cv::Point& p0, const cv::Point& p1, const cv::Point& p2, double& inside,
                        const cv::Mat& image, std::vector<cv::Point>* mapped_points = nullptr, bool enlarge = false,
                        float scale = 1.0f);

    // The same crop for points found on a detection image. With a full-size image the points are
    // multiplied by scale (when it is not 1) and the crop is cut from it; a full-size image whose
    // size is not the detection image's times scale is still used, after a printed warning. An
    // empty result when the scaled points do not fit an int.
    cv::Mat RigidRotate(const cv::Mat& det_image, const cv::Point& p0, const cv::Point& p1, const cv::Point& p2,
                        double& inside, const cv::Mat* full_image = nullptr, double scale = 1.0);

    // Maps the eyes and the mouth onto the model's template points (face_size by face_size). An
    // empty result, keeping the last image and transform, for an empty image or points on a line.
    cv::Mat Align(const cv::Mat& image, const cv::Point (&points)[3]);

    // Mean of points start..end (int-truncated coordinates, integer division); (0, 0) for a range
    // outside the list.
    cv::Point PointMean(const std::vector<float>& values, int start, int end) const;

    cv::Mat GetTransform() const { return transform.clone(); }

    int point_num = 9;            // landmark points per face: 9, 31 or 68
    CAlignModel* model = nullptr; // not owned
    cv::Mat aligned_img;
    cv::Mat transform; // 2 by 3, doubles
};

} // namespace video_2_frame
} // namespace qmFaceDetTrack
