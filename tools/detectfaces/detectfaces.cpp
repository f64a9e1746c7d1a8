// detectfaces: runs a detector folder on one or more images and prints the faces it finds.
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
#include "platform_numtext/numtext.h"
#include "tool_args.h"
#include "tool_image.h"
#include "tool_main.h"

namespace {

const char kUsage[] =
    "usage: detectfaces FOLDER IMAGE [IMAGE ...] [--mode -1|-2] [--min-face N] [--max-faces N] [--out annotated.png] "
    "[--verbose]\n"
    "\n"
    "Loads the detector model folder FOLDER, detects faces in IMAGE and prints one line per\n"
    "face, largest first: \"face X Y W H SCORE\" followed by the five key points as \"PX PY\"\n"
    "pairs when the folder has key points.\n"
    "With several images the folder is loaded once and each image, in the order given, gets a\n"
    "line \"image PATH\" (PATH as given) followed by its face lines. Every image is read before\n"
    "any detection: one that cannot be read, or a detection that fails, ends the run with\n"
    "status 1 and nothing on standard output.\n"
    "\n"
    "  --mode M       -1 (calling thread, default) or -2 (worker pools)\n"
    "  --min-face N   smallest face side in pixels (default 30)\n"
    "  --max-faces N  most faces reported per image (default 64); reaching it is noted on standard error\n"
    "  --out FILE     also writes IMAGE with the boxes and points drawn (.png, .jpg, .bmp ...);\n"
    "                 one IMAGE only\n"
    "  --verbose      shows the libraries' loading messages (also with HILOG_LEVEL=D)\n"
    "  --help         this text.\n";

const int kDefaultCapacity = 64;
const int kMaxCapacity = 100000;

const toolargs::ToolUsage kTool("detectfaces", kUsage);

struct Options {
    std::vector<std::string> positional; // FOLDER and the images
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
        if (const int status = kTool.RequirePath(a, v, "a file name")) return status;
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
    if (o.positional.size() < 2) return kTool.Error("need FOLDER and IMAGE");
    if (const int status = kTool.RequirePath("FOLDER", o.positional[0], "a folder")) return status;
    for (size_t i = 1; i < o.positional.size(); ++i) {
        if (const int status = kTool.RequirePath("IMAGE", o.positional[i], "an image file")) return status;
    }
    if (o.positional.size() > 2) {
        if (!o.out_path.empty()) return kTool.Error("--out takes one IMAGE");
        for (size_t i = 1; i < o.positional.size(); ++i) {
            // a path on several lines would break the "image PATH" sections
            if (o.positional[i].find_first_of("\r\n") != std::string::npos) {
                return kTool.Error("an image path holds a line break");
            }
        }
    }
    return -1;
}

// The image to search; empty (and a message) when it cannot be read.
cv::Mat ReadImage(const std::string& path) {
    return toolargs::ReadColorImage("detectfaces", path);
}

// Loads the folder and sets the face size; false (and a message) when refused. param is then the
// detector's parameters, from which each image's bounds are set.
bool LoadFinder(ITierFinder& finder, const Options& o, bool chatter, PARAM_DET_CAS_DL& param) {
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
    finder.GetParam(param);
    param.min_face_size = o.min_face;
    return true;
}

// Lets the detector take an image of this size (the folder's bounds, raised to the image's).
bool SetBounds(ITierFinder& finder, PARAM_DET_CAS_DL param, const cv::Mat& image) {
    param.max_width = std::max(param.max_width, image.cols);
    param.max_height = std::max(param.max_height, image.rows);
    const int r = finder.SetParam(param);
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

// Runs the detection; false (and a message) when it fails. The messages start with "label: " when
// label is not empty.
bool Detect(ITierFinder& finder, const Options& o, const cv::Mat& image, const std::string& label, Faces& faces) {
    const std::string at = label.empty() ? "" : label + ": ";
    faces.rects.resize(static_cast<size_t>(o.capacity));
    faces.scores.resize(static_cast<size_t>(o.capacity));
    faces.count = o.capacity;
    const int r = finder.DoDetection(image, faces.rects.data(), faces.count, faces.scores.data(), nullptr, {}, false);
    if (r == TF_ERR_BAD_PARAM) {
        std::fprintf(stderr,
                     "detectfaces: %sminimum face %d is too small for this detector and image (the first pyramid "
                     "level would be too large) (%d)\n",
                     at.c_str(), o.min_face, r);
        return false;
    }
    if (r != 0) {
        std::fprintf(stderr, "detectfaces: %sdetection failed (%d)\n", at.c_str(), r);
        return false;
    }
    if (faces.count >= o.capacity) {
        std::fprintf(stderr, "detectfaces: %sreported the first %d faces; there may be more (raise --max-faces)\n",
                     at.c_str(), o.capacity);
    }
    faces.have_points = finder.GetKeyPoints(faces.points) == 0;
    return true;
}

bool HasPoints(const Faces& faces, int i) {
    return faces.have_points && i < static_cast<int>(faces.points.size());
}

// One line per face, appended to out.
void AppendFaces(const Faces& faces, std::string& out) {
    char line[256];
    for (int i = 0; i < faces.count; ++i) {
        const cv::Rect& b = faces.rects[i];
        platform_numtext::FormatTo(line, sizeof(line), "face %d %d %d %d %.4f", b.x, b.y, b.width, b.height,
                                   faces.scores[i]);
        out += line;
        if (HasPoints(faces, i)) {
            const std::vector<float>& p = faces.points[i];
            for (size_t k = 0; k + 1 < p.size(); k += 2) {
                platform_numtext::FormatTo(line, sizeof(line), " %.1f %.1f", p[k], p[k + 1]);
                out += line;
            }
        }
        out += '\n';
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
    const std::vector<std::string> paths(o.positional.begin() + 1, o.positional.end());
    const bool several = paths.size() > 1;
    // Every image is read before the folder is loaded; of several, one at a time (each is read
    // again for its detection), so that memory holds one image whatever their number.
    cv::Mat image;
    for (const std::string& path : paths) {
        image = ReadImage(path);
        if (image.empty()) return 1;
    }
    ITierFinder finder;
    PARAM_DET_CAS_DL param;
    if (!LoadFinder(finder, o, toolargs::WantsLibraryChatter(argc, argv), param)) return 1;
    // The lines go out once every image is done: a failed run prints none.
    std::string out;
    Faces faces;
    for (const std::string& path : paths) {
        faces = Faces();
        if (several) {
            image = ReadImage(path);
            if (image.empty()) return 1;
            out += "image " + path + "\n";
        }
        if (!SetBounds(finder, param, image) || !Detect(finder, o, image, several ? path : "", faces)) return 1;
        AppendFaces(faces, out);
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    if (!o.out_path.empty() && !WriteAnnotated(o.out_path, image, faces)) return 1;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return toolargs::GuardedMain("detectfaces", argc, argv, Run);
}
