// Networks of their own on several threads at once: loads, queued runs and output reads side by side,
// each network with a pool of two engine threads (the pools are shared process-wide).
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "marlin.h"
#include "marlin_test_models.h"

using namespace marlintest;

TEST(MarlinThreads, NetworksOfTheirOwnRunSideBySide) {
    const std::vector<unsigned char> file = wrapModel(identityNet(1, 3, 8, 8));
    constexpr int kThreads = 4;
    std::vector<int> wrong(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Marlin net(CPU, 2, {});
            if (net.InitModelMem(file.data(), file.size()) <= 0) return;
            int bad = 0;
            for (int round = 0; round < 20; ++round) {
                const unsigned char level = static_cast<unsigned char>(10 * t + round);
                std::vector<unsigned char> img(8 * 8 * 3, level);
                if (net.PushImg(img.data(), 8, 8, MARLIN_COLOR_BGR) != 1 || net.Forward() != 1) {
                    ++bad;
                    continue;
                }
                std::vector<std::vector<int>> shapes;
                std::vector<float*> data;
                if (net.GetOutput(shapes, data) != 0 || data.size() != 1) {
                    ++bad;
                    continue;
                }
                for (int k = 0; k < 3 * 8 * 8; ++k) bad += data[0][k] != static_cast<float>(level);
            }
            wrong[t] = bad;
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}
