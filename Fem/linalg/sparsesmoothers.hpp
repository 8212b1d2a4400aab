// Smoothers built on an assembled SparseMatrix: Jacobi variants (DSmoother) and Gauss-Seidel
// sweeps (GSSmoother). Without iterative_mode a smoothing starts from y = 0.
#pragma once

#include "Fem/linalg/sparsemat.hpp"

namespace fem {

class SparseSmoother : public MatrixInverse {
public:
    SparseSmoother() = default;
    explicit SparseSmoother(const SparseMatrix& a) : MatrixInverse(a), oper(&a) {}
    /// op must be a finalised SparseMatrix (not owned).
    void SetOperator(const Operator& op) override;

protected:
    const SparseMatrix* oper = nullptr; // not owned
};

/// Jacobi smoothing: each of `its` steps is y += scale D^-1 (x - A y). type 0 uses the diagonal,
/// 1 the l1 row norms, 2 the row sums (lumped).
class DSmoother : public SparseSmoother {
public:
    explicit DSmoother(int t = 0, double s = 1.0, int it = 1) : type(t), scale(s), iterations(it) {}
    DSmoother(const SparseMatrix& a, int t = 0, double s = 1.0, int it = 1);
    void SetOperator(const Operator& op) override;
    void Mult(const Vector& x, Vector& y) const override;
    void MultTranspose(const Vector& x, Vector& y) const override { Mult(x, y); }

private:
    void BuildDiagonal();

    int type;
    double scale;
    int iterations;
    Vector dinv;
    mutable Vector z;
};

/// Gauss-Seidel sweeps: type 0 symmetric (forward then backward), 1 forward, 2 backward; `its`
/// sweeps per application.
class GSSmoother : public SparseSmoother {
public:
    explicit GSSmoother(int t = 0, int it = 1);
    GSSmoother(const SparseMatrix& a, int t = 0, int it = 1);
    void Mult(const Vector& x, Vector& y) const override;

private:
    void Sweep(const Vector& x, Vector& y, bool forward) const;

    int type;
    int iterations;
};

} // namespace fem
