// forEachClaimed: every index runs once, on a slice in range, however the slices are scheduled; a
// slice takes its own contiguous run first.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "compute/Parallel.hpp"

using namespace MNN::compute;

namespace {

// Slices run one after another, last slice first: the first slice to run takes every index, its own
// run first.
Parallel reversedSerial(int threads) {
    Parallel p;
    p.threads = threads;
    p.forEach = [](int count, const std::function<void(int)>& body) {
        for (int i = count - 1; i >= 0; --i) body(i);
    };
    return p;
}

} // namespace

TEST(ForEachClaimed, EveryIndexOnceOnASliceInRange) {
    struct Case {
        const char* name;
        Parallel parallel;
        int slices, count;
        std::vector<int> order; // indexes in the order they ran, when the schedule fixes it
    };
    const Case cases[] = {
        {"serial", serialParallel(), 1, 5, {0, 1, 2, 3, 4}},
        {"serial_three_slices", serialParallel(), 3, 7, {0, 1, 2, 3, 4, 5, 6}},
        {"threads_4", threadParallel(4), 4, 1000, {}},
        {"more_slices_than_indexes", threadParallel(4), 4, 3, {}},
        {"no_index", threadParallel(4), 4, 0, {}},
        {"reversed", reversedSerial(3), 3, 10, {6, 7, 8, 9, 0, 1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::atomic<int>> runs(c.count > 0 ? c.count : 1);
        std::vector<std::atomic<int>> sliceOf(c.count > 0 ? c.count : 1);
        for (auto& r : runs) r = 0;
        std::atomic<bool> sliceInRange{true};
        std::vector<int> order;
        std::mutex orderLock;
        forEachClaimed(c.parallel, c.slices, c.count, [&](int s, int i) {
            if (s < 0 || s >= c.slices) sliceInRange = false;
            runs[i]++;
            sliceOf[i] = s;
            std::lock_guard<std::mutex> hold(orderLock);
            order.push_back(i);
        });
        if (!c.order.empty()) {
            EXPECT_EQ(order, c.order);
        }
        EXPECT_TRUE(sliceInRange.load());
        for (int i = 0; i < c.count; ++i) EXPECT_EQ(runs[i].load(), 1) << "index " << i;
        if (std::string(c.name) == "reversed") {
            for (int i = 0; i < c.count; ++i) EXPECT_EQ(sliceOf[i].load(), 2) << "index " << i;
        }
    }
}
