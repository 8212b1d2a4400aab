// The convection kernels registered when the library loads: every size of the table is present in
// both directions, and the partial-assembly action with a registered kernel equals the assembled
// matrix, forward and transposed.
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_dg.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/pa_kernels.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>

// Six values of d1d with two of q1d each make 12 sizes, from (2, 4) to (7, 10), each looked up in
// both the forward and the transposed table.
TEST(ConvectionKernelRegistrations, EveryConvectionSizeIsRegisteredInBothTables) {
    for (int d1d = 2; d1d <= 7; ++d1d)
        for (int q1d : {d1d + 2, d1d + 3}) {
            EXPECT_TRUE(fem::pa::HasSpecialization(fem::pa::Kind::Convection, 3, d1d, q1d))
                << d1d << ", " << q1d;
            EXPECT_TRUE(fem::pa::HasSpecialization(fem::pa::Kind::ConvectionTranspose, 3, d1d, q1d))
                << d1d << ", " << q1d;
        }
}

TEST(ConvectionKernelRegistrations, PartialConvectionEqualsTheAssembledMatrix) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(2, 1, 1, fem::Element::HEXAHEDRON, 1.0, 0.7, 0.6, false);
    // An affine but non-uniform map, so that the Jacobians differ from element to element.
    mesh.Transform([](fem::Vector const& x, fem::Vector& y) {
        y = x;
        y(0) = 1.2 * x(0) + 0.05 * x(1);
    });
    fem::VectorFunctionCoefficient q(3, [](fem::Vector const& x, fem::Vector& v) {
        v(0) = 1.0 + x(1);
        v(1) = std::sin(x(0));
        v(2) = 0.5 - x(2) * x(0);
    });
    // Both pairs have q1d = d1d + 3 and so lie in the table checked above. The polynomial degree
    // is d1d - 1, here 2 and 6.
    for (auto [d1d, q1d] : {std::pair{3, 6}, std::pair{7, 10}}) {
        fem::L2_FECollection collection(d1d - 1, 3, fem::BasisType::GaussLobatto);
        fem::FiniteElementSpace space(&mesh, &collection);
        // A Gauss rule with q1d points is exact up to degree 2 * q1d - 1, so asking for degree 11
        // yields 6 points per direction.
        fem::IntegrationRule const& rule = fem::IntRules.Get(fem::Geometry::CUBE, 2 * q1d - 1);
        // Both forms get the same explicit rule. The sine in the velocity is not integrated
        // exactly, so with different rules the results would differ by quadrature error and not
        // just by rounding. The form owns the integrator handed to it.
        auto make = [&](fem::AssemblyLevel level) {
            auto form = std::make_unique<fem::BilinearForm>(&space);
            form->SetAssemblyLevel(level);
            auto* integrator = new fem::ConvectionIntegrator(q, 0.75);
            integrator->SetIntRule(&rule);
            form->AddDomainIntegrator(integrator);
            form->Assemble();
            form->Finalize();
            return form;
        };
        auto partial = make(fem::AssemblyLevel::PARTIAL);
        auto legacy = make(fem::AssemblyLevel::LEGACY);
        fem::Vector x(space.GetVSize()), y(space.GetVSize()), expected(space.GetVSize());
        for (int seed : {1, 2}) {
            x.Randomize(seed);
            // The partial form is applied as an operator, whereas the legacy form goes through its
            // sparse matrix.
            partial->Mult(x, y);
            legacy->SpMat().Mult(x, expected);
            // The scale comes from the forward product and also bounds the transposed comparison.
            double const scale = expected.Normlinf();
            for (int i = 0; i < y.Size(); ++i)
                EXPECT_NEAR(y(i), expected(i), 1e-13 * scale) << d1d << ", " << q1d << " forward " << i;
            partial->MultTranspose(x, y);
            legacy->SpMat().MultTranspose(x, expected);
            for (int i = 0; i < y.Size(); ++i)
                EXPECT_NEAR(y(i), expected(i), 1e-13 * scale) << d1d << ", " << q1d << " transposed " << i;
        }
    }
}
