// Random inputs shared by the float kernel tests.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace computetest {

// n values drawn uniformly from [-1, 1).
inline std::vector<float> randomVector(size_t n, std::mt19937& rng) {
    std::uniform_real_distribution<float> d(-1.f, 1.f);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

} // namespace computetest
