// Test-only module: detectors over the scripted fake engines. The script comes from the
// environment when the detector is created:
//   PRESENCE_FAKE_BOX      face box "x,y,w,h" of every frame (default 200,120,160,160)
//   PRESENCE_FAKE_RESULTS  the liveness engine's answers, one per frame, e.g. "0,0,1"
// The liveness engine hands out the pushed frames as samples.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "facetrack_fakes.h"
#include "presence_engines.h"

namespace qmFaceDetTrack {

namespace {

std::vector<int> Numbers(const char* text) {
    std::vector<int> out;
    if (text == nullptr) return out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (!item.empty()) out.push_back(std::atoi(item.c_str()));
    }
    return out;
}

} // namespace

FaceDetTrack_Impl* CreatePresenceDetector(int* error, int, const char*, const char* det_dir, const char* path2,
                                          const char* path3, const char* quality_file, const char* liveness_file) {
    fakes::FakeEngines engines;
    const std::vector<int> box = Numbers(std::getenv("PRESENCE_FAKE_BOX"));
    engines.detector->default_boxes = {box.size() == 4 ? cv::Rect(box[0], box[1], box[2], box[3])
                                                       : cv::Rect(200, 120, 160, 160)};
    for (int r : Numbers(std::getenv("PRESENCE_FAKE_RESULTS"))) engines.liveness->results.push_back(r);
    engines.liveness->samples_from_frames = true;
    engines.liveness->keep = 8;
    engines.detector->keep = 8;
    engines.analysis->keep = 8;
    return CreateDetectorWith(engines.factory(), error, det_dir, path2, path3, quality_file, liveness_file, -1);
}

} // namespace qmFaceDetTrack
