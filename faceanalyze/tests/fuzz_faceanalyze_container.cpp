// Fuzz target: the "faceanalyze" container reader and the model loads it starts, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "faceanalyze/FaceAnalyzeMgr.h"
#include "faceanalyze/faceanalyze_types.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // the model loader's progress lines
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qmFaceAnalyze::FaceAnalyzeMgr mgr;
    mgr.SilenceMode(true);
    const int every_module = 0x3FFFFF, processor = -1;
    const int code = mgr.LoadModelFromMem(reinterpret_cast<const char*>(data), size, every_module, processor);
    // A container is read or refused as malformed; nothing else.
    if (code != qmFaceAnalyze::QM_FACEANALYZE_OK && code != qmFaceAnalyze::QM_FACEANALYZE_LOAD_FAILED) std::abort();
    return 0;
}
