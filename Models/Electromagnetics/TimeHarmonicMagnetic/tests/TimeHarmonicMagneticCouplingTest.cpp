// The time-harmonic magnetic model with its neighbours and its own history: the heat it hands to a
// thermal model (the factory's engine against "Ohmic Heating", and the temperature that heat raises in a
// plate), the solver a restored model runs with, the verdict on an unconverged Krylov solve, and a
// permeable ball in a uniform field.
#include "Models/Electromagnetics/TimeHarmonicMagnetic/tests/TimeHarmonicSlabSupport.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Models/CouplingRegistry.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/tests/MagneticGmshFixtures.hpp"
#include "Models/Thermal/tests/ThermalTestSupport.hpp"

#include <random>

using namespace thmtest;

namespace {

/// H_z' of the plate at x (the current density's modulus is |dH_z/dx|).
cplx exactCurrent(SlabCase const& slab, double x) {
    return SlabCase::h0 * slab.k() * std::sinh(slab.k() * (x - SlabCase::a)) /
           std::cosh(slab.k() * SlabCase::a);
}

} // namespace

// The heat source the model offers other models is "Ohmic Heating" itself, point for point.
TEST(TimeHarmonicMagneticCoupling, TheHeatSourceIsTheOhmicHeatingAtRandomPoints) {
    SlabCase slab(2, 6, 50.0);
    ostrel::Coupling::CouplingRegistry registry;
    slab.model->provideCouplings(registry);
    auto const sources = registry.getAll<ostrel::Coupling::VolumetricHeatSource>();
    ASSERT_EQ(sources.size(), 1u);
    auto const heat = slab.simulation->getCoefficientManager()->getCffScalar("Ohmic Heating");
    ASSERT_TRUE(heat);
    auto const reference = heat->getEngine();
    auto& source = const_cast<fem::Coefficient&>(*sources[0]);
    auto& named = const_cast<fem::Coefficient&>(*reference);
    fem::Mesh& mesh = *slab.simulation->getMesh()->getParMesh();
    std::mt19937 random(20261215);
    std::uniform_int_distribution<int> element(0, mesh.GetNE() - 1);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    double largest = 0.0;
    for (int k = 0; k < 100; ++k) {
        fem::ElementTransformation* T = mesh.GetElementTransformation(element(random));
        fem::IntegrationPoint ip;
        ip.Set3(unit(random), unit(random), unit(random));
        T->SetIntPoint(&ip);
        double const expected = named.Eval(*T, ip);
        EXPECT_EQ(source.Eval(*T, ip), expected) << "point " << k;
        largest = std::max(largest, expected);
    }
    EXPECT_GT(largest, 10.0); // the points see the skin layer's heat, not zeros
}

// A plate heated by its own eddy currents, its faces held at 300 K: the temperature in the middle rises
// by (1/k)∫₀ᵃ x q(x) dx, q = |J|²/(2σ) of the skin-effect field.
TEST(TimeHarmonicMagneticCoupling, AThermalModelOnThePlateIsHeatedByTheEddyCurrents) {
    SlabCase slab(2, 16, 50.0, false);
    double const conductivity = 1e-3;
    auto thermal =
        std::make_shared<ostrel::Models::Thermal::SolidTemperatureModel>(Marker(Where::Volume, true), 2);
    thermal->addMaterial(thermaltest::material(conductivity));
    thermal->addCondition(thermaltest::fixed(Marker(Where::Boundary, {3, 5}), 300.0));
    testing::internal::CaptureStdout();
    slab.simulation->getModelManager()->addModel(thermal);
    testing::internal::GetCapturedStdout();
    slab.run(3);

    double const a = SlabCase::a;
    int const n = 4000; // Simpson on [0, a]
    double integral = 0.0;
    for (int k = 0; k <= n; ++k) {
        double const x = a * k / n;
        double const q = std::norm(exactCurrent(slab, x)) / (2.0 * sigmaCopper);
        integral += (k == 0 || k == n ? 1.0 : (k % 2 ? 4.0 : 2.0)) * x * q;
    }
    integral *= a / (3.0 * n);
    double const expected = integral / conductivity;
    EXPECT_GT(expected, 1.0);

    fem::Mesh& mesh = *slab.simulation->getMesh()->getParMesh();
    fem::Vector point(3);
    point(0) = a;
    point(1) = point(2) = 0.5 * SlabCase::width;
    double rise = std::nan("");
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::IntegrationPoint ip;
        if (mesh.GetElementTransformation(e)->TransformBack(point, ip) != 0) continue;
        rise = thermal->getTemperature().getGridFunction().GetValue(e, ip) - 300.0;
        break;
    }
    EXPECT_NEAR(rise / expected, 1.0, 0.02) << rise << " K against " << expected << " K";
    testing::internal::CaptureStdout();
    thermal.reset();
    testing::internal::GetCapturedStdout();
}

// A restored model runs with the solver it saved: the saved numbers, the direct switch and the relaxation
// type, and verbose off; set back to the Krylov route and constant relaxation, its loss is the original's.
TEST(TimeHarmonicMagneticCoupling, ARestoredModelSolvesWithTheRestoredSolversSettings) {
    double original = 0.0;
    {
        SlabCase slab(1, 4, 50.0);
        original = slab.lossPerArea();
    }
    SlabCase slab(1, 4, 50.0, false);
    TimeHarmonicMagneticSolver& solver = slab.model->getSolver();
    solver.setVerbose(true);
    solver.setDirectSolver(true);
    solver.setRelaxationType(RelaxationType::Aitken);
    solver.setUnderrelaxationFactor(0.5);
    solver.setIterationNumber(99);
    Properties saved;
    slab.model->save(saved);
    slab.model = std::make_shared<TimeHarmonicMagneticModel>(saved);
    TimeHarmonicMagneticSolver const& restored = slab.model->getSolver();
    EXPECT_FALSE(restored.isVerbose());
    EXPECT_TRUE(restored.isDirectSolver());
    EXPECT_EQ(restored.getRelaxationType(), RelaxationType::Aitken);
    EXPECT_EQ(restored.getIterationNumber(), 99);
    EXPECT_EQ(restored.getUnderrelaxationFactor(), 0.5);

    slab.model->getSolver().setUnderrelaxationFactor(1.0);
    slab.model->getSolver().setDirectSolver(false);
    slab.model->getSolver().setRelaxationType(RelaxationType::Constant);
    std::string const out = slab.run(1);
    EXPECT_EQ(out.find("Time-Harmonic Magnetic Iterative Solver"), std::string::npos) << out;
    EXPECT_TRUE(slab.model->getPreconditioner()); // the Krylov route, not MUMPS
    EXPECT_GT(restored.getLastIterationCount(), 0);
    EXPECT_NEAR(slab.lossPerArea(), original, 1e-12 * original);
}

// An unconverged Krylov solve that has not even halved its residual (ρ = final/initial > 0.5) made no
// progress worth keeping and is discarded; one that reduced it more is a failure.
TEST(TimeHarmonicMagneticCoupling, AnUnconvergedKrylovSolveIsDiscardedOnlyAboveHalfTheResidual) {
    using ostrel::Electromagnetics::judgeUnconvergedKrylov;
    using ostrel::Electromagnetics::UnconvergedKrylov;
    struct Case {
        double initial, final;
        UnconvergedKrylov verdict;
    };
    for (Case const& c : {Case{1.0, 0.5, UnconvergedKrylov::Fail}, Case{1.0, 0.6, UnconvergedKrylov::Discard},
                          Case{2.0, 1.0, UnconvergedKrylov::Fail}, Case{2.0, 1.2, UnconvergedKrylov::Discard},
                          Case{1.0, 1.0, UnconvergedKrylov::Discard}, Case{1.0, 0.0, UnconvergedKrylov::Fail},
                          Case{0.0, 0.0, UnconvergedKrylov::Fail}})
        EXPECT_EQ(judgeUnconvergedKrylov(c.initial, c.final), c.verdict) << c.final << " / " << c.initial;

    // A solve allowed one Krylov iteration toward 1e-14 reduces the residual well below half and stops:
    // it raises and leaves the potential as it was.
    SlabCase slab(2, 8, 50.0, false);
    slab.model->getSolver().setIterationNumber(1);
    slab.model->getSolver().setRelativeTolerance(1e-14);
    try {
        slab.run(1);
        ADD_FAILURE() << "an unconverged solve returned";
    } catch (std::runtime_error const& e) {
        EXPECT_NE(std::string(e.what()).find("did not converge within 1 iterations"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(slab.model->getMagneticVectorPotential()->getGridFunction().Normlinf(), 0.0);
}

// A non-conducting ball of μr = 100 in the uniform field H0 ẑ (octant, box half-width 10 radii):
// B inside = 3μr/(μr + 2)·μ0H0; "Relative Magnetic Permeability" 100 inside and 1 outside.
TEST(TimeHarmonicMagneticCoupling, APermeableBallInAUniformField) {
    double const mur = 100.0;
    double const H0 = 1000.0;
    meshtest::ScratchDir dir;
    testing::internal::CaptureStdout();
    auto simulation = Simulation::New(
        "ball", tdmtest::gmshMesh("sphere_octant.geo", "-order 2 -setnumber h 0.4 -setnumber H 4"), false,
        Verbosity::WARNING, MeshOrdering::NONE);
    testing::internal::GetCapturedStdout();
    auto model =
        std::make_shared<TimeHarmonicMagneticModel>(50.0, Marker(Where::Volume, true), 2, Formulation::A);
    auto const material = [](std::string name, int attribute, double mu) {
        return std::make_shared<TimeHarmonicMagneticGeneralMaterial>(
            name, Marker(Where::Volume, {attribute}),
            std::make_shared<MagneticPermeabilityPropertyMethodConstant>(mu),
            std::make_shared<ElectricConductivityPropertyMethodInsulating>(), false);
    };
    model->addMaterial(material("ball", 1, mur));
    model->addMaterial(material("air", 2, 1.0));
    model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
        "far field", Marker(Where::Boundary, {4}), std::make_shared<CffConstantVector>(0.0, 0.0, H0),
        std::make_shared<CffConstantVector>(0.0, 0.0, 0.0)));
    model->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>(
        "symmetry", Marker(Where::Boundary, {1, 2})));
    model->getSolver().setRelativeTolerance(1e-10);
    testing::internal::CaptureStdout();
    simulation->getModelManager()->addModel(model);
    simulation->setRunner(std::make_shared<SteadyRunner>(1));
    simulation->run();
    testing::internal::GetCapturedStdout();

    double const expected = 3.0 * mur / (mur + 2.0) * mu0 * H0;
    EXPECT_NEAR(3.0 * mur / (mur + 2.0), 2.941176, 1e-6);
    fem::Mesh& mesh = *simulation->getMesh()->getParMesh();
    CffMagneticFluxDensity::CffEngine flux(*model);
    CffRelativeMagneticPermeabilityComplex::CffEngine permeability(*model);
    struct Probe {
        double x, y, z, mur;
    };
    for (Probe const& p :
         {Probe{0.05, 0.05, 0.05, 100.0}, Probe{0.3, 0.1, 0.2, 100.0}, Probe{0.2, 0.2, 0.5, 100.0},
          Probe{0.1, 0.4, 0.3, 100.0}, Probe{3.0, 2.0, 4.0, 1.0}, Probe{7.0, 1.0, 1.0, 1.0}}) {
        fem::Vector point(3);
        point(0) = p.x, point(1) = p.y, point(2) = p.z;
        bool found = false;
        for (int e = 0; e < mesh.GetNE() && !found; ++e) {
            fem::ElementTransformation* T = mesh.GetElementTransformation(e);
            fem::IntegrationPoint ip;
            if (T->TransformBack(point, ip) != 0) continue;
            found = true;
            T->SetIntPoint(&ip);
            EXPECT_NEAR(permeability.Eval(*T, ip), p.mur, 1e-9 * p.mur) << p.x << ", " << p.y << ", " << p.z;
            if (p.mur != mur) continue;
            fem::ComplexVector B(3);
            flux.evaluate(B, *T, ip);
            EXPECT_NEAR(B[2].real() / expected, 1.0, 0.01) << p.x << ", " << p.y << ", " << p.z;
            EXPECT_LT(std::abs(B[2].imag()) + std::abs(B[0]) + std::abs(B[1]), 0.01 * expected);
        }
        EXPECT_TRUE(found) << p.x << ", " << p.y << ", " << p.z;
    }
    testing::internal::CaptureStdout();
    model.reset();
    simulation.reset();
    testing::internal::GetCapturedStdout();
}

// The rod (a slice of a copper cylinder of radius 10 mm in an axial field) on meshes of size 4, 2 and
// 1 mm: the preconditioned FGMRES needs about as many iterations on each, at 50 Hz and at 5 kHz.
TEST(TimeHarmonicMagneticCoupling, KrylovIterationsStayFlatAsTheRodMeshIsRefined) {
    for (double frequency : {50.0, 5000.0}) {
        std::vector<int> counts;
        for (char const* size : {"0.004", "0.002", "0.001"}) {
            std::string const path = meshtest::gmshMeshOf(meshtest::repositoryRoot() / "examples" / "meshes" /
                                                              "cylinder_slice.geo",
                                                          std::string("-order 1 -setnumber H ") + size);
            testing::internal::CaptureStdout();
            auto simulation = Simulation::New("rod", path, false, Verbosity::WARNING, MeshOrdering::NONE);
            auto model = std::make_shared<TimeHarmonicMagneticModel>(frequency, Marker(Where::Volume, true),
                                                                     1, Formulation::A);
            model->addMaterial(copper());
            model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
                "applied", Marker(Where::Boundary, {1}),
                std::make_shared<CffConstantVector>(0.0, 0.0, 1000.0),
                std::make_shared<CffConstantVector>(0.0, 0.0, 0.0)));
            model->addCondition(std::make_shared<NormalMagneticFieldBoundaryCondition>(
                "ends", Marker(Where::Boundary, {2, 3})));
            model->getSolver().setRelativeTolerance(1e-8);
            simulation->getModelManager()->addModel(model);
            simulation->setRunner(std::make_shared<SteadyRunner>(1));
            simulation->run();
            counts.push_back(model->getSolver().getLastIterationCount());
            model.reset();
            simulation.reset();
            testing::internal::GetCapturedStdout();
        }
        for (int count : counts) {
            EXPECT_GT(count, 0);
            EXPECT_LE(std::abs(count - counts.front()), 0.2 * counts.front())
                << frequency << " Hz: " << counts[0] << ", " << counts[1] << ", " << counts[2];
        }
        std::cout << frequency << " Hz: FGMRES iterations " << counts[0] << ", " << counts[1] << ", "
                  << counts[2] << "\n";
    }
}
