// livenessrun's sample files: the folder made for them, each pass's PNG files, and the removal of
// an earlier run's files the run does not write.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "livenessrun.h"
#include "tool_image.h"

namespace livenessrun {

// Walks up from the folder while lstat reports ENOENT, recording each missing path deepest first.
// For example, "a/b/c" with only "a" existing gives made = {"a/b/c", "a/b"}. It then creates the
// folders and reports whether the path is now a directory.
bool MakeSampleFolder(const std::string& folder, std::vector<std::string>& made) {
    struct stat st;
    for (std::filesystem::path p = folder; !p.empty() && ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
         p = p.parent_path())
        made.push_back(p.string());
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // An existing path that is not a directory gives false.
    return std::filesystem::is_directory(folder, ec);
}

void RemoveMadeFolders(const std::vector<std::string>& made) {
    // rmdir removes only empty folders. Going deepest first leaves each parent empty by the time
    // it is reached, and any failure is ignored.
    for (const std::string& folder : made) ::rmdir(folder.c_str());
}

bool WriteSamples(qmActLiveness::LivingDetecDll& dll, const Options& o, int pass_index, FILE* out,
                  platform_files::StagedFiles& samples, std::set<std::string>& written) {
    const struct {
        const char* kind;
        std::vector<qmActLiveness::ImageFrame> frames;
    } sets[] = {{"sample", dll.GetImageSample()}, {"diff", dll.GetFrameDiff()}};
    for (const auto& set : sets) {
        for (size_t i = 0; i < set.frames.size(); ++i) {
            const qmActLiveness::ImageFrame& f = set.frames[i];
            // An empty image is skipped but still printed, and the index i is kept, so file
            // numbers can have gaps.
            if (!f.image.empty()) {
                const std::string path =
                    o.samples + "/pass" + std::to_string(pass_index + 1) + "_" + set.kind + std::to_string(i) + ".png";
                if (!toolargs::StageImage("livenessrun", samples, path, f.image)) return false;
                // Stores the name relative to the folder, because StageOlderSamples compares bare
                // file names.
                written.insert(path.substr(o.samples.size() + 1));
            }
            if (!o.quiet)
                std::fprintf(out, "%s %zu stage %d t %lld\n", set.kind, i, f.stage,
                             static_cast<long long>(f.time_stamp));
        }
    }
    return true;
}

bool StageOlderSamples(const std::string& folder, const std::set<std::string>& written,
                       platform_files::StagedFiles& samples, std::string& error) {
    // The pattern matches exactly the form of the names that WriteSamples builds.
    static const std::regex kSampleName("pass[0-9]+_(sample|diff)[0-9]+\\.png");
    std::error_code ec;
    // Listing stops at the first error, and that error is then returned as the message.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (written.count(name) == 0 && std::regex_match(name, kSampleName) &&
            !samples.AddRemoval(folder + "/" + name, error))
            return false;
    }
    if (ec) error = "cannot list " + folder + ": " + ec.message();
    return !ec;
}

} // namespace livenessrun
