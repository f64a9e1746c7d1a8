// facontainer: writes, shows and runs "faceanalyze" model containers.
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "faceanalyze/FaceAnalyze.h"
#include "faceanalyze/container.h"
#include "faceanalyze_kit.h"
#include "platform_numtext/numtext.h"
#include "tool_args.h"
#include "tool_image.h"
#include "tool_main.h"

namespace {

using namespace qmFaceAnalyze;

const char kUsage[] =
    "usage: facontainer pack OUT [--version TEXT] [--infer-type TEXT] NAME[@VERSION]=MODEL.marlin...\n"
    "       facontainer show FILE\n"
    "       facontainer run FILE IMAGE X,Y,W,H... [--load-mask HEX] [--mask HEX] [--score HEX] [--photo]\n"
    "\n"
    "pack  writes a \"faceanalyze\" container with one record per NAME=MODEL.marlin, in the order\n"
    "      given (container version default \"20210705\", infer type \"MN\", record version\n"
    "      \"00000001\"; versions hold at most 8 characters, the infer type 2; a NAME at least 1).\n"
    "show  prints \"container NAME VERSION INFERTYPE\", \"record NAME VERSION M\" per record and\n"
    "      \"end OFFSET\" (the end marker's offset); a malformed container prints\n"
    "      \"error OFFSET TEXT\" and exits 1.\n"
    "run   loads FILE (load mask default 0x3FFFFF) and prints \"load CODE\", runs the analysis of\n"
    "      the faces of IMAGE (mask default 0x197DC2) and prints \"code CODE\", then per face\n"
    "      \"face I\" and every record field; --score HEX adds the quality score of every face\n"
    "      (\"score I S\", \"best I\"), --photo the photo check of the first face (\"flags F\").\n"
    "Library messages go to standard error.\n"
    "\n"
    "Exit status: 0 done, 1 refused input or a failed load or run, 2 usage error.\n";

const toolargs::ToolUsage kTool("facontainer", kUsage);

// Reads "--NAME VALUE" out of args (removing it); false for a missing value.
bool TakeOption(std::vector<std::string>* args, const std::string& name, std::string* value, bool* present) {
    // Only the first occurrence of name is taken. A repeated option stays in args, where the
    // callers' scans report it as an unknown option.
    for (size_t i = 0; i < args->size(); ++i) {
        if ((*args)[i] != name) continue;
        // A name given as the last argument has no value, so the caller reports a usage error.
        if (i + 1 >= args->size()) return false;
        *value = (*args)[i + 1];
        *present = true;
        // The name and its value are both removed, so the positional scans later see neither. The
        // value is taken as it stands even when it starts with '-', so "--mask -1" reaches
        // parseHex and is refused there.
        args->erase(args->begin() + static_cast<long>(i), args->begin() + static_cast<long>(i) + 2);
        return true;
    }
    // An absent option is not an error, and value and present are left untouched, so the caller's
    // defaults stand.
    return true;
}

// args is taken by value so options can be cut out of it. Every check and every model read comes
// before the single write at the end, so any refused record leaves OUT as it was.
int Pack(std::vector<std::string> args) {
    kit::ContainerSpec spec;
    bool has = false;
    if (!TakeOption(&args, "--version", &spec.version, &has)) return kTool.Error("--version needs a text");
    if (!TakeOption(&args, "--infer-type", &spec.infer, &has)) return kTool.Error("--infer-type needs a text");
    // Lengths are checked after both options are taken. An option that is absent keeps the spec's
    // own default.
    if (spec.version.size() > 8) return kTool.Error("container version over 8 characters: " + spec.version);
    if (spec.infer.size() > 2) return kTool.Error("infer type over 2 characters: " + spec.infer);
    // args[0] is OUT, and at least one record must follow it.
    if (args.size() < 2) return kTool.Error("pack needs OUT and at least one NAME=MODEL.marlin");
    if (const int status = kTool.RequirePath("OUT", args[0], "a file name")) return status;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Any dash argument still left is unknown, including a second --version. A lone "-" falls
        // through to the '=' check.
        if (a.size() > 1 && a[0] == '-') return kTool.Error("unknown option " + a);
        const size_t eq = a.find('=');
        // "age" (no '=') and "age=" (nothing after it) are refused here. "=m.marlin" passes this
        // check and is caught by the empty-name check below.
        if (eq == std::string::npos || eq + 1 == a.size())
            return kTool.Error("records are NAME[@VERSION]=MODEL.marlin");
        kit::ContainerEntry e;
        e.name = a.substr(0, eq);
        // Only the text before '=' is split at '@': "hat@12345678=x.marlin" gives name "hat" and
        // version "12345678". Without '@' the entry keeps its default version.
        const size_t at = e.name.find('@');
        if (at != std::string::npos) {
            e.version = e.name.substr(at + 1);
            e.name.resize(at);
            if (e.version.size() > 8) return kTool.Error("record version over 8 characters: " + e.version);
        }
        // Checked after the split, so "@1=x.marlin" is refused as well as "=x.marlin".
        if (e.name.empty()) return kTool.Error("a record needs a NAME: " + a);
        const std::string path = a.substr(eq + 1);
        // An empty model file is refused like an unreadable one, with status 1 rather than a usage
        // error.
        if (!kit::ReadFile(path, &e.model) || e.model.empty()) return kTool.Refuse("cannot read model " + path);
        spec.records.push_back(std::move(e));
    }
    if (!kit::WriteFile(args[0], kit::ContainerBytes(spec))) return kTool.Refuse("cannot write " + args[0]);
    return 0;
}

// Reads the whole file, then walks the header and each record in turn. Every failure prints "error
// OFFSET TEXT" on standard output and returns 1, so the lines printed before it stay in place.
int Show(const std::vector<std::string>& args) {
    if (args.size() != 1) return kTool.Error("show needs FILE");
    if (const int status = kTool.RequirePath("FILE", args[0], "a container file")) return status;
    std::vector<uint8_t> bytes;
    if (!kit::ReadFile(args[0], &bytes)) return kTool.Refuse("cannot read " + args[0]);
    const char* data = reinterpret_cast<const char*>(bytes.data());
    const size_t size = bytes.size();
    ContainerHeader header;
    std::string error;
    // A header that cannot be read is reported at offset 0.
    if (!ReadContainerHeader(data, size, &header, &error)) {
        std::printf("error 0 %s\n", error.c_str());
        return 1;
    }
    std::printf("container %s %s %s\n", header.name.c_str(), header.version.c_str(), header.infer.c_str());
    // The name is compared after the container line is printed. A header that reads but carries
    // another name therefore prints that line first, then the error.
    if (std::string(data, 11) != kContainerName) {
        std::printf("error 0 container name is not %s\n", kContainerName);
        return 1;
    }
    // Records start right after the fixed header. One record is always read before the end marker
    // is looked for, so a container with no records fails at the first record's offset.
    size_t pos = kContainerHeaderSize;
    for (;;) {
        MarlinInfo info;
        size_t next = 0;
        // The error offset is where the failing record starts, not where inside it the reading
        // stopped.
        if (!ReadContainerRecord(data, size, pos, &info, &next, &error)) {
            std::printf("error %zu %s\n", pos, error.c_str());
            return 1;
        }
        std::printf("record %s %s %llu\n", info.name.c_str(), info.vers.c_str(),
                    static_cast<unsigned long long>(info.length));
        pos = next;
        // The end check follows each record, so pos is the end marker's offset when the loop
        // breaks, and that is what "end" prints.
        if (ContainerEndAt(data, size, pos)) break;
    }
    std::printf("end %zu\n", pos);
    return 0;
}

// Splits text on commas, and each piece must parse as an int. Exactly four pieces are needed:
// "1,2,3" fails the count.
bool ParseRect(const std::string& text, cv::Rect* rect) {
    std::vector<int> v;
    std::stringstream ss(text);
    std::string word;
    while (std::getline(ss, word, ',')) {
        int n = 0;
        if (!toolargs::parseInt(word, n)) return false;
        v.push_back(n);
    }
    // getline yields no empty last piece for "1,2,3,4,", so the trailing comma is checked
    // separately. For empty text the count check fails first, so back() is never reached.
    if (v.size() != 4 || text.back() == ',') return false;
    *rect = cv::Rect(v[0], v[1], v[2], v[3]);
    return true;
}

int RunCommand(std::vector<std::string> args) {
    // The defaults are used when the matching option is absent.
    int load_mask = 0x3FFFFF, mask = 0x197DC2, score_mask = 0;
    bool has_load = false, has_mask = false, has_score = false, photo = false;
    std::string text;
    // Each entry ties an option name to its variable and its presence flag, so one loop parses all
    // three masks.
    const struct {
        const char* name;
        int* value;
        bool* present;
    } hex[] = {
        {"--load-mask", &load_mask, &has_load}, {"--mask", &mask, &has_mask}, {"--score", &score_mask, &has_score}};
    for (const auto& h : hex) {
        bool present = false;
        // A mask given last has no value. parseHex refuses text such as "0xZZ" or "-1".
        if (!TakeOption(&args, h.name, &text, &present)) return kTool.Error(std::string(h.name) + " needs a mask");
        if (present && !toolargs::parseHex(text, *h.value))
            return kTool.Error(std::string(h.name) + " takes HEX, not " + text);
        *h.present = present;
    }
    // Every "--photo" is removed. The i-- after erase makes the loop look again at the index that
    // now holds the next argument.
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--photo") {
            photo = true;
            args.erase(args.begin() + static_cast<long>(i--));
        } else if (args[i].size() > 1 && args[i][0] == '-' && !(args[i][1] >= '0' && args[i][1] <= '9')) {
            return kTool.Error("unknown option " + args[i]);
        }
    }
    // args[0] is FILE, args[1] is IMAGE, and the rest are faces. At least one face is required,
    // which the photo check on rects[0] relies on.
    if (args.size() < 3) return kTool.Error("run needs FILE IMAGE and at least one face");
    if (const int status = kTool.RequirePath("FILE", args[0], "a container file")) return status;
    if (const int status = kTool.RequirePath("IMAGE", args[1], "an image file")) return status;
    std::vector<cv::Rect> rects;
    for (size_t i = 2; i < args.size(); ++i) {
        cv::Rect r;
        if (!ParseRect(args[i], &r)) return kTool.Error("faces are X,Y,W,H");
        rects.push_back(r);
    }
    // The image is read only after every argument has parsed, so each usage error returns 2
    // without touching any file.
    const cv::Mat image = toolargs::ReadColorImage("facontainer", args[1]);
    if (image.empty()) return 1;

    FaceAnalyze analyze;
    int code = 0;
    std::vector<qmFaceAnalyzeResults_t> records;
    {
        // Each library call is wrapped so that its messages stay off standard output, which
        // carries only the tool's own lines.
        toolargs::LibraryOutput library(true);
        code = analyze.LoadModelFromFile(args[0].c_str(), load_mask, -1);
    }
    // The load code is printed before it is checked, so a failed load's whole output is its "load
    // CODE" line.
    std::printf("load %d\n", code);
    if (code != QM_FACEANALYZE_OK) return 1;
    {
        toolargs::LibraryOutput library(true);
        code = analyze.AnalyzeFace(image, rects, mask, true, &records);
    }
    std::printf("code %d\n", code);
    if (code != QM_FACEANALYZE_OK) return 1;
    // The face lines follow the records the analysis returned, not the number of faces given.
    // AllFieldLines ends its own lines.
    for (size_t i = 0; i < records.size(); ++i) {
        std::printf("face %zu\n%s", i, kit::AllFieldLines(records[i]).c_str());
    }
    // A failed score or photo check prints its code and sets status 1. The other checks still run.
    int status = 0;
    if (has_score) {
        std::vector<std::pair<cv::Mat, cv::Rect_<int>>> faces;
        // Each face is given as the whole image paired with its rectangle.
        for (const cv::Rect& r : rects) faces.emplace_back(image, r);
        std::vector<float> scores;
        std::vector<qmFaceAnalyzeResults_t> scored;
        int best = -1;
        {
            toolargs::LibraryOutput library(true);
            code = analyze.GetQualityScore(faces, scores, mask, score_mask, best, scored);
        }
        if (code == QM_FACEANALYZE_OK) {
            for (size_t i = 0; i < scores.size(); ++i)
                platform_numtext::PrintTo(stdout, "score %zu %g\n", i, scores[i]);
            std::printf("best %d\n", best);
        } else {
            std::printf("score code %d\n", code);
            status = 1;
        }
    }
    if (photo) {
        int flags = 0;
        {
            toolargs::LibraryOutput library(true);
            code = analyze.VerifyPBOC(image, rects[0], flags);
        }
        if (code == QM_FACEANALYZE_OK) {
            std::printf("flags %d\n", flags);
        } else {
            std::printf("photo code %d\n", code);
            status = 1;
        }
    }
    return status;
}

// Help is honoured wherever it appears, before the command is even looked at. The command word is
// then removed and the rest goes to its handler.
int Main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (const std::string& a : args) {
        if (toolargs::AsksHelp(a)) {
            return kTool.Help();
        }
    }
    // No command at all is a usage error, status 2.
    if (args.empty()) return kTool.Error("a command is required");
    const std::string command = args[0];
    args.erase(args.begin());
    if (command == "pack") return Pack(args);
    if (command == "show") return Show(args);
    if (command == "run") return RunCommand(args);
    return kTool.Error("unknown command " + command);
}

} // namespace

int main(int argc, char** argv) {
    return toolargs::GuardedMain("facontainer", argc, argv, Main);
}
