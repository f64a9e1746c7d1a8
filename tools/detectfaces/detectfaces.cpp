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
#include "tool_image.h"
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

const toolargs::ToolUsage kTool("detectfaces", kUsage);

struct Options {
    std::vector<std::string> positional; // FOLDER and IMAGE
    int capacity = kDefaultCapacity;
    int mode = -1;
    int min_face = 30;
    std::string out_path;
};

// One option that takes a value; 0, or the exit status of a usage error.
int TakeValue(const std::string& a, const char* v, Options& o) {
    if (a == "--mode") {
        if (!toolargs::parseInt(v, o.mode) || (o.mode != -1 && o.mode != -2)) return kTool.Error("mode is -1 or -2");
    } else if (a == "--min-face") {
        if (!toolargs::parseInt(v, o.min_face) || o.min_face < 1) return kTool.Error("bad minimum face size");
    } else if (a == "--max-faces") {
        if (!toolargs::parseInt(v, o.capacity) || o.capacity < 1 || o.capacity > kMaxCapacity) {
            return kTool.Error("--max-faces takes a whole number from 1 to 100000");
        }
    } else {
        o.out_path = v;
    }
    return 0;
}

// -1 when the run goes on, else the exit status (--help or a usage error).
int ParseArgs(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (toolargs::AsksHelp(a)) {
            return kTool.Help();
        } else if (a == "--verbose") {
            continue;
        } else if (a == "--mode" || a == "--min-face" || a == "--max-faces" || a == "--out") {
            if (i + 1 >= argc) return kTool.Error(a + " needs a value");
            const int status = TakeValue(a, argv[++i], o);
            if (status != 0) return status;
        } else if (a.size() > 1 && a[0] == '-' && !(a.size() > 1 && a[1] >= '0' && a[1] <= '9')) {
            return kTool.Error("unknown option " + a);
        } else {
            o.positional.push_back(a);
        }
    }
    if (o.positional.size() != 2) return kTool.Error("need FOLDER and IMAGE");
    return -1;
}

// The image to search; empty (and a message) when it cannot be read.
cv::Mat ReadImage(const std::string& path) {
    return toolargs::ReadColorImage("detectfaces", path);
}

// Loads the folder and sets the face size and image bounds; false (and a message) when refused.
bool LoadFinder(ITierFinder& finder, const Options& o, const cv::Mat& image, bool chatter) {
    std::string folder = o.positional[0];
    int r;
    {
        // the network library reports loading on standard output: keep it apart from the faces
        toolargs::LibraryOutput libraryLines(chatter);
        r = finder.LoadModel(&folder[0], o.mode, nullptr, {});
    }
    if (r != 0 || finder.Empty()) {
        std::fprintf(stderr, "detectfaces: cannot load detector folder %s (%d)\n", folder.c_str(), r);
        return false;
    }
    PARAM_DET_CAS_DL param;
    finder.GetParam(param);
    param.min_face_size = o.min_face;
    param.max_width = std::max(param.max_width, image.cols);
    param.max_height = std::max(param.max_height, image.rows);
    r = finder.SetParam(param);
    if (r != 0) {
        std::fprintf(stderr, "detectfaces: parameters refused (%d)\n", r);
        return false;
    }
    return true;
}

// Faces found, largest first, with their key points when the folder has them.
struct Faces {
    std::vector<cv::Rect> rects;
    std::vector<float> scores;
    int count = 0;
    std::vector<std::vector<float>> points;
    bool have_points = false;
};

// Runs the detection; false (and a message) when it fails.
bool Detect(ITierFinder& finder, const Options& o, const cv::Mat& image, Faces& faces) {
    faces.rects.resize(static_cast<size_t>(o.capacity));
    faces.scores.resize(static_cast<size_t>(o.capacity));
    faces.count = o.capacity;
    const int r = finder.DoDetection(image, faces.rects.data(), faces.count, faces.scores.data(), nullptr, {}, false);
    if (r == TF_ERR_BAD_PARAM) {
        std::fprintf(stderr,
                     "detectfaces: minimum face %d is too small for this detector and image (the first pyramid "
                     "level would be too large) (%d)\n",
                     o.min_face, r);
        return false;
    }
    if (r != 0) {
        std::fprintf(stderr, "detectfaces: detection failed (%d)\n", r);
        return false;
    }
    if (faces.count >= o.capacity) {
        std::fprintf(stderr, "detectfaces: reported the first %d faces; there may be more (raise --max-faces)\n",
                     o.capacity);
    }
    faces.have_points = finder.GetKeyPoints(faces.points) == 0;
    return true;
}

bool HasPoints(const Faces& faces, int i) {
    return faces.have_points && i < static_cast<int>(faces.points.size());
}

void PrintFaces(const Faces& faces) {
    for (int i = 0; i < faces.count; ++i) {
        const cv::Rect& b = faces.rects[i];
        std::printf("face %d %d %d %d %.4f", b.x, b.y, b.width, b.height, faces.scores[i]);
        if (HasPoints(faces, i)) {
            const std::vector<float>& p = faces.points[i];
            for (size_t k = 0; k + 1 < p.size(); k += 2) std::printf(" %.1f %.1f", p[k], p[k + 1]);
        }
        std::printf("\n");
    }
}

// Writes the image with the boxes and points drawn; false (and a message) when it cannot.
bool WriteAnnotated(const std::string& out_path, const cv::Mat& image, const Faces& faces) {
    cv::Mat drawn = image.clone();
    for (int i = 0; i < faces.count; ++i) {
        cv::rectangle(drawn, faces.rects[i], cv::Scalar(0, 255, 0), 2);
        if (!HasPoints(faces, i)) continue;
        const std::vector<float>& p = faces.points[i];
        for (size_t k = 0; k + 1 < p.size(); k += 2) {
            cv::circle(drawn, cv::Point2f(p[k], p[k + 1]), 2, cv::Scalar(0, 0, 255), -1);
        }
    }
    std::vector<unsigned char> bytes;
    std::string error;
    const size_t dot = out_path.find_last_of('.');
    if (dot == std::string::npos || !cv::imencode(out_path.substr(dot), drawn, bytes) ||
        !platform_files::ReplaceFile(out_path, bytes, error)) {
        std::fprintf(stderr, "detectfaces: cannot write %s%s%s\n", out_path.c_str(), error.empty() ? "" : ": ",
                     error.c_str());
        return false;
    }
    return true;
}

int Run(int argc, char** argv) {
    Options o;
    const int status = ParseArgs(argc, argv, o);
    if (status >= 0) return status;
    // The output must be writable as an image before any work is done.
    if (!o.out_path.empty() && (platform_files::ExistsButNotRegular(o.out_path) || !cv::haveImageWriter(o.out_path))) {
        return kTool.Refuse("cannot write an image to " + o.out_path + " (not a file with an image extension)");
    }
    const cv::Mat image = ReadImage(o.positional[1]);
    if (image.empty()) return 1;
    ITierFinder finder;
    if (!LoadFinder(finder, o, image, toolargs::WantsLibraryChatter(argc, argv))) return 1;
    Faces faces;
    if (!Detect(finder, o, image, faces)) return 1;
    PrintFaces(faces);
    if (!o.out_path.empty() && !WriteAnnotated(o.out_path, image, faces)) return 1;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return toolargs::GuardedMain("detectfaces", argc, argv, Run);
}
