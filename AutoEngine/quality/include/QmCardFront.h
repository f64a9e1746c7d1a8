// The card-front quality model: an anchor-box field detector on a letterboxed gray input that
// finds the card in a photo, turns it upright by the class of its box and scores its clarity.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "cardfront/QmCardDetectMNN.h"

using box = qmocr_yolo_mnn::box;

namespace cardquality {

// Anchors (width, height pairs, fractions of the network input) from the "anchors" text of a JSON
// document: items split at ',', each a number (blanks around it allowed). False, with nothing
// appended, when the text is not JSON, "anchors" is not text, an item is not a number above 0
// and at most kMaxAnchorInputs, or the items are not at least one whole pair.
bool ParseAnchors(const std::string& json, std::vector<float>& anchors);

// The gray image letterboxed onto a height x width canvas of 128: scaled to fit (aspect kept) and
// centred. Empty when the image cannot be scaled.
cv::Mat LetterboxGray(const cv::Mat& bgr, int width, int height);

// Cell geometry of the quality model: sigmoid offsets over the grid, sizes times the anchor,
// all as fractions of the network input.
void CellGeometry(const float* v, int x, int y, int gw, int gh, float aw, float ah, float out[4]);

} // namespace cardquality

class QmCardFront {
public:
    QmCardFront();
    ~QmCardFront();
    QmCardFront(const QmCardFront&) = delete;
    QmCardFront& operator=(const QmCardFront&) = delete;

    // 26210 when the OCR configuration cannot be read as JSON, else 0; the first "quality"
    // entry's "model" and "config" (beside the configuration file) are loaded.
    int LoadModel(const char* configPath, int threads);
    // 0, or -1 when no network can be made from the file.
    int LoadModelFromPb(const char* modelPath, const char* configPath, int threads);
    void readAnchors(const std::string& configPath);

    int DoTextFieldDetect(cv::Mat& image, std::vector<box>& out);
    // 0 when a model is loaded whose outputs fit the anchors, else -1 (also without anchors).
    int CheckAnchorLayout() const;
    // The detection with another per-output step (decoder and suppression).
    using OutputStep = std::function<void(const float*, const std::vector<int>&, std::vector<float>&)>;
    int Detect(cv::Mat& image, std::vector<box>& out, const OutputStep& step);
    void ForwardRegion1(const float* data, const std::vector<int>& shape, std::vector<float>& proposals);
    void DoNms(std::vector<float>& proposals);
    void GetBox(const std::vector<float>& proposals, std::vector<box>& out);

    void DoRegionDetect(cv::Mat& image, std::vector<qmocr_yolo_mnn::Quad>& regions, int mode, float thresh);
    void DoRegionDetect_driver(cv::Mat& image, std::vector<qmocr_yolo_mnn::Quad>& regions, int mode, float thresh);
    // Clarity of the card found (the image is replaced by the upright image); 0 when none is
    // found or it is too small, -1 for an empty cut-out.
    float AnalyzeCardFront(cv::Mat& image, std::vector<qmocr_yolo_mnn::Quad>& regions, int mode, float thresh);

    qmocr_yolo_mnn::AnchorNetwork network; // net, session and input tensor
    bool loaded = false;
    int record_size = qmocr_yolo_mnn::kRecordSize;
    int image_width = 0;
    int image_height = 0;
    int input_channels = 0;
    int input_width = 0;
    int input_height = 0;
    float score_thresh = 0.f;
    float nms_thresh = 0.f;
    int num_classes = 0;
    std::vector<float> anchors;
};
