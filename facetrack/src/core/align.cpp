// Face alignment along the eye line.
#include "facetrack/align.h"
#include "facetrack_internal.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>

#include <opencv2/imgproc.hpp>

namespace qmFaceDetTrack {
namespace video_2_frame {

namespace {

// FaceAlignImage rejects any face whose warped size is not exactly this. RigidRotate, at scale 1
// and without enlarge, produces int(0.5 + face_size) per side, so alignment only succeeds when the
// model's face_size rounds to 224.
const int kAlignedSide = 224;

// Anchor ranges (inclusive) of the eyes and the mouth per supported point count.
struct Anchors {
    // Each range indexes the x half of a landmark list, and the matching y sits at index + points.
    // For 68 points, eye0 averages points 36..41 of the x values and 36+68..41+68 of the y values.
    int points;
    int eye0[2];
    int eye1[2];
    int mouth[2];
};
// FaceAlignImage picks the entry whose points equals point_num; any other count makes it fail.
const Anchors kAnchors[] = {
    {9, {1, 2}, {3, 4}, {5, 6}},
    {31, {5, 10}, {11, 16}, {17, 30}},
    {68, {36, 41}, {42, 47}, {48, 67}},
};

// Rejects NaN, the infinities and out-of-range values, so the later static_cast<int> is always
// defined.
bool FitsInt(double v) {
    return std::isfinite(v) && v >= INT_MIN && v <= INT_MAX;
}

// int(v + 0.5) when that fits an int.
bool RoundHalfUp(double v, int& out) {
    // The cast truncates toward zero: 2.4 gives 2, 2.5 gives 3, but -2.6 becomes -2.1 and gives
    // -2.
    const double r = v + 0.5;
    if (!FitsInt(r)) return false;
    out = static_cast<int>(r);
    return true;
}

// Applies the 2x3 affine matrix to (x, y). The rows are read as doubles, which matches the CV_64F
// matrix that cv::getAffineTransform returns. Example: a translation of (10, 0) maps (3.4, 5) to
// (13.4 + 0.5 → 13, 5.5 → 5).
bool MapPoint(const cv::Mat& m, double x, double y, int& ox, int& oy) {
    const double* r0 = m.ptr<double>(0);
    const double* r1 = m.ptr<double>(1);
    return RoundHalfUp(r0[0] * x + r0[1] * y + r0[2], ox) && RoundHalfUp(r1[0] * x + r1[1] * y + r1[2], oy);
}

// The image warped by the affine transform taking src to dst, into size; false when the points
// give no usable transform.
bool WarpThrough(const cv::Mat& image, const cv::Point2f (&src)[3], const cv::Point2f (&dst)[3], cv::Size size,
                 cv::Mat& out, cv::Mat& m) {
    // Degenerate points can make getAffineTransform throw; checkRange then rejects a matrix that
    // holds NaN or infinite entries.
    try {
        m = cv::getAffineTransform(src, dst);
        if (m.empty() || !cv::checkRange(m)) return false;
        // Any output pixel that falls outside the source image is filled with zero.
        cv::warpAffine(image, out, m, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// p times scale, each coordinate truncated; false when a product does not fit an int.
bool ScalePoint(const cv::Point& p, double scale, cv::Point& out) {
    // Each product is truncated toward zero. For example, (3, 5) × 1.5 gives (4.5, 7.5), which
    // becomes (4, 7).
    const double x = p.x * scale;
    const double y = p.y * scale;
    if (!FitsInt(x) || !FitsInt(y)) return false;
    out = cv::Point(static_cast<int>(x), static_cast<int>(y));
    return true;
}

} // namespace

CAlignedFace::CAlignedFace(CAlignModel* m) : model(m) {}

void CAlignedFace::Init(CAlignModel* m) {
    model = m;
}

// Only the exact float values 1.5, 1.7 and 1.9 select a ratio set. Any other r leaves the model's
// current ratios untouched. The result is 0 even when no model is set.
int CAlignedFace::changeLightWidthRatio(float r) {
    if (model == nullptr) return 0;
    if (r == 1.5f) {
        model->width_ratio = 1.5;
        model->top_ratio = 1.2;
        model->bottom_ratio = 0.5;
    } else if (r == 1.7f) {
        model->width_ratio = 1.7;
        model->top_ratio = 1.4;
        model->bottom_ratio = 0.6;
    } else if (r == 1.9f) {
        model->width_ratio = 1.9;
        model->top_ratio = 1.6;
        model->bottom_ratio = 0.7;
    }
    return 0;
}

// The list is laid out as point_num x values followed by point_num y values. The check requires
// end + point_num < size, so the y of the last point in the range is present. Each coordinate goes
// through TruncToInt, and the mean divides with truncation: x values 10 and 11 give 21/2 = 10. An
// invalid range returns (0,0), which looks the same as a real mean at the origin.
cv::Point CAlignedFace::PointMean(const std::vector<float>& values, int start, int end) const {
    if (start < 0 || end < start || point_num < 1 ||
        static_cast<int64_t>(end) + point_num >= static_cast<int64_t>(values.size())) {
        return cv::Point(0, 0); // a range outside the list
    }
    int64_t sx = 0;
    int64_t sy = 0;
    for (int i = start; i <= end; ++i) {
        sx += TruncToInt(values[static_cast<size_t>(i)]);
        sy += TruncToInt(values[static_cast<size_t>(i + point_num)]);
    }
    const int64_t n = end - start + 1;
    return cv::Point(static_cast<int>(sx / n), static_cast<int>(sy / n));
}

cv::Mat CAlignedFace::RigidRotate(const cv::Point& p0, const cv::Point& p1, const cv::Point& p2, double& inside,
                                  const cv::Mat& image, std::vector<cv::Point>* mapped_points, bool enlarge,
                                  float scale) {
    // Resetting inside first means every early failure reports 0.
    inside = 0.0;
    if (model == nullptr || image.empty() || !std::isfinite(scale) || scale <= 0.0f) return cv::Mat();
    // The three model ratios scale the eye vector v (width) and the mouth normal n (top and bottom
    // margins) that are used to build the crop rectangle below.
    const float w = static_cast<float>(scale * model->width_ratio);
    const float t = static_cast<float>(scale * model->top_ratio);
    const float b = static_cast<float>(scale * model->bottom_ratio);
    // The 0.5 rounds on the cast: a face_size of 224 at scale 1 gives 224.5, which becomes 224.
    // Sizes outside 1..16384 fail.
    const double side_d = 0.5 + static_cast<double>(scale) * model->face_size;
    if (!(side_d >= 1.0 && side_d <= 16384.0)) return cv::Mat();
    const int side = static_cast<int>(side_d);

    const cv::Point2f v(static_cast<float>(p1.x) - static_cast<float>(p0.x),
                        static_cast<float>(p1.y) - static_cast<float>(p0.y));
    // atan keeps the angle in (-π/2, π/2). Eyes that share the same x give ±π/2, and coincident
    // eyes give NaN, which the corner check below catches. Because n is then scaled by the signed
    // projection d, it always points from the eye line toward the mouth, whatever the sign of the
    // angle.
    const float angle = std::atan(v.y / v.x);
    cv::Point2f n(-std::sin(angle), std::cos(angle));
    const cv::Point2f to_mouth(static_cast<float>(p2.x) - static_cast<float>(p0.x),
                               static_cast<float>(p2.y) - static_cast<float>(p0.y));
    const float d = n.dot(to_mouth);
    n *= d;

    const cv::Point2f P0(static_cast<float>(p0.x), static_cast<float>(p0.y));
    const cv::Point2f P1(static_cast<float>(p1.x), static_cast<float>(p1.y));
    // Worked example with p0=(100,100), p1=(140,100), p2=(120,140) and ratios 1.5/1.2/0.5. This
    // gives v=(40,0) and n=(0,40). Then A=(70,52), B=(170,52), C=(170,52+2.7·40)=(170,160) and
    // D=(70,160).
    const cv::Point2f A = P0 - (w / 2) * v - t * n;
    const cv::Point2f B = P1 + (w / 2) * v - t * n;
    const cv::Point2f C = B + (t + b + 1) * n;
    const cv::Point2f D = A + (t + b + 1) * n;
    // A non-finite corner, for example from identical eye points, yields an empty result with
    // inside left at 0.
    for (const cv::Point2f& q : {A, B, C, D}) {
        if (!std::isfinite(q.x) || !std::isfinite(q.y)) return cv::Mat();
    }
    const float cols = static_cast<float>(image.cols);
    const float rows = static_cast<float>(image.rows);
    // inside is 1 only when all four corners lie within the image. The warp still runs when it is
    // 0 and fills the outside with black.
    inside = (A.x >= 0 && A.y >= 0 && B.x <= cols && B.y >= 0 && C.x <= cols && C.y <= rows && D.x >= 0 && D.y <= rows)
                 ? 1.0
                 : 0.0;

    int out_w = side;
    int out_h = side;
    // Enlarging only ever grows the output. f is the rectangle's larger extent divided by side,
    // with a floor of 1; NaN also falls to 1. In the example, the extents 100 and 108 against side
    // 224 give f = 1.
    if (enlarge) {
        float f = std::max(B.x - A.x, C.y - B.y) / static_cast<float>(side);
        if (!(f >= 1.0f)) f = 1.0f;
        const double ew = out_w * static_cast<double>(f) + 0.5;
        const double eh = out_h * static_cast<double>(f) + 0.5;
        if (!(ew <= 16384.0 && eh <= 16384.0)) return cv::Mat();
        out_w = static_cast<int>(ew);
        out_h = static_cast<int>(eh);
    }
    // A, B and C go to the top-left, top-right and bottom-right corners, and D follows because
    // affine maps keep parallelograms. The crop is therefore stretched to fill the output even
    // when it is not square.
    const cv::Point2f src[3] = {A, B, C};
    const cv::Point2f dst[3] = {cv::Point2f(0.0f, 0.0f), cv::Point2f(static_cast<float>(out_w), 0.0f),
                                cv::Point2f(static_cast<float>(out_w), static_cast<float>(out_h))};
    cv::Mat out;
    cv::Mat m;
    if (!WarpThrough(image, src, dst, cv::Size(out_w, out_h), out, m)) return cv::Mat();
    // aligned_img and transform change only on success. FaceAlignImage reads transform right after
    // this call to move every landmark.
    aligned_img = out;
    transform = m.clone();
    if (mapped_points != nullptr) {
        mapped_points->clear();
        for (const cv::Point& p : {p0, p1, p2}) {
            int x = 0;
            int y = 0;
            // A point whose mapping overflows an int is reported as (0,0).
            if (!MapPoint(m, p.x, p.y, x, y)) x = y = 0;
            mapped_points->emplace_back(x, y);
        }
    }
    return out;
}

cv::Mat CAlignedFace::RigidRotate(const cv::Mat& det_image, const cv::Point& p0, const cv::Point& p1,
                                  const cv::Point& p2, double& inside, const cv::Mat* full_image, double scale) {
    // Without a full image, the alignment runs on det_image with the points unchanged and inside
    // set by the call.
    if (full_image == nullptr) return RigidRotate(p0, p1, p2, inside, det_image, nullptr, false, 1.0f);
    inside = 0.0;
    cv::Point q[3] = {p0, p1, p2};
    // The points are moved from detection-image coordinates into full-image coordinates; this is
    // skipped when scale is 1 within 1e-6.
    if (std::fabs(scale - 1.0) > 0.000001) {
        for (cv::Point& p : q) {
            if (!ScalePoint(p, scale, p)) return cv::Mat();
        }
    }
    const double expected_w = std::round(det_image.cols * scale);
    const double expected_h = std::round(det_image.rows * scale);
    // A size mismatch is only printed, and alignment still proceeds on full_image.
    if (full_image->cols != expected_w || full_image->rows != expected_h) {
        std::printf("Original image should be of the same size as face detection image\n");
    }
    return RigidRotate(q[0], q[1], q[2], inside, *full_image, nullptr, false, 1.0f);
}

cv::Mat CAlignedFace::Align(const cv::Mat& image, const cv::Point (&points)[3]) {
    // The three points are sent to fixed spots in a face_size square: the eyes at eye_ratio and
    // its horizontal mirror, and the mouth at mouth_ratio.
    if (model == nullptr || image.empty() || model->face_size < 1 || model->face_size > 16384) return cv::Mat();
    const float side = static_cast<float>(model->face_size);
    const cv::Point2f src[3] = {points[0], points[1], points[2]};
    const cv::Point2f dst[3] = {cv::Point2f(side * model->eye_ratio.x, side * model->eye_ratio.y),
                                cv::Point2f(side * (1 - model->eye_ratio.x), side * model->eye_ratio.y),
                                cv::Point2f(side * model->mouth_ratio.x, side * model->mouth_ratio.y)};
    // Points on one line leave the transform undefined.
    const double cross =
        (static_cast<double>(points[1].x) - points[0].x) * (static_cast<double>(points[2].y) - points[0].y) -
        (static_cast<double>(points[1].y) - points[0].y) * (static_cast<double>(points[2].x) - points[0].x);
    // A zero cross product means the three points lie on one line.
    if (cross == 0.0) return cv::Mat();
    cv::Mat out;
    cv::Mat m;
    if (!WarpThrough(image, src, dst, cv::Size(model->face_size, model->face_size), out, m)) return cv::Mat();
    aligned_img = out;
    transform = m.clone();
    return out;
}

int CAlignedFace::FaceAlignImage(const cv::Mat& image, const std::vector<std::vector<float>>& landmarks,
                                 std::vector<cv::Mat>& aligned, std::vector<std::vector<float>>& mapped) {
    aligned.clear();
    mapped.clear();
    // The last entry with a matching count wins; the table's counts are all distinct.
    const Anchors* anchors = nullptr;
    for (const Anchors& a : kAnchors) {
        if (a.points == point_num) anchors = &a;
    }
    for (const std::vector<float>& marks : landmarks) {
        // Because this check sits inside the loop, an empty landmark list returns 0 with empty
        // outputs even for an unsupported point_num.
        if (anchors == nullptr) {
            std::printf("Unsupported key point number\n");
            return -1;
        }
        const size_t count = static_cast<size_t>(2 * point_num);
        // Each list needs 2·point_num values; any values beyond that are ignored.
        if (marks.size() < count) return -1;
        for (size_t i = 0; i < count; ++i) {
            if (!FitsInt(marks[i])) return -1;
        }
        const cv::Point e0 = PointMean(marks, anchors->eye0[0], anchors->eye0[1]);
        const cv::Point e1 = PointMean(marks, anchors->eye1[0], anchors->eye1[1]);
        const cv::Point mouth = PointMean(marks, anchors->mouth[0], anchors->mouth[1]);
        // An eye line needs two distinct eyes and a mouth off that line.
        const double vx = static_cast<double>(e1.x) - e0.x;
        const double vy = static_cast<double>(e1.y) - e0.y;
        const double eye_dist = std::hypot(vx, vy);
        // Eye centres less than one pixel apart fail the whole call. So does a mouth within one
        // pixel of the eye line, measured as the perpendicular distance |cross| / eye_dist.
        if (eye_dist < 1.0) return -1;
        const double mouth_dist =
            std::fabs(vx * (static_cast<double>(mouth.y) - e0.y) - vy * (static_cast<double>(mouth.x) - e0.x)) /
            eye_dist;
        if (mouth_dist < 1.0) return -1;

        double inside = 0.0;
        cv::Mat face = RigidRotate(e0, e1, mouth, inside, image, nullptr, false, 1.0f);
        if (face.cols != kAlignedSide || face.rows != kAlignedSide) return -1;

        // Every landmark is mapped through the transform that RigidRotate just stored, keeping the
        // x-then-y layout.
        std::vector<float> moved(count);
        for (int i = 0; i < point_num; ++i) {
            int x = 0;
            int y = 0;
            if (!MapPoint(transform, marks[static_cast<size_t>(i)], marks[static_cast<size_t>(i + point_num)], x, y)) {
                return -1;
            }
            moved[static_cast<size_t>(i)] = static_cast<float>(x);
            moved[static_cast<size_t>(i + point_num)] = static_cast<float>(y);
        }
        // An early -1 on a later face leaves aligned and mapped holding the faces already
        // processed.
        aligned.push_back(face.clone());
        mapped.push_back(std::move(moved));
    }
    return 0;
}

} // namespace video_2_frame
} // namespace qmFaceDetTrack
