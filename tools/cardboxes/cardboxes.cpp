// Runs an anchor-box card detector on an image and prints the boxes it finds.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "cardfront/QmCardDetectMNN.h"
#include "QmCardFront.h"
#include "platform_files/files.h"
#include "platform_numtext/numtext.h"
#include "tool_args.h"
#include "tool_image.h"
#include "tool_main.h"

namespace {

const char kUsage[] =
    "usage: cardboxes MODEL IMAGE [--quality ANCHORS.json] [--score-thresh T]\n"
    "  prints CLASS X Y W H SCORE PROB per box found\n"
    "  --quality F        run the quality model's detector with the anchors JSON F\n"
    "  --score-thresh T   score threshold from 0 to 1 after the load (default 0.06, quality 0.1)\n"
    "  --help             this text\n";

const toolargs::ToolUsage kTool("cardboxes", kUsage);

// A regular file that opens: devices and pipes are refused without waiting, before anything reads
// them.
bool readable(const std::string& path) {
    // Opens and at once closes the file: only whether it opens counts, and later steps open it
    // again by path.
    std::string error;
    const int fd = platform_files::OpenRegularFile(path, error);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

// pairs is the anchor value count halved, as the anchors are width, height pairs: 12 values report
// 6 pairs.
int noLayout(const std::string& model, size_t pairs) {
    return kTool.Refuse("'" + model + "' has no anchor-box output for " + std::to_string(pairs) +
                        " anchor pairs (4-D, whole anchors of box, objectness and class channels)");
}

int Run(int argc, char** argv) {
    std::vector<std::string> files;
    std::string anchors;
    // haveThresh tells a given threshold, even 0, from none, so the loaded default is kept when
    // the option is absent.
    bool quality = false, haveThresh = false;
    float thresh = 0.f;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (toolargs::AsksHelp(a)) {
            return kTool.Help();
        } else if (a == "--quality") {
            if (i + 1 >= argc) return kTool.Error("--quality needs the anchors JSON");
            quality = true;
            anchors = argv[++i];
            // The anchors path is checked here as a path and again for readability once parsing is
            // done.
            if (const int status = kTool.RequirePath(a, anchors, "an anchors file")) return status;
        } else if (a == "--score-thresh") {
            // A failed parse or a value outside 0 to 1 ends the run before haveThresh is set.
            if (i + 1 >= argc || !toolargs::parseFloat(argv[i + 1], thresh) || thresh < 0.f || thresh > 1.f)
                return kTool.Error("--score-thresh needs a number from 0 to 1");
            haveThresh = true;
            ++i;
        } else if (!a.empty() && a[0] == '-') {
            return kTool.Error("unknown option '" + a + "'");
        } else {
            files.push_back(a);
        }
    }
    // Options may stand anywhere; exactly two other words must remain, the model first and the
    // image second.
    if (files.size() != 2) return kTool.Error("needs a model and an image");
    if (const int status = kTool.RequirePath("MODEL", files[0], "a model file")) return status;
    if (const int status = kTool.RequirePath("IMAGE", files[1], "an image file")) return status;
    const std::string& modelPath = files[0];
    const std::string& imagePath = files[1];
    // The anchors entry is nullptr without --quality and is skipped, so every named file is
    // checked before the image is decoded or any model loaded.
    for (const std::string* f : std::vector<const std::string*>{&modelPath, &imagePath, quality ? &anchors : nullptr}) {
        if (f != nullptr && !readable(*f)) {
            std::fprintf(stderr, "cardboxes: cannot read '%s'\n", f->c_str());
            return 1;
        }
    }
    // An empty matrix means the image could not be read, and the run ends with status 1.
    cv::Mat image = toolargs::ReadColorImage("cardboxes", imagePath);
    if (image.empty()) return 1;
    std::vector<qmocr_yolo_mnn::box> boxes;
    int rc = 0;
    {
        // What the libraries print goes to standard error; standard output carries the boxes.
        toolargs::LibraryOutput chatter(true);
        if (quality) {
            QmCardFront det;
            if (det.LoadModelFromPb(modelPath.c_str(), anchors.c_str(), 1) != 0) {
                std::fprintf(stderr, "cardboxes: cannot load '%s' as a model\n", modelPath.c_str());
                return 1;
            }
            // A load that succeeds with no anchors is refused here, before CheckAnchorLayout runs
            // on an empty list.
            if (det.anchors.empty()) {
                return kTool.Refuse("'" + anchors +
                                    "' holds no \"anchors\" list of width, height pairs above 0 and at most " +
                                    std::to_string(static_cast<int>(qmocr_yolo_mnn::kMaxAnchorInputs)));
            }
            if (det.CheckAnchorLayout() != 0) return noLayout(modelPath, det.anchors.size() / 2);
            // Set after the load and only when given, so it replaces the threshold the load chose
            // instead of being overwritten by it.
            if (haveThresh) det.score_thresh = thresh;
            rc = det.DoTextFieldDetect(image, boxes);
        } else {
            qmocr_yolo_mnn::QmCardDetectMNN det;
            // This detector gets no anchors file; the pair count reported on a bad layout comes
            // from det.anchors as the load left it.
            if (det.LoadModelFromPb(modelPath.c_str(), "", 1) != 0) {
                std::fprintf(stderr, "cardboxes: cannot load '%s' as a model\n", modelPath.c_str());
                return 1;
            }
            if (det.CheckAnchorLayout() != 0) return noLayout(modelPath, det.anchors.size() / 2);
            if (haveThresh) det.score_thresh = thresh;
            rc = det.DoTextFieldDetect(image, boxes);
        }
    }
    // A failed detection prints no boxes at all, not a partial list.
    if (rc != 0) {
        std::fprintf(stderr, "cardboxes: the detection failed\n");
        return 1;
    }
    // One line per box in the order the detector returned them, e.g. '1 10 20 30 40 0.512000
    // 0.900000'; the floats widen to double for %.6f.
    for (const auto& b : boxes) {
        platform_numtext::PrintTo(stdout, "%d %d %d %d %d %.6f %.6f\n", b.class_id, b.x, b.y, b.width, b.height,
                                  static_cast<double>(b.score), static_cast<double>(b.class_prob));
    }
    return 0;
}
} // namespace

int main(int argc, char** argv) {
    return toolargs::GuardedMain("cardboxes", argc, argv, Run);
}
