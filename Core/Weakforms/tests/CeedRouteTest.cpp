// The weak-form manager's matrix-free route: with the switch on, volume forms with a matrix-free
// description are assembled by the fast integrators on solids, and the system equals the library's.
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Weakforms/FastIntegrators/BoundaryFaceAssembly.hpp"
#include "Core/Weakforms/FastIntegrators/DGFaceAssembly.hpp"
#include "Core/Weakforms/FastIntegrators/Facade.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Core/Weakforms/tests/WeakFormsTestSupport.hpp"

#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/lininteg.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ostrel::Core::WeakForms;
using Flags = WeakFormManager::Flags;
using Diffusion = GeneralBilinearForm<ostrel::Core::WeakForms::detail::DiffusionIntegratorFA, 2, false>;
using H1Mass = GeneralBilinearForm<ostrel::Core::WeakForms::detail::MassIntegratorFA, 0, false>;
using LibraryMass = GeneralBilinearForm<fem::MassIntegrator, 0, false>;
using Load = GeneralLinearForm<fem::DomainLFIntegrator, 0, false>;
using GradLoad = GeneralLinearForm<fem::DomainLFGradIntegrator, 2, false>;
using BoundaryMass = GeneralBilinearForm<fem::BoundaryMassIntegrator, 0, false>;

/// 1 + 0.3x − 0.2y + 0.1z: affine, so both routes integrate every form here exactly.
struct Affine : ostrel::ScalarEngine<Affine> {
    // The check on the size of x serves flat meshes: there the transformed point has two entries
    // and the z term drops out. On the unit cube the value stays between 0.8, at (0, 1, 0), and
    // 1.4, at (1, 0, 1), so it is positive as a diffusion or mass coefficient.
    double evaluate(fem::ElementTransformation& T, const fem::IntegrationPoint& ip) const {
        fem::Vector x(3);
        T.Transform(ip, x);
        return 1.0 + 0.3 * x(0) - 0.2 * x(1) + (x.Size() > 2 ? 0.1 * x(2) : 0.0);
    }
};

// A linear vector field for the gradient load. It reads x(2) whatever the mesh, so it may only be
// used where points have three coordinates; System therefore adds its load in 3D alone.
struct Flow : ostrel::VectorEngine<Flow> {
    Flow() : VectorEngine(3) {}
    void evaluate(fem::Vector& V, fem::ElementTransformation& T, const fem::IntegrationPoint& ip) const {
        fem::Vector x(3);
        T.Transform(ip, x);
        V.SetSize(3);
        V(0) = 1.0 + x(1);
        V(1) = -0.5 + 0.2 * x(2);
        V(2) = 0.25 * x(0);
    }
};

// Row-major copy: entry (i, j) lands at i * Width + j. Adding instead of assigning makes the
// result independent of the order of entries within a row, so matrices with different sparsity
// layouts can be compared. The cast comes before the product so that the size is not computed in
// int.
std::vector<double> dense(const fem::SparseMatrix& A) {
    std::vector<double> D(std::size_t(A.Height()) * A.Width(), 0.0);
    for (int i = 0; i < A.Height(); ++i)
        for (int k = A.GetI()[i]; k < A.GetI()[i + 1]; ++k)
            D[std::size_t(i) * A.Width() + A.GetJ()[k]] += A.GetData()[k];
    return D;
}

// The tolerance is relative to the largest entry of b, so the reference belongs in the second
// argument. If b is all zero the bound is zero as well, and a must then match it exactly.
template <class V>
void expectClose(const V& a, const V& b, double tol = 1e-12) {
    ASSERT_EQ(a.size(), b.size());
    double diff = 0.0, scale = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        diff = std::max(diff, std::abs(a[k] - b[k]));
        scale = std::max(scale, std::abs(b[k]));
    }
    EXPECT_LE(diff, tol * scale) << "max |a - b| = " << diff << ", max |b| = " << scale;
}

std::vector<double> values(const fem::Vector& v) {
    return {v.GetData(), v.GetData() + v.Size()};
}

/// One field's system with the route switched on or off: library mass, matrix-free diffusion (with
/// the Newton residual) and mass, loads, and a boundary mass request.
struct System {
    // The third manager argument is static condensation, which stays off because the fast route
    // refuses it at order 2. The switch is set before the first form is added, and the tests count
    // the library's integrators before anything is assembled.
    System(fem::FiniteElementSpace& space, bool ceed, bool request)
        : manager(space, AssemblyType::Legacy, false, MatrixType::General, false) {
        auto& field = manager.getField(0);
        field.enableCeedAssembly(ceed);
        // The left marker selects attribute 1 only, so the coefficients overlap: diffusion is
        // Affine + 2 there and plain Affine elsewhere. An integrator that ignored its marker would
        // change the system.
        const Marker all(Where::Volume, true), left(Where::Volume, {1});
        manager.addForm<Diffusion>("k", all, Flags::NewtonResidual, std::make_shared<Affine>());
        manager.addForm<Diffusion>("k2", left, Flags::None,
                                   std::make_shared<CffConstantScalar::CffEngine>(2.0));
        manager.addForm<H1Mass>("m", left, Flags::AuxSource,
                                std::make_shared<CffConstantScalar::CffEngine>(0.5));
        manager.addForm<LibraryMass>("lib", all, Flags::NewtonResidual, std::make_shared<Affine>());
        manager.addForm<Load>("f", all, std::make_shared<Affine>());
        // Flow needs a third coordinate, so a flat mesh gets no gradient load.
        if (space.GetMesh()->Dimension() == 3) manager.addForm<GradLoad>("g", left, std::make_shared<Flow>());
        // A boundary mass: a matrix-free request on the fast side, a library form on the other.
        if (request && ceed)
            manager.addCeedBoundaryMass(std::make_shared<CffConstantScalar::CffEngine>(3.0),
                                        fem::Array<int>({1, 0, 0, 0, 0, 0}));
        if (request && !ceed)
            manager.addForm<BoundaryMass>("h", Marker(Where::Boundary, {1}), Flags::None,
                                          std::make_shared<CffConstantScalar::CffEngine>(3.0));
    }
    WeakFormManager manager;
};

class CeedRoute : public ::testing::Test {
protected:
    // Shutting the fast integrators down after each test lets the flat-mesh test check that they
    // were not started, whichever tests ran before it.
    void TearDown() override { FastIntegrators::finalize(); }
    const Machine machine{false, Verbosity::ERROR};
};

TEST_F(CeedRoute, SolidSystemsEqualTheLibrarySystemsWithResidualAndSource) {
    for (bool tets : {true, false})
        for (int p = 1; p <= 2; ++p) {
            SCOPED_TRACE(std::string(tets ? "tets" : "hexes") + ", p = " + std::to_string(p));
            weakformtest::H1Setup setup(2, tets, p);
            fem::GridFunction x(&setup.space), x_old(&setup.space);
            // The two states take different values at each dof, so swapping x and x_old or mixing
            // up dof numbers would show in the load vectors.
            for (int i = 0; i < x.Size(); ++i) {
                x(i) = std::sin(0.3 + i);
                x_old(i) = std::cos(1.0 + 0.5 * i);
            }
            System library(setup.space, false, true), fast(setup.space, true, true);
            auto& lib = library.manager.getField(0);
            auto& ceed = fast.manager.getField(0);
            // Of the domain forms k, k2, m and lib, only lib uses the library's integrator and
            // remains here. The boundary mass does not count, since this list holds domain
            // integrators.
            EXPECT_EQ(ceed.getBilinearForm().GetDBFI()->Size(), 1) << "only the library mass stays";
            EXPECT_TRUE(ceed.getThreadedLinearForms().empty());
            lib.assembleAndFinalize(x, x_old);
            ceed.assembleAndFinalize(x, x_old);
            expectClose(dense(ceed.getBilinearForm().SpMat()), dense(lib.getBilinearForm().SpMat()));
            expectClose(values(ceed.getLinearForm()), values(lib.getLinearForm()));

            // The same objects are assembled again, now without states. If one side added to its
            // earlier matrix instead of starting afresh, its entries would double and the relative
            // difference would be about 1 against a bound of 1e-12.
            lib.assembleAndFinalize();
            ceed.assembleAndFinalize();
            expectClose(values(ceed.getLinearForm()), values(lib.getLinearForm()));
            expectClose(dense(ceed.getBilinearForm().SpMat()), dense(lib.getBilinearForm().SpMat()));
        }
}

TEST_F(CeedRoute, LoadRequestsAddTheFastIntegratorsLoads) {
    weakformtest::H1Setup setup(2, true, 1);
    const auto value = std::make_shared<Affine>();
    const auto k = std::make_shared<CffConstantScalar::CffEngine>(2.0);
    const fem::Array<int> bottom({1, 0, 0, 0, 0, 0}), sides({0, 1, 1, 0, 0, 0});
    WeakFormManager plain(setup.space, AssemblyType::Legacy, false, MatrixType::General, false);
    WeakFormManager requests(setup.space, AssemblyType::Legacy, false, MatrixType::General, false);
    // Both managers get the same volume load, so whatever separates their vectors comes from the
    // two requests added afterwards.
    for (WeakFormManager* m : {&plain, &requests}) {
        m->getField(0).enableCeedAssembly(true);
        m->addForm<Load>("f", Marker(Where::Volume, true), value);
    }
    requests.addCeedBoundaryLoad(value, nullptr, bottom);
    requests.addCeedDGDirichlet(value, k, -1.0, 3.0, sides);
    plain.getField(0).assembleLinearForm();
    requests.getField(0).assembleLinearForm();

    // A copy is taken first, so the direct integrator calls add to it and leave the plain form
    // alone. They receive the same arguments as the requests, hence the tighter bound of 1e-14.
    fem::Vector expected(plain.getField(0).getLinearForm());
    expected += *FastIntegrators::assembleBoundaryLoad(setup.space, value.get(), nullptr, bottom);
    expected += *FastIntegrators::assembleDGDirichletLoad(setup.space, *value, *k, -1.0, 3.0, sides);
    expectClose(values(requests.getField(0).getLinearForm()), values(expected), 1e-14);
}

TEST_F(CeedRoute, FlatMeshesKeepTheLibraryRoute) {
    meshtest::ScratchDir dir;
    // Nine squares cut into 18 triangles; the loop below alternates attributes 1 and 2, so the
    // left marker selects half of them.
    fem::Mesh square = fem::Mesh::MakeCartesian2D(3, 3, fem::Element::TRIANGLE);
    for (int e = 0; e < square.GetNE(); ++e)
        square.SetAttribute(e, e % 2 + 1);
    // Rebuilds the mesh's list of attributes, which would otherwise not know of the 2 set on
    // single elements.
    square.SetAttributes();
    meshtest::SimulationWithMesh sim(meshtest::save(square, dir, "square.mesh"));
    fem::H1_FECollection fec(2, 2);
    fem::FiniteElementSpace space(&sim.mesh(), &fec);
    System library(space, false, false), fast(space, true, false);
    auto& ceed = fast.manager.getField(0);
    // The four are k, k2, m and lib. The gradient load is absent in 2D, and the boundary mass was
    // not requested.
    EXPECT_EQ(ceed.getBilinearForm().GetDBFI()->Size(), 4) << "every form went to the library";
    library.manager.getField(0).assembleAndFinalize();
    ceed.assembleAndFinalize();
    expectClose(dense(ceed.getBilinearForm().SpMat()),
                dense(library.manager.getField(0).getBilinearForm().SpMat()));
    expectClose(values(ceed.getLinearForm()), values(library.manager.getField(0).getLinearForm()));
    EXPECT_FALSE(FastIntegrators::isInitialized()) << "nothing asked for the fast integrators";
}

TEST_F(CeedRoute, StaticCondensationIsRefusedUntouched) {
    weakformtest::H1Setup setup(1, true, 2);
    WeakFormManager manager(setup.space, AssemblyType::Legacy, true, MatrixType::General, false);
    auto& field = manager.getField(0);
    field.enableCeedAssembly(true);
    manager.addForm<Diffusion>("k", Marker(Where::Volume, true), std::make_shared<Affine>());
    // Only the assembly sits inside the try block: turning the switch on and adding the form must
    // both succeed, and an exception from either would fail the test.
    try {
        field.assembleAndFinalize();
        FAIL() << "static condensation was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "WeakFormManager: CEED assembly is incompatible with active static condensation "
                     "(order >= 2). Disable static condensation for the CEED-assembled model.");
    }
}

} // namespace
