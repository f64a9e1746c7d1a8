// cardalign: finds, straightens and checks a card in one image with a card model folder.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "cardfront/CardAlignment.h"
#include "tool_args.h"
#include "tool_image.h"
#include "tool_main.h"

namespace {

const char kUsage[] =
    "usage: cardalign FOLDER IMAGE --type 0|1|2 [--roi L T R B] [--card OUT.png] [--face OUT.png]\n"
    "                 [--verbose]\n"
    "\n"
    "Loads the card models of FOLDER (see cardfolder), looks for a card of the type (0 ID front,\n"
    "1 ID back, 2 bank card) in the region of IMAGE (inclusive; default the whole image) and\n"
    "prints 'code N', then as they apply 'card W H', 'corners X0 Y0 X1 Y1 X2 Y2 X3 Y3'\n"
    "(top-left, top-right, bottom-left, bottom-right), 'numbox X Y W H' (bank card) and, for\n"
    "type 0, the portrait crop as 'face W H' or 'face none'.\n"
    "\n"
    "  --card OUT.png  writes the card image\n"
    "  --face OUT.png  writes the portrait (only type 0 has one)\n"
    "  --verbose       shows the library's messages (on standard error)\n"
    "  --help          this text.\n"
    "The card and the portrait are written together: a run that cannot make or write one (no card\n"
    "found, no portrait on it) writes neither, and one file named twice ('c.png', './c.png') is\n"
    "refused.\n"
    "Exit 0 after a run whatever its code, but 1 (after its lines) when an image asked for was not\n"
    "made, naming it and why; 1 when the image or folder cannot be used or an image cannot be\n"
    "written; 2 on a usage error.\n";

const toolargs::ToolUsage kTool("cardalign", kUsage);

// What the command line asks for.
struct Request {
    std::string folder, imagePath;
    std::string cardOut, faceOut;
    int type = -1;
    bool haveRoi = false;
    int roi[4] = {0, 0, 0, 0};
};

// What the run found: the search's code, the card, and for type 0 the portrait and its code.
struct Found {
    int code = 0;
    cv::Mat card;
    int faceCode = -1;
    cv::Mat portrait;
};

// Reads the command line into r; the exit status when the run ends here (--help, or a usage error
// with its message printed).
std::optional<int> ParseArgs(int argc, char** argv, Request& r) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (toolargs::AsksHelp(a)) {
            return kTool.Help();
        } else if (a == "--type") {
            if (i + 1 >= argc || !toolargs::parseInt(argv[i + 1], r.type) || r.type < 0 || r.type > 2)
                return kTool.Error("--type needs 0, 1 or 2");
            ++i;
        } else if (a == "--roi") {
            if (i + 4 >= argc) return kTool.Error("--roi needs four whole numbers");
            for (int k = 0; k < 4; ++k) {
                if (!toolargs::parseInt(argv[i + 1 + k], r.roi[k]))
                    return kTool.Error("--roi needs four whole numbers");
            }
            r.haveRoi = true;
            i += 4;
        } else if (a == "--card" || a == "--face") {
            if (i + 1 >= argc) return kTool.Error(a + " needs a file name");
            if (const int status = kTool.RequirePath(a, argv[i + 1], "a file name")) return status;
            (a == "--card" ? r.cardOut : r.faceOut) = argv[++i];
        } else if (a == "--verbose") {
        } else if (!a.empty() && a[0] == '-') {
            return kTool.Error("unknown option '" + a + "'");
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2) return kTool.Error("needs FOLDER and IMAGE");
    if (const int status = kTool.RequirePath("FOLDER", positional[0], "a folder")) return status;
    if (const int status = kTool.RequirePath("IMAGE", positional[1], "an image file")) return status;
    if (r.type < 0) return kTool.Error("--type is required");
    r.folder = positional[0];
    r.imagePath = positional[1];
    return std::nullopt;
}

// Loads the models and looks for the card in the region (the whole image when none was given),
// and for type 0 the portrait on it; false after a message when the models cannot be loaded.
bool Detect(const Request& r, const cv::Mat& image, bool chatter, cardfront::CardAlignment& align, Found& found) {
    int roi[4] = {r.roi[0], r.roi[1], r.roi[2], r.roi[3]};
    if (!r.haveRoi) {
        roi[0] = 0;
        roi[1] = 0;
        roi[2] = image.cols - 1;
        roi[3] = image.rows - 1;
    }
    toolargs::LibraryOutput output(chatter);
    const int init = align.InitFromFile(r.folder.c_str(), "");
    if (init != 0) {
        std::fprintf(stderr, "cardalign: cannot load the models of '%s' (%s, code %d)\n", r.folder.c_str(),
                     init == -2 ? "face detector" : "card model", init);
        return false;
    }
    align.setCardType(r.type);
    found.code = align.detectCard(image, found.card, roi[0], roi[1], roi[2], roi[3]);
    if (found.code == 0 && r.type == 0) found.faceCode = align.detectIdFace(found.card, found.portrait);
    return true;
}

// The result lines on standard output.
void PrintFound(const Request& r, const cardfront::CardAlignment& align, const Found& found) {
    std::printf("code %d\n", found.code);
    if (!found.card.empty()) std::printf("card %d %d\n", found.card.cols, found.card.rows);
    if (found.code == 0 && r.type != 2 && align.corners().size() == 8) {
        const std::vector<float>& c = align.corners();
        std::printf("corners %.2f %.2f %.2f %.2f %.2f %.2f %.2f %.2f\n", c[0], c[1], c[2], c[3], c[4], c[5], c[6],
                    c[7]);
    }
    if (found.code == 0 && r.type == 2) {
        const cv::Rect nb = align.numberBox();
        std::printf("numbox %d %d %d %d\n", nb.x, nb.y, nb.width, nb.height);
    }
    if (found.code == 0 && r.type == 0) {
        if (found.faceCode == 0) {
            std::printf("face %d %d\n", found.portrait.cols, found.portrait.rows);
        } else {
            std::printf("face none\n");
        }
    }
    std::fflush(stdout);
}

// Writes the card and the portrait asked for, both or neither; the exit status.
int WriteFound(const Request& r, const Found& found) {
    // An image asked for that this run did not make: neither is written, so that no older file at
    // either path passes for this run's result.
    const bool cardMissing = !r.cardOut.empty() && found.card.empty();
    const bool faceMissing = !r.faceOut.empty() && found.faceCode != 0;
    if (cardMissing || faceMissing) {
        std::string what;
        if (cardMissing) what = "the card image '" + r.cardOut + "'";
        if (faceMissing) what += (cardMissing ? " and the portrait '" : "the portrait '") + r.faceOut + "'";
        const std::string why = found.card.empty() ? "no card found (code " + std::to_string(found.code) + ")"
                                : r.type != 0      ? "a card of type " + std::to_string(r.type) + " has no portrait"
                                                   : "no portrait found on the card";
        return kTool.Refuse("cannot make " + what + ": " + why + "; nothing written");
    }
    // The card and the portrait together: both written or neither.
    std::vector<std::pair<std::string, cv::Mat>> images;
    if (!r.cardOut.empty()) images.emplace_back(r.cardOut, found.card);
    if (!r.faceOut.empty()) images.emplace_back(r.faceOut, found.portrait);
    return toolargs::WriteImages("cardalign", images) ? 0 : 1;
}

int Run(int argc, char** argv) {
    Request r;
    if (const std::optional<int> status = ParseArgs(argc, argv, r)) return *status;
    const cv::Mat image = toolargs::ReadColorImage("cardalign", r.imagePath);
    if (image.empty()) return 1;
    cardfront::CardAlignment align;
    Found found;
    if (!Detect(r, image, toolargs::WantsLibraryChatter(argc, argv), align, found)) return 1;
    PrintFound(r, align, found);
    return WriteFound(r, found);
}

} // namespace

int main(int argc, char** argv) {
    return toolargs::GuardedMain("cardalign", argc, argv, Run);
}
