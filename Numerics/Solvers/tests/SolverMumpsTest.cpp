/*
 * Checks the direct solver on assembled fields, on fields with multi-point constraints and on
 * block systems. Field tests build a Poisson setup, assemble it and let the solver write into the
 * setup's variable, then compare with an iterative reference, the earlier values or the constraint
 * equations. The block test works backwards: it picks a solution, applies the operator to get the
 * right-hand side and expects the solve to return the choice.
 */
#include "Numerics/Solvers/SolverMumps.hpp"

#include "Core/Machine/Machine.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Numerics/Solvers/BlockSystem.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"
#include "Numerics/Solvers/tests/SolverDriversTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace {

using solvertest::PoissonSetup;

// The direct solve of every direct kind equals a tightly converged AMG solve of the same system.
TEST(SolverMumps, RealSolveEqualsTheIterativeSolve) {
    const Machine machine(false, Verbosity::DEFAULT);
    fem::Vector iterative;
    {
        // The setup lives only in this scope, so the reference values are copied out before it is
        // destroyed.
        PoissonSetup p(4, true, 2);
        p.assemble();
        SolverAmg::Settings settings;
        settings.name = "Reference";
        settings.relativeTolerance = 1e-14;
        settings.maxIterations = 1000;
        // Asserted, not just expected: the comparisons below mean nothing without a converged
        // reference.
        ASSERT_TRUE(SolverAmg::solve(p.manager, p.variable, p.ess, settings));
        iterative = p.variable.getGridFunction();
    }
    // The diffusion plus mass matrix is symmetric positive definite, so it may also be declared
    // symmetric indefinite or general, and the three declarations must give one solution.
    for (const MatrixType type :
         {MatrixType::SymmetricPositiveDefinite, MatrixType::SymmetricIndefinite, MatrixType::General}) {
        PoissonSetup p(4, true, 2, solvertest::poissonExact, nullptr, type);
        p.assemble();
        SolverMumps::solve(p.manager, p.variable, p.ess);
        fem::Vector difference(p.variable.getGridFunction());
        difference -= iterative;
        EXPECT_LT(difference.Normlinf(), 1e-10) << to_string(type);
    }
}

// A field whose matrix kind no direct solver takes: the text on standard error, the exception, and
// the field as it was.
TEST(SolverMumps, UnknownMatrixTypeIsRefusedAndChangesNothing) {
    const Machine machine(false, Verbosity::DEFAULT);
    PoissonSetup p(2, false, 1, solvertest::poissonExact, nullptr, MatrixType::Undefined);
    p.assemble();
    fem::GridFunction& x = p.variable.getGridFunction();
    // Neighbouring entries differ (0.5, 0.49, 0.48, ...), so a partial overwrite or a reset to
    // zero would show in the exact comparison at the end.
    for (int i = 0; i < x.Size(); ++i)
        x(i) = 0.5 - 0.01 * i;
    const fem::Vector before(x);
    testing::internal::CaptureStderr();
    try {
        SolverMumps::solve(p.manager, p.variable, p.ess);
        ADD_FAILURE() << "an undefined matrix type was solved";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Unknown matrix type");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown matrix type\n");
    for (int i = 0; i < x.Size(); ++i)
        ASSERT_EQ(x(i), before(i)) << i;
}

// Multi-point constraints are solved, not skipped: u_s - u_p = g holds to round-off.
TEST(SolverMumps, MultiPointConstraintsAreSolved) {
    const Machine machine(false, Verbosity::DEFAULT);
    PoissonSetup p(3, false, 2);
    // The array is zero-based while attributes start at one: entries 2 and 4 free attributes 3 and
    // 5, the two faces paired below.
    p.fixed[2] = p.fixed[4] = 0;
    p.assemble();
    ostrel::Types::RigidTransform shift;
    // One unit along the first axis is the distance between the two opposite faces of the unit
    // cube.
    shift.translation(0) = -1.0;
    const auto pairs = ostrel::make_dof_pairs(p.setup.space, Marker(Where::Boundary, {5}),
                                              Marker(Where::Boundary, {3}), shift);
    fem::Array<int> isFixed(p.setup.space.GetTrueVSize());
    isFixed = 0;
    for (int k = 0; k < p.ess.Size(); ++k)
        isFixed[p.ess[k]] = 1;
    std::vector<ostrel::DofPair> free;
    // Pairs on the rim of the faces also lie on faces that stay fixed. Both values there are 0,
    // which contradicts a jump of -0.2, so such pairs get no constraint row.
    for (const ostrel::DofPair& pair : pairs)
        if (!isFixed[pair.master_tdof] && !isFixed[pair.slave_tdof]) free.push_back(pair);
    const int rows = static_cast<int>(free.size());
    MultiPointConstraints constraints(rows, p.setup.space.GetTrueVSize());
    for (int r = 0; r < rows; ++r) {
        // Row r reads x(slave) - x(master) = -0.2; the primary and secondary lists name the same
        // two dofs in row order.
        constraints.Add(r, free[r].slave_tdof, 1.0);
        constraints.Add(r, free[r].master_tdof, -1.0);
        constraints.primary.Append(free[r].master_tdof);
        constraints.secondary.Append(free[r].slave_tdof);
        constraints.rhs(r) = -0.2;
    }
    SolverMumps::solve(p.manager, p.variable, p.ess, constraints);
    const fem::GridFunction& x = p.variable.getGridFunction();
    double largest = 0.0;
    for (const ostrel::DofPair& pair : free) {
        EXPECT_NEAR(x(pair.slave_tdof) - x(pair.master_tdof), -0.2, 1e-12);
        largest = std::max(largest, std::abs(x(pair.master_tdof)));
    }
    // The jump alone could be met by a nearly constant field, so the size of the solution is
    // checked too.
    EXPECT_GT(largest, 0.05) << "a solution was computed";
}

/// y = c * (v . x) for a fixed v: an operator without a matrix, probed by the direct solve.
class RankOne : public fem::Operator {
public:
    // The flag picks the shape: a column has v.Size() rows and one column, a row is its transpose.
    RankOne(fem::Vector v, bool column)
        : fem::Operator(column ? v.Size() : 1, column ? 1 : v.Size()), v_(v) {}
    // The height tells the shapes apart: a row returns the dot product, a column scales v by the
    // single input. For a v of length one both branches give the same number.
    void Mult(const fem::Vector& x, fem::Vector& y) const override {
        if (height == 1)
            y(0) = v_ * x;
        else
            for (int i = 0; i < height; ++i)
                y(i) = v_(i) * x(0);
    }
    void MultTranspose(const fem::Vector& x, fem::Vector& y) const override {
        if (height == 1)
            for (int i = 0; i < width; ++i)
                y(i) = v_(i) * x(0);
        else
            y(0) = v_ * x;
    }

private:
    fem::Vector v_;
};

// A bordered block system [[A, c], [c^T, d]] with coefficients is solved into the system's solution.
TEST(SolverMumps, BlockSystemsAreSolved) {
    const int n = 12;
    fem::SparseMatrix A(n, n);
    for (int i = 0; i < n; ++i) {
        A.Add(i, i, 4.0);
        if (i > 0) A.Add(i, i - 1, -1.0);
        if (i + 1 < n) A.Add(i, i + 1, -1.0);
    }
    A.Finalize();
    fem::Vector c(n);
    for (int i = 0; i < n; ++i)
        c(i) = 0.1 * (i + 1);
    RankOne column(c, true), row(c, false);
    fem::DenseMatrix d(1);
    d(0, 0) = 5.0;
    fem::Array<int> offsets(3);
    // Entries 0 to 11 belong to the field and entry 12 to the border; the last offset is the total
    // size, 13.
    offsets[0] = 0;
    offsets[1] = n;
    offsets[2] = n + 1;
    BlockSystem system(offsets, {{"field", n, BlockInfo::Field}, {"border", 1, BlockInfo::Auxiliary}});
    // The coefficient scales the block, so the system holds 8 on the diagonal and -2 beside it.
    // Row 0 therefore reads 8 x(0) - 2 x(1) + 0.1 x(12).
    system.getOperator().SetBlock(0, 0, &A, 2.0);
    system.getOperator().SetBlock(0, 1, &column);
    system.getOperator().SetBlock(1, 0, &row);
    system.getOperator().SetBlock(1, 1, &d);
    fem::Vector expected(n + 1);
    for (int i = 0; i <= n; ++i)
        expected(i) = std::sin(0.7 * i) + 0.3;
    system.getOperator().Mult(expected, system.getRHS());
    SolverMumps::solve(system);
    for (int i = 0; i <= n; ++i)
        EXPECT_NEAR(system.getSolution()(i), expected(i), 1e-12) << i;
}

} // namespace
