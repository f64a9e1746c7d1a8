// Small arithmetic helpers shared by the core and the kernels.
#ifndef MNN_CORE_MACRO_H
#define MNN_CORE_MACRO_H

#include <MNN/MNNDefine.h>

#define ALIMIN(x, y) ((x) < (y) ? (x) : (y))
#define ALIMAX(x, y) ((x) > (y) ? (x) : (y))

#define UP_DIV(x, y) (((x) + (y) - (1)) / (y))
#define ROUND_UP(x, y) (((x) + (y) - (1)) / (y) * (y))
#define ALIGN_UP4(x) ROUND_UP((x), 4)
#define ALIGN_UP8(x) ROUND_UP((x), 8)

#define MNN_MEMORY_ALIGN_DEFAULT 64

#endif
