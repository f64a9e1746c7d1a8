// Sessions over the real fixture models: concurrent sessions on one core set, weight-less models.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

#include <MNN/Interpreter.hpp>

#include "test_support/support.h"

using namespace MNN;

namespace {
// A nullptr name gives the first input; input must hold no more floats than that tensor, since
// memcpy copies input.size() values.
std::vector<float> runOnce(Interpreter* net, Session* session, const std::vector<float>& input) {
    auto in = net->getSessionInput(session, nullptr);
    Tensor host(in, Tensor::CAFFE);
    memcpy(host.host<float>(), input.data(), input.size() * sizeof(float));
    in->copyFromHostTensor(&host);
    // A failed run returns an empty vector, which the caller sees as a size mismatch.
    if (net->runSession(session) != NO_ERROR) return {};
    std::vector<float> result;
    for (auto& o : net->getSessionOutputAll(session)) {
        Tensor out(o.second, Tensor::CAFFE);
        o.second->copyToHostTensor(&out);
        // Outputs are appended in map order, so two results compare element by element.
        result.insert(result.end(), out.host<float>(), out.host<float>() + out.elementSize());
    }
    return result;
}
} // namespace

// Eight sessions created with the same core set, run from eight threads at once.
TEST(FixtureSession, EightSessionsOnOneCoreSetFromEightThreads) {
    REQUIRE_FIXTURE("mnn/mtcnn/det2.mnn");
    const auto path = test_support::fixturePath("mnn/mtcnn/det2.mnn");
    std::unique_ptr<Interpreter> net(Interpreter::createFromFile(path.c_str()));
    ASSERT_NE(net, nullptr);
    std::vector<float> input(3 * 24 * 24);
    // Inputs stay in [-1, 1]: for i = 3, (3 * 37) % 101 = 10, and 10 / 50 - 1 = -0.8.
    for (size_t i = 0; i < input.size(); ++i) input[i] = (float)((i * 37) % 101) / 50.0f - 1.0f;
    ScheduleConfig single;
    single.numThread = 1;
    // The reference comes from a single-thread session on the first interpreter, apart from the
    // eight below.
    auto reference = runOnce(net.get(), net->createSession(single), input);
    ASSERT_FALSE(reference.empty());

    std::vector<std::unique_ptr<Interpreter>> nets;
    std::vector<Session*> sessions;
    for (int i = 0; i < 8; ++i) {
        nets.emplace_back(Interpreter::createFromFile(path.c_str()));
        ScheduleConfig config;
        config.numThread = 2;
        // All eight sessions use two threads on CPUs 0 and 1.
        config.cpuIds = {0, 1};
        sessions.push_back(nets.back()->createSession(config));
        ASSERT_NE(sessions.back(), nullptr);
    }
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i]() {
            for (int round = 0; round < 5; ++round) {
                auto got = runOnce(nets[i].get(), sessions[i], input);
                if (got.size() != reference.size()) {
                    mismatches++;
                    continue;
                }
                for (size_t k = 0; k < got.size(); ++k) {
                    // A difference above 1e-4 counts once per round, then break; at most 8 * 5 =
                    // 40 mismatches.
                    if (std::fabs(got[k] - reference[k]) > 1e-4f) {
                        mismatches++;
                        break;
                    }
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// Weight-less benchmark models load and get a session, whose run reports NO_EXECUTION.
TEST(FixtureSession, WeightlessModelsRunWithoutExecution) {
    REQUIRE_FIXTURE("mnn/mnn-benchmark-stripped/mobilenet-v1-1.0.mnn");
    const auto path = test_support::fixturePath("mnn/mnn-benchmark-stripped/mobilenet-v1-1.0.mnn");
    std::unique_ptr<Interpreter> net(Interpreter::createFromFile(path.c_str()));
    ASSERT_NE(net, nullptr);
    ScheduleConfig config;
    config.numThread = 1;
    Session* session = nullptr;
    auto out = test_support::captureStdout([&] { session = net->createSession(config); });
    ASSERT_NE(session, nullptr);
    // The session is made although the creator reports type 12.
    EXPECT_NE(out.find("The Creator Don't support type 12, "), std::string::npos) << out;
    // With no weights the run reports NO_EXECUTION instead of failing.
    EXPECT_EQ(net->runSession(session), NO_EXECUTION);
}
