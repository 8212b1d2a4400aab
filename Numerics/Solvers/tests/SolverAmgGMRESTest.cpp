/*
 * Solves small edge-element curl-curl systems with complex coefficients and checks the results of
 * SolverAmgGMRES and SolverMumps against each other or against the equations. The first two tests
 * compare an iterative with a direct solution in the maximum norm, once on bare complex forms and
 * once through WeakFormManagerComplex. The third has no second solution to compare with, so it
 * measures the residual of the direct solution from dense copies of the matrix. In each test the
 * forms are assembled before the solve, and the dofs on the whole boundary are passed as held.
 */
#include "Numerics/Solvers/SolverAmgGMRES.hpp"

#include "Fem/fem/bilininteg_vecfe.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/complex_forms.hpp"
#include "Fem/fem/complex_gridfunc.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/lininteg_vecfe.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <sstream>
#include <vector>

namespace {

/// curl nu curl A + i omega sigma A = J on the unit cube with A x n = 0, nu = 1, a conductor
/// (sigma = 1) in x < 1/2 and a poor conductor (sigma = 1e-2) elsewhere, J = (y, 1 - x, 0.5) + i (0, z, 0).
struct EddyCurrentProblem {
    // The conductivity passed to the mass term already contains omega: with omega = 10 it is 10
    // for x < 1/2 and 0.1 elsewhere. The convention must be the same for the matrix and the load,
    // so both forms receive the one argument.
    EddyCurrentProblem(fem::Element::Type type, int n, int order, double omega,
                       fem::ComplexOperator::Convention convention)
        : mesh(fem::Mesh::MakeCartesian3D(n, n, n, type)), fec(order, 3), fes(&mesh, &fec),
          conductivity([omega](const fem::Vector& p) { return omega * (p(0) < 0.5 ? 1.0 : 1e-2); }),
          jr(3,
             [](const fem::Vector& p, fem::Vector& j) {
                 j(0) = p(1);
                 j(1) = 1.0 - p(0);
                 j(2) = 0.5;
             }),
          ji(3,
             [](const fem::Vector& p, fem::Vector& j) {
                 j(0) = 0.0;
                 j(1) = p(2);
                 j(2) = 0.0;
             }),
          a(&fes, convention), b(&fes, convention), x(&fes) {
        // One marker per boundary attribute, all set to 1, so the tangential dofs of all six faces
        // end up in ess.
        fem::Array<int> boundary(mesh.bdr_attributes.Max());
        boundary = 1;
        fes.GetEssentialTrueDofs(boundary, ess);
        a.AddDomainIntegrator(new fem::CurlCurlIntegrator(), new fem::VectorFEMassIntegrator(conductivity));
        a.Assemble();
        a.Finalize();
        b.AddDomainIntegrator(new fem::VectorFEDomainLFIntegrator(jr),
                              new fem::VectorFEDomainLFIntegrator(ji));
        b.Assemble();
        // Zero serves twice: as the starting guess and as the held boundary values that express A
        // x n = 0.
        x = 0.0;
    }

    // The order of declaration matters: members are constructed in this order, the space takes the
    // addresses of mesh and fec, and the forms and x take the address of the space.
    fem::Mesh mesh;
    fem::ND_FECollection fec;
    fem::FiniteElementSpace fes;
    fem::FunctionCoefficient conductivity;
    fem::VectorFunctionCoefficient jr, ji;
    fem::SesquilinearForm a;
    fem::ComplexLinearForm b;
    fem::ComplexGridFunction x;
    fem::Array<int> ess;
};

// Flexible GMRES with AMS blocks (single cycles or inner PCG) equals the complex MUMPS solve to
// 1e-8, for both conventions of the complex system and orders 1 and 2; the direct request solves
// with MUMPS.
TEST(SolverAmgGMRES, EqualsTheComplexDirectSolve) {
    struct Case {
        fem::Element::Type type;
        int order;
        bool pcgBlocks;
        fem::ComplexOperator::Convention convention;
    };
    // Each pairing of element type and order occurs once, and each order runs once with PCG blocks
    // and once with single AMS cycles. The block-symmetric convention is covered by the
    // first-order hexahedra only.
    for (const Case& c : {Case{fem::Element::TETRAHEDRON, 1, true, fem::ComplexOperator::HERMITIAN},
                          Case{fem::Element::HEXAHEDRON, 1, false, fem::ComplexOperator::BLOCK_SYMMETRIC},
                          Case{fem::Element::TETRAHEDRON, 2, false, fem::ComplexOperator::HERMITIAN},
                          Case{fem::Element::HEXAHEDRON, 2, true, fem::ComplexOperator::HERMITIAN}}) {
        std::ostringstream where;
        where << (c.type == fem::Element::TETRAHEDRON ? "tetrahedra" : "hexahedra") << ", order " << c.order
              << (c.pcgBlocks ? ", PCG blocks" : ", AMS blocks");
        // Each solve gets a problem of its own, so the iterative one starts from x = 0 and from
        // forms the direct one has not touched.
        EddyCurrentProblem direct(c.type, 4, c.order, 10.0, c.convention);
        EXPECT_TRUE(
            SolverAmgGMRES::solve(direct.a, direct.b, direct.x, direct.ess, {1e-13, 50, true, false, false}));
        EddyCurrentProblem iterative(c.type, 4, c.order, 10.0, c.convention);
        EXPECT_TRUE(SolverAmgGMRES::solve(iterative.a, iterative.b, iterative.x, iterative.ess,
                                          {1e-12, 300, false, c.pcgBlocks, false}))
            << where.str();
        // The copy holds the real parts followed by the imaginary parts, so one norm covers both.
        fem::Vector difference(iterative.x);
        difference -= direct.x;
        // The bound below is relative to the direct solution, which would say little if that
        // solution were nearly zero.
        EXPECT_GT(direct.x.Normlinf(), 1e-3) << where.str();
        EXPECT_LT(difference.Normlinf(), 1e-8 * direct.x.Normlinf()) << where.str();
    }
}

} // namespace

#include "Core/Machine/Machine.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Numerics/Solvers/SolverMumps.hpp"

namespace {

// Through a complex weak-form manager: the iterative driver and the complex direct entry point
// reach the same solution.
TEST(SolverAmgGMRES, ManagerEntryPointsAgreeWithTheDirectSolve) {
    const Machine machine(false, Verbosity::DEFAULT);
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(3, 3, 3, fem::Element::TETRAHEDRON);
    fem::ND_FECollection fec(1, 3);
    fem::FiniteElementSpace space(&mesh, &fec);
    fem::ConstantCoefficient sigma(5.0);
    fem::VectorFunctionCoefficient jr(3, [](const fem::Vector& p, fem::Vector& j) {
        j(0) = p(1);
        j(1) = 1.0;
        j(2) = -p(0);
    });
    fem::Array<int> boundary(mesh.bdr_attributes.Max()), ess;
    boundary = 1;
    space.GetEssentialTrueDofs(boundary, ess);
    // Pass 0 stores the direct solution and pass 1 the iterative one; they live outside the loop
    // because the manager and the variable end with each pass.
    fem::Vector solutions[2];
    for (int pass = 0; pass < 2; ++pass) {
        WeakFormManagerComplex manager(space, AssemblyType::Legacy, MatrixType::General, false);
        manager.getBilinearForm().AddDomainIntegrator(new fem::CurlCurlIntegrator(),
                                                      new fem::VectorFEMassIntegrator(sigma));
        manager.getBilinearForm().Assemble();
        manager.getBilinearForm().Finalize();
        // The load has no imaginary part, so the imaginary part of the solution arises from the
        // mass term alone.
        manager.getLinearForm().AddDomainIntegrator(new fem::VectorFEDomainLFIntegrator(jr), nullptr);
        manager.getLinearForm().Assemble();
        GfVariableComplex variable(space);
        if (pass == 0)
            SolverMumps::solve(manager, variable, ess);
        else
            EXPECT_TRUE(SolverAmgGMRES::solve(manager, variable, ess, {1e-12, 200, false, true, false}));
        solutions[pass] = variable.getGridFunction();
    }
    ASSERT_GT(solutions[0].Normlinf(), 1e-3);
    // From here solutions[1] holds the difference, and solutions[0] remains the scale.
    solutions[1] -= solutions[0];
    EXPECT_LT(solutions[1].Normlinf(), 1e-8 * solutions[0].Normlinf());
}

// A rank-one term u vᵀ beside the sparse matrix (a port's projection): the direct solve meets
// (A + u vᵀ) x = b on the free dofs and keeps the held values, with u and v reaching held dofs too; the
// iterative driver refuses the term.
TEST(SolverMumps, RankOneTermsBesideTheMatrixAreSolvedWithIt) {
    const Machine machine(false, Verbosity::DEFAULT);
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(3, 3, 3, fem::Element::TETRAHEDRON);
    fem::ND_FECollection fec(1, 3);
    fem::FiniteElementSpace space(&mesh, &fec);
    fem::ConstantCoefficient sigma(5.0);
    fem::VectorFunctionCoefficient jr(3, [](const fem::Vector& p, fem::Vector& j) {
        j(0) = p(1);
        j(1) = 1.0;
        j(2) = -p(0);
    });
    fem::Array<int> boundary(mesh.bdr_attributes.Max()), ess;
    boundary = 1;
    space.GetEssentialTrueDofs(boundary, ess);
    const int n = space.GetVSize();
    std::vector<std::complex<double>> u(static_cast<std::size_t>(n), 0.0), v = u;
    // u is nonzero at each fifth dof only, for example 0.75 - 0.4i at k = 5, while v is spread
    // over the dofs.
    for (int k = 0; k < n; k += 5)
        u[static_cast<std::size_t>(k)] = {0.7 + 0.01 * k, -0.4};
    for (int k = 0; k < n; ++k)
        v[static_cast<std::size_t>(k)] = {std::cos(0.3 * k), 0.2 * std::sin(k)};
    // The first round solves with A + u vᵀ, the second with A + u vᵀ + v uᵀ, so several terms at
    // once are covered too.
    for (int terms = 1; terms <= 2; ++terms) {
        WeakFormManagerComplex manager(space, AssemblyType::Legacy, MatrixType::General, false);
        manager.getBilinearForm().AddDomainIntegrator(new fem::CurlCurlIntegrator(),
                                                      new fem::VectorFEMassIntegrator(sigma));
        manager.getBilinearForm().Assemble();
        manager.getBilinearForm().Finalize();
        manager.getLinearForm().AddDomainIntegrator(new fem::VectorFEDomainLFIntegrator(jr), nullptr);
        manager.getLinearForm().Assemble();
        manager.addRankOneTerm(u, v);
        if (terms == 2) manager.addRankOneTerm(v, u);
        // The matrix and the load are copied before any solve, so the residual refers to the
        // system as assembled, whatever a solver does to the forms.
        fem::DenseMatrix Ar, Ai;
        manager.getBilinearForm().real().SpMat().ToDenseMatrix(Ar);
        manager.getBilinearForm().imag().SpMat().ToDenseMatrix(Ai);
        const fem::Vector b(manager.getLinearForm());
        GfVariableComplex variable(space);
        fem::ComplexGridFunction& x = variable.getGridFunction();
        x = 0.0;
        // The held values are not zero, for example 0.02 - 0.02i for k = 2, so leaving out their
        // contribution to the free rows would show in the residual.
        for (int k = 0; k < ess.Size(); ++k) {
            x.real()(ess[k]) = 0.01 * k;
            x.imag()(ess[k]) = -0.02;
        }
        const fem::Vector prescribed(x);
        EXPECT_THROW(SolverAmgGMRES::solve(manager, variable, ess, {1e-12, 200, false, true, false}),
                     std::runtime_error);
        SolverMumps::solve(manager, variable, ess);
        std::vector<char> held(static_cast<std::size_t>(n), 0);
        for (int k = 0; k < ess.Size(); ++k) {
            held[static_cast<std::size_t>(ess[k])] = 1;
            // Compared exactly: the held values must come back unchanged, not merely close.
            EXPECT_EQ(x.real()(ess[k]), prescribed(ess[k]));
            EXPECT_EQ(x.imag()(ess[k]), prescribed(n + ess[k]));
        }
        // Plain products uᵀx and vᵀx without conjugation, summed over held dofs as well, since the
        // terms reach those too.
        std::complex<double> ux = 0.0, vx = 0.0;
        for (int j = 0; j < n; ++j) {
            const std::complex<double> xj(x.real()(j), x.imag()(j));
            ux += u[static_cast<std::size_t>(j)] * xj;
            vx += v[static_cast<std::size_t>(j)] * xj;
        }
        double worst = 0.0, size = 0.0;
        for (int i = 0; i < n; ++i) {
            // A held dof has its value prescribed in place of its equation, so its row need not
            // balance; its column still counts in the free rows.
            if (held[static_cast<std::size_t>(i)]) continue;
            std::complex<double> r(b(i), b(n + i));
            size = std::max(size, std::abs(r));
            for (int j = 0; j < n; ++j)
                r -=
                    std::complex<double>(Ar(i, j), Ai(i, j)) * std::complex<double>(x.real()(j), x.imag()(j));
            // Row i of u vᵀ x is u_i times vᵀx, which avoids forming the dense product; at i = 7
            // it is zero because u is.
            r -= u[static_cast<std::size_t>(i)] * vx;
            if (terms == 2) r -= v[static_cast<std::size_t>(i)] * ux;
            worst = std::max(worst, std::abs(r));
        }
        ASSERT_GT(size, 0.0);
        EXPECT_LT(worst, 1e-10 * size) << terms;
        // The terms change the solution: it is not A's alone.
        EXPECT_GT(std::abs(vx), 1e-6) << terms;
    }
}

} // namespace
