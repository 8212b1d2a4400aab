#pragma once
// Which BoomerAMG cycles our own cycles reproduce: the in-process threaded one
// (Numerics/Hypre/AmgThreadedCycle.hpp) and the one of the solves on ranks
// (Numerics/Hypre/HypreRanksJobs.cpp). Header-only: the worker program links HYPRE and MPI alone.
#include <HYPRE.h>
#include <_hypre_parcsr_ls.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace ostrel::Numerics::amgshape {

// HYPRE's codes for the smoother and the coarsest solve of that cycle.
constexpr int kL1Jacobi = 18;
constexpr int kGaussianElimination = 9;

/// Whether the set-up (or configured) BoomerAMG runs one V(1,1)-cycle from the given guess, no
/// tolerance, on plain Galerkin levels with one sweep of l1-scaled Jacobi in natural order down and up,
/// and on the coarsest level Gaussian elimination or sweeps of l1-Jacobi.
inline bool isL1JacobiVCycle(hypre_ParAMGData* data) {
    if (!data) return false;
    const HYPRE_Int* sweeps = hypre_ParAMGDataNumGridSweeps(data);
    const HYPRE_Int* relax = hypre_ParAMGDataGridRelaxType(data);
    return sweeps && relax && hypre_ParAMGDataMaxIter(data) == 1 && hypre_ParAMGDataTol(data) == 0.0 &&
           hypre_ParAMGDataCycleType(data) == 1 && !hypre_ParAMGDataFCycle(data) &&
           !hypre_ParAMGDataBlockMode(data) && hypre_ParAMGDataSmoothNumLevels(data) <= 0 &&
           hypre_ParAMGDataRelaxOrder(data) == 0 && hypre_ParAMGDataRestriction(data) == 0 &&
           hypre_ParAMGDataAdditive(data) < 0 && hypre_ParAMGDataMultAdditive(data) < 0 &&
           hypre_ParAMGDataSimple(data) < 0 && relax[1] == kL1Jacobi && relax[2] == kL1Jacobi &&
           sweeps[1] == 1 && sweeps[2] == 1 &&
           ((relax[3] == kGaussianElimination && sweeps[3] == 1) ||
            (relax[3] == kL1Jacobi && sweeps[3] >= 1));
}

/// Factors the dense n x n matrix `lu` (row-major) in place with partial pivoting, as the cycles solve
/// the coarsest level; false (a singular matrix, a pivot below 1e-14 of its largest entry) leaves the
/// cycle to HYPRE.
inline bool denseLuFactor(std::vector<double>& lu, std::vector<int>& pivots, int n) {
    const auto at = [n](int i, int j) {
        return static_cast<std::size_t>(i) * static_cast<std::size_t>(n) + static_cast<std::size_t>(j);
    };
    pivots.assign(static_cast<std::size_t>(n), 0);
    double scale = 0.0;
    for (double v : lu)
        scale = std::max(scale, std::abs(v));
    for (int c = 0; c < n; ++c) {
        int pivot = c;
        for (int i = c + 1; i < n; ++i)
            if (std::abs(lu[at(i, c)]) > std::abs(lu[at(pivot, c)])) pivot = i;
        pivots[static_cast<std::size_t>(c)] = pivot;
        if (!(std::abs(lu[at(pivot, c)]) > 1e-14 * scale)) return false;
        if (pivot != c)
            for (int j = 0; j < n; ++j)
                std::swap(lu[at(c, j)], lu[at(pivot, j)]);
        const double d = lu[at(c, c)];
        for (int i = c + 1; i < n; ++i) {
            double& lic = lu[at(i, c)];
            lic /= d;
            if (lic != 0.0)
                for (int j = c + 1; j < n; ++j)
                    lu[at(i, j)] -= lic * lu[at(c, j)];
        }
    }
    return true;
}

/// y = the solution of (the factored matrix) y = f; y may be f.
inline void denseLuSolve(const std::vector<double>& lu, const std::vector<int>& pivots, int n,
                         const double* f, double* y) {
    const auto at = [n](int i, int j) {
        return static_cast<std::size_t>(i) * static_cast<std::size_t>(n) + static_cast<std::size_t>(j);
    };
    if (y != f) std::copy(f, f + n, y);
    for (int c = 0; c < n; ++c) {
        std::swap(y[c], y[pivots[static_cast<std::size_t>(c)]]);
        for (int i = c + 1; i < n; ++i)
            y[i] -= lu[at(i, c)] * y[c];
    }
    for (int i = n - 1; i >= 0; --i) {
        double s = y[i];
        for (int j = i + 1; j < n; ++j)
            s -= lu[at(i, j)] * y[j];
        y[i] = s / lu[at(i, i)];
    }
}

} // namespace ostrel::Numerics::amgshape
