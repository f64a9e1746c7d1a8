// Decoder of the pixel-wise text-line maps: connected text pixels, corner
// candidates, quadrilateral matching, and the merge of overlapping boxes.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

// Text-line decoder configuration. The defaults are the values used when the
// configuration file cannot be read.
struct Config {
    int class_count = 0;
    float pixel_conf_threshold = 0.8f;
    float corner_conf_threshold = 0.8f;
    int kernel_pixels_threshold = 0;
    float points_nms_threshold = 1.0f;
    float offset_threshold = 20.0f;
    float match_dis_lambda = 1.0f;
    float match_rate_lambda = 1.0f;
    float match_angle_lambda = 0.2f;
    float match_bbox_lambda = 0.0f;
    std::string match_angle_method = "average";
    std::string data_format = "NHWC";
    std::vector<std::string> class_names;
    std::unordered_map<std::string, int> class_index;
};

// One decoded text line: four corners (top-left, top-right, bottom-right,
// bottom-left), its score and its field name.
struct PixelEastDetectionBox {
    std::array<cv::Point_<float>, 4> points;
    float score = 0.0f;
    std::string name;
};

class PixelEastDecoder {
public:
    // View of one planar network output of shape (batch, channels, H, W).
    struct Array2 {
        const float* data = nullptr;
        std::array<int, 4> shape{{0, 0, 0, 0}};

        float at(int c, int r, int x) const {
            const size_t H = static_cast<size_t>(shape[2]), W = static_cast<size_t>(shape[3]);
            return data[W * (H * static_cast<size_t>(c) + static_cast<size_t>(r)) + static_cast<size_t>(x)];
        }
        int channels() const { return shape[1]; }
    };

    using Position = std::pair<int, int>;  // (row, column)
    using Point = std::pair<float, float>; // (x, y)
    using Candidate = std::vector<Point>;  // the four corners predicted from one pixel
    using Result = std::vector<std::pair<std::vector<float>, int>>;

    // One combination of candidates of corners 0 to 3 and its cost.
    struct Pair {
        int index0, index1, index2, index3;
        float cost;
        bool operator<(const Pair& other) const { return cost < other.cost; }
    };

    // Orders pixel positions by the squared length of their corner-k offset.
    struct Compare {
        int k;
        const Array2* offsets;
        float key(const Position& p) const;
        bool operator()(const Position& a, const Position& b) const { return key(a) < key(b); }
    };

    // 8-connected component search over the text grid.
    struct Graph {
        const std::vector<unsigned char>* text = nullptr;
        std::vector<unsigned char>* visited = nullptr;
        std::vector<Position> points;
        void dfs(int row, int col);
        void dfs_for_points(int row, int col);
    };

    // Walk over a filled mask summing the text scores it covers.
    struct Contour_score {
        cv::Mat mask;
        const Array2* scores = nullptr;
        float sum = 0.0f;
        int count = 0;
        void dfs(int row, int col);
    };

    // Map size of the current decode; two decodes never run at the same time.
    static int width;
    static int height;

    // At most this many candidates per corner and component are matched, which
    // bounds the work on degenerate maps.
    static constexpr int kMaxCandidates = 32;
    static constexpr float kRejectCost = 1e20f;

    // Decodes the four maps and appends boxes scaled to the image
    // (image_rows / H, image_cols / W). Maps that do not fit the configuration
    // or each other give no boxes.
    static void get_bounding_box(const Array2& text_scores, const Array2& corner_scores, const Array2& offsets,
                                 const Array2& field_scores, int image_rows, int image_cols, int H, int W,
                                 std::vector<PixelEastDetectionBox>* output, const Config& config);

    // Quadrilaterals (x0, y0, ..., x3, y3, score) with field index, in map pixels.
    static Result decode_image_by_advanced(const Array2& text_scores, const Array2& corner_scores,
                                           const Array2& offsets, const Array2& field_scores, const Config& config);
    static Result decode_image(const Array2& text_scores, const Array2& corner_scores, const Array2& offsets,
                               const Array2& field_scores, const Config& config);

    static void resize_bboxes(const Result& result, float rows_factor, float cols_factor,
                              const std::vector<std::string>& class_names, std::vector<PixelEastDetectionBox>* output);

    static std::vector<float> flatten(const std::vector<Point>& points, float value);
    static bool is_valid_cord(int i, int j, int m, int n);
    static float get_rate(float a, float b);
    static float get_angle(const Point& p1, const Point& p2, const Point& p3, const Point& p4);

    static std::vector<Candidate> get_corner_bboxes(int k, const std::vector<Position>& sorted_corners,
                                                    const Array2& offsets, float points_nms_threshold,
                                                    float offset_threshold);
    // Matching cost of one candidate per corner; kRejectCost for a wrongly
    // oriented or degenerate (non-finite) combination.
    static float get_bboxes_dis(const Candidate& g0, const Candidate& g1, const Candidate& g2, const Candidate& g3,
                                float match_dis_lambda, float match_rate_lambda, float match_angle_lambda,
                                float match_bbox_lambda, const std::string& match_angle_method);
    static float get_score(const std::vector<Point>& quad, const std::vector<Position>& component,
                           const Array2& text_scores);
    static int get_cls(const std::vector<Point>& quad, const std::vector<Position>& component,
                       const Array2& field_scores, int class_count, float* field_score);

    // Whether the maps have the channels the configuration needs and the
    // current width and height.
    static bool maps_fit(const Array2& text_scores, const Array2& corner_scores, const Array2& offsets,
                         const Array2& field_scores, const Config& config);
};

// Merge of overlapping boxes of the same field.
class PixelEastBoxes {
public:
    struct Disjoint_set {
        explicit Disjoint_set(size_t n) : parent(n, -1) {}
        int find(int i);
        std::vector<int> parent; // -1 for a root
    };

    // Orders points clockwise on the screen as seen from ref.
    struct cmp {
        cv::Point_<float> ref;
        bool operator()(const cv::Point_<float>& p, const cv::Point_<float>& q) const {
            return (p.x - ref.x) * (q.y - ref.y) - (p.y - ref.y) * (q.x - ref.x) > 0;
        }
    };

    // Intersection over union of two quadrilaterals; 0 when disjoint or degenerate.
    static float calc_iou(const std::array<cv::Point_<float>, 4>& a, const std::array<cv::Point_<float>, 4>& b);

    // Boxes of one field whose IoU exceeds 0.4 become one minimum-area
    // rectangle with the mean score, corners starting at the smallest x + y and
    // running clockwise. Boxes of unknown fields or with non-finite corners
    // are dropped.
    static void union_bboxes(std::vector<PixelEastDetectionBox>& boxes, const Config& config);
};
