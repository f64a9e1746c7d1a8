// Execution: one operator's computation on a backend.
#ifndef MNN_CORE_EXECUTION_HPP
#define MNN_CORE_EXECUTION_HPP

#include <memory>
#include <vector>

#include <MNN/ErrorCode.hpp>
#include <MNN/Tensor.hpp>

namespace MNN {
class Backend;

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

    // A PReLU after an op may be applied by that op to its own output on runs without callbacks
    // (Session). The PReLU's side: its slopes (one, or one per channel); null for other ops.
    virtual const std::vector<float>* negativeSlopes() const { return nullptr; }
    // The producer's side, after each resize: takes the slopes; false when it cannot apply them.
    virtual bool onFuseSlopes(const std::vector<float>& /*slopes*/) { return false; }
    // onExecute with the taken slopes applied, written to `outputs` (the PReLU's outputs, of the
    // same shape and layout as the op's own).
    virtual ErrorCode onExecuteWithSlopes(const std::vector<Tensor*>& /*inputs*/,
                                          const std::vector<Tensor*>& /*outputs*/) {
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
