// CPU backend: creator registry, planned memory, worker pool slot per backend.
#include "cpu/CPUBackend.hpp"

#include <algorithm>
#include <cstring>
#include <map>

#include "core/Macro.h"
#include "core/TensorUtils.hpp"
#include "cpu/CPURuntime.hpp"
#include "cpu/CPUTensorHelpers.hpp"
#include "cpu/ThreadPool.hpp"

namespace MNN {

// The map is created on first use and never deleted, so registration and lookup do not depend on
// the order of static initialization or teardown.
static std::map<OpType, CPUBackend::Creator*>& creatorMap() {
    static std::map<OpType, CPUBackend::Creator*>* gCreators = new std::map<OpType, CPUBackend::Creator*>;
    return *gCreators;
}

// Ownership of creator passes to the registry: on a duplicate type it is deleted here, so the
// caller must not use it afterwards.
bool CPUBackend::addCreator(OpType type, Creator* creator) {
    auto& map = creatorMap();
    if (map.find(type) != map.end()) {
        // A second copy of the engine in the process registers again: keep the first.
        delete creator;
        return false;
    }
    map.insert(std::make_pair(type, creator));
    return true;
}

const CPUBackend::Creator* CPUBackend::getCreator(OpType type) {
    auto& map = creatorMap();
    auto iter = map.find(type);
    return iter == map.end() ? nullptr : iter->second;
}

CPUBackend::CPUBackend(int numThread, BackendConfig::MemoryMode memory, BackendConfig::PowerMode power, size_t flags,
                       std::vector<int> cpuIds)
    : Backend(MNN_FORWARD_CPU), mCpuIds(std::move(cpuIds)), mMemory(memory), mPower(power) {
    // The thread count is clamped to 1..32. ThreadPool::init below may lower it further.
    mThreadNumber = std::max(1, std::min(numThread, 32));
    // NaN checking is on only when flags is exactly 1.
    mCheckNaN = flags == 1;
    mStaticAllocator.reset(new BufferAllocator(MNN_MEMORY_ALIGN_DEFAULT));
    mDynamicAllocator.reset(new BufferAllocator(MNN_MEMORY_ALIGN_DEFAULT));
    mThreadNumber = ThreadPool::init(mThreadNumber, mCpuIds);
    // A task index of -1 means parallelFor runs every task serially on the calling thread. A
    // failed acquire, which also returns a negative index, has the same effect.
    if (mThreadNumber < 2) {
        mTaskIndex = -1;
    } else {
        mTaskIndex = ThreadPool::acquireWorkIndex(mCpuIds);
        // With Power_High the pool stays active for the whole life of the backend. Otherwise it is
        // raised only between onExecuteBegin and onExecuteEnd.
        if (mTaskIndex >= 0 && mPower == BackendConfig::Power_High) {
            ThreadPool::active(mCpuIds);
        }
    }
    mProcessorType = MNNProcessorType(mCpuIds);
    // About 2 GFLOPS per thread.
    mFlops = 2000.0f * (float)mThreadNumber;
}

// The destructor undoes the constructor's pool calls under the same conditions, before the
// allocators are dropped.
CPUBackend::~CPUBackend() {
    if (mTaskIndex >= 0) {
        if (mPower == BackendConfig::Power_High) {
            ThreadPool::deactive(mCpuIds);
        }
        ThreadPool::releaseWorkIndex(mTaskIndex, mCpuIds);
    }
    mDynamicAllocator.reset();
    mStaticAllocator.reset();
}

void CPUBackend::onExecuteBegin() const {
    if (mTaskIndex >= 0 && mPower != BackendConfig::Power_High) {
        ThreadPool::active(mCpuIds);
    }
    mInRun = true;
}

void CPUBackend::onExecuteEnd() const {
    mInRun = false;
    if (mTaskIndex >= 0 && mPower != BackendConfig::Power_High) {
        ThreadPool::deactive(mCpuIds);
    }
}

void CPUBackend::parallelFor(int count, const std::function<void(int)>& task) const {
    if (count <= 0) return;
    // The pool is used only when this backend holds a work slot and the pool is awake: either a
    // run is in progress or the power mode keeps it active. A single task always runs inline.
    const bool poolUsable = mTaskIndex >= 0 && (mInRun || mPower == BackendConfig::Power_High);
    if (!poolUsable || count < 2) {
        for (int i = 0; i < count; ++i) task(i);
        return;
    }
    ThreadPool::enqueue(std::make_pair(task, count), mTaskIndex, mCpuIds);
}

bool CPUBackend::onCheckSupport(const MNN::Op* op) const {
    if (getCreator(op->type()) != nullptr) return true;
    MNN_PRINT("[%s:%d]: Don't support type %d, %s\n", __FILE__, __LINE__, (int)op->type(),
              op->name() != nullptr ? op->name()->c_str() : "");
    return false;
}

Execution* CPUBackend::onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                const MNN::Op* op) {
    const auto type = op->type();
    const char* name = op->name() != nullptr ? op->name()->c_str() : "";
    auto creator = getCreator(type);
    if (creator == nullptr) {
        MNN_PRINT("[%s:%d]: Don't support type %d, %s\n", __FILE__, __LINE__, (int)type, name);
        return nullptr;
    }
    auto execution = creator->onCreate(inputs, outputs, op, this);
    if (execution == nullptr) {
        MNN_PRINT("The Creator Don't support type %d, %s\n", (int)type, name);
        return nullptr;
    }
    return execution;
}

bool CPUBackend::onAcquireBuffer(const Tensor* tensor, StorageType storageType) {
    auto& buffer = const_cast<Tensor*>(tensor)->buffer();
    // The size covers the padded channels of NC4HW4 and is at least 4 bytes.
    const size_t size = TensorUtils::getRawSize(tensor);
    void* p = nullptr;
    if (storageType == STATIC) {
        p = mStaticAllocator->alloc(size);
    } else {
        p = mDynamicAllocator->alloc(size);
    }
    if (p == nullptr) {
        MNN_ERROR("Alloc buffer error for cpu backend\n");
        return false;
    }
    buffer.host = (uint8_t*)p;
    buffer.device = 0;
    // Recording the backend ties the tensor's memory to this backend's allocator.
    auto des = TensorUtils::getDescribe(tensor);
    if (des != nullptr) {
        des->backend = this;
    }
    return true;
}

bool CPUBackend::onReleaseBuffer(const Tensor* tensor, StorageType storageType) {
    auto host = tensor->buffer().host;
    if (host == nullptr) return false;
    if (storageType == STATIC) {
        return mStaticAllocator->free(host);
    }
    // DYNAMIC_SEPERATE memory is never handed out again before the next clear.
    if (storageType == DYNAMIC_SEPERATE) {
        return true;
    }
    return mDynamicAllocator->free(host);
}

bool CPUBackend::onClearBuffer() {
    // Kept for the next plan: a session resized every frame (a detector pyramid) would otherwise
    // fault in fresh pages on every run.
    mDynamicAllocator->recycle();
    return true;
}

void CPUBackend::onCopyBuffer(const Tensor* srcTensor, const Tensor* dstTensor) const {
    // The fast path needs host memory on both sides and a 4-byte packing conversion. Every other
    // case goes through convertLayout.
    PackedConversion plan;
    if (srcTensor->buffer().host != nullptr && dstTensor->buffer().host != nullptr &&
        TensorUtils::planPackedConversion(srcTensor, dstTensor, &plan)) {
        // An input fed between runs: the workers sleep then, so raise the pool for a copy worth
        // several threads. The input then also arrives in the caches of the threads that read it.
        const bool raise = mTaskIndex >= 0 && !mInRun && mPower != BackendConfig::Power_High &&
                           plan.blocks() * plan.area * 4 >= 2 * kernels::kConversionGrain;
        if (raise) {
            ThreadPool::active(mCpuIds);
            // While mInRun is set, parallelFor treats the pool as usable for this copy. It is
            // cleared again before the pool is lowered.
            mInRun = true;
        }
        kernels::runPackedConversion(this, plan, srcTensor->host<uint32_t>(), dstTensor->host<uint32_t>());
        if (raise) {
            mInRun = false;
            ThreadPool::deactive(mCpuIds);
        }
        return;
    }
    if (!TensorUtils::convertLayout(srcTensor, const_cast<Tensor*>(dstTensor))) {
        MNN_ERROR("Can't copy tensor: shapes or types differ\n");
    }
}

void* CPUBackend::allocDynamic(size_t size) {
    return mDynamicAllocator->alloc(size);
}

void CPUBackend::freeDynamic(void* pointer) {
    mDynamicAllocator->free(pointer);
}

// The block is allocated and then freed at once in the dynamic allocator, and block keeps the
// address. A request for zero floats gives null and NO_ERROR; a failed allocation gives
// OUT_OF_MEMORY.
ErrorCode CPUBackend::planScratch(size_t floats, float*& block) {
    block = nullptr;
    if (floats == 0) return NO_ERROR;
    block = static_cast<float*>(allocDynamic(floats * sizeof(float)));
    if (block == nullptr) return OUT_OF_MEMORY;
    freeDynamic(block);
    return NO_ERROR;
}

namespace {
class CPUBackendCreator : public BackendCreator {
public:
    Backend* onCreate(const Backend::Info& info) const override {
        auto memory = BackendConfig::Memory_Normal;
        auto power = BackendConfig::Power_Normal;
        size_t flags = 0;
        // Without user configuration the backend uses normal memory and power and flags 0.
        if (info.user != nullptr) {
            memory = info.user->memory;
            power = info.user->power;
            flags = info.user->flags;
        }
        return new CPUBackend(info.numThread, memory, power, flags, info.cpuIds);
    }
};

struct CPUBackendRegister {
    CPUBackendRegister() {
        static CPUBackendCreator gCreator;
        MNNInsertExtraBackendCreator(MNN_FORWARD_CPU, &gCreator);
    }
};
// Constructing this global at load time registers the CPU backend creator.
CPUBackendRegister gCPUBackendRegister;
} // namespace

} // namespace MNN
