// mtcnnfixup: turns the public three-stage cascade weights into a detector model folder.
#include <cstdio>
#include <cstring>
#include <string>

#include "mtcnn_fixup.h"
#include "tool_main.h"

namespace {

const char kUsage[] =
    "usage: mtcnnfixup IN_DIR OUT_DIR\n"
    "\n"
    "Reads det1.mnn, det2.mnn and det3.mnn (the public three-stage cascade weights, which\n"
    "expect a transposed RGB image) from IN_DIR and writes a detector folder to OUT_DIR:\n"
    "\"param\" and net1.mnn to net3.mnn. Every convolution kernel gets its spatial axes\n"
    "swapped, the first fully connected layer of stages 2 and 3 its input columns permuted\n"
    "to match, the first convolution its input channels 0 and 2 swapped (BGR input), and\n"
    "the ten key-point outputs of stage 3 are reordered from x1..x5, y1..y5 to x1, y1, ...\n"
    "Thresholds 0.6, 0.7, 0.7; stride 2; cell size 12; key points on.\n"
    "\n"
    "  --help   this text.\n";

int Run(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    if (argc != 3) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string error;
    if (!mtcnnfixup::FixFolder(argv[1], argv[2], error)) {
        std::fprintf(stderr, "mtcnnfixup: %s\n", error.c_str());
        return 1;
    }
    std::printf("wrote detector folder %s\n", argv[2]);
    return 0;
}

}  // namespace

int main(int argc, char **argv) { return toolargs::GuardedMain("mtcnnfixup", argc, argv, Run); }
