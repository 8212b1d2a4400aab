#pragma once
// What the time-domain Maxwell benchmarks share: the median of timed runs after a warm-up and the
// machine's load average.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace tdbench {

inline double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/// The median seconds of `reps` runs of f after one untimed run.
inline double median(int reps, std::function<void()> const& f) {
    f();
    std::vector<double> t;
    for (int r = 0; r < reps; ++r) {
        double const t0 = now();
        f();
        t.push_back(now() - t0);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

/// The one-minute load average as a JSON number ("null" when unknown).
inline std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a;
    in >> a;
    return a.empty() ? "null" : a;
}

} // namespace tdbench
