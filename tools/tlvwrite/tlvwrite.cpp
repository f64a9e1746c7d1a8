// tlvwrite: appends one TLV box, made from a text field list or as a cipher-parameter box.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tlv_box.h"

namespace {

const char kUsage[] =
    "usage: tlvwrite OUTPUT LIST\n"
    "       tlvwrite OUTPUT --cipher N\n"
    "\n"
    "Appends one TLV box to OUTPUT (an existing file is extended, never truncated).\n"
    "\n"
    "  OUTPUT LIST       the box of the text field list LIST: one field per line,\n"
    "                    \"TAG TYPE VALUE NAME\", TAG 1..100, TYPE one of uint8 bool int8\n"
    "                    uint16 int16 uint32 int32 uint64 int64 float double string;\n"
    "                    NAME is stored at tag TAG + 100.\n"
    "  OUTPUT --cipher N the cipher-parameter box of selection N (0 or 1).\n"
    "  --help            this text.\n"
    "\n"
    "Environment: TLVWRITE_CIPHER_TEXT sets the 40 lower-case hexadecimal digits of\n"
    "tag 5 in a selection-1 box (a fixed built-in text when unset).\n"
    "Exit status: 0 written, 1 refused, 2 usage error.\n";

int usageError(const char *message) {
    std::fprintf(stderr, "tlvwrite: %s\n%s", message, kUsage);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    if (argc == 3) {
        return tlv::writeTlvBox(argv[1], std::string(argv[2])) ? 0 : 1;
    }
    if (argc == 4 && std::strcmp(argv[2], "--cipher") == 0) {
        const char *word = argv[3];
        char *end = nullptr;
        errno = 0;
        long selection = std::strtol(word, &end, 10);
        if (errno != 0 || end == word || *end != '\0' || selection < 0 || selection > 255) {
            return usageError("N must be a whole number from 0 to 255");
        }
        const char *text = std::getenv("TLVWRITE_CIPHER_TEXT");
        std::string cipherText = (text != nullptr && *text != '\0') ? text : tlv::TLV_DEFAULT_CIPHER_TEXT;
        return tlv::writeTlvBox(argv[1], static_cast<unsigned char>(selection), cipherText) ? 0 : 1;
    }
    return usageError("wrong arguments");
}
