#pragma once
// Block-diagonal preconditioner: one solver per diagonal block of a block system, applied block by
// block. Blocks without a solver are left as they are in the output.
#include "Fem/general/array.hpp"
#include "Fem/linalg/operator.hpp"

#include <memory>
#include <vector>

class DynamicDiagonalPreconditioner : public fem::Solver {
public:
    /// offsets: n + 1 increasing block offsets starting at 0 (copied).
    explicit DynamicDiagonalPreconditioner(const fem::Array<int>& offsets);
    DynamicDiagonalPreconditioner(const fem::Array<int>& offsets,
                                  const std::vector<std::shared_ptr<fem::Operator>>& solvers);

    /// Appends the solver of the next block; it must be square of that block's size.
    void AddSolver(const std::shared_ptr<fem::Operator>& solver);
    static int ComputeTotalHeight(const std::vector<std::shared_ptr<fem::Operator>>& solvers);

    void Mult(const fem::Vector& x, fem::Vector& y) const override;
    void SetOperator(const fem::Operator&) override {}

private:
    void checkSolver(std::size_t block, const fem::Operator* solver) const;

    fem::Array<int> offsets;
    std::vector<std::shared_ptr<fem::Operator>> solvers;
};
