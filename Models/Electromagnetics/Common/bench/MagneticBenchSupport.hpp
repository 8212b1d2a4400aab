#pragma once
// What the electromagnetic models' benchmarks share: wall-clock timing of a stage, one JSON line per stage,
// the machine load, and a block preconditioner that keeps the matrix it was built for under a Krylov
// solver.
#include "Fem/linalg/solvers.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>

namespace ostrel::bench {

inline double seconds(std::function<void()> const& f) {
    auto const a = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

/// The 1-minute load average of the machine (-1 where /proc/loadavg cannot be read).
inline double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double value = -1.0;
    in >> value;
    return value;
}

/// {"bench": bench, "who": who, "stage": name, "<unknownsKey>": unknowns, "seconds": s, "iterations": i}
inline void printStage(char const* bench, char const* unknownsKey, char const* who, char const* name,
                       int unknowns, double s, int iterations = -1) {
    std::printf("{\"bench\": \"%s\", \"who\": \"%s\", \"stage\": \"%s\", \"%s\": %d, \"seconds\": %.4f, "
                "\"iterations\": %d}\n",
                bench, who, name, unknownsKey, unknowns, s, iterations);
}

/// A preconditioner under a Krylov solver that would otherwise hand it the Krylov operator: it applies
/// the inner solver, built for its own matrix, and ignores SetOperator.
class FixedPreconditioner : public fem::Solver {
public:
    explicit FixedPreconditioner(fem::Solver& inner)
        : fem::Solver(inner.Height(), inner.Width()), inner(inner) {}
    void Mult(fem::Vector const& x, fem::Vector& y) const override { inner.Mult(x, y); }
    void SetOperator(fem::Operator const&) override {}

private:
    fem::Solver& inner; // not owned
};

} // namespace ostrel::bench
