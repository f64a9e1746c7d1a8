// Appending a TLV box of 1 KB to a file that already holds 0 or many megabytes: an append costs the
// same whatever the file holds.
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
    if (!box.putBytesValue(1, tlv::TLV_TYPE_BYTES, payload.data(), static_cast<unsigned int>(payload.size())) ||
        !box.pack()) {
        state.SkipWithError("box not packed");
        return;
    }
    // The file as the appends find it: state.range(0) megabytes of earlier bytes.
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        const std::vector<char> block(1 << 20, 0);
        for (int64_t m = 0; m < state.range(0); ++m) std::fwrite(block.data(), 1, block.size(), f);
        std::fclose(f);
    }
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
