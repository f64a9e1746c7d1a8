// Marlin model loading from memory over arbitrary bytes, then the input shape and a batch resize.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "marlin.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The library and the engine report on standard output; keep the run quiet and fast.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Marlin net(CPU, 1, {});
    if (net.InitModelMem(data, size) < 0) return 0;
    std::vector<int> shape;
    if (net.GetInputShape(shape) != 0) return 0;
    long elements = 1;
    for (int d : shape) elements *= d > 0 ? d : 1;
    // A second batch only for small inputs, so hostile shapes stay cheap.
    if (elements <= (1 << 16)) net.BatchSet(2);
    return 0;
}
