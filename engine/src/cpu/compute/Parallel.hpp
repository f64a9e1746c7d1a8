#pragma once
// Slice runner handed to every kernel. The engine passes its pool; tests pass serialParallel() or
// threadParallel(n).
#include <algorithm>
#include <atomic>
#include <functional>
#include <vector>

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

// body(slice, i) for every i in [0, count), over `slices` slices of `parallel`. Slice s first takes,
// one at a time, the indexes of its own contiguous run (an even share), then helps the slices that
// have not finished theirs. So a thread the machine holds up delays the index it is on, not its
// share, while neighbouring indexes (neighbouring output in memory) stay on one thread: threads
// that write interleaved pieces of one area slow each other down. For indexes of some microseconds
// of work each (one atomic step per index); a slice's own resources (workspace slot `slice`) have
// one user at a time.
template <typename F>
void forEachClaimed(const Parallel& parallel, int slices, int count, F&& body) {
    if (count <= 0) return;
    slices = std::max(1, std::min(slices, count));
    struct alignas(64) Run {
        std::atomic<int> next{0};
        int end = 0;
    };
    std::vector<Run> runs(slices);
    for (int s = 0; s < slices; ++s) {
        runs[s].next.store((int)((long long)count * s / slices), std::memory_order_relaxed);
        runs[s].end = (int)((long long)count * (s + 1) / slices);
    }
    parallel.run(slices, [&](int s) {
        for (int k = 0; k < slices; ++k) {
            Run& r = runs[(s + k) % slices];
            for (int i = r.next.fetch_add(1, std::memory_order_relaxed); i < r.end;
                 i = r.next.fetch_add(1, std::memory_order_relaxed))
                body(s, i);
        }
    });
}

Parallel serialParallel();
// One std::thread per slice (tests and benchmarks only; the engine uses its pool).
Parallel threadParallel(int threads);

} // namespace compute
} // namespace MNN
