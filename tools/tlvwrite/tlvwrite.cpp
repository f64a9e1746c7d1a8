// tlvwrite: appends one TLV box, made from a text field list or as a cipher-parameter box.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <climits>
#include <set>
#include <sstream>
#include <vector>

#include "platform_files/files.h"
#include "tlv_box.h"
#include "tool_args.h"
#include "tool_main.h"

namespace {

const char kUsage[] =
    "usage: tlvwrite OUTPUT LIST\n"
    "       tlvwrite OUTPUT --cipher N\n"
    "\n"
    "Appends one TLV box to OUTPUT (an existing file is extended; a box left cut short\n"
    "at its end by a writer that was stopped is cut away first, with a note; a file\n"
    "that does not hold TLV boxes is refused untouched; a dangling link's target is\n"
    "created).\n"
    "\n"
    "  OUTPUT LIST       the box of the text field list LIST: one field per line,\n"
    "                    \"TAG TYPE VALUE NAME\", TAG 1..100, TYPE one of uint8 bool int8\n"
    "                    uint16 int16 uint32 int32 uint64 int64 float double string;\n"
    "                    NAME is stored at tag TAG + 100; no NUL byte anywhere.\n"
    "  OUTPUT --cipher N the cipher-parameter box of selection N (0 or 1).\n"
    "  --help            this text.\n"
    "\n"
    "Environment: TLVWRITE_CIPHER_TEXT sets the 40 lower-case hexadecimal digits of\n"
    "tag 5 in a selection-1 box (a fixed built-in text when unset).\n"
    "Exit status: 0 written, 1 refused, 2 usage error.\n";

const toolargs::ToolUsage kTool("tlvwrite", kUsage);

// Size limit passed to ReadRegularFile for the list: 1 << 20, that is 1,048,576 bytes.
constexpr size_t kMaxListBytes = 1 << 20;

// Whether value is a whole value of the field type; types the list does not know are left to
// the library, which names them.
bool ValueFits(const std::string& type, const std::string& value) {
    // Inclusive bounds for one type name, in the form parseRange takes them.
    struct Range {
        const char* type;
        long long low;
        long long high;
    };
    static const Range ranges[] = {
        {"bool", 0, 1},
        {"uint8", 0, UCHAR_MAX},
        {"int8", SCHAR_MIN, SCHAR_MAX},
        {"uint16", 0, USHRT_MAX},
        {"int16", SHRT_MIN, SHRT_MAX},
        {"uint32", 0, UINT_MAX},
        {"int32", INT_MIN, INT_MAX},
        {"int64", LLONG_MIN, LLONG_MAX},
    };
    long long whole = 0;
    // The first entry whose name matches decides. For example, "uint8" with "256" fails because
    // 256 is above UCHAR_MAX (255), and "bool" with "-1" fails below 0.
    for (const Range& r : ranges) {
        if (type == r.type) return toolargs::parseRange(value, r.low, r.high, whole);
    }
    // uint64 reaches past the long long range of the table, so it has its own parser.
    unsigned long long big = 0;
    double real = 0;
    if (type == "uint64") return toolargs::parseUnsigned64(value, big);
    // 3.4028234663852886e38 is the largest finite float. A value such as 1e39 parses as a double
    // but is refused for a float field.
    if (type == "float") return toolargs::parseDouble(value, real) && std::fabs(real) <= 3.4028234663852886e38;
    if (type == "double") return toolargs::parseDouble(value, real);
    // Names the table does not cover, such as string, pass here.
    return true;
}

// Checks every line of the list before the library turns it into a box; false after a message.
bool CheckList(const std::string& path) {
    std::string text;
    std::string error;
    if (!platform_files::ReadRegularFile(path, text, error, kMaxListBytes)) {
        std::fprintf(stderr, "tlvwrite: %s\n", error.c_str());
        return false;
    }
    std::istringstream lines(text);
    std::string line;
    // A tag seen before makes insert return false as its second member, so a tag repeated on a
    // later line is refused there.
    std::set<long long> tags;
    // The line number counts blank lines too, so messages point at the line as it stands in the
    // file.
    for (int number = 1; std::getline(lines, line); ++number) {
        // A name or text read back stops at its first NUL byte.
        if (line.find('\0') != std::string::npos) {
            std::fprintf(stderr, "tlvwrite: %s line %d: holds a NUL byte\n", path.c_str(), number);
            return false;
        }
        std::istringstream words(line);
        std::string tag, type, value, name, extra;
        // Reading the tag fails only on a line that is empty or holds nothing but spaces, and such
        // a line is skipped.
        if (!(words >> tag)) continue; // blank line
        // TYPE and VALUE must both be read, and a fifth word is refused. So "3 uint8 7 speed" and
        // "3 uint8 7" pass, while "3 uint8" and "3 uint8 7 a b" do not.
        if (!(words >> type >> value) || (words >> name >> extra)) {
            std::fprintf(stderr, "tlvwrite: %s line %d: needs TAG TYPE VALUE [NAME]\n", path.c_str(), number);
            return false;
        }
        long long tagNumber = 0;
        if (!toolargs::parseRange(tag, 1, tlv::TLV_MAX_DATA_TAG, tagNumber) || !tags.insert(tagNumber).second) {
            std::fprintf(stderr, "tlvwrite: %s line %d: the tag must be a whole number from 1 to %d, used once\n",
                         path.c_str(), number, tlv::TLV_MAX_DATA_TAG);
            return false;
        }
        if (!ValueFits(type, value)) {
            std::fprintf(stderr, "tlvwrite: %s line %d: %s is not a whole %s value\n", path.c_str(), number,
                         value.c_str(), type.c_str());
            return false;
        }
    }
    // A list of blank lines alone reaches here with no tag recorded.
    if (tags.empty()) {
        std::fprintf(stderr, "tlvwrite: %s holds no field\n", path.c_str());
        return false;
    }
    return true;
}

// Exit status of a write, with the tool's own line when the library could not append the box.
int Written(const char* output, bool written) {
    if (written) return 0;
    std::fprintf(stderr, "tlvwrite: cannot append a box to %s\n", output);
    return 1;
}

// Help anywhere on the line wins, even over wrong arguments. Path words are then vetted before any
// file is looked at, and only two shapes run: OUTPUT LIST, or OUTPUT --cipher N. Everything else,
// including OUTPUT alone, ends at the final error.
int Run(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (toolargs::AsksHelp(argv[i])) {
            return kTool.Help();
        }
    }
    if (argc > 1) {
        // A nonzero status from RequirePath ends the run with that status.
        if (const int status = kTool.RequirePath("OUTPUT", argv[1], "a file name")) return status;
    }
    if (argc == 3) {
        if (const int status = kTool.RequirePath("LIST", argv[2], "a file")) return status;
    }
    // A folder or device at OUTPUT is refused with status 1 before the list is read.
    if (argc > 1 && platform_files::ExistsButNotRegular(argv[1])) {
        std::fprintf(stderr, "tlvwrite: %s is not a regular file\n", argv[1]);
        return 1;
    }
    // The library reports on standard output: its messages belong on standard error here.
    if (argc == 3) {
        // The whole list is checked before writeTlvBox is called, so a bad line returns 1 and the
        // write is never attempted.
        if (!CheckList(argv[2])) return 1;
        bool written;
        {
            // The inner block limits chatter's lifetime to the library call, so it has ended
            // before Written prints.
            toolargs::LibraryOutput chatter(true);
            written = tlv::writeTlvBox(argv[1], std::string(argv[2]));
        }
        return Written(argv[1], written);
    }
    if (argc == 4 && std::strcmp(argv[2], "--cipher") == 0) {
        const char* word = argv[3];
        char* end = nullptr;
        errno = 0;
        long selection = std::strtol(word, &end, 10);
        // errno catches overflow, end == word catches a word with no digits, and *end catches
        // trailing text. The 0 to 255 bound keeps the cast to unsigned char exact, so "12x" and
        // "256" are both refused.
        if (errno != 0 || end == word || *end != '\0' || selection < 0 || selection > 255) {
            return kTool.Error("N must be a whole number from 0 to 255");
        }
        const char* text = std::getenv("TLVWRITE_CIPHER_TEXT");
        // A variable set to the empty string counts as unset.
        std::string cipherText = (text != nullptr && *text != '\0') ? text : tlv::TLV_DEFAULT_CIPHER_TEXT;
        bool written;
        {
            toolargs::LibraryOutput chatter(true);
            written = tlv::writeTlvBox(argv[1], static_cast<unsigned char>(selection), cipherText);
        }
        return Written(argv[1], written);
    }
    return kTool.Error("wrong arguments");
}

} // namespace

int main(int argc, char** argv) {
    return toolargs::GuardedMain("tlvwrite", argc, argv, Run);
}
