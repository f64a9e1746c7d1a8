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
#include "tool_args.h"
#include "tool_stdout.h"

namespace {

const char kUsage[] =
    "usage: detectfaces FOLDER IMAGE [--mode -1|-2] [--min-face N] [--out annotated.png]\n"
    "\n"
    "Loads the detector model folder FOLDER, detects faces in IMAGE and prints one line per\n"
    "face, largest first: \"face X Y W H SCORE\" followed by the five key points as \"PX PY\"\n"
    "pairs when the folder has key points.\n"
    "\n"
    "  --mode M       -1 (calling thread, default) or -2 (worker pools)\n"
    "  --min-face N   smallest face side in pixels (default 30)\n"
    "  --out FILE     also writes IMAGE with the boxes and points drawn\n"
    "  --help         this text.\n";

const int kCapacity = 64;

int Usage(const std::string &message) {
    std::fprintf(stderr, "detectfaces: %s\n%s", message.c_str(), kUsage);
    return 2;
}


}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> positional;
    int mode = -1;
    int min_face = 30;
    std::string out_path;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--mode" || a == "--min-face" || a == "--out") {
            if (i + 1 >= argc) return Usage(a + " needs a value");
            const char *v = argv[++i];
            if (a == "--mode") {
                if (!toolargs::parseInt(v, mode) || (mode != -1 && mode != -2)) return Usage("mode is -1 or -2");
            } else if (a == "--min-face") {
                if (!toolargs::parseInt(v, min_face) || min_face < 1) return Usage("bad minimum face size");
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

    cv::Mat image = cv::imread(positional[1], cv::IMREAD_COLOR);
    if (image.empty()) {
        std::fprintf(stderr, "detectfaces: cannot read image %s\n", positional[1].c_str());
        return 1;
    }
    ITierFinder finder;
    std::string folder = positional[0];
    int r;
    {
        // the network library reports loading on standard output: keep it apart from the faces
        toolargs::StdoutToStderr quiet;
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
    std::vector<cv::Rect> rects(kCapacity);
    std::vector<float> scores(kCapacity);
    int count = kCapacity;
    r = finder.DoDetection(image, rects.data(), count, scores.data(), nullptr, {}, false);
    if (r != 0) {
        std::fprintf(stderr, "detectfaces: detection failed (%d)\n", r);
        return 1;
    }
    std::vector<std::vector<float>> points;
    bool have_points = finder.GetKeyPoints(points) == 0;
    for (int i = 0; i < count; ++i) {
        const cv::Rect &b = rects[i];
        std::printf("face %d %d %d %d %.4f", b.x, b.y, b.width, b.height, scores[i]);
        if (have_points && i < static_cast<int>(points.size())) {
            for (size_t k = 0; k + 1 < points[i].size(); k += 2) std::printf(" %.1f %.1f", points[i][k], points[i][k + 1]);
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
        if (!cv::imwrite(out_path, drawn)) {
            std::fprintf(stderr, "detectfaces: cannot write %s\n", out_path.c_str());
            return 1;
        }
    }
    return 0;
}
