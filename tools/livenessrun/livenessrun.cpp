// livenessrun: drives the liveness facade with painted frames from a stage script.
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "livenessrun.h"
#include "platform_files/files.h"
#include "tool_main.h"

namespace livenessrun {

namespace {

int Run(int argc, char** argv) {
    Options o;
    if (const std::optional<int> status = ParseArgs(argc, argv, o)) return *status;
    std::vector<Directive> script;
    std::string error;
    if (!ReadScript(o.script, &script, &error)) return kTool.Refuse(error);
    // The sample folder is made now (its files are written beside their places as the passes end)
    // and removed again, with the folders made for it, when the run fails or is stopped by a signal.
    CatchStopSignals();
    std::vector<std::string> made;
    if (!o.samples.empty() && !MakeSampleFolder(o.samples, made)) {
        return kTool.Refuse("cannot make the folder " + o.samples);
    }
    platform_files::StagedFiles samples;

    // Our own lines go to a copy of standard output; the engine's go to standard error.
    std::fflush(stdout);
    const int own_fd = ::dup(STDOUT_FILENO);
    FILE* out = own_fd >= 0 ? ::fdopen(own_fd, "w") : nullptr;
    if (out == nullptr) {
        if (own_fd >= 0) ::close(own_fd);
        return kTool.Refuse("cannot duplicate standard output");
    }
    int status = 1;
    try {
        status = RunPasses(o, script, out, samples);
    } catch (...) {
        // A run ended by an error (told by GuardedMain) leaves no folder it made either.
        std::fclose(out);
        samples.Discard();
        RemoveMadeFolders(made);
        throw;
    }
    if (std::fclose(out) != 0 && status == 0) status = kTool.Refuse("cannot write standard output");
    if (status != 0) {
        samples.Discard();
        RemoveMadeFolders(made);
    }
    if (stop_signal != 0) EndBySignal(stop_signal);
    return status;
}

} // namespace

} // namespace livenessrun

int main(int argc, char** argv) {
    return toolargs::GuardedMain("livenessrun", argc, argv, livenessrun::Run);
}
