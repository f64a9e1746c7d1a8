// marlinpack: wraps an MNN model file into a Marlin model file, or lists the sections of one.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "marlin_model_file.h"
#include "tlv_box.h"
#include "platform_files/files.h"
#include "platform_numtext/numtext.h"
#include "tool_args.h"
#include "tool_main.h"

namespace {

// The --help text. The tests match its two usage lines, so changing them breaks those checks.
const char kUsage[] =
    "usage: marlinpack MODEL.mnn OUTPUT [--mean-type N] [--mean B,G,R] [--scale S] [--input C,H,W]\n"
    "       marlinpack --show FILE\n"
    "\n"
    "Writes OUTPUT (replacing it) as a Marlin model file: a field-list box naming the engine,\n"
    "the cipher-parameter box of selection 0, the parameter box with modelSize, input_channel,\n"
    "input_h, input_w, mean_type, mean_value_b, mean_value_g, mean_value_r and scale_value,\n"
    "then the bytes of MODEL.mnn unchanged.\n"
    "\n"
    "  --mean-type N   0 no mean subtraction (default), 1 subtract the three means\n"
    "  --mean B,G,R    channel means (default 0,0,0)\n"
    "  --scale S       factor applied after the means (default 1)\n"
    "  --input C,H,W   input channels, height, width recorded in the box (default 0,0,0)\n"
    "  --show FILE     prints the section sizes and the fields of each box of FILE;\n"
    "                  exit status 1 when FILE does not load\n"
    "  --verbose       shows the library's messages (on standard error)\n"
    "  --help          this text.\n";

const toolargs::ToolUsage kTool("marlinpack", kUsage);

// Prints platform_files::ReadRegularFile's reason after the marlinpack prefix; the hostile-file
// tests expect "not a regular file" for directories and devices.
bool readWholeFile(const std::string& path, std::vector<unsigned char>& bytes) {
    std::string error;
    if (!platform_files::ReadRegularFile(path, bytes, error)) {
        std::fprintf(stderr, "marlinpack: %s\n", error.c_str());
        return false;
    }
    return true;
}

// The library reports on standard output; its lines show on standard error with --verbose.
bool showLibraryOutput = false;

// Each instance covers one scope of library calls. It reads showLibraryOutput when built, so Run
// must set that flag before the first instance.
class QuietStdout : public toolargs::LibraryOutput {
public:
    QuietStdout() : toolargs::LibraryOutput(showLibraryOutput) {}
};

// Splits on every comma and keeps empty parts: "1,2" gives two parts, "1,,3" gives three with an
// empty middle, and "" gives one empty part.
std::vector<std::string> splitCommas(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return parts;
}

// Writes a four-byte big-endian length, then the packed box: a 217-byte box is preceded by 00 00
// 00 D9. WholeBoxes in the tests walks this framing.
void appendStored(tlv::TlvBox& box, std::vector<unsigned char>& out) {
    unsigned int n = box.getPackedBytes();
    out.push_back(static_cast<unsigned char>(n >> 24));
    out.push_back(static_cast<unsigned char>(n >> 16));
    out.push_back(static_cast<unsigned char>(n >> 8));
    out.push_back(static_cast<unsigned char>(n));
    out.insert(out.end(), box.getPackedBuffer(), box.getPackedBuffer() + n);
}

struct PackOptions {
    int meanType = 0;
    float means[3] = {0.0f, 0.0f, 0.0f};
    float scale = 1.0f;
    int input[3] = {0, 0, 0};
};

// Builds the three boxes in memory, appends the model unchanged, checks the result with the
// loader, and only then replaces OUTPUT. Any failure before ReplaceFile leaves OUTPUT as it was
// and returns 1.
int pack(const std::string& modelPath, const std::string& outputPath, const PackOptions& opt) {
    std::vector<unsigned char> model;
    if (!readWholeFile(modelPath, model)) return 1;
    if (model.empty()) {
        std::fprintf(stderr, "marlinpack: %s is empty\n", modelPath.c_str());
        return 1;
    }

    std::vector<unsigned char> out;
    bool ok = true;
    {
        QuietStdout quiet;
        tlv::TlvBox first;
        // Steps are chained with &&, so the first failed put or pack skips every later step and
        // leaves ok false, and a box is appended only once it has packed. Data sits at tag 1 with
        // its name at tag 101, between the start and end records.
        ok = first.putStartValue(0, 0) && first.putSymbolValue(1, tlv::TLV_TYPE_STRING, "MNN") &&
             first.putSymbolValue(101, tlv::TLV_TYPE_STRING, "engine") && first.putEndValue(255, 255) && first.pack();
        if (ok) appendStored(first, out);

        tlv::TlvBox second;
        ok = ok && tlv::putTlvBoxCipher(second, 0) && second.pack();
        if (ok) appendStored(second, out);

        tlv::TlvBox param;
        ok = ok && param.putStartValue(0, 0);
        // tag keeps counting across both loops: the ints take tags 1 to 5 and the floats 6 to 9,
        // and each name sits at tag + 100. So modelSize is at 1 with its name at 101, and
        // scale_value is at 9 with its name at 109.
        const char* intNames[] = {"modelSize", "input_channel", "input_h", "input_w", "mean_type"};
        const int intValues[] = {static_cast<int>(model.size()), opt.input[0], opt.input[1], opt.input[2],
                                 opt.meanType};
        unsigned char tag = 1;
        for (int i = 0; i < 5; ++i, ++tag) {
            ok = ok && param.putNumbericalValue<int>(tag, tlv::TLV_TYPE_INT32, intValues[i]) &&
                 param.putSymbolValue(static_cast<unsigned char>(tag + 100), tlv::TLV_TYPE_STRING, intNames[i]);
        }
        const char* floatNames[] = {"mean_value_b", "mean_value_g", "mean_value_r", "scale_value"};
        const float floatValues[] = {opt.means[0], opt.means[1], opt.means[2], opt.scale};
        for (int i = 0; i < 4; ++i, ++tag) {
            ok = ok && param.putNumbericalValue<float>(tag, tlv::TLV_TYPE_FLOAT, floatValues[i]) &&
                 param.putSymbolValue(static_cast<unsigned char>(tag + 100), tlv::TLV_TYPE_STRING, floatNames[i]);
        }
        ok = ok && param.putEndValue(255, 255) && param.pack();
        if (ok) appendStored(param, out);
    }
    if (!ok) {
        std::fprintf(stderr, "marlinpack: cannot build the boxes\n");
        return 1;
    }
    size_t boxes = out.size();
    // Keeps boxes plus model within INT_MAX, written as a subtraction so that the sum itself
    // cannot overflow size_t.
    if (model.size() > static_cast<size_t>(INT_MAX) - boxes) {
        std::fprintf(stderr, "marlinpack: %s is too large\n", modelPath.c_str());
        return 1;
    }
    // The model follows the boxes with no gap, so its offset equals the boxes' byte count, which
    // is why the summary line below prints boxes twice.
    out.insert(out.end(), model.begin(), model.end());

    // Only what the loader takes is written.
    marlin::marlin_file_info info;
    int loads;
    {
        QuietStdout quiet;
        // The check runs on exactly the bytes that would be written; a nonzero result stops before
        // ReplaceFile.
        loads = marlin::marlin_read_file_info(out.data(), out.size(), info);
    }
    if (loads != 0) {
        std::fprintf(stderr, "marlinpack: the loader would refuse this file; nothing is written\n");
        return 1;
    }

    std::string error;
    // ReplaceFile overwrites rather than appends, so packing twice yields the same size. The tests
    // also expect refused writes to leave no name containing .tmp behind.
    if (!platform_files::ReplaceFile(outputPath, out, error)) {
        std::fprintf(stderr, "marlinpack: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s: boxes %zu bytes, model %zu bytes at offset %zu, %zu bytes in all\n", outputPath.c_str(), boxes,
                model.size(), boxes, out.size());
    return 0;
}

// One line per data field: tag, type, value and name. Text without a name shows its length only.
void listFields(tlv::TlvBox& box) {
    // Only tags 1 to TLV_MAX_DATA_TAG are listed, so tag 0, used by the start record, never
    // prints.
    std::vector<unsigned char> tags;
    box.getTagList(tags);
    // Indexed by the record's type code; codes 15 and up print as "?".
    static const char* const typeNames[] = {"",       "bool",  "uint8", "int8",   "uint16", "int16", "uint32", "int32",
                                            "uint64", "int64", "float", "double", "string", "bytes", "raw"};
    for (unsigned char tag : tags) {
        if (tag < 1 || tag > tlv::TLV_MAX_DATA_TAG) continue;
        unsigned char type = box.getType(tag);
        std::string name;
        bool named = false;
        std::string value;
        {
            QuietStdout quiet;
            // A field counts as named when a string can be read at tag + TLV_NAME_OFFSET; that
            // name fills the last column.
            named = box.getSymbolValue(static_cast<unsigned char>(tag + tlv::TLV_NAME_OFFSET), name);
            char text[64];
            text[0] = '\0';
            // A number of the record's own type, printed with format.
            auto number = [&](auto v, const char* format) {
                if (box.getNumbericalValue(tag, v)) platform_numtext::FormatTo(text, sizeof(text), format, v);
            };
            switch (type) {
                case tlv::TLV_TYPE_BOOL:
                    number(false, "%d");
                    break;
                case tlv::TLV_TYPE_UINT8:
                    number(static_cast<unsigned char>(0), "%u");
                    break;
                case tlv::TLV_TYPE_INT8:
                    number(static_cast<signed char>(0), "%d");
                    break;
                case tlv::TLV_TYPE_UINT16:
                    number(static_cast<unsigned short>(0), "%u");
                    break;
                case tlv::TLV_TYPE_INT16:
                    number(static_cast<short>(0), "%d");
                    break;
                case tlv::TLV_TYPE_UINT32:
                    number(0u, "%u");
                    break;
                case tlv::TLV_TYPE_INT32:
                    number(0, "%d");
                    break;
                case tlv::TLV_TYPE_UINT64:
                    number(0ul, "%lu");
                    break;
                case tlv::TLV_TYPE_INT64:
                    number(0l, "%ld");
                    break;
                case tlv::TLV_TYPE_FLOAT:
                    number(0.0f, "%g");
                    break;
                case tlv::TLV_TYPE_DOUBLE:
                    number(0.0, "%g");
                    break;
                case tlv::TLV_TYPE_STRING: {
                    std::string v;
                    if (box.getSymbolValue(tag, v)) {
                        // A named string prints its content; an unnamed one prints only its
                        // length, such as "(40 characters)".
                        if (named) {
                            value = v;
                        } else {
                            std::snprintf(text, sizeof(text), "(%zu characters)", v.size());
                        }
                    }
                    break;
                }
                default:
                    std::snprintf(text, sizeof(text), "(raw bytes)");
                    break;
            }
            // Non-string cases write only to text, so this copies it into value.
            if (value.empty()) value = text;
        }
        std::printf("  %3d  %-7s  %-24s  %s\n", tag, type < 15 ? typeNames[type] : "?", value.c_str(),
                    named ? name.c_str() : "");
    }
}

// Walks the three boxes in order, each starting where the previous one ended. A box whose size
// reads as 0 is reported invalid and leaves the offset where it was. Only marlin_read_file_info
// sets the exit status: 0 when the file loads, 1 otherwise.
int show(const std::string& path) {
    std::vector<unsigned char> bytes;
    if (!readWholeFile(path, bytes)) return 1;
    std::printf("%s: %zu bytes\n", path.c_str(), bytes.size());
    static const char* const sections[] = {"first box", "second box", "parameter box"};
    size_t offset = 0;
    for (const char* section : sections) {
        unsigned int size = 0;
        tlv::TlvBox box;
        {
            QuietStdout quiet;
            size = tlv::readSizeOfTlvBox(bytes.data() + offset, bytes.size() - offset);
            if (size != 0) tlv::tlvDecode(bytes.data() + offset, bytes.size() - offset, box);
        }
        std::printf("%s: %u bytes at offset %zu%s\n", section, size, offset, size == 0 ? " (not a valid box)" : "");
        if (size != 0) listFields(box);
        offset += size;
    }
    marlin::marlin_file_info info;
    int result;
    {
        QuietStdout quiet;
        result = marlin::marlin_read_file_info(bytes.data(), bytes.size(), info);
    }
    if (result != 0) {
        std::printf("engine model: not loadable (the parameter box or modelSize is not valid)\n");
        return 1;
    }
    std::printf("engine model: %d bytes at offset %zu, %zu bytes after it\n", info.model_size, info.model_offset,
                bytes.size() - static_cast<size_t>(info.total_bytes));
    platform_numtext::PrintTo(stdout, "normalisation: %s, means %g %g %g, scale %g\n", info.use_norm ? "on" : "off",
                              info.means[0], info.means[1], info.means[2], info.scales[0]);
    return 0;
}

// --help anywhere wins before any other check, even next to bad options. --verbose is then removed
// wherever it stands, and --show must be the first remaining argument, with exactly one path after
// it.
int Run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (const std::string& a : args) {
        if (toolargs::AsksHelp(a)) {
            return kTool.Help();
        }
    }
    showLibraryOutput = toolargs::WantsLibraryChatter(argc, argv);
    args.erase(std::remove(args.begin(), args.end(), std::string("--verbose")), args.end());
    if (!args.empty() && args[0] == "--show") {
        if (args.size() != 2) return kTool.Error("--show takes one FILE");
        if (const int status = kTool.RequirePath("--show", args[1], "a file")) return status;
        return show(args[1]);
    }

    PackOptions opt;
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Any argument starting with -- consumes the next argument as its value, so options may
        // come before, between or after the two paths; "-" or "-x" counts as a path.
        if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
            if (i + 1 >= args.size()) return kTool.Error(a + " needs a value");
            const std::string& value = args[++i];
            if (a == "--mean-type") {
                // The loader refuses mean type 2; other values would only act as 0.
                if (!toolargs::parseIntRange(value, 0, 1, opt.meanType)) {
                    return kTool.Error("--mean-type takes 0 or 1");
                }
            } else if (a == "--scale") {
                if (!toolargs::parseFloat(value, opt.scale)) return kTool.Error("--scale takes a number");
            } else if (a == "--mean") {
                std::vector<std::string> parts = splitCommas(value);
                if (parts.size() != 3 || !toolargs::parseFloat(parts[0], opt.means[0]) ||
                    !toolargs::parseFloat(parts[1], opt.means[1]) || !toolargs::parseFloat(parts[2], opt.means[2])) {
                    return kTool.Error("--mean takes three numbers B,G,R");
                }
            } else if (a == "--input") {
                std::vector<std::string> parts = splitCommas(value);
                if (parts.size() != 3 || !toolargs::parseInt(parts[0], opt.input[0]) ||
                    !toolargs::parseInt(parts[1], opt.input[1]) || !toolargs::parseInt(parts[2], opt.input[2]) ||
                    opt.input[0] < 0 || opt.input[1] < 0 || opt.input[2] < 0) {
                    return kTool.Error("--input takes three whole numbers C,H,W, none negative");
                }
            } else {
                return kTool.Error("unknown option " + a);
            }
        } else {
            positional.push_back(a);
        }
    }
    // Usage errors go through kTool.Error, which the tests expect to exit with status 2; read and
    // write failures return 1.
    if (positional.size() != 2) return kTool.Error("MODEL.mnn and OUTPUT are needed");
    if (const int status = kTool.RequirePath("MODEL.mnn", positional[0], "a model file")) return status;
    if (const int status = kTool.RequirePath("OUTPUT", positional[1], "a file name")) return status;
    return pack(positional[0], positional[1], opt);
}

} // namespace

int main(int argc, char** argv) {
    return toolargs::GuardedMain("marlinpack", argc, argv, Run);
}
