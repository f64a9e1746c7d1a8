// Sizes of the proposal stage's image pyramid.
#pragma once

#include <functional>
#include <vector>

#include <opencv2/core.hpp>

namespace mtcnn {

struct PyramidLevel {
    cv::Size size; // width, height of the level
    float scale;   // level size over input size
};

// Levels scanned for an image of rows x cols: the first is cellsize / min_face_size of the
// image, each next one factor times the previous (sides rounded half to even), while the
// smaller side is at least cellsize. The pyramid ends when the next level would not be smaller.
std::vector<PyramidLevel> ComputePyramid(int rows, int cols, int min_face_size, int cellsize, float factor);

// Largest side of the first level over the input's side (a minimum face a quarter of the cell).
constexpr int kMaxPyramidUpscale = 4;
// Most pixels of the first level or of one start region of the proposal stage.
constexpr long long kMaxPyramidPixels = 1LL << 26;

// False when an image of rows x cols would start a pyramid (or a proposal region of twice the
// cell size) larger than the bounds above: such a detection is refused before anything is sized.
bool PyramidFits(int rows, int cols, int min_face_size, int cellsize);

// Resizes images level by level (each level from the previous one, bilinear) and calls visit with
// the level's index and images; stops at the first non-zero result of visit and returns it.
int ForEachPyramidLevel(const std::vector<cv::Mat>& images, const std::vector<PyramidLevel>& levels,
                        const std::function<int(size_t, const std::vector<cv::Mat>&)>& visit);

} // namespace mtcnn
