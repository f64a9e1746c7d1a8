// The OCR configuration reader, with model paths that point nowhere.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "GeneralOCR.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The process id keeps parallel fuzzing processes on separate files; the static name is built
    // once, and each input overwrites that file.
    static const std::string path = "/tmp/fuzz_ocr_config_" + std::to_string(::getpid()) + ".json";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    GeneralOCR ocr;
    // The result code is ignored; only crashes matter.
    ocr.InitFromFile(path.c_str(), 1, nullptr);
    return 0;
}
