// Whether the printed text of an aligned ID card is sharp enough to read.
#pragma once

#include <utility>

#include <opencv2/core.hpp>

#include "cardfront/MserTextDetect.h"

namespace check_idcard_clarity {

bool isIdLineCand(cv::Mat& image, mser_text_detect::TextLine& line);
bool isAddrLineCand(cv::Mat& image, mser_text_detect::TextLine& line);
bool isNameLineCand(cv::Mat& image, mser_text_detect::TextLine& line);

void calcMeanStdDev(cv::Mat& image, cv::Mat& mask, float& mean, float& dev);
// Histogram bin range holding the bulk of the gray levels (bin indices, not levels).
void getGrayScaleRange(const cv::Mat& image, int bins, int& low, int& high);

bool firstHighRank(const std::pair<int, float>& a, const std::pair<int, float>& b);
bool secondHighRank(const std::pair<int, float>& a, const std::pair<int, float>& b);

} // namespace check_idcard_clarity

class IdTextQuality {
public:
    using LinePredicate = bool (*)(cv::Mat&, mser_text_detect::TextLine&);

    IdTextQuality();
    ~IdTextQuality();
    IdTextQuality(const IdTextQuality&) = delete;
    IdTextQuality& operator=(const IdTextQuality&) = delete;

    // 0 clear, -1 not clear; card type 0 front, 1 back, anything else -1.
    int checkIdCardTextQuality(cv::Mat& card, int cardType);
    int checkFrontIdQuality(cv::Mat& card);
    int checkBackIdQuality(cv::Mat& card);

    int isClearRegion(cv::Mat& gray, cv::Rect& region, int type, LinePredicate predicate);
    void calcLineClarity(cv::Mat& region, mser_text_detect::TextLine& line, int type);

private:
    MserTextDetect* detector_;
};
