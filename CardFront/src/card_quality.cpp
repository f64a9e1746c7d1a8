/*
 * Scores how sharp and how evenly lit card crops are. For sharpness, prepare turns the image to
 * gray float, blurs a copy and takes the gradient of both. BlockStats turns those gradients into
 * integral images, so any block's gradient variance, and the share of its gradient that the blur
 * removed, costs four lookups. The ID-card and bank-card scorers walk overlapping blocks and
 * average that share over the blocks with enough texture. For lighting, TransRGB2XYZ feeds
 * CheckLightCondition, which histograms a per-pixel excess of Y and rejects histograms with
 * several peaks, a heavy upper tail or a broad top. The card wrappers cut fixed fractional regions
 * with cardRegion and return -1 on empty input or on any OpenCV exception.
 */
#include "cardfront/card_quality.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "card_region.h"

namespace cardfront {

namespace {

// The score of a region with no usable block: 1 / (1 + e^0.2).
float noBlockScore() {
    // Equals the closing formula of GetIdCardRegionClarity with mw = 0, about 0.450, the lowest
    // value that formula can give because mw is never negative.
    return static_cast<float>(1.0 / (1.0 + std::exp(-2.0 * (0.0 - 0.1))));
}

// Gray float image and its gradient images before and after the blur.
// False for an image without data or with an unusable channel count.
bool prepare(const cv::Mat& img, cv::Mat& gf, cv::Mat& gb) {
    if (img.empty() || img.data == nullptr) return false;
    cv::Mat gray;
    if (img.channels() == 1) {
        gray = img;
    } else if (img.channels() == 3) {
        cv::cvtColor(img, gray, cv::COLOR_BGR2GRAY);
    } else {
        return false;
    }
    cv::Mat f, b;
    // The values keep their 0..255 range; the float type lets the blurred copy hold fractional
    // values before both images go through the same gradient.
    gray.convertTo(f, CV_32F, 1.0, 0.0);
    // The blur takes more gradient out of fine detail than out of areas that are already smooth,
    // and ratio measures exactly that difference.
    cv::GaussianBlur(f, b, cv::Size(9, 9), 2.449489742783178, 0, cv::BORDER_REFLECT_101);
    gf = igetGradient(f);
    gb = igetGradient(b);
    return true;
}

// Block sums over the gradient images through integral images (exact for 8-bit data).
class BlockStats {
public:
    BlockStats(const cv::Mat& gf, const cv::Mat& gb) {
        // Because lost is clipped at 0 wherever the blurred gradient is larger, it never exceeds
        // gf, so ratio stays between 0 and 1.
        cv::Mat lost;
        cv::subtract(gf, gb, lost); // saturates at 0
        // Each integral image is one row and one column larger than the gradient, and entry (y, x)
        // holds the sum over all pixels above and to the left of it, which box relies on.
        cv::integral(gf, sum_, sqsum_, CV_64F, CV_64F);
        cv::integral(lost, lostSum_, CV_64F);
    }

    // Population variance of the gradient over the block.
    double variance(const cv::Rect& r) const {
        // Callers pass only blocks that lie fully inside the image; a 32 by 32 block gives n =
        // 1024.
        const double n = static_cast<double>(r.area());
        const double mean = box(sum_, r) / n;
        const double v = box(sqsum_, r) / n - mean * mean;
        // Rounding in E[g²] - mean² can go slightly below zero, so the result is clamped to 0.
        return v > 0.0 ? v : 0.0;
    }

    // Share of the block's gradient that the blur removed.
    float ratio(const cv::Rect& r) const {
        const double total = box(sum_, r);
        // A flat block has no gradient, and returning 0 avoids a division by zero.
        if (total <= 0.0) return 0.f;
        return static_cast<float>(box(lostSum_, r) / total);
    }

private:
    // Gives the sum over r as bottom-right minus top-right minus bottom-left plus top-left of the
    // integral image; a block 32 wide at x = 8 reads columns 8 and 40.
    static double box(const cv::Mat& ii, const cv::Rect& r) {
        return ii.at<double>(r.y + r.height, r.x + r.width) - ii.at<double>(r.y, r.x + r.width) -
               ii.at<double>(r.y + r.height, r.x) + ii.at<double>(r.y, r.x);
    }

    cv::Mat sum_, sqsum_, lostSum_;
};

} // namespace

// Sobel with aperture 1 is the plain central difference [-1 0 1]; both absolute derivatives are
// saturated to 0..255 and then averaged, so |dx| = 40 and |dy| = 10 give 25.
cv::Mat igetGradient(const cv::Mat& img) {
    CV_Assert(img.channels() == 1);
    cv::Mat gx, gy, ax, ay, out;
    cv::Sobel(img, gx, CV_16S, 1, 0, 1, 1, 0, cv::BORDER_REFLECT_101);
    cv::Sobel(img, gy, CV_16S, 0, 1, 1, 1, 0, cv::BORDER_REFLECT_101);
    cv::convertScaleAbs(gx, ax, 1);
    cv::convertScaleAbs(gy, ay, 1);
    cv::addWeighted(ax, 0.5, ay, 0.5, 0, out, CV_8U);
    return out;
}

// Returns a logistic score of how much gradient the blur removes from the most textured 32 by 32
// blocks, or -1 on unusable input.
float GetIdCardRegionClarity(const cv::Mat& region) {
    try {
        cv::Mat gf, gb;
        if (!prepare(region, gf, gb)) return -1.f;
        const BlockStats stats(gf, gb);

        struct Block {
            cv::Rect rect;
            double var;
        };
        std::vector<Block> blocks;
        const int R = gf.rows, C = gf.cols;
        double varSum = 0.0;
        // The bound y < R - 31 keeps y + 32 within the rows, and the stride of 8 makes
        // neighbouring blocks overlap by 24 pixels; a region 350 wide and 595 high yields 71 block
        // rows by 40 block columns, 2840 blocks.
        for (int y = 0; y < R - 31; y += 8) {
            for (int x = 0; x < C - 31; x += 8) {
                const cv::Rect r(x, y, 32, 32);
                const double v = stats.variance(r);
                blocks.push_back({r, v});
                varSum += v;
            }
        }
        if (blocks.empty()) return noBlockScore();
        // The threshold is the mean block variance, capped at 10, so in a highly textured region
        // every block with a variance above 10 still qualifies.
        const double T = std::min(varSum / static_cast<double>(blocks.size()), 10.0);
        // Sorted by descending variance, and stable so equal variances keep their scan order; the
        // blocks above T are then exactly the first m.
        std::stable_sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) { return a.var > b.var; });
        size_t m = 0;
        for (const Block& b : blocks) {
            if (b.var > T) ++m;
        }
        // The weakest qualifying block is left out; one qualifying block leaves none.
        if (m < 2) return noBlockScore();
        // Only the first m - 1 blocks of the sorted list are kept.
        const size_t K = m - 1;
        std::vector<double> ratios;
        ratios.reserve(K);
        double sum = 0.0;
        for (size_t i = 0; i < K; ++i) {
            const double r = stats.ratio(blocks[i].rect);
            ratios.push_back(r);
            sum += r;
        }
        const double mean = sum / static_cast<double>(K);
        // Population variance of the ratios across the kept blocks.
        double var = 0.0;
        for (double r : ratios) var += (r - mean) * (r - mean);
        var /= static_cast<double>(K);
        // The weight penalises uneven ratios: a variance of 0.02 gives exp(-0.1) ≈ 0.905, and from
        // about 0.03 upward the floor of 0.8 applies.
        const float e = std::exp(static_cast<float>(-250.0 * var * var));
        const float w = std::max(e, 0.8f);
        const float mw = static_cast<float>(mean) * w;
        // A logistic curve centred at 0.1 with slope 2; mw = 0.5 gives 1 / (1 + e^-0.8) ≈ 0.690,
        // and since mw is at most 1 the score stays between about 0.450 and 0.858.
        return static_cast<float>(1.0 / (1.0 + std::exp(-2.0 * (static_cast<double>(mw) - 0.1))));
    } catch (const cv::Exception&) {
        return -1.f;
    }
}

// Averages the share of gradient lost to the blur over 16 by 16 blocks whose variance exceeds 10,
// counting only block rows that contain at least 10 such blocks, then adds 0.2; returns -1 on
// unusable input.
float GetBankCardClarity(const cv::Mat& img) {
    try {
        cv::Mat gf, gb;
        if (!prepare(img, gf, gb)) return -1.f;
        const BlockStats stats(gf, gb);
        const int R = gf.rows, C = gf.cols;
        float weighted = 0.f;
        float counted = 0.f;
        for (int y = 0; y < R - 15; y += 8) {
            float rowSum = 0.f;
            int count = 0;
            for (int x = 0; x < C - 15; x += 8) {
                const cv::Rect r(x, y, 16, 16);
                if (stats.variance(r) > 10.0) {
                    rowSum += stats.ratio(r);
                    ++count;
                }
            }
            // A row with fewer than 10 textured blocks is dropped whole.
            if (count >= 10) {
                const float mean = rowSum / static_cast<float>(count);
                // Multiplying the mean by count gives back rowSum, so the result is the plain mean
                // over all blocks in qualifying rows, not a mean of row means.
                weighted += mean * static_cast<float>(count);
                counted += static_cast<float>(count);
            }
        }
        // With no qualifying row the score is 0, below the 0.2 minimum that any counted row gives.
        if (counted <= 0.f) return 0.f;
        return static_cast<float>(0.2 + static_cast<double>(weighted / counted));
    } catch (const cv::Exception&) {
        return -1.f;
    }
}

// Crops the card at x 0.2, y 0.12, width 0.5 and height 0.85 of its size; on a 930 by 600 card
// that is 465 by 510 pixels at 186, 72.
float GetIdCardFrontClarity(const cv::Mat& card) {
    try {
        if (card.empty()) return -1.f;
        const cv::Rect r = cardRegion(card, 0.2, 0.12, 0.5, 0.85);
        if (r.empty()) return -1.f;
        cv::Mat region = card(r).clone();
        cv::Mat resized;
        // cv::Size takes the width first, so the region becomes 350 wide and 595 high, which gives
        // the ID scorer the same block grid whatever the card's resolution.
        cv::resize(region, resized, cv::Size(350, 595), 0, 0, cv::INTER_LINEAR);
        return GetIdCardRegionClarity(resized);
    } catch (const cv::Exception&) {
        return -1.f;
    }
}

// Uses the region at x 0.18, y 0.6, width 0.68 and height 0.33 without resizing; on a 930 by 600
// card that is 632 by 198 pixels at 167, 360, so the number of blocks follows the card's size.
float GetIdCardBackClarity(const cv::Mat& card) {
    try {
        if (card.empty()) return -1.f;
        const cv::Rect r = cardRegion(card, 0.18, 0.6, 0.68, 0.33);
        if (r.empty()) return -1.f;
        return GetIdCardRegionClarity(card(r).clone());
    } catch (const cv::Exception&) {
        return -1.f;
    }
}

// Converts an 8-bit BGR image pixel by pixel into three 8-bit channels holding X, Y and Z from the
// fixed matrix below; any other input type leaves dst empty.
void TransRGB2XYZ(cv::Mat& src, cv::Mat& dst) {
    if (src.empty() || src.type() != CV_8UC3) {
        dst.release(); // only 8-bit BGR images are converted
        return;
    }
    cv::Mat out(src.rows, src.cols, CV_8UC3);
    // Piecewise linearisation of a channel in 0..1: a straight division at or below 0.04045, and a
    // 2.4 power curve above it.
    auto linear = [](float v) { return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f); };
    auto toByte = [](float v) {
        // Rounds to the nearest integer and clamps to 0..255 before the narrowing cast.
        const float s = std::nearbyint(v * 255.f);
        return static_cast<uchar>(std::min(255.f, std::max(0.f, s)));
    };
    for (int y = 0; y < src.rows; ++y) {
        const cv::Vec3b* in = src.ptr<cv::Vec3b>(y);
        cv::Vec3b* o = out.ptr<cv::Vec3b>(y);
        for (int x = 0; x < src.cols; ++x) {
            float b = in[x][0] / 255.f, g = in[x][1] / 255.f, r = in[x][2] / 255.f;
            const float mn = std::min(r, std::min(g, b));
            const float mx = std::max(r, std::max(g, b));
            if (mx <= 0.f) {
                o[x] = cv::Vec3b(0, 0, 0);
                continue;
            }
            // Each channel is scaled by min/max before linearising, so a pixel with any zero
            // channel maps to black, while a grey pixel, with all channels equal, is left
            // unscaled.
            const float f = mn / mx;
            r = linear(r * f);
            g = linear(g * f);
            b = linear(b * f);
            const float X = 0.43605202f * r + 0.3850816f * g + 0.14308742f * b;
            const float Y = 0.22249159f * r + 0.71688604f * g + 0.060621485f * b;
            const float Z = 0.013929122f * r + 0.097097f * g + 0.7141855f * b;
            o[x] = cv::Vec3b(toByte(X), toByte(Y), toByte(Z));
        }
    }
    dst = out;
}

// Appends the indices of strict local maxima of h without clearing out; an endpoint counts when it
// exceeds its single neighbour, plateaus never count, and fewer than two values add nothing. For
// example, {1, 3, 3, 2} adds nothing, and {2, 1, 3} adds 0 and 2.
void FindExtremePoint(const std::vector<float>& h, std::vector<int>& out) {
    const size_t n = h.size();
    if (n < 2) return;
    if (h[0] > h[1]) out.push_back(0);
    for (size_t i = 1; i + 1 < n; ++i) {
        if (h[i - 1] < h[i] && h[i] > h[i + 1]) out.push_back(static_cast<int>(i));
    }
    if (h[n - 2] < h[n - 1]) out.push_back(static_cast<int>(n - 1));
}

// Returns 0 when the lighting passes, and -1 when it fails, when the input is not 8-bit
// three-channel, or when OpenCV throws.
int CheckLightCondition(cv::Mat& img) {
    try {
        if (img.channels() != 3 || img.data == nullptr || img.empty() || img.depth() != CV_8U) return -1;
        cv::Mat xyz;
        TransRGB2XYZ(img, xyz);
        cv::Mat D(img.rows, img.cols, CV_8U);
        int bright = 0;
        for (int y = 0; y < xyz.rows; ++y) {
            const cv::Vec3b* p = xyz.ptr<cv::Vec3b>(y);
            uchar* d = D.ptr<uchar>(y);
            for (int x = 0; x < xyz.cols; ++x) {
                const int X = p[x][0], Y = p[x][1], Z = p[x][2];
                const int sum = X + Y + Z;
                int c = 0;
                // c is Y's share of X + Y + Z scaled to 255, and D keeps how far Y exceeds it; X =
                // Y = Z = 150 gives c = 85 and D = 65.
                if (sum > 0) c = static_cast<int>(std::rint(255.0 * Y / sum));
                c = std::min(255, std::max(0, c));
                d[x] = static_cast<uchar>(std::max(0, Y - c));
                if (d[x] > 120) ++bright;
            }
        }
        // Fewer than 10 pixels with D above 120 passes at once.
        if (bright < 10) return 0;

        // A value d lands in bin d * 16 / 255; d = 120 falls in bin 7 (1920 / 255).
        std::vector<float> bins(16, 0.f);
        for (int y = 0; y < D.rows; ++y) {
            const uchar* d = D.ptr<uchar>(y);
            for (int x = 0; x < D.cols; ++x) {
                // 16 uniform bins over [0, 255); 255 itself is not counted.
                if (d[x] > 10 && d[x] < 255) bins[static_cast<int>(d[x] * 16 / 255)] += 1.f;
            }
        }
        // p becomes the first index of the largest bin, and h is then scaled so that this bin sits
        // just under 1.
        float largest = 0.f;
        int p = 0;
        for (int i = 0; i < 16; ++i) {
            if (bins[i] > largest) {
                largest = bins[i];
                p = i;
            }
        }
        std::vector<float> h(16);
        for (int i = 0; i < 16; ++i) h[i] = bins[i] / (largest + 0.00001f);
        std::vector<int> maxima;
        FindExtremePoint(h, maxima);
        // No peak occurs when every bin is 0, for example when all bright pixels are exactly 255;
        // that case passes.
        if (maxima.empty()) return 0;
        // Two or more peaks fail.
        if (maxima.size() >= 2) return -1;
        std::vector<float> S(17, 0.f);
        for (int k = 1; k <= 16; ++k) S[k] = S[k - 1] + h[k - 1];
        // S is a prefix sum; the check compares the mass from bin p upward with the mass up to and
        // including p, both counting bin p, and fails when the upper part is larger.
        if (S[p + 1] > 0.f && (S[16] - S[p]) / S[p + 1] > 1.f) return -1;
        int high = 0;
        for (float v : h) {
            if (v > 0.9f) ++high;
        }
        // Three or more bins above 90% of the largest form a broad top and fail.
        return high >= 3 ? -1 : 0;
    } catch (const cv::Exception&) {
        return -1;
    }
}

// Both the region at x 0.15, y 0.08 (0.55 by 0.72) and the strip at x 0.08, y 0.75 (0.87 by 0.2)
// must pass, and the first failure ends the check.
int CheckIdCardFrontLight(const cv::Mat& card) {
    if (card.empty()) return -1;
    cv::Rect r = cardRegion(card, 0.15, 0.08, 0.55, 0.72);
    if (r.empty()) return -1;
    cv::Mat part = card(r).clone();
    if (CheckLightCondition(part) != 0) return -1;
    r = cardRegion(card, 0.08, 0.75, 0.87, 0.2);
    if (r.empty()) return -1;
    part = card(r).clone();
    return CheckLightCondition(part) != 0 ? -1 : 0;
}

// Checks a single strip at x 0.15, y 0.7, sized 0.7 by 0.25.
int CheckIdCardBackLight(const cv::Mat& card) {
    if (card.empty()) return -1;
    const cv::Rect r = cardRegion(card, 0.15, 0.7, 0.7, 0.25);
    if (r.empty()) return -1;
    cv::Mat part = card(r).clone();
    return CheckLightCondition(part) != 0 ? -1 : 0;
}

// Draws h as a black polyline on a white image 256 rows high, with 16 columns per entry and row
// 256 - 255 v, so v = 1 lands on row 1 and v = 0 on row 256, just below the image.
cv::Mat drawHist(const std::vector<float>& h) {
    const int n = static_cast<int>(h.size());
    if (n == 0) return cv::Mat();
    cv::Mat img(256, 16 * n, CV_8UC1, cv::Scalar(255));
    // Values far outside [0, 1] only move the curve off the image.
    auto level = [](float v) {
        const float s = 255.f * v;
        // Clamping 255 v to ±100000 keeps the int cast in range, and a NaN fails this comparison
        // and takes this branch.
        if (!(s > -100000.f)) return 100256;
        if (s > 100000.f) return -99744;
        return 256 - static_cast<int>(s);
    };
    for (int i = 0; i + 1 < n; ++i) {
        const cv::Point p1(16 * (i + 1), level(h[i + 1]));
        const cv::Point p0(16 * i, level(h[i]));
        cv::line(img, p1, p0, cv::Scalar(0), 2, cv::LINE_8);
    }
    return img;
}

} // namespace cardfront
