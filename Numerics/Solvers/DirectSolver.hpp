#pragma once
// The framework's sparse direct solver: a serial copy of the operator factorised by MUMPS.
#include "Numerics/Direct/MUMPSSolver.hpp"
#include "Numerics/Hypre/HypreParMatrix.hpp"

#include <cstdint>
#include <memory>

namespace ostrel::Numerics {

/// The kind of matrix a caller announces; kept for the back end, which factorises every kind as a
/// general matrix.
enum class DirectMatrixType : std::uint8_t { General = 0, SymmetricPositiveDefinite = 1, Symmetric = 2 };

class DirectSolver {
public:
    explicit DirectSolver(DirectMatrixType type = DirectMatrixType::General) : type_(type) {}

    /// Copies and factorises A; replaces an earlier operator.
    void setOperator(fem::HypreParMatrix& A);
    /// x = A^-1 b.
    void mult(const fem::Vector& b, fem::Vector& x) const;
    DirectMatrixType type() const { return type_; }

private:
    DirectMatrixType type_;
    std::unique_ptr<fem::SparseMatrix> matrix_;
    std::unique_ptr<fem::MUMPSSolver> mumps_;
};

} // namespace ostrel::Numerics
