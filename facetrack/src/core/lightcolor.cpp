// Light stage: the screen colour palette and the best aligned face of each colour on disk.
#include <climits>
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "common/utils.h"
#include "facetrack/FaceDetTrack_Impl.h"
#include "facetrack_internal.h"

namespace qmFaceDetTrack {

namespace {

// One named colour and its exact RGB triple.
struct PaletteColor {
    const char* name;
    int r, g, b;
};

// In the order of the tests.
const PaletteColor kPalette[] = {
    {"white", 255, 255, 255}, {"red", 239, 11, 10},         {"yellow", 234, 254, 52},    {"blue", 58, 41, 227},
    {"green", 40, 86, 7},     {"light_green", 53, 223, 23}, {"light_blue", 1, 252, 230}, {"purple", 195, 2, 222},
};

} // namespace

// Needs an exact match on all three values; the first match wins. Any other triple gives "others".
std::string FaceDetTrack_Impl::get_light_color(int r, int g, int b) {
    for (const PaletteColor& c : kPalette) {
        if (c.r == r && c.g == g && c.b == b) return c.name;
    }
    return "others";
}

// Scans the whole palette and keeps the last match. An unknown name gives -1, -1, -1.
std::vector<int> FaceDetTrack_Impl::get_rgb_from_color(const std::string& color) {
    std::vector<int> rgb = {-1, -1, -1};
    for (const PaletteColor& c : kPalette) {
        if (color == c.name) rgb = {c.r, c.g, c.b};
    }
    return rgb;
}

// One JPEG is written per colour held in light_best_images. Each failed write adds to
// lost_log_writes, but the result is 0 except when the directory path is longer than PATH_MAX.
int FaceDetTrack_Impl::SaveBestLightImage() {
    if (stamp_log_dir.size() > PATH_MAX) return QM_FACE_EMPTY_INPUT;
    std::ofstream light_info;
    if (openlog_) OpenLog(light_info, stamp_log_dir + "/Light_info.txt", false);
    char number[16];
    // Pads to four digits: a reset_count of 7 gives "No0007". 16 bytes hold any int.
    std::snprintf(number, sizeof(number), "%04d", reset_count);
    for (const auto& entry : light_best_images) {
        const std::string path = stamp_log_dir + "/No" + number + "_Light_" + entry.first + ".jpg";
        if (openlog_ && light_info.is_open()) {
            light_info << "FaceDetTrack_Impl::SaveBestLightImage() Get Light color saved: " << path << std::endl;
        }
        if (save_image_) {
            try {
                if (!cv::imwrite(path, entry.second)) ++lost_log_writes;
            } catch (const std::exception&) {
                // an image the writer refuses is left out
            }
        }
    }
    if (openlog_) {
        light_info.close();
        // Closing flushes the file; a failure there is counted as a lost write.
        if (light_info.fail()) ++lost_log_writes;
    }
    return 0;
}

// A zero-sized input is refused here, before the utility is called.
int FaceDetTrack_Impl::labelImage(const cv::Mat& in, cv::Mat& out, int mode, int value) {
    if (in.cols == 0 || in.rows == 0) return QM_FACE_EMPTY_INPUT;
    return utils::labelImage(in, out, mode, value);
}

} // namespace qmFaceDetTrack
