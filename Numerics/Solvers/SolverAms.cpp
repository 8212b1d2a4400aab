#include "Numerics/Solvers/SolverAms.hpp"

#include "Core/Common/ApplicationException.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Numerics/Hypre/HypreSolvers.hpp"
#include "Numerics/Solvers/HypreAmsWithAuxiliary.hpp"
#include "Numerics/Solvers/HypreErrorReport.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"

#include <HYPRE.h>
#include <HYPRE_parcsr_ls.h>

#include <cmath>

bool SolverAms::solve(const WeakFormManager& manager, GfVariable& variable,
                      const fem::Array<int>& essentialTrueDofs, Settings settings) {
    WeakFormField& field = manager.getField(0);
    fem::LinearForm& b = field.getLinearForm();
    fem::BilinearForm& a = field.getBilinearForm();
    ostrel::SystemFormAndRecover system(a, b, variable.getGridFunction());
    auto [A, X, B] = system.form(essentialTrueDofs);

    fem::FiniteElementSpace* space = a.FESpace();
    if (field.getStaticCondensation() && a.GetStaticCondensation() != nullptr) space = a.SCFESpace();
    auto ams =
        ostrel::makeUnconstrainedCoordinateAms(*space, space->GetMaxElementOrder(), A, settings.zeroBeta);
    auto& preconditioner = dynamic_cast<fem::HypreSolver&>(*ams);
    // HYPRE's error flag is left set during the solve and reported once at its end.
    preconditioner.error_mode = 2;

    fem::HyprePCG pcg(A);
    pcg.error_mode = 2;
    pcg.SetTol(settings.relativeTolerance);
    pcg.SetAbsTol(1e-14);
    pcg.SetMaxIter(settings.maxIterations);
    pcg.SetPrintLevel(0);
    pcg.SetPreconditioner(preconditioner);
    pcg.Mult(B, X);
    // HYPRE's conjugate gradients stop on a norm that is not a number without saying so: a solution
    // that is not finite is refused before it reaches the variable.
    for (int k = 0; k < X.Size(); ++k)
        if (!std::isfinite(X(k))) {
            int iterations = 0;
            double residual = 0.0;
            pcg.GetNumIterations(iterations);
            pcg.GetFinalResidualNorm(residual);
            ostrel::Numerics::reportAndClearHypreErrors("SolverAms");
            throw ApplicationException(
                "SolverAms: the linear solve gave a solution that is not finite (entry {} is "
                "{}) at iteration {} with the residual norm {}; the variable is not updated.",
                k, X(k), iterations, residual);
        }
    // An error HYPRE recorded fails the solve before its result reaches the variable.
    HYPRE_Int hypreConverged = 0;
    HYPRE_PCGGetConverged(static_cast<HYPRE_Solver>(pcg), &hypreConverged);
    bool converged = hypreConverged != 0;
    if (!converged) {
        int iterations = 0;
        double residual = 0.0;
        pcg.GetNumIterations(iterations);
        pcg.GetFinalResidualNorm(residual);
        converged = iterations == 0 && residual == 0.0;
    }
    ostrel::Numerics::failOnHypreErrors("SolverAms", true);
    system.recover(X);
    return converged;
}
