/*
 * Merges overlapping quadrilateral detections of one class into single boxes. union_bboxes sorts
 * boxes into buckets by class index and joins pairs whose polygon IoU from calc_iou is above 0.4
 * through a disjoint set. Each joined group is then replaced by the minimum-area rectangle around
 * all its corners, scored with the mean score. Boxes with an unmapped name or non-finite corners
 * are dropped, because the input vector is swapped with the merged result.
 */
#include <algorithm>
#include <cmath>
#include <exception>

#include <boost/geometry.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/polygon.hpp>
#include <opencv2/imgproc.hpp>

#include "pixel_east_decoder.h"

namespace bg = boost::geometry;

namespace {

using BPoint = bg::model::d2::point_xy<float>;
using BPolygon = bg::model::polygon<BPoint>; // clockwise, closed

BPolygon toPolygon(const std::array<cv::Point_<float>, 4>& pts) {
    BPolygon poly;
    // The first corner is appended again to close the ring, and bg::correct then fixes the winding
    // to match the polygon type.
    for (const auto& p : pts) bg::append(poly.outer(), BPoint(p.x, p.y));
    bg::append(poly.outer(), BPoint(pts[0].x, pts[0].y));
    bg::correct(poly);
    return poly;
}

bool finite(const std::array<cv::Point_<float>, 4>& pts) {
    for (const auto& p : pts) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
    }
    return true;
}

} // namespace

// A negative parent marks a root. The first loop climbs to the root, and the second points every
// node on that path straight at it, so later finds on those nodes take one step.
int PixelEastBoxes::Disjoint_set::find(int i) {
    int root = i;
    while (parent[static_cast<size_t>(root)] >= 0) root = parent[static_cast<size_t>(root)];
    while (parent[static_cast<size_t>(i)] >= 0) {
        const int next = parent[static_cast<size_t>(i)];
        if (next != root) parent[static_cast<size_t>(i)] = root;
        i = next;
    }
    return root;
}

float PixelEastBoxes::calc_iou(const std::array<cv::Point_<float>, 4>& a, const std::array<cv::Point_<float>, 4>& b) {
    if (!finite(a) || !finite(b)) return 0.0f;
    try {
        const BPolygon pa = toPolygon(a), pb = toPolygon(b);
        if (bg::disjoint(pa, pb)) return 0.0f;
        std::vector<BPolygon> inter, uni;
        bg::intersection(pa, pb, inter);
        bg::union_(pa, pb, uni);
        float interArea = 0.0f, unionArea = 0.0f;
        // Intersection and union can each come out as several polygons, so their areas are summed.
        // Two 10x10 squares offset by 5 in x give 50 / 150 = 1/3.
        for (const auto& p : inter) interArea += static_cast<float>(bg::area(p));
        for (const auto& p : uni) unionArea += static_cast<float>(bg::area(p));
        // A zero or NaN union gives 0 instead of a division, just as non-finite corners and
        // geometry exceptions do.
        if (!(unionArea > 0.0f) || !std::isfinite(interArea)) return 0.0f;
        return interArea / unionArea;
    } catch (const std::exception&) {
        return 0.0f;
    }
}

void PixelEastBoxes::union_bboxes(std::vector<PixelEastDetectionBox>& boxes, const Config& config) {
    const int classes = std::max(config.class_count, 0);
    std::vector<std::vector<size_t>> groups(static_cast<size_t>(classes));
    for (size_t i = 0; i < boxes.size(); ++i) {
        auto it = config.class_index.find(boxes[i].name);
        if (it == config.class_index.end() || it->second < 0 || it->second >= classes) continue;
        if (!finite(boxes[i].points)) continue;
        groups[static_cast<size_t>(it->second)].push_back(i);
    }

    std::vector<PixelEastDetectionBox> merged;
    for (size_t g = 0; g < groups.size(); ++g) {
        const std::vector<size_t>& members = groups[g];
        const int n = static_cast<int>(members.size());
        Disjoint_set set(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            for (int j = i + 1; j < n; ++j) {
                // Joining is transitive: A and C end up in one group when each overlaps B above
                // 0.4, even if A and C barely touch.
                if (set.find(i) == set.find(j)) continue;
                const float iou = calc_iou(boxes[members[static_cast<size_t>(i)]].points,
                                           boxes[members[static_cast<size_t>(j)]].points);
                if (static_cast<double>(iou) > 0.4 && set.find(i) != set.find(j)) {
                    set.parent[static_cast<size_t>(set.find(i))] = set.find(j);
                }
            }
        }
        for (int r = 0; r < n; ++r) {
            // Only roots start an output box, so each group yields exactly one merged box.
            if (set.find(r) != r) continue;
            std::vector<cv::Point2f> pts;
            float scoreSum = 0.0f;
            int count = 0;
            for (int i = 0; i < n; ++i) {
                if (set.find(i) != r) continue;
                const PixelEastDetectionBox& b = boxes[members[static_cast<size_t>(i)]];
                for (const auto& p : b.points) pts.emplace_back(std::nearbyint(p.x), std::nearbyint(p.y));
                scoreSum += b.score;
                ++count;
            }
            cv::Point2f corners[4];
            cv::minAreaRect(pts).points(corners);
            // The corner with the smallest x+y goes to slot 0, and cmp orders the other three
            // around it. With corners (50,10), (10,12), (12,40) and (52,38), the sums are 60, 22,
            // 52 and 90, so (10,12) comes first.
            for (int k = 1; k < 4; ++k) {
                if (corners[k].x + corners[k].y < corners[0].x + corners[0].y) std::swap(corners[0], corners[k]);
            }
            std::sort(corners + 1, corners + 4, cmp{corners[0]});
            PixelEastDetectionBox out;
            for (int k = 0; k < 4; ++k) out.points[static_cast<size_t>(k)] = corners[k];
            out.score = scoreSum / static_cast<float>(count);
            // If there is no class name for this index, the box keeps the default name of
            // PixelEastDetectionBox.
            if (g < config.class_names.size()) out.name = config.class_names[g];
            merged.push_back(out);
        }
    }
    boxes.swap(merged);
}
