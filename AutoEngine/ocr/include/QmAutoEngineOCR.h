// Entry of the card OCR engine.
// The names in this header are part of the library's interface: do not rename them.
// Raw camera buffer to BGR (at most 2000 pixels a side), the pipeline run, and line corners scaled back into
// the frame.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "GeneralOCR.h"
#include "field_result.h"

struct FieldData {
    std::vector<std::pair<int, int>> points;
    std::string text;
    float score = 0.0f;
};

class QmAutoEngineOCR {
public:
    static constexpr int kNoBuffer = 26201;
    static constexpr int kLoadError = 26210;
    static constexpr int kNoImage = 26211;
    static constexpr int kPipelineError = 26212;
    // Thread counts LoadModel accepts; any other count is refused with kLoadError before any model
    // is read.
    static constexpr int kMinThreads = 1;
    static constexpr int kMaxThreads = 64;

    QmAutoEngineOCR();
    ~QmAutoEngineOCR();
    QmAutoEngineOCR(const QmAutoEngineOCR&) = delete;
    QmAutoEngineOCR& operator=(const QmAutoEngineOCR&) = delete;

    int LoadModel(const char* configPath, int threads, const char* text);
    int DestoryModel();
    int DoRecognize(unsigned char* pixels, int width, int height, int format,
                    std::map<std::string, FieldResult>& fields, std::vector<std::pair<int, int>>& frame,
                    std::string text);
    int DoRecognize(unsigned char* pixels, int width, int height, int format,
                    std::map<std::string, std::vector<FieldData>>& fields, std::vector<std::pair<int, int>>& frame,
                    std::string text);
    int ImageCapture(unsigned char* pixels, int width, int height, int format, float first, float second, float* score,
                     unsigned char** out, int* outWidth, int* outHeight);
    int GetLibVersion(std::string& version);
    // The BGR image of a buffer of format code 0..5, at most 2000 pixels a side;
    // empty for another code, a size of 0 or below, or an odd NV21/NV12 size.
    static cv::Mat RawBufferToBgr(char* pixels, int width, int height, int format);

    GeneralOCR* pipeline() { return ocr_; }

private:
    // 0 and the frame's BGR image, or the code for a missing buffer, image or pipeline.
    int FrameImage(unsigned char* pixels, int width, int height, int format, cv::Mat& image) const;
    // 0 and the analysis, or the facade's code for a missing buffer, image or pipeline.
    int Analyse(unsigned char* pixels, int width, int height, int format, std::map<std::string, ResultInner>& inner,
                std::vector<Region>& regions, float& scale, const std::string& text);

    GeneralOCR* ocr_;
};
