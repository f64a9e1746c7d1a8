// ldompack: writes a liveness model pack from Marlin model files, or shows what a pack holds.
#include <cstdio>
#include <string>
#include <vector>

#include "cascade_folder.h"
#include "liveness/ModelArchiver.h"
#include "liveness_testkit/pack.h"
#include "tool_main.h"

namespace {

// The help and usage output draws on this text through kTool, so any change to the options parsed
// in Run should be reflected here.
const char kUsage[] =
    "usage: ldompack OUTPUT [--file-version TEXT] [--framework TEXT] [--model-version TEXT] NAME=MODEL_FILE...\n"
    "       ldompack --show PACK\n"
    "\n"
    "Writes the \"LDOM\" pack OUTPUT with one record per NAME=MODEL_FILE, in the order given (a\n"
    "repeated name gives two records; the reader keeps the later). Version texts hold at most 8 bytes\n"
    "(default \"v1\" and \"1.0\"); the framework text defaults to \"MNN\".\n"
    "--show prints the inventory as the liveness engine prints it when loading, then\n"
    "\"records N: NAME...\" in file order; a pack the engine cannot read is refused with its fault.\n"
    "\n"
    "  --help   this text.\n";

const toolargs::ToolUsage kTool("ldompack", kUsage);

// Reads the whole pack into memory and hands it to ModelArchiver::deserialize, which fills the
// record names in file order and a fault text. The exit status is 1 when the file cannot be read,
// the archiver reports a fault, or no records are found; otherwise it is 0.
int Show(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (!cascadefolder::ReadFileBytes(path, bytes)) {
        std::fprintf(stderr, "ldompack: cannot read %s\n", path.c_str());
        return 1;
    }
    std::vector<std::string> names;
    std::string fault;
    qmActLiveness::DeserializedResult r =
        qmActLiveness::ModelArchiver::deserialize(bytes.data(), bytes.size(), &names, &fault);
    // Refusal depends only on the fault text being non-empty, and this check comes before r is
    // used.
    if (!fault.empty()) {
        std::fprintf(stderr, "ldompack: %s: %s\n", path.c_str(), fault.c_str());
        return 1;
    }
    // A pack that the archiver accepts but that holds no records is also refused, so the line
    // "records 0:" is never printed.
    if (names.empty()) {
        std::fprintf(stderr, "ldompack: %s: no model records\n", path.c_str());
        return 1;
    }
    qmActLiveness::PrintInventory(r);
    // For example, the names {"a", "b"} give the line "records 2: a b\n".
    std::string line = "records " + std::to_string(names.size()) + ":";
    for (const std::string& n : names) line += " " + n;
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
}

int Run(int argc, char** argv) {
    std::string output, show;
    livenesskit::PackSpec spec;
    std::string framework = "MNN", model_version = "1.0";
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Help is honoured only when no earlier argument has already been refused, because
        // arguments are checked strictly in order.
        if (toolargs::AsksHelp(a)) {
            return kTool.Help();
        }
        if (a == "--show" || a == "--file-version" || a == "--framework" || a == "--model-version") {
            // The option is the last argument, so it has no value to take.
            if (i + 1 >= argc) return kTool.Error(a + " needs a value");
            const std::string v = argv[++i];
            if (a == "--show") {
                if (const int status = kTool.RequirePath(a, v, "a pack file")) return status;
                show = v;
            } else if (a == "--framework") {
                if (v.size() > 65535) return kTool.Error("framework text over 65535 bytes");
                framework = v;
            } else {
                // substr(2) drops the leading dashes, so a long value gives a message such as
                // "model-version text over 8 bytes: ...".
                if (v.size() > 8) return kTool.Error(a.substr(2) + " text over 8 bytes: " + v);
                (a == "--file-version" ? spec.file_version : model_version) = v;
            }
            continue;
        }
        // A lone "-" passes this test because its size is 1, and it is then treated like any other
        // argument.
        if (a.size() > 1 && a[0] == '-') return kTool.Error("unknown option " + a);
        const size_t eq = a.find('=');
        // A would-be OUTPUT name that contains '=' is never taken as OUTPUT; it is parsed as
        // NAME=MODEL_FILE instead.
        if (output.empty() && eq == std::string::npos) {
            if (const int status = kTool.RequirePath("OUTPUT", a, "a file name")) return status;
            output = a;
            continue;
        }
        if (eq == std::string::npos) return kTool.Error("expected NAME=MODEL_FILE, got " + a);
        // The split is at the first '=', so "a=b=c" gives the name "a" and the model file "b=c".
        const std::string name = a.substr(0, eq);
        if (name.empty() || name.size() > 255) return kTool.Error("a name has 1 to 255 bytes: " + a);
        if (eq + 1 == a.size()) return kTool.Error("missing model file in " + a);
        entries.emplace_back(name, a.substr(eq + 1));
    }
    if (!show.empty()) {
        // The --show mode rejects both OUTPUT and entries, because the two modes cannot be
        // combined.
        if (!output.empty() || !entries.empty()) return kTool.Error("--show takes only the pack");
        return Show(show);
    }
    if (output.empty()) return kTool.Error("missing OUTPUT");
    if (entries.empty()) return kTool.Error("no NAME=MODEL_FILE given");
    if (entries.size() > 65535) return kTool.Error("more than 65535 records");
    // Every model file is read before WritePack is called, so one unreadable model stops the run
    // before OUTPUT is written.
    for (const auto& e : entries) {
        livenesskit::PackRecord r;
        r.name = e.first;
        // All records share the same framework and model version text. Only the name and the bytes
        // differ from one record to the next.
        r.framework = framework;
        r.version = model_version;
        if (!cascadefolder::ReadFileBytes(e.second, r.data)) {
            std::fprintf(stderr, "ldompack: cannot read %s\n", e.second.c_str());
            return 1;
        }
        spec.records.push_back(std::move(r));
    }
    if (!livenesskit::WritePack(output, spec)) {
        std::fprintf(stderr, "ldompack: cannot write %s\n", output.c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return toolargs::GuardedMain("ldompack", argc, argv, Run);
}
