// cardfolder: writes the model folder of the card alignment.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "card_folder.h"
#include "tool_main.h"

namespace {

const char kUsage[] =
    "usage: cardfolder OUT_DIR [--fixtures DIR] [--verbose]\n"
    "\n"
    "Writes the card-alignment model folder to OUT_DIR:\n"
    "  faceDetector3_27_marlin     the face detector, from the fixtures' mnn/mtcnn weights\n"
    "  multi_card_detection.mnn    card kind: a box over the 930x600 front's photo block, class 1\n"
    "                              where it is dark (front), 2 where it is light (back)\n"
    "  bankcard_num_detection.mnn  card number: a class-0 box at the number line of a 632x400\n"
    "                              bank card\n"
    "\n"
    "  --fixtures DIR  the fixtures folder (default: FIXTURES_DIR, else ../shared/fixtures)\n"
    "  --verbose       shows the library's messages (on standard error)\n"
    "  --help          this text.\n";

const toolargs::ToolUsage kTool("cardfolder", kUsage);

// Takes one OUT_DIR and an optional --fixtures; a second positional word, or none at all, is a
// usage error through kTool.Error().
int Run(int argc, char** argv) {
    std::string out, fixtures;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (toolargs::AsksHelp(a)) {
            return kTool.Help();
        } else if (a == "--fixtures") {
            // A missing value here goes through BadValue rather than Error.
            if (i + 1 >= argc) return kTool.BadValue("--fixtures needs a folder");
            fixtures = argv[++i];
            if (const int status = kTool.RequirePath(a, fixtures, "a folder")) return status;
        } else if (a == "--verbose") {
        } else if (!a.empty() && a[0] == '-') {
            return kTool.Error("unknown option '" + a + "'");
        } else if (out.empty()) {
            if (const int status = kTool.RequirePath("OUT_DIR", a, "a folder")) return status;
            out = a;
        } else {
            return kTool.Error();
        }
    }
    if (out.empty()) return kTool.Error();
    std::string error;
    bool ok;
    {
        // The block ends the LibraryOutput before the outcome is reported, so the success line and
        // the refusal are printed outside it.
        toolargs::LibraryOutput chatter(toolargs::WantsLibraryChatter(argc, argv));
        // fixtures is empty when --fixtures was not given; FixturesFolder turns that into the
        // folder actually used.
        ok = cardfolder::WriteCardFolder(out, cardfolder::FixturesFolder(fixtures), error);
    }
    // error holds the text WriteCardFolder set when it failed.
    if (!ok) return kTool.Refuse(error);
    // Printed only when WriteCardFolder reported success.
    std::printf("wrote card model folder %s\n", out.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return toolargs::GuardedMain("cardfolder", argc, argv, Run);
}
