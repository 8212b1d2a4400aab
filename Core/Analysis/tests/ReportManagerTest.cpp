/*
 * Tests how a ReportManager is saved, restored and searched by name, with error texts compared
 * word for word. Saved managers are written as JSON literals and turned into Properties, so a
 * restore runs without any file. A small class registered here under its own name supplies a list
 * entry that can be looked up but is of the wrong type.
 */
#include "Core/Common/ApplicationException.hpp"
#include "Core/Common/UniqueName.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Analysis/ReportManager.hpp"

#include <gtest/gtest.h>

namespace {

Properties reportManagerParse(const char* text) {
    return Properties(nlohmann::json::parse(text));
}

// A registered persistent class that is not a report.
struct NotAReport : SerializableObject, SerializationTrait {
    explicit NotAReport(const Properties& p) : SerializableObject("test.NotAReport", p) {}
    void load(const Properties&) override {}
    void save(Properties&) const override {}
};
// The initialiser is run for its side effect: it makes "test.NotAReport" a known name, so the last
// case of BadSavedManagers gets past the name lookup and fails on the type instead.
[[maybe_unused]] const bool
    OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<NotAReport>("test.NotAReport");

TEST(ReportManager, EmptyManagerSavesAnEmptyListAndRestoresFromIt) {
    const ReportManager manager;
    Properties saved;
    manager.save(saved);
    EXPECT_EQ(saved.getJson().dump(), R"({"ClassName":"ReportManager","Reports":[]})");
    // The cast gives null if the name produced another class, and ASSERT_TRUE then ends the test
    // before the pointer is used.
    const auto restored =
        std::dynamic_pointer_cast<ReportManager>(Serialization::create("ReportManager", saved));
    ASSERT_TRUE(restored);
    EXPECT_TRUE(restored->getReports().empty());
}

TEST(ReportManager, UnknownNamesAreErrors) {
    const ReportManager manager;
    try {
        manager.getReport("Power");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Report named: \"Power\" not found");
    }
}

TEST(ReportManager, BadSavedManagers) {
    struct Case {
        const char* json;
        const char* message;
        const char* stderrKey;
    };
    const Case cases[] = {
        {R"({"ClassName": "ReportManager"})", "Unknown key \"Reports\" encountered during deserialization.",
         "Reports"},
        {R"({"Reports": [{"Name": "a"}]})", "Unknown key \"ClassName\" encountered during deserialization.",
         "ClassName"},
        {R"({"Reports": [{"ClassName": "test.Missing"}]})",
         "Unknown class name encountered during deserialization: \"test.Missing\".", nullptr},
        {R"({"Reports": [{"ClassName": "test.NotAReport"}]})",
         "Could not restore object of type \"test.NotAReport\".", nullptr},
    };
    for (const auto& c : cases) {
        // Capture starts afresh for each case and is closed by GetCapturedStderr after the catch,
        // so one case's output cannot satisfy the next case's check.
        testing::internal::CaptureStderr();
        try {
            ReportManager{reportManagerParse(c.json)};
            // ADD_FAILURE, unlike FAIL, does not return, so the capture is still closed and the
            // remaining cases run.
            ADD_FAILURE() << c.json;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        const auto err = testing::internal::GetCapturedStderr();
        // A null key means the case makes no demand on stderr.
        if (c.stderrKey) {
            EXPECT_NE(err.find(c.stderrKey), std::string::npos) << err;
        }
    }
}

} // namespace
