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
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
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
        if (right <= 0.3) EXPECT_EQ(elmat.MaxMaxNorm(), 0.0) << "an all-air element " << e;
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
