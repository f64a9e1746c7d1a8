/*
 * Builds Parallel runners: the serial one leaves forEach empty, so slices run in order.
 */
#include "Parallel.hpp"

#include <thread>
#include <vector>

namespace MNN {
namespace compute {

Parallel serialParallel() {
    return Parallel{};
}

Parallel threadParallel(int threads) {
    Parallel p;
    p.threads = threads < 1 ? 1 : threads;
    // Spawns count - 1 threads and runs slice 0 on the caller before joining.
    p.forEach = [](int count, const std::function<void(int)>& body) {
        std::vector<std::thread> workers;
        workers.reserve(count > 0 ? count - 1 : 0);
        for (int i = 1; i < count; ++i) workers.emplace_back(body, i);
        body(0);
        for (auto& t : workers) t.join();
    };
    return p;
}

} // namespace compute
} // namespace MNN
