#pragma once
// Block-Jacobi smoother whose blocks are lines of strongly coupled unknowns: chains that follow the
// strongest off-diagonal couplings of the matrix, at most a given length. Each line's diagonal block
// is factorised once (LU with partial pivoting) and solved exactly at every application.
#include "Fem/linalg/operator.hpp"
#include "Numerics/Hypre/HypreParMatrix.hpp"

#include <cstdint>
#include <vector>

namespace ostrel::Numerics {

class LineBlockSmoother : public fem::Solver {
public:
    /// Lines follow couplings |a_kj| >= threshold * max_j |a_kj|, each of at most maxLineLength rows.
    LineBlockSmoother(const fem::HypreParMatrix& A, double threshold, int maxLineLength);

    /// y = B^-1 x with B the block-diagonal part of A over the lines.
    void Mult(const fem::Vector& x, fem::Vector& y) const override;
    void SetOperator(const fem::Operator&) override {}

    const std::vector<std::vector<std::int32_t>>& lines() const { return lines_; }

private:
    std::vector<std::vector<std::int32_t>> lines_;
    std::vector<std::vector<double>> factors_;
    std::vector<std::vector<std::int32_t>> pivots_;
};

} // namespace ostrel::Numerics
