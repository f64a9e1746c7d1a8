// livenessmodels: writes the tiny liveness test models and packs into a folder.
#include <cstdio>
#include <string>

#include "liveness_testkit/models.h"
#include "liveness_testkit/pack.h"
#include "platform_files/files.h"
#include "tool_main.h"

namespace {

const char kUsage[] =
    "usage: livenessmodels OUT_DIR\n"
    "\n"
    "Writes the tiny liveness test models as Marlin model files (meter, tint, flow_hi, flow_lo,\n"
    "prepare_hi, prepare_lo, motion, bad_one_output, bad_truncated, bad_garbage, each NAME.marlin)\n"
    "and the model packs hi.pack (opticalflow 0.881, prepareflow 0.8), lo.pack (0.119, 0.3),\n"
    "hi_face.pack and lo_face.pack (the same plus \"face\"); \"eye\" and \"mouth\" are meters.\n"
    "\n"
    "  --help   this text.\n";

const toolargs::ToolUsage kTool("livenessmodels", kUsage);

// Builds every model and pack in memory first and hands the complete list to ReplaceFolder in a
// single call. A model that fails to build therefore stops the run before the folder is touched.
int Run(const std::string& dir) {
    // The whole folder is written or nothing of it.
    platform_files::FolderFiles files;
    for (const auto& model : livenesskit::NamedModels()) {
        // An empty byte vector is how NamedModels signals a model that could not be built.
        if (model.second.empty()) {
            std::fprintf(stderr, "livenessmodels: cannot build %s\n", model.first.c_str());
            return 1;
        }
        files.emplace_back(model.first + ".marlin", model.second);
    }
    // The four packs cover each combination of high or low scores with and without the face
    // record.
    const struct {
        const char* name;
        bool high, face;
    } packs[] = {{"hi.pack", true, false},
                 {"lo.pack", false, false},
                 {"hi_face.pack", true, true},
                 {"lo_face.pack", false, true}};
    for (const auto& p : packs)
        files.emplace_back(p.name, livenesskit::PackBytes(livenesskit::StandardPack(p.high, p.face)));
    std::string error;
    if (!platform_files::ReplaceFolder(dir, files, error)) {
        std::fprintf(stderr, "livenessmodels: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

// Accepts exactly one non-option argument, OUT_DIR. A second folder, an unknown option or no
// folder at all is a usage error.
int Main(int argc, char** argv) {
    std::string dir;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (toolargs::AsksHelp(a)) {
            return kTool.Help();
        }
        if (a.size() > 1 && a[0] == '-') return kTool.Error("unknown option " + a);
        if (!dir.empty()) return kTool.Error("one output folder only");
        if (const int status = kTool.RequirePath("OUT_DIR", a, "a folder")) return status;
        dir = a;
    }
    if (dir.empty()) return kTool.Error("missing OUT_DIR");
    // The quiet object lives until Main returns, so its effect covers everything Run does.
    toolargs::LibraryOutput quiet(true); // library lines go to standard error
    return Run(dir);
}

} // namespace

int main(int argc, char** argv) {
    return toolargs::GuardedMain("livenessmodels", argc, argv, Main);
}
