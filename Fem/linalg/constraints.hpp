// Elimination of linear constraints B u = g. The constrained ("secondary") dofs are solved for in
// terms of the free ("primary") ones: u_s = -B_s^-1 B_p u_p + B_s^-1 g, with B_s the square block
// of B on the Lagrange rows and secondary columns (LU-factored) and B_p its primary columns. An
// EliminationProjection P maps reduced vectors to full ones, so u = P x_red + g~.
#pragma once

#include "Fem/linalg/densemat.hpp"
#include "Fem/linalg/sparsemat.hpp"

#include <memory>

namespace fem {

class Eliminator {
public:
    /// B: constraints x dofs; lagrange_rows select the rows, primary and secondary the columns
    /// (as many secondary dofs as rows). A singular B_s throws.
    Eliminator(const SparseMatrix& B, const Array<int>& lagrange_rows, const Array<int>& primary_tdofs,
               const Array<int>& secondary_tdofs);

    const Array<int>& LagrangeDofs() const { return lagrange_tdofs; }
    const Array<int>& PrimaryDofs() const { return primary_tdofs; }
    const Array<int>& SecondaryDofs() const { return secondary_tdofs; }

    /// out = -B_s^-1 B_p in (primary values -> secondary values).
    void Eliminate(const Vector& in, Vector& out) const;
    /// out = -B_p^T B_s^-T in (secondary -> primary).
    void EliminateTranspose(const Vector& in, Vector& out) const;
    /// out = B_s^-1 in
    void LagrangeSecondary(const Vector& in, Vector& out) const;
    /// out = B_s^-T in
    void LagrangeSecondaryTranspose(const Vector& in, Vector& out) const;
    /// mat = -B_s^-1 B_p (secondary x primary).
    void ExplicitAssembly(DenseMatrix& mat) const;

private:
    Array<int> lagrange_tdofs, primary_tdofs, secondary_tdofs;
    DenseMatrix Bp, Bs, BsT;
    DenseMatrixInverse Bsinverse, BsTinverse;
};

/// The square map that fills the secondary entries from the primary ones and copies the others:
/// (P x)_s = -B_s^-1 B_p x_p for each eliminator, (P x)_i = x_i elsewhere.
class EliminationProjection : public Operator {
public:
    /// A gives the size; the eliminators are not owned.
    EliminationProjection(const Operator& A, Array<Eliminator*>& eliminators);

    void Mult(const Vector& x, Vector& y) const override;
    void MultTranspose(const Vector& x, Vector& y) const override;
    /// P as a finalised sparse matrix (new, owned by the caller).
    SparseMatrix* AssembleExact() const;
    /// gtilde = 0 except on the secondary dofs, where gtilde_s = B_s^-1 g_lagrange.
    void BuildGTilde(const Vector& g, Vector& gtilde) const;

private:
    const Operator& Aop; // not owned
    Array<Eliminator*> eliminators_;
};

} // namespace fem
