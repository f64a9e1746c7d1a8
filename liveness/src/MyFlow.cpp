/*
 * Keeps a queue of two-channel float optical-flow fields together with their running sum, so the
 * window mean costs one scaling. Init fixes the size, and every flow pushed must match it and be
 * CV_32FC2 or it is ignored. PopFlow drops the oldest flow; the caller decides the window length.
 * The classify methods append a flow and build a three-channel byte image from grey plus the two
 * flow components. The normal path scales the window mean by its histogram spread; the prepare
 * path scales the latest flow by a fixed gain. The remaining helpers transform flow vectors and
 * rescale matrices for display.
 */
#include "liveness/MyFlow.h"

#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

namespace qmActLiveness {

// Must be called before any push, because Append and PushFlow reject flows unless flow_sum_
// already has this size.
void MyFlow::Init(const cv::Size& size) {
    size_ = size;
    flow_sum_ = cv::Mat::zeros(size, CV_32FC2);
}

void MyFlow::Reset() {
    // Keeps the size from Init. Without one, flow_sum_ is left empty and every later push is
    // refused.
    flow_sum_ = size_.area() > 0 ? cv::Mat::zeros(size_, CV_32FC2) : cv::Mat();
    flows_.clear();
}

void MyFlow::PopFlow() {
    if (flows_.empty()) return;
    // Subtracting the front before popping keeps flow_sum_ equal to the sum of the queued flows.
    flow_sum_ -= flows_.front();
    flows_.pop_front();
}

bool MyFlow::Append(const cv::Mat& flow) {
    if (flow.type() != CV_32FC2 || flow.size() != size_ || flow_sum_.size() != size_) return false;
    // Cloned so that later writes to the caller's matrix cannot change the queued flow.
    flows_.push_back(flow.clone());
    flow_sum_ += flows_.back();
    return true;
}

void MyFlow::PushFlow(cv::Mat flow) {
    if (flow.type() != CV_32FC2 || flow.size() != size_ || flow_sum_.size() != size_) return;
    // Unlike Append, this queues the caller's matrix without cloning it.
    flows_.push_back(flow);
    flow_sum_ += flow;
}

void MyFlow::PushFlow5AndClassify(cv::Mat flow, cv::Mat, cv::Mat gray, cv::Mat& out, float) {
    if (!Append(flow)) return;
    // Append has just added a flow, so the divisor is at least 1.
    const float inv = 1.0f / static_cast<float>(flows_.size());
    cv::Mat mean = flow_sum_ * inv;
    cv::Mat s = cv_rangeMaxHistRatio(mean, 0.03f);
    std::vector<cv::Mat> planes;
    cv::split(s, planes);
    cv::Mat g = gray;
    // A grey image of the wrong size or type is replaced by zeros, so the merge always gets
    // matching planes.
    if (g.size() != s.size() || g.type() != CV_8UC1) g = cv::Mat::zeros(s.size(), CV_8UC1);
    // Output channels are grey, scaled x, then scaled y.
    cv::merge(std::vector<cv::Mat>{g, planes[0], planes[1]}, out);
}

void MyFlow::PushFlow5AndClassifyPrepare(cv::Mat flow, cv::Mat colour, cv::Mat, cv::Mat& out, float, int gain) {
    if (colour.type() == CV_8UC3) cv::cvtColor(colour, colour, cv::COLOR_BGR2GRAY);
    if (!Append(flow)) return;
    // Scales only the newest flow, not the window mean, by the fixed gain.
    cv::Mat s = cv_rangeFixHistRatio(flow, 0.03f, gain);
    std::vector<cv::Mat> planes;
    cv::split(s, planes);
    cv::merge(std::vector<cv::Mat>{cv::Mat::zeros(s.size(), CV_8UC1), planes[0], planes[1]}, out);
}

namespace {

// Saturated 8-bit rounding of |a v + b|, element by element with IEEE rules: not a number gives
// 0, infinite 255.
cv::Mat ScaleAbs(const cv::Mat& plane, double a, double b) {
    // Finite coefficients go through OpenCV directly. An infinite alpha, from a zero range, takes
    // the element loop.
    if (std::isfinite(a) && std::isfinite(b)) {
        cv::Mat out;
        cv::convertScaleAbs(plane, out, a, b);
        return out;
    }
    cv::Mat out(plane.size(), CV_8UC1);
    for (int r = 0; r < plane.rows; ++r) {
        const float* p = plane.ptr<float>(r);
        uint8_t* o = out.ptr<uint8_t>(r);
        for (int c = 0; c < plane.cols; ++c) {
            const double v = std::fabs(a * p[c] + b);
            o[c] = std::isnan(v) ? 0 : (v >= 255.0 ? 255 : static_cast<uint8_t>(std::lround(v)));
        }
    }
    return out;
}

} // namespace

// Bins the x plane into 128 bins between its minimum and maximum. lo is the start of the bin where
// the cumulative fraction first exceeds ratio. Both planes are then mapped with the same alpha and
// beta, taken from the x plane. Example: x uniform over 0..12.8 gives bin 0.1. After 4 bins the
// fraction is 4/128 ≈ 0.031 > 0.03, so lo = 0.3.
cv::Mat MyFlow::cv_rangeMaxHistRatio(cv::Mat flow, float ratio) {
    std::vector<cv::Mat> planes;
    cv::split(flow.clone(), planes);
    if (planes.size() < 2) return cv::Mat();
    const float n = static_cast<float>(planes[0].rows * planes[0].cols);
    double alpha = 1.0, beta = 0.0;
    double lo0 = 0, hi0 = 0;
    cv::minMaxLoc(planes[0], &lo0, &hi0);
    const float flo0 = static_cast<float>(lo0), fhi0 = static_cast<float>(hi0);
    // A constant x plane keeps alpha 1 and beta 0, so both planes become |v| rounded to bytes.
    if (flo0 != fhi0) {
        const float bin = (fhi0 - flo0) / 128.0f;
        float counts[128] = {0};
        for (int r = 0; r < planes[0].rows; ++r) {
            const float* p = planes[0].ptr<float>(r);
            for (int c = 0; c < planes[0].cols; ++c) {
                double k = (static_cast<double>(p[c]) - flo0) / bin;
                // Truncation toward zero plus clamping keeps indices in 0..127. The maximum itself
                // would land in bin 128 and is clamped to 127.
                long ki = static_cast<long>(k);
                if (ki < 0) ki = 0;
                if (ki > 127) ki = 127;
                counts[ki] += 1.0f;
            }
        }
        float cum = 0.0f, lo = flo0, hi = fhi0;
        int j = 0;
        for (; j < 128; ++j) {
            cum += counts[j] / n;
            if (cum > ratio) {
                lo = flo0 + bin * static_cast<float>(j);
                break;
            }
        }
        for (; j < 128; ++j) {
            cum += counts[j] / n;
            if (cum > 1 - ratio) {
                hi = flo0 + bin * static_cast<float>(j);
                break;
            }
        }
        const float range = hi - lo;
        // When lo equals hi, alpha becomes infinite, and ScaleAbs maps values to 0 or 255 by its
        // IEEE rules.
        alpha = range != 0.0f ? 255.0 / range : std::numeric_limits<double>::infinity();
        beta = -static_cast<double>(lo) * alpha;
    }
    cv::Mat out;
    cv::merge(std::vector<cv::Mat>{ScaleAbs(planes[0], alpha, beta), ScaleAbs(planes[1], alpha, beta)}, out);
    return out;
}

// Ignores the ratio. With gain 20, a component of 0.5 becomes 10, and -20 saturates to 255.
cv::Mat MyFlow::cv_rangeFixHistRatio(cv::Mat flow, float, int gain) {
    std::vector<cv::Mat> planes;
    cv::split(flow.clone(), planes);
    if (planes.size() < 2) return cv::Mat();
    cv::Mat p0, p1, out;
    cv::convertScaleAbs(planes[0], p0, gain, 0);
    cv::convertScaleAbs(planes[1], p1, gain, 0);
    cv::merge(std::vector<cv::Mat>{p0, p1}, out);
    return out;
}

void MyFlow::GetMeanXYFlow(std::vector<cv::Mat>& planes) const {
    planes.clear();
    if (flows_.empty() || flow_sum_.empty()) return;
    // Leaves planes empty when nothing is queued; otherwise it returns the x and y planes of the
    // window mean.
    cv::split(flow_sum_ * (1.0f / static_cast<float>(flows_.size())), planes);
}

cv::Mat MyFlow::NormFlow(cv::Mat flow) {
    const double m = cv::mean(flow)[0];
    // Scales the flow so its first channel averages 1. For example, a mean of 4 multiplies every
    // value by 0.25.
    return flow * (1.0 / m);
}

cv::Mat MyFlow::WarpAffineFlow(cv::Mat flow, cv::Mat M) {
    cv::Mat m32;
    M.convertTo(m32, CV_32F);
    // Non-float flow or a matrix smaller than 2x2 returns an unchanged copy.
    if (flow.type() != CV_32FC2 || m32.rows < 2 || m32.cols < 2) return flow.clone();
    cv::Mat out(flow.size(), CV_32FC2);
    const float a = m32.at<float>(0, 0), b = m32.at<float>(0, 1), c = m32.at<float>(1, 0), d = m32.at<float>(1, 1);
    for (int r = 0; r < flow.rows; ++r) {
        const cv::Vec2f* p = flow.ptr<cv::Vec2f>(r);
        cv::Vec2f* o = out.ptr<cv::Vec2f>(r);
        for (int col = 0; col < flow.cols; ++col)
            o[col] = cv::Vec2f(a * p[col][0] + b * p[col][1], c * p[col][0] + d * p[col][1]);
    }
    return out;
}

void MyFlow::GetVisMat(cv::Mat src, cv::Mat& unit, cv::Mat& bytes) {
    double lo = 0, hi = 0;
    if (!src.empty()) cv::minMaxLoc(src, &lo, &hi);
    if (src.empty() || lo == hi) {
        unit = cv::Mat::zeros(src.size(), CV_32FC1);
        bytes = cv::Mat::zeros(src.size(), CV_8UC1);
        return;
    }
    src.convertTo(unit, CV_32F, 1.0 / (hi - lo), -lo / (hi - lo));
    unit.convertTo(bytes, CV_8U, 255.0);
}

} // namespace qmActLiveness
