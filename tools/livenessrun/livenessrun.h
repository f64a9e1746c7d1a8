// livenessrun's parts: the command line, the stage script, the passes over it, the sample files
// and the stop signals.
#pragma once

#include <csignal>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "liveness/LivenessConfig.h"
#include "liveness/LivingDetecDll.h"
#include "platform_files/files.h"
#include "tool_main.h"

namespace livenessrun {

// ---- command line (options.cpp) ----

extern const toolargs::ToolUsage kTool;

struct Options {
    int ops = 119;
    bool log = false;
    bool quiet = false;
    std::string samples;
    long long repeat = 1;
    std::string pack;
    std::string script;
};

// Reads the command line into o; the exit status when the run ends here (--help, or a usage error
// with its message printed).
std::optional<int> ParseArgs(int argc, char** argv, Options& o);

// ---- stage script (script.cpp) ----

enum class Kind { Size, Fps, Start, Config, Stage, Set, Hold, Ramp, Reset };

struct Directive {
    Kind kind;
    int line = 0;
    std::string name;           // config key, stage name, value name
    std::string text;           // config value
    std::vector<double> values; // numbers
};

// Sets the field from its text; false with a reason when the key or value is bad.
bool SetConfigValue(LivenessConfig& config, const std::string& key, const std::string& value, std::string* why);

// The directives of the script at path; false with error ("PATH:LINE: reason") when it is refused.
bool ReadScript(const std::string& path, std::vector<Directive>* out, std::string* error);

// ---- passes (runner.cpp) ----

// Loads the pack and runs the script o.repeat times; our own lines go to `out`, the engine's
// standard output to standard error, the sample files to `samples` (put in place here when the
// run succeeds). The exit status.
int RunPasses(const Options& o, const std::vector<Directive>& script, FILE* out, platform_files::StagedFiles& samples);

// ---- sample files (samples.cpp) ----

// Makes the folder with its missing parents, adding the folders it makes to `made` (the folder
// first); false when it is not a folder then.
bool MakeSampleFolder(const std::string& folder, std::vector<std::string>& made);

// Removes the folders made for the samples, left empty by a failed or stopped run.
void RemoveMadeFolders(const std::vector<std::string>& made);

// Stages the pass's image samples and frame differences as PNG files in o.samples and prints a
// line for each (unless quiet); adds the names staged to `written`. False when a file could not
// be written beside its place.
bool WriteSamples(qmActLiveness::LivingDetecDll& dll, const Options& o, int pass_index, FILE* out,
                  platform_files::StagedFiles& samples, std::set<std::string>& written);

// Stages the removal of the sample files in folder that an earlier run wrote and this one does
// not, so that none of them passes for this run's; false with error when one cannot be.
bool StageOlderSamples(const std::string& folder, const std::set<std::string>& written,
                       platform_files::StagedFiles& samples, std::string& error);

// ---- stop signals (stop_signal.cpp) ----

// The signal that asked the run to stop (SIGINT, SIGTERM, SIGHUP), or 0; seen between frames.
extern volatile std::sig_atomic_t stop_signal;

// From now on SIGINT, SIGTERM and SIGHUP stop the run at the next frame instead of ending the
// process at once, so that it can remove what it wrote.
void CatchStopSignals();

// Ends the process by the signal that stopped the run, as that signal would have.
void EndBySignal(int sig);

} // namespace livenessrun
