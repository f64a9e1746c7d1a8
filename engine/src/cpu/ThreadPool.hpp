// Worker pools keyed by CPU core set, shared by every CPU backend of the process.
#ifndef MNN_CPU_THREADPOOL_HPP
#define MNN_CPU_THREADPOOL_HPP

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace MNN {

class ThreadPool {
public:
    typedef std::pair<std::function<void(int)>, int> TASK;

    static constexpr int MNN_THREAD_POOL_MAX_TASKS = 8;

    // Makes sure a pool exists for the core set and returns the thread number to use.
    static int init(int number, std::vector<int> cpuIds);
    // Claims a free work slot of the core set's pool: 0..7, or -1.
    static int acquireWorkIndex(std::vector<int> cpuIds);
    static void releaseWorkIndex(int index, std::vector<int> cpuIds);
    // Raise / lower the pool's active count (workers spin only while it is above 0).
    static void active(std::vector<int> cpuIds);
    static void deactive(std::vector<int> cpuIds);
    // Runs every slice of the task and returns when all are done; on the calling thread when
    // index < 0, the task has fewer than 2 slices, or the pool is idle. Otherwise the caller runs
    // the last slice (stride group) and every one no worker has started when it is done with it.
    static void enqueue(TASK&& task, int index, std::vector<int> cpuIds);
    // Deletes every pool.
    static void destroy();

    // The registry key of a core list: bit c set for every core c in 0..63.
    static uint64_t keyOf(const std::vector<int>& cpuIds);
    // Number of pools in the registry and the thread number of a core set's pool (0 when none).
    static size_t poolCount();
    static int poolThreadNumber(const std::vector<int>& cpuIds);

    ThreadPool(int number, const std::vector<int>& cpuIds);
    ~ThreadPool();

    void enqueueInternal(TASK&& task, int index);

    int number() const { return mNumberThread; }

private:
    static ThreadPool* find(const std::vector<int>& cpuIds);
    void workerLoop(int w);
    bool hasWork(int w) const;

    int mNumberThread = 0;
    std::vector<int> mCpuIds;
    std::vector<std::thread> mWorkers;
    // Per slot: the task, its slice count, one flag per worker.
    std::vector<std::pair<TASK, std::vector<std::atomic<bool>*>>> mTasks;
    uint8_t mTaskAvailable = 0xFF;
    std::atomic<int> mTaskPending[MNN_THREAD_POOL_MAX_TASKS];
    // Per slot: the caller's typical wait for the workers' slices (a moving average).
    std::chrono::steady_clock::duration mCallerWait[MNN_THREAD_POOL_MAX_TASKS] = {};
    std::atomic<bool> mStop{false};
    std::atomic<int> mActiveCount{0};
    // Per worker: asleep while the pool is active; and a count of activations that wakes them.
    std::unique_ptr<std::atomic<bool>[]> mSleeping;
    std::atomic<unsigned> mGeneration{0};

    std::mutex mQueueMutex;
    std::condition_variable mCondition;
    std::mutex mCompleteMutex;
    std::condition_variable mCompleteCondition;
};
} // namespace MNN

#endif
