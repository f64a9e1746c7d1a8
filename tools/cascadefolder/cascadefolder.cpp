// cascadefolder: writes a detector model folder from engine models, one per stage.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <MNN/Interpreter.hpp>

#include "cascade_folder.h"
#include "platform_files/files.h"
#include "tool_args.h"
#include "tool_main.h"

namespace {

// Printed by Help, and after the message of each usage error.
const char kUsage[] =
    "usage: cascadefolder OUT_DIR STAGE.mnn THRESHOLD [STAGE.mnn THRESHOLD ...] [options]\n"
    "\n"
    "Writes OUT_DIR/param and wraps each engine model STAGE.mnn into a Marlin model file\n"
    "OUT_DIR/net<i>.mnn (no mean, scale 1). The first stage is the proposal stage, the last the\n"
    "output stage; 2 to 16 stages. Each THRESHOLD lies in [0, 1].\n"
    "\n"
    "  --batch B1,B2,...   images per network run of each stage, 1 to 4096 (default: none, i.e. 512)\n"
    "  --stride S          proposal stride, 1 to 256 (default 2)\n"
    "  --cellsize N        proposal window in pixels, 1 to 1024 (default 12)\n"
    "  --keypoints         the output network yields key points\n"
    "  --angle             the output network yields an angle\n"
    "  --mask              the output network yields a mask score\n"
    "  --confidence        the output network yields a confidence\n"
    "  --verbose           shows the engine's messages about refused models\n"
    "  --help              this text.\n";

const toolargs::ToolUsage kTool("cascadefolder", kUsage);

// The engine must accept the model before it is wrapped.
bool EngineAccepts(const std::vector<uint8_t>& model, bool verbose) {
    toolargs::LibraryOutput chatter(verbose);
    std::unique_ptr<MNN::Interpreter> net(MNN::Interpreter::createFromBuffer(model.data(), model.size()));
    return net != nullptr;
}

int Run(int argc, char** argv) {
    // Read before the loop so that every trial load and the final write see it; the loop then just
    // skips --verbose.
    const bool verbose = toolargs::WantsLibraryChatter(argc, argv);
    std::vector<std::string> positional;
    cascadefolder::Folder folder;
    std::string batches;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (toolargs::AsksHelp(a)) {
            return kTool.Help();
        } else if (a == "--verbose") {
            continue;
        } else if (a == "--keypoints") {
            folder.have_keypnt = true;
        } else if (a == "--angle") {
            folder.have_angle = true;
        } else if (a == "--mask") {
            folder.have_mask = true;
        } else if (a == "--confidence") {
            folder.have_confidence = true;
        } else if (a == "--batch" || a == "--stride" || a == "--cellsize") {
            if (i + 1 >= argc) return kTool.Error(a + " needs a value");
            std::string v = argv[++i];
            if (a == "--batch") {
                batches = v;
            } else if (a == "--stride") {
                // The stride is read as a float, so 1.5 is taken; anything below 1 is refused.
                if (!toolargs::parseFloat(v, folder.stride) || folder.stride < 1) return kTool.Error("bad stride " + v);
            } else if (!toolargs::parseInt(v, folder.cellsize) || folder.cellsize < 1) {
                return kTool.Error("bad cell size " + v);
            }
        } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
            return kTool.Error("unknown option " + a);
        } else {
            positional.push_back(a);
        }
    }
    // OUT_DIR plus pairs of model and threshold: 5 words make two stages, and an even count would
    // leave a model without a threshold.
    if (positional.size() < 5 || positional.size() % 2 != 1) return kTool.Error("need OUT_DIR and at least two stages");
    if (const int status = kTool.RequirePath("OUT_DIR", positional[0], "a folder")) return status;
    // Every model path is checked for emptiness before any file is read.
    for (size_t i = 1; i < positional.size(); i += 2) {
        if (const int status = kTool.RequirePath("STAGE.mnn", positional[i], "a model file")) return status;
    }
    const std::string out_dir = positional[0];
    // Stages are checked in order and the first bad one ends the run; nothing is written, because
    // WriteFolder runs only after all stages pass.
    for (size_t i = 1; i + 1 < positional.size(); i += 2) {
        cascadefolder::Stage stage;
        if (!toolargs::parseFloat(positional[i + 1], stage.threshold) || stage.threshold < 0 || stage.threshold > 1) {
            return kTool.Error("bad threshold " + positional[i + 1]);
        }
        std::string error;
        // The whole model file is read into the stage; a read error is already worded with the
        // path.
        if (!platform_files::ReadRegularFile(positional[i], stage.model, error)) {
            std::fprintf(stderr, "cascadefolder: %s\n", error.c_str());
            return 1;
        }
        // An empty file is refused before the engine is asked to load it.
        if (stage.model.empty() || !EngineAccepts(stage.model, verbose)) {
            std::fprintf(stderr, "cascadefolder: %s is not a model the engine can load\n", positional[i].c_str());
            return 1;
        }
        folder.stages.push_back(std::move(stage));
    }
    // Batches are applied only after the stages exist, so their number is known: "64,128" with
    // three stages sets the first two and leaves the third at its default.
    if (!batches.empty()) {
        size_t start = 0;
        size_t k = 0;
        for (;;) {
            size_t comma = batches.find(',', start);
            std::string part = batches.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            int b = 0;
            // More values than stages, a word that is not a number, an empty part as in "64,,128",
            // or a value below 1 all refuse the whole list.
            if (k >= folder.stages.size() || !toolargs::parseInt(part, b) || b < 1)
                return kTool.Error("bad --batch " + batches);
            folder.stages[k++].batch = b;
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    std::string error;
    bool written;
    {
        // Library lines written during WriteFolder stay off standard output, which carries only
        // the summary line below.
        toolargs::LibraryOutput chatter(verbose);
        written = cascadefolder::WriteFolder(out_dir, folder, error);
    }
    if (!written) {
        std::fprintf(stderr, "cascadefolder: %s\n", error.c_str());
        return 1;
    }
    // Printed after the scope ends, so it reaches the real standard output.
    std::printf("wrote %zu stages to %s\n", folder.stages.size(), out_dir.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return toolargs::GuardedMain("cascadefolder", argc, argv, Run);
}
