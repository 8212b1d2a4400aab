#include "Core/Weakforms/LinearSystemFormer.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

namespace ostrel {

void LinearSystemFormer::setExternalMatrix(std::unique_ptr<fem::SparseMatrix> matrix) {
    externalMatrix = std::move(matrix);
}

void LinearSystemFormer::form(fem::BilinearForm& a, const fem::Array<int>& ess, const fem::GridFunction& x,
                              fem::LinearForm& b, fem::HypreParMatrix& A, fem::HypreParVector& X,
                              fem::HypreParVector& B) {
    std::unique_ptr<fem::SparseMatrix> workingOwned;
    fem::SparseMatrix* working = nullptr;
    fem::Vector solution, rhs;

    if (externalMatrix) {
        const std::shared_ptr<fem::SparseMatrix> external = std::move(externalMatrix);
        externalMatrix.reset();
        const fem::FiniteElementSpace& space = *x.FESpace();
        if (external->Height() != space.GetVSize() || external->Width() != space.GetVSize())
            throw std::invalid_argument(
                fmt::format("LinearSystemFormer::form: the external matrix is {} x {}, the "
                            "field's space has {} dofs.",
                            external->Height(), external->Width(), space.GetVSize()));
        if (const fem::SparseMatrix* P = space.GetConformingProlongation()) {
            workingOwned = ostrel::serialRAP(*external, *P);
            rhs.SetSize(P->Width());
            P->MultTranspose(b, rhs);
            solution.SetSize(P->Width());
            space.GetConformingRestriction()->Mult(x, solution);
        } else {
            // The caller handed the matrix over: it is eliminated in place rather than copied first.
            workingOwned = std::make_unique<fem::SparseMatrix>(std::move(*external));
            solution = x;
            rhs = b;
        }
        working = workingOwned.get();
        for (int k : ess) {
            if (k < 0 || k >= working->Height())
                throw std::invalid_argument(
                    fmt::format("LinearSystemFormer::form: essential dof {} is outside the "
                                "system of size {}.",
                                k, working->Height()));
            working->EliminateRowCol(k, solution(k), rhs, fem::Operator::DIAG_ONE);
        }
    } else {
        fem::Vector xCopy(x);
        workingOwned = std::make_unique<fem::SparseMatrix>();
        working = workingOwned.get();
        a.FormLinearSystem(ess, xCopy, b, *working, solution, rhs, 0);
        // The outputs may be views of the copy and of b: keep values, not views.
        fem::Vector ownSolution(solution), ownRhs(rhs);
        solution.Swap(ownSolution);
        rhs.Swap(ownRhs);
    }

    if (!working->Finalized()) working->Finalize(0);
    formedMatrix = std::make_shared<fem::HypreParMatrix>(*working);
    A.MakeRef(*formedMatrix);
    X = fem::HypreParVector(solution.Size());
    X = solution;
    B = fem::HypreParVector(rhs.Size());
    B = rhs;
}

} // namespace ostrel
