// Card alignment: edge search, straightening, card-kind and number boxes, ID text check and the
// portrait crop of an ID front.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "cardfront/CardEdgeAlign.h"
#include "cardfront/IdTextQuality.h"
#include "cardfront/frame_limits.h"
#include "cardfront/QmCardDetectMNN.h"

class ITierFinder;

namespace cardfront {

// The face finder the portrait crop runs on.
class FaceFinder {
public:
    virtual ~FaceFinder() = default;
    // The detector folder; text is not read. 0 on success.
    virtual int LoadModel(const std::string& folder, const char* text) = 0;
    // The detector's default parameters; the result is not used by callers.
    virtual int SetDefaultParam() = 0;
    // Faces in image, largest first: count holds the room of rects on entry and the faces written
    // on return. 0 on success.
    virtual int DoDetection(const cv::Mat& image, cv::Rect* rects, int& count) = 0;
};

// The cascade face detector behind the finder interface (processor mode, no worker threads).
class TierFaceFinder : public FaceFinder {
public:
    TierFaceFinder();
    ~TierFaceFinder() override;
    TierFaceFinder(const TierFaceFinder&) = delete;
    TierFaceFinder& operator=(const TierFaceFinder&) = delete;

    int LoadModel(const std::string& folder, const char* text) override;
    int SetDefaultParam() override;
    int DoDetection(const cv::Mat& image, cv::Rect* rects, int& count) override;

private:
    ITierFinder* finder_;
};

// Longest model path the loader accepts (folder, '/', name).
constexpr size_t kMaxModelPath = 255;

// Model names inside the folder.
extern const char kFaceDetectorName[];
extern const char kCardKindModelName[];
extern const char kCardNumberModelName[];

// Size of the ID-card image with margin, and the margin around the card.
constexpr int kIdCardWidth = 930;
constexpr int kIdCardHeight = 600;
constexpr int kIdCardMargin = 30;

class CardAlignment {
public:
    CardAlignment();
    // Takes the face finder (not null).
    explicit CardAlignment(std::unique_ptr<FaceFinder> faceFinder);
    ~CardAlignment();
    CardAlignment(const CardAlignment&) = delete;
    CardAlignment& operator=(const CardAlignment&) = delete;

    // 0; -2 face detector not loaded ("face detector init fail." on standard output); -3 a card
    // model not loaded. text is passed on to the face detector and not read.
    int InitFromFile(const char* folder, const char* text);
    int setCardType(int type);

    // Region corners inclusive. 0; -1 frame without pixels, or a side above kMaxFrameSide, or rows
    // above kMaxFrameAspect times the columns; -2 region outside the frame; -4 not
    // all edges; -5 no number box (bank card; card already holds the aligned card); -6 not the
    // expected side; -9 text not clear. Other card types: 0 with card left empty.
    int detectCard(const cv::Mat& frame, cv::Mat& card, int left, int top, int right, int bottom);

    // 0, or -1. The portrait is a view into a private copy of the card's right half, so
    // locateROI gives its place there (x offset C / 2 in the card).
    int detectIdFace(cv::Mat& card, cv::Mat& portrait);

    // Records a target size for bank cards; nothing reads it.
    void setAlignSize(int left, int top, int right, int bottom);

    const std::vector<float>& corners() const { return corners_; }
    cv::Rect numberBox() const { return cv::Rect(numX_, numY_, numW_, numH_); }
    int cardType() const { return cardType_; }
    int alignWidth() const { return alignWidth_; }
    int alignHeight() const { return alignHeight_; }

private:
    CardEdgeAlign* edgeAlign_ = nullptr;
    std::vector<float> corners_;
    int cardType_ = -1; // no type until setCardType
    qmocr_yolo_mnn::QmCardDetectMNN* kindDetector_ = nullptr;
    qmocr_yolo_mnn::QmCardDetectMNN* numberDetector_ = nullptr;
    int numX_ = 0;
    int numY_ = 0;
    int numW_ = 0;
    int numH_ = 0;
    FaceFinder* faceFinder_ = nullptr;
    IdTextQuality* textChecker_ = nullptr;
    int alignWidth_ = 0;
    int alignHeight_ = 0;

    int detectIdCard(const cv::Mat& frame, cv::Mat& card, int left, int top, int right, int bottom);
    int detectBankCard(const cv::Mat& frame, cv::Mat& card, int left, int top, int right, int bottom);
    // One face in image, or none (count 0) also when the finder fails.
    int findFace(const cv::Mat& image, cv::Rect& face, int& count);
};

// The best box among the given classes by class probability (above 0; the earlier on ties);
// -1 when none. minWidth and minHeight bound the box size.
int ChooseBox(const std::vector<qmocr_yolo_mnn::box>& boxes, const std::vector<int>& classes, int minWidth = 0,
              int minHeight = 0);

// The portrait crop grown from a face box and clamped to an image of cols x rows; empty when
// nothing of it lies in the image.
cv::Rect GrowFaceBox(const cv::Rect& face, int cols, int rows);

namespace idrotate {
// Turns source by angle degrees about its centre onto a canvas holding the whole turned image
// (destination emptied when OpenCV refuses).
void RotateImage(cv::Mat source, cv::Mat& destination, float angle);
} // namespace idrotate

} // namespace cardfront
