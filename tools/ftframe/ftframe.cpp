// ftframe: turns an image into a camera frame of a pixel format and runs the detector's frame
// intake on it (conversion to BGR, mirror, turn and scale).
#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/intake.h"
#include "facetrack/FaceDetTrack_Impl.h"
#include "facetrack_fakes.h"
#include "platform_files/files.h"
#include "platform_numtext/numtext.h"
#include "tool_args.h"
#include "tool_image.h"
#include "tool_main.h"

namespace {

const char kUsage[] =
    "usage: ftframe IMAGE FORMAT ANGLE MIRROR LEVEL OUT.png [--length N]\n"
    "\n"
    "Makes a frame of FORMAT from IMAGE, converts it to BGR, mirrors, turns and scales it as the\n"
    "face tracking driver does, prints \"fscale F working WxH full WxH\" and writes the working\n"
    "image to OUT.png. A refused frame prints \"code C\" and exits 1.\n"
    "\n"
    "  FORMAT      gray, bgr, bgra, i420, nv12, nv21, or file (the image file's own bytes)\n"
    "  ANGLE       0 upright, 1 quarter turn counter-clockwise, 2 half turn, 3 quarter turn clockwise\n"
    "  MIRROR      0 none, 1 left-right, 2 top-bottom, 3 both (before the turn)\n"
    "  LEVEL       performance level (5 is the default of the driver, 6 never scales)\n"
    "  --length N  declares N bytes; the buffer then holds only N bytes\n"
    "  --verbose   shows the detector's own lines on standard error\n"
    "  --help      this text.\n";

const toolargs::ToolUsage kTool("ftframe", kUsage);

// Maps a FORMAT word to the code stored in qm_image.format. RawFrame switches on the same codes.
struct FormatName {
    const char* name;
    int code;
};
const FormatName kFormats[] = {{"gray", 0}, {"bgr", 1},  {"bgra", 2}, {"i420", 3},
                               {"nv12", 4}, {"nv21", 5}, {"file", 6}};

// Copies the pixels row after row. A Mat that is not continuous, such as a region of a larger one,
// is cloned first so its bytes lie in one block.
std::vector<unsigned char> Bytes(const cv::Mat& m) {
    const cv::Mat c = m.isContinuous() ? m : m.clone();
    return std::vector<unsigned char>(c.data, c.data + c.total() * c.elemSize());
}

// The frame bytes of img in a raw format; odd sizes get a neutral chroma so the intake can judge them.
std::vector<unsigned char> RawFrame(const cv::Mat& img, int format) {
    cv::Mat converted;
    switch (format) {
        // gray, bgr and bgra are written as packed pixels of 1, 3 and 4 bytes each.
        case 0:
            cv::cvtColor(img, converted, cv::COLOR_BGR2GRAY);
            return Bytes(converted);
        case 1:
            return Bytes(img);
        case 2:
            cv::cvtColor(img, converted, cv::COLOR_BGR2BGRA);
            return Bytes(converted);
        default:
            break;
    }
    const int w = img.cols;
    const int h = img.rows;
    // OpenCV's I420 conversion needs even sizes. For odd sizes the luma is the grey image and the
    // rest is filled with 128 up to RawFrameBytes for the format. A 201x151 image, for example,
    // gives 30351 grey bytes and then the fill.
    if (w % 2 != 0 || h % 2 != 0) {
        cv::Mat gray;
        cv::cvtColor(img, gray, cv::COLOR_BGR2GRAY);
        std::vector<unsigned char> out = Bytes(gray);
        out.resize(static_cast<size_t>(qmFaceDetTrack::intake::RawFrameBytes(format, w, h)), 128);
        return out;
    }
    // The I420 Mat holds the Y plane first, then a quarter-size U plane, then a quarter-size V
    // plane.
    cv::cvtColor(img, converted, cv::COLOR_BGR2YUV_I420);
    std::vector<unsigned char> i420 = Bytes(converted);
    if (format == 3) return i420;
    const size_t luma = static_cast<size_t>(w) * h;
    const size_t quarter = luma / 4;
    // NV12 and NV21 keep the Y plane and interleave the chroma: U,V pairs for nv12 and V,U pairs
    // for nv21. A 4x2 image gives 8 luma bytes and then 2 pairs.
    std::vector<unsigned char> out(i420.begin(), i420.begin() + static_cast<long>(luma));
    for (size_t i = 0; i < quarter; ++i) {
        const unsigned char u = i420[luma + i];
        const unsigned char v = i420[luma + quarter + i];
        out.push_back(format == 4 ? u : v);
        out.push_back(format == 4 ? v : u);
    }
    return out;
}

int Run(int argc, char** argv) {
    std::vector<std::string> positional;
    bool has_length = false;
    int length = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (toolargs::AsksHelp(a)) {
            return kTool.Help();
        } else if (a == "--verbose") {
            // --verbose is skipped here; WantsLibraryChatter reads it again from argv.
            continue;
        } else if (a == "--length") {
            if (i + 1 >= argc) return kTool.Error("--length needs a value");
            if (!toolargs::parseInt(argv[++i], length)) return kTool.Error("--length takes a whole number");
            has_length = true;
        } else if (a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9')) {
            return kTool.Error("unknown option " + a);
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 6) return kTool.Error("need IMAGE FORMAT ANGLE MIRROR LEVEL OUT.png");
    if (const int status = kTool.RequirePath("IMAGE", positional[0], "an image file")) return status;
    if (const int status = kTool.RequirePath("OUT.png", positional[5], "a file name")) return status;
    int format = -1;
    for (const FormatName& f : kFormats) {
        if (positional[1] == f.name) format = f.code;
    }
    if (format < 0) return kTool.Error("unknown format " + positional[1]);
    int angle = 0;
    int mirror = 0;
    int level = 0;
    if (!toolargs::parseIntRange(positional[2], 0, 3, angle)) return kTool.Error("ANGLE takes 0 to 3");
    if (!toolargs::parseIntRange(positional[3], 0, 3, mirror)) return kTool.Error("MIRROR takes 0 to 3");
    if (!toolargs::parseInt(positional[4], level)) return kTool.Error("LEVEL takes a whole number");
    const std::string& out_path = positional[5];
    // The output is checked before any work is done. It is refused if the path exists but is not a
    // regular file, or if OpenCV has no writer for it.
    if (platform_files::ExistsButNotRegular(out_path) || !cv::haveImageWriter(out_path)) {
        std::fprintf(stderr, "ftframe: cannot write an image to %s\n", out_path.c_str());
        return 1;
    }

    std::vector<unsigned char> encoded;
    const cv::Mat image = toolargs::ReadColorImage("ftframe", positional[0], &encoded);
    if (image.empty()) return 1;
    // The file format sends the encoded bytes as read from disk. Width and height still come from
    // the decoded image.
    std::vector<unsigned char> frame = format == 6 ? encoded : RawFrame(image, format);
    if (has_length) {
        // --length truncates the buffer or pads it with zeros to N bytes, and N of 0 or below
        // leaves it empty. img.length is still given N itself.
        frame.resize(length > 0 ? static_cast<size_t>(length) : 0u, 0);
    } else {
        length = static_cast<int>(frame.size());
    }

    using namespace qmFaceDetTrack;
    qm_image img;
    // An empty buffer is passed as a null data pointer.
    img.data = frame.empty() ? nullptr : frame.data();
    img.length = length;
    img.width = image.cols;
    img.height = image.rows;
    img.format = format;
    img.angle = static_cast<qm_image_angle>(angle);
    img.mirror = static_cast<qm_image_mirror>(mirror);
    cv::Mat working;
    cv::Mat full;
    int code = 0;
    float fscale = 1.0f;
    {
        // the detector object (over stand-in engines, nothing loaded) speaks on standard output
        toolargs::LibraryOutput chatter(toolargs::WantsLibraryChatter(argc, argv));
        fakes::FakeEngines engines;
        FaceDetTrack_Impl detector(engines.factory());
        code = detector.Image2BGR(img, working);
        // TransformImg runs only on a converted frame, and its result is the scale. When
        // conversion fails, fscale stays 1 and is never printed.
        if (code == 0) fscale = detector.TransformImg(working, full, img.angle, img.mirror, level);
    }
    if (code != 0) {
        std::printf("code %d\n", code);
        return 1;
    }
    platform_numtext::PrintTo(stdout, "fscale %g working %dx%d full %dx%d\n", static_cast<double>(fscale), working.cols,
                              working.rows, full.cols, full.rows);
    // The image written is the converted working image. full appears only in the printed size.
    if (!toolargs::WriteImage("ftframe", out_path, working)) return 1;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return toolargs::GuardedMain("ftframe", argc, argv, Run);
}
