// Card edge search inside a region of interest and the perspective warp of the card.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "cardfront/LineSegment.h"

namespace cardfront {

// Side numbers of the strips and of a box's sides.
enum Side { kLeft = 0, kTop = 1, kRight = 2, kBottom = 3 };

// 0: the edge runs up and down (left and right strips); 1: it runs across (top and bottom strips).
using LineOrientation = int;

// Working set of one search; every image has the size of the scaled frame.
struct ProcessingInfo {
    cv::Mat strongEdges;                // Canny 20/60 inside the wide strips
    cv::Mat weakEdges;                  // Canny 10/30
    cv::Mat valueAngles;                // gradient angle of the value channel, radians
    cv::Mat saturationAngles;           // gradient angle of the saturation channel
    std::vector<cv::Rect> narrowStrips; // by side: 0 left, 1 top, 2 right, 3 bottom
    std::vector<cv::Rect> wideStrips;
    std::vector<cv::Mat> strongStripEdges;
    std::vector<cv::Mat> weakStripEdges;
};

struct CardBox {
    cv::Point_<float> tl;
    cv::Point_<float> tr;
    cv::Point_<float> bl;
    cv::Point_<float> br;
    LineSegment left;
    LineSegment right;
    LineSegment top;
    LineSegment bottom;
};

class CardEdgeAlign {
public:
    CardEdgeAlign() = default;
    ~CardEdgeAlign() = default;

    // Always 0; types 0 to 2 also set the size of the aligned card.
    int setCardType(int type);
    void reset();

    // Region corners are inclusive; each flag tells whether that side was found.
    void detectCardEdges(const cv::Mat& frame, cv::Point_<int> topLeft, cv::Point_<int> bottomRight, bool& left,
                         bool& right, bool& top, bool& bottom);

    // -1 when no corners were found (or no card size is set); else 0.
    int alignImage(cv::Mat& out);
    int GetCropRect(cv::Rect& out, float ratio);
    int getCorners(std::vector<float>& out);
    int alignCropImageWithCorners(cv::Mat& frame, const std::vector<float>& corners, cv::Mat& out);

    std::vector<CardBox> getCardBoxCands(const std::vector<std::vector<LineSegment>>& cands);

    int cardWidth() const { return width_; }
    int cardHeight() const { return height_; }
    int cardType() const { return cardType_; }

private:
    int width_ = 0;
    int height_ = 0;
    int cardType_ = -1; // no type set yet
    cv::Mat image_;
    cv::Mat aligned_;
    cv::Point_<float> corners_[4]; // top-left, top-right, bottom-left, bottom-right
    bool cornersFound_ = false;
};

// The aligned bank card for a region: 600 x 948 when (bottom - top) / (right - left) exceeds 1 in
// single precision, else 632 x 400 (also for a region without width).
cv::Size BankCardSize(int left, int top, int right, int bottom);

void getEdgeImage(const cv::Mat& scaled, ProcessingInfo& info, int unused);
void filterEdges(const cv::Mat& strong, const cv::Mat& weak, const cv::Mat& satAngles, const cv::Mat& valAngles,
                 cv::Mat& strongOut, cv::Mat& weakOut, LineOrientation orientation);
void getLineCands(const cv::Mat& strong, const cv::Mat& weak, LineOrientation orientation,
                  std::vector<LineSegment>& out);
void findLines(const cv::Mat& edges, std::vector<LineSegment>& out);
void filterLineByAngle(std::vector<LineSegment>& lines, float target, float tolerance);
void filterLineByLength(std::vector<LineSegment>& lines, float minLength, float maxLength);
void filterLineByCoverPointsLoose(const cv::Mat& edges, std::vector<LineSegment>& lines, float threshold,
                                  std::vector<float>* ratios);
void filterLineByCoverPoints(const cv::Mat& edges, std::vector<LineSegment>& lines, float threshold,
                             std::vector<float>* ratios);
void filtCardBox(std::vector<CardBox>& boxes, ProcessingInfo& info);
void filtCardBoxByCoverPoints(const std::vector<cv::Mat>& edges, const std::vector<cv::Rect>& strips,
                              std::vector<CardBox>& boxes, std::vector<float>& scores, float t1, float t2, float t3);
void CountVerticalCoverPoints2(const cv::Mat& edges, cv::Point_<float> start, cv::Point_<float> end, int& first,
                               int& last, int& total);
void CountHorizontalCoverPoints2(const cv::Mat& edges, cv::Point_<float> start, cv::Point_<float> end, int& first,
                                 int& last, int& total);
std::vector<cv::Rect> getDetectRegions(const cv::Mat& frame, cv::Point_<int> topLeft, cv::Point_<int> bottomRight,
                                       float ratio);
// Keeps the segment as it is and returns true.
bool getBestLine(const cv::Mat& edges, LineSegment& line);

} // namespace cardfront
