/*
 * Runs the card pipeline for one camera frame. CardEdgeAlign finds and straightens the card inside
 * the caller's region. A detector model then checks the card kind for ID cards, or finds the
 * number field for bank cards, and an ID card also gets its text quality checked. InitFromFile
 * must load the face finder and both card models before any detection, and setCardType picks the
 * branch and the card size the edge aligner uses. The helpers are owned through raw pointers freed
 * in the destructor, and the last corners and number box are kept as fields.
 */
#include "cardfront/CardAlignment.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "ITierFinder.h"

namespace cardfront {

const char kFaceDetectorName[] = "faceDetector3_27_marlin";
const char kCardKindModelName[] = "multi_card_detection.mnn";
const char kCardNumberModelName[] = "bankcard_num_detection.mnn";

namespace {

const char kCardAnchors[] = "168, 302, 57, 221, 336, 284";

// folder + "/" + name, or false when it would be longer than the loader accepts.
bool ComposePath(const char* folder, const char* name, std::string& out) {
    // A null folder counts as empty, giving "/" + name.
    out = std::string(folder != nullptr ? folder : "") + "/" + name;
    // The limit is inclusive: a path of exactly kMaxModelPath characters still passes.
    return out.size() <= kMaxModelPath;
}

int LoadCardModel(qmocr_yolo_mnn::QmCardDetectMNN& detector, const char* folder, const char* name) {
    std::string path;
    if (!ComposePath(folder, name, path)) return -3;
    // Any nonzero load result becomes -3, the code InitFromFile passes on.
    return detector.LoadModelFromPb(path.c_str(), kCardAnchors, 1) == 0 ? 0 : -3;
}

int TruncToInt(double v) {
    // The comparisons are negated so that NaN also lands here and gives INT_MIN; e.g. 3e9 gives
    // INT_MAX and -7.9 gives -7.
    if (!(v > -2147483648.0)) return std::numeric_limits<int>::min();
    if (!(v < 2147483647.0)) return std::numeric_limits<int>::max();
    return static_cast<int>(v);
}

} // namespace

TierFaceFinder::TierFaceFinder() : finder_(new ITierFinder()) {}

TierFaceFinder::~TierFaceFinder() {
    delete finder_;
}

int TierFaceFinder::LoadModel(const std::string& folder, const char* text) {
    std::vector<char> dir(folder.begin(), folder.end()); // the loader takes a writable text
    // The copied characters carry no terminator, so one is appended before data() is handed over.
    dir.push_back('\0');
    return finder_->LoadModel(dir.data(), -1, text, {});
}

int TierFaceFinder::SetDefaultParam() {
    return finder_->SetParam(PARAM_DET_CAS_DL());
}

int TierFaceFinder::DoDetection(const cv::Mat& image, cv::Rect* rects, int& count) {
    return finder_->DoDetection(image, rects, count, nullptr, nullptr, {}, false);
}

CardAlignment::CardAlignment() : CardAlignment(std::unique_ptr<FaceFinder>(new TierFaceFinder())) {}

// Each helper is first held by a unique_ptr and released into the raw fields only after every
// allocation succeeded, so a throwing new frees the ones already made.
CardAlignment::CardAlignment(std::unique_ptr<FaceFinder> faceFinder) {
    std::unique_ptr<CardEdgeAlign> edge(new CardEdgeAlign());
    std::unique_ptr<IdTextQuality> text(new IdTextQuality());
    std::unique_ptr<qmocr_yolo_mnn::QmCardDetectMNN> kind(new qmocr_yolo_mnn::QmCardDetectMNN());
    std::unique_ptr<qmocr_yolo_mnn::QmCardDetectMNN> number(new qmocr_yolo_mnn::QmCardDetectMNN());
    edgeAlign_ = edge.release();
    faceFinder_ = faceFinder.release();
    textChecker_ = text.release();
    kindDetector_ = kind.release();
    numberDetector_ = number.release();
}

CardAlignment::~CardAlignment() {
    delete edgeAlign_;
    delete faceFinder_;
    delete textChecker_;
    delete kindDetector_;
    delete numberDetector_;
}

int CardAlignment::InitFromFile(const char* folder, const char* text) {
    std::string path;
    // Returns -2 when the face finder is missing, the path is too long or the load fails; the two
    // card models are loaded only after that, and either failure gives -3.
    if (faceFinder_ == nullptr || !ComposePath(folder, kFaceDetectorName, path) ||
        faceFinder_->LoadModel(path, text) != 0) {
        std::printf("face detector init fail.\n");
        std::fflush(stdout);
        return -2;
    }
    faceFinder_->SetDefaultParam();
    if (LoadCardModel(*kindDetector_, folder, kCardKindModelName) != 0) return -3;
    if (LoadCardModel(*numberDetector_, folder, kCardNumberModelName) != 0) return -3;
    numberDetector_->score_thresh = 0.01f;
    return 0;
}

int CardAlignment::setCardType(int type) {
    cardType_ = type;
    edgeAlign_->setCardType(type);
    return 0;
}

void CardAlignment::setAlignSize(int left, int top, int right, int bottom) {
    // Only bank cards take their size from the region; e.g. left 0, right 99, top 0, bottom 199
    // gives a height-to-width ratio of about 2 and the upright 600 x 948 size.
    if (cardType_ != 2) return;
    const cv::Size size = BankCardSize(left, top, right, bottom);
    alignHeight_ = size.height;
    alignWidth_ = size.width;
}

int CardAlignment::detectCard(const cv::Mat& frame, cv::Mat& card, int left, int top, int right, int bottom) {
    // Returns -1 for an unusable or oversized frame or an OpenCV error, and -2 for a region
    // outside the frame; otherwise the card branch's result; an unknown card type answers 0
    // without touching card.
    if (frame.data == nullptr || frame.empty()) return -1;
    // E.g. a frame 480 columns wide may have at most 3840 rows; the product is taken in 64 bits.
    if (frame.cols > kMaxFrameSide || frame.rows > kMaxFrameSide ||
        static_cast<int64_t>(frame.rows) > static_cast<int64_t>(kMaxFrameAspect) * frame.cols)
        return -1;
    // Only the bounds are checked here; an inverted region reaches the edge search, which then
    // reports no sides and gives -4.
    if (left < 0 || right < 0) return -2;
    if (left >= frame.cols || top < 0 || right >= frame.cols) return -2;
    if (bottom >= frame.rows || bottom < 0 || top >= frame.rows) return -2;
    try {
        if (cardType_ == 0 || cardType_ == 1) return detectIdCard(frame, card, left, top, right, bottom);
        if (cardType_ == 2) return detectBankCard(frame, card, left, top, right, bottom);
        return 0;
    } catch (const cv::Exception&) {
        return -1; // a frame OpenCV cannot work on
    }
}

int CardAlignment::detectIdCard(const cv::Mat& frame, cv::Mat& card, int left, int top, int right, int bottom) {
    bool l = false, r = false, t = false, b = false;
    // All four flags must come back true, one per side that found a line candidate.
    edgeAlign_->detectCardEdges(frame, cv::Point(left, top), cv::Point(right, bottom), l, r, t, b);
    if (!(l && r && t && b)) return -4;
    cv::Mat aligned;
    if (edgeAlign_->alignImage(aligned) != 0) return -4;
    // The corners come as eight floats, top-left, top-right, bottom-left, bottom-right, matching
    // src below.
    if (edgeAlign_->getCorners(corners_) != 0 || corners_.size() != 8) return -4;

    const float m = static_cast<float>(kIdCardMargin);
    const float farX = static_cast<float>(kIdCardWidth - kIdCardMargin);
    const float farY = static_cast<float>(kIdCardHeight - kIdCardMargin);
    // Two warps are made: aligned, at the edge aligner's card size, feeds the kind model and the
    // text check, while withMargin maps the corners inset by kIdCardMargin so the returned card
    // keeps a band of the surrounding frame.
    const cv::Point2f src[4] = {
        {corners_[0], corners_[1]}, {corners_[2], corners_[3]}, {corners_[4], corners_[5]}, {corners_[6], corners_[7]}};
    const cv::Point2f dst[4] = {{m, m}, {farX, m}, {m, farY}, {farX, farY}};
    const cv::Mat M = cv::getPerspectiveTransform(src, dst);
    cv::Mat withMargin;
    cv::warpPerspective(frame, withMargin, M, cv::Size(kIdCardWidth, kIdCardHeight), cv::INTER_LINEAR,
                        cv::BORDER_CONSTANT, cv::Scalar::all(0));

    std::vector<qmocr_yolo_mnn::box> boxes;
    // A failed detection counts as no boxes, which ends in -6.
    if (kindDetector_->DoTextFieldDetect(aligned, boxes) != 0) boxes.clear();
    const int chosen = ChooseBox(boxes, {1, 2});
    // Type 0 wants class 1 and type 1 wants class 2; the best box of either class must be the
    // wanted one, so a more confident box of the other kind rejects the frame.
    const int wanted = cardType_ == 0 ? 1 : 2;
    if (chosen < 0 || boxes[static_cast<size_t>(chosen)].class_id != wanted) return -6;

    if (textChecker_->checkIdCardTextQuality(aligned, cardType_) != 0) return -9;
    // card is written only after every check passed.
    card = withMargin;
    return 0;
}

int CardAlignment::detectBankCard(const cv::Mat& frame, cv::Mat& card, int left, int top, int right, int bottom) {
    bool l = false, r = false, t = false, b = false;
    edgeAlign_->detectCardEdges(frame, cv::Point(left, top), cv::Point(right, bottom), l, r, t, b);
    if (!(l && r && t && b)) return -4;
    // Unlike the ID branch, card is filled here, so it holds the aligned card even when the number
    // search later returns -5.
    if (edgeAlign_->alignImage(card) != 0) return -4;

    std::vector<qmocr_yolo_mnn::box> boxes;
    if (numberDetector_->DoTextFieldDetect(card, boxes) != 0 || boxes.empty()) return -5;
    // At least 2 x 1 pixels, so both halves of the clarity score keep a column.
    const int chosen = ChooseBox(boxes, {0}, 2, 1);
    if (chosen < 0) return -5;
    const qmocr_yolo_mnn::box& nb = boxes[static_cast<size_t>(chosen)];
    // The number box is stored in the aligned card's coordinates.
    numX_ = nb.x;
    numY_ = nb.y;
    numW_ = nb.width;
    numH_ = nb.height;
    return 0;
}

int ChooseBox(const std::vector<qmocr_yolo_mnn::box>& boxes, const std::vector<int>& classes, int minWidth,
              int minHeight) {
    // Because best starts at 0, a box needs a probability above 0; among equal probabilities the
    // earliest wins, and -1 means no box passed the class and size filters.
    int chosen = -1;
    float best = 0.f;
    for (size_t i = 0; i < boxes.size(); ++i) {
        const qmocr_yolo_mnn::box& b = boxes[i];
        if (std::find(classes.begin(), classes.end(), b.class_id) == classes.end()) continue;
        if (b.width < minWidth || b.height < minHeight) continue;
        if (b.class_prob > best) {
            best = b.class_prob;
            chosen = static_cast<int>(i);
        }
    }
    return chosen;
}

cv::Rect GrowFaceBox(const cv::Rect& face, int cols, int rows) {
    // Grows the face by 0.3 of its width on each side, 0.6 of its height above and 0.4 below, then
    // clamps: face (100, 50, 40, 50) in a 200 x 300 image gives left 88, top 20, right 151, bottom
    // 119, so Rect(88, 20, 64, 100).
    const float fw = static_cast<float>(face.width);
    const double dw = face.width, dh = face.height;
    int left = TruncToInt(static_cast<double>(static_cast<float>(face.x) - 0.3f * fw));
    int top = TruncToInt(static_cast<double>(face.y) - 0.6 * dh);
    int right = TruncToInt(0.3 * dw + (static_cast<double>(face.x) + dw - 1.0));
    int bottom = TruncToInt(0.4 * dh + (static_cast<double>(face.y) + dh - 1.0));
    left = std::max(left, 0);
    top = std::max(top, 0);
    right = std::min(right, cols - 1);
    bottom = std::min(bottom, rows - 1);
    // An empty rectangle tells the caller nothing of the grown box lay inside the image.
    if (right < left || bottom < top) return cv::Rect();
    return cv::Rect(left, top, right - left + 1, bottom - top + 1);
}

int CardAlignment::findFace(const cv::Mat& image, cv::Rect& face, int& count) {
    cv::Rect found[1];
    // found has room for one rectangle, so count starts at 1; on an error it is reset to 0 so
    // callers read no face.
    count = 1;
    const int rc = faceFinder_->DoDetection(image, found, count);
    if (rc != 0) {
        count = 0;
        return rc;
    }
    if (count >= 1) face = found[0];
    return 0;
}

int CardAlignment::detectIdFace(cv::Mat& card, cv::Mat& portrait) {
    // Too small to split into two halves with a column each.
    if (card.empty() || card.dims != 2 || card.cols < 4 || card.rows < 4) return -1;
    try {
        const int C = card.cols, R = card.rows;
        // The right half starts at C / 2 and is C / 2 - 1 wide; the four-pixel minimum keeps that
        // width at least 1.
        const cv::Mat right = card(cv::Rect(C / 2, 0, C / 2 - 1, R)).clone();
        cv::Rect face;
        int count = 0;
        if (findFace(right, face, count) != 0 || count != 1) return -1;
        const cv::Rect crop = GrowFaceBox(face, right.cols, right.rows);
        if (crop.empty()) return -1;
        // portrait is a view into the clone right and keeps its data alive; it is set before the
        // height check, so it may hold a crop even when -1 is returned.
        portrait = right(crop);
        // E.g. a 600-row card needs a portrait of at least 150 rows.
        if (portrait.rows < R / 4) return -1;

        const cv::Mat leftHalf = card(cv::Rect(0, 0, C / 2, R)).clone();
        cv::Rect other;
        int others = 0;
        findFace(leftHalf, other, others); // an error counts as no face
        // Any face in the left half rejects the card.
        if (others >= 1) return -1;
        return 0;
    } catch (const cv::Exception&) {
        return -1;
    }
}

namespace idrotate {

void RotateImage(cv::Mat source, cv::Mat& destination, float angle) {
    try {
        cv::Size canvas;
        // canvas is passed to TurnMatrix by reference and then used as the warp's output size.
        const cv::Mat M = qmocr_yolo_mnn::TurnMatrix(source.size(), angle, true, canvas);
        cv::warpAffine(source, destination, M, canvas, cv::INTER_LINEAR | cv::WARP_FILL_OUTLIERS, cv::BORDER_CONSTANT,
                       cv::Scalar::all(0));
    } catch (const cv::Exception&) {
        // On an OpenCV error the destination is left empty.
        destination.release();
    }
}

} // namespace idrotate

} // namespace cardfront
