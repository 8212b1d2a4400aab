/*
 * Builds the two kinds of interface condition directly and from JSON, and checks the names,
 * markers and transform they hold afterwards. Restoring goes through the serialization factory or
 * straight through the constructor that takes Properties. The matching kind refers to its sides by
 * lists of marker names and adds a transform, while the merged kind holds two Marker objects of
 * its own. Malformed input is checked by the exception thrown, by the key named on stderr, or by
 * both.
 */
#include "Base/Types/RigidTransform.hpp"
#include "Core/Mesh/TransformPoint.hpp"
#include "Core/Mesh/MatchingInterfaceCondition.hpp"
#include "Core/Mesh/MergedInterfaceCondition.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <gtest/gtest.h>

namespace {

Properties interfaceConditionParse(const std::string& text) {
    return Properties(nlohmann::json::parse(text));
}

// An identity rotation with a shift of 0.5 along z, left without a closing brace for the enclosing
// object; the tests append that themselves.
const char* shiftedTransform = R"({"Rotation": {"XX": 1, "XY": 0, "XZ": 0, "YX": 0, "YY": 1, "YZ": 0, "ZX": 0, "ZY": 0,
                                                "ZZ": 1}, "Translation": {"X": 0, "Y": 0, "Z": 0.5}})";

TEST(MatchingInterfaceCondition, ConstructionAndRestore) {
    // Single names passed to the constructor become one-entry lists.
    const MatchingInterfaceCondition single("pair", "left", "right", {});
    EXPECT_EQ(single.getName(), "pair");
    EXPECT_EQ(single.getMarker0Names(), std::vector<std::string>{"left"});
    EXPECT_EQ(single.getMarker1Names(), std::vector<std::string>{"right"});

    // The factory key carries the "Mesh." prefix, and the condition's name sits in a nested
    // object. The two sides may list different numbers of markers, here two and one.
    const auto restored = std::dynamic_pointer_cast<MatchingInterfaceCondition>(Serialization::create(
        "Mesh.MatchingInterfaceCondition",
        interfaceConditionParse(
            std::string(R"({"Name": {"Name": "iface"}, "Marker0Names": ["a", "b"], "Marker1Names": ["c"],
                              "Transform": )") +
            shiftedTransform + "}")));
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->getName(), "iface");
    EXPECT_EQ(restored->getMarker0Names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(restored->getMarker1Names(), std::vector<std::string>{"c"});
    // The origin is unaffected by the rotation, so the result is the translation alone; 0.5 is
    // exact in binary, which permits comparison with ==.
    const double origin[3] = {0, 0, 0};
    EXPECT_EQ(ostrel::transformPoint(restored->getTransform(), origin), (std::array<double, 3>{0, 0, 0.5}));

    // "XY" is row X, column Y: this rotation takes (0, 1, 0) to (1, 0, 0).
    const MatchingInterfaceCondition turned(interfaceConditionParse(
        R"({"Name": {"Name": "t"}, "Marker0Names": [], "Marker1Names": [], "Transform": {"Rotation": {"XX": 0,
            "XY": 1, "XZ": 0, "YX": -1, "YY": 0, "YZ": 0, "ZX": 0, "ZY": 0, "ZZ": 1}, "Translation": {"X": 0, "Y": 0,
            "Z": 0}}})"));
    // Row X gives 0*0 + 1*1 + 0*0 = 1 and row Y gives -1*0 + 0*1 + 0*0 = 0. Reading the matrix
    // transposed would give (-1, 0, 0) instead.
    const double y[3] = {0, 1, 0};
    EXPECT_EQ(ostrel::transformPoint(turned.getTransform(), y), (std::array<double, 3>{1, 0, 0}));

    // A single name where a list belongs is reported (and read as a one-name list).
    testing::internal::CaptureStderr();
    const MatchingInterfaceCondition scalar(
        interfaceConditionParse(std::string(R"({"Name": {"Name": "x"}, "Marker0Names": "a",
                                                                 "Marker1Names": ["c"], "Transform": )") +
                                shiftedTransform + "}"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("\"Marker0Names\""), std::string::npos);
    // A bare name is tolerated above, but a number inside the list is not converted to a name.
    EXPECT_THROW(
        MatchingInterfaceCondition(interfaceConditionParse(R"({"Name": {"Name": "x"}, "Marker0Names": [1],
                                                      "Marker1Names": [], "Transform": {}})")),
        nlohmann::json::type_error);
}

TEST(MergedInterfaceCondition, CopiesItsMarkersAndRestores) {
    Marker side0(Where::Boundary, {1});
    const MergedInterfaceCondition condition("glue", side0, Marker(Where::Boundary, {2}));
    // Both location and attributes change, so a condition that merely referred to side0 would now
    // print "[7] @Vol".
    side0 = Marker(Where::Volume, {7});
    EXPECT_EQ(condition.getName(), "glue");
    EXPECT_EQ(to_string(condition.getMarker0()), "[1] @Bnd");
    EXPECT_EQ(to_string(condition.getMarker1()), "[2] @Bnd");

    const auto restored = std::dynamic_pointer_cast<MergedInterfaceCondition>(Serialization::create(
        "Mesh.MergedInterfaceCondition",
        interfaceConditionParse(
            R"({"Name": {"Name": "m"}, "Marker0": {"Attributes": [1], "Where": "Boundary", "Everywhere": false},
                  "Marker1": {"Attributes": [3, 4], "Where": "Boundary", "Everywhere": false}})")));
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->getMarker0().getWhere(), Where::Boundary);
    EXPECT_EQ(to_string(restored->getMarker1()), "[3, 4] @Bnd");

    testing::internal::CaptureStderr();
    // Both markers are required. The exception type is left open; what is fixed is that stderr
    // names the absent key.
    EXPECT_ANY_THROW(MergedInterfaceCondition(interfaceConditionParse(
        R"({"Name": {"Name": "m"}, "Marker0": {"Attributes": [1], "Where": "Boundary", "Everywhere": false}})")));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("\"Marker1\""), std::string::npos);
}

} // namespace
