/*
 * Finds the four edges of a card inside a caller's region and warps the card flat. detectCardEdges
 * scales the frame to 480 columns and cuts a narrow and a wide strip around each side of the
 * region. Inside the wide strips it builds Canny edge maps from the HSV saturation and value
 * channels and keeps only edge pixels whose gradient angle suits the side; up to five Hough lines
 * per side are then found in the narrow strip. Every left-top-right-bottom combination becomes a
 * CardBox that filtCardBox checks and ranks, and the best corners, scaled back to the frame, are
 * stored with the frame. alignImage, getCorners and GetCropRect read that stored state, so they
 * fail until a detection has succeeded; setCardType chooses the output size.
 */
#include "cardfront/CardEdgeAlign.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace cardfront {

namespace {

// π/2 in radians; 4.712389 below is 3π/2 and 0.5235988 is 30 degrees.
constexpr float kVerticalAngle = 1.5707964f;
// Every frame is scaled to this width for the edge search, and corners are scaled back by its
// inverse.
constexpr float kScaledWidth = 480.f;

// The four strips of half-width trunc(ratio x region height) around the region's sides,
// cut to the image (a strip that reaches past the image's far edge is shortened).
std::vector<cv::Rect> stripsFor(int l, int t, int r, int b, int cols, int rows, float ratio) {
    // E.g. region l 100, t 50, r 380, b 250 with ratio 0.1 gives d 20, so the left strip is (80,
    // 50, 40, 201) and the top strip (100, 30, 281, 40).
    const int d = static_cast<int>(ratio * static_cast<float>(b - t));
    const int W = r - l + 1;
    const int H = b - t + 1;
    const cv::Rect image(0, 0, cols, rows);
    std::vector<cv::Rect> strips(4);
    strips[kLeft] = cv::Rect(std::max(0, l - d), t, 2 * d, H) & image;
    strips[kTop] = cv::Rect(l, std::max(0, t - d), W, 2 * d) & image;
    const int x0 = std::max(0, r - d);
    strips[kRight] = cv::Rect(x0, t, std::min(x0 + 2 * d, cols) - x0, H) & image;
    const int y0 = std::max(0, b - d);
    strips[kBottom] = cv::Rect(l, y0, W, std::min(y0 + 2 * d, rows) - y0) & image;
    return strips;
}

bool fitsOrientation(float a, LineOrientation o) {
    // Orientation 0 keeps gradient angles within 30 degrees of 0, π or 2π, that is brightness
    // changing along x; the other orientation keeps angles near π/2 or 3π/2.
    if (o == 0) {
        const double ad = a;
        return std::fabs(a) < 0.5235988f || std::fabs(ad - CV_PI) < 0.5235987901687622 ||
               std::fabs(ad - 2 * CV_PI) < 0.5235987901687622;
    }
    return std::fabs(a - kVerticalAngle) < 0.5235988f || std::fabs(a - 4.712389f) < 0.5235988f;
}

// Edge pixels covered by the segment drawn 2 pixels thick.
int coverCount(const cv::Mat& edges, const LineSegment& s) {
    // The mask is drawn with 255 and the sum is divided by 255, so only edge pixels of value 255
    // count as one each.
    cv::Mat mask = cv::Mat::zeros(edges.size(), edges.type());
    cv::line(mask, cv::Point(cvRound(s.x1), cvRound(s.y1)), cv::Point(cvRound(s.x2), cvRound(s.y2)), cv::Scalar(255), 2,
             cv::LINE_8);
    cv::Mat both;
    cv::bitwise_and(mask, edges, both);
    return static_cast<int>(cv::sum(both)[0] / 255.0);
}

void keepByRatio(const cv::Mat& edges, std::vector<LineSegment>& lines, float threshold, std::vector<float>* ratios,
                 bool loose) {
    std::vector<LineSegment> kept;
    if (ratios) ratios->clear();
    const int longer = std::max(edges.rows, edges.cols);
    for (const LineSegment& s : lines) {
        const int count = coverCount(edges, s);
        float ratio;
        // Loose mode divides by the segment's city-block span and strict mode by the longer side
        // of the map: a 40 x 201 strip with 90 covered pixels gives 90 / 201, about 0.45.
        if (loose) {
            const int span = static_cast<int>(std::fabs(s.x1 - s.x2) + std::fabs(s.y1 - s.y2));
            if (span <= 0) continue; // coincident ends
            ratio = static_cast<float>(count) / static_cast<float>(span);
        } else {
            if (longer <= 0) continue;
            ratio = static_cast<float>(count) / static_cast<float>(longer);
        }
        if (ratio >= threshold) {
            kept.push_back(s);
            if (ratios) ratios->push_back(ratio);
        }
    }
    lines.swap(kept);
}

// round(s v); values far outside the scaled image are held near it so the rounding cannot overflow.
int scaledCoord(float s, int v, int rows) {
    // E.g. 270 scaled rows give a limit of 482, a little beyond the image, so clamped values still
    // land outside it and the callers' clamps bring them in.
    const float limit = static_cast<float>(std::max(rows, 480) + 2);
    const float x = std::min(limit, std::max(-limit, s * static_cast<float>(v)));
    return cvRound(x);
}

// Warps the quadrilateral src (top-left, top-right, bottom-left, bottom-right) of image onto a card of that size.
void warpCard(const cv::Mat& image, const cv::Point2f src[4], cv::Size size, cv::Mat& out) {
    // The corners map to (0, 0), (w, 0), (0, h) and (w, h), where w and h are one less than the
    // card's width and height, in the same order as src.
    const float w = static_cast<float>(size.width - 1), h = static_cast<float>(size.height - 1);
    const cv::Point2f dst[4] = {{0.f, 0.f}, {w, 0.f}, {0.f, h}, {w, h}};
    cv::warpPerspective(image, out, cv::getPerspectiveTransform(src, dst), size, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                        cv::Scalar(0));
}

} // namespace

int CardEdgeAlign::setCardType(int type) {
    cardType_ = type;
    // ID types 0 and 1 share 930 x 600 and bank cards start at 632 x 400; any other type keeps the
    // previous size.
    if (type == 0 || type == 1) {
        width_ = 930;
        height_ = 600;
    } else if (type == 2) {
        width_ = 632;
        height_ = 400;
    }
    return 0;
}

void CardEdgeAlign::reset() {
    // Clears the previous result, so after a failing detection alignImage, getCorners and
    // GetCropRect return -1.
    image_.release();
    aligned_.release();
    cornersFound_ = false;
}

cv::Size BankCardSize(int left, int top, int right, int bottom) {
    // A zero-width region keeps the landscape size; the differences are taken in 64 bits, and a
    // region taller than wide gives the upright 600 x 948.
    if (right == left) return cv::Size(632, 400);
    const float ratio =
        static_cast<float>(static_cast<int64_t>(bottom) - top) / static_cast<float>(static_cast<int64_t>(right) - left);
    return ratio > 1.f ? cv::Size(600, 948) : cv::Size(632, 400);
}

void CardEdgeAlign::detectCardEdges(const cv::Mat& frame, cv::Point_<int> tl, cv::Point_<int> br, bool& left,
                                    bool& right, bool& top, bool& bottom) {
    left = right = top = bottom = false;
    // For bank cards the output size follows the region's shape on every call.
    if (cardType_ == 2 && br.x != tl.x) {
        const cv::Size size = BankCardSize(tl.x, tl.y, br.x, br.y);
        width_ = size.width;
        height_ = size.height;
    }
    try {
        reset();
        // The frame header is kept, sharing its pixels, for alignImage to warp later.
        image_ = frame;
        if (frame.empty() || frame.type() != CV_8UC3) return;

        // E.g. a 1920 x 1080 frame gives s 0.25 and 270 scaled rows.
        const float s = kScaledWidth / static_cast<float>(frame.cols);
        const int rows = static_cast<int>(std::nearbyint(s * static_cast<float>(frame.rows)));
        if (rows < 2) return;
        cv::Mat scaled;
        cv::resize(frame, scaled, cv::Size(480, rows), 0, 0, cv::INTER_LINEAR);
        // The region is scaled and clamped to the 480-column image; an empty or inverted region
        // ends here with all flags false.
        const int l = std::max(0, scaledCoord(s, tl.x, rows));
        const int t = std::max(0, scaledCoord(s, tl.y, rows));
        const int r = std::min(479, scaledCoord(s, br.x, rows));
        const int b = std::min(rows - 1, scaledCoord(s, br.y, rows));
        if (r <= l || b <= t) return;

        ProcessingInfo info;
        // Lines are searched in the narrow strips, 0.1 of the region height to each side, while
        // edges and cover are taken from the wide strips, 0.15, that contain them.
        info.narrowStrips = stripsFor(l, t, r, b, 480, rows, 0.1f);
        info.wideStrips = stripsFor(l, t, r, b, 480, rows, 0.15f);
        for (int i = 0; i < 4; ++i) {
            if (info.narrowStrips[i].empty() || info.wideStrips[i].empty()) return;
        }
        // Edge and angle maps span the whole scaled image but are filled only inside the wide
        // strips.
        getEdgeImage(scaled, info, 0);

        std::vector<std::vector<LineSegment>> cands(4);
        bool* flags[4] = {&left, &top, &right, &bottom};
        for (int i = 0; i < 4; ++i) {
            const cv::Rect& wide = info.wideStrips[i];
            cv::Mat strongOut, weakOut;
            // i % 2 is 0 for left and right and 1 for top and bottom, the orientation used by both
            // the pixel filter and the line search.
            filterEdges(info.strongEdges(wide), info.weakEdges(wide), info.saturationAngles(wide),
                        info.valueAngles(wide), strongOut, weakOut, i % 2);
            // The strip edge maps are pushed in side order, the indexing filtCardBoxByCoverPoints
            // relies on.
            info.strongStripEdges.push_back(strongOut);
            info.weakStripEdges.push_back(weakOut);

            const cv::Rect& narrow = info.narrowStrips[i];
            // The narrow strip is expressed inside the wide one; found segments are shifted back
            // by the wide origin plus this offset into scaled-image coordinates.
            const cv::Rect inWide = cv::Rect(narrow.x - wide.x, narrow.y - wide.y, narrow.width, narrow.height) &
                                    cv::Rect(0, 0, wide.width, wide.height);
            if (inWide.empty()) continue;
            std::vector<LineSegment> found;
            getLineCands(strongOut(inWide), weakOut(inWide), i % 2, found);
            const float ox = static_cast<float>(wide.x + inWide.x);
            const float oy = static_cast<float>(wide.y + inWide.y);
            for (const LineSegment& seg : found) {
                cands[i].push_back(LineSegment(cv::Point_<float>(seg.x1 + ox, seg.y1 + oy),
                                               cv::Point_<float>(seg.x2 + ox, seg.y2 + oy)));
            }
            *flags[i] = !cands[i].empty();
        }
        if (!(left && right && top && bottom)) return;

        // Candidates by side number: left, top, right, bottom.
        std::vector<CardBox> boxes = getCardBoxCands(cands);
        // filtCardBox adds the corners, drops weak boxes and sorts the rest, best first.
        filtCardBox(boxes, info);
        if (boxes.empty()) {
            // Each side had lines but no box passed, so all sides report failure.
            left = right = top = bottom = false;
            return;
        }
        // Corners go back to frame coordinates: a scaled x of 120 at s 0.25 is frame x 480.
        const float inv = 1.f / s;
        const CardBox& best = boxes.front();
        corners_[0] = best.tl * inv;
        corners_[1] = best.tr * inv;
        corners_[2] = best.bl * inv;
        corners_[3] = best.br * inv;
        cornersFound_ = true;
    } catch (const std::exception&) {
        // The flags stand as they are.
    }
}

// out is a clone, so changing it never touches aligned_.
int CardEdgeAlign::alignImage(cv::Mat& out) {
    if (!cornersFound_ || image_.empty() || width_ <= 0 || height_ <= 0) return -1;
    try {
        warpCard(image_, corners_, cv::Size(width_, height_), aligned_);
        out = aligned_.clone();
        return 0;
    } catch (const cv::Exception&) {
        return -1;
    }
}

int CardEdgeAlign::GetCropRect(cv::Rect& out, float ratio) {
    if (!cornersFound_ || image_.empty()) return -1;
    std::vector<cv::Point2f> pts(corners_, corners_ + 4);
    const cv::Rect box = cv::boundingRect(pts);
    // E.g. corners bounding (100, 100, 300, 200) with ratio 0.1 give g 20 and Rect(80, 80, 341,
    // 241), before clamping to the frame.
    const int g = static_cast<int>(static_cast<float>(box.height) * ratio);
    const int l = std::max(0, box.x - g);
    const int t = std::max(0, box.y - g);
    const int r = std::min(image_.cols - 1, box.x + box.width + g);
    const int b = std::min(image_.rows - 1, box.y + box.height + g);
    out = cv::Rect(l, t, r - l + 1, b - t + 1);
    return 0;
}

// Writes x, y pairs for top-left, top-right, bottom-left and bottom-right, eight floats in all.
int CardEdgeAlign::getCorners(std::vector<float>& out) {
    if (!cornersFound_) return -1;
    out.clear();
    for (const auto& p : corners_) {
        out.push_back(p.x);
        out.push_back(p.y);
    }
    return 0;
}

int CardEdgeAlign::alignCropImageWithCorners(cv::Mat& frame, const std::vector<float>& corners, cv::Mat& out) {
    // The caller's eight floats follow the getCorners order; the frame is warped at the current
    // card size without any detection.
    if (corners.size() != 8) return -1;
    if (frame.empty() || width_ <= 0 || height_ <= 0) return -1;
    try {
        const cv::Point2f src[4] = {
            {corners[0], corners[1]}, {corners[2], corners[3]}, {corners[4], corners[5]}, {corners[6], corners[7]}};
        warpCard(frame, src, cv::Size(width_, height_), out);
        return 0;
    } catch (const cv::Exception&) {
        return -1;
    }
}

std::vector<CardBox> CardEdgeAlign::getCardBoxCands(const std::vector<std::vector<LineSegment>>& cands) {
    std::vector<CardBox> boxes;
    // Up to 5 x 5 x 5 x 5 = 625 boxes when each side keeps five candidates; any empty side gives
    // none.
    if (cands.size() < 4) return boxes;
    for (const LineSegment& l : cands[kLeft]) {
        for (const LineSegment& r : cands[kRight]) {
            for (const LineSegment& t : cands[kTop]) {
                for (const LineSegment& b : cands[kBottom]) {
                    CardBox box;
                    box.left = l;
                    box.right = r;
                    box.top = t;
                    box.bottom = b;
                    boxes.push_back(box);
                }
            }
        }
    }
    return boxes;
}

void getEdgeImage(const cv::Mat& scaled, ProcessingInfo& info, int /*unused*/) {
    // Maps start as zeros, so pixels outside every wide strip never count as edges.
    info.strongEdges = cv::Mat::zeros(scaled.size(), CV_8U);
    info.weakEdges = cv::Mat::zeros(scaled.size(), CV_8U);
    info.valueAngles = cv::Mat::zeros(scaled.size(), CV_32F);
    info.saturationAngles = cv::Mat::zeros(scaled.size(), CV_32F);
    if (scaled.empty() || scaled.type() != CV_8UC3) return;
    for (const cv::Rect& wide : info.wideStrips) {
        const cv::Rect strip = wide & cv::Rect(0, 0, scaled.cols, scaled.rows);
        if (strip.empty()) continue;
        cv::Mat hsv;
        cv::cvtColor(scaled(strip), hsv, cv::COLOR_BGR2HSV);
        std::vector<cv::Mat> ch;
        cv::split(hsv, ch);
        cv::Mat strong = info.strongEdges(strip);
        cv::Mat weak = info.weakEdges(strip);

        // Canny at 20/60 feeds the strong map and at 10/30 the weak one, OR-ed in so both channels
        // and overlapping strips accumulate; the Sobel phase in radians, 0 to 2π, overwrites the
        // angle map, so where strips overlap the later strip's angles stand.
        auto process = [&](const cv::Mat& channel, cv::Mat angles) {
            cv::Mat smooth, edges, gx, gy, phase;
            cv::medianBlur(channel, smooth, 5);
            cv::Canny(smooth, edges, 20, 60, 3, false);
            cv::bitwise_or(strong, edges, strong);
            cv::Canny(smooth, edges, 10, 30, 3, false);
            cv::bitwise_or(weak, edges, weak);
            cv::Sobel(smooth, gx, CV_32F, 1, 0, 3, 1, 0);
            cv::Sobel(smooth, gy, CV_32F, 0, 1, 3, 1, 0);
            cv::phase(gx, gy, phase, false);
            phase.copyTo(angles);
        };
        process(ch[1], info.saturationAngles(strip));
        process(ch[2], info.valueAngles(strip));
    }
}

void filterEdges(const cv::Mat& strong, const cv::Mat& weak, const cv::Mat& satAngles, const cv::Mat& valAngles,
                 cv::Mat& strongOut, cv::Mat& weakOut, LineOrientation orientation) {
    strongOut = cv::Mat::zeros(strong.size(), CV_8U);
    weakOut = cv::Mat::zeros(strong.size(), CV_8U);
    const cv::Size size = strong.size();
    if (strong.type() != CV_8UC1 || weak.type() != CV_8UC1 || satAngles.type() != CV_32FC1 ||
        valAngles.type() != CV_32FC1 || weak.size() != size || satAngles.size() != size || valAngles.size() != size) {
        return; // maps that do not belong together give no edges
    }
    for (int y = 0; y < strong.rows; ++y) {
        const uchar* s = strong.ptr<uchar>(y);
        const uchar* w = weak.ptr<uchar>(y);
        const float* sa = satAngles.ptr<float>(y);
        const float* va = valAngles.ptr<float>(y);
        uchar* so = strongOut.ptr<uchar>(y);
        uchar* wo = weakOut.ptr<uchar>(y);
        for (int x = 0; x < strong.cols; ++x) {
            // A pixel is kept only if it is an edge in at least one map and either channel's angle
            // suits the side; each output keeps its own map's bit.
            if (s[x] != 255 && w[x] != 255) continue;
            const bool fits = fitsOrientation(sa[x], orientation) || fitsOrientation(va[x], orientation);
            if (!fits) continue;
            if (s[x] == 255) so[x] = 255;
            if (w[x] == 255) wo[x] = 255;
        }
    }
}

void findLines(const cv::Mat& edges, std::vector<LineSegment>& out) {
    // The vote threshold is a fifth of the longer side, e.g. 40 for a 40 x 201 strip; bins are 2
    // pixels and 1 degree, segments at least 30 long, gaps unlimited.
    const int threshold = std::max(edges.rows, edges.cols) / 5;
    if (edges.empty() || threshold <= 0) return;
    std::vector<cv::Vec4i> lines;
    cv::HoughLinesP(edges, lines, 2, 0.017453292519943295, threshold, 30, 2147483647);
    for (const cv::Vec4i& l : lines) {
        out.push_back(LineSegment(cv::Point_<float>(static_cast<float>(l[0]), static_cast<float>(l[1])),
                                  cv::Point_<float>(static_cast<float>(l[2]), static_cast<float>(l[3]))));
    }
}

void filterLineByAngle(std::vector<LineSegment>& lines, float target, float tolerance) {
    std::vector<LineSegment> kept;
    for (const LineSegment& s : lines) {
        // Angles equal to the target plus π also pass, so both directions of a line count.
        if (std::fabs(s.angle - target) <= tolerance ||
            std::fabs(static_cast<double>(s.angle) - CV_PI - target) <= tolerance) {
            kept.push_back(s);
        }
    }
    lines.swap(kept);
}

void filterLineByLength(std::vector<LineSegment>& lines, float minLength, float maxLength) {
    std::vector<LineSegment> kept;
    for (const LineSegment& s : lines) {
        // Both length limits are inclusive.
        if (minLength <= s.length && s.length <= maxLength) kept.push_back(s);
    }
    lines.swap(kept);
}

void filterLineByCoverPointsLoose(const cv::Mat& edges, std::vector<LineSegment>& lines, float threshold,
                                  std::vector<float>* ratios) {
    keepByRatio(edges, lines, threshold, ratios, true);
}

void filterLineByCoverPoints(const cv::Mat& edges, std::vector<LineSegment>& lines, float threshold,
                             std::vector<float>* ratios) {
    keepByRatio(edges, lines, threshold, ratios, false);
}

void getLineCands(const cv::Mat& strong, const cv::Mat& weak, LineOrientation orientation,
                  std::vector<LineSegment>& out) {
    out.clear();
    std::vector<LineSegment> lines;
    findLines(strong, lines);
    if (lines.empty()) return;
    // Keeps segment angles within 15 degrees of kVerticalAngle for orientation 0, or of 0
    // otherwise; each later step runs only on the survivors.
    filterLineByAngle(lines, orientation == 0 ? kVerticalAngle : 0.f, 0.2617994f);
    if (lines.empty()) return;
    // Integer division: a 40 x 201 strip needs segments at least 67 long.
    filterLineByLength(lines, static_cast<float>(std::max(strong.rows, strong.cols) / 3), FLT_MAX);
    if (lines.empty()) return;
    filterLineByCoverPointsLoose(weak, lines, 0.6f, nullptr);
    if (lines.empty()) return;
    std::vector<float> ratios;
    // Only this last filter records ratios, which rank the lines; the five best are returned.
    filterLineByCoverPoints(strong, lines, 0.3f, &ratios);
    if (lines.empty()) return;
    cv::Mat idx;
    cv::sortIdx(cv::Mat(ratios).reshape(1, 1), idx, cv::SORT_EVERY_ROW | cv::SORT_DESCENDING);
    const int keep = std::min(5, static_cast<int>(lines.size()));
    for (int k = 0; k < keep; ++k) out.push_back(lines[idx.at<int>(0, k)]);
}

std::vector<cv::Rect> getDetectRegions(const cv::Mat& frame, cv::Point_<int> tl, cv::Point_<int> br, float ratio) {
    // The same strips as the edge search, in the given frame's coordinates, with half-width ratio
    // times the region height.
    return stripsFor(tl.x, tl.y, br.x, br.y, frame.cols, frame.rows, ratio);
}

bool getBestLine(const cv::Mat&, LineSegment&) {
    return true;
}

} // namespace cardfront
