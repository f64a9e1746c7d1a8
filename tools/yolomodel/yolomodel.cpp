// Writes an anchor-box detector model whose outputs hold chosen boxes.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform_files/files.h"
#include "tool_args.h"
#include "tool_main.h"
#include "yolo_model.h"

namespace {

const char kUsage[] =
    "usage: yolomodel OUT.mnn --input N [--grid G]... --image W H --box CLASS X Y W H [--prob P]\n"
    "                 [--obj O] [--box ...] [--by-darkness CLASS_DARK CLASS_LIGHT]\n"
    "                 [--letterbox --anchors ANCHORS.json]\n"
    "  --input N            square network input N x N (one gray plane; N up to 4096)\n"
    "  --grid G             an output of G x G cells (repeatable; default N/32)\n"
    "  --image W H          size of the image the detector will see (sides up to 65536)\n"
    "  --box CLASS X Y W H  a box in pixels of that image (CLASS 0 to 999)\n"
    "  --prob P, --obj O    class probability and objectness of the box before\n"
    "                       (defaults 0.9 and 0.95)\n"
    "  --by-darkness D L    each box's class follows its grid cell's mean gray level:\n"
    "                       class D below 0.8 (204 of 255), else class L\n"
    "  --letterbox          the quality model's layout (letterboxed input, anchors as\n"
    "                       fractions); --anchors names the anchors JSON to write\n"
    "  --help               this text\n";

const toolargs::ToolUsage kTool("yolomodel", kUsage);

// The arguments are read in one pass, with options in any order. Required options are then checked
// and the model is built in memory. Targets that exist but are not regular files are refused, and
// only then are the files replaced together.
int Run(int argc, char** argv) {
    yolomodel::Spec spec;
    std::string out, anchorsPath;
    bool haveInput = false, haveImage = false;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // need(n) says whether n more words follow position i. For example, "--box" at index 2 of
        // seven words needs i + 5 = 7 < 7, which is false, so the run stops with an error.
        auto need = [&](size_t n) { return i + n < args.size(); };
        if (toolargs::AsksHelp(a)) {
            return kTool.Help();
        } else if (a == "--input") {
            if (!need(1) || !toolargs::parseInt(args[i + 1], spec.input) || spec.input < 1)
                return kTool.Error("--input needs a positive whole number");
            haveInput = true;
            i += 1;
        } else if (a == "--grid") {
            int g = 0;
            if (!need(1) || !toolargs::parseInt(args[i + 1], g) || g < 1)
                return kTool.Error("--grid needs a positive whole number");
            // Each --grid adds one entry, in order. With none given, the list stays empty.
            spec.grids.push_back(g);
            i += 1;
        } else if (a == "--image") {
            if (!need(2) || !toolargs::parseInt(args[i + 1], spec.imageWidth) ||
                !toolargs::parseInt(args[i + 2], spec.imageHeight) || spec.imageWidth < 1 || spec.imageHeight < 1)
                return kTool.Error("--image needs a positive width and height");
            haveImage = true;
            i += 2;
        } else if (a == "--box") {
            // Each --box adds a fresh Box, and any --prob or --obj after it overwrites that box's
            // fields.
            yolomodel::Box b;
            if (!need(5) || !toolargs::parseInt(args[i + 1], b.cls) || b.cls < 0 ||
                !toolargs::parseFloat(args[i + 2], b.x) || !toolargs::parseFloat(args[i + 3], b.y) ||
                !toolargs::parseFloat(args[i + 4], b.w) || !toolargs::parseFloat(args[i + 5], b.h))
                return kTool.Error("--box needs a class (0 or more) and four numbers");
            spec.boxes.push_back(b);
            i += 5;
        } else if (a == "--prob" || a == "--obj") {
            float v = 0.f;
            if (!need(1) || !toolargs::parseFloat(args[i + 1], v) || v <= 0.f || v >= 1.f)
                return kTool.Error(a + " needs a number between 0 and 1");
            // These options apply to the most recent box. In "--box 0 ... --box 1 ... --prob 0.5",
            // only box 1 changes. The bounds are open, so 0 and 1 are refused.
            if (spec.boxes.empty()) return kTool.Error(a + " must follow a --box");
            (a == "--prob" ? spec.boxes.back().prob : spec.boxes.back().obj) = v;
            i += 1;
        } else if (a == "--by-darkness") {
            // The two classes must both be 0 or more and must differ. The same class twice is
            // refused.
            if (!need(2) || !toolargs::parseInt(args[i + 1], spec.darkClass) ||
                !toolargs::parseInt(args[i + 2], spec.lightClass) || spec.darkClass < 0 || spec.lightClass < 0 ||
                spec.darkClass == spec.lightClass)
                return kTool.Error("--by-darkness needs two different classes");
            spec.byDarkness = true;
            i += 2;
        } else if (a == "--letterbox") {
            spec.letterbox = true;
        } else if (a == "--anchors") {
            if (!need(1)) return kTool.Error("--anchors needs a file name");
            if (const int status = kTool.RequirePath(a, args[i + 1], "a file name")) return status;
            anchorsPath = args[i + 1];
            i += 1;
        } else if (!a.empty() && a[0] == '-') {
            return kTool.Error("unknown option '" + a + "'");
        } else if (out.empty()) {
            if (const int status = kTool.RequirePath("OUT.mnn", a, "a file name")) return status;
            out = a;
        } else {
            return kTool.Error("more than one output file");
        }
    }
    if (out.empty()) return kTool.Error("no output file");
    if (!haveInput) return kTool.Error("--input is required");
    if (!haveImage) return kTool.Error("--image is required");
    // The flag and the path must both be present or both absent. --anchors without --letterbox
    // gives false against true, which is an error.
    if (spec.letterbox != !anchorsPath.empty()) return kTool.Error("--letterbox and --anchors go together");

    std::vector<uint8_t> model;
    std::string error;
    // The model is built before any target is examined, so a failed build exits with 1 and leaves
    // both files as they were.
    if (!yolomodel::Build(spec, model, error)) {
        std::fprintf(stderr, "yolomodel: %s\n", error.c_str());
        return 1;
    }
    // Neither file is written when either target is a device or folder.
    for (const std::string* target : {&out, spec.letterbox ? &anchorsPath : &out}) {
        if (platform_files::ExistsButNotRegular(*target)) return kTool.Refuse(*target + " is not a regular file");
    }
    platform_files::PathFiles files = {{out, std::move(model)}};
    if (spec.letterbox) {
        // The anchors JSON text is turned into bytes so that it is written alongside the model in
        // the same ReplaceFiles call.
        const std::string anchors = yolomodel::AnchorsJson(yolomodel::LetterboxAnchors());
        files.emplace_back(anchorsPath, std::vector<uint8_t>(anchors.begin(), anchors.end()));
    }
    // The model and its anchors are both new or both as they were.
    if (!platform_files::ReplaceFiles(files, error)) return kTool.Refuse(error);
    return 0;
}
} // namespace

int main(int argc, char** argv) {
    return toolargs::GuardedMain("yolomodel", argc, argv, Run);
}
