// Adaptive refinement of the transient magnetic model driven by its interface indicator through the
// refinement model: an L-shaped iron corner on tetrahedra (conforming bisection) and on hexahedra
// (hanging faces) against uniform refinement at no fewer dofs; a model tied periodically across two faces
// refined twice, its tied dofs equal and a further solve changing nothing; and the diffusing slab refined
// once in the middle of its run, its centre still on the series.
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticRefinement.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MatchingInterfaceCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFieldBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFluxBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/tests/SlabDiffusionSeries.hpp"
#include "Models/Refinement/RefinementModel.hpp"

#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/SteadyRunner.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Simulation.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>

using namespace ostrel::Electromagnetics::TimeDomainMagnetic;
using ostrel::Electromagnetics::mu0;
using ostrel::Models::Refinement::RefinementModel;

namespace {

/// Swallows the standard output while it lives, also when an exception leaves the scope.
struct Quiet {
    Quiet() { testing::internal::CaptureStdout(); }
    ~Quiet() { testing::internal::GetCapturedStdout(); }
    Quiet(Quiet const&) = delete;
    Quiet& operator=(Quiet const&) = delete;
};

std::shared_ptr<TimeDomainMagneticGeneralMaterial> material(std::string name, std::vector<int> attributes,
                                                            double mur, double sigma = 0.0) {
    std::shared_ptr<ElectricConductivityMethodTrait> conductivity;
    if (sigma > 0.0)
        conductivity = std::make_shared<ElectricConductivityPropertyMethodConstant>(sigma);
    else
        conductivity = std::make_shared<ElectricConductivityPropertyMethodInsulating>();
    return std::make_shared<TimeDomainMagneticGeneralMaterial>(
        std::move(name), Marker(Where::Volume, std::move(attributes)),
        std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(mur), conductivity,
        std::make_shared<MagnetizationPropertyMethodZero>(), sigma > 0.0);
}

/// A box mesh whose elements take attribute 2 where `inside` holds at their centre, 1 elsewhere.
fem::Mesh withRegion(fem::Mesh mesh, std::function<bool(double, double, double)> const& inside) {
    fem::Vector c(3);
    for (int e = 0; e < mesh.GetNE(); ++e) {
        mesh.GetElementCenter(e, c);
        mesh.SetAttribute(e, inside(c(0), c(1), c(2)) ? 2 : 1);
    }
    mesh.SetAttributes();
    return mesh;
}

/// One A model with a refinement model in one simulation; the caller adds materials and conditions and
/// starts it under a runner.
struct AdaptiveCase {
    explicit AdaptiveCase(fem::Mesh const& mesh) {
        Quiet const quiet;
        simulation = Simulation::New("adaptive", meshtest::save(mesh, dir, "case.mesh"), false,
                                     Verbosity::WARNING, MeshOrdering::NONE);
        model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                          Formulation::A);
        model->getSolver().setRelativeTolerance(1e-10);
        refinement = std::make_shared<RefinementModel>();
    }
    ~AdaptiveCase() {
        Quiet const quiet;
        refinement.reset();
        model.reset();
        simulation.reset();
    }
    void startSteady() {
        Quiet const quiet;
        simulation->getModelManager()->addModel(model);
        simulation->getModelManager()->addModel(refinement);
        simulation->setRunner(std::make_shared<SteadyRunner>(1));
        simulation->getModelManager()->initialize();
    }
    /// One solve of the linear problem; returns its relative change.
    double solve() {
        Quiet const quiet;
        return model->solve().value();
    }
    void refineByIndicator() {
        Quiet const quiet;
        refinement->refineMesh(std::nullopt);
    }
    void refineUniformly() {
        Quiet const quiet;
        refinement->uniformRefinement();
    }
    int dofs() const { return model->getFeSpace().GetTrueVSize(); }
    int elements() const { return simulation->getMesh()->getParMesh()->GetNE(); }
    fem::GridFunction& potential() const { return model->getMagneticVectorPotential().getGridFunction(); }

    meshtest::ScratchDir dir;
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeDomainMagneticModel> model;
    std::shared_ptr<RefinementModel> refinement;
};

constexpr double appliedField = 1000.0;

/// The box [0, 4] × [0, 4] × [0, ½] of 8 × 8 × 1 cells with an L of iron (μr = 1000): the square [1, 3]²
/// without its quarter [2, 3]², whose re-entrant edge runs along z through (2, 2). The tangential field
/// H0 x̂ is applied on the four side faces; the faces z = const are flux walls, so B lies in the plane.
struct IronCorner : AdaptiveCase {
    explicit IronCorner(bool tets)
        : AdaptiveCase(
              withRegion(meshtest::box(8, 8, 1, tets, 4.0, 4.0, 0.5), [](double x, double y, double) {
                  return x > 1.0 && x < 3.0 && y > 1.0 && y < 3.0 && !(x > 2.0 && y > 2.0);
              })) {
        model->addMaterial(material("air", {1}, 1.0));
        model->addMaterial(material("iron", {2}, 1000.0));
        model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
            TangentialMagneticFieldBoundaryCondition::Constant("H0", Marker(Where::Boundary, {2, 3, 4, 5}),
                                                               appliedField, 0.0, 0.0)));
        model->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>(
            "walls", Marker(Where::Boundary, {1, 6})));
        startSteady();
    }
};

} // namespace

// Four steps of refinement by the interface indicator (cells above half the largest indicator) concentrate
// the cells at the corners of the iron: the recovery estimate ends at least 20 % below that of uniform
// refinement with as many dofs or more, on tetrahedra (conforming bisection) and on hexahedra (hanging
// faces). (Adaptive: 28391 dofs at 0.047 on tetrahedra, 12325 at 0.036 on hexahedra; uniform: 32580 at
// 0.070 and 14916 at 0.054.)
TEST(TimeDomainMagneticAdaptive, AnIronCornerRefinedByTheIndicatorBeatsUniformRefinement) {
    for (bool tets : {true, false}) {
        SCOPED_TRACE(tets ? "tetrahedra" : "hexahedra");
        double adaptiveEstimate = 0.0;
        int adaptiveDofs = 0;
        std::ostringstream history;
        history << "adaptive:";
        {
            IronCorner adaptive(tets);
            adaptive.model->getRefinement().setMarkingFraction(0.5);
            adaptive.solve();
            for (int step = 0; step < 4; ++step) {
                int const before = adaptive.elements();
                adaptive.refineByIndicator();
                ASSERT_GT(adaptive.elements(), before) << "step " << step;
                adaptive.solve();
                history << ' ' << adaptive.dofs() << " dofs "
                        << adaptive.model->getRefinement().computeErrorEstimate() << ';';
            }
            adaptiveEstimate = adaptive.model->getRefinement().computeErrorEstimate();
            adaptiveDofs = adaptive.dofs();
            if (!tets) {
                EXPECT_FALSE(adaptive.simulation->getMesh()->getParMesh()->Conforming());
            }
        }
        IronCorner uniform(tets);
        uniform.solve();
        history << " uniform:";
        while (uniform.dofs() < adaptiveDofs) {
            uniform.refineUniformly();
            uniform.solve();
            history << ' ' << uniform.dofs() << " dofs "
                    << uniform.model->getRefinement().computeErrorEstimate() << ';';
        }
        SCOPED_TRACE(history.str());
        double const uniformEstimate = uniform.model->getRefinement().computeErrorEstimate();
        EXPECT_GE(uniform.dofs(), adaptiveDofs);
        EXPECT_LE(adaptiveEstimate, 0.8 * uniformEstimate);
    }
}

namespace {
/// The largest |A_s − c·A_m| over the tied pairs of the model's conditions, relative to the largest |A|.
double largestTieMismatch(AdaptiveCase const& c) {
    fem::Vector values;
    c.potential().GetTrueDofs(values);
    double mismatch = 0.0;
    std::size_t pairs = 0;
    for (auto const& condition : c.model->getConditions())
        if (auto const* tie =
                dynamic_cast<ostrel::Electromagnetics::TimeDomainMagnetic::MatchingInterfaceCondition const*>(
                    condition.get()))
            for (ostrel::DofPair const& pair : tie->dofPairs(c.model->getFeSpace())) {
                mismatch = std::max(mismatch, std::abs(values(pair.slave_tdof) -
                                                       pair.coefficient * values(pair.master_tdof)));
                ++pairs;
            }
    EXPECT_GT(pairs, 0u);
    return mismatch / values.Normlinf();
}
} // namespace

// A cell of air with a block of iron (μr = 100) in its middle, the field H0 ŷ applied on the faces x = 0
// and x = 2 and the faces y = 0 and y = 1 tied periodically: two refinements by the indicator keep every
// tied pair equal, after the transfer and after the solve, and a further solve changes nothing.
TEST(TimeDomainMagneticAdaptive, APeriodicModelRefinedTwiceKeepsItsTiedDofsEqual) {
    AdaptiveCase c(withRegion(meshtest::box(16, 8, 1, true, 2.0, 1.0, 0.125), [](double x, double y, double) {
        return x > 0.75 && x < 1.25 && y > 0.375 && y < 0.625;
    }));
    c.model->addMaterial(material("air", {1}, 1.0));
    c.model->addMaterial(material("iron", {2}, 100.0));
    c.model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
        TangentialMagneticFieldBoundaryCondition::Constant("H0", Marker(Where::Boundary, {3, 5}), 0.0,
                                                           appliedField, 0.0)));
    ostrel::Types::RigidTransform shift;
    shift.translation = {0.0, 1.0, 0.0};
    c.model->addCondition(
        std::make_shared<ostrel::Electromagnetics::TimeDomainMagnetic::MatchingInterfaceCondition>(
            "y", Marker(Where::Boundary, {4}), Marker(Where::Boundary, {2}), InterfaceSymmetry::PERIODIC,
            shift));
    c.model->addCondition(
        std::make_shared<TangentialMagneticFluxBoundaryCondition>("walls", Marker(Where::Boundary, {1, 6})));
    c.startSteady();
    c.solve();
    EXPECT_LT(largestTieMismatch(c), 1e-12);
    for (int step = 0; step < 2; ++step) {
        SCOPED_TRACE("refinement " + std::to_string(step + 1));
        int const before = c.elements();
        c.refineByIndicator();
        ASSERT_GT(c.elements(), before);
        EXPECT_LT(largestTieMismatch(c), 1e-12);
        c.solve();
        EXPECT_LT(largestTieMismatch(c), 1e-12);
    }
    fem::Vector const solved = c.potential();
    double change = 0.0;
    {
        Quiet const quiet;
        change = c.model->solve().value();
    }
    EXPECT_LT(change, 1e-7);
    fem::Vector difference(c.potential());
    difference -= solved;
    EXPECT_LT(difference.Normlinf(), 1e-7 * solved.Normlinf());
}

// The conducting slab between x = 0 and x = 2 (L = 1, μ0σL² = 1 s, so Fo = t) under a step H0 ẑ of the
// tangential field on both faces, refined once by the indicator at Fo = 0.25 (hanging faces): the
// potential and its previous value move to the refined mesh and the centre's H_z/H0 at Fo = 0.5 stays on
// the series.
TEST(TimeDomainMagneticAdaptive, TheSlabRefinedInTheMiddleOfItsRunFollowsTheSeries) {
    EXPECT_NEAR(tdmtest::slabCentreSeries(0.5), 0.6292226, 5e-8);
    AdaptiveCase c(meshtest::box(21, 1, 1, false, 2.0, 0.2, 0.2));
    c.model->addMaterial(material("copper", {1}, 1.0, 1.0 / mu0));
    c.model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
        TangentialMagneticFieldBoundaryCondition::Constant("H0", Marker(Where::Boundary, {3, 5}), 0.0, 0.0,
                                                           appliedField)));
    c.model->addCondition(
        std::make_shared<TangentialMagneticFluxBoundaryCondition>("walls", Marker(Where::Boundary, {2, 4})));
    auto runner = std::make_shared<UnsteadyRunner>(1.0, 0.0025, 1);
    c.simulation->getModelManager()->addModel(c.model);
    c.simulation->getModelManager()->addModel(c.refinement);
    c.simulation->setRunner(runner);
    {
        Quiet const quiet;
        runner->advance(100);
    }
    int const before = c.elements();
    c.refineByIndicator();
    EXPECT_GT(c.elements(), before);
    EXPECT_FALSE(c.simulation->getMesh()->getParMesh()->Conforming());
    {
        Quiet const quiet;
        runner->advance(100);
    }
    fem::Mesh& mesh = *c.simulation->getMesh()->getParMesh();
    fem::Vector point(3);
    point(0) = 1.0, point(1) = 0.1, point(2) = 0.1;
    bool found = false;
    for (int e = 0; e < mesh.GetNE() && !found; ++e) {
        fem::ElementTransformation* T = mesh.GetElementTransformation(e);
        fem::IntegrationPoint ip;
        if (T->TransformBack(point, ip) != 0) continue;
        T->SetIntPoint(&ip);
        fem::Vector curl(3);
        c.potential().GetCurl(*T, curl);
        EXPECT_NEAR(curl(2) / mu0 / appliedField, 0.6292226, 5e-3);
        found = true;
    }
    EXPECT_TRUE(found);
}
