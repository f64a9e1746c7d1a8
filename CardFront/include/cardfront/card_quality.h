// Card clarity scores and light-condition checks.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace cardfront {

// 8-bit gradient magnitude (half |dx| + half |dy|) of a one-channel image.
// Raises the OpenCV assertion error for a multi-channel image.
cv::Mat igetGradient(const cv::Mat& img);

// Share of fine gradient lost by blurring, over 32 x 32 blocks of a card region;
// -1 for an image without data or with a channel count other than 1 or 3.
float GetIdCardRegionClarity(const cv::Mat& region);

float GetBankCardClarity(const cv::Mat& img);
float GetIdCardFrontClarity(const cv::Mat& card);
float GetIdCardBackClarity(const cv::Mat& card);

int CheckIdCardFrontLight(const cv::Mat& card);
int CheckIdCardBackLight(const cv::Mat& card);
int CheckLightCondition(cv::Mat& img);
void TransRGB2XYZ(cv::Mat& src, cv::Mat& dst);
void FindExtremePoint(const std::vector<float>& values, std::vector<int>& out);
cv::Mat drawHist(const std::vector<float>& values);

} // namespace cardfront
