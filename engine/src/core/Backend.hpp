// Backend: creates executions and owns the memory of the tensors it computes.
#ifndef MNN_CORE_BACKEND_HPP
#define MNN_CORE_BACKEND_HPP

#include <functional>
#include <memory>
#include <vector>

#include <MNN/ErrorCode.hpp>
#include <MNN/MNNForwardType.h>
#include <MNN/Tensor.hpp>

namespace MNN {
struct Op;
class Execution;

class Backend {
public:
    // What a session hands to a backend creator.
    struct Info {
        MNNForwardType type = MNN_FORWARD_CPU;
        int numThread = 4;
        // CPU core ids (copied from ScheduleConfig::cpuIds).
        std::vector<int> cpuIds;
        // Backend configuration, null for the defaults.
        BackendConfig* user = nullptr;
    };

    enum StorageType {
        // Lives until the backend clears its static memory; never shared.
        STATIC,
        // Planned memory: after onReleaseBuffer it may be handed to a later tensor.
        DYNAMIC,
        // Like DYNAMIC, but never shares memory with another tensor.
        DYNAMIC_SEPERATE
    };

    Backend(MNNForwardType type) : mType(type) {}
    virtual ~Backend() = default;

    // Creates the execution of an op; null when the op is not supported.
    virtual Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                const MNN::Op* op) = 0;

    // Whether the backend can run the op type at all (checked when a session is created; prints
    // the reason when not).
    virtual bool onCheckSupport(const MNN::Op* /*op*/) const { return true; }

    virtual void onResizeBegin() {}
    virtual void onResizeEnd() {}

    // Called around every run of a session.
    virtual void onExecuteBegin() const = 0;
    virtual void onExecuteEnd() const = 0;

    // Gives the tensor memory for its current shape and layout (buffer().host is set).
    virtual bool onAcquireBuffer(const Tensor* tensor, StorageType storageType) = 0;
    // Returns the tensor's memory for reuse; the pointer stays set.
    virtual bool onReleaseBuffer(const Tensor* tensor, StorageType storageType) = 0;
    // Frees all dynamic memory.
    virtual bool onClearBuffer() = 0;

    // Copies values between two tensors of this backend (layouts converted).
    virtual void onCopyBuffer(const Tensor* srcTensor, const Tensor* dstTensor) const = 0;

    MNNForwardType type() const { return mType; }

private:
    const MNNForwardType mType;
};

// Creates backends of one forward type.
class BackendCreator {
public:
    virtual ~BackendCreator() = default;
    virtual Backend* onCreate(const Backend::Info& info) const = 0;
};

// Registry of backend creators by forward type.
const BackendCreator* MNNGetExtraBackendCreator(MNNForwardType type);
bool MNNInsertExtraBackendCreator(MNNForwardType type, const BackendCreator* creator);
} // namespace MNN

#endif
