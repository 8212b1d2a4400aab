/*
 * Estimates the error per element by comparing a solution's raw flux with a smoothed version of
 * it. GetLocalErrors compares the mesh's sequence number with the stored one and runs compute only
 * when the mesh is newer; compute fills the local errors and their sum, which stay cached until
 * the next run. The total is therefore current only after one of these two calls.
 */
#include "Models/Electromagnetics/Electrostatics/L2ZienkiewiczZhuEstimator.hpp"

#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_h1.hpp"
#include "Fem/fem/bilininteg_vecfe.hpp"
#include "Fem/fem/coefficient_gf.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/fem/lininteg_h1.hpp"
#include "Fem/fem/lininteg_vecfe.hpp"
#include "Fem/linalg/handle.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Fem/mesh/mesh.hpp"

namespace ostrel::Refinement {

// Stores addresses only; the first request for local errors triggers the computation.
L2ZienkiewiczZhuEstimator::L2ZienkiewiczZhuEstimator(fem::BilinearFormIntegrator& integrator_,
                                                     fem::GridFunction& solution_,
                                                     fem::FiniteElementSpace& fluxSpace_,
                                                     fem::FiniteElementSpace& smoothFluxSpace_)
    : integrator(&integrator_), solution(&solution_), fluxSpace(&fluxSpace_),
      smoothFluxSpace(&smoothFluxSpace_) {}

L2ZienkiewiczZhuEstimator::~L2ZienkiewiczZhuEstimator() = default;

const fem::Vector& L2ZienkiewiczZhuEstimator::GetLocalErrors() {
    long const sequence = solution->FESpace()->GetMesh()->GetSequence();
    // New solution values on an unchanged mesh do not raise the sequence, so Reset must be called
    // before they count.
    if (currentSequence < sequence) {
        currentSequence = sequence;
        compute();
    }
    return localErrors;
}

// Leaves currentSequence alone, so a direct call does not stop GetLocalErrors from computing
// again.
void L2ZienkiewiczZhuEstimator::compute() {
    fem::FiniteElementSpace& space = *solution->FESpace();
    fem::Mesh& mesh = *space.GetMesh();

    // Raw flux, element by element, without the integrator's coefficient.
    fem::GridFunction rawFlux(fluxSpace);
    rawFlux = 0.0;
    fem::Array<int> dofs, fluxDofs;
    fem::Vector values, flux;
    for (int i = 0; i < space.GetNE(); ++i) {
        space.GetElementVDofs(i, dofs);
        solution->GetSubVector(dofs, values);
        fem::ElementTransformation* T = mesh.GetElementTransformation(i);
        integrator->ComputeElementFlux(*space.GetFE(i), *T, values, *fluxSpace->GetFE(i), flux, false);
        fluxSpace->GetElementVDofs(i, fluxDofs);
        // Overwrites instead of adding, which suits a discontinuous space: each flux dof belongs
        // to one element.
        rawFlux.SetSubVector(fluxDofs, flux);
    }

    // L2 projection onto the smooth space.
    fem::VectorGridFunctionCoefficient rawFluxCoefficient(&rawFlux);
    fem::BilinearForm mass(smoothFluxSpace);
    fem::LinearForm load(smoothFluxSpace);
    // Vector-valued elements such as Raviart–Thomas carry direction in their basis functions;
    // scalar ones need a mass block per component.
    if (smoothFluxSpace->GetTypicalFE()->GetRangeType() != fem::FiniteElement::SCALAR) {
        mass.AddDomainIntegrator(new fem::VectorFEMassIntegrator());
        load.AddDomainIntegrator(new fem::VectorFEDomainLFIntegrator(rawFluxCoefficient));
    } else {
        auto* integ = new fem::VectorMassIntegrator();
        integ->SetVDim(smoothFluxSpace->GetVDim());
        mass.AddDomainIntegrator(integ);
        load.AddDomainIntegrator(new fem::VectorDomainLFIntegrator(rawFluxCoefficient));
    }
    load.Assemble();
    mass.Assemble(1);

    fem::GridFunction smoothFlux(smoothFluxSpace);
    smoothFlux = 0.0;
    // Stays empty because the projection has no boundary conditions.
    fem::Array<int> const noEssentialDofs;
    fem::OperatorHandle A;
    fem::Vector X, B;
    mass.FormLinearSystem(noEssentialDofs, smoothFlux, load, A, X, B, 0);
    // The mass matrix is symmetric positive definite, as CG requires, and scaling by its diagonal
    // evens out differing element sizes.
    fem::OperatorJacobiSmoother jacobi(mass, noEssentialDofs, 1.0);
    fem::CGSolver cg;
    cg.SetOperator(*A);
    cg.SetPreconditioner(jacobi);
    cg.SetRelTol(1e-12);
    cg.SetMaxIter(5000);
    cg.SetPrintLevel(0);
    cg.Mult(B, X);
    mass.RecoverFEMSolution(X, load, smoothFlux);

    // Element distances between the two fluxes.
    totalError = 0.0;
    localErrors.SetSize(space.GetNE());
    for (int i = 0; i < space.GetNE(); ++i) {
        // The exponent 1.0 gives a plain integral, so elements add up without a root: 0.2 and 0.3
        // total 0.5.
        localErrors(i) = fem::ComputeElementLpDistance(1.0, i, smoothFlux, rawFlux);
        totalError += localErrors(i);
    }
}

} // namespace ostrel::Refinement
