// The transient magnetic model as a container: construction, persistence, the spaces and variables of
// its two formulations, its formulation-bound accessors, the time-step bookkeeping, its block
// contributions and its validation.
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/SteadyRunner.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/MeshField.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/Common/VarEddyCurrentSuppression.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticRefinement.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MatchingInterfaceCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/NormalMagneticFieldBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFluxBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TimeDomainMagneticConditionTrait.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ElectricConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagneticPermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationPropertyMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticMaterialTrait.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace ostrel::Electromagnetics::TimeDomainMagnetic;
using ostrel::Electromagnetics::Common::Formulation;
namespace TimeDomainMagnetic = ostrel::Electromagnetics::TimeDomainMagnetic;

// A material with only what the model itself asks: its region, whether it conducts, and a persisted
// form. Its coefficients are not needed by the container and stay null.
class ProbeMaterial : public TimeDomainMagneticMaterialTrait, public SerializableObject {
public:
    // The same key goes to the SerializableObject base here and to registerClass below, so that a
    // saved material can be found again by its class name when the model is restored.
    static constexpr std::string_view key = "test.TimeDomainMagneticProbeMaterial";
    ProbeMaterial(std::vector<int> attributes, bool conducting)
        : SerializableObject(key), marker(Where::Volume, attributes), conducting(conducting) {}
    // The constructor a restore goes through. The marker starts as a volume marker with nothing
    // selected and is then overwritten from the saved data; conducting has no initial value, so
    // the "Conducting" entry has to supply it. The registration log is not saved and starts empty.
    explicit ProbeMaterial(Properties const& properties)
        : SerializableObject(key), marker(Where::Volume, false) {
        properties.load(marker, "Marker");
        properties.load(conducting, "Conducting");
    }
    std::string_view getName() const override { return "probe"; }
    fem::Array<int> const& getAttributes() const override { return marker.getAssociatedAttributes(); }
    Marker const& getMarker() const override { return marker; }
    std::shared_ptr<fem::MatrixCoefficient const>
    getReluctivity(TimeDomainMagneticModel const&) const override {
        return nullptr;
    }
    std::shared_ptr<fem::MatrixCoefficient const>
    getConductivity(TimeDomainMagneticModel const&) const override {
        return nullptr;
    }
    std::shared_ptr<fem::VectorCoefficient const> getRemanence() const override { return nullptr; }
    std::shared_ptr<fem::Coefficient const> getStoredEnergy(TimeDomainMagneticModel const&) const override {
        return nullptr;
    }
    bool hasEddyCurrents() const override { return conducting; }
    // Adds no form to the manager. It only logs the flag it was called with, so a test can see
    // both how often the model asked the material for forms and in which mode.
    void registerWeakForms(TimeDomainMagneticModel const&, WeakFormManager&,
                           bool magnetostatic) const override {
        registeredWith.push_back(magnetostatic);
    }
    // Left empty because a restore reads its values in the Properties constructor above and not
    // through load.
    void load(Properties const&) override {}
    // Writes the keys that the Properties constructor reads; a key renamed here must be renamed
    // there too, or the save and restore tests lose the value.
    void save(Properties& properties) const override {
        properties.save("ClassName", getClassName());
        properties.save("Marker", marker);
        properties.save("Conducting", conducting);
    }

    Marker marker;
    bool conducting;
    // One entry for each registerWeakForms call, in call order. It is mutable because the
    // interface method that fills it is const.
    mutable std::vector<bool> registeredWith;
};

// A boundary condition that may refuse a formulation and that counts its form registrations.
class ProbeCondition : public TimeDomainMagneticConditionTrait, public SerializableObject {
public:
    static constexpr std::string_view key = "test.TimeDomainMagneticProbeCondition";
    ProbeCondition(std::vector<int> attributes, bool onlyA)
        : SerializableObject(key), marker(Where::Boundary, attributes), onlyA(onlyA) {}
    // As with the material, onlyA has no initial value and takes it from the saved "OnlyA" entry;
    // the registration count starts again at 0.
    explicit ProbeCondition(Properties const& properties)
        : SerializableObject(key), marker(Where::Boundary, false) {
        properties.load(marker, "Marker");
        properties.load(onlyA, "OnlyA");
    }
    std::string_view getName() const override { return "probe condition"; }
    Marker const& getMarker() const override { return marker; }
    // Boundary is the single entity kind supported, so a condition given a volume marker is one
    // that the model's validation must report.
    EntityMask supportedEntities() const override { return static_cast<EntityMask>(Where::Boundary); }
    // With onlyA false both formulations are accepted. With onlyA true, TOmega gives false ||
    // false, so the condition is refused there, and A gives true.
    bool appliesToFormulation(Formulation f) const override { return !onlyA || f == Formulation::A; }
    void registerWeakForms(WeakFormManager&, TimeDomainMagneticModel const&) const override {
        ++registrations;
    }
    // No value means that this condition fixes no degrees of freedom of the field it is offered.
    std::optional<fem::Array<int>> setConstraint(GfVariable&, TimeDomainMagneticModel const&) const override {
        return std::nullopt;
    }
    // Besides the three entries read back by the constructor, the base class adds its own, which
    // is why the comparisons of two saves strip identifiers at every depth.
    void save(Properties& properties) const override {
        properties.save("ClassName", getClassName());
        properties.save("Marker", marker);
        properties.save("OnlyA", onlyA);
        ClientServerObject::save(properties);
    }

    // Public so that the validation test can swap in a volume marker, which the constructor taking
    // attributes cannot produce.
    Marker marker;
    bool onlyA;
    // Mutable because registerWeakForms is const; it counts calls over the whole life of the
    // object, across models that share the condition.
    mutable int registrations = 0;
};

// These two constants exist for their initialisers: registering the classes while the program
// starts means that restored() can already create the probes when the first test runs.
bool const materialRegistered = Serialization::registerClass<ProbeMaterial>(ProbeMaterial::key);
bool const conditionRegistered = Serialization::registerClass<ProbeCondition>(ProbeCondition::key);

// A circuit-like contribution with one auxiliary row whose activity can change.
class ProbeContribution : public LinearSystemContributionTrait {
public:
    // Describes a single auxiliary block of size 1, the smallest extra row that a contribution can
    // bring to the system.
    std::vector<BlockInfo> getBlockInfos() const override {
        return {BlockInfo{"probe", 1, BlockInfo::Auxiliary}};
    }
    // Couples nothing to the system. The tests look at how contributions are listed, not at what
    // they assemble.
    std::vector<std::shared_ptr<BlockSubMatrix>> setSubMatrices(BlockSystemView const&,
                                                                std::vector<int> const&) const override {
        return {};
    }
    std::pair<double, double> recover(fem::BlockVector const&, std::vector<int> const&,
                                      double) const override {
        return {0.0, 0.0};
    }
    // Reads a public member, so a test can switch the contribution off and on between two queries
    // without registering it again.
    bool isActive() const override { return active; }
    bool active = true;
};

// Two cells in x (attributes 1 and 2) of a unit cube made of hexahedra.
struct TimeDomainMagneticModelFixture {
    // The mesh is built by a static function because it is needed while the members are still
    // being constructed.
    TimeDomainMagneticModelFixture() : sim(meshtest::save(twoRegions(), dir, "tdm.mesh")) {}

    static fem::Mesh twoRegions() {
        fem::Mesh mesh = meshtest::box(2, 1, 1);
        for (int e = 0; e < mesh.GetNE(); ++e) {
            fem::Array<int> v;
            mesh.GetElementVertices(e, v);
            // The mean of the vertex x coordinates is the cell centre. The left cell has four
            // vertices at 0 and four at 0.5, giving 0.25 and attribute 1; the right one gives 0.75
            // and attribute 2.
            double cx = 0.0;
            for (int k = 0; k < v.Size(); ++k)
                cx += mesh.GetVertex(v[k])[0] / v.Size();
            mesh.SetAttribute(e, cx < 0.5 ? 1 : 2);
        }
        // SetAttribute changes just the element. This call rebuilds the mesh's own list of
        // attributes, which would otherwise not know about attribute 2.
        mesh.SetAttributes();
        return mesh;
    }

    // The model covers the whole volume, without magnetostatic initialisation and with
    // regularisation. It is returned uninitialised, so a test can still add materials and
    // conditions or change the runner first.
    std::shared_ptr<TimeDomainMagneticModel> model(Formulation formulation, int order = 1) {
        return std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), order, false, true,
                                                         formulation);
    }
    // Initialises straight on the simulation's domain without adding the model to the model
    // manager, so two models of different formulations can share one fixture.
    void initialize(TimeDomainMagneticModel& m) { m.initialize(*sim.simulation->getDomain()); }

    // The order of these two members matters: the directory must exist before the mesh is saved
    // into it, and being declared first it is also destroyed last, after the simulation that was
    // read from it.
    meshtest::ScratchDir dir;
    meshtest::SimulationWithMesh sim;
};

// The timeDomainMagneticModelSaved object without its identifiers, at any depth.
nlohmann::json withoutId(nlohmann::json timeDomainMagneticModelSaved) {
    // The argument is taken by value, so erasing keys leaves the caller's JSON as it was. The
    // structured binding refers to the stored value, so each recursive result is written back in
    // place; strings, numbers and null fall through unchanged.
    if (timeDomainMagneticModelSaved.is_object()) {
        timeDomainMagneticModelSaved.erase("ID");
        for (auto& [key, value] : timeDomainMagneticModelSaved.items())
            value = withoutId(value);
    } else if (timeDomainMagneticModelSaved.is_array()) {
        for (auto& value : timeDomainMagneticModelSaved)
            value = withoutId(value);
    }
    return timeDomainMagneticModelSaved;
}

Properties timeDomainMagneticModelSaved(TimeDomainMagneticModel const& m) {
    Properties properties;
    m.save(properties);
    return properties;
}

// Goes through the class registry as a file load would, not through the constructor directly. An
// object of another type gives a null pointer, which callers check with ASSERT_TRUE; exceptions
// raised while restoring pass through to the caller.
std::shared_ptr<TimeDomainMagneticModel> restored(Properties const& properties) {
    return std::dynamic_pointer_cast<TimeDomainMagneticModel>(
        Serialization::create(std::string(TimeDomainMagneticModel::className), properties));
}

} // namespace

// Every setting is given a value that differs from the default or from its neighbour, such as 77
// iterations against 250 and a marking fraction of 0.6 against 0.3, so a setting that was saved
// but not read back shows up.
TEST(TimeDomainMagneticModel, SaveRestoreSaveIsIdenticalApartFromIdentifiers) {
    for (Formulation formulation : {Formulation::A, Formulation::TOmega}) {
        SCOPED_TRACE(std::string(to_string(formulation)));
        TimeDomainMagneticModel m(Marker(Where::Volume, {1, 2}), 2, true, false, formulation);
        m.addMaterial(std::make_shared<ProbeMaterial>(std::vector<int>{1}, true));
        m.addMaterial(std::make_shared<ProbeMaterial>(std::vector<int>{2}, false));
        // This condition applies to A only, yet it is also added to the T-Ω model. Adding, saving
        // and restoring do not check applicability; that is left to validate.
        m.addCondition(std::make_shared<ProbeCondition>(std::vector<int>{3}, true));
        m.getSolver().setIterationNumber(77);
        m.getRefinement().setMarkingFraction(0.6);
        Properties const first = timeDomainMagneticModelSaved(m);
        EXPECT_EQ(first.getJson()["Name"], "electromagnetic.TimeDomainMagneticModel");
        EXPECT_EQ(first.getJson()["ClassName"], "electromagnetic.TimeDomainMagneticModel");
        EXPECT_EQ(first.getJson()["Formulation"], to_string(formulation));
        auto const copy = restored(first);
        // An ASSERT, since the lines below dereference the pointer and a null one would crash the
        // whole test program.
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->getFormulation(), formulation);
        EXPECT_EQ(copy->getOrder(), 2);
        EXPECT_TRUE(copy->getDoMagnetostaticInitialization());
        EXPECT_FALSE(copy->getAddRegularization());
        EXPECT_EQ(copy->getSolver().getIterationNumber(), 77);
        EXPECT_EQ(copy->getRefinement().getMarkingFraction(), 0.6);
        ASSERT_EQ(copy->getMaterials().size(), 2u);
        ASSERT_EQ(copy->getConditions().size(), 1u);
        // Comparing a save of the copy with the first save covers nested objects as well,
        // including entries that have no getter checked above.
        Properties const second = timeDomainMagneticModelSaved(*copy);
        // The copy is a new object with an identity of its own, which is why the next comparison
        // has to strip identifiers first.
        EXPECT_NE(first.getJson()["ID"], second.getJson()["ID"]);
        EXPECT_EQ(withoutId(first.getJson()), withoutId(second.getJson()));
        // A file written before the marking fraction was saved loads with the default.
        Properties older = first;
        // The entry is erased from a copy of the saved data, so the key check below still sees the
        // complete set.
        older.getJson().erase("MarkingFraction");
        EXPECT_EQ(restored(older)->getRefinement().getMarkingFraction(), 0.3);
        std::set<std::string> keys;
        for (auto it = first.getJson().begin(); it != first.getJson().end(); ++it)
            keys.insert(it.key());
        // The exact set of top-level keys is part of the file format. An added, renamed or dropped
        // entry fails here even when saving and restoring still agree with each other.
        EXPECT_EQ(keys, (std::set<std::string>{"Name", "ClassName", "Order", "Marker",
                                               "DoMagnetostaticInitialization", "AddRegularization",
                                               "Formulation", "Conditions", "Materials", "Solver",
                                               "MarkingFraction", "NonlinearTolerance", "ID"}));
    }
}

TEST(TimeDomainMagneticModel, SaveRestoreSaveWithTheModelsOwnMaterialsAndConditions) {
    for (Formulation formulation : {Formulation::A, Formulation::TOmega}) {
        SCOPED_TRACE(std::string(to_string(formulation)));
        TimeDomainMagneticModel m(Marker(Where::Volume, {1, 2}), 1, false, true, formulation);
        m.addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
            "iron", Marker(Where::Volume, {1}),
            std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(1000.0),
            std::make_shared<ElectricConductivityPropertyMethodConstant>(1e6),
            std::make_shared<MagnetizationPropertyMethodZero>(), true));
        m.addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
            "air", Marker(Where::Volume, {2}), std::make_shared<MagneticPermeabilityMethodNonMagnetic>(),
            std::make_shared<ElectricConductivityPropertyMethodInsulating>(),
            std::make_shared<MagnetizationPropertyMethodZero>(), false));
        // The three conditions differ in what they store: two hold one boundary marker, and the
        // interface condition added last holds two markers, a symmetry and a transform.
        m.addCondition(
            std::make_shared<NormalMagneticFieldBoundaryCondition>("normal", Marker(Where::Boundary, {1})));
        m.addCondition(
            std::make_shared<TangentialMagneticFluxBoundaryCondition>("flux", Marker(Where::Boundary, {2})));
        // A shift by 1 along x, different from the identity, so a transform lost on the way
        // through the file would change the second save.
        ostrel::Types::RigidTransform shift;
        shift.translation = FixedVector(1.0, 0.0, 0.0);
        m.addCondition(std::make_shared<TimeDomainMagnetic::MatchingInterfaceCondition>(
            "sides", Marker(Where::Boundary, {3}), Marker(Where::Boundary, {5}),
            InterfaceSymmetry::ANTI_PERIODIC, shift));
        Properties const first = timeDomainMagneticModelSaved(m);
        auto const copy = restored(first);
        ASSERT_TRUE(copy);
        ASSERT_EQ(copy->getMaterials().size(), 2u);
        ASSERT_EQ(copy->getConditions().size(), 3u);
        // Names are checked at fixed positions because the order in which materials and conditions
        // were added must survive as well.
        EXPECT_EQ(copy->getMaterials()[0]->getName(), "iron");
        EXPECT_EQ(copy->getConditions()[2]->getName(), "sides");
        EXPECT_EQ(withoutId(first.getJson()), withoutId(timeDomainMagneticModelSaved(*copy).getJson()));
    }
}

// Each case starts from a valid save and spoils one entry, so the refusal can be put down to that
// entry alone.
TEST(TimeDomainMagneticModel, RestoreRefusesBadSettings) {
    TimeDomainMagneticModel m(Marker(Where::Volume, true), 1, false, true, Formulation::A);
    struct Case {
        char const* what;
        char const* key;
        nlohmann::json value;
        // A fragment of the message, matched anywhere in the text, so words added around it while
        // the error travels up do not matter.
        char const* expected;
    };
    // A null solver is an entry that exists and holds JSON null, which is a different case from
    // the entry erased further down.
    std::vector<Case> const cases{
        {"unknown formulation", "Formulation", "X", "'X'"},
        {"null solver", "Solver", nullptr, "null \"Solver\""},
        {"order 0", "Order", 0, "order 0 is out of range"},
        {"negative order", "Order", -2, "order -2 is out of range"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Properties properties = timeDomainMagneticModelSaved(m);
        // Replaces the saved value while keeping the key, including with a value of another JSON
        // type.
        properties.getJson()[c.key] = c.value;
        try {
            restored(properties);
            ADD_FAILURE() << "restore accepted " << c.what;
        } catch (std::exception const& error) {
            EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
        }
    }
    // Unlike the marking fraction, this setting has no fallback: a file without it is refused
    // instead of loading with a guess.
    Properties missing = timeDomainMagneticModelSaved(m);
    missing.getJson().erase("AddRegularization");
    EXPECT_THROW(restored(missing), std::exception);
    // Order 0 is refused on direct construction too, and there the exact exception type is
    // checked.
    EXPECT_THROW(TimeDomainMagneticModel(Marker(Where::Volume, true), 0, false, true, Formulation::A),
                 std::invalid_argument);
}

// Panel edits arrive through load on a live model, so the test initialises first and remembers the
// size of the space to show that the edit does not rebuild it.
TEST(TimeDomainMagneticModel, LoadChangesOnlyThePanelSettings) {
    TimeDomainMagneticModelFixture f;
    auto m = f.model(Formulation::A);
    f.initialize(*m);
    int const dofs = m->numberOfDofs();
    // Only two entries are present. Load must accept such a partial set, whereas a restore
    // requires entries such as "AddRegularization".
    Properties edit;
    edit.save("Order", 2);
    edit.save("DoMagnetostaticInitialization", true);
    m->load(edit);
    // The stored order and the built space now disagree: the setting is 2 while the space still
    // has the 20 edge unknowns of order 1. Code that needs the order of the current space must not
    // take it from getOrder at this point.
    EXPECT_EQ(m->getOrder(), 2);
    EXPECT_TRUE(m->getDoMagnetostaticInitialization());
    EXPECT_EQ(m->numberOfDofs(), dofs); // the space keeps its order until the next initialize
    auto const panel = m->getPropertiesPanel();
    EXPECT_EQ(panel.getTitle(), "Time-Domain Magnetic Model");
    nlohmann::json const widgets = panel.getProperties().getJson();
    ASSERT_EQ(widgets.size(), 3u);
    std::string const text = widgets.dump();
    // The texts are searched in the whole dump, so this checks that each label and key is present,
    // not which widget holds it.
    for (char const* expected : {"Time-Domain Magnetic", "Magnetostatic Initialization",
                                 "DoMagnetostaticInitialization", "Element Order", "Order"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected;
    EXPECT_TRUE(m->isPropertiesPanelVisible());
    EXPECT_EQ(m->getModelName(), "Time-Domain Magnetic");
    EXPECT_EQ(m->getName(), "electromagnetic.TimeDomainMagneticModel");
}

// Both models are initialised first, so the errors can come only from asking for the other
// formulation's data and not from spaces that have not been built.
TEST(TimeDomainMagneticModel, AccessorsOfTheOtherFormulationThrow) {
    TimeDomainMagneticModelFixture f;
    auto a = f.model(Formulation::A);
    auto t = f.model(Formulation::TOmega);
    f.initialize(*a);
    f.initialize(*t);
    // Compares the complete text, so a reworded message must be changed here as well. An exception
    // that is not a runtime_error leaves the helper and fails the test.
    auto expectMessage = [](auto const& call, std::string const& text) {
        try {
            call();
            ADD_FAILURE() << "no error for " << text;
        } catch (std::runtime_error const& error) {
            EXPECT_EQ(std::string(error.what()), text);
        }
    };
    // In these messages "Electric" stands for the A formulation and "Magnetic" for T-Ω.
    expectMessage([&] { t->getFeSpace(); },
                  "TimeDomainMagneticModel::getFeSpace: only valid in the Electric formulation.");
    expectMessage(
        [&] { t->getMagneticVectorPotential(); },
        "TimeDomainMagneticModel::getMagneticVectorPotential: only valid in the Electric formulation.");
    expectMessage(
        [&] { t->getMagneticVectorPotentialOld(); },
        "TimeDomainMagneticModel::getMagneticVectorPotentialOld: only valid in the Electric formulation.");
    expectMessage([&] { a->getOmegaFeSpace(); },
                  "TimeDomainMagneticModel::getOmegaFeSpace: only valid in the Magnetic (T-Ω) formulation.");
    expectMessage([&] { a->getMagneticScalarPotential(); },
                  "TimeDomainMagneticModel::getMagneticScalarPotential: only valid in the Magnetic (T-Ω) "
                  "formulation.");
}

TEST(TimeDomainMagneticModel, InitializeBuildsTheSpacesOfEachFormulation) {
    TimeDomainMagneticModelFixture f;
    // 2 hexahedra: 20 edges, 11 faces; order 2 Nédélec: 2 per edge, 4 per face, 6 per cell -> 96.
    // H1 order 1: 12 vertices; order 2: 12 + 20 edges + 11 faces + 2 cells = 45.
    struct Case {
        Formulation formulation;
        int order;
        int dofs;
    };
    // The 2×1×1 cells have 8 + 6 + 6 = 20 edges, 3 + 4 + 4 = 11 faces and 3·2·2 = 12 vertices. For
    // A at order 2 that gives 20·2 + 11·4 + 2·6 = 96.
    for (Case c : {Case{Formulation::A, 1, 20}, Case{Formulation::A, 2, 96}, Case{Formulation::TOmega, 1, 12},
                   Case{Formulation::TOmega, 2, 45}}) {
        SCOPED_TRACE(testing::Message() << to_string(c.formulation) << " p=" << c.order);
        auto m = f.model(c.formulation, c.order);
        // Before initialisation there is no space yet, and the count is 0 instead of an error.
        EXPECT_EQ(m->numberOfDofs(), 0);
        f.initialize(*m);
        EXPECT_EQ(m->numberOfDofs(), c.dofs);
        EXPECT_EQ(m->getWeakFormManager().numberOfFields(), 1);
        bool const a = c.formulation == Formulation::A;
        // The find functions answer with a null pointer where the matching get functions throw, so
        // they suit code that handles both formulations.
        EXPECT_EQ(m->findMagneticVectorPotential() != nullptr, a);
        EXPECT_EQ(m->findMagneticVectorPotentialOld() != nullptr, a);
        EXPECT_EQ(m->findMagneticScalarPotential() != nullptr, !a);
        // The models here have no materials, hence nothing that conducts. T-Ω therefore has Ω as
        // its single field, with neither T nor a previous Ω.
        EXPECT_FALSE(m->getEddyCurrentsActive());
        // Null in the A formulation as well: this accessor does not throw for the wrong
        // formulation, so callers have to check the pointer.
        EXPECT_EQ(m->getCurrentVectorPotential(), nullptr);
        EXPECT_EQ(m->getMagneticScalarPotentialOld(), nullptr);
        EXPECT_NE(m->getMesh(), nullptr);
    }
    // The eddy-current suppression flag exists and is zero everywhere.
    auto flag = MeshFieldManager::get<ostrel::Electromagnetics::Common::VarEddyCurrentSuppression>(
        f.sim.simulation->getMesh()->getParMesh());
    ASSERT_TRUE(flag.gridFunction);
    // One value for each of the two elements.
    EXPECT_EQ(flag.gridFunction->Size(), 2);
    EXPECT_EQ(flag.gridFunction->Normlinf(), 0.0);
}

TEST(TimeDomainMagneticModel, TOmegaEddyCurrentsDependOnRunnerAndConductivity) {
    TimeDomainMagneticModelFixture f;
    // A steady runner never makes T, even with a conducting material.
    f.sim.simulation->setRunner(std::make_shared<SteadyRunner>(1));
    // The same object is initialised again at the end of the test under the unsteady runner, so
    // its name describes just the first half.
    auto steady = f.model(Formulation::TOmega);
    steady->addMaterial(std::make_shared<ProbeMaterial>(std::vector<int>{1, 2}, true));
    f.initialize(*steady);
    EXPECT_FALSE(steady->getEddyCurrentsActive());
    EXPECT_EQ(steady->getCurrentVectorPotential(), nullptr);
    EXPECT_EQ(steady->getCurrentVectorPotentialOld(), nullptr);
    EXPECT_EQ(steady->getMagneticScalarPotentialOld(), nullptr);
    // An unsteady runner without conducting material: no eddy currents either.
    f.sim.simulation->setRunner(std::make_shared<UnsteadyRunner>(1.0, 0.1, 1));
    // Here the runner allows eddy currents but no material conducts. Together with the case
    // before, this shows that neither requirement is enough alone.
    auto insulating = f.model(Formulation::TOmega);
    insulating->addMaterial(std::make_shared<ProbeMaterial>(std::vector<int>{1, 2}, false));
    f.initialize(*insulating);
    EXPECT_FALSE(insulating->getEddyCurrentsActive());
    // Conducting and unsteady: T, its previous value and the previous Ω exist, T on the lowest-order edge
    // space whatever the model's order, and the manager holds the two fields Ω and T.
    f.initialize(*steady);
    // The decision is taken afresh at each initialize from the current runner and materials, so
    // the model that had no T a moment ago has one now.
    EXPECT_TRUE(steady->getEddyCurrentsActive());
    ASSERT_NE(steady->getCurrentVectorPotential(), nullptr);
    EXPECT_NE(steady->getCurrentVectorPotentialOld(), nullptr);
    EXPECT_NE(steady->getMagneticScalarPotentialOld(), nullptr);
    // Nédélec orders count from 1, one unknown per edge, so 1 is the lowest order there is.
    EXPECT_EQ(steady->getCurrentVectorPotentialFeSpace()->GetMaxElementOrder(), 1);
    EXPECT_EQ(steady->getWeakFormManager().numberOfFields(), 2);
}

// A fixture of its own is needed because the shared one builds a three-dimensional mesh. As there,
// the directory is declared before the simulation that reads from it.
TEST(TimeDomainMagneticModel, InitializeRefusesATwoDimensionalMesh) {
    meshtest::ScratchDir dir;
    fem::Mesh square = fem::Mesh::MakeCartesian2D(2, 2, fem::Element::QUADRILATERAL);
    meshtest::SimulationWithMesh sim(meshtest::save(square, dir, "square.mesh"));
    TimeDomainMagneticModel m(Marker(Where::Volume, true), 1, false, true, Formulation::A);
    try {
        m.initialize(*sim.simulation->getDomain());
        ADD_FAILURE() << "a 2-D mesh was accepted";
    } catch (std::runtime_error const& error) {
        EXPECT_NE(std::string(error.what()).find("Time-Domain Magnetic needs a three-dimensional mesh"),
                  std::string::npos);
    }
}

TEST(TimeDomainMagneticModel, UpdateTimeStepCopiesAndResetZeroes) {
    TimeDomainMagneticModelFixture f;
    auto m = f.model(Formulation::A);
    f.initialize(*m);
    // References to the model's own functions, not copies, so the checks below see what
    // updateTimeStep and reset do to them.
    auto& a = m->getMagneticVectorPotential().getGridFunction();
    auto& old = m->getMagneticVectorPotentialOld().getGridFunction();
    // Each unknown gets its own non-zero value, 1, 2, 3 and so on, so a copy that skips or swaps
    // entries is noticed.
    for (int i = 0; i < a.Size(); ++i)
        a(i) = 1.0 + i;
    m->updateTimeStep(0.0, 0.1);
    for (int i = 0; i < a.Size(); ++i)
        EXPECT_EQ(old(i), 1.0 + i);
    m->reset();
    EXPECT_EQ(a.Normlinf(), 0.0);
    EXPECT_EQ(old.Normlinf(), 0.0);
    // Reset must clear the current potential and not just the previous one: if a kept its 3, the
    // update that follows would copy 3 into old and the last check would fail.
    a = 3.0;
    m->reset();
    m->updateTimeStep(0.1, 0.1);
    EXPECT_EQ(old.Normlinf(), 0.0);

    auto t = f.model(Formulation::TOmega);
    f.initialize(*t);
    // Without eddy currents there is no previous Ω, so updateTimeStep has to step over the missing
    // functions.
    t->getMagneticScalarPotential().getGridFunction() = 2.0;
    t->updateTimeStep(0.0, 0.1); // no eddy currents: nothing to copy, nothing fails
    t->reset();
    EXPECT_EQ(t->getMagneticScalarPotential().getGridFunction().Normlinf(), 0.0);
}

TEST(TimeDomainMagneticModel, RegisterFormsPassesTheMagnetostaticFlag) {
    TimeDomainMagneticModelFixture f;
    auto material = std::make_shared<ProbeMaterial>(std::vector<int>{1, 2}, false);
    auto condition = std::make_shared<ProbeCondition>(std::vector<int>{1}, false);
    ModelManager const& manager = *f.sim.simulation->getModelManager();
    // The third argument asks for magnetostatic initialisation. Without it the flag checked below
    // would have no reason to become true.
    auto a =
        std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, true, true, Formulation::A);
    a->addMaterial(material);
    a->addCondition(condition);
    f.initialize(*a);
    // For a model that asks for magnetostatic initialisation, false as second argument registers
    // the magnetostatic forms and true registers the ordinary ones. Material and model must agree
    // on which set is in use.
    a->registerForms(manager, false);
    EXPECT_TRUE(a->getMagnetostaticFormsActive());
    // Forms are cleared before they are registered again, so the second set does not come on top
    // of the first.
    a->clearForms();
    a->registerForms(manager, true);
    EXPECT_FALSE(a->getMagnetostaticFormsActive());
    EXPECT_EQ(material->registeredWith, (std::vector<bool>{true, false}));
    // One registration from each of the two registerForms calls, in either mode.
    EXPECT_EQ(condition->registrations, 2);

    // T-Ω: materials only, always without the magnetostatic flag.
    auto t = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, true, true,
                                                       Formulation::TOmega);
    // The material is shared by both models, so its log is emptied. The condition's count is left
    // at 2 on purpose, so that an unchanged 2 at the end proves that T-Ω registered nothing with
    // it.
    material->registeredWith.clear();
    t->addMaterial(material);
    t->addCondition(condition);
    f.initialize(*t);
    t->registerForms(manager, false);
    // The same request, initialisation wanted and false passed, gave true in the A formulation
    // above.
    EXPECT_EQ(material->registeredWith, (std::vector<bool>{false}));
    EXPECT_EQ(condition->registrations, 2);
}

// A current that is not known yet and an index that does not exist are different answers: before
// the search any index gives 0, afterwards a bad one is an error.
TEST(TimeDomainMagneticModel, LoopCurrentIsZeroBeforeTheLoopsAreSearchedAndRangeCheckedAfter) {
    TimeDomainMagneticModelFixture f;
    auto m = f.model(Formulation::TOmega);
    for (int index : {0, 1, -1})
        EXPECT_EQ(m->getLoopCurrent(index), 0.0);
    // After a search that found one loop: its current, and the range error for any other index.
    m->setLoopDofs({LoopDof{nullptr, 2.5}});
    // The first member of the loop entry can stay null here because the query needs nothing but
    // the stored current.
    EXPECT_EQ(m->getLoopCurrent(0), 2.5);
    // With one loop, index 1 is just past the end and -1 lies below the range, so both bounds are
    // checked.
    for (int index : {1, -1}) {
        try {
            m->getLoopCurrent(index);
            ADD_FAILURE() << "index " << index << " was accepted";
        } catch (std::runtime_error const& error) {
            EXPECT_EQ(
                std::string(error.what()),
                "TimeDomainMagneticModel::getLoopCurrent: loop index " + std::to_string(index) +
                    " out of range - 1 conductor loop(s) detected (loops are found at the first eddy T-Ω "
                    "solve; simply connected conductors have none).");
        }
    }
    // An empty result still counts as a finished search. Index 0, which gave 0.0 at the start of
    // the test, is now out of range.
    m->setLoopDofs({});
    EXPECT_THROW(m->getLoopCurrent(0), std::runtime_error);
}

TEST(TimeDomainMagneticModel, ContributionsAreHeldWeaklyOnceAndAskedForActivityAtEachSolve) {
    // The model is never initialised: registering and listing contributions needs neither a mesh
    // nor spaces.
    auto m = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                       Formulation::A);
    auto first = std::make_shared<ProbeContribution>();
    auto second = std::make_shared<ProbeContribution>();
    m->registerLinearSystemContribution(first);
    m->registerLinearSystemContribution(first); // repeated: ignored
    m->registerLinearSystemContribution(second);
    auto contributions = m->getActiveContributions();
    ASSERT_EQ(contributions.size(), 3u);
    // The model is a contribution itself and comes first, followed by the registered ones in order
    // of registration. That is why the counts in this test are one higher than the number of live,
    // active probes.
    EXPECT_EQ(contributions[0].get(), static_cast<LinearSystemContributionTrait const*>(m.get()));
    EXPECT_EQ(contributions[1], first);
    EXPECT_EQ(contributions[2], second);
    // Drops the shared pointers held by the list. Otherwise this list would keep the second
    // contribution alive and the reset below would not destroy it.
    contributions.clear();

    first->active = false; // inactive now: left out, but back once active again
    // The result is a temporary that ends with the statement, so it does not prolong the life of
    // either probe.
    EXPECT_EQ(m->getActiveContributions().size(), 2u);
    first->active = true;
    EXPECT_EQ(m->getActiveContributions().size(), 3u);

    // The test held the last owning pointer. Since the model keeps a weak one, the object is
    // destroyed here and its entry can no longer be turned into a live pointer.
    second.reset(); // gone: skipped, no dangling reference
    auto const remaining = m->getActiveContributions();
    ASSERT_EQ(remaining.size(), 2u);
    EXPECT_EQ(remaining[1], first);
    // A null contribution is refused when it is registered, not skipped later like one that has
    // expired.
    EXPECT_THROW(m->registerLinearSystemContribution(nullptr), std::invalid_argument);
}

TEST(TimeDomainMagneticModel, RegisterSourceAddsALoadInAAndKeepsTheSourceInTOmega) {
    TimeDomainMagneticModelFixture f;
    auto density = std::shared_ptr<fem::VectorCoefficient const>(
        std::make_shared<fem::VectorConstantCoefficient>(fem::Vector({0.0, 0.0, 1.0})));
    auto other = std::shared_ptr<fem::VectorCoefficient const>(
        std::make_shared<fem::VectorConstantCoefficient>(fem::Vector({0.0, 1.0, 0.0})));
    auto t = f.model(Formulation::TOmega);
    f.initialize(*t);
    t->registerSource("c1", Marker(Where::Volume, {1}), density);
    // In T-Ω a source is only remembered, together with its name and coefficient; the load it
    // causes in the A formulation is tested in the second half.
    ASSERT_EQ(t->getRegisteredSources().size(), 1u);
    EXPECT_EQ(t->getRegisteredSources()[0].name, "c1");
    EXPECT_EQ(t->getRegisteredSources()[0].coefficient, density);
    // A second form registration of the coil brings the same source again: kept once.
    t->registerSource("c1", Marker(Where::Volume, {1}), density);
    EXPECT_EQ(t->getRegisteredSources().size(), 1u);
    // The same density under another name is a second source, so the name decides what counts as a
    // repeat and not the coefficient.
    t->registerSource("c2", Marker(Where::Volume, {2}), density);
    EXPECT_EQ(t->getRegisteredSources().size(), 2u);
    // A coil model initialised again (after a reset) hands over a new current density under the same name:
    // it replaces the earlier one, so the coil's current is not counted twice.
    t->registerSource("c1", Marker(Where::Volume, {1}), other);
    // The replacement happens in place: c1 stays at index 0 with the new coefficient, c2 stays
    // behind it, and the total remains 2.
    ASSERT_EQ(t->getRegisteredSources().size(), 2u);
    EXPECT_EQ(t->getRegisteredSources()[0].coefficient, other);

    auto a = f.model(Formulation::A);
    f.initialize(*a);
    // A callable instead of a stored list, so each use asks the manager again and sees the current
    // forms. The trailing return type makes it hand back a reference, not a copy of the list.
    auto const& loads = [&]() -> auto const& {
        return a->getWeakFormManager().getField(0).getLinearForms();
    };
    // The model has to be initialised before this, because the load is attached to field 0 of its
    // weak form manager.
    a->registerSource("c1", Marker(Where::Volume, {1}), density);
    a->registerSource("c1", Marker(Where::Volume, {1}), density);
    ASSERT_EQ(a->getRegisteredSources().size(), 1u);
    EXPECT_EQ(loads().size(), 1u);
    // A new density under a known name must replace both the remembered source and its load. Were
    // the old load kept, the count would be 2 and the current of both densities would act.
    a->registerSource("c1", Marker(Where::Volume, {1}), other);
    ASSERT_EQ(a->getRegisteredSources().size(), 1u);
    EXPECT_EQ(a->getRegisteredSources()[0].coefficient, other);
    EXPECT_EQ(loads().size(), 1u);
    a->registerSource("c2", Marker(Where::Volume, {2}), density);
    EXPECT_EQ(loads().size(), 2u);
    // A null density is refused at once, before it could reach the assembly of a load.
    EXPECT_THROW(a->registerSource("c3", Marker(Where::Volume, {1}), nullptr), std::invalid_argument);
    // Cleared with the forms: the coils register their sources again with theirs.
    a->clearForms();
    EXPECT_TRUE(a->getRegisteredSources().empty());
}

TEST(TimeDomainMagneticModel, ValidateReportsDomainsAndConditions) {
    TimeDomainMagneticModelFixture f;
    ValidationContext const context{nullptr, *f.sim.simulation->getModelManager()};
    // Collects the messages in the order reported, and checks on the way that each issue is an
    // error. The comparisons below therefore depend on the order as well as on the text.
    auto messages = [&](TimeDomainMagneticModel const& m) {
        std::vector<std::string> texts;
        for (auto const& issue : m.validate(context).issues) {
            EXPECT_EQ(issue.severity, Validation::error);
            texts.push_back(issue.message);
        }
        return texts;
    };
    // Validated without having been initialised. The domain has attributes 1 and 2, so the
    // materials together must cover both.
    TimeDomainMagneticModel m(Marker(Where::Volume, {1, 2}), 1, false, true, Formulation::TOmega);
    auto const none = messages(m);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_NE(none[0].find("has no materials"), std::string::npos);

    // Covers attribute 1 while the domain also has 2, so the two sets differ.
    m.addMaterial(std::make_shared<ProbeMaterial>(std::vector<int>{1}, false));
    EXPECT_EQ(messages(m),
              (std::vector<std::string>{
                  "ModelManager: Model 'Time-Domain Magnetic' has inconsistent domain and material "
                  "definitions."}));
    // Now the union of the materials, {1} and {2}, equals the domain {1, 2} and the issue
    // disappears.
    m.addMaterial(std::make_shared<ProbeMaterial>(std::vector<int>{2}, false));
    EXPECT_TRUE(messages(m).empty());

    // A condition of the A formulation in a T-Ω model, and a volume marker where a boundary one is needed.
    auto wrongMarker = std::make_shared<ProbeCondition>(std::vector<int>{1}, false);
    // Replaced after construction because the probe's constructor makes a boundary marker from any
    // list of attributes.
    wrongMarker->marker = Marker(Where::Volume, {1});
    m.addCondition(std::make_shared<ProbeCondition>(std::vector<int>{1}, true));
    m.addCondition(wrongMarker);
    // Each condition breaks one rule only: the first has a valid boundary marker, the second
    // accepts both formulations. So there is one message for each, in the order the conditions
    // were added.
    EXPECT_EQ(messages(m),
              (std::vector<std::string>{
                  "Condition 'probe condition' is not applicable to the TOmega formulation of model "
                  "'Time-Domain Magnetic'.",
                  "The marker is not supported by the condition probe condition"}));
}

TEST(TimeDomainMagneticModel, MarkerWithEddyCurrentsJoinsTheConductingMaterials) {
    TimeDomainMagneticModel m(Marker(Where::Volume, {1, 2, 3}), 1, false, true, Formulation::A);
    // With no conducting material the result is an empty marker, not an error and not the whole
    // domain.
    EXPECT_EQ(m.getMarkerWithEddyCurrents().getAssociatedAttributes().Size(), 0);
    m.addMaterial(std::make_shared<ProbeMaterial>(std::vector<int>{1}, true));
    m.addMaterial(std::make_shared<ProbeMaterial>(std::vector<int>{2}, false));
    m.addMaterial(std::make_shared<ProbeMaterial>(std::vector<int>{3}, true));
    // Kept in a local variable because the next line takes a reference to attributes stored inside
    // the marker.
    Marker const marker = m.getMarkerWithEddyCurrents();
    fem::Array<int> const& eddy = marker.getAssociatedAttributes();
    std::vector<int> attributes(eddy.begin(), eddy.end());
    // Sorted first, so the test does not depend on the order in which the markers were joined.
    std::sort(attributes.begin(), attributes.end());
    EXPECT_EQ(attributes, (std::vector<int>{1, 3}));
}

TEST(TimeDomainMagneticModel, RefinementMarkingFraction) {
    TimeDomainMagneticModel m(Marker(Where::Volume, true), 1, false, true, Formulation::A);
    EXPECT_EQ(m.getRefinement().getMarkingFraction(), 0.3);
    // The refinement refers back to this very model and not to a copy, so it sees the model's
    // current fields.
    EXPECT_EQ(&m.getRefinement().getModel(), &m);
    m.getRefinement().setMarkingFraction(0.5);
    EXPECT_EQ(m.getRefinement().getMarkingFraction(), 0.5);
    // The accepted range is (0, 1]. NaN needs its own case because every ordered comparison with
    // it is false, so a test for "at most 0 or above 1" would let it through.
    for (double bad : {0.0, -0.1, 1.5, std::nan("")})
        EXPECT_THROW(m.getRefinement().setMarkingFraction(bad), std::runtime_error) << bad;
    fem::Array<fem::Refinement> marks;
    m.meshRefinement(marks); // no estimator yet: nothing is marked
    EXPECT_EQ(marks.Size(), 0);
}

TEST(TimeDomainMagneticSolver, SettingsRoundTrip) {
    TimeDomainMagneticSolver solver;
    // These checks fix the defaults of a new solver; the setters below then move each of them to
    // another value, so that the round trip cannot succeed merely because defaults match.
    EXPECT_EQ(solver.getIterationNumber(), 250);
    EXPECT_EQ(solver.getRelativeTolerance(), 1e-6);
    EXPECT_EQ(solver.getAbsoluteTolerance(), 0.0);
    EXPECT_EQ(solver.getUnderrelaxationFactor(), 1.0);
    EXPECT_EQ(solver.getPreconditionerCaching(), PreconditionerCaching::Geometry);
    EXPECT_FALSE(solver.isFrozen());
    EXPECT_FALSE(solver.useHighOrderAcceleration());
    solver.setIterationNumber(12);
    solver.setRelativeTolerance(1e-9);
    solver.setAbsoluteTolerance(1e-12);
    solver.setUnderrelaxationFactor(0.5);
    solver.setFrozen(true);
    solver.setVerbose(true);
    solver.setPreconditionerCaching(PreconditionerCaching::Off);
    solver.setUseHighOrderAcceleration(true);
    Properties properties;
    solver.save(properties);
    EXPECT_EQ(properties.getJson()["ClassName"], "electromagnetic.TimeDomainMagneticSolver");
    // The caching mode is stored under its name, not as a number, so the order of the enumerators
    // can change without altering the meaning of saved files.
    EXPECT_EQ(properties.getJson()["PreconditionerCaching"], "Off");
    auto copy = std::dynamic_pointer_cast<TimeDomainMagneticSolver>(
        Serialization::create("electromagnetic.TimeDomainMagneticSolver", properties));
    ASSERT_TRUE(copy);
    Properties again;
    copy->save(again);
    // Compared as a whole without stripping identifiers, so the saved solver must not contain
    // anything that differs from one object to the next.
    EXPECT_EQ(again.getJson(), properties.getJson());
    // Verbosity was switched on in the original but is not part of the saved settings, so the copy
    // is quiet again.
    EXPECT_FALSE(copy->isVerbose());
    // The iteration counts belong to past solves and start empty in a restored solver.
    EXPECT_TRUE(copy->getCgIterationCounts().empty());
}

TEST(TimeDomainMagneticModel, MeshChangeCarriesThePotentialsOver) {
    TimeDomainMagneticModelFixture f;
    fem::Mesh& mesh = f.sim.mesh();
    MeshChangeContext const context(f.sim.simulation->getMesh());
    // A constant field lies in the lowest-order Nédélec space and a linear one in H1: both survive a
    // uniform refinement exactly.
    fem::VectorConstantCoefficient field(fem::Vector({1.0, -2.0, 0.5}));
    // A linear function with a different slope in each direction, so values carried to the wrong
    // vertex would show in the error.
    fem::FunctionCoefficient linear([](fem::Vector const& x) { return x(0) + 2.0 * x(1) - 3.0 * x(2); });
    auto a = f.model(Formulation::A);
    auto t = f.model(Formulation::TOmega);
    f.initialize(*a);
    f.initialize(*t);
    a->getMagneticVectorPotential().getGridFunction().ProjectCoefficient(field);
    a->getMagneticVectorPotentialOld().getGridFunction().ProjectCoefficient(field);
    t->getMagneticScalarPotential().getGridFunction().ProjectCoefficient(linear);

    // The mesh is refined first and the models are told afterwards. They have to carry their
    // values from the old spaces to a mesh that has already changed.
    mesh.UniformRefinement();
    a->meshChange(MeshChangeEvent::Refine, context);
    t->meshChange(MeshChangeEvent::Refine, context);
    // At order 1 the unknowns of A are the edges and those of Ω the vertices. The 2×1×1 cells
    // become 4×2×2, so the edges go from 20 to 36 + 30 + 30 = 96 and the vertices from 12 to 5·3·3
    // = 45.
    EXPECT_EQ(a->numberOfDofs(), mesh.GetNEdges());
    EXPECT_EQ(t->numberOfDofs(), mesh.GetNV());
    EXPECT_LT(a->getMagneticVectorPotential().getGridFunction().ComputeL2Error(field), 1e-12);
    EXPECT_LT(a->getMagneticVectorPotentialOld().getGridFunction().ComputeL2Error(field), 1e-12);
    EXPECT_LT(t->getMagneticScalarPotential().getGridFunction().ComputeL2Error(linear), 1e-12);
    // The load vector has to follow the new space too; one left at the old length of 20 would not
    // fit the 96 unknowns of the potential.
    EXPECT_EQ(a->getWeakFormManager().getField(0).getLinearForm().Size(),
              a->getMagneticVectorPotential().getGridFunction().Size());

    // A new mesh: the potentials restart from zero.
    a->meshChange(MeshChangeEvent::Replace, context);
    t->meshChange(MeshChangeEvent::Replace, context);
    // The mesh itself was not touched between the two events, so it is the kind of event that
    // decides whether values are carried over or dropped.
    EXPECT_EQ(a->getMagneticVectorPotential().getGridFunction().Normlinf(), 0.0);
    EXPECT_EQ(a->getMagneticVectorPotentialOld().getGridFunction().Normlinf(), 0.0);
    EXPECT_EQ(t->getMagneticScalarPotential().getGridFunction().Normlinf(), 0.0);

    // A partial remesh is refused in T-Ω, the model staying as it was.
    t->getMagneticScalarPotential().getGridFunction() = 1.0;
    try {
        t->meshChange(MeshChangeEvent::PartialReplace, context);
        ADD_FAILURE() << "a partial remesh of a T-Omega model was accepted";
    } catch (std::runtime_error const& error) {
        EXPECT_EQ(std::string(error.what()),
                  "TimeDomainMagneticModel: PARTIAL_REPLACE mesh change not yet supported "
                  "in Magnetic (T-Ω) formulation.");
    }
    // The potential was set to 1 just before the call, so a norm of 1 shows that the refusal comes
    // before anything is reset or resized.
    EXPECT_EQ(t->getMagneticScalarPotential().getGridFunction().Normlinf(), 1.0);
    // The refusal is also asked before a mesh changes; the A formulation follows every change.
    EXPECT_THROW(t->checkMeshChange(MeshChangeEvent::PartialReplace), std::runtime_error);
    // Only the partial remesh is refused in T-Ω; the other three events pass the check.
    for (auto event : {MeshChangeEvent::Refine, MeshChangeEvent::Replace, MeshChangeEvent::Rebalance})
        EXPECT_NO_THROW(t->checkMeshChange(event));
    for (auto event : {MeshChangeEvent::Refine, MeshChangeEvent::Replace, MeshChangeEvent::PartialReplace,
                       MeshChangeEvent::Rebalance})
        EXPECT_NO_THROW(a->checkMeshChange(event));
}

TEST(TimeDomainMagneticModel, SourceFormsAreNamedAfterTheirCoils) {
    TimeDomainMagneticModelFixture f;
    auto density = std::shared_ptr<fem::VectorCoefficient const>(
        std::make_shared<fem::VectorConstantCoefficient>(fem::Vector({0.0, 0.0, 1.0})));
    auto a = f.model(Formulation::A);
    f.initialize(*a);
    a->registerSource("c1", Marker(Where::Volume, {1}), density);
    a->registerSource("c2", Marker(Where::Volume, {2}), density);
    auto const& forms = a->getWeakFormManager().getField(0).getLinearForms();
    ASSERT_EQ(forms.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        // Copied into a string because the search and the failure messages below need one.
        std::string const name(forms[k]->getName());
        // The marker's text, then the source's name (the vector forms add their "(Vector)" tag).
        std::string const own = "::TimeDomainMagneticModel::CurrentSourceTerm::c" + std::to_string(k + 1);
        // The position is used twice: it must exist, and it must be above 0, which means that some
        // marker text stands in front of the source's part of the name.
        auto const at = name.find(own);
        ASSERT_NE(at, std::string::npos) << name;
        EXPECT_GT(at, 0u) << name;
    }
    a->clearForms();
    EXPECT_TRUE(a->getWeakFormManager().getField(0).getLinearForms().empty());
}

TEST(TimeDomainMagneticModel, ConditionAttributesOfOneType) {
    // A subclass that adds nothing but its type, inheriting the constructors, so that selection by
    // type can be tested on objects that are otherwise alike.
    struct Other : ProbeCondition {
        using ProbeCondition::ProbeCondition;
    };
    TimeDomainMagneticModel m(Marker(Where::Volume, true), 1, false, true, Formulation::A);
    // The attributes are deliberately unsorted and overlap: {9}, {5, 3} and {3, 4, 1} must give 1,
    // 3, 4, 5, 9, with the shared 3 appearing once.
    m.addCondition(std::make_shared<Other>(std::vector<int>{9}, false));
    m.addCondition(std::make_shared<ProbeCondition>(std::vector<int>{5, 3}, false));
    m.addCondition(std::make_shared<ProbeCondition>(std::vector<int>{3, 4, 1}, false));
    auto asVector = [](fem::Array<int> const& a) { return std::vector<int>(a.begin(), a.end()); };
    // Other derives from ProbeCondition: all three conditions are of that type.
    EXPECT_EQ(asVector(get_condition_attributes<ProbeCondition>(m, fem::Array<int>())),
              (std::vector<int>{1, 3, 4, 5, 9}));
    // Attribute 3 comes from two conditions and 9 from the derived one. Excluding them removes
    // them from the result whatever condition they came from and leaves 1, 4, 5.
    fem::Array<int> exclude({3, 9});
    EXPECT_EQ(asVector(get_condition_attributes<ProbeCondition>(m, exclude)), (std::vector<int>{1, 4, 5}));
    // The type match does not work upwards: the two plain probes are not of type Other, so just
    // the attribute 9 remains.
    EXPECT_EQ(asVector(get_condition_attributes<Other>(m, fem::Array<int>())), (std::vector<int>{9}));
}
