// Reads a bank card or an ID card from an image with an OCR folder's models.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "QmCardOCR.h"
#include "ocrkit_models.h"
#include "tool_args.h"
#include "tool_image.h"
#include "tool_main.h"

namespace {

// The text Help prints for --help, and that Error prints after the message of a usage error.
const char kUsage[] =
    "usage: cardocr CONFIG IMAGE --kind bank|id [--format gray|bgr|bgra|yuv|nv21|nv12] [--threads N]\n"
    "  loads the recognizer from the OCR configuration CONFIG, converts IMAGE to the format\n"
    "  (default bgr), recognizes it and prints \"errorCode N\", then FIELD<TAB>TEXT per field\n"
    "  --help  this text\n";

const toolargs::ToolUsage kTool("cardocr", kUsage);

// A name's index in this table is the format number passed to EncodeFrame and DoRecognize, so the
// order matters: "gray" is 0 and "nv12" is 5.
const char* const kFormats[6] = {"gray", "bgr", "bgra", "yuv", "nv21", "nv12"};

template <typename Result>
void PrintFields(int code, const std::map<std::string, Result>& result) {
    std::printf("errorCode %d\n", code);
    for (const auto& field : result) {
        std::printf("%s\t%s\n", field.first.c_str(), field.second.texts.empty() ? "" : field.second.texts[0].c_str());
    }
}

// Loads the recognizer and reads the frame; a failed load prints its code and exits 1.
template <typename Ocr, typename Result>
int Recognize(const char* config, int threads, std::vector<unsigned char>& buffer, const cv::Mat& image, int format,
              bool verbose) {
    Ocr ocr;
    std::map<std::string, Result> result;
    int load, code = 0;
    {
        // Library output is turned aside only while loading and recognizing; the tool's own lines
        // are printed after this scope ends, so they reach the real standard output.
        toolargs::LibraryOutput quiet(verbose);
        load = ocr.LoadModel(config, threads, "");
        // Recognition runs only after a successful load; otherwise code stays 0 and is never
        // printed.
        if (load == 0) code = ocr.DoRecognize(buffer.data(), image.cols, image.rows, format, result, "");
    }
    // A failed load prints only its own code and no fields.
    if (load != 0) {
        std::printf("errorCode %d\n", load);
        return 1;
    }
    PrintFields(code, result);
    return 0;
}

int run(int argc, char** argv) {
    std::vector<std::string> positional;
    std::string kind, formatName = "bgr";
    int threads = 1;
    bool verbose = false;
    // Options and the two positional words may come in any order.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (toolargs::AsksHelp(a)) {
            return kTool.Help();
        } else if (a == "--verbose") {
            verbose = true;
        } else if (a == "--kind" || a == "--format" || a == "--threads") {
            if (i + 1 >= argc) return kTool.Error(a + " needs a value");
            const std::string v = argv[++i];
            if (a == "--kind") {
                kind = v;
            } else if (a == "--format") {
                formatName = v;
            } else if (!toolargs::parseInt(v, threads) || threads < 1 || threads > 64) {
                return kTool.Error("--threads needs a whole number from 1 to 64");
            }
        } else if (a.rfind("--", 0) == 0) {
            return kTool.Error("unknown option " + a);
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2) return kTool.Error("CONFIG and IMAGE are needed");
    if (const int status = kTool.RequirePath("CONFIG", positional[0], "a configuration file")) return status;
    if (const int status = kTool.RequirePath("IMAGE", positional[1], "an image file")) return status;
    // --kind has no default, so leaving it out fails here.
    if (kind != "bank" && kind != "id") return kTool.Error("--kind must be bank or id");
    int format = -1;
    // The loop matches the name to its index, for example "nv21" gives 4.
    for (int f = 0; f < 6; ++f) {
        if (formatName == kFormats[f]) format = f;
    }
    if (format < 0) return kTool.Error("unknown format " + formatName);
    const cv::Mat image = toolargs::ReadColorImage("cardocr", positional[1]);
    if (image.empty()) return 1;
    std::vector<unsigned char> buffer = ocrkit::EncodeFrame(image, format);
    // EncodeFrame gives an empty buffer when the frame cannot be encoded in the format, reported
    // as a need for even sides.
    if (buffer.empty()) {
        std::fprintf(stderr, "cardocr: %s needs an even width and height\n", formatName.c_str());
        return 1;
    }
    const char* config = positional[0].c_str();
    // The kind picks the recognizer and result types passed as template arguments.
    return kind == "bank" ? Recognize<QmBANKOCR, QmBANKResult>(config, threads, buffer, image, format, verbose)
                          : Recognize<QmIdcardOCR, QmIdcardResult>(config, threads, buffer, image, format, verbose);
}

} // namespace

int main(int argc, char** argv) {
    return toolargs::GuardedMain("cardocr", argc, argv, run);
}
