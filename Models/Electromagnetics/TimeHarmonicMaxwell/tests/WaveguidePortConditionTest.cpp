// Waveguide ports and S-parameters against the closed forms of an empty WR-90 guide: a matched straight
// guide transmits the TE10 mode with |S21| = 1 and the phase e^{−jβℓ}, reflects nothing; moving the
// reference plane multiplies by e^{−2jβd}; a guide shorted by a perfect conductor reflects everything.
#include "Models/Electromagnetics/TimeHarmonicMaxwell/tests/TimeHarmonicMaxwellTestSupport.hpp"

#include "Base/Types/FixedMatrix.hpp"
#include "Base/Types/Value.hpp"
#include "Core/Common/ApplicationException.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/WaveguidePortConditions.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/reports/SParametersReport.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace waveguide_port_condition_test {

using namespace thmtest;

namespace {

double const a90 = 22.86e-3, b90 = 10.16e-3, length = 10e-3, f = 10e9;

double beta0() {
    double const k0 = 2.0 * M_PI * f / c0;
    return std::sqrt(k0 * k0 - std::pow(M_PI / a90, 2));
}

/// The empty guide z ∈ [0, ℓ]: input port at z = 0 (attribute 1), output port or a short at z = ℓ (6),
/// perfect conductors on the side walls (2 to 5).
std::shared_ptr<TimeHarmonicMaxwellModel> guideModel(int order, bool shorted) {
    auto model = std::make_shared<TimeHarmonicMaxwellModel>(f, Marker(Where::Volume, true), order);
    model->addMaterial(material("air", {1}, 1.0, 1.0, 0.0));
    model->addCondition(
        std::make_shared<PerfectElectricConductorCondition>("walls", Marker(Where::Boundary, {2, 3, 4, 5})));
    model->addCondition(std::make_shared<WaveguideInputPortCondition>("in", Marker(Where::Boundary, {1}), 0));
    if (shorted)
        model->addCondition(
            std::make_shared<PerfectElectricConductorCondition>("short", Marker(Where::Boundary, {6})));
    else
        model->addCondition(
            std::make_shared<WaveguideOutputPortCondition>("out", Marker(Where::Boundary, {6}), 0));
    return model;
}

cplx entry(Value const& value, int m = 0) {
    ComplexMatrix const& s = value.ComplexTensor();
    return {s.real()(0, m), s.imag()(0, m)};
}

/// The guide's mesh; `rotated`: every boundary quadrilateral lists its vertices from the next one on, as
/// mesh files may (the face's own orientation kept).
fem::Mesh guideMesh(bool rotated) {
    fem::Mesh mesh = meshtest::box(6, 3, 4, false, a90, b90, length);
    if (rotated)
        for (int b = 0; b < mesh.GetNBE(); ++b) {
            int* v = mesh.GetBdrElement(b)->GetVertices();
            std::rotate(v, v + 1, v + 4);
        }
    return mesh;
}

struct Guide {
    explicit Guide(bool shorted, bool rotated = false, int order = 2)
        : c(guideMesh(rotated)), model(guideModel(order, shorted)) {
        c.start(model);
        EXPECT_NEAR(*model->solve(), 1.0, 1e-12);
    }
    WaveguideInputPortCondition const& input() const {
        return dynamic_cast<WaveguideInputPortCondition const&>(*model->getConditions()[1]);
    }
    WaveguideOutputPortCondition const& output() const {
        return dynamic_cast<WaveguideOutputPortCondition const&>(*model->getConditions()[2]);
    }
    Case c;
    std::shared_ptr<TimeHarmonicMaxwellModel> model;
};

cplx evaluateQuietly(SParametersReport const& report) {
    testing::internal::CaptureStdout();
    Value const v = report.evaluate();
    testing::internal::GetCapturedStdout();
    return entry(v);
}

TEST(WaveguidePortConditions, MatchedStraightGuideTransmitsWithThePhaseOfItsLength) {
    Guide g(false);
    double const b0 = beta0();
    EXPECT_NEAR(g.input().getPropagationConstant().real(), b0, 1e-4 * b0);
    cplx const s21exact = std::exp(cplx(0.0, -b0 * length));
    EXPECT_NEAR(s21exact.real(), -0.011586, 1e-6);
    EXPECT_NEAR(s21exact.imag(), -0.999933, 1e-6);
    cplx const s11 = evaluateQuietly(SParametersReport("S11", g.input(), 1));
    cplx const s21 = evaluateQuietly(SParametersReport("S21", g.output(), 1));
    EXPECT_LT(std::abs(s11), 1e-3);
    EXPECT_NEAR(std::abs(s21), 1.0, 2e-3);
    EXPECT_LT(std::abs(s21 - s21exact), 2e-3) << s21;
    // Moving the reference plane by d multiplies by e^{−2jβd} (β of the discrete mode).
    double const d = 3e-3;
    cplx const moved = evaluateQuietly(SParametersReport("S21 moved", g.output(), 1, d));
    EXPECT_LT(std::abs(moved - s21 * std::exp(cplx(0.0, -2.0 * d) * g.input().getPropagationConstant())),
              1e-8);
    // Two modes at the output: the second (TE20, evanescent) carries nothing.
    testing::internal::CaptureStdout();
    Value const two = SParametersReport("two", g.output(), 2).evaluate();
    testing::internal::GetCapturedStdout();
    EXPECT_LT(std::abs(entry(two, 1)), 1e-3);
    EXPECT_LT(std::abs(entry(two, 0) - s21), 1e-12);
}

TEST(WaveguidePortConditions, BoundaryElementsListedFromAnotherVertexGiveTheSameAnswer) {
    cplx results[2][2];
    for (bool rotated : {false, true}) {
        Guide g(false, rotated);
        results[rotated][0] = evaluateQuietly(SParametersReport("S11", g.input(), 1));
        results[rotated][1] = evaluateQuietly(SParametersReport("S21", g.output(), 1));
    }
    EXPECT_LT(std::abs(results[1][0] - results[0][0]), 1e-10);
    EXPECT_LT(std::abs(results[1][1] - results[0][1]), 1e-10);
}

TEST(WaveguidePortConditions, RefinedMeshBetweenRunsSolvesThePortModeAgain) {
    // At p = 1 the discrete β of the 6 × 3 cross-section is visibly off; after a uniform refinement the
    // ports must take the mode of the new cross-section (β² error down by about four), and the incident
    // field must live on the new space: the refined run gives what the refined mesh gives when solved
    // alone.
    double const b0 = beta0();
    cplx const exact = std::exp(cplx(0.0, -b0 * length));
    cplx betaRefined, s11Refined, s21Refined;
    {
        Guide g(false, false, 1);
        double const coarse = std::abs(g.input().getPropagationConstant() - b0);
        EXPECT_GT(coarse, 1e-3 * b0);
        cplx const s21coarse = evaluateQuietly(SParametersReport("S21", g.output(), 1));

        g.c.mesh().UniformRefinement();
        testing::internal::CaptureStdout();
        g.model->meshChange(MeshChangeEvent::Refine, MeshChangeContext(g.c.sim.simulation->getMesh()));
        g.model->solve();
        testing::internal::GetCapturedStdout();
        betaRefined = g.input().getPropagationConstant();
        double const fine = std::abs(betaRefined - b0);
        EXPECT_LT(fine, 0.35 * coarse) << coarse << " -> " << fine;
        EXPECT_LT(std::abs(g.output().getPropagationConstant() - betaRefined), 1e-9 * b0);
        s11Refined = evaluateQuietly(SParametersReport("S11", g.input(), 1));
        s21Refined = evaluateQuietly(SParametersReport("S21", g.output(), 1));
        EXPECT_LT(std::abs(s21Refined - exact), std::abs(s21coarse - exact))
            << s21coarse << " -> " << s21Refined;
    }
    fem::Mesh direct = guideMesh(false);
    direct.UniformRefinement();
    Case fresh(direct);
    auto model = guideModel(1, false);
    fresh.start(model);
    testing::internal::CaptureStdout();
    model->solve();
    testing::internal::GetCapturedStdout();
    auto const& input = dynamic_cast<WaveguideInputPortCondition const&>(*model->getConditions()[1]);
    auto const& output = dynamic_cast<WaveguideOutputPortCondition const&>(*model->getConditions()[2]);
    EXPECT_LT(std::abs(betaRefined - input.getPropagationConstant()), 1e-9 * b0);
    EXPECT_LT(std::abs(s11Refined - evaluateQuietly(SParametersReport("S11", input, 1))), 1e-9);
    EXPECT_LT(std::abs(s21Refined - evaluateQuietly(SParametersReport("S21", output, 1))), 1e-9);
}

TEST(WaveguidePortConditions, ShortedGuideReflectsEverything) {
    Guide g(true);
    double const b0 = beta0();
    cplx const s11 = evaluateQuietly(SParametersReport("S11", g.input(), 1));
    EXPECT_NEAR(std::abs(s11), 1.0, 2e-3);
    // The short at z = ℓ reflects with −1: S11 = −e^{−2jβℓ}.
    EXPECT_LT(std::abs(s11 + std::exp(cplx(0.0, -2.0 * b0 * length))), 5e-3) << s11;
    // De-embedded to the short, the reflection is −1.
    cplx const atShort = evaluateQuietly(SParametersReport("S11", g.input(), 1, -length));
    EXPECT_LT(std::abs(atShort + 1.0), 5e-3) << atShort;
}

TEST(WaveguidePortConditions, ArgumentsPersistenceAndRefusals) {
    EXPECT_THROW(WaveguideInputPortCondition("in", Marker(Where::Boundary, {1}), -1), ApplicationException);
    EXPECT_THROW(WaveguideOutputPortCondition("out", Marker(Where::Boundary, {1}), -2), ApplicationException);
    WaveguideInputPortCondition const input("in", Marker(Where::Boundary, {1}), 2);
    try {
        SParametersReport("r", input, 2);
        ADD_FAILURE() << "accepted nmodes below the launched index";
    } catch (ApplicationException const& e) {
        EXPECT_EQ(std::string(e.what()),
                  "SParametersReport 'r': nmodes (2) must exceed the input port's mode index (2)");
    }
    EXPECT_THROW(SParametersReport("r", input, 0), ApplicationException);
    SParametersReport const report("r", input, 3, -0.02);
    Properties saved;
    report.save(saved);
    for (char const* key :
         {"ClassName", "Name", "Marker", "NumberOfModes", "InputModeIndex", "ShiftDistance"})
        EXPECT_TRUE(saved.hasKey(key)) << key;
    SParametersReport const restored(saved);
    Properties again;
    restored.save(again);
    EXPECT_EQ(saved.getJson().dump(), again.getJson().dump());
    EXPECT_EQ(restored.getInputModeIndex(), 2);
    EXPECT_EQ(restored.getShiftDistance(), -0.02);
    Properties ports;
    input.save(ports);
    WaveguideInputPortCondition const back(ports);
    Properties portsAgain;
    back.save(portsAgain);
    EXPECT_EQ(ports.getJson().dump(), portsAgain.getJson().dump());
    EXPECT_EQ(back.getModeIndex(), 2);
    // Without a polarisation direction none is saved (older files restore alike); with one, the port and
    // its report keep it.
    EXPECT_FALSE(ports.hasKey("PolarizationDirection"));
    EXPECT_FALSE(back.getPolarization().has_value());
    WaveguideOutputPortCondition const polarised("out", Marker(Where::Boundary, {6}), 0,
                                                 FixedVector(0, 2, 0));
    Properties withDirection;
    polarised.save(withDirection);
    WaveguideOutputPortCondition const restoredPort(withDirection);
    ASSERT_TRUE(restoredPort.getPolarization().has_value());
    EXPECT_EQ((*restoredPort.getPolarization())(1), 2.0);
    Properties reportWithDirection;
    SParametersReport("s", restoredPort, 2).save(reportWithDirection);
    SParametersReport const restoredReport(reportWithDirection);
    ASSERT_TRUE(restoredReport.getPolarization().has_value());
    EXPECT_EQ((*restoredReport.getPolarization())(1), 2.0);
    EXPECT_THROW(WaveguideOutputPortCondition("out", Marker(Where::Boundary, {6}), 0, FixedVector(0, 0, 0)),
                 ApplicationException);
}

TEST(WaveguidePortConditions, WallAttributesLeaveTheOwnOut) {
    auto model = std::make_shared<TimeHarmonicMaxwellModel>(f, Marker(Where::Volume, true), 1);
    model->addCondition(
        std::make_shared<PerfectElectricConductorCondition>("pec", Marker(Where::Boundary, {3, 1})));
    model->addCondition(
        std::make_shared<WaveguideOutputPortCondition>("other", Marker(Where::Boundary, {5, 3}), 0));
    model->addCondition(
        std::make_shared<WaveguideInputPortCondition>("own", Marker(Where::Boundary, {7}), 0));
    model->addCondition(std::make_shared<AbsorbingBoundaryCondition>("abc", Marker(Where::Boundary, {2})));
    fem::Array<int> const walls = get_condition_attributes(*model, fem::Array<int>({7}));
    EXPECT_EQ(std::vector<int>(walls.begin(), walls.end()), (std::vector<int>{1, 3, 5}));
    fem::Array<int> const mine = get_condition_attributes(*model, fem::Array<int>({5, 3}));
    EXPECT_EQ(std::vector<int>(mine.begin(), mine.end()), (std::vector<int>{1, 7}));
}

} // namespace

} // namespace waveguide_port_condition_test
