#include "Numerics/Solvers/HypreSettings.hpp"

#include "Fem/fem/fespace.hpp"

#include <HYPRE.h>
#include <HYPRE_parcsr_ls.h>

#include <algorithm>

namespace ostrel {

namespace {
/// HYPRE 2.26 has no relaxation 20 (its setup crashes on it); its l1-scaled Jacobi is 18.
int hypreRelaxation(int code) {
    return code == HypreSettings::L1JacobiRelaxation ? 18 : code;
}
} // namespace

int HypreSettings::elasticityCoarsestRows(int rows) {
    return std::max(1, std::min(ElasticityCoarsestRows, rows / 4));
}

int HypreSettings::elasticityCoarsestSolve(int rows) {
    return rows <= EliminatedCoarsestSystemRows ? CoarsestGaussianElimination : CoarsestInverse;
}

void HypreSettings::apply(fem::HypreBoomerAMG& amg) const {
    HYPRE_Solver handle = amg;
    amg.SetPrintLevel(printLevel);
    if (relaxType == ChebyshevRelaxation) {
        HYPRE_BoomerAMGSetRelaxType(handle, 16);
        HYPRE_BoomerAMGSetChebyVariant(handle, 2);
        HYPRE_BoomerAMGSetChebyEigEst(handle, 0);
    } else {
        // HYPRE 2.26 has no multicolour switch: its relaxation is not multicoloured to begin with.
        HYPRE_BoomerAMGSetRelaxType(handle, hypreRelaxation(relaxType));
    }
    if (strongThreshold) HYPRE_BoomerAMGSetStrongThreshold(handle, *strongThreshold);
    if (coarsenType) HYPRE_BoomerAMGSetCoarsenType(handle, *coarsenType);
    if (interpType) HYPRE_BoomerAMGSetInterpType(handle, *interpType);
    if (elasticitySpace) {
        // The displacement's components coarsened together, node by node (the Frobenius norm of each
        // node's 3 x 3 block measures its coupling), and interpolated with the rigid-body rotations
        // (HYPRE's GM interpolation): the coarse levels then hold the local rotations that make up the
        // bending of a slender body, whose energy falls with its aspect ratio, so the iterations no
        // longer grow with it. Treating each component on its own (the systems approach) represents
        // translations only: a cantilever of aspect ratio 40 took 107-340 iterations. The rotations
        // need a smoother that agrees with them: Chebyshev relaxation on bounds without eigenvalue
        // estimates and l1-Jacobi take 84-600 iterations on the GM levels, Chebyshev with ten estimate
        // iterations up to 108; l1-scaled Gauss-Seidel and a strength threshold of 0.25 (0.5 leaves the
        // coarse levels too weakly tied) take 10-91 over the whole family, orders 1 and 2, hexahedra and
        // tetrahedra, aspect ratios 1 to 40.
        //
        // Cost: the GM levels carry six unknowns a node, so they are dense (operator complexity 3.4 on P2
        // tetrahedra) and their smallest levels approximate poorly: coarsening down to a handful of rows
        // took 26 iterations on 1.4e5 unknowns (P2 tetrahedra, aspect ratio 10) and 27 on 1e6. Stopping at
        // up to 1000 rows and solving that level directly takes 12-15 on both, and 11-40 over the family.
        // The forward sweep going down and the backward sweep going up (l1 Gauss-Seidel 13 and 14, a
        // symmetric cycle with the exact coarsest solve) cost half the symmetric sweep on each side for 15
        // iterations instead of 12: on one core set-up plus iterations went from 9.2 to 5.1 s on 1.4e5
        // unknowns and from 107 to 53 s on 1e6. HYPRE's Gaussian elimination (9) eliminates the coarsest
        // level anew at every cycle, and the coarsening does not always stop at the rows asked for: P2
        // tetrahedra of 6.1e3 unknowns kept a coarsest level of 1974 rows, whose elimination took 18 of
        // the solve's 19 s (15 cycles). So a system of more than EliminatedCoarsestSystemRows rows has
        // that level inverted once in the set-up and applied as a product (199; 1.2 s in all there, the
        // same iterations and solution). A smaller system keeps the elimination, which costs little
        // there and gets through the singular, badly scaled coarse systems the rotations can make on a
        // tiny mesh (a slender beam of 189 unknowns on first-order tetrahedra had coarse row sums of
        // 1e44); the factorisations (99 and 199) gave a preconditioner that is not positive there. The
        // coarsest level stays below a quarter of the rows, so that a small
        // system still gets a coarse level: a single level would be smoothed by the forward sweep alone,
        // which is not symmetric. Interpolation stays at 4 entries a row: 3 saves a sixth of the set-up
        // and iterations, but on a slender beam (aspect ratio 40, first-order tetrahedra) leaves coarse
        // rotations without any interpolation, rows of zeros at the first coarse level (HYPRE's error 12,
        // raised by its l1 norms).
        amg.SetElasticityOptions(elasticitySpace, false);
        HYPRE_BoomerAMGSetNodal(handle, 1);
        HYPRE_BoomerAMGSetStrongThreshold(handle, 0.25);
        HYPRE_BoomerAMGSetCycleRelaxType(handle, ForwardL1GaussSeidel, 1);
        HYPRE_BoomerAMGSetCycleRelaxType(handle, BackwardL1GaussSeidel, 2);
        HYPRE_BoomerAMGSetCycleRelaxType(handle, elasticityCoarsestSolve(amg.Height()), 3);
        HYPRE_BoomerAMGSetMaxCoarseSize(handle, elasticityCoarsestRows(amg.Height()));
    }
    if (rap2) {
        HYPRE_BoomerAMGSetRAP2(handle, 1);
        HYPRE_BoomerAMGSetModuleRAP2(handle, 1);
    }
    // HYPRE 2.26 forms the restriction deterministically on the host; it has no switch for it.
}

std::shared_ptr<fem::HypreBoomerAMG> makeBoomerAmg(const fem::HypreParMatrix& A, int printLevel) {
    auto amg = std::make_shared<fem::HypreBoomerAMG>(A);
    HypreSettings settings;
    settings.printLevel = printLevel;
    settings.relaxType = HypreSettings::L1JacobiRelaxation;
    settings.apply(*amg);
    return amg;
}

} // namespace ostrel
