// Fixed regions of an aligned card.
#pragma once

#include <opencv2/core.hpp>

namespace cardfront {

// Region of a card given as fractions of its size, each value truncated; empty when it does not fit.
inline cv::Rect cardRegion(const cv::Mat& card, double fx, double fy, double fw, double fh) {
    const int C = card.cols, R = card.rows;
    const cv::Rect r(static_cast<int>(fx * C), static_cast<int>(fy * R), static_cast<int>(fw * C),
                     static_cast<int>(fh * R));
    return r & cv::Rect(0, 0, C, R);
}

} // namespace cardfront
