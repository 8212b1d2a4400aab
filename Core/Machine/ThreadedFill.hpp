#pragma once
// Vectors set up on the threads: a large fresh vector's pages are mapped by whichever thread first writes
// them, so zeroing it in blocks on every thread shares those first touches out instead of leaving them to
// the one thread that would fill it alone.
#include "Core/Machine/Threads.hpp"
#include "Fem/linalg/vector.hpp"

#include <algorithm>
#include <cstdint>

namespace ostrel::Threads {

/// x sized n and zeroed in blocks on the threads (the same vector on any number of them).
inline void zeroOnThreads(fem::Vector& x, int n) {
    x.SetSize(n);
    double* const v = x.GetData();
    for_each_block(
        n, [] { return 0; },
        [&](int&, std::int64_t begin, std::int64_t end) { std::fill(v + begin, v + end, 0.0); });
}

} // namespace ostrel::Threads
