// Small arithmetic helpers shared by the core and the kernels.
#ifndef MNN_CORE_MACRO_H
#define MNN_CORE_MACRO_H

#include <MNN/MNNDefine.h>

#include "compute/RoundUp.hpp" // divUp, roundUp

#define ALIMIN(x, y) ((x) < (y) ? (x) : (y))
#define ALIMAX(x, y) ((x) > (y) ? (x) : (y))

#define MNN_MEMORY_ALIGN_DEFAULT 64

#endif
