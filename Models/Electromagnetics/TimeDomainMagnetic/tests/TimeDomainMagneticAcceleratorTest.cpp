// The matrix-free p-multigrid solve of the transient magnetic model's A block: the same step as the
// assembled AMS solve to the solver's tolerance on the region-constant path (linear general materials) and
// on the form path (a B-H material), with the model's regularisation on and off; the level operators'
// coefficients, the Chebyshev orders, the refusals of tied dofs and of materials without matrix-free
// assembly, a model whose marker covers part of the mesh, flat iteration counts, and a new hierarchy
// after a mesh refinement.
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticHighOrderAccelerator.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MatchingInterfaceCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFieldBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFluxBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Models/Refinement/RefinementModel.hpp"

#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/SteadyRunner.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/Multigrid.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace ostrel::Electromagnetics::TimeDomainMagnetic;
using ostrel::Electromagnetics::mu0;

namespace {

constexpr double acceleratorH0 = 1000.0;

/// Swallows the standard output while it lives, also when an exception leaves the scope.
struct QuietOutput {
    QuietOutput() { testing::internal::CaptureStdout(); }
    ~QuietOutput() { testing::internal::GetCapturedStdout(); }
    QuietOutput(QuietOutput const&) = delete;
    QuietOutput& operator=(QuietOutput const&) = delete;
};

/// A B-H curve with ν(b) = ν0 (1 + b²), ν0 of μr = 1000.
std::shared_ptr<MagneticPermeabilityMethodBHCurve> softIronCurve() {
    std::vector<double> const b = {0.0, 0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 1.75, 2.0};
    std::vector<double> h;
    double const nu0 = 1.0 / (1000.0 * mu0);
    for (double x : b)
        h.push_back(nu0 * x * (1.0 + x * x));
    return std::make_shared<MagneticPermeabilityMethodBHCurve>(h, b);
}

/// A material whose forms need the library's own integration (as cut-cell materials do).
class LibraryOnlyMaterial : public TimeDomainMagneticGeneralMaterial {
public:
    using TimeDomainMagneticGeneralMaterial::TimeDomainMagneticGeneralMaterial;
    bool supportsFastAssembly() const override { return false; }
};

enum class Iron { Linear, BHCurve, LibraryOnly, None };

struct AcceleratorCase {
    struct Options {
        int n = 2;
        int order = 2;
        bool accelerate = true;
        bool regularization = true;
        Iron iron = Iron::Linear;
        bool unsteady = true;
        bool periodic = false;
        bool tets = true;
        /// The iron conducts too (so that the assembled solve has no gradient null space without the
        /// model's regularisation).
        bool ironConducts = false;
        /// The inner vertices moved off the grid, so that the hexahedra are not parallelepipeds.
        bool distorted = false;
    };

    explicit AcceleratorCase(Options o) : options(o) {
        fem::Mesh mesh = meshtest::box(o.n, o.n, o.n, o.tets);
        if (o.distorted)
            for (int v = 0; v < mesh.GetNV(); ++v) {
                double* x = mesh.GetVertex(v);
                bool inner = true;
                for (int c = 0; c < 3; ++c)
                    inner = inner && x[c] > 1e-9 && x[c] < 1.0 - 1e-9;
                if (inner)
                    x[0] += 0.08 * std::sin(7.0 * x[1] + 3.0 * x[2]),
                        x[1] += 0.06 * std::cos(5.0 * x[0] * x[2]),
                        x[2] += 0.07 * std::sin(4.0 * x[0] + 2.0 * x[1]);
            }
        fem::Vector centre(3);
        for (int e = 0; e < mesh.GetNE(); ++e) {
            mesh.GetElementCenter(e, centre);
            mesh.SetAttribute(e, centre(2) > 0.5 ? 2 : 1);
        }
        // Without the iron the model's region ends at z = 0.5: the side faces above it (no longer the
        // region's boundary) get a set of their own, which the field condition does not name.
        if (o.iron == Iron::None)
            for (int b = 0; b < mesh.GetNBE(); ++b) {
                fem::IsoparametricTransformation T;
                mesh.GetBdrElementTransformation(b, &T);
                fem::Vector x(3);
                T.Transform(fem::Geometries.GetCenter(mesh.GetBdrElementGeometry(b)), x);
                if (x(2) > 0.5) mesh.SetBdrAttribute(b, 7);
            }
        mesh.SetAttributes();
        QuietOutput const quiet;
        simulation = Simulation::New("accelerator", meshtest::save(mesh, dir, "case.mesh"), false,
                                     Verbosity::WARNING, MeshOrdering::NONE);
        std::vector<int> region = o.iron == Iron::None ? std::vector<int>{1} : std::vector<int>{1, 2};
        model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, region), o.order, false,
                                                          o.regularization, Formulation::A);
        model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
            "copper", Marker(Where::Volume, {1}),
            std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(1.0),
            std::make_shared<ElectricConductivityPropertyMethodConstant>(1e6),
            std::make_shared<MagnetizationPropertyMethodZero>(), true));
        std::shared_ptr<ElectricConductivityMethodTrait> insulating;
        if (o.ironConducts)
            insulating = std::make_shared<ElectricConductivityPropertyMethodConstant>(1e5);
        else
            insulating = std::make_shared<ElectricConductivityPropertyMethodInsulating>();
        auto zero = std::make_shared<MagnetizationPropertyMethodZero>();
        if (o.iron == Iron::Linear)
            model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
                "iron", Marker(Where::Volume, {2}),
                std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(100.0), insulating, zero,
                o.ironConducts));
        else if (o.iron == Iron::BHCurve)
            model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
                "iron", Marker(Where::Volume, {2}), softIronCurve(), insulating, zero, o.ironConducts));
        else if (o.iron == Iron::LibraryOnly)
            model->addMaterial(std::make_shared<LibraryOnlyMaterial>(
                "iron", Marker(Where::Volume, {2}),
                std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(100.0), insulating, zero,
                o.ironConducts));
        model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
            TangentialMagneticFieldBoundaryCondition::Constant("H0", Marker(Where::Boundary, {3, 5}), 0.0,
                                                               0.0, acceleratorH0)));
        if (o.periodic) {
            ostrel::Types::RigidTransform shift;
            shift.translation = {0.0, 1.0, 0.0};
            model->addCondition(
                std::make_shared<ostrel::Electromagnetics::TimeDomainMagnetic::MatchingInterfaceCondition>(
                    "y", Marker(Where::Boundary, {4}), Marker(Where::Boundary, {2}),
                    InterfaceSymmetry::PERIODIC, shift));
        } else {
            model->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>(
                "walls", Marker(Where::Boundary, {2, 4})));
        }
        model->getSolver().setRelativeTolerance(1e-11);
        model->getSolver().setUseHighOrderAcceleration(o.accelerate);
        if (o.unsteady)
            simulation->setRunner(std::make_shared<UnsteadyRunner>(1e-3, 1e-3, 1));
        else
            simulation->setRunner(std::make_shared<SteadyRunner>(1));
        simulation->getModelManager()->addModel(model);
        simulation->getModelManager()->initialize();
    }
    ~AcceleratorCase() {
        QuietOutput const quiet;
        model.reset();
        simulation.reset();
    }
    /// Newton iterations until the relative correction is below `tolerance` (at most 30); returns their
    /// count.
    int converge(double tolerance = 1e-9) {
        QuietOutput const quiet;
        int k = 0;
        for (; k < 30; ++k)
            if (model->solve().value() < tolerance) break;
        return k + 1;
    }
    fem::GridFunction& potential() const { return model->getMagneticVectorPotential().getGridFunction(); }
    /// √(∫ |curl (A − other)|²) and √(∫ |curl A|²) with `other` given on the same space.
    std::pair<double, double> curlDifference(fem::Vector const& other) const {
        fem::GridFunction difference(potential().FESpace());
        difference = potential();
        difference -= other;
        fem::Mesh& mesh = *potential().FESpace()->GetMesh();
        double d = 0.0, n = 0.0;
        fem::Vector c1(3), c2(3);
        for (int e = 0; e < mesh.GetNE(); ++e) {
            fem::ElementTransformation& T = *mesh.GetElementTransformation(e);
            fem::IntegrationRule const& rule =
                fem::IntRules.Get(mesh.GetElementGeometry(e), 2 * options.order);
            for (int q = 0; q < rule.GetNPoints(); ++q) {
                T.SetIntPoint(&rule.IntPoint(q));
                difference.GetCurl(T, c1);
                potential().GetCurl(T, c2);
                double const w = rule.IntPoint(q).weight * T.Weight();
                d += w * (c1 * c1);
                n += w * (c2 * c2);
            }
        }
        return {std::sqrt(d), std::sqrt(n)};
    }

    Options options;
    meshtest::ScratchDir dir;
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeDomainMagneticModel> model;
};

std::string describe(AcceleratorCase::Options const& o) {
    return std::string(o.iron == Iron::BHCurve ? "B-H" : "linear") + ", p = " + std::to_string(o.order) +
           ", regularisation " + (o.regularization ? "on" : "off");
}

/// The potential of the same case solved without the accelerator (assembled matrix, AMS), converged to
/// the given relative correction.
fem::Vector assembledPotential(AcceleratorCase::Options o, double tolerance) {
    o.accelerate = false;
    AcceleratorCase plain(o);
    plain.converge(tolerance);
    EXPECT_EQ(plain.model->getHighOrderAccelerator(), nullptr);
    return plain.potential();
}

} // namespace

// One step of the model solved with the accelerator and with the assembled AMS solve: the same field to the
// solver's tolerance on both paths, with the model's regularisation on and off (then every region conducts,
// as the assembled solve needs), at orders 2 and 3.
TEST(TimeDomainMagneticAccelerator, AcceleratedAndAssembledStepsAgree) {
    for (Iron iron : {Iron::BHCurve, Iron::Linear})
        for (int order : {2, 3})
            for (bool regularization : {true, false}) {
                AcceleratorCase::Options o;
                o.iron = iron, o.order = order, o.regularization = regularization,
                o.ironConducts = !regularization;
                SCOPED_TRACE(describe(o));
                // The solves report the change of B: converged well below the potentials' comparison, so
                // that A's gradient part, which the regularisation fixes, has settled too.
                fem::Vector const assembled = assembledPotential(o, 1e-10);
                o.accelerate = true;
                AcceleratorCase accelerated(o);
                accelerated.converge(1e-11);
                ASSERT_NE(accelerated.model->getHighOrderAccelerator(), nullptr);
                EXPECT_EQ(accelerated.model->getHighOrderAccelerator()->useFieldDependentPath(),
                          iron == Iron::BHCurve);
                auto const [difference, norm] = accelerated.curlDifference(assembled);
                EXPECT_GT(norm, 0.0);
                EXPECT_LT(difference, 1e-6 * norm);
                if (regularization) { // A itself is unique
                    fem::Vector delta(accelerated.potential());
                    delta -= assembled;
                    EXPECT_LT(delta.Normlinf(), 1e-6 * assembled.Normlinf());
                }
            }
}

// The region constants: ν per attribute, mass 1e-5·ν + σ/Δt where the material conducts, 1e-5·ν elsewhere;
// Δt = 1 under a steady runner. A B-H material takes the form path with the Tikhonov mass 1e-5 times the
// curl-curl coefficient at the centre of each region's first element; a region without material gets 0.
TEST(TimeDomainMagneticAccelerator, LevelCoefficientsOfBothPaths) {
    double const nuAir = 1.0 / mu0;
    {
        AcceleratorCase::Options o;
        o.iron = Iron::Linear;
        AcceleratorCase c(o);
        TimeDomainMagneticHighOrderAccelerator accelerator(*c.model);
        EXPECT_FALSE(accelerator.useFieldDependentPath());
        auto const [nu, mass] = accelerator.computeCoefficients();
        ASSERT_EQ(nu.size(), 2u);
        EXPECT_DOUBLE_EQ(nu[0], nuAir);
        EXPECT_DOUBLE_EQ(nu[1], nuAir / 100.0);
        EXPECT_DOUBLE_EQ(mass[0], 1e9 + 7.9577471502627635);
        EXPECT_DOUBLE_EQ(mass[1], 1e-5 * nuAir / 100.0);
        EXPECT_DOUBLE_EQ(1e-5 * nuAir, 7.9577471502627635);
    }
    {
        AcceleratorCase::Options o;
        o.iron = Iron::Linear, o.unsteady = false;
        AcceleratorCase c(o);
        TimeDomainMagneticHighOrderAccelerator accelerator(*c.model);
        EXPECT_DOUBLE_EQ(accelerator.computeCoefficients().second[0], 1e6 + 7.9577471502627635);
    }
    {
        AcceleratorCase::Options o;
        o.iron = Iron::BHCurve;
        AcceleratorCase c(o);
        TimeDomainMagneticHighOrderAccelerator accelerator(*c.model);
        EXPECT_TRUE(accelerator.useFieldDependentPath());
        fem::Vector values;
        fem::PWConstCoefficient coefficient;
        auto const forms = accelerator.operatorForms(values, coefficient);
        ASSERT_FALSE(forms.empty());
        EXPECT_EQ(forms.back().name, "HighOrderAccelerator::TikhonovRegularization");
        EXPECT_EQ(forms.back().scalar, &coefficient);
        EXPECT_FALSE(forms.back().newtonResidual);
        EXPECT_FALSE(forms.back().auxSource);
        EXPECT_EQ(forms.back().marker, nullptr);
        ASSERT_EQ(values.Size(), 2);
        EXPECT_NEAR(values(0), 1e-5 * nuAir, 1e-12 * nuAir);
        // A = 0 at the start: the iron's ν at the foot of its table, near ν0 of μr = 1000.
        EXPECT_NEAR(values(1), 1e-5 * nuAir / 1000.0, 0.2e-5 * nuAir / 1000.0);
    }
    {
        AcceleratorCase::Options o;
        o.iron = Iron::None;
        AcceleratorCase c(o);
        TimeDomainMagneticHighOrderAccelerator accelerator(*c.model);
        auto const [nu, mass] = accelerator.computeCoefficients();
        ASSERT_EQ(nu.size(), 2u);
        EXPECT_EQ(nu[1], 0.0);
        EXPECT_EQ(mass[1], 0.0);
    }
    EXPECT_EQ(TimeDomainMagneticHighOrderAccelerator::chebyshevOrder(2), 4);
    EXPECT_EQ(TimeDomainMagneticHighOrderAccelerator::chebyshevOrder(3), 5);
    EXPECT_EQ(TimeDomainMagneticHighOrderAccelerator::chebyshevOrder(4), 5);
}

// Tied dofs and materials without matrix-free assembly are refused with their texts, and the potential stays.
TEST(TimeDomainMagneticAccelerator, TiedDofsAndLibraryOnlyMaterialsAreRefused) {
    struct Refusal {
        bool periodic;
        Iron iron;
        std::string message;
    };
    for (Refusal const& r :
         {Refusal{true, Iron::Linear,
                  "TimeDomainMagneticModel: high-order acceleration (matrix-free p-multigrid) does not yet "
                  "support "
                  "matching-interface conditions"},
          Refusal{
              false, Iron::LibraryOnly,
              "TimeDomainMagneticModel: high-order acceleration (matrix-free p-multigrid) does not support a "
              "material with custom (cut-cell / implicit-geometry) integration rules; disable high-order "
              "acceleration for this model."}}) {
        SCOPED_TRACE(r.message);
        AcceleratorCase::Options o;
        o.periodic = r.periodic, o.iron = r.iron;
        AcceleratorCase c(o);
        fem::Vector const before(c.potential());
        try {
            QuietOutput const quiet;
            c.model->solve();
            ADD_FAILURE() << "no error";
        } catch (std::runtime_error const& error) {
            EXPECT_EQ(std::string(error.what()), r.message);
        }
        fem::Vector after(c.potential());
        after -= before;
        EXPECT_EQ(after.Normlinf(), 0.0);
        // Without acceleration the same model solves.
        c.model->getSolver().setUseHighOrderAcceleration(false);
        c.converge();
        EXPECT_GT(c.potential().Normlinf(), 0.0);
    }
}

// A model whose marker leaves out part of the mesh: the dofs that only the uncovered cells touch are held
// (no zero diagonal reaches the smoothers), the solve converges and they stay 0.
TEST(TimeDomainMagneticAccelerator, DofsOfCellsWithoutMaterialAreHeld) {
    AcceleratorCase::Options o;
    o.iron = Iron::None;
    AcceleratorCase c(o);
    EXPECT_LE(c.converge(), 3);
    fem::GridFunction const& a = c.potential();
    for (int k = 0; k < a.Size(); ++k)
        ASSERT_TRUE(std::isfinite(a(k)));
    fem::FiniteElementSpace const& space = *a.FESpace();
    fem::Mesh const& mesh = *space.GetMesh();
    std::vector<char> covered(static_cast<std::size_t>(space.GetVSize()), 0);
    fem::Array<int> dofs;
    for (int e = 0; e < mesh.GetNE(); ++e)
        if (mesh.GetAttribute(e) == 1) {
            space.GetElementVDofs(e, dofs);
            for (int d : dofs)
                covered[static_cast<std::size_t>(d >= 0 ? d : -1 - d)] = 1;
        }
    int held = 0;
    for (int k = 0; k < a.Size(); ++k)
        if (!covered[static_cast<std::size_t>(k)]) {
            ++held;
            EXPECT_EQ(a(k), 0.0) << "dof " << k;
        }
    EXPECT_GT(held, 0);
    EXPECT_GT(a.Normlinf(), 0.0);
}

// CG iterations with the accelerator stay within ± 2 over two uniform refinements at orders 2 and 3, and
// at order 3 they are below those of AMS on the assembled matrix.
TEST(TimeDomainMagneticAccelerator, IterationsStayFlatInHAndBelowAmsFromOrderThree) {
    auto iterations = [](int n, int order, bool accelerate) {
        AcceleratorCase::Options o;
        o.n = n, o.order = order, o.accelerate = accelerate, o.iron = Iron::Linear, o.tets = false;
        AcceleratorCase c(o);
        c.model->getSolver().clearCgIterationCounts();
        {
            QuietOutput const quiet;
            c.model->solve();
        }
        return c.model->getSolver().getCgIterationCounts().front();
    };
    for (int order : {2, 3}) {
        int const coarse = iterations(2, order, true), fine = iterations(8, order, true);
        SCOPED_TRACE("p = " + std::to_string(order) + ": " + std::to_string(coarse) + " then " +
                     std::to_string(fine));
        EXPECT_LE(std::abs(fine - coarse), 2);
        if (order == 3) {
            EXPECT_LT(fine, iterations(8, order, false));
        }
    }
}

// A mesh refinement drops the accelerator; the next solve builds a hierarchy on the refined mesh.
TEST(TimeDomainMagneticAccelerator, ARefinedMeshGetsANewHierarchy) {
    AcceleratorCase::Options o;
    AcceleratorCase c(o);
    auto refinement = std::make_shared<ostrel::Models::Refinement::RefinementModel>();
    c.simulation->getModelManager()->addModel(refinement);
    c.converge(1e-3);
    ASSERT_NE(c.model->getHighOrderAccelerator(), nullptr);
    int const before = c.model->getFeSpace().GetTrueVSize();
    {
        QuietOutput const quiet;
        refinement->uniformRefinement();
    }
    EXPECT_EQ(c.model->getHighOrderAccelerator(), nullptr);
    c.converge(1e-3);
    auto const& accelerator = c.model->getHighOrderAccelerator();
    ASSERT_NE(accelerator, nullptr);
    EXPECT_GT(c.model->getFeSpace().GetTrueVSize(), before);
    EXPECT_EQ(const_cast<ostrel::Multigrid::FeSpaceHCurlHierarchy*>(accelerator->getHierarchy())
                  ->space(1)
                  ->GetTrueVSize(),
              c.model->getFeSpace().GetTrueVSize());
}

// On hexahedra that are not parallelepipeds the model's forms integrate with the transformation's order
// added to the rule: the region-constant path's residual is taken on the same rules, so that the
// accelerated step converges to the assembled step's answer (the curl of the two differs by round-off).
TEST(TimeDomainMagneticAccelerator, DistortedHexahedraGiveTheAssembledAnswer) {
    for (int order : {2, 3}) {
        AcceleratorCase::Options o;
        o.tets = false, o.distorted = true, o.n = 2, o.order = order;
        SCOPED_TRACE(describe(o));
        fem::Vector const assembled = assembledPotential(o, 1e-7);
        o.accelerate = true;
        AcceleratorCase accelerated(o);
        accelerated.converge(1e-7);
        ASSERT_NE(accelerated.model->getHighOrderAccelerator(), nullptr);
        EXPECT_FALSE(accelerated.model->getHighOrderAccelerator()->useFieldDependentPath());
        auto const [difference, norm] = accelerated.curlDifference(assembled);
        EXPECT_GT(norm, 0.0);
        EXPECT_LT(difference, 1e-9 * norm); // 2e-7 with the residual on the fixed order-2p rule
        fem::Vector delta(accelerated.potential());
        delta -= assembled;
        EXPECT_LT(delta.Normlinf(), 1e-6 * assembled.Normlinf());
    }
}

// A linear model stepping at one Δt keeps its level operators, smoothers and coarse solver from the first
// step; the runner's shortened last step changes σ/Δt and sets them up anew. Over the three steps the
// accelerated run stays on the assembled one.
TEST(TimeDomainMagneticAccelerator, ALinearRunSetsUpAgainOnlyWhenTheStepChanges) {
    AcceleratorCase::Options o;
    auto run = [&](bool accelerate, int* setups) {
        o.accelerate = accelerate;
        AcceleratorCase c(o);
        QuietOutput const quiet;
        c.simulation->setRunner(std::make_shared<UnsteadyRunner>(2.5e-3, 1e-3, 1)); // 1, 1 and ½ ms
        c.simulation->run();
        if (setups) *setups = c.model->getHighOrderAccelerator()->getSetupCount();
        return fem::Vector(c.potential());
    };
    fem::Vector const assembled = run(false, nullptr);
    int setups = 0;
    fem::Vector accelerated = run(true, &setups);
    EXPECT_EQ(setups, 2);
    accelerated -= assembled;
    EXPECT_GT(assembled.Normlinf(), 0.0);
    EXPECT_LT(accelerated.Normlinf(), 1e-6 * assembled.Normlinf());
}
