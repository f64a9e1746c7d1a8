/*
 * Box geometry helpers shared by the cascade stages. Candidates are pruned by overlap, shifted by
 * their regression offsets, made square, and clipped or dropped against the image, and image
 * patches are cut out with zero padding. Each list function edits its vector in place, moves kept
 * entries to the front in their existing order and then resizes. merge_level_faces and
 * finish_proposals chain these steps in the proposal stage's order: pruning per level at 0.5
 * overlap, then pruning at 0.7, regression, squaring and the visibility check.
 */
#include "face_box.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

namespace mtcnn {

int RoundToInt(double v) {
    if (std::isnan(v)) return 0;
    // Half to even: 2.5 gives 2 and 3.5 gives 4. Saturation is tested on the double before the
    // cast, because converting an out-of-range double to int is undefined.
    double r = std::nearbyint(v); // default rounding mode: half to even
    if (r >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (r <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(r);
}

float area(const QmFace& f) {
    // Corners are inclusive, so a box from 0 to 9 has width 10. An inverted box gives zero or a
    // negative area.
    return (f.x2 - f.x1 + 1) * (f.y2 - f.y1 + 1);
}

void nms_cpu(std::vector<QmFace>& faces, const std::string& mode, float threshold) {
    // Scores sort descending, and ties put the wider box first. The greedy pass below lets each
    // kept box suppress only boxes that come after it.
    std::stable_sort(faces.begin(), faces.end(), [](const QmFace& a, const QmFace& b) {
        if (a.score != b.score) return a.score > b.score;
        return (a.x2 - a.x1) > (b.x2 - b.x1);
    });
    const bool iou = mode == "iou";
    std::vector<char> removed(faces.size(), 0);
    for (size_t i = 0; i < faces.size(); ++i) {
        if (removed[i]) continue;
        QmFace& p = faces[i];
        // The kept box's mask becomes the mean over itself and every box it suppresses: 0.2 with
        // suppressed 0.4 and 0.6 gives (0.2 + 0.4 + 0.6) / 3 = 0.4.
        float sum = p.mask;
        int n = 1;
        const float areaP = area(p);
        for (size_t j = i + 1; j < faces.size(); ++j) {
            if (removed[j]) continue;
            const QmFace& q = faces[j];
            float iw = std::max(std::min(q.x2, p.x2) - std::max(q.x1, p.x1) + 1, 0.0f);
            float ih = std::max(std::min(q.y2, p.y2) - std::max(q.y1, p.y1) + 1, 0.0f);
            float inter = iw * ih;
            float areaQ = area(q);
            // "iou" divides by the union, and any other mode divides by the smaller area. For two
            // 10x10 boxes shifted 5 px, the intersection is 50, so iou gives 50 / 150 = 0.33 and
            // min gives 50 / 100 = 0.5.
            float ref = iou ? areaP + areaQ - inter : std::min(areaP, areaQ);
            float ratio;
            if (ref > 0) {
                ratio = inter / ref;
            } else {
                // With a non-positive reference area, any intersection counts as infinite overlap
                // and always suppresses; no intersection never does.
                ratio = inter > 0 ? std::numeric_limits<float>::infinity() : 0.0f;
            }
            // The test is strictly greater, so a ratio equal to the threshold keeps both boxes.
            if (ratio > threshold) {
                removed[j] = 1;
                ++n;
                sum += q.mask;
            }
        }
        p.mask = sum / n;
    }
    // Compaction keeps the sorted order, so the survivors stay ordered by score.
    size_t out = 0;
    for (size_t i = 0; i < faces.size(); ++i) {
        if (removed[i]) continue;
        if (out != i) faces[out] = std::move(faces[i]);
        ++out;
    }
    faces.resize(out);
}

void calibrate_faces(std::vector<QmFace>& faces) {
    for (QmFace& f : faces) {
        // Offsets are fractions of the inclusive size: w = 20 and reg[0] = 0.1 move x1 by +2.
        float w = f.x2 - f.x1 + 1;
        float h = f.y2 - f.y1 + 1;
        f.x1 += f.reg[0] * w;
        f.y1 += f.reg[1] * h;
        f.x2 += f.reg[2] * w;
        f.y2 += f.reg[3] * h;
    }
}

void rect_faces(std::vector<QmFace>& faces) {
    for (QmFace& f : faces) {
        float w = f.x2 - f.x1 + 1;
        float h = f.y2 - f.y1 + 1;
        // The box is squared about its centre with the larger side. For x1 = y1 = 0, w = 20 and h
        // = 10, side is 20, y1 becomes 0 + 5 - 10 = -5 and y2 becomes 15.
        float side = std::max(w, h);
        f.x1 = f.x1 + w / 2 - side / 2;
        f.y1 = f.y1 + h / 2 - side / 2;
        f.x2 = f.x1 + side;
        f.y2 = f.y1 + side;
    }
}

void keypt_faces(std::vector<QmFace>& faces) {
    for (QmFace& f : faces) {
        float w = f.x2 - f.x1 + 1;
        float h = f.y2 - f.y1 + 1;
        for (size_t j = 0; j < f.keypoints.size(); ++j) {
            // Even entries are x and odd entries are y, each scaled from a box fraction to pixels
            // and offset by the box's top-left corner.
            if (j % 2 == 0) {
                f.keypoints[j] = w * f.keypoints[j] + f.x1;
            } else {
                f.keypoints[j] = h * f.keypoints[j] + f.y1;
            }
        }
    }
}

void bound_faces(std::vector<QmFace>& faces, int width, int height) {
    size_t out = 0;
    for (size_t i = 0; i < faces.size(); ++i) {
        QmFace& f = faces[i];
        // Empty or inverted boxes are dropped before clamping. NaN coordinates also fail this
        // comparison and are dropped.
        if (!(f.x1 < f.x2 && f.y1 < f.y2)) continue;
        f.x1 = std::max(f.x1, 0.0f);
        f.y1 = std::max(f.y1, 0.0f);
        f.x2 = std::min(f.x2, static_cast<float>(width - 1));
        f.y2 = std::min(f.y2, static_cast<float>(height - 1));
        if (out != i) faces[out] = std::move(f);
        ++out;
    }
    faces.resize(out);
}

float bbox_IoB(int width, int height, QmFace f) {
    // Fraction of the box inside the image. A 10x10 box at x1 = -5 keeps columns 0..4, so iw = 5,
    // ih = 10 and the fraction is 50 / 100 = 0.5.
    float iw = std::max(std::min(f.x2, static_cast<float>(width - 1)) - std::max(f.x1, 0.0f) + 1, 0.0f);
    float ih = std::max(std::min(f.y2, static_cast<float>(height - 1)) - std::max(f.y1, 0.0f) + 1, 0.0f);
    return iw * ih / area(f);
}

void judge_faces(std::vector<QmFace>& faces, int width, int height) {
    size_t out = 0;
    for (size_t i = 0; i < faces.size(); ++i) {
        QmFace& f = faces[i];
        bool finite = std::isfinite(f.x1) && std::isfinite(f.y1) && std::isfinite(f.x2) && std::isfinite(f.y2);
        if (!finite || f.x1 >= f.x2 || f.y1 >= f.y2) continue;
        // Only boxes with at least about a third of their area inside the image survive.
        if (static_cast<double>(bbox_IoB(width, height, f)) < 0.33333) continue;
        if (out != i) faces[out] = std::move(f);
        ++out;
    }
    faces.resize(out);
}

void pad_rect(const cv::Rect& rect, const cv::Mat& image, cv::Mat& out) {
    if (rect.width <= 0 || rect.height <= 0) {
        out.release();
        return;
    }
    out = cv::Mat::zeros(rect.height, rect.width, image.type());
    // Work in 64 bits: the rectangle may reach far outside the image.
    long long r0 = std::max<long long>(rect.y, 0);
    long long r1 = std::min<long long>(image.rows, static_cast<long long>(rect.y) + rect.height);
    long long c0 = std::max<long long>(rect.x, 0);
    long long c1 = std::min<long long>(image.cols, static_cast<long long>(rect.x) + rect.width);
    // When the rectangle misses the image, out stays all zeros.
    if (r0 >= r1 || c0 >= c1) return;
    // dx and dy place the visible part inside out. For rect.x = -3, image column 0 lands in out
    // column 3.
    int dy = rect.y < 0 ? -rect.y : 0;
    int dx = rect.x < 0 ? -rect.x : 0;
    cv::Rect src(static_cast<int>(c0), static_cast<int>(r0), static_cast<int>(c1 - c0), static_cast<int>(r1 - r0));
    image(src).copyTo(out(cv::Rect(dx, dy, src.width, src.height)));
}

cv::Rect ConvertBoxToSquare(const QmFace& f, int width, int height) {
    float w = f.x2 - f.x1 + 1;
    float h = f.y2 - f.y1 + 1;
    // s is 0.45 times (w + h), so w = h = 100 gives s = 90. The square is centred horizontally,
    // and its top sits 0.42 s above the box centre: x = x1 + 50 - 45 and y = y1 + 50 - 37.8.
    float s = 0.45f * (w + h);
    int x = RoundToInt(f.x1 + w * 0.5f - s * 0.5f);
    int y = RoundToInt(f.y1 + h * 0.5f - 0.42f * s);
    int side = RoundToInt(s);
    cv::Rect r(x, y, side, side);
    if (r.x < 0) r.x = 0;
    if (r.y < 0) r.y = 0;
    // Only width and height are cut back at the right and bottom edges; negative x or y is moved
    // to 0 without changing the size.
    if (static_cast<long long>(side) + r.x >= width) r.width = width - r.x;
    if (static_cast<long long>(side) + r.y >= height) r.height = height - r.y;
    return r;
}

bool SortRects(const QmFace& a, const QmFace& b) {
    // Orders larger boxes first, by the sum of coordinate width and height.
    return (a.x2 + a.y2 - a.x1 - a.y1) > (b.x2 + b.y2 - b.x1 - b.y1);
}

bool SortRects1(const cv::Rect& a, const cv::Rect& b) {
    return b.width < a.width;
}

int GetFolderOfFile(const std::string& path, std::string& folder) {
    // A backslash is searched only when there is no '/': "a\\b/c" gives "a\\b/".
    size_t at = path.rfind('/');
    if (at == std::string::npos) at = path.rfind('\\');
    folder = at == std::string::npos ? std::string() : path.substr(0, at + 1);
    return 1;
}

void merge_level_faces(std::vector<InfoImg>& out, std::vector<InfoImg>& level, TypeInfoReturn type) {
    for (size_t i = 0; i < out.size() && i < level.size(); ++i) {
        // In at-least-one mode, each image keeps the highest-scoring rejected candidate seen
        // across levels.
        if (type == kReturnAtLeastOne && level[i].best.score > out[i].best.score) out[i].best = level[i].best;
        // Images pair up by index; entries beyond the shorter list are ignored.
        nms_cpu(level[i].faces, "iou", 0.5f);
        for (QmFace& f : level[i].faces) out[i].faces.push_back(std::move(f));
    }
}

void finish_proposals(std::vector<InfoImg>& out, TypeInfoReturn type, int width, int height) {
    for (InfoImg& info : out) {
        // In at-least-one mode, an image with no kept candidate falls back to its best rejected
        // one before pruning.
        if (type == kReturnAtLeastOne && info.faces.empty()) info.faces.push_back(info.best);
        // The order matters: pruning happens before the regression moves boxes, and the visibility
        // test runs on the final squares.
        nms_cpu(info.faces, "iou", 0.7f);
        calibrate_faces(info.faces);
        rect_faces(info.faces);
        judge_faces(info.faces, width, height);
    }
}

} // namespace mtcnn
