// mnnrun: loads an MNN model, fills its inputs, runs it, prints and writes the outputs; or runs the
// cases of a fixture manifest and compares every output with its reference.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <MNN/Interpreter.hpp>
#include <MNN/Tensor.hpp>

#include "check_manifest.h"
#include "platform_files/files.h"
#include "platform_numtext/numtext.h"
#include "tensor_io.h"
#include "tool_main.h"

namespace {

using namespace mnnrun;

const char* kUsage =
    "usage: mnnrun MODEL [--shape NAME=N,C,H,W]... [--input NAME=FILE]... [--threads N] [--out DIR] [--bench N]\n"
    "       mnnrun --check MANIFEST.json [--threads N]\n"
    "\n"
    "Runs an MNN model on the CPU. Inputs are raw little-endian float32 files in NCHW order; inputs\n"
    "without a file get a seeded pseudo-random fill in [-1, 1]. Prints each output's name and shape,\n"
    "writes every output as raw float32 (NCHW) into the folder DIR, all or none (DIR must exist: it\n"
    "is checked before the model loads, and the lines are printed once the files are written), and\n"
    "with --bench N runs N more times and prints the median time as the last line (median_ms X).\n"
    "An output's file is NAME.f32 when NAME has only letters, digits, '-', '_' and '.' and does not\n"
    "start with '.'; otherwise those other characters and a leading '.' become '_' (an empty name is\n"
    "\"_\"), with ~2, ~3 ... added when that file is taken, and the output's line ends with -> FILE.\n"
    "--check runs the cases of a fixture manifest and reports the largest difference per output;\n"
    "the exit status is non-zero when any output is outside the manifest's tolerance.\n";

const toolargs::ToolUsage kTool("mnnrun", kUsage);

// A 64-bit generator whose state advances by a fixed constant on each call; its output is that
// state mixed by shifts and multiplies. The same seed always gives the same sequence.
struct SplitMix64 {
    uint64_t state;
    explicit SplitMix64(uint64_t seed) : state(seed) {}
    uint64_t next() {
        state += 0x9E3779B97F4A7C15ULL;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Keeps the top 24 bits (0 to 16777215), scales them into [0, 1) and maps that to [-1, 1). So
    // 0 gives -1, 8388608 gives 0, and the largest gives 1 - 2^-23, and each such value is exact
    // in a float.
    float uniform() { return (float)((double)(next() >> 40) * (1.0 / 16777216.0) * 2.0 - 1.0); }
};

bool fileSafe(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

// The file of each output under --out, in the order of names (all distinct): NAME.f32 for a name
// of letters, digits, '-', '_' and '.' that does not start with '.'; any other name has its other
// characters and a leading '.' replaced by '_' ("_" when empty) and, when that file is taken, "~2",
// "~3" ... added ('~' is in no other file name), so no two outputs share a file and none is hidden.
std::vector<std::string> outputFiles(const std::vector<std::string>& names) {
    // This works in two passes. Names already usable keep NAME.f32 and are reserved first, so a
    // renamed output never takes a plain name's file. For example, outputs "a b" and "a_b" give
    // a_b~2.f32 and a_b.f32, whatever their order.
    std::vector<std::string> files(names.size());
    std::set<std::string> taken;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& n = names[i];
        if (!n.empty() && n[0] != '.' && std::all_of(n.begin(), n.end(), fileSafe)) {
            files[i] = n + ".f32";
            taken.insert(files[i]);
        }
    }
    for (size_t i = 0; i < names.size(); ++i) {
        if (!files[i].empty()) continue;
        std::string base = names[i].empty() ? "_" : names[i];
        for (auto& c : base) {
            if (!fileSafe(c)) c = '_';
        }
        // base has at least one character here, since an empty name became "_".
        if (base[0] == '.') base[0] = '_';
        std::string file = base + ".f32";
        // Suffixes start at ~2 and count up until a free file is found. No base holds '~', so a
        // suffixed file cannot equal any unsuffixed one.
        for (int k = 2; taken.count(file) > 0; ++k) file = base + "~" + std::to_string(k) + ".f32";
        files[i] = file;
        taken.insert(file);
    }
    return files;
}

// Each comma-separated item must be a whole decimal from 1 to 2^24. So "1,3,224,224" gives {1, 3,
// 224, 224}, while "1,,3", "0" and "3x" fail; empty text fails too.
bool parseInts(const std::string& text, std::vector<int>& out) {
    out.clear();
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        char* end = nullptr;
        long v = strtol(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || v < 1 || v > (1 << 24)) return false;
        out.push_back((int)v);
    }
    return !out.empty();
}

struct RunOptions {
    std::string model;
    // Kept in command-line order; applyShapes resizes them in that order, so a repeated name ends
    // at its last shape.
    std::vector<std::pair<std::string, std::vector<int>>> shapes;
    // Pairs of input name and file; fillInputs uses the last file given for a name.
    std::vector<std::pair<std::string, std::string>> inputs;
    int threads = 1;
    std::string outDir;
    // 0 runs no benchmark; parseCount only stores values of at least 1.
    int bench = 0;
};

// Resizes the inputs named by --shape; 0 or the exit status.
int applyShapes(MNN::Interpreter& net, MNN::Session* session, const RunOptions& opt) {
    for (auto& s : opt.shapes) {
        auto input = net.getSessionInput(session, s.first.c_str());
        if (input == nullptr) {
            fprintf(stderr, "mnnrun: no input named %s\n", s.first.c_str());
            return 1;
        }
        net.resizeTensor(input, s.second);
    }
    // resizeSession runs once after all the tensor resizes, and only when some --shape was given.
    if (!opt.shapes.empty()) net.resizeSession(session);
    return 0;
}

// Fills every input from its --input file or with the seeded fill; 0 or the exit status.
int fillInputs(MNN::Interpreter& net, MNN::Session* session, const RunOptions& opt) {
    // Each input without a file gets the next seed (42, 43 and so on) in the order
    // getSessionInputAll lists the inputs. Inputs read from files use no seed, so the random fills
    // repeat from run to run.
    uint64_t seed = 42;
    for (auto& entry : net.getSessionInputAll(session)) {
        auto input = entry.second;
        auto shapeOnly = hostCopy(input, false);
        // If either host copy fails, this is taken as the engine refusing the input's shape, with
        // exit status 1.
        if (!shapeOnly || !hostCopy(input)) {
            fprintf(stderr, "mnnrun: the engine refused the shape of input %s (%s)\n", entry.first.c_str(),
                    shapeText(input->shape()).c_str());
            return 1;
        }
        // The element count that an --input file must supply and that the random fill produces.
        const size_t count = (size_t)shapeOnly->elementSize();
        std::vector<float> values;
        std::string file;
        for (auto& i : opt.inputs) {
            if (i.first == entry.first) file = i.second;
        }
        if (!file.empty()) {
            // readRaw is given the element count the input needs; a file it rejects ends the run
            // with status 1.
            if (!readRaw(file, values, count)) {
                fprintf(stderr, "mnnrun: %s must hold %zu float32 values\n", file.c_str(), count);
                return 1;
            }
        } else {
            SplitMix64 rng(seed++);
            values.resize(count);
            for (auto& v : values) v = rng.uniform();
        }
        if (!fillInput(input, values)) {
            fprintf(stderr, "mnnrun: cannot fill input %s\n", entry.first.c_str());
            return 1;
        }
    }
    // Names given with --input that match no input are reported only after every real input has
    // been filled.
    for (auto& i : opt.inputs) {
        if (net.getSessionInputAll(session).count(i.first) == 0) {
            fprintf(stderr, "mnnrun: no input named %s\n", i.first.c_str());
            return 1;
        }
    }
    return 0;
}

// Writes every output into --out, all or none, then prints each output's name and shape (and its
// file under --out when that is not NAME.f32); nothing is printed when the write fails. 0 or the
// exit status.
int writeOutputs(MNN::Interpreter& net, MNN::Session* session, const RunOptions& opt) {
    const auto& outputs = net.getSessionOutputAll(session);
    std::vector<std::string> names;
    for (auto& entry : outputs) names.push_back(entry.first);
    // Names come from the session's output map, whose keys are distinct, as outputFiles requires.
    const std::vector<std::string> files = outputFiles(names);
    platform_files::FolderFiles written;
    std::vector<std::string> lines;
    for (size_t i = 0; i < names.size(); ++i) {
        std::vector<float> values;
        std::vector<int> shape;
        // Every output is read, and its bytes gathered, before the folder is touched, so a failed
        // read returns with nothing written or printed.
        if (!readOutput(outputs.at(names[i]), values, shape)) {
            fprintf(stderr, "mnnrun: cannot read output %s\n", names[i].c_str());
            return 1;
        }
        // Lines are held back and printed only after the write succeeds.
        lines.push_back(names[i] + " " + shapeText(shape));
        if (opt.outDir.empty()) continue;
        if (files[i] != names[i] + ".f32") lines.back() += " -> " + files[i];
        // The floats are stored as their raw bytes in host order, values.size() * sizeof(float)
        // bytes per output.
        const auto* bytes = reinterpret_cast<const uint8_t*>(values.data());
        written.emplace_back(files[i], std::vector<uint8_t>(bytes, bytes + values.size() * sizeof(float)));
    }
    std::string error;
    // A single ReplaceFolder call takes every file at once; its error message is printed as it is.
    if (!opt.outDir.empty() && !platform_files::ReplaceFolder(opt.outDir, written, error)) {
        fprintf(stderr, "mnnrun: %s\n", error.c_str());
        return 1;
    }
    for (const std::string& line : lines) printf("%s\n", line.c_str());
    return 0;
}

// Runs the session runs more times and prints the median time; 0 or the exit status.
int benchSession(MNN::Interpreter& net, MNN::Session* session, int runs) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        // Only runSession is timed. Inputs stay as the first run filled them, so every run
        // computes on the same inputs.
        auto t0 = std::chrono::steady_clock::now();
        const auto code = net.runSession(session);
        auto t1 = std::chrono::steady_clock::now();
        if (code != MNN::NO_ERROR) {
            fprintf(stderr, "mnnrun: run failed with code %d\n", (int)code);
            return 1;
        }
        times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(times.begin(), times.end());
    const size_t n = times.size();
    // The sorted times give the median: the middle one for odd n, or the mean of the two middle
    // ones for even n, so {3, 5, 7, 9} gives 6. n is at least 1, since runs comes from --bench,
    // which is at least 1.
    const double median = n % 2 ? times[n / 2] : 0.5 * (times[n / 2 - 1] + times[n / 2]);
    platform_numtext::PrintTo(stdout, "median_ms %.3f\n", median);
    return 0;
}

// 0 when --out is not given or names a folder; else the exit status after a message.
int checkOutDir(const RunOptions& opt) {
    struct stat st {};
    // stat follows symbolic links, so a link to a folder is accepted; a missing path or a regular
    // file is refused.
    if (opt.outDir.empty() || (::stat(opt.outDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) return 0;
    fprintf(stderr, "mnnrun: %s is not a folder\n", opt.outDir.c_str());
    return 1;
}

int runModel(const RunOptions& opt) {
    // A run whose outputs have nowhere to go is refused before the model is loaded.
    if (const int status = checkOutDir(opt)) return status;
    // The engine explains its refusals on standard output: those lines go to standard error.
    auto engineMessages = std::make_unique<toolargs::LibraryOutput>(true);
    std::unique_ptr<MNN::Interpreter> net(MNN::Interpreter::createFromFile(opt.model.c_str()));
    if (!net) {
        fprintf(stderr, "mnnrun: cannot load model %s\n", opt.model.c_str());
        return 1;
    }
    MNN::ScheduleConfig config;
    config.numThread = opt.threads;
    auto session = net->createSession(config);
    if (session == nullptr) {
        fprintf(stderr, "mnnrun: cannot create a session\n");
        return 1;
    }
    // Shapes are applied before filling so the fill uses the resized element counts; an
    // applyShapes failure skips the fill.
    int status = applyShapes(*net, session, opt);
    if (status == 0) status = fillInputs(*net, session, opt);
    if (status != 0) return status;
    auto code = net->runSession(session);
    // engineMessages is destroyed after the first run, before any output line or bench time is
    // printed.
    engineMessages.reset();
    if (code != MNN::NO_ERROR) {
        fprintf(stderr, "mnnrun: run failed with code %d\n", (int)code);
        return 1;
    }
    status = writeOutputs(*net, session, opt);
    // The benchmark runs only after the outputs were read and written successfully, and uses the
    // same session and inputs.
    if (status == 0 && opt.bench > 0) status = benchSession(*net, session, opt.bench);
    return status;
}

// Accepts a whole decimal from minimum to 100000. Empty text or trailing characters fail, so "0"
// or "4x" for --threads is refused.
bool parseCount(const char* text, int& out, int minimum) {
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || v < minimum || v > 100000) return false;
    out = (int)v;
    return true;
}

int run(int argc, char** argv) {
    // Line by line, so the engine's reasons (sent to standard error) come before the tool's own.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    RunOptions opt;
    std::string manifest;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the argument after the option and advances i past it. A missing value ends the
        // process through exit, with the tool's error status.
        auto needValue = [&](const char* what) -> const char* {
            if (i + 1 >= argc) exit(kTool.Error(std::string(what) + " needs a value"));
            return argv[++i];
        };
        if (toolargs::AsksHelp(arg)) {
            return kTool.Help();
        } else if (arg == "--check") {
            // The path is only checked here; the manifest is run after all arguments are parsed.
            manifest = needValue("--check");
            if (const int status = kTool.RequirePath("--check", manifest, "a manifest file")) return status;
        } else if (arg == "--threads") {
            if (!parseCount(needValue("--threads"), opt.threads, 1)) return kTool.BadValue("bad thread count");
        } else if (arg == "--bench") {
            if (!parseCount(needValue("--bench"), opt.bench, 1)) return kTool.BadValue("bad bench count");
        } else if (arg == "--out") {
            opt.outDir = needValue("--out");
            if (const int status = kTool.RequirePath("--out", opt.outDir, "a folder")) return status;
        } else if (arg == "--shape" || arg == "--input") {
            // The value is split at the first '=': the name must be non-empty, and for --input any
            // later '=' stays part of the file path.
            const std::string value = needValue(arg.c_str());
            auto eq = value.find('=');
            if (eq == std::string::npos || eq == 0) return kTool.BadValue(arg + " takes NAME=VALUE");
            const std::string name = value.substr(0, eq);
            const std::string rest = value.substr(eq + 1);
            if (arg == "--shape") {
                std::vector<int> dims;
                if (!parseInts(rest, dims)) return kTool.BadValue("bad shape " + rest);
                opt.shapes.emplace_back(name, dims);
            } else {
                if (const int status = kTool.RequirePath("--input " + name, rest, "a file")) return status;
                opt.inputs.emplace_back(name, rest);
            }
        } else if (!arg.empty() && arg[0] == '-') {
            return kTool.Error("unknown option " + arg);
        } else if (opt.model.empty()) {
            if (const int status = kTool.RequirePath("MODEL", arg, "a file")) return status;
            opt.model = arg;
        } else {
            return kTool.Error("more than one model given");
        }
    }
    // --check takes precedence. A model, --shape, --input, --out and --bench given with it are
    // parsed but not used; only --threads reaches the check.
    if (!manifest.empty()) {
        return checkManifest(manifest, opt.threads);
    }
    // A run without --check needs a model.
    if (opt.model.empty()) return kTool.Error();
    return runModel(opt);
}

} // namespace

int main(int argc, char** argv) {
    return toolargs::GuardedMain("mnnrun", argc, argv, run);
}
