#include "Numerics/Solvers/BlockSolver.hpp"

#include "Core/Machine/Machine.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Numerics/Solvers/HypreSettings.hpp"
#include "Numerics/Solvers/tests/SolverDriversTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>
#include <stdexcept>

namespace {

using ostrel::BlockSolver;
using solvertest::constant;
using solvertest::Diffusion;
using solvertest::Mass;
using Coupling = ostrel::Core::WeakForms::GeneralBilinearForm<fem::MassIntegrator, 0, false>;

std::shared_ptr<fem::Solver> amg(fem::HypreParMatrix& A, fem::FiniteElementSpace&) {
    return ostrel::makeBoomerAmg(A, 0);
}

/// The field matrix -Delta + s on a space with u = 0 on its whole boundary, assembled independently.
struct Reference {
    Reference(fem::FiniteElementSpace& space, double s, const fem::Array<int>& ess) : form(&space), mass(s) {
        form.AddDomainIntegrator(new fem::DiffusionIntegrator());
        form.AddDomainIntegrator(new fem::MassIntegrator(mass));
        form.Assemble();
        form.Finalize();
        form.FormSystemMatrix(ess, A);
    }
    fem::BilinearForm form;
    fem::ConstantCoefficient mass;
    fem::SparseMatrix A;
};

class BlockSolverTest : public testing::Test {
protected:
    const Machine machine{false, Verbosity::DEFAULT};
    weakformtest::H1Setup setup{3, true, 1};
    fem::H1_FECollection quadratic{2, 3};
    fem::FiniteElementSpace second{&setup.mesh(), &quadratic};
    Marker all{Where::Volume, true};
    fem::ConstantCoefficient one{1.0};

    /// Fields u (order 1, -Delta + 1) and v (order 2, -Delta + 2), both zero on the boundary, with
    /// loads 1 and 0 and, when coupled, the mass coupling (v, u) in block (0, 1).
    std::unique_ptr<WeakFormManager> makeManager(bool coupled) {
        std::vector<WeakFormManager::FieldDefinition> fields(2);
        fields[0].space = &setup.space;
        fields[0].matrix_type = MatrixType::SymmetricPositiveDefinite;
        fields[1].space = &second;
        fields[1].matrix_type = MatrixType::SymmetricPositiveDefinite;
        auto manager = std::make_unique<WeakFormManager>(fields, AssemblyType::Legacy);
        manager->getField(0).addForm<Diffusion>("k", all, WeakFormManager::Flags::None, constant(1.0));
        manager->getField(0).addForm<Mass>("m", all, WeakFormManager::Flags::None, constant(1.0));
        manager->getField(1).addForm<Diffusion>("k", all, WeakFormManager::Flags::None, constant(1.0));
        manager->getField(1).addForm<Mass>("m", all, WeakFormManager::Flags::None, constant(2.0));
        manager->getField(0).getLinearForm().AddDomainIntegrator(new fem::DomainLFIntegrator(one));
        if (coupled) manager->addCouplingForm<Coupling>("c", 0, 1, all, constant(0.5));
        return manager;
    }

    fem::Array<int> boundaryDofs(fem::FiniteElementSpace& space) {
        fem::Array<int> marker(setup.mesh().bdr_attributes.Max()), ess;
        marker = 1;
        space.GetEssentialTrueDofs(marker, ess);
        return ess;
    }
};

// Two fields and one coupling block with coefficient -1: the solution satisfies
// [[A0, -C], [-C^T, A1]] (u; v) = (b0; 0) with C the coupling mass.
TEST_F(BlockSolverTest, CoupledFieldsSolveTheSymmetricBlockSystem) {
    auto manager = makeManager(true);
    fem::GridFunction u(&setup.space), v(&second);
    u = 0.0;
    v = 0.0;
    std::vector<BlockSolver::FieldSpec> specs(2);
    specs[0] = {boundaryDofs(setup.space), &u, amg};
    specs[1] = {boundaryDofs(second), &v, amg};
    const auto result = BlockSolver::solve(*manager, specs, -1.0, {1e-12, 0.0, 500, 0}, nullptr);
    EXPECT_TRUE(result.converged);
    EXPECT_GT(result.initialResidualNorm, 0.0);

    Reference A0(setup.space, 1.0, specs[0].essentialTrueDofs), A1(second, 2.0, specs[1].essentialTrueDofs);
    fem::MixedBilinearForm c(&second, &setup.space);
    fem::ConstantCoefficient half(0.5);
    c.AddDomainIntegrator(new fem::MassIntegrator(half));
    c.Assemble();
    c.Finalize();
    fem::OperatorHandle handle;
    c.FormRectangularSystemMatrix(specs[1].essentialTrueDofs, specs[0].essentialTrueDofs, handle);
    fem::LinearForm b0(&setup.space);
    b0.AddDomainIntegrator(new fem::DomainLFIntegrator(one));
    b0.Assemble();
    for (int k = 0; k < specs[0].essentialTrueDofs.Size(); ++k)
        b0.GetData()[specs[0].essentialTrueDofs[k]] = 0.0;

    fem::Vector r0(u.Size()), r1(v.Size()), t0(u.Size()), t1(v.Size());
    A0.A.Mult(u, r0);
    c.SpMat().Mult(v, t0);
    r0.Add(-1.0, t0);
    r0 -= b0;
    A1.A.Mult(v, r1);
    c.SpMat().MultTranspose(u, t1);
    r1.Add(-1.0, t1);
    EXPECT_LT(r0.Normlinf(), 1e-10 * b0.Normlinf());
    EXPECT_LT(r1.Normlinf(), 1e-10 * b0.Normlinf());
    EXPECT_GT(v.Normlinf(), 1e-4) << "the coupling reaches the second field";
}

// A border with k = 1 and corner d: the field solution satisfies (A - c~ d^-1 c~^T) x = b - c~ d^-1 g
// and the border value is d^-1 (g - c~^T x), c~ being the column with its essential entries zeroed;
// the previous border value enters the initial residual; an empty previous value is ignored.
TEST_F(BlockSolverTest, BorderOfOneMatchesTheClosedForm) {
    std::vector<WeakFormManager::FieldDefinition> fields(1);
    fields[0].space = &setup.space;
    fields[0].matrix_type = MatrixType::SymmetricPositiveDefinite;
    WeakFormManager manager(fields, AssemblyType::Legacy);
    manager.getField(0).addForm<Diffusion>("k", all, WeakFormManager::Flags::None, constant(1.0));
    manager.getField(0).addForm<Mass>("m", all, WeakFormManager::Flags::None, constant(1.0));
    manager.getField(0).getLinearForm().AddDomainIntegrator(new fem::DomainLFIntegrator(one));
    const fem::Array<int> ess = boundaryDofs(setup.space);
    const int n = setup.space.GetTrueVSize();

    BlockSolver::Border border;
    fem::Vector column(n);
    for (int i = 0; i < n; ++i)
        column(i) = 0.01 * std::cos(0.3 * i); // non-zero on essential dofs too
    border.columns = {column};
    border.corner.SetSize(1);
    border.corner(0, 0) = -4.0;
    border.rhs.SetSize(1);
    border.rhs(0) = 0.7;

    for (const bool previous : {false, true}) {
        fem::GridFunction x(&setup.space);
        x = 0.0;
        border.solution.SetSize(previous ? 1 : 0);
        if (previous) border.solution(0) = 3.0;
        std::vector<BlockSolver::FieldSpec> specs(1);
        specs[0] = {ess, &x, amg};
        const auto result = BlockSolver::solve(manager, specs, 1.0, {1e-13, 0.0, 500, 0}, &border);
        EXPECT_TRUE(result.converged);
        ASSERT_EQ(border.solution.Size(), 1);

        Reference A(setup.space, 1.0, ess);
        fem::LinearForm b(&setup.space);
        b.AddDomainIntegrator(new fem::DomainLFIntegrator(one));
        b.Assemble();
        fem::Vector ct(column);
        for (int k = 0; k < ess.Size(); ++k) {
            b.GetData()[ess[k]] = 0.0;
            ct(ess[k]) = 0.0;
        }
        const double d = -4.0, g = 0.7, lambda = border.solution(0);
        // A x + c~ lambda = b and c~^T x + d lambda = g: the closed form's two equations.
        fem::Vector r(n);
        A.A.Mult(x, r);
        r.Add(lambda, ct);
        r -= b;
        EXPECT_LT(r.Normlinf(), 1e-10 * b.Normlinf()) << previous;
        EXPECT_NEAR(lambda, (g - (ct * x)) / d, 1e-12) << previous;

        // The reported initial residual: ||b - A 0 - lambda_prev c~||.
        fem::Vector r0(b);
        if (previous) r0.Add(-3.0, ct);
        EXPECT_NEAR(result.initialResidualNorm, r0.Norml2(), 1e-12 * r0.Norml2()) << previous;
    }
}

// Two border columns across two coupled fields (each column with entries in both fields, on essential
// dofs too): the field values and both border values are those of a dense direct solve of the same
// bordered matrix [[K, c~], [c~^T, D]] to 1e-10, K the coupled block system with the essential rows and
// columns eliminated.
TEST_F(BlockSolverTest, TwoBorderColumnsAcrossTwoFieldsMatchADenseDirectSolve) {
    auto manager = makeManager(true);
    fem::GridFunction u(&setup.space), v(&second);
    u = 0.0;
    v = 0.0;
    std::vector<BlockSolver::FieldSpec> specs(2);
    specs[0] = {boundaryDofs(setup.space), &u, amg};
    specs[1] = {boundaryDofs(second), &v, amg};
    const int n0 = setup.space.GetTrueVSize(), n1 = second.GetTrueVSize(), n = n0 + n1;

    BlockSolver::Border border;
    for (int j = 0; j < 2; ++j) {
        fem::Vector column(n);
        for (int i = 0; i < n; ++i)
            column(i) = 0.01 * std::cos(0.3 * i + 1.7 * j) + (j == 1 && i >= n0 ? 0.02 : 0.0);
        border.columns.push_back(column);
    }
    // A negative definite corner keeps the Schur complement K − c~ D⁻¹ c~^T positive definite.
    border.corner.SetSize(2);
    border.corner(0, 0) = -4.0;
    border.corner(0, 1) = border.corner(1, 0) = 1.0;
    border.corner(1, 1) = -3.0;
    border.rhs.SetSize(2);
    border.rhs(0) = 0.7;
    border.rhs(1) = -0.2;
    border.solution.SetSize(2);
    border.solution = 0.0;
    const auto result = BlockSolver::solve(*manager, specs, -1.0, {1e-14, 0.0, 1000, 0}, &border);
    EXPECT_TRUE(result.converged);
    ASSERT_EQ(border.solution.Size(), 2);

    // The dense bordered matrix from independently assembled blocks.
    Reference A0(setup.space, 1.0, specs[0].essentialTrueDofs), A1(second, 2.0, specs[1].essentialTrueDofs);
    fem::MixedBilinearForm c(&second, &setup.space);
    fem::ConstantCoefficient half(0.5);
    c.AddDomainIntegrator(new fem::MassIntegrator(half));
    c.Assemble();
    c.Finalize();
    fem::OperatorHandle handle;
    c.FormRectangularSystemMatrix(specs[1].essentialTrueDofs, specs[0].essentialTrueDofs, handle);
    fem::DenseMatrix M(n + 2);
    M = 0.0;
    fem::DenseMatrix a0, a1, cc;
    A0.A.ToDenseMatrix(a0);
    A1.A.ToDenseMatrix(a1);
    c.SpMat().ToDenseMatrix(cc);
    for (int i = 0; i < n0; ++i)
        for (int k = 0; k < n0; ++k)
            M(i, k) = a0(i, k);
    for (int i = 0; i < n1; ++i)
        for (int k = 0; k < n1; ++k)
            M(n0 + i, n0 + k) = a1(i, k);
    for (int i = 0; i < n0; ++i)
        for (int k = 0; k < n1; ++k) {
            M(i, n0 + k) = -cc(i, k);
            M(n0 + k, i) = -cc(i, k);
        }
    std::vector<char> held(static_cast<std::size_t>(n), 0);
    for (int d : specs[0].essentialTrueDofs)
        held[static_cast<std::size_t>(d)] = 1;
    for (int d : specs[1].essentialTrueDofs)
        held[static_cast<std::size_t>(n0 + d)] = 1;
    for (int j = 0; j < 2; ++j) {
        for (int i = 0; i < n; ++i) {
            const double value = held[static_cast<std::size_t>(i)] ? 0.0 : border.columns[j](i);
            M(i, n + j) = value;
            M(n + j, i) = value;
        }
        for (int k = 0; k < 2; ++k)
            M(n + j, n + k) = border.corner(j, k);
    }
    fem::Vector rhs(n + 2);
    rhs = 0.0;
    fem::LinearForm b0(&setup.space);
    b0.AddDomainIntegrator(new fem::DomainLFIntegrator(one));
    b0.Assemble();
    for (int i = 0; i < n0; ++i)
        rhs(i) = held[static_cast<std::size_t>(i)] ? 0.0 : b0.GetData()[i];
    rhs(n) = 0.7;
    rhs(n + 1) = -0.2;
    fem::DenseMatrixInverse inverse(M);
    fem::Vector exact(n + 2);
    inverse.Mult(rhs, exact);

    double scale = 0.0, error = 0.0;
    for (int i = 0; i < n0; ++i) {
        scale = std::max(scale, std::abs(exact(i)));
        error = std::max(error, std::abs(u(i) - exact(i)));
    }
    for (int i = 0; i < n1; ++i)
        error = std::max(error, std::abs(v(i) - exact(n0 + i)));
    EXPECT_LT(error, 1e-10 * scale);
    for (int j = 0; j < 2; ++j)
        EXPECT_NEAR(border.solution(j), exact(n + j), 1e-10 * std::abs(exact(n + j))) << j;
    EXPECT_GT(v.Normlinf(), 1e-4) << "the coupling reaches the second field";
}

// Too few iterations: the one-line message, not converged, no exception; a spec count that is not
// the field count is refused before anything is assembled.
TEST_F(BlockSolverTest, NonConvergenceIsPrintedAndSpecCountsAreChecked) {
    auto manager = makeManager(true);
    fem::GridFunction u(&setup.space), v(&second);
    u = 0.0;
    v = 0.0;
    std::vector<BlockSolver::FieldSpec> specs(2);
    specs[0] = {boundaryDofs(setup.space), &u, amg};
    specs[1] = {boundaryDofs(second), &v, amg};
    testing::internal::CaptureStdout();
    const auto result = BlockSolver::solve(*manager, specs, -1.0, {1e-14, 0.0, 1, 0}, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(result.converged);
    // The library's method may print its own warning before the solver's line.
    const std::size_t line = out.rfind("[BlockSolver] CG did not converge in 1 iterations (final residual ");
    ASSERT_NE(line, std::string::npos) << out;
    EXPECT_EQ(out.find('\n', line), out.size() - 1) << out;
    EXPECT_EQ(out.substr(out.size() - 3), ").\n");

    specs.push_back(specs[0]);
    try {
        BlockSolver::solve(*manager, specs, -1.0, {}, nullptr);
        ADD_FAILURE() << "three specs for two fields";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "BlockSolver::solve: one FieldSpec per manager field is required.");
    }
}

} // namespace
