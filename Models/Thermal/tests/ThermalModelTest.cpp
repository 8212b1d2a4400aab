// The heat-conduction model's bookkeeping: its forms and their names, validation of its materials,
// the refusals of its conditions and solver, persistence, matching interfaces, and a 2-D case against
// its extrusion.
#include "Core/Common/tests/ExceptionMessage.hpp"
#include "Models/Thermal/tests/ThermalTestSupport.hpp"

#include "Core/Mesh/MeshTopology.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Models/Thermal/materials/KappaNewtonIntegrator.hpp"

#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace thermaltest;

namespace {

// Lists the names of field 0's forms, all bilinear ones first and then all linear ones, each group
// in the order the weak form manager holds them. Callers compare the result by position, so a
// change in registration order shows up as well as a missing or repeated form.
std::vector<std::string> formNames(SolidTemperatureModel const& model) {
    std::vector<std::string> names;
    auto const& field = model.getWeakFormManager().getField(0);
    for (auto const& form : field.getBilinearForms())
        names.emplace_back(form->getName());
    for (auto const& form : field.getLinearForms())
        names.emplace_back(form->getName());
    return names;
}

using ostrel::testsupport::messageOf;

} // namespace

// Registers, clears and registers again, comparing the whole list of names each time. The model
// must come back to exactly the same forms, because a form left behind would be added to the
// system a second time.
TEST(ThermalModel, FormsOfAMaterialAndARegistrationAgainAfterClearing) {
    ThermalCase c(meshtest::box(2, 1, 1), 1);
    // The conductivity comes from a table over temperature, so its dependence on temperature
    // enters the linearisation and the KappaNewton form belongs to the expected names. The test
    // sets no linearisation type, and the form expected is the symmetric one.
    c.model->addMaterial(material(std::make_shared<ThermalConductivityMethodTemperatureTable>(
        ostrel::Common::TemperatureTable{{300.0, 400.0}, {10.0, 20.0}})));
    c.model->addCondition(std::make_shared<ConvectionBoundaryCondition>("air", boundary({xHigh}),
                                                                        constant(10.0), constant(300.0)));
    c.initialize();
    std::string const volume = to_string(everywhere());
    std::string const wall = to_string(boundary({xHigh}));
    std::vector<std::string> const expected = {
        volume + "::ThermalConductivity::KappaNewtonSymmetric(Vector)",
        volume + "::SolidTemperatureMaterial::GradKappaGrad(Scalar)",
        wall + "::ConvectionBoundaryCondition::ConvectiveFluxJacobian(Scalar)",
        volume + "::SolidTemperatureMaterial::HeatFluxDelta(Vector)",
        wall + "::ConvectionBoundaryCondition::ConvectiveFlux(Scalar)",
    };
    EXPECT_EQ(formNames(*c.model), expected);
    // The model manager clears before it registers again: the forms are not doubled.
    c.model->clearForms();
    // Both groups must be empty here. If clearing left the five forms in place, the registration
    // below would give ten names.
    EXPECT_TRUE(formNames(*c.model).empty());
    c.model->registerForms(*c.simulation->getModelManager(), true);
    EXPECT_EQ(formNames(*c.model), expected);
    // and the doubled-free system still solves: T stays between the wall and the medium.
    c.iterate(1);
}

// Calls validate directly to read the issues one by one, then goes through the model manager to
// show that the same model stops initialisation with an exception. Attribute 2 is in both
// materials' markers and attribute 3 is in neither, so one error of each kind is expected.
TEST(ThermalModel, ValidationNamesAttributesClaimedTwiceAndUncoveredOnes) {
    ThermalCase c(separateBodies(1, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}), 1);
    c.model->addMaterial(material(1.0, 1.0, 1.0, Marker(Where::Volume, {1, 2}), "copper"));
    c.model->addMaterial(material(2.0, 1.0, 1.0, Marker(Where::Volume, {2}), "steel"));
    // Not singular (each of the three separate bodies has a fixed face): only the materials are at fault.
    c.model->addCondition(fixed(boundary({10 + xLow, 20 + xLow, 30 + xLow}), 300.0));
    // The validation context keeps only the address of the topology, so the topology has to be a
    // named object that lives until validate has returned.
    MeshTopology const topology(c.mesh());
    ValidationContext const context{&topology, *c.simulation->getModelManager()};
    Validation const result = c.model->validate(context);
    // This is an ASSERT because the lines below index the first two issues, which would be out of
    // range on a shorter list. The exact count also catches extra issues, such as one about a
    // missing fixed temperature.
    ASSERT_EQ(result.issues.size(), 2u);
    EXPECT_EQ(result.issues[0].severity, Validation::error);
    EXPECT_EQ(result.issues[0].message,
              "SolidTemperatureModel: attribute 2 is claimed by the materials \"copper\" and "
              "\"steel\"; each attribute takes one material.");
    EXPECT_EQ(result.issues[1].severity, Validation::error);
    EXPECT_EQ(result.issues[1].message, "SolidTemperatureModel: the attributes [3] of the model's region "
                                        "have no material; each attribute of the region takes one material.");
    // The output of initialisation is captured and dropped to keep the test log short. Each
    // capture must be ended by its matching get call before another one starts.
    testing::internal::CaptureStdout();
    c.simulation->getModelManager()->addModel(c.model);
    EXPECT_THROW(c.simulation->getModelManager()->initialize(), std::runtime_error);
    testing::internal::GetCapturedStdout();
}

// Checks that a marker of the wrong kind is refused when the condition is added to the model,
// through the single call as well as the list call, and that a refused condition is not kept.
TEST(ThermalModel, ConditionsRefuseMarkersOfAnotherKindAndMissingInputs) {
    SolidTemperatureModel model(everywhere(), 1);
    struct Case {
        std::shared_ptr<TemperatureConditionTrait> condition;
        char const* message;
    };
    // Building these conditions must not throw, since the array is filled outside messageOf; the
    // refusal comes from the model. The joint has a valid first marker and an invalid second one,
    // which shows that both sides of an interface are checked.
    Case const cases[] = {
        {std::make_shared<ConvectionBoundaryCondition>("air", everywhere(), constant(1.0), constant(2.0)),
         "ConvectionBoundaryCondition \"air\": a Volume marker is not supported; the condition acts on "
         "Boundary markers."},
        {std::make_shared<VolumetricHeatSourceCondition>("coil", boundary({1}), constant(1.0)),
         "VolumetricHeatSourceCondition \"coil\": a Boundary marker is not supported; the condition acts on "
         "Volume "
         "markers."},
        {std::make_shared<ostrel::Models::Thermal::MatchingInterfaceCondition>("joint", boundary({1}),
                                                                               everywhere()),
         "MatchingInterfaceCondition \"joint\": a Volume marker is not supported; the condition acts on "
         "Boundary "
         "markers."},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(messageOf([&] { model.addCondition(c.condition); }), c.message);
        EXPECT_EQ(messageOf([&] { model.addConditions({c.condition}); }), c.message);
    }
    // Six calls were refused above, three conditions through two functions each. A model that
    // stored the condition before checking it would hold entries here.
    EXPECT_TRUE(model.getConditions().empty());
    model.addCondition(fixed(everywhere(), 300.0)); // a temperature acts on volumes and boundaries
    model.addCondition(fixed(boundary({1}), 300.0));
    EXPECT_EQ(model.getConditions().size(), 2u);

    // A restored input saved as null is refused at restore.
    Properties saved;
    // Saves a valid condition and then overwrites one input with null, so everything else in the
    // record is sound and the message can still give the restored name "air".
    ConvectionBoundaryCondition("air", boundary({1}), constant(1.0), constant(2.0)).save(saved);
    saved.getJson()["ConvectionEfficiency"] = nullptr;
    EXPECT_EQ(messageOf([&] { ConvectionBoundaryCondition restored(saved); }),
              "ConvectionBoundaryCondition \"air\": the convection efficiency is missing; give a coefficient "
              "function.");
}

TEST(ThermalModel, SolverRefusesBadSettingsAndSavesItsMethods) {
    SolidTemperatureSolver solver;
    struct Case {
        std::function<void()> set;
        char const* message;
    };
    // All cases act on the same solver, so a setter that stored its value before throwing would
    // leave the solver changed for the checks below. NaN has its own cases because each ordered
    // comparison with NaN is false: a test written as "reject if value < 0" would let it through.
    Case const cases[] = {
        {[&] { solver.setIterationNumber(-3); },
         "SolidTemperatureSolver: the iteration number must be at least 1, got -3."},
        {[&] { solver.setRelativeTolerance(-1e-3); },
         "SolidTemperatureSolver: the relative tolerance must be a finite number >= 0, got -0.001."},
        {[&] { solver.setAbsoluteTolerance(std::nan("")); },
         "SolidTemperatureSolver: the absolute tolerance must be a finite number >= 0, got nan."},
        {[&] { solver.setUnderrelaxationFactor(0.0); },
         "SolidTemperatureSolver: the under-relaxation factor must be in (0, 2], got 0."},
        {[&] { solver.setUnderrelaxationFactor(1e300); },
         "SolidTemperatureSolver: the under-relaxation factor must be in (0, 2], got 1e+300."},
        {[&] { solver.setUnderrelaxationFactor(std::nan("")); },
         "SolidTemperatureSolver: the under-relaxation factor must be in (0, 2], got nan."},
    };
    for (auto const& c : cases)
        EXPECT_EQ(messageOf(c.set), c.message);
    // The refused -3 must not have replaced the earlier iteration number, which is 500 on a solver
    // constructed without arguments.
    EXPECT_EQ(solver.getIterationNumber(), 500);
    solver.setLinearizationType(LinearizationType::Unsymmetric);
    solver.setRelaxationType(RelaxationType::Aitken);
    solver.setUnderrelaxationFactor(0.5);
    Properties saved;
    solver.save(saved);
    SolidTemperatureSolver const restored(saved);
    EXPECT_EQ(restored.getLinearizationType(), LinearizationType::Unsymmetric);
    EXPECT_EQ(restored.getRelaxationType(), RelaxationType::Aitken);
    EXPECT_EQ(restored.getUnderrelaxationFactor(), 0.5);
    // Restoring has to apply the same limit as the setter, or an edited record could bring in a
    // value that the setter refuses.
    saved.getJson()["IterationNumber"] = 0;
    // The braces matter: as a statement, SolidTemperatureSolver(saved) would declare a new
    // variable called saved instead of constructing a solver from the record, and nothing would be
    // restored.
    EXPECT_THROW(SolidTemperatureSolver{saved}, std::invalid_argument);
}

// Checks the static formulas of both conditions against hand-computed values, then the refusals of
// their constructors, and last that a failed load leaves the mushy zone condition unchanged.
TEST(ThermalModel, RadiationAndMushyZoneCoefficients) {
    struct Radiation {
        double epsilon, T, ambient, q, g;
    };
    // The flux is ε σ (T_amb⁴ − T⁴), negative when the surface loses heat, and the linearisation
    // is 4 ε σ |T|³, with σ = 5.670374419e-8. Second row: 0.8 σ (300⁴ − 400⁴) = 0.8 σ (−1.75e10) =
    // −793.85, and 4 · 0.8 σ · 400³ = 11.613. At T = 0 the linearisation vanishes although the
    // flux does not.
    Radiation const radiation[] = {
        {1.0, 300.0, 0.0, -459.300327939, 6.12400437252},
        {0.8, 400.0, 300.0, -793.85241866, 11.612926810112},
        {0.5, 0.0, 300.0, 229.6501639695, 0.0},
        {1.0, -300.0, 0.0, -459.300327939, 6.12400437252}, // |T|³: the system stays positive
        {0.0, 500.0, 300.0, 0.0, 0.0},
    };
    for (auto const& r : radiation) {
        EXPECT_NEAR(RadiationBoundaryCondition::flux(r.epsilon, r.T, r.ambient), r.q, 1e-8) << r.T;
        EXPECT_NEAR(RadiationBoundaryCondition::linearization(r.epsilon, r.T), r.g, 1e-10) << r.T;
    }
    EXPECT_EQ(
        messageOf([] { RadiationBoundaryCondition("sky", boundary({1}), constant(1.5), constant(300.0)); }),
        "RadiationBoundaryCondition \"sky\": the emissivity must lie in [0, 1], got 1.5.");

    // Ts = 10, Tl = 20: φ(15) = 0.5, φ'(15) = 0.1, the inner slope at both bounds, none outside.
    EXPECT_EQ(MushyZoneCondition::fraction(15.0, 10.0, 20.0), 0.5);
    EXPECT_EQ(MushyZoneCondition::fraction(10.0, 10.0, 20.0), 0.0);
    EXPECT_EQ(MushyZoneCondition::fraction(20.0, 10.0, 20.0), 1.0);
    EXPECT_EQ(MushyZoneCondition::fractionSlope(10.0, 10.0, 20.0), 0.1);
    EXPECT_EQ(MushyZoneCondition::fractionSlope(20.0, 10.0, 20.0), 0.1);
    EXPECT_EQ(MushyZoneCondition::fractionSlope(25.0, 10.0, 20.0), 0.0);
    // Equal temperatures are refused along with reversed ones, because the slope 1 / (Tl − Ts)
    // would divide by zero.
    EXPECT_EQ(messageOf([] { MushyZoneCondition("melt", everywhere(), 3.0, 20.0, 20.0); }),
              "MushyZoneCondition \"melt\": the solidus temperature (20) must lie below the liquidus "
              "temperature (20).");
    EXPECT_EQ(messageOf([] { MushyZoneCondition("melt", everywhere(), -1.0, 10.0, 20.0); }),
              "MushyZoneCondition \"melt\": the latent heat must not be negative, got -1.");
    // load is all or nothing.
    MushyZoneCondition melt("melt", everywhere(), 3.0, 10.0, 20.0);
    Properties saved;
    melt.save(saved);
    // The record gets a valid new latent heat but lacks the liquidus temperature. A load that
    // assigned each value as it read it could already have stored 7 before failing on the missing
    // key.
    Properties missing = saved;
    missing.getJson().erase("TLiquidus");
    missing.getJson()["LatentHeat"] = 7.0;
    EXPECT_ANY_THROW(melt.load(missing));
    // Here every key is present and only the combination is wrong, with a solidus of 30 above the
    // liquidus of 20. The check must therefore run on the values read, before any of them reaches
    // the members.
    Properties reversed = saved;
    reversed.getJson()["TSolidus"] = 30.0;
    EXPECT_ANY_THROW(melt.load(reversed));
    EXPECT_EQ(melt.getLatentHeat(), 3.0);
    EXPECT_EQ(melt.getSolidus(), 10.0);
    EXPECT_EQ(melt.getLiquidus(), 20.0);
}

// Compares the two variants of the integrator on one element. The H1 shape functions sum to one,
// so adding up a row of the consistent matrix removes the trial function and leaves the integral
// of q · ∇φ_k, which is the load vector b.
TEST(ThermalModel, KappaNewtonSymmetricMatrixIsTheSymmetricPartAndRowsSumToTheGradientLoad) {
    fem::Mesh mesh = meshtest::box(1, 1, 1);
    // Moving one vertex makes the element's Jacobian vary from point to point, so a mistake in
    // transforming the gradients cannot hide behind a constant, diagonal mapping.
    mesh.GetVertex(6)[0] += 0.2; // a distorted hexahedron
    fem::H1_FECollection collection(2, 3);
    fem::FiniteElementSpace space(&mesh, &collection);
    fem::VectorFunctionCoefficient q(3, [](fem::Vector const& x, fem::Vector& v) {
        v(0) = 1.0 + x(1);
        v(1) = -2.0;
        v(2) = 0.5 * x(0);
    });
    // All three integrators get the same rule. The identities hold at each quadrature point, so
    // they are met to round-off even where the rule does not integrate the distorted element
    // exactly; different default rules would break that.
    fem::IntegrationRule const& rule = fem::IntRules.Get(fem::Geometry::CUBE, 8);
    KappaNewtonIntegratorT<false> consistent(q);
    KappaNewtonIntegratorT<true> symmetric(q);
    consistent.SetIntRule(&rule);
    symmetric.SetIntRule(&rule);
    fem::DenseMatrix A, S;
    fem::ElementTransformation* T = mesh.GetElementTransformation(0);
    consistent.AssembleElementMatrix(*space.GetFE(0), *T, A);
    symmetric.AssembleElementMatrix(*space.GetFE(0), *T, S);
    fem::DomainLFGradIntegrator load(q);
    load.SetIntRule(&rule);
    fem::Vector b;
    load.AssembleRHSElementVect(*space.GetFE(0), *T, b);
    for (int k = 0; k < A.Height(); ++k) {
        double row = 0.0;
        for (int l = 0; l < A.Width(); ++l) {
            EXPECT_NEAR(S(k, l), 0.5 * (A(k, l) + A(l, k)), 1e-13);
            row += A(k, l);
        }
        EXPECT_NEAR(row, b(k), 1e-12) << k;
    }
}

// Saves a model, restores it through the class name and saves it again; the two JSON texts must
// match. The model is never attached to a mesh, so its markers need not describe a solvable
// problem.
TEST(ThermalModel, SavedModelLoadsBackByteEqual) {
    SolidTemperatureModel model(everywhere(), 2);
    model.addMaterial(std::make_shared<SolidTemperatureMaterial>(
        "steel", Marker(Where::Volume, {1}),
        std::make_shared<ThermalConductivityMethodLinearTemperatureCoefficient>(
            ostrel::Common::LinearTemperatureCoefficient{45.0, -0.01, 293.0}),
        std::make_shared<SpecificHeatCapacityPropertyMethodTemperatureTable>(
            ostrel::Common::TemperatureTable{{300.0, 600.0}, {460.0, 560.0}}),
        std::make_shared<DensityMethodConstant>(7850.0)));
    // The list has nine conditions. "heater" and "plain" differ in their last input, which is null
    // in "plain": that null has to survive saving and loading, unlike the null convection
    // efficiency, which is refused.
    model.addConditions({
        fixed(boundary({1}), 300.0),
        std::make_shared<AdiabaticBoundaryCondition>("wall", boundary({2})),
        std::make_shared<ConvectionBoundaryCondition>("air", boundary({3}), constant(10.0), constant(290.0)),
        std::make_shared<HeatFluxBoundaryCondition>("heater", boundary({4}), constant(5.0), constant(-0.1)),
        std::make_shared<HeatFluxBoundaryCondition>("plain", boundary({4}), constant(5.0), nullptr),
        std::make_shared<RadiationBoundaryCondition>("sky", boundary({5}), constant(0.8), constant(280.0)),
        std::make_shared<VolumetricHeatSourceCondition>("coil", everywhere(), constant(1e3)),
        std::make_shared<MushyZoneCondition>("melt", everywhere(), 2e5, 1700.0, 1750.0),
        std::make_shared<ostrel::Models::Thermal::MatchingInterfaceCondition>("joint", boundary({6}),
                                                                              boundary({7})),
    });
    model.getInitialCondition().setConstant(310.0);
    model.getSolver().setLinearizationType(LinearizationType::Unsymmetric);
    model.getSolver().setRelaxationType(RelaxationType::Aitken);
    model.getSolver().setIterationNumber(77);
    Properties saved;
    model.save(saved);
    auto restored = std::dynamic_pointer_cast<SolidTemperatureModel>(
        Serialization::create(std::string(SolidTemperatureModel::className), saved));
    ASSERT_TRUE(restored);
    Properties again;
    restored->save(again);
    EXPECT_EQ(again.getJson().dump(), saved.getJson().dump());
    // Equal texts alone would also result if save left something out both times, so the number of
    // conditions and a solver setting changed above are read from the restored model itself.
    EXPECT_EQ(restored->getConditions().size(), 9u);
    EXPECT_EQ(restored->getSolver().getLinearizationType(), LinearizationType::Unsymmetric);
}

// Solves with and without the interface condition. The cubes touch at x = 1 but do not share dofs,
// so heat crosses only if the condition ties them.
TEST(ThermalModel, MatchingInterfaceJoinsTwoCubesIntoOneLinearProfile) {
    for (bool joined : {true, false}) {
        ThermalCase c(separateBodies(2, {{0, 0, 0}, {1, 0, 0}}), 1);
        c.model->addMaterial(material(1.0));
        // Boundary attributes are ten times the body's number plus the face's number: 15 is the
        // face x = 0 of the first cube, 23 the face x = 2 of the second, and 13 and 25 are the two
        // faces that meet at x = 1.
        c.model->addCondition(fixed(boundary({15}), 400.0, "hot"));
        c.model->addCondition(fixed(boundary({23}), 300.0, "cold"));
        if (joined)
            c.model->addCondition(std::make_shared<ostrel::Models::Thermal::MatchingInterfaceCondition>(
                "joint", boundary({13}), boundary({25})));
        c.initialize();
        c.iterate(2);
        if (joined) {
            // With equal conductivity on both sides the profile is 400 − 50 x over the length of
            // 2, which gives 350 at the joint and 387.5 at x = 0.25.
            EXPECT_NEAR(c.at(1.0, 0.5, 0.5), 350.0, 1e-9);
            for (double x : {0.25, 0.75, 1.25, 1.75})
                EXPECT_NEAR(c.at(x, 0.3, 0.6), 400.0 - 50.0 * x, 1e-9) << x;
        } else {
            // Without the joint each cube has a single fixed face and no other heat exchange, so
            // it takes that face's temperature throughout.
            EXPECT_NEAR(c.at(0.5, 0.5, 0.5), 400.0, 1e-9);
            EXPECT_NEAR(c.at(1.5, 0.5, 0.5), 300.0, 1e-9);
        }
    }
}

// Body 0 [1, 2] × [0, 1], body 1 [0, 1]², body 2 [0, 1] × [1, 2]: the dofs of the edge x = y = 1 are tied
// twice and in a chain (body 1's copy is slave of body 0's and master of body 2's).
TEST(ThermalModel, ThreeBodiesMeetingAlongAnEdge) {
    // Heat enters at x = 2 and leaves at y = 2, passing through the body in the corner. That body
    // has no fixed temperature of its own, so its level is set only through the two interfaces.
    ThermalCase c(separateBodies(2, {{1, 0, 0}, {0, 0, 0}, {0, 1, 0}}), 1);
    c.model->addMaterial(material(1.0));
    c.model->addCondition(fixed(boundary({13}), 400.0, "hot"));
    c.model->addCondition(fixed(boundary({34}), 300.0, "cold"));
    auto first = std::make_shared<ostrel::Models::Thermal::MatchingInterfaceCondition>("ab", boundary({23}),
                                                                                       boundary({15}));
    auto second = std::make_shared<ostrel::Models::Thermal::MatchingInterfaceCondition>("ac", boundary({24}),
                                                                                        boundary({32}));
    c.model->addConditions({first, second});
    c.initialize();
    c.iterate(2);
    fem::GridFunction const& T = c.T();
    // Each pair of both interfaces is compared in the solved field, including the pairs on the
    // shared edge, where losing one link of the chain would leave two copies with different
    // temperatures.
    for (auto const& condition : {first, second})
        for (auto const& pair : condition->dofPairs(c.model->getSpace()))
            EXPECT_NEAR(T(pair.slave_tdof), T(pair.master_tdof), 1e-9)
                << pair.master_tdof << " " << pair.slave_tdof;
    // The edge lies between the hot and the cold face, so its temperature must be strictly between
    // theirs. Equal pairs alone would not show this, as they could also agree on a wrong value.
    EXPECT_GT(c.at(1.0, 1.0, 0.5), 300.0);
    EXPECT_LT(c.at(1.0, 1.0, 0.5), 400.0);
}

// A z-independent problem on a square and on its extrusion (adiabatic top and bottom) has one solution.
TEST(ThermalModel, TwoDimensionalCaseEqualsItsExtrusion) {
    // The boundary attributes are parameters because the two meshes number their sides
    // differently: left and top are 4 and 3 on the square, but 5 and 4 on the box.
    auto setup = [](SolidTemperatureModel& model, int left, int top) {
        model.addMaterial(material(std::make_shared<ThermalConductivityMethodLinearTemperatureCoefficient>(
            ostrel::Common::LinearTemperatureCoefficient{1.0, 0.01, 300.0})));
        model.addCondition(fixed(boundary({left}), 300.0));
        model.addCondition(std::make_shared<ConvectionBoundaryCondition>("air", boundary({top}),
                                                                         constant(10.0), constant(400.0)));
        model.addCondition(
            std::make_shared<VolumetricHeatSourceCondition>("coil", everywhere(), constant(50.0)));
        model.getInitialCondition().setConstant(320.0);
    };
    std::vector<double> const xs = {0.0, 0.3, 0.5, 1.0}, ys = {0.0, 0.6, 1.0};
    std::vector<double> flatValues;
    {
        // The flat case lives in its own block and is destroyed before the extruded one is built;
        // only the sampled numbers outlive it.
        ThermalCase flat(fem::Mesh::MakeCartesian2D(4, 4, fem::Element::QUADRILATERAL), 2);
        setup(*flat.model, 4, 3);
        flat.initialize();
        flat.iterateUntil(1e-13, 12);
        for (double x : xs)
            for (double y : ys)
                flatValues.push_back(flat.at(x, y));
    }
    ThermalCase extruded(meshtest::box(4, 4, 1), 2);
    setup(*extruded.model, 5, 4);
    extruded.initialize();
    extruded.iterateUntil(1e-13, 12);
    std::size_t k = 0;
    // The loops must nest as they did when the values were stored, x outside and y inside, since k
    // only counts along. For x = 0.5 and y = 0.6, k is 2 · 3 + 1 = 7.
    for (double x : xs)
        for (double y : ys) {
            // Sampling at both z = 0 and z = 1 also shows that the solution does not vary along
            // the extrusion.
            EXPECT_NEAR(extruded.at(x, y, 0.0), flatValues[k], 1e-8) << x << ", " << y;
            EXPECT_NEAR(extruded.at(x, y, 1.0), flatValues[k], 1e-8) << x << ", " << y;
            ++k;
        }
}
