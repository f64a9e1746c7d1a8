// Synthetic card images with known geometry, for tests and benchmarks.
#pragma once

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

namespace cardrender {

enum class Layout { IdFront = 0, IdBack = 1, Bank = 2 };

struct CardOptions {
    Layout layout = Layout::IdFront;
    cv::Size size{930, 600}; // the card alone
    uint64_t seed = 1;
    bool blankIdNumber = false; // leave the ID-number line out (front only)
    double textScale = 1.0;     // glyph size relative to the default
    int stroke = 0;             // glyph stroke thickness, 0 = by card size
    cv::Mat photo;              // 8-bit BGR photo fitted into the photo block (front only)
    cv::Mat ghost;              // 8-bit BGR photo printed again in the left half (front only)
    cv::Mat text;               // 8-bit BGR: printed lines (dark on white) replacing the drawn ones (front only)
};

// A light card with dark text lines (and a photo block on the front).
cv::Mat renderCard(const CardOptions& options);

// Where the card-number line of the bank layout lies on a card of that size.
cv::Rect bankNumberBox(cv::Size cardSize);

// The photo block of the front layout, and where a photo fitted into it (aspect kept, centred)
// lands on the card.
cv::Rect photoBlock(cv::Size cardSize);
cv::Rect photoPlacement(cv::Size cardSize, cv::Size photoSize);
// The ghost block in the front's left half, and where a ghost photo lands on the card.
cv::Rect ghostBlock(cv::Size cardSize);
cv::Rect ghostPlacement(cv::Size cardSize, cv::Size photoSize);

struct SceneOptions {
    CardOptions card;
    cv::Size frameSize{1280, 720};
    // Card corners in the frame: top-left, top-right, bottom-left, bottom-right.
    cv::Point2f corners[4] = {{340.f, 130.f}, {940.f, 130.f}, {340.f, 510.f}, {940.f, 510.f}};
    double blurSigma = 0.0;     // Gaussian blur of the whole frame, 0 = none
    double cardBlurSigma = 0.0; // Gaussian blur of the card alone before it is placed
    double noiseSigma = 4.0;    // per-pixel camera noise
    double lightFalloff = 0.0;  // share of light lost from the top-left to the bottom-right corner
    bool withCard = true;       // false: background only
    bool plainGrey = false;     // a flat grey frame and nothing else
};

struct Scene {
    cv::Mat frame;      // 8-bit BGR
    cv::Mat card;       // the card before warping
    cv::Mat homography; // card pixel -> frame pixel (3 x 3, CV_64F)
    cv::Point2f corners[4];
};

Scene renderScene(const SceneOptions& options);

// The corners' bounding box grown by margin pixels on every side, inside a frame of frameSize:
// left, top, right, bottom inclusive.
cv::Vec4i regionAround(const cv::Point2f corners[4], cv::Size frameSize, int margin);

// Gaussian blur with the kernel size OpenCV picks for the sigma.
cv::Mat blurred(const cv::Mat& image, double sigma);

} // namespace cardrender
