/*
 * Plans and walks the proposal stage's image pyramid. ComputePyramid lists each level's size and
 * scale, and PyramidFits rejects inputs whose first level or start region would exceed the pixel
 * bound. ForEachPyramidLevel builds each level by resizing the previous one and hands it to a
 * callback. Scales are multiplied step by step, while the sides are rounded again at each step.
 */
#include "pyramid.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "face_box.h"

namespace mtcnn {

std::vector<PyramidLevel> ComputePyramid(int rows, int cols, int min_face_size, int cellsize, float factor) {
    std::vector<PyramidLevel> levels;
    if (rows < 1 || cols < 1 || min_face_size < 1 || cellsize < 1) return levels;
    // For cellsize 12, minimum face 30 and a 300x400 image, the scale is 0.4. With factor 0.709
    // the levels are 160x120, then 113x85, then 80x60, and so on.
    float scale = static_cast<float>(cellsize) / static_cast<float>(min_face_size);
    int h = RoundToInt(static_cast<double>(scale) * rows);
    int w = RoundToInt(static_cast<double>(scale) * cols);
    while (std::min(h, w) >= cellsize) {
        levels.push_back({cv::Size(w, h), scale});
        int nh = RoundToInt(static_cast<double>(factor) * h);
        int nw = RoundToInt(static_cast<double>(factor) * w);
        // The loop stops once rounding no longer shrinks the level (factor at least 1, or tiny
        // sides), so it always ends.
        if (static_cast<long long>(nh) * nw >= static_cast<long long>(h) * w) break;
        h = nh;
        w = nw;
        scale *= factor;
    }
    return levels;
}

bool PyramidFits(int rows, int cols, int min_face_size, int cellsize) {
    if (rows < 1 || cols < 1 || min_face_size < 1 || cellsize < 1) return false;
    // A cellsize above 4 times the minimum face is refused.
    if (static_cast<long long>(cellsize) > static_cast<long long>(kMaxPyramidUpscale) * min_face_size) return false;
    const long long start = 2LL * cellsize;
    // The start region of twice the cellsize must fit the bound on its own.
    if (start * start > kMaxPyramidPixels) return false;
    const double scale = static_cast<double>(cellsize) / min_face_size;
    return scale * rows * scale * cols <= static_cast<double>(kMaxPyramidPixels);
}

int ForEachPyramidLevel(const std::vector<cv::Mat>& images, const std::vector<PyramidLevel>& levels,
                        const std::function<int(size_t, const std::vector<cv::Mat>&)>& visit) {
    // current holds the previous level; level 0 is resized from the inputs themselves.
    std::vector<cv::Mat> current(images.size());
    for (size_t l = 0; l < levels.size(); ++l) {
        const std::vector<cv::Mat>& source = l == 0 ? images : current;
        std::vector<cv::Mat> next(images.size());
        for (size_t i = 0; i < images.size(); ++i) {
            cv::resize(source[i], next[i], levels[l].size, 0, 0, cv::INTER_LINEAR);
        }
        current.swap(next);
        int r = visit(l, current);
        if (r != 0) return r;
    }
    return 0;
}

} // namespace mtcnn
