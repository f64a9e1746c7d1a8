// Execution: one operator's computation on a backend.
#ifndef MNN_CORE_EXECUTION_HPP
#define MNN_CORE_EXECUTION_HPP

#include <memory>
#include <vector>

#include <MNN/ErrorCode.hpp>
#include <MNN/Tensor.hpp>

namespace MNN {
class Backend;
namespace compute {
struct Epilogue;
} // namespace compute

class Execution {
public:
    Execution() = delete;
    Execution(const Execution&) = delete;
    Execution& operator=(const Execution&) = delete;

    // Sets the name to "NULL".
    Execution(Backend* backend);
    virtual ~Execution() = default;

    // Called after the output shapes are known (and whenever they change): prepare and plan
    // workspace here. Outputs already have memory.
    virtual ErrorCode onResize(const std::vector<Tensor*>& /*inputs*/, const std::vector<Tensor*>& /*outputs*/) {
        return NO_ERROR;
    }
    // Computes the outputs.
    virtual ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) = 0;

    // Element-wise ops after an op (a chain ending in one tensor, read by nothing else) may be
    // applied by that op to its own output on runs without callbacks (Session). After each
    // resize: takes their program over the op's output channels, the chain's last tensor (the
    // op's shape, NC4HW4 or another layout) and the tensors the program reads (post.tensors in
    // order, computed before the op runs); false when it cannot apply them.
    virtual bool onFuseEpilogue(const compute::Epilogue& /*post*/, const Tensor* /*end*/,
                                const std::vector<const Tensor*>& /*tensors*/) {
        return false;
    }
    // onExecute with the taken program applied, written to `outputs` (the chain's last outputs).
    virtual ErrorCode onExecuteFused(const std::vector<Tensor*>& /*inputs*/, const std::vector<Tensor*>& /*outputs*/) {
        return NOT_SUPPORT;
    }

    // Copies the name (at most 255 characters are kept).
    virtual void setName(const char* name);
    // The name as a zero-terminated text.
    virtual const char* name() const;

    bool valid() const { return mValid; }
    Backend* backend() const { return mBackEnd; }

protected:
    bool mValid = true;

private:
    Backend* mBackEnd;
    char mName[256];
};

} // namespace MNN

#endif
