/*
 * Checks how markers select attributes on a mesh: by number, by set name, by pattern or
 * everywhere, and how they combine, print and serialize. Most tests use a fixture that writes a
 * small marked mesh to disk and starts a simulation on it. Marker constructors take no mesh, so
 * set names and the 0/1 arrays are resolved against that simulation's current mesh. Listed numbers
 * are kept as given, which is why the list and the array can differ for duplicates or for numbers
 * the mesh lacks. Saving and restoring plain numbers is tested without a mesh.
 */
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace {

using namespace meshtest;

// Three unit cubes along x with volume attributes 1, 2, 3; named volume sets inner = {1, 2},
// outer = {3}, middle = {2}; named boundary sets inlet = {5}, inlet_2 = {3}, main_inlet = {1}.
std::string markedBox(const ScratchDir& dir) {
    fem::Mesh m = box(3, 1, 1, false, 3.0, 1.0, 1.0);
    fem::Vector c;
    for (int e = 0; e < m.GetNE(); ++e) {
        m.GetElementCenter(e, c);
        // The cell centres lie at x = 0.5, 1.5 and 2.5; truncating and adding 1 gives attributes
        // 1, 2 and 3.
        m.SetAttribute(e, 1 + static_cast<int>(c(0)));
    }
    // Changing single elements does not update the mesh's list of attributes in use, so it is
    // rebuilt here before the mesh is saved.
    m.SetAttributes();
    m.attribute_sets.CreateAttributeSet("inner");
    m.attribute_sets.AddToAttributeSet("inner", fem::Array<int>({1, 2}));
    m.attribute_sets.CreateAttributeSet("outer");
    m.attribute_sets.AddToAttributeSet("outer", 3);
    m.attribute_sets.CreateAttributeSet("middle");
    // Attribute 2 is also in "inner"; the test of overlapping sets depends on this.
    m.attribute_sets.AddToAttributeSet("middle", 2);
    // "main_inlet" contains "inlet" without starting with it, so it tells a whole-name pattern
    // match from a substring search.
    for (auto [name, attr] : {std::pair{"inlet", 5}, std::pair{"inlet_2", 3}, std::pair{"main_inlet", 1}}) {
        m.bdr_attribute_sets.CreateAttributeSet(name);
        m.bdr_attribute_sets.AddToAttributeSet(name, attr);
    }
    return save(m, dir, "marked.mesh");
}

std::vector<int> list(const fem::Array<int>& a) {
    return std::vector<int>(a.begin(), a.end());
}

class MarkerOnMesh : public testing::Test {
protected:
    // Must stay declared before sim: the initializer of sim writes the mesh into this directory,
    // and reverse destruction keeps the directory until sim is gone.
    ScratchDir dir;
    SimulationWithMesh sim{markedBox(dir)};
};

TEST_F(MarkerOnMesh, PrintedForms) {
    struct Case {
        Marker marker;
        const char* text;
    };
    // The texts are compared exactly, including the space before the closing parenthesis after a
    // set name.
    const Case cases[] = {
        {Marker(Where::Volume, true), "Everywhere@Vol"},
        {Marker(Where::Boundary, true), "Everywhere@Bnd"},
        {Marker(Where::Volume, {1, 2}), "[1, 2] @Vol"},
        {Marker(Where::Volume, std::string("inner")), "[1, 2 (inner )] @Vol"},
        {Marker(Where::Face, {4}), "[4] @Face"},
        {Marker(Where::Interface, std::vector<int>{}), "[] @IFace"},
        {Marker(), "[] @Undefined"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_string(c.marker), c.text);
        std::ostringstream out;
        out << c.marker;
        EXPECT_EQ(out.str(), c.text);
    }
    EXPECT_EQ(to_string(Where::None), "Undefined");
    // The cast makes a value that has no name of its own; it must still print something, and
    // differently from Where::None.
    EXPECT_EQ(to_string(static_cast<Where>(3)), "Unknown");
}

TEST_F(MarkerOnMesh, AllCoveringAndListedMarkersAgainstTheMesh) {
    const Marker all(Where::Volume, true);
    // size() counts listed numbers, and an everywhere marker lists none, so size 0 does not mean
    // empty; use isEmpty() for that.
    EXPECT_EQ(all.size(), 0);
    EXPECT_FALSE(all.isEmpty());
    EXPECT_TRUE(all.coversFullMesh());
    EXPECT_EQ(list(all.getAssociatedAttributes()), (std::vector<int>{1, 2, 3}));
    for (int a : {1, 2, 3})
        EXPECT_TRUE(all.contains(a));
    EXPECT_FALSE(all.contains(4));
    EXPECT_EQ(list(all.getMarker()), (std::vector<int>{1, 1, 1}));
    EXPECT_TRUE(all.complement(sim.mesh()).isEmpty());

    const Marker odd(Where::Volume, {1, 3});
    // Attribute a sits at index a - 1, so {1, 3} on a mesh with attributes 1 to 3 gives 1, 0, 1.
    EXPECT_EQ(list(odd.getMarker()), (std::vector<int>{1, 0, 1}));
    EXPECT_FALSE(odd.coversFullMesh());
    EXPECT_EQ(list(odd.complement(sim.mesh()).getAssociatedAttributes()), (std::vector<int>{2}));
    // Listing every attribute, in whatever order, counts as full coverage even without the
    // everywhere flag.
    EXPECT_TRUE(Marker(Where::Volume, {3, 1, 2}).coversFullMesh());

    // Overlapping sets keep the shared number twice in the list, once everywhere else.
    const Marker overlap(Where::Volume, std::vector<std::string>{"inner", "middle"});
    EXPECT_EQ(overlap.size(), 3);
    EXPECT_EQ(list(overlap.getMarker()), (std::vector<int>{1, 1, 0}));
    // Only the length is compared, so the order in which the names are joined stays open.
    EXPECT_EQ(join_attribute_names(overlap, ",").size(), std::string("inner,middle").size());
}

TEST_F(MarkerOnMesh, NumbersOutsideTheMeshStayOutOfTheArrayAndBadNumbersAreRefused) {
    // The array has three entries, so 7 has no slot in it, yet contains(7) still holds because the
    // number remains in the list.
    const Marker beyond(Where::Volume, {2, 7});
    EXPECT_EQ(list(beyond.getMarker()), (std::vector<int>{0, 1, 0}));
    EXPECT_TRUE(beyond.contains(7));
    // Attribute numbers start at 1. The constructor and load both have to refuse anything lower.
    for (int bad : {0, -3}) {
        EXPECT_THROW(Marker(Where::Volume, {1, bad}), std::invalid_argument);
        Properties p(nlohmann::json::parse(R"({"Attributes": [1, )" + std::to_string(bad) +
                                           R"(], "Where": "Volume", "Everywhere": false})"));
        Marker m(Where::Boundary, {4});
        EXPECT_THROW(m.load(p), std::invalid_argument);
        EXPECT_EQ(m.getWhere(), Where::Boundary) << "a refused load leaves the marker as it was";
        EXPECT_EQ(list(m.getAssociatedAttributes()), (std::vector<int>{4}));
    }
}

TEST_F(MarkerOnMesh, TheArrayFollowsAReplacedMeshInPlace) {
    const Marker boundary(Where::Boundary, {6, 9});
    const fem::Array<int>* array = &boundary.getMarker();
    // The box has boundary attributes 1 to 6, so 9 has no slot yet.
    EXPECT_EQ(array->Size(), 6);
    // A mesh with more boundary attributes replaces the first: the same array object grows.
    fem::Mesh more = box(1, 1, 1);
    // The array is as long as the highest attribute, not the number of attributes in use: a single
    // face set to 9 makes it 9 entries long, with 6 and 9 at indices 5 and 8.
    more.SetBdrAttribute(0, 9);
    more.SetAttributes();
    // The capture only keeps the load's output out of the test log; its text is dropped.
    testing::internal::CaptureStdout();
    sim.simulation->getDomain()->loadMesh(save(more, dir, "more.mesh"), MeshOrdering::NONE);
    testing::internal::GetCapturedStdout();
    // Callers may hold a reference to the array across a mesh change, so the address must not
    // change when the contents are refilled.
    EXPECT_EQ(&boundary.getMarker(), array);
    ASSERT_EQ(array->Size(), 9);
    EXPECT_EQ((*array)[5], 1);
    EXPECT_EQ((*array)[8], 1);
}

TEST_F(MarkerOnMesh, FirstFillIsSafeFromSeveralThreads) {
    const Marker marker(Where::Boundary, {1, 5});
    // Sized in advance so that each thread writes its own element and the vector itself needs no
    // lock. The marker's array has not been requested before the threads start, so they compete
    // for the first fill.
    std::vector<const fem::Array<int>*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] { seen[t] = &marker.getMarker(); });
    for (auto& t : threads)
        t.join();
    for (const auto* s : seen)
        EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(list(*seen[0]), (std::vector<int>{1, 0, 0, 0, 1, 0}));
}

TEST_F(MarkerOnMesh, NamesPatternsAndTheirErrors) {
    try {
        Marker(Where::Volume, std::string("x"));
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Marker: Volume attribute set 'x' does not exist on the mesh.");
    }
    // A name written as a literal is a name, not the flag that selects everything.
    EXPECT_THROW(Marker(Where::Volume, "x"), std::invalid_argument);
    // A null pointer must be refused before a std::string is built from it, since that would be
    // undefined behaviour.
    EXPECT_THROW(Marker(Where::Volume, static_cast<const char*>(nullptr)), std::invalid_argument);
    try {
        // Even an empty list of names is refused here, so the location is checked whether or not
        // there is a name to look up.
        Marker(Where::Face, std::vector<std::string>{});
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Marker: location 'Face' is not supported (only Volume and Boundary are).");
    }
    // Plain numbers are accepted for a Face; the refusal comes only once an operation needs the
    // mesh's attributes.
    const Marker face(Where::Face, {1});
    try {
        face.getMarker();
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Marker::getMarker: location 'Face' is not supported (only Volume and Boundary are).");
    }
    EXPECT_THROW(Marker(Where::Face, true).contains(1), std::invalid_argument);
    EXPECT_THROW(face.complement(sim.mesh()), std::invalid_argument);

    const Marker inlets = Marker::fromPattern(Where::Boundary, "inlet.*");
    // As with the overlapping sets, only the joined length is checked, which leaves the order of
    // the matches open.
    EXPECT_EQ(join_attribute_names(inlets, "|").size(), std::string("inlet|inlet_2").size());
    EXPECT_TRUE(inlets.contains(5));
    EXPECT_TRUE(inlets.contains(3));
    EXPECT_FALSE(inlets.contains(1));
    // A pattern without a match gives an empty marker, whereas an exact name that does not exist
    // throws.
    EXPECT_TRUE(Marker::fromPattern(Where::Boundary, "nothing").isEmpty());
    // The regex error wins over the unsupported location, so the pattern is compiled first; the
    // valid pattern below gets as far as the location check.
    EXPECT_THROW(Marker::fromPattern(Where::Face, "(unclosed"), std::regex_error);
    EXPECT_THROW(Marker::fromPattern(Where::Face, "a.*"), std::invalid_argument);
}

TEST_F(MarkerOnMesh, UnionAndIntersection) {
    const Marker all(Where::Volume, true);
    const Marker some(Where::Volume, {3, 1, 3});
    for (const Marker& u : {all | some, some | all, all + some}) {
        EXPECT_TRUE(u.isEverywhere());
        EXPECT_EQ(u.getWhere(), Where::Volume);
    }
    // Intersecting with everywhere returns the listed side unchanged, in its order and with its
    // duplicate 3.
    for (const Marker& i : {all & some, some & all}) {
        EXPECT_FALSE(i.isEverywhere());
        EXPECT_EQ(list(i.getAssociatedAttributes()), (std::vector<int>{3, 1, 3}));
    }
    const Marker u = Marker(Where::Volume, {1, 2}) | Marker(Where::Volume, {2, 3});
    // A union drops duplicates: {1, 2} and {2, 3} give three numbers, not four.
    EXPECT_EQ(u.size(), 3);
    // An intersection does not: the right side's entries found on the left are kept, so {2, 3, 2}
    // against {1, 2} leaves 2 twice.
    EXPECT_EQ(list((Marker(Where::Volume, {1, 2}) & Marker(Where::Volume, {2, 3, 2})).getAssociatedAttributes()),
              (std::vector<int>{2, 2}));
    Marker named(Where::Volume, std::string("inner"));
    // After the union the marker no longer equals the set "inner", so it must give up the name and
    // keep only numbers.
    named |= Marker(Where::Volume, {3});
    EXPECT_TRUE(named.getAttributeSetNames().empty());
    EXPECT_EQ(named.size(), 3);
    try {
        (void)(Marker(Where::Volume, {1}) | Marker(Where::Boundary, {1}));
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Markers must be defined on the same Where. Marker A is defined on Volume and Marker "
                               "B is defined on Boundary.");
    }
    // Where::None matches no real location, so an undefined marker cannot be combined with a
    // volume one.
    EXPECT_THROW((void)(Marker(Where::Volume, {1}) & Marker(Where::None, {1})), std::invalid_argument);
}

TEST(Marker, SavedFormAndRestore) {
    Properties saved;
    Marker(Where::Boundary, {4, 2}).save(saved);
    // The numbers keep the order they were given in; they are not sorted on saving.
    EXPECT_EQ(saved.getJson().dump(), R"({"Attributes":[4,2],"Everywhere":false,"Where":"Boundary"})");
    Properties none;
    Marker().save(none);
    // The saved word is "None", while the printed form of the same location is "Undefined".
    EXPECT_EQ(none.getJson().dump(), R"({"Attributes":[],"Everywhere":false,"Where":"None"})");

    Marker restored;
    restored.load(saved);
    EXPECT_EQ(to_string(restored), "[4, 2] @Bnd");
    EXPECT_TRUE(restored.contains(2));

    try {
        // "Bnd" is the short form used in printing; load accepts only the saved spelling
        // "Boundary".
        restored.load(Properties(nlohmann::json::parse(R"({"Attributes": [], "Where": "Bnd", "Everywhere": false})")));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Properties::load: unknown Where value 'Bnd' for key 'Where'.");
    }
    testing::internal::CaptureStderr();
    // The flag has no default: leaving it out fails the load and names the key on stderr.
    EXPECT_ANY_THROW(restored.load(Properties(nlohmann::json::parse(R"({"Attributes": [], "Where": "Volume"})"))));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Everywhere"), std::string::npos);
}

} // namespace
