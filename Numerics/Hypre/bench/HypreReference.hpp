#pragma once
// The reference solve of the benchmarks: HYPRE's conjugate gradients preconditioned by one BoomerAMG
// V-cycle with HYPRE's own defaults, through its C interface, on the matrix and vectors a benchmark
// formed with our wrappers (one process).
#include "Numerics/Hypre/HypreParMatrix.hpp"
#include "Numerics/Hypre/HypreParVector.hpp"

#include <HYPRE.h>
#include <HYPRE_parcsr_ls.h>

namespace ostrel::bench {

/// Solves A x = b to the relative residual `tolerance` (two-norm) from the x given; the iterations.
inline int hyprePcgBoomerAmg(fem::HypreParMatrix const& A, fem::HypreParVector& b, fem::HypreParVector& x,
                             double tolerance, int maxIterations) {
    HYPRE_Solver amg = nullptr, pcg = nullptr;
    HYPRE_BoomerAMGCreate(&amg);
    HYPRE_BoomerAMGSetPrintLevel(amg, 0);
    HYPRE_BoomerAMGSetMaxIter(amg, 1);
    HYPRE_BoomerAMGSetTol(amg, 0.0);
    HYPRE_ParCSRPCGCreate(MPI_COMM_SELF, &pcg);
    HYPRE_ParCSRPCGSetTol(pcg, tolerance);
    HYPRE_ParCSRPCGSetMaxIter(pcg, maxIterations);
    HYPRE_ParCSRPCGSetTwoNorm(pcg, 1);
    HYPRE_ParCSRPCGSetPrecond(pcg, HYPRE_BoomerAMGSolve, HYPRE_BoomerAMGSetup, amg);
    HYPRE_ParCSRPCGSetup(pcg, A, b, x);
    HYPRE_ParCSRPCGSolve(pcg, A, b, x);
    HYPRE_Int iterations = 0;
    HYPRE_ParCSRPCGGetNumIterations(pcg, &iterations);
    HYPRE_ParCSRPCGDestroy(pcg);
    HYPRE_BoomerAMGDestroy(amg);
    HYPRE_ClearAllErrors();
    return static_cast<int>(iterations);
}

} // namespace ostrel::bench
