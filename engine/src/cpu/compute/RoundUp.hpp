#pragma once
// Integer round-up helpers shared by the core, the CPU executions and the kernels.
#include <type_traits>

namespace MNN {

// a / b rounded up, for a >= 0 and b > 0; computed in the common type of a and b.
template <typename A, typename B>
constexpr std::common_type_t<A, B> divUp(A a, B b) {
    return (a + b - 1) / b;
}

// a rounded up to a multiple of b, for a >= 0 and b > 0.
template <typename A, typename B>
constexpr std::common_type_t<A, B> roundUp(A a, B b) {
    return (a + b - 1) / b * b;
}

} // namespace MNN
