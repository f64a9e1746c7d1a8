// The OCR helpers libglyphscan exports for the application's native code, under their exported names.
// The names in this header are part of the library's interface: do not rename them.
//
// Each one does what its namesake in ocr_utils.h or idcard_postprocess.h (namespace autoengine) does;
// the engine itself calls those. Only libglyphscan defines these.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "field_result.h"

// Number of entries of PuncMarks.
constexpr int kPuncMarkCount = 55;
// Punctuation marks removed by CleanPuncChar, in removal order (UTF-8).
extern const char* PuncMarks[kPuncMarkCount];

void fileparts(const std::string& path, std::string& folder, std::string& name, std::string& ext);
std::string getshortname(const std::string& path);
std::string strip(const std::string& text);
int txtread(const std::string& path, std::vector<std::string>& lines, int limit);
std::vector<std::string> txtread(const std::string& path);
std::vector<std::string> split(const std::string& text, char delimiter);
void split(const std::string& text, std::vector<std::string>& pieces, char delimiter);
cv::Rect point2rect(const std::vector<cv::Point>& points);
cv::Rect vector2rect(const std::vector<int>& numbers);
// autoengine::calcOverlap
float calcOverlape(const cv::Rect& a, const cv::Rect& b);
int CleanPuncChar(std::string& text);
// autoengine::NeighbourScore
int Statistic(const std::vector<std::string>& chars, int& index);
// autoengine::StretchContrast
void NormImage_common(cv::Mat& image);
void imageSave(const std::string& path, const cv::Mat& image);

void SplitFieldRes1(const FieldResult& source, FieldResult& first, FieldResult& second, int position);
