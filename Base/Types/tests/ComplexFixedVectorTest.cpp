/*
 * Checks how a complex 3-vector is printed, scaled by a complex number and carried to and from
 * JSON. Comparisons mostly go through the printed text, so a change of the output format shows up
 * in the reading tests as well. The second test feeds damaged JSON to one target and expects it
 * unchanged after each failure.
 */
#include "Base/Types/ComplexFixedVector.hpp"
#include "Core/Common/ApplicationException.hpp"
#include "Core/Serialization/Properties.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

namespace {
std::string text(ComplexFixedVector const& v) {
    std::ostringstream out;
    out << v;
    return out.str();
}
} // namespace

TEST(ComplexFixedVector, TextProductAndJson) {
    ComplexFixedVector const v({1.0, 2.0}, 0.0, {0.5, -0.25});
    EXPECT_EQ(text(v), "[1 + 2 j, 0 + 0 j, 0.5 - 0.25 j]");
    // A negative zero imaginary part has to print as "+ 0 j", without a minus sign.
    EXPECT_EQ(text(ComplexFixedVector({1.0, -0.0}, 0.0, 0.0)), "[1 + 0 j, 0 + 0 j, 0 + 0 j]");
    // Multiplying by j turns 1 + 2j into -2 + 1j and 0.5 - 0.25j into 0.25 + 0.5j.
    EXPECT_EQ(text(std::complex<double>(0.0, 1.0) * v), "[-2 + 1 j, 0 + 0 j, 0.25 + 0.5 j]");
    double const inf = std::numeric_limits<double>::infinity();
    auto const scaled = std::complex<double>(inf, 0.0) * ComplexFixedVector({1.0, 1.0}, 0.0, 0.0);
    // The modulus is infinite as soon as one part is, even beside a NaN, so this does not pin down
    // which part holds the infinity.
    EXPECT_TRUE(std::isinf(std::abs(scaled[0]))) << "infinite products are recovered, not NaN";
    EXPECT_EQ(ComplexFixedVector().Size(), 3);

    nlohmann::json const json = v;
    EXPECT_EQ(json,
              nlohmann::json::parse(R"({"X": {"Imag": 2.0, "Real": 1.0}, "Y": {"Imag": 0.0, "Real": 0.0},
                                               "Z": {"Imag": -0.25, "Real": 0.5}})"));
    EXPECT_EQ(text(json.get<ComplexFixedVector>()), text(v));
}

TEST(ComplexFixedVector, FailedReadsLeaveTheTargetAndListsNeedArrays) {
    // Sevens in all three entries, so that an entry overwritten by a failed read would show.
    ComplexFixedVector target({7.0, 7.0}, 7.0, 7.0);
    auto const before = text(target);
    struct Case {
        char const* json;
        char const* error;
    };
    // Three of the cases have a good X before the fault: storing entry by entry would turn X into
    // 1 + 2j before the error.
    Case const cases[] = {
        {R"({"X": {"Real": 1, "Imag": 2}, "Y": {"Real": 0}, "Z": {"Real": 0, "Imag": 0}})",
         "key 'Imag' not found"},
        {R"({"X": {"Real": 1, "Imag": 2}, "Y": 3, "Z": {"Real": 0, "Imag": 0}})",
         "cannot use at() with number"},
        {R"({"X": {"Real": 1, "Imag": 2}, "Y": {"Real": 0, "Imag": 0}})", "key 'Z' not found"},
        {R"({"X": {"Real": "1", "Imag": 2}, "Y": {"Real": 0, "Imag": 0}, "Z": {"Real": 0, "Imag": 0}})",
         "type must be number, but is string"},
    };
    for (auto const& c : cases) {
        try {
            // Called directly on the existing target, since get would build a new object and could
            // not show a partial write.
            from_json(nlohmann::json::parse(c.json), target);
            ADD_FAILURE() << c.json;
        } catch (nlohmann::json::exception const& e) {
            // The library puts its own prefix before the message, so just a part of the text is
            // looked for.
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        EXPECT_EQ(text(target), before);
    }
    // Null and true are valid JSON but no numbers, and are expected to raise the application's
    // exception type instead of the JSON library's.
    for (char const* part : {"null", "true"}) {
        auto const json = std::string(R"({"X": {"Real": 1, "Imag": )") + part +
                          R"(}, "Y": {"Real": 0, "Imag": 0}, "Z": {"Real": 0, "Imag": 0}})";
        EXPECT_THROW(from_json(nlohmann::json::parse(json), target), ApplicationException) << part;
        EXPECT_EQ(text(target), before);
    }

    Properties properties(nlohmann::json::parse(
        R"({"List": [{"X": {"Real": 1, "Imag": 0}, "Y": {"Real": 0, "Imag": 1}, "Z": {"Real": 0, "Imag": 0}}],
            "Object": {"a": 1}})"));
    std::vector<ComplexFixedVector> list;
    properties.load(list, "List");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(text(list[0]), "[1 + 0 j, 0 + 1 j, 0 + 0 j]");
    testing::internal::CaptureStderr();
    // The key exists but holds an object and not an array. An exception is tolerated but not
    // required; the check is on the message.
    try {
        properties.load(list, "Object");
    } catch (std::exception const&) {
    }
    // rfind with position 0 tests for a prefix, so further output after the message is accepted.
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind(
                  "Assertion failed: Unknown key \"Object\" encountered during deserialization.\n", 0),
              0u);
}
