#include "Models/Electromagnetics/TimeDomainMagnetic/materials/BHTableEvaluation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace bh_table_evaluation_test {

using ostrel::Electromagnetics::TimeDomainMagnetic::BHTableEvaluation;

namespace {

constexpr double nu0 = 795774.7150262763;

// A soft iron: steep at first, saturating near 1.8 T, with a last slope between the last secant
// reluctivity and ν0 (so the extrapolated reluctivity rises towards ν0).
std::vector<double> const ironH = {0.0, 100.0, 200.0, 500.0, 1000.0, 5000.0, 20000.0, 60000.0};
std::vector<double> const ironB = {0.0, 0.6, 1.0, 1.35, 1.5, 1.7, 1.8, 1.9};

// ∫ H dB over [lo, hi] by composite 4-point Gauss-Legendre, exact for the table's cubics when the
// panel edges are the samples.
double integrate_field(BHTableEvaluation const& curve, double lo, double hi, int panels) {
    static double const x[4] = {-0.8611363115940526, -0.3399810435848563, 0.3399810435848563,
                                0.8611363115940526};
    static double const w[4] = {0.3478548451374538, 0.6521451548625461, 0.6521451548625461,
                                0.3478548451374538};
    double sum = 0.0;
    double const h = (hi - lo) / panels;
    for (int p = 0; p < panels; ++p) {
        double const mid = lo + (p + 0.5) * h;
        for (int q = 0; q < 4; ++q)
            sum += 0.5 * h * w[q] * curve.getMagneticField(mid + 0.5 * h * x[q]);
    }
    return sum;
}

std::string message_of(std::vector<double> const& H, std::vector<double> const& B) {
    try {
        BHTableEvaluation const curve(H, B);
    } catch (std::runtime_error const& e) {
        return e.what();
    }
    return "(accepted)";
}

} // namespace

TEST(BHTableEvaluation, RefusedTablesNameTheirFault) {
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<double> H, B;
        std::string message; // the whole text, or its start when it ends in "…"
    };
    Case const cases[] = {
        {{0.0, 1.0, 2.0},
         {0.0, 1.0},
         "All containers must have the same length. The B-H curve has 3 H values and 2 B values."},
        {{0.0},
         {0.0},
         "All containers must have a minimum size of 2. The B-H curve has 1 point (H = [0] A/m, B = [0] T); "
         "it needs two at least."},
        {{}, {}, "All containers must have a minimum size of 2. The B-H curve has 0 points…"},
        {{0.0, 100.0, 100.0},
         {0.0, 1.0, 2.0},
         "Container is not strictly monotonically increasing. The B-H curve's H value 2 (100 A/m) does not "
         "exceed value 1 (100 A/m); the H and the B values must both increase strictly."},
        {{0.0, 100.0, 200.0},
         {0.0, 1.0, 1.0},
         "Container is not strictly monotonically increasing. The B-H curve's B value 2 (1 T) does not "
         "exceed "
         "value 1 (1 T)…"},
        {{0.0, 200.0, 100.0},
         {0.0, 1.0, 2.0},
         "Container is not strictly monotonically increasing. The B-H curve's H value 2 (100 A/m) does not "
         "exceed value 1 (200 A/m)…"},
        {{0.0, nan, 200.0},
         {0.0, 1.0, 2.0},
         "BHTableEvaluation: H sample 1 is nan; every sample must be finite."},
        {{0.0, 100.0, inf},
         {0.0, 1.0, 2.0},
         "BHTableEvaluation: H sample 2 is inf; every sample must be finite."},
        {{0.0, 1e-3}, {0.0, 5e-7}, "The maximum magnetic flux density must be greater than zero"},
        // The last slope (50 A/m/T) lies below the last secant reluctivity (1700/3 A/m/T).
        {{0.0, 1000.0, 1500.0, 1700.0},
         {0.0, 1.0, 2.0, 3.0},
         "BHTableEvaluation: the last slope dH/dB = 50 of the B-H curve lies below its last secant "
         "reluctivity H/B = 566.66…"},
        // Secant reluctivity above ν0 at the end, slope far from ν0: the vacuum line does not join.
        {{0.0, 1e7}, {0.0, 1.0}, "Warning: interpolation/ extrapolation mismatch for magnetic field.…"},
        // The same, with its cause: the last point is weaker than vacuum.
        {{0.0, 1e7},
         {0.0, 1.0},
         "Warning: interpolation/ extrapolation mismatch for magnetic field. getMagneticField: "
         "9999999.990000002 "
         "795774.715822051 The B-H curve's last point (H = 10000000 A/m, B = 1 T) has B/H = 1e-07 H/m, below "
         "the vacuum permeability μ0 = 1.25663706212e-06 H/m: no material is weaker than vacuum."},
    };
    for (auto const& c : cases) {
        std::string const got = message_of(c.H, c.B);
        if (c.message.ends_with("…")) {
            std::string const start = c.message.substr(0, c.message.size() - std::string("…").size());
            EXPECT_EQ(got.substr(0, start.size()), start) << got;
        } else {
            EXPECT_EQ(got, c.message);
        }
    }
}

TEST(BHTableEvaluation, SlopeMismatchWritesBothSlopesAndThrows) {
    // The table ends on the vacuum line H = ν0·B (so the field joins it) with a flat last slope.
    std::vector<double> const B = {0.0, 1.0, 2.0};
    std::vector<double> const H = {0.0, 1.5 * nu0, 2.0 * nu0};
    testing::internal::CaptureStdout();
    EXPECT_EQ(message_of(H, B),
              "Warning: interpolation/ extrapolation mismatch for differential reluctivity.");
    std::string const out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("getDifferentialReluctivity: ", 0), 0u) << out;
}

TEST(BHTableEvaluation, RefusedTableKeepsThePreviousCurve) {
    BHTableEvaluation curve(ironH, ironB);
    double const before = curve.getMagneticField(1.2);
    EXPECT_THROW(curve.setPoints({0.0, 1.0}, {0.0, 5e-7}), std::runtime_error);
    EXPECT_EQ(curve.getMagneticField(1.2), before);
    EXPECT_EQ(curve.getB(), ironB);
}

TEST(BHTableEvaluation, LinearTableIsExactEverywhere) {
    // Samples on H = k·B: the interpolant, the extrapolation (c = 0, ν = k) and every derived quantity
    // are closed forms, also below the first sample.
    double const k = 1000.0;
    BHTableEvaluation const curve({500.0, 1000.0, 1500.0, 2000.0}, {0.5, 1.0, 1.5, 2.0});
    for (double B : {0.0, 0.2, 0.5, 0.75, 1.3, 2.0, 2.5, 10.0}) {
        SCOPED_TRACE(B);
        EXPECT_NEAR(curve.getMagneticField(B), k * B, 1e-9 * k * (1.0 + B));
        // Below 1e-6 T the value at 1e-6 T, a difference of nearly equal numbers over 1e-6.
        EXPECT_NEAR(curve.getSecantReluctivity(B), k, 1e-8 * k);
        EXPECT_NEAR(curve.getDifferentialReluctivity(B), k, 1e-8 * k);
        // Energy counted from the first sample, along H = k·B below it.
        EXPECT_NEAR(curve.getEnergy(B), 0.5 * k * (B * B - 0.25), 1e-9 * k * (1.0 + B * B));
    }
    for (double H : {1.0, 700.0, 2000.0, 1e6}) {
        SCOPED_TRACE(H);
        EXPECT_NEAR(curve.getBFromH(H), H / k, 1e-12 * H / k);
        EXPECT_NEAR(curve.getSecantPermeabilityFromH(H), 1.0 / k, 1e-12 / k);
        EXPECT_NEAR(curve.getDifferentialPermeabilityFromH(H), 1.0 / k, 1e-9 / k);
    }
}

TEST(BHTableEvaluation, JoinsTheExtrapolationSmoothlyAndStaysBelowVacuum) {
    BHTableEvaluation const curve(ironH, ironB);
    double const Bmax = ironB.back();
    EXPECT_NEAR(curve.getMagneticField(Bmax - 1e-9), curve.getMagneticField(Bmax + 1e-9), 1e-2);
    EXPECT_NEAR(curve.getDifferentialReluctivity(Bmax - 1e-9), curve.getDifferentialReluctivity(Bmax + 1e-9),
                1e-2);
    // Above the table the reluctivity rises monotonically towards ν0 and never exceeds it.
    double previous = curve.getSecantReluctivity(Bmax);
    for (double B = Bmax + 0.1; B < 200.0; B *= 1.5) {
        double const nu = curve.getSecantReluctivity(B);
        EXPECT_GE(nu, previous) << B;
        EXPECT_LE(nu, nu0) << B;
        EXPECT_LE(curve.getDifferentialReluctivity(B), nu0) << B;
        previous = nu;
    }
    EXPECT_NEAR(curve.getSecantReluctivity(1e4), nu0, 1e-6 * nu0);
    // The samples are reproduced.
    for (std::size_t i = 0; i < ironB.size(); ++i)
        EXPECT_NEAR(curve.getMagneticField(ironB[i]), ironH[i], 1e-9 * (1.0 + ironH[i]));
}

TEST(BHTableEvaluation, SmallFluxDensitiesUseTheValuesAtOneMicroTesla) {
    BHTableEvaluation const curve(ironH, ironB);
    // H(1e-6)/1e-6, held at the table's smallest secant ΔH/ΔB.
    double const nu1 = std::max(curve.getMagneticField(1e-6) / 1e-6, curve.getLeastReluctivity());
    EXPECT_EQ(curve.getSecantReluctivity(0.0), nu1);
    EXPECT_EQ(curve.getSecantReluctivity(5e-7), nu1);
    EXPECT_EQ(curve.getDifferentialReluctivity(0.0), curve.getDifferentialReluctivity(1e-6));
    EXPECT_EQ(curve.getSecantPermeabilityFromH(0.0), 1.0 / nu1);
    EXPECT_EQ(curve.getDifferentialPermeabilityFromH(-5.0), 1.0 / nu1);
    EXPECT_EQ(curve.getBFromH(0.0), 0.0);
    EXPECT_EQ(curve.getBFromH(-1.0), 0.0);
}

TEST(BHTableEvaluation, EnergyIsTheIntegralOfTheField) {
    BHTableEvaluation const curve(ironH, ironB);
    // Inside the table, segment by segment: Gauss-Legendre is exact on each cubic.
    double exact = 0.0;
    for (std::size_t i = 0; i + 1 < ironB.size(); ++i) {
        exact += integrate_field(curve, ironB[i], ironB[i + 1], 1);
        EXPECT_NEAR(curve.getEnergy(ironB[i + 1]), exact, 1e-9 * exact) << ironB[i + 1];
    }
    double const mid = 0.5 * (ironB[3] + ironB[4]);
    EXPECT_NEAR(curve.getEnergy(mid), curve.getEnergy(ironB[3]) + integrate_field(curve, ironB[3], mid, 1),
                1e-9 * curve.getEnergy(mid));
    // Beyond the table, against a fine quadrature of B·ν(B); continuous at Bmax.
    double const Bmax = ironB.back();
    EXPECT_NEAR(curve.getEnergy(Bmax + 1e-12), curve.getEnergy(Bmax), 1e-6);
    for (double B : {2.0, 3.0, 10.0}) {
        double const expected = curve.getEnergy(Bmax) + integrate_field(curve, Bmax, B, 400);
        EXPECT_NEAR(curve.getEnergy(B), expected, 1e-10 * expected) << B;
    }
    EXPECT_EQ(curve.getEnergy(0.0), 0.0);
}

TEST(BHTableEvaluation, EnergyBelowTheFirstSampleFollowsTheLineThroughTheOrigin) {
    // A table that starts at (0.5 T, 200 A/m): below it H = 400·B, energy counted from 0.5 T.
    BHTableEvaluation const curve({200.0, 500.0, 3000.0}, {0.5, 1.0, 1.5});
    EXPECT_NEAR(curve.getEnergy(0.0), -0.5 * 400.0 * 0.25, 1e-12);
    EXPECT_NEAR(curve.getEnergy(0.3), 0.5 * 400.0 * (0.09 - 0.25), 1e-12);
    EXPECT_NEAR(curve.getEnergy(0.5 - 1e-12), curve.getEnergy(0.5), 1e-9);
}

TEST(BHTableEvaluation, InverseUndoesTheLaw) {
    BHTableEvaluation const curve(ironH, ironB);
    for (std::size_t i = 1; i < ironH.size(); ++i)
        EXPECT_NEAR(curve.getBFromH(ironH[i]), ironB[i], 1e-12 * ironB[i]) << ironH[i];
    for (double B : {0.01, 0.3, 0.8, 1.2, 1.45, 1.75, 1.85, 1.95, 2.5, 10.0, 1e3}) {
        double const H = curve.getMagneticField(B);
        double const back = curve.getBFromH(H);
        EXPECT_LE(std::abs(curve.getMagneticField(back) - H), 1e-12 * H) << B;
        EXPECT_NEAR(back, B, 1e-9 * B) << B;
        EXPECT_NEAR(curve.getSecantPermeabilityFromH(H), B / H, 1e-9 * B / H) << B;
        EXPECT_NEAR(curve.getDifferentialPermeabilityFromH(H),
                    1.0 / std::min(nu0, curve.getDifferentialReluctivity(B)),
                    1e-6 / curve.getDifferentialReluctivity(B))
            << B;
    }
}

TEST(BHTableEvaluation, HugeAndNonFiniteFieldStrengthsEndTheSearch) {
    BHTableEvaluation const curve(ironH, ironB);
    double const huge = 1e300;
    EXPECT_NEAR(curve.getMagneticField(curve.getBFromH(huge)), huge, 1e-12 * huge);
    EXPECT_EQ(curve.getBFromH(std::numeric_limits<double>::infinity()),
              std::numeric_limits<double>::infinity());
    EXPECT_EQ(curve.getBFromH(std::numeric_limits<double>::max()) > 1e300, true);
    EXPECT_TRUE(std::isnan(curve.getBFromH(std::numeric_limits<double>::quiet_NaN())));
}

// A coarse but ordinary table: the shape-preserving end formula would leave B = 0 flat (dH/dB = 0, an
// infinite permeability). The curve leaves its ends along their secants, passes through every sample, and no
// reluctivity lies below half its smallest secant ΔH/ΔB (no permeability above twice the steepest).
TEST(BHTableEvaluation, ACoarseTableKeepsThePermeabilityItsSecantsAllow) {
    std::vector<double> const H = {0.0, 100.0, 1000.0, 10000.0};
    std::vector<double> const B = {0.0, 0.5, 1.2, 1.6};
    BHTableEvaluation const curve(H, B);
    double const steepest = 100.0 / 0.5; // the first secant
    EXPECT_DOUBLE_EQ(curve.getLeastReluctivity(), 0.5 * steepest);
    for (std::size_t i = 0; i < H.size(); ++i)
        EXPECT_NEAR(curve.getMagneticField(B[i]), H[i], 1e-9 * (1.0 + H[i]));
    // At low field the curve follows the first secant: B = μH with μ = 0.5 T / 100 A/m.
    for (double b : {0.0, 1e-7, 1e-3})
        EXPECT_NEAR(curve.getSecantReluctivity(b), steepest, 0.01 * steepest) << b;
    EXPECT_NEAR(curve.getDifferentialReluctivity(1e-3), steepest, 0.01 * steepest);
    EXPECT_NEAR(curve.getSecantPermeabilityFromH(0.0), 1.0 / steepest, 0.01 / steepest);
    EXPECT_NEAR(curve.getSecantPermeabilityFromH(0.1), 1.0 / steepest, 0.01 / steepest);
    for (int k = 0; k <= 400; ++k) {
        double const b = 2.0 * k / 400.0;
        ASSERT_GE(curve.getDifferentialReluctivity(b), 0.5 * steepest) << b;
        ASSERT_GE(curve.getSecantReluctivity(b), 0.5 * steepest) << b;
        ASSERT_LE(curve.getSecantReluctivity(b), nu0) << b;
        ASSERT_LE(curve.getDifferentialPermeabilityFromH(curve.getMagneticField(b)),
                  2.0 / steepest * (1 + 1e-12))
            << b;
    }
}

} // namespace bh_table_evaluation_test
