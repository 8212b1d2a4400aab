/*
 * Pins down which claims and values the validators refuse, and the exact words they use.
 * Validators that return a Validation go through messages() and are compared as whole ordered
 * lists, where an empty list means accepted; those that throw are caught and their what() text is
 * compared. Rewording a message or reordering the issues therefore needs a matching change here.
 * Claims are built from the addresses of local variables, which stay in scope until the checks
 * have run.
 */
#include "Base/Methods/CompositeEngines.hpp"
#include "Base/Traits/Validators.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Collects the issue texts in order and also expects each issue to be an error. The expectation is
// not fatal, so a wrong severity is reported and the remaining texts are still gathered for the
// comparison.
std::vector<std::string> messages(Validation const& validation) {
    std::vector<std::string> out;
    for (auto const& issue : validation.issues) {
        EXPECT_EQ(issue.severity, Validation::error) << issue.message;
        out.push_back(issue.message);
    }
    return out;
}

fem::Array<int> array(std::initializer_list<int> values) {
    fem::Array<int> out;
    for (int v : values)
        out.Append(v);
    return out;
}

TEST(Validators, MaterialClaimsNameEveryAttributeClaimedTwiceOrByNone) {
    // The region below holds 1 to 3, so `c` with its 4 lies outside it, while `none` stays empty
    // to act as a material without attributes.
    fem::Array<int> const a = array({1, 2}), b = array({2}), c = array({4}), three = array({3}), none;
    // Only the addresses of these integers matter: they tell one material from another, so two
    // claims with &ida are the same material added twice.
    int ida = 0, idb = 0, idc = 0;
    Marker const region(Where::Volume, {1, 2, 3});
    struct Case {
        std::vector<ostrel::Validators::MaterialClaim> claims;
        std::vector<std::string> expected;
    };
    // In the second case copper takes {1, 2} and steel {2}, so 2 is claimed twice and 3 by none:
    // two messages, the overlap first. In the third, the repeated copper gives only the "added
    // twice" message and no overlap on 1 and 2. In the fourth, 1 to 3 are covered and just the
    // stray 4 is reported.
    Case const cases[] = {
        {{{&ida, "copper", &a}, {&idb, "air", &three}}, {}},
        {{{&ida, "copper", &a}, {&idb, "steel", &b}},
         {"M: attribute 2 is claimed by the materials \"copper\" and \"steel\"; each attribute takes one "
          "material.",
          "M: the attributes [3] of the model's region have no material; each attribute of the region takes "
          "one "
          "material."}},
        {{{&ida, "copper", &a}, {&ida, "copper", &a}, {&idb, "air", &three}},
         {"M: the material \"copper\" was added twice."}},
        {{{&ida, "copper", &a}, {&idb, "air", &three}, {&idc, "ghost", &c}},
         {"M: the material \"ghost\" covers the attributes [4], which are not in the model's region."}},
        {{{&ida, "empty", &none}},
         {"M: the attributes [1, 2, 3] of the model's region have no material; each attribute of the region "
          "takes one material."}},
    };
    for (auto const& c : cases)
        EXPECT_EQ(messages(ostrel::Validators::validateMaterialClaims("M", region, c.claims)), c.expected);
}

TEST(Validators, ConditionsThatPrescribeTheSameThingMayNotMeet) {
    // The shared attribute 11 comes second in inletAndWalls, so a comparison of first entries
    // alone would miss the overlap.
    Marker const inlet(Where::Boundary, {11}), inletAndWalls(Where::Boundary, {13, 11}),
        outlet(Where::Boundary, {12});
    // Same number as the inlet but on volumes, so it must not count as a meeting.
    Marker const volume(Where::Volume, {11});
    int one = 0, two = 0, three = 0;
    using Claim = ostrel::Validators::ConditionClaim;
    struct Case {
        std::vector<Claim> claims;
        std::vector<std::string> expected;
    };
    // Two claims clash when their third entry is the same non-empty text and their markers share
    // an attribute of the same kind. "the potential" and "the wall" may both sit on 11, and so may
    // two conditions whose text is empty. A repeated address is reported as added twice, without a
    // clash message on top.
    Case const cases[] = {
        {{{&one, "a", "the potential", &inlet}, {&two, "b", "the potential", &inletAndWalls}},
         {"M: the conditions 'a' and 'b' both prescribe the potential on Boundary attribute 11; an attribute "
          "takes one such condition."}},
        {{{&one, "a", "the potential", &inlet}, {&two, "b", "the potential", &outlet}}, {}},
        {{{&one, "a", "the potential", &inlet}, {&two, "b", "the potential", &volume}}, {}},
        {{{&one, "a", "the potential", &inlet}, {&two, "flux", "", &inlet}, {&three, "flux2", "", &inlet}},
         {}},
        {{{&one, "a", "the potential", &inlet}, {&two, "b", "the wall", &inlet}}, {}},
        {{{&one, "a", "the potential", &inlet}, {&one, "a", "the potential", &inlet}},
         {"M: the condition 'a' was added twice."}},
    };
    for (auto const& c : cases)
        EXPECT_EQ(messages(ostrel::Validators::validateExclusiveConditions("M", c.claims)), c.expected);
}

TEST(Validators, ConditionsThatSetTheFieldOrItsFluxTakeAFaceAlone) {
    using ostrel::Validators::FaceRole;
    // `port` and `walls` meet on 11 alone; `other` shares nothing with `port`.
    Marker const port(Where::Boundary, {11}), walls(Where::Boundary, {13, 11}), other(Where::Boundary, {12});
    int one = 0, two = 0;
    using Claim = ostrel::Validators::ConditionClaim;
    std::string const clash =
        "M: the conditions 'a' ({}) and 'b' ({}) both act on Boundary attribute 11; one would "
        "override or be lost beside the other. A face takes one condition that fixes the field "
        "or sets its flux (only added fluxes stack).";
    struct Case {
        FaceRole first, second;
        char const *whatFirst, *whatSecond;
        bool refused;
    };
    // Added fluxes stack with each other and two zero traces agree, so those pairs pass. Each
    // other pairing listed is refused, even a zero trace beside an added flux.
    Case const cases[] = {
        {FaceRole::Trace, FaceRole::Flux, "a wall", "a port", true},
        {FaceRole::Flux, FaceRole::Flux, "a port", "a port", true},
        {FaceRole::Flux, FaceRole::AddedFlux, "no heat flux", "a heat flux", true},
        {FaceRole::Trace, FaceRole::AddedFlux, "the temperature", "a heat flux", true},
        {FaceRole::ZeroTrace, FaceRole::AddedFlux, "a clamp", "a traction", true},
        {FaceRole::ZeroTrace, FaceRole::Flux, "a wall", "no wall", true},
        {FaceRole::AddedFlux, FaceRole::AddedFlux, "a heat flux", "a convective heat flux", false},
        {FaceRole::ZeroTrace, FaceRole::ZeroTrace, "a clamp", "a clamp", false},
    };
    for (auto const& c : cases) {
        std::vector<Claim> const claims{{&one, "a", c.whatFirst, &port, c.first},
                                        {&two, "b", c.whatSecond, &walls, c.second}};
        // The pattern is a std::string known only at run time, so fmt::runtime is needed where fmt
        // would otherwise check the format during compilation.
        std::vector<std::string> const expected =
            c.refused ? std::vector<std::string>{fmt::format(fmt::runtime(clash), c.whatFirst, c.whatSecond)}
                      : std::vector<std::string>{};
        EXPECT_EQ(messages(ostrel::Validators::validateExclusiveConditions("M", claims)), expected)
            << c.whatFirst << " / " << c.whatSecond;
        // Faces of their own never meet.
        std::vector<Claim> const apart{{&one, "a", c.whatFirst, &port, c.first},
                                       {&two, "b", c.whatSecond, &other, c.second}};
        EXPECT_TRUE(messages(ostrel::Validators::validateExclusiveConditions("M", apart)).empty());
    }
}

TEST(Validators, MaterialsNeedVolumeMarkers) {
    EXPECT_NO_THROW(ostrel::Validators::requireVolumeMarker("Owner", "m", Marker(Where::Volume, {1})));
    // Caught by hand rather than with EXPECT_THROW, because the wording is compared too: it must
    // name the owner, the material, the kind of marker and its attributes.
    try {
        ostrel::Validators::requireVolumeMarker("Owner", "m", Marker(Where::Boundary, {3}));
        FAIL() << "a boundary marker was taken";
    } catch (std::invalid_argument const& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Owner: material 'm' needs a volume marker (@ Vol), got a Boundary "
                  "marker (3).");
    }
}

TEST(Validators, PropertyValuesOutOfTheirRangeAreRefusedWithTheirValue) {
    using ostrel::Common::PropertyRange;
    double const inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    struct Case {
        double value;
        PropertyRange range;
        char const* message; // null: accepted
    };
    // Zero separates the two ranges: NotNegative takes it and Positive does not. The value -1e-300
    // shows that there is no tolerance below zero. NaN makes every ordered comparison false, so a
    // bare `value < 0` test would let it through, and infinity is greater than 0 yet refused for
    // not being finite.
    Case const cases[] = {
        {1.0, PropertyRange::Positive, nullptr},
        {0.0, PropertyRange::NotNegative, nullptr},
        {0.0, PropertyRange::Positive, "O: the k must be a finite number greater than 0, got 0."},
        {-1e-300, PropertyRange::NotNegative, "O: the k must be a finite number of at least 0, got -1e-300."},
        {nan, PropertyRange::NotNegative, "O: the k must be a finite number of at least 0, got nan."},
        {inf, PropertyRange::Positive, "O: the k must be a finite number greater than 0, got inf."},
    };
    for (auto const& c : cases) {
        if (!c.message) {
            EXPECT_NO_THROW(ostrel::Common::require_in_range(c.value, c.range, "O", "k"));
            continue;
        }
        try {
            ostrel::Common::require_in_range(c.value, c.range, "O", "k");
            // ADD_FAILURE records the failure without leaving the test, so the remaining cases
            // still run; FAIL would return at once.
            ADD_FAILURE() << "accepted " << c.value;
        } catch (std::invalid_argument const& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

TEST(Validators, NamingMaterialPutsTheMaterialBeforeARefusal) {
    // The body only throws, so without the explicit `-> int` the lambda's return type would be
    // deduced as void.
    auto const refused = []() -> int { throw std::invalid_argument("the k must be positive, got -1."); };
    try {
        ostrel::Validators::namingMaterial("SolidTemperatureMaterial", "steel", refused);
        FAIL() << "nothing was thrown";
    } catch (std::invalid_argument const& error) {
        EXPECT_EQ(std::string(error.what()),
                  "SolidTemperatureMaterial 'steel': the k must be positive, got -1.");
    }
    // When nothing is thrown, the callable's result comes back unchanged.
    EXPECT_EQ(ostrel::Validators::namingMaterial("M", "m", [] { return 3; }), 3);
}

} // namespace
