// ftparams: loads a detector object over stand-in engines and shows its named parameters.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "facetrack/FaceDetTrack_Impl.h"
#include "facetrack/param_table.h"
#include "facetrack_fakes.h"
#include "platform_numtext/numtext.h"
#include "tool_args.h"
#include "tool_main.h"

namespace {

const char kUsage[] =
    "usage: ftparams --quality FILE --liveness FILE [--set KEY=VALUE]... [--impl-config N] [--verbose]\n"
    "\n"
    "Loads a liveness detector object whose engines are stand-ins that accept any model: the\n"
    "file names count (the option masks after \"quality\" and \"attack\"), and so do INI files\n"
    "beside the liveness FILE. Then sets each KEY to VALUE in order and, when given, applies INI\n"
    "configuration N (\"impl_config\"). Prints \"load CODE\", one \"set KEY CODE\" per --set,\n"
    "\"impl_config CODE\", then \"KEY VALUE\" for every readable key.\n"
    "\n"
    "  --verbose  shows the detector object's own lines on standard error (also HILOG_LEVEL=D)\n"
    "  --help     this text.\n"
    "\n"
    "Exit status: 0 done, 1 loading or a setting refused, 2 bad usage.\n";

const toolargs::ToolUsage kTool("ftparams", kUsage);

int Run(int argc, char** argv) {
    std::string quality, liveness;
    std::vector<std::pair<std::string, float>> sets;
    bool have_config = false;
    int config = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (toolargs::AsksHelp(a)) {
            return kTool.Help();
        } else if (a == "--verbose") {
            continue;
        } else if (a == "--quality" || a == "--liveness" || a == "--set" || a == "--impl-config") {
            if (i + 1 >= argc) return kTool.Error(a + " needs a value");
            const std::string v = argv[++i];
            if (a == "--quality" || a == "--liveness") {
                if (const int status = kTool.RequirePath(a, v, "a file")) return status;
                (a == "--quality" ? quality : liveness) = v;
            } else if (a == "--impl-config") {
                if (!toolargs::parseInt(v, config)) return kTool.Error("--impl-config takes a whole number");
                have_config = true;
            } else {
                std::string key;
                float value = 0;
                // parseKeyValue splits KEY from a numeric VALUE. Settings are kept in order, and a
                // repeated key is simply applied again.
                if (!toolargs::parseKeyValue(v, key, value))
                    return kTool.Error("--set takes KEY=VALUE with a number: " + v);
                sets.emplace_back(key, value);
            }
        } else {
            return kTool.Error("unknown argument " + a);
        }
    }
    if (quality.empty() || liveness.empty()) return kTool.Error("need --quality FILE and --liveness FILE");

    using namespace qmFaceDetTrack;
    int status = 0;
    std::vector<std::string> lines;
    {
        // the object's own lines stay off standard output
        toolargs::LibraryOutput chatter(toolargs::WantsLibraryChatter(argc, argv));
        fakes::FakeEngines engines;
        FaceDetTrack_Impl det(engines.factory());
        // The two model files go in as given. A failed load skips every setting and every read, so
        // only the "load" line is printed.
        const int load = det.InitFromFile("standin", "", "", quality.c_str(), liveness.c_str(), -1);
        lines.push_back("load " + std::to_string(load));
        if (load != 0) {
            status = 1;
        } else {
            for (const auto& s : sets) {
                // A refused setting marks the run as failed but does not stop the settings after
                // it.
                const int r = det.SetParam(s.first, s.second);
                lines.push_back("set " + s.first + " " + std::to_string(r));
                if (r != 0) status = 1;
            }
            if (have_config) {
                // impl_config is applied only after every --set.
                const int r = det.SetParam("impl_config", static_cast<float>(config));
                lines.push_back("impl_config " + std::to_string(r));
                if (r != 0) status = 1;
            }
            size_t count = 0;
            const ParamSpec* table = ParamTable(count);
            for (size_t i = 0; i < count; ++i) {
                float v = 0;
                // Keys the table marks unreadable, and keys that GetParam refuses, are left out of
                // the listing.
                if (!table[i].readable || det.GetParam(table[i].key, v) != 0) continue;
                char buf[64];
                platform_numtext::FormatTo(buf, sizeof(buf), "%g", static_cast<double>(v));
                lines.push_back(std::string(table[i].key) + " " + buf);
            }
        }
    }
    // Lines are printed only once the detector and the output redirect are gone, so standard
    // output holds these lines alone, in table order.
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    return status;
}

} // namespace

int main(int argc, char** argv) {
    return toolargs::GuardedMain("ftparams", argc, argv, Run);
}
