// Straight-line geometry of the card edge search: infinite lines and segments.
#pragma once

#include <opencv2/core.hpp>

namespace cardfront {

// The line a x + b y + c = 0 with its angle and its distance from the origin.
class Line {
public:
    float a = 0.f;
    float b = 0.f;
    float c = 0.f;
    float angle = 0.f;
    // abs(c) / sqrt(a^2 + b^2); named apart from the static dist() of segments
    float distance = 0.f;

    Line() = default;
    Line(float a, float b, float c);
    Line(float angle, float dist);

    // Slope, intercept and y(x); throw for a (nearly) vertical line.
    float get_k() const;
    float get_b() const;
    float get_y(float x) const;
    // x(y); throws for a (nearly) horizontal line.
    float get_x(float y) const;

    // False, point untouched, for parallel lines.
    static bool GetIntersectionPoint(const Line& l1, const Line& l2, cv::Point_<float>& point);
};

// A segment between two end points; its first five fields are its line.
class LineSegment : public Line {
public:
    float x1 = 0.f;
    float y1 = 0.f;
    float x2 = 0.f;
    float y2 = 0.f;
    float dy = 0.f;
    float dx = 0.f;
    float length = 0.f;

    LineSegment() = default;
    LineSegment(const cv::Point_<float>& p1, const cv::Point_<float>& p2);

    void SetPoints(const cv::Point_<float>& p1, const cv::Point_<float>& p2);
    void SetPoints(float x1, float y1, float x2, float y2);
    void ComputeDiff();
    void ComputeLen();
    void ComputeParams();

    bool IsRightHalf(const cv::Point_<float>& p) const;
    float DistanceToPoint(const cv::Point_<float>& p) const;
    cv::Point_<float> NearestPoint(const cv::Point_<float>& p) const;

    static float dot(const cv::Point_<float>& p, const cv::Point_<float>& q);
    static float dot(const cv::Point3_<float>& p, const cv::Point3_<float>& q);
    static float norm(const cv::Point_<float>& p);
    static float norm(const cv::Point3_<float>& p);
    static float dist(const cv::Point_<float>& p, const cv::Point_<float>& q);

    // Smallest distance between two closed segments.
    static float DistBetween2Segment(const LineSegment& s1, const LineSegment& s2);
    // One segment standing for both.
    static LineSegment Merge2Segment(const LineSegment& s1, const LineSegment& s2);
};

} // namespace cardfront
