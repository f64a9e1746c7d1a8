#include "pyramid.h"

#include <algorithm>

#include "face_box.h"

std::vector<PyramidLevel> ComputePyramid(int rows, int cols, int min_face_size, int cellsize, float factor) {
    std::vector<PyramidLevel> levels;
    if (rows < 1 || cols < 1 || min_face_size < 1 || cellsize < 1) return levels;
    float scale = static_cast<float>(cellsize) / static_cast<float>(min_face_size);
    int h = RoundToInt(static_cast<double>(scale) * rows);
    int w = RoundToInt(static_cast<double>(scale) * cols);
    while (std::min(h, w) >= cellsize) {
        levels.push_back({cv::Size(w, h), scale});
        int nh = RoundToInt(static_cast<double>(factor) * h);
        int nw = RoundToInt(static_cast<double>(factor) * w);
        if (static_cast<long long>(nh) * nw >= static_cast<long long>(h) * w) break;
        h = nh;
        w = nw;
        scale *= factor;
    }
    return levels;
}

bool PyramidFits(int rows, int cols, int min_face_size, int cellsize) {
    if (rows < 1 || cols < 1 || min_face_size < 1 || cellsize < 1) return false;
    if (static_cast<long long>(cellsize) > static_cast<long long>(kMaxPyramidUpscale) * min_face_size) return false;
    const long long start = 2LL * cellsize;
    if (start * start > kMaxPyramidPixels) return false;
    const double scale = static_cast<double>(cellsize) / min_face_size;
    return scale * rows * scale * cols <= static_cast<double>(kMaxPyramidPixels);
}
