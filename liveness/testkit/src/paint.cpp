#include "liveness_testkit/paint.h"

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <tuple>
#include <vector>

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

// The texture over a region of the box (offset x0, y0 from its corner), row by row. Runs paint the
// same face frame after frame, and the waves cost more than the rest of a frame: the tables of the
// last few regions (of up to a million pixels) are kept.
using Table = std::shared_ptr<const std::vector<float>>;
Table TextureTable(uint32_t seed, int x0, int y0, int cols, int rows) {
    static std::mutex mutex;
    static std::map<std::tuple<uint32_t, int, int, int, int>, Table> tables;
    const auto key = std::make_tuple(seed, x0, y0, cols, rows);
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = tables.find(key);
        if (it != tables.end()) return it->second;
    }
    const Texture texture(seed);
    auto table = std::make_shared<std::vector<float>>(static_cast<size_t>(cols) * static_cast<size_t>(rows));
    float* at = table->data();
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) *at++ = texture.at(x0 + x, y0 + y);
    }
    if (table->size() <= (1u << 20)) {
        std::lock_guard<std::mutex> lock(mutex);
        if (tables.size() >= 8) tables.clear();
        tables[key] = table;
    }
    return table;
}

// Sets the green channel of a region; an empty one is refused as cv::Mat::forEach refuses it.
void Green(cv::Mat& frame, const cv::Rect& region, uint8_t level) {
    if (region.empty()) frame(region).forEach<cv::Vec3b>([](cv::Vec3b&, const int*) {});
    for (int y = region.y; y < region.y + region.height; ++y) {
        cv::Vec3b* row = frame.ptr<cv::Vec3b>(y);
        for (int x = region.x; x < region.x + region.width; ++x) row[x][1] = level;
    }
}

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
    const Table texture = spec.texture && !face.empty()
                              ? TextureTable(spec.seed, face.x - box.x, face.y - box.y, face.width, face.height)
                              : nullptr;
    for (int y = face.y; y < face.y + face.height; ++y) {
        cv::Vec3b* row = frame.ptr<cv::Vec3b>(y);
        const float* t = texture ? texture->data() + static_cast<size_t>(y - face.y) * face.width : nullptr;
        for (int x = face.x; x < face.x + face.width; ++x) {
            const float v = t != nullptr ? t[x - face.x] : 0.0f;
            row[x][0] = Clamp(spec.tint_b + v);
            row[x][2] = Clamp(spec.tint_r - v);
        }
    }
    Green(frame, eye1, Level(spec.eye1));
    Green(frame, eye2, Level(spec.eye2));
    Green(frame, mouth, Level(spec.mouth));
    return frame;
}

} // namespace livenesskit
