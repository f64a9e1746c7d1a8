/*
 * Decodes text quads from per-pixel network maps: a text score, a corner score, four corner
 * offsets and per-field class scores. get_bounding_box sets the shared map size under a lock.
 * decode_image_by_advanced then finds 8-connected text components and collects their
 * corner-flagged pixels. get_corner_bboxes proposes candidate quads for each corner,
 * get_bboxes_dis prices every four-way combination, and the cheapest combinations that share no
 * candidate are kept. resize_bboxes scales the kept quads to image size and attaches class names.
 * Every helper that indexes cells, checks bounds or draws masks reads width and height, so these
 * must match the maps first.
 */
#include "pixel_east_decoder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include <opencv2/imgproc.hpp>

// Shared by every call; get_bounding_box sets them before decoding.
int PixelEastDecoder::width = 0;
int PixelEastDecoder::height = 0;

namespace {

// Row and column steps to the 8 neighbours in row-major order from the top-left; walk8 tries them
// in this order.
const int kDR[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
const int kDC[8] = {-1, 0, 1, -1, 1, -1, 0, 1};

// Depth-first walk over 8-neighbours with an explicit stack, visiting in the
// same order as the recursive form. visit(r, c) is called on entry;
// can(r, c, fromR, fromC) decides whether a neighbour is entered.
template <class Visit, class Can>
void walk8(int row, int col, Visit visit, Can can) {
    // dir is the next neighbour to try, so a frame that is back on top resumes where it left off.
    struct Frame {
        int r, c, dir;
    };
    std::vector<Frame> stack;
    visit(row, col);
    stack.push_back({row, col, 0});
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.dir == 8) {
            stack.pop_back();
            continue;
        }
        const int d = f.dir++;
        const int r = f.r + kDR[d], c = f.c + kDC[d];
        if (!PixelEastDecoder::is_valid_cord(r, c, PixelEastDecoder::height, PixelEastDecoder::width)) continue;
        // can is checked only when the neighbour's turn comes, so a pixel reached deeper in the
        // walk in the meantime is rejected then.
        if (!can(r, c, f.r, f.c)) continue;
        visit(r, c);
        stack.push_back({r, c, 0}); // f is not used after this
    }
}

// Row-major index into the width-by-height flag arrays.
size_t cell(int r, int c) {
    return static_cast<size_t>(r) * static_cast<size_t>(PixelEastDecoder::width) + static_cast<size_t>(c);
}

float dist(const PixelEastDecoder::Point& a, const PixelEastDecoder::Point& b) {
    const float dx = a.first - b.first, dy = a.second - b.second;
    return std::sqrt(dx * dx + dy * dy);
}

// The z-component of (a-o) x (b-o); its sign tells which way o, a, b turn.
float cross(const PixelEastDecoder::Point& o, const PixelEastDecoder::Point& a, const PixelEastDecoder::Point& b) {
    const float x1 = a.first - o.first, y1 = a.second - o.second;
    const float x2 = b.first - o.first, y2 = b.second - o.second;
    return x1 * y2 - y1 * x2;
}

PixelEastDecoder::Point mid(const PixelEastDecoder::Point& a, const PixelEastDecoder::Point& b) {
    return {(a.first + b.first) / 2.0f, (a.second + b.second) / 2.0f};
}

// Whole-number coordinate for drawing, kept in a range the drawing code handles.
int toDrawCoord(float v) {
    // NaN fails both comparisons and becomes -1e6; other values are truncated toward zero.
    const float limit = 1e6f;
    if (!(v > -limit)) return -static_cast<int>(limit);
    if (!(v < limit)) return static_cast<int>(limit);
    return static_cast<int>(v);
}

// A map-sized 8-bit mask with the quad filled with 1 and everything else 0.
cv::Mat quadMask(const std::vector<PixelEastDecoder::Point>& quad) {
    cv::Mat mask = cv::Mat::zeros(PixelEastDecoder::height, PixelEastDecoder::width, CV_8UC1);
    std::vector<cv::Point> pts;
    for (const auto& p : quad) pts.emplace_back(toDrawCoord(p.first), toDrawCoord(p.second));
    const cv::Point* polys[1] = {pts.data()};
    const int counts[1] = {static_cast<int>(pts.size())};
    cv::fillPoly(mask, polys, counts, 1, cv::Scalar(1), cv::LINE_8);
    return mask;
}

// Requires a non-null buffer, at least minChannels entries in shape[1], and shape[2] and shape[3]
// equal to height and width.
bool viewFits(const PixelEastDecoder::Array2& v, int minChannels) {
    return v.data != nullptr && v.shape[0] >= 1 && v.shape[1] >= minChannels && v.shape[1] >= 1 &&
           v.shape[2] == PixelEastDecoder::height && v.shape[3] == PixelEastDecoder::width;
}

} // namespace

// The sort key is the squared length of corner k's offset at the pixel; NaN maps to infinity, so
// it is the largest key.
float PixelEastDecoder::Compare::key(const Position& p) const {
    const float dx = offsets->at(2 * k, p.first, p.second);
    const float dy = offsets->at(2 * k + 1, p.first, p.second);
    const float sq = dx * dx + dy * dy;
    return std::isnan(sq) ? std::numeric_limits<float>::infinity() : sq;
}

// Enters neighbours whose text flag equals that of the pixel entered from and marks each as
// visited, so a walk started on a text pixel collects its 8-connected text component into points.
void PixelEastDecoder::Graph::dfs(int row, int col) {
    walk8(
        row, col,
        [this](int r, int c) {
            (*visited)[cell(r, c)] = 1;
            points.emplace_back(r, c);
        },
        [this](int r, int c, int fr, int fc) {
            return !(*visited)[cell(r, c)] && (*text)[cell(r, c)] == (*text)[cell(fr, fc)];
        });
}

// Clearing first makes points hold exactly one component per call.
void PixelEastDecoder::Graph::dfs_for_points(int row, int col) {
    points.clear();
    dfs(row, col);
}

// Walks the nonzero mask pixels 8-connected to the start, zeroing each so none is counted twice,
// summing channel 1 of scores and counting pixels.
void PixelEastDecoder::Contour_score::dfs(int row, int col) {
    walk8(
        row, col,
        [this](int r, int c) {
            mask.at<unsigned char>(r, c) = 0;
            sum += scores->at(1, r, c);
            ++count;
        },
        [this](int r, int c, int, int) { return mask.at<unsigned char>(r, c) != 0; });
}

bool PixelEastDecoder::is_valid_cord(int i, int j, int m, int n) {
    return i >= 0 && i < m && j >= 0 && j < n;
}

// The ratio of the larger to the smaller, at least 1 for positive inputs; a zero side gives
// infinity or NaN, which get_bboxes_dis then rejects as non-finite.
float PixelEastDecoder::get_rate(float a, float b) {
    return a > b ? a / b : b / a;
}

// The angle in degrees between vectors p1->p2 and p3->p4. The cosine is clamped to [-1, 1] so that
// rounding cannot push acos out of range, and a zero-length vector gives NaN.
float PixelEastDecoder::get_angle(const Point& p1, const Point& p2, const Point& p3, const Point& p4) {
    const float ax = p2.first - p1.first, ay = p2.second - p1.second;
    const float bx = p4.first - p3.first, by = p4.second - p3.second;
    float c = (ax * bx + ay * by) / (std::sqrt(ax * ax + ay * ay) * std::sqrt(bx * bx + by * by));
    if (c > 1.0f) c = 1.0f;
    if (c < -1.0f) c = -1.0f;
    return std::acos(c) * 180.0f / 3.1415927f;
}

// Four points give nine floats, x,y per corner followed by value, which is the layout
// resize_bboxes reads back.
std::vector<float> PixelEastDecoder::flatten(const std::vector<Point>& points, float value) {
    std::vector<float> out;
    for (const auto& p : points) {
        out.push_back(p.first);
        out.push_back(p.second);
    }
    out.push_back(value);
    return out;
}

// Expects pixels sorted ascending by corner k's offset length. It keeps the first half, at least
// one pixel, and with more than one kept it stops earlier at the first pixel after the first whose
// squared offset exceeds o: 10 pixels give 5, cut to 3 if the fourth exceeds o. Greedy suppression
// then keeps each unsuppressed pixel's predicted quad, up to kMaxCandidates quads.
std::vector<PixelEastDecoder::Candidate> PixelEastDecoder::get_corner_bboxes(int k, const std::vector<Position>& sorted,
                                                                             const Array2& offsets, float t, float o) {
    std::vector<Candidate> result;
    const size_t n = sorted.size();
    if (n == 0) return result;
    const size_t half = static_cast<size_t>(n * 0.5);
    size_t kept = half > 1 ? half : 1;
    if (half > 1) {
        for (size_t i = 1; i < kept; ++i) {
            const float dx = offsets.at(2 * k, sorted[i].first, sorted[i].second);
            const float dy = offsets.at(2 * k + 1, sorted[i].first, sorted[i].second);
            if (dx * dx + dy * dy > o) {
                kept = i;
                break;
            }
        }
    }
    auto predict = [&](size_t i) {
        Candidate cand;
        const int r = sorted[i].first, c = sorted[i].second;
        for (int m = 0; m < 4; ++m) {
            // For corner m, offset channel 2m is added to the column as x and channel 2m+1 to the
            // row as y.
            cand.emplace_back(static_cast<float>(c) + offsets.at(2 * m, r, c),
                              static_cast<float>(r) + offsets.at(2 * m + 1, r, c));
        }
        return cand;
    };
    std::vector<unsigned char> suppressed(kept, 0);
    const float t2 = t * t;
    for (size_t i = 0; i < kept && result.size() < static_cast<size_t>(kMaxCandidates); ++i) {
        if (suppressed[i]) continue;
        Candidate ci = predict(i);
        for (size_t j = i + 1; j < kept; ++j) {
            if (suppressed[j]) continue;
            const float dx = ci[k].first - (static_cast<float>(sorted[j].second) +
                                            offsets.at(2 * k, sorted[j].first, sorted[j].second));
            const float dy = ci[k].second - (static_cast<float>(sorted[j].first) +
                                             offsets.at(2 * k + 1, sorted[j].first, sorted[j].second));
            // Later pixels whose own corner-k prediction lies within t of this quad's corner k are
            // suppressed.
            if (dx * dx + dy * dy <= t2) suppressed[j] = 1;
        }
        result.push_back(std::move(ci));
    }
    return result;
}

float PixelEastDecoder::get_bboxes_dis(const Candidate& g0, const Candidate& g1, const Candidate& g2,
                                       const Candidate& g3, float dis_l, float rate_l, float angle_l, float bbox_l,
                                       const std::string& method) {
    const Candidate* g[4] = {&g0, &g1, &g2, &g3};
    // Corner m comes from the m-th candidate. The triangles Q0,Q1,Q2 and Q0,Q2,Q3 must both have
    // non-negative orientation, otherwise the combination is rejected.
    const Point Q[4] = {g0[0], g1[1], g2[2], g3[3]};
    if (cross(Q[0], Q[1], Q[2]) < 0 || cross(Q[0], Q[2], Q[3]) < 0) return kRejectCost;

    const float top = dist(Q[0], Q[1]), right = dist(Q[1], Q[2]);
    const float bottom = dist(Q[2], Q[3]), left = dist(Q[3], Q[0]);
    const float h = (left + right) / 2.0f, w = (top + bottom) / 2.0f;
    const float longer = std::max(h, w);

    float D = 0.0f;
    bool first = true;
    // D is the largest summed corner distance over the six candidate pairs, normalized by the
    // longer side; a NaN sum is kept so it reaches the finite check.
    for (int i = 0; i < 4; ++i) {
        for (int j = i + 1; j < 4; ++j) {
            float s = 0.0f;
            for (int m = 0; m < 4; ++m) s += dist((*g[i])[m], (*g[j])[m]) / longer;
            if (first || s > D || std::isnan(s)) D = s;
            first = false;
        }
    }
    // The rate term is 0 for a box whose opposite sides are equal.
    float cost = D * bbox_l + (std::max(get_rate(left, right), get_rate(top, bottom)) - 1.0f) * rate_l;

    Point ref, dirs[4];
    // For a wide box, each candidate's prediction of the corner across a short side is compared
    // with the chosen corner, normalized by height, and the reference direction runs from the
    // left-side midpoint to the right-side midpoint. A tall box does the same across top and
    // bottom, normalized by width.
    if (h <= w) {
        cost += dis_l * 0.25f * (dist(g0[3], Q[3]) + dist(g1[2], Q[2]) + dist(g2[1], Q[1]) + dist(g3[0], Q[0])) / h;
        const Point a = mid(Q[1], Q[2]), b = mid(Q[0], Q[3]);
        ref = {a.first - b.first, a.second - b.second};
        for (int k = 0; k < 4; ++k) {
            const Point c = mid((*g[k])[1], (*g[k])[2]), d = mid((*g[k])[0], (*g[k])[3]);
            dirs[k] = {c.first - d.first, c.second - d.second};
        }
    } else {
        cost += dis_l * 0.25f * (dist(g0[1], Q[1]) + dist(g1[0], Q[0]) + dist(g2[3], Q[3]) + dist(g3[2], Q[2])) / w;
        const Point a = mid(Q[2], Q[3]), b = mid(Q[0], Q[1]);
        ref = {a.first - b.first, a.second - b.second};
        for (int k = 0; k < 4; ++k) {
            const Point c = mid((*g[k])[2], (*g[k])[3]), d = mid((*g[k])[0], (*g[k])[1]);
            dirs[k] = {c.first - d.first, c.second - d.second};
        }
    }
    const Point origin{0.0f, 0.0f};
    float angles[4];
    // Compares each candidate's own long-axis direction with that of the chosen quad.
    for (int k = 0; k < 4; ++k) angles[k] = get_angle(origin, ref, origin, dirs[k]);
    // "max" takes the worst angle (NaN wins); any other method averages the four.
    if (method == "max") {
        float m = angles[0];
        for (int k = 1; k < 4; ++k) {
            if (angles[k] > m || std::isnan(angles[k])) m = angles[k];
        }
        cost += angle_l * m;
    } else {
        cost += angle_l * 0.25f * (angles[0] + angles[1] + angles[2] + angles[3]);
    }
    // Any NaN or infinity from degenerate lengths ends in the reject cost.
    if (!std::isfinite(cost)) return kRejectCost;
    return cost;
}

namespace {

using Position = PixelEastDecoder::Position;
using Array2 = PixelEastDecoder::Array2;

// Mean text score over the part of the filled mask reachable from the first component pixel inside it; the
// walk clears what it visits in the mask's data.
float scoreInMask(cv::Mat mask, const std::vector<Position>& component, const Array2& text_scores) {
    // Assigning a Mat shares its pixel data, so the walk's zeroing shows in the caller's mask.
    PixelEastDecoder::Contour_score walk;
    walk.mask = mask;
    walk.scores = &text_scores;
    // Only the first component pixel inside the quad seeds the walk. The mean then covers every
    // mask pixel connected to it, whether or not it belongs to the component, and no such pixel
    // gives 0.
    for (const Position& p : component) {
        if (walk.mask.at<unsigned char>(p.first, p.second) != 0) {
            walk.dfs(p.first, p.second);
            return walk.sum / static_cast<float>(walk.count);
        }
    }
    return 0.0f;
}

// Field with the highest score summed over the component pixels inside the mask (class_count > 0).
int clsInMask(const cv::Mat& mask, const std::vector<Position>& component, const Array2& field_scores, int class_count,
              float* field_score) {
    *field_score = 0.0f;
    std::vector<float> sums(static_cast<size_t>(class_count), 0.0f);
    int count = 0;
    for (const Position& p : component) {
        if (mask.at<unsigned char>(p.first, p.second) == 0) continue;
        for (int c = 0; c < class_count; ++c) sums[static_cast<size_t>(c)] += field_scores.at(c, p.first, p.second);
        ++count;
    }
    // No component pixel inside the quad gives class 0 with score 0.
    if (count == 0) return 0;
    int best = 0;
    for (int c = 1; c < class_count; ++c) {
        // The strict comparison keeps the lowest index on ties, and field_score is the winning
        // class's mean over the pixels counted.
        if (sums[static_cast<size_t>(c)] > sums[static_cast<size_t>(best)]) best = c;
    }
    *field_score = sums[static_cast<size_t>(best)] / static_cast<float>(count);
    return best;
}

} // namespace

float PixelEastDecoder::get_score(const std::vector<Point>& quad, const std::vector<Position>& component,
                                  const Array2& text_scores) {
    return scoreInMask(quadMask(quad), component, text_scores);
}

int PixelEastDecoder::get_cls(const std::vector<Point>& quad, const std::vector<Position>& component,
                              const Array2& field_scores, int class_count, float* field_score) {
    *field_score = 0.0f;
    if (class_count <= 0) return 0;
    return clsInMask(quadMask(quad), component, field_scores, class_count, field_score);
}

bool PixelEastDecoder::maps_fit(const Array2& text_scores, const Array2& corner_scores, const Array2& offsets,
                                const Array2& field_scores, const Config& config) {
    // Text and corner maps need channel 1, offsets need 8 channels for four x,y pairs, and field
    // scores need one channel per class.
    if (width <= 0 || height <= 0 || config.class_count <= 0) return false;
    return viewFits(text_scores, 2) && viewFits(corner_scores, 2) && viewFits(offsets, 8) &&
           viewFits(field_scores, config.class_count);
}

PixelEastDecoder::Result PixelEastDecoder::decode_image_by_advanced(const Array2& text_scores,
                                                                    const Array2& corner_scores, const Array2& offsets,
                                                                    const Array2& field_scores, const Config& config) {
    Result result;
    if (!maps_fit(text_scores, corner_scores, offsets, field_scores, config)) return result;

    const size_t total = static_cast<size_t>(width) * static_cast<size_t>(height);
    std::vector<unsigned char> text(total), corner(total), visited(total, 0);
    std::vector<Position> textPixels;
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            // Pixels are flagged only when strictly above the thresholds.
            text[cell(r, c)] = text_scores.at(1, r, c) > config.pixel_conf_threshold;
            corner[cell(r, c)] = corner_scores.at(1, r, c) > config.corner_conf_threshold;
            if (text[cell(r, c)]) textPixels.emplace_back(r, c);
        }
    }

    Graph graph;
    graph.text = &text;
    graph.visited = &visited;
    for (const Position& start : textPixels) {
        // A walk visits every pixel of its component, so each component is walked once, from its
        // first pixel in row-major order.
        if (visited[cell(start.first, start.second)]) continue;
        graph.dfs_for_points(start.first, start.second);
        const std::vector<Position>& component = graph.points;
        // Small components are dropped, but their pixels stay visited.
        if (static_cast<long long>(component.size()) < config.kernel_pixels_threshold) continue;

        std::vector<Position> corners;
        for (const Position& p : component) {
            if (corner[cell(p.first, p.second)]) corners.push_back(p);
        }
        if (corners.empty()) continue;

        std::vector<Candidate> lists[4];
        for (int k = 0; k < 4; ++k) {
            // Re-sorted for each corner; stable, so ties keep the previous order.
            std::stable_sort(corners.begin(), corners.end(), Compare{k, &offsets});
            lists[k] = get_corner_bboxes(k, corners, offsets, config.points_nms_threshold, config.offset_threshold);
        }
        // quota caps the boxes per component at the shortest candidate list, since each box takes
        // one candidate from each list.
        size_t quota = lists[0].size();
        for (int k = 1; k < 4; ++k) quota = std::min(quota, lists[k].size());
        if (quota == 0) continue;

        std::vector<Pair> pairs;
        // Prices every combination, up to the product of the four list sizes.
        for (size_t a = 0; a < lists[0].size(); ++a) {
            for (size_t b = 0; b < lists[1].size(); ++b) {
                for (size_t c = 0; c < lists[2].size(); ++c) {
                    for (size_t d = 0; d < lists[3].size(); ++d) {
                        const float cost =
                            get_bboxes_dis(lists[0][a], lists[1][b], lists[2][c], lists[3][d], config.match_dis_lambda,
                                           config.match_rate_lambda, config.match_angle_lambda,
                                           config.match_bbox_lambda, config.match_angle_method);
                        // Costs above 1e19 are never accepted.
                        if (cost > 1e19f) continue;
                        pairs.push_back(
                            {static_cast<int>(a), static_cast<int>(b), static_cast<int>(c), static_cast<int>(d), cost});
                    }
                }
            }
        }
        // Stable, so pairs that compare equal keep their loop order.
        std::stable_sort(pairs.begin(), pairs.end());

        std::vector<unsigned char> used[4];
        for (int k = 0; k < 4; ++k) used[k].assign(lists[k].size(), 0);
        for (const Pair& p : pairs) {
            // A candidate serves at most one box.
            if (used[0][p.index0] || used[1][p.index1] || used[2][p.index2] || used[3][p.index3]) continue;
            const std::vector<Point> quad = {lists[0][p.index0][0], lists[1][p.index1][1], lists[2][p.index2][2],
                                             lists[3][p.index3][3]};
            // One mask serves both; the score walk clears it, so the field is read first.
            cv::Mat mask = quadMask(quad);
            float q = 0.0f;
            const int f = clsInMask(mask, component, field_scores, config.class_count, &q);
            const float s = scoreInMask(mask, component, text_scores);
            // The text score is divided by 0.8, multiplied by the field score and capped at 1: q
            // 0.9 and s 0.6 give 0.675.
            const float scaled = static_cast<float>(static_cast<double>(s) / 0.8);
            const float score = std::min(q * scaled, 1.0f);
            result.emplace_back(flatten(quad, score), f);
            used[0][p.index0] = used[1][p.index1] = used[2][p.index2] = used[3][p.index3] = 1;
            if (--quota == 0) break;
        }
    }
    return result;
}

PixelEastDecoder::Result PixelEastDecoder::decode_image(const Array2& text_scores, const Array2& corner_scores,
                                                        const Array2& offsets, const Array2& field_scores,
                                                        const Config& config) {
    return decode_image_by_advanced(text_scores, corner_scores, offsets, field_scores, config);
}

// Scales x by cols_factor and y by rows_factor, truncating toward zero, and keeps the ninth float
// as the score. Entries shorter than nine floats are skipped, and an out-of-range class leaves
// name at its default.
void PixelEastDecoder::resize_bboxes(const Result& result, float rows_factor, float cols_factor,
                                     const std::vector<std::string>& class_names,
                                     std::vector<PixelEastDetectionBox>* output) {
    if (output == nullptr) return;
    for (const auto& entry : result) {
        const std::vector<float>& v = entry.first;
        if (v.size() < 9) continue;
        PixelEastDetectionBox box;
        for (int i = 0; i < 4; ++i) {
            box.points[i].x = std::trunc(v[2 * i] * cols_factor);
            box.points[i].y = std::trunc(v[2 * i + 1] * rows_factor);
        }
        box.score = v[8];
        if (entry.second >= 0 && static_cast<size_t>(entry.second) < class_names.size()) {
            box.name = class_names[static_cast<size_t>(entry.second)];
        }
        output->push_back(box);
    }
}

void PixelEastDecoder::get_bounding_box(const Array2& text_scores, const Array2& corner_scores, const Array2& offsets,
                                        const Array2& field_scores, int image_rows, int image_cols, int H, int W,
                                        std::vector<PixelEastDetectionBox>* output, const Config& config) {
    static std::mutex decodeMutex; // width and height are shared
    std::lock_guard<std::mutex> lock(decodeMutex);
    // The lock is held for the whole call, so width and height stay at W and H for this entire
    // decode.
    if (output == nullptr) return;
    output->clear();
    width = W;
    height = H;
    // Fewer class names than class_count returns with output empty.
    if (H <= 0 || W <= 0 || config.class_names.size() < static_cast<size_t>(std::max(config.class_count, 0))) {
        return;
    }
    const Result result = decode_image_by_advanced(text_scores, corner_scores, offsets, field_scores, config);
    // The factors map map coordinates to image coordinates: image_rows 640 over H 160 gives 4, so
    // y 10.7 becomes 42.
    resize_bboxes(result, static_cast<float>(image_rows) / static_cast<float>(H),
                  static_cast<float>(image_cols) / static_cast<float>(W), config.class_names, output);
}
