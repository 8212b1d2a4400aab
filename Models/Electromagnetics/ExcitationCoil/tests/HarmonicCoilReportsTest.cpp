// The coil reports at one frequency, against closed forms on the coaxial segment of length ℓ
// (HarmonicCoilSupport.hpp; L = μ0ℓ/(2π)·(ln(b/a) + ¼), R = ℓ/(σπa²)) and on two bars in a box:
//   - the impedance matrix of a winding without eddy currents is iωN²L, plus the series resistance of a
//     voltage excitation on the real diagonal; two coupled coils give a symmetric matrix that follows the
//     order of the coils; no coils give a 0 × 0 matrix; the model's solution is left as it was;
//   - flux linkage L·I and back-EMF iωΨ of a current-driven winding, the DC resistance;
//   - the current of a voltage-driven solid wire at the skin-effect frequency V/Z, and the voltage report's
//     parts Induced + Ohmic = Total for a voltage-driven coil.
#include "Models/Electromagnetics/ExcitationCoil/tests/HarmonicCoilSupport.hpp"

#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilReports.hpp"
#include "Models/Electromagnetics/ExcitationCoil/HarmonicCoilReports.hpp"

#include "Base/Types/FixedMatrix.hpp"
#include "Core/Machine/Threads.hpp"
#include "Numerics/Direct/MUMPSSolver.hpp"

#include <omp.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>

namespace harmonic_coil_reports_test {

using namespace coiltest;
using namespace ostrel::Electromagnetics::ExcitationCoil;

namespace {

constexpr double length = 0.002;

ComplexMatrix impedance() {
    Value const value = MagneticImpedanceReport("Z").evaluate();
    return std::get<ComplexMatrix>(value.getValue());
}

/// σ0/(1 + x/ℓ) on the straight bar from x = 0 to ℓ: a resistivity rising linearly along it, a law that
/// states no polynomial order.
class GradedConductivity : public thm::ComplexElectricConductivityPropertyTrait {
public:
    GradedConductivity(double sigma0, double barLength) : sigma0(sigma0), barLength(barLength) {}
    std::shared_ptr<fem::MatrixCoefficient const> getMethod() const override {
        return std::make_shared<Engine const>(sigma0, barLength);
    }
    void load(Properties const&) override {}
    void save(Properties&) const override {}

private:
    class Engine : public ostrel::MatrixEngine<Engine> {
    public:
        Engine(double sigma0, double barLength) : MatrixEngine(3), sigma0(sigma0), barLength(barLength) {}
        void evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T,
                      fem::IntegrationPoint const& ip) const {
            double x[3];
            fem::Vector position(x, 3);
            T.Transform(ip, position);
            K = 0.0;
            K(0, 0) = K(1, 1) = K(2, 2) = sigma0 / (1.0 + x[0] / barLength);
        }

    private:
        double sigma0, barLength;
    };
    double sigma0, barLength;
};

} // namespace

// The DC resistance of a stranded bar (N = 10, section S = 1 cm², length ℓ = 10 cm) at one frequency:
// N²ℓ/(fσS) for a conductivity σ0 that is one number, and 1.5·N²ℓ/(fσ0S) for σ0/(1 + x/ℓ), whose resistivity
// the rule integrates at every point; the fill ratio f = ½ given as a number or made from the wire (5e-6 m²
// per turn in the computed section). The same bits on any number of threads.
TEST(HarmonicCoilResistance, AStrandedBarIntegratesItsResistivityAlongItAndItsFillRatio) {
    constexpr double sigma0 = 5.8e7, barLength = 0.1, S = 1e-4, turns = 10.0;
    struct Case {
        std::shared_ptr<thm::ComplexElectricConductivityPropertyTrait> law;
        std::shared_ptr<StrandedWireSpecification> wire;
        double factor;
    };
    auto const graded = std::make_shared<GradedConductivity>(sigma0, barLength);
    auto const half = std::make_shared<StrandedWireSpecificationFillRatio>(0.5);
    auto const wire = std::make_shared<StrandedWireSpecificationWireCrossSection>(5e-6);
    for (Case const& k : {Case{nullptr, half, 1.0}, Case{nullptr, wire, 1.0}, Case{graded, half, 1.5},
                          Case{graded, wire, 1.5}}) {
        HarmonicCase c(mesh("bar_box.geo", "-order 1"), 50.0, {{1, sigma0, false, k.law}, {2, 0.0, false}},
                       {1, 2, 3}, 1);
        c.coils->addCoilSpecification(HarmonicCase::openCoil(
            "bar", 1, 1, 2, std::make_shared<CoilTypeStranded>(static_cast<unsigned>(turns), k.wire),
            std::make_shared<CoilExcitationCurrent>(constant(1.0), constant(0.0))));
        c.start(1);
        double const expected = k.factor * turns * turns * barLength / (0.5 * sigma0 * S);
        double const R = ResistanceReport("R", 0).evaluate().Scalar();
        EXPECT_NEAR(R, expected, 1e-9 * expected) << k.factor;
        int const threads = omp_get_max_threads();
        std::int64_t const work = ostrel::Threads::set_min_work_per_thread(1);
        for (int count : {2, 3}) {
            omp_set_num_threads(count);
            EXPECT_EQ(ResistanceReport("R", 0).evaluate().Scalar(), R) << count << " threads";
        }
        omp_set_num_threads(threads);
        ostrel::Threads::set_min_work_per_thread(work);
    }
}

TEST(HarmonicCoilImpedance, AWindingWithoutEddyCurrentsHasIOmegaNSquaredLPlusItsSeriesResistance) {
    for (int turns : {1, 3}) {
        HarmonicCoax c(length, 50.0, false);
        c.model->getSolver().setDirectSolver(true);
        // A voltage excitation of series resistance 2 Ω: the report adds 2 Ω and the copper winding's own
        // resistance to the real diagonal.
        c.coils->addCoilSpecification(c.wire(
            std::make_shared<ec::CoilTypeStranded>(turns, nullptr),
            std::make_shared<ec::CoilExcitationVoltage>(constant(0.01), constant(0.0), constant(2.0))));
        c.start(1);
        c.run();
        fem::ComplexGridFunction const& A = c.model->getMagneticVectorPotential()->getGridFunction();
        fem::Vector const before(A.real());
        ComplexMatrix const Z = impedance();
        ASSERT_EQ(Z.NumRows(), 1);
        double const expected = c.omega() * turns * turns * coaxInductancePerLength() * length;
        EXPECT_NEAR(Z.imag()(0, 0), expected, 0.01 * expected) << turns;
        double const winding = ResistanceReport("R", 0).evaluate().Scalar();
        EXPECT_NEAR(winding, turns * turns * c.resistance(), 0.01 * turns * turns * c.resistance());
        EXPECT_NEAR(Z.real()(0, 0), 2.0 + winding, 1e-9 * (2.0 + winding));
        // The model's own solution is unchanged, bit for bit.
        fem::Vector const after(A.real());
        for (int k = 0; k < before.Size(); ++k)
            ASSERT_EQ(before(k), after(k));
        // The same matrix on one thread.
        int const threads = omp_get_max_threads();
        omp_set_num_threads(1);
        ComplexMatrix const serial = impedance();
        omp_set_num_threads(threads);
        EXPECT_EQ(serial.imag()(0, 0), Z.imag()(0, 0));
        EXPECT_EQ(serial.real()(0, 0), Z.real()(0, 0));
    }
}

TEST(HarmonicCoilImpedance, TwoCoupledCoilsGiveASymmetricMatrixInTheOrderOfTheCoils) {
    auto matrixOf = [](bool swapped) {
        HarmonicCase c(meshtest::gmshMeshOf(meshtest::repositoryRoot() / "Models" / "Electromagnetics" /
                                                "ExcitationCoil" / "tests" / "data" / "two_bars.geo",
                                            "-order 1"),
                       50.0, {{1, copperSigma, false}, {2, 0.0, false}, {3, copperSigma, false}},
                       {1, 2, 3, 4, 5}, 1);
        auto const a =
            HarmonicCase::openCoil("a", 1, 1, 2, std::make_shared<ec::CoilTypeStranded>(5, nullptr),
                                   std::make_shared<ec::CoilExcitationCurrent>(constant(1.0)));
        auto const b =
            HarmonicCase::openCoil("b", 3, 4, 5, std::make_shared<ec::CoilTypeStranded>(10, nullptr),
                                   std::make_shared<ec::CoilExcitationCurrent>(constant(1.0)));
        c.coils->addCoilSpecification(swapped ? b : a);
        c.coils->addCoilSpecification(swapped ? a : b);
        c.start(1);
        // The copper windings' own resistances, in the order of the coils.
        std::array<double, 2> const own{ResistanceReport("R", 0).evaluate().Scalar(),
                                        ResistanceReport("R", 1).evaluate().Scalar()};
        // The model solves iteratively, and so does the report: it needs no room for a complex
        // factorisation (whose fill holds many times the operator's memory at second order).
        EXPECT_FALSE(c.model->getSolver().isDirectSolver());
        struct Limit {
            Limit() { fem::setDirectSolveMemoryLimit(1e3); }
            ~Limit() { fem::setDirectSolveMemoryLimit(0.0); }
        } const refuseFactorisations;
        return std::make_pair(impedance(), own);
    };
    auto const [Z, own] = matrixOf(false);
    ComplexMatrix const swapped = matrixOf(true).first;
    ASSERT_EQ(Z.NumRows(), 2);
    EXPECT_GT(Z.imag()(0, 0), 0.0);
    EXPECT_GT(Z.imag()(1, 1), 0.0);
    EXPECT_NEAR(Z.imag()(0, 1), Z.imag()(1, 0), 1e-3 * std::abs(Z.imag()(0, 1)));
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
            EXPECT_NEAR(swapped.imag()(1 - i, 1 - j), Z.imag()(i, j), 1e-9 * std::abs(Z.imag()(i, j)));
            // Without eddy currents the real part is the copper windings' own resistance, on the diagonal.
            double const R = i == j ? own[static_cast<std::size_t>(i)] : 0.0;
            EXPECT_GT(own[static_cast<std::size_t>(i)], 0.0);
            EXPECT_NEAR(Z.real()(i, j), R, 1e-6 * std::abs(Z.imag()(i, j)) + 1e-9 * R);
        }
}

TEST(HarmonicCoilImpedance, NoCoilsGiveAnEmptyMatrixAndTheReportSavesItsName) {
    HarmonicCoax c(length, 50.0, false, 1);
    c.start(1);
    EXPECT_EQ(impedance().NumRows(), 0);
    Properties saved;
    MagneticImpedanceReport("Z").save(saved);
    EXPECT_EQ(saved.getJson(),
              nlohmann::json::parse(R"({"ClassName":"electromagnetic.MagneticImpedanceReport","Name":"Z"})"));
    Properties parent;
    parent.save("X", saved.getJson());
    std::shared_ptr<ReportTrait> back;
    Serialization::restore(parent, back, "X");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->getName(), "Z");
}

TEST(HarmonicCoilReports, AWindingLinksLTimesItsCurrentAndInducesIOmegaPsi) {
    cplx const I(3.0, 1.0);
    cplx emf[2];
    for (int k = 0; k < 2; ++k) {
        HarmonicCoax c(length, 50.0 * (k + 1), false);
        c.model->getSolver().setDirectSolver(true);
        c.coils->addCoilSpecification(
            c.wire(std::make_shared<ec::CoilTypeStranded>(1, nullptr),
                   std::make_shared<ec::CoilExcitationCurrent>(constant(I.real()), constant(I.imag()))));
        c.start(1);
        c.run();
        cplx const psi = MagneticFluxLinkageReport("psi", 0).evaluate().Complex();
        cplx const expected = coaxInductancePerLength() * length * I;
        EXPECT_LT(std::abs(psi - expected), 0.01 * std::abs(expected)) << psi;
        emf[k] = BackElectromotiveForceReport("emf", 0).evaluate().Complex();
        EXPECT_LT(std::abs(emf[k] - cplx(0.0, c.omega()) * psi), 1e-12 * std::abs(emf[k]));
        EXPECT_NEAR(ResistanceReport("R", 0).evaluate().Scalar(), c.resistance(), 0.005 * c.resistance());
        EXPECT_EQ(ExcitationCoilCurrentReport("I", 0).evaluate().Complex(), I);
    }
    // Without eddy currents the field does not depend on the frequency: doubling f doubles the EMF.
    EXPECT_LT(std::abs(emf[1] - 2.0 * emf[0]), 1e-6 * std::abs(emf[1]));
}

TEST(HarmonicCoilReports, ARealPotentialInducesAPurelyImaginaryEmf) {
    HarmonicCoax c(length, 50.0, false, 1);
    c.model->getSolver().setDirectSolver(true);
    c.coils->addCoilSpecification(
        c.wire(std::make_shared<ec::CoilTypeStranded>(1, nullptr),
               std::make_shared<ec::CoilExcitationCurrent>(constant(2.0), constant(0.0))));
    c.start(1);
    c.run();
    EXPECT_EQ(c.model->getMagneticVectorPotential()->getGridFunction().imag().Normlinf(), 0.0);
    cplx const emf = BackElectromotiveForceReport("emf", 0).evaluate().Complex();
    EXPECT_EQ(emf.real(), 0.0);
    EXPECT_GT(emf.imag(), 0.0);
}

TEST(HarmonicCoilReports, AVoltageDrivenSolidWireCarriesVOverZAndItsVoltagePartsAddUp) {
    double const delta = coaxA / 2.0;
    double const f = 2.0 / (twoPi * ostrel::Electromagnetics::mu0 * copperSigma * delta * delta);
    HarmonicCoax c(length, f, true);
    c.model->getSolver().setDirectSolver(true);
    cplx const V(1e-3, 2e-4);
    c.coils->addCoilSpecification(c.wire(
        std::make_shared<ec::CoilTypeSolid>(),
        std::make_shared<ec::CoilExcitationVoltage>(constant(V.real()), constant(V.imag()), constant(0.0))));
    c.start(1);
    c.run();
    cplx const kappa = cplx(1.0, -1.0) / delta;
    cplx const Z =
        kappa * length * besselJ(0, kappa * coaxA) /
            (twoPi * coaxA * copperSigma * besselJ(1, kappa * coaxA)) +
        cplx(0.0, c.omega() * ostrel::Electromagnetics::mu0 * length / twoPi * std::log(coaxB / coaxA));
    cplx const I = ExcitationCoilCurrentReport("I", 0).evaluate().Complex();
    EXPECT_LT(std::abs(I - V / Z), 0.02 * std::abs(V / Z)) << I << " against " << V / Z;
    using Contribution = ExcitationCoilVoltageReport::Contribution;
    cplx const total = ExcitationCoilVoltageReport("v", 0, Contribution::Total).evaluate().Complex();
    cplx const induced = ExcitationCoilVoltageReport("v", 0, Contribution::Induced).evaluate().Complex();
    cplx const ohmic = ExcitationCoilVoltageReport("v", 0, Contribution::Ohmic).evaluate().Complex();
    EXPECT_EQ(total, V);
    EXPECT_LT(std::abs(induced + ohmic - total), 1e-12 * std::abs(total));
    EXPECT_LT(std::abs(ohmic - c.resistance() * I), 1e-12 * std::abs(ohmic) + 0.005 * std::abs(ohmic));
}

} // namespace harmonic_coil_reports_test
