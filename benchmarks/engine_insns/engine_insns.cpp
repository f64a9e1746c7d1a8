// engine_insns: loads one network, creates a session, runs it once and then RUNS more times, each
// run copying the input in from one host tensor (as an application does). Prints a checksum of the
// first output so two counts of one network can be compared. The instruction counting is done
// from outside (benchmarks/aarch64_insns.sh); this program only makes the work repeatable.
#include <MNN/Interpreter.hpp>
#include <MNN/Tensor.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "modelkit/FaceNets.hpp"

namespace engine_insns {

// Printed to stdout for --help or -h, and to stderr (with exit code 2) when the arguments are too
// few or unknown.
const char* kUsage =
    "usage: engine_insns MODEL N,C,H,W [--runs R] [--threads T]\n"
    "       engine_insns --noop\n"
    "MODEL is an .mnn file or a test-kit face network: testkit:landmark, testkit:iris.\n"
    "Loads MODEL, sizes its input to N,C,H,W, runs it once, then R more times (default 0), each run\n"
    "copying the input in; prints the first output's checksum. --noop exits at once (the baseline of\n"
    "a count).\n";

// Reads comma-separated base-10 integers, each in 1..100000, and accepts only when exactly four
// were read. For example, "1,3,224,224" gives {1,3,224,224}, while "1,3,224" fails on the count
// and "1,0,8,8" fails on the zero. Empty text never enters the loop and fails with size 0.
bool parseShape(const char* text, std::vector<int>& shape) {
    shape.clear();
    const char* p = text;
    while (*p) {
        char* end = nullptr;
        const long v = std::strtol(p, &end, 10);
        // end == p means strtol found no digits at p, as in "1,,2" or "a".
        if (end == p || v < 1 || v > 100000) return false;
        shape.push_back((int)v);
        if (*end == ',')
            ++end;
        else if (*end != '\0')
            return false;
        p = end;
    }
    return shape.size() == 4;
}

// Accepts only when the whole text is one integer in [lo, hi]. Empty text is refused explicitly,
// because strtol then leaves end at the terminator and would otherwise pass.
bool parseCount(const char* text, int& out, int lo, int hi) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || v < lo || v > hi) return false;
    out = (int)v;
    return true;
}

int run(int argc, char** argv) {
    // Checked before anything else, so this path does no library work and gives the baseline
    // count.
    if (argc >= 2 && std::strcmp(argv[1], "--noop") == 0) return 0;
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc < 3) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string model = argv[1];
    std::vector<int> shape;
    if (!parseShape(argv[2], shape)) {
        std::fprintf(stderr, "engine_insns: bad shape %s\n", argv[2]);
        return 2;
    }
    int runs = 0, threads = 1;
    // Each flag consumes the argument after it. A flag with no value, or any other argument,
    // prints the usage and exits with 2.
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--runs" || arg == "--threads") && i + 1 < argc) {
            const bool ok =
                arg == "--runs" ? parseCount(argv[++i], runs, 0, 100000) : parseCount(argv[++i], threads, 1, 64);
            if (!ok) {
                std::fprintf(stderr, "engine_insns: bad value for %s\n", arg.c_str());
                return 2;
            }
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    std::vector<uint8_t> bytes;
    std::unique_ptr<MNN::Interpreter> net;
    // Only these two names select a network built in memory. Any other text is opened as a model
    // file.
    if (model == "testkit:landmark" || model == "testkit:iris") {
        bytes = modelkit::buildFaceNet(model == "testkit:iris" ? modelkit::FaceNet::Iris : modelkit::FaceNet::Landmark);
        net.reset(MNN::Interpreter::createFromBuffer(bytes.data(), bytes.size()));
    } else {
        net.reset(MNN::Interpreter::createFromFile(model.c_str()));
    }
    if (!net) {
        std::fprintf(stderr, "engine_insns: cannot load %s\n", model.c_str());
        return 1;
    }
    MNN::ScheduleConfig config;
    config.numThread = threads;
    MNN::Session* session = net->createSession(config);
    if (session == nullptr) {
        std::fprintf(stderr, "engine_insns: cannot create a session\n");
        return 1;
    }
    // Takes the first input in name order, sets it to the parsed shape, then has resizeSession
    // plan again, as resizeTensor requires before a run.
    MNN::Tensor* input = net->getSessionInput(session, nullptr);
    net->resizeTensor(input, shape);
    net->resizeSession(session);
    // A host copy in NCHW with its own memory. It is filled once from the fixed seed 1234, so
    // every invocation feeds identical values and checksums can be compared.
    MNN::Tensor host(input, MNN::Tensor::CAFFE);
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> fill(-1.f, 1.f);
    for (int i = 0; i < host.elementSize(); ++i) host.host<float>()[i] = fill(rng);
    // r runs from 0 to runs inclusive, so there are runs + 1 runs: --runs 3 gives four. Each run
    // first copies the host input into the session tensor.
    for (int r = 0; r <= runs; ++r) {
        input->copyFromHostTensor(&host);
        if (net->runSession(session) != MNN::NO_ERROR) {
            std::fprintf(stderr, "engine_insns: run failed\n");
            return 1;
        }
    }
    // Only the state after the last run is read, copied into an NCHW host tensor.
    MNN::Tensor* out = net->getSessionOutput(session, nullptr);
    MNN::Tensor outHost(out, MNN::Tensor::CAFFE);
    out->copyToHostTensor(&outHost);
    // The sums are kept in double. A plain sum can cancel to near zero, so the sum of magnitudes
    // is printed as well.
    double sum = 0, sumAbs = 0;
    for (int i = 0; i < outHost.elementSize(); ++i) {
        sum += outHost.host<float>()[i];
        sumAbs += std::fabs(outHost.host<float>()[i]);
    }
    std::printf("output %d values, sum %.6g, sum of magnitudes %.6g\n", outHost.elementSize(), sum, sumAbs);
    return 0;
}

} // namespace engine_insns

// Exit codes: 0 on success or --noop, 1 when loading, session creation or a run fails, and 2 for
// bad arguments.
int main(int argc, char** argv) {
    return engine_insns::run(argc, argv);
}
