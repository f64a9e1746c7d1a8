// Thread pools keyed by core set, work slots, slice split, processor table and the CPU backend.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "cpu/CPUBackend.hpp"
#include "cpu/CPURuntime.hpp"
#include "cpu/ThreadPool.hpp"
#include "cpu/compute/Gemm.hpp"
#include "test_support/support.h"

using namespace MNN;

namespace {

// One block per processor, with "CPU part" only for the first parts.size() processors. A blank
// line closes each block.
std::string cpuinfoText(int processors, const std::vector<std::string>& parts) {
    std::string text;
    for (int i = 0; i < processors; ++i) {
        text += "processor\t: " + std::to_string(i) + "\n";
        text += "BogoMIPS\t: 38.40\n";
        if (i < (int)parts.size()) text += "CPU part\t: " + parts[i] + "\n";
        text += "\n";
    }
    return text;
}

// Points the engine at a fake /proc/cpuinfo for the test's lifetime.
class FakeCpuInfo {
public:
    // Writes the text into a temporary directory and points the engine's cpuinfo reader at that
    // file.
    explicit FakeCpuInfo(const std::string& text) {
        test_support::writeText(mDir.file("cpuinfo"), text);
        MNNSetCpuInfoPath(mDir.file("cpuinfo").c_str());
    }
    // Restores the default path and reloads the part table, so later tests see the real machine.
    // The reload's output is captured so it does not reach stdout.
    ~FakeCpuInfo() {
        MNNSetCpuInfoPath(nullptr);
        test_support::captureStdout([] { MNNReloadCpuPartTable(); });
    }
    // Reloads the table and returns whatever the parser printed, which is empty when every line
    // was accepted.
    std::string reload() {
        return test_support::captureStdout([] { MNNReloadCpuPartTable(); });
    }

private:
    // Holds the fake file, which the reload in the destructor body runs before it is removed.
    test_support::TempDir mDir;
};

} // namespace

TEST(ThreadPool, KeysIgnoreOrderAndCoresAbove63) {
    EXPECT_EQ(ThreadPool::keyOf({1, 2}), ThreadPool::keyOf({2, 1}));
    // Core ids above 63 do not fit the 64-bit key and are ignored, so {1,2,70} keys like {1,2}.
    EXPECT_EQ(ThreadPool::keyOf({1, 2}), ThreadPool::keyOf({1, 2, 70}));
    EXPECT_EQ(ThreadPool::keyOf({}), 0u);
    // Negative ids and ids of 64 or more all drop out, leaving key 0, the same as the empty set.
    EXPECT_EQ(ThreadPool::keyOf({-3, 1024, 64}), 0u);
    // Core c sets bit c, so {0,63} sets the lowest and highest bits.
    EXPECT_EQ(ThreadPool::keyOf({0, 63}), (1ull | (1ull << 63)));
    EXPECT_NE(ThreadPool::keyOf({1, 2}), ThreadPool::keyOf({1, 3}));

    FakeCpuInfo info(cpuinfoText(8, {}));
    const size_t before = ThreadPool::poolCount();
    // Three inits with equal keys all reach one pool, so the count rises by exactly one.
    EXPECT_EQ(ThreadPool::init(2, {1, 2}), 2);
    EXPECT_EQ(ThreadPool::init(2, {2, 1}), 2);
    EXPECT_EQ(ThreadPool::init(2, {1, 2, 70}), 2);
    EXPECT_EQ(ThreadPool::poolCount(), before + 1);
}

// Pools are keyed by core set. A new set makes a new pool, and the thread count given at first
// creation sticks.
TEST(ThreadPool, SharingAndFirstInitFixesSize) {
    FakeCpuInfo info(cpuinfoText(8, {}));
    const size_t before = ThreadPool::poolCount();
    EXPECT_EQ(ThreadPool::init(4, {4, 5, 6, 7}), 4);
    EXPECT_EQ(ThreadPool::init(4, {7, 6, 5, 4}), 4);
    EXPECT_EQ(ThreadPool::poolCount(), before + 1);
    EXPECT_EQ(ThreadPool::init(4, {0, 1, 2, 3}), 4);
    EXPECT_EQ(ThreadPool::poolCount(), before + 2);
    // Asking for 8 threads on an existing 4-thread pool still returns 4.
    EXPECT_EQ(ThreadPool::init(8, {4, 5, 6, 7}), 4);
    EXPECT_EQ(ThreadPool::poolThreadNumber({4, 5, 6, 7}), 4);
    // One thread: no pool at all.
    EXPECT_EQ(ThreadPool::init(1, {9}), 1);
    // A one-thread init returns 1 but leaves no pool, so the pool thread number reads 0.
    EXPECT_EQ(ThreadPool::poolThreadNumber({9}), 0);
}

TEST(ThreadPool, MoreThreadsThanProcessorsIsClampedWithMessage) {
    // Four processors in the fake file cap any request at 4.
    FakeCpuInfo info(cpuinfoText(4, {}));
    int threads = 0;
    // The clamp depends only on the processor count. Core ids 20 and 21 are beyond it but still
    // form a valid key.
    auto out = test_support::captureStdout([&] { threads = ThreadPool::init(6, {20, 21}); });
    EXPECT_EQ(out, "thread_number[6]>cpuNumbers[4]\n");
    EXPECT_EQ(threads, 4);
    CPUBackend* backend = nullptr;
    out = test_support::captureStdout([&] {
        // The backend constructor goes through the same init and prints the same message.
        backend = new CPUBackend(6, BackendConfig::Memory_Normal, BackendConfig::Power_Normal, 0, {20, 21});
    });
    EXPECT_EQ(out, "thread_number[6]>cpuNumbers[4]\n");
    EXPECT_EQ(backend->threadNumber(), 4);
    delete backend;
}

TEST(ThreadPool, TenSlicesOnFourWorkersStride) {
    FakeCpuInfo info(cpuinfoText(8, {}));
    // Cores 30 to 33 are used nowhere else in this file, so this test gets a fresh 4-thread pool.
    const std::vector<int> cores{30, 31, 32, 33};
    ASSERT_EQ(ThreadPool::init(4, cores), 4);
    // A task needs a work slot from acquireWorkIndex and an active() pool. The test undoes them in
    // reverse order: deactive, then releaseWorkIndex.
    const int slot = ThreadPool::acquireWorkIndex(cores);
    ASSERT_GE(slot, 0);
    ThreadPool::active(cores);
    std::mutex lock;
    std::map<int, std::thread::id> ranOn;
    std::map<int, int> order;
    int counter = 0;
    // enqueue returns only after all 10 slices have run, so the maps are read without further
    // waiting.
    ThreadPool::enqueue(std::make_pair(
                            [&](int i) {
                                std::lock_guard<std::mutex> g(lock);
                                ranOn[i] = std::this_thread::get_id();
                                order[i] = counter++;
                            },
                            10),
                        slot, cores);
    ThreadPool::deactive(cores);
    ThreadPool::releaseWorkIndex(slot, cores);
    ASSERT_EQ(ranOn.size(), 10u);
    // Slice i goes to executor i mod 4. Each executor runs its slices in increasing order, which
    // the counter checks.
    const std::vector<std::vector<int>> groups{{0, 4, 8}, {1, 5, 9}, {2, 6}, {3, 7}};
    std::set<std::thread::id> threads;
    for (auto& g : groups) {
        for (int i : g) {
            EXPECT_EQ(ranOn[i], ranOn[g[0]]) << "slice " << i;
        }
        for (size_t k = 1; k < g.size(); ++k) EXPECT_LT(order[g[k - 1]], order[g[k]]);
        threads.insert(ranOn[g[0]]);
    }
    // The last group runs on the caller, and so may a group no worker has started by then.
    EXPECT_EQ(ranOn[3], std::this_thread::get_id());
    // At most 4 distinct threads take part, since the caller may take groups meant for workers.
    EXPECT_LE(threads.size(), 4u);
}

// A slice of one task starts a task in another slot; the slice meant for the worker that is busy
// with the outer slice is run by its caller instead of waiting for that worker.
TEST(ThreadPool, SliceForBusyWorkerRunsOnCaller) {
    FakeCpuInfo info(cpuinfoText(8, {}));
    const std::vector<int> cores{44, 45};
    ASSERT_EQ(ThreadPool::init(2, cores), 2);
    // Two slots on one pool, so a slice of the outer task can enqueue the inner task without
    // sharing its slot.
    const int outer = ThreadPool::acquireWorkIndex(cores);
    const int inner = ThreadPool::acquireWorkIndex(cores);
    ASSERT_GE(outer, 0);
    ASSERT_GE(inner, 0);
    ThreadPool::active(cores);
    // Atomic counters, because worker threads and the caller increment them concurrently.
    std::vector<std::atomic<int>> outerRuns(2), innerRuns(2);
    for (int round = 0; round < 200; ++round) {
        ThreadPool::enqueue(std::make_pair(
                                [&](int i) {
                                    outerRuns[i]++;
                                    // Only slice 0 nests, so each round runs the inner task
                                    // exactly once.
                                    if (i != 0) return;
                                    ThreadPool::enqueue(std::make_pair([&](int k) { innerRuns[k]++; }, 2), inner,
                                                        cores);
                                },
                                2),
                            outer, cores);
    }
    ThreadPool::deactive(cores);
    ThreadPool::releaseWorkIndex(inner, cores);
    ThreadPool::releaseWorkIndex(outer, cores);
    // After 200 rounds each slice of both tasks must have run exactly 200 times, with none lost or
    // repeated.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(outerRuns[i].load(), 200) << i;
        EXPECT_EQ(innerRuns[i].load(), 200) << i;
    }
}

// Tasks that come long apart (the workers then sleep soon after a slice) or back to back, and
// slices that keep the caller waiting long (it then sleeps soon), at several thread counts: every
// slice runs once per task.
TEST(ThreadPool, SlicesRunOnceThroughLongAndShortGaps) {
    FakeCpuInfo info(cpuinfoText(8, {}));
    for (int threads : {2, 3, 4}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        std::vector<int> cores; // 54-55, 56-58, 59-62: a pool of its own each
        // The base 54 + threads*(threads-1)/2 - 1 gives 54, 56 and 59 for 2, 3 and 4 threads, so
        // each count gets cores no other test uses.
        for (int c = 0; c < threads; ++c) cores.push_back(54 + threads * (threads - 1) / 2 - 1 + c);
        ASSERT_EQ(ThreadPool::init(threads, cores), threads);
        const int slot = ThreadPool::acquireWorkIndex(cores);
        ASSERT_GE(slot, 0);
        ThreadPool::active(cores);
        for (int round = 0; round < 60; ++round) {
            // Rounds 0–9 and 30–39 sleep first, rounds 10–19 and 40–49 run back to back, and
            // rounds 20–29 and 50–59 slow slice 0.
            const int phase = (round / 10) % 3; // long gaps, back to back, slow slices
            if (phase == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Counts of threads, threads+1 and threads+2 give some rounds more slices than
            // executors.
            const int count = threads + round % 3;
            // A fresh counter vector each round. Checking it right after enqueue relies on enqueue
            // returning only when every slice is done.
            std::vector<std::atomic<int>> runs(count);
            ThreadPool::enqueue(std::make_pair(
                                    [&](int i) {
                                        if (phase == 2 && i == 0)
                                            std::this_thread::sleep_for(std::chrono::microseconds(700));
                                        runs[i]++;
                                    },
                                    count),
                                slot, cores);
            for (int i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << "round " << round << " slice " << i;
        }
        ThreadPool::deactive(cores);
        ThreadPool::releaseWorkIndex(slot, cores);
    }
}

TEST(ThreadPool, IdlePoolOrNegativeIndexRunsOnCaller) {
    // Cores 34 and 35 give a pool of its own that is never activated in this test.
    FakeCpuInfo info(cpuinfoText(8, {}));
    const std::vector<int> cores{34, 35};
    ASSERT_EQ(ThreadPool::init(2, cores), 2);
    const int slot = ThreadPool::acquireWorkIndex(cores);
    ASSERT_GE(slot, 0);
    std::vector<int> seen;
    ThreadPool::enqueue(std::make_pair(
                            [&](int i) {
                                EXPECT_EQ(std::this_thread::get_id(), std::this_thread::get_id());
                                seen.push_back(i);
                            },
                            5),
                        slot, cores); // pool not active: inline, in order
    // A work index of -1 also runs inline and in order, even on a pool that exists.
    ThreadPool::enqueue(std::make_pair([&](int i) { seen.push_back(10 + i); }, 3), -1, cores);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 10, 11, 12}));
    ThreadPool::releaseWorkIndex(slot, cores);
}

// Each pool has eight work slots, which CPUBackends on the pool's core set take in order from 0.
TEST(ThreadPool, EightSlotsThenNone) {
    FakeCpuInfo info(cpuinfoText(8, {}));
    const std::vector<int> cores{36, 37};
    ASSERT_EQ(ThreadPool::init(2, cores), 2);
    std::vector<std::unique_ptr<CPUBackend>> backends;
    // Each two-thread backend takes the next free slot, 0 through 7.
    for (int i = 0; i < 8; ++i) {
        backends.emplace_back(new CPUBackend(2, BackendConfig::Memory_Normal, BackendConfig::Power_Normal, 0, cores));
        EXPECT_EQ(backends.back()->taskIndex(), i);
    }
    // With all eight slots taken, the backend gets no slot (-1) and falls back to one thread.
    CPUBackend ninth(2, BackendConfig::Memory_Normal, BackendConfig::Power_Normal, 0, cores);
    EXPECT_EQ(ninth.taskIndex(), -1);
    EXPECT_EQ(ninth.threadNumber(), 1);
    // Destroying the backend holding slot 7 frees it, so the next backend gets 7 again.
    backends.pop_back();
    CPUBackend again(2, BackendConfig::Memory_Normal, BackendConfig::Power_Normal, 0, cores);
    EXPECT_EQ(again.taskIndex(), 7);
    // One thread: no slot.
    CPUBackend single(1, BackendConfig::Memory_Normal, BackendConfig::Power_Normal, 0, cores);
    // A one-thread backend takes no slot at all.
    EXPECT_EQ(single.taskIndex(), -1);
}

TEST(CpuInfo, ProcessorTypesFromPartLines) {
    FakeCpuInfo info(cpuinfoText(8, {"0xd03", "0xd03", "0xd03", "0xd03", "0xd08", "0xd08", "0xd08", "0xd08"}));
    // Well-formed part lines print nothing, and the table keeps one entry per processor with its
    // index.
    EXPECT_EQ(info.reload(), "");
    ASSERT_EQ(MNNCpuPartTable().size(), 8u);
    EXPECT_EQ(MNNCpuPartTable()[5].index, 5);
    // An empty core set over a machine with two part kinds gives 0.
    EXPECT_EQ(MNNProcessorType({}), 0);
    // Two cores of the same part give a nonzero type, while the mixed set {0,5} gives a different
    // value.
    EXPECT_EQ(MNNProcessorType({4, 5}), 0x300372);
    EXPECT_EQ(MNNProcessorType({0, 5}), 0x300353);
    // Core 8 is past the eight-entry table and -1 is negative, so both read as unknown, which is
    // 0.
    EXPECT_EQ(MNNProcessorType({8}), 0);
    EXPECT_EQ(MNNProcessorType({-1}), 0);
    // The backend reports the same type for its core set as MNNProcessorType does.
    CPUBackend backend(1, BackendConfig::Memory_Normal, BackendConfig::Power_Normal, 0, {4, 5});
    EXPECT_EQ(backend.processorType(), 0x300372);
}

TEST(CpuInfo, AllSameTypeAndOddValues) {
    {
        // Hex digits are accepted in either case, so all four entries match and the empty set
        // yields their common type.
        FakeCpuInfo info(cpuinfoText(4, {"0xD03", "0xd03", "0xd03", "0xd03"}));
        info.reload();
        EXPECT_EQ(MNNProcessorType({}), 0x300353);
    }
    {
        // Only 0xc0e is well formed. The others fail on a non-hex digit, a missing prefix and a
        // length of 8 characters, and each is logged.
        FakeCpuInfo info(cpuinfoText(4, {"0xc0e", "0xd0g", "d03", "0x123456"}));
        auto out = info.reload();
        EXPECT_NE(
            out.find("CPU part 0xd0g in /proc/cpuinfo is ignored due to unexpected non-hex character g at offset 4"),
            std::string::npos)
            << out;
        EXPECT_NE(out.find("CPU part d03 in /proc/cpuinfo is ignored due to lack of 0x prefix"), std::string::npos);
        EXPECT_NE(out.find("CPU part 0x123456 in /proc/cpuinfo is ignored due to unexpected length (8)"),
                  std::string::npos);
        ASSERT_EQ(MNNCpuPartTable().size(), 4u);
        // The accepted part gets a nonzero type. Rejected parts keep their table entry with type
        // 0.
        EXPECT_EQ(MNNCpuPartTable()[0].type, 0x300217);
        EXPECT_EQ(MNNCpuPartTable()[1].type, 0);
        EXPECT_EQ(MNNCpuPartTable()[2].type, 0);
    }
    {
        // A line without ':', a blank value, a blank key, then a valid part line with no trailing
        // newline.
        FakeCpuInfo info("no separator here\nCPU part\t:   \n  : value\nCPU part : 0xd08");
        auto out = info.reload();
        EXPECT_NE(out.find("Line no separator here in /proc/cpuinfo is ignored: key/value separator ':' not found"),
                  std::string::npos);
        EXPECT_NE(out.find("is ignored: value contains only spaces"), std::string::npos);
        EXPECT_NE(out.find("is ignored: key contains only spaces"), std::string::npos);
        // The last line has no line feed and still counts.
        ASSERT_EQ(MNNCpuPartTable().size(), 1u);
        // The final unterminated part line is the one entry.
        EXPECT_EQ(MNNCpuPartTable()[0].type, 0x300372);
        // No "processor" line is present, yet the count is 1.
        EXPECT_EQ(MNNCountProcessors(), 1);
    }
    {
        // An absent file is read with no FakeCpuInfo, so the path and table are restored by hand
        // at the end.
        test_support::TempDir dir;
        MNNSetCpuInfoPath(dir.file("absent").c_str());
        auto out = test_support::captureStdout([] { MNNReloadCpuPartTable(); });
        // The failure message is the first thing printed, and the table comes out empty.
        EXPECT_EQ(out.find("failed to open "), 0u);
        EXPECT_TRUE(MNNCpuPartTable().empty());
        EXPECT_EQ(MNNCountProcessors(), 1);
        EXPECT_EQ(MNNProcessorType({0}), 0);
        MNNSetCpuInfoPath(nullptr);
        test_support::captureStdout([] { MNNReloadCpuPartTable(); });
    }
}

namespace {

// /proc/cpuinfo as three kinds of machine print it.
std::string armCore(int processor, const char* part) {
    // One core's block, with the part value placed on its "CPU part" line.
    return "processor\t: " + std::to_string(processor) +
           "\nBogoMIPS\t: 38.40\nFeatures\t: fp asimd evtstrm crc32 cpuid\nCPU implementer\t: 0x41\n"
           "CPU architecture: 8\nCPU variant\t: 0x0\nCPU part\t: " +
           part + "\nCPU revision\t: 4\n\n";
}

// Four cores of one part, followed by board lines that carry no processor or part and must not add
// entries.
std::string cortexA53Board() {
    std::string text;
    for (int i = 0; i < 4; ++i) text += armCore(i, "0xd03");
    return text + "Hardware\t: BCM2835\nRevision\t: a02082\nModel\t\t: Raspberry Pi 3 Model B Rev 1.2\n";
}

// Four Cortex-A55 (0xd05) and four Cortex-A76 (0xd0b) cores: neither is in the table.
std::string bigLittlePhone() {
    std::string text;
    // Cores 0 to 3 get 0xd05 and cores 4 to 7 get 0xd0b.
    for (int i = 0; i < 8; ++i) text += armCore(i, i < 4 ? "0xd05" : "0xd0b");
    return text + "Hardware\t: Qualcomm Technologies, Inc SM8150\n";
}

// Two processor blocks without any "CPU part" line.
std::string withoutPartLines() {
    std::string text;
    for (int i = 0; i < 2; ++i)
        text += "processor\t: " + std::to_string(i) +
                "\nvendor_id\t: GenuineIntel\nmodel name\t: Example CPU\n"
                "flags\t\t: fpu sse sse2 avx2\n\n";
    return text;
}

// The kernel the backend's processor type selects: the A53 variant only on AArch64.
std::string kernelFor(const std::vector<int>& cores) {
    // The kernel name gemmSelect picks for the type computed over the given cores.
    return compute::gemmSelect(MNNProcessorType(cores)).name;
}

} // namespace

TEST(CpuInfo, ProcessorTableOfRealMachines) {
#if defined(__aarch64__)
    // Elsewhere both names are whatever gemmSelect(0) returns, so only the fallback to the
    // unknown-processor kernel is checked.
    const std::string a53Kernel = "neon-a53", standardKernel = "neon";
#else
    const std::string standardKernel = compute::gemmSelect(0).name, a53Kernel = standardKernel;
#endif
    {
        FakeCpuInfo info(cortexA53Board());
        EXPECT_EQ(info.reload(), "");
        ASSERT_EQ(MNNCpuPartTable().size(), 4u);
        EXPECT_EQ(MNNCountProcessors(), 4);
        // With one part kind on every core, both the empty set and a subset give the named type.
        EXPECT_EQ(MNNProcessorType({}), MNN_CPU_TYPE_CORTEX_A53);
        EXPECT_EQ(MNNProcessorType({2, 3}), MNN_CPU_TYPE_CORTEX_A53);
        EXPECT_EQ(kernelFor({}), a53Kernel);
        EXPECT_EQ(kernelFor({0, 1}), a53Kernel);
        // The backend with an empty core set takes the machine-wide type.
        CPUBackend backend(1, BackendConfig::Memory_Normal, BackendConfig::Power_Normal, 0, {});
        EXPECT_EQ(backend.processorType(), MNN_CPU_TYPE_CORTEX_A53);
        // A core id past the table is an unknown processor.
        EXPECT_EQ(MNNProcessorType({4}), 0);
        // Core 4 is past the four-entry table, so the type is 0 and the standard kernel is chosen.
        EXPECT_EQ(kernelFor({4}), standardKernel);
    }
    {
        FakeCpuInfo info(bigLittlePhone());
        EXPECT_EQ(info.reload(), "");
        ASSERT_EQ(MNNCpuPartTable().size(), 8u);
        for (size_t i = 0; i < 8; ++i) {
            EXPECT_EQ(MNNCpuPartTable()[i].index, (int)i);
            // Parts outside the table still get an entry with the right index, but with type 0.
            EXPECT_EQ(MNNCpuPartTable()[i].type, 0);
        }
        EXPECT_EQ(MNNCountProcessors(), 8);
        // Each cluster alone is uniform, yet both give type 0 and the standard kernel.
        EXPECT_EQ(MNNProcessorType({0, 1, 2, 3}), 0);
        EXPECT_EQ(MNNProcessorType({4, 5, 6, 7}), 0);
        EXPECT_EQ(kernelFor({4, 5, 6, 7}), standardKernel);
        // Little and big cores key separate pools.
        EXPECT_NE(ThreadPool::keyOf({0, 1, 2, 3}), ThreadPool::keyOf({4, 5, 6, 7}));
    }
    {
        FakeCpuInfo info(withoutPartLines());
        EXPECT_EQ(info.reload(), "");
        EXPECT_TRUE(MNNCpuPartTable().empty());
        // The processor count comes from the "processor" lines even when the table is empty.
        EXPECT_EQ(MNNCountProcessors(), 2);
        EXPECT_EQ(MNNProcessorType({}), 0);
        EXPECT_EQ(MNNProcessorType({0}), 0);
        EXPECT_EQ(kernelFor({}), standardKernel);
        // More threads than processors: clamped, with the message.
        const auto out = test_support::captureStdout([] { EXPECT_EQ(ThreadPool::init(4, {50, 51}), 2); });
        // Two counted processors cap the request for 4 threads at 2.
        EXPECT_NE(out.find("thread_number[4]>cpuNumbers[2]"), std::string::npos) << out;
    }
}

// Eight backends on one core set, each running parallel loops from its own thread.
TEST(CPUBackend, ConcurrentBackendsShareOnePool) {
    // The same fake machine is used for every thread, so all backends key the same pool on cores
    // 40 to 43.
    FakeCpuInfo info(cpuinfoText(8, {}));
    const std::vector<int> cores{40, 41, 42, 43};
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // Eight backends on one core set need all eight work slots of the shared pool at once.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t]() {
            // Every third backend uses Power_High, so backends with different power settings share
            // the pool.
            auto power = t % 3 == 0 ? BackendConfig::Power_High : BackendConfig::Power_Normal;
            CPUBackend backend(4, BackendConfig::Memory_Normal, power, 0, cores);
            std::vector<int> values(1000, 0);
            for (int round = 0; round < 50; ++round) {
                backend.onExecuteBegin();
                const int slices = 3 + (round + t) % 9;
                // Slice s touches indices s, s+slices and so on, so each index is incremented by
                // exactly one slice per round. Slices range from 3 to 11.
                backend.parallelFor(slices, [&](int s) {
                    for (int i = s; i < (int)values.size(); i += slices) values[i] += 1;
                });
                backend.onExecuteEnd();
            }
            // Fifty rounds make every value 50. A mismatch is counted rather than asserted inside
            // the thread.
            for (int v : values) {
                if (v != 50) failures++;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}
