// ftrun: camera frames from image files through the liveness detector object.
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "facetrack/FaceDetTrack_Impl.h"
#include "facetrack/real_engines.h"
#include "facetrack_fakes.h"
#include "platform_files/files.h"
#include "platform_numtext/numtext.h"
#include "tool_args.h"
#include "tool_image.h"
#include "tool_main.h"

namespace {

const char kUsage[] =
    "usage: ftrun FOLDER IMAGE... [--op N] [--stage S] [--angle A] [--mirror M] [--set KEY=VALUE]...\n"
    "             [--quality FILE --liveness FILE] [--log DIR] [--verbose]\n"
    "\n"
    "Loads the cascade detector folder FOLDER into a liveness detector object and sends each IMAGE\n"
    "as an NV21 frame (an odd last row or column is cut; frame I at 33*I ms). Prints per frame\n"
    "\"frame I code C faces N next R\", then per face \"face X Y W H\" and the nine landmarks as\n"
    "X Y pairs when the frame has them. Each image is decoded as its frame comes; one that does not\n"
    "decode ends the run after the frames before it (its file and header are checked before the\n"
    "models load).\n"
    "\n"
    "  --op N        op mask of the frames (default 30: track, key points, aligned face, quality)\n"
    "  --stage S     stage flag of the frames (default 0)\n"
    "  --angle A     turn code 0 to 3 of the frames (default 0)\n"
    "  --mirror M    mirror code 0 to 3 of the frames (default 0)\n"
    "  --set K=V     a named parameter, set after loading (in order)\n"
    "  --quality FILE --liveness FILE\n"
    "                the real face-analysis container and liveness pack; without them face\n"
    "                analysis answers a frontal face with key points on a template in each box and\n"
    "                the liveness stand-in keeps the frames as samples and answers 0\n"
    "  --log DIR     logging on into DIR (the object's log folders and files); logs that cannot be\n"
    "                written there fail the run\n"
    "  --verbose     the libraries' own lines on standard error (also HILOG_LEVEL=D)\n"
    "  --help        this text.\n"
    "\n"
    "Exit status: 0 done, 1 an image or a model could not be read, a setting was refused or the logs\n"
    "could not be written, 2 bad usage.\n";

const toolargs::ToolUsage kTool("ftrun", kUsage);

struct Options {
    std::vector<std::string> positional; // FOLDER, then the images
    // Kept in command-line order, because LoadDetector applies them one by one in that order after
    // loading.
    std::vector<std::pair<std::string, float>> sets;
    std::string quality, liveness, log_dir;
    // TakeValue limits op to 0..127 and angle and mirror to 0..3; stage takes any whole number.
    int op = 30, stage = 0, angle = 0, mirror = 0;
};

// One option that takes a value; 0, or the exit status of a usage error.
int TakeValue(const std::string& a, const std::string& v, Options& o) {
    if (a == "--op") {
        if (!toolargs::parseIntRange(v, 0, 127, o.op)) return kTool.Error("--op takes a whole number from 0 to 127");
    } else if (a == "--stage") {
        if (!toolargs::parseInt(v, o.stage)) return kTool.Error("--stage takes a whole number");
    } else if (a == "--angle") {
        if (!toolargs::parseIntRange(v, 0, 3, o.angle)) return kTool.Error("--angle takes 0 to 3");
    } else if (a == "--mirror") {
        if (!toolargs::parseIntRange(v, 0, 3, o.mirror)) return kTool.Error("--mirror takes 0 to 3");
    } else if (a == "--set") {
        std::string key;
        float value = 0;
        // KEY=VALUE is split into a name and a float; any refusal is a usage error.
        if (!toolargs::parseKeyValue(v, key, value)) return kTool.Error("--set takes KEY=VALUE with a number: " + v);
        o.sets.emplace_back(key, value);
    } else {
        // Only --quality, --liveness and --log reach this branch. RequirePath checks v as a folder
        // for --log and as a file otherwise, and the chained conditional picks the field that
        // receives v.
        if (const int status = kTool.RequirePath(a, v, a == "--log" ? "a folder" : "a file")) return status;
        (a == "--quality" ? o.quality : a == "--liveness" ? o.liveness : o.log_dir) = v;
    }
    return 0;
}

// -1 when the run goes on, else the exit status (--help, a usage error, a missing log folder).
int ParseArgs(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (toolargs::AsksHelp(a)) {
            return kTool.Help();
        } else if (a == "--verbose") {
            // --verbose is skipped here because Run reads it again from argv through
            // WantsLibraryChatter.
            continue;
        } else if (a == "--op" || a == "--stage" || a == "--angle" || a == "--mirror" || a == "--set" ||
                   a == "--quality" || a == "--liveness" || a == "--log") {
            // The value is the next argument. ++i consumes it so it is not seen again as a
            // positional; an option at the very end has no value and is a usage error.
            if (i + 1 >= argc) return kTool.Error(a + " needs a value");
            const int status = TakeValue(a, argv[++i], o);
            if (status != 0) return status;
        } else if (a.size() > 1 && a[0] == '-') {
            return kTool.Error("unknown option " + a);
        } else {
            o.positional.push_back(a);
        }
    }
    if (o.positional.size() < 2) return kTool.Error("need FOLDER and at least one IMAGE");
    if (const int status = kTool.RequirePath("FOLDER", o.positional[0], "a folder")) return status;
    for (size_t i = 1; i < o.positional.size(); ++i) {
        if (const int status = kTool.RequirePath("IMAGE", o.positional[i], "an image file")) return status;
    }
    // Both or neither: when both are empty, LoadDetector uses the fake engines instead.
    if (o.quality.empty() != o.liveness.empty()) return kTool.Error("--quality and --liveness go together");
    struct stat st;
    // The log folder must already exist as a directory. This goes through Refuse rather than
    // Error, so it is not a usage error.
    if (!o.log_dir.empty() && (::stat(o.log_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
        return kTool.Refuse("no folder " + o.log_dir + " for the logs");
    }
    // -1 means go on. Every exit status is 0 or more, which is how Run tells the two apart.
    return -1;
}

// Whether every image is a file whose header declares a frame (at least 2x2) that is decoded;
// false (and a message) otherwise. Nothing is decoded.
bool CheckImages(const std::vector<std::string>& positional) {
    // Starts at 1 to skip FOLDER. Only headers are read here, so decoding can still fail later in
    // ReadFrame.
    for (size_t i = 1; i < positional.size(); ++i) {
        int width = 0, height = 0;
        if (!toolargs::CheckImageFile("ftrun", positional[i], width, height)) return false;
        // 2x2 is the smallest size that stays nonempty after ReadFrame cuts an odd row and column;
        // for example, 1x5 would become 0x4.
        if (width < 2 || height < 2) {
            kTool.Refuse("image " + positional[i] + " is smaller than 2x2");
            return false;
        }
    }
    return true;
}

// The image as a frame of even size; empty (and a message) when it cannot be read.
cv::Mat ReadFrame(const std::string& path) {
    cv::Mat image = toolargs::ReadColorImage("ftrun", path);
    // ReadColorImage has already printed its message when it returns an empty image, so the empty
    // image is passed on as it is.
    if (image.empty()) return image;
    if (image.cols < 2 || image.rows < 2) {
        kTool.Refuse("image " + path + " is smaller than 2x2");
        return cv::Mat();
    }
    // Odd sizes are made even by clearing the low bit, so 641x481 becomes 640x480. The result is a
    // view of the top-left pixels, not a copy.
    if (image.cols % 2 != 0 || image.rows % 2 != 0) image = image(cv::Rect(0, 0, image.cols & ~1, image.rows & ~1));
    return image;
}

using qmFaceDetTrack::FaceDetTrack_Impl;
namespace fakes = qmFaceDetTrack::fakes;

// Whether the object's logs are written so far: its process log open with every line out, its
// folder for this run made, and no other log file cut short. The object's log setup is best effort
// and reports nothing itself.
bool LogsWritten(FaceDetTrack_Impl& det) {
    // Reads the object's members directly while holding process_log_mutex, the same lock that
    // guards process_log. flush().good() turns false when buffered lines could not be written.
    struct stat st;
    std::lock_guard<std::mutex> lock(det.process_log_mutex);
    return det.process_log.is_open() && det.process_log.flush().good() && ::stat(det.stamp_log_dir.c_str(), &st) == 0 &&
           S_ISDIR(st.st_mode) && det.lost_log_writes == 0;
}

// Loads the detector and applies the settings; null (and messages) when either is refused.
std::unique_ptr<FaceDetTrack_Impl> LoadDetector(Options& o, fakes::FakeEngines& standins, bool chatter) {
    // Starts from the real engines. Without --quality and --liveness, both engines come from the
    // fakes, and the fixed names fa_quality255 and live_attack119 stand in for the file paths.
    qmFaceDetTrack::EngineFactory engines = qmFaceDetTrack::RealEngines();
    if (o.quality.empty()) {
        engines.analysis = standins.factory().analysis;
        engines.liveness = standins.factory().liveness;
        o.quality = "fa_quality255";
        o.liveness = "live_attack119";
    }
    std::unique_ptr<FaceDetTrack_Impl> det;
    int load = -1;
    std::vector<std::pair<std::string, int>> refused;
    bool logging = true;
    {
        // Construction, loading and settings all run while hide is in scope, so the library's
        // lines stay off standard output; with --verbose they go to standard error.
        toolargs::LibraryOutput hide(chatter);
        det.reset(new FaceDetTrack_Impl(engines));
        load = det->InitFromFile(o.positional[0].c_str(), "", "", o.quality.c_str(), o.liveness.c_str(), -1);
        if (load == 0) {
            for (const auto& s : o.sets) {
                // Every setting is tried even after one is refused, so all refusals are reported
                // together with their codes.
                const int r = det->SetParam(s.first, s.second);
                if (r != 0) refused.emplace_back(s.first, r);
            }
            if (!o.log_dir.empty()) {
                // Logging is switched on after the settings, and LogsWritten then checks that the
                // object made its folder and opened its process log.
                det->setLogAndSaveImage(true, o.log_dir.c_str(), false);
                logging = LogsWritten(*det);
            }
        }
    }
    // Any of the three failures destroys the detector and returns null, so Run exits 1. Every
    // message goes to standard error, leaving standard output empty.
    if (load != 0 || !refused.empty() || !logging) {
        if (load != 0) std::fprintf(stderr, "ftrun: cannot load the models (%d)\n", load);
        for (const auto& r : refused) std::fprintf(stderr, "ftrun: --set %s refused (%d)\n", r.first.c_str(), r.second);
        if (!logging) std::fprintf(stderr, "ftrun: cannot write the logs into %s\n", o.log_dir.c_str());
        // Destroying the object happens with output hidden too.
        toolargs::LibraryOutput hide(chatter);
        det.reset();
    }
    return det;
}

// Sends frame i and prints what the detector answered.
void RunFrame(FaceDetTrack_Impl& det, const Options& o, const cv::Mat& image, size_t i, bool chatter) {
    using namespace qmFaceDetTrack;
    // frame.data points into nv21, so nv21 must live until activeliveness_Detect returns.
    std::vector<unsigned char> nv21 = fakes::NV21Bytes(image);
    qm_image frame;
    frame.data = nv21.data();
    frame.length = static_cast<int>(nv21.size());
    frame.width = image.cols;
    frame.height = image.rows;
    frame.format = QM_IMAGE_NV21;
    frame.angle = static_cast<qm_image_angle>(o.angle);
    frame.mirror = static_cast<qm_image_mirror>(o.mirror);
    frame.reserved = 1;
    frame.stageflag = o.stage;
    // Frames are 33 ms apart starting at 0; for example, frame 3 is at 99.
    frame.timestamp = static_cast<int64_t>(33 * i);
    std::vector<qm_face> faces;
    int code;
    {
        toolargs::LibraryOutput hide(chatter);
        code = det.activeliveness_Detect(frame, faces, o.op);
    }
    // the next-stage value as the C interface reports it
    int next = 0;
    if (code == 0) {
        if (o.op & QM_FACE_LIVENESS) next = det.liveness_result_;
        if (o.stage == 0) next = 0;
    } else {
        faces.clear();
    }
    std::printf("frame %zu code %d faces %zu next %d\n", i, code, faces.size(), next);
    for (const qm_face& f : faces) {
        std::printf("face %d %d %d %d", f.rect.x, f.rect.y, f.rect.width, f.rect.height);
        // Landmarks print only when a face has exactly nine and either the op mask asks for key
        // points or an aligned face, or stage is 512.
        if (f.keypt.num == 9 && ((o.op & (QM_FACE_KEYPT | QM_FACE_ALIGNED)) || o.stage == 512)) {
            for (int k = 0; k < 9; ++k)
                platform_numtext::PrintTo(stdout, " %.1f %.1f", f.keypt.points[k].x, f.keypt.points[k].y);
        }
        std::printf("\n");
    }
}

int Run(int argc, char** argv) {
    Options o;
    const int status = ParseArgs(argc, argv, o);
    // ParseArgs returns -1 to go on; 0 (help) or 2 (usage) ends the run here.
    if (status >= 0) return status;
    // An image that cannot be read, or whose header is refused, refuses the run before any model
    // is loaded; each image is decoded as its frame comes, so memory does not grow with their number.
    if (!CheckImages(o.positional)) return 1;

    // The fakes are built even when real models are given, because LoadDetector takes them by
    // reference and uses them only without --quality.
    fakes::FakeEngines standins;
    standins.liveness->samples_from_frames = true;
    const bool chatter = toolargs::WantsLibraryChatter(argc, argv);
    std::unique_ptr<FaceDetTrack_Impl> det = LoadDetector(o, standins, chatter);
    if (!det) return 1;
    bool read = true;
    // Stops at the first image that does not decode; the frames before it have already printed. i
    // - 1 numbers frames from 0.
    for (size_t i = 1; i < o.positional.size() && read; ++i) {
        const cv::Mat image = ReadFrame(o.positional[i]);
        read = !image.empty();
        if (read) RunFrame(*det, o, image, i - 1, chatter);
    }
    std::fflush(stdout);
    // Checked before det.reset(), because LogsWritten reads the object's members.
    const bool logged = o.log_dir.empty() || LogsWritten(*det);
    {
        toolargs::LibraryOutput hide(chatter);
        det.reset();
    }
    // A log failure is reported even when every frame was read.
    if (!logged) return kTool.Refuse("cannot write the logs into " + o.log_dir);
    return read ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    return toolargs::GuardedMain("ftrun", argc, argv, Run);
}
