// livenessrun's usage text and command line.
#include <optional>
#include <string>
#include <vector>

#include "livenessrun.h"
#include "tool_args.h"

namespace livenessrun {

const char kUsage[] =
    "usage: livenessrun PACK SCRIPT [--ops MASK] [--log] [--samples DIR] [--repeat N] [--quiet]\n"
    "\n"
    "Loads the liveness model pack PACK and drives the liveness engine with frames painted from\n"
    "the stage script SCRIPT, in the face tracking driver's calling order. Prints per frame\n"
    "\"T_MS STAGE RESULT BEST\", and last \"end frames F rss_kb A B\" (resident kB after the\n"
    "first pass and at the end).\n"
    "\n"
    "  --ops MASK     option mask given with the pack (default 119).\n"
    "  --log          switch engine logging on and print each frame's log line after it.\n"
    "  --samples DIR  at the end of each pass write the image samples and frame differences as\n"
    "                 PNG files into DIR and print \"sample I stage BIT t T_MS\" (\"diff ...\").\n"
    "                 The files of every pass are put in place together as the run ends, and\n"
    "                 older pass*_sample*.png / pass*_diff*.png files in DIR that the run does not\n"
    "                 write are removed with them: a run that cannot write one of them writes none.\n"
    "  --repeat N     run the script N times, resetting the engine between passes; the clock\n"
    "                 runs on (\"start\" only sets it in the first pass).\n"
    "  --quiet        print only the last line.\n"
    "\n"
    "Script: one directive per line, '#' starts a comment.\n"
    "  size W H                 frame size (default 640 480)\n"
    "  fps N                    frames per second (default 30)\n"
    "  start MS                 time stamp of the next frame (default 1000)\n"
    "  config KEY VALUE         set a LivenessConfig field (true/false or a number), then SetConfig\n"
    "  stage NAME               announce a stage (prepare, left, right, eye, mouth, facemove, ...)\n"
    "  set NAME VALUE...        a face value by field name (clarity, yaw, pitch, ...);\n"
    "                           eye1, eye2, mouth: painted levels 0..1; box X Y W H; tint B R;\n"
    "                           texture 0|1; shift DX DY (box move per frame)\n"
    "  hold SECONDS             frames of the current values\n"
    "  ramp NAME FROM TO SECONDS  frames moving a value linearly (size: the box side, centred)\n"
    "  reset                    end the attempt (Reset)\n"
    "Engine messages go to standard error.\n"
    "\n"
    "SIGINT, SIGTERM and SIGHUP stop the run after the current frame: the samples not yet in place\n"
    "and a folder made for them are removed, and the run ends by that signal.\n"
    "\n"
    "Exit status: 0 done, 1 refused pack or script, 2 usage error.\n";

// Declared extern in livenessrun.h, so the other files use this same object to print Error and
// Refuse messages.
const toolargs::ToolUsage kTool("livenessrun", kUsage);

namespace {

// The options and the two paths into o; 0, or the exit status of a usage error (its message
// printed).
int ReadArgs(int argc, char** argv, Options& o) {
    // Non-option arguments are kept in the order they were given; the first is PACK and the second
    // is SCRIPT.
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--log") {
            o.log = true;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--ops" || a == "--samples" || a == "--repeat") {
            if (i + 1 >= argc) return kTool.Error(a + " needs a value");
            // The ++i consumes the value, so something like "--ops -1" treats "-1" as the mask
            // rather than as an option.
            const std::string v = argv[++i];
            // A mask that parseInt rejects is a usage error. When --ops is absent, the default of
            // 119 from Options stays in place.
            if (a == "--ops" && !toolargs::parseInt(v, o.ops)) return kTool.Error("bad mask " + v);
            // Values outside 1 to 1000000 are refused, so for example "--repeat 0" is a usage
            // error.
            if (a == "--repeat" && !toolargs::parseRange(v, 1, 1000000, o.repeat))
                return kTool.Error("--repeat takes 1 to 1000000, not " + v);
            if (a == "--samples") {
                if (const int status = kTool.RequirePath(a, v, "a folder")) return status;
                o.samples = v;
            }
        } else if (a.size() > 1 && a[0] == '-') {
            return kTool.Error("unknown option " + a);
        } else {
            positional.push_back(a);
        }
    }
    // Any count other than two is refused, whether it is too few paths or an extra one.
    if (positional.size() != 2) return kTool.Error("needs PACK and SCRIPT");
    // PACK is checked before SCRIPT, and o.pack and o.script are set only after both checks pass.
    if (const int status = kTool.RequirePath("PACK", positional[0], "a pack file")) return status;
    if (const int status = kTool.RequirePath("SCRIPT", positional[1], "a script file")) return status;
    o.pack = positional[0];
    o.script = positional[1];
    return 0;
}

} // namespace

// Scans the whole command line for a help request before parsing anything else, so help wins over
// any usage error wherever it appears. For example, "livenessrun --bogus --help" prints the help
// text. A nullopt result means the run should go on.
std::optional<int> ParseArgs(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        if (toolargs::AsksHelp(argv[i])) return kTool.Help();
    }
    if (const int status = ReadArgs(argc, argv, o)) return status;
    return std::nullopt;
}

} // namespace livenessrun
