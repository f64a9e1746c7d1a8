/*
 * Runs a pixel-wise text detector that turns a BGR image into named four-corner boxes.
 * LoadModelFromPb opens the network and records the square input side, and SetDecoderConfig loads
 * thresholds from a JSON object and field names from a word list. Detect either warps a given
 * quadrilateral onto the square or stretches the whole image onto it, then runs the network and
 * validates the five named outputs. It picks one of two corner-offset sets per pixel, decodes with
 * PixelEastDecoder, maps the boxes back into image pixels, merges them and rounds them. The scale
 * and inverse-warp members written while preparing the input are what the mapping step reads.
 */
#include "PixelEastDetector.h"

#include "model_support.h"

#include <algorithm>
#include <cmath>
#include <climits>
#include <sstream>

#include <opencv2/imgproc.hpp>

namespace {

// A member read with the reader's conversions; a missing or unconvertible value is 0.
float FloatKey(const Json::Value& root, const char* key) {
    const Json::Value& v = root[key];
    if (!v.isConvertibleTo(Json::realValue)) return 0.0f;
    return v.asFloat();
}

// Doubles are range-checked and then truncated toward zero, so 3.9 gives 3 and -2.7 gives -2. NaN
// fails both comparisons and, like any value outside int range, gives 0. Other values go through
// the reader's integer conversion, with 0 for anything it cannot convert.
int IntKey(const Json::Value& root, const char* key) {
    const Json::Value& v = root[key];
    if (v.isDouble()) {
        const double d = v.asDouble();
        if (!(d > static_cast<double>(INT_MIN) - 1.0 && d < static_cast<double>(INT_MAX) + 1.0)) return 0;
        return static_cast<int>(d);
    }
    if (!v.isConvertibleTo(Json::intValue)) return 0;
    return v.asInt();
}

// Only a JSON string counts. A missing key, a number or any other type gives the empty string,
// which ParseDecoderConfig then replaces by its default where it checks one.
std::string StringKey(const Json::Value& root, const char* key) {
    const Json::Value& v = root[key];
    return v.isString() ? v.asString() : std::string();
}

// The four-dimensional shape of a host tensor, or false.
bool Shape4(const MNN::Tensor& t, std::array<int, 4>& shape) {
    const std::vector<int> s = t.shape();
    if (s.size() != 4) return false;
    for (int i = 0; i < 4; ++i) {
        // A zero or negative extent is refused, so the plane arithmetic in Detect never works on
        // an empty or negative size.
        if (s[static_cast<size_t>(i)] <= 0) return false;
        shape[static_cast<size_t>(i)] = s[static_cast<size_t>(i)];
    }
    return true;
}

} // namespace

PixelEastDetector::PixelEastDetector() = default;

PixelEastDetector::~PixelEastDetector() = default;

namespace {
// Detect indexes outputs in this order: 0 class scores, 1 field scores, 2 box scores, 3
// corner-candidate scores, 4 corner offsets. kMinChannels and the decoder call both rely on it.
const char* const kOutputNames[5] = {"pixel_cls_scores", "pixel_field_scores", "pixel_bbox_scores",
                                     "pixel_bbox_reg_scores", "pixel_bbox_offsets"};
} // namespace

int PixelEastDetector::LoadModelFromPb(std::string& modelPath, int threads) {
    // Cleared first so that a failed load leaves input_size_ at 0, which Detect treats as
    // unusable.
    input_size_ = 0;
    if (!ocrmodels::OpenNetwork(modelPath.c_str(), threads, interpreter_, session_, input_tensor_)) return -1;
    const std::vector<int> shape = input_tensor_->shape();
    // The third extent of the input shape is taken as the square side that both preparations
    // resize to. A shape of two or fewer dimensions gives 0.
    input_size_ = shape.size() > 2 ? shape[2] : 0;
    return 0;
}

bool PixelEastDetector::HasDetectorOutputs() const {
    if (!interpreter_ || session_ == nullptr) return false;
    const auto& outputs = interpreter_->getSessionOutputAll(session_);
    // True only when every one of the five names is among the session outputs.
    return std::all_of(std::begin(kOutputNames), std::end(kOutputNames),
                       [&](const char* name) { return outputs.count(name) != 0; });
}

Config PixelEastDetector::ParseDecoderConfig(const std::string& json, const std::string& dictText) {
    Config config;
    Json::Value root;
    // Text that is not a JSON object yields a default Config with no field names.
    if (!ocrmodels::ParseJsonObject(json, root)) return config;
    // Once an object parses, every numeric field is overwritten, so a key left out becomes 0
    // rather than keeping the Config default.
    config.pixel_conf_threshold = FloatKey(root, "pixel_conf_threshold");
    config.corner_conf_threshold = FloatKey(root, "corner_conf_threshold");
    config.kernel_pixels_threshold = IntKey(root, "kernel_pixels_threshold");
    config.points_nms_threshold = FloatKey(root, "points_nms_threshold");
    config.offset_threshold = FloatKey(root, "offset_threshold");
    config.match_dis_lambda = FloatKey(root, "match_dis_lambda");
    config.match_rate_lambda = FloatKey(root, "match_rate_lambda");
    config.match_angle_lambda = FloatKey(root, "match_angle_lambda");
    config.match_bbox_lambda = FloatKey(root, "match_bbox_lambda");
    config.match_angle_method = StringKey(root, "match_angle_method");
    config.data_format = StringKey(root, "data_format");
    // The match is exact and case-sensitive, so values such as "MAX" or "nchw" fall back to
    // "average" and "NHWC".
    if (config.match_angle_method != "average" && config.match_angle_method != "max") {
        config.match_angle_method = "average";
    }
    if (config.data_format != "NHWC" && config.data_format != "NCHW") config.data_format = "NHWC";
    std::istringstream words(dictText);
    std::string word;
    // Field names are whitespace-separated words numbered in order. A repeated word keeps both
    // positions in class_names, while class_index holds its last index: "name num name" gives a
    // count of 3 and index 2 for name.
    while (words >> word) {
        config.class_index[word] = static_cast<int>(config.class_names.size());
        config.class_names.push_back(word);
    }
    config.class_count = static_cast<int>(config.class_names.size());
    return config;
}

Config PixelEastDetector::ReadDecoderConfig(const std::string& configPath, const std::string& dictPath) {
    std::string json, dict;
    // A missing configuration file gives the default Config, while a missing dictionary only
    // leaves the field list empty.
    if (!ocrmodels::ReadWholeFile(configPath, json)) return Config();
    ocrmodels::ReadWholeFile(dictPath, dict);
    return ParseDecoderConfig(json, dict);
}

int PixelEastDetector::SetDecoderConfig(std::string configPath, std::string dictPath) {
    std::string json, dict;
    Json::Value root;
    // The JSON is parsed here only to decide whether it is usable; ParseDecoderConfig parses it
    // again. An unreadable dictionary also discards the whole configuration.
    const bool usable = ocrmodels::ReadWholeFile(configPath, json) && ocrmodels::ParseJsonObject(json, root) &&
                        ocrmodels::ReadWholeFile(dictPath, dict);
    config_ = usable ? ParseDecoderConfig(json, dict) : Config();
    // Without a readable decoder configuration and at least one field name nothing can be found.
    return usable && config_.class_count > 0 ? 0 : -1;
}

cv::Mat PixelEastDetector::resize_image(const cv::Mat& image, int side) {
    cv::Mat resized;
    cv::resize(image, resized, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
    // These factors map network pixels back to image pixels: rows over side for y, columns over
    // side for x. A 400×640 image on a 256 side gives 1.5625 and 2.5.
    scale_[0] = static_cast<float>(image.rows) / static_cast<float>(side);
    scale_[1] = static_cast<float>(image.cols) / static_cast<float>(side);
    // The side is rounded up to a multiple of 16, and zeros fill the gap on the bottom and right
    // only. For example, side 250 becomes 256 with 6 padded rows and columns. Because the padding
    // never shifts the top-left, the scale factors stay valid.
    const int padded = (side + 15) / 16 * 16;
    if (padded != side) {
        cv::copyMakeBorder(resized, resized, 0, padded - side, 0, padded - side, cv::BORDER_CONSTANT,
                           cv::Scalar::all(0));
    }
    return resized;
}

cv::Mat PixelEastDetector::cut_region(const cv::Mat& image, int side) {
    const float s = static_cast<float>(side);
    const cv::Point2f dst[4] = {{0.0f, 0.0f}, {s, 0.0f}, {s, s}, {0.0f, s}};
    const cv::Point2f src[4] = {quad_[0], quad_[1], quad_[2], quad_[3]};
    // The forward matrix sends the quad corners, in order, to the square's corners clockwise from
    // the top-left. Its inverse is kept in perspective_ so decoded points can be carried back into
    // image pixels.
    const cv::Mat forward = cv::getPerspectiveTransform(src, dst);
    perspective_ = cv::getPerspectiveTransform(dst, src);
    cv::Mat warped;
    // Square pixels that fall outside the source image are filled with white.
    cv::warpPerspective(image, warped, forward, cv::Size(side, side), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                        cv::Scalar::all(255));
    return warped;
}

cv::Point_<float> PixelEastDetector::point_perspective(const cv::Point_<float>& point, const cv::Mat& matrix) {
    cv::Mat m;
    // Converted to float so the nine coefficients can be read row by row through one pointer.
    matrix.convertTo(m, CV_32F);
    const float* a = m.ptr<float>(0);
    const float x = a[0] * point.x + a[1] * point.y + a[2];
    const float y = a[3] * point.x + a[4] * point.y + a[5];
    const float w = a[6] * point.x + a[7] * point.y + a[8];
    // Homogeneous division by the projective weight from the third row.
    return {x / w, y / w};
}

void PixelEastDetector::bboxes_perspective(std::vector<DetectionBox>& boxes) const {
    for (DetectionBox& box : boxes) {
        for (cv::Point_<float>& p : box.points) p = point_perspective(p, perspective_);
    }
}

void PixelEastDetector::resize_bboxes(std::vector<DetectionBox>& boxes) const {
    for (DetectionBox& box : boxes) {
        for (cv::Point_<float>& p : box.points) {
            // Each axis has its own scale, so a non-square image is stretched back correctly: x
            // uses the column ratio and y the row ratio.
            p.x *= scale_[1];
            p.y *= scale_[0];
        }
    }
}

void PixelEastDetector::Detect(const cv::Mat& image, std::vector<PixelDetectionBox>* output, cv::Mat& spare,
                               const std::vector<cv::Point_<float>>& quad) {
    // The quad and the flag persist, so a later call to the three-argument Detect reuses whatever
    // this call stored. Any point count other than four selects the plain resize instead.
    quad_ = quad;
    use_quad_ = quad.size() == 4;
    Detect(image, output, spare);
}

void PixelEastDetector::Detect(const cv::Mat& image, std::vector<PixelDetectionBox>* output, cv::Mat& /*spare*/) {
    // Returns without touching output when there is no model or output vector, when the image is
    // empty or not 8-bit three-channel, or when the side is under 16.
    if (output == nullptr || !interpreter_ || session_ == nullptr || input_tensor_ == nullptr) return;
    if (image.empty() || image.channels() != 3 || image.depth() != CV_8U || input_size_ < 16) return;
    try {
        const cv::Mat prepared = use_quad_ ? cut_region(image, input_size_) : resize_image(image, input_size_);
        const int rows = prepared.rows, cols = prepared.cols;
        cv::Mat floats;
        prepared.convertTo(floats, CV_32FC3);
        // Per-channel means are subtracted while the data is still in BGR order. The channels are
        // then swapped to RGB and split into planes for the network.
        floats -= cv::Scalar(104, 117, 123);
        cv::cvtColor(floats, floats, cv::COLOR_BGR2RGB);
        std::vector<cv::Mat> planes;
        cv::split(floats, planes);

        if (!ocrmodels::RunPlanes(*interpreter_, session_, input_tensor_, planes)) return;

        // These are minimum channel counts in kOutputNames order; field scores have no minimum.
        // Every output must be float and four-dimensional and must share the class map's height
        // and width, or nothing is produced.
        static const int kMinChannels[5] = {2, 0, 2, 8, 16};
        std::unique_ptr<MNN::Tensor> host[5];
        std::array<int, 4> shapes[5];
        for (int i = 0; i < 5; ++i) {
            MNN::Tensor* out = interpreter_->getSessionOutput(session_, kOutputNames[i]);
            if (out == nullptr || out->getType() != halide_type_of<float>()) return;
            // Host copies use CAFFE (channel-major) layout, so channel c of a map starts at c
            // times the plane size.
            host[i].reset(new MNN::Tensor(out, MNN::Tensor::CAFFE));
            if (!out->copyToHostTensor(host[i].get()) || !Shape4(*host[i], shapes[i])) return;
        }
        const int H = shapes[0][2], W = shapes[0][3];
        for (int i = 0; i < 5; ++i) {
            if (shapes[i][2] != H || shapes[i][3] != W || shapes[i][1] < kMinChannels[i]) return;
        }

        // Corner offset choice: the first candidate when its score wins strictly.
        const size_t mapPlane = static_cast<size_t>(H) * static_cast<size_t>(W);
        float* reg = host[3]->host<float>();
        const float* off = host[4]->host<float>();
        for (size_t px = 0; px < mapPlane; ++px) {
            float chosen[8];
            for (int k = 0; k < 4; ++k) {
                const float s0 = reg[mapPlane * static_cast<size_t>(2 * k) + px];
                const float s1 = reg[mapPlane * static_cast<size_t>(2 * k + 1) + px];
                // For corner k, scores 2k and 2k+1 choose between offset channels 2k,2k+1 and
                // 8+2k,8+2k+1, and a tie picks the second set. For corner 1, scores 0.6 and 0.4
                // read channels 2 and 3, while 0.4 and 0.4 read channels 10 and 11.
                const int base = s0 > s1 ? 2 * k : 8 + 2 * k;
                chosen[2 * k] = off[mapPlane * static_cast<size_t>(base) + px];
                chosen[2 * k + 1] = off[mapPlane * static_cast<size_t>(base + 1) + px];
            }
            // The chosen offsets overwrite the first eight candidate-score channels in place, only
            // after every read for this pixel is done. The decoder therefore receives offsets
            // through view(3).
            for (int c = 0; c < 8; ++c) reg[mapPlane * static_cast<size_t>(c) + px] = chosen[c];
        }

        // The view points into host memory without copying, so the host tensors must outlive the
        // decoder call.
        auto view = [&](int i) {
            PixelEastDecoder::Array2 a;
            a.data = host[i]->host<float>();
            a.shape = shapes[i];
            return a;
        };
        std::vector<DetectionBox> boxes;
        // rows and cols are the prepared input size, padding included; the decoder's boxes come
        // out in those pixels before being mapped back.
        PixelEastDecoder::get_bounding_box(view(0), view(2), view(3), view(1), rows, cols, H, W, &boxes, config_);
        if (use_quad_) {
            bboxes_perspective(boxes);
        } else {
            resize_bboxes(boxes);
        }
        // Merging runs only after the boxes are in image pixels.
        PixelEastBoxes::union_bboxes(boxes, config_);
        for (const DetectionBox& box : boxes) {
            PixelDetectionBox out;
            bool fits = true;
            for (size_t k = 0; k < 4; ++k) {
                const double x = std::round(static_cast<double>(box.points[k].x));
                const double y = std::round(static_cast<double>(box.points[k].y));
                // If any rounded corner coordinate is outside int range or is NaN, the whole box
                // is dropped rather than clamped.
                if (!(std::fabs(x) <= INT_MAX && std::fabs(y) <= INT_MAX)) {
                    fits = false;
                    break;
                }
                out.points[k] = cv::Point_<int>(static_cast<int>(x), static_cast<int>(y));
            }
            if (!fits) continue;
            out.score = box.score;
            out.name = box.name;
            output->push_back(std::move(out));
        }
    } catch (...) {
        // OpenCV or engine failure: nothing appended beyond what was complete.
    }
}
