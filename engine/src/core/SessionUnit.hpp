// Session::Unit: one scheduled op with its tensors and execution (shared by scheduling and running).
#ifndef MNN_CORE_SESSIONUNIT_HPP
#define MNN_CORE_SESSIONUNIT_HPP

#include <memory>
#include <string>
#include <vector>

#include "core/Session.hpp"

namespace MNN {

// What run callbacks see of a unit.
class UnitInfo : public OperatorInfo {
public:
    UnitInfo(const std::string& name, const std::string& type);
};

struct Session::Unit {
    const Op* op = nullptr;
    std::vector<Tensor*> inputs;
    std::vector<Tensor*> outputs;
    std::shared_ptr<Execution> execution;
    bool executeAtResize = false;
    // Runs without callbacks let this unit apply the element-wise ops of this many units after it
    // and skip them.
    size_t fused = 0;
    // A channel pad on packed data, run with these inputs (the packed source, the Pad's pads and
    // value) instead of this unit (a layout conversion to plain NCHW), the Pad after it and the
    // conversion back when `fused` is 2.
    std::shared_ptr<Execution> packedPad;
    std::vector<Tensor*> packedPadInputs;
    std::unique_ptr<UnitInfo> info;
};

} // namespace MNN

#endif
