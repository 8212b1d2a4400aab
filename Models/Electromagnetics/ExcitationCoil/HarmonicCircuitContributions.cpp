// The circuit rows that coils add to the time-harmonic magnetic model's block system. Blocks 0 and 1 hold
// the real and the imaginary part of the correction of A; the rows of block 1 are the negated imaginary
// part of the complex equations, so that the real system is symmetric. A coil's block k holds two real
// unknowns u₀, u₁ (the real and the imaginary part of its circuit correction); it writes
//   (0, k): C_r = [b, 0] with coefficient 1,   (1, k): C_i = [0, b] with coefficient −1,
//   (k, k): D (2×2, zero diagonal),            rows (k, 0) = C_rᵀ, (k, 1) = −C_iᵀ,
// so that the field rows read K x + b·(u₀ + i u₁) = r and the coil's rows are the transposes of its
// columns (the Krylov path eliminates the block with the Schur complement, which takes the rows as the
// columns' transposes; the direct path assembles the rows as written).
#include "Models/Electromagnetics/ExcitationCoil/CircuitContributions.hpp"

#include "Base/Traits/ConstraintTraits.hpp"
#include "Base/Traits/OutsideRegionDofs.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilExcitation.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilFields.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilDescription.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/conditions/TimeHarmonicMagneticConditions.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/linalg/sparsemat.hpp"

#include <fmt/format.h>

#include <complex>
#include <stdexcept>

namespace ostrel::Electromagnetics::ExcitationCoil {

using TimeHarmonicMagnetic::TimeHarmonicMagneticModel;

namespace LinearSystemContributions {

namespace {

struct HarmonicContribution : BlockSubMatrix {
    fem::DenseMatrix D{2};
    std::unique_ptr<fem::SparseMatrix> Cr, Ci, CrT, CiT;
};

struct HarmonicSetting {
    std::shared_ptr<ExcitationCoilModel> coils;
    std::shared_ptr<TimeHarmonicMagneticModel> magnetic;
    double omega = 0.0;
};

HarmonicSetting prepareHarmonic(CoilSpecification const& coil) {
    Simulation* simulation = Simulation::currentOrNull();
    if (!simulation || !simulation->getModelManager())
        throw std::runtime_error(fmt::format("Coil '{}': no simulation for its circuit.", coil.getName()));
    HarmonicSetting setting;
    setting.coils = simulation->getModelManager()->has<ExcitationCoilModel>(true);
    setting.magnetic = simulation->getModelManager()->has<TimeHarmonicMagneticModel>(true);
    if (!setting.magnetic->getFeSpace() || !setting.magnetic->getMagneticVectorPotential())
        throw std::runtime_error(fmt::format("Coil '{}': the time-harmonic magnetic model has no vector "
                                             "potential (it is not initialised, or it "
                                             "runs in T-Omega).",
                                             coil.getName()));
    setting.omega = 6.283185307179586 * setting.magnetic->getFrequency();
    return setting;
}

/// The coupling vector b with the model's constrained dofs dropped, as the n×2 columns [b, 0] and [0, b]
/// and their transposes.
void harmonicColumns(fem::Vector b, TimeHarmonicMagneticModel const& magnetic, HarmonicContribution& out) {
    TimeHarmonicMagnetic::GfMagneticVectorPotentialResidual scratch(*magnetic.getFeSpace());
    fem::Array<int> const fixed = OutsideRegionDofs::merged(
        handle_constraints(magnetic.getConditions(), scratch), magnetic.heldOutsideRegion());
    for (int k = 0; k < fixed.Size(); ++k)
        if (fixed[k] >= 0 && fixed[k] < b.Size()) b(fixed[k]) = 0.0;
    int const n = b.Size();
    out.Cr = std::make_unique<fem::SparseMatrix>(n, 2);
    out.Ci = std::make_unique<fem::SparseMatrix>(n, 2);
    out.CrT = std::make_unique<fem::SparseMatrix>(2, n);
    out.CiT = std::make_unique<fem::SparseMatrix>(2, n);
    for (int i = 0; i < n; ++i)
        if (b(i) != 0.0) {
            out.Cr->Set(i, 0, b(i));
            out.Ci->Set(i, 1, b(i));
            out.CrT->Set(0, i, b(i));
            out.CiT->Set(1, i, b(i));
        }
    out.Cr->Finalize();
    out.Ci->Finalize();
    out.CrT->Finalize();
    out.CiT->Finalize();
}

std::shared_ptr<BlockSubMatrix> writeHarmonic(std::shared_ptr<HarmonicContribution> contribution,
                                              BlockSystemView const& view, int k, double g0, double g1) {
    fem::Vector& rhs = view.rhs.GetBlock(k);
    if (rhs.Size() != 2)
        throw std::invalid_argument(
            fmt::format("a harmonic coil block holds two unknowns; block {} holds {}.", k, rhs.Size()));
    rhs(0) = g0;
    rhs(1) = g1;
    view.solution.GetBlock(k) = 0.0;
    view.op.SetBlock(k, k, &contribution->D, 1.0);
    view.op.SetBlock(0, k, contribution->Cr.get(), 1.0);
    view.op.SetBlock(1, k, contribution->Ci.get(), -1.0);
    view.op.SetBlock(k, 0, contribution->CrT.get(), 1.0);
    view.op.SetBlock(k, 1, contribution->CiT.get(), -1.0);
    return contribution;
}

/// The two parts of the time-harmonic model's vector potential.
struct PotentialParts {
    explicit PotentialParts(TimeHarmonicMagneticModel const& magnetic)
        : re(&magnetic.getMagneticVectorPotential()->getGridFunction().real()),
          im(&magnetic.getMagneticVectorPotential()->getGridFunction().imag()) {}
    FastVectorGridFunctionCoefficient re, im;
};

// A solid coil's coupling with the field at one frequency: the column b = −ω∫ g·v over the coil (the
// terminal voltage's current density g·V enters the field equations there; V = ω·y), s0 = ∫ g·Im A,
// s1 = ∫ g·Re A and G = ∫ g·∇φ_u (the coil's conductance between its terminals).
struct HarmonicSolidCoupling {
    fem::Vector b;
    double s0;
    double s1;
    double G;
};

HarmonicSolidCoupling harmonic_solid_coupling(HarmonicSetting const& setting, CoilSpecification const& coil) {
    double const omega = setting.omega;
    TimeHarmonicMagneticModel const& magnetic = *setting.magnetic;
    fem::FiniteElementSpace const& space = *magnetic.getFeSpace();
    int const n = space.GetTrueVSize();
    std::shared_ptr<fem::MatrixCoefficient const> const sigma = harmonic_conductivity(magnetic);
    CffCoilUnitPotentialCurrentEngine const g(*setting.coils, sigma);
    fem::Vector b = assembleSourceCurrentContribution(space, g, coil.getMarker().getMarker(), n);
    b *= -omega;
    struct Engines {
        CffCoilUnitPotentialCurrentEngine g;
        FastGradientGridFunctionCoefficient gradient;
        PotentialParts A;
    };
    fem::Mesh const& mesh = *setting.coils->getMesh().getParMesh();
    auto sums = coil_cell_sums<3>(
        mesh, space, coil.getMarker(),
        [&] {
            return std::make_unique<Engines>(
                Engines{CffCoilUnitPotentialCurrentEngine(*setting.coils, sigma),
                        FastGradientGridFunctionCoefficient(
                            &setting.coils->getUnitSourcePotential().getGridFunction()),
                        PotentialParts(magnetic)});
        },
        [](auto& e, fem::ElementTransformation& T, fem::IntegrationPoint const& ip, double w,
           std::array<double, 3>& s) {
            fem::Vector gv(3), du(3), re(3), im(3);
            e->g.evaluate(gv, T, ip);
            e->gradient.Eval(du, T, ip);
            e->A.re.Eval(re, T, ip);
            e->A.im.Eval(im, T, ip);
            s[0] += w * (gv * im);
            s[1] += w * (gv * re);
            s[2] += w * (gv * du);
        });
    double G = sums[2];
    Parallel::Sum(G, false);
    return {std::move(b), sums[0], sums[1], G};
}

} // namespace

std::shared_ptr<BlockSubMatrix> contributeHarmonicStrandedVoltageCoil(CoilSpecification const& coil,
                                                                      BlockSystemView const& view, int k) {
    HarmonicSetting const setting = prepareHarmonic(coil);
    auto const* excitation = dynamic_cast<CoilExcitationVoltage const*>(coil.getExcitation().get());
    if (!excitation)
        throw std::runtime_error(
            fmt::format("Coil '{}': a voltage-driven circuit needs a voltage excitation.", coil.getName()));
    double const omega = setting.omega;
    if (!(omega > 0.0))
        throw std::runtime_error(
            fmt::format("Coil '{}': the circuit of a voltage-driven stranded coil needs a "
                        "frequency above 0 Hz; the time-harmonic model runs at {} Hz.",
                        coil.getName(), setting.magnetic->getFrequency()));
    TimeHarmonicMagneticModel const& magnetic = *setting.magnetic;
    fem::FiniteElementSpace const& space = *magnetic.getFeSpace();
    int const n = space.GetTrueVSize();
    CffCoilUnitCurrentDensityEngine const unit(*setting.coils);
    fem::Vector b = assembleSourceCurrentContribution(space, unit, coil.getMarker().getMarker(), n);
    b.Neg();
    // s₀ = ∫ J_u·Im A, s₁ = ∫ J_u·Re A: Ψ = s₁ + i s₀.
    struct Engines {
        CffCoilUnitCurrentDensityEngine unit;
        PotentialParts A;
    };
    fem::Mesh const& mesh = *setting.coils->getMesh().getParMesh();
    auto const [s0, s1] = coil_cell_sums<2>(
        mesh, space, coil.getMarker(),
        [&] {
            return std::make_unique<Engines>(
                Engines{CffCoilUnitCurrentDensityEngine(*setting.coils), PotentialParts(magnetic)});
        },
        [](auto& e, fem::ElementTransformation& T, fem::IntegrationPoint const& ip, double w,
           std::array<double, 2>& sums) {
            fem::Vector J(3), re(3), im(3);
            e->unit.evaluate(J, T, ip);
            e->A.re.Eval(re, T, ip);
            e->A.im.Eval(im, T, ip);
            sums[0] += w * (J * im);
            sums[1] += w * (J * re);
        });
    // The winding's own wire is part of the circuit: its Joule heat is ½R_w|I|².
    double const R = circuit_resistance(
        coil, series_resistance(coil),
        winding_resistance(
            *setting.coils, coil, space, [&] { return harmonic_conductivity(magnetic); }, false));
    std::complex<double> const V = value_phasor(excitation->getVoltage());
    std::complex<double> const I = value_phasor(excitation->getCurrent());
    // U = R·I + iωΨ divided by ω: its imaginary part (V_i − R I_i)/ω − Ψ_r = 0 is row 0, its real part
    // (V_r − R I_r)/ω + Ψ_i = 0 row 1; the rows hold the negated residuals.
    double g0 = s1;
    double g1 = -s0;
    if (Parallel::isMain()) {
        std::complex<double> const drive = (V - R * I) / omega;
        g0 -= drive.imag();
        g1 -= drive.real();
    }
    auto contribution = std::make_shared<HarmonicContribution>();
    contribution->D = 0.0;
    contribution->D(0, 1) = contribution->D(1, 0) = -R / omega;
    harmonicColumns(std::move(b), magnetic, *contribution);
    return writeHarmonic(std::move(contribution), view, k, g0, g1);
}

std::shared_ptr<BlockSubMatrix> contributeHarmonicSolidCurrentCoil(CoilSpecification const& coil,
                                                                   BlockSystemView const& view, int k) {
    HarmonicSetting const setting = prepareHarmonic(coil);
    auto const* excitation = dynamic_cast<CoilExcitationCurrent const*>(coil.getExcitation().get());
    if (!excitation)
        throw std::runtime_error(
            fmt::format("Coil '{}': a current-driven circuit needs a current excitation.", coil.getName()));
    double const omega = setting.omega;
    TimeHarmonicMagneticModel const& magnetic = *setting.magnetic;
    auto [b, s0, s1, G] = harmonic_solid_coupling(setting, coil);
    // The induced current through the coil vanishes: G·V − iω∫ g·A = 0. Row 0 holds its imaginary part
    // G·V_i − ω s₁, row 1 its real part G·V_r + ω s₀ (negated residuals).
    std::complex<double> const V = value_phasor(excitation->getVoltage());
    double g0 = omega * s1;
    double g1 = -omega * s0;
    if (Parallel::isMain()) {
        g0 -= G * V.imag();
        g1 -= G * V.real();
    }
    auto contribution = std::make_shared<HarmonicContribution>();
    contribution->D = 0.0;
    contribution->D(0, 1) = contribution->D(1, 0) = omega * G;
    harmonicColumns(std::move(b), magnetic, *contribution);
    return writeHarmonic(std::move(contribution), view, k, g0, g1);
}

std::shared_ptr<BlockSubMatrix> contributeHarmonicSolidVoltageCoil(CoilSpecification const& coil,
                                                                   BlockSystemView const& view, int k) {
    HarmonicSetting const setting = prepareHarmonic(coil);
    auto const* excitation = dynamic_cast<CoilExcitationVoltage const*>(coil.getExcitation().get());
    if (!excitation)
        throw std::runtime_error(
            fmt::format("Coil '{}': a voltage-driven circuit needs a voltage excitation.", coil.getName()));
    double const R = solid_series_resistance(coil);
    double const omega = setting.omega;
    if (!(omega > 0.0))
        throw std::runtime_error(
            fmt::format("Coil '{}': the circuit of a voltage-driven solid coil behind a series resistance "
                        "needs a frequency above 0 Hz; the time-harmonic model runs at {} Hz.",
                        coil.getName(), setting.magnetic->getFrequency()));
    TimeHarmonicMagneticModel const& magnetic = *setting.magnetic;
    auto [b, s0, s1, G] = harmonic_solid_coupling(setting, coil);
    // The current through the coil, G·V − iω∫ g·A, is the current I = (U − V)/R of the series resistance.
    // Row 0 holds the imaginary part of iω∫ g·A − G·V + I, row 1 its real part (negated residuals).
    std::complex<double> const I = value_phasor(excitation->getCurrent());
    std::complex<double> const V = value_phasor(excitation->getVoltage()) - R * I;
    double g0 = omega * s1;
    double g1 = -omega * s0;
    if (Parallel::isMain()) {
        g0 += I.imag() - G * V.imag();
        g1 += I.real() - G * V.real();
    }
    auto contribution = std::make_shared<HarmonicContribution>();
    contribution->D = 0.0;
    contribution->D(0, 1) = contribution->D(1, 0) = omega * (G + 1.0 / R);
    harmonicColumns(std::move(b), magnetic, *contribution);
    return writeHarmonic(std::move(contribution), view, k, g0, g1);
}

} // namespace LinearSystemContributions

} // namespace ostrel::Electromagnetics::ExcitationCoil
