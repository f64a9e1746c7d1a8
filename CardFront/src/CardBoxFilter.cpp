// Card box candidates: corners from the side lines, then the edge-cover checks of each side.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include <opencv2/core.hpp>

#include "cardfront/CardEdgeAlign.h"

namespace cardfront {

namespace {

// trunc(v) limited to [lo, hi]; NaN gives lo.
int clampTrunc(double v, int lo, int hi) {
    // Negated comparison so NaN gives lo; e.g. (3.7, 0, 10) gives 3 and (-0.5, -1, 10) gives 0,
    // since trunc rounds toward zero.
    if (!(v >= lo)) return lo;
    if (v > hi) return hi;
    return static_cast<int>(std::trunc(v));
}

// Walks positions u = from .. to (inclusive) along the segment; `hit` tells whether position u counts.
// Positions outside [0, extent) never count, so the walk is cut to that range.
template <typename Hit>
int countRange(double from, double to, int extent, Hit hit) {
    // A reversed range or a NaN bound counts nothing.
    if (!(from <= to)) return 0;
    // Bounds are held to [-1, extent] before the cast so huge values cannot overflow int; the loop
    // then cuts them to [0, extent - 1].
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
    // The cut points sit at a third and two thirds of l + h, not of the span from l; first and
    // last count the outer parts and middle the part between, each range sharing its end positions
    // with its neighbour.
    const float i = std::trunc((l + h) / 3.f);
    const float m = (l + h) * 2.f / 3.f;
    auto hit = [&](int u) {
        const float wf = k * (static_cast<float>(u) - l) + w0;
        // wf must lie in [1, crossExtent - 1) so the three tested pixels w - 1, w and w + 1 stay
        // inside; e.g. crossExtent 20 and wf 18.9 test 17, 18 and 19.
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
    // first, last and total then keep the zeros the callers set.
    if (uQ == uP) return; // a side across the walk direction has no slope
    const float k = (vQ - vP) / (uQ - uP);
    // Moves P along the line to u = 0 and Q back to u = extent - 1, keeping the slope k.
    if (uP < 0.f) {
        vP += -uP * k;
        uP = 0.f;
    }
    if (uQ >= static_cast<float>(extent)) {
        uQ = static_cast<float>(extent - 1);
        vQ = vP + k * (static_cast<float>(extent - 1) - uP);
    }
    // A flat side would divide by zero when its ends are slid across, so the tiny slope is used
    // only in these divisions; the walk itself still uses k.
    const float kk = k == 0.f ? k + 0.000001f : k;
    const float f = static_cast<float>(crossExtent - 2);
    // The ends are then slid along the line until v lies in [1, crossExtent - 2], the band the hit
    // test accepts.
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
    // vP is the cross coordinate at the clipped start, so w = k (u - uP) + vP stays on the
    // original line.
    countCover(uP, uQ, k, vP, extent, crossExtent, pixel, first, last, total);
}

// Cover of one side: ratio is the total hits over the side length; first and last are the hits in
// its outer parts.
struct SideCount {
    float ratio;
    int first;
    int last;
    int total;
};

// Corners are truncated and held to half the int range before printing, so the key fits the
// buffer; e.g. (12.7, 30.2) and (400.9, 31.0) give "12_30_400_31".
std::string memoKey(const cv::Point_<float>& p, const cv::Point_<float>& q) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%d_%d_%d_%d", clampTrunc(p.x, INT_MIN / 2, INT_MAX / 2),
                  clampTrunc(p.y, INT_MIN / 2, INT_MAX / 2), clampTrunc(q.x, INT_MIN / 2, INT_MAX / 2),
                  clampTrunc(q.y, INT_MIN / 2, INT_MAX / 2));
    return buf;
}

} // namespace

void filtCardBox(std::vector<CardBox>& boxes, ProcessingInfo& info) {
    // Boxes with any corner outside the scaled image are dropped before any cover is counted.
    const float cols = static_cast<float>(info.strongEdges.cols);
    const float rows = static_cast<float>(info.strongEdges.rows);
    auto inside = [&](const cv::Point_<float>& p) { return p.x >= 0.f && p.x < cols && p.y >= 0.f && p.y < rows; };
    std::vector<CardBox> kept;
    for (CardBox& box : boxes) {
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
        // Two passes: weak strip edges with thresholds 0.6, 0.6 and 0.4, then strong edges with
        // 0.5, 0.3 and 0.2; each pass rebuilds scores parallel to the surviving boxes, so only the
        // second pass's scores rank them.
        filtCardBoxByCoverPoints(info.weakStripEdges, info.wideStrips, boxes, scores, 0.6f, 0.6f, 0.4f);
        if (boxes.empty()) return;
        filtCardBoxByCoverPoints(info.strongStripEdges, info.wideStrips, boxes, scores, 0.5f, 0.3f, 0.2f);
        if (boxes.empty()) return;
        cv::Mat idx;
        // Orders the boxes by score, highest first, so the edge aligner takes boxes.front().
        cv::sortIdx(cv::Mat(scores).reshape(1, 1), idx, cv::SORT_EVERY_ROW | cv::SORT_DESCENDING);
        std::vector<CardBox> ordered;
        ordered.reserve(boxes.size());
        for (size_t k = 0; k < boxes.size(); ++k) ordered.push_back(boxes[idx.at<int>(0, static_cast<int>(k))]);
        boxes.swap(ordered);
    } catch (const std::exception&) {
        // The list stands as it is.
    }
}

void filtCardBoxByCoverPoints(const std::vector<cv::Mat>& edges, const std::vector<cv::Rect>& strips,
                              std::vector<CardBox>& boxes, std::vector<float>& scores, float t1, float t2, float t3) {
    // A kept box has every side ratio at least t2, a bottom ratio at least t1 and an end share D
    // at least t3; scores gets one entry per kept box.
    scores.clear();
    // The edge maps and strips are indexed by side, so with fewer than four nothing can be checked
    // and every box is dropped.
    if (edges.size() < 4 || strips.size() < 4) {
        boxes.clear();
        return;
    }
    // One memo per side, keyed by the side's corners truncated to integers.
    std::map<std::string, SideCount> memo[4];
    std::vector<CardBox> kept;
    for (const CardBox& box : boxes) {
        struct SideSpec {
            int side;
            cv::Point_<float> from, to, key1, key2;
            bool vertical; // counted column by column (top and bottom)
        };
        // Top and bottom are walked column by column, left and right row by row; key1 and key2
        // serve only to name the side in the memo.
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
                // Each strip's edge map has its own origin, so the corners are moved into strip
                // coordinates before counting.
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
                // The length is truncated to whole pixels: a side 100.8 long with 70 hits gives
                // ratio 0.7.
                const int span = clampTrunc(len, 0, INT_MAX);
                // A side whose corners coincide scores 0.
                sc.ratio = span > 0 ? static_cast<float>(sc.total) / static_cast<float>(span) : 0.f;
                memo[spec.side][key] = sc;
            }
            counts[spec.side] = sc;
            // The first side below t2 drops the box, and the remaining sides are not counted.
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
        // D weighs the hits in the outer parts against all hits: 300 end hits of 400 give 1.125,
        // while hits only in the middle give 0.
        const float D = totals > 0 ? static_cast<float>(1.5 * ends / static_cast<double>(totals)) : 0.f;
        if (D < t3) continue;
        kept.push_back(box);
        // The score adds the mean of the four side ratios to D.
        scores.push_back(ratioSum * 0.25f + D);
    }
    boxes.swap(kept);
}

void CountVerticalCoverPoints2(const cv::Mat& edges, cv::Point_<float> P, cv::Point_<float> Q, int& first, int& last,
                               int& total) {
    first = last = total = 0;
    // An empty map, or one that is not 8-bit single-channel, counts nothing.
    if (edges.empty() || edges.type() != CV_8UC1) return;
    const int R = edges.rows;
    // Here u is the column x and the cross coordinate is the row y.
    auto pixel = [&](int x, int y) { return y >= 0 && y < R && edges.at<uchar>(y, x) != 0; };
    clipAndCountCover(P.x, P.y, Q.x, Q.y, edges.cols, R, pixel, first, last, total);
}

void CountHorizontalCoverPoints2(const cv::Mat& edges, cv::Point_<float> P, cv::Point_<float> Q, int& first, int& last,
                                 int& total) {
    first = last = total = 0;
    if (edges.empty() || edges.type() != CV_8UC1) return;
    const int C = edges.cols;
    // Here u is the row, so P and Q are passed with x and y swapped and pixel takes (row, column).
    auto pixel = [&](int y, int x) { return x >= 0 && x < C && edges.at<uchar>(y, x) != 0; };
    clipAndCountCover(P.y, P.x, Q.y, Q.x, edges.rows, C, pixel, first, last, total);
}

} // namespace cardfront
