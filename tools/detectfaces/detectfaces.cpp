// detectfaces: runs a detector folder on one image and prints the faces it finds.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ITierFinder.h"
#include "platform_files/files.h"
#include "tool_args.h"
#include "tool_main.h"

namespace {

const char kUsage[] =
    "usage: detectfaces FOLDER IMAGE [--mode -1|-2] [--min-face N] [--max-faces N] [--out annotated.png] [--verbose]\n"
    "\n"
    "Loads the detector model folder FOLDER, detects faces in IMAGE and prints one line per\n"
    "face, largest first: \"face X Y W H SCORE\" followed by the five key points as \"PX PY\"\n"
    "pairs when the folder has key points.\n"
    "\n"
    "  --mode M       -1 (calling thread, default) or -2 (worker pools)\n"
    "  --min-face N   smallest face side in pixels (default 30)\n"
    "  --max-faces N  most faces reported (default 64); reaching it is noted on standard error\n"
    "  --out FILE     also writes IMAGE with the boxes and points drawn (.png, .jpg, .bmp ...)\n"
    "  --verbose      shows the libraries' loading messages (also with HILOG_LEVEL=D)\n"
    "  --help         this text.\n";

const int kDefaultCapacity = 64;
const int kMaxCapacity = 100000;

int Usage(const std::string& message) {
    std::fprintf(stderr, "detectfaces: %s\n%s", message.c_str(), kUsage);
    return 2;
}

int Run(int argc, char** argv) {
    std::vector<std::string> positional;
    int capacity = kDefaultCapacity;
    int mode = -1;
    int min_face = 30;
    std::string out_path;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--verbose") {
            continue;
        } else if (a == "--mode" || a == "--min-face" || a == "--max-faces" || a == "--out") {
            if (i + 1 >= argc) return Usage(a + " needs a value");
            const char* v = argv[++i];
            if (a == "--mode") {
                if (!toolargs::parseInt(v, mode) || (mode != -1 && mode != -2)) return Usage("mode is -1 or -2");
            } else if (a == "--min-face") {
                if (!toolargs::parseInt(v, min_face) || min_face < 1) return Usage("bad minimum face size");
            } else if (a == "--max-faces") {
                if (!toolargs::parseInt(v, capacity) || capacity < 1 || capacity > kMaxCapacity) {
                    return Usage("--max-faces takes a whole number from 1 to 100000");
                }
            } else {
                out_path = v;
            }
        } else if (a.size() > 1 && a[0] == '-' && !(a.size() > 1 && a[1] >= '0' && a[1] <= '9')) {
            return Usage("unknown option " + a);
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2) return Usage("need FOLDER and IMAGE");

    // The output must be writable as an image before any work is done.
    if (!out_path.empty()) {
        if (platform_files::ExistsButNotRegular(out_path) || !cv::haveImageWriter(out_path)) {
            std::fprintf(stderr, "detectfaces: cannot write an image to %s (not a file with an image extension)\n",
                         out_path.c_str());
            return 1;
        }
    }
    std::vector<unsigned char> encoded;
    std::string error;
    if (!platform_files::ReadRegularFile(positional[1], encoded, error)) {
        std::fprintf(stderr, "detectfaces: %s\n", error.c_str());
        return 1;
    }
    cv::Mat image = encoded.empty() ? cv::Mat() : cv::imdecode(encoded, cv::IMREAD_COLOR);
    if (image.empty()) {
        std::fprintf(stderr, "detectfaces: cannot read image %s\n", positional[1].c_str());
        return 1;
    }
    ITierFinder finder;
    std::string folder = positional[0];
    int r;
    {
        // the network library reports loading on standard output: keep it apart from the faces
        toolargs::LibraryOutput chatter(toolargs::WantsLibraryChatter(argc, argv));
        r = finder.LoadModel(&folder[0], mode, nullptr, {});
    }
    if (r != 0 || finder.Empty()) {
        std::fprintf(stderr, "detectfaces: cannot load detector folder %s (%d)\n", folder.c_str(), r);
        return 1;
    }
    PARAM_DET_CAS_DL param;
    finder.GetParam(param);
    param.min_face_size = min_face;
    param.max_width = std::max(param.max_width, image.cols);
    param.max_height = std::max(param.max_height, image.rows);
    r = finder.SetParam(param);
    if (r != 0) {
        std::fprintf(stderr, "detectfaces: parameters refused (%d)\n", r);
        return 1;
    }
    std::vector<cv::Rect> rects(static_cast<size_t>(capacity));
    std::vector<float> scores(static_cast<size_t>(capacity));
    int count = capacity;
    r = finder.DoDetection(image, rects.data(), count, scores.data(), nullptr, {}, false);
    if (r == TF_ERR_BAD_PARAM) {
        std::fprintf(stderr,
                     "detectfaces: minimum face %d is too small for this detector and image (the first pyramid "
                     "level would be too large) (%d)\n",
                     min_face, r);
        return 1;
    }
    if (r != 0) {
        std::fprintf(stderr, "detectfaces: detection failed (%d)\n", r);
        return 1;
    }
    if (count >= capacity) {
        std::fprintf(stderr, "detectfaces: reported the first %d faces; there may be more (raise --max-faces)\n",
                     capacity);
    }
    std::vector<std::vector<float>> points;
    bool have_points = finder.GetKeyPoints(points) == 0;
    for (int i = 0; i < count; ++i) {
        const cv::Rect& b = rects[i];
        std::printf("face %d %d %d %d %.4f", b.x, b.y, b.width, b.height, scores[i]);
        if (have_points && i < static_cast<int>(points.size())) {
            for (size_t k = 0; k + 1 < points[i].size(); k += 2)
                std::printf(" %.1f %.1f", points[i][k], points[i][k + 1]);
        }
        std::printf("\n");
    }
    if (!out_path.empty()) {
        cv::Mat drawn = image.clone();
        for (int i = 0; i < count; ++i) {
            cv::rectangle(drawn, rects[i], cv::Scalar(0, 255, 0), 2);
            if (have_points && i < static_cast<int>(points.size())) {
                for (size_t k = 0; k + 1 < points[i].size(); k += 2) {
                    cv::circle(drawn, cv::Point2f(points[i][k], points[i][k + 1]), 2, cv::Scalar(0, 0, 255), -1);
                }
            }
        }
        std::vector<unsigned char> bytes;
        const size_t dot = out_path.find_last_of('.');
        if (dot == std::string::npos || !cv::imencode(out_path.substr(dot), drawn, bytes) ||
            !platform_files::ReplaceFile(out_path, bytes, error)) {
            std::fprintf(stderr, "detectfaces: cannot write %s%s%s\n", out_path.c_str(), error.empty() ? "" : ": ",
                         error.c_str());
            return 1;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return toolargs::GuardedMain("detectfaces", argc, argv, Run);
}
