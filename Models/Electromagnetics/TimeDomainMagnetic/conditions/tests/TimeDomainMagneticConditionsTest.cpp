// The transient magnetic model's conditions on their own: marker validation, persistence, the refusals
// of the matching interface, the degree-of-freedom ties across a half turn (the lifted field equals
// itself, or its negative, at matched points), the essential values of both formulations and the
// boundary load of the tangential field.
#include "Core/Common/tests/ExceptionMessage.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/tests/MatchingInterfaceMeshes.hpp"

#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MatchingInterfaceCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/NormalMagneticFieldBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFieldBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFluxBoundaryCondition.hpp"

#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Mesh/MeshTopology.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/fem/lininteg_vecfe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace time_domain_magnetic_conditions_test {

using namespace ostrel::Electromagnetics::TimeDomainMagnetic;
// The name alone would also find the mesh layer's matching interface.
namespace tdm = ostrel::Electromagnetics::TimeDomainMagnetic;
using ostrel::Electromagnetics::Common::Formulation;

namespace {

// Attributes count from 1, while the array behind Marker::getMarker() is indexed from 0: the flux
// condition looks up attribute a at entry a − 1. boundary({3, 5}) therefore selects the faces
// whose GetBdrAttribute is 3 or 5.
Marker boundary(std::initializer_list<int> attributes) {
    return Marker(Where::Boundary, attributes);
}

/// The keys of a saved object, sorted (the JSON object keeps no order of its own).
std::vector<std::string> keysOf(Properties const& properties) {
    // The keys are copied out before sorting, so the Properties object passed in stays as it was
    // saved. The result is meant to be compared with a list that went through sorted().
    std::vector<std::string> keys;
    for (auto const& item : properties.getJson().items())
        keys.push_back(item.key());
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Takes its argument by value and returns that copy, so the expected key lists below can stay
// written in the order in which a condition saves them.
std::vector<std::string> sorted(std::vector<std::string> keys) {
    std::sort(keys.begin(), keys.end());
    return keys;
}

using ostrel::testsupport::messageOf;

// Built without a simulation or a mesh: the tests hand it to setConstraint and registerWeakForms,
// where the formulation picks the branch. The flux condition, for one, reads getFormulation() and
// returns nullopt for T-Ω before it looks at the variable.
std::shared_ptr<TimeDomainMagneticModel> model(Formulation formulation) {
    return std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, false,
                                                     formulation);
}

/// A simulation holding the mesh, so that markers resolve against it.
struct Loaded {
    // The mesh goes through a file: it is saved into the scratch directory and the simulation is
    // built from that file. Spaces and loops must use mesh(), not the object passed in, because
    // the markers resolve against the loaded mesh.
    explicit Loaded(fem::Mesh const& mesh) : sim(meshtest::save(mesh, dir, "case.mesh")) {}
    fem::Mesh& mesh() { return sim.mesh(); }
    // Must stay declared before sim. Members are initialized in declaration order and sim's
    // initializer already writes into dir; on destruction the simulation goes first and the
    // directory after it.
    meshtest::ScratchDir dir;
    meshtest::SimulationWithMesh sim;
};

/// The value (scalar space) or the vector (H(curl) space) of the function at a physical point, from
/// the first cell that holds the point.
fem::Vector valueAt(fem::GridFunction const& u, double const* point) {
    fem::Mesh& mesh = *u.FESpace()->GetMesh();
    // The vector is built on the caller's coordinates through a constructor that takes a non-const
    // pointer, hence the cast. The point is only an input to the inverse mapping below.
    fem::Vector x(const_cast<double*>(point), 3);
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::IntegrationPoint ip;
        // A nonzero result means the point is not in this cell. A point on a shared face belongs
        // to several cells and the lowest index wins. For an H(curl) field only the tangential
        // part agrees between such cells, so callers must not compare the component normal to a
        // face.
        if (mesh.GetElementTransformation(e)->TransformBack(x, ip) != 0) continue;
        fem::Vector value;
        if (u.FESpace()->GetFE(e)->GetRangeType() == fem::FiniteElement::VECTOR) {
            u.GetVectorValue(e, ip, value);
        } else {
            // A scalar value is wrapped in a vector of length 1, so that callers read u(0) for H1
            // fields and u(0) to u(2) for H(curl) fields from the same return type.
            value.SetSize(1);
            value(0) = u.GetValue(e, ip);
        }
        return value;
    }
    // Records a failure without leaving the calling test. The vector returned next has three
    // entries so that the callers' indices 0 to 2 stay in range; its contents carry no meaning.
    ADD_FAILURE() << "no cell holds (" << point[0] << ", " << point[1] << ", " << point[2] << ")";
    return fem::Vector(3);
}

} // namespace

// ---- validation -----------------------------------------------------------------------------------------

TEST(TimeDomainMagneticConditions, MarkerValidationOfEveryConditionAndBothSidesOfTheInterface) {
    // With n = 1 and nz = 1 the half annulus is a 4 × 2 × 1 grid minus the two hole cells, so 6
    // cells. All have volume attribute 1, and the boundary attributes are 1, 2 and 3. Boundary 7
    // and volume 9 below therefore match nothing.
    Loaded c(tdmtest::squareAnnulus(false, 1, 1, [](double, double, double) { return 1; }));
    MeshTopology const topology(c.mesh());
    ModelManager& manager = *c.sim.simulation->getModelManager();
    ValidationContext const context{&topology, manager};
    Marker const volume(Where::Volume, true);
    Marker const absent = boundary({7});
    std::string const absentNames = "7"; // a marker naming no attribute set is shown by its numbers
    ostrel::Types::RigidTransform const turn = tdmtest::halfTurn();
    struct Case {
        std::shared_ptr<TimeDomainMagneticConditionTrait> condition;
        std::vector<std::string> messages;
    };
    // The messages are compared as ordered lists, so a wrong entity kind must be reported before
    // an empty match. The marker of all volumes gives only the first message because it does match
    // entities; volume attribute 9 is of the wrong kind and also absent, and gives both.
    Case const cases[] = {
        {std::make_shared<NormalMagneticFieldBoundaryCondition>("n", volume),
         {"The marker is not supported by the condition n"}},
        {std::make_shared<TangentialMagneticFluxBoundaryCondition>("f", Marker(Where::Volume, {9})),
         {"The marker is not supported by the condition f",
          "Condition 'f' marker (9) matches no mesh entities."}},
        {std::make_shared<TangentialMagneticFluxBoundaryCondition>("f", absent),
         {"Condition 'f' marker (" + absentNames + ") matches no mesh entities."}},
        {std::make_shared<TangentialMagneticFieldBoundaryCondition>(
             TangentialMagneticFieldBoundaryCondition::Constant("h", boundary({3}), 1, 0, 0)),
         {}},
        {std::make_shared<tdm::MatchingInterfaceCondition>("m", boundary({1}), boundary({2}),
                                                           InterfaceSymmetry::PERIODIC, turn),
         {}},
        // Both sides are checked: an absent second side is reported like the first.
        {std::make_shared<tdm::MatchingInterfaceCondition>("m", boundary({1}), absent,
                                                           InterfaceSymmetry::PERIODIC, turn),
         {"Condition 'm' marker (" + absentNames + ") matches no mesh entities."}},
        {std::make_shared<tdm::MatchingInterfaceCondition>("m", volume, boundary({2}),
                                                           InterfaceSymmetry::PERIODIC, turn),
         {"The marker is not supported by the condition m"}},
    };
    // One context serves all cases, since validation only reads the topology and the model
    // manager. An empty expected list means that the condition must produce no issue at all, not
    // merely no error.
    for (auto const& [condition, messages] : cases) {
        Validation const result = condition->validate(context);
        std::vector<std::string> got;
        for (auto const& issue : result.issues) {
            EXPECT_EQ(issue.severity, Validation::error);
            got.push_back(issue.message);
        }
        EXPECT_EQ(got, messages) << condition->getName();
        EXPECT_TRUE(condition->appliesToFormulation(Formulation::A));
        EXPECT_TRUE(condition->appliesToFormulation(Formulation::TOmega));
        // 2 is the EntityMask of Where::Boundary, which the conditions return as their one
        // supported kind. A condition that also accepted volumes would have a further bit set and
        // fail here.
        EXPECT_EQ(condition->supportedEntities(), 2);
    }
}

// ---- persistence --------------------------------------------------------------------------------------

TEST(TimeDomainMagneticConditions, SavedFormsRestoreToTheSameConditions) {
    Marker const wall = boundary({3, 4});
    ostrel::Types::RigidTransform turn = tdmtest::halfTurn();
    // A pure half turn has zero translation, which a default transform has too. The shift of 0.25
    // along z makes a translation lost in saving or restoring visible.
    turn.translation(2) = 0.25;
    // This list, keys and classNames are read with the same index k, so an entry added or moved in
    // one must be added or moved in the others. The matching interface must stay first and the
    // tangential field third, because the checks after the loop use indices 0 and 2.
    std::vector<std::shared_ptr<TimeDomainMagneticConditionTrait>> const conditions = {
        std::make_shared<tdm::MatchingInterfaceCondition>("m", boundary({1}), boundary({2}),
                                                          InterfaceSymmetry::ANTI_PERIODIC, turn),
        std::make_shared<NormalMagneticFieldBoundaryCondition>("n", wall),
        std::make_shared<TangentialMagneticFieldBoundaryCondition>(
            TangentialMagneticFieldBoundaryCondition::Constant("h", wall, 1, 2, 3)),
        std::make_shared<TangentialMagneticFluxBoundaryCondition>("f", wall),
    };
    // The key "ID" appears for conditions whose save also writes the base object's data, as the
    // flux condition does through ClientServerObject::save. The normal and tangential field
    // conditions save without it, and the exact comparison keeps it that way.
    std::vector<std::vector<std::string>> const keys = {
        {"ClassName", "Name", "Marker0", "Marker1", "SignFactor", "Transform", "ID"},
        {"ClassName", "Name", "Marker"},
        {"ClassName", "Name", "Marker", "CffVector"},
        {"ClassName", "Name", "Marker", "ID"},
    };
    // Written out as literals rather than taken from the className constants, so that a changed
    // constant fails here. These strings are stored under "ClassName" and select the class on
    // restore; their prefixes differ between the classes and must be kept exactly.
    std::vector<std::string> const classNames = {
        "Electromagnetics.TimeDomainMagnetic.MatchingInterfaceCondition",
        "electromagnetics.NormalMagneticFieldBoundaryCondition", "TangentialMagneticFieldBoundaryCondition",
        "electromagnetics.TangentialMagneticFluxBoundaryCondition"};
    for (std::size_t k = 0; k < conditions.size(); ++k) {
        Properties saved;
        conditions[k]->save(saved);
        EXPECT_EQ(keysOf(saved), sorted(keys[k]));
        std::string className;
        saved.load(className, "ClassName");
        EXPECT_EQ(className, classNames[k]);
        // Restores through the registry instead of calling a constructor. This works because the
        // condition's source file registers the class under its className in a static initializer;
        // the string read back from "ClassName" is the lookup key. The cast yields null for an
        // unrelated type, which the next assertion stops on.
        auto restored = std::dynamic_pointer_cast<TimeDomainMagneticConditionTrait>(
            Serialization::create(className, saved));
        ASSERT_TRUE(restored) << className;
        EXPECT_NE(restored->getUniqueId(), conditions[k]->getUniqueId())
            << "a restored condition is a new object";
        // Saving the restored object again compares whole states without one getter per member: a
        // value that was saved but not read back would differ in the second JSON.
        Properties again;
        restored->save(again);
        nlohmann::json a = saved.getJson();
        nlohmann::json b = again.getJson();
        // The two objects have different unique ids, so "ID" cannot be equal. Erasing a key that
        // is absent does nothing, so the conditions that save no "ID" need no special case.
        a.erase("ID");
        b.erase("ID");
        EXPECT_EQ(a, b) << className;
    }
    // A cast to a reference throws std::bad_cast if the first entry is no longer the matching
    // interface, so a reordered list fails here at once.
    auto const& matching = dynamic_cast<tdm::MatchingInterfaceCondition const&>(*conditions[0]);
    Properties saved;
    matching.save(saved);
    // The comparison of two saved forms would also pass if a value were misread and then written
    // back the same way. The checks below therefore read the restored members themselves, with
    // exact equality for the numbers.
    tdm::MatchingInterfaceCondition const back(saved);
    EXPECT_EQ(back.getSymmetry(), InterfaceSymmetry::ANTI_PERIODIC);
    EXPECT_EQ(to_string(back.getMarker()), to_string(boundary({1})));
    EXPECT_EQ(to_string(back.getMarker1()), to_string(boundary({2})));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(back.getTransform().translation(i), turn.translation(i));
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(back.getTransform().rotation(i, j), turn.rotation(i, j));
    }
    // The tangential field keeps its constant vector.
    Properties field;
    conditions[2]->save(field);
    TangentialMagneticFieldBoundaryCondition const h(field);
    // The restored field arrives as a pointer to the general input type. The cast shows that the
    // saved form recreated a CffConstantVector, whose three distinct components 1, 2, 3 would also
    // reveal a swapped order.
    auto const* constant = dynamic_cast<CffConstantVector const*>(h.getField().get());
    ASSERT_NE(constant, nullptr);
    EXPECT_EQ(constant->getValue()(0), 1.0);
    EXPECT_EQ(constant->getValue()(1), 2.0);
    EXPECT_EQ(constant->getValue()(2), 3.0);
}

// Covers what a restore accepts and refuses: how "SignFactor" turns into a symmetry, which keys
// must be present, and how a null field differs from an absent one.
TEST(TimeDomainMagneticConditions, SignFactorAndTransformOnRestore) {
    tdm::MatchingInterfaceCondition const reference("m", boundary({1}), boundary({2}),
                                                    InterfaceSymmetry::PERIODIC, tdmtest::halfTurn());
    Properties saved;
    reference.save(saved);
    // Works on a copy of the saved JSON and replaces the one key, so the cases stay independent
    // and any JSON type can be tried, not only numbers.
    auto withSign = [&](nlohmann::json sign) {
        nlohmann::json json = saved.getJson();
        json["SignFactor"] = std::move(sign);
        return Properties(json);
    };
    struct Case {
        nlohmann::json sign;
        InterfaceSymmetry symmetry;
    };
    // Only the sign counts, not the size: −3 and −1e-300 both give ANTI_PERIODIC, 2.5 gives
    // PERIODIC. Zero falls on the periodic side, and so does −0.0, which compares equal to 0
    // although its sign bit is set. The integer −3 is accepted like a floating-point number.
    Case const cases[] = {
        {-1.0, InterfaceSymmetry::ANTI_PERIODIC}, {-1e-300, InterfaceSymmetry::ANTI_PERIODIC},
        {-3, InterfaceSymmetry::ANTI_PERIODIC},   {0.0, InterfaceSymmetry::PERIODIC},
        {-0.0, InterfaceSymmetry::PERIODIC},      {1.0, InterfaceSymmetry::PERIODIC},
        {2.5, InterfaceSymmetry::PERIODIC}};
    for (auto const& [sign, symmetry] : cases)
        EXPECT_EQ(tdm::MatchingInterfaceCondition(withSign(sign)).getSymmetry(), symmetry) << sign;
    // A sign factor that is no finite number is refused, naming the key.
    EXPECT_NE(messageOf([&] { tdm::MatchingInterfaceCondition{withSign(nullptr)}; }).find("SignFactor"),
              std::string::npos);
    // A string is refused by the JSON library's own type check, hence its exception type. Null,
    // tested above, gets a message with the key instead; it is also what this library writes for a
    // NaN or an infinity.
    EXPECT_THROW(tdm::MatchingInterfaceCondition{withSign("minus")}, nlohmann::json::type_error);
    // Every key is required.
    for (char const* key : {"Name", "Marker0", "Marker1", "SignFactor", "Transform"}) {
        // A fresh copy for each key, so that exactly one is missing each time and the message must
        // name that one.
        nlohmann::json json = saved.getJson();
        json.erase(key);
        // The braces around the argument matter. With parentheses the statement would be parsed as
        // the declaration of a variable called Properties initialized from json, and the
        // constructor under test would not run as intended.
        EXPECT_EQ(messageOf([&] { tdm::MatchingInterfaceCondition{Properties(json)}; }),
                  std::string("Unknown key \"") + key + "\" encountered during deserialization.");
    }
    for (char const* key : {"Name", "Marker", "CffVector"}) {
        Properties h;
        TangentialMagneticFieldBoundaryCondition::Constant("h", boundary({3}), 0, 0, 1).save(h);
        nlohmann::json json = h.getJson();
        // Erasing "CffVector" and setting it to null are different inputs: the missing key is
        // refused here, while the null value further down is accepted and gives a condition
        // without a field.
        json.erase(key);
        EXPECT_EQ(messageOf([&] { TangentialMagneticFieldBoundaryCondition{Properties(json)}; }),
                  std::string("Unknown key \"") + key + "\" encountered during deserialization.");
    }
    // A restored null field gives a condition without a field, which validation reports and whose use is
    // refused with its name.
    Properties h;
    TangentialMagneticFieldBoundaryCondition::Constant("h", boundary({3}), 0, 0, 1).save(h);
    nlohmann::json json = h.getJson();
    json["CffVector"] = nullptr;
    TangentialMagneticFieldBoundaryCondition const empty{Properties(json)};
    EXPECT_EQ(empty.getField(), nullptr);
    Properties emptySaved;
    // The empty field is written back as null and not left out. Since a missing key is refused on
    // restore, leaving it out would make the saved condition impossible to load again.
    empty.save(emptySaved);
    EXPECT_TRUE(emptySaved.getJson()["CffVector"].is_null());
    // The public constructor refuses null outright, so restoring is the path by which a condition
    // without a field can come about.
    EXPECT_THROW(TangentialMagneticFieldBoundaryCondition("h", boundary({3}), nullptr),
                 std::invalid_argument);
}

// A rigid transform needs finite entries and an orthogonal matrix. Both the constructor and the
// restore must enforce this, and the message must name the condition and print the values.
TEST(TimeDomainMagneticConditions, TransformsThatAreNotRigidAreRefusedNamingTheValues) {
    // A default RigidTransform is the identity with zero translation, as the printed matrices
    // below show. Each case changes one entry of it, so the refusal can be traced to that entry.
    auto transformed = [](auto change) {
        ostrel::Types::RigidTransform t;
        change(t);
        return t;
    };
    // Static constants, so that the lambdas without captures in the table can use them.
    static constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    static constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        ostrel::Types::RigidTransform transform;
        std::string fragment;
    };
    // 2 on the diagonal gives a column of length 2; 0.5 beside the diagonal gives columns with
    // scalar product 0.5; 0 on the diagonal gives a column of length 0. The NaN entry has a
    // message of its own, since comparisons with NaN are false and a tolerance test alone could
    // let it through.
    Case const cases[] = {
        {transformed([](auto& t) { t.rotation(0, 0) = 2.0; }),
         "[[2, 0, 0], [0, 1, 0], [0, 0, 1]] is not orthogonal"},
        {transformed([](auto& t) { t.rotation(0, 1) = 0.5; }),
         "[[1, 0.5, 0], [0, 1, 0], [0, 0, 1]] is not orthogonal"},
        {transformed([](auto& t) { t.rotation(2, 2) = 0.0; }), "is not orthogonal"},
        {transformed([](auto& t) { t.rotation(1, 2) = nan; }),
         "[[1, 0, 0], [0, 1, nan], [0, 0, 1]] has an entry"},
        {transformed([](auto& t) { t.translation(1) = inf; }), "the translation (0, inf, 0) is not finite"},
    };
    for (auto const& [transform, fragment] : cases) {
        std::string const message = messageOf([&] {
            tdm::MatchingInterfaceCondition("m", boundary({1}), boundary({2}), InterfaceSymmetry::PERIODIC,
                                            transform);
        });
        EXPECT_NE(message.find("MatchingInterfaceCondition 'm'"), std::string::npos) << message;
        EXPECT_NE(message.find(fragment), std::string::npos) << message;
    }
    // Restore refuses the same.
    tdm::MatchingInterfaceCondition const reference("m", boundary({1}), boundary({2}),
                                                    InterfaceSymmetry::PERIODIC, {});
    Properties saved;
    reference.save(saved);
    nlohmann::json json = saved.getJson();
    // Edits one off-diagonal entry in the saved layout, where the matrix entries are named by
    // their two axes. The other entries are still those of the identity, so two columns are no
    // longer perpendicular.
    json["Transform"]["Rotation"]["XY"] = 0.5;
    EXPECT_THROW(tdm::MatchingInterfaceCondition{Properties(json)}, std::invalid_argument);
    // Rotations and reflections pass, within rounding.
    double const c = std::cos(0.3), s = std::sin(0.3);
    // A turn by 0.3 about z. The computed c² + s² (about 0.9127 + 0.0873) may miss 1 by a rounding
    // error, so the orthogonality check has to allow a small tolerance instead of demanding exact
    // equality.
    ostrel::Types::RigidTransform rotation;
    rotation.rotation(0, 0) = c;
    rotation.rotation(0, 1) = -s;
    rotation.rotation(1, 0) = s;
    rotation.rotation(1, 1) = c;
    EXPECT_NO_THROW(tdm::MatchingInterfaceCondition("m", boundary({1}), boundary({2}),
                                                    InterfaceSymmetry::PERIODIC, rotation));
    // A reflection has determinant −1 and is still orthogonal. It must pass, so the check may not
    // ask for a proper rotation.
    ostrel::Types::RigidTransform mirror;
    mirror.rotation(2, 2) = -1.0;
    EXPECT_NO_THROW(tdm::MatchingInterfaceCondition("m", boundary({1}), boundary({2}),
                                                    InterfaceSymmetry::PERIODIC, mirror));
}

// ---- ties across the interface -----------------------------------------------------------------------

TEST(TimeDomainMagneticConditions, AntiPeriodicTiesNegateThePeriodicOnes) {
    Loaded c(tdmtest::squareAnnulus(false, 1, 1, [](double, double, double) { return 1; }));
    fem::ND_FECollection nd(2, 3);
    fem::FiniteElementSpace space(&c.mesh(), &nd);
    auto const turn = tdmtest::halfTurn();
    // The reference comes straight from make_dof_pairs with the same sides and the same transform,
    // which maps side 1 (attribute 2) onto side 0 (attribute 1). The condition is expected to
    // return these pairs in the same order.
    std::vector<ostrel::DofPair> const reference =
        ostrel::make_dof_pairs(space, boundary({1}), boundary({2}), turn);
    ASSERT_FALSE(reference.empty());
    auto const periodic =
        tdm::MatchingInterfaceCondition("m", boundary({1}), boundary({2}), InterfaceSymmetry::PERIODIC, turn)
            .dofPairs(space);
    auto const anti = tdm::MatchingInterfaceCondition("m", boundary({1}), boundary({2}),
                                                      InterfaceSymmetry::ANTI_PERIODIC, turn)
                          .dofPairs(space);
    ASSERT_EQ(periodic.size(), reference.size());
    ASSERT_EQ(anti.size(), reference.size());
    // Exact comparison is possible because the symmetry changes nothing but the sign of the
    // coefficient. Master and slave stay the same for both symmetries.
    for (std::size_t k = 0; k < reference.size(); ++k) {
        EXPECT_EQ(periodic[k].master_tdof, reference[k].master_tdof);
        EXPECT_EQ(periodic[k].slave_tdof, reference[k].slave_tdof);
        EXPECT_EQ(periodic[k].coefficient, reference[k].coefficient);
        EXPECT_EQ(anti[k].master_tdof, reference[k].master_tdof);
        EXPECT_EQ(anti[k].slave_tdof, reference[k].slave_tdof);
        EXPECT_EQ(anti[k].coefficient, -reference[k].coefficient);
    }
    // The other conditions tie nothing; a second side with other faces surfaces as a count failure.
    EXPECT_TRUE(NormalMagneticFieldBoundaryCondition("n", boundary({1})).dofPairs(space).empty());
    // With n = 1 and nz = 1 the cut side with attribute 1 is a single quadrilateral, while
    // attribute 3 covers all the remaining faces. The two sides cannot be paired face by face, so
    // the refusal comes while the ties are built.
    std::string const message = messageOf([&] {
        tdm::MatchingInterfaceCondition("m", boundary({1}), boundary({3}), InterfaceSymmetry::PERIODIC, turn)
            .dofPairs(space);
    });
    // rfind with start position 0 can match only at the beginning, so a result of 0 means that the
    // message starts with this prefix.
    EXPECT_EQ(message.rfind("make_dof_pairs: ", 0), 0u) << message;
}

// Any field the ties allow (a random compact vector, lifted) takes at each point x of side 1 the value
// it takes at T(x) on side 0, negated when anti-periodic: scalars as they are, the tangential part of a
// vector turned by R (u(x)·τ = ±u(Tx)·Rτ).
TEST(TimeDomainMagneticConditions, LiftedFieldsMatchAcrossTheHalfTurn) {
    Loaded c(tdmtest::squareAnnulus(false, 2, 1, [](double, double, double) { return 1; }));
    auto const turn = tdmtest::halfTurn();
    // The fixed seed makes the random fields the same from run to run, so a failure can be
    // reproduced.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (bool vector : {false, true})
        for (int order : {1, 2})
            for (auto symmetry : {InterfaceSymmetry::PERIODIC, InterfaceSymmetry::ANTI_PERIODIC}) {
                SCOPED_TRACE(testing::Message()
                             << (vector ? "H(curl)" : "H1") << " order " << order
                             << (symmetry == InterfaceSymmetry::PERIODIC ? " periodic" : " anti-periodic"));
                // Declared before the space, which keeps a pointer to it, and therefore destroyed
                // after it. The same order is needed wherever a collection and a space are local
                // variables.
                std::unique_ptr<fem::FiniteElementCollection> collection;
                if (vector)
                    collection = std::make_unique<fem::ND_FECollection>(order, 3);
                else
                    collection = std::make_unique<fem::H1_FECollection>(order, 3);
                fem::FiniteElementSpace space(&c.mesh(), collection.get());
                tdm::MatchingInterfaceCondition const condition("m", boundary({1}), boundary({2}), symmetry,
                                                                turn);
                // The compact vector holds the values left free by the ties. liftCompact fills the
                // tied dofs from their masters, so any choice of compact values gives a field that
                // satisfies the condition; random ones avoid an accidental symmetry.
                ostrel::ConstraintProjection const projection(condition.dofPairs(space), space);
                fem::Vector compact(projection.getCompactSize());
                for (int k = 0; k < compact.Size(); ++k)
                    compact(k) = uniform(random);
                fem::Vector full;
                projection.liftCompact(compact, full);
                fem::GridFunction u(&space);
                u = full; // one process: true dofs are the dofs
                double const sign = symmetry == InterfaceSymmetry::PERIODIC ? 1.0 : -1.0;
                int checked = 0;
                for (int b = 0; b < c.mesh().GetNBE(); ++b) {
                    // Only side 1 is walked, since the transform goes from side 1 to side 0. Its
                    // points lie at x < 0, y = 0; for example (−1.5, 0, 0.5) is compared with
                    // (1.5, 0, 0.5).
                    if (c.mesh().GetBdrAttribute(b) != 2) continue;
                    fem::ElementTransformation* face = c.mesh().GetBdrElementTransformation(b);
                    // The quadrature points serve as sample points and no integral is taken. They
                    // test the field between the nodes, not only the nodal values that the ties
                    // set directly.
                    fem::IntegrationRule const& rule = fem::IntRules.Get(face->GetGeometryType(), 4);
                    for (int q = 0; q < rule.GetNPoints(); ++q) {
                        fem::Vector x1;
                        face->Transform(rule.IntPoint(q), x1);
                        FixedVector const x0 = turn.apply(x1.GetData());
                        fem::Vector const u1 = valueAt(u, x1.GetData());
                        fem::Vector const u0 = valueAt(u, x0.GetData());
                        if (!vector) {
                            EXPECT_NEAR(u1(0), sign * u0(0), 1e-12);
                        } else {
                            // Two tangents of the interface plane.
                            static constexpr std::array<std::array<double, 3>, 2> tangents{
                                {{1.0, 0.0, 0.0}, {0.0, 0.0, 1.0}}};
                            // The half turn maps e_x to −e_x and leaves e_z alone. In the periodic
                            // case this means u1(0) = −u0(0) but u1(2) = u0(2). The y component is
                            // normal to the interface; H(curl) ties do not fix it, so it is not
                            // compared.
                            for (auto const& tangent : tangents) {
                                double const* tau = tangent.data();
                                FixedVector const turned = turn.rotate(tau);
                                double const t1 = u1(0) * tau[0] + u1(1) * tau[1] + u1(2) * tau[2];
                                double const t0 = u0(0) * turned(0) + u0(1) * turned(1) + u0(2) * turned(2);
                                EXPECT_NEAR(t1, sign * t0, 1e-12);
                            }
                        }
                        ++checked;
                    }
                }
                // Without this check the test would pass with nothing compared if no boundary face
                // carried attribute 2.
                EXPECT_GT(checked, 0);
            }
}

// The half box [-1, 1] × [0, 1] × [0, 1] cut at y = 0 into side 0 (x > 0, attribute 7) and side 1 (x < 0,
// attribute 8): both sides meet on the z axis, which the half turn maps onto itself. Anti-periodic
// fields vanish there (u = −u), periodic ones are free; elsewhere the ties hold as before.
TEST(TimeDomainMagneticConditions, AntiPeriodicDofsOnTheAxisOfTheTurnVanish) {
    // Two cells along x, one along y and two along z. After the shift by −1 the plane between the
    // x cells lies at x = 0, so the z axis is a line of mesh edges: two edges and three vertices.
    fem::Mesh box = fem::Mesh::MakeCartesian3D(2, 1, 2, fem::Element::HEXAHEDRON, 2.0, 1.0, 1.0, false);
    for (int i = 0; i < box.GetNV(); ++i)
        box.GetVertex(i)[0] -= 1.0;
    // The generated faces with attribute 2 lie in the cut plane y = 0. Each is relabelled by the
    // mean x of its vertices: 0.5 gives attribute 7 (side 0), −0.5 gives attribute 8 (side 1).
    for (int b = 0; b < box.GetNBE(); ++b) {
        if (box.GetBdrAttribute(b) != 2) continue;
        fem::Array<int> v;
        box.GetBdrElementVertices(b, v);
        double cx = 0.0;
        for (int k = 0; k < v.Size(); ++k)
            cx += box.GetVertex(v[k])[0] / v.Size();
        box.SetBdrAttribute(b, cx > 0.0 ? 7 : 8);
    }
    // SetBdrAttribute changes single faces only. The mesh's list of existing attributes has to be
    // rebuilt before 7 and 8 are known to code that asks for it.
    box.SetAttributes();
    Loaded c(box);
    auto const a = model(Formulation::A);
    auto const turn = tdmtest::halfTurn();
    std::mt19937 random(3);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    struct Case {
        bool vector;
        int order;
        int onAxis; // dofs on the axis: two edges, three vertices
    };
    // Counts for H1: order 1 has the 3 vertices, order 2 adds one dof on each of the 2 edges,
    // giving 5. For H(curl) the edges carry the dofs: one each at order 1, giving 2, and two each
    // at order 2, giving 4.
    for (auto const& [vector, order, onAxis] :
         {Case{false, 1, 3}, Case{false, 2, 5}, Case{true, 1, 2}, Case{true, 2, 4}})
        for (auto symmetry : {InterfaceSymmetry::PERIODIC, InterfaceSymmetry::ANTI_PERIODIC}) {
            bool const anti = symmetry == InterfaceSymmetry::ANTI_PERIODIC;
            SCOPED_TRACE(testing::Message() << (vector ? "H(curl)" : "H1") << " order " << order
                                            << (anti ? " anti-periodic" : " periodic"));
            std::unique_ptr<fem::FiniteElementCollection> collection;
            if (vector)
                collection = std::make_unique<fem::ND_FECollection>(order, 3);
            else
                collection = std::make_unique<fem::H1_FECollection>(order, 3);
            fem::FiniteElementSpace space(&c.mesh(), collection.get());
            tdm::MatchingInterfaceCondition const condition("m", boundary({7}), boundary({8}), symmetry,
                                                            turn);
            // On the axis the transform ties a dof to itself. Periodic, this says u = u and
            // restricts nothing, so none is reported; anti-periodic, it says u = −u and the dof
            // must be zero.
            EXPECT_EQ(condition.selfTiedDofs(space).Size(), anti ? onAxis : 0);

            ostrel::ConstraintProjection const projection(condition.dofPairs(space), space);
            fem::Vector compact(projection.getCompactSize());
            for (int k = 0; k < compact.Size(); ++k)
                compact(k) = uniform(random);
            fem::Vector full;
            projection.liftCompact(compact, full);
            GfVariable u(space);
            u.getGridFunction() = full;
            // Must come after the lifted values have been copied in, because setConstraint writes
            // the zeros of the axis into the variable and the copy would overwrite them. The
            // result is empty for a periodic interface, which has nothing to hold.
            auto const fixed = condition.setConstraint(u, *a);
            EXPECT_EQ(fixed.has_value(), anti);
            double const sign = anti ? -1.0 : 1.0;
            // On side 1, the axis included.
            for (double z : {0.1, 0.5, 0.8})
                for (double x : {-0.7, -0.2, 0.0}) {
                    // At x = 0 the turned point is the point itself, so the anti-periodic check
                    // becomes u = −u and can only pass for a value of zero. At x = −0.7 the
                    // partner is x = 0.7 on side 0.
                    double const x1[3] = {x, 0.0, z};
                    FixedVector const x0 = turn.apply(x1);
                    fem::Vector const u1 = valueAt(u.getGridFunction(), x1);
                    fem::Vector const u0 = valueAt(u.getGridFunction(), x0.GetData());
                    if (!vector) {
                        EXPECT_NEAR(u1(0), sign * u0(0), 1e-12) << x << ", " << z;
                    } else {
                        // z is tangential to both sides and to the axis; R e_z = e_z.
                        EXPECT_NEAR(u1(2), sign * u0(2), 1e-12) << x << ", " << z;
                    }
                }
        }
}

// On a mesh with hanging nodes a space's dofs are not its true dofs: the held dofs are refused there,
// naming the interface, rather than written to the wrong entries.
TEST(TimeDomainMagneticConditions, DofsHeldOnTheAxisNeedAConformingMesh) {
    // One cell along z here, so the axis holds a single edge with two vertices. With first-order
    // H1 these are the 2 dofs that the expected message counts.
    fem::Mesh box = fem::Mesh::MakeCartesian3D(2, 2, 1, fem::Element::HEXAHEDRON, 2.0, 2.0, 1.0, false);
    for (int i = 0; i < box.GetNV(); ++i)
        box.GetVertex(i)[0] -= 1.0;
    for (int b = 0; b < box.GetNBE(); ++b) {
        if (box.GetBdrAttribute(b) != 2) continue;
        fem::Array<int> v;
        box.GetBdrElementVertices(b, v);
        double cx = 0.0;
        for (int k = 0; k < v.Size(); ++k)
            cx += box.GetVertex(v[k])[0] / v.Size();
        box.SetBdrAttribute(b, cx > 0.0 ? 7 : 8);
    }
    box.SetAttributes();
    // Switches the mesh to the representation that allows hanging nodes, before the local
    // refinement below makes use of it.
    box.EnsureNCMesh();
    fem::Array<int> far; // a cell away from the cut
    for (int e = 0; e < box.GetNE(); ++e) {
        fem::Array<int> v;
        box.GetElementVertices(e, v);
        double cy = 0.0;
        for (int k = 0; k < v.Size(); ++k)
            cy += box.GetVertex(v[k])[1] / v.Size();
        // Takes the first cell whose centre lies beyond y = 1 and no other. Refining it leaves the
        // faces of the cut at y = 0 whole, so the two sides still match and the refusal is due to
        // the hanging nodes elsewhere.
        if (cy > 1.0 && far.Size() == 0) far.Append(e);
    }
    box.GeneralRefinement(far, 1);
    ASSERT_TRUE(box.Nonconforming());
    Loaded c(box); // for the markers; the saved mesh keeps no hanging nodes, so the space is on `box`
    fem::H1_FECollection h1(1, 3);
    fem::FiniteElementSpace space(&box, &h1);
    ASSERT_TRUE(space.Nonconforming());
    tdm::MatchingInterfaceCondition const anti("m", boundary({7}), boundary({8}),
                                               InterfaceSymmetry::ANTI_PERIODIC, tdmtest::halfTurn());
    GfVariable u(space);
    // T-Ω is used because the space is scalar. The whole message is compared, so the count of 2 is
    // checked along with the interface name.
    EXPECT_EQ(messageOf([&] { anti.setConstraint(u, *model(Formulation::TOmega)); }),
              "MatchingInterfaceCondition 'm': 2 dofs of the interface are tied to themselves on a mesh with "
              "hanging nodes; such dofs are supported on conforming meshes only.");
}

// ---- essential values ---------------------------------------------------------------------------------

TEST(TimeDomainMagneticConditions, EssentialValuesInTheirFormulationAndNothingInTheOther) {
    Loaded c(meshtest::box(2, 2, 2, true));
    fem::H1_FECollection h1(2, 3);
    fem::ND_FECollection nd(2, 3);
    fem::FiniteElementSpace scalarSpace(&c.mesh(), &h1);
    fem::FiniteElementSpace vectorSpace(&c.mesh(), &nd);
    auto const a = model(Formulation::A);
    auto const tomega = model(Formulation::TOmega);
    Marker const walls = boundary({3, 5});
    fem::Array<int> expectedScalar;
    fem::Array<int> expectedVector;
    // The expected dofs come straight from the space; −1 asks for all components. They are
    // compared entry by entry with the condition's result, so the order has to agree as well as
    // the set.
    scalarSpace.GetEssentialTrueDofs(walls.getMarker(), expectedScalar, -1);
    vectorSpace.GetEssentialTrueDofs(walls.getMarker(), expectedVector, -1);
    // An ASSERT inside a lambda returns from the lambda only. After a size mismatch the loop is
    // skipped, so no index runs past the end, but the test itself goes on.
    auto sameList = [](std::optional<fem::Array<int>> const& got, fem::Array<int> const& expected) {
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->Size(), expected.Size());
        for (int k = 0; k < expected.Size(); ++k)
            EXPECT_EQ((*got)[k], expected[k]);
    };
    // The fill value 5 marks what a condition has not written: the prescribed zeros differ from
    // it, and a dof off the marker must still hold it afterwards.
    auto filled = [](fem::FiniteElementSpace& space) {
        auto variable = std::make_unique<GfVariable>(space);
        variable->getGridFunction() = 5.0;
        return variable;
    };

    NormalMagneticFieldBoundaryCondition const normal("n", walls);
    TangentialMagneticFluxBoundaryCondition const flux("f", walls);
    // With H = (1, −2, 0.5) the potential is Ω = −(x − 2y + 0.5z), so at the point (1, 1, 1) it is
    // 0.5. Three different components with mixed signs reveal a swapped axis or a lost minus.
    auto const field = std::make_shared<CffConstantVector>(1.0, -2.0, 0.5);
    TangentialMagneticFieldBoundaryCondition const tangential("h", walls, field);

    // Ω = 0 (normal field) and Ω = −H·x (tangential field) in T-Ω.
    auto omega = filled(scalarSpace);
    sameList(normal.setConstraint(*omega, *tomega), expectedScalar);
    for (int k = 0; k < expectedScalar.Size(); ++k)
        EXPECT_EQ(omega->getGridFunction()(expectedScalar[k]), 0.0);
    // A new variable, since the first condition has left zeros on the same dofs. Starting from 5
    // again shows that the second one writes its own values.
    omega = filled(scalarSpace);
    sameList(tangential.setConstraint(*omega, *tomega), expectedScalar);
    // Every point of the marked faces, not only the nodes: −H·x is linear, so the quadratic field holds
    // it exactly there.
    for (int b = 0; b < c.mesh().GetNBE(); ++b) {
        if (!walls.contains(c.mesh().GetBdrAttribute(b))) continue;
        fem::ElementTransformation* face = c.mesh().GetBdrElementTransformation(b);
        fem::IntegrationRule const& rule = fem::IntRules.Get(face->GetGeometryType(), 3);
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::Vector x;
            face->Transform(rule.IntPoint(q), x);
            EXPECT_NEAR(valueAt(omega->getGridFunction(), x.GetData())(0), -(x(0) - 2.0 * x(1) + 0.5 * x(2)),
                        1e-13);
        }
    }
    EXPECT_EQ(omega->getGridFunction().Max(), 5.0) << "values off the marker are left alone";
    EXPECT_FALSE(flux.setConstraint(*omega, *tomega).has_value());

    // n × A = 0 (tangential flux) in A, on the correction of A.
    auto correction = filled(vectorSpace);
    // The field holds 5 on the marked faces, so the check for existing zeros fails and the flux
    // condition goes through the projection. The branch that leaves the field alone is covered by
    // the bitwise test further down.
    sameList(flux.setConstraint(*correction, *a), expectedVector);
    for (int k = 0; k < expectedVector.Size(); ++k)
        EXPECT_EQ(correction->getGridFunction()(expectedVector[k]), 0.0);
    // In the A formulation these two conditions fix nothing: the tangential field acts through its
    // boundary load instead. An empty optional is expected, which is different from an empty list
    // of dofs.
    EXPECT_FALSE(normal.setConstraint(*correction, *a).has_value());
    EXPECT_FALSE(tangential.setConstraint(*correction, *a).has_value());

    // The model's union of fixed dofs: overlapping markers give each dof once; an interface fixes nothing.
    std::vector<std::shared_ptr<TimeDomainMagneticConditionTrait>> const overlapping = {
        std::make_shared<NormalMagneticFieldBoundaryCondition>("n1", boundary({3})),
        std::make_shared<NormalMagneticFieldBoundaryCondition>("n2", walls)};
    // Attribute 3 is in both markers, so its dofs are returned by both conditions. The union must
    // contain them once, and in the order of the list for the larger marker {3, 5}.
    omega = filled(scalarSpace);
    fem::Array<int> const united = ostrel::handle_constraints(overlapping, *omega, *tomega);
    sameList(united, expectedScalar);
    std::vector<std::shared_ptr<TimeDomainMagneticConditionTrait>> const interfaceOnly = {
        std::make_shared<tdm::MatchingInterfaceCondition>(
            "m", boundary({3}), boundary({5}), InterfaceSymmetry::PERIODIC, ostrel::Types::RigidTransform{})};
    // The periodic interface supplies no fixed dofs in either formulation; its effect on the
    // system runs through dofPairs and the constraint projection.
    EXPECT_EQ(ostrel::handle_constraints(interfaceOnly, *omega, *tomega).Size(), 0);
    EXPECT_EQ(ostrel::handle_constraints(interfaceOnly, *correction, *a).Size(), 0);
}

// The tangential flux leaves the correction as fem's projection of zero does, bit for bit: a field that
// holds +0.0 on the marked faces is left alone, any other value there (a -0.0 too) is projected, and the
// values off the faces keep theirs; on tetrahedra and hexahedra, first and second order.
TEST(TimeDomainMagneticConditions, TheTangentialFluxLeavesTheFieldAsTheProjectionOfZero) {
    // A named starting state of the field. fill receives the fixed dofs so that it can place
    // values on or off the marked faces on purpose.
    struct Start {
        char const* name;
        std::function<void(fem::GridFunction&, fem::Array<int> const&)> fill;
    };
    // The first and the last start hold +0.0 on the marked faces, so setConstraint leaves the
    // field alone. The other three have some nonzero bit there and must be projected. Both paths
    // have to end in the same bits.
    std::vector<Start> const starts = {
        {"fresh zeros", [](fem::GridFunction& u, fem::Array<int> const&) { u = 0.0; }},
        {"fives", [](fem::GridFunction& u, fem::Array<int> const&) { u = 5.0; }},
        {"one -0.0 on the faces",
         [](fem::GridFunction& u, fem::Array<int> const& fixed) {
             u = 0.0;
             // −0.0 equals 0.0 in a comparison, but its sign bit is set. Only a check on the bits
             // sees it; a comparison with zero would skip the projection and leave the −0.0 in
             // place.
             u(fixed[fixed.Size() / 2]) = -0.0;
         }},
        {"one value on the faces",
         [](fem::GridFunction& u, fem::Array<int> const& fixed) {
             u = 0.0;
             // The last fixed dof gets a tiny value, so a check that stopped early or used a
             // tolerance would miss it and keep the field unchanged.
             u(fixed[fixed.Size() - 1]) = 1e-300;
         }},
        {"values off the faces only",
         [](fem::GridFunction& u, fem::Array<int> const& fixed) {
             // 0.5 + k is different for each dof and nowhere zero, so any write off the faces
             // shows up. The fixed dofs are then set back to +0.0, which makes this a case for the
             // branch without projection.
             for (int k = 0; k < u.Size(); ++k)
                 u(k) = 0.5 + k;
             for (int const d : fixed)
                 u(d) = 0.0;
         }},
    };
    auto const a = model(Formulation::A);
    Marker const walls = boundary({3, 5});
    for (bool const tets : {true, false}) {
        Loaded c(meshtest::box(2, 2, 1, tets));
        for (int const order : {1, 2}) {
            fem::ND_FECollection nd(order, 3);
            fem::FiniteElementSpace space(&c.mesh(), &nd);
            fem::Array<int> fixed;
            space.GetEssentialTrueDofs(walls.getMarker(), fixed, -1);
            ASSERT_GT(fixed.Size(), 0);
            for (Start const& start : starts) {
                SCOPED_TRACE(std::string(start.name) + (tets ? ", tetrahedra" : ", hexahedra") + ", order " +
                             std::to_string(order));
                GfVariable variable(space);
                start.fill(variable.getGridFunction(), fixed);
                // The reference is copied from the starting state before the condition runs, and
                // is then projected without any check. It shows what the field would hold if the
                // short cut did not exist.
                fem::GridFunction expected(&space);
                expected = variable.getGridFunction();
                CffConstantVector::CffEngine zero(0.0, 0.0, 0.0);
                expected.ProjectBdrCoefficientTangent(zero, walls.getMarker());
                TangentialMagneticFluxBoundaryCondition const flux("f", walls);
                std::optional<fem::Array<int>> const got = flux.setConstraint(variable, *a);
                ASSERT_TRUE(got.has_value());
                ASSERT_EQ(got->Size(), fixed.Size());
                fem::GridFunction const& u = variable.getGridFunction();
                // The per-dof loop names the dof whose sign of zero differs, which EXPECT_EQ on
                // the values would not show. The memcmp after it covers all remaining bits.
                for (int k = 0; k < u.Size(); ++k)
                    EXPECT_EQ(std::signbit(u(k)), std::signbit(expected(k))) << "dof " << k;
                EXPECT_EQ(
                    std::memcmp(u.GetData(), expected.GetData(), sizeof(double) * std::size_t(u.Size())), 0);
            }
        }
    }
}

namespace {
/// A vector input whose value the test changes between two uses, as a function of time would; or,
/// given an engine maker, one that hands out other engines.
class ChangingField : public CffVectorVariableInputTrait {
public:
    using Maker = std::function<std::shared_ptr<fem::VectorCoefficient const>()>;
    // Without a maker the std::function is empty and tests false, so getEngine falls back to
    // value. With a maker, value plays no part.
    explicit ChangingField(Maker maker = {})
        : CffVectorVariableInputTrait("ChangingField"), maker(std::move(maker)) {}
    std::string_view getName() const override { return "ChangingField"; }
    Dimension getDimension() const override { return {}; }
    // Each call makes a new engine from the numbers held at that moment. A change of value
    // therefore reaches a condition only if it asks for the engine again; an engine kept from an
    // earlier call would still give the old vector.
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override {
        if (maker) return maker();
        return std::make_shared<CffConstantVector::CffEngine const>(value[0], value[1], value[2]);
    }
    void load(Properties const&) override {}
    void save(Properties&) const override {}
    double value[3] = {1.0, 0.0, 0.0};
    Maker maker;
};
} // namespace

// The condition shares the field object with the test. Changing value between two calls of
// setConstraint must change the second result, as a field that depends on time requires.
TEST(TimeDomainMagneticConditions, TheTangentialFieldIsReadAnewAtEachGathering) {
    Loaded c(meshtest::box(2, 1, 1, true));
    fem::H1_FECollection h1(1, 3);
    fem::FiniteElementSpace space(&c.mesh(), &h1);
    auto const tomega = model(Formulation::TOmega);
    auto const field = std::make_shared<ChangingField>();
    TangentialMagneticFieldBoundaryCondition const condition("h", boundary({3}), field);
    GfVariable omega(space);
    // The optional is a temporary, but its array is moved into dofs, so the list remains valid for
    // both loops.
    fem::Array<int> const dofs = *condition.setConstraint(omega, *tomega);
    ASSERT_GT(dofs.Size(), 0);
    for (int k = 0; k < dofs.Size(); ++k)
        EXPECT_NEAR(omega.getGridFunction()(dofs[k]), -1.0, 1e-14) << "x = 1 on the face";
    // On the face x = 1 the potential is −H·x = −3 · 1 = −3. The variable still holds −1 from the
    // first call, so the check also shows that values are replaced and not added up.
    field->value[0] = 3.0;
    condition.setConstraint(omega, *tomega);
    for (int k = 0; k < dofs.Size(); ++k)
        EXPECT_NEAR(omega.getGridFunction()(dofs[k]), -3.0, 1e-14);
}

// The field's engine must be reentrant (the load may be assembled by several threads) and have three
// components; a condition restored without a field is refused when used, naming it.
TEST(TimeDomainMagneticConditions, TangentialFieldEnginesAreCheckedWhenUsed) {
    Loaded c(meshtest::box(1, 1, 1, true));
    fem::H1_FECollection h1(1, 3);
    fem::ND_FECollection nd(1, 3);
    fem::FiniteElementSpace scalarSpace(&c.mesh(), &h1);
    fem::FiniteElementSpace vectorSpace(&c.mesh(), &nd);
    auto const a = model(Formulation::A);
    auto const tomega = model(Formulation::TOmega);
    Properties saved;
    TangentialMagneticFieldBoundaryCondition::Constant("h", boundary({3}), 0, 0, 1).save(saved);
    // The saved form is edited to hold a null field, because the ordinary constructor refuses one.
    nlohmann::json json = saved.getJson();
    json["CffVector"] = nullptr;
    struct Case {
        std::shared_ptr<TangentialMagneticFieldBoundaryCondition> condition;
        std::string fragment;
    };
    // Wraps an engine maker into a condition. The maker runs when the condition asks for its
    // engine, so building the table raises nothing and the refusal comes at the point of use.
    auto with = [](ChangingField::Maker maker) {
        return std::make_shared<TangentialMagneticFieldBoundaryCondition>(
            "h", boundary({3}), std::make_shared<ChangingField>(maker));
    };
    // Each entry breaks one rule only: the function coefficient has three components but is not
    // reentrant, the constant one is accepted as a kind but has two components, and the restored
    // condition has no field to ask.
    Case const cases[] = {
        {with([] {
             return std::make_shared<fem::VectorFunctionCoefficient const>(
                 3, [](fem::Vector const&, fem::Vector& v) { v = 1.0; });
         }),
         "TangentialMagneticFieldBoundaryCondition: coefficient fem::VectorFunctionCoefficient is not "
         "reentrant"},
        {with([] {
             return std::make_shared<fem::VectorConstantCoefficient const>(fem::Vector({1.0, 2.0}));
         }),
         "TangentialMagneticFieldBoundaryCondition 'h': the field 'ChangingField' has 2 components; expected "
         "3."},
        {std::make_shared<TangentialMagneticFieldBoundaryCondition>(Properties(json)),
         "TangentialMagneticFieldBoundaryCondition 'h': the condition has no tangential magnetic field"},
    };
    // Both ways of using the field are tried: the essential value in T-Ω on the scalar space and
    // the load in A on the H(curl) space. Each must refuse with the same text, whatever the
    // formulation.
    for (auto const& [condition, fragment] : cases) {
        GfVariable omega(scalarSpace);
        std::string const constraint = messageOf([&] { condition->setConstraint(omega, *tomega); });
        EXPECT_NE(constraint.find(fragment), std::string::npos) << constraint;
        WeakFormManager manager(vectorSpace, AssemblyType::Legacy, false,
                                MatrixType::SymmetricPositiveDefinite, false);
        std::string const form = messageOf([&] { condition->registerWeakForms(manager, *a); });
        EXPECT_NE(form.find(fragment), std::string::npos) << form;
    }
    // The library's constant vector passes.
    auto const constant = with([] {
        return std::make_shared<fem::VectorConstantCoefficient const>(fem::Vector({1.0, 2.0, 3.0}));
    });
    GfVariable omega(scalarSpace);
    EXPECT_TRUE(constant->setConstraint(omega, *tomega).has_value());
}

// ---- the boundary load of the A formulation -----------------------------------------------------------

TEST(TimeDomainMagneticConditions, TangentialFieldLoadIsTheLibraryTangentLoadOfTheNegatedField) {
    Loaded c(meshtest::box(2, 2, 1, true));
    fem::ND_FECollection nd(2, 3);
    fem::FiniteElementSpace space(&c.mesh(), &nd);
    auto const a = model(Formulation::A);
    Marker const walls = boundary({2, 3});
    // The zero field comes first: it must still register its form and give a zero load. The second
    // field has components along all three axes, so it has a tangential part on any plane face.
    for (auto const& H : {std::array<double, 3>{0.0, 0.0, 0.0}, std::array<double, 3>{0.3, -1.2, 2.0}}) {
        auto condition = TangentialMagneticFieldBoundaryCondition::Constant("h", walls, H[0], H[1], H[2]);
        WeakFormManager manager(space, AssemblyType::Legacy, false, MatrixType::SymmetricPositiveDefinite,
                                false);
        condition.registerWeakForms(manager, *a);
        auto const& forms = manager.getField(0).getLinearForms();
        // Exactly one linear form is expected even for H = 0, so the number of forms does not
        // depend on the value. The value may change later, and the form is evaluated at assembly.
        ASSERT_EQ(forms.size(), 1u);
        EXPECT_EQ(forms[0]->getName(),
                  to_string(walls) + "::TangentialMagneticFieldBoundaryCondition(h)(Vector)");
        manager.getField(0).assembleLinearForm();
        fem::Vector const& load = manager.getField(0).getLinearForm();

        // The natural boundary term needs f = −H, so the reference integrates the negated vector
        // (−0.3, 1.2, −2.0) with the library's tangent integrator. A lost minus would give a load
        // of opposite sign.
        fem::VectorConstantCoefficient minusH(fem::Vector({-H[0], -H[1], -H[2]}));
        fem::LinearForm reference(&space);
        // A local copy, because the marker returns a const array. It has to stay alive until
        // Assemble has run, which is why no temporary is passed.
        fem::Array<int> attributes = walls.getMarker();
        reference.AddBoundaryIntegrator(new fem::VectorFEBoundaryTangentLFIntegrator(minusH), attributes);
        reference.Assemble();
        fem::Vector const& expected = reference;
        ASSERT_EQ(load.Size(), reference.Size());
        double norm = 0.0;
        for (int k = 0; k < load.Size(); ++k) {
            EXPECT_NEAR(load(k), expected(k), 1e-14);
            norm += std::abs(expected(k));
        }
        // Guards against comparing zeros with zeros. H[1] stands for the whole vector here: it is
        // 0 for the first field, whose load must vanish, and −1.2 for the second, whose load must
        // not.
        EXPECT_EQ(norm > 0.0, H[1] != 0.0);
    }
}

// The flux condition overrides both panel methods and takes the title from its name. The normal
// field condition and the matching interface must stay hidden.
TEST(TimeDomainMagneticConditions, OnlyTheTangentialFluxShowsAPropertiesPanel) {
    TangentialMagneticFluxBoundaryCondition const flux("outer wall", boundary({1}));
    EXPECT_TRUE(flux.isPropertiesPanelVisible());
    EXPECT_EQ(flux.getPropertiesPanel().getTitle(), "outer wall");
    EXPECT_FALSE(NormalMagneticFieldBoundaryCondition("n", boundary({1})).isPropertiesPanelVisible());
    EXPECT_FALSE(
        tdm::MatchingInterfaceCondition("m", boundary({1}), boundary({2}), InterfaceSymmetry::PERIODIC, {})
            .isPropertiesPanelVisible());
}

} // namespace time_domain_magnetic_conditions_test
