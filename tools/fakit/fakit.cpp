// fakit: writes attribute models for tests and runs one attribute module on an image.
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "faceanalyze/AnalyzeRegistry.h"
#include "faceanalyze_kit.h"
#include "platform_files/files.h"
#include "tool_args.h"
#include "tool_image.h"
#include "tool_main.h"

namespace {

using namespace qmFaceAnalyze;

// The text kTool prints for help. The command names in it are the ones RunCommand dispatches.
const char kUsage[] =
    "usage: fakit const OUT.marlin --input C,H,W NAME=V1,V2,... [NAME=V1,...]...\n"
    "       fakit probe OUT.marlin --input C,H,W mean|flatten\n"
    "       fakit patch OUT.marlin --input C,H,W --window X0,Y0,X1,Y1 BIAS:GAIN [BIAS:GAIN]...\n"
    "       fakit analyse MEMBER MODEL.marlin IMAGE X,Y,W,H [X,Y,W,H]...\n"
    "       fakit COMMAND ... --then COMMAND ... [--then COMMAND ...]...\n"
    "\n"
    "const    writes a model whose named outputs hold the given values whatever the input.\n"
    "probe    writes a model that answers the mean of each input channel (mean) or the\n"
    "         input pixels themselves (flatten).\n"
    "patch    writes a model with one output \"out\" of one value per BIAS:GAIN: BIAS + GAIN x the\n"
    "         mean level (0 to 1, over all channels) of the input inside the window, given as\n"
    "         fractions of the input's width and height (a stand-in that reads a painted patch).\n"
    "analyse  loads MODEL.marlin into the attribute module MEMBER (its container record name,\n"
    "         e.g. age, pose, eyesopen, keypoints; brightness takes - for MODEL), runs it on the faces of IMAGE and "
    "prints \"code N\", then per\n"
    "         face \"face I\" and one line per field the module writes.\n"
    "--then   runs several const, probe and patch commands in one run, in the order given. A usage\n"
    "         error in any of them is reported before anything is written, and the files are\n"
    "         written together: a run that cannot write one of them writes none (a path given\n"
    "         twice as it stands gets the later model; one file named two ways, such as d/x and\n"
    "         ./d/x, or two spellings of one name where the file system folds case, is refused).\n"
    "\n"
    "Exit status: 0 done, 1 refused input or a failed run, 2 usage error.\n";

// Every failure below returns through kTool. Error is used for usage mistakes, which give exit
// status 2 in the tests. Refuse is used for input that fails at run time, which gives status 1.
const toolargs::ToolUsage kTool("fakit", kUsage);

// Comma-separated list of exactly `count` numbers (any count when count is 0).
template <typename T, typename Parse>
bool ParseList(const std::string& text, size_t count, Parse parse, std::vector<T>* out) {
    // The list is cleared first, so a failed parse never leaves values from an earlier call in the
    // output.
    out->clear();
    std::stringstream ss(text);
    std::string word;
    // Each comma-separated word is handed to parse. An empty word, as in "1,,2", is passed on like
    // any other word.
    while (std::getline(ss, word, ',')) {
        T v;
        if (!parse(word, v)) return false;
        out->push_back(v);
    }
    // getline yields no empty last field for a trailing comma, so without this check "1,2," would
    // pass as two values.
    if (!text.empty() && text.back() == ',') return false;
    // An empty text yields no words and fails. With count 3, "3,8" gives two values and is
    // refused.
    return !out->empty() && (count == 0 || out->size() == count);
}

// The input shape must be exactly three integers, each from 1 to 4096, with the channel count C at
// most 4.
bool ParseInput(const std::string& text, std::vector<int>* chw) {
    if (!ParseList<int>(text, 3, toolargs::parseInt, chw)) return false;
    for (int v : *chw) {
        if (v < 1 || v > 4096) return false;
    }
    return (*chw)[0] <= 4;
}

// Reads "--input C,H,W" out of args (removing it).
int TakeInput(std::vector<std::string>* args, std::vector<int>* chw) {
    for (size_t i = 0; i < args->size(); ++i) {
        if ((*args)[i] != "--input") continue;
        if (i + 1 >= args->size()) return kTool.Error("--input needs C,H,W");
        if (!ParseInput((*args)[i + 1], chw)) return kTool.Error("--input takes C,H,W (C 1 to 4)");
        // Both the flag and its value are removed, so the caller's remaining arguments start with
        // OUT.marlin at index 0. Only the first --input is taken.
        args->erase(args->begin() + static_cast<long>(i), args->begin() + static_cast<long>(i) + 2);
        return 0;
    }
    return kTool.Error("--input C,H,W is required");
}

// Keeps the model for path, to be written with those of the other commands (a path given before,
// as it stands, takes the later model).
int Keep(const std::string& path, std::vector<uint8_t> bytes, platform_files::PathFiles* files) {
    // An empty byte vector from a kit builder is the only sign that a build failed.
    if (bytes.empty()) return kTool.Refuse("the model could not be built");
    // Paths are compared as plain strings, so d/x and ./d/x make two entries here.
    for (auto& f : *files) {
        if (f.first == path) {
            // The later model replaces the earlier one but keeps the earlier entry's place in the
            // list.
            f.second = std::move(bytes);
            return 0;
        }
    }
    files->emplace_back(path, std::move(bytes));
    return 0;
}

// args is taken by value because TakeInput erases from it, and Run passes the same command to
// RunCommand twice: once to check it and once to build it.
int Const(std::vector<std::string> args, platform_files::PathFiles* files) {
    std::vector<int> chw;
    if (int r = TakeInput(&args, &chw)) return r;
    if (args.size() < 2) return kTool.Error("const needs OUT.marlin and at least one NAME=VALUES");
    if (const int status = kTool.RequirePath("OUT.marlin", args[0], "a file name")) return status;
    kit::NamedValues outputs;
    for (size_t i = 1; i < args.size(); ++i) {
        const size_t eq = args[i].find('=');
        // eq == 0 refuses an empty NAME. "out=" passes this check but then fails in ParseList,
        // because its value text is empty.
        if (eq == std::string::npos || eq == 0) return kTool.Error("outputs are NAME=V1,V2,...");
        std::vector<float> values;
        if (!ParseList<float>(args[i].substr(eq + 1), 0, toolargs::parseFloat, &values))
            return kTool.Error("bad values in " + args[i]);
        // Outputs keep their command-line order, and a repeated NAME is passed on as given.
        outputs.emplace_back(args[i].substr(0, eq), values);
    }
    // A null files pointer marks the checking pass: every argument has been validated by this
    // point, and nothing gets built.
    if (files == nullptr) return 0;
    std::vector<uint8_t> bytes;
    {
        toolargs::LibraryOutput quiet(true); // library lines go to standard error
        bytes = kit::ConstantModel(chw[0], chw[1], chw[2], outputs);
    }
    return Keep(args[0], std::move(bytes), files);
}

int Probe(std::vector<std::string> args, platform_files::PathFiles* files) {
    std::vector<int> chw;
    if (int r = TakeInput(&args, &chw)) return r;
    // Exactly OUT.marlin and a kind must remain once --input has been removed.
    if (args.size() != 2) return kTool.Error("probe needs OUT.marlin and mean or flatten");
    if (const int status = kTool.RequirePath("OUT.marlin", args[0], "a file name")) return status;
    if (args[1] != "mean" && args[1] != "flatten") return kTool.Error("probe kind is mean or flatten");
    if (files == nullptr) return 0;
    std::vector<uint8_t> bytes;
    {
        toolargs::LibraryOutput quiet(true); // library lines go to standard error
        bytes = args[1] == "mean" ? kit::MeanProbe(chw[0], chw[1], chw[2]) : kit::FlattenProbe(chw[0], chw[1], chw[2]);
    }
    return Keep(args[0], std::move(bytes), files);
}

int Patch(std::vector<std::string> args, platform_files::PathFiles* files) {
    std::vector<int> chw;
    if (int r = TakeInput(&args, &chw)) return r;
    kit::Window window;
    bool have_window = false;
    // --window may stand anywhere among the remaining arguments. Only its first occurrence is used
    // and removed.
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--window") continue;
        std::vector<float> v;
        // The window must start at 0 or above, end at 1 or below, and grow strictly on both axes.
        // For example, "0.6,0,0.4,1" is refused because X1 <= X0.
        if (i + 1 >= args.size() || !ParseList<float>(args[i + 1], 4, toolargs::parseFloat, &v) || v[0] < 0 ||
            v[1] < 0 || v[2] > 1 || v[3] > 1 || v[2] <= v[0] || v[3] <= v[1])
            return kTool.Error("--window takes X0,Y0,X1,Y1, fractions with X0 < X1 and Y0 < Y1");
        window = {v[0], v[1], v[2], v[3]};
        have_window = true;
        args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
        break;
    }
    if (!have_window) return kTool.Error("--window X0,Y0,X1,Y1 is required");
    if (args.size() < 2) return kTool.Error("patch needs OUT.marlin and at least one BIAS:GAIN");
    if (const int status = kTool.RequirePath("OUT.marlin", args[0], "a file name")) return status;
    std::vector<std::pair<float, float>> values;
    for (size_t i = 1; i < args.size(); ++i) {
        // The split is at the first colon, so "-45:90" gives bias -45 and gain 90. "0;1" has no
        // colon and is refused.
        const size_t colon = args[i].find(':');
        float bias = 0.0f, gain = 0.0f;
        if (colon == std::string::npos || !toolargs::parseFloat(args[i].substr(0, colon), bias) ||
            !toolargs::parseFloat(args[i].substr(colon + 1), gain))
            return kTool.Error("outputs are BIAS:GAIN, not " + args[i]);
        values.emplace_back(bias, gain);
    }
    // The output count is checked only after every pair has parsed, so a malformed pair is
    // reported first.
    if (values.size() > 64) return kTool.Error("at most 64 outputs");
    if (files == nullptr) return 0;
    std::vector<uint8_t> bytes;
    {
        toolargs::LibraryOutput quiet(true); // library lines go to standard error
        bytes = kit::PatchModel(chw[0], chw[1], chw[2], window, values);
    }
    return Keep(args[0], std::move(bytes), files);
}

int Analyse(const std::vector<std::string>& args) {
    if (args.size() < 4) return kTool.Error("analyse needs MEMBER MODEL IMAGE and at least one face");
    // networked is computed before the null check. A null row differs from BrightnessRow, but the
    // next line returns before networked is used.
    const ModuleRow* row = FindMember(args[0]);
    const bool networked = row != &BrightnessRow();
    if (row == nullptr) return kTool.Error("unknown member " + args[0]);
    // For brightness the MODEL argument is only checked here and never read, which is why "-"
    // works for it.
    if (const int status = kTool.RequirePath("MODEL.marlin", args[1], "a model file or -")) return status;
    if (const int status = kTool.RequirePath("IMAGE", args[2], "an image file")) return status;
    std::vector<cv::Rect> rects;
    for (size_t i = 3; i < args.size(); ++i) {
        std::vector<int> v;
        if (!ParseList<int>(args[i], 4, toolargs::parseInt, &v)) return kTool.Error("faces are X,Y,W,H");
        rects.emplace_back(v[0], v[1], v[2], v[3]);
    }
    const cv::Mat image = toolargs::ReadColorImage("fakit", args[2]);
    if (image.empty()) return 1;
    std::vector<uint8_t> model;
    // Only modules that take a network read the model file. A missing or unreadable file is a
    // refusal, not a usage error.
    if (networked && !kit::ReadFile(args[1], &model)) return kTool.Refuse("cannot read model " + args[1]);

    std::vector<FacePair> faces;
    for (const cv::Rect& r : rects) faces.emplace_back(image, r);
    // One result record is made per face, in the order of the rectangles, for AnalyzeFace to fill.
    std::vector<qmFaceAnalyzeResults_t> records(faces.size());
    int code = 0;
    {
        toolargs::LibraryOutput quiet(true); // library lines go to standard error
        // The module is created inside the quiet scope, so anything it prints while being built
        // also goes to standard error.
        std::unique_ptr<AnalyzeBase> module = row->create();
        module->SilenceMode(true);
        if (networked &&
            module->InitializeFromMemoryMarlin(reinterpret_cast<const char*>(model.data()), model.size(), -1) != 0)
            return kTool.Refuse("the model did not load");
        code = module->AnalyzeFace(faces, &records);
    }
    // The code is printed before it is checked, so a failed analysis still shows its code line.
    // The per-face lines below are printed only on success.
    std::printf("code %d\n", code);
    if (code != QM_FACEANALYZE_OK) return 1;
    for (size_t i = 0; i < records.size(); ++i) {
        std::printf("face %zu\n", i);
        // row->fields is a whitespace-separated list of field names. Each name gives one FieldLine
        // text, written as is, so that text carries its own newline.
        std::stringstream fields(row->fields);
        std::string name;
        while (fields >> name) std::fputs(kit::FieldLine(records[i], name).c_str(), stdout);
    }
    return 0;
}

// One command: its name, then its arguments. Without files, its arguments are only checked; with
// them, a model it builds is added there.
int RunCommand(std::vector<std::string> args, platform_files::PathFiles* files) {
    // args is never empty here, because Run refuses an empty command before calling this.
    const std::string command = args[0];
    args.erase(args.begin());
    // An exception from a builder or a module becomes a refusal with its message, instead of
    // ending the tool.
    try {
        if (command == "const") return Const(args, files);
        if (command == "probe") return Probe(args, files);
        if (command == "patch") return Patch(args, files);
        if (command == "analyse") return Analyse(args);
    } catch (const std::exception& e) {
        return kTool.Refuse(e.what());
    }
    // Any command name not matched above is a usage error. The checking pass in Run reports it
    // before anything is built.
    return kTool.Error("unknown command " + command);
}

int Run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // A help request anywhere on the line wins, even inside a --then chain.
    for (const std::string& a : args) {
        if (toolargs::AsksHelp(a)) {
            return kTool.Help();
        }
    }
    if (args.empty()) return kTool.Error("a command is required");
    // The commands joined by --then.
    std::vector<std::vector<std::string>> commands(1);
    for (const std::string& a : args) {
        if (a == "--then") {
            // A leading, trailing or doubled --then leaves an empty command, which the next loop
            // refuses.
            commands.emplace_back();
        } else {
            commands.back().push_back(a);
        }
    }
    for (const std::vector<std::string>& c : commands) {
        if (c.empty()) return kTool.Error("--then needs a command on either side");
        if (commands.size() > 1 && c[0] == "analyse") return kTool.Error("analyse runs alone, not with --then");
    }
    // Every command's arguments are checked before the first model is built, and every model is
    // built before the files are written, all or none.
    for (const std::vector<std::string>& c : commands) {
        // analyse can only be the single command at this point, so the checking pass skips it. The
        // building pass then runs it once; Analyse ignores files.
        if (c[0] == "analyse") continue;
        const int status = RunCommand(c, nullptr);
        if (status != 0) return status;
    }
    platform_files::PathFiles files;
    // A failure while building, such as an exception turned into a refusal, returns before any
    // file is written.
    for (const std::vector<std::string>& c : commands) {
        const int status = RunCommand(c, &files);
        if (status != 0) return status;
    }
    std::string error;
    // files stays empty after an analyse run, so nothing is written. Otherwise ReplaceFiles gets
    // every kept model at once, and its error text is passed to Refuse.
    if (!files.empty() && !platform_files::ReplaceFiles(files, error)) return kTool.Refuse(error);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return toolargs::GuardedMain("fakit", argc, argv, Run);
}
