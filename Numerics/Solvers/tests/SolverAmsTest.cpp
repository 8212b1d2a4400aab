/*
 * Solves curl curl u + u = f on Nedelec spaces with SolverAms and checks the convergence flag, the
 * curl error, the condensed variant and the console output. A fixture does the whole assembly in
 * its constructor, so a test builds one, hands its manager, variable and essential dofs to the
 * solver and reads the solution back from the variable's grid function. Each fixture owns its mesh
 * and space, so results compared across fixtures rely on equal mesh and order arguments.
 */
#include "Numerics/Solvers/SolverAms.hpp"

#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Core/Weakforms/tests/WeakFormsTestSupport.hpp"
#include "Fem/fem/bilininteg_vecfe.hpp"
#include "Fem/fem/lininteg_vecfe.hpp"
#include "Numerics/Solvers/tests/CurlCurlFixture.hpp"

#include "Core/Machine/Machine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

using CurlCurl = ostrel::Core::WeakForms::GeneralBilinearForm<fem::CurlCurlIntegrator, 2, false>;
using NedelecMass = ostrel::Core::WeakForms::GeneralBilinearForm<fem::VectorFEMassIntegrator, 0, false>;

/// curl curl u + u = f through a weak-form manager on the simulation's box mesh (the Dirichlet field
/// of the curl-curl fixture).
struct CurlCurlManager {
    CurlCurlManager(int n, bool tets, int order, bool condensed, bool zeroSource = false)
        : setup(n, tets, 1), collection(order, 3), space(&setup.mesh(), &collection),
          manager(space, AssemblyType::Legacy, condensed, MatrixType::SymmetricPositiveDefinite, false),
          variable(space), exact(3, ostrel::test::curlCurlExact),
          exactCurl(3, ostrel::test::curlCurlExactCurl),
          source(3, [zeroSource](const fem::Vector& p, fem::Vector& f) {
              ostrel::test::curlCurlExact(p, f);
              // With curl curl u = 2 pi^2 u for the exact field, f is (2 pi^2 + 1) u, about 20.74
              // u. A zero factor keeps the same matrix but makes the right-hand side vanish.
              f *= zeroSource ? 0.0 : 2.0 * M_PI * M_PI + 1.0;
          }) {
        const Marker all(Where::Volume, true);
        manager.addForm<CurlCurl>("curl", all, std::make_shared<fem::ConstantCoefficient>(1.0));
        manager.addForm<NedelecMass>("mass", all, std::make_shared<fem::ConstantCoefficient>(1.0));
        // The forms have to be added before this point, because Assemble integrates only what the
        // field already holds.
        WeakFormField& field = manager.getField(0);
        field.getBilinearForm().Assemble();
        field.getBilinearForm().Finalize();
        field.getLinearForm().AddDomainIntegrator(new fem::VectorFEDomainLFIntegrator(source));
        field.getLinearForm().Assemble();
        fem::Array<int> all_boundary(setup.mesh().bdr_attributes.Max());
        // One entry per boundary attribute, all set, so the essential dofs cover the whole
        // boundary.
        all_boundary = 1;
        space.GetEssentialTrueDofs(all_boundary, ess);
    }

    // Declaration order matters: members are initialised in this order, and the space points to
    // the mesh and collection, while the manager and variable are built on the space.
    weakformtest::H1Setup setup;
    fem::ND_FECollection collection;
    fem::FiniteElementSpace space;
    WeakFormManager manager;
    GfVariable variable;
    fem::VectorFunctionCoefficient exact, exactCurl, source;
    fem::Array<int> ess;
};

// AMS-preconditioned conjugate gradients through the manager: converged, with the curl error
// falling at rate p; a condensed field (AMS on the trace space) reaches the same solution.
TEST(SolverAms, SolvesCurlCurlAtRatePAlsoCondensed) {
    const Machine machine(false, Verbosity::DEFAULT);
    for (int order = 1; order <= 2; ++order) {
        std::vector<double> errors;
        for (const int n : {2, 4, 8}) {
            fem::Vector plain;
            {
                CurlCurlManager m(n, true, order, false);
                EXPECT_TRUE(SolverAms::solve(m.manager, m.variable, m.ess, {1e-10, 200, false}));
                errors.push_back(m.variable.getGridFunction().ComputeCurlError(&m.exactCurl));
                // Copied out because m, with its grid function, is destroyed at the end of this
                // block.
                plain = m.variable.getGridFunction();
            }
            if (order == 2 && n == 4) {
                CurlCurlManager c(n, true, order, true);
                // Without this check the comparison could pass by solving the plain system twice.
                ASSERT_TRUE(c.manager.getField(0).getStaticCondensation());
                EXPECT_TRUE(SolverAms::solve(c.manager, c.variable, c.ess, {1e-10, 200, false}));
                plain -= c.variable.getGridFunction();
                // Looser than the solver tolerance of 1e-10, since both solutions carry their own
                // iteration error.
                EXPECT_LT(plain.Normlinf(), 1e-7);
            }
        }
        // Mesh size halves from n = 4 to n = 8, so log2 of the error ratio is the rate. Order 1
        // needs more than 0.75, a ratio above about 1.68; the n = 2 error appears only in the
        // failure message.
        const double rate = std::log2(errors[1] / errors[2]);
        EXPECT_GT(rate, order - 0.25)
            << "order " << order << ": " << errors[0] << ' ' << errors[1] << ' ' << errors[2];
    }
}

// A zero system needs no iteration and counts as converged; a solve stopped by its iteration limit
// is not converged, keeps its last iterate and reports HYPRE's recorded error in one WARNING.
TEST(SolverAms, ZeroSystemsConvergeAndCappedSolvesWarnOnce) {
    const Machine machine(false, Verbosity::DEFAULT);
    {
        CurlCurlManager zero(2, false, 1, false, true);
        EXPECT_TRUE(SolverAms::solve(zero.manager, zero.variable, zero.ess, {1e-8, 50, false}));
        EXPECT_EQ(zero.variable.getGridFunction().Normlinf(), 0.0);
    }

    CurlCurlManager capped(4, true, 2, false);
    // Capture starts after the fixture is built, so only the solver's output is counted below.
    testing::internal::CaptureStdout();
    const bool converged = SolverAms::solve(capped.manager, capped.variable, capped.ess, {1e-14, 1, false});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(converged);
    EXPECT_GT(capped.variable.getGridFunction().Normlinf(), 0.0);
    EXPECT_NE(out.find("[WARNING] SolverAms: HYPRE recorded error 256"), std::string::npos) << out;
    // A single newline means the warning is the only line printed.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

} // namespace
