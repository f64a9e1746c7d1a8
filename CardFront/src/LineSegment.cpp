/*
 * Models straight lines in the implicit form a·x + b·y + c = 0. Line carries an angle and an
 * origin distance alongside the coefficients and converts between the two forms. LineSegment keeps
 * two endpoints and derives dx, dy, length, coefficients and angle from them, in the order its
 * constructor calls. Static helpers measure the distance between two segments and merge two
 * segments into one that spans their farthest endpoints, using the perpendicular projection
 * NearestPoint to place the merged ends. The slope, intercept and coordinate accessors throw
 * std::domain_error when a near-zero coefficient would be a divisor.
 */
#include "cardfront/LineSegment.h"

#include <cmath>
#include <stdexcept>

namespace cardfront {

namespace {
// Merge2Segment compares angles exactly against kHalfPi, so its check only matches angles that
// were stored from these same constants.
constexpr float kHalfPi = 1.5707964f;
constexpr float kPi = 3.1415927f;

// Distance from the origin to the line, |c| / √(a²+b²). A degenerate line with a = b = 0 yields 0
// instead of dividing by zero.
float lineDistance(float a, float b, float c) {
    const float n = std::sqrt(a * a + b * b);
    return n > 0.f ? std::fabs(c) / n : 0.f;
}
} // namespace

// The angle is atan(a/b), in (−π/2, π/2); for example a = 1, b = 1 gives π/4. With b = 0 the sign
// of a picks ±π/2, and a = b = 0 gives 0.
Line::Line(float a_, float b_, float c_) : a(a_), b(b_), c(c_) {
    distance = lineDistance(a, b, c);
    if (b != 0.f) {
        angle = std::atan(a / b);
    } else if (a != 0.f) {
        angle = a > 0.f ? kHalfPi : -kHalfPi;
    } else {
        angle = 0.f;
    }
}

// Inverse of the coefficient constructor: c is fixed at 1 and a, b are scaled by 1/dist, so
// atan(a/b) returns angle_ and |c|/√(a²+b²) returns dist_. Example: angle 0 and dist 2 give a = 0,
// b = −0.5, c = 1, which is the line y = 2.
Line::Line(float angle_, float dist_) : angle(angle_), distance(dist_) {
    if (dist_ != 0.f) {
        c = 1.f;
        a = -std::sin(angle_) / dist_;
        b = -std::cos(angle_) / dist_;
    } else {
        // A line through the origin cannot be scaled to c = 1.
        c = 0.f;
        a = -std::sin(angle_);
        b = -std::cos(angle_);
    }
}

float Line::get_k() const {
    // The slope is −a/b. The 1e-6 guard rejects a b close enough to zero that the slope would blow
    // up.
    if (std::fabs(b) < 0.000001f) throw std::domain_error("line is vertical");
    return -a / b;
}

float Line::get_b() const {
    if (std::fabs(b) < 0.000001f) throw std::domain_error("line is vertical");
    return -c / b;
}

float Line::get_y(float x) const {
    if (std::fabs(b) < 0.000001f) throw std::domain_error("line is vertical");
    return -(a * x + c) / b;
}

// Solves for x, so a must be nonzero; a horizontal line has no single x for a given y.
float Line::get_x(float y) const {
    if (std::fabs(a) < 0.000001f) throw std::domain_error("line is horizontal");
    return -(b * y + c) / a;
}

// Cramer's rule on the two implicit equations. Parallel or identical lines have a zero
// determinant: they return false and leave point untouched. Example: x = 1 (1, 0, −1) and y = 2
// (0, 1, −2) give d = 1 and point (1, 2).
bool Line::GetIntersectionPoint(const Line& l1, const Line& l2, cv::Point_<float>& point) {
    const float d = l1.a * l2.b - l2.a * l1.b;
    if (l1.a * l2.b == l2.a * l1.b || d == 0.f) return false;
    point.x = (l1.b * l2.c - l2.b * l1.c) / d;
    point.y = (l1.a * l2.c - l2.a * l1.c) / (l2.a * l1.b - l1.a * l2.b);
    return true;
}

// The steps must run in this order: ComputeLen reads dx and dy from ComputeDiff, and ComputeParams
// reads them plus x1 and y1.
LineSegment::LineSegment(const cv::Point_<float>& p1, const cv::Point_<float>& p2) {
    SetPoints(p1, p2);
    ComputeDiff();
    ComputeLen();
    ComputeParams();
}

void LineSegment::SetPoints(const cv::Point_<float>& p1, const cv::Point_<float>& p2) {
    SetPoints(p1.x, p1.y, p2.x, p2.y);
}

void LineSegment::SetPoints(float x1_, float y1_, float x2_, float y2_) {
    x1 = x1_;
    y1 = y1_;
    x2 = x2_;
    y2 = y2_;
}

void LineSegment::ComputeDiff() {
    dy = y2 - y1;
    dx = x2 - x1;
}

void LineSegment::ComputeLen() {
    length = std::sqrt(dx * dx + dy * dy);
}

// The coefficients are built so that (x1, y1) satisfies the equation. A segment with dx = 0,
// including one whose two points are equal, takes the vertical form x = x1. The angle is the
// direction of p1→p2 folded into [0, π), so opposite directions give the same angle.
void LineSegment::ComputeParams() {
    if (dx == 0.f) {
        a = 1.f;
        b = 0.f;
        c = -x1;
        angle = kHalfPi;
    } else if (dy == 0.f) {
        a = 0.f;
        b = 1.f;
        c = -y1;
        angle = 0.f;
    } else {
        a = dy;
        b = -dx;
        c = y1 * dx - x1 * dy;
        angle = std::atan(dy / dx);
        if (angle < 0.f) angle += kPi;
    }
    distance = lineDistance(a, b, c);
}

// Tests the sign of the implicit form. Which side counts as right depends on the p1→p2 order that
// set a and b, and points exactly on the line count as right.
bool LineSegment::IsRightHalf(const cv::Point_<float>& p) const {
    return a * p.x + b * p.y + c >= 0.f;
}

// Perpendicular distance to the infinite line, not clamped to the segment's ends. A line whose
// coefficients are all zero falls back to the distance from p1.
float LineSegment::DistanceToPoint(const cv::Point_<float>& p) const {
    const float n = std::sqrt(a * a + b * b);
    if (n == 0.f) return dist(p, cv::Point_<float>(x1, y1));
    return std::fabs(a * p.x + b * p.y + c) / n;
}

// Foot of the perpendicular from p onto the infinite line. Example: the line y = 0 (a = 0, b = 1,
// c = 0) maps (3, 4) to (3, 0).
cv::Point_<float> LineSegment::NearestPoint(const cv::Point_<float>& p) const {
    const float n2 = a * a + b * b;
    if (n2 == 0.f) return cv::Point_<float>(x1, y1);
    return cv::Point_<float>((b * b * p.x - a * b * p.y - a * c) / n2, (a * a * p.y - a * b * p.x - b * c) / n2);
}

float LineSegment::dot(const cv::Point_<float>& p, const cv::Point_<float>& q) {
    return p.x * q.x + p.y * q.y;
}

float LineSegment::dot(const cv::Point3_<float>& p, const cv::Point3_<float>& q) {
    return p.x * q.x + p.y * q.y + p.z * q.z;
}

float LineSegment::norm(const cv::Point_<float>& p) {
    return std::sqrt(dot(p, p));
}

float LineSegment::norm(const cv::Point3_<float>& p) {
    return std::sqrt(dot(p, p));
}

float LineSegment::dist(const cv::Point_<float>& p, const cv::Point_<float>& q) {
    return norm(p - q);
}

// Each segment is taken as p2 + s·(p1 − p2) with s in [0, 1]. The method solves for the unclamped
// closest pair, clamps s, then recomputes and clamps t, re-solving s whenever t hits an end.
// Example: (0,0)–(2,0) against (0,1)–(2,1) is parallel, so D = 0; then s = 0 and t = e/c = 0,
// giving |w| = 1.
float LineSegment::DistBetween2Segment(const LineSegment& s1, const LineSegment& s2) {
    constexpr float kSmall = 0.00000001f;
    const cv::Point_<float> u(s1.x1 - s1.x2, s1.y1 - s1.y2);
    const cv::Point_<float> v(s2.x1 - s2.x2, s2.y1 - s2.y2);
    const cv::Point_<float> w(s1.x2 - s2.x2, s1.y2 - s2.y2);
    const float a = dot(u, u);
    const float b = dot(u, v);
    const float c = dot(v, v);
    const float d = dot(u, w);
    const float e = dot(v, w);
    const float D = a * c - b * b;

    // Segments shrunk to points: distance from a point to the other segment.
    if (a < kSmall || c < kSmall) {
        if (a < kSmall && c < kSmall) return norm(w);
        if (a < kSmall) {
            // s1 is the point s1.p2 = s2.p2 + w; closest point on s2 is s2.p2 + t v.
            float t = e / c;
            t = std::min(1.f, std::max(0.f, t));
            return norm(w - t * v);
        }
        // s2 is the point s2.p2; closest point on s1 is s1.p2 + s u.
        float s = -d / a;
        s = std::min(1.f, std::max(0.f, s));
        return norm(w + s * u);
    }

    float sN, sD = D, tN, tD = D;
    // Near-parallel segments make the system singular, so s is pinned at 0 and t is chosen for
    // that point.
    if (D < kSmall) {
        sN = 0.f;
        sD = 1.f;
        tN = e;
        tD = c;
    } else {
        sN = b * e - c * d;
        tN = a * e - b * d;
        if (sN < 0.f) {
            sN = 0.f;
            tN = e;
            tD = c;
        } else if (sN > sD) {
            sN = sD;
            tN = e + b;
            tD = c;
        }
    }
    // t fell outside [0, 1], so it is fixed at the nearer end and s is re-solved for that point,
    // clamped to [0, 1].
    if (tN < 0.f) {
        tN = 0.f;
        if (-d < 0.f) {
            sN = 0.f;
        } else if (-d > a) {
            sN = sD;
        } else {
            sN = -d;
            sD = a;
        }
    } else if (tN > tD) {
        tN = tD;
        if ((-d + b) < 0.f) {
            sN = 0.f;
        } else if ((-d + b) > a) {
            sN = sD;
        } else {
            sN = -d + b;
            sD = a;
        }
    }
    // Near-zero numerators snap to 0, so that a tiny denominator does not turn rounding noise into
    // a large parameter.
    const float sc = std::fabs(sN) < kSmall ? 0.f : sN / sD;
    const float tc = std::fabs(tN) < kSmall ? 0.f : tN / tD;
    return norm(w + sc * u - tc * v);
}

// Returns the longer segment (s2 on a tie) when no endpoint pair across the two segments lies
// farther apart than its length, or when both lengths are zero. Otherwise the farthest cross pair,
// P from s1 and Q from s2, spans the result.
LineSegment LineSegment::Merge2Segment(const LineSegment& s1, const LineSegment& s2) {
    const float L1 = s1.length;
    const float L2 = s2.length;
    const LineSegment& start = L1 > L2 ? s1 : s2;

    const cv::Point_<float> a1(s1.x1, s1.y1), a2(s1.x2, s1.y2);
    const cv::Point_<float> b1(s2.x1, s2.y1), b2(s2.x2, s2.y2);
    const cv::Point_<float> pairs[4][2] = {{a1, b1}, {a1, b2}, {a2, b1}, {a2, b2}};
    float best = start.length;
    int bestIdx = -1;
    for (int k = 0; k < 4; ++k) {
        const float d = dist(pairs[k][0], pairs[k][1]);
        if (d > best) {
            best = d;
            bestIdx = k;
        }
    }
    if (bestIdx < 0 || L1 + L2 <= 0.f) return start;
    const cv::Point_<float> P = pairs[bestIdx][0];
    const cv::Point_<float> Q = pairs[bestIdx][1];

    // Takes a length-weighted mean of the two angles. Angles more than π/2 apart straddle the 0/π
    // wrap, so π is added to one of them before averaging and removed again if the mean passes
    // π/2. Example: 0.1 and 3.0 with equal lengths give (0.1 + 6.14)/2 ≈ 3.12, which becomes ≈
    // −0.02.
    const float an1 = s1.angle, an2 = s2.angle;
    float ang;
    if (std::fabs(an1 - an2) <= kHalfPi) {
        ang = (L1 * an1 + L2 * an2) / (L1 + L2);
    } else {
        if (an1 >= 0.f) {
            ang = (L1 * an1 + L2 * (an2 + kPi)) / (L1 + L2);
        } else {
            ang = (L2 * an2 + L1 * (an1 + kPi)) / (L1 + L2);
        }
        if (ang > kHalfPi) ang -= kPi;
    }

    // The merged line passes through M, a length-weighted point between P and Q, with slope
    // tan(ang). Exact ±π/2 and 0 take the axis-aligned forms, since the tan form cannot express a
    // vertical line.
    const cv::Point_<float> M = (L1 * P + L2 * Q) / (L1 + L2);
    LineSegment out;
    if (ang == kHalfPi || ang == -kHalfPi) {
        out.a = 1.f;
        out.b = 0.f;
        out.c = -M.x;
    } else if (ang == 0.f) {
        out.a = 0.f;
        out.b = 1.f;
        out.c = -M.y;
    } else {
        const float t = std::tan(ang);
        out.a = t;
        out.b = -1.f;
        out.c = M.y - M.x * t;
    }
    out.angle = ang;
    out.distance = lineDistance(out.a, out.b, out.c);
    // The new endpoints are P and Q projected onto the merged line. ComputeParams is not called,
    // so a, b, c and angle stay as set above.
    const cv::Point_<float> fp = out.NearestPoint(P);
    const cv::Point_<float> fq = out.NearestPoint(Q);
    out.SetPoints(fp, fq);
    out.ComputeDiff();
    out.ComputeLen();
    return out;
}

} // namespace cardfront
