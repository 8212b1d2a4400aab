#include "Core/Weakforms/LinearSystemFormer.hpp"

#include <fmt/format.h>

#include <omp.h>

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace ostrel {

namespace {

// Below this many rows the elimination stays on the calling thread.
constexpr int kThreadedEliminationRows = 20000;

// Eliminates the essential dofs ess from the finalised, structurally symmetric matrix A with the values
// solution on them, as SparseMatrix::EliminateRowCol with DIAG_ONE does one dof after the other: their
// rows and columns zeroed, 1 on their diagonal, rhs = solution on them and the columns' products moved
// to the right-hand side of the other rows. Here each row is handled once, rows split over the threads:
// a row subtracts its eliminated columns in column order (the order of an ascending list of dofs when
// its columns are ascending). Nothing is changed when a dof is out of range or its row has no diagonal.
void eliminateEssentialDofs(fem::SparseMatrix& A, const fem::Array<int>& ess, const fem::Vector& solution,
                            fem::Vector& rhs) {
    const int n = A.Height();
    const int* I = A.GetI();
    const int* J = A.GetJ();
    double* a = A.GetData();
    std::vector<char> fixed(std::size_t(n), 0);
    for (int k : ess) {
        if (k < 0 || k >= n)
            throw std::invalid_argument(fmt::format(
                "LinearSystemFormer::form: essential dof {} is outside the system of size {}.", k, n));
        fixed[std::size_t(k)] = 1;
    }
    if (ess.Size() == 0) return;
    // The first diagonal entry of each fixed row (it takes the 1), checked before anything changes.
    std::vector<int> diagonal(std::size_t(n), -1);
    int missing = -1;
#pragma omp parallel for schedule(static) if (n >= kThreadedEliminationRows) reduction(max : missing)
    for (int r = 0; r < n; ++r) {
        if (!fixed[std::size_t(r)]) continue;
        for (int p = I[r]; p < I[r + 1]; ++p)
            if (J[p] == r) {
                diagonal[std::size_t(r)] = p;
                break;
            }
        if (diagonal[std::size_t(r)] < 0) missing = std::max(missing, r);
    }
    if (missing >= 0)
        throw std::invalid_argument(fmt::format(
            "LinearSystemFormer::form: row {} of an essential dof has no diagonal entry.", missing));
    const char* isFixed = fixed.data();
#pragma omp parallel for schedule(static) if (n >= kThreadedEliminationRows)
    for (int r = 0; r < n; ++r) {
        if (isFixed[r]) {
            for (int p = I[r]; p < I[r + 1]; ++p)
                a[p] = 0.0;
            a[diagonal[std::size_t(r)]] = 1.0;
            rhs(r) = solution(r);
            continue;
        }
        for (int p = I[r]; p < I[r + 1]; ++p)
            if (isFixed[J[p]]) {
                rhs(r) -= a[p] * solution(J[p]);
                a[p] = 0.0;
            }
    }
}

// to = from, rows split over the threads (so that the fresh pages of `to` are first touched by them).
void copyOnThreads(const fem::Vector& from, fem::Vector& to) {
    const int n = from.Size();
    const double* source = from.GetData();
    double* target = to.GetData();
#pragma omp parallel for schedule(static) if (n >= kThreadedEliminationRows)
    for (int i = 0; i < n; ++i)
        target[i] = source[i];
}

} // namespace

void LinearSystemFormer::setExternalMatrix(std::unique_ptr<fem::SparseMatrix> matrix) {
    externalMatrix = std::move(matrix);
}

void LinearSystemFormer::form(fem::BilinearForm& a, const fem::Array<int>& ess, const fem::GridFunction& x,
                              fem::LinearForm& b, fem::HypreParMatrix& A, fem::HypreParVector& X,
                              fem::HypreParVector& B) {
    std::unique_ptr<fem::SparseMatrix> workingOwned;
    fem::SparseMatrix* working = nullptr;
    fem::Vector solution, rhs;
    // The system's vectors themselves, where the elimination writes into them directly.
    std::optional<fem::HypreParVector> directX, directB;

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
            // The caller handed the matrix over: it is eliminated in place rather than copied first, with the
            // system's vectors as the values and the right-hand side.
            workingOwned = std::make_unique<fem::SparseMatrix>(std::move(*external));
            directX.emplace(x.Size());
            directB.emplace(b.Size());
            copyOnThreads(x, *directX);
            copyOnThreads(b, *directB);
        }
        working = workingOwned.get();
        if (directX)
            eliminateEssentialDofs(*working, ess, *directX, *directB);
        else
            eliminateEssentialDofs(*working, ess, solution, rhs);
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
    // The system takes the rows over: no second copy of the largest arrays.
    formedMatrix = std::make_shared<fem::HypreParMatrix>(std::move(*working));
    A.MakeRef(*formedMatrix);
    if (directX) {
        X = std::move(*directX);
        B = std::move(*directB);
        return;
    }
    X = fem::HypreParVector(solution.Size());
    X = solution;
    B = fem::HypreParVector(rhs.Size());
    B = rhs;
}

} // namespace ostrel
