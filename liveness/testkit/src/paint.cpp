#include "liveness_testkit/paint.h"

#include <cmath>
#include <random>

#include <opencv2/imgproc.hpp>

namespace livenesskit {

namespace {

uint8_t Level(float level) {
    const float v = std::round(level * 255.0f);
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

uint8_t Clamp(float v) {
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : std::lround(v)));
}

// Smooth texture: a few seeded plane waves, amplitude up to 20.
struct Texture {
    explicit Texture(uint32_t seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> freq(0.08f, 0.25f), phase(0.0f, 6.2831853f);
        for (auto& w : waves) {
            w[0] = freq(rng);
            w[1] = freq(rng);
            w[2] = phase(rng);
        }
    }
    float at(int x, int y) const {
        float v = 0.0f;
        for (const auto& w : waves) v += std::sin(w[0] * x + w[1] * y + w[2]);
        return 5.0f * v; // four waves of 5: within +-20
    }
    float waves[4][3];
};

} // namespace

cv::Rect ShiftedBox(const FaceSpec& spec) {
    return spec.box + cv::Point(spec.frame * spec.shift_x, spec.frame * spec.shift_y);
}

cv::Mat Uniform(int width, int height, const cv::Scalar& bgr) {
    return cv::Mat(height, width, CV_8UC3, bgr);
}

cv::Mat Paint(const FaceSpec& spec) {
    cv::Mat frame = Uniform(spec.width, spec.height, spec.background);
    const cv::Rect box = ShiftedBox(spec);
    const cv::Rect image(0, 0, spec.width, spec.height);
    const int half_w = box.width / 2, half_h = box.height / 2;
    const cv::Rect eye1 = cv::Rect(box.x, box.y, half_w, half_h) & image;
    const cv::Rect eye2 = cv::Rect(box.x + half_w, box.y, box.width - half_w + 1, half_h) & image;
    const cv::Rect mouth = cv::Rect(box.x, box.y + half_h, box.width + 1, box.height - half_h + 1) & image;
    const cv::Rect face = cv::Rect(box.x, box.y, box.width + 1, box.height + 1) & image;
    Texture texture(spec.seed);
    for (int y = face.y; y < face.y + face.height; ++y) {
        cv::Vec3b* row = frame.ptr<cv::Vec3b>(y);
        for (int x = face.x; x < face.x + face.width; ++x) {
            const float t = spec.texture ? texture.at(x - box.x, y - box.y) : 0.0f;
            row[x][0] = Clamp(spec.tint_b + t);
            row[x][2] = Clamp(spec.tint_r - t);
        }
    }
    frame(eye1).forEach<cv::Vec3b>([&](cv::Vec3b& p, const int*) { p[1] = Level(spec.eye1); });
    frame(eye2).forEach<cv::Vec3b>([&](cv::Vec3b& p, const int*) { p[1] = Level(spec.eye2); });
    frame(mouth).forEach<cv::Vec3b>([&](cv::Vec3b& p, const int*) { p[1] = Level(spec.mouth); });
    return frame;
}

} // namespace livenesskit
