// Writes text-line models with known answers, draws band lines, and runs the
// text-line detector and recognizer on an image.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "PixelEastDetector.h"
#include "TextLineRecogDL.h"
#include "ocrkit_models.h"
#include "platform_files/files.h"
#include "platform_files/image_file.h"
#include "tool_args.h"
#include "tool_image.h"
#include "tool_main.h"
#include "tool_text.h"

namespace {

const char kUsage[] =
    "usage: ocrkit east OUT_DIR --side S --fields NAME[,NAME...] --box FIELD X0 Y0 X1 Y1 X2 Y2 X3 Y3\n"
    "                 [--score V] [--box ...] [--second]\n"
    "       ocrkit bands OUT_DIR --labels FILE\n"
    "       ocrkit bandline OUT.png --labels FILE --text TEXT [--height H]\n"
    "       ocrkit detect DET_DIR IMAGE\n"
    "       ocrkit recognize REC_DIR IMAGE [--field NAME]\n"
    "       ocrkit card OUT_DIR --kind bank|id [--size WxH] [--field NAME=TEXT]... [--angle DEG]\n"
    "                 [--text real|bands] [--inset N] [--layout front]\n"
    "                 [--fixtures DIR]\n"
    "  east       det.mnn, det.json and fields.txt: a detector (input [1,3,S,S]) whose maps hold\n"
    "             the boxes, corners in pixels of the S x S input, clockwise from top-left;\n"
    "             --score V after a --box gives that line the score V (default 1);\n"
    "             --second puts the true corner offsets in the second candidate\n"
    "  bands      rec.mnn, rec.json and dict.txt: a recognizer of grey bands, one label per\n"
    "             text of FILE (one per line, at most 12)\n"
    "  bandline   TEXT drawn as one band per label text (longest first) on white, H rows\n"
    "             (4 to 2000, default 32), at most 16384 pixels wide\n"
    "  detect     prints FIELD SCORE X0 Y0 ... X3 Y3 per line found in the whole image\n"
    "             (DET_DIR: det.mnn, det.json and fields.txt as east writes them)\n"
    "  recognize  prints the text of a line image (REC_DIR: rec.mnn or textline_rec.mnn,\n"
    "             dict.txt, rec.json or config.json if there is one); --field selects the\n"
    "             decoding rule; dict.txt must be UTF-8 text with a \"TEXT LABEL\" line, the\n"
    "             configuration's \"channel\" 1 or 3\n"
    "  card       a card OCR folder (ocr.json, detector, recognizers, bank.txt for bank cards),\n"
    "             frame.png and expected.txt (what cardocr prints after its first line), all\n"
    "             written or, on a failure, none (what OUT_DIR held stays);\n"
    "             --size the frame (default 1024x1024), --field the text of a field (the lines\n"
    "             of the ID address separated by |), --angle the lines turned counter-clockwise,\n"
    "             --text real: text in the font fonts-wqy-microhei read by the fixture recognizer\n"
    "             ocr/textline (DIR, else FIXTURES_DIR, else the build's fixture folder);\n"
    "             --layout front: an ID card's printed front (name, gender, race, birth,\n"
    "             address on the left, the ID number low on the right);\n"
    "             --inset N: the layout inside a margin of N pixels, the part inside the margin\n"
    "             also written as card.png (a card that straightens onto the whole frame);\n"
    "             without it, a card.png already in OUT_DIR (another frame's) is refused;\n"
    "             fields: bank num VALIDFROM VALIDTHRU; id name gender race birth address id\n"
    "             authority date\n"
    "  --help     this text\n";

const toolargs::ToolUsage kTool("ocrkit", kUsage);

// stat follows symbolic links, so a link to a folder counts as a folder.
bool isDir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True for anything stat can reach, of any kind.
bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool isFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int runEast(const std::vector<std::string>& args) {
    // OUT_DIR must come first and must not look like an option; the options that follow may come
    // in any order.
    if (args.empty() || args[0].rfind("--", 0) == 0) return kTool.Error("east needs OUT_DIR");
    if (const int status = kTool.RequirePath("OUT_DIR", args[0], "a folder")) return status;
    ocrkit::EastSpec spec;
    bool haveSide = false, haveFields = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // need(n) is true when n more arguments follow i; for example, with i = 5 and seven
        // arguments, need(1) holds and need(2) does not.
        auto need = [&](size_t n) { return i + n < args.size(); };
        if (a == "--side") {
            if (!need(1) || !toolargs::parseInt(args[i + 1], spec.side)) return kTool.Error("--side needs a number");
            haveSide = true;
            i += 1;
        } else if (a == "--fields") {
            if (!need(1)) return kTool.Error("--fields needs names");
            spec.fields = ocrkit::SplitText(args[i + 1], ',');
            for (const std::string& f : spec.fields) {
                if (f.empty() || f.find_first_of(" \t\r\n") != std::string::npos)
                    return kTool.Error("--fields needs names without blanks, separated by commas");
            }
            haveFields = true;
            i += 1;
        } else if (a == "--box") {
            // A box takes its field name and eight corner numbers, so i moves past all nine.
            if (!need(9)) return kTool.Error("--box needs a field and eight numbers");
            ocrkit::EastBox box;
            box.field = args[i + 1];
            for (int k = 0; k < 8; ++k) {
                if (!toolargs::parseFloat(args[i + 2 + static_cast<size_t>(k)], box.points[k]))
                    return kTool.Error("--box needs a field and eight numbers");
            }
            spec.boxes.push_back(box);
            i += 9;
        } else if (a == "--score") {
            float v = 0.0f;
            if (!need(1) || !toolargs::parseFloat(args[i + 1], v)) return kTool.Error("--score needs a number");
            // --score applies to the latest --box: with "--box A ... --score 0.5 --box B ...", A
            // gets 0.5 and B keeps its default.
            if (spec.boxes.empty()) return kTool.Error("--score must follow a --box");
            spec.boxes.back().score = v;
            i += 1;
        } else if (a == "--second") {
            spec.second = true;
        } else {
            return kTool.Error("unknown argument " + a);
        }
    }
    // Boxes may be absent, but both --side and --fields are required; argument errors are reported
    // before the folder is checked.
    if (!haveSide || !haveFields) return kTool.Error("east needs --side and --fields");
    if (!isDir(args[0])) return kTool.Refuse("no folder " + args[0]);
    std::string error;
    if (!ocrkit::WriteEastFolder(args[0], spec, error)) return kTool.Refuse(error);
    return 0;
}

int runBands(const std::vector<std::string>& args) {
    // The three arguments have a fixed order, and the labels file is read before the folder check,
    // so a bad labels file is reported even when the folder is missing.
    if (args.size() != 3 || args[1] != "--labels") return kTool.Error("bands needs OUT_DIR --labels FILE");
    if (const int status = kTool.RequirePath("OUT_DIR", args[0], "a folder")) return status;
    if (const int status = kTool.RequirePath("--labels", args[2], "a file")) return status;
    std::vector<std::string> texts;
    std::string error;
    if (!ocrkit::ReadBandLabels(args[2], texts, error)) return kTool.Refuse(error);
    if (!isDir(args[0])) return kTool.Refuse("no folder " + args[0]);
    if (!ocrkit::WriteBandsFolder(args[0], texts, error)) return kTool.Refuse(error);
    return 0;
}

int runBandline(const std::vector<std::string>& args) {
    if (args.empty() || args[0].rfind("--", 0) == 0) return kTool.Error("bandline needs OUT.png");
    if (const int status = kTool.RequirePath("OUT.png", args[0], "a file name")) return status;
    std::string labels, text;
    bool haveText = false;
    int height = 32;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Every option takes a value, so an option given as the last argument is an error; a
        // repeated option replaces its earlier value.
        if (i + 1 >= args.size()) return kTool.Error(a + " needs a value");
        if (a == "--labels") {
            if (const int status = kTool.RequirePath(a, args[i + 1], "a file")) return status;
            labels = args[i + 1];
        } else if (a == "--text") {
            text = args[i + 1];
            haveText = true;
        } else if (a == "--height") {
            if (!toolargs::parseInt(args[i + 1], height)) return kTool.Error("--height needs a whole number");
        } else {
            return kTool.Error("unknown argument " + a);
        }
        i += 1;
    }
    // An empty --text is allowed, so haveText records the option separately from the text;
    // --labels cannot be empty, because RequirePath already checked it.
    if (labels.empty() || !haveText) return kTool.Error("bandline needs --labels and --text");
    std::vector<std::string> texts;
    std::string error;
    if (!ocrkit::ReadBandLabels(labels, texts, error)) return kTool.Refuse(error);
    cv::Mat image;
    if (!ocrkit::DrawBandLine(texts, text, height, image, error)) return kTool.Refuse(error);
    if (!platform_files::ReplaceImage(args[0], image, error)) return kTool.Refuse(error);
    return 0;
}

// Why the decoder configuration and field list cannot be set, naming the file at fault.
std::string decoderFault(const std::string& config, const std::string& fields) {
    // Fault is assigned in this order: an unreadable configuration, a configuration parsed with no
    // classes, an unreadable field list, and otherwise the field list itself. Callers use this
    // only after SetDecoderConfig has failed.
    std::string text, error;
    if (!platform_files::ReadRegularFile(config, text, error, platform_files::kMaxTextFileBytes)) return error;
    // Field names are read only with a configuration that is a JSON object.
    if (PixelEastDetector::ParseDecoderConfig(text, "field").class_count == 0) return config + " is not a JSON object";
    if (!platform_files::ReadRegularFile(fields, text, error, platform_files::kMaxTextFileBytes)) return error;
    return fields + " names no field";
}

int runDetect(const std::vector<std::string>& args, bool verbose) {
    if (args.size() != 2) return kTool.Error("detect needs DET_DIR IMAGE");
    if (const int status = kTool.RequirePath("DET_DIR", args[0], "a folder")) return status;
    if (const int status = kTool.RequirePath("IMAGE", args[1], "an image file")) return status;
    std::string model = args[0] + "/det.mnn";
    const std::string config = args[0] + "/det.json", fields = args[0] + "/fields.txt";
    if (!isFile(model)) return kTool.Refuse("cannot read " + model);
    const cv::Mat image = toolargs::ReadColorImage("ocrkit", args[1]);
    if (image.empty()) return 1;
    std::vector<PixelDetectionBox> boxes;
    {
        // The results are printed after this block, once the LibraryOutput object is gone.
        toolargs::LibraryOutput quiet(verbose);
        PixelEastDetector detector;
        if (detector.LoadModelFromPb(model, 1) != 0) return kTool.Refuse("cannot load " + model);
        if (!detector.HasDetectorOutputs()) return kTool.Refuse(model + " lacks the maps of a text-line detector");
        if (detector.SetDecoderConfig(config, fields) != 0) return kTool.Refuse(decoderFault(config, fields));
        const float C = static_cast<float>(image.cols), R = static_cast<float>(image.rows);
        cv::Mat spare;
        // The region is the whole image, with corners clockwise from top-left; for a 640x480 image
        // these are (0,0), (640,0), (640,480) and (0,480).
        detector.Detect(image, &boxes, spare, {{0.0f, 0.0f}, {C, 0.0f}, {C, R}, {0.0f, R}});
    }
    for (const PixelDetectionBox& b : boxes) {
        // Each line holds the field name, the score to six significant digits, then the four
        // corners as whole pixels.
        std::printf("%s %.6g", b.name.c_str(), static_cast<double>(b.score));
        for (const auto& p : b.points) std::printf(" %d %d", p.x, p.y);
        std::printf("\n");
    }
    return 0;
}

// Returns the first name that is a regular file in dir, else the path of the first name, so a
// later "cannot read" message names the first choice; for example, with neither rec.mnn nor
// textline_rec.mnn present, this gives dir/rec.mnn.
std::string firstFile(const std::string& dir, std::initializer_list<const char*> names) {
    for (const char* n : names) {
        if (isFile(dir + "/" + n)) return dir + "/" + n;
    }
    return dir + "/" + *names.begin();
}

int runRecognize(const std::vector<std::string>& args, bool verbose) {
    std::vector<std::string> positional;
    std::string field;
    for (size_t i = 0; i < args.size(); ++i) {
        // --field may come anywhere among the arguments, and a repeated --field keeps the last
        // name.
        if (args[i] == "--field") {
            if (i + 1 >= args.size()) return kTool.Error("--field needs a name");
            field = args[++i];
        } else if (args[i] == "--verbose") {
            continue;
        } else {
            positional.push_back(args[i]);
        }
    }
    if (positional.size() != 2) return kTool.Error("recognize needs REC_DIR IMAGE");
    if (const int status = kTool.RequirePath("REC_DIR", positional[0], "a folder")) return status;
    if (const int status = kTool.RequirePath("IMAGE", positional[1], "an image file")) return status;
    const std::string dir = positional[0];
    const std::string model = firstFile(dir, {"rec.mnn", "textline_rec.mnn"});
    std::string config = firstFile(dir, {"rec.json", "config.json"});
    const std::string dict = dir + "/dict.txt";
    if (!isFile(model)) return kTool.Refuse("cannot read " + model);
    std::string dictText, error;
    if (!platform_files::ReadRegularFile(dict, dictText, error, platform_files::kMaxTextFileBytes))
        return kTool.Refuse(error);
    // The dictionary must be UTF-8 text before the model is touched.
    if (!toolargs::IsUtf8Text(dictText)) return kTool.Refuse(dict + " is not UTF-8 text");
    cv::Mat image = toolargs::ReadColorImage("ocrkit", positional[1]);
    if (image.empty()) return 1;
    std::string text;
    {
        toolargs::LibraryOutput quiet(verbose);
        TextLineRecogDL recognizer;
        recognizer.loaddict(dict);
        const std::vector<std::string>& entries = recognizer.dictionary();
        // all_of is also true for an empty dictionary, so a dictionary with no entries at all is
        // refused as well.
        if (std::all_of(entries.begin(), entries.end(), [](const std::string& e) { return e.empty(); }))
            return kTool.Refuse(dict + " holds no \"TEXT LABEL\" entry");
        if (recognizer.InitFromFile(model.c_str(), dict.c_str(), 1) != 0) return kTool.Refuse("cannot load " + model);
        // Without a configuration the defaults hold; one that is there must be read.
        if (recognizer.ReadConfig(config) != 0 && exists(config))
            return kTool.Refuse(config + " is not a readable JSON object");
        // The channel count is read after ReadConfig, so a configuration's "channel" value is what
        // is checked against 1 and 3.
        const int channels = recognizer.channel_count();
        if (channels != 1 && channels != 3)
            return kTool.Refuse(config + " gives " + std::to_string(channels) + " channels (1 or 3 are fed)");
        recognizer.RecogTextLine(image, text, field);
    }
    std::printf("%s\n", text.c_str());
    return 0;
}

int runCard(const std::vector<std::string>& args) {
    if (args.empty() || args[0].rfind("--", 0) == 0) return kTool.Error("card needs OUT_DIR");
    if (const int status = kTool.RequirePath("OUT_DIR", args[0], "a folder")) return status;
    ocrkit::CardSpec spec;
    bool haveKind = false;
    std::string fixtures;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Every option takes a value; a lone last argument is called a missing value when it
        // starts with "--", and otherwise an unknown argument.
        if (i + 1 >= args.size())
            return kTool.Error(a.rfind("--", 0) == 0 ? a + " needs a value" : "unknown argument " + a);
        const std::string& v = args[i + 1];
        if (a == "--kind") {
            if (v != "bank" && v != "id") return kTool.Error("--kind must be bank or id");
            spec.kind = v;
            haveKind = true;
        } else if (a == "--size") {
            // The text is split at the first 'x': "1024x768" gives width 1024 and height 768.
            const size_t x = v.find('x');
            if (x == std::string::npos || !toolargs::parseInt(v.substr(0, x), spec.width) ||
                !toolargs::parseInt(v.substr(x + 1), spec.height)) {
                return kTool.Error("--size needs WIDTHxHEIGHT");
            }
            if (spec.width < 256 || spec.height < 256 || spec.width > 8192 || spec.height > 8192)
                return kTool.Error("--size must be 256x256 to 8192x8192");
        } else if (a == "--field") {
            const size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0) return kTool.Error("--field needs NAME=TEXT");
            // The split is at the first '=', so "a=b=c" gives name "a" and text "b=c"; repeated
            // fields are appended.
            spec.fields.push_back({v.substr(0, eq), v.substr(eq + 1)});
        } else if (a == "--angle") {
            if (!toolargs::parseDouble(v, spec.angle) || std::fabs(spec.angle) > 45.0)
                return kTool.Error("--angle needs degrees from -45 to 45");
        } else if (a == "--text") {
            if (v != "real" && v != "bands") return kTool.Error("--text must be real or bands");
            spec.realText = v == "real";
        } else if (a == "--layout") {
            if (v != "front") return kTool.Error("--layout must be front");
            spec.idFront = true;
        } else if (a == "--inset") {
            if (!toolargs::parseInt(v, spec.inset) || spec.inset < 0 || spec.inset > 1024)
                return kTool.Error("--inset needs 0 to 1024 pixels");
        } else if (a == "--fixtures") {
            if (const int status = kTool.RequirePath(a, v, "a folder")) return status;
            fixtures = v;
        } else {
            return kTool.Error("unknown argument " + a);
        }
        i += 1;
    }
    if (!haveKind) return kTool.Error("card needs --kind bank or --kind id");
    if (spec.idFront && spec.kind != "id") return kTool.Error("--layout front is for ID cards");
    // Field names are checked after the loop, so --kind may come after --field; each name must be
    // among DefaultCardFields of that kind.
    bool known = true;
    for (const ocrkit::CardField& f : spec.fields) {
        known = false;
        for (const ocrkit::CardField& d : ocrkit::DefaultCardFields(spec.kind)) known = known || d.name == f.name;
        if (!known) return kTool.Error("--field: no field " + f.name + " on a " + spec.kind + " card");
    }
    // The fixture folder comes from --fixtures, else from a non-empty FIXTURES_DIR, else from
    // PROJECT_FIXTURES_DIR.
    if (fixtures.empty()) {
        const char* env = std::getenv("FIXTURES_DIR");
        fixtures = env != nullptr && *env != '\0' ? env : PROJECT_FIXTURES_DIR;
    }
    spec.fixtures = fixtures;
    if (!isDir(args[0])) return kTool.Refuse("no folder " + args[0]);
    // The folder takes the files of this run and keeps the others: a card.png of an earlier run
    // would pass for this frame's card.
    const std::string oldCard = args[0] + "/card.png";
    struct stat st {};
    // lstat does not follow links, so a symbolic link named card.png counts as present even when
    // it points nowhere.
    if (spec.inset == 0 && ::lstat(oldCard.c_str(), &st) == 0)
        return kTool.Refuse(oldCard + " is from another run and this one writes no card.png (no --inset): remove it");
    cv::Mat frame;
    std::string expected, error;
    platform_files::FolderFiles files;
    // CardFolderFiles builds the frame, the expected text and the file list in memory; nothing is
    // written before ReplaceFolder.
    if (!ocrkit::CardFolderFiles(args[0], spec, frame, expected, files, error)) return kTool.Refuse(error);
    std::vector<cv::Mat> images = {frame};
    if (spec.inset > 0)
        images.push_back(
            frame(cv::Rect(spec.inset, spec.inset, frame.cols - 2 * spec.inset, frame.rows - 2 * spec.inset)));
    for (size_t k = 0; k < images.size(); ++k) {
        std::vector<uint8_t> png;
        if (!cv::imencode(".png", images[k], png)) return kTool.Refuse("cannot encode the frame");
        files.emplace_back(k == 0 ? "frame.png" : "card.png", png);
    }
    // the whole folder or nothing of it
    if (!platform_files::ReplaceFolder(args[0], files, error)) return kTool.Refuse(error);
    return 0;
}

int run(int argc, char** argv) {
    std::vector<std::string> args;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A help flag anywhere wins; --verbose anywhere is removed and reaches only detect and
        // recognize, and the first remaining argument is the command.
        if (toolargs::AsksHelp(a)) {
            return kTool.Help();
        }
        if (a == "--verbose") {
            verbose = true;
            continue;
        }
        args.push_back(a);
    }
    if (args.empty()) return kTool.Error("a command is needed");
    const std::string command = args[0];
    args.erase(args.begin());
    if (command == "east") return runEast(args);
    if (command == "bands") return runBands(args);
    if (command == "bandline") return runBandline(args);
    if (command == "detect") return runDetect(args, verbose);
    if (command == "recognize") return runRecognize(args, verbose);
    if (command == "card") return runCard(args);
    return kTool.Error("unknown command " + command);
}

} // namespace

int main(int argc, char** argv) {
    return toolargs::GuardedMain("ocrkit", argc, argv, run);
}
