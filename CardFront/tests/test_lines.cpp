#include <cmath>
#include <exception>

#include <gtest/gtest.h>

#include "LineSegment.h"

using cardfront::Line;
using cardfront::LineSegment;
using P = cv::Point_<float>;

TEST(LineSegment, VerticalSegmentParameters) {
    const LineSegment s(P(10, 5), P(10, 80));
    EXPECT_FLOAT_EQ(s.a, 1.f);
    EXPECT_FLOAT_EQ(s.b, 0.f);
    EXPECT_FLOAT_EQ(s.c, -10.f);
    EXPECT_FLOAT_EQ(s.angle, 1.5707964f);
    EXPECT_FLOAT_EQ(s.distance, 10.f);
    EXPECT_FLOAT_EQ(s.dx, 0.f);
    EXPECT_FLOAT_EQ(s.dy, 75.f);
    EXPECT_FLOAT_EQ(s.length, 75.f);
}

TEST(LineSegment, AngleOfFallingSegmentIsShiftedIntoHalfTurn) {
    const LineSegment s(P(0, 0), P(10, -10));
    EXPECT_NEAR(s.angle, 2.3561945f, 1e-6);
    EXPECT_FLOAT_EQ(s.a, -10.f);
    EXPECT_FLOAT_EQ(s.b, -10.f);
    EXPECT_FLOAT_EQ(s.c, 0.f);
}

TEST(LineSegment, HorizontalSegmentParameters) {
    const LineSegment s(P(3, 7), P(20, 7));
    EXPECT_FLOAT_EQ(s.a, 0.f);
    EXPECT_FLOAT_EQ(s.b, 1.f);
    EXPECT_FLOAT_EQ(s.c, -7.f);
    EXPECT_FLOAT_EQ(s.angle, 0.f);
    EXPECT_FLOAT_EQ(s.distance, 7.f);
}

TEST(LineSegment, CoincidentEndsGiveFiniteValues) {
    const LineSegment s(P(4, 4), P(4, 4));
    EXPECT_FLOAT_EQ(s.length, 0.f);
    EXPECT_TRUE(std::isfinite(s.a) && std::isfinite(s.b) && std::isfinite(s.c) && std::isfinite(s.distance));
    EXPECT_TRUE(std::isfinite(s.DistanceToPoint(P(1, 1))));
}

TEST(Line, ParallelLinesHaveNoIntersectionAndLeaveThePoint) {
    const LineSegment s1(P(0, 0), P(10, 5));
    const LineSegment s2(P(0, 3), P(20, 13));
    P point(-7.f, 42.f);
    EXPECT_FALSE(Line::GetIntersectionPoint(s1, s2, point));
    EXPECT_FLOAT_EQ(point.x, -7.f);
    EXPECT_FLOAT_EQ(point.y, 42.f);
}

TEST(Line, IntersectionOfCardSides) {
    const LineSegment top(P(0, 10), P(100, 12));
    const LineSegment left(P(5, 0), P(7, 100));
    P point;
    ASSERT_TRUE(Line::GetIntersectionPoint(top, left, point));
    EXPECT_NEAR(top.a * point.x + top.b * point.y + top.c, 0.f, 1e-3);
    EXPECT_NEAR(left.a * point.x + left.b * point.y + left.c, 0.f, 1e-3);
    EXPECT_NEAR(point.x, 5.2f, 0.01f);
    EXPECT_NEAR(point.y, 10.1f, 0.01f);
}

TEST(Line, ConstructorsAndAccessors) {
    const Line l(1.f, -2.f, 4.f);  // y = x / 2 + 2
    EXPECT_FLOAT_EQ(l.get_k(), 0.5f);
    EXPECT_FLOAT_EQ(l.get_b(), 2.f);
    EXPECT_FLOAT_EQ(l.get_y(2.f), 3.f);
    EXPECT_FLOAT_EQ(l.get_x(3.f), 2.f);
    EXPECT_FLOAT_EQ(l.distance, 4.f / std::sqrt(5.f));
    EXPECT_FLOAT_EQ(l.angle, std::atan(-0.5f));

    const Line polar(0.3f, 2.f);
    EXPECT_FLOAT_EQ(polar.c, 1.f);
    EXPECT_FLOAT_EQ(polar.a, -std::sin(0.3f) / 2.f);
    EXPECT_FLOAT_EQ(polar.b, -std::cos(0.3f) / 2.f);

    const Line through(0.3f, 0.f);  // no division by zero for a line through the origin
    EXPECT_TRUE(std::isfinite(through.a) && std::isfinite(through.b));
    EXPECT_FLOAT_EQ(through.c, 0.f);

    const Line none(0.f, 0.f, 5.f);
    EXPECT_TRUE(std::isfinite(none.distance));
    EXPECT_TRUE(std::isfinite(none.angle));
}

TEST(Line, SlopeOfVerticalAndXOfHorizontalThrow) {
    const LineSegment vertical(P(3, 0), P(3, 9));
    EXPECT_THROW(vertical.get_k(), std::exception);
    EXPECT_THROW(vertical.get_b(), std::exception);
    EXPECT_THROW(vertical.get_y(1.f), std::exception);
    EXPECT_NO_THROW(vertical.get_x(1.f));
    const LineSegment horizontal(P(0, 3), P(9, 3));
    EXPECT_THROW(horizontal.get_x(1.f), std::exception);
    EXPECT_NO_THROW(horizontal.get_y(1.f));
}

TEST(LineSegment, PointQueries) {
    const LineSegment s(P(0, 0), P(10, 0));
    EXPECT_FLOAT_EQ(s.DistanceToPoint(P(4, -3)), 3.f);
    const P foot = s.NearestPoint(P(4, -3));
    EXPECT_FLOAT_EQ(foot.x, 4.f);
    EXPECT_NEAR(foot.y, 0.f, 1e-6);
    EXPECT_NE(s.IsRightHalf(P(4, 3)), s.IsRightHalf(P(4, -3)));
    EXPECT_FLOAT_EQ(LineSegment::dot(P(1, 2), P(3, 4)), 11.f);
    EXPECT_FLOAT_EQ(LineSegment::dot(cv::Point3f(1, 2, 3), cv::Point3f(4, 5, 6)), 32.f);
    EXPECT_FLOAT_EQ(LineSegment::norm(P(3, 4)), 5.f);
    EXPECT_FLOAT_EQ(LineSegment::norm(cv::Point3f(2, 3, 6)), 7.f);
    EXPECT_FLOAT_EQ(LineSegment::dist(P(1, 1), P(4, 5)), 5.f);
}

TEST(LineSegment, DistanceBetweenSegments) {
    struct Case {
        P a1, a2, b1, b2;
        float expected;
    };
    const Case cases[] = {
        {{0, 0}, {10, 0}, {5, -5}, {5, 5}, 0.f},     // crossing
        {{0, 0}, {10, 0}, {0, 3}, {10, 3}, 3.f},     // parallel, overlapping
        {{0, 0}, {10, 0}, {13, 4}, {20, 4}, 5.f},    // parallel, end to end
        {{0, 0}, {10, 0}, {12, 0}, {20, 0}, 2.f},    // collinear with a gap
        {{0, 0}, {0, 10}, {3, 12}, {8, 20}, std::sqrt(13.f)},
        {{5, 5}, {5, 5}, {0, 0}, {10, 0}, 5.f},      // first shrunk to a point
        {{0, 0}, {10, 0}, {5, 5}, {5, 5}, 5.f},      // second shrunk to a point
        {{1, 1}, {1, 1}, {4, 5}, {4, 5}, 5.f},       // two points
    };
    for (const Case& c : cases) {
        const float d = LineSegment::DistBetween2Segment(LineSegment(c.a1, c.a2), LineSegment(c.b1, c.b2));
        EXPECT_NEAR(d, c.expected, 1e-4) << c.a1 << c.a2 << c.b1 << c.b2;
        const float r = LineSegment::DistBetween2Segment(LineSegment(c.b1, c.b2), LineSegment(c.a1, c.a2));
        EXPECT_NEAR(r, c.expected, 1e-4);
    }
}

TEST(LineSegment, MergeKeepsLongerWhenOtherLiesInside) {
    const LineSegment longer(P(0, 0), P(100, 0));
    const LineSegment inner(P(20, 0), P(60, 0));
    for (const auto& merged : {LineSegment::Merge2Segment(longer, inner), LineSegment::Merge2Segment(inner, longer)}) {
        EXPECT_FLOAT_EQ(merged.x1, 0.f);
        EXPECT_FLOAT_EQ(merged.y1, 0.f);
        EXPECT_FLOAT_EQ(merged.x2, 100.f);
        EXPECT_FLOAT_EQ(merged.y2, 0.f);
        EXPECT_FLOAT_EQ(merged.length, 100.f);
    }
}

TEST(LineSegment, MergeSpansBothSegments) {
    const LineSegment s1(P(0, 10), P(60, 10));
    const LineSegment s2(P(40, 12), P(100, 12));
    const LineSegment m = LineSegment::Merge2Segment(s1, s2);
    // The outer ends (0, 10) and (100, 12) anchor a horizontal line at their weighted mean.
    EXPECT_FLOAT_EQ(m.angle, 0.f);
    EXPECT_FLOAT_EQ(m.a, 0.f);
    EXPECT_FLOAT_EQ(m.b, 1.f);
    EXPECT_FLOAT_EQ(m.c, -11.f);
    EXPECT_FLOAT_EQ(std::min(m.x1, m.x2), 0.f);
    EXPECT_FLOAT_EQ(std::max(m.x1, m.x2), 100.f);
    EXPECT_FLOAT_EQ(m.y1, 11.f);
    EXPECT_FLOAT_EQ(m.length, 100.f);

    // Nearly vertical pieces with angles on both sides of a quarter turn merge into one direction.
    const LineSegment v1(P(50, 0), P(51, 40));
    const LineSegment v2(P(51, 60), P(50, 100));
    const LineSegment mv = LineSegment::Merge2Segment(v1, v2);
    EXPECT_GT(mv.length, 99.f);
    EXPECT_TRUE(std::isfinite(mv.x1) && std::isfinite(mv.y2));
}

TEST(LineSegment, MergeOfZeroLengthSegmentsIsFinite) {
    const LineSegment p1(P(3, 3), P(3, 3));
    const LineSegment p2(P(3, 3), P(3, 3));
    const LineSegment m = LineSegment::Merge2Segment(p1, p2);
    EXPECT_TRUE(std::isfinite(m.x1) && std::isfinite(m.a) && std::isfinite(m.length));
}
