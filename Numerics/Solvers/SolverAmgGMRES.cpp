/*
 * Solves complex finite element systems either by factorisation or by preconditioned GMRES on an
 * equivalent real system of twice the size. Each path lets the sesquilinear form eliminate the
 * essential dofs and then takes the sparse real and imaginary parts from the resulting handle. The
 * iterative path puts those parts into a two-by-two block operator, preconditions both blocks with
 * one shared solver, and writes the two halves of the result into the grid function. The manager
 * overload checks for rank-one terms and then forwards to the overload on forms.
 */
#include "Numerics/Solvers/SolverAmgGMRES.hpp"

#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Fem/fem/complex_forms.hpp"
#include "Fem/fem/complex_gridfunc.hpp"
#include "Fem/linalg/blockoperator.hpp"
#include "Fem/linalg/blockvector.hpp"
#include "Fem/linalg/handle.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Numerics/Direct/MUMPSSolver.hpp"
#include "Numerics/Hypre/HypreSolvers.hpp"
#include "Numerics/Solvers/DynamicDiagonalPreconditioner.hpp"
#include "Numerics/Solvers/HypreAmsWithAuxiliary.hpp"

#include <fmt/format.h>

#include <memory>
#include <stdexcept>

namespace ostrel::Numerics {

void solveComplexDirect(fem::SesquilinearForm& a, fem::ComplexLinearForm& b, fem::ComplexGridFunction& x,
                        const fem::Array<int>& essentialTrueDofs) {
    fem::OperatorHandle A;
    fem::Vector X, B;
    a.FormLinearSystem(essentialTrueDofs, x, b, A, X, B, 0);
    // The handle can hold another operator type, depending on how the form was assembled; the
    // factorisation needs explicit entries, so a failed cast ends the solve here.
    auto* matrix = dynamic_cast<fem::ComplexSparseMatrix*>(A.Ptr());
    if (!matrix)
        throw std::runtime_error(
            "solveComplexDirect: the complex system holds no sparse matrix (assembly level NONE "
            "is not solved directly)");
    fem::ComplexMUMPSSolver mumps;
    mumps.SetOperator(*matrix);
    fem::Vector solution(X.Size());
    mumps.Mult(B, solution);
    a.RecoverFEMSolution(solution, b, x);
}

} // namespace ostrel::Numerics

namespace {

/// Shares an operator that the solve owns on the stack.
template <class T>
std::shared_ptr<fem::Operator> borrowed(T& op) {
    // The aliasing constructor with an empty owner yields a pointer that never deletes its target,
    // so the operator must outlive every copy of it.
    return std::shared_ptr<fem::Operator>(std::shared_ptr<fem::Operator>(), &op);
}

} // namespace

bool SolverAmgGMRES::solve(const WeakFormManagerComplex& manager, GfVariableComplex& variable,
                           const fem::Array<int>& essentialTrueDofs, Settings settings) {
    // Checked before the system is formed, so a refused call leaves the forms and the variable
    // untouched.
    if (!manager.getRankOneTerms().empty())
        throw std::runtime_error(fmt::format(
            "SolverAmgGMRES: the complex system holds {} rank-one term(s) (a port's projection on its mode) "
            "beside its sparse matrix, which this solver does not take; solve it with SolverMumps",
            manager.getRankOneTerms().size()));
    return solve(manager.getBilinearForm(), manager.getLinearForm(), variable.getGridFunction(),
                 essentialTrueDofs, settings);
}

bool SolverAmgGMRES::solve(fem::SesquilinearForm& a, fem::ComplexLinearForm& b, fem::ComplexGridFunction& x,
                           const fem::Array<int>& essentialTrueDofs, Settings settings) {
    // The tolerance and iteration settings have no effect on this path; a failure shows as an
    // exception, not as a false return.
    if (settings.direct) {
        ostrel::Numerics::solveComplexDirect(a, b, x, essentialTrueDofs);
        return true;
    }
    fem::OperatorHandle handle;
    fem::Vector X, B;
    a.FormLinearSystem(essentialTrueDofs, x, b, handle, X, B, 0);
    auto* complexMatrix = dynamic_cast<fem::ComplexSparseMatrix*>(handle.Ptr());
    if (!complexMatrix)
        throw std::runtime_error(
            "SolverAmgGMRES: the complex system holds no sparse matrix (assembly level NONE is "
            "not supported)");
    const fem::SparseMatrix& Ar = complexMatrix->real();
    const fem::SparseMatrix& Ai = complexMatrix->imag();
    const fem::HypreParMatrix Hr(Ar), Hi(Ai);
    const int n = Hr.Height();

    fem::Array<int> offsets(3);
    offsets[0] = 0;
    offsets[1] = n;
    offsets[2] = 2 * n;
    fem::BlockOperator K(offsets);
    K.SetBlock(0, 0, const_cast<fem::HypreParMatrix*>(&Hr), 1.0);
    K.SetBlock(0, 1, const_cast<fem::HypreParMatrix*>(&Hi), -1.0);
    // The second block row is the imaginary equation multiplied by -1, which makes K symmetric
    // whenever A_r and A_i are.
    K.SetBlock(1, 0, const_cast<fem::HypreParMatrix*>(&Hi), -1.0);
    K.SetBlock(1, 1, const_cast<fem::HypreParMatrix*>(&Hr), -1.0);

    // B holds (b_r; b_i) in the Hermitian convention and (b_r; -b_i) in the block-symmetric one.
    fem::BlockVector rhs(offsets), solution(offsets);
    for (int i = 0; i < n; ++i) {
        rhs(i) = B(i);
        // Both conventions must end as (b_r; -b_i) to match the negated second row: for b = 4 + 6i
        // the Hermitian B is (4; 6) and becomes (4; -6), while the block-symmetric B already is
        // (4; -6).
        rhs(n + i) = a.GetConvention() == fem::ComplexOperator::HERMITIAN ? -B(n + i) : B(n + i);
    }
    solution = 0.0;

    // In the scalar case A_r = 2, A_i = 1, K has the eigenvalues ±√5, and dividing by the sum 3
    // gives about ±0.745, so the sum scales both blocks well.
    std::unique_ptr<fem::SparseMatrix> S(fem::Add(Ar, Ai));
    const fem::HypreParMatrix Hs(*S);
    fem::FiniteElementSpace& space = *a.FESpace();
    auto ams = ostrel::makeUnconstrainedCoordinateAms(space, space.GetMaxElementOrder(), Hs, false);
    auto& amsSolver = dynamic_cast<fem::HypreSolver&>(*ams);
    fem::HyprePCG pcg(Hs);
    pcg.SetTol(0.01);
    pcg.SetMaxIter(20);
    pcg.SetPrintLevel(0);
    pcg.SetPreconditioner(amsSolver);
    // As a preconditioner each block solve starts from zero.
    pcg.iterative_mode = false;
    // One operator serves both diagonal blocks, so AMS is set up once.
    std::shared_ptr<fem::Operator> block = settings.pcgBlocks ? borrowed(pcg) : borrowed(*ams);
    DynamicDiagonalPreconditioner preconditioner(offsets, {block, block});

    // The flexible variant allows the preconditioner to change between iterations, as it does when
    // each block is itself an inexact PCG solve.
    fem::FGMRESSolver fgmres;
    fgmres.SetKDim(50);
    fgmres.SetRelTol(settings.relativeTolerance);
    fgmres.SetMaxIter(settings.maxIterations);
    fgmres.SetPrintLevel(settings.verbose ? 1 : 0);
    fgmres.SetOperator(K);
    fgmres.SetPreconditioner(preconditioner);
    fgmres.Mult(rhs, solution);
    const bool converged = fgmres.GetConverged();

    fem::Vector part(n);
    for (int i = 0; i < n; ++i)
        part(i) = solution(i);
    // The halves are written back even when the iteration did not converge, so x then holds the
    // last iterate.
    x.real().SetFromTrueDofs(part);
    for (int i = 0; i < n; ++i)
        part(i) = solution(n + i);
    x.imag().SetFromTrueDofs(part);
    return converged;
}
