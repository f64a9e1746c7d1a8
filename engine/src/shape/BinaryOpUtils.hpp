// Facts of BinaryOp shared by its shape rule and its execution.
#pragma once

#include "MNN_generated.h"

namespace MNN {
namespace binaryop {

// Comparisons give int32 0/1 whatever the input type.
inline bool isCompare(int op) {
    switch (op) {
        case BinaryOpOperation_GREATER:
        case BinaryOpOperation_GREATER_EQUAL:
        case BinaryOpOperation_LESS:
        case BinaryOpOperation_LESS_EQUAL:
        case BinaryOpOperation_EQUAL:
        case BinaryOpOperation_NOTEQUAL:
            return true;
        default:
            return false;
    }
}

} // namespace binaryop
} // namespace MNN
