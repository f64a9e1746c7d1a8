// Shape inference: one rule per op type, found through a registry.
#ifndef MNN_CORE_SIZECOMPUTER_HPP
#define MNN_CORE_SIZECOMPUTER_HPP

#include <map>
#include <vector>

#include <MNN/Tensor.hpp>

#include "MNN_generated.h"
#include "core/TensorUtils.hpp"

namespace MNN {

class SizeComputer {
public:
    virtual ~SizeComputer() = default;

    // Sets every output's dimensions, element type and layout format from the inputs and the op.
    // Inputs listed as content inputs (registration) already hold their values. Return false
    // when the inputs do not fit the op.
    virtual bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                               const std::vector<Tensor*>& outputs) const = 0;

    // Runs the registered rule (or the default rule) and checks the result: false when the rule
    // fails or an output gets a negative extent or more than MNN_MAX_TENSOR_DIM dimensions.
    // Default rule: every output copies input 0's dimensions, type and format.
    static bool computeOutputSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                                  const std::vector<Tensor*>& outputs);

    // Input indexes whose values (not only shapes) the op's shape rule reads.
    static std::vector<int> needInputContent(const MNN::Op* op);

    // Largest element count of one tensor; larger results fail the shape check.
    static int64_t kMaxElements;
};

class SizeComputerSuite {
public:
    static SizeComputerSuite* get();
    void insert(SizeComputer* t, OpType type, std::vector<int> contentInputs = {});
    SizeComputer* search(OpType type) const;
    std::vector<int> contentInputs(OpType type) const;

private:
    SizeComputerSuite() = default;
    std::map<int, SizeComputer*> mRegistry;
    std::map<int, std::vector<int>> mContentInputs;
};

template <class T>
class SizeComputerRegister {
public:
    SizeComputerRegister(OpType type, std::vector<int> contentInputs = {}) {
        SizeComputerSuite::get()->insert(new T, type, std::move(contentInputs));
    }
};

// REGISTER_SHAPE(ClassName, OpType_X): the class's rule computes OpType_X.
#define REGISTER_SHAPE(name, op) static SizeComputerRegister<name> _Shape_##name##_##op(op)
// Same, for rules that read the values of some inputs: REGISTER_SHAPE_INPUTS(C, OpType_Reshape, {1}).
#define REGISTER_SHAPE_INPUTS(name, op, ...) \
    static SizeComputerRegister<name> _Shape_##name##_##op(op, std::vector<int> __VA_ARGS__)

} // namespace MNN

#endif
