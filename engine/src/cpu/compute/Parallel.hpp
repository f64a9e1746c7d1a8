#pragma once
// Slice runner handed to every kernel. The engine passes its pool; tests pass serialParallel() or
// threadParallel(n).
#include <atomic>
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

// body(slice, i) for every i in [0, count), over `slices` slices of `parallel`: each slice takes the
// next index no slice has taken until none is left, so a thread the machine holds up delays the
// index it is on, not a fixed share of them. For indexes of some microseconds of work each (one
// atomic step per index); a slice's own resources (workspace slot `slice`) have one user at a time.
template <typename F>
void forEachClaimed(const Parallel& parallel, int slices, int count, F&& body) {
    std::atomic<int> next{0};
    parallel.run(slices, [&](int s) {
        for (int i = next.fetch_add(1, std::memory_order_relaxed); i < count;
             i = next.fetch_add(1, std::memory_order_relaxed))
            body(s, i);
    });
}

Parallel serialParallel();
// One std::thread per slice (tests and benchmarks only; the engine uses its pool).
Parallel threadParallel(int threads);

} // namespace compute
} // namespace MNN
