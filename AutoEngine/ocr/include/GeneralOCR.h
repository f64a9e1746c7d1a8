// The card OCR pipeline: text lines per field, straightened and cut out with
// field margins, recognized, and returned with their boxes and scores.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace Json {
class Value;
} // namespace Json

#include "QmCardFront.h"
#include "QmDetectBaseModel.h"
#include "QmRecognizeBaseModel.h"
#include "RegionModel.h"

struct ResultInner {
    std::vector<std::vector<cv::Point_<int>>> boxes;
    std::vector<std::string> texts;
    std::vector<float> scores;
};

using LineCorners = std::map<std::string, std::vector<cv::Point_<int>>>;
using LineScores = std::map<std::string, std::vector<float>>;
using LineCrops = std::map<std::string, std::vector<cv::Mat>>;
using LineTexts = std::map<std::string, std::vector<std::string>>;
using LineIndices = std::map<std::string, std::vector<int>>;
using Region = std::vector<cv::Point_<float>>;

class GeneralOCR {
public:
    static constexpr int kLoadError = 26210;

    GeneralOCR() = default;
    ~GeneralOCR();
    GeneralOCR(const GeneralOCR&) = delete;
    GeneralOCR& operator=(const GeneralOCR&) = delete;

    // 0, or 26210 when the configuration or one of its models cannot be loaded
    // (every model is then deleted again).
    int InitFromFile(const char* configPath, int threads, const char* text);
    int AnalyseImage(cv::Mat& image, std::map<std::string, ResultInner>& result, std::vector<Region>& regions,
                     std::string text);
    int AnalyseImageAfter(cv::Mat& image, std::map<std::string, ResultInner>& result, std::vector<Region>& regions,
                          std::string text);
    void DetectLineToRecognLine(cv::Mat& image, LineCorners& corners, LineCrops& crops);
    // The same, recording for every crop the index of its line.
    void DetectLineToRecognLine(cv::Mat& image, LineCorners& corners, LineCrops& crops, LineIndices& lines);
    void AdjustImage(cv::Mat& image, cv::Mat& adjusted, const std::vector<cv::Point_<int>>& corners, cv::Rect& rect);
    void ConvertOutResult(LineCorners& corners, LineScores& scores, LineTexts& texts,
                          std::map<std::string, ResultInner>& result);
    void Destory();

    int ImageCapture(cv::Mat& image, float unused, float threshold, float* score, unsigned char** pixels, int* width,
                     int* height);
    void AnalyseImageBatch(std::vector<cv::Mat> images, std::vector<std::map<std::string, ResultInner>>& results);
    // The staged analysis: region turn when a region model is loaded, every
    // detected line kept, corners mapped back into the input.
    int AnalyseImageBefore(cv::Mat& image, std::map<std::string, ResultInner>& result, std::vector<Region>& regions);
    using FieldBoxes = std::map<std::string, std::vector<std::vector<cv::Point_<int>>>>;
    void EncodeFieldRecognLine(std::vector<LineCorners>& cornerMaps, std::vector<cv::Mat>& images, FieldBoxes& boxes,
                               LineIndices& imageIndices, LineCrops& crops);
    void DecodeFieldRecognLine(LineTexts& texts, LineIndices& imageIndices, FieldBoxes& boxes,
                               std::vector<int> indexList, std::vector<std::map<std::string, ResultInner>>& results);
    void ParseRegionConfig(std::string path);
    int ShowForDebug() { return 1; }

    // Margins of a field's line as multiples of its height: left, right, top, bottom.
    struct Margins {
        double left = 0.1, right = 0.1, top = 0.05, bottom = 0.05;
    };
    static Margins FieldMargins(const std::string& field, int width, int height);

    RegionModel* region_model = nullptr;
    QmDetectBaseModel* detect_model = nullptr;
    QmRecognizeBaseModel* recognize_model = nullptr;
    QmCardFront* quality_model = nullptr;
    int card_type = -1;
    int region_loaded = 0;
    int quality_loaded = 0;

private:
    int FailLoad();
    // Steps of InitFromFile; false when the model named cannot be loaded (JSON entries of the wrong
    // type throw).
    bool LoadQuality(const Json::Value& root, const std::string& folder, int threads);
    bool LoadRegion(const Json::Value& root, const std::string& folder, int threads);
    bool LoadDetect(const Json::Value& root, const std::string& folder, int threads, bool* named);
    bool LoadRecognize(const Json::Value& root, const std::string& folder, int threads, bool named);
    // Recognizes the crops and puts each text on its own line of the field.
    void RecognizeLines(LineCorners& corners, LineCrops& crops, LineIndices& lines, LineTexts& texts,
                        const std::string& text);
};
