/*
 * Finds boxes in a colour photo with an anchor-grid network. The photo is letterboxed into the
 * network's gray input, each output is decoded into proposals and suppressed within classes, and
 * the surviving boxes are mapped back to photo pixels. LoadModel reads the OCR configuration and
 * passes the model and anchors files beside it to LoadModelFromPb, which sets the input size,
 * thresholds and anchors that every later call reads. Detect records the photo size before GetBox
 * runs, because GetBox undoes the letterbox from it. The region and clarity methods hand
 * DoTextFieldDetect to the shared region helpers, which may replace the image.
 */
#include "QmCardFront.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <json/json.h>
#include <opencv2/imgproc.hpp>

#include "ocr_utils.h"
#include "platform_files/files.h"
#include "platform_numtext/json.h"
#include "platform_numtext/numtext.h"

namespace {

constexpr int kConfigLoadFailed = 26210;

bool readText(const std::string& path, std::string& text) {
    std::string error;
    return platform_files::ReadRegularFile(path, text, error, platform_files::kMaxTextFileBytes);
}

// A whole item as a finite float: blanks around it allowed, nothing else.
bool parseItem(const std::string& item, float& out) {
    // An item is rejected when nothing parses (end == begin), when the value is out of float range
    // or not finite, or when anything but blanks follows it. So "0.2x" and "1e40" fail, while "
    // 0.3 " gives 0.3.
    const char* begin = item.c_str();
    char* end = nullptr;
    errno = 0;
    const float v = platform_numtext::ParseFloat(begin, &end);
    if (end == begin || errno == ERANGE || !std::isfinite(v)) return false;
    while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
    if (*end != '\0') return false;
    out = v;
    return true;
}

} // namespace

namespace cardquality {

// Values are collected in a local vector and appended only after every item parses and
// AnchorsUsable accepts the whole list. On any failure the caller's vector keeps exactly its old
// contents, and JSON access errors are caught and also give false.
bool ParseAnchors(const std::string& json, std::vector<float>& anchors) {
    try {
        Json::Value root;
        if (!platform_numtext::ParseJson(json, root) || !root.isObject()) return false;
        const Json::Value& text = root["anchors"];
        if (!text.isString()) return false;
        std::vector<float> values;
        // Empty items between commas are dropped: ",0.1,,0.2," reads as 0.1, 0.2.
        for (const std::string& item : autoengine::split(text.asString(), ',')) {
            float v = 0.f;
            if (!parseItem(item, v)) return false;
            values.push_back(v);
        }
        if (!qmocr_yolo_mnn::AnchorsUsable(values, qmocr_yolo_mnn::kMaxAnchorInputs)) return false;
        anchors.insert(anchors.end(), values.begin(), values.end());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

cv::Mat LetterboxGray(const cv::Mat& bgr, int W, int H) {
    const int C = bgr.cols, R = bgr.rows;
    if (C < 1 || R < 1 || W < 1 || H < 1) return cv::Mat();
    int newW, newH;
    // The smaller of the two scale factors decides which side fills the canvas. Example: a
    // 1000x500 photo into 320x320 gives 0.32 < 0.64, so the scaled photo is 320x160 and sits at
    // rows 80 to 239.
    if (static_cast<float>(W) / static_cast<float>(C) < static_cast<float>(H) / static_cast<float>(R)) {
        newW = W;
        // The 64-bit product avoids overflow, and the division truncates, so a photo 1 row high
        // and 1000 columns wide gets newH = 0 and an empty result.
        newH = static_cast<int>(static_cast<int64_t>(W) * R / C);
    } else {
        newW = static_cast<int>(static_cast<int64_t>(H) * C / R);
        newH = H;
    }
    if (newW < 1 || newH < 1) return cv::Mat();
    cv::Mat gray, scaled;
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    cv::resize(gray, scaled, cv::Size(newW, newH), 0, 0, cv::INTER_LINEAR);
    cv::Mat canvas(H, W, CV_8UC1, cv::Scalar(128));
    scaled.copyTo(canvas(cv::Rect((W - newW) / 2, (H - newH) / 2, newW, newH)));
    return canvas;
}

// Example: with x = 3, gw = 10 and v[0] = 0, the centre is (0.5 + 3) / 10 = 0.35, and v[2] = 0
// gives exactly the anchor width.
void CellGeometry(const float* v, int x, int y, int gw, int gh, float aw, float ah, float g[4]) {
    g[0] = (qmocr_yolo_mnn::sigmoid(v[0]) + static_cast<float>(x)) / static_cast<float>(gw);
    g[1] = (qmocr_yolo_mnn::sigmoid(v[1]) + static_cast<float>(y)) / static_cast<float>(gh);
    g[2] = std::exp(v[2]) * aw;
    g[3] = std::exp(v[3]) * ah;
}

} // namespace cardquality

QmCardFront::QmCardFront() = default;
QmCardFront::~QmCardFront() = default;

int QmCardFront::LoadModel(const char* configPath, int threads) {
    if (configPath == nullptr) return kConfigLoadFailed;
    std::string text;
    Json::Value root;
    if (!readText(configPath, text) || !platform_numtext::ParseJson(text, root)) return kConfigLoadFailed;
    try {
        // If the root is not an object, "quality" is not a non-empty array, or "model" and
        // "config" are not strings, the call returns 0 without loading. The previous network and
        // loaded flag then stay as they were.
        const Json::Value& quality = root.isObject() ? root["quality"] : Json::Value();
        if (!quality.isArray() || quality.empty() || !quality[0].isObject()) return 0;
        const Json::Value& model = quality[0]["model"];
        const Json::Value& config = quality[0]["config"];
        if (!model.isString() || !config.isString()) return 0;
        std::string folder, name, ext;
        // Both names are joined to the configuration's folder, and other fields of the entry are
        // ignored.
        autoengine::fileparts(configPath, folder, name, ext);
        LoadModelFromPb((folder + model.asString()).c_str(), (folder + config.asString()).c_str(), threads);
    } catch (const std::exception&) {
        // a configuration of the wrong shape loads nothing
    }
    return 0;
}

int QmCardFront::LoadModelFromPb(const char* modelPath, const char* configPath, int threads) {
    // Cleared first, so after a failed load Detect and CheckAnchorLayout refuse to run.
    loaded = false;
    if (network.load(modelPath, threads) != 0) return -1;
    input_channels = network.channels;
    input_height = network.height;
    input_width = network.width;
    loaded = true;
    // The thresholds are reset on every load, overwriting any earlier SetThresh.
    score_thresh = 0.1f;
    nms_thresh = 0.3f;
    // Cleared because ParseAnchors appends. An unreadable or invalid anchors file leaves the list
    // empty, yet the load still returns 0 and detection then yields no boxes.
    anchors.clear();
    if (configPath != nullptr) readAnchors(configPath);
    return 0;
}

void QmCardFront::readAnchors(const std::string& configPath) {
    std::string text;
    if (readText(configPath, text)) cardquality::ParseAnchors(text, anchors);
}

int QmCardFront::DoTextFieldDetect(cv::Mat& image, std::vector<box>& out) {
    return Detect(image, out, [this](const float* data, const std::vector<int>& shape, std::vector<float>& p) {
        ForwardRegion1(data, shape, p);
    });
}

int QmCardFront::CheckAnchorLayout() const {
    if (!loaded) return -1;
    return qmocr_yolo_mnn::CheckAnchorLayout(network, anchors, 1.f);
}

int QmCardFront::Detect(cv::Mat& image, std::vector<box>& out, const OutputStep& step) {
    // Images that are not 8-bit three-channel are rejected, as are calls before a successful load;
    // out keeps its old contents on these early returns.
    if (image.empty() || image.data == nullptr || image.type() != CV_8UC3 || !loaded) return -1;
    out.clear();
    // Stored before the run because GetBox reads them to undo the letterbox.
    image_width = image.cols;
    image_height = image.rows;
    try {
        const cv::Mat canvas = cardquality::LetterboxGray(image, input_width, input_height);
        if (canvas.empty()) return -1;
        cv::Mat plane;
        canvas.convertTo(plane, CV_32F, 1.0 / 255.0);
        std::vector<float> proposals;
        if (!network.run(plane,
                         [&](const float* data, const std::vector<int>& shape) { step(data, shape, proposals); }))
            return -1;
        GetBox(proposals, out);
        return 0;
    } catch (const cv::Exception&) {
        return -1;
    }
}

void QmCardFront::ForwardRegion1(const float* data, const std::vector<int>& shape, std::vector<float>& proposals) {
    num_classes = qmocr_yolo_mnn::DecodeAnchorGrid(data, shape, anchors, score_thresh, 4, cardquality::CellGeometry,
                                                   num_classes, proposals);
    DoNms(proposals);
}

void QmCardFront::DoNms(std::vector<float>& proposals) {
    qmocr_yolo_mnn::SuppressWithinClasses(proposals, num_classes, nms_thresh);
}

void QmCardFront::GetBox(const std::vector<float>& p, std::vector<box>& out) {
    const int W = input_width, H = input_height, C = image_width, R = image_height;
    if (W < 1 || H < 1 || C < 1 || R < 1) return;
    // The letterboxed frame is rebuilt at photo scale with the input's aspect. Example: a 1000x500
    // photo and a 320x320 input give a 1000x1000 frame with padT = 250 and padL = 0. A box with cy
    // = 0.5 and h = 0.25 then gets top = 0.375 * 1000 - 250 + 0.5 = 125.5.
    const float inputRatio = static_cast<float>(W) / static_cast<float>(H);
    int fullW, fullH;
    if (static_cast<float>(C) / static_cast<float>(R) > inputRatio) {
        fullW = C;
        fullH = static_cast<int>(static_cast<float>(C) / inputRatio);
    } else {
        fullW = static_cast<int>(inputRatio * static_cast<float>(R));
        fullH = R;
    }
    const int padL = (fullW - C) / 2, padT = (fullH - R) / 2;
    std::vector<box> candidates;
    // Each record is kRecordSize floats: the score at 0 and the centre and size at 1 to 4. The
    // class is read by ProposalClass and r[6] is passed on; a trailing partial record is skipped.
    for (size_t i = 0; i + qmocr_yolo_mnn::kRecordSize <= p.size(); i += qmocr_yolo_mnn::kRecordSize) {
        const float* r = &p[i];
        // Written as a negated comparison so that suppressed scores of 0 and NaN scores are both
        // dropped.
        if (!(r[0] > score_thresh)) continue;
        const double cx = r[1], cy = r[2], w = r[3], h = r[4];
        const float left = static_cast<float>((cx - w / 2) * fullW - padL + 0.5);
        const float right = static_cast<float>((cx + w / 2) * fullW - padL + 0.5);
        const float top = static_cast<float>((cy - h / 2) * fullH - padT + 0.5);
        const float bottom = static_cast<float>((cy + h / 2) * fullH - padT + 0.5);
        candidates.push_back(
            qmocr_yolo_mnn::BoxFromEdges(left, top, right, bottom, C, R, qmocr_yolo_mnn::ProposalClass(r), r[0], r[6]));
    }
    qmocr_yolo_mnn::SelectBoxes(candidates, out);
}

void QmCardFront::DoRegionDetect(cv::Mat& image, std::vector<qmocr_yolo_mnn::Quad>& regions, int mode, float thresh) {
    // The final false selects the general class table, and DoRegionDetect_driver passes true. The
    // tests show that a class-10 box accepted here in mode 1 is refused by the driver variant.
    qmocr_yolo_mnn::DetectRegion([this](cv::Mat& m, std::vector<box>& b) { return DoTextFieldDetect(m, b); }, image,
                                 regions, mode, thresh, false);
}

void QmCardFront::DoRegionDetect_driver(cv::Mat& image, std::vector<qmocr_yolo_mnn::Quad>& regions, int mode,
                                        float thresh) {
    qmocr_yolo_mnn::DetectRegion([this](cv::Mat& m, std::vector<box>& b) { return DoTextFieldDetect(m, b); }, image,
                                 regions, mode, thresh, true);
}

float QmCardFront::AnalyzeCardFront(cv::Mat& image, std::vector<qmocr_yolo_mnn::Quad>& regions, int mode,
                                    float thresh) {
    return qmocr_yolo_mnn::AnalyzeRegion([this](cv::Mat& m, std::vector<box>& b) { return DoTextFieldDetect(m, b); },
                                         image, regions, mode, thresh);
}
