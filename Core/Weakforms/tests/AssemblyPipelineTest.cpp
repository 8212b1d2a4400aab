/*
 * Checks the weak-form manager from form registration to right-hand side, matrix and solved field.
 * A Poisson problem with a known solution is assembled, solved and measured on refined meshes to
 * confirm the convergence rates. The remaining tests share a fixture that supplies a space,
 * markers, a smooth coefficient and a manager with mixed forms; they compare what a field
 * assembles with sums built independently from simpler managers. The usual order is to add forms,
 * assemble and finalize, then read the matrix or copy the right-hand side, because a later
 * assembly overwrites it.
 */
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Weakforms/FastIntegrators/DGFaceAssembly.hpp"
#include "Core/Weakforms/FastIntegrators/Facade.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Core/Weakforms/tests/WeakFormsTestSupport.hpp"
#include "Fem/fem/complex_gridfunc.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Fem/linalg/sparsesmoothers.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <memory>
#include <random>

namespace {

using namespace ostrel::Core::WeakForms;
using Flags = WeakFormManager::Flags;
using Diffusion = GeneralBilinearForm<ostrel::Core::WeakForms::detail::DiffusionIntegratorFA, 2, false>;
using Mass = GeneralBilinearForm<fem::MassIntegrator, 0, false>;
using Load = GeneralLinearForm<fem::DomainLFIntegrator, 0, false>;
using BoundaryLoad = GeneralLinearForm<fem::BoundaryLFIntegrator, 0, false>;

constexpr double pi = 3.14159265358979323846;

// Zero wherever a coordinate is an integer, which is what lets the solve impose u = 0 on the
// boundary of a box with faces at 0 and 1.
double exact(const fem::Vector& x) {
    return std::sin(pi * x(0)) * std::sin(pi * x(1)) * std::sin(pi * x(2));
}

// Product rule on the sine product: the differentiated factor becomes a cosine and brings out one
// pi. It must stay in step with exact(), since the H1 rate is measured against it.
void exactGradient(const fem::Vector& x, fem::Vector& g) {
    g.SetSize(3);
    g(0) = pi * std::cos(pi * x(0)) * std::sin(pi * x(1)) * std::sin(pi * x(2));
    g(1) = pi * std::sin(pi * x(0)) * std::cos(pi * x(1)) * std::sin(pi * x(2));
    g(2) = pi * std::sin(pi * x(0)) * std::sin(pi * x(1)) * std::cos(pi * x(2));
}

/// −Δu for the exact solution, safe from several threads.
struct Source : ostrel::ScalarEngine<Source> {
    double evaluate(fem::ElementTransformation& T, const fem::IntegrationPoint& ip) const {
        // The point is a local, so concurrent calls share no scratch storage.
        fem::Vector x(3);
        T.Transform(ip, x);
        // Two derivatives in one direction give −π² times the function; summing three directions
        // and negating gives 3π² u. At the centre (0.5, 0.5, 0.5) u is 1 and the source is 3π²,
        // about 29.6.
        return 3.0 * pi * pi * exact(x);
    }
};

/// A smooth coefficient for the residual tests.
struct Smooth : ostrel::ScalarEngine<Smooth> {
    double evaluate(fem::ElementTransformation& T, const fem::IntegrationPoint& ip) const {
        fem::Vector x(3);
        T.Transform(ip, x);
        // Varies in all three directions, so a wrongly mapped point changes the assembled numbers.
        // On the unit cube it runs from 1 at the origin to 2.5 at (1, 1, 1), staying positive as a
        // diffusion coefficient must.
        return 1.0 + x(0) * x(1) + 0.5 * x(2);
    }
};

// The h1 member holds the error of the gradient alone, not the full H1 norm, which is why it is
// expected to fall with order p.
struct Errors {
    double l2, h1;
};

/// Solves −Δu = f, u = 0 on the boundary, assembled only through the manager's addForm.
Errors solvePoisson(fem::FiniteElementSpace& space) {
    const Marker all(Where::Volume, true);
    WeakFormManager manager(space, AssemblyType::Legacy, false, MatrixType::SymmetricPositiveDefinite, false);
    manager.addForm<Diffusion>("laplace", all, std::make_shared<CffConstantScalar::CffEngine>(1.0));
    manager.addForm<Load>("source", all, std::make_shared<Source>());
    auto& field = manager.getField(0);
    field.assembleAndFinalize();

    // Sized by the largest boundary attribute, because entry a − 1 stands for attribute a. Setting
    // all entries to 1 makes the whole boundary essential.
    fem::Array<int> essentialBoundary(space.GetMesh()->bdr_attributes.Max());
    essentialBoundary = 1;
    fem::Array<int> essential;
    space.GetEssentialTrueDofs(essentialBoundary, essential);
    fem::GridFunction x(&space);
    // Supplies the prescribed boundary values that FormLinearSystem eliminates, here the
    // homogeneous condition.
    x = 0.0;
    fem::SparseMatrix A;
    fem::Vector X, B;
    field.getBilinearForm().FormLinearSystem(essential, x, field.getLinearForm(), A, X, B);
    fem::GSSmoother smoother(A);
    // The absolute tolerance is zero, so only the relative one or the 2000-iteration cap ends the
    // solve. The tight relative value keeps the algebraic error well below the discretisation
    // error, which would otherwise flatten the measured rates.
    fem::PCG(A, smoother, B, X, 0, 2000, 1e-28, 0.0);

    GfVariable u(space);
    // X lives on the reduced system; recover turns it back into a field on the space, and the
    // errors are read from that field rather than from x.
    field.recover(X, u);
    fem::FunctionCoefficient u_exact(exact);
    fem::VectorFunctionCoefficient grad_exact(3, exactGradient);
    return {u.getGridFunction().ComputeL2Error(u_exact), u.getGridFunction().ComputeGradError(&grad_exact)};
}

TEST(PoissonThroughTheManager, ConvergesAtRatesPPlusOneAndP) {
    const Machine machine(false, Verbosity::ERROR); // one simulation after another
    for (bool tets : {true, false}) {
        for (int p = 1; p <= 3; ++p) {
            // Linear elements need a finer start to be in the asymptotic range.
            const int coarse = p == 1 ? 4 : 2;
            meshtest::ScratchDir dir;
            // A new mesh per shape and degree is needed because the refinements below change it in
            // place.
            meshtest::SimulationWithMesh sim(weakformtest::twoRegionBox(dir, coarse, tets, "poisson.mesh"));
            fem::Mesh& mesh = sim.mesh();
            const fem::H1_FECollection collection(p, 3);
            std::vector<Errors> errors;
            for (int level = 0; level < 3; ++level) {
                // Level 0 keeps the coarse mesh. The space is built after this line and destroyed
                // at the end of the pass, so no space is left pointing at an outdated mesh.
                if (level > 0) mesh.UniformRefinement();
                fem::FiniteElementSpace space(&mesh, &collection);
                errors.push_back(solvePoisson(space));
            }
            // Refinement halves h, so an error of order q shrinks by 2^q and log2 of the ratio
            // returns q. For p = 2 the L2 error should drop about 8 times, giving 3. The two
            // finest levels are used, where the asymptotic rate shows best.
            const double l2Rate = std::log2(errors[1].l2 / errors[2].l2);
            const double h1Rate = std::log2(errors[1].h1 / errors[2].h1);
            // The 0.2 margin for p = 1 accepts rates from 1.8 to 2.2, that is, error ratios
            // between roughly 3.5 and 4.6.
            EXPECT_NEAR(l2Rate, p + 1, 0.2) << (tets ? "tetrahedra" : "hexahedra") << ", p = " << p;
            EXPECT_NEAR(h1Rate, p, 0.2) << (tets ? "tetrahedra" : "hexahedra") << ", p = " << p;
        }
    }
}

// GoogleTest constructs the fixture anew for each test, so flags set on a field or forms added in
// one test cannot reach another.
class Pipeline : public testing::Test {
protected:
    weakformtest::H1Setup setup{2, true, 2};
    Marker all{Where::Volume, true};
    Marker bottom{Where::Boundary, {1}};
    std::shared_ptr<const fem::Coefficient> smooth = std::make_shared<Smooth>();

    // The fixed seed makes a failure repeatable, and different seeds give independent current and
    // old states. Random entries excite all dofs, so a sign error or a missing term cannot cancel
    // by symmetry.
    fem::GridFunction randomState(unsigned seed) {
        fem::GridFunction x(&setup.space);
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        for (int i = 0; i < x.Size(); ++i)
            x(i) = u(rng);
        return x;
    }

    /// A field with a Newton-flagged diffusion, a plain mass, an aux-source mass, a load and a boundary load.
    std::unique_ptr<WeakFormManager> makeManager() {
        auto manager = std::make_unique<WeakFormManager>(setup.space, AssemblyType::Legacy, false,
                                                         MatrixType::General, false);
        // The flag, not the integrator, decides the role: this term is subtracted as K x once a
        // state is passed to the assembly, while the unflagged mass below never enters the
        // residual.
        manager->addForm<Diffusion>("k", all, Flags::NewtonResidual, smooth);
        manager->addForm<Mass>("plain", all, smooth);
        manager->addForm<Mass>("old", all, Flags::AuxSource, std::make_shared<fem::ConstantCoefficient>(2.0));
        manager->addForm<Load>("f", all, smooth);
        manager->addForm<BoundaryLoad>("g", bottom, smooth);
        return manager;
    }

    // Returns a copy on purpose: a reference into the field would change with its next assembly
    // and make before-and-after comparisons meaningless.
    static fem::Vector rhs(WeakFormField& field) { return fem::Vector(field.getLinearForm()); }
};

// With b the plain load, K the flagged diffusion and M the aux-source mass, one state must give b
// − K x and two states b − K x + M x_old. The expected terms come from separate managers by
// matrix-vector products, independent of the residual path.
TEST_F(Pipeline, ResidualFormSubtractsTheNewtonPartAndAddsTheAuxSource) {
    const fem::GridFunction x = randomState(1);
    const fem::GridFunction x_old = randomState(2);

    // The Newton-flagged part alone, and the aux-source part alone, as plain matrices.
    WeakFormManager newtonOnly(setup.space, AssemblyType::Legacy, false, MatrixType::General, false);
    // Registered without the Newton flag, so it is simply a matrix to multiply by x.
    newtonOnly.addForm<Diffusion>("k", all, smooth);
    newtonOnly.getField(0).assembleAndFinalize();
    WeakFormManager auxOnly(setup.space, AssemblyType::Legacy, false, MatrixType::General, false);
    auxOnly.addForm<Mass>("old", all, std::make_shared<fem::ConstantCoefficient>(2.0));
    auxOnly.getField(0).assembleAndFinalize();
    fem::Vector Kx(x.Size()), Mxold(x.Size());
    newtonOnly.getField(0).getBilinearForm().SpMat().Mult(x, Kx);
    auxOnly.getField(0).getBilinearForm().SpMat().Mult(x_old, Mxold);

    auto plain = makeManager();
    plain->getField(0).assembleAndFinalize();
    const fem::Vector b = rhs(plain->getField(0));

    auto residual = makeManager();
    fem::GridFunction xs(x), olds(x_old);
    residual->getField(0).assembleAndFinalize(xs);
    const fem::Vector r = rhs(residual->getField(0));

    auto withSource = makeManager();
    withSource->getField(0).assembleAndFinalize(xs, olds);
    const fem::Vector s = rhs(withSource->getField(0));

    // Sums the largest entries of the three terms, making the tolerance relative to the quantities
    // being added. With a scale of 50, for example, the allowed difference is 5e-11.
    const double scale = Kx.Normlinf() + Mxold.Normlinf() + b.Normlinf();
    for (int i = 0; i < b.Size(); ++i) {
        EXPECT_NEAR(r(i), b(i) - Kx(i), 1e-12 * scale) << "dof " << i;
        EXPECT_NEAR(s(i), b(i) - Kx(i) + Mxold(i), 1e-12 * scale) << "dof " << i;
    }
    // The matrix is the same in all three.
    const auto& A0 = plain->getField(0).getBilinearForm().SpMat();
    const auto& A1 = withSource->getField(0).getBilinearForm().SpMat();
    // The counts must agree before the value arrays are walked in parallel; ASSERT stops the test
    // here instead of reading past the shorter one.
    ASSERT_EQ(A0.NumNonZeroElems(), A1.NumNonZeroElems());
    for (int k = 0; k < A0.NumNonZeroElems(); ++k)
        EXPECT_EQ(A0.GetData()[k], A1.GetData()[k]);

    // Afterwards no request is left on: a plain assembly of the same field has no residual part.
    auto& field = withSource->getField(0);
    // Reuses the field that has just handled both states, the case where a leftover request would
    // show up as a shifted right-hand side.
    field.assemble();
    const fem::Vector again = rhs(field);
    for (int i = 0; i < b.Size(); ++i)
        EXPECT_NEAR(again(i), b(i), 1e-14 * scale);
}

// A state is passed although the matrix is skipped. The right-hand side must then equal the plain
// load exactly, with no K x subtracted, and no sparse matrix may exist.
TEST_F(Pipeline, SkippedBilinearAssemblyMakesNoResidualAndFinalisesNothing) {
    auto manager = makeManager();
    auto& field = manager->getField(0);
    field.setSkipBilinearFormAssembly(true);
    fem::GridFunction x = randomState(3);
    field.assembleAndFinalize(x);
    EXPECT_FALSE(field.getBilinearForm().HasSpMat());
    auto plain = makeManager();
    plain->getField(0).assembleLinearForm();
    const fem::Vector b = rhs(plain->getField(0));
    const fem::Vector r = rhs(field);
    for (int i = 0; i < b.Size(); ++i)
        EXPECT_EQ(r(i), b(i));
}

/// A volume load kept by the library (not threaded), on a failing or a plain coefficient.
class LibraryLoad : public LinearFormTrait {
public:
    // Shares ownership of the coefficient because the integrators made below hold it by reference.
    LibraryLoad(const std::string& name, const Marker& marker, std::shared_ptr<fem::Coefficient> c)
        : LinearFormTrait(marker, false), name(name), coefficient(std::move(c)) {}
    std::string_view getName() const override { return name; }
    // Allocates a new integrator on each call, chosen by the marker: a boundary marker gives a
    // boundary load, anything else a volume load.
    fem::LinearFormIntegrator* getIntegrator() override {
        return marker.getWhere() == Where::Boundary
                   ? static_cast<fem::LinearFormIntegrator*>(new fem::BoundaryLFIntegrator(*coefficient))
                   : new fem::DomainLFIntegrator(*coefficient);
    }

private:
    std::string name;
    std::shared_ptr<fem::Coefficient> coefficient;
};

// Fails on evaluation, not on construction, so the form registers normally and the exception
// arises in the middle of an assembly.
struct Throwing : fem::Coefficient {
    double Eval(fem::ElementTransformation&, const fem::IntegrationPoint&) override {
        throw std::runtime_error("boundary load failed");
    }
};

TEST_F(Pipeline, SkippedLinearAssemblyKeepsOnlyBoundaryTermsAndRestoresTheDomainIntegrators) {
    WeakFormManager manager(setup.space, AssemblyType::Legacy, false, MatrixType::General, false);
    auto& field = manager.getField(0);
    manager.addForm<LibraryLoad>("volume", all, std::make_shared<fem::ConstantCoefficient>(1.0));
    manager.addForm<Load>("threaded", all, smooth);
    manager.addForm<LibraryLoad>("bottom", bottom, std::make_shared<fem::ConstantCoefficient>(1.0));
    // Keeps the address of the library's one domain integrator, so the checks below can tell the
    // same object put back from a replacement. The threaded load is not in this list, as the size
    // of 1 asserted later confirms.
    fem::LinearFormIntegrator* domain = (*field.getLinearForm().GetDLFI())[0];

    WeakFormManager boundaryOnly(setup.space, AssemblyType::Legacy, false, MatrixType::General, false);
    boundaryOnly.addForm<LibraryLoad>("bottom", bottom, std::make_shared<fem::ConstantCoefficient>(1.0));
    boundaryOnly.getField(0).assembleLinearForm();

    field.setSkipLinearFormAssembly(true);
    // Both volume loads must vanish, the library one and the threaded one, leaving exactly the
    // vector of the boundary-only manager.
    field.assembleLinearForm();
    const fem::Vector expected = rhs(boundaryOnly.getField(0));
    const fem::Vector got = rhs(field);
    for (int i = 0; i < got.Size(); ++i)
        EXPECT_EQ(got(i), expected(i));
    ASSERT_EQ(field.getLinearForm().GetDLFI()->Size(), 1);
    EXPECT_EQ((*field.getLinearForm().GetDLFI())[0], domain);

    // A failing boundary term: the domain integrators and the thread count are restored all the same.
    manager.addForm<LibraryLoad>("bad", bottom, std::make_shared<Throwing>());
    // Recorded before the failing call so that a thread count changed during assembly and not
    // restored by the exception path is noticed.
    const int threads = omp_get_max_threads();
    EXPECT_THROW(field.assembleLinearForm(), std::runtime_error);
    ASSERT_EQ(field.getLinearForm().GetDLFI()->Size(), 1);
    EXPECT_EQ((*field.getLinearForm().GetDLFI())[0], domain);
    EXPECT_EQ(omp_get_max_threads(), threads);

    // Repeats the failure with the volume loads switched on, since this route runs the threaded
    // assembly too.
    field.setSkipLinearFormAssembly(false);
    EXPECT_THROW(field.assembleLinearForm(), std::runtime_error);
    EXPECT_EQ(omp_get_max_threads(), threads);
}

TEST_F(Pipeline, MisuseIsRefused) {
    auto manager = makeManager();
    auto& field = manager->getField(0);
    fem::ComplexGridFunction z(&setup.space);
    try {
        field.assembleAndFinalize(z);
        FAIL();
    } catch (const std::runtime_error& e) {
        // Pins the exact text, so rewording the message in the manager requires a change here.
        EXPECT_STREQ(e.what(), "WeakFormManager::assembleAndFinalize(complex): requires complex forms.");
    }
    // A P1 space on a different, one-cell-per-side box gives a state whose size does not match the
    // field's.
    fem::Mesh other = meshtest::box(1, 1, 1, true);
    const fem::H1_FECollection p1(1, 3);
    fem::FiniteElementSpace small(&other, &p1);
    fem::GridFunction wrong(&small);
    EXPECT_THROW(field.assembleAndFinalize(wrong), std::invalid_argument);
    GfVariable variable(setup.space);
    EXPECT_THROW(field.recover(fem::Vector(3), variable), std::invalid_argument);

    // A DG face request adds the fast integrators' face matrix to the matrix-free sum.
    WeakFormManager fast(setup.space, AssemblyType::Legacy, false, MatrixType::General, false);
    fast.getField(0).enableCeedAssembly(true);
    fast.addForm<Diffusion>("k", all, smooth);
    fast.getField(0).assembleAndFinalize();
    // A deep copy, needed because the field is reset and assembled again before this volume matrix
    // is used.
    const fem::SparseMatrix volume(fast.getField(0).getBilinearForm().SpMat());
    fast.addCeedDGDiffusion(smooth, true, fem::Array<int>(), -1.0, 2.0);
    // The reset drops the registered forms, so the diffusion is added again, but the face request
    // made just before must survive it: the second matrix is expected to be volume plus faces.
    fast.getField(0).resetForms();
    fast.addForm<Diffusion>("k", all, smooth);
    fast.getField(0).assembleAndFinalize();
    // Must receive the same coefficient, −1.0, 2.0 and boundary choice as the request above, or
    // the comparison means nothing.
    const auto faces = FastIntegrators::assembleDGDiffusionFaces(
        setup.space, const_cast<fem::Coefficient&>(*smooth), -1.0, 2.0, true, nullptr);
    const std::unique_ptr<fem::SparseMatrix> expected(fem::Add(volume, *faces));
    const fem::SparseMatrix& got = fast.getField(0).getBilinearForm().SpMat();
    ASSERT_EQ(got.NumNonZeroElems(), expected->NumNonZeroElems());
    for (int k = 0; k < got.NumNonZeroElems(); ++k) {
        // Values are compared by position in the arrays, which is valid only if the column indices
        // agree in the same order.
        EXPECT_EQ(got.GetJ()[k], expected->GetJ()[k]);
        EXPECT_NEAR(got.GetData()[k], expected->GetData()[k], 1e-13);
    }
    FastIntegrators::finalize();
}

// Condensation is requested once, in the manager's constructor, yet has to be enabled again after
// resetForms, when the forms are registered anew and the field is assembled a second time.
TEST_F(Pipeline, StaticCondensationIsAppliedBeforeEachAssembly) {
    WeakFormManager manager(setup.space, AssemblyType::Legacy, true, MatrixType::SymmetricPositiveDefinite,
                            false);
    auto& field = manager.getField(0);
    manager.addForm<Diffusion>("k", all, smooth);
    manager.addForm<Load>("f", all, smooth);
    field.assembleAndFinalize();
    EXPECT_TRUE(field.getBilinearForm().StaticCondensationIsEnabled());
    field.resetForms();
    manager.addForm<Diffusion>("k", all, smooth);
    EXPECT_NO_THROW(field.assembleAndFinalize());
    EXPECT_TRUE(field.getBilinearForm().StaticCondensationIsEnabled());
}

} // namespace
