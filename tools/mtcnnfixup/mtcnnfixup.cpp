// mtcnnfixup: turns the public three-stage cascade weights into a detector model folder.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mtcnn_fixup.h"
#include "tool_main.h"

namespace {

const char kUsage[] =
    "usage: mtcnnfixup IN_DIR OUT_DIR [--verbose]\n"
    "\n"
    "Reads det1.mnn, det2.mnn and det3.mnn (the public three-stage cascade weights, which\n"
    "expect a transposed RGB image) from IN_DIR and writes a detector folder to OUT_DIR:\n"
    "\"param\" and net1.mnn to net3.mnn. Every convolution kernel gets its spatial axes\n"
    "swapped, the first fully connected layer of stages 2 and 3 its input columns permuted\n"
    "to match, the first convolution its input channels 0 and 2 swapped (BGR input), and\n"
    "the ten key-point outputs of stage 3 are reordered from x1..x5, y1..y5 to x1, y1, ...\n"
    "Thresholds 0.6, 0.7, 0.7; stride 2; cell size 12; key points on.\n"
    "\n"
    "  --verbose  shows the library's messages (on standard error)\n"
    "  --help     this text.\n";

const toolargs::ToolUsage kTool("mtcnnfixup", kUsage);

// A help flag anywhere wins before any other check, even when the number of arguments is wrong.
int Run(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (toolargs::AsksHelp(argv[i])) {
            return kTool.Help();
        }
    }
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        // --verbose is dropped wherever it appears, so exactly IN_DIR and OUT_DIR must remain, in
        // that order.
        if (std::strcmp(argv[i], "--verbose") != 0) args.push_back(argv[i]);
    }
    if (args.size() != 2) return kTool.Error();
    if (const int status = kTool.RequirePath("IN_DIR", args[0], "a folder")) return status;
    if (const int status = kTool.RequirePath("OUT_DIR", args[1], "a folder")) return status;
    std::string error;
    bool ok;
    {
        // The LibraryOutput object lives only around the folder conversion, so the choice made by
        // --verbose applies just to the library's messages during that call.
        toolargs::LibraryOutput chatter(toolargs::WantsLibraryChatter(argc, argv));
        ok = mtcnnfixup::FixFolder(args[0], args[1], error);
    }
    // On failure the error text from FixFolder is passed to Refuse, and the success line is not
    // printed.
    if (!ok) return kTool.Refuse(error);
    std::printf("wrote detector folder %s\n", args[1].c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return toolargs::GuardedMain("mtcnnfixup", argc, argv, Run);
}
