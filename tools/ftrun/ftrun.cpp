// ftrun: camera frames from image files through the liveness detector object.
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "facetrack/FaceDetTrack_Impl.h"
#include "facetrack/real_engines.h"
#include "facetrack_fakes.h"
#include "platform_files/files.h"
#include "tool_args.h"
#include "tool_main.h"

namespace {

const char kUsage[] =
    "usage: ftrun FOLDER IMAGE... [--op N] [--stage S] [--angle A] [--mirror M] [--set KEY=VALUE]...\n"
    "             [--quality FILE --liveness FILE] [--log DIR] [--verbose]\n"
    "\n"
    "Loads the cascade detector folder FOLDER into a liveness detector object and sends each IMAGE\n"
    "as an NV21 frame (an odd last row or column is cut; frame I at 33*I ms). Prints per frame\n"
    "\"frame I code C faces N next R\", then per face \"face X Y W H\" and the nine landmarks as\n"
    "X Y pairs when the frame has them.\n"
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
    "  --log DIR     logging on into DIR (the object's log folders and files)\n"
    "  --verbose     the libraries' own lines on standard error (also HILOG_LEVEL=D)\n"
    "  --help        this text.\n"
    "\n"
    "Exit status: 0 done, 1 an image or a model could not be read or a setting was refused, 2 bad usage.\n";

int Usage(const std::string& message) {
    return toolargs::UsageError("ftrun", message, kUsage);
}

bool ParseCode(const std::string& word, int low, int high, int& out) {
    return toolargs::parseInt(word, out) && out >= low && out <= high;
}

int Run(int argc, char** argv) {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, float>> sets;
    std::string quality, liveness, log_dir;
    int op = 30, stage = 0, angle = 0, mirror = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--verbose") {
            continue;
        } else if (a == "--op" || a == "--stage" || a == "--angle" || a == "--mirror" || a == "--set" ||
                   a == "--quality" || a == "--liveness" || a == "--log") {
            if (i + 1 >= argc) return Usage(a + " needs a value");
            const std::string v = argv[++i];
            if (a == "--op") {
                if (!ParseCode(v, 0, 127, op)) return Usage("--op takes a whole number from 0 to 127");
            } else if (a == "--stage") {
                if (!toolargs::parseInt(v, stage)) return Usage("--stage takes a whole number");
            } else if (a == "--angle") {
                if (!ParseCode(v, 0, 3, angle)) return Usage("--angle takes 0 to 3");
            } else if (a == "--mirror") {
                if (!ParseCode(v, 0, 3, mirror)) return Usage("--mirror takes 0 to 3");
            } else if (a == "--set") {
                std::string key;
                float value = 0;
                if (!toolargs::parseKeyValue(v, key, value)) return Usage("--set takes KEY=VALUE with a number: " + v);
                sets.emplace_back(key, value);
            } else if (a == "--quality") {
                quality = v;
            } else if (a == "--liveness") {
                liveness = v;
            } else {
                log_dir = v;
            }
        } else if (a.size() > 1 && a[0] == '-') {
            return Usage("unknown option " + a);
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() < 2) return Usage("need FOLDER and at least one IMAGE");
    if (quality.empty() != liveness.empty()) return Usage("--quality and --liveness go together");
    struct stat st;
    if (!log_dir.empty() && (::stat(log_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
        std::fprintf(stderr, "ftrun: no folder %s for the logs\n", log_dir.c_str());
        return 1;
    }

    // Frames first: an unreadable image refuses the run before any model is loaded.
    std::vector<cv::Mat> images;
    for (size_t i = 1; i < positional.size(); ++i) {
        std::vector<unsigned char> bytes;
        std::string error;
        if (!platform_files::ReadRegularFile(positional[i], bytes, error)) {
            std::fprintf(stderr, "ftrun: %s\n", error.c_str());
            return 1;
        }
        cv::Mat image = bytes.empty() ? cv::Mat() : cv::imdecode(bytes, cv::IMREAD_COLOR);
        if (image.empty() || image.cols < 2 || image.rows < 2) {
            std::fprintf(stderr, "ftrun: cannot read image %s\n", positional[i].c_str());
            return 1;
        }
        images.push_back(image(cv::Rect(0, 0, image.cols & ~1, image.rows & ~1)).clone());
    }

    using namespace qmFaceDetTrack;
    fakes::FakeEngines standins;
    standins.liveness->samples_from_frames = true;
    EngineFactory engines = RealEngines();
    if (quality.empty()) {
        engines.analysis = standins.factory().analysis;
        engines.liveness = standins.factory().liveness;
        quality = "fa_quality255";
        liveness = "live_attack119";
    }
    const bool chatter = toolargs::WantsLibraryChatter(argc, argv);
    std::unique_ptr<FaceDetTrack_Impl> det;
    int load = -1;
    std::vector<std::pair<std::string, int>> refused;
    {
        toolargs::LibraryOutput hide(chatter);
        det.reset(new FaceDetTrack_Impl(engines));
        load = det->InitFromFile(positional[0].c_str(), "", "", quality.c_str(), liveness.c_str(), -1);
        if (load == 0) {
            for (const auto& s : sets) {
                const int r = det->SetParam(s.first, s.second);
                if (r != 0) refused.emplace_back(s.first, r);
            }
            if (!log_dir.empty()) det->setLogAndSaveImage(true, log_dir.c_str(), false);
        }
    }
    if (load != 0 || !refused.empty()) {
        if (load != 0) std::fprintf(stderr, "ftrun: cannot load the models (%d)\n", load);
        for (const auto& r : refused) std::fprintf(stderr, "ftrun: --set %s refused (%d)\n", r.first.c_str(), r.second);
        toolargs::LibraryOutput hide(chatter);
        det.reset();
        return 1;
    }

    for (size_t i = 0; i < images.size(); ++i) {
        std::vector<unsigned char> nv21 = fakes::NV21Bytes(images[i]);
        qm_image frame;
        frame.data = nv21.data();
        frame.length = static_cast<int>(nv21.size());
        frame.width = images[i].cols;
        frame.height = images[i].rows;
        frame.format = QM_IMAGE_NV21;
        frame.angle = static_cast<qm_image_angle>(angle);
        frame.mirror = static_cast<qm_image_mirror>(mirror);
        frame.reserved = 1;
        frame.stageflag = stage;
        frame.timestamp = static_cast<int64_t>(33 * i);
        std::vector<qm_face> faces;
        int code;
        {
            toolargs::LibraryOutput hide(chatter);
            code = det->activeliveness_Detect(frame, faces, op);
        }
        // the next-stage value as the C interface reports it
        int next = 0;
        if (code == 0) {
            if (op & QM_FACE_LIVENESS) next = det->liveness_result_;
            if (stage == 0) next = 0;
        } else {
            faces.clear();
        }
        std::printf("frame %zu code %d faces %zu next %d\n", i, code, faces.size(), next);
        for (const qm_face& f : faces) {
            std::printf("face %d %d %d %d", f.rect.x, f.rect.y, f.rect.width, f.rect.height);
            if (f.keypt.num == 9 && ((op & (QM_FACE_KEYPT | QM_FACE_ALIGNED)) || stage == 512)) {
                for (int k = 0; k < 9; ++k) std::printf(" %.1f %.1f", f.keypt.points[k].x, f.keypt.points[k].y);
            }
            std::printf("\n");
        }
    }
    std::fflush(stdout);
    toolargs::LibraryOutput hide(chatter);
    det.reset();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return toolargs::GuardedMain("ftrun", argc, argv, Run);
}
