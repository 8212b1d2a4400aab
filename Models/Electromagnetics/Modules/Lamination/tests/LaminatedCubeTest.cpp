// Laminated cubes solved by both magnetic models, where the homogenised stack has closed-form answers:
// a uniform field along the sheets B = H0/(ν_par + iωσd²/12) with the in-sheet loss σω²d²|B|²/24, the
// parallel and series reluctance of a stack along and across the sheets, and a transient run under a
// 50 Hz field that dissipates over its second period what the time-harmonic run of the same core
// dissipates, with its energy balance closing. Also the fast H(curl) kernels against the library's on
// the full, rotated laminate tensors.
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Events/Event.hpp"
#include "Core/Events/EventManager.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/SteadyRunner.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/intrules.hpp"
#include "Models/Electromagnetics/Modules/Lamination/LaminateEngines.hpp"
#include "Models/Electromagnetics/Modules/Lamination/TimeDomainMagneticLaminationMaterial.hpp"
#include "Models/Electromagnetics/Modules/Lamination/TimeHarmonicMagneticLaminationMaterial.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/NormalMagneticFieldBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFieldBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFluxBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/MagneticFluxFields.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/MagneticPowerFields.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/conditions/TimeHarmonicMagneticConditions.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/fields/TimeHarmonicMagneticFields.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <memory>

namespace td = ostrel::Electromagnetics::TimeDomainMagnetic;
namespace th = ostrel::Electromagnetics::TimeHarmonicMagnetic;
using ostrel::Electromagnetics::Common::Formulation;

namespace {

constexpr double cubeMu0 = 1.25663706212e-6;
constexpr double cubeTwoPi = 6.283185307179586;
constexpr double cubeSide = 0.01;
constexpr double cubeFrequency = 50.0;

/// One sheet of the stack (stacked along z).
struct CubeSheet {
    double mu, sigma, fill, thickness;
    double along() const { return 1.0 / (fill * mu + (1.0 - fill) * cubeMu0); }
    double across() const { return fill / mu + (1.0 - fill) / cubeMu0; }
    /// σd²/12, the in-sheet eddy-current coefficient.
    double c() const { return sigma * thickness * thickness / 12.0; }
};

/// A field imposed along the sheets (x) or across them (z): two faces to which it is tangential carry it,
/// the two other faces parallel to it are flux walls (B·n = 0), and the faces it crosses are left natural
/// (H normal to them). Box faces: z = 0: 1, y = 0: 2, x = L: 3, y = L: 4, x = 0: 5, z = L: 6.
struct CubeFaces {
    Marker applied, walls, crossed;
};
CubeFaces facesFor(bool along) {
    if (along)
        return {Marker(Where::Boundary, {2, 4}), Marker(Where::Boundary, {1, 6}),
                Marker(Where::Boundary, {3, 5})};
    return {Marker(Where::Boundary, {2, 4}), Marker(Where::Boundary, {3, 5}),
            Marker(Where::Boundary, {1, 6})};
}

std::shared_ptr<CffScalarVariableInputTrait> cubeConstant(double v) {
    return std::make_shared<CffConstantScalar>(v);
}

double
integrateOver(fem::Mesh& mesh,
              std::function<double(fem::ElementTransformation&, fem::IntegrationPoint const&)> const& f) {
    double sum = 0.0;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::ElementTransformation* T = mesh.GetElementTransformation(e);
        fem::IntegrationRule const& rule = fem::IntRules.Get(mesh.GetElementGeometry(e), 4);
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            T->SetIntPoint(&ip);
            sum += ip.weight * T->Weight() * f(*T, ip);
        }
    }
    return sum;
}

/// The fields of the cube are uniform: one hexahedron holds them exactly; two per side check that.
std::string cubeMesh(meshtest::ScratchDir const& dir, int cells = 2) {
    return meshtest::save(meshtest::box(cells, cells, cells, false, cubeSide, cubeSide, cubeSide), dir,
                          "cube.mesh");
}

/// The time-harmonic cube at 50 Hz under H0 (peak) along x or z.
struct HarmonicCube {
    HarmonicCube(CubeSheet const& sheet, bool along, double h0, bool eddy) {
        testing::internal::CaptureStdout();
        simulation = Simulation::New("cube", cubeMesh(dir), false, Verbosity::WARNING, MeshOrdering::NONE);
        model = std::make_shared<th::TimeHarmonicMagneticModel>(cubeFrequency, Marker(Where::Volume, true), 1,
                                                                Formulation::A);
        model->addMaterial(std::make_shared<th::TimeHarmonicMagneticLaminationMaterial>(
            "core", Marker(Where::Volume, true), cubeConstant(sheet.mu), cubeConstant(sheet.sigma),
            std::make_shared<CffConstantVector>(0.0, 0.0, 1.0), cubeConstant(sheet.fill),
            cubeConstant(sheet.thickness), eddy, true));
        CubeFaces const faces = facesFor(along);
        model->addCondition(std::make_shared<th::TangentialMagneticFieldBoundaryCondition>(
            "H0", faces.applied,
            along ? std::make_shared<CffConstantVector>(h0, 0.0, 0.0)
                  : std::make_shared<CffConstantVector>(0.0, 0.0, h0),
            std::make_shared<CffConstantVector>(0.0, 0.0, 0.0)));
        model->addCondition(
            std::make_shared<th::TangentialMagneticFluxBoundaryCondition>("walls", faces.walls));
        model->addCondition(
            std::make_shared<th::NormalMagneticFieldBoundaryCondition>("crossed", faces.crossed));
        model->getSolver().setRelativeTolerance(1e-12);
        simulation->getModelManager()->addModel(model);
        simulation->setRunner(std::make_shared<SteadyRunner>(1u));
        simulation->run();
        testing::internal::GetCapturedStdout();
    }
    ~HarmonicCube() {
        model.reset();
        simulation.reset();
    }
    /// The volume mean of component k of a complex vector output.
    std::complex<double> mean(std::shared_ptr<fem::ComplexVectorCoefficient> const& engine, int k) {
        fem::Mesh& mesh = *model->getMesh();
        double const re =
            integrateOver(mesh, [&](fem::ElementTransformation& T, fem::IntegrationPoint const& ip) {
                fem::ComplexVector v(3);
                engine->Eval(v, T, ip);
                return v[k].real();
            });
        double const im =
            integrateOver(mesh, [&](fem::ElementTransformation& T, fem::IntegrationPoint const& ip) {
                fem::ComplexVector v(3);
                engine->Eval(v, T, ip);
                return v[k].imag();
            });
        double const volume = cubeSide * cubeSide * cubeSide;
        return {re / volume, im / volume};
    }
    std::complex<double> meanFlux(int k) { return mean(th::CffMagneticFluxDensity(*model).getEngine(), k); }
    std::complex<double> meanField(int k) { return mean(th::CffMagneticField(*model).getEngine(), k); }
    double loss() {
        auto engine = th::CffOhmicHeatingComplex(*model).getEngine();
        return integrateOver(*model->getMesh(),
                             [&](fem::ElementTransformation& T, fem::IntegrationPoint const& ip) {
                                 return const_cast<fem::Coefficient&>(*engine).Eval(T, ip);
                             });
    }

    meshtest::ScratchDir dir;
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<th::TimeHarmonicMagneticModel> model;
};

/// H0·sin(ωt + phase) along x, t the unsteady runner's time.
class SinusoidalAlongX : public CffVectorVariableInputTrait {
public:
    class CffEngine : public ostrel::VectorEngine<CffEngine> {
    public:
        CffEngine(double amplitude, double omega, double phase)
            : VectorEngine(3), amplitude(amplitude), omega(omega), phase(phase) {}
        void evaluate(fem::Vector& V, fem::ElementTransformation&, fem::IntegrationPoint const&) const {
            auto const* runner = dynamic_cast<UnsteadyRunner const*>(Simulation::getInstance()->getRunner());
            double const t = runner ? runner->getTime() : 0.0;
            V = 0.0;
            V(0) = amplitude * std::sin(omega * t + phase);
        }

    private:
        double amplitude, omega, phase;
    };
    SinusoidalAlongX(double amplitude, double omega, double phase)
        : CffVectorVariableInputTrait("SinusoidalAlongX"), amplitude(amplitude), omega(omega), phase(phase) {}
    std::string_view getName() const override { return "SinusoidalAlongX"; }
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override {
        return std::make_shared<CffEngine const>(amplitude, omega, phase);
    }
    void load(Properties const&) override {}
    void save(Properties&) const override {}

private:
    double amplitude, omega, phase;
};

/// Per period of the transient cube: the energy that entered through the faces (∫H·ΔB over the steps),
/// the energy dissipated (∫ "Ohmic Heating" Δt) and the change of the stored energy.
struct PeriodEnergy {
    double input = 0.0, dissipated = 0.0, stored = 0.0;
};

/// The transient cube driven along the sheets by H0 sin(ωt + phase) for two periods of `steps` steps.
std::array<PeriodEnergy, 2> runTransientCube(CubeSheet const& sheet, double h0, double phase, int steps) {
    meshtest::ScratchDir dir;
    testing::internal::CaptureStdout();
    auto simulation =
        Simulation::New("cube", cubeMesh(dir, 1), false, Verbosity::WARNING, MeshOrdering::NONE);
    auto model = std::make_shared<td::TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                               Formulation::A);
    model->addMaterial(std::make_shared<td::TimeDomainMagneticLaminationMaterial>(
        "core", Marker(Where::Volume, true), cubeConstant(sheet.mu), cubeConstant(sheet.sigma),
        std::make_shared<CffConstantVector>(0.0, 0.0, 1.0), cubeConstant(sheet.fill),
        cubeConstant(sheet.thickness), true, true));
    CubeFaces const faces = facesFor(true);
    double const omega = cubeTwoPi * cubeFrequency;
    model->addCondition(std::make_shared<td::TangentialMagneticFieldBoundaryCondition>(
        "H0", faces.applied, std::make_shared<SinusoidalAlongX>(h0, omega, phase)));
    model->addCondition(std::make_shared<td::TangentialMagneticFluxBoundaryCondition>("walls", faces.walls));
    model->addCondition(std::make_shared<td::NormalMagneticFieldBoundaryCondition>("crossed", faces.crossed));
    model->getSolver().setRelativeTolerance(1e-12);
    double const dt = 1.0 / cubeFrequency / steps;
    auto runner = std::make_shared<UnsteadyRunner>(2.0 / cubeFrequency, dt, 1);
    simulation->getModelManager()->addModel(model);
    simulation->setRunner(runner);

    std::array<PeriodEnergy, 2> periods;
    double stored = 0.0;
    int n = 0;
    simulation->getEventManager()->subscribe(std::make_shared<Event>(Event::Kind::TimeStep), [&]() {
        td::CffMagneticField::CffEngine H(*model);
        td::CffMagneticFluxDensity::CffEngine B(*model);
        td::CffMagneticFluxDensityOld::CffEngine BOld(*model);
        td::CffOhmicHeating::CffEngine heat(*model);
        td::CffMagneticEnergyDensity::CffEngine energy(*model);
        fem::Mesh& mesh = *model->getMesh();
        double const input =
            integrateOver(mesh, [&](fem::ElementTransformation& T, fem::IntegrationPoint const& ip) {
                fem::Vector h(3), b(3), bOld(3);
                H.Eval(h, T, ip);
                B.Eval(b, T, ip);
                BOld.Eval(bOld, T, ip);
                return h(0) * (b(0) - bOld(0)) + h(1) * (b(1) - bOld(1)) + h(2) * (b(2) - bOld(2));
            });
        double const dissipated =
            dt * integrateOver(mesh, [&](fem::ElementTransformation& T, fem::IntegrationPoint const& ip) {
                return heat.Eval(T, ip);
            });
        double const now =
            integrateOver(mesh, [&](fem::ElementTransformation& T, fem::IntegrationPoint const& ip) {
                return energy.Eval(T, ip);
            });
        PeriodEnergy& period = periods[std::min(n / steps, 1)];
        period.input += input;
        period.dissipated += dissipated;
        period.stored += now - stored;
        stored = now;
        ++n;
    });
    simulation->run();
    EXPECT_EQ(n, 2 * steps);
    model.reset();
    simulation.reset();
    testing::internal::GetCapturedStdout();
    return periods;
}

} // namespace

// A uniform 1 T (peak) field along the sheets of a cube of fill factor 1 at 50 Hz, σ = 2e6 S/m,
// d = 0.5 mm: the in-sheet loss is σω²d²/24 = 2056.1676 W/m³ times the volume, the stack's own eddy
// currents vanish (no current can cross the sheets), and H = (ν + iωσd²/12)·B holds with the in-sheet
// field added to νB.
TEST(LaminatedCube, AHarmonicFieldAlongTheSheetsDissipatesTheInSheetLoss) {
    CubeSheet const sheet{1000.0 * cubeMu0, 2e6, 1.0, 5e-4};
    double const omega = cubeTwoPi * cubeFrequency;
    std::complex<double> const reluctivity(sheet.along(), omega * sheet.c());
    double const h0 = std::abs(reluctivity); // |B| = 1 T
    HarmonicCube cube(sheet, true, h0, true);
    std::complex<double> const B = cube.meanFlux(0);
    std::complex<double> const expected = h0 / reluctivity;
    EXPECT_LT(std::abs(B - expected), 1e-3 * std::abs(expected)) << B;
    EXPECT_LT(std::abs(cube.meanFlux(1)) + std::abs(cube.meanFlux(2)), 1e-3);
    std::complex<double> const H = cube.meanField(0);
    EXPECT_LT(std::abs(H - h0), 1e-3 * h0) << H;
    double const volume = cubeSide * cubeSide * cubeSide;
    EXPECT_NEAR(cube.loss(), 2056.167583560283 * volume, 0.01 * 2056.167583560283 * volume);
}

// F = 0.95, μ = 1000μ0, no eddy currents: the flux along the sheets is H0/ν_par, across them H0/ν_perp
// (ν_par = 837.6137 m/H, ν_perp = 40544.72 m/H): the ratio is ν_perp/ν_par within 1 %.
TEST(LaminatedCube, AlongAndAcrossTheSheetsTheStackIsAParallelAndASeriesReluctance) {
    CubeSheet const sheet{1000.0 * cubeMu0, 2e6, 0.95, 5e-4};
    EXPECT_NEAR(sheet.along(), 1.0 / (950.05 * cubeMu0), 1e-9);
    EXPECT_NEAR(sheet.along(), 837.6137, 1e-6 * 837.6137);
    EXPECT_NEAR(sheet.across(), 40544.72, 1e-6 * 40544.72);
    double const h0 = 1000.0;
    std::complex<double> along, across;
    {
        HarmonicCube cube(sheet, true, h0, false);
        along = cube.meanFlux(0);
    }
    {
        HarmonicCube cube(sheet, false, h0, false);
        across = cube.meanFlux(2);
    }
    EXPECT_NEAR(along.real(), h0 / sheet.along(), 1e-3 * h0 / sheet.along());
    EXPECT_NEAR(across.real(), h0 / sheet.across(), 1e-3 * h0 / sheet.across());
    EXPECT_NEAR(along.real() / across.real(), sheet.across() / sheet.along(),
                0.01 * sheet.across() / sheet.along());
}

// The same cores in the transient model under H0 sin(ωt + θ): over the second period the in-sheet loss is
// the time-harmonic run's within 2 %. On a core whose in-sheet time constant τ = σd²/(12ν) is well
// resolved by the step (Δt = τ/159), the energy that entered equals the energy dissipated plus the change
// of the stored energy within 1 % per period (backward Euler itself dissipates ½ν|ΔB|² per step, a share
// Δt/(2τ) of the loss, so the balance is meaningful only there). θ = atan(ωτ) starts the run on its
// periodic state.
TEST(LaminatedCube, ATransientRunDissipatesTheHarmonicLossAndBalancesItsEnergy) {
    struct Case {
        char const* what;
        CubeSheet sheet;
        int steps;
        bool balance;
    };
    Case const cases[] = {
        {"0.5 mm sheets, μr 1000", {1000.0 * cubeMu0, 2e6, 1.0, 5e-4}, 50, false},
        {"2 mm sheets, ωτ = 10", {10.0 / (314.1592653589793 * 2e6 * 4e-6 / 12.0), 2e6, 1.0, 2e-3}, 100, true},
    };
    double const omega = cubeTwoPi * cubeFrequency;
    double const volume = cubeSide * cubeSide * cubeSide;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::complex<double> const reluctivity(c.sheet.along(), omega * c.sheet.c());
        double const h0 = std::abs(reluctivity);
        double harmonicLoss = 0.0;
        {
            HarmonicCube cube(c.sheet, true, h0, true);
            harmonicLoss = cube.loss();
        }
        EXPECT_NEAR(harmonicLoss,
                    c.sheet.sigma * omega * omega * c.sheet.thickness * c.sheet.thickness / 24.0 * volume,
                    0.01 * harmonicLoss);
        double const phase = std::atan(omega * c.sheet.c() / c.sheet.along());
        auto const periods = runTransientCube(c.sheet, h0, phase, c.steps);
        double const second = periods[1].dissipated * cubeFrequency; // mean power over the second period
        EXPECT_NEAR(second, harmonicLoss, 0.02 * harmonicLoss);
        if (!c.balance) continue;
        for (auto const& period : periods) {
            double const residual = period.input - period.dissipated - period.stored;
            EXPECT_LT(std::abs(residual), 0.01 * period.input)
                << period.input << " " << period.dissipated << " " << period.stored;
        }
    }
}

// The fast curl-curl and mass kernels take the full laminate tensors: rotated reluctivity and
// conductivity of a tilted stack on distorted hexahedra agree with the library's integrators to 1e-12.
TEST(LaminatedCube, TheFastKernelsTakeTheRotatedLaminateTensors) {
    fem::Mesh mesh = meshtest::box(2, 2, 2, false);
    mesh.Transform([](fem::Vector const& x, fem::Vector& y) {
        y.SetSize(3);
        y(0) = x(0) + 0.1 * x(1) * x(1);
        y(1) = 1.2 * x(1) + 0.1 * x(0) * x(2);
        y(2) = 0.9 * x(2) + 0.08 * x(0) * x(1);
    });
    auto const direction = std::make_shared<CffConstantVector::CffEngine const>(0.3, -0.5, 0.81);
    auto const fill = std::make_shared<CffConstantScalar::CffEngine const>(0.9);
    td::CffLaminateMagneticReluctivity::CffEngine nu(
        std::make_shared<CffConstantScalar::CffEngine const>(1e-3), fill, direction, "tilted");
    td::CffLaminateElectricConductivity::CffEngine sigma(
        std::make_shared<CffConstantScalar::CffEngine const>(2e6), fill, direction, "tilted");
    for (int order = 1; order <= 2; ++order) {
        SCOPED_TRACE(order);
        fem::ND_FECollection collection(order, 3);
        fem::FiniteElementSpace space(&mesh, &collection);
        ostrel::Core::WeakForms::detail::CurlCurlIntegratorFA fastCurl(nu);
        fem::CurlCurlIntegrator libraryCurl(nu);
        ostrel::Core::WeakForms::detail::VectorFEMassIntegratorFA fastMass(sigma);
        fem::VectorFEMassIntegrator libraryMass(sigma);
        double worst = 0.0;
        for (int e = 0; e < mesh.GetNE(); ++e) {
            fem::IsoparametricTransformation T;
            fem::DenseMatrix fast, library;
            for (int kind = 0; kind < 2; ++kind) {
                mesh.GetElementTransformation(e, &T);
                if (kind == 0)
                    fastCurl.AssembleElementMatrix(*space.GetFE(e), T, fast);
                else
                    fastMass.AssembleElementMatrix(*space.GetFE(e), T, fast);
                mesh.GetElementTransformation(e, &T);
                if (kind == 0)
                    libraryCurl.AssembleElementMatrix(*space.GetFE(e), T, library);
                else
                    libraryMass.AssembleElementMatrix(*space.GetFE(e), T, library);
                fem::DenseMatrix difference(fast);
                difference -= library;
                worst = std::max(worst, difference.MaxMaxNorm() / library.MaxMaxNorm());
            }
        }
        EXPECT_LT(worst, 1e-12);
    }
}
