/*
 * Computes crop rectangles around a face rect for the modules, each one grown, shifted or trimmed
 * to fit the image. Most functions first require the face to lie inside the image and return false
 * otherwise. Those built on Answer store the region even when they return false, and their result
 * says whether the region lies wholly inside the image.
 */
#include "faceanalyze/crops.h"

#include <algorithm>

namespace qmFaceAnalyze {

namespace {

// Moves a region of a fitting size back inside the image.
void ShiftInside(cv::Rect* r, const cv::Size& image) {
    if (r->x < 0) r->x = 0;
    if (r->y < 0) r->y = 0;
    // Only x and y move, so callers shrink the size first to fit the image.
    if (r->x + r->width > image.width) r->x = image.width - r->width;
    if (r->y + r->height > image.height) r->y = image.height - r->height;
}

bool Answer(const cv::Rect& r, const cv::Size& image, cv::Rect* region) {
    *region = r;
    return RegionInside(r, image);
}

} // namespace

bool RegionInside(const cv::Rect& r, const cv::Size& image) {
    // Subtractions keep x + width from overflowing int.
    return r.width > 0 && r.height > 0 && r.x >= 0 && r.y >= 0 && r.width <= image.width - r.x &&
           r.height <= image.height - r.y;
}

bool FaceCropRegion(const cv::Rect& face, const cv::Size& image, cv::Rect* region) {
    return Answer(face, image, region);
}

bool WidenedRegion(const cv::Rect& face, const cv::Size& image, cv::Rect* region) {
    if (!RegionInside(face, image)) return false;
    const float f = 1.2f;
    const float grow = f - 1.0f;
    cv::Rect r;
    // Grows by a fifth around the centre, then clips; a face (100,100,50,50) that fits gives
    // (95,95,60,60).
    r.x = static_cast<int>(face.x - 0.5 * face.width * grow);
    r.y = static_cast<int>(face.y - 0.5 * face.height * grow);
    r.width = static_cast<int>(f * static_cast<float>(face.width));
    r.height = static_cast<int>(f * static_cast<float>(face.height));
    r.x = std::max(r.x, 0);
    r.y = std::max(r.y, 0);
    if (r.width > image.width - r.x) r.width = image.width - r.x;
    if (r.height > image.height - r.y) r.height = image.height - r.y;
    return Answer(r, image, region);
}

bool GlassesBandRegion(const cv::Rect& face, const cv::Size& image, cv::Rect* region) {
    if (!RegionInside(face, image)) return false;
    const float c = 0.1f;
    cv::Rect r;
    r.x = static_cast<int>(static_cast<float>(face.x) - c * static_cast<float>(face.width));
    r.y = face.y;
    // Widens by a tenth of the width on each side and keeps the top two thirds of the height; face
    // (100,100,50,60) gives (95,100,60,40).
    r.width = static_cast<int>(static_cast<float>(face.width) * (1.0f + 2.0f * c));
    if (r.x <= 0) r.x = 0;
    // At the right edge the width stops one pixel short of the image edge.
    if (r.width >= image.width - r.x) r.width = image.width - 1 - r.x;
    r.height = (2 * face.height) / 3;
    return Answer(r, image, region);
}

bool QuarterMarginRegion(const cv::Rect& face, const cv::Size& image, cv::Rect* region) {
    if (!RegionInside(face, image)) return false;
    const int left = std::max(face.x - face.width / 4, 0);
    // Adds width/4 on the left, top and right and height/4 at the bottom, then clips; face
    // (100,100,40,40) in 640x480 gives (90,90,60,60).
    const int top = std::max(face.y - face.width / 4, 0);
    const int right = std::min(face.x + face.width + face.width / 4, image.width);
    const int bottom = std::min(face.y + face.height + face.height / 4, image.height);
    return Answer(cv::Rect(left, top, right - left, bottom - top), image, region);
}

bool HeadTopRegion(const cv::Rect& face, const cv::Size& image, cv::Rect* region) {
    if (!RegionInside(face, image)) return false;
    // Starts a face height above the face and is 4/3 of a face height tall, shifted back inside if
    // needed.
    cv::Rect first(std::max(face.x, 0), std::max(face.y - face.height, 0), face.width, face.height + face.height / 3);
    if (first.x + first.width > image.width) first.x = image.width - first.width;
    if (first.y + first.height > image.height) first.y = image.height - first.height;
    float W = static_cast<float>(2 * face.width);
    float H = static_cast<float>(1.2 * first.height);
    // Shrinks W by 5 and H by 4 until both are smaller than the image, giving up once either drops
    // below 1.
    while (W >= image.width || H >= image.height) {
        W -= 5.0f;
        H -= 4.0f;
        if (W < 1.0f || H < 1.0f) return false;
    }
    // Centred on the first rect; face (200,200,60,60) in 640x480 gives first (200,140,60,80), W
    // 120, H 96 and the region (170,132,120,96).
    cv::Rect r(static_cast<int>(first.x + 0.5 * face.width - 0.5 * W),
               static_cast<int>(first.y + 0.5 * first.height - 0.5 * H), static_cast<int>(W), static_cast<int>(H));
    ShiftInside(&r, image);
    return Answer(r, image, region);
}

bool LowerFaceRegion(const cv::Rect& face, const cv::Size& image, cv::Rect* region) {
    if (!RegionInside(face, image)) return false;
    float W = static_cast<float>(face.width * 1.6);
    float H = static_cast<float>(2 * face.height);
    // Shrinks W by 4 and H by 5 until it fits; face (200,200,60,60) in 640x480 keeps W 96 and H
    // 120 and gives (182,170,96,120).
    while (W >= image.width || H >= image.height) {
        W -= 4.0f;
        H -= 5.0f;
        if (W < 1.0f || H < 1.0f) return false;
    }
    cv::Rect r(static_cast<int>(face.x + 0.5 * face.width - 0.5 * W),
               static_cast<int>(face.y + 0.5 * face.height - 0.5 * H), static_cast<int>(W), static_cast<int>(H));
    ShiftInside(&r, image);
    return Answer(r, image, region);
}

bool LowerHalfRegion(const cv::Rect& face, const cv::Size& image, cv::Rect* region) {
    if (!RegionInside(face, image)) return false;
    const float middle = static_cast<float>(face.y + 0.5 * face.height);
    const int top = std::max(static_cast<int>(middle), 0);
    // Both half regions add one pixel past the face's right and bottom edges; face (100,100,50,50)
    // gives (100,125,51,26) here and (100,100,51,26) for the upper half.
    const int bottom = std::min(face.y + face.height + 1, image.height);
    const int left = std::max(face.x, 0);
    const int right = std::min(face.x + face.width + 1, image.width);
    return Answer(cv::Rect(left, top, right - left, bottom - top), image, region);
}

bool UpperHalfRegion(const cv::Rect& face, const cv::Size& image, cv::Rect* region) {
    if (!RegionInside(face, image)) return false;
    const float middle = static_cast<float>(face.y + 0.5 * face.height);
    const int top = std::max(face.y, 0);
    const int bottom = std::min(static_cast<int>(middle) + 1, image.height);
    const int left = std::max(face.x, 0);
    const int right = std::min(face.x + face.width + 1, image.width);
    return Answer(cv::Rect(left, top, right - left, bottom - top), image, region);
}

bool CentredBox12Region(const cv::Rect& face, const cv::Size& image, cv::Rect* region) {
    if (!RegionInside(face, image)) return false;
    const double f = 1.2f;
    const int cx = static_cast<int>(face.x + 0.5 * face.width);
    const int cy = static_cast<int>(face.y + 0.5 * face.height);
    const int left = std::max(static_cast<int>(cx - 0.5 * f * face.width), 0);
    const int top = std::max(static_cast<int>(cy - 0.5 * f * face.height), 0);
    const int right = std::min(static_cast<int>(cx + 0.5 * f * face.width), image.width);
    const int bottom = std::min(static_cast<int>(cy + 0.5 * f * face.height), image.height);
    // The half-sizes take the nearer clipped side, so the box stays centred; face (0,0,100,100)
    // gives (0,0,100,100) instead of a 120-pixel box.
    const int hw = std::min(cx - left, right - cx);
    const int hh = std::min(cy - top, bottom - cy);
    return Answer(cv::Rect(cx - hw, cy - hh, 2 * hw, 2 * hh), image, region);
}

bool CentredBox15Region(const cv::Rect& face, const cv::Size& image, cv::Rect* region) {
    if (!RegionInside(face, image)) return false;
    const double f = 1.5;
    const int cx = static_cast<int>(face.x + 0.5 * face.width);
    const int cy = static_cast<int>(face.y + 0.5 * face.height);
    const int left = std::max(static_cast<int>(cx - 0.5 * f * face.width), 0);
    // The top reaches 1.4 times farther than the bottom; face (200,200,100,100) in 640x480 gives
    // (175,145,150,180).
    const int top = std::max(static_cast<int>(cy - 0.5 * f * face.height * 1.4), 0);
    const int right = std::min(static_cast<int>(cx + 0.5 * f * face.width), image.width);
    const int bottom = std::min(static_cast<int>(cy + 0.5 * f * face.height), image.height);
    return Answer(cv::Rect(left, top, right - left, bottom - top), image, region);
}

bool KeyPointSquareOf(const cv::Rect& face, const cv::Size& image, KeyPointSquare* out) {
    if (!RegionInside(face, image)) return false;
    // A square 1.4 face widths wide around the face centre. The pads count the pixels outside the
    // image, and inside is the part within it; face (0,0,100,100) in 640x480 gives square
    // (-20,-20,140,140), pad_left and pad_top 20, and inside (0,0,120,120).
    const int side = static_cast<int>(1.4 * face.width);
    const int cx = face.x + face.width / 2;
    const int cy = face.y + face.height / 2;
    const int left = cx - side / 2;
    const int top = cy - side / 2;
    const int last_col = left + side - 1;
    const int last_row = top + side - 1;
    out->square = cv::Rect(left, top, side, side);
    out->pad_left = std::max(0, -left);
    out->pad_top = std::max(0, -top);
    out->pad_right = std::max(0, last_col - (image.width - 1));
    out->pad_bottom = std::max(0, last_row - (image.height - 1));
    const int l = std::max(left, 0), t = std::max(top, 0);
    const int r = std::min(last_col, image.width - 1), b = std::min(last_row, image.height - 1);
    out->inside = cv::Rect(l, t, r - l + 1, b - t + 1);
    return side > 0 && RegionInside(out->inside, image);
}

} // namespace qmFaceAnalyze
