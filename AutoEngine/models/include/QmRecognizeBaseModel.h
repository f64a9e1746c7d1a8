// The text-line recognizers of the OCR pipeline: one per model file, and the
// model file that reads each field.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "TextLineRecogDL.h"

struct RecogConfig {
    std::string field_name;
    std::string config_path;
    std::string dict_path;
    std::string model_path;
};

class QmRecognizeBaseModel {
public:
    QmRecognizeBaseModel() = default;
    virtual ~QmRecognizeBaseModel();
    QmRecognizeBaseModel(const QmRecognizeBaseModel&) = delete;
    QmRecognizeBaseModel& operator=(const QmRecognizeBaseModel&) = delete;

    static const char* const kEmptyText; // "***Empty***"

    // 0, or -1 at the first recognizer that fails to load.
    int LoadModelFromPb(std::vector<RecogConfig>& configs, int threads);
    // Texts per field in crop order; "***Empty***" for a crop read as nothing.
    int RecognizeTextLine(std::map<std::string, std::vector<cv::Mat>>& crops,
                          std::map<std::string, std::vector<std::string>>& texts, std::string text);
    void Destory();

    std::map<std::string, TextLineRecogDL*> recognizers; // owned
    std::map<std::string, std::string> field_models;
};
