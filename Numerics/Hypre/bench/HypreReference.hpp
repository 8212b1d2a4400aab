#pragma once
// The reference solve of the benchmarks: HYPRE's conjugate gradients preconditioned by one BoomerAMG
// V-cycle, through its C interface, on the matrix and vectors a benchmark formed with our wrappers (one
// process). By default BoomerAMG keeps HYPRE's own defaults; `BoomerAmgOptions::framework()` gives the
// options the framework's AMG solves set, for a like-with-like comparison.
#include "Numerics/Hypre/HypreParMatrix.hpp"
#include "Numerics/Hypre/HypreParVector.hpp"

#include "Fem/mesh/mesh.hpp"

#include <HYPRE.h>
#include <HYPRE_parcsr_ls.h>

#include <array>
#include <optional>

namespace ostrel::bench {

/// BoomerAMG options; unset ones keep HYPRE's defaults.
struct BoomerAmgOptions {
    std::optional<int> coarsenType, aggNumLevels, interpType, pMaxElmts, relaxType, numSweeps, maxLevels;
    std::optional<double> strongThreshold;
    /// PCG's stopping norm: the two-norm of the residual (true) or the preconditioned norm (false).
    bool twoNorm = true;

    /// What the framework's AMG-preconditioned conjugate gradients use: HMIS coarsening with one level
    /// of aggressive coarsening, extended+i interpolation with at most four entries a row, one sweep of
    /// l1-scaled Jacobi, and the preconditioned residual norm as the stopping test.
    static BoomerAmgOptions framework() {
        BoomerAmgOptions o;
        o.coarsenType = 10;
        o.aggNumLevels = 1;
        o.strongThreshold = 0.25;
        o.interpType = 6;
        o.pMaxElmts = 4;
        o.relaxType = 18;
        o.numSweeps = 1;
        o.maxLevels = 25;
        o.twoNorm = false;
        return o;
    }
};

/// BoomerAMG as a preconditioner: one silent V-cycle an application, then the options given (unset ones
/// keep HYPRE's defaults).
inline void setBoomerAmgOptions(HYPRE_Solver amg, BoomerAmgOptions const& options) {
    HYPRE_BoomerAMGSetPrintLevel(amg, 0);
    HYPRE_BoomerAMGSetMaxIter(amg, 1);
    HYPRE_BoomerAMGSetTol(amg, 0.0);
    if (options.coarsenType) HYPRE_BoomerAMGSetCoarsenType(amg, *options.coarsenType);
    if (options.aggNumLevels) HYPRE_BoomerAMGSetAggNumLevels(amg, *options.aggNumLevels);
    if (options.strongThreshold) HYPRE_BoomerAMGSetStrongThreshold(amg, *options.strongThreshold);
    if (options.interpType) HYPRE_BoomerAMGSetInterpType(amg, *options.interpType);
    if (options.pMaxElmts) HYPRE_BoomerAMGSetPMaxElmts(amg, *options.pMaxElmts);
    if (options.relaxType) HYPRE_BoomerAMGSetRelaxType(amg, *options.relaxType);
    if (options.numSweeps) HYPRE_BoomerAMGSetNumSweeps(amg, *options.numSweeps);
    if (options.maxLevels) HYPRE_BoomerAMGSetMaxLevels(amg, *options.maxLevels);
}

/// Solves A x = b to the relative residual `tolerance` from the x given; the iterations.
inline int hyprePcgBoomerAmg(fem::HypreParMatrix const& A, fem::HypreParVector& b, fem::HypreParVector& x,
                             double tolerance, int maxIterations, BoomerAmgOptions const& options = {}) {
    HYPRE_Solver amg = nullptr, pcg = nullptr;
    HYPRE_BoomerAMGCreate(&amg);
    setBoomerAmgOptions(amg, options);
    HYPRE_ParCSRPCGCreate(MPI_COMM_SELF, &pcg);
    HYPRE_ParCSRPCGSetTol(pcg, tolerance);
    HYPRE_ParCSRPCGSetMaxIter(pcg, maxIterations);
    HYPRE_ParCSRPCGSetTwoNorm(pcg, options.twoNorm ? 1 : 0);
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

/// The vertex coordinates of a mesh, one vector per direction, as HYPRE's AMS takes them.
inline std::array<fem::HypreParVector, 3> vertexCoordinates(fem::Mesh const& mesh) {
    std::array<fem::HypreParVector, 3> coordinates = {
        fem::HypreParVector(mesh.GetNV()), fem::HypreParVector(mesh.GetNV()), fem::HypreParVector(mesh.GetNV())};
    for (int v = 0; v < mesh.GetNV(); ++v)
        for (int d = 0; d < 3; ++d)
            coordinates[d](v) = mesh.GetVertex(v)[d];
    return coordinates;
}

/// HYPRE's PCG under HYPRE's AMS (discrete gradient G, vertex coordinates, one cycle per application) on
/// A x = b from the x given, to the relative `tolerance`; the iterations.
inline int hyprePcgAms(fem::HypreParMatrix const& A, fem::HypreParMatrix const& G,
                       fem::HypreParVector const* coordinates, fem::HypreParVector& b, fem::HypreParVector& x,
                       double tolerance, int maxIterations) {
    HYPRE_Solver ams = nullptr, pcg = nullptr;
    HYPRE_AMSCreate(&ams);
    HYPRE_AMSSetDimension(ams, 3);
    HYPRE_AMSSetDiscreteGradient(ams, G);
    HYPRE_AMSSetCoordinateVectors(ams, coordinates[0], coordinates[1], coordinates[2]);
    HYPRE_AMSSetMaxIter(ams, 1);
    HYPRE_AMSSetTol(ams, 0.0);
    HYPRE_AMSSetPrintLevel(ams, 0);
    HYPRE_ParCSRPCGCreate(MPI_COMM_SELF, &pcg);
    HYPRE_ParCSRPCGSetTol(pcg, tolerance);
    HYPRE_ParCSRPCGSetMaxIter(pcg, maxIterations);
    HYPRE_ParCSRPCGSetPrecond(pcg, HYPRE_AMSSolve, HYPRE_AMSSetup, ams);
    HYPRE_ParCSRPCGSetup(pcg, A, b, x);
    HYPRE_ParCSRPCGSolve(pcg, A, b, x);
    HYPRE_Int iterations = 0;
    HYPRE_ParCSRPCGGetNumIterations(pcg, &iterations);
    HYPRE_ParCSRPCGDestroy(pcg);
    HYPRE_AMSDestroy(ams);
    HYPRE_ClearAllErrors();
    return static_cast<int>(iterations);
}

} // namespace ostrel::bench
