// Appending a TLV box of 1 KB to a file that already holds 0 or many megabytes of such boxes: an
// append costs the same whatever the file holds (the process walks the file's box headers once, at
// its first append, before the timing).
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tlv_box.h"

namespace tlv_bench {

void BM_TlvAppend(benchmark::State& state) {
    char folder[] = "/tmp/tlv_benchXXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string path = std::string(folder) + "/boxes.tlv";
    const std::vector<unsigned char> payload(1024, 0x5a);
    tlv::TlvBox box;
    if (!box.putStartValue(0, 0) ||
        !box.putBytesValue(1, tlv::TLV_TYPE_BYTES, payload.data(), static_cast<unsigned int>(payload.size())) ||
        !box.putEndValue(255, 255) || !box.pack()) {
        state.SkipWithError("box not packed");
        return;
    }
    // The file as the appends find it: state.range(0) megabytes of earlier boxes.
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        const unsigned int n = box.getPackedBytes();
        const unsigned char word[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                       static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
        for (int64_t bytes = 0; bytes < (state.range(0) << 20); bytes += 4 + n) {
            std::fwrite(word, 1, 4, f);
            std::fwrite(box.getPackedBuffer(), 1, n, f);
        }
        std::fclose(f);
    }
    if (!box.write(path)) state.SkipWithError("append failed");
    for (auto _ : state) {
        if (!box.write(path)) {
            state.SkipWithError("append failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    ::unlink(path.c_str());
    ::rmdir(folder);
}
BENCHMARK(BM_TlvAppend)->Arg(0)->Arg(64)->Unit(benchmark::kMicrosecond);

} // namespace tlv_bench

BENCHMARK_MAIN();
