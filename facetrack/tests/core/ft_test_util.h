// Shared helpers of the driver's tests.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "facetrack/FaceDetTrack_Impl.h"
#include "facetrack_fakes.h"
#include "test_support/support.h"

namespace qmFaceDetTrack {
namespace testutil {

// A detector object over fresh fakes, with its engines' states kept readable.
struct FakeDetector {
    fakes::FakeEngines engines;
    std::unique_ptr<FaceDetTrack_Impl> det;
    std::string out; // standard output of the construction and loading

    FakeDetector() { det.reset(new FaceDetTrack_Impl(engines.factory())); }
    ~FakeDetector() {
        test_support::captureStdout([&] { det.reset(); });
    }

    // Loads with the given names (the fakes read no file); returns InitFromFile's code.
    int Load(const std::string& quality = "models/fa_quality255.bin",
             const std::string& liveness = "models/live_attack119.bin", int option = -1) {
        int r = -1;
        out = test_support::captureStdout(
            [&] { r = det->InitFromFile("detfolder", "p2", "p3", quality.c_str(), liveness.c_str(), option); });
        return r;
    }
};

// Every entry below dir (folders and files), as paths relative to dir.
inline std::vector<std::string> Tree(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        names.push_back(n);
        for (const std::string& sub : Tree(dir + "/" + n)) names.push_back(n + "/" + sub);
    }
    closedir(d);
    return names;
}

// Runs fn inside dir and comes back.
template <typename Fn>
void InDir(const std::string& dir, Fn fn) {
    char old[4096];
    if (::getcwd(old, sizeof(old)) == nullptr) old[0] = '\0';
    if (::chdir(dir.c_str()) != 0) return;
    fn();
    if (old[0] != '\0' && ::chdir(old) != 0) return;
}

} // namespace testutil
} // namespace qmFaceDetTrack
