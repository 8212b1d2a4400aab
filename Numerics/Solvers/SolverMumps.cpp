/*
 * Solves real, constrained, complex and block systems through MUMPS factorisations. The overloads
 * that take a manager form the linear system, solve for a separate vector and recover the grid
 * function from it, restoring the grid function and the linear form if anything throws. A complex
 * system with rank-one terms keeps its sparse matrix as it is and corrects the solution through a
 * small dense system, while one without them goes to the shared complex direct solve. The block
 * overload assembles the whole operator first and touches the solution last.
 */
#include "Numerics/Solvers/SolverMumps.hpp"

#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Fem/fem/complex_forms.hpp"
#include "Numerics/Solvers/SolverAmgGMRES.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Numerics/Direct/MUMPSSolver.hpp"
#include "Numerics/Solvers/BlockAssembly.hpp"
#include "Numerics/Solvers/BlockSystem.hpp"
#include "Numerics/Solvers/MultiPointElimination.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <complex>
#include <iostream>
#include <stdexcept>
#include <vector>

namespace {

bool directKind(MatrixType type) {
    return type == MatrixType::SymmetricPositiveDefinite || type == MatrixType::SymmetricIndefinite ||
           type == MatrixType::General;
}

using cplx = std::complex<double>;

/// Σ_k v_k w_k over the given dofs, w a complex vector of n dofs held as its real part, then its imaginary
/// part.
cplx rankOneDot(const std::vector<int>& dofs, const std::vector<cplx>& v, const fem::Vector& w, int n) {
    // The product is a plain transpose with no conjugation: v = i and w = i contribute -1, not 1.
    // An empty dof list gives zero.
    cplx sum = 0.0;
    for (std::size_t k = 0; k < dofs.size(); ++k)
        sum += v[k] * cplx(w(dofs[k]), w(n + dofs[k]));
    return sum;
}

/// (A + Σ_t u_t v_tᵀ) X = B by the Sherman–Morrison–Woodbury identity on A's factorisation: Y = A⁻¹B,
/// Z_t = A⁻¹u_t, (I + VᵀZ) c = VᵀY, X = Y − Z c. The held (essential) dofs keep their identity rows: u and v
/// count only on the other dofs, and the terms' columns at held dofs move their known values to B.
void solveWithRankOneTerms(const WeakFormManagerComplex& manager, fem::ComplexLinearForm& b,
                           fem::ComplexGridFunction& x, const fem::Array<int>& essentialTrueDofs) {
    const auto& terms = manager.getRankOneTerms();
    fem::SesquilinearForm& a = manager.getBilinearForm();
    const int n = manager.getSpace().GetVSize();
    // A flag per dof makes each held test below a constant-time lookup.
    std::vector<char> held(static_cast<std::size_t>(n), 0);
    for (int k = 0; k < essentialTrueDofs.Size(); ++k)
        held[static_cast<std::size_t>(essentialTrueDofs[k])] = 1;
    // The terms on the free dofs, and the part of each that the held values give.
    std::vector<WeakFormManagerComplex::RankOneTerm> free(terms.size());
    std::vector<cplx> heldPart(terms.size(), 0.0);
    for (std::size_t t = 0; t < terms.size(); ++t) {
        const auto& term = terms[t];
        for (std::size_t k = 0; k < term.rows.size(); ++k)
            if (!held[static_cast<std::size_t>(term.rows[k])]) {
                // Rows at held dofs are dropped; keeping them would add entries to the identity
                // rows and shift the prescribed values.
                free[t].rows.push_back(term.rows[k]);
                free[t].u.push_back(term.u[k]);
            }
        for (std::size_t k = 0; k < term.columns.size(); ++k) {
            const int j = term.columns[k];
            // With v = 3 at a held dof whose value is 5, heldPart gets 15; a free row with u = 2
            // then has 30 subtracted from its right-hand side. This reads x before the system is
            // formed, so the prescribed values must already be in it.
            if (held[static_cast<std::size_t>(j)])
                heldPart[t] += term.v[k] * cplx(x.real()(j), x.imag()(j));
            else {
                free[t].columns.push_back(j);
                free[t].v.push_back(term.v[k]);
            }
        }
    }
    fem::OperatorHandle A;
    fem::Vector X, B;
    a.FormLinearSystem(essentialTrueDofs, x, b, A, X, B, 0);
    auto* matrix = dynamic_cast<fem::ComplexSparseMatrix*>(A.Ptr());
    if (!matrix)
        throw std::runtime_error(
            "SolverMumps: the complex system holds no sparse matrix (assembly level NONE "
            "is not solved directly)");
    // The terms are indexed by the space's own dofs, with the imaginary part offset by n. A system
    // of another size would make these indices point at the wrong entries.
    if (B.Size() != 2 * n)
        throw std::runtime_error("SolverMumps: rank-one terms need a system on the space's own dofs");
    for (std::size_t t = 0; t < free.size(); ++t)
        for (std::size_t k = 0; k < free[t].rows.size(); ++k) {
            // This has to happen before the first solve, because Y must come from the corrected
            // right-hand side.
            const cplx r = free[t].u[k] * heldPart[t];
            B(free[t].rows[k]) -= r.real();
            B(n + free[t].rows[k]) -= r.imag();
        }
    fem::ComplexMUMPSSolver mumps;
    // The matrix is factorised once; the factors then serve the solve for Y and one further solve
    // per term.
    mumps.SetOperator(*matrix);
    fem::Vector Y(2 * n);
    mumps.Mult(B, Y);
    const std::size_t m = free.size();
    std::vector<fem::Vector> Z(m);
    for (std::size_t t = 0; t < m; ++t) {
        fem::Vector U(2 * n);
        U = 0.0;
        // Entries are assigned, not accumulated, so U takes one value per row of the term.
        for (std::size_t k = 0; k < free[t].rows.size(); ++k) {
            U(free[t].rows[k]) = free[t].u[k].real();
            U(n + free[t].rows[k]) = free[t].u[k].imag();
        }
        Z[t].SetSize(2 * n);
        mumps.Mult(U, Z[t]);
    }
    // (I + VᵀZ) c = VᵀY by Gaussian elimination with partial pivoting (m is the number of terms).
    std::vector<cplx> S(m * m), c(m);
    // A scalar example: A = 2, u = 1, v = 3, B = 10 give Y = 5 and Z = 0.5, so S = 1 + 1.5 = 2.5,
    // c = 15 / 2.5 = 6 and X = 5 - 0.5 * 6 = 2, which satisfies (2 + 3) * 2 = 10.
    for (std::size_t s = 0; s < m; ++s) {
        c[s] = rankOneDot(free[s].columns, free[s].v, Y, n);
        for (std::size_t t = 0; t < m; ++t)
            S[s * m + t] = (s == t ? 1.0 : 0.0) + rankOneDot(free[s].columns, free[s].v, Z[t], n);
    }
    // Starting at 1 keeps the pivot threshold at 1e-13 or above; a largest entry of 1e4 raises it
    // to 1e-9.
    double scale = 1.0;
    for (cplx value : S)
        scale = std::max(scale, std::abs(value));
    for (std::size_t col = 0; col < m; ++col) {
        std::size_t pivot = col;
        for (std::size_t r = col + 1; r < m; ++r)
            if (std::abs(S[r * m + col]) > std::abs(S[pivot * m + col])) pivot = r;
        // The negated comparison also rejects a pivot that is not a number, which a plain "less or
        // equal" test would let through.
        if (!(std::abs(S[pivot * m + col]) > 1e-13 * scale))
            throw std::runtime_error(fmt::format(
                "SolverMumps: the system with its {} rank-one term(s) (a port's projection on its mode) is "
                "singular: I + V^T A^-1 U has the pivot {:.3g} in column {}",
                m, std::abs(S[pivot * m + col]), col));
        if (pivot != col) {
            for (std::size_t t = 0; t < m; ++t)
                std::swap(S[col * m + t], S[pivot * m + t]);
            // The right-hand side has to follow the row exchange, or the equations would be paired
            // with the wrong values.
            std::swap(c[col], c[pivot]);
        }
        for (std::size_t r = col + 1; r < m; ++r) {
            const cplx f = S[r * m + col] / S[col * m + col];
            // Starting at col clears the entry below the pivot; the columns to its left are
            // already zero in both rows.
            for (std::size_t t = col; t < m; ++t)
                S[r * m + t] -= f * S[col * m + t];
            c[r] -= f * c[col];
        }
    }
    // The decrement inside the condition lets the unsigned index run from m - 1 down to 0 without
    // wrapping past zero in the body. Each row uses the c values already found below it.
    for (std::size_t r = m; r-- > 0;) {
        for (std::size_t t = r + 1; t < m; ++t)
            c[r] -= S[r * m + t] * c[t];
        c[r] /= S[r * m + r];
    }
    for (std::size_t t = 0; t < m; ++t)
        for (int i = 0; i < n; ++i) {
            // The product is taken in complex arithmetic before it is split, since a complex c
            // mixes the real and imaginary halves of Z.
            const cplx z = cplx(Z[t](i), Z[t](n + i)) * c[t];
            Y(i) -= z.real();
            Y(n + i) -= z.imag();
        }
    a.RecoverFEMSolution(Y, b, x);
}

} // namespace

void SolverMumps::solve(const WeakFormManager& manager, GfVariable& variable,
                        const fem::Array<int>& essentialTrueDofs) {
    WeakFormField& field = manager.getField(0);
    fem::LinearForm& b = field.getLinearForm();
    fem::BilinearForm& a = field.getBilinearForm();
    fem::GridFunction& x = variable.getGridFunction();
    // Forming the system can change x and b, so both are copied beforehand. The copies cover these
    // two vectors and are used on failure alone; after a success b stays as forming left it.
    const fem::Vector savedX(x), savedB(b);
    try {
        fem::SparseMatrix A;
        fem::Vector X, B;
        a.FormLinearSystem(essentialTrueDofs, x, b, A, X, B, 0);
        // The check sits inside the try block, so a refused type also gets x and b restored.
        if (!directKind(field.getMatrixType())) {
            std::cerr << "Unknown matrix type" << std::endl;
            throw std::runtime_error("Unknown matrix type");
        }
        fem::MUMPSSolver mumps;
        mumps.SetOperator(A);
        fem::Vector solution(X.Size());
        mumps.Mult(B, solution);
        X = solution;
        a.RecoverFEMSolution(X, b, x);
    } catch (...) {
        // Assigning through the vector base restores the values alone, and the bare throw passes
        // the original exception on unchanged.
        static_cast<fem::Vector&>(x) = savedX;
        static_cast<fem::Vector&>(b) = savedB;
        throw;
    }
}

void SolverMumps::solve(const WeakFormManager& manager, GfVariable& variable,
                        const fem::Array<int>& essentialTrueDofs, const MultiPointConstraints& constraints) {
    WeakFormField& field = manager.getField(0);
    fem::LinearForm& b = field.getLinearForm();
    fem::BilinearForm& a = field.getBilinearForm();
    fem::GridFunction& x = variable.getGridFunction();
    const fem::Vector savedX(x), savedB(b);
    try {
        fem::SparseMatrix A;
        fem::Vector X, B;
        a.FormLinearSystem(essentialTrueDofs, x, b, A, X, B, 0);
        ostrel::ensureNoEmptyRows(A);
        // The elimination works on the system after the essential dofs are removed, so it takes A
        // and B as formed, not the form's own data.
        const ostrel::Numerics::MultiPointElimination elimination(A, B, constraints);
        fem::MUMPSSolver mumps;
        mumps.SetOperator(elimination.reducedMatrix());
        // The factorised system has the reduced unknowns only; expand turns them back into a
        // vector for the full system, which recovery needs.
        fem::Vector s(elimination.reducedMatrix().Width());
        mumps.Mult(elimination.reducedRhs(), s);
        fem::Vector solution;
        elimination.expand(s, solution);
        X = solution;
        a.RecoverFEMSolution(X, b, x);
    } catch (...) {
        static_cast<fem::Vector&>(x) = savedX;
        static_cast<fem::Vector&>(b) = savedB;
        throw;
    }
}

void SolverMumps::solve(const WeakFormManagerComplex& manager, GfVariableComplex& variable,
                        const fem::Array<int>& essentialTrueDofs) {
    fem::ComplexLinearForm& b = manager.getLinearForm();
    fem::ComplexGridFunction& x = variable.getGridFunction();
    const fem::Vector savedX(x), savedB(b);
    try {
        // Both branches run under the same snapshot, so a singular correction system also leaves
        // the variable with its earlier values.
        if (!manager.getRankOneTerms().empty()) {
            solveWithRankOneTerms(manager, b, x, essentialTrueDofs);
            return;
        }
        ostrel::Numerics::solveComplexDirect(manager.getBilinearForm(), b, x, essentialTrueDofs);
    } catch (...) {
        static_cast<fem::Vector&>(x) = savedX;
        static_cast<fem::Vector&>(b) = savedB;
        throw;
    }
}

// No snapshot is needed here, since the solution is written only after the factorisation and the
// solve have returned.
void SolverMumps::solve(BlockSystem& system) {
    const auto A = ostrel::Numerics::assembleBlockOperator(system.getOperator());
    fem::MUMPSSolver mumps;
    mumps.SetOperator(*A);
    fem::Vector solution(A->Height());
    mumps.Mult(system.getRHS(), solution);
    fem::Vector& x = system.getSolution();
    // Values go into the existing storage without resizing it, so x must not be longer than the
    // assembled matrix is high.
    for (int i = 0; i < x.Size(); ++i)
        x(i) = solution(i);
}
