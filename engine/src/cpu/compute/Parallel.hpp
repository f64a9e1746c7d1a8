#pragma once
// Slice runner handed to every kernel. The engine passes its pool; tests pass serialParallel() or
// threadParallel(n).
#include <functional>

namespace MNN {
namespace compute {

struct Parallel {
    // Largest slice count a kernel may ask for (the worker count of the pool).
    int threads = 1;
    // Runs body(i) for every i in [0, count) and returns when all are done. Empty: run in order.
    std::function<void(int count, const std::function<void(int)>& body)> forEach;

    void run(int count, const std::function<void(int)>& body) const {
        if (count <= 0) return;
        if (count == 1 || !forEach) {
            for (int i = 0; i < count; ++i) body(i);
            return;
        }
        forEach(count, body);
    }
};

Parallel serialParallel();
// One std::thread per slice (tests and benchmarks only; the engine uses its pool).
Parallel threadParallel(int threads);

} // namespace compute
} // namespace MNN
