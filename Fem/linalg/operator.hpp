// Operator: a linear map y = A x between vectors of sizes Width() -> Height(), and its family:
// Solver (an operator that approximates an inverse), Matrix, TransposeOperator, ProductOperator,
// RAPOperator (y = Rt^T A P x), ConstrainedOperator (essential dofs eliminated) and IdentityOperator.
#pragma once

#include "Fem/linalg/vector.hpp"

#include <iostream>

namespace fem {

class MatrixInverse;

class Operator {
public:
    /// How an operator treats the diagonal of eliminated rows.
    enum DiagonalPolicy { DIAG_ZERO = 0, DIAG_ONE = 1, DIAG_KEEP = 2 };
    /// Storage types recognised by OperatorHandle.
    enum Type { ANY_TYPE = 0, FEM_SPARSEMAT = 1, Hypre_ParCSR = 2 };

    explicit Operator(int s = 0) : height(s), width(s) {}
    Operator(int h, int w) : height(h), width(w) {}

    int Height() const { return height; }
    int Width() const { return width; }
    int NumRows() const { return height; }
    int NumCols() const { return width; }

    virtual MemoryClass GetMemoryClass() const { return MemoryClass::HOST; }
    /// y = A x
    virtual void Mult(const Vector& x, Vector& y) const = 0;
    /// y = |A| x (entry-wise absolute values); the default aborts.
    virtual void AbsMult(const Vector& x, Vector& y) const;
    /// y = A^T x; the default aborts.
    virtual void MultTranspose(const Vector& x, Vector& y) const;
    virtual void AbsMultTranspose(const Vector& x, Vector& y) const;
    /// y += a A x (the default uses Mult and a temporary).
    virtual void AddMult(const Vector& x, Vector& y, const double a = 1.0) const;
    virtual void AddMultTranspose(const Vector& x, Vector& y, const double a = 1.0) const;
    virtual void ArrayMult(const Array<const Vector*>& X, Array<Vector*>& Y) const;
    virtual void ArrayMultTranspose(const Array<const Vector*>& X, Array<Vector*>& Y) const;
    virtual void ArrayAddMult(const Array<const Vector*>& X, Array<Vector*>& Y, const Array<double>& a) const;
    virtual void ArrayAddMultTranspose(const Array<const Vector*>& X, Array<Vector*>& Y,
                                       const Array<double>& a) const;
    /// The same actions under names that take the vectors as separate arguments; they forward.
    virtual void MultMV(const Vector& x, Vector& y) const { Mult(x, y); }
    virtual void MultTransposeMV(const Vector& x, Vector& y) const { MultTranspose(x, y); }
    /// The derivative at x of a nonlinear operator; the default aborts.
    virtual Operator& GetGradient(const Vector& x) const;
    virtual Operator& GetGradientMV(const Vector& x) const { return GetGradient(x); }
    /// diag(A); the default aborts.
    virtual void AssembleDiagonal(Vector& diag) const;
    /// Prolongation and restriction of the operator's input and output; nullptr means identity.
    virtual const Operator* GetProlongation() const { return nullptr; }
    virtual const Operator* GetRestriction() const { return nullptr; }
    virtual const Operator* GetOutputProlongation() const { return GetProlongation(); }
    virtual const Operator* GetOutputRestrictionTranspose() const { return nullptr; }
    virtual const Operator* GetOutputRestriction() const { return GetRestriction(); }
    /// x = P X (identity when there is no prolongation).
    virtual void RecoverFEMSolution(const Vector& X, const Vector& b, Vector& x);
    /// Writes the entries as "i j value" lines (1-based) found by applying the operator to unit vectors.
    virtual void PrintMatlab(std::ostream& out, int n = 0, int m = 0) const;
    virtual ~Operator() = default;
    virtual Type GetType() const { return ANY_TYPE; }

protected:
    int height;
    int width;
};

/// An operator that approximates the inverse of another. With iterative_mode, Mult uses y as the
/// initial guess.
class Solver : public Operator {
public:
    bool iterative_mode;

    explicit Solver(int s = 0, bool iter_mode = false) : Operator(s), iterative_mode(iter_mode) {}
    Solver(int h, int w, bool iter_mode = false) : Operator(h, w), iterative_mode(iter_mode) {}
    /// Sets the operator to invert (or precondition).
    virtual void SetOperator(const Operator& op) = 0;
};

/// An operator whose entries can be addressed.
class Matrix : public Operator {
public:
    explicit Matrix(int s) : Operator(s) {}
    Matrix(int h, int w) : Operator(h, w) {}
    virtual double& Elem(int i, int j) = 0;
    virtual const double& Elem(int i, int j) const = 0;
    /// A new inverse of the matrix, owned by the caller.
    virtual MatrixInverse* Inverse() const = 0;
    virtual void Finalize(int) {}
    virtual void Print(std::ostream& out = std::cout, int width = 4) const;
};

class MatrixInverse : public Solver {
public:
    MatrixInverse() = default;
    explicit MatrixInverse(const Matrix& mat) : Solver(mat.Height(), mat.Width()) {}
};

/// y = x
class IdentityOperator : public Operator {
public:
    explicit IdentityOperator(int n) : Operator(n) {}
    void Mult(const Vector& x, Vector& y) const override { y = x; }
    void MultTranspose(const Vector& x, Vector& y) const override { y = x; }
};

/// y = a A x; A is not owned.
class ScaledOperator : public Operator {
public:
    ScaledOperator(const Operator* A, double a) : Operator(A->Height(), A->Width()), A_(*A), a_(a) {}
    void Mult(const Vector& x, Vector& y) const override;
    void MultTranspose(const Vector& x, Vector& y) const override;

private:
    const Operator& A_;
    double a_;
};

/// y = A^T x; A is not owned.
class TransposeOperator : public Operator {
public:
    explicit TransposeOperator(const Operator* a) : Operator(a->Width(), a->Height()), A(*a) {}
    explicit TransposeOperator(const Operator& a) : Operator(a.Width(), a.Height()), A(a) {}
    void Mult(const Vector& x, Vector& y) const override { A.MultTranspose(x, y); }
    void MultTranspose(const Vector& x, Vector& y) const override { A.Mult(x, y); }

private:
    const Operator& A;
};

/// y = A (B x), owning A and/or B on request.
class ProductOperator : public Operator {
public:
    ProductOperator(const Operator* A, const Operator* B, bool ownA, bool ownB);
    ~ProductOperator() override;
    ProductOperator(const ProductOperator&) = delete;
    ProductOperator& operator=(const ProductOperator&) = delete;
    void Mult(const Vector& x, Vector& y) const override;
    void MultTranspose(const Vector& x, Vector& y) const override;

private:
    const Operator* A_;
    const Operator* B_;
    bool ownA_, ownB_;
    mutable Vector z_;
};

/// y = Rt^T A P x. The three operators are not owned.
class RAPOperator : public Operator {
public:
    RAPOperator(const Operator& Rt, const Operator& A, const Operator& P);
    void Mult(const Vector& x, Vector& y) const override;
    void MultTranspose(const Vector& x, Vector& y) const override;

private:
    const Operator& Rt_;
    const Operator& A_;
    const Operator& P_;
    mutable Vector Px_, APx_;
};

/// A with the listed (essential) dofs eliminated: y = A (x zeroed on the list), then on the list
/// y_i = x_i (DIAG_ONE), 0 (DIAG_ZERO) or A_ii x_i (DIAG_KEEP).
class ConstrainedOperator : public Operator {
public:
    ConstrainedOperator(Operator* A, const Array<int>& list, bool own_A = false,
                        DiagonalPolicy diag_policy = DIAG_ONE);
    ~ConstrainedOperator() override;
    ConstrainedOperator(const ConstrainedOperator&) = delete;
    ConstrainedOperator& operator=(const ConstrainedOperator&) = delete;

    /// b -= A (x restricted to the list); then on the list b_i = x_i, 0 or A_ii x_i by the policy.
    void EliminateRHS(const Vector& x, Vector& b) const;
    void Mult(const Vector& x, Vector& y) const override;
    void MultTranspose(const Vector& x, Vector& y) const override;
    void AssembleDiagonal(Vector& diag) const override;
    void SetDiagonalPolicy(DiagonalPolicy p) { diag_policy_ = p; }
    const Array<int>& GetConstraintList() const { return constraint_list_; }

private:
    /// The diagonal entries of A on the list (read when the policy is DIAG_KEEP).
    void ListDiagonal(Vector& d) const;

    Array<int> constraint_list_;
    Operator* A_;
    bool own_A_;
    DiagonalPolicy diag_policy_;
    mutable Vector z_, w_;
};

/// A time-dependent operator k = f(x, t) for x' = f(x, t); implicit schemes also solve
/// k = f(x + dt k, t) through ImplicitSolve.
class TimeDependentOperator : public Operator {
public:
    enum Type { EXPLICIT = 0, IMPLICIT = 1, HOMOGENEOUS = 2 };

    explicit TimeDependentOperator(int n = 0, double t0 = 0.0, Type type = EXPLICIT)
        : Operator(n), t(t0), type_(type) {}
    TimeDependentOperator(int h, int w, double t0 = 0.0, Type type = EXPLICIT)
        : Operator(h, w), t(t0), type_(type) {}

    virtual double GetTime() const { return t; }
    virtual void SetTime(const double t_) { t = t_; }
    bool isExplicit() const { return type_ == EXPLICIT; }
    bool isImplicit() const { return !isExplicit(); }
    bool isHomogeneous() const { return type_ == HOMOGENEOUS; }
    /// k = f(x, t) at the current time; the default aborts.
    void Mult(const Vector& x, Vector& k) const override;
    /// Solves k = f(x + dt k, t) at the current time; the default aborts.
    virtual void ImplicitSolve(const double dt, const Vector& x, Vector& k);

protected:
    double t;

private:
    Type type_;
};

} // namespace fem
