// Rectangle helpers of the detector tests.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace testrects {

// Intersection over union; 0 when both are empty.
template <typename T>
double IoU(const cv::Rect_<T>& a, const cv::Rect_<T>& b) {
    double inter = (a & b).area();
    double uni = a.area() + b.area() - inter;
    return uni > 0 ? inter / uni : 0;
}

// A black image with the given squares white.
inline cv::Mat Squares(const std::vector<cv::Rect>& squares, int w = 320, int h = 240) {
    cv::Mat image(h, w, CV_8UC3, cv::Scalar(0, 0, 0));
    for (const cv::Rect& r : squares) image(r).setTo(cv::Scalar(255, 255, 255));
    return image;
}

} // namespace testrects
