// The error estimators of the transient magnetic model's flux density: exact answers for fields the space
// holds (uniform B, piecewise-uniform B across a permeability jump of 100 with B normal or tangential to
// the interface), the recovery estimate's rate and effectivity on a manufactured field, the interior
// source term at order 1, the refusals of T-Ω and of an uninitialised model, thread-count independence,
// the marking rule, and the face-jump field written by ComputeErrorEstimator.
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticRefinement.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFluxBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"

#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/SteadyRunner.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/MeshField.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <functional>

using namespace ostrel::Electromagnetics::TimeDomainMagnetic;
using ostrel::Electromagnetics::mu0;

namespace {

std::shared_ptr<TimeDomainMagneticGeneralMaterial> linear(std::string name, std::vector<int> attributes,
                                                          double mur) {
    return std::make_shared<TimeDomainMagneticGeneralMaterial>(
        std::move(name), Marker(Where::Volume, std::move(attributes)),
        std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(mur),
        std::make_shared<ElectricConductivityPropertyMethodInsulating>(),
        std::make_shared<MagnetizationPropertyMethodZero>(), false);
}

/// A box mesh whose elements take attribute 2 where `upper` holds at their centre, 1 elsewhere.
fem::Mesh twoRegionBox(int n, bool tets, std::function<bool(fem::Vector const&)> const& upper) {
    fem::Mesh mesh = meshtest::box(n, n, n, tets);
    fem::Vector centre(3);
    for (int e = 0; e < mesh.GetNE(); ++e) {
        mesh.GetElementCenter(e, centre);
        mesh.SetAttribute(e, upper(centre) ? 2 : 1);
    }
    mesh.SetAttributes();
    return mesh;
}

/// One simulation with an A model on the given mesh, initialised by the model manager.
struct Fixture {
    Fixture(fem::Mesh const& mesh, std::vector<std::shared_ptr<TimeDomainMagneticGeneralMaterial>> materials,
            int order = 1, Formulation formulation = Formulation::A, std::vector<int> region = {}) {
        testing::internal::CaptureStdout();
        simulation = Simulation::New("estimators", meshtest::save(mesh, dir, "case.mesh"), false,
                                     Verbosity::WARNING, MeshOrdering::NONE);
        Marker const marker = region.empty() ? Marker(Where::Volume, true) : Marker(Where::Volume, region);
        model = std::make_shared<TimeDomainMagneticModel>(marker, order, false, true, formulation);
        for (auto& material : materials)
            model->addMaterial(material);
        testing::internal::GetCapturedStdout();
    }
    void start() {
        testing::internal::CaptureStdout();
        simulation->getModelManager()->addModel(model);
        simulation->setRunner(std::make_shared<SteadyRunner>(1));
        simulation->getModelManager()->initialize();
        testing::internal::GetCapturedStdout();
    }
    ~Fixture() {
        testing::internal::CaptureStdout();
        model.reset();
        simulation.reset();
        testing::internal::GetCapturedStdout();
    }
    void setPotential(std::function<void(fem::Vector const&, fem::Vector&)> const& a) {
        fem::VectorFunctionCoefficient coefficient(3, a);
        model->getMagneticVectorPotential().getGridFunction().ProjectCoefficient(coefficient);
    }
    TimeDomainMagneticRefinement& refinement() const { return model->getRefinement(); }

    meshtest::ScratchDir dir;
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeDomainMagneticModel> model;
};

double largest(fem::Vector const& v) {
    double m = 0.0;
    for (int k = 0; k < v.Size(); ++k)
        m = std::max(m, std::abs(v(k)));
    return m;
}

} // namespace

// A uniform B in one isotropic material lies in the space: no element carries an indicator, the recovered
// field is B itself; a zero field gives 0 from all three figures without dividing by zero.
TEST(TimeDomainMagneticEstimators, AUniformFieldAndAZeroFieldGiveZero) {
    for (bool tets : {true, false}) {
        SCOPED_TRACE(tets ? "tetrahedra" : "hexahedra");
        Fixture f(meshtest::box(3, 3, 3, tets), {linear("air", {1}, 1.0)});
        f.start();
        f.setPotential([](fem::Vector const& x, fem::Vector& A) {
            A(0) = -0.5 * x(1), A(1) = 0.5 * x(0), A(2) = 0.0; // B = (0, 0, 1) T
        });
        fem::Vector errors;
        double const energy = f.refinement().computeElementErrorsSquared(errors);
        EXPECT_NEAR(energy, 1.0 / mu0, 1e-9 / mu0);
        ASSERT_EQ(errors.Size(), f.simulation->getMesh()->getParMesh()->GetNE());
        EXPECT_LT(largest(errors), 1e-20 * energy);
        EXPECT_LT(f.refinement().computeErrorEstimate(), 1e-10);
        EXPECT_LT(f.refinement().computeResidualErrorIndicator(), 1e-10);
        EXPECT_LT(f.refinement().computeCompleteResidualErrorIndicator(), 1e-10);

        f.setPotential([](fem::Vector const&, fem::Vector& A) { A = 0.0; });
        EXPECT_EQ(f.refinement().computeErrorEstimate(), 0.0);
        EXPECT_EQ(f.refinement().computeResidualErrorIndicator(), 0.0);
        EXPECT_EQ(f.refinement().computeCompleteResidualErrorIndicator(), 0.0);
        EXPECT_EQ(f.refinement().computeElementErrorsSquared(errors), 0.0);
        EXPECT_EQ(largest(errors), 0.0);
    }
}

// μr = 1 below z = ½ and 100 above: with B normal to the interface B·n is continuous and H has no tangential
// part; with B tangential H × n is continuous while B jumps by 100. Both are exact piecewise solutions, and
// the indicator (and the region-wise recovery) sees no error at the interface.
TEST(TimeDomainMagneticEstimators, TheIndicatorIsZeroForExactFieldsAcrossAPermeabilityJump) {
    auto upper = [](fem::Vector const& c) { return c(2) > 0.5; };
    // B = μ H0 x̂: A = ½ B × x plus a constant in each region so that the tangential trace (A_x, A_y) is
    // continuous on z = ½.
    double const h0 = 1.0 / mu0;
    auto tangential = [&](fem::Vector const& x, fem::Vector& A) {
        double const b = (x(2) > 0.5 ? 100.0 : 1.0) * mu0 * h0;
        A(0) = 0.0;
        A(1) = -0.5 * b * x(2) + (x(2) > 0.5 ? 0.25 * (b - mu0 * h0) : 0.0);
        A(2) = 0.5 * b * x(1);
    };
    {
        Fixture f(twoRegionBox(4, true, upper), {linear("air", {1}, 1.0), linear("iron", {2}, 100.0)});
        f.start();
        f.setPotential(
            [](fem::Vector const& x, fem::Vector& A) { A(0) = -0.5 * x(1), A(1) = 0.5 * x(0), A(2) = 0.0; });
        fem::Vector errors;
        double const energy = f.refinement().computeElementErrorsSquared(errors);
        EXPECT_GT(energy, 0.0);
        EXPECT_LT(largest(errors), 1e-20 * energy);
        EXPECT_LT(f.refinement().computeErrorEstimate(), 1e-10);

        f.setPotential(tangential);
        double const tangentialEnergy = f.refinement().computeElementErrorsSquared(errors);
        EXPECT_GT(tangentialEnergy, 0.0);
        EXPECT_LT(largest(errors), 1e-18 * tangentialEnergy);
        EXPECT_LT(f.refinement().computeResidualErrorIndicator(), 1e-9);
        EXPECT_LT(f.refinement().computeErrorEstimate(), 1e-9);
    }
    // The same field with μr = 1 on both sides is wrong at the interface: the indicator sees it.
    Fixture wrong(twoRegionBox(4, true, upper), {linear("air", {1}, 1.0), linear("air too", {2}, 1.0)});
    wrong.start();
    wrong.setPotential(tangential);
    EXPECT_GT(wrong.refinement().computeResidualErrorIndicator(), 0.1);
}

// Elements of an attribute that no material covers count in neither the errors nor the norm.
TEST(TimeDomainMagneticEstimators, ElementsWithoutAMaterialAreLeftOut) {
    auto upper = [](fem::Vector const& c) { return c(2) > 0.5; };
    auto potential = [](fem::Vector const& x, fem::Vector& A) {
        A(0) = -0.5 * x(1), A(1) = 0.5 * x(0), A(2) = x(0) * x(1) * x(2);
    };
    double wholeEnergy = 0.0;
    {
        Fixture whole(twoRegionBox(4, true, upper), {linear("air", {1, 2}, 1.0)});
        whole.start();
        whole.setPotential(potential);
        fem::Vector errors;
        wholeEnergy = whole.refinement().computeElementErrorsSquared(errors);
    }
    Fixture f(twoRegionBox(4, true, upper), {linear("air", {1}, 1.0)}, 1, Formulation::A, {1});
    f.start();
    f.setPotential(potential);
    fem::Vector errors;
    double const energy = f.refinement().computeElementErrorsSquared(errors);
    fem::Mesh& mesh = *f.simulation->getMesh()->getParMesh();
    for (int e = 0; e < mesh.GetNE(); ++e) {
        if (mesh.GetAttribute(e) == 2) {
            EXPECT_EQ(errors(e), 0.0) << "element " << e;
        }
    }
    // |B|² = (1 + x z)² ... grows with z: the lower half holds less than half of the whole energy.
    EXPECT_GT(energy, 0.0);
    EXPECT_LT(energy, 0.5 * wholeEnergy);
    double const estimate = f.refinement().computeErrorEstimate();
    EXPECT_TRUE(std::isfinite(estimate));
    EXPECT_GT(estimate, 0.0);
}

// The recovery needs the vector potential: refused in T-Ω and before the model is initialised; the
// residual figures are 0 there and the model's hook marks nothing.
TEST(TimeDomainMagneticEstimators, TOmegaAndAnUninitialisedModelAreRefused) {
    char const* message =
        "TimeDomainMagneticRefinement::computeErrorEstimate: Zienkiewicz-Zhu flux recovery is "
        "only available for the A (vector-potential) formulation after a solve.";
    auto expectRefused = [&](TimeDomainMagneticModel const& model) {
        try {
            model.getRefinement().computeErrorEstimate();
            ADD_FAILURE() << "no error";
        } catch (std::runtime_error const& error) {
            EXPECT_STREQ(error.what(), message);
        }
        EXPECT_EQ(model.getRefinement().computeResidualErrorIndicator(), 0.0);
        EXPECT_EQ(model.getRefinement().computeCompleteResidualErrorIndicator(), 0.0);
        fem::Vector errors(4);
        EXPECT_EQ(model.getRefinement().computeElementErrorsSquared(errors), 0.0);
        EXPECT_EQ(errors.Size(), 0);
        fem::Array<fem::Refinement> marks;
        model.meshRefinement(marks);
        EXPECT_EQ(marks.Size(), 0);
    };
    {
        Fixture tOmega(meshtest::box(2, 2, 2, true), {linear("air", {1}, 1.0)}, 1, Formulation::TOmega);
        tOmega.start();
        expectRefused(*tOmega.model);
    }
    Fixture uninitialised(meshtest::box(2, 2, 2, true), {linear("air", {1}, 1.0)});
    expectRefused(*uninitialised.model);
}

// Every figure and per-element vector is the same bit for bit on 1 and on 8 threads.
TEST(TimeDomainMagneticEstimators, OneAndEightThreadsGiveBitwiseEqualFigures) {
    auto upper = [](fem::Vector const& c) { return c(0) + c(1) > 1.0; };
    Fixture f(twoRegionBox(4, true, upper), {linear("air", {1}, 1.0), linear("iron", {2}, 50.0)}, 2);
    f.start();
    f.setPotential([](fem::Vector const& x, fem::Vector& A) {
        A(0) = std::sin(3.0 * x(1)), A(1) = x(0) * x(2) * x(2), A(2) = std::cos(2.0 * x(0) * x(1));
    });
    int const threads = omp_get_max_threads();
    auto figures = [&](int n, fem::Vector& errors) {
        omp_set_num_threads(n);
        std::array<double, 4> result{f.refinement().computeErrorEstimate(),
                                     f.refinement().computeResidualErrorIndicator(),
                                     f.refinement().computeCompleteResidualErrorIndicator(),
                                     f.refinement().computeElementErrorsSquared(errors)};
        return result;
    };
    fem::Vector one, eight;
    auto const a = figures(1, one);
    auto const b = figures(8, eight);
    omp_set_num_threads(threads);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(a[k], b[k]) << "figure " << k;
    ASSERT_EQ(one.Size(), eight.Size());
    for (int e = 0; e < one.Size(); ++e)
        EXPECT_EQ(one(e), eight(e)) << "element " << e;
    EXPECT_GT(a[0], 0.0);
    EXPECT_GT(a[1], 0.0);
}

// With fraction 0.3 the threshold of the squared indicators 1, 0.1, 0.09 is 0.09: the entry equal to it
// is not marked (strict), 0.1 is; a largest entry of 0 or an empty list marks nothing; the fraction's
// range is enforced.
TEST(TimeDomainMagneticEstimators, MarkingTakesTheEntriesStrictlyAboveTheSquaredFraction) {
    auto marked = [](std::vector<double> const& errors, double fraction) {
        fem::Array<fem::Refinement> marks;
        marks.Append(fem::Refinement(7)); // an earlier model's mark stays
        TimeDomainMagneticRefinement::mark(errors, fraction, marks);
        std::vector<int> elements;
        for (int k = 1; k < marks.Size(); ++k)
            elements.push_back(marks[k].index);
        EXPECT_EQ(marks[0].index, 7);
        return elements;
    };
    EXPECT_EQ(marked({1.0, 0.1, 0.09}, 0.3), (std::vector<int>{0, 1}));
    EXPECT_EQ(marked({1.0, 0.05, 0.09}, 0.3), (std::vector<int>{0}));
    EXPECT_EQ(marked({0.09, 1.0, 0.0900001}, 0.3), (std::vector<int>{1, 2}));
    EXPECT_TRUE(marked({0.0, 0.0}, 0.3).empty());
    EXPECT_TRUE(marked({}, 0.3).empty());
    EXPECT_EQ(marked({1.0, 1.0}, 1.0), (std::vector<int>{}));

    TimeDomainMagneticModel model(Marker(Where::Volume, true), 1, false, true, Formulation::A);
    TimeDomainMagneticRefinement& refinement = model.getRefinement();
    EXPECT_EQ(refinement.getMarkingFraction(), 0.3);
    refinement.setMarkingFraction(1.0);
    EXPECT_EQ(refinement.getMarkingFraction(), 1.0);
    for (double bad : {0.0, -0.5, 1.5, std::nan("")}) {
        try {
            refinement.setMarkingFraction(bad);
            ADD_FAILURE() << bad << " accepted";
        } catch (std::runtime_error const& error) {
            EXPECT_STREQ(error.what(),
                         "TimeDomainMagneticRefinement::setMarkingFraction: fraction must be in (0, 1].");
        }
        EXPECT_EQ(refinement.getMarkingFraction(), 1.0);
    }
}

namespace {
/// A source current density of 1e6 A/m² along z in the elements whose centre has x < ½.
class SourceStandIn : public ModelTrait {
public:
    std::string_view getName() const override { return "electromagnetic.ExcitationCoilModel"; }
    void load(Properties const&) override {}
    void save(Properties&) const override {}
    void registerCoefficientFunctions(CoefficientFunctionManager&) override {}
    bool initialize(Domain const&) override { return true; }
    std::optional<double> solve() override { return std::nullopt; }
    void provideCouplings(ostrel::Coupling::CouplingRegistry& registry) const override {
        registry.provide<ostrel::Coupling::SourceCurrentDensity>(*this, [] {
            return std::make_shared<fem::VectorFunctionCoefficient const>(
                3, [](fem::Vector const& x, fem::Vector& J) {
                    J = 0.0;
                    J(2) = x(0) < 0.5 ? 1e6 : 0.0;
                });
        });
    }
};
} // namespace

// At order 1 the complete estimate adds the interior term of the source current density (it exceeds the
// interface indicator where a provider is non-zero); at order 2 it equals the indicator.
TEST(TimeDomainMagneticEstimators, TheCompleteEstimateAddsTheSourceTermAtOrderOneOnly) {
    for (int order : {1, 2}) {
        SCOPED_TRACE(order);
        Fixture f(meshtest::box(3, 3, 3, true), {linear("air", {1}, 1.0)}, order);
        f.simulation->getModelManager()->addModel(std::make_shared<SourceStandIn>());
        f.start();
        f.setPotential([](fem::Vector const& x, fem::Vector& A) {
            A(0) = 0.0, A(1) = 0.0, A(2) = mu0 * 1e3 * (x(0) * x(0) + x(1) * x(1));
        });
        ASSERT_EQ(ostrel::Coupling::registry().getAll<ostrel::Coupling::SourceCurrentDensity>().size(), 1u);
        double const indicator = f.refinement().computeResidualErrorIndicator();
        double const complete = f.refinement().computeCompleteResidualErrorIndicator();
        if (order == 1)
            EXPECT_GT(complete, indicator * 1.01);
        else
            EXPECT_EQ(complete, indicator);
        fem::Vector faces, withSource;
        f.refinement().computeElementResidualErrorsSquared(faces, false);
        f.refinement().computeElementResidualErrorsSquared(withSource, true);
        fem::Mesh& mesh = *f.simulation->getMesh()->getParMesh();
        fem::Vector centre(3);
        for (int e = 0; e < mesh.GetNE(); ++e) {
            mesh.GetElementCenter(e, centre);
            bool const sourced = order == 1 && centre(0) < 0.5;
            if (sourced) {
                EXPECT_GT(withSource(e), faces(e)) << "element " << e;
            } else if (order == 2 || centre(0) > 0.6) {
                EXPECT_EQ(withSource(e), faces(e)) << "element " << e;
            }
        }
    }
}

namespace {
struct ByAttribute : fem::VectorCoefficient {
    ByAttribute() : fem::VectorCoefficient(3) {}
    void Eval(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const&) override {
        V.SetSize(3);
        V(0) = T.Attribute == 1 ? 3.0 : 2.0;
        V(1) = 5.0;
        V(2) = 0.0;
    }
};
} // namespace

// The face-jump field: one element has no interior face (0); across the shared face of two elements the
// jump (1, 0, 0) gives both elements √a, a the face's area, whatever rule integrates it. The field is made
// when missing.
TEST(TimeDomainMagneticEstimators, ComputeErrorEstimatorIntegratesTheSquaredJump) {
    meshtest::ScratchDir dir;
    testing::internal::CaptureStdout();
    {
        auto simulation = Simulation::New("one", meshtest::save(meshtest::box(1, 1, 1), dir, "one.mesh"),
                                          false, Verbosity::WARNING, MeshOrdering::NONE);
        fem::VectorFunctionCoefficient field(3, [](fem::Vector const& x, fem::Vector& v) { v = x(0); });
        ComputeErrorEstimator(*simulation->getMesh(), field);
        auto const values = MeshFieldManager::get<VarErrorEstimator>(simulation->getMesh()->getParMesh());
        ASSERT_EQ(values.gridFunction->Size(), 1);
        EXPECT_EQ((*values.gridFunction)(0), 0.0);
    }
    for (bool tets : {false, true}) {
        fem::Mesh mesh = meshtest::box(2, 1, 1, tets, 2.0, 0.5, 0.3); // the shared plane x = 1 has area 0.15
        fem::Vector centre(3);
        for (int e = 0; e < mesh.GetNE(); ++e) {
            mesh.GetElementCenter(e, centre);
            mesh.SetAttribute(e, centre(0) < 1.0 ? 1 : 2);
        }
        mesh.SetAttributes();
        auto simulation = Simulation::New("two", meshtest::save(mesh, dir, "two.mesh"), false,
                                          Verbosity::WARNING, MeshOrdering::NONE);
        // (3, 5, 0) on the left, (2, 5, 0) on the right: the jump is (1, 0, 0).
        ByAttribute field;
        ComputeErrorEstimator(*simulation->getMesh(), field);
        auto const values = MeshFieldManager::get<VarErrorEstimator>(simulation->getMesh()->getParMesh());
        fem::Mesh& m = *simulation->getMesh()->getParMesh();
        // On hexahedra the face belongs to both elements; on tetrahedra the plane is cut into triangles
        // shared by pairs of elements, each getting √(its faces' area).
        double total = 0.0;
        for (int e = 0; e < m.GetNE(); ++e)
            total += (*values.gridFunction)(e) * (*values.gridFunction)(e);
        EXPECT_NEAR(total, 2.0 * 0.15, 1e-12);
        if (!tets) {
            EXPECT_NEAR((*values.gridFunction)(0), std::sqrt(0.15), 1e-12);
            EXPECT_NEAR((*values.gridFunction)(1), std::sqrt(0.15), 1e-12);
        }
        simulation.reset();
    }
    testing::internal::GetCapturedStdout();
}

namespace {
/// ∫ ν |B − B_h|² and ∫ ν |B|² for the exact B of A = (0, 0, sin πx sin πy) and a constant ν.
std::pair<double, double> energyErrorOfSine(TimeDomainMagneticModel const& model, double nu) {
    fem::GridFunction const& a = model.getMagneticVectorPotential().getGridFunction();
    fem::Mesh& mesh = *a.FESpace()->GetMesh();
    double error = 0.0, norm = 0.0;
    fem::Vector bh(3), x(3);
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::ElementTransformation& T = *mesh.GetElementTransformation(e);
        fem::IntegrationRule const& rule =
            fem::IntRules.Get(mesh.GetElementGeometry(e), 2 * model.getOrder() + 4);
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            T.SetIntPoint(&ip);
            T.Transform(ip, x);
            a.GetCurl(T, bh);
            double const b[3] = {M_PI * std::sin(M_PI * x(0)) * std::cos(M_PI * x(1)),
                                 -M_PI * std::cos(M_PI * x(0)) * std::sin(M_PI * x(1)), 0.0};
            double const w = ip.weight * T.Weight() * nu;
            for (int c = 0; c < 3; ++c) {
                error += w * (b[c] - bh(c)) * (b[c] - bh(c));
                norm += w * b[c] * b[c];
            }
        }
    }
    return {error, norm};
}
/// curl ν curl A of A = (0, 0, sin πx sin πy).
struct SineSource : ostrel::VectorEngine<SineSource> {
    explicit SineSource(double nu) : VectorEngine(3), nu(nu) {}
    void evaluate(fem::Vector& J, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double p[3];
        fem::Vector x(p, 3);
        T.Transform(ip, x);
        J.SetSize(3);
        J = 0.0;
        J(2) = 2.0 * M_PI * M_PI * nu * std::sin(M_PI * x(0)) * std::sin(M_PI * x(1));
    }
    double nu;
};
} // namespace

// A = (0, 0, sin πx sin πy) on the unit cube, its source J = curl ν curl A = 2π² ν sin πx sin πy ẑ and
// n × A = 0 on the boundary: on three uniform refinements the recovery estimate falls at the rate of the
// energy error, p, and on the finest mesh it is close to the true relative energy error of B.
TEST(TimeDomainMagneticEstimators, RecoveryEstimateConvergesAtRatePWithBoundedEffectivity) {
    double const nu = 1.0 / mu0;
    for (int order : {1, 2}) {
        std::vector<double> estimates, errors;
        for (int n : {2, 4, 8}) {
            Fixture f(meshtest::box(n, n, n, true), {linear("air", {1}, 1.0)}, order);
            f.model->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>(
                "walls", Marker(Where::Boundary, {1, 2, 3, 4, 5, 6})));
            f.model->getSolver().setRelativeTolerance(1e-12);
            f.start();
            f.model->registerSource("J", Marker(Where::Volume, true), std::make_shared<SineSource const>(nu));
            testing::internal::CaptureStdout();
            f.model->solve();
            f.model->solve();
            testing::internal::GetCapturedStdout();
            auto const [error, norm] = energyErrorOfSine(*f.model, nu);
            errors.push_back(std::sqrt(error / norm));
            estimates.push_back(f.refinement().computeErrorEstimate());
        }
        SCOPED_TRACE("order " + std::to_string(order) + ": estimates " + std::to_string(estimates[0]) + ", " +
                     std::to_string(estimates[1]) + ", " + std::to_string(estimates[2]) + "; errors " +
                     std::to_string(errors[0]) + ", " + std::to_string(errors[1]) + ", " +
                     std::to_string(errors[2]));
        double const rate = std::log2(estimates[1] / estimates[2]);
        EXPECT_GE(rate, order - 0.2);
        EXPECT_GE(std::log2(errors[1] / errors[2]), order - 0.2);
        double const effectivity = estimates[2] / errors[2];
        EXPECT_GE(effectivity, 0.7);
        EXPECT_LE(effectivity, 1.4);
    }
}
