// Waveguide ports of the time-domain Maxwell model on a WR-90 guide: the termination impedance with and
// without the port's mode, the driven port's source on both operator paths, the refusals and persistence.
#include "Models/Electromagnetics/TimeDomainMaxwell/tests/MaxwellTestSupport.hpp"

#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/intrules.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/MaxwellTimeDependentOperator.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/ports/ConditionAttributes.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/ports/LumpedPortCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/ports/WaveguidePortCondition.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <random>

namespace time_domain_maxwell_waveguide_port_test {

namespace {

using namespace maxwelltest;

double const a90 = 22.86e-3, b90 = 10.16e-3;

/// WR-90 (or a width × height guide), nx × ny × 3 cells over a length a: port 1 at z = 0, the walls 2–5,
/// the far end 6.
struct GuideCase : MeshCase {
    explicit GuideCase(bool block = false, double width = a90, double height = b90, int nx = 4, int ny = 2)
        : MeshCase(meshtest::box(nx, ny, 3, false, width, height, a90), 2, block, Verbosity::INFO) {
        model->addMaterial(material("air", Marker(Where::Volume, true)));
        model->addCondition(std::make_shared<PerfectElectricConductorCondition>(
            "walls", Marker(Where::Boundary, {2, 3, 4, 5})));
    }
    void start() { MeshCase::start(1e-10, 1e-11); }
};

TEST(TimeDomainMaxwellWaveguidePort, APortWithoutFrequencyTerminatesWithThePlaneWaveImpedance) {
    GuideCase c;
    auto in = std::make_shared<WaveguidePortCondition>("in", Marker(Where::Boundary, {1}));
    c.model->addCondition(in);
    c.model->addCondition(std::make_shared<WaveguidePortCondition>("out", Marker(Where::Boundary, {6})));
    c.start();
    EXPECT_NEAR(in->terminationImpedance(), 376.73031366686166, 1e-9);
    EXPECT_EQ(in->incidentProfile(), nullptr);
    EXPECT_NE(c.log.find("Waveguide port [in]: no frequency given"), std::string::npos);
    EXPECT_NEAR(in->portNormal()(2), -1.0, 1e-14);
    // The walls of a port are the conductors and the other ports, never its own faces.
    fem::Array<int> const walls = get_condition_attributes(*c.model, fem::Array<int>({1}));
    ASSERT_EQ(walls.Size(), 5);
    EXPECT_EQ(walls[0], 2);
    EXPECT_EQ(walls[4], 6);
}

// With a frequency the port terminates TE10 with Z_TE = ωμ0/β (498.97 Ω at 10 GHz, β0 = 158.238 1/m).
TEST(TimeDomainMaxwellWaveguidePort, AFrequencyGivesTheModeImpedanceAndADrivenSourceOnBothPaths) {
    std::vector<fem::Vector> results;
    fem::Vector x;
    for (bool block : {false, true}) {
        GuideCase c(block);
        auto in = std::make_shared<WaveguidePortCondition>("in", Marker(Where::Boundary, {1}), 0, 10e9,
                                                           std::make_shared<CffConstantScalar>(1.0));
        c.model->addCondition(in);
        auto out = std::make_shared<WaveguidePortCondition>("out", Marker(Where::Boundary, {6}), 0, 10e9);
        c.model->addCondition(out);
        c.start();
        EXPECT_NEAR(in->getPropagationConstant(), 158.2382563, 0.02 * 158.2382563);
        EXPECT_NEAR(in->terminationImpedance(), 498.9744, 0.02 * 498.9744);
        EXPECT_NEAR(in->terminationImpedance() * in->getPropagationConstant(),
                    2 * M_PI * 10e9 * vacuumPermeability, 1e-9);
        EXPECT_NE(in->incidentProfile(), nullptr);
        EXPECT_EQ(out->incidentProfile(), nullptr);
        auto& op = c.model->getOperator();
        if (x.Size() == 0) {
            std::mt19937 rng(3);
            std::uniform_real_distribution<double> u(-1.0, 1.0);
            x.SetSize(op.Height());
            for (int i = 0; i < x.Size(); ++i)
                x(i) = u(rng);
        }
        fem::Vector y(op.Height()), z(op.Height());
        op.applyLinear(x, y);
        op.Mult(x, z);
        z -= y;
        EXPECT_GT(z.Normlinf(), 0.0);
        results.push_back(y);
        results.push_back(z);
    }
    for (int k : {0, 1}) {
        fem::Vector d = results[static_cast<std::size_t>(k)];
        d -= results[static_cast<std::size_t>(k + 2)];
        EXPECT_LT(d.Normlinf(), 1e-12 * results[static_cast<std::size_t>(k + 2)].Normlinf()) << k;
    }
}

std::size_t occurrences(std::string const& text, std::string const& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

// The mode index counts the modes in order of cut-off: on WR-90 TE10 (k_c = π/a), TE20 (2π/a) and TE01
// (π/b, above 2π/a since a > 2b). Index k solves k + 1 modes and terminates with the last of them.
TEST(TimeDomainMaxwellWaveguidePort, TheModeIndexTakesTheModesInOrderOfCutOff) {
    double const f = 20e9, omega = 2 * M_PI * f;
    double const k0 = omega * std::sqrt(vacuumPermittivity * vacuumPermeability);
    struct Row {
        int index;
        double cutOff;
    };
    for (Row const row : {Row{0, M_PI / a90}, Row{1, 2 * M_PI / a90}, Row{2, M_PI / b90}}) {
        GuideCase c;
        auto in = std::make_shared<WaveguidePortCondition>("in", Marker(Where::Boundary, {1}), row.index, f);
        c.model->addCondition(in);
        c.model->addCondition(std::make_shared<WaveguidePortCondition>("out", Marker(Where::Boundary, {6})));
        c.start();
        double const beta = std::sqrt(k0 * k0 - row.cutOff * row.cutOff);
        EXPECT_NEAR(in->getPropagationConstant(), beta, 0.01 * beta) << row.index;
        EXPECT_NEAR(in->terminationImpedance(), omega * vacuumPermeability / beta,
                    0.01 * omega * vacuumPermeability / beta)
            << row.index;
        for (int k = 0; k <= row.index + 1; ++k)
            EXPECT_EQ(occurrences(c.log, fmt::format("[WaveguidePort] mode {}:", k)),
                      k <= row.index ? 1u : 0u)
                << row.index << " " << k << "\n"
                << c.log;
        EXPECT_EQ(c.log.find("degenerate"), std::string::npos) << c.log;
    }
}

// On a square guide TE10 and TE01 share their cut-off: the launched mode is one of a degenerate pair, whose
// basis the port fixes by its own axis, so it is no arbitrary member of the set and nothing is said.
TEST(TimeDomainMaxwellWaveguidePort, ADegeneratePairIsFixedByThePortAndTheRunGoesOn) {
    double const f = 8e9, omega = 2 * M_PI * f;
    double const k0 = omega * std::sqrt(vacuumPermittivity * vacuumPermeability);
    GuideCase c(false, a90, a90, 4, 4);
    auto in = std::make_shared<WaveguidePortCondition>("in", Marker(Where::Boundary, {1}), 0, f,
                                                       std::make_shared<CffConstantScalar>(1.0));
    c.model->addCondition(in);
    c.model->addCondition(std::make_shared<WaveguidePortCondition>("out", Marker(Where::Boundary, {6})));
    c.start();
    EXPECT_EQ(occurrences(c.log, "(near-)degenerate"), 0u) << c.log;
    double const beta = std::sqrt(k0 * k0 - M_PI * M_PI / (a90 * a90));
    EXPECT_NEAR(in->getPropagationConstant(), beta, 0.01 * beta);
    EXPECT_NE(in->incidentProfile(), nullptr);
    testing::internal::CaptureStdout();
    c.simulation->run();
    std::string const run = testing::internal::GetCapturedStdout();
    EXPECT_EQ(occurrences(run, "(near-)degenerate"), 0u);
    double const w = energy(*c.model);
    EXPECT_TRUE(std::isfinite(w));
    EXPECT_GT(w, 0.0);
}

/// ∫ over the port faces of the port's incident profile, read in the volume element behind each face.
std::array<double, 3> profileIntegral(WaveguidePortCondition const& port) {
    fem::Mesh& mesh = *port.getMarker().getDomain()->getMesh()->getParMesh();
    std::array<double, 3> total{0.0, 0.0, 0.0};
    fem::Vector value(3);
    for (int be = 0; be < mesh.GetNBE(); ++be) {
        if (!port.getMarker().contains(mesh.GetBdrAttribute(be))) continue;
        int const face = mesh.GetBdrElementFaceIndex(be);
        fem::FaceElementTransformations* ft = mesh.GetFaceElementTransformations(face);
        fem::IntegrationRule const& ir = fem::IntRules.Get(mesh.GetFaceGeometry(face), 6);
        for (int q = 0; q < ir.GetNPoints(); ++q) {
            ft->SetAllIntPoints(&ir.IntPoint(q));
            double const w = ir.IntPoint(q).weight * ft->Weight();
            port.incidentProfile()->Eval(value, *ft->Elem1, ft->GetElement1IntPoint());
            for (int i = 0; i < 3; ++i)
                total[static_cast<std::size_t>(i)] += w * value(i);
        }
    }
    return total;
}

// The driven port of a square guide launches the member of the TE10/TE01 pair its polarisation names: the
// first member's mean lies along the direction (TE01's E_x for x, TE10's E_y for y), the second member none;
// the same β and impedance either way, and the direction is saved.
TEST(TimeDomainMaxwellWaveguidePort, APolarisationChoosesTheLaunchedMemberOfADegeneratePair) {
    double const f = 8e9, omega = 2 * M_PI * f;
    double const k0 = omega * std::sqrt(vacuumPermittivity * vacuumPermeability);
    double const beta = std::sqrt(k0 * k0 - M_PI * M_PI / (a90 * a90));
    struct Row {
        FixedVector direction;
        int mode, along;
    };
    for (Row const& row : {Row{FixedVector(1.0, 0.0, 0.0), 0, 0}, Row{FixedVector(0.0, 2.0, 0.0), 0, 1},
                           Row{FixedVector(1.0, 0.0, 0.0), 1, 1}, Row{FixedVector(0.0, 1.0, 5.0), 1, 0}}) {
        GuideCase c(false, a90, a90, 4, 4);
        auto in =
            std::make_shared<WaveguidePortCondition>("in", Marker(Where::Boundary, {1}), row.mode, f,
                                                     std::make_shared<CffConstantScalar>(1.0), row.direction);
        c.model->addCondition(in);
        c.model->addCondition(std::make_shared<WaveguidePortCondition>("out", Marker(Where::Boundary, {6})));
        c.start();
        EXPECT_EQ(occurrences(c.log, "(near-)degenerate"), 0u) << c.log;
        EXPECT_NEAR(in->getPropagationConstant(), beta, 0.01 * beta);
        auto const mean = profileIntegral(*in);
        std::size_t const along = static_cast<std::size_t>(row.along), across = 1 - along;
        EXPECT_GT(std::fabs(mean[along]), 1e-3) << row.mode << " " << row.along;
        EXPECT_LT(std::fabs(mean[across]), 1e-9 * std::fabs(mean[along])) << row.mode << " " << row.along;
        EXPECT_LT(std::fabs(mean[2]), 1e-9 * std::fabs(mean[along]));
        Properties saved;
        in->save(saved);
        auto restored = Serialization::create(std::string(WaveguidePortCondition::className), saved);
        auto const* copy = dynamic_cast<WaveguidePortCondition const*>(restored.get());
        ASSERT_NE(copy, nullptr);
        ASSERT_TRUE(copy->getPolarization().has_value());
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ((*copy->getPolarization())(i), row.direction(i));
    }
    // Refused: a zero or non-finite direction, a direction without a frequency (no mode is solved), and
    // one normal to the port, when the port is solved.
    EXPECT_NE(
        messageOf([] {
            WaveguidePortCondition("p", Marker(Where::Boundary, {1}), 0, 8e9, std::nullopt,
                                   FixedVector(0.0, 0.0, 0.0));
        })
            .find("Waveguide port [p]: the polarization direction must be a finite non-zero vector, got "
                  "(0, 0, 0)."),
        std::string::npos);
    EXPECT_NE(messageOf([] {
                  WaveguidePortCondition("p", Marker(Where::Boundary, {1}), 0, 8e9, std::nullopt,
                                         FixedVector(std::nan(""), 0.0, 0.0));
              }).find("must be a finite non-zero vector"),
              std::string::npos);
    EXPECT_NE(messageOf([] {
                  WaveguidePortCondition("p", Marker(Where::Boundary, {1}), 0, std::nullopt, std::nullopt,
                                         FixedVector(1.0, 0.0, 0.0));
              }).find("Waveguide port [p]: the polarization direction (1, 0, 0) needs a frequency"),
              std::string::npos);
    GuideCase c(false, a90, a90, 4, 4);
    c.model->addCondition(std::make_shared<WaveguidePortCondition>("in", Marker(Where::Boundary, {1}), 0, f,
                                                                   std::make_shared<CffConstantScalar>(1.0),
                                                                   FixedVector(0.0, 0.0, 3.0)));
    c.model->addCondition(std::make_shared<WaveguidePortCondition>("out", Marker(Where::Boundary, {6})));
    EXPECT_NE(messageOf([&] { c.start(); })
                  .find("WaveguidePort 'in': the polarisation direction (0, 0, 3) must be "
                        "finite and not normal to the port"),
              std::string::npos);
}

TEST(TimeDomainMaxwellWaveguidePort, RefusalsAndPersistence) {
    EXPECT_NE(messageOf([] {
                  WaveguidePortCondition("p", Marker(Where::Boundary, {1}), -1);
              }).find("Waveguide port [p]: the mode index must be 0"),
              std::string::npos);
    EXPECT_NE(messageOf([] {
                  WaveguidePortCondition("p", Marker(Where::Boundary, {1}), 0, 0.0);
              }).find("the frequency must be positive and finite, got 0 Hz"),
              std::string::npos);
    {
        GuideCase c;
        c.model->addCondition(std::make_shared<WaveguidePortCondition>(
            "in", Marker(Where::Boundary, {1}), 0, std::nullopt, std::make_shared<CffConstantScalar>(1.0)));
        c.model->addCondition(std::make_shared<WaveguidePortCondition>("out", Marker(Where::Boundary, {6})));
        EXPECT_NE(messageOf([&] {
                      c.start();
                  }).find("Waveguide port [in]: a driven port (waveform supplied) requires a frequency."),
                  std::string::npos);
    }
    WaveguidePortCondition const port("p", Marker(Where::Boundary, {1}), 2, 12e9,
                                      std::make_shared<CffConstantScalar>(0.5));
    Properties first;
    port.save(first);
    auto restored = Serialization::create(std::string(WaveguidePortCondition::className), first);
    auto const* copy = dynamic_cast<WaveguidePortCondition const*>(restored.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->getModeIndex(), 2);
    EXPECT_TRUE(copy->portWaveform().has_value());
    Properties second;
    copy->save(second);
    nlohmann::json a = first.getJson(), b = second.getJson();
    a.erase("ID");
    b.erase("ID");
    EXPECT_EQ(a, b);
    // A mode index without a frequency is refused when made and when restored: no mode would be solved.
    std::string const noFrequency = "Waveguide port [p]: mode 2 needs a frequency";
    EXPECT_EQ(
        messageOf([] { WaveguidePortCondition("p", Marker(Where::Boundary, {1}), 2); }).rfind(noFrequency, 0),
        0u);
    Properties unsolved;
    port.save(unsolved);
    unsolved.getJson()["Frequency"] = nullptr;
    EXPECT_EQ(messageOf([&] {
                  Serialization::create(std::string(WaveguidePortCondition::className), unsolved);
              }).rfind(noFrequency, 0),
              0u);
}

} // namespace

} // namespace time_domain_maxwell_waveguide_port_test
