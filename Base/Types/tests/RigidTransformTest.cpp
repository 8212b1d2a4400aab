/*
 * Checks RigidTransform through three of its uses: applying it to points, inverting it, and moving
 * it to and from JSON. Two builders supply the inputs: halfTurn has exact entries and is compared
 * exactly, while tilted has no zero entries and is compared within a tolerance where arithmetic is
 * involved. The load test runs through Properties and compares the target before and after a
 * refused document.
 */
#include "Base/Types/RigidTransform.hpp"
#include "Core/Serialization/Properties.hpp"

#include <gtest/gtest.h>

#include <cmath>

using ostrel::Types::RigidTransform;

namespace {
// Half a turn about z: XX and YY become -1, while ZZ keeps the 1 of the default identity.
RigidTransform halfTurn(double tx, double ty) {
    RigidTransform t;
    t.rotation(0, 0) = -1.0;
    t.rotation(1, 1) = -1.0;
    t.translation(0) = tx;
    t.translation(1) = ty;
    return t;
}

RigidTransform tilted() {
    // A rotation about the axis (1, 1, 1)/√3 by 0.7 rad, and a translation.
    RigidTransform t;
    // Rodrigues' formula, R = c·I + s·K + (1 - c)·kkᵀ. The three axis components all equal u, so
    // kkᵀ has u·u = 1/3 everywhere.
    double const c = std::cos(0.7), s = std::sin(0.7), u = 1.0 / std::sqrt(3.0);
    // The cross-product matrix K of the axis; its signs set the sense of the turn.
    double const k[3][3] = {{0, -u, u}, {u, 0, -u}, {-u, u, 0}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            t.rotation(i, j) = (i == j ? c : 0.0) + s * k[i][j] + (1 - c) * u * u;
    t.translation = FixedVector(0.5, -2.0, 3.0);
    return t;
}
} // namespace

TEST(RigidTransform, DefaultJsonFormAndRowFirstKeys) {
    RigidTransform const identity;
    double const x[3] = {1.5, -2, 3};
    auto const y = identity.apply(x);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(y(i), x[i]);
    EXPECT_EQ(
        nlohmann::json(identity).dump(),
        R"({"Rotation":{"XX":1.0,"XY":0.0,"XZ":0.0,"YX":0.0,"YY":1.0,"YZ":0.0,"ZX":0.0,"ZY":0.0,"ZZ":1.0},)"
        R"("Translation":{"X":0.0,"Y":0.0,"Z":0.0}})");

    // A single off-diagonal entry shows a swap of rows and columns, which the symmetric identity
    // would hide.
    RigidTransform offDiagonal;
    offDiagonal.rotation(0, 1) = 5.0;
    auto const json = nlohmann::json(offDiagonal);
    EXPECT_EQ(json["Rotation"]["XY"], 5.0);
    EXPECT_EQ(json["Rotation"]["YX"], 0.0);
    auto const back = json.get<RigidTransform>();
    EXPECT_EQ(back.rotation(0, 1), 5.0);
    EXPECT_EQ(back.rotation(1, 0), 0.0);
}

TEST(RigidTransform, InverseUndoesTheMap) {
    // The inverse translation is -Rᵀt: for t = (1, 2, 0) the half turn gives (1, 2, 0) again, so
    // this map is its own inverse.
    auto const half = ostrel::Types::inverse(halfTurn(1, 2));
    EXPECT_EQ(half.rotation(0, 0), -1.0);
    EXPECT_EQ(half.translation(0), 1.0);
    EXPECT_EQ(half.translation(1), 2.0);
    for (auto const& t : {halfTurn(1, 2), tilted()}) {
        auto const inv = ostrel::Types::inverse(t);
        // The origin isolates the translation; the second point brings in the rotation too.
        double const points[2][3] = {{0, 0, 0}, {1, -2, 7}};
        for (auto const& p : points) {
            auto const there = t.apply(p);
            auto const back = inv.apply(there.GetData());
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(back(i), p[i], 1e-14);
        }
    }
}

TEST(RigidTransform, LoadThroughPropertiesKeepsTheTargetOnFailure) {
    RigidTransform target = tilted();
    auto document = nlohmann::json(halfTurn(3, 4));
    Properties good(nlohmann::json{{"Transform", document}});
    good.load(target, "Transform");
    EXPECT_EQ(target.translation(0), 3.0);

    struct Case {
        nlohmann::json transform;
        char const* fragment;
    };
    // Three copies of a good document, broken in one place each: a missing key, an array instead
    // of an object, and text instead of a number.
    auto noZZ = document;
    noZZ["Rotation"].erase("ZZ");
    auto arrayTranslation = document;
    arrayTranslation["Translation"] = nlohmann::json::array({1, 2, 3});
    auto text = document;
    text["Rotation"]["XY"] = "one";
    Case const cases[] = {{noZZ, "key 'ZZ' not found"},
                          {arrayTranslation, "cannot use at() with array"},
                          {text, "type must be number, but is string"}};
    for (auto const& c : cases) {
        RigidTransform kept = tilted();
        try {
            Properties(nlohmann::json{{"Transform", c.transform}}).load(kept, "Transform");
            ADD_FAILURE() << c.fragment;
        } catch (nlohmann::json::exception const& e) {
            // The JSON library puts its own prefix before the message, so a fragment is searched
            // for.
            EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
        }
        // A load that wrote entries as it read them would leave a mix of both transforms here.
        EXPECT_EQ(nlohmann::json(kept), nlohmann::json(tilted()));
    }
    // Whole numbers written without a decimal point must load as doubles.
    auto integers = nlohmann::json::parse(
        R"({"Rotation":{"XX":1,"XY":0,"XZ":0,"YX":0,"YY":1,"YZ":0,"ZX":0,"ZY":0,"ZZ":1},"Translation":{"X":1,"Y":2,"Z":3}})");
    EXPECT_EQ(integers.get<RigidTransform>().translation(2), 3.0);
}
