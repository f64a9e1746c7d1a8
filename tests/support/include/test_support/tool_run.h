// Runs a command-line tool with arguments and captures its exit status and output.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support/support.h"

namespace test_support {

struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

inline std::string shellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a program with arguments; output files go to dir. A program built here runs through the
// emulator in a cross build; others (a shell) run as they are.
inline ToolRun runTool(const TempDir& dir, const std::string& tool, const std::vector<std::string>& args) {
    const bool builtHere = tool.rfind(binaryRoot() + "/", 0) == 0;
    std::string cmd = (builtHere ? toolLauncher() : std::string()) + shellQuote(tool);
    for (const std::string& a : args) cmd += " " + shellQuote(a);
    cmd += " >" + shellQuote(dir.file("stdout")) + " 2>" + shellQuote(dir.file("stderr"));
    const int raw = std::system(cmd.c_str());
    ToolRun r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = readText(dir.file("stdout"));
    r.err = readText(dir.file("stderr"));
    return r;
}

// Writes a small MNN model the engine runs (yolomodel's anchor-box detector for 64 x 64 images) to
// path; false when yolomodel failed.
inline bool writeSmallModel(const TempDir& dir, const std::string& path) {
    return runTool(dir, toolPath("yolomodel"), {path, "--input", "64", "--image", "64", "64"}).status == 0;
}

} // namespace test_support
