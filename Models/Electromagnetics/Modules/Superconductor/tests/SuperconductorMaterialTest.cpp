// The superconductor material: its answers (vacuum reluctivity, no remanence, eddy currents), the forms it
// registers in each pass with their coefficients, the T-Ω refusal, persistence, and Bean's critical state
// in a slab under a ramped field: the flux front, the current at Jc in the penetrated layer, the total
// current and the quadratic fall of the Newton corrections.
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/ElementBatch.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/SteadyRunner.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Core/Weakforms/tests/WeakFormsTestSupport.hpp"
#include "Models/Electromagnetics/Common/MagneticConstants.hpp"
#include "Models/Electromagnetics/Modules/Superconductor/ElectricConductivityMethodSuperConductorPowerLaw.hpp"
#include "Models/Electromagnetics/Modules/Superconductor/SuperconductorMagneticMaterial.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFieldBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFluxBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/MagneticPotentialFields.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ElectricConductivityMethods.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace superconductor_material_test {

using namespace ostrel::Electromagnetics::TimeDomainMagnetic;
using ostrel::Electromagnetics::mu0;
using ostrel::Electromagnetics::Common::Formulation;

namespace {

using VectorMass =
    ostrel::Core::WeakForms::GeneralBilinearForm<ostrel::Core::WeakForms::detail::VectorFEMassIntegratorFA, 0,
                                                 false>;
using CurlCurl =
    ostrel::Core::WeakForms::GeneralBilinearForm<ostrel::Core::WeakForms::detail::CurlCurlIntegratorFA, 2,
                                                 false>;

std::shared_ptr<SuperconductorMagneticMaterial> tape() {
    return std::make_shared<SuperconductorMagneticMaterial>("tape", Marker(Where::Volume, {1}), 1e-4, 1e8,
                                                            25.0);
}

/// A transient magnetic model of order 1 on the two-region box, initialised, with the given runner.
struct MaterialRun {
    MaterialRun(std::shared_ptr<RunnerTrait> runner, Formulation formulation = Formulation::A)
        : sim(weakformtest::twoRegionBox(dir, 2, false, "superconductor.mesh")) {
        model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                          formulation);
        sim.simulation->setRunner(std::move(runner));
        sim.simulation->getModelManager()->addModel(model);
        model->initialize(*sim.simulation->getDomain());
    }
    std::unique_ptr<WeakFormManager> manager() {
        return std::make_unique<WeakFormManager>(model->getFeSpace(), AssemblyType::Legacy, false,
                                                 MatrixType::General, false);
    }
    fem::Mesh& mesh() { return sim.mesh(); }

    Machine const machine{false, Verbosity::ERROR};
    meshtest::ScratchDir dir;
    meshtest::SimulationWithMesh sim;
    std::shared_ptr<TimeDomainMagneticModel> model;
};

template <class C>
auto atCentre(fem::Mesh& mesh, std::shared_ptr<C const> const& c) {
    fem::ElementTransformation* T = mesh.GetElementTransformation(0);
    fem::IntegrationPoint ip;
    ip.Set3(0.5, 0.5, 0.5);
    T->SetIntPoint(&ip);
    if constexpr (std::is_same_v<C, fem::Coefficient>) {
        return const_cast<C&>(*c).Eval(*T, ip);
    } else if constexpr (std::is_same_v<C, fem::VectorCoefficient>) {
        fem::Vector v;
        const_cast<C&>(*c).Eval(v, *T, ip);
        return v;
    } else {
        fem::DenseMatrix K;
        const_cast<C&>(*c).Eval(K, *T, ip);
        return K;
    }
}

/// Sets A = (0, 0, b·y) (B = (b, 0, 0)) and A_old = (0, 0, bOld·y).
void setPotential(TimeDomainMagneticModel& model, double b, double bOld) {
    auto set = [](fem::GridFunction& gf, double value) {
        fem::VectorFunctionCoefficient A(3, [value](fem::Vector const& x, fem::Vector& v) {
            v.SetSize(3);
            v = 0.0;
            v(2) = value * x(1);
        });
        gf.ProjectCoefficient(A);
    };
    set(model.getMagneticVectorPotential().getGridFunction(), b);
    set(model.getMagneticVectorPotentialOld().getGridFunction(), bOld);
}

nlohmann::json withoutIds(nlohmann::json json) {
    if (json.is_object()) {
        json.erase("ID");
        for (auto& [key, value] : json.items())
            value = withoutIds(value);
    }
    return json;
}

} // namespace

TEST(SuperconductorMagneticMaterial, AnswersAsVacuumWithEddyCurrents) {
    MaterialRun run(std::make_shared<UnsteadyRunner>(1.0, 0.01, 1));
    auto const material = tape();
    auto const nu = atCentre(run.mesh(), material->getReluctivity(*run.model));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(nu(i, j), i == j ? 795774.7150262763 : 0.0);
    auto const remanence = atCentre(run.mesh(), material->getRemanence());
    EXPECT_EQ(remanence.Norml2(), 0.0);
    EXPECT_TRUE(material->hasEddyCurrents());
    EXPECT_TRUE(material->isConductive());
    EXPECT_FALSE(material->isFerromagnetic());
    EXPECT_EQ(material->getPermeability(), nullptr);
    EXPECT_EQ(material->getReluctivityNewtonLinearization(*run.model), nullptr);
    EXPECT_TRUE(material->supportsFastAssembly());

    // ½ν0B² for B = (1, 0, 0), H from the model's material.
    run.model->addMaterial(material);
    setPotential(*run.model, 1.0, 1.0);
    EXPECT_NEAR(atCentre(run.mesh(), material->getStoredEnergy(*run.model)), 397887.3575131381, 1e-6);
    // With A = A_old the field is 0: the conductivity is the power law's value at s = ε.
    EXPECT_NEAR(atCentre(run.mesh(), material->getConductivity(*run.model))(1, 1), 7.58571820673e14, 1e3);

    // A copy shares the conductivity method.
    SuperconductorMagneticMaterial const copy(*material);
    EXPECT_EQ(copy.getConductivityMethod().get(), material->getConductivityMethod().get());
    EXPECT_EQ(copy.getName(), "tape");
}

// Magnetostatic pass and steady runs: the two magnetic forms; a transient step adds the secant and the
// tangent correction with the power law's extra order; Δt = 0.01 makes the secant 100·σ.
TEST(SuperconductorMagneticMaterial, RegistersTwoFormsOrFourInATransientStep) {
    auto names = [](WeakFormManager const& manager) {
        std::vector<std::string> result;
        for (auto const& form : manager.getField(0).getBilinearForms()) {
            std::string_view const name = form->getName();
            result.emplace_back(name.substr(name.find("SuperconductorMagneticMaterial::")));
        }
        return result;
    };
    std::vector<std::string> const magnetic{"SuperconductorMagneticMaterial::CurlNuCurl(Matrix)",
                                            "SuperconductorMagneticMaterial::Regularization(Scalar)"};
    {
        MaterialRun run(std::make_shared<SteadyRunner>(1));
        auto manager = run.manager();
        tape()->registerWeakForms(*run.model, *manager, false);
        EXPECT_EQ(names(*manager), magnetic);
    }
    MaterialRun run(std::make_shared<UnsteadyRunner>(1.0, 0.01, 1));
    {
        auto manager = run.manager();
        tape()->registerWeakForms(*run.model, *manager, true);
        EXPECT_EQ(names(*manager), magnetic);
    }
    auto manager = run.manager();
    auto const material = tape();
    material->registerWeakForms(*run.model, *manager, false);
    EXPECT_EQ(names(*manager),
              (std::vector<std::string>{"SuperconductorMagneticMaterial::CurlNuCurl(Matrix)",
                                        "SuperconductorMagneticMaterial::Regularization(Scalar)",
                                        "SuperconductorMagneticMaterial::EddyCurrentSecant(Matrix)",
                                        "SuperconductorMagneticMaterial::EddyCurrentTangentDelta(Matrix)"}));
    auto const& forms = manager->getField(0).getBilinearForms();
    std::vector<int> orders;
    orders.push_back(dynamic_cast<CurlCurl const&>(*forms[0]).getOrderOffset());
    for (std::size_t k = 1; k < forms.size(); ++k)
        orders.push_back(dynamic_cast<VectorMass const&>(*forms[k]).getOrderOffset());
    EXPECT_EQ(orders, (std::vector<int>{0, 0, 1, 1}));

    // The secant is 100·σ(E) and the correction 100·(dJ/dE − σ): at E = (0, 0, 1e-4·y)… evaluate both with
    // the law directly at the same field.
    setPotential(*run.model, 0.0, -1e-6); // E = (A − A_old)/Δt = (0, 0, 1e-4·y)
    auto const& law = dynamic_cast<ElectricConductivityMethodSuperConductorPowerLaw const&>(
        *material->getConductivityMethod());
    auto const E = std::make_shared<CffMagneticVectorPotentialTimeDerivative::CffEngine const>(*run.model);
    auto const sigma = atCentre(run.mesh(), law.secantOf(E));
    auto const tangent = atCentre(run.mesh(), law.tangentOf(E));
    auto const sigmaModel = atCentre(run.mesh(), material->getConductivity(*run.model));
    EXPECT_DOUBLE_EQ(sigmaModel(2, 2), sigma(2, 2));
    EXPECT_LT(tangent(2, 2), 0.1 * sigma(2, 2)); // along E the tangent is about σ/n
    EXPECT_DOUBLE_EQ(tangent(0, 0), sigma(0, 0));
    // The forms hold 100·σ and 100·(dJ/dE − σ).
    auto coefficientOf = [&](std::size_t k) {
        auto const spec = forms[k]->getCeedFormSpec();
        EXPECT_TRUE(spec && spec->matrix);
        fem::DenseMatrix M;
        fem::ElementTransformation* T = run.mesh().GetElementTransformation(0);
        fem::IntegrationPoint ip;
        ip.Set3(0.5, 0.5, 0.5);
        T->SetIntPoint(&ip);
        const_cast<fem::MatrixCoefficient*>(spec->matrix)->Eval(M, *T, ip);
        return M;
    };
    auto const secant = coefficientOf(2), correction = coefficientOf(3);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            EXPECT_NEAR(secant(i, j), 100.0 * sigma(i, j), 1e-12 * 100.0 * sigma(0, 0));
            EXPECT_NEAR(correction(i, j), 100.0 * (tangent(i, j) - sigma(i, j)), 1e-12 * 100.0 * sigma(0, 0));
        }
    EXPECT_LT(correction(2, 2), -90.0 * sigma(2, 2));
}

TEST(SuperconductorMagneticMaterial, SharedLawEnginesGiveTheSeparateEnginesNumbersAndNeverStaleOnes) {
    // c·σ·I and c·b·E Eᵀ from the pair that shares the law, point by point and element by element (the
    // second engine of an element reading what the first kept), against the separate engines times c, on a
    // field whose ∂A/∂t varies over every element; then with A moved to A_old (E = 0 everywhere), where
    // what was kept must not be read again.
    MaterialRun run(std::make_shared<UnsteadyRunner>(1.0, 0.01, 1));
    auto project = [](fem::GridFunction& gf, double scale) {
        fem::VectorFunctionCoefficient A(3, [scale](fem::Vector const& x, fem::Vector& v) {
            v.SetSize(3);
            v(0) = scale * 1e-6 * (x(1) * x(2) + 0.3);
            v(1) = scale * 2e-6 * x(0) * x(0);
            v(2) = scale * 1e-6 * (x(0) * x(1) * x(2) - x(1));
        });
        gf.ProjectCoefficient(A);
    };
    fem::GridFunction& a = run.model->getMagneticVectorPotential().getGridFunction();
    fem::GridFunction& old = run.model->getMagneticVectorPotentialOld().getGridFunction();
    project(a, 1.0);
    project(old, 0.25);
    ElectricConductivityMethodSuperConductorPowerLaw const law(1e-4, 1e8, 25.0);
    double const c = 100.0;
    auto const shared = law.scaledSecantAndCorrection(*run.model, c);
    auto const secant = ostrel::Common::asMatrix(law.getMethod(*run.model));
    auto const correction = law.getJacobianCorrection(*run.model);
    auto const* secantBatch = dynamic_cast<ostrel::MatrixBatchEngine const*>(shared.first.get());
    auto const* correctionBatch = dynamic_cast<ostrel::MatrixBatchEngine const*>(shared.second.get());
    ASSERT_NE(secantBatch, nullptr);
    ASSERT_NE(correctionBatch, nullptr);

    fem::Mesh& mesh = run.mesh();
    auto compare = [&](bool moving) {
        double largest = 0.0; // of the correction, to see that the field is not trivial
        for (int e = 0; e < mesh.GetNE(); ++e) {
            fem::IntegrationRule const& rule = fem::IntRules.Get(mesh.GetElementGeometry(e), 5);
            int const n = rule.GetNPoints();
            ostrel::ElementPoints points;
            points.set(mesh, e);
            points.map(rule);
            std::vector<double> first(9 * n), second(9 * n), again(9 * n);
            ASSERT_TRUE(secantBatch->evaluateAt(points, first.data()));
            ASSERT_TRUE(correctionBatch->evaluateAt(points, second.data())); // reads what the secant kept
            ASSERT_TRUE(secantBatch->evaluateAt(points, again.data()));
            EXPECT_EQ(first, again) << "element " << e;
            for (int q = 0; q < n; ++q) {
                fem::IntegrationPoint const& ip = rule.IntPoint(q);
                fem::ElementTransformation* T = mesh.GetElementTransformation(e);
                T->SetIntPoint(&ip);
                fem::DenseMatrix S, C, sharedS, sharedC;
                const_cast<fem::MatrixCoefficient&>(*secant).Eval(S, *T, ip);
                const_cast<fem::MatrixCoefficient&>(*correction).Eval(C, *T, ip);
                const_cast<fem::MatrixCoefficient&>(*shared.first).Eval(sharedS, *T, ip);
                const_cast<fem::MatrixCoefficient&>(*shared.second).Eval(sharedC, *T, ip);
                for (int j = 0; j < 3; ++j)
                    for (int i = 0; i < 3; ++i) {
                        double const s = c * S(i, j), k = c * C(i, j);
                        largest = std::max(largest, std::abs(k));
                        EXPECT_EQ(sharedS(i, j), s) << "element " << e << " point " << q;
                        EXPECT_EQ(sharedC(i, j), k) << "element " << e << " point " << q;
                        EXPECT_NEAR(first[9 * q + i + 3 * j], s, 1e-12 * std::abs(c * S(0, 0)))
                            << "element " << e << " point " << q;
                        EXPECT_NEAR(second[9 * q + i + 3 * j], k, 1e-12 * std::abs(c * S(0, 0)))
                            << "element " << e << " point " << q;
                    }
            }
        }
        if (moving)
            EXPECT_GT(largest, 0.0);
        else
            EXPECT_EQ(largest, 0.0);
    };
    compare(true);
    // The last element's law is kept; with E = 0 its secant is σ at the smoothing length and its
    // correction 0, read afresh.
    old = a;
    {
        int const last = mesh.GetNE() - 1;
        fem::IntegrationRule const& rule = fem::IntRules.Get(mesh.GetElementGeometry(last), 5);
        ostrel::ElementPoints points;
        points.set(mesh, last);
        points.map(rule);
        std::vector<double> values(9 * rule.GetNPoints(), 1.0);
        ASSERT_TRUE(correctionBatch->evaluateAt(points, values.data()));
        for (double const v : values)
            EXPECT_EQ(v, 0.0);
    }
    compare(false);
}

TEST(SuperconductorMagneticMaterial, RefusesTheTOmegaFormulationBeforeAddingAForm) {
    MaterialRun run(std::make_shared<UnsteadyRunner>(1.0, 0.01, 1), Formulation::TOmega);
    auto manager = std::make_unique<WeakFormManager>(run.model->getOmegaFeSpace(), AssemblyType::Legacy,
                                                     false, MatrixType::General, false);
    try {
        tape()->registerWeakForms(*run.model, *manager, false);
        ADD_FAILURE() << "registered in T-Ω";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "SuperconductorMagneticMaterial: the Magnetic (T-Ω) formulation is not "
                               "supported; use Formulation.A.");
    }
    EXPECT_TRUE(manager->getField(0).getBilinearForms().empty());
}

TEST(SuperconductorMagneticMaterial, SavesAndRestoresItsNameMarkerAndLaw) {
    Machine const machine{false, Verbosity::ERROR};
    auto const material = tape();
    Properties saved;
    material->save(saved);
    EXPECT_EQ(saved.getJson()["ClassName"], "SuperconductorMagneticMaterial");
    EXPECT_EQ(saved.getJson()["ElectricConductivityProperty"]["ClassName"],
              "ElectricConductivityMethodSuperConductorPowerLaw");
    auto const restored = std::dynamic_pointer_cast<SuperconductorMagneticMaterial>(
        Serialization::create("SuperconductorMagneticMaterial", saved));
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->getName(), "tape");
    Properties again;
    restored->save(again);
    EXPECT_EQ(withoutIds(again.getJson()), withoutIds(saved.getJson()));

    // Documents that are refused, each naming what is wrong.
    struct Case {
        char const* change; // the member replaced or removed
        nlohmann::json value;
        char const* message;
    };
    for (Case const& c :
         {Case{"Name", nullptr, "Unknown key \"Name\" encountered during deserialization."},
          Case{"ElectricConductivityProperty", nullptr, "holds null under \"ElectricConductivityProperty\""},
          Case{"ElectricConductivityProperty",
               nlohmann::json::object({{"ClassName", "CffConstantScalar"}, {"Value", 1.0}}),
               "Could not restore object of type \"CffConstantScalar\"."},
          Case{"ElectricConductivityProperty",
               nlohmann::json::object({{"ClassName", "ElectricConductivityMethodSuperConductorPowerLaw"},
                                       {"Ec", 1e-4},
                                       {"Jc", "big"},
                                       {"n", 25}}),
               "type must be number, but is string"}}) {
        nlohmann::json document = saved.getJson();
        if (c.value.is_null() && std::string(c.change) == "Name")
            document.erase("Name");
        else
            document[c.change] = c.value;
        try {
            Serialization::create("SuperconductorMagneticMaterial", Properties(document));
            ADD_FAILURE() << "restored with " << c.change << " = " << c.value.dump();
        } catch (std::exception const& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// ---- Bean's critical state ------------------------------------------------------------------------------

namespace {

/// H = (0, 0, rate·t/μ0) at the runner's time: a field ramped from 0.
class RampedField : public CffVectorVariableInputTrait {
public:
    class CffEngine : public ostrel::VectorEngine<CffEngine> {
    public:
        explicit CffEngine(double rate) : VectorEngine(3), rate(rate) {}
        void evaluate(fem::Vector& V, fem::ElementTransformation&, fem::IntegrationPoint const&) const {
            auto const* runner = dynamic_cast<UnsteadyRunner const*>(Simulation::getInstance()->getRunner());
            V.SetSize(3);
            V = 0.0;
            V(2) = rate * (runner ? runner->getTime() : 0.0) / mu0;
        }

    private:
        double rate;
    };
    explicit RampedField(double rate) : CffVectorVariableInputTrait("RampedField"), rate(rate) {}
    std::string_view getName() const override { return "RampedField"; }
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override {
        return std::make_shared<CffEngine const>(rate);
    }
    void load(Properties const&) override {}
    void save(Properties&) const override {}

private:
    double rate;
};

} // namespace

// The half-slab 0 ≤ x ≤ 10 mm (symmetry plane x = 0, A tangential 0 there and on the y faces), Jc = 1e7
// A/m², Ec = 1e-4 V/m, n = 25, under B_a rising at 0.05 T/s for 1 s: the front reaches B_a/(μ0·Jc) =
// 3.9789 mm, |J| ≈ Jc in the layer it has swept and ≈ 0 beyond, and ∫J dx = B_a/μ0.
TEST(SuperconductorBeanSlab, FluxFrontCurrentAndNewtonConvergenceFollowTheCriticalState) {
    double const L = 0.01, Jc = 1e7, Ba = 0.05;
    int const cells = 100;
    meshtest::ScratchDir dir;
    testing::internal::CaptureStdout();
    auto simulation = Simulation::New(
        "bean", meshtest::save(meshtest::box(cells, 1, 1, false, L, 0.0005, 0.0005), dir, "bean.mesh"), false,
        Verbosity::WARNING, MeshOrdering::NONE);
    auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                           Formulation::A);
    model->addMaterial(std::make_shared<SuperconductorMagneticMaterial>("slab", Marker(Where::Volume, true),
                                                                        1e-4, Jc, 25.0));
    model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
        "applied", Marker(Where::Boundary, {3}), std::make_shared<RampedField>(Ba)));
    model->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>(
        "walls", Marker(Where::Boundary, {2, 4, 5})));
    model->getSolver().setRelativeTolerance(1e-12);
    simulation->getModelManager()->addModel(model);
    std::uint32_t const newtonSteps = 14;
    // From A = A_old (E = 0, σ at its largest) Newton needs several steps before it reaches the
    // power law's knee; 14 leave the last ones in the quadratic range.
    simulation->setRunner(std::make_shared<UnsteadyRunner>(1.0, 0.05, newtonSteps));
    simulation->run();
    testing::internal::GetCapturedStdout();

    // J = σ(E)·E at the element centres.
    auto const& material = dynamic_cast<SuperconductorMagneticMaterial const&>(*model->getMaterials()[0]);
    auto const sigma = material.getConductivity(*model);
    std::shared_ptr<fem::VectorCoefficient const> const E =
        std::make_shared<CffMagneticVectorPotentialTimeDerivative::CffEngine const>(*model);
    fem::Mesh& mesh = *simulation->getMesh()->getParMesh();
    std::vector<std::pair<double, double>> profile; // (x, |J|)
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::ElementTransformation* T = mesh.GetElementTransformation(e);
        fem::IntegrationPoint ip;
        ip.Set3(0.5, 0.5, 0.5);
        T->SetIntPoint(&ip);
        fem::DenseMatrix S;
        fem::Vector field, centre;
        const_cast<fem::MatrixCoefficient&>(*sigma).Eval(S, *T, ip);
        const_cast<fem::VectorCoefficient&>(*E).Eval(field, *T, ip);
        T->Transform(ip, centre);
        fem::Vector J(3);
        S.Mult(field, J);
        profile.emplace_back(centre(0), J.Norml2());
    }
    std::sort(profile.begin(), profile.end());
    double const front = Ba / (mu0 * Jc);
    double integral = 0.0, measuredFront = 0.0;
    for (auto const& [x, j] : profile) {
        integral += j * (L / cells);
        if (j > 0.5 * Jc && measuredFront == 0.0) measuredFront = L - x + 0.5 * L / cells;
        double const depth = L - x;
        if (depth < 0.85 * front) {
            EXPECT_NEAR(j, Jc, 0.15 * Jc) << "x = " << x;
        }
        if (depth > 1.15 * front) {
            EXPECT_LT(j, 0.05 * Jc) << "x = " << x;
        }
    }
    EXPECT_NEAR(measuredFront, front, 0.1 * front);
    EXPECT_NEAR(integral, Ba / mu0, 0.02 * Ba / mu0);

    // The corrections of the last step fall quadratically once near the solution: over the last three
    // steps above rounding, r_{k+1}/r_k² stays bounded (a linear rate would make it grow as 1/r_k), and
    // the step ends converged.
    auto const& history = simulation->getModelManager()->getModelResiduals(model->getName());
    std::vector<double> last;
    for (std::size_t k = history.size() - newtonSteps; k < history.size(); ++k)
        if (history[k] && *history[k] > 1e-12) last.push_back(*history[k]);
    ASSERT_GE(last.size(), 4u);
    for (std::size_t k = last.size() - 4; k + 1 < last.size(); ++k)
        EXPECT_LT(last[k + 1] / (last[k] * last[k]), 1e5)
            << "corrections " << last[k] << " then " << last[k + 1];
    ASSERT_TRUE(history.back());
    EXPECT_LT(*history.back(), 1e-11);
}

} // namespace superconductor_material_test
