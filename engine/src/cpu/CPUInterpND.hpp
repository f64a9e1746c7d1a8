// Interp beyond four-dimensional nearest/bilinear/cubic: 3-D and 5-D nearest and linear, 3-D to 5-D
// area. Wraps the 4-D execution, which keeps every case it handles.
#ifndef MNN_CPU_CPUINTERPND_HPP
#define MNN_CPU_CPUINTERPND_HPP

#include "MNN_generated.h"
#include "core/Execution.hpp"

namespace MNN {

// Takes ownership of `base` (the 4-D execution); null when `base` or `param` is null.
Execution* wrapInterpND(Backend* backend, const Interp* param, Execution* base);

// Environment variable that turns on the dump of 3-D linear inputs to standard output.
constexpr const char* kInterpDumpEnv = "MNN_INTERP_DUMP";

} // namespace MNN

#endif
