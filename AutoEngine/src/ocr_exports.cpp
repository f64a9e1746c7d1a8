/*
 * Exposes global-namespace functions that forward unchanged to their autoengine counterparts under
 * older names: calcOverlape calls calcOverlap, Statistic calls NeighbourScore and NormImage_common
 * calls StretchContrast.
 */
#include "ocr_exports.h"

#include "idcard_postprocess.h"
#include "ocr_utils.h"

void fileparts(const std::string& path, std::string& folder, std::string& name, std::string& ext) {
    autoengine::fileparts(path, folder, name, ext);
}

std::string getshortname(const std::string& path) {
    return autoengine::getshortname(path);
}

std::string strip(const std::string& text) {
    return autoengine::strip(text);
}

int txtread(const std::string& path, std::vector<std::string>& lines, int limit) {
    return autoengine::txtread(path, lines, limit);
}

std::vector<std::string> txtread(const std::string& path) {
    return autoengine::txtread(path);
}

std::vector<std::string> split(const std::string& text, char delimiter) {
    return autoengine::split(text, delimiter);
}

void split(const std::string& text, std::vector<std::string>& pieces, char delimiter) {
    autoengine::split(text, pieces, delimiter);
}

cv::Rect point2rect(const std::vector<cv::Point>& points) {
    return autoengine::point2rect(points);
}

cv::Rect vector2rect(const std::vector<int>& numbers) {
    return autoengine::vector2rect(numbers);
}

// Returns the intersection area in pixels, not a ratio.
float calcOverlape(const cv::Rect& a, const cv::Rect& b) {
    return autoengine::calcOverlap(a, b);
}

int CleanPuncChar(std::string& text) {
    return autoengine::CleanPuncChar(text);
}

// index is passed by reference but only read.
int Statistic(const std::vector<std::string>& chars, int& index) {
    return autoengine::NeighbourScore(chars, index);
}

void NormImage_common(cv::Mat& image) {
    autoengine::StretchContrast(image);
}

void imageSave(const std::string& path, const cv::Mat& image) {
    autoengine::imageSave(path, image);
}

// Same signature as the autoengine version, which the qualified call selects.
void SplitFieldRes1(const FieldResult& source, FieldResult& first, FieldResult& second, int position) {
    autoengine::SplitFieldRes1(source, first, second, position);
}
