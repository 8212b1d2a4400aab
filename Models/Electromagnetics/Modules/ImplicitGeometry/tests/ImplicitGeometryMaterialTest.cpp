// The cut-cell iron material and its integrator: the cut curl-curl against the exact energy of a constant
// curl over the iron part of elements cut by a plane, no contribution on all-air elements, the whole
// element on all-iron ones, equal matrices from 1 and 8 threads sharing one set of rules, the forms the
// material registers, its refusals and persistence, and a μr = 100 sphere on a mesh that does not follow
// it against the field 3μr/(μr + 2)·B0 inside.
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CffExpressionScalar.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/SteadyRunner.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/CutSubdomainIntegrators.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Core/Weakforms/tests/WeakFormsTestSupport.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Models/Electromagnetics/Modules/ImplicitGeometry/TimeDomainMagneticImplicitGeometryMaterial.hpp"
#include "Models/Electromagnetics/Common/MagneticConstants.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFieldBoundaryCondition.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

using ostrel::Core::WeakForms::CutCurlCurlIntegrator;
using ostrel::Core::WeakForms::CutVolumeRules;
using ostrel::Electromagnetics::Common::Formulation;
using ostrel::Electromagnetics::Modules::ImplicitGeometry::TimeDomainMagneticImplicitGeometryMaterial;
using ostrel::Electromagnetics::TimeDomainMagnetic::TimeDomainMagneticModel;

namespace {

/// φ = x − a (iron where x > a).
struct Plane : ostrel::ScalarEngine<Plane> {
    explicit Plane(double a) : a(a) {}
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double x[3];
        fem::Vector p(x, 3);
        T.Transform(ip, p);
        return x[0] - a;
    }
    double a;
};

/// The level set of a plane as a (non-saved) coefficient function.
class PlaneFunction : public CffScalarVariableTrait {
public:
    explicit PlaneFunction(double a) : a(a) {}
    std::string_view getName() const override { return "plane"; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override {
        return std::make_shared<Plane const>(a);
    }

private:
    double a;
};

/// A = (0, 0, y)·s, curl A = (s, 0, 0).
void constantCurl(fem::GridFunction& a, double s) {
    fem::VectorFunctionCoefficient A(3, [s](fem::Vector const& x, fem::Vector& v) {
        v.SetSize(3);
        v = 0.0;
        v(2) = s * x(1);
    });
    a.ProjectCoefficient(A);
}

} // namespace

// On the unit cube in 4³ hexahedra cut by x = 0.3 (through the second layer of elements), aᵀ K a with
// curl a = (1, 0, 0) is the iron volume 0.7: elements left of the plane add nothing, elements right of
// it their whole volume, the cut ones the part x > 0.3.
TEST(CutCurlCurlIntegrator, IntegratesOverTheIronPartOfEachElementOnly) {
    fem::Mesh mesh = meshtest::box(4, 4, 4);
    fem::ND_FECollection collection(1, 3);
    fem::FiniteElementSpace space(&mesh, &collection);
    fem::ConstantCoefficient one(1.0);
    auto rules = std::make_shared<CutVolumeRules const>(2, std::make_shared<Plane const>(0.3), 2);
    CutCurlCurlIntegrator integrator(one, rules);
    fem::GridFunction a(&space);
    constantCurl(a, 1.0);
    double total = 0.0;
    fem::Array<int> dofs;
    fem::Vector ae, Kae;
    fem::DenseMatrix elmat;
    fem::Vector centre;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        integrator.AssembleElementMatrix(*space.GetFE(e), *mesh.GetElementTransformation(e), elmat);
        fem::DofTransformation doftrans;
        space.GetElementVDofs(e, dofs, doftrans);
        a.GetSubVector(dofs, ae);
        Kae.SetSize(ae.Size());
        elmat.Mult(ae, Kae);
        double const energy = ae * Kae;
        mesh.GetElementCenter(e, centre);
        double const left = centre(0) - 0.125, right = centre(0) + 0.125;
        double const ironFraction = std::clamp((right - 0.3) / 0.25, 0.0, 1.0);
        EXPECT_NEAR(energy, ironFraction / 64.0, 1e-12) << "element " << e;
        if (right <= 0.3) {
            EXPECT_EQ(elmat.MaxMaxNorm(), 0.0) << "an all-air element " << e;
        }
        (void)left;
        total += energy;
    }
    EXPECT_NEAR(total, 0.7, 1e-12);
}

// The rules are shared by integrator copies on 8 threads: each thread builds its own generator, so the
// matrices equal those of one thread bit for bit.
TEST(CutCurlCurlIntegrator, EightThreadsGiveTheMatricesOfOne) {
    fem::Mesh mesh = meshtest::box(3, 3, 3);
    fem::ND_FECollection collection(1, 3);
    fem::FiniteElementSpace space(&mesh, &collection);
    fem::ConstantCoefficient one(1.0);
    // A tilted plane: elements wholly in air, wholly in iron and cut (the rule generator's scratch is
    // used the same way as for a curved level set, at a fraction of the cost).
    struct Tilted : ostrel::ScalarEngine<Tilted> {
        double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
            double x[3];
            fem::Vector p(x, 3);
            T.Transform(ip, p);
            return x[0] + 0.7 * x[1] + 0.4 * x[2] - 1.1;
        }
    };
    auto rules = std::make_shared<CutVolumeRules const>(2, std::make_shared<Tilted const>(), 2);
    CutCurlCurlIntegrator const prototype(one, rules);
    int const ne = mesh.GetNE();
    auto assemble = [&](int threads) {
        std::vector<fem::DenseMatrix> matrices(static_cast<std::size_t>(ne));
#pragma omp parallel num_threads(threads)
        {
            CutCurlCurlIntegrator integrator(prototype);
            fem::IsoparametricTransformation T;
#pragma omp for schedule(dynamic, 1)
            for (int e = 0; e < ne; ++e) {
                mesh.GetElementTransformation(e, &T);
                integrator.AssembleElementMatrix(*space.GetFE(e), T, matrices[static_cast<std::size_t>(e)]);
            }
        }
        return matrices;
    };
    auto const serial = assemble(1);
    auto const threaded = assemble(8);
    int cut = 0;
    for (int e = 0; e < ne; ++e) {
        auto const& A = serial[static_cast<std::size_t>(e)];
        auto const& B = threaded[static_cast<std::size_t>(e)];
        ASSERT_EQ(A.Height(), B.Height());
        for (int k = 0; k < A.Height() * A.Width(); ++k)
            ASSERT_EQ(A.GetData()[k], B.GetData()[k]) << "element " << e;
        cut += A.MaxMaxNorm() > 0.0;
    }
    EXPECT_GT(cut, 0);
    EXPECT_LT(cut, ne);
}

namespace {

struct MaterialRun {
    explicit MaterialRun(Formulation formulation = Formulation::A)
        : sim(weakformtest::twoRegionBox(dir, 2, false, "implicit.mesh")) {
        model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                          formulation);
        sim.simulation->setRunner(std::make_shared<SteadyRunner>(1));
        sim.simulation->getModelManager()->addModel(model);
        model->initialize(*sim.simulation->getDomain());
    }
    std::unique_ptr<WeakFormManager> manager(fem::FiniteElementSpace& space) {
        return std::make_unique<WeakFormManager>(space, AssemblyType::Legacy, false, MatrixType::General,
                                                 false);
    }
    Machine const machine{false, Verbosity::ERROR};
    meshtest::ScratchDir dir;
    meshtest::SimulationWithMesh sim;
    std::shared_ptr<TimeDomainMagneticModel> model;
};

std::vector<std::string> formNames(WeakFormManager const& manager) {
    std::vector<std::string> names;
    for (auto const& form : manager.getField(0).getBilinearForms()) {
        std::string_view const name = form->getName();
        names.emplace_back(name.substr(name.find("TimeDomainMagneticImplicitGeometryMaterial")));
    }
    return names;
}

} // namespace

TEST(TimeDomainMagneticImplicitGeometryMaterial, RegistersTheCorrectionOnlyForIronAndAnswersAsAir) {
    auto const iron = std::make_shared<TimeDomainMagneticImplicitGeometryMaterial>(
        "ball", Marker(Where::Volume, true), std::make_shared<PlaneFunction>(0.5), 100.0);
    {
        MaterialRun run;
        auto const air = std::make_shared<TimeDomainMagneticImplicitGeometryMaterial>(
            "ball", Marker(Where::Volume, true), std::make_shared<PlaneFunction>(0.5), 1.0);
        auto manager = run.manager(run.model->getFeSpace());
        air->registerWeakForms(*run.model, *manager, false);
        EXPECT_EQ(formNames(*manager),
                  (std::vector<std::string>{
                      "TimeDomainMagneticImplicitGeometryMaterial(ball)::CurlNuCurl_Background(Scalar)",
                      "TimeDomainMagneticImplicitGeometryMaterial(ball)::Regularization(Scalar)"}));
        auto const& forms = manager->getField(0).getBilinearForms();
        auto valueOf = [&](BilinearFormTrait const& form) {
            auto const spec = form.getCeedFormSpec();
            EXPECT_TRUE(spec && spec->scalar);
            fem::ElementTransformation* T = run.sim.mesh().GetElementTransformation(0);
            fem::IntegrationPoint ip;
            ip.Set3(0.5, 0.5, 0.5);
            return const_cast<fem::Coefficient*>(spec->scalar)->Eval(*T, ip);
        };
        EXPECT_EQ(valueOf(*forms[0]), 795774.7150262763);
        EXPECT_EQ(valueOf(*forms[1]), 7.9577471502627635);

        auto ironForms = run.manager(run.model->getFeSpace());
        iron->registerWeakForms(*run.model, *ironForms, false);
        EXPECT_EQ(formNames(*ironForms)[1],
                  "TimeDomainMagneticImplicitGeometryMaterial(ball)::CurlNuCurl_Correction(Scalar)");
        EXPECT_FALSE(iron->supportsFastAssembly());
        EXPECT_FALSE(iron->hasEddyCurrents());
        EXPECT_FALSE(iron->isConductive());
    }

    MaterialRun tomega(Formulation::TOmega);
    auto scalar = tomega.manager(tomega.model->getOmegaFeSpace());
    try {
        iron->registerWeakForms(*tomega.model, *scalar, false);
        ADD_FAILURE() << "registered in T-Ω";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(),
                     "TimeDomainMagneticImplicitGeometryMaterial: the Magnetic (T-Ω) formulation is not "
                     "supported; use Formulation.A.");
    }
    EXPECT_TRUE(scalar->getField(0).getBilinearForms().empty());
}

TEST(TimeDomainMagneticImplicitGeometryMaterial, RefusesBadInputsAndSavesOnlyASavedLevelSet) {
    Machine const machine{false, Verbosity::ERROR};
    auto make = [](std::shared_ptr<CffScalarVariableTrait> phi, double mur) {
        return TimeDomainMagneticImplicitGeometryMaterial("ball", Marker(Where::Volume, true), std::move(phi),
                                                          mur);
    };
    for (double mur : {0.0, -5.0, std::nan(""), double(INFINITY)})
        EXPECT_THROW(make(std::make_shared<PlaneFunction>(0.5), mur), std::invalid_argument) << mur;
    EXPECT_THROW(make(nullptr, 100.0), std::invalid_argument);

    Properties unsaved;
    try {
        make(std::make_shared<PlaneFunction>(0.5), 100.0).save(unsaved);
        ADD_FAILURE() << "saved a level set that is not saved";
    } catch (std::runtime_error const& e) {
        EXPECT_NE(std::string(e.what()).find("'ball'"), std::string::npos) << e.what();
    }

    auto const saved = make(std::make_shared<CffConstantScalar>(1.0), 100.0);
    Properties properties;
    saved.save(properties);
    auto const restored = std::dynamic_pointer_cast<TimeDomainMagneticImplicitGeometryMaterial>(
        Serialization::create("TimeDomainMagneticImplicitGeometryMaterial", properties));
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->getRelativePermeabilityIron(), 100.0);
    EXPECT_EQ(restored->getName(), "ball");
    nlohmann::json bad = properties.getJson();
    bad["RelativePermeabilityIron"] = -1.0;
    EXPECT_THROW(Serialization::create("TimeDomainMagneticImplicitGeometryMaterial", Properties(bad)),
                 std::invalid_argument);
}

namespace {

using ostrel::Electromagnetics::TimeDomainMagnetic::TangentialMagneticFieldBoundaryCondition;

/// A ball of μr = 100 (radius 0.3, centre off the mesh planes) in the unit cube of n³ hexahedra, in the
/// field H0 ẑ far away. The tangential field of the exact solution, the applied field plus the ball's
/// dipole, H0 [ẑ + k a³ (3 (ẑ·r) r / r⁵ − ẑ / r³)] with k = (μr − 1)/(μr + 2), is given on the whole
/// boundary, so the box adds no error of its own. Returns the mean of B_z over the inner half of the ball.
double meanFieldInTheBall(int n, double mur, double H0) {
    double const c[3] = {0.51, 0.49, 0.505}, a = 0.3;
    double const k = (mur - 1.0) / (mur + 2.0);
    std::string const dx = fmt::format("({{Position}}.X - {})", c[0]),
                      dy = fmt::format("({{Position}}.Y - {})", c[1]),
                      dz = fmt::format("({{Position}}.Z - {})", c[2]);
    std::string const r2 = fmt::format("({0}^2 + {1}^2 + {2}^2)", dx, dy, dz);
    double const s = H0 * k * a * a * a;
    std::string const field = fmt::format("[{0} * 3 * {3} * {1} / {4}^2.5, {0} * 3 * {3} * {2} / {4}^2.5, "
                                          "{5} + {0} * (3 * {3}^2 / {4}^2.5 - 1 / {4}^1.5)]",
                                          s, dx, dy, dz, r2, H0);
    auto const ball = std::make_shared<CffExpressionScalar>(fmt::format("{} - {}", a * a, r2));

    Machine const machine{false, Verbosity::ERROR};
    meshtest::ScratchDir dir;
    testing::internal::CaptureStdout();
    auto simulation = Simulation::New("ball", meshtest::save(meshtest::box(n, n, n), dir, "ball.mesh"), false,
                                      Verbosity::WARNING, MeshOrdering::NONE);
    auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                           Formulation::A);
    model->addMaterial(std::make_shared<TimeDomainMagneticImplicitGeometryMaterial>(
        "ball", Marker(Where::Volume, true), ball, mur));
    model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
        "far field", Marker(Where::Boundary, true), std::make_shared<CffExpressionVector>(field)));
    model->getSolver().setRelativeTolerance(1e-10);
    simulation->getModelManager()->addModel(model);
    simulation->setRunner(std::make_shared<SteadyRunner>(1));
    try {
        simulation->run();
    } catch (...) {
        std::cerr << testing::internal::GetCapturedStdout();
        throw;
    }
    testing::internal::GetCapturedStdout();

    auto const B = simulation->getCoefficientManager()->getCffVector("Magnetic Flux Density")->getEngine();
    fem::Mesh& mesh = *simulation->getMesh()->getParMesh();
    fem::Vector value(3), x(3);
    double flux = 0.0, volume = 0.0;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::ElementTransformation& T = *mesh.GetElementTransformation(e);
        fem::IntegrationRule const& rule = fem::IntRules.Get(mesh.GetElementGeometry(e), 2);
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            T.SetIntPoint(&ip);
            T.Transform(ip, x);
            double const r = std::hypot(x(0) - c[0], x(1) - c[1], x(2) - c[2]);
            if (r > 0.5 * a) continue;
            const_cast<fem::VectorCoefficient&>(*B).Eval(value, T, ip);
            flux += value(2) * ip.weight * T.Weight();
            volume += ip.weight * T.Weight();
        }
    }
    testing::internal::CaptureStdout();
    model.reset();
    simulation.reset();
    testing::internal::GetCapturedStdout();
    return flux / volume;
}

} // namespace

// The field inside an iron ball that the mesh does not follow approaches the closed form
// B_in = 3μr/(μr + 2)·μ0H0 = 2.941176·μ0H0 (μr = 100) under refinement (n = 6, 12, 24 cells per side).
TEST(TimeDomainMagneticImplicitGeometryMaterial, TheFieldInAnUnmeshedIronBallApproachesTheClosedForm) {
    double const mur = 100.0, H0 = 1000.0;
    double const exact = 3.0 * mur / (mur + 2.0) * ostrel::Electromagnetics::mu0 * H0;
    EXPECT_NEAR(exact / (ostrel::Electromagnetics::mu0 * H0), 2.941176, 1e-6);
    std::vector<double> errors;
    for (int n : {6, 12, 24}) {
        double const inside = meanFieldInTheBall(n, mur, H0);
        errors.push_back(std::abs(inside - exact) / exact);
        std::cout << "n = " << n << ": B_in / B0 = " << inside / (ostrel::Electromagnetics::mu0 * H0)
                  << ", relative error " << errors.back() << "\n";
    }
    // The interface cuts elements, whose first-order fields cannot follow the kink of A there: the error
    // falls like h (0.91, 0.32, 0.16 today), at least halving over two refinements.
    EXPECT_LT(errors[1], errors[0]);
    EXPECT_LT(errors[2], 0.7 * errors[1]);
    EXPECT_LT(errors[2], 0.5 * errors[0]);
    EXPECT_LT(errors[2], 0.2);
}
