// The coils' circuits in the time-harmonic system, on the coaxial segment (HarmonicCoilSupport.hpp):
//   - a stranded winding of N turns and fillRatio ratio f, of DC resistance R = N²ℓ/(fσπa²), driven by V
//     behind a series resistance as large, without eddy currents, carries I = V/(2R + iωN²L) (its own wire
//     is in its circuit), L the line's inductance, and its circuit rows vanish at the solution; the
//     Schur-Krylov and the direct solve agree;
//   - a solid wire driven by a current I at a frequency where the skin depth is a/2 carries I through its
//     terminals, and its terminal voltage R_dc·I + V is (Z_int + iωL_ext)·I, Z_int = κℓ·J0(κa)/(2πaσ·J1(κa));
//   - the blocks are named after the coil, and an excitation without an imaginary part is refused.
#include "Models/Electromagnetics/ExcitationCoil/tests/HarmonicCoilSupport.hpp"

#include "Models/Electromagnetics/ExcitationCoil/CircuitContributions.hpp"
#include "Models/Electromagnetics/ExcitationCoil/HarmonicCoilReports.hpp"
#include "Numerics/Solvers/BlockSystem.hpp"

#include <cmath>
#include <complex>

namespace harmonic_circuit_test {

using namespace coiltest;
using namespace ostrel::Electromagnetics::ExcitationCoil;

namespace {

constexpr double length = 0.002;
constexpr int turns = 10;
constexpr double fillRatio = 0.5;

/// The circuit right-hand side of the coil's block for the present iterate: the residual of its equation.
fem::Vector circuitResidual(HarmonicCoax const& c, CoilSpecification const& coil, bool stranded) {
    int const n = c.model->getFeSpace()->GetTrueVSize();
    fem::Array<int> offsets(4);
    offsets[0] = 0;
    offsets[1] = n;
    offsets[2] = 2 * n;
    offsets[3] = 2 * n + 2;
    std::vector<BlockInfo> infos = c.model->getBlockInfos();
    infos.push_back(coil.getBlockInfos().at(0));
    BlockSystem system(offsets, infos);
    BlockSystemView view(system);
    if (stranded)
        LinearSystemContributions::contributeHarmonicStrandedVoltageCoil(coil, view, 2);
    else
        LinearSystemContributions::contributeHarmonicSolidCurrentCoil(coil, view, 2);
    return system.getRHS().GetBlock(2);
}

struct StrandedRun {
    cplx current;
    fem::Vector residual;
    double voltage;
};

StrandedRun strandedWinding(bool direct) {
    HarmonicCoax c(length, 50.0, false);
    double const R = turns * turns * c.resistance() / fillRatio;
    double const V = 0.02;
    auto excitation = std::make_shared<ec::CoilExcitationVoltage>(constant(V), constant(0.0), constant(R));
    auto coil = c.wire(std::make_shared<ec::CoilTypeStranded>(
                           turns, std::make_shared<ec::StrandedWireSpecificationFillRatio>(fillRatio)),
                       excitation);
    c.coils->addCoilSpecification(coil);
    c.model->getSolver().setDirectSolver(direct);
    c.start(2);
    EXPECT_EQ(coil->getUpdater().kind(), "HarmonicStrandedVoltageCoil");
    std::vector<BlockInfo> const infos = coil->getBlockInfos();
    EXPECT_EQ(infos.at(0).name, "Harmonic Stranded Voltage Coil - Real and Imag (c1)");
    EXPECT_EQ(infos.at(0).size, 2);
    EXPECT_EQ(infos.at(0).kind, BlockInfo::Auxiliary);
    c.run();
    return {excitation->getCurrent().Complex(), circuitResidual(c, *coil, true), V};
}

} // namespace

TEST(HarmonicCoilCircuit, AStrandedVoltageDrivenWindingCarriesVOverRPlusIOmegaNSquaredL) {
    StrandedRun const krylov = strandedWinding(false);
    double const R = turns * turns * length / (copperSigma * std::acos(-1.0) * coaxA * coaxA) / fillRatio;
    double const X = twoPi * 50.0 * turns * turns * coaxInductancePerLength() * length;
    cplx const expected = krylov.voltage / cplx(2.0 * R, X);
    EXPECT_LT(std::abs(krylov.current - expected), 0.01 * std::abs(expected))
        << krylov.current << " against " << expected;
    EXPECT_NEAR(krylov.current.imag(), expected.imag(), 0.02 * std::abs(expected.imag()));
    EXPECT_LT(std::abs(krylov.residual(0)), 1e-10 * krylov.voltage);
    EXPECT_LT(std::abs(krylov.residual(1)), 1e-10 * krylov.voltage);
    StrandedRun const direct = strandedWinding(true);
    EXPECT_LT(std::abs(direct.current - krylov.current), 1e-8 * std::abs(expected));
}

TEST(HarmonicCoilCircuit, ASolidCurrentDrivenWireCarriesItsCurrentAndShowsTheSkinEffect) {
    double const delta = coaxA / 2.0;
    double const f = 2.0 / (twoPi * ostrel::Electromagnetics::mu0 * copperSigma * delta * delta);
    HarmonicCoax c(length, f, true);
    c.model->getSolver().setDirectSolver(true);
    cplx const I(2.0, -1.0);
    auto excitation = std::make_shared<ec::CoilExcitationCurrent>(constant(I.real()), constant(I.imag()));
    auto coil = c.wire(std::make_shared<ec::CoilTypeSolid>(), excitation);
    c.coils->addCoilSpecification(coil);
    c.start(2);
    EXPECT_EQ(coil->getUpdater().kind(), "HarmonicSolidCurrentCoil");
    EXPECT_EQ(coil->getBlockInfos().at(0).name, "Harmonic Solid Current Coil - Real and Imag (c1)");
    c.run();
    // The total current through the terminals is the prescribed one.
    cplx const through = harmonic_terminal_current(*c.model, *c.coils, *coil).Complex();
    EXPECT_LT(std::abs(through - I), 0.01 * std::abs(I)) << through;
    fem::Vector const residual = circuitResidual(c, *coil, false);
    cplx const V = excitation->getVoltage().Complex();
    // The row is the induced current through the coil (A): zero at the solution.
    EXPECT_LT(std::hypot(residual(0), residual(1)), 1e-8 * std::abs(I));
    // Terminal voltage over current against the internal impedance and the gap's inductance.
    cplx const kappa = cplx(1.0, -1.0) / delta;
    cplx const internal = kappa * length * besselJ(0, kappa * coaxA) /
                          (twoPi * coaxA * copperSigma * besselJ(1, kappa * coaxA));
    cplx const expected = internal + cplx(0.0, c.omega() * ostrel::Electromagnetics::mu0 * length / twoPi *
                                                   std::log(coaxB / coaxA));
    cplx const Z = (c.resistance() * I + V) / I;
    EXPECT_LT(std::abs(Z - expected), 0.02 * std::abs(expected)) << Z << " against " << expected;
    EXPECT_NEAR(Z.real(), expected.real(), 0.02 * expected.real());
}

// A real voltage at one frequency is a phasor of phase 0: the winding (its wire of resistance R/2 filling
// its section) draws V/(R + R/2 + iωN²L).
TEST(HarmonicCoilCircuit, AnExcitationWithoutAnImaginaryPartIsAPhasorOfPhaseZero) {
    HarmonicCoax c(length, 50.0, false, 1);
    double const R = turns * turns * c.resistance() / fillRatio;
    auto excitation = std::make_shared<ec::CoilExcitationVoltage>(constant(0.02), constant(R));
    auto coil = c.wire(std::make_shared<ec::CoilTypeStranded>(turns, nullptr), excitation);
    c.coils->addCoilSpecification(coil);
    c.start(1);
    c.run();
    double const L = turns * turns * coaxInductancePerLength() * length;
    cplx const expected = 0.02 / cplx(1.5 * R, c.omega() * L);
    cplx const I = excitation->getCurrent().Complex();
    EXPECT_LT(std::abs(I - expected), 0.05 * std::abs(expected)) << I << " against " << expected;
}

} // namespace harmonic_circuit_test
