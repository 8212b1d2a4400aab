// Complex operators acting on real vectors of size 2n that hold the real part and then the
// imaginary part: with A = A_r + i A_i, the HERMITIAN convention applies [[A_r, -A_i], [A_i, A_r]]
// and BLOCK_SYMMETRIC applies [[A_r, -A_i], [-A_i, -A_r]] (the second row negated, which keeps
// symmetric parts symmetric). A missing part is zero.
#pragma once

#include "Fem/linalg/sparsemat.hpp"

namespace fem {

class ComplexOperator : public Operator {
public:
    enum Convention { HERMITIAN = 0, BLOCK_SYMMETRIC = 1 };

    /// Either part may be null (zero); parts are deleted with this operator when owned.
    ComplexOperator(Operator* Op_Real, Operator* Op_Imag, bool ownReal, bool ownImag,
                    Convention convention = HERMITIAN);
    ~ComplexOperator() override;
    ComplexOperator(const ComplexOperator&) = delete;
    ComplexOperator& operator=(const ComplexOperator&) = delete;

    bool hasRealPart() const { return Op_Real_ != nullptr; }
    bool hasImagPart() const { return Op_Imag_ != nullptr; }
    /// The real or imaginary part; a missing part throws.
    virtual Operator& real();
    virtual Operator& imag();
    virtual const Operator& real() const;
    virtual const Operator& imag() const;
    Convention GetConvention() const { return convention_; }
    void SetConvention(const Convention& convention) { convention_ = convention; }

    void Mult(const Vector& x, Vector& y) const override;
    void MultTranspose(const Vector& x, Vector& y) const override;

protected:
    Operator* Op_Real_;
    Operator* Op_Imag_;
    bool ownReal_, ownImag_;
    Convention convention_;
    mutable Vector tmp_;
};

/// A ComplexOperator over two sparse matrices, which can also be assembled as one real 2n x 2n matrix.
class ComplexSparseMatrix : public ComplexOperator {
public:
    ComplexSparseMatrix(SparseMatrix* A_Real, SparseMatrix* A_Imag, bool ownReal, bool ownImag,
                        Convention convention = HERMITIAN)
        : ComplexOperator(A_Real, A_Imag, ownReal, ownImag, convention) {}

    SparseMatrix& real() override;
    SparseMatrix& imag() override;
    const SparseMatrix& real() const override;
    const SparseMatrix& imag() const override;
    /// The 2n x 2n real matrix of the convention (new, finalised, owned by the caller).
    SparseMatrix* GetSystemMatrix() const;
};

} // namespace fem
