/*
 * Checks an inverse of the DG mass matrix against a matrix that a bilinear form assembles on its
 * own: a known vector is multiplied by the assembled mass and the solver has to give it back. The
 * second test probes where support ends. An unsupported space or coefficient does not stop
 * construction; it shows in isExact(), and the vector-valued space then confirms that Mult throws,
 * so callers ask isExact() before applying.
 */
#include "Numerics/Solvers/DGTensorMassInverseSolver.hpp"

#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_h1.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <omp.h>

namespace {

// M^-1 (M x) = x for the coefficient-weighted mass matrix of Gauss-Lobatto DG spaces of order 1-5
// on stretched hexahedra, on 1 and 8 threads.
TEST(DGTensorMassInverse, InvertsTheWeightedMassMatrixExactly) {
    // Each cell measures 0.5 x 0.25 x 1, so its volume of 0.125 and the coefficient 2.5 both scale
    // the mass; leaving out either would fail the comparison.
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(3, 2, 2, fem::Element::HEXAHEDRON, 1.5, 0.5, 2.0);
    auto coefficient = std::make_shared<fem::ConstantCoefficient>(2.5);
    for (int order = 1; order <= 5; ++order) {
        FeSpaceDG space(&mesh, order, 3, 1, 0);
        DGTensorMassInverseSolver inverse(space, coefficient);
        // Fatal on purpose, since Mult throws on an inexact solver.
        ASSERT_TRUE(inverse.isExact()) << order;
        fem::BilinearForm mass(&space);
        mass.AddDomainIntegrator(new fem::MassIntegrator(*coefficient));
        mass.Assemble();
        mass.Finalize();
        fem::Vector x(space.GetVSize()), Mx(space.GetVSize()), y;
        for (int i = 0; i < x.Size(); ++i)
            x(i) = std::sin(0.37 * i) + 0.1 * (i % 5);
        mass.Mult(x, Mx);
        for (const int threads : {1, 8}) {
            omp_set_num_threads(threads);
            inverse.Mult(Mx, y);
            ASSERT_EQ(y.Size(), x.Size());
            // The tolerance is absolute near zero, which matters because x(0) is exactly 0.
            for (int i = 0; i < x.Size(); ++i)
                ASSERT_NEAR(y(i), x(i), 1e-10 * (1.0 + std::abs(x(i)))) << "order " << order << ", dof " << i;
        }
    }
    omp_set_num_threads(8);
}

TEST(DGTensorMassInverse, UnsupportedSpacesAreInexactAndRefuseToApply) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(2, 2, 2, fem::Element::HEXAHEDRON);
    auto constant = std::make_shared<fem::ConstantCoefficient>(1.0);
    struct Case {
        const char* name;
        int order;
        std::shared_ptr<const fem::Coefficient> coefficient;
        bool exact;
    };
    // Orders 0 and 6 lie just outside the range 1-5 inverted above. On the unit cube the last two
    // coefficients vary by 1e-9 and 1e-14 in total, so the tolerance for calling a coefficient
    // constant must lie between them.
    const std::vector<Case> cases{
        {"order 0", 0, constant, false},
        {"order 6", 6, constant, false},
        {"zero coefficient", 2, std::make_shared<fem::ConstantCoefficient>(0.0), false},
        {"coefficient varying by 1e-9", 2,
         std::make_shared<fem::FunctionCoefficient>([](const fem::Vector& p) { return 1.0 + 1e-9 * p(0); }),
         false},
        {"coefficient varying by 1e-14", 2,
         std::make_shared<fem::FunctionCoefficient>([](const fem::Vector& p) { return 1.0 + 1e-14 * p(0); }),
         true},
    };
    for (const Case& c : cases) {
        FeSpaceDG space(&mesh, c.order, 3, 1, 0);
        DGTensorMassInverseSolver inverse(space, c.coefficient);
        EXPECT_EQ(inverse.isExact(), c.exact) << c.name;
    }
    // Order 1 with a constant coefficient is supported for one component, so the three components
    // alone cause the refusal here.
    FeSpaceDG vectorSpace(&mesh, 1, 3, 3, 0);
    DGTensorMassInverseSolver inexact(vectorSpace, constant);
    EXPECT_FALSE(inexact.isExact());
    fem::Vector x(vectorSpace.GetVSize()), y;
    try {
        inexact.Mult(x, y);
        // FAIL() returns from the test instead of throwing, so the handler below cannot swallow
        // it.
        FAIL();
    } catch (const fem::ErrorException& e) {
        EXPECT_NE(std::string(e.what()).find(
                      "Verification failed: (exact_) is false:\n --> DGTensorMassInverseSolver "
                      "applied on a mesh it does not support (see isExact())."),
                  std::string::npos);
    }
    // Again order 1, one component and a constant coefficient: only the element shape differs from
    // a supported case.
    fem::Mesh tets = fem::Mesh::MakeCartesian3D(1, 1, 1, fem::Element::TETRAHEDRON);
    FeSpaceDG tetSpace(&tets, 1, 3, 1, 0);
    EXPECT_FALSE(DGTensorMassInverseSolver(tetSpace, constant).isExact());
}

} // namespace
