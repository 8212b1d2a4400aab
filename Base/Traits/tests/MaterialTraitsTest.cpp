/*
 * Exercises the material and condition lists that a class gains by deriving from AddMaterialsTrait
 * and AddConditionsTrait. Part and Wall are small concrete entries, Holder joins both traits in
 * one object, and names() flattens the material list into a string so that order and repeats show
 * in a single comparison.
 */
#include "Base/Traits/MaterialTraits.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

class Part : public MaterialTrait {
public:
    // The attribute 1 is given both to the marker and to the list behind getAttributes(); nothing
    // here derives one from the other, so change them together.
    explicit Part(std::string name) : name(std::move(name)), marker(Where::Volume, {1}) { attributes.Append(1); }
    std::string_view getName() const override { return name; }
    fem::Array<int> const& getAttributes() const override { return attributes; }
    Marker const& getMarker() const override { return marker; }

private:
    std::string name;
    fem::Array<int> attributes;
    Marker marker;
};

class Wall : public ConditionTrait {
public:
    Wall() : marker(Where::Boundary, {2}) {}
    std::string_view getName() const override { return "wall"; }
    Marker const& getMarker() const override { return marker; }
    EntityMask supportedEntities() const override {
        return static_cast<EntityMask>(Where::Boundary) | static_cast<EntityMask>(Where::Interface);
    }

private:
    Marker marker;
};

struct Holder : AddMaterialsTrait<Part>, AddConditionsTrait<Wall> {};

std::string names(Holder const& h) {
    std::string out;
    for (auto const& m : h.getMaterials())
        out += std::string(m->getName()) + ";";
    return out;
}

} // namespace

TEST(MaterialTraits, ListsKeepInsertionOrderAndDuplicates) {
    Holder h;
    auto const a = std::make_shared<Part>("a");
    h.addMaterial(a);
    // The pointer `a` goes in a second time, so "a;b;a;" shows that a repeat is neither dropped
    // nor moved.
    h.addMaterials({std::make_shared<Part>("b"), a});
    EXPECT_EQ(names(h), "a;b;a;");
    h.clearMaterials();
    EXPECT_TRUE(h.getMaterials().empty());

    h.addCondition(std::make_shared<Wall>());
    // ASSERT ends the test here on a wrong size, before index 0 is read.
    ASSERT_EQ(h.getConditions().size(), 1u);
    EXPECT_EQ(h.getConditions()[0]->getMarker().getAssociatedAttributes()[0], 2);
    EXPECT_TRUE(h.getConditions()[0]->supportedEntities() & static_cast<ConditionTrait::EntityMask>(Where::Boundary));
}

TEST(MaterialTraits, NullEntriesAreRefusedAndChangeNothing) {
    Holder h;
    h.addMaterial(std::make_shared<Part>("a"));
    EXPECT_THROW(h.addMaterial(nullptr), std::invalid_argument);
    // The valid "b" comes before the null, so storing entries while checking them would leave
    // "a;b;" behind. The expected "a;" means the call adds everything or nothing.
    EXPECT_THROW(h.addMaterials({std::make_shared<Part>("b"), nullptr}), std::invalid_argument);
    EXPECT_EQ(names(h), "a;");
    EXPECT_THROW(h.addCondition(nullptr), std::invalid_argument);
    EXPECT_THROW(h.addConditions({nullptr}), std::invalid_argument);
    EXPECT_TRUE(h.getConditions().empty());
}
