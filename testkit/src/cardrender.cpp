/*
 * Renders card images and camera-like scenes with OpenCV. renderCard paints a tinted background
 * and, per layout, blocks and random letter and digit strings from an RNG seeded by the options,
 * so a seed fixes the text; the ID front can instead take a pasted photo, ghost and text image.
 * renderScene warps such a card by the homography from its corners onto a blotchy background,
 * blends it by coverage, then applies light falloff, luminance noise and blur in that order. The
 * block helpers give fixed fractional rectangles that card_folder reuses to place model boxes.
 */
#include "cardrender.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace cardrender {

namespace {

// Near-black ink shared by every drawn string.
const cv::Scalar kInk(35, 30, 30);

// Draws text one glyph at a time with a fixed gap, so neighbouring glyphs stay apart.
void drawSpaced(cv::Mat& img, const std::string& text, cv::Point origin, double scale, int thickness, int gap) {
    int x = origin.x;
    for (char ch : text) {
        const std::string s(1, ch);
        int base = 0;
        const cv::Size sz = cv::getTextSize(s, cv::FONT_HERSHEY_SIMPLEX, scale, thickness, &base);
        // Spaces still advance the pen but draw nothing.
        if (ch != ' ')
            cv::putText(img, s, cv::Point(x, origin.y), cv::FONT_HERSHEY_SIMPLEX, scale, kInk, thickness, cv::LINE_AA);
        // Each glyph's own width plus gap: at gap 4 a 20-pixel glyph moves the pen 24 pixels.
        x += sz.width + gap;
    }
}

std::string digits(cv::RNG& rng, int n) {
    std::string s;
    // uniform's upper bound is exclusive, so offsets 0 to 7 give '2' to '9'.
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('2' + rng.uniform(0, 8))); // no '0'/'1': even widths
    return s;
}

std::string letters(cv::RNG& rng, int n) {
    static const char kSet[] = "ABDEHKMNPRSUXZ";
    std::string s;
    // sizeof counts the terminating null, so minus one leaves indexes 0 to 13 over the 14 letters.
    for (int i = 0; i < n; ++i) s.push_back(kSet[rng.uniform(0, static_cast<int>(sizeof(kSet) - 1))]);
    return s;
}

// Fits a photo into block, aspect kept and centred.
cv::Rect fitInto(cv::Rect block, cv::Size photo) {
    // An empty photo gives an empty Rect, which pastePhoto then ignores.
    if (photo.width <= 0 || photo.height <= 0) return cv::Rect();
    const double s =
        std::min(static_cast<double>(block.width) / photo.width, static_cast<double>(block.height) / photo.height);
    const int w = std::max(1, static_cast<int>(photo.width * s)), h = std::max(1, static_cast<int>(photo.height * s));
    return cv::Rect(block.x + (block.width - w) / 2, block.y + (block.height - h) / 2, w, h);
}

void pastePhoto(cv::Mat& card, const cv::Mat& photo, cv::Rect where) {
    // Nothing is pasted unless where lies wholly inside the card.
    if (photo.empty() || where.empty() || (where & cv::Rect(0, 0, card.cols, card.rows)) != where) return;
    cv::Mat fitted;
    cv::resize(photo, fitted, where.size(), 0, 0, cv::INTER_AREA);
    fitted.copyTo(card(where));
}

} // namespace

// Fractions of the card size, truncated: a 1000x600 card gives x 660, y 60, width 260, height 300.
cv::Rect photoBlock(cv::Size size) {
    return cv::Rect(static_cast<int>(0.66 * size.width), static_cast<int>(0.1 * size.height),
                    static_cast<int>(0.26 * size.width), static_cast<int>(0.5 * size.height));
}

cv::Rect photoPlacement(cv::Size cardSize, cv::Size photoSize) {
    return fitInto(photoBlock(cardSize), photoSize);
}

cv::Rect ghostBlock(cv::Size size) {
    return cv::Rect(static_cast<int>(0.3 * size.width), static_cast<int>(0.04 * size.height),
                    static_cast<int>(0.18 * size.width), static_cast<int>(0.28 * size.height));
}

cv::Rect ghostPlacement(cv::Size cardSize, cv::Size photoSize) {
    return fitInto(ghostBlock(cardSize), photoSize);
}

cv::Vec4i regionAround(const cv::Point2f corners[4], cv::Size frameSize, int margin) {
    float minX = corners[0].x, maxX = corners[0].x, minY = corners[0].y, maxY = corners[0].y;
    for (int i = 1; i < 4; ++i) {
        minX = std::min(minX, corners[i].x);
        maxX = std::max(maxX, corners[i].x);
        minY = std::min(minY, corners[i].y);
        maxY = std::max(maxY, corners[i].y);
    }
    auto clampTo = [](double v, int hi) {
        return static_cast<int>(std::max(0.0, std::min(v, static_cast<double>(hi))));
    };
    return cv::Vec4i(clampTo(std::floor(minX) - margin, frameSize.width - 1),
                     clampTo(std::floor(minY) - margin, frameSize.height - 1),
                     clampTo(std::ceil(maxX) + margin, frameSize.width - 1),
                     clampTo(std::ceil(maxY) + margin, frameSize.height - 1));
}

cv::Rect bankNumberBox(cv::Size size) {
    return cv::Rect(static_cast<int>(0.08 * size.width), static_cast<int>(0.48 * size.height),
                    static_cast<int>(0.84 * size.width), static_cast<int>(0.16 * size.height));
}

cv::Mat renderCard(const CardOptions& o) {
    cv::RNG rng(o.seed);
    const int W = o.size.width, H = o.size.height;
    cv::Mat card(o.size, CV_8UC3);
    // Pale background with a soft horizontal tint.
    for (int y = 0; y < H; ++y) {
        cv::Vec3b* row = card.ptr<cv::Vec3b>(y);
        for (int x = 0; x < W; ++x) {
            // t runs from 0 to 5 across the width, so the first channel fades by at most 5 levels.
            const int t = 6 * x / std::max(1, W);
            row[x] = o.layout == Layout::Bank ? cv::Vec3b(static_cast<uchar>(200 - t), 215, 225)
                                              : cv::Vec3b(static_cast<uchar>(232 - t), 238, 242);
        }
    }
    const double u = H / 600.0 * o.textScale; // text scale relative to a 600-row card
    // Without an explicit stroke, 3 pixels per 600 rows, rounded: 600 rows give 3, 300 rows give
    // 2.
    const int thick = o.stroke > 0 ? o.stroke : std::max(1, static_cast<int>(3 * H / 600.0 + 0.5));
    // At least 2; a 300-row card at textScale 1 has u 0.5, so 4u is 2.
    const int gap = std::max(2, static_cast<int>(4 * u));
    switch (o.layout) {
        case Layout::IdFront: {
            // Photo block with a face-like oval.
            const cv::Rect photo = photoBlock(o.size);
            cv::rectangle(card, photo, cv::Scalar(170, 165, 160), cv::FILLED);
            if (o.photo.empty()) {
                cv::ellipse(card, cv::Point(photo.x + photo.width / 2, photo.y + photo.height / 2 - 10 * u),
                            cv::Size(photo.width / 4, photo.height / 3), 0, 0, 360, cv::Scalar(120, 140, 175),
                            cv::FILLED, cv::LINE_AA);
            } else {
                pastePhoto(card, o.photo, photoPlacement(o.size, o.photo.size()));
            }
            if (!o.ghost.empty()) pastePhoto(card, o.ghost, ghostPlacement(o.size, o.ghost.size()));
            if (!o.text.empty()) {
                // printed ink: the darker of card and text image
                cv::Mat ink;
                cv::resize(o.text, ink, o.size, 0, 0, cv::INTER_AREA);
                card = cv::min(card, ink);
                // A text image replaces the random strings: the break skips them, so rng draws
                // nothing for this layout.
                break;
            }
            drawSpaced(card, letters(rng, 4), cv::Point(static_cast<int>(0.08 * W), static_cast<int>(0.17 * H)),
                       1.3 * u, thick, gap);
            drawSpaced(card, digits(rng, 4) + " " + digits(rng, 2) + " " + digits(rng, 2),
                       cv::Point(static_cast<int>(0.08 * W), static_cast<int>(0.38 * H)), 1.0 * u, thick, gap);
            drawSpaced(card, letters(rng, 12), cv::Point(static_cast<int>(0.08 * W), static_cast<int>(0.55 * H)),
                       1.1 * u, thick, gap);
            drawSpaced(card, digits(rng, 10), cv::Point(static_cast<int>(0.08 * W), static_cast<int>(0.65 * H)),
                       1.1 * u, thick, gap);
            if (!o.blankIdNumber) {
                drawSpaced(card, digits(rng, 18), cv::Point(static_cast<int>(0.38 * W), static_cast<int>(0.86 * H)),
                           1.1 * u, thick, gap);
            }
            break;
        }
        case Layout::IdBack: {
            // Emblem block at the top left.
            cv::circle(card, cv::Point(static_cast<int>(0.15 * W), static_cast<int>(0.22 * H)),
                       static_cast<int>(0.1 * H), cv::Scalar(60, 60, 190), cv::FILLED, cv::LINE_AA);
            drawSpaced(card, letters(rng, 10), cv::Point(static_cast<int>(0.32 * W), static_cast<int>(0.2 * H)),
                       1.6 * u, thick + 1, gap);
            drawSpaced(card, letters(rng, 14), cv::Point(static_cast<int>(0.2 * W), static_cast<int>(0.76 * H)),
                       1.1 * u, thick, gap);
            drawSpaced(card, digits(rng, 8) + "-" + digits(rng, 8),
                       cv::Point(static_cast<int>(0.2 * W), static_cast<int>(0.9 * H)), 1.1 * u, thick, gap);
            break;
        }
        case Layout::Bank: {
            cv::rectangle(card,
                          cv::Rect(static_cast<int>(0.08 * W), static_cast<int>(0.18 * H), static_cast<int>(0.14 * W),
                                   static_cast<int>(0.18 * H)),
                          cv::Scalar(90, 180, 210), cv::FILLED);
            drawSpaced(card, letters(rng, 8), cv::Point(static_cast<int>(0.4 * W), static_cast<int>(0.16 * H)), 1.0 * u,
                       thick, gap);
            const cv::Rect box = bankNumberBox(o.size);
            // The baseline sits 0.03H above the box's bottom and 0.02W in from its left, placing
            // the number in the rectangle bankNumberBox also gives the card-number model.
            drawSpaced(card, digits(rng, 4) + " " + digits(rng, 4) + " " + digits(rng, 4) + " " + digits(rng, 4),
                       cv::Point(box.x + static_cast<int>(0.02 * W), box.y + box.height - static_cast<int>(0.03 * H)),
                       1.55 * u, thick + 1, gap + 1);
            drawSpaced(card, digits(rng, 2) + "/" + digits(rng, 2),
                       cv::Point(static_cast<int>(0.45 * W), static_cast<int>(0.8 * H)), 1.0 * u, thick, gap);
            break;
        }
    }
    return card;
}

Scene renderScene(const SceneOptions& o) {
    Scene scene;
    // A separate generator derived from the card seed, so the background varies with the seed
    // without disturbing renderCard's own sequence.
    cv::RNG rng(o.card.seed * 7919 + 17);
    cv::Mat frame(o.frameSize, CV_8UC3);
    // Returns before corners, card and homography are set, so those stay at their defaults.
    if (o.plainGrey) {
        frame.setTo(cv::Scalar(128, 128, 128));
        scene.frame = frame;
        return scene;
    }
    // Busy background: soft blotches of muted colour, fine camera noise added at the end.
    const int cell = 48;
    // One random colour per 48-pixel cell, at least 1x1: a 640x480 frame gets 13x10 cells, each a
    // base of 50 to 99 plus per-channel jitter of -10 to 10, smoothed by the cubic resize.
    cv::Mat coarse(std::max(1, o.frameSize.height / cell), std::max(1, o.frameSize.width / cell), CV_8UC3);
    for (int y = 0; y < coarse.rows; ++y) {
        for (int x = 0; x < coarse.cols; ++x) {
            const int base = rng.uniform(50, 100);
            coarse.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(base + rng.uniform(-10, 11)),
                                                   static_cast<uchar>(base + rng.uniform(-10, 11)),
                                                   static_cast<uchar>(base + rng.uniform(-10, 11)));
        }
    }
    cv::resize(coarse, frame, o.frameSize, 0, 0, cv::INTER_CUBIC);
    for (int i = 0; i < 4; ++i) scene.corners[i] = o.corners[i];
    if (o.withCard) {
        scene.card = renderCard(o.card);
        if (o.cardBlurSigma > 0) scene.card = blurred(scene.card, o.cardBlurSigma);
        const float w = static_cast<float>(scene.card.cols - 1), h = static_cast<float>(scene.card.rows - 1);
        // Source corners run top-left, top-right, bottom-left, bottom-right, so o.corners must
        // list the frame points in that same order.
        const cv::Point2f src[4] = {{0.f, 0.f}, {w, 0.f}, {0.f, h}, {w, h}};
        scene.homography = cv::getPerspectiveTransform(src, o.corners);
        cv::Mat warped, mask;
        cv::warpPerspective(scene.card, warped, scene.homography, o.frameSize, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        cv::Mat ones(scene.card.size(), CV_8U, cv::Scalar(255));
        // Warping an all-255 image with the same transform gives per-pixel coverage, partial along
        // the card's edges.
        cv::warpPerspective(ones, mask, scene.homography, o.frameSize, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        // Blend by the warped coverage so the card's rim is anti-aliased.
        for (int y = 0; y < frame.rows; ++y) {
            cv::Vec3b* f = frame.ptr<cv::Vec3b>(y);
            const cv::Vec3b* c = warped.ptr<cv::Vec3b>(y);
            const uchar* m = mask.ptr<uchar>(y);
            for (int x = 0; x < frame.cols; ++x) {
                if (m[x] == 0) continue;
                for (int k = 0; k < 3; ++k)
                    f[x][k] = static_cast<uchar>((c[x][k] * m[x] + f[x][k] * (255 - m[x])) / 255);
            }
        }
    }
    if (o.lightFalloff > 0) {
        // Light falling off away from the lamp at the top-left corner.
        const double span = std::max(1, frame.cols + frame.rows - 2);
        for (int y = 0; y < frame.rows; ++y) {
            cv::Vec3b* f = frame.ptr<cv::Vec3b>(y);
            for (int x = 0; x < frame.cols; ++x) {
                const double gain = 1.0 - o.lightFalloff * (x + y) / span;
                for (int k = 0; k < 3; ++k) f[x][k] = cv::saturate_cast<uchar>(f[x][k] * gain);
            }
        }
    }
    if (o.noiseSigma > 0) {
        // Luminance noise, as a camera's processing leaves it (little colour noise).
        cv::Mat noise(o.frameSize, CV_16SC1);
        rng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(o.noiseSigma));
        cv::Mat noise3;
        cv::merge(std::vector<cv::Mat>{noise, noise, noise}, noise3);
        cv::Mat f16;
        frame.convertTo(f16, CV_16SC3);
        f16 += noise3;
        f16.convertTo(frame, CV_8UC3);
    }
    // Blur comes last, so it softens the noise too.
    if (o.blurSigma > 0) frame = blurred(frame, o.blurSigma);
    scene.frame = frame;
    return scene;
}

cv::Mat blurred(const cv::Mat& image, double sigma) {
    cv::Mat out;
    // A zero kernel size lets OpenCV derive it from sigma.
    cv::GaussianBlur(image, out, cv::Size(0, 0), sigma);
    return out;
}

} // namespace cardrender
