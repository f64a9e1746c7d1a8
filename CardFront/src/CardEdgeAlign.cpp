#include "CardEdgeAlign.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include <opencv2/imgproc.hpp>

namespace cardfront {

namespace {

constexpr float kHalfPi = 1.5707964f;
constexpr float kScaledWidth = 480.f;

enum Side { kLeft = 0, kTop = 1, kRight = 2, kBottom = 3 };

// The four strips of half-width trunc(ratio x region height) around the region's sides,
// cut to the image (a strip that reaches past the image's far edge is shortened).
std::vector<cv::Rect> stripsFor(int l, int t, int r, int b, int cols, int rows, float ratio) {
    const int d = static_cast<int>(ratio * static_cast<float>(b - t));
    const int W = r - l + 1;
    const int H = b - t + 1;
    const cv::Rect image(0, 0, cols, rows);
    std::vector<cv::Rect> strips(4);
    strips[kLeft] = cv::Rect(std::max(0, l - d), t, 2 * d, H) & image;
    strips[kTop] = cv::Rect(l, std::max(0, t - d), W, 2 * d) & image;
    const int x0 = std::max(0, r - d);
    strips[kRight] = cv::Rect(x0, t, std::min(x0 + 2 * d, cols) - x0, H) & image;
    const int y0 = std::max(0, b - d);
    strips[kBottom] = cv::Rect(l, y0, W, std::min(y0 + 2 * d, rows) - y0) & image;
    return strips;
}

bool fitsOrientation(float a, LineOrientation o) {
    if (o == 0) {
        const double ad = a;
        return std::fabs(a) < 0.5235988f || std::fabs(ad - CV_PI) < 0.5235987901687622 ||
               std::fabs(ad - 2 * CV_PI) < 0.5235987901687622;
    }
    return std::fabs(a - kHalfPi) < 0.5235988f || std::fabs(a - 4.712389f) < 0.5235988f;
}

// Edge pixels covered by the segment drawn 2 pixels thick.
int coverCount(const cv::Mat& edges, const LineSegment& s) {
    cv::Mat mask = cv::Mat::zeros(edges.size(), edges.type());
    cv::line(mask, cv::Point(cvRound(s.x1), cvRound(s.y1)), cv::Point(cvRound(s.x2), cvRound(s.y2)), cv::Scalar(255), 2,
             cv::LINE_8);
    cv::Mat both;
    cv::bitwise_and(mask, edges, both);
    return static_cast<int>(cv::sum(both)[0] / 255.0);
}

void keepByRatio(const cv::Mat& edges, std::vector<LineSegment>& lines, float threshold, std::vector<float>* ratios,
                 bool loose) {
    std::vector<LineSegment> kept;
    if (ratios) ratios->clear();
    const int longer = std::max(edges.rows, edges.cols);
    for (const LineSegment& s : lines) {
        const int count = coverCount(edges, s);
        float ratio;
        if (loose) {
            const int span = static_cast<int>(std::fabs(s.x1 - s.x2) + std::fabs(s.y1 - s.y2));
            if (span <= 0) continue; // coincident ends
            ratio = static_cast<float>(count) / static_cast<float>(span);
        } else {
            if (longer <= 0) continue;
            ratio = static_cast<float>(count) / static_cast<float>(longer);
        }
        if (ratio >= threshold) {
            kept.push_back(s);
            if (ratios) ratios->push_back(ratio);
        }
    }
    lines.swap(kept);
}

// trunc(v) limited to [lo, hi]; NaN gives lo.
int clampTrunc(double v, int lo, int hi) {
    if (!(v >= lo)) return lo;
    if (v > hi) return hi;
    return static_cast<int>(std::trunc(v));
}

// Walks positions u = from .. to (inclusive) along the segment; `hit` tells whether position u counts.
// Positions outside [0, extent) never count, so the walk is cut to that range.
template <typename Hit>
int countRange(double from, double to, int extent, Hit hit) {
    if (!(from <= to)) return 0;
    const int a = clampTrunc(from, -1, extent);
    const int b = clampTrunc(to, -1, extent);
    int n = 0;
    for (int u = std::max(a, 0); u <= std::min(b, extent - 1); ++u) {
        if (hit(u)) ++n;
    }
    return n;
}

// Shared walk of both counters: axis u from l to h, cross coordinate w = k (u - l) + w0 on [1, crossExtent - 1).
template <typename Pixel>
void countCover(float l, float h, float k, float w0, int extent, int crossExtent, Pixel pixel, int& first, int& last,
                int& total) {
    const float i = std::trunc((l + h) / 3.f);
    const float m = (l + h) * 2.f / 3.f;
    auto hit = [&](int u) {
        const float wf = k * (static_cast<float>(u) - l) + w0;
        if (!(wf >= 1.f) || !(wf < static_cast<float>(crossExtent - 1))) return false;
        const int w = static_cast<int>(wf);
        return pixel(u, w - 1) || pixel(u, w) || pixel(u, w + 1);
    };
    first = countRange(std::trunc(static_cast<double>(l) + 1.0), i, extent, hit);
    last = countRange(std::trunc(m), std::trunc(static_cast<double>(h) - 1.0), extent, hit);
    const int middle = countRange(i, std::trunc(m), extent, hit);
    total = first + last + middle;
}

// A side from P to Q in (u, v) coordinates, where u runs along the side (the columns of a top or bottom side,
// the rows of a left or right side): clipped to [0, extent) along u and to [1, crossExtent - 2] across, then counted.
template <typename Pixel>
void clipAndCountCover(float uP, float vP, float uQ, float vQ, int extent, int crossExtent, Pixel pixel, int& first,
                       int& last, int& total) {
    if (uQ == uP) return; // a side across the walk direction has no slope
    const float k = (vQ - vP) / (uQ - uP);
    if (uP < 0.f) {
        vP += -uP * k;
        uP = 0.f;
    }
    if (uQ >= static_cast<float>(extent)) {
        uQ = static_cast<float>(extent - 1);
        vQ = vP + k * (static_cast<float>(extent - 1) - uP);
    }
    const float kk = k == 0.f ? k + 0.000001f : k;
    const float f = static_cast<float>(crossExtent - 2);
    if (vP < 1.f) {
        uP += (1.f - vP) / kk;
        vP = 1.f;
    }
    if (vP > f) {
        uP += (f - vP) / kk;
        vP = f;
    }
    if (vQ < 1.f) {
        vQ = 1.f;
        uQ = uP + (1.f - vP) / kk;
        if (f < 1.f) {
            vQ = f;
            uQ = uP + (f - vP) / kk;
        }
    } else if (vQ > f) {
        vQ = f;
        uQ = uP + (f - vP) / kk;
    }
    countCover(uP, uQ, k, vP, extent, crossExtent, pixel, first, last, total);
}

// round(s v); values far outside the scaled image are held near it so the rounding cannot overflow.
int scaledCoord(float s, int v, int rows) {
    const float limit = static_cast<float>(std::max(rows, 480) + 2);
    const float x = std::min(limit, std::max(-limit, s * static_cast<float>(v)));
    return cvRound(x);
}

// Warps the quadrilateral src (top-left, top-right, bottom-left, bottom-right) of image onto a card of that size.
void warpCard(const cv::Mat& image, const cv::Point2f src[4], cv::Size size, cv::Mat& out) {
    const float w = static_cast<float>(size.width - 1), h = static_cast<float>(size.height - 1);
    const cv::Point2f dst[4] = {{0.f, 0.f}, {w, 0.f}, {0.f, h}, {w, h}};
    cv::warpPerspective(image, out, cv::getPerspectiveTransform(src, dst), size, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                        cv::Scalar(0));
}

struct SideCount {
    float ratio;
    int first;
    int last;
    int total;
};

std::string memoKey(const cv::Point_<float>& p, const cv::Point_<float>& q) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%d_%d_%d_%d", clampTrunc(p.x, INT_MIN / 2, INT_MAX / 2),
                  clampTrunc(p.y, INT_MIN / 2, INT_MAX / 2), clampTrunc(q.x, INT_MIN / 2, INT_MAX / 2),
                  clampTrunc(q.y, INT_MIN / 2, INT_MAX / 2));
    return buf;
}

} // namespace

int CardEdgeAlign::setCardType(int type) {
    cardType_ = type;
    if (type == 0 || type == 1) {
        width_ = 930;
        height_ = 600;
    } else if (type == 2) {
        width_ = 632;
        height_ = 400;
    }
    return 0;
}

void CardEdgeAlign::reset() {
    image_.release();
    aligned_.release();
    cornersFound_ = false;
}

cv::Size BankCardSize(int left, int top, int right, int bottom) {
    if (right == left) return cv::Size(632, 400);
    const float ratio =
        static_cast<float>(static_cast<int64_t>(bottom) - top) / static_cast<float>(static_cast<int64_t>(right) - left);
    return ratio > 1.f ? cv::Size(600, 948) : cv::Size(632, 400);
}

void CardEdgeAlign::detectCardEdges(const cv::Mat& frame, cv::Point_<int> tl, cv::Point_<int> br, bool& left,
                                    bool& right, bool& top, bool& bottom) {
    left = right = top = bottom = false;
    if (cardType_ == 2 && br.x != tl.x) {
        const cv::Size size = BankCardSize(tl.x, tl.y, br.x, br.y);
        width_ = size.width;
        height_ = size.height;
    }
    try {
        reset();
        image_ = frame;
        if (frame.empty() || frame.type() != CV_8UC3) return;

        const float s = kScaledWidth / static_cast<float>(frame.cols);
        const int rows = static_cast<int>(std::nearbyint(s * static_cast<float>(frame.rows)));
        if (rows < 2) return;
        cv::Mat scaled;
        cv::resize(frame, scaled, cv::Size(480, rows), 0, 0, cv::INTER_LINEAR);
        const int l = std::max(0, scaledCoord(s, tl.x, rows));
        const int t = std::max(0, scaledCoord(s, tl.y, rows));
        const int r = std::min(479, scaledCoord(s, br.x, rows));
        const int b = std::min(rows - 1, scaledCoord(s, br.y, rows));
        if (r <= l || b <= t) return;

        ProcessingInfo info;
        info.narrowStrips = stripsFor(l, t, r, b, 480, rows, 0.1f);
        info.wideStrips = stripsFor(l, t, r, b, 480, rows, 0.15f);
        for (int i = 0; i < 4; ++i) {
            if (info.narrowStrips[i].empty() || info.wideStrips[i].empty()) return;
        }
        getEdgeImage(scaled, info, 0);

        std::vector<std::vector<LineSegment>> cands(4);
        bool* flags[4] = {&left, &top, &right, &bottom};
        for (int i = 0; i < 4; ++i) {
            const cv::Rect& wide = info.wideStrips[i];
            cv::Mat strongOut, weakOut;
            filterEdges(info.strongEdges(wide), info.weakEdges(wide), info.saturationAngles(wide),
                        info.valueAngles(wide), strongOut, weakOut, i % 2);
            info.strongStripEdges.push_back(strongOut);
            info.weakStripEdges.push_back(weakOut);

            const cv::Rect& narrow = info.narrowStrips[i];
            const cv::Rect inWide = cv::Rect(narrow.x - wide.x, narrow.y - wide.y, narrow.width, narrow.height) &
                                    cv::Rect(0, 0, wide.width, wide.height);
            if (inWide.empty()) continue;
            std::vector<LineSegment> found;
            getLineCands(strongOut(inWide), weakOut(inWide), i % 2, found);
            const float ox = static_cast<float>(wide.x + inWide.x);
            const float oy = static_cast<float>(wide.y + inWide.y);
            for (const LineSegment& seg : found) {
                cands[i].push_back(LineSegment(cv::Point_<float>(seg.x1 + ox, seg.y1 + oy),
                                               cv::Point_<float>(seg.x2 + ox, seg.y2 + oy)));
            }
            *flags[i] = !cands[i].empty();
        }
        if (!(left && right && top && bottom)) return;

        // Candidates by side number: left, top, right, bottom.
        std::vector<CardBox_> boxes = getCardBoxCands(cands);
        filtCardBox(boxes, info);
        if (boxes.empty()) {
            left = right = top = bottom = false;
            return;
        }
        const float inv = 1.f / s;
        const CardBox_& best = boxes.front();
        corners_[0] = best.tl * inv;
        corners_[1] = best.tr * inv;
        corners_[2] = best.bl * inv;
        corners_[3] = best.br * inv;
        cornersFound_ = true;
    } catch (const std::exception&) {
        // The flags stand as they are.
    }
}

int CardEdgeAlign::alignImage(cv::Mat& out) {
    if (!cornersFound_ || image_.empty() || width_ <= 0 || height_ <= 0) return -1;
    try {
        warpCard(image_, corners_, cv::Size(width_, height_), aligned_);
        out = aligned_.clone();
        return 0;
    } catch (const cv::Exception&) {
        return -1;
    }
}

int CardEdgeAlign::GetCropRect(cv::Rect& out, float ratio) {
    if (!cornersFound_ || image_.empty()) return -1;
    std::vector<cv::Point2f> pts(corners_, corners_ + 4);
    const cv::Rect box = cv::boundingRect(pts);
    const int g = static_cast<int>(static_cast<float>(box.height) * ratio);
    const int l = std::max(0, box.x - g);
    const int t = std::max(0, box.y - g);
    const int r = std::min(image_.cols - 1, box.x + box.width + g);
    const int b = std::min(image_.rows - 1, box.y + box.height + g);
    out = cv::Rect(l, t, r - l + 1, b - t + 1);
    return 0;
}

int CardEdgeAlign::getCorners(std::vector<float>& out) {
    if (!cornersFound_) return -1;
    out.clear();
    for (const auto& p : corners_) {
        out.push_back(p.x);
        out.push_back(p.y);
    }
    return 0;
}

int CardEdgeAlign::alignCropImageWithCorners(cv::Mat& frame, const std::vector<float>& corners, cv::Mat& out) {
    if (corners.size() != 8) return -1;
    if (frame.empty() || width_ <= 0 || height_ <= 0) return -1;
    try {
        const cv::Point2f src[4] = {
            {corners[0], corners[1]}, {corners[2], corners[3]}, {corners[4], corners[5]}, {corners[6], corners[7]}};
        warpCard(frame, src, cv::Size(width_, height_), out);
        return 0;
    } catch (const cv::Exception&) {
        return -1;
    }
}

std::vector<CardBox_> CardEdgeAlign::getCardBoxCands(const std::vector<std::vector<LineSegment>>& cands) {
    std::vector<CardBox_> boxes;
    if (cands.size() < 4) return boxes;
    for (const LineSegment& l : cands[kLeft]) {
        for (const LineSegment& r : cands[kRight]) {
            for (const LineSegment& t : cands[kTop]) {
                for (const LineSegment& b : cands[kBottom]) {
                    CardBox_ box;
                    box.left = l;
                    box.right = r;
                    box.top = t;
                    box.bottom = b;
                    boxes.push_back(box);
                }
            }
        }
    }
    return boxes;
}

void getEdgeImage(const cv::Mat& scaled, ProcessingInfo& info, int /*unused*/) {
    info.strongEdges = cv::Mat::zeros(scaled.size(), CV_8U);
    info.weakEdges = cv::Mat::zeros(scaled.size(), CV_8U);
    info.valueAngles = cv::Mat::zeros(scaled.size(), CV_32F);
    info.saturationAngles = cv::Mat::zeros(scaled.size(), CV_32F);
    if (scaled.empty() || scaled.type() != CV_8UC3) return;
    for (const cv::Rect& wide : info.wideStrips) {
        const cv::Rect strip = wide & cv::Rect(0, 0, scaled.cols, scaled.rows);
        if (strip.empty()) continue;
        cv::Mat hsv;
        cv::cvtColor(scaled(strip), hsv, cv::COLOR_BGR2HSV);
        std::vector<cv::Mat> ch;
        cv::split(hsv, ch);
        cv::Mat strong = info.strongEdges(strip);
        cv::Mat weak = info.weakEdges(strip);

        auto process = [&](const cv::Mat& channel, cv::Mat angles) {
            cv::Mat smooth, edges, gx, gy, phase;
            cv::medianBlur(channel, smooth, 5);
            cv::Canny(smooth, edges, 20, 60, 3, false);
            cv::bitwise_or(strong, edges, strong);
            cv::Canny(smooth, edges, 10, 30, 3, false);
            cv::bitwise_or(weak, edges, weak);
            cv::Sobel(smooth, gx, CV_32F, 1, 0, 3, 1, 0);
            cv::Sobel(smooth, gy, CV_32F, 0, 1, 3, 1, 0);
            cv::phase(gx, gy, phase, false);
            phase.copyTo(angles);
        };
        process(ch[1], info.saturationAngles(strip));
        process(ch[2], info.valueAngles(strip));
    }
}

void filterEdges(const cv::Mat& strong, const cv::Mat& weak, const cv::Mat& satAngles, const cv::Mat& valAngles,
                 cv::Mat& strongOut, cv::Mat& weakOut, LineOrientation orientation) {
    strongOut = cv::Mat::zeros(strong.size(), CV_8U);
    weakOut = cv::Mat::zeros(strong.size(), CV_8U);
    const cv::Size size = strong.size();
    if (strong.type() != CV_8UC1 || weak.type() != CV_8UC1 || satAngles.type() != CV_32FC1 ||
        valAngles.type() != CV_32FC1 || weak.size() != size || satAngles.size() != size || valAngles.size() != size) {
        return; // maps that do not belong together give no edges
    }
    for (int y = 0; y < strong.rows; ++y) {
        const uchar* s = strong.ptr<uchar>(y);
        const uchar* w = weak.ptr<uchar>(y);
        const float* sa = satAngles.ptr<float>(y);
        const float* va = valAngles.ptr<float>(y);
        uchar* so = strongOut.ptr<uchar>(y);
        uchar* wo = weakOut.ptr<uchar>(y);
        for (int x = 0; x < strong.cols; ++x) {
            if (s[x] != 255 && w[x] != 255) continue;
            const bool fits = fitsOrientation(sa[x], orientation) || fitsOrientation(va[x], orientation);
            if (!fits) continue;
            if (s[x] == 255) so[x] = 255;
            if (w[x] == 255) wo[x] = 255;
        }
    }
}

void findLines(const cv::Mat& edges, std::vector<LineSegment>& out) {
    const int threshold = std::max(edges.rows, edges.cols) / 5;
    if (edges.empty() || threshold <= 0) return;
    std::vector<cv::Vec4i> lines;
    cv::HoughLinesP(edges, lines, 2, 0.017453292519943295, threshold, 30, 2147483647);
    for (const cv::Vec4i& l : lines) {
        out.push_back(LineSegment(cv::Point_<float>(static_cast<float>(l[0]), static_cast<float>(l[1])),
                                  cv::Point_<float>(static_cast<float>(l[2]), static_cast<float>(l[3]))));
    }
}

void filterLineByAngle(std::vector<LineSegment>& lines, float target, float tolerance) {
    std::vector<LineSegment> kept;
    for (const LineSegment& s : lines) {
        if (std::fabs(s.angle - target) <= tolerance ||
            std::fabs(static_cast<double>(s.angle) - CV_PI - target) <= tolerance) {
            kept.push_back(s);
        }
    }
    lines.swap(kept);
}

void filterLineByLength(std::vector<LineSegment>& lines, float minLength, float maxLength) {
    std::vector<LineSegment> kept;
    for (const LineSegment& s : lines) {
        if (minLength <= s.length && s.length <= maxLength) kept.push_back(s);
    }
    lines.swap(kept);
}

void filterLineByCoverPointsLoose(const cv::Mat& edges, std::vector<LineSegment>& lines, float threshold,
                                  std::vector<float>* ratios) {
    keepByRatio(edges, lines, threshold, ratios, true);
}

void filterLineByCoverPoints(const cv::Mat& edges, std::vector<LineSegment>& lines, float threshold,
                             std::vector<float>* ratios) {
    keepByRatio(edges, lines, threshold, ratios, false);
}

void getLineCands(const cv::Mat& strong, const cv::Mat& weak, LineOrientation orientation,
                  std::vector<LineSegment>& out) {
    out.clear();
    std::vector<LineSegment> lines;
    findLines(strong, lines);
    if (lines.empty()) return;
    filterLineByAngle(lines, orientation == 0 ? kHalfPi : 0.f, 0.2617994f);
    if (lines.empty()) return;
    filterLineByLength(lines, static_cast<float>(std::max(strong.rows, strong.cols) / 3), FLT_MAX);
    if (lines.empty()) return;
    filterLineByCoverPointsLoose(weak, lines, 0.6f, nullptr);
    if (lines.empty()) return;
    std::vector<float> ratios;
    filterLineByCoverPoints(strong, lines, 0.3f, &ratios);
    if (lines.empty()) return;
    cv::Mat idx;
    cv::sortIdx(cv::Mat(ratios).reshape(1, 1), idx, cv::SORT_EVERY_ROW | cv::SORT_DESCENDING);
    const int keep = std::min(5, static_cast<int>(lines.size()));
    for (int k = 0; k < keep; ++k) out.push_back(lines[idx.at<int>(0, k)]);
}

void filtCardBox(std::vector<CardBox_>& boxes, ProcessingInfo& info) {
    const float cols = static_cast<float>(info.strongEdges.cols);
    const float rows = static_cast<float>(info.strongEdges.rows);
    auto inside = [&](const cv::Point_<float>& p) { return p.x >= 0.f && p.x < cols && p.y >= 0.f && p.y < rows; };
    std::vector<CardBox_> kept;
    for (CardBox_& box : boxes) {
        box.tl = box.tr = box.bl = box.br = cv::Point_<float>(0.f, 0.f);
        Line::GetIntersectionPoint(box.top, box.left, box.tl);
        Line::GetIntersectionPoint(box.top, box.right, box.tr);
        Line::GetIntersectionPoint(box.bottom, box.left, box.bl);
        Line::GetIntersectionPoint(box.bottom, box.right, box.br);
        if (inside(box.tl) && inside(box.tr) && inside(box.bl) && inside(box.br)) kept.push_back(box);
    }
    boxes.swap(kept);
    try {
        std::vector<float> scores;
        filtCardBoxByCoverPoints(info.weakStripEdges, info.wideStrips, boxes, scores, 0.6f, 0.6f, 0.4f);
        if (boxes.empty()) return;
        filtCardBoxByCoverPoints(info.strongStripEdges, info.wideStrips, boxes, scores, 0.5f, 0.3f, 0.2f);
        if (boxes.empty()) return;
        cv::Mat idx;
        cv::sortIdx(cv::Mat(scores).reshape(1, 1), idx, cv::SORT_EVERY_ROW | cv::SORT_DESCENDING);
        std::vector<CardBox_> ordered;
        ordered.reserve(boxes.size());
        for (size_t k = 0; k < boxes.size(); ++k) ordered.push_back(boxes[idx.at<int>(0, static_cast<int>(k))]);
        boxes.swap(ordered);
    } catch (const std::exception&) {
        // The list stands as it is.
    }
}

void filtCardBoxByCoverPoints(const std::vector<cv::Mat>& edges, const std::vector<cv::Rect>& strips,
                              std::vector<CardBox_>& boxes, std::vector<float>& scores, float t1, float t2, float t3) {
    scores.clear();
    if (edges.size() < 4 || strips.size() < 4) {
        boxes.clear();
        return;
    }
    // One memo per side, keyed by the side's corners truncated to integers.
    std::map<std::string, SideCount> memo[4];
    std::vector<CardBox_> kept;
    for (const CardBox_& box : boxes) {
        struct SideSpec {
            int side;
            cv::Point_<float> from, to, key1, key2;
            bool vertical; // counted column by column (top and bottom)
        };
        const SideSpec specs[4] = {{kTop, box.tl, box.tr, box.tl, box.tr, true},
                                   {kLeft, box.tl, box.bl, box.tl, box.bl, false},
                                   {kRight, box.tr, box.br, box.br, box.tr, false},
                                   {kBottom, box.bl, box.br, box.br, box.bl, true}};
        SideCount counts[4];
        bool dropped = false;
        for (const SideSpec& spec : specs) {
            const std::string key = memoKey(spec.key1, spec.key2);
            auto found = memo[spec.side].find(key);
            SideCount sc;
            if (found != memo[spec.side].end()) {
                sc = found->second;
            } else {
                const cv::Point_<float> origin(static_cast<float>(strips[spec.side].x),
                                               static_cast<float>(strips[spec.side].y));
                const cv::Point_<float> from = spec.from - origin;
                const cv::Point_<float> to = spec.to - origin;
                if (spec.vertical) {
                    CountVerticalCoverPoints2(edges[spec.side], from, to, sc.first, sc.last, sc.total);
                } else {
                    CountHorizontalCoverPoints2(edges[spec.side], from, to, sc.first, sc.last, sc.total);
                }
                const float ddx = spec.from.x - spec.to.x;
                const float ddy = spec.from.y - spec.to.y;
                const double len = std::sqrt(static_cast<double>(ddx) * ddx + static_cast<double>(ddy) * ddy);
                const int span = clampTrunc(len, 0, INT_MAX);
                // A side whose corners coincide scores 0.
                sc.ratio = span > 0 ? static_cast<float>(sc.total) / static_cast<float>(span) : 0.f;
                memo[spec.side][key] = sc;
            }
            counts[spec.side] = sc;
            if (sc.ratio < t2) {
                dropped = true;
                break;
            }
        }
        if (dropped) continue;
        if (counts[kBottom].ratio < t1) continue;
        int ends = 0, totals = 0;
        float ratioSum = 0.f;
        for (const SideCount& sc : counts) {
            ends += sc.first + sc.last;
            totals += sc.total;
            ratioSum += sc.ratio;
        }
        const float D = totals > 0 ? static_cast<float>(1.5 * ends / static_cast<double>(totals)) : 0.f;
        if (D < t3) continue;
        kept.push_back(box);
        scores.push_back(ratioSum * 0.25f + D);
    }
    boxes.swap(kept);
}

void CountVerticalCoverPoints2(const cv::Mat& edges, cv::Point_<float> P, cv::Point_<float> Q, int& first, int& last,
                               int& total) {
    first = last = total = 0;
    if (edges.empty() || edges.type() != CV_8UC1) return;
    const int R = edges.rows;
    auto pixel = [&](int x, int y) { return y >= 0 && y < R && edges.at<uchar>(y, x) != 0; };
    clipAndCountCover(P.x, P.y, Q.x, Q.y, edges.cols, R, pixel, first, last, total);
}

void CountHorizontalCoverPoints2(const cv::Mat& edges, cv::Point_<float> P, cv::Point_<float> Q, int& first, int& last,
                                 int& total) {
    first = last = total = 0;
    if (edges.empty() || edges.type() != CV_8UC1) return;
    const int C = edges.cols;
    auto pixel = [&](int y, int x) { return x >= 0 && x < C && edges.at<uchar>(y, x) != 0; };
    clipAndCountCover(P.y, P.x, Q.y, Q.x, edges.rows, C, pixel, first, last, total);
}

std::vector<cv::Rect> getDetectRegions(const cv::Mat& frame, cv::Point_<int> tl, cv::Point_<int> br, float ratio) {
    return stripsFor(tl.x, tl.y, br.x, br.y, frame.cols, frame.rows, ratio);
}

bool getBestLine(const cv::Mat& /*edges*/, const LineSegment& /*segment*/) {
    return true;
}

} // namespace cardfront
