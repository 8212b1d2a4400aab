/*
 * Tests point probes, the report that evaluates a named function at their points, and the monitor
 * that records those results over time. The probe tests need no simulation and compare coordinates
 * exactly. The report and monitor tests run on a cube whose two halves have different attributes,
 * so the value at a point tells which half it was found in. Points outside the mesh, unknown
 * function names and damaged saved data are each checked for their own outcome: an error value
 * with a warning, an exception, or a refusal to restore.
 */
#include "Core/Analysis/MinMaxReport.hpp"
#include "Core/Analysis/Probe.hpp"
#include "Core/Analysis/ProbeMonitor.hpp"
#include "Core/Analysis/ProbeReport.hpp"
#include "Core/Analysis/tests/AnalysisFixture.hpp"
#include "Core/Events/Event.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <cmath>
#include <limits>

using namespace analysistest;

namespace {

// Copies the points into arrays so that whole lists can be compared with ==, without tolerance and
// in order.
std::vector<std::array<double, 3>> coordinates(Probe const& probe) {
    std::vector<std::array<double, 3>> list;
    for (auto const& p : probe.getPoints())
        list.push_back({p.x, p.y, p.z});
    return list;
}

TEST(Probe, LinesAreEvenlySpacedFromTheirStart) {
    using List = std::vector<std::array<double, 3>>;
    EXPECT_EQ(coordinates(Probe::LineProbe(Point(0, 0, 0), Point(1, 0, 0), 3)),
              (List{{0, 0, 0}, {0.5, 0, 0}, {1, 0, 0}}));
    // The expected end is written as start plus difference because the coordinates are compared
    // exactly, and that sum may differ from the literal 0.7 or -0.4 in the last bit.
    EXPECT_EQ(coordinates(Probe::LineProbe(Point(0.1, 0.2, 0.3), Point(0.7, -0.4, 0.3), 2)),
              (List{{0.1, 0.2, 0.3}, {0.1 + (0.7 - 0.1), 0.2 + (-0.4 - 0.2), 0.3}}));
    // A line of zero length is allowed and repeats its point.
    EXPECT_EQ(coordinates(Probe::LineProbe(Point(1, 2, 3), Point(1, 2, 3), 4)), (List(4, {1, 2, 3})));
    EXPECT_EQ(coordinates(Probe::PointProbe(1, 2, 3)), (List{{1, 2, 3}}));
    for (std::uint32_t count : {0u, 1u})
        EXPECT_EQ(errorOf([&] { Probe::LineProbe(Point(0, 0, 0), Point(1, 0, 0), count); }),
                  "Number of points must be at least 2.");
}

TEST(Probe, UnusableCoordinatesAndCountsAreRefused) {
    double const nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(errorOf([&] { Probe::PointProbe(nan, 0, 0); }),
              "Probe: point (nan, 0, 0) is not finite; give finite coordinates.");
    EXPECT_NE(errorOf([&] { Probe::LineProbe(Point(0, 0, 0), Point(0, INFINITY, 0), 3); }), "");
    // The number still fits in 32 bits, so it reaches the probe unchanged and is refused by the
    // probe's own limit.
    EXPECT_EQ(errorOf([&] { Probe::LineProbe(Point(0, 0, 0), Point(1, 0, 0), 4'000'000'000u); }),
              "Probe: 4000000000 points asked for; a probe holds at most 10000000.");
}

TEST(Probe, SavedPointsReplaceThePointsOnLoad) {
    Properties saved;
    Probe().save(saved);
    EXPECT_EQ(saved.getJson().dump(), R"({"Points":[]})");
    Probe line = Probe::LineProbe(Point(0, 0, 0), Point(1, 1, 1), 5);
    // Loading an empty list clears the five points: load replaces and does not append.
    line.load(saved);
    EXPECT_TRUE(line.getPoints().empty());
    // Saving into the same Properties overwrites the earlier "Points" entry.
    Probe::PointProbe(1, 2, 3).save(saved);
    EXPECT_EQ(saved.getJson().dump(), R"({"Points":[{"X":1.0,"Y":2.0,"Z":3.0}]})");
    line = Probe::LineProbe(Point(0, 0, 0), Point(1, 1, 1), 5);
    line.load(saved);
    EXPECT_EQ(coordinates(line), (std::vector<std::array<double, 3>>{{1, 2, 3}}));
    // A missing key and a value that is not an array are reported alike, hence one message for all
    // four inputs.
    for (char const* bad : {R"({})", R"({"Points": {}})", R"({"Points": 3})", R"({"Points": null})"})
        EXPECT_EQ(errorOf([&] { line.load(Properties(nlohmann::json::parse(bad))); }),
                  "Unknown key \"Points\" encountered during deserialization.")
            << bad;
}

/// The unit cube cut at x = 0.5 into two hexahedra of attributes 1 and 2.
class ProbeReportTest : public AnalysisTest {
protected:
    void SetUp() override {
        fem::Mesh halves = meshtest::box(2, 1, 1, false, 1, 1, 1);
        fem::Vector center(3);
        for (int e = 0; e < halves.GetNE(); ++e) {
            halves.GetElementCenter(e, center);
            // The element centers lie at x = 0.25 and x = 0.75, which gives the attributes 1 and
            // 2.
            halves.SetAttribute(e, center(0) < 0.5 ? 1 : 2);
        }
        // Refreshes the mesh's own list of attributes after the elements were changed one by one,
        // so it has to follow the loop.
        halves.SetAttributes();
        load(halves);
    }
};

TEST_F(ProbeReportTest, PointsInsideOnASharedFaceAndOutside) {
    ProbeReport const report("p", Probe({Point(0.25, 0.5, 0.5), Point(0.5, 0.3, 0.7), Point(0.75, 1.0, 0.0)}),
                             "Cell Attribute");
    ProbeReport::Result result;
    EXPECT_EQ(printed([&] { result = report.evaluateAll(); }), "");
    ASSERT_EQ(result.size(), 3u);
    // The second point lies on the face between the halves and gets the mean of both sides, (1 +
    // 2) / 2 = 1.5. The third is on the outer boundary and still counts as inside.
    double const expected[] = {1.0, 1.5, 2.0};
    for (std::size_t i = 0; i < 3; ++i) {
        // Results come in the order of the probe's points, each paired with its point.
        EXPECT_EQ(result[i].first.x, report.getProbe().getPoints()[i].x);
        ASSERT_TRUE(result[i].second.isValid());
        EXPECT_DOUBLE_EQ(result[i].second.Scalar(), expected[i]);
    }
    ProbeReport const position = ProbeReport::SinglePoint("q", "Position", 0.25, 0.5, 0.75);
    FixedVector const at = position.evaluate().Vector();
    EXPECT_NEAR(at(0), 0.25, 1e-14);
    EXPECT_NEAR(at(1), 0.5, 1e-14);
    EXPECT_NEAR(at(2), 0.75, 1e-14);
}

TEST_F(ProbeReportTest, APointOutsideTheMeshIsWarnedAboutOnce) {
    ProbeReport const report = ProbeReport::SinglePoint("p", "Cell Attribute", 2, 0, 0);
    std::string const out = printed([&] {
        for (int i = 0; i < 3; ++i) {
            Value const v = report.evaluate();
            EXPECT_EQ(v.getStatus(), ValueStatus::Error);
            // The failed value still has the type the function would have given, so a reader has
            // to check the status and not the type.
            EXPECT_EQ(v.getType(), ValueType::Scalar);
        }
    });
    EXPECT_EQ(out, "Warning: ProbeReport 'p': point (2, 0, 0) is outside the mesh.\n");
    // A restored report locates again, and so warns again.
    Properties saved;
    report.save(saved);
    EXPECT_EQ(saved.getJson().dump(),
              R"({"CffFunctionName":"Cell Attribute","ClassName":"ProbeReport","Name":"p",)"
              R"("Probe":{"Points":[{"X":2.0,"Y":0.0,"Z":0.0}]}})");
    auto const restored = std::dynamic_pointer_cast<ProbeReport>(Serialization::create("ProbeReport", saved));
    ASSERT_TRUE(restored);
    EXPECT_EQ(printed([&] { restored->evaluate(); }), out);
}

TEST_F(ProbeReportTest, LinesMissingFunctionsAndEmptyProbes) {
    ProbeReport const line =
        ProbeReport::Line("l", "Cell Attribute", {0.125, 0.5, 0.5}, {0.875, 0.5, 0.5}, 4);
    EXPECT_EQ(errorOf([&] { line.evaluate(); }),
              "ProbeReport::evaluate(): probe carries multiple points; use evaluateAll() instead.");
    // The points are at x = 0.125, 0.375, 0.625 and 0.875, so the first falls in the half with
    // attribute 1 and the last in the half with attribute 2.
    auto const all = line.evaluateAll();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].second.Scalar(), 1.0);
    EXPECT_EQ(all[3].second.Scalar(), 2.0);
    EXPECT_EQ(errorOf([] {
                  ProbeReport::Line("l", "f", {0, 0, 0}, {1, 0, 0}, 1);
              }),
              "Number of points must be at least 2.");

    // An unknown name is an error on every evaluation, naming the closest registered names.
    ProbeReport const missing("m", Probe({Point(0.1, 0.1, 0.1), Point(5, 5, 5)}), "Positon");
    for (int i = 0; i < 2; ++i) {
        std::string const error = errorOf([&] { missing.evaluateAll(); });
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test; the rest of the message is left open.
        EXPECT_EQ(error.rfind("ProbeReport 'm': coefficient function \"Positon\" not found; the closest "
                              "names are \"Position\"",
                              0),
                  0u)
            << error;
    }
    ProbeReport const empty("e", Probe(), "Position");
    EXPECT_TRUE(empty.evaluateAll().empty());
    // Without points, evaluate returns an error value instead of throwing as it does for several
    // points.
    EXPECT_EQ(empty.evaluate().getStatus(), ValueStatus::Error);
}

TEST_F(ProbeReportTest, AProbeMonitorKeepsEveryPointOfEverySample) {
    auto const report = std::make_shared<ProbeReport>(
        "p", Probe({Point(0.25, 0.5, 0.5), Point(0.5, 0.5, 0.5), Point(2, 0, 0)}), "Cell Attribute");
    // The empty event list selects the two default events, as the next check shows.
    auto monitor = std::make_shared<ProbeMonitor>("pm", report, std::vector<std::shared_ptr<Event>>{});
    EXPECT_EQ(monitor->getEvents().size(), 2u); // the defaults
    // The third point is outside the mesh, so the warning is captured here to keep it out of the
    // test output.
    printed([&] {
        monitor->evaluate(0.0);
        monitor->evaluate(0.5);
    });
    ASSERT_EQ(monitor->getSamples().size(), 2u);
    EXPECT_EQ(errorOf([&] { monitor->evaluate(NAN); }),
              "ProbeMonitor 'pm': the cycle value must be a finite number, got nan.");
    // The refused time must not leave a partial sample behind.
    EXPECT_EQ(monitor->getSamples().size(), 2u);
    EXPECT_EQ(monitor->getSamples()[1].first, 0.5);
    auto const& second = monitor->getSamples()[1].second;
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[1].second.Scalar(), 1.5);
    // A point outside the mesh keeps its place in each sample, so the index in a sample equals the
    // index in the probe.
    EXPECT_EQ(second[2].second.getStatus(), ValueStatus::Error);
    EXPECT_EQ(second[2].first.x, 2.0);

    Properties saved;
    monitor->save(saved);
    auto const restored =
        std::dynamic_pointer_cast<ProbeMonitor>(Serialization::create("ProbeMonitor", saved));
    ASSERT_TRUE(restored);
    Properties again;
    restored->save(again);
    // Saving the restored monitor has to give the same JSON, including the samples with an error
    // status.
    EXPECT_EQ(again.getJson(), saved.getJson());
    // The report is saved inside the monitor and rebuilt from there, so the restored monitor does
    // not share the original one.
    EXPECT_NE(restored->getReport(), report); // an object of its own
    EXPECT_EQ(restored->getReport()->getName(), "p");
    EXPECT_EQ(restored->getSamples().size(), 2u);
    // Points in the history are saved as plain arrays, unlike the X, Y and Z objects of the probe
    // itself.
    EXPECT_EQ(saved.getJson()["Samples"][0]["Points"][2]["Point"], nlohmann::json::parse("[2.0, 0.0, 0.0]"));

    // Loading replaces the history; a saved monitor without "Samples" has none.
    saved.getJson().erase("Samples");
    restored->load(saved);
    EXPECT_TRUE(restored->getSamples().empty());
    ProbeMonitor const fresh("f", report, {std::make_shared<Event>(Event::Kind::Iteration)});
    Properties freshSaved;
    fresh.save(freshSaved);
    // A monitor that never sampled still writes the key, with an empty array.
    EXPECT_EQ(freshSaved.getJson()["Samples"], nlohmann::json::array());
}

TEST_F(ProbeReportTest, AProbeMonitorWithoutItsReportIsRefused) {
    EXPECT_EQ(errorOf([] { ProbeMonitor("pm", nullptr, {}); }),
              "ProbeMonitor 'pm': the probe report is empty; give an existing ProbeReport.");
    ProbeMonitor const monitor(
        "pm", std::make_shared<ProbeReport>(ProbeReport::SinglePoint("p", "Position", 0, 0, 0)), {});
    Properties saved;
    monitor.save(saved);
    // The null is put in after saving because the constructor refuses a missing report, so no
    // monitor could have written it.
    saved.getJson()["Report"] = nullptr;
    EXPECT_EQ(errorOf([&] { Serialization::create("ProbeMonitor", saved); }),
              "ProbeMonitor 'pm': \"Report\" is null; a probe monitor needs its saved ProbeReport.");
    Properties other;
    MinMaxReport("mm", Marker(Where::Volume, true), "Position", MinMaxReport::Mode::Maximum).save(other);
    // This is a complete saved report of another class. It must be refused because the monitor
    // needs a ProbeReport.
    saved.getJson()["Report"] = other.getJson();
    EXPECT_EQ(errorOf([&] { Serialization::create("ProbeMonitor", saved); }),
              "Could not restore object of type \"MinMaxReport\".");
}

} // namespace
