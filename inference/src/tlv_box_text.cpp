// TLV box text forms: the field list a box is parsed from, the field table and the name map.
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform_files/files.h"
#include "platform_numtext/numtext.h"
#include "tlv_box.h"
#include "tlv_box_detail.h"

namespace tlv {

using namespace detail;

namespace {

// Reads one line without its line end. 1: a line, 0: end of input, -1: line too long, -2: read error.
int readListLine(FILE* file, std::string& line) {
    // The line is cleared first, so it never carries text from an earlier call. Only '\n' ends a
    // line; a '\r' before it stays in the text.
    line.clear();
    int c;
    bool any = false;
    while ((c = std::fgetc(file)) != EOF) {
        any = true;
        if (c == '\n') break;
        // The limit is tested before storing, so a line holds at most kMaxLineLength characters.
        // The character that overflows is dropped, and the rest of the line stays unread in the
        // stream.
        if (line.size() >= kMaxLineLength) return -1;
        line.push_back(static_cast<char>(c));
    }
    // ferror is checked after the loop, so a read error in the middle of a line is reported as -2
    // rather than as a short line.
    if (std::ferror(file)) return -2;
    // A final line without a newline still counts as a line. 0 means not one character was read,
    // while an empty line holding only '\n' returns 1.
    return any ? 1 : 0;
}

// Takes at most count whitespace-separated words from the front of the line; anything after the
// last word taken is ignored.
std::vector<std::string> splitWords(const std::string& line, size_t count) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size() && words.size() < count) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        // Trailing whitespace makes the inner loops end with i equal to start, so no empty word is
        // pushed.
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    // Pads with empty strings to exactly count entries, so callers may index every slot. Example:
    // "5 int32 7" with count 4 gives {"5", "int32", "7", ""}.
    words.resize(count);
    return words;
}

long wordToLong(const std::string& word) {
    // There is no error check: text that is not a number yields 0, and out-of-range text yields
    // LONG_MAX or LONG_MIN, as strtol does.
    return std::strtol(word.c_str(), nullptr, 10);
}

long long wordToLongLong(const std::string& word) {
    return std::strtoll(word.c_str(), nullptr, 10);
}

float doubleToFloat(double value) {
    // A finite double beyond the float range is mapped to an infinity of its sign, because
    // converting such a value with a cast would be undefined behaviour. NaN and infinities pass
    // through the cast unchanged.
    if (std::isfinite(value) && std::fabs(value) > FLT_MAX) return value > 0 ? HUGE_VALF : -HUGE_VALF;
    return static_cast<float>(value);
}

} // namespace

// Walks mTlvMap and handles each data tag from 1 up to but not including TLV_MAX_DATA_TAG. For
// each one it pairs the record's name, stored at tag + TLV_NAME_OFFSET, with its string value.
bool TlvBox::createOutputMap(std::map<std::string, std::string>& outputs) const {
    for (const auto& entry : mTlvMap) {
        unsigned char tag = entry.first;
        if (tag < 1 || tag >= TLV_MAX_DATA_TAG) continue;
        // A record that is not a string is reported, but it is still looked up with
        // getSymbolValue.
        if (entry.second->getType() != TLV_TYPE_STRING) printf("Error for %s, %d\n", TLV_SRC, __LINE__);
        std::string value;
        std::string name;
        // The first failed lookup ends the walk with false; pairs already added stay in outputs.
        if (!getSymbolValue(tag, value) || !getSymbolValue(static_cast<unsigned char>(tag + TLV_NAME_OFFSET), name)) {
            printf("failed to get the value of the tag 0x%X\n", tag);
            return false;
        }
        // emplace keeps the first value when two tags share a name, and it leaves any pair already
        // present in outputs untouched.
        outputs.emplace(name, value);
    }
    return true;
}

// Prints one row per data tag from 1 through TLV_MAX_DATA_TAG, choosing the getter and format by
// the record's type. The result of the name lookup is not checked, so a missing name does not stop
// the row.
bool TlvBox::printValue() const {
    printf("All fields list as below for your reference: \n");
    printf("tagId\t\ttype\t\tvalue\t\t\t\tname\n");
    for (const auto& entry : mTlvMap) {
        unsigned char tag = entry.first;
        if (tag < 1 || tag > TLV_MAX_DATA_TAG) continue;
        unsigned char type = entry.second->getType();
        std::string name;
        getSymbolValue(static_cast<unsigned char>(tag + TLV_NAME_OFFSET), name);
        bool ok = true;
        // A number of the record's own width in the integer column.
        auto integer = [&](auto v) {
            ok = getNumbericalValue(tag, v);
            if (ok) printf("%d\t\t%s\t\t%d\t\t\t\t%s\n", tag, typeName(type), static_cast<int>(v), name.c_str());
        };
        // When withNarrowType does not handle the type, the switch below picks the getter.
        if (!withNarrowType(type, integer)) {
            switch (type) {
                case TLV_TYPE_UINT32:
                case TLV_TYPE_INT32:
                    // Both 32-bit types are read into an int through the same lambda.
                    integer(0);
                    break;
                case TLV_TYPE_UINT64:
                case TLV_TYPE_INT64: {
                    // The 64-bit types are read into a long and printed as long long.
                    long v = 0;
                    ok = getNumbericalValue(tag, v);
                    if (ok)
                        printf("%d\t\t%s\t\t%lld\t\t\t%s\n", tag, typeName(type), static_cast<long long>(v),
                               name.c_str());
                    break;
                }
                case TLV_TYPE_FLOAT: {
                    float v = 0;
                    ok = getNumbericalValue(tag, v);
                    if (ok)
                        platform_numtext::PrintTo(stdout, "%d\t\t%s\t\t%f\t\t\t%s\n", tag, typeName(type), v,
                                                  name.c_str());
                    break;
                }
                case TLV_TYPE_DOUBLE: {
                    double v = 0;
                    ok = getNumbericalValue(tag, v);
                    if (ok)
                        platform_numtext::PrintTo(stdout, "%d\t\t%s\t\t%lf\t\t\t%s\n", tag, typeName(type), v,
                                                  name.c_str());
                    break;
                }
                case TLV_TYPE_STRING: {
                    std::string v;
                    ok = getSymbolValue(tag, v);
                    if (ok) printf("%d\t\t%s\t\t%s\t\t\t%s\n", tag, typeName(type), v.c_str(), name.c_str());
                    break;
                }
                case TLV_TYPE_BYTES: {
                    unsigned char bytes[kMaxPrintedBytes];
                    // length goes in as the buffer's capacity and comes back as the number of
                    // bytes copied, so at most kMaxPrintedBytes are printed.
                    unsigned int length = kMaxPrintedBytes;
                    ok = getBytesValue(tag, bytes, length);
                    if (ok) {
                        printf("%d\t\t%s\t\t", tag, typeName(type));
                        // Each byte is printed as a character followed by its own newline.
                        for (unsigned int i = 0; i < length; ++i) printf("%c\n", bytes[i]);
                        printf("\t\t\t\t%s\n", name.c_str());
                    }
                    break;
                }
                default:
                    // An unknown type is reported but leaves ok true, so the table goes on with
                    // the next tag.
                    printf("Error: unsupported data type, line %d, file %s\n", __LINE__, TLV_SRC);
                    break;
            }
        }
        // Any failed lookup ends the table with false.
        if (!ok) {
            printf("failed to get the value of the tag 0x%X\n", tag);
            return false;
        }
    }
    return true;
}

// Builds the box from a text list with one field per line: tag, type keyword, value and name. The
// start record is put before any field, and the end record only after the whole file has been
// read. A failed parse therefore has no end record but keeps the fields put so far.
bool TlvBox::parse(const char* path) {
    printf("parse the input file %s...\n", path == nullptr ? "(null)" : path);
    // Only a regular file, opened without waiting: a pipe or device would block or never end.
    std::string error;
    FILE* file = path == nullptr ? nullptr : platform_files::OpenRegularStream(path, "r", error, SIZE_MAX);
    if (file == nullptr) {
        printf("Error: failed to open the input file: %s, line %d, file %s\n", path == nullptr ? "(null)" : path,
               __LINE__, TLV_SRC);
        return false;
    }
    if (!putStartValue(TLV_TAG_START, TLV_TYPE_START)) {
        std::fclose(file);
        return false;
    }
    std::string line;
    int lineNumber = 0;
    for (;;) {
        int got = readListLine(file, line);
        // 0 comes back only when nothing more could be read, so the loop ends there. lineNumber
        // counts blank lines too, so messages point at the real line.
        if (got == 0) break;
        ++lineNumber;
        if (got == -1) {
            printf("Error: line %d of %s is longer than %d characters, line %d, file %s\n", lineNumber, path,
                   static_cast<int>(kMaxLineLength), __LINE__, TLV_SRC);
            std::fclose(file);
            return false;
        }
        if (got == -2) {
            printf("Error: failed to read the input file: %s, line %d, file %s\n", path, __LINE__, TLV_SRC);
            std::fclose(file);
            return false;
        }
        // Words past the fourth are ignored; missing words come back empty.
        std::vector<std::string> words = splitWords(line, 4);
        if (words[0].empty()) continue; // blank line

        // The tag must be a whole number in 1..100 before it becomes a byte.
        const std::string& tagWord = words[0];
        char* end = nullptr;
        errno = 0;
        long tagNumber = std::strtol(tagWord.c_str(), &end, 10);
        // Rejects overflow (through errno), a word with no digits and any trailing character, so
        // "7x" and "0" both fail.
        if (errno != 0 || end == tagWord.c_str() || *end != '\0' || tagNumber < 1 || tagNumber > TLV_MAX_DATA_TAG) {
            printf(
                "Error: the range of tag id should be [1, %d), please check the value you configure, line %d, "
                "file %s\n",
                TLV_MAX_DATA_TAG, __LINE__, TLV_SRC);
            std::fclose(file);
            return false;
        }
        unsigned char tag = static_cast<unsigned char>(tagNumber);
        const std::string& keyword = words[1];
        const std::string& value = words[2];
        // "bool" is stored as uint8. Values are converted without a range check and narrowed by
        // the cast: "300" as uint8 becomes 44, which is 300 mod 256.
        if (keyword == "uint8" || keyword == "bool") {
            putNumbericalValue<unsigned char>(tag, TLV_TYPE_UINT8, static_cast<unsigned char>(wordToLong(value)));
        } else if (keyword == "int8") {
            putNumbericalValue<signed char>(tag, TLV_TYPE_INT8, static_cast<signed char>(wordToLong(value)));
        } else if (keyword == "uint16") {
            putNumbericalValue<unsigned short>(tag, TLV_TYPE_UINT16, static_cast<unsigned short>(wordToLong(value)));
        } else if (keyword == "int16") {
            putNumbericalValue<short>(tag, TLV_TYPE_INT16, static_cast<short>(wordToLong(value)));
        } else if (keyword == "uint32") {
            putNumbericalValue<unsigned int>(tag, TLV_TYPE_UINT32, static_cast<unsigned int>(wordToLong(value)));
        } else if (keyword == "int32") {
            putNumbericalValue<int>(tag, TLV_TYPE_INT32, static_cast<int>(wordToLong(value)));
        } else if (keyword == "uint64") {
            // The 64-bit types go through strtoll, so values beyond a 32-bit long still reach the
            // record.
            putNumbericalValue<unsigned long>(tag, TLV_TYPE_UINT64, static_cast<unsigned long>(wordToLongLong(value)));
        } else if (keyword == "int64") {
            putNumbericalValue<long>(tag, TLV_TYPE_INT64, static_cast<long>(wordToLongLong(value)));
        } else if (keyword == "float") {
            // Float text is parsed as a double and then narrowed with doubleToFloat, so
            // out-of-range values become infinities.
            putNumbericalValue<float>(tag, TLV_TYPE_FLOAT,
                                      doubleToFloat(platform_numtext::ParseDouble(value.c_str(), nullptr)));
        } else if (keyword == "double") {
            putNumbericalValue<double>(tag, TLV_TYPE_DOUBLE, platform_numtext::ParseDouble(value.c_str(), nullptr));
        } else if (keyword == "string") {
            // The value is a single word, so a string field cannot hold spaces.
            putSymbolValue(tag, TLV_TYPE_STRING, value);
        } else {
            // An unknown keyword ends the parse; records put before it remain in the box.
            printf("Error: unsupported data type [%s], line %d, file %s\n", keyword.c_str(), __LINE__, TLV_SRC);
            std::fclose(file);
            return false;
        }
        // The name is the fourth word, or empty when absent. It is stored as a string record at
        // tag + TLV_NAME_OFFSET after the value, for every accepted line.
        putSymbolValue(static_cast<unsigned char>(tag + TLV_NAME_OFFSET), TLV_TYPE_STRING, words[3]);
    }
    std::fclose(file);
    // The result of putEndValue is not checked; reaching this point always returns true.
    putEndValue(TLV_TAG_END, TLV_TYPE_END);
    return true;
}

} // namespace tlv
