// Any INI text through the configuration applier of a loaded detector over the scripted engines:
// the first byte picks the configuration number, the rest is the file's text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "facetrack/FaceDetTrack_Impl.h"
#include "facetrack_fakes.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // the object's lines are not what is tested
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qmFaceDetTrack;
    if (size < 1) return 0;
    const int config = static_cast<int8_t>(data[0]);
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    fakes::FakeEngines engines;
    FaceDetTrack_Impl det(engines.factory());
    if (det.InitFromFile("det", "", "", "fa_quality255.bin", "live_attack119.bin", -1) != 0) std::abort();
    const int r = det.ConfigFromIniText(text, config);
    // whatever the text said, the stored values stay inside their ranges
    float v = 0;
    if (det.GetParam("perfmonLevel", v) != 0 || v < 1 || v > 6) std::abort();
    if (det.GetParam("maxFaceNumPerImg", v) != 0 || v < 1 || v > kMaxFacesPerImage) std::abort();
    if (det.GetParam("min_brightness", v) != 0 || !(v >= 0 && v <= 1)) std::abort();
    if (r == 0 && det.impl_config_ != config) std::abort();
    return 0;
}
