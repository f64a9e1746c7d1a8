// The CPU backend: creator registry of CPU executions, memory, worker pool slot.
#ifndef MNN_CPU_CPUBACKEND_HPP
#define MNN_CPU_CPUBACKEND_HPP

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "MNN_generated.h"
#include "core/Backend.hpp"
#include "core/BufferAllocator.hpp"
#include "core/Execution.hpp"

namespace MNN {

class CPUBackend : public Backend {
public:
    // Creates the execution of one op type; return null (with a message) for parameters the
    // execution cannot handle.
    class Creator {
    public:
        virtual ~Creator() = default;
        virtual Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                    const MNN::Op* op, Backend* backend) const = 0;
    };
    // Registers the creator of an op type (the registry owns it); false when one exists.
    static bool addCreator(OpType type, Creator* creator);
    static const Creator* getCreator(OpType type);

    CPUBackend(int numThread = 1, BackendConfig::MemoryMode memory = BackendConfig::Memory_Normal,
               BackendConfig::PowerMode power = BackendConfig::Power_Normal, size_t flags = 0,
               std::vector<int> cpuIds = {});
    virtual ~CPUBackend();

    virtual Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                const MNN::Op* op) override;
    virtual bool onCheckSupport(const MNN::Op* op) const override;
    virtual void onExecuteBegin() const override;
    virtual void onExecuteEnd() const override;
    virtual bool onAcquireBuffer(const Tensor* tensor, StorageType storageType) override;
    virtual bool onReleaseBuffer(const Tensor* tensor, StorageType storageType) override;
    virtual bool onClearBuffer() override;
    virtual void onCopyBuffer(const Tensor* srcTensor, const Tensor* dstTensor) const override;

    // Threads the kernels may split work into (1 when the backend has no worker slot).
    int threadNumber() const { return mTaskIndex >= 0 ? mThreadNumber : 1; }
    // Worker slot of the pool, -1 when none.
    int taskIndex() const { return mTaskIndex; }
    const std::vector<int>& cpuIds() const { return mCpuIds; }
    int processorType() const { return mProcessorType; }
    bool checkNaN() const { return mCheckNaN; }
    BackendConfig::MemoryMode memoryMode() const { return mMemory; }
    BackendConfig::PowerMode powerMode() const { return mPower; }
    // Rough float operations per millisecond for the thread number.
    float flops() const { return mFlops; }

    // Runs task(0) .. task(count - 1): through the worker pool during a run of this backend (or
    // in high power mode), otherwise in order on the calling thread. Returns when all are done.
    void parallelFor(int count, const std::function<void(int)>& task) const;

    // Raw workspace of the backend's dynamic pool (same rules as DYNAMIC tensors).
    void* allocDynamic(size_t size);
    void freeDynamic(void* pointer);
    // Plans a resize-time scratch block of `floats` floats, usable during the run (none for 0).
    ErrorCode planScratch(size_t floats, float*& block);

private:
    int mThreadNumber = 1;
    int mTaskIndex = -1;
    int mProcessorType = 0;
    bool mCheckNaN = false;
    float mFlops = 0.0f;
    std::vector<int> mCpuIds;
    BackendConfig::MemoryMode mMemory;
    BackendConfig::PowerMode mPower;
    mutable bool mInRun = false;
    std::unique_ptr<BufferAllocator> mStaticAllocator;
    std::unique_ptr<BufferAllocator> mDynamicAllocator;
};

template <class T>
class CPUCreatorRegister {
public:
    CPUCreatorRegister(OpType type) { CPUBackend::addCreator(type, new T); }
};

// REGISTER_CPU_OP_CREATOR(CreatorClass, OpType_X), at the foot of the op's .cpp file.
#define REGISTER_CPU_OP_CREATOR(name, opType) static CPUCreatorRegister<name> _CPUCreator_##name##_##opType(opType)

} // namespace MNN

// Parallel loop inside an Execution member function of a CPU execution:
//   MNN_CONCURRENCY_BEGIN(tId, threads) { ... slice tId ... } MNN_CONCURRENCY_END();
#define MNN_CONCURRENCY_BEGIN(__iter__, __num__)                                                 \
    {                                                                                            \
        const MNN::CPUBackend* __mnnCpuBackend = static_cast<const MNN::CPUBackend*>(backend()); \
        __mnnCpuBackend->parallelFor((int)(__num__), [&](int __iter__) {
#define MNN_CONCURRENCY_END() \
    });                       \
    }

#endif
