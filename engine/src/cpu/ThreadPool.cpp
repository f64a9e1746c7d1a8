// Worker pools keyed by CPU core set; 8 work slots per pool, workers spin while the pool is active.
#include "cpu/ThreadPool.hpp"

#include <sched.h>

#include <bitset>
#include <chrono>
#include <cstring>
#include <map>
#include <system_error>

#include <MNN/MNNDefine.h>

#include "cpu/CPURuntime.hpp"

namespace MNN {

namespace {
// Waiting policy. A worker that finds no slice spins (pause) for kWorkerSpin, then keeps looking
// with a yield between passes until kWorkerIdle has passed since its last slice, then sleeps on
// the worker condition until a slice is flagged for it, the pool is activated again or stops; a
// worker woken without a slice only spins for kWorkerSpin before sleeping again. A worker whose
// slices lately came further apart than kWorkerIdle (a slow machine, long serial parts between
// the parallel ones) would sleep before the next one anyway: it spins only kWorkerBrief. The
// caller of a task runs the last slice itself and then every slice no worker has started; for the
// rest it spins for kCallerSpin, yields until kCallerYield, then sleeps on the completion
// condition (after kCallerBrief when its waits lately ran longer than kCallerYield). Back-to-back kernels thus start without a wake-up, while a machine with no spare
// core is not handed idle spinning threads for long, nor does a descheduled worker hold a task up.
using Clock = std::chrono::steady_clock;
constexpr auto kWorkerSpin = std::chrono::microseconds(50);
constexpr auto kWorkerIdle = std::chrono::microseconds(300);
constexpr auto kWorkerBrief = std::chrono::microseconds(10);
constexpr auto kCallerSpin = std::chrono::microseconds(50);
constexpr auto kCallerYield = std::chrono::microseconds(300);
constexpr auto kCallerBrief = std::chrono::microseconds(10);
constexpr int kPausesPerClockRead = 64;

inline void cpuRelax() {
#if defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#elif defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

struct Registry {
    std::mutex mutex;
    std::map<uint64_t, ThreadPool*> pools;
};
Registry* gRegistry = nullptr;

// Set up at load time; the map's nodes are freed at exit, the pools are left alone.
struct RegistryInit {
    RegistryInit() { gRegistry = new Registry; }
    ~RegistryInit() { gRegistry->pools.clear(); }
};
RegistryInit gRegistryInit;

Registry& registry() {
    if (gRegistry == nullptr) gRegistry = new Registry;
    return *gRegistry;
}
} // namespace

uint64_t ThreadPool::keyOf(const std::vector<int>& cpuIds) {
    std::bitset<1024> set;
    for (int c : cpuIds) {
        if (c >= 0 && c < 1024) set.set((size_t)c);
    }
    uint64_t key = 0;
    for (int i = 0; i < 64; ++i) {
        if (set.test((size_t)i)) key |= (uint64_t)1 << i;
    }
    return key;
}

ThreadPool* ThreadPool::find(const std::vector<int>& cpuIds) {
    auto& reg = registry();
    const uint64_t key = keyOf(cpuIds);
    // Pools are never removed while sessions run; lookups take the mutex only for the map walk.
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto iter = reg.pools.find(key);
    return iter == reg.pools.end() ? nullptr : iter->second;
}

size_t ThreadPool::poolCount() {
    auto& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    return reg.pools.size();
}

int ThreadPool::poolThreadNumber(const std::vector<int>& cpuIds) {
    auto pool = find(cpuIds);
    return pool == nullptr ? 0 : pool->number();
}

int ThreadPool::init(int number, std::vector<int> cpuIds) {
    if (number < 2) {
        return 1;
    }
    const int processors = MNNCountProcessors();
    if (processors < number) {
        MNN_PRINT("thread_number[%d]>cpuNumbers[%d]\n", number, processors);
        number = processors;
    }
    auto& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    const uint64_t key = keyOf(cpuIds);
    auto iter = reg.pools.find(key);
    if (iter == reg.pools.end()) {
        reg.pools[key] = new ThreadPool(number, cpuIds);
        return number;
    }
    return std::min(number, iter->second->number());
}

void ThreadPool::destroy() {
    auto& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    for (auto& p : reg.pools) {
        delete p.second;
    }
    reg.pools.clear();
}

ThreadPool::ThreadPool(int number, const std::vector<int>& cpuIds) : mNumberThread(number), mCpuIds(cpuIds) {
    mTaskAvailable = 0xFF;
    mTasks.resize(MNN_THREAD_POOL_MAX_TASKS);
    mSleeping.reset(new std::atomic<bool>[number]);
    for (int i = 0; i < number; ++i) mSleeping[i] = false;
    for (int t = 0; t < MNN_THREAD_POOL_MAX_TASKS; ++t) {
        mTaskPending[t] = 0;
        mTasks[t].second.resize(number);
        for (int i = 0; i < number; ++i) {
            mTasks[t].second[i] = new std::atomic<bool>(false);
        }
    }
    for (int w = 0; w < number; ++w) {
        try {
            mWorkers.emplace_back([this, w]() { workerLoop(w); });
        } catch (const std::system_error&) {
            // Stop the workers already started before reporting.
            {
                std::lock_guard<std::mutex> lock(mQueueMutex);
                mStop = true;
            }
            mCondition.notify_all();
            for (auto& worker : mWorkers) worker.join();
            for (auto& task : mTasks) {
                for (auto flag : task.second) delete flag;
            }
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "thread constructor failed");
        }
    }
}

bool ThreadPool::hasWork(int w) const {
    for (int t = 0; t < MNN_THREAD_POOL_MAX_TASKS; ++t) {
        if (mTasks[t].second[w]->load()) return true;
    }
    return false;
}

void ThreadPool::workerLoop(int w) {
    // The caller of a task runs its last slice group, so the last worker is never handed one: it
    // only waits for the stop instead of waking on every activation.
    if (w == mNumberThread - 1) {
        std::unique_lock<std::mutex> lock(mQueueMutex);
        mCondition.wait(lock, [this] { return mStop.load(); });
        return;
    }
    // Typical time from running out of slices to the next one (a moving average).
    Clock::duration typicalGap{0};
    while (!mStop.load()) {
        auto lastWork = Clock::now(); // last slice or wake-up
        auto idleSince = lastWork;    // last slice
        Clock::duration sleepAfter = kWorkerIdle;
        while (mActiveCount.load() > 0 && !mStop.load()) {
            bool ran = false;
            for (int t = 0; t < MNN_THREAD_POOL_MAX_TASKS; ++t) {
                // Its own slice first, then any slice of the task another worker has not started
                // (descheduled on a busy machine); whoever clears a flag runs that slice.
                auto& flags = mTasks[t].second;
                for (int k = 0; k < mNumberThread - 1; ++k) {
                    const int i = (w + k) % (mNumberThread - 1);
                    if (!flags[i]->load() || !flags[i]->exchange(false)) continue;
                    if (!ran) typicalGap = (3 * typicalGap + (Clock::now() - idleSince)) / 4;
                    mTasks[t].first.first(i);
                    ran = true;
                    if (mTaskPending[t].fetch_sub(1) == 1) {
                        std::lock_guard<std::mutex> lock(mCompleteMutex);
                        mCompleteCondition.notify_all();
                    }
                }
            }
            if (ran) {
                lastWork = idleSince = Clock::now();
                sleepAfter = typicalGap > kWorkerIdle ? kWorkerBrief : kWorkerIdle;
                continue;
            }
            const auto idle = Clock::now() - lastWork;
            if (idle < std::min<Clock::duration>(kWorkerSpin, sleepAfter)) {
                for (int i = 0; i < kPausesPerClockRead; ++i) cpuRelax();
            } else if (idle < sleepAfter) {
                sched_yield();
            } else {
                // Nothing for a while: sleep until a slice, a new activation or the stop.
                const unsigned generation = mGeneration.load();
                mSleeping[w].store(true);
                {
                    std::unique_lock<std::mutex> lock(mQueueMutex);
                    mCondition.wait(lock, [this, w, generation] {
                        return mStop.load() || hasWork(w) || mGeneration.load() != generation;
                    });
                }
                mSleeping[w].store(false);
                lastWork = Clock::now();
                sleepAfter = std::min<Clock::duration>(kWorkerSpin, sleepAfter);
            }
        }
        std::unique_lock<std::mutex> lock(mQueueMutex);
        mCondition.wait(lock, [this] { return mStop.load() || mActiveCount.load() > 0; });
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        mStop = true;
    }
    mCondition.notify_all();
    for (auto& worker : mWorkers) {
        worker.join();
    }
    for (auto& task : mTasks) {
        for (auto flag : task.second) {
            delete flag;
        }
    }
}

int ThreadPool::acquireWorkIndex(std::vector<int> cpuIds) {
    auto pool = find(cpuIds);
    if (pool == nullptr) return -1;
    std::lock_guard<std::mutex> lock(pool->mQueueMutex);
    for (int i = 0; i < MNN_THREAD_POOL_MAX_TASKS; ++i) {
        if (pool->mTaskAvailable & (1u << i)) {
            pool->mTaskAvailable &= (uint8_t) ~(1u << i);
            return i;
        }
    }
    return -1;
}

void ThreadPool::releaseWorkIndex(int index, std::vector<int> cpuIds) {
    if (index < 0 || index >= MNN_THREAD_POOL_MAX_TASKS) return;
    auto pool = find(cpuIds);
    if (pool == nullptr) return;
    std::lock_guard<std::mutex> lock(pool->mQueueMutex);
    pool->mTaskAvailable |= (uint8_t)(1u << index);
}

void ThreadPool::active(std::vector<int> cpuIds) {
    auto pool = find(cpuIds);
    if (pool == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(pool->mQueueMutex);
        pool->mActiveCount++;
        pool->mGeneration++;
    }
    pool->mCondition.notify_all();
}

void ThreadPool::deactive(std::vector<int> cpuIds) {
    auto pool = find(cpuIds);
    if (pool == nullptr) return;
    pool->mActiveCount--;
}

void ThreadPool::enqueue(TASK&& task, int index, std::vector<int> cpuIds) {
    if (index < 0 || task.second < 2) {
        for (int i = 0; i < task.second; ++i) {
            task.first(i);
        }
        return;
    }
    auto pool = find(cpuIds);
    if (pool == nullptr) {
        MNN_ERROR("Error for %s, %d\n", __FILE__, __LINE__);
        for (int i = 0; i < task.second; ++i) {
            task.first(i);
        }
        return;
    }
    pool->enqueueInternal(std::move(task), index);
}

void ThreadPool::enqueueInternal(TASK&& task, int index) {
    if (mActiveCount.load() == 0 || index < 0 || index >= MNN_THREAD_POOL_MAX_TASKS || task.second < 2) {
        for (int i = 0; i < task.second; ++i) {
            task.first(i);
        }
        return;
    }
    int workSize = task.second;
    if (workSize > mNumberThread) {
        const int threads = mNumberThread;
        const int count = task.second;
        auto inner = std::move(task.first);
        mTasks[index].first = std::make_pair(
            [inner, threads, count](int w) {
                for (int v = w; v < count; v += threads) {
                    inner(v);
                }
            },
            threads);
        workSize = threads;
    } else {
        mTasks[index].first = std::move(task);
    }
    // The last slice is the caller's own; the others are flagged for their workers.
    auto& flags = mTasks[index].second;
    auto& run = mTasks[index].first.first;
    const int own = workSize - 1;
    mTaskPending[index] = workSize;
    for (int i = 0; i < own; ++i) {
        flags[i]->store(true);
    }
    // Wake the pool only when a worker with a slice sleeps (a flag set before the look at its
    // sleeping mark, which it sets before it looks at its flags: one of the two sees the other).
    for (int i = 0; i < own; ++i) {
        if (mSleeping[i].load()) {
            std::lock_guard<std::mutex> lock(mQueueMutex);
            mCondition.notify_all();
            break;
        }
    }
    run(own);
    if (mTaskPending[index].fetch_sub(1) == 1) return;
    // Slices no worker has started yet run here, so a worker that is asleep or descheduled does
    // not hold the task up when the machine has no spare core.
    for (int i = own - 1; i >= 0; --i) {
        if (flags[i]->load() && flags[i]->exchange(false)) {
            run(i);
            if (mTaskPending[index].fetch_sub(1) == 1) return;
        }
    }
    // Most slices end within microseconds: look a while before sleeping on the condition, whose
    // wake-up would otherwise cost more than the slices themselves; unless the waits of this slot
    // lately ran longer than the look.
    const auto start = Clock::now();
    Clock::duration& typical = mCallerWait[index];
    const Clock::duration sleepAfter = typical > kCallerYield ? kCallerBrief : kCallerYield;
    const Clock::duration spinFor = std::min<Clock::duration>(kCallerSpin, sleepAfter);
    for (;;) {
        for (int i = 0; i < kPausesPerClockRead; ++i) {
            if (mTaskPending[index].load() == 0) {
                typical = (3 * typical + (Clock::now() - start)) / 4;
                return;
            }
            cpuRelax();
        }
        const auto waited = Clock::now() - start;
        if (waited >= sleepAfter) break;
        if (waited >= spinFor) sched_yield();
    }
    {
        std::unique_lock<std::mutex> lock(mCompleteMutex);
        mCompleteCondition.wait(lock, [this, index] { return mTaskPending[index].load() == 0; });
    }
    typical = (3 * typical + (Clock::now() - start)) / 4;
}

} // namespace MNN
