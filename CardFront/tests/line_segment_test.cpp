/*
 * Tests cardfront Line and LineSegment. A line is held as a·x + b·y + c = 0, with a derived angle
 * and a distance to the origin, and a segment adds its endpoints, dx, dy and length. Checks
 * measure residuals with offLine, which is independent of how (a, b, c) are scaled. The cases
 * cover construction from points and from polar form, the slope-intercept accessors and when they
 * throw, intersection, point and segment distances, and merging. Coincident endpoints and zero
 * coefficients must still give finite values.
 */
#include <cmath>
#include <exception>

#include <gtest/gtest.h>

#include "cardfront/LineSegment.h"

using cardfront::Line;
using cardfront::LineSegment;
using P = cv::Point_<float>;

// Residual of p in the line's equation, in pixels.
float offLine(const Line& l, P p) {
    // Dividing by hypot(a, b) turns the residual into a signed distance in pixels, whatever the
    // scaling of the coefficients.
    return (l.a * p.x + l.b * p.y + l.c) / std::hypot(l.a, l.b);
}

TEST(LineSegment, LineThroughBothEndsWithDirectionAngleInHalfTurn) {
    const float pi = 3.14159265f;
    struct Case {
        P p1, p2;
    };
    const Case cases[] = {
        {{10, 5}, {10, 80}}, // vertical
        {{3, 7}, {20, 7}},   // horizontal
        {{0, 0}, {10, -10}}, // falling: its direction turns into [0, pi)
        {{-4, 2}, {30, 19}}, // rising
        {{25, 40}, {5, 90}}, // drawn right to left
    };
    for (const Case& c : cases) {
        const LineSegment s(c.p1, c.p2);
        SCOPED_TRACE(testing::Message() << c.p1 << c.p2);
        EXPECT_NEAR(offLine(s, c.p1), 0.f, 1e-4);
        EXPECT_NEAR(offLine(s, c.p2), 0.f, 1e-4);
        EXPECT_FLOAT_EQ(s.dx, c.p2.x - c.p1.x);
        EXPECT_FLOAT_EQ(s.dy, c.p2.y - c.p1.y);
        EXPECT_FLOAT_EQ(s.length, LineSegment::dist(c.p1, c.p2));
        // The angle is the segment's direction, up to a half turn.
        EXPECT_GE(s.angle, 0.f);
        EXPECT_LT(s.angle, pi);
        // The cross product of (cos, sin) of the angle with (dx, dy) is zero only when they are
        // parallel. The tolerance grows with the length.
        EXPECT_NEAR(std::cos(s.angle) * s.dy - std::sin(s.angle) * s.dx, 0.f, 1e-4 * s.length);
        // The distance is that of the line's point nearest to the origin.
        const P foot = s.NearestPoint(P(0, 0));
        EXPECT_NEAR(offLine(s, foot), 0.f, 1e-3);
        // distance must equal the length of the foot point, the point of the line nearest the
        // origin.
        EXPECT_NEAR(s.distance, LineSegment::norm(foot), 1e-3);
    }
}

TEST(LineSegment, CoincidentEndsGiveFiniteValues) {
    const LineSegment s(P(4, 4), P(4, 4));
    EXPECT_FLOAT_EQ(s.length, 0.f);
    EXPECT_TRUE(std::isfinite(s.a) && std::isfinite(s.b) && std::isfinite(s.c) && std::isfinite(s.distance));
    EXPECT_TRUE(std::isfinite(s.DistanceToPoint(P(1, 1))));
}

TEST(Line, ParallelLinesHaveNoIntersectionAndLeaveThePoint) {
    // Both slopes are 0.5 (5/10 and 10/20), so the lines are parallel but distinct.
    const LineSegment s1(P(0, 0), P(10, 5));
    const LineSegment s2(P(0, 3), P(20, 13));
    P point(-7.f, 42.f);
    EXPECT_FALSE(Line::GetIntersectionPoint(s1, s2, point));
    // On false the output point keeps its previous value.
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
    // top is y = 10 + 0.02x and left is x = 5 + 0.02y. Solving gives x ≈ 5.202 and y ≈ 10.104.
    EXPECT_NEAR(point.x, 5.2f, 0.01f);
    EXPECT_NEAR(point.y, 10.1f, 0.01f);
}

TEST(Line, AccessorsAgreeWithTheEquation) {
    const Line lines[] = {Line(1.f, -2.f, 4.f), Line(-3.f, 0.5f, -7.f), Line(2.f, 5.f, 0.f)};
    for (const Line& l : lines) {
        SCOPED_TRACE(testing::Message() << l.a << " " << l.b << " " << l.c);
        for (float x : {-3.f, 0.f, 2.f, 11.f}) {
            const float y = l.get_y(x);
            EXPECT_NEAR(offLine(l, P(x, y)), 0.f, 1e-4);
            EXPECT_NEAR(l.get_x(y), x, 1e-4);
            // get_k is the change in y for one step in x. For Line(1, -2, 4), y = (x + 4) / 2, so
            // k = 0.5 and get_b = 2.
            EXPECT_NEAR(l.get_y(x + 1.f) - y, l.get_k(), 1e-4);
        }
        EXPECT_FLOAT_EQ(l.get_b(), l.get_y(0.f));
        EXPECT_NEAR(std::tan(l.angle), -l.get_k(), 1e-5);
        // The same line through two of its points lies as far from the origin.
        const LineSegment through(P(-3.f, l.get_y(-3.f)), P(11.f, l.get_y(11.f)));
        // A line built from two of its own points must give the same origin distance.
        EXPECT_NEAR(l.distance, through.distance, 1e-4);
    }

    // a = b = 0 describes no line, yet distance and angle must stay finite.
    const Line none(0.f, 0.f, 5.f);
    EXPECT_TRUE(std::isfinite(none.distance));
    EXPECT_TRUE(std::isfinite(none.angle));
}

TEST(Line, PolarFormIsTheLineAtThatDistanceAcrossTheAngle) {
    for (float angle : {0.f, 0.3f, 1.2f, 2.5f}) {
        for (float dist : {0.f, 2.f, 37.5f}) {
            SCOPED_TRACE(testing::Message() << angle << " " << dist);
            const Line l(angle, dist);
            ASSERT_TRUE(std::isfinite(l.a) && std::isfinite(l.b) && std::isfinite(l.c));
            ASSERT_GT(std::hypot(l.a, l.b), 0.f);
            // Its point nearest to the origin lies dist along (sin, cos), and it runs across that.
            const P foot(dist * std::sin(angle), dist * std::cos(angle));
            const P along(std::cos(angle), -std::sin(angle));
            EXPECT_NEAR(offLine(l, foot), 0.f, 1e-4);
            EXPECT_NEAR(offLine(l, foot + 10.f * along), 0.f, 1e-4);
            // |c| / hypot(a, b) equals dist, so dist is the unsigned distance from the origin.
            EXPECT_NEAR(std::fabs(l.c) / std::hypot(l.a, l.b), dist, 1e-4);
        }
    }
}

TEST(Line, SlopeOfVerticalAndXOfHorizontalThrow) {
    const LineSegment vertical(P(3, 0), P(3, 9));
    // For a vertical line the slope, the intercept and y at x all throw, while x at y works. The
    // horizontal case mirrors this.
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
    // Points on opposite sides of the segment must fall in different halves.
    EXPECT_NE(s.IsRightHalf(P(4, 3)), s.IsRightHalf(P(4, -3)));
    // 1·3 + 2·4 = 11, 4 + 10 + 18 = 32, sqrt(4 + 9 + 36) = 7, and (1, 1) to (4, 5) is 5.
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
    // In the end-to-end row the gap runs from (10, 0) to (13, 4), which is 5. The unlabelled row
    // runs from (0, 10) to (3, 12), which is sqrt(13).
    const Case cases[] = {
        {{0, 0}, {10, 0}, {5, -5}, {5, 5}, 0.f},  // crossing
        {{0, 0}, {10, 0}, {0, 3}, {10, 3}, 3.f},  // parallel, overlapping
        {{0, 0}, {10, 0}, {13, 4}, {20, 4}, 5.f}, // parallel, end to end
        {{0, 0}, {10, 0}, {12, 0}, {20, 0}, 2.f}, // collinear with a gap
        {{0, 0}, {0, 10}, {3, 12}, {8, 20}, std::sqrt(13.f)},
        {{5, 5}, {5, 5}, {0, 0}, {10, 0}, 5.f}, // first shrunk to a point
        {{0, 0}, {10, 0}, {5, 5}, {5, 5}, 5.f}, // second shrunk to a point
        {{1, 1}, {1, 1}, {4, 5}, {4, 5}, 5.f},  // two points
    };
    for (const Case& c : cases) {
        const float d = LineSegment::DistBetween2Segment(LineSegment(c.a1, c.a2), LineSegment(c.b1, c.b2));
        EXPECT_NEAR(d, c.expected, 1e-4) << c.a1 << c.a2 << c.b1 << c.b2;
        // Swapping the two segments must give the same distance.
        const float r = LineSegment::DistBetween2Segment(LineSegment(c.b1, c.b2), LineSegment(c.a1, c.a2));
        EXPECT_NEAR(r, c.expected, 1e-4);
    }
}

TEST(LineSegment, MergeKeepsLongerWhenOtherLiesInside) {
    const LineSegment longer(P(0, 0), P(100, 0));
    const LineSegment inner(P(20, 0), P(60, 0));
    // The result must equal longer exactly, endpoints in longer's order, whichever argument comes
    // first.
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
    // Both pieces are 60 long, so they weigh equally and the line lands at y = (10 + 12) / 2 = 11.
    // That gives a = 0, b = 1, c = -11.
    const LineSegment m = LineSegment::Merge2Segment(s1, s2);
    // The outer ends (0, 10) and (100, 12) anchor a horizontal line at their weighted mean.
    EXPECT_FLOAT_EQ(m.angle, 0.f);
    EXPECT_FLOAT_EQ(m.a, 0.f);
    EXPECT_FLOAT_EQ(m.b, 1.f);
    EXPECT_FLOAT_EQ(m.c, -11.f);
    // min and max are used because the order of the merged ends is not fixed.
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
    // Two identical zero-length segments must still merge into finite values.
    const LineSegment m = LineSegment::Merge2Segment(p1, p2);
    EXPECT_TRUE(std::isfinite(m.x1) && std::isfinite(m.a) && std::isfinite(m.length));
}
