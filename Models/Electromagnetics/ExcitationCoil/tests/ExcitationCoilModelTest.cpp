// The coil model's pieces on their own: saved forms and their round trips, the values a coil refuses,
// the circuit updaters and their recovery, the excitations' reference engines, the coil model's
// initialisation and preparation, and the errors of the closed-coil calculations and of validation.
#include "Models/Electromagnetics/ExcitationCoil/tests/CoilTestSupport.hpp"

#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Mesh/MeshIteratorCell.hpp"
#include "Core/Mesh/MeshTopology.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilFields.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilPreparation.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/conditions/TimeHarmonicMagneticConditions.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <stdexcept>
#include <string>

namespace excitation_coil_model_test {

using namespace coiltest;
using namespace ostrel::Electromagnetics::ExcitationCoil;
using ostrel::Electromagnetics::Common::Formulation;

namespace {

// Returns the JSON by value, so the document outlives the local Properties it was written into. It
// works for any type with a save method that takes Properties.
template <class T>
nlohmann::json saved(T const& object) {
    Properties properties;
    object.save(properties);
    return properties.getJson();
}

// Wraps the document under the key "X" because restore reads an object from a parent by key. The
// class to build comes from the document's ClassName, and Base is only the pointer type returned.
template <class Base>
std::shared_ptr<Base> restored(nlohmann::json const& json) {
    Properties parent;
    parent.save("X", json);
    std::shared_ptr<Base> object;
    Serialization::restore(parent, object, "X");
    return object;
}

// Returns an empty text when nothing is thrown, so an action that wrongly succeeds fails both an
// equality check and a search for the expected words.
std::string messageOf(std::function<void()> const& action) {
    try {
        action();
    } catch (std::exception const& e) {
        return e.what();
    }
    return "";
}

// Suits only coefficients that do not depend on position: the transformation is never tied to a
// mesh element, and the integration point is merely initialised.
double evaluate(fem::Coefficient const& c) {
    fem::IsoparametricTransformation T;
    fem::IntegrationPoint ip;
    ip.Init(0);
    return const_cast<fem::Coefficient&>(c).Eval(T, ip);
}

// ---- saved forms ----------------------------------------------------------------------------------------

TEST(ExcitationCoilPersistence, TopologiesTypesWiresAndExcitationsRoundTrip) {
    // The centre comes first and the direction second, as the saved form confirms: Z of the centre
    // is 0.05 and X of the direction is 1.
    CoilTopologyClosed const closed(0, 0, 0.05, 1, 0, 0);
    nlohmann::json const c = saved(closed);
    EXPECT_EQ(c["ClassName"], "electromagnetic.ExcitationCoil.ClosedCoil");
    EXPECT_EQ(c["Center"], nlohmann::json({{"X", 0.0}, {"Y", 0.0}, {"Z", 0.05}}));
    EXPECT_EQ(c["Direction"], nlohmann::json({{"X", 1.0}, {"Y", 0.0}, {"Z", 0.0}}));
    // Later checks read documents[2], the solid coil with the Source drive, so an entry inserted
    // ahead of it would break them; new entries belong at the end.
    std::vector<nlohmann::json> documents{
        c,
        saved(CoilTopologyOpen(Marker(Where::Boundary, {1}), Marker(Where::Boundary, {2}))),
        saved(CoilTypeSolid(CoilTypeSolid::DriveMethod::Source)),
        saved(CoilTypeSolid()),
        saved(CoilTypeStranded(100, nullptr)),
        saved(CoilTypeStranded(7, std::make_shared<StrandedWireSpecificationWireDiameter>(1e-3))),
        saved(CoilTypeStranded(7, std::make_shared<StrandedWireSpecificationWireCrossSection>(1e-6))),
        saved(CoilTypeStranded(7, std::make_shared<StrandedWireSpecificationFillRatio>(0.5))),
        saved(CoilExcitationCurrent(constant(2.0))),
        saved(CoilExcitationCurrent(constant(3.0), constant(4.0))),
        saved(CoilExcitationVoltage(constant(1.0), constant(2.0))),
    };
    // Each document is rebuilt from its class name and saved again. Comparing whole documents
    // catches a key that was lost, added or changed, without listing the keys of each class.
    for (nlohmann::json const& document : documents) {
        std::string const name = document["ClassName"];
        std::shared_ptr<SerializableObject> object = Serialization::create(name, Properties(document));
        // create returns the general object type, while save is reached through
        // SerializationTrait. The assertion stops the test before a null pointer would be used.
        auto const* persistent = dynamic_cast<SerializationTrait const*>(object.get());
        ASSERT_TRUE(persistent) << name;
        Properties again;
        persistent->save(again);
        EXPECT_EQ(again.getJson(), document) << name;
    }
    // The drive method is saved after the class name; a document without it is a Circuit coil.
    EXPECT_EQ(documents[2]["DriveMethod"], "Source");
    // A failed restore takes the Circuit branch, which differs from the expected Source, so the
    // check fails instead of dereferencing null.
    EXPECT_EQ(
        restored<CoilType>(documents[2])
            ? std::dynamic_pointer_cast<CoilTypeSolid>(restored<CoilType>(documents[2]))->getDriveMethod()
            : CoilTypeSolid::DriveMethod::Circuit,
        CoilTypeSolid::DriveMethod::Source);
    // The document holds nothing but the class name. The assertion below covers both a failed
    // restore and an object of another type.
    auto const legacy = std::dynamic_pointer_cast<CoilTypeSolid>(
        restored<CoilType>(nlohmann::json{{"ClassName", "electromagnetic.ExcitationCoil.CoilSolid"}}));
    ASSERT_TRUE(legacy);
    EXPECT_EQ(legacy->getDriveMethod(), CoilTypeSolid::DriveMethod::Circuit);
}

TEST(ExcitationCoilPersistence, TheCoilModelSavesItsCoilsInOrderAndRefusesADocumentWithoutCoils) {
    ExcitationCoilModel model;
    // Both coils use the same volume and terminals. Adding them raises no complaint, since
    // touching coils are reported only by validate, which needs a mesh.
    for (std::string name : {"c1", "c2"})
        model.addCoilSpecification(std::make_shared<CoilSpecification>(
            name, Marker(Where::Volume, {1}),
            std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {1}), Marker(Where::Boundary, {2})),
            std::make_shared<CoilTypeStranded>(10, nullptr),
            std::make_shared<CoilExcitationCurrent>(constant(1.0))));
    nlohmann::json const document = saved(model);
    EXPECT_EQ(document["ClassName"], "electromagnetic.ExcitationCoilModel");
    ASSERT_EQ(document["Coils"].size(), 2u);
    EXPECT_EQ(document["Coils"][0]["Name"], "c1");
    EXPECT_EQ(document["Coils"][1]["Name"], "c2");
    // A coil entry has no ClassName because the list holds one fixed class. The parts inside it
    // that vary, such as Type, do carry one, and the last check of this test relies on that.
    EXPECT_FALSE(document["Coils"][0].contains("ClassName"));
    ExcitationCoilModel const again(Properties{document});
    EXPECT_EQ(saved(again), document);
    // A missing list is an error and is not read as a model without coils.
    EXPECT_EQ(messageOf([] {
                  ExcitationCoilModel(
                      Properties(nlohmann::json{{"ClassName", "electromagnetic.ExcitationCoilModel"}}));
              }),
              "Unknown key \"Coils\" encountered during deserialization.");
    // Works on a copy and spoils the class name of one nested part. The error must mention that
    // name, which shows that a failure deep inside a coil reaches the caller with its cause.
    nlohmann::json unknown = document;
    unknown["Coils"][0]["Type"]["ClassName"] = "electromagnetic.ExcitationCoil.NoSuchType";
    EXPECT_NE(messageOf([&] { ExcitationCoilModel(Properties{unknown}); }).find("NoSuchType"),
              std::string::npos);
}

// ---- refused values
// -------------------------------------------------------------------------------------------

TEST(ExcitationCoilValues, ConstructorsAndRestoresRefuseValuesNoCoilHas) {
    // One refused value: the action that must throw, and a piece of text its message must contain.
    struct Row {
        std::function<void()> action;
        std::string expected;
    };
    // The number of turns is passed as JSON so that a fraction such as 12.7 reaches the restoring
    // constructor as written. The inner lambda copies the value because it runs after this call
    // has returned.
    auto stranded = [](nlohmann::json turns) {
        return [turns] {
            CoilTypeStranded(
                Properties(nlohmann::json{{"ClassName", "electromagnetic.ExcitationCoil.CoilStranded"},
                                          {"NumberOfTurns", turns},
                                          {"WireSpecification", nullptr}}));
        };
    };
    // The rows probe the limits from outside: a fill ratio of 0 or 1.5 falls outside (0, 1], and
    // zero turns are refused both on restore and by the plain constructor. A single component that
    // is not a number is enough to refuse a centre.
    std::vector<Row> const rows{
        {stranded(12.7), "\"NumberOfTurns\" must be an integer ≥ 1, got 12.7"},
        {stranded(-1), "\"NumberOfTurns\" must be an integer ≥ 1, got -1"},
        {stranded(0), "\"NumberOfTurns\" must be an integer ≥ 1, got 0"},
        {[] { CoilTypeStranded(0, nullptr); }, "\"NumberOfTurns\" must be an integer ≥ 1, got 0"},
        {[] { StrandedWireSpecificationFillRatio(1.5); }, "\"FillRatio\" must lie in (0, 1], got 1.5"},
        {[] { StrandedWireSpecificationFillRatio(0.0); }, "\"FillRatio\" must lie in (0, 1], got 0"},
        {[] { StrandedWireSpecificationWireDiameter(0.0); },
         "\"WireDiameter\" must be a finite number above 0, got 0"},
        {[] { StrandedWireSpecificationWireCrossSection(-1e-6); },
         "\"WireCrossSection\" must be a finite number above 0, got -1e-06"},
        {[] { CoilTopologyClosed(0, 0, 0, 0, 0, 0); },
         "\"Direction\" must be finite and not zero, got (0, 0, 0)"},
        {[] { CoilTopologyClosed(NAN, 0, 0, 1, 0, 0); }, "\"Center\" must be finite"},
        {[] {
             // All parts are valid here except the marker, which selects a boundary, so the
             // message can only come from that check.
             CoilSpecification("c", Marker(Where::Boundary, {1}),
                               std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {1}),
                                                                  Marker(Where::Boundary, {2})),
                               std::make_shared<CoilTypeSolid>(),
                               std::make_shared<CoilExcitationCurrent>(constant(1.0)));
         },
         "\"Marker\" must select volumes"},
        {[] {
             // The message names the coil, so a user with several coils can tell which one lacks
             // its topology.
             CoilSpecification("c", Marker(Where::Volume, {1}), nullptr, std::make_shared<CoilTypeSolid>(),
                               std::make_shared<CoilExcitationCurrent>(constant(1.0)));
         },
         "CoilSpecification 'c': \"Topology\" must be given"},
    };
    // On a mismatch the action runs a second time to print its message, so actions must be
    // repeatable.
    for (Row const& row : rows)
        EXPECT_NE(messageOf(row.action).find(row.expected), std::string::npos)
            << messageOf(row.action) << " should contain " << row.expected;
}

TEST(ExcitationCoilValues, FillRatiosOfTheWireSpecifications) {
    // The section area of the coil. 100 wires of 1e-6 fill 1e-4 of it, and 1e-4 / 2e-4 gives the
    // ratio 0.5 checked below.
    auto const section = std::make_shared<CffConstantScalar::CffEngine>(2e-4);
    auto const none = std::make_shared<CffConstantScalar::CffEngine>(0.0);
    StrandedWireSpecificationWireCrossSection const wire(1e-6);
    EXPECT_NEAR(evaluate(*wire.getFillRatio(100, section)), 0.5, 1e-15);
    // A section of zero gives exactly 1.0 where the quotient would divide by zero.
    EXPECT_EQ(evaluate(*wire.getFillRatio(100, none)), 1.0);
    StrandedWireSpecificationWireDiameter const diameter(1e-3);
    // n/A with A = 1 gives the numerator N·π·d²/4.
    EXPECT_DOUBLE_EQ(
        evaluate(*diameter.getFillRatio(100, std::make_shared<CffConstantScalar::CffEngine>(1.0))),
        7.853981633974483e-5);
    // Without a wire specification the coil supplies one of its own with fill ratio 1, so
    // getWireSpecification can return a reference even for a coil built with null.
    CoilTypeStranded const plain(5, nullptr);
    auto const* ratio =
        dynamic_cast<StrandedWireSpecificationFillRatio const*>(&plain.getWireSpecification());
    ASSERT_TRUE(ratio);
    EXPECT_EQ(ratio->getFillRatio(), 1.0);
}

// ---- excitations and updaters
// --------------------------------------------------------------------------------

TEST(ExcitationCoilExcitation, ReferenceEnginesFollowTheComputedValueThroughChangesOfItsKind) {
    // The excitation imposes a current of 2, and the voltage is the computed quantity. Both
    // voltage engines are fetched once, before any value is set, and must keep following the
    // excitation through the later calls; engines holding a copy would stay at 0.
    CoilExcitationCurrent excitation(constant(2.0));
    auto const real = excitation.getExcitationVoltage(false);
    auto const imag = excitation.getExcitationVoltage(true);
    EXPECT_EQ(evaluate(*real), 0.0);
    excitation.setVoltage(Value(3.0));
    EXPECT_EQ(evaluate(*real), 3.0);
    EXPECT_EQ(evaluate(*imag), 0.0); // a real value has no imaginary part
    // The value changes from real to complex while the same two engines are in use: the real one
    // must now give 5 and the imaginary one 6.
    excitation.setVoltage(Value::NewComplex(5.0, 6.0));
    EXPECT_EQ(evaluate(*real), 5.0);
    EXPECT_EQ(evaluate(*imag), 6.0);
    // reset brings the computed voltage back to zero. The imposed current is real, so its
    // imaginary part is zero as well.
    excitation.reset();
    EXPECT_EQ(evaluate(*imag), 0.0);
    EXPECT_EQ(evaluate(*excitation.getExcitationCurrent(true)), 0.0);
    EXPECT_EQ(excitation.getResistance(), 0.0);
    // A second coefficient is the imaginary part of the current. The computed voltage is then
    // complex from the start, before anything has set it.
    CoilExcitationCurrent const complex(constant(3.0), constant(4.0));
    EXPECT_EQ(complex.getCurrent().Complex(), std::complex<double>(3.0, 4.0));
    EXPECT_EQ(complex.getVoltage().getType(), ValueType::Complex);
}

// Checks when a coil receives its updater, what block a coil with an active updater asks for, how
// an inactive updater answers, and how a solved correction is applied to the coil current.
TEST(ExcitationCoilUpdaters, TheUpdaterFollowsTypeExcitationAndRunnerAndRecoversItsCorrection) {
    // Boundaries 1 and 2 are the coil terminals. They are listed with 3 because a terminal must be
    // covered by the flux condition to pass validation.
    CoilCase c(mesh("bar_box.geo", "-order 1"), 1, 5.8e7, {1, 2, 3});
    auto open = [] {
        return std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {1}), Marker(Where::Boundary, {2}));
    };
    // Kept in a variable because the recovery checks at the end set and read its current directly.
    auto voltage = std::make_shared<CoilExcitationVoltage>(constant(1.0), constant(1.0));
    auto strandedVoltage = std::make_shared<CoilSpecification>(
        "v", Marker(Where::Volume, {1}), open(), std::make_shared<CoilTypeStranded>(3, nullptr), voltage);
    // This coil is never added to the coil model, so its updater has to be configured by hand
    // further down.
    auto strandedCurrent = std::make_shared<CoilSpecification>(
        "s", Marker(Where::Volume, {1}), open(), std::make_shared<CoilTypeStranded>(3, nullptr),
        std::make_shared<CoilExcitationCurrent>(constant(1.0)));
    // Made before the magnetic model and the runner exist: the coil model chooses at its initialisation.
    c.coils->addCoilSpecification(strandedVoltage);
    EXPECT_EQ(strandedVoltage->getUpdater().kind(), "NullUpdate");
    // Registers the coil model ahead of the magnetic one, so the choice of updater is checked in
    // that order too.
    c.start(std::make_shared<UnsteadyRunner>(1.0, 0.1, 1), true);
    // Called after start because the choice depends on the magnetic model and the runner. A
    // stranded coil with an imposed current needs no circuit unknown, so it keeps the null
    // updater.
    strandedCurrent->configureCircuit();
    EXPECT_EQ(strandedVoltage->getUpdater().kind(), "StrandedVoltageCoil");
    EXPECT_TRUE(strandedVoltage->isActive());
    EXPECT_TRUE(c.coils->providesCircuitCoupling());
    // A stranded coil driven by a voltage adds one unknown, the correction of its current, hence a
    // single block of size 1 labelled with the coil's name.
    auto const infos = strandedVoltage->getBlockInfos();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].name, "Stranded Voltage Coil (v)");
    EXPECT_EQ(infos[0].size, 1);
    EXPECT_EQ(infos[0].kind, 2);
    EXPECT_FALSE(strandedCurrent->isActive());
    // The null updater throws instead of doing nothing, so a caller that treats an inactive coil
    // as part of the circuit system is noticed at once.
    EXPECT_EQ(messageOf([&] { strandedCurrent->getUpdater().recover(fem::Vector(1), 1.0); }),
              "NullUpdate::recover() called");
    EXPECT_EQ(messageOf([&] {
                  // The smallest system with a field block and a coil block: the offsets 0, 1, 2
                  // give each block one row.
                  fem::Array<int> offsets({0, 1, 2});
                  BlockSystem system(offsets, {BlockInfo{"field", 1, 1}, BlockInfo{"coil", 1, 2}});
                  BlockSystemView view(system);
                  strandedCurrent->getUpdater().contribution(*strandedCurrent, view, 1);
              }),
              "NullUpdate::contribution() called");
    // recover adds factor times the correction to the current and returns the squared correction
    // and the squared new current. With 0.5 added to 2.0, factor 1 gives 2.5 and 6.25, and factor
    // 0.5 gives 2.25 and 5.0625. The first result stays 0.25 because the factor does not scale it.
    for (double factor : {1.0, 0.5}) {
        // recover changes the stored current, so each pass must start again from 2.0.
        voltage->setCurrent(Value(2.0));
        fem::Vector x(1);
        // These values and their squares are exact in binary, which permits comparison without a
        // tolerance.
        x(0) = 0.5;
        auto const [change, size] = strandedVoltage->getUpdater().recover(x, factor);
        EXPECT_EQ(change, 0.25);
        EXPECT_EQ(voltage->getCurrent().Scalar(), 2.0 + 0.5 * factor);
        EXPECT_EQ(size, (2.0 + 0.5 * factor) * (2.0 + 0.5 * factor));
    }
}

// The same coil is built twice and only the runner differs, so a difference in the updater can
// come from nothing else.
TEST(ExcitationCoilUpdaters, ASolidCurrentCoilWithACircuitAddsABlockOnlyUnderAnUnsteadyRunner) {
    for (bool unsteady : {false, true}) {
        CoilCase c(mesh("bar_box.geo", "-order 1"), 1, 5.8e7, {1, 2, 3});
        auto coil = std::make_shared<CoilSpecification>(
            "c", Marker(Where::Volume, {1}),
            std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {1}), Marker(Where::Boundary, {2})),
            std::make_shared<CoilTypeSolid>(), std::make_shared<CoilExcitationCurrent>(constant(1.0)));
        // The coil is added before start so that initialisation configures its circuit with the
        // runner already known.
        c.coils->addCoilSpecification(coil);
        if (unsteady)
            c.start(std::make_shared<UnsteadyRunner>(1.0, 0.1, 1));
        else
            c.start(std::make_shared<SteadyRunner>(1));
        EXPECT_EQ(coil->getUpdater().kind(), unsteady ? "SolidCurrentCoil" : "NullUpdate");
        // front needs a list that is not empty, so block names are read only where the coil has an
        // active updater.
        if (unsteady) {
            EXPECT_EQ(coil->getBlockInfos().front().name, "Solid Current Coil (c)");
        }
    }
}

// ---- initialisation and preparation
// ----------------------------------------------------------------------------

TEST(ExcitationCoilModelLife, InitialisationWaitsForTheMagneticModelAndBuildsTheFields) {
    // The conductivity is zero, so the bar is insulating to the magnetic model. Start is not used
    // in this test, because the models are registered one at a time to observe each stage.
    CoilCase c(mesh("bar_box.geo", "-order 1"), 1, 0.0, {1, 2, 3});
    c.coils->addCoilSpecification(std::make_shared<CoilSpecification>(
        "bar", Marker(Where::Volume, {1}),
        std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {1}), Marker(Where::Boundary, {2})),
        std::make_shared<CoilTypeStranded>(20, nullptr),
        std::make_shared<CoilExcitationCurrent>(constant(1.0))));
    Domain const& domain = *c.simulation->getDomain();
    // With no magnetic model registered, initialisation throws at once, since there is nothing to
    // wait for.
    EXPECT_EQ(messageOf([&] { c.coils->initialize(domain); }),
              "ExcitationCoilModel::initialize: no coupled magnetic model found (TimeDomainMagneticModel or "
              "TimeHarmonicMagneticModel must be registered).");
    c.simulation->getModelManager()->addModel(c.magnetic);
    // Now the model is registered but not yet initialised, and the answer is false: not ready, try
    // again later. The space must not exist after such an attempt, so asking for it throws.
    EXPECT_FALSE(c.coils->initialize(domain));
    EXPECT_THROW(c.coils->getFeSpace(), std::runtime_error);
    c.simulation->getModelManager()->addModel(c.coils);
    c.simulation->setRunner(std::make_shared<SteadyRunner>(1));
    // The full initialisation brings up both models, after which the coil fields below can be read
    // from the mesh.
    quiet([&] { c.simulation->initialize(); });
    fem::Mesh* mesh = c.simulation->getMesh()->getParMesh();
    EXPECT_EQ(MeshFieldManager::get<VarCoilConductivity>(mesh).getName(), "CoilConductivity");
    for (int e = 0; e < mesh->GetNE(); ++e) {
        bool const inside = mesh->GetAttribute(e) == 1;
        // Cells of the bar carry the coil's 20 turns, and cells outside a neutral 1.
        EXPECT_EQ(MeshFieldManager::get<VarCoilNumberOfTurns>(mesh).at(e), inside ? 20.0 : 1.0);
        // The group is the index of the coil's group, counted from 0, and -1 marks a cell that
        // belongs to no coil.
        EXPECT_EQ(MeshFieldManager::get<VarCoilGroup>(mesh).at(e), inside ? 0.0 : -1.0);
        // A bar of uniform section already carries 1/S everywhere: the equilibration keeps σ = 1 (to its
        // solves' tolerance).
        EXPECT_NEAR(MeshFieldManager::get<VarCoilConductivity>(mesh).at(e), 1.0, 1e-10);
        EXPECT_EQ(MeshFieldManager::get<VarCoilDirectionSign>(mesh).at(e), 1.0);
    }
    // Initialisation may already have prepared the coils, so the checks compare with this count
    // instead of a fixed number.
    int const prepared = c.coils->preparationCount();
    c.coils->solve();
    EXPECT_EQ(c.coils->preparationCount(), prepared); // nothing changed: nothing recomputed
    // The mesh itself is left as it is; announcing a change is enough to make the preparation
    // stale. The next solve must then prepare exactly once more.
    c.coils->meshChange(MeshChangeEvent::Refine, MeshChangeContext{c.simulation->getMesh()});
    c.coils->solve();
    EXPECT_EQ(c.coils->preparationCount(), prepared + 1);
    // A coil-potential tolerance that is not a positive number is refused before anything is solved.
    fem::Vector const potential(c.coils->getCoilPotentialVar().getGridFunction());
    // Zero, a negative number, not-a-number and infinity are each tried. Not-a-number fails every
    // ordered comparison, so a test for "zero or less" alone would let it pass.
    for (double tolerance : {0.0, -1e-12, std::nan(""), HUGE_VAL}) {
        EXPECT_EQ(messageOf([&] {
                      ExcitationCoilSolver::solveCoilPotential(*c.coils, c.coils->getCoilPotentialVar(),
                                                               c.coils->getCoilHatVar(),
                                                               c.coils->getCoilSpecifications(), tolerance);
                  }),
                  fmt::format("ExcitationCoilSolver::solveCoilPotential: the tolerance must be positive and "
                              "finite (got {}).",
                              tolerance));
        fem::GridFunction const& after = c.coils->getCoilPotentialVar().getGridFunction();
        // The refusal must come before the field is written, so the values are compared exactly.
        // The assertion stops at the first difference instead of reporting one for each unknown.
        for (int k = 0; k < potential.Size(); ++k)
            ASSERT_EQ(after(k), potential(k));
    }
}

// Calls the steps of the closed-coil calculation directly on the mesh and a marker; no coil is
// added to the model.
TEST(ExcitationCoilClosed, ASeedOutsideTheCoilOrAPlaneMissingTheAnchorCellIsRefused) {
    CoilCase c(mesh("bar_box.geo", "-order 1"), 1, 0.0, {1, 2, 3});
    c.start(std::make_shared<SteadyRunner>(1));
    fem::Mesh& mesh = *c.simulation->getMesh()->getParMesh();
    Marker const bar(Where::Volume, {1});
    // The point lies beside the bar, so no cell selected by the marker holds it.
    EXPECT_EQ(messageOf([&] { ClosedCoilCalculations::findPointIndex(mesh, Point(0.05, 0.015, 0.0), bar); }),
              "Could not find point index");
    RankIndex const anchor = ClosedCoilCalculations::findPointIndex(mesh, Point(0.05, 0.0, 0.0), bar);
    EXPECT_TRUE(anchor.isValid());
    // The marks set here are what isolateAnchorPointCellSet reads next, so the order of the two
    // calls matters. With these arguments the anchor's cell is left uncut, which must be reported
    // instead of giving an empty set.
    ClosedCoilCalculations::markCutPlane(mesh, Point(0.05, 0.0, 0.0), Point(0.0, 0.0, 0.0), bar);
    EXPECT_EQ(messageOf([&] { ClosedCoilCalculations::isolateAnchorPointCellSet(mesh, bar, anchor); }),
              "The anchor point cell is not cut by the plane");
    // The iterator checks its marker on construction, before any cell is visited.
    EXPECT_EQ(messageOf([&] { MeshIteratorCell(mesh, Marker(Where::Boundary, {1})); }),
              "MeshIteratorCell: Marker must be defined on volume elements.");
}

// ---- validation
// ----------------------------------------------------------------------------------------------

TEST(ExcitationCoilValidation, TerminalsResistancesAndTouchingCoilsAreReportedInCoilOrderBesideEitherModel) {
    // The same coils beside the transient model or beside only a time-harmonic one: the same checks of
    // terminals, resistances, regions and touching coils, in coil order.
    std::string const resistance = "ExcitationCoilModel: coil 'a' has the series resistance -1 Ω; it must be "
                                   "a finite number of at least 0.";
    // Expected beside the transient model only; the time-harmonic models accept the complex
    // current of coil 'c'.
    std::string const imaginary =
        "ExcitationCoilModel: coil 'c' has an excitation with an imaginary part; the "
        "transient magnetic model takes real excitations only.";
    auto uncovered = [](char const* coil, char const* side, int attribute) {
        return fmt::format("ExcitationCoilModel: open coil '{}' {} terminal ({}) requires a "
                           "TangentialMagneticFluxBoundaryCondition that covers this boundary.",
                           coil, side, attribute);
    };
    // Expected only where the magnetic model covers part of the mesh, as in the last case.
    auto outside = [](char const* coil) {
        return fmt::format("ExcitationCoilModel: coil '{}' borders a volume outside the magnetic domain.",
                           coil);
    };
    // No face of the mesh has attribute 9. This message takes the place of the one about an
    // uncovered terminal, so 'b' gets a single message for its In side.
    std::string const noFaces =
        "ExcitationCoilModel: open coil 'b' In terminal (9) references no boundary faces.";
    // Three coils give three pairs, each named once with the earlier coil first. 'a' and 'b' share
    // volume 1, and 'c' fills the neighbouring volume 2.
    std::vector<std::string> const touching{"ExcitationCoilModel: coils 'a' and 'b' touch.",
                                            "ExcitationCoilModel: coils 'a' and 'c' touch.",
                                            "ExcitationCoilModel: coils 'b' and 'c' touch."};
    // The first list is taken by value, so it can be extended and returned without altering the
    // caller's list.
    auto join = [](std::vector<std::string> first, std::vector<std::string> const& second) {
        first.insert(first.end(), second.begin(), second.end());
        return first;
    };
    struct Case {
        char const* name;
        bool harmonic;
        // Used only when harmonic is set; the transient case keeps the default formulation of
        // CoilCase.
        Formulation formulation;
        std::vector<int> region; // the magnetic model's volumes; empty: all
        std::vector<std::string> expected;
    };
    // The expected order is resistances and imaginary parts first, then the region and terminal
    // messages coil by coil, then the touching pairs. Coil 'c' is closed and has no terminals, so
    // it appears only for its excitation, its region and its neighbours. With the region limited
    // to volume 1, 'a' and 'b' border volume 2 outside it and 'c' lies in that volume, so all
    // three are reported.
    std::vector<Case> const cases{
        {"transient",
         false,
         Formulation::A,
         {},
         join({resistance, imaginary, uncovered("a", "In", 1), uncovered("a", "Out", 2), noFaces,
               uncovered("b", "Out", 2)},
              touching)},
        {"harmonic",
         true,
         Formulation::A,
         {},
         join({resistance, uncovered("a", "In", 1), uncovered("a", "Out", 2), noFaces,
               uncovered("b", "Out", 2)},
              touching)},
        // At one frequency T-Omega takes circuits and solid coils as A does.
        {"harmonic T-Omega",
         true,
         Formulation::TOmega,
         {},
         join({resistance, uncovered("a", "In", 1), uncovered("a", "Out", 2), noFaces,
               uncovered("b", "Out", 2)},
              touching)},
        {"harmonic on the bar only",
         true,
         Formulation::A,
         {1},
         join({resistance, outside("a"), uncovered("a", "In", 1), uncovered("a", "Out", 2), outside("b"),
               noFaces, uncovered("b", "Out", 2), outside("c")},
              touching)},
    };
    for (Case const& k : cases) {
        // The flux condition covers boundary 3 alone, which leaves terminals 1 and 2 uncovered and
        // brings out the terminal messages.
        CoilCase c(mesh("bar_box.geo", "-order 1"), 1, 0.0, {3});
        // Only the In terminal and the excitation vary between the two open coils; both lead out
        // through boundary 2.
        auto add = [&](std::string name, int in, std::shared_ptr<CoilExcitation> excitation) {
            c.coils->addCoilSpecification(std::make_shared<CoilSpecification>(
                std::move(name), Marker(Where::Volume, {1}),
                std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {in}),
                                                   Marker(Where::Boundary, {2})),
                std::make_shared<CoilTypeStranded>(2, nullptr), std::move(excitation)));
        };
        // The constructor accepts the resistance of -1, and only validate reports it.
        add("a", 1, std::make_shared<CoilExcitationVoltage>(constant(1.0), constant(-1.0)));
        add("b", 9, std::make_shared<CoilExcitationCurrent>(constant(1.0)));
        c.coils->addCoilSpecification(std::make_shared<CoilSpecification>(
            "c", Marker(Where::Volume, {2}),
            std::make_shared<CoilTopologyClosed>(0.05, 0.015, 0.0, 1.0, 0.0, 0.0),
            std::make_shared<CoilTypeSolid>(),
            std::make_shared<CoilExcitationCurrent>(constant(1.0), constant(1.0))));
        // An empty list stands for the whole volume and needs the other form of the marker, since
        // a list without attributes would name no volume.
        Marker const region =
            k.region.empty() ? Marker(Where::Volume, true) : Marker(Where::Volume, k.region);
        // Exactly one magnetic model is registered. In the harmonic cases the transient model of
        // CoilCase stays out of the manager, so the coil model has to find the other one.
        if (k.harmonic) {
            auto harmonic =
                std::make_shared<ostrel::Electromagnetics::TimeHarmonicMagnetic::TimeHarmonicMagneticModel>(
                    50.0, region, 1, k.formulation);
            harmonic->addCondition(
                std::make_shared<
                    ostrel::Electromagnetics::TimeHarmonicMagnetic::TangentialMagneticFluxBoundaryCondition>(
                    "walls", Marker(Where::Boundary, {3})));
            c.simulation->getModelManager()->addModel(harmonic);
        } else {
            c.simulation->getModelManager()->addModel(c.magnetic);
        }
        // start is not called: validation works from the registered models and the mesh topology,
        // with no runner and no initialisation.
        c.simulation->getModelManager()->addModel(c.coils);
        MeshTopology const topology(*c.simulation->getMesh()->getParMesh());
        Validation const v =
            c.coils->validate(ValidationContext{&topology, *c.simulation->getModelManager()});
        std::vector<std::string> messages;
        for (auto const& issue : v.issues)
            messages.push_back(issue.message);
        // Comparing the whole list catches a missing, surplus or misplaced message, and the case
        // name tells which set-up failed.
        EXPECT_EQ(messages, k.expected) << k.name;
    }
}

} // namespace

} // namespace excitation_coil_model_test
