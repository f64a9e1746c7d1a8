// forEachClaimed: every index runs once, on a slice in range, however the slices are scheduled.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "compute/Parallel.hpp"

using namespace MNN::compute;

namespace {

// Slices run one after another, last slice first: the first slice to run takes every index.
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
    };
    const Case cases[] = {
        {"serial", serialParallel(), 1, 17},
        {"threads_4", threadParallel(4), 4, 1000},
        {"more_slices_than_indexes", threadParallel(4), 4, 3},
        {"no_index", threadParallel(4), 4, 0},
        {"reversed", reversedSerial(3), 3, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::atomic<int>> runs(c.count > 0 ? c.count : 1);
        std::vector<std::atomic<int>> sliceOf(c.count > 0 ? c.count : 1);
        for (auto& r : runs) r = 0;
        std::atomic<bool> sliceInRange{true};
        forEachClaimed(c.parallel, c.slices, c.count, [&](int s, int i) {
            if (s < 0 || s >= c.slices) sliceInRange = false;
            runs[i]++;
            sliceOf[i] = s;
        });
        EXPECT_TRUE(sliceInRange.load());
        for (int i = 0; i < c.count; ++i) EXPECT_EQ(runs[i].load(), 1) << "index " << i;
        if (std::string(c.name) == "reversed")
            for (int i = 0; i < c.count; ++i) EXPECT_EQ(sliceOf[i].load(), 2) << "index " << i;
    }
}
