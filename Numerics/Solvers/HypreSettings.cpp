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
        // The displacement's components are one system: each unknown is coarsened and interpolated with
        // those of its own component (the space's ordering tells HYPRE which that is), the coarsest level
        // solved exactly. HYPRE's nodal coarsening with the rigid-body modes as interpolation vectors
        // (HypreBoomerAMG::SetElasticityOptions) does worse with the HYPRE this build links: on clamped
        // cantilevers it needs 250-600 iterations at order 2 where this takes 24-75, and its set-up
        // yields a preconditioner that is not finite at order 1.
        amg.SetSystemsOptions(elasticitySpace->GetVDim(),
                              elasticitySpace->GetOrdering() == fem::Ordering::byNODES);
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
