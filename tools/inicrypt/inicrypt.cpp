// inicrypt encrypt|decrypt IN OUT [--key KEY]
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <vector>

#include "common/des.h"
#include "platform_files/files.h"
#include "tool_main.h"

namespace {

const char kUsage[] =
    "usage: inicrypt encrypt|decrypt IN OUT [--key KEY]\n"
    "\n"
    "Enciphers or deciphers an INI configuration file (for example FaceDetTrackSecurity.ini)\n"
    "with the face tracking driver's file cipher.\n"
    "\n"
    "  encrypt    encipher IN into OUT; a last partial block is padded with line feeds\n"
    "  decrypt    decipher IN into OUT (whole 8-byte blocks)\n"
    "  --key KEY  8-byte key; without it the library's built-in default key is used\n"
    "  --help     show this text\n"
    "\n"
    "Exit status: 0 done, 1 the files could not be processed, 2 bad usage.\n";

const toolargs::ToolUsage kTool("inicrypt", kUsage);

// 64 MiB (64 << 20): the input size cap passed to both the decipher and the read paths.
constexpr size_t kMaxInputBytes = 64u << 20; // INI files are small

int Run(int argc, char** argv) {
    std::string args[3];
    int positional = 0;
    std::string key;
    bool haveKey = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (toolargs::AsksHelp(a)) {
            return kTool.Help();
        }
        // The key comes either as the next argument or after "--key=". Both set haveKey, and a
        // given key is then checked exactly like the default one.
        if (std::strcmp(a, "--key") == 0) {
            if (i + 1 >= argc) return kTool.Error("--key needs a value");
            key = argv[++i];
            haveKey = true;
            continue;
        }
        if (std::strncmp(a, "--key=", 6) == 0) {
            key = a + 6;
            haveKey = true;
            continue;
        }
        // Only arguments starting with "--" count as options. a[1] is read only after a[0] is '-',
        // so at worst it is the terminating zero.
        if (a[0] == '-' && a[1] == '-') return kTool.Error(std::string("unknown option ") + a);
        if (positional == 3) return kTool.Error("too many arguments");
        args[positional++] = a;
    }
    // Fewer than three positionals gives the generic usage error.
    if (positional != 3) return kTool.Error();
    int method;
    if (args[0] == "encrypt") {
        method = qmFaceDetTrack::DES::ENCRYPT;
    } else if (args[0] == "decrypt") {
        method = qmFaceDetTrack::DES::DECRYPT;
    } else {
        return kTool.Error("the command is encrypt or decrypt, not " + args[0]);
    }
    if (const int status = kTool.RequirePath("IN", args[1], "a file")) return status;
    if (const int status = kTool.RequirePath("OUT", args[2], "a file name")) return status;
    // Both a given key and the default must be exactly kKeySize bytes and pass IsValidKey. The
    // message never contains the key.
    if (!haveKey) key = qmFaceDetTrack::DES::DefaultKey();
    if (key.size() != qmFaceDetTrack::DES::kKeySize || !qmFaceDetTrack::DES::IsValidKey(key.c_str())) {
        return kTool.BadValue("the key must be exactly " + std::to_string(qmFaceDetTrack::DES::kKeySize) + " bytes");
    }
    struct stat in {
    }, out{};
    // Refused when the two path strings are equal, or when OUT already exists with the same device
    // and inode as IN. Nothing has been read or written at this point.
    if (args[1] == args[2] || (::stat(args[1].c_str(), &in) == 0 && ::stat(args[2].c_str(), &out) == 0 &&
                               in.st_dev == out.st_dev && in.st_ino == out.st_ino)) {
        return kTool.BadValue("IN and OUT must be different files");
    }
    std::vector<char> result;
    std::string error;
    int ret = 0;
    // Decrypt reads through DecipherFile under the size cap. Encrypt first checks the input with
    // ReadRegularFile, which refuses non-regular files and oversize input, then DesFile enciphers
    // it by path.
    if (method == qmFaceDetTrack::DES::DECRYPT) {
        if (qmFaceDetTrack::DES::DecipherFile(args[1], result, key.c_str(), kMaxInputBytes, error) != 0) {
            std::fprintf(stderr, "inicrypt: cannot decrypt: %s\n", error.c_str());
            return 1;
        }
    } else {
        std::vector<char> input;
        if (!platform_files::ReadRegularFile(args[1], input, error, kMaxInputBytes)) {
            std::fprintf(stderr, "inicrypt: cannot encrypt %s: %s\n", args[1].c_str(), error.c_str());
            return 1;
        }
        // The library reports on standard output; here that belongs on standard error.
        toolargs::LibraryOutput chatter(true);
        ret = qmFaceDetTrack::DES::DesFile(args[1].c_str(), result, key.c_str(), method);
    }
    // ReplaceFile runs only when DesFile succeeded. When DesFile fails, error is empty, so the ":
    // " separator is left out.
    if (ret != 0 || !platform_files::ReplaceFile(args[2], result, error)) {
        std::fprintf(stderr, "inicrypt: cannot %s %s into %s%s%s\n", args[0].c_str(), args[1].c_str(), args[2].c_str(),
                     error.empty() ? "" : ": ", error.c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return toolargs::GuardedMain("inicrypt", argc, argv, Run);
}
