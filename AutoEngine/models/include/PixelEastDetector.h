// Pixel-wise text-line detector: runs the text-line network on a card image,
// picks the corner offsets, decodes the maps into quadrilaterals, maps them back
// into the image and merges overlapping boxes of the same field.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "pixel_east_decoder.h"

namespace MNN {
class Interpreter;
class Session;
class Tensor;
} // namespace MNN

// One detected text line: integer corners starting at the smallest x + y and
// running clockwise on the screen, its score (at most 1) and its field name.
struct PixelDetectionBox {
    std::array<cv::Point_<int>, 4> points;
    float score = 0.0f;
    std::string name;
};

class PixelEastDetector {
public:
    using DetectionBox = PixelEastDetectionBox;

    PixelEastDetector();
    ~PixelEastDetector();
    PixelEastDetector(const PixelEastDetector&) = delete;
    PixelEastDetector& operator=(const PixelEastDetector&) = delete;

    // 0, or -1 when no network or session can be made from the file.
    int LoadModelFromPb(std::string& modelPath, int threads);
    // Whether the loaded network has the five named maps of a text-line detector (a recognizer
    // has not).
    bool HasDetectorOutputs() const;
    // Reads the decoder configuration and the field dictionary; 0, or -1 when the configuration
    // is not a readable JSON object or the dictionary names no field.
    int SetDecoderConfig(std::string configPath, std::string dictPath);

    // Remembers the quadrilateral (four points: the card to rectify; any other
    // count: the whole image is resized) and detects.
    void Detect(const cv::Mat& image, std::vector<PixelDetectionBox>* output, cv::Mat& spare,
                const std::vector<cv::Point_<float>>& quad);
    // Appends the text lines of a 3-channel BGR image to output. Maps that do
    // not fit the network's layout or the configuration give nothing.
    void Detect(const cv::Mat& image, std::vector<PixelDetectionBox>* output, cv::Mat& spare);

    // The configuration built from a decoder configuration and a field dictionary;
    // the defaults when the configuration cannot be read.
    static Config ReadDecoderConfig(const std::string& configPath, const std::string& dictPath);
    // The same from the texts of the two files (an unparsable configuration
    // gives the defaults and no fields).
    static Config ParseDecoderConfig(const std::string& json, const std::string& dictText);

    cv::Mat resize_image(const cv::Mat& image, int side);
    cv::Mat cut_region(const cv::Mat& image, int side);
    static cv::Point_<float> point_perspective(const cv::Point_<float>& point, const cv::Mat& matrix);
    void bboxes_perspective(std::vector<DetectionBox>& boxes) const;
    void resize_bboxes(std::vector<DetectionBox>& boxes) const;

    const Config& config() const { return config_; }
    int input_size() const { return input_size_; }

private:
    bool use_quad_ = false;
    std::vector<cv::Point_<float>> quad_;
    float scale_[2] = {1.0f, 1.0f}; // rows ratio, columns ratio
    cv::Mat perspective_;
    Config config_;
    std::unique_ptr<MNN::Interpreter> interpreter_;
    MNN::Session* session_ = nullptr;
    MNN::Tensor* input_tensor_ = nullptr;
    int input_size_ = 0;
};
