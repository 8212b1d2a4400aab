#include "Numerics/Solvers/HypreSettings.hpp"

#include "Fem/fem/fespace.hpp"

#include <HYPRE.h>
#include <HYPRE_parcsr_ls.h>

namespace ostrel {

namespace {
/// HYPRE 2.26 has no relaxation 20 (its setup crashes on it); its l1-scaled Jacobi is 18.
int hypreRelaxation(int code) {
    return code == HypreSettings::L1JacobiRelaxation ? 18 : code;
}
} // namespace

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
        // iterations up to 108; l1-scaled symmetric Gauss-Seidel and a strength threshold of 0.25 (0.5
        // leaves the coarse levels too weakly tied) take 10-91 over the whole family, orders 1 and 2,
        // hexahedra and tetrahedra, aspect ratios 1 to 40. The coarsest level is solved exactly.
        // (Truncating the interpolation to 3 entries a row makes HYPRE fail on some of them.)
        amg.SetElasticityOptions(elasticitySpace, false);
        HYPRE_BoomerAMGSetNodal(handle, 1);
        HYPRE_BoomerAMGSetStrongThreshold(handle, 0.25);
        HYPRE_BoomerAMGSetRelaxType(handle, HybridSymmetricGaussSeidel);
        HYPRE_BoomerAMGSetCycleRelaxType(handle, 9, 3);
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
