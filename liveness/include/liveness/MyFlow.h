// Accumulator of dense optical-flow fields and the flow images the flow networks judge.
#pragma once

#include <cstddef>
#include <list>
#include <vector>

#include <opencv2/core.hpp>

namespace qmActLiveness {

class MyFlow {
public:
    MyFlow() = default;

    void Init(const cv::Size& size);
    void Reset();
    bool IsEmpty() const { return flows_.empty(); }
    std::size_t GetNumFlow() const { return flows_.size(); }
    // Drops the oldest flow (nothing when empty).
    void PopFlow();
    // Appends flow sharing its pixels; a flow of another size or type than Init's is ignored.
    void PushFlow(cv::Mat flow);

    // Turn stages: channel 0 gray, channels 1 and 2 the window's mean flow stretched between its
    // 3 % and 97 % points of the x plane.
    void PushFlow5AndClassify(cv::Mat flow, cv::Mat colour, cv::Mat gray, cv::Mat& out, float yaw);
    // Prepare stage: channel 0 zero, channels 1 and 2 |newest flow x gain|.
    void PushFlow5AndClassifyPrepare(cv::Mat flow, cv::Mat colour, cv::Mat gray, cv::Mat& out, float yaw, int gain);

    static cv::Mat cv_rangeMaxHistRatio(cv::Mat flow, float ratio);
    static cv::Mat cv_rangeFixHistRatio(cv::Mat flow, float ratio, int gain);

    void GetMeanXYFlow(std::vector<cv::Mat>& planes) const;
    static cv::Mat NormFlow(cv::Mat flow);
    static cv::Mat WarpAffineFlow(cv::Mat flow, cv::Mat M);
    static void GetVisMat(cv::Mat src, cv::Mat& unit, cv::Mat& bytes);
    static void DrawFlowMap(const cv::Mat&, cv::Mat&, int, const cv::Scalar&) {}

    const cv::Mat& sum() const { return flow_sum_; }

private:
    // Appends a deep copy and adds it to the sum; false when refused.
    bool Append(const cv::Mat& flow);

    std::list<cv::Mat> flows_;
    cv::Mat flow_sum_;
    cv::Size size_;
};

} // namespace qmActLiveness
