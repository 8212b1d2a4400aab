/*
 * Reduces a constrained linear system to one without constraints by building a prolongation P and
 * a shift g~ that satisfy the constraints for any reduced solution. The constructor checks its
 * input, then tries the cheap row-by-row construction and falls back on the library's eliminator
 * when the constraints are more entangled. Either way it leaves the same results: P_, gtilde_, the
 * reduced matrix and its right-hand side. The caller solves that reduced system and passes the
 * solution to expand.
 */
#include "Numerics/Solvers/MultiPointElimination.hpp"

#include "Numerics/Hypre/HypreParMatrix.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel::Numerics {

MultiPointElimination::MultiPointElimination(const fem::SparseMatrix& A, const fem::Vector& b,
                                             const MultiPointConstraints& constraints)
    : B_(constraints) {
    const int m = constraints.Height();
    const int n = A.Width();
    if (constraints.Width() != n || constraints.secondary.Size() != m || constraints.rhs.Size() != m)
        throw std::invalid_argument("multi-point constraints: " + std::to_string(m) + " rows, " +
                                    std::to_string(constraints.Width()) + " columns, " +
                                    std::to_string(constraints.secondary.Size()) + " secondary dofs and " +
                                    std::to_string(constraints.rhs.Size()) +
                                    " right-hand-side values; expected " + std::to_string(n) +
                                    " columns and one secondary dof and one value per row");
    // tieDirectly uses these dofs as array indices without testing them again, so the range check
    // has to come first.
    for (const fem::Array<int>* list : {&constraints.primary, &constraints.secondary})
        for (int k = 0; k < list->Size(); ++k)
            if ((*list)[k] < 0 || (*list)[k] >= n)
                throw std::invalid_argument("multi-point constraints: dof " + std::to_string((*list)[k]) +
                                            " outside [0, " + std::to_string(n) + ")");
    if (!B_.Finalized()) B_.Finalize();
    // On false tieDirectly has changed only its own locals, so the general route below starts from
    // a clean state.
    if (tieDirectly(A, b, constraints)) return;
    // Every row of B takes part, so the multiplier list is simply 0 to m - 1.
    lagrange_.SetSize(m);
    for (int i = 0; i < m; ++i)
        lagrange_[i] = i;
    primary_ = constraints.primary;
    secondary_ = constraints.secondary;
    eliminator_ = std::make_unique<fem::Eliminator>(B_, lagrange_, primary_, secondary_);
    fem::Array<fem::Eliminator*> eliminators(1);
    eliminators[0] = eliminator_.get();
    fem::EliminationProjection projection(A, eliminators);
    P_.reset(projection.AssembleExact());
    Ar_ = serialRAP(A, *P_);
    ensureNoEmptyRows(*Ar_);

    gtilde_.SetSize(A.Height());
    gtilde_ = 0.0;
    if (m > 0) projection.BuildGTilde(constraints.rhs, gtilde_);
    // The shift is a known part of the solution, so its product with A moves to the right-hand
    // side before the projection by P^T.
    fem::Vector t(b), Ag(A.Height());
    A.Mult(gtilde_, Ag);
    t -= Ag;
    rr_.SetSize(P_->Width());
    projection.MultTranspose(t, rr_);
}

// Works in two stages: it checks every row and may still return false, then builds. For three dofs
// and the row 2 u_2 - 4 u_0 = 6 with secondary dof 2 and primary dof 0, the pivot is 2, row 2 of P
// holds 4 / 2 = 2 in column 0, and g~_2 = 3, so u_2 = 2 u_0 + 3.
bool MultiPointElimination::tieDirectly(const fem::SparseMatrix& A, const fem::Vector& b,
                                        const MultiPointConstraints& constraints) {
    // Each row's only secondary dof is its own and its other dofs are primary ones: then the secondary
    // block of B is diagonal and u_s = (g_r - sum_p B_rp u_p) / B_rs row by row. The library's eliminator
    // factorises that block densely, which for a floating conductor of 1.7e4 dofs tied to one took 30 s
    // and 2.3 GB.
    const int m = constraints.Height();
    const int n = A.Width();
    std::vector<int> rowOf(static_cast<std::size_t>(n), -1);
    std::vector<char> isPrimary(static_cast<std::size_t>(n), 0);
    for (int r = 0; r < m; ++r) {
        int& row = rowOf[static_cast<std::size_t>(constraints.secondary[r])];
        if (row >= 0) return false; // a dof eliminated twice: the eliminator says what is wrong
        row = r;
    }
    for (int k = 0; k < constraints.primary.Size(); ++k) {
        const int p = constraints.primary[k];
        // A dof listed as both primary and secondary is left to the general route.
        if (rowOf[static_cast<std::size_t>(p)] >= 0) return false;
        isPrimary[static_cast<std::size_t>(p)] = 1;
    }
    std::vector<double> pivot(static_cast<std::size_t>(m), 0.0);
    int ties = 0;
    for (int r = 0; r < m; ++r) {
        const int* columns = B_.GetRowColumns(r);
        const double* values = B_.GetRowEntries(r);
        for (int k = 0; k < B_.RowSize(r); ++k) {
            const int c = columns[k];
            // Repeated entries of the secondary dof add up to one pivot. Any other nonzero must
            // sit on a primary dof: another row's secondary dof, or an unlisted dof, would break
            // the row-by-row formula.
            if (c == constraints.secondary[r])
                pivot[static_cast<std::size_t>(r)] += values[k];
            else if (isPrimary[static_cast<std::size_t>(c)])
                ++ties;
            else if (values[k] != 0.0)
                return false;
        }
        if (!(pivot[static_cast<std::size_t>(r)] != 0.0) ||
            !std::isfinite(pivot[static_cast<std::size_t>(r)]))
            return false;
    }

    // P: the unit column of every dof that is not secondary, a secondary row holding -B_rp / B_rs.
    auto* I = new int[static_cast<std::size_t>(n) + 1];
    // One unit entry for each of the n - m other dofs plus one per counted tie. The fill loop
    // below selects entries by the same primary test as the count, zeros and repeats included, so
    // the arrays are filled exactly.
    auto* J = new int[static_cast<std::size_t>(n - m + ties)];
    auto* data = new double[static_cast<std::size_t>(n - m + ties)];
    gtilde_.SetSize(n);
    gtilde_ = 0.0;
    int at = 0;
    for (int i = 0; i < n; ++i) {
        I[i] = at;
        const int r = rowOf[static_cast<std::size_t>(i)];
        // Dofs in neither list also keep their unit column and stay free unknowns.
        if (r < 0) {
            J[at] = i;
            data[at++] = 1.0;
            continue;
        }
        const double d = pivot[static_cast<std::size_t>(r)];
        const int* columns = B_.GetRowColumns(r);
        const double* values = B_.GetRowEntries(r);
        for (int k = 0; k < B_.RowSize(r); ++k)
            if (isPrimary[static_cast<std::size_t>(columns[k])]) {
                J[at] = columns[k];
                data[at++] = -values[k] / d;
            }
        gtilde_(i) = constraints.rhs(r) / d;
    }
    I[n] = at;
    P_ = std::make_unique<fem::SparseMatrix>(I, J, data, n, n);
    // The secondary rows took their columns in the order of B's rows, which need not be ascending.
    P_->SortColumnIndices();
    Ar_ = serialRAP(A, *P_);
    // P keeps all n columns, and those of the secondary dofs are empty, so the triple product has
    // empty rows there and would be singular without a diagonal entry.
    ensureNoEmptyRows(*Ar_);
    fem::Vector t(b), Ag(A.Height());
    A.Mult(gtilde_, Ag);
    t -= Ag;
    rr_.SetSize(n);
    P_->MultTranspose(t, rr_);
    return true;
}

// s has the size of the reduced system. With P from tieDirectly its values at secondary dofs have
// no effect, because those columns of P are empty.
void MultiPointElimination::expand(const fem::Vector& s, fem::Vector& u) const {
    u.SetSize(P_->Height());
    P_->Mult(s, u);
    u += gtilde_;
}

} // namespace ostrel::Numerics
