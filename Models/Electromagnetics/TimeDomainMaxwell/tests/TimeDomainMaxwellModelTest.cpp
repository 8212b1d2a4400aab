// The time-domain Maxwell model end to end on small boxes: the conductor's decay e^{−σt/ε}, the fused and
// the block operator against each other, the energy of upwind stepping, the stable step and its
// sub-steps, the injected plane wave's step independence, validation, messages and persistence.
#include "Core/Common/tests/LogCapture.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/tests/MaxwellTestSupport.hpp"

#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CffLocalElementSize.hpp"
#include "Core/Coefficients/CffTimeFunctions.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Runners/SteadyRunner.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Fem/general/error.hpp"
#include "Fem/linalg/ode.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/MaxwellTimeDependentOperator.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/SurfaceFieldInjectionCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/fields/MaxwellCoefficientFunctions.hpp"

#include <cmath>
#include <random>

namespace {

using namespace maxwelltest;

// The generator is seeded explicitly, so the same n and seed give the same entries on each call
// and a failing comparison can be repeated.
fem::Vector randomState(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    fem::Vector v(n);
    for (int i = 0; i < n; ++i)
        v(i) = u(rng);
    return v;
}

// An empty vector gives 0. The tests use this norm to scale their tolerances.
double maxAbs(fem::Vector const& v) {
    double m = 0.0;
    for (int i = 0; i < v.Size(); ++i)
        m = std::max(m, std::abs(v(i)));
    return m;
}

// A uniform E_z in a box with PEC z-faces and PMC side faces has no curl: ε dE/dt = −σE alone.
TEST(TimeDomainMaxwellConductor, AUniformFieldDecaysAtSigmaOverEpsilon) {
    BoxCase c(2, 2, 2, 1.0, 1.0, 1.0, 2);
    // The rate is 1e-3 / (2 · 8.854e-12) ≈ 5.65e7 per second, so the run of 2/rate below lasts
    // about 35 ns and ends at e^-2 ≈ 0.135 of the initial field.
    double const sigma = 1e-3, epsR = 2.0, rate = sigma / (epsR * vacuumPermittivity);
    c.model->addMaterial(material("lossy", Marker(Where::Volume, true), epsR, sigma));
    // E_z is normal to the z-faces, so a conductor there leaves it alone. On the side faces it is
    // tangential: a PEC there would force it to zero and start waves, which is why those faces are
    // PMC.
    c.model->addCondition(
        std::make_shared<PerfectElectricConductorCondition>("z", Marker(Where::Boundary, {1, 6})));
    c.model->addCondition(
        std::make_shared<PerfectMagneticConductorCondition>("sides", Marker(Where::Boundary, {2, 3, 4, 5})));
    c.model->setInitialElectricField(std::make_shared<FunctionField>(
        [](fem::Vector const&, double, double* v) { v[0] = v[1] = 0.0, v[2] = 1.0; }));
    double const total = 2.0 / rate;
    c.run(total, total / 20);
    double const expected = std::exp(-rate * total);
    // Block 0 is where the electric field starts. The box has unit volume, so the L2 error of a
    // uniform field equals its pointwise error and the bound is a relative 1e-6.
    EXPECT_NEAR(
        c.l2Error(
            0, [&](fem::Vector const&, double, double* v) { v[0] = v[1] = 0.0, v[2] = expected; }, total),
        0.0, 1e-6 * expected);
    // Block 3 starts the magnetic field, which begins at zero and has no curl of E to drive it.
    // With a zero reference the bound has to be absolute.
    EXPECT_LT(c.l2Error(
                  3, [](fem::Vector const&, double, double* v) { v[0] = v[1] = v[2] = 0.0; }, total),
              1e-12);
}

// One model with a conductive and an ordinary material, PEC walls, a PEC sheet, PMC walls and an
// injection: the fused and the block operator agree; only the block one has a transpose.
TEST(TimeDomainMaxwellOperator, FusedAndBlockPathsAgreeAndOnlyTheBlockPathTransposes) {
    meshtest::ScratchDir dir;
    std::string const path = meshtest::save(sheetBox(), dir, "sheet.mesh");
    std::vector<fem::Vector> results;
    fem::Vector x;
    // The fused pass runs first, so results[0] is fused and results[1] is block. Both get the same
    // input x, which is meaningful only if the two operators share one size and ordering of
    // unknowns.
    for (bool block : {false, true}) {
        // Googletest allows one stdout capture at a time, so each capture here is closed before
        // the next one opens around the teardown.
        testing::internal::CaptureStdout();
        auto simulation = Simulation::New("maxwell", path, false, Verbosity::WARNING, MeshOrdering::NONE);
        auto model =
            std::make_shared<TimeDomainMaxwellModel>(Marker(Where::Volume, true), 2, TimeSteppingScheme::RK4);
        model->addMaterial(material("air", Marker(Where::Volume, {1})));
        model->addMaterial(material("lossy", Marker(Where::Volume, {2}), 3.0, 0.5));
        model->addCondition(
            std::make_shared<PerfectElectricConductorCondition>("walls", Marker(Where::Boundary, {1, 6, 7})));
        model->addCondition(
            std::make_shared<PerfectMagneticConductorCondition>("sides", Marker(Where::Boundary, {2, 4})));
        model->addCondition(std::make_shared<SurfaceFieldInjectionCondition>(
            "port", Marker(Where::Boundary, {3, 5, 8}), FixedVector(0, 0, 1), FixedVector(1, 0, 0),
            std::make_shared<CffConstantScalar>(1.0)));
        // The path has to be chosen before initialize(), after which the operator is queried.
        model->forceBlockPath(block);
        simulation->getModelManager()->addModel(model);
        simulation->setRunner(std::make_shared<UnsteadyRunner>(1e-9, 1e-10, 1));
        simulation->initialize();
        testing::internal::GetCapturedStdout();
        auto& op = model->getOperator();
        EXPECT_EQ(op.isFused(), !block);
        if (x.Size() == 0) x = randomState(op.Height(), 7);
        fem::Vector y(op.Height());
        op.applyLinear(x, y);
        results.push_back(y);
        if (block) {
            // The adjoint is tested with a second random vector: t · x must equal z · y, where y
            // is the forward result from above. The added 1e-300 keeps the tolerance positive
            // should z · y vanish.
            fem::Vector z = randomState(op.Height(), 8), t(op.Height());
            op.MultTranspose(z, t);
            // ⟨Lᵀ M⁻¹ z, x⟩ = ⟨z, M⁻¹ L x⟩.
            EXPECT_NEAR(t * x, z * y, 1e-10 * std::abs(z * y) + 1e-300);
        } else {
            fem::Vector t(op.Height());
            EXPECT_NE(messageOf([&] { op.MultTranspose(x, t); })
                          .find("MaxwellTimeDependentOperator::MultTranspose is not supported with the fused "
                                "integrators."),
                      std::string::npos);
        }
        // op is a reference obtained from the model, so the teardown comes after its last use.
        testing::internal::CaptureStdout();
        model.reset();
        simulation.reset();
        testing::internal::GetCapturedStdout();
    }
    fem::Vector d = results[0];
    d -= results[1];
    EXPECT_LT(maxAbs(d), 1e-12 * maxAbs(results[1]));
}

// Upwind stepping at the chosen sub-step never gains energy in a PEC box; at 1.5 times the eigenvalue
// step RK4 is unstable and the energy grows.
TEST(TimeDomainMaxwellStability, EnergyNeverGrowsAtTheChosenStepAndGrowsBeyondIt) {
    BoxCase c(2, 2, 1, 1.0, 1.0, 0.5, 1);
    c.model->addMaterial(material("vacuum", Marker(Where::Volume, true)));
    c.pecWalls();
    // start() prepares the operator and the stable step. The stepping below uses its own solver on
    // the state, so the step size is exactly h and no sub-stepping intervenes.
    auto runner = c.start(1e-9, 1e-11);
    double const stable = c.model->getStableTimeStep();
    auto& op = c.model->getOperator();
    fem::Vector U0 = randomState(op.Height(), 3);
    for (double factor : {0.9, 1.5}) {
        SCOPED_TRACE(factor);
        fem::BlockVector& U = c.model->getState().getU();
        // Assigning through the base class copies the entries as one flat vector and leaves the
        // block layout as it is. Both factors thus start from the same random state, whose mix of
        // modes includes the fast ones that limit the step.
        static_cast<fem::Vector&>(U) = U0;
        auto ode = fem::ODESolver::Select(4);
        ode->Init(op);
        double t = 0.0, h = factor * stable;
        double previous = energy(*c.model), first = previous;
        bool grew = false;
        int const steps = factor < 1.0 ? 10000 : 2000;
        for (int i = 0; i < steps; ++i) {
            ode->Step(U, t, h);
            // Energy is sampled every 500 steps and after the last one, and each sample is
            // compared with the one before. The 1e-12 slack absorbs rounding, and grew stays set
            // once any interval shows a gain.
            if (i % 500 == 499 || i == steps - 1) {
                double const w = energy(*c.model);
                if (w > previous * (1.0 + 1e-12)) grew = true;
                previous = w;
            }
        }
        if (factor < 1.0) {
            EXPECT_FALSE(grew);
            EXPECT_LE(previous, first);
        } else {
            EXPECT_GT(previous, 1e3 * first);
        }
    }
}

// Vacuum impedance, admittance and local time step; element sizes of unit cubes; the geometric estimate
// and the sub-step counts with their log lines.
TEST(TimeDomainMaxwellStableStep, ValuesSubstepsAndLogLines) {
    // Three by two by two cells in a 3 × 2 × 2 box are unit cubes, so all singular values of the
    // element map are 1.
    BoxCase c(3, 2, 2, 3.0, 2.0, 2.0, 1);
    c.model->addMaterial(material("vacuum", Marker(Where::Volume, true)));
    c.pecWalls();
    auto runner = std::make_shared<UnsteadyRunner>(1.0, 1e-12, 1);
    // The CFL lines are written while the model is initialized, so that call has to sit inside the
    // capture.
    std::string const log = logcapture::capturedAt(Verbosity::DEBUG, [&] {
        c.simulation->getModelManager()->addModel(c.model);
        c.simulation->setRunner(runner);
        c.simulation->initialize();
    });
    fem::Mesh& mesh = c.mesh();
    fem::ElementTransformation& T = *mesh.GetElementTransformation(0);
    fem::IntegrationPoint const& ip = fem::Geometries.GetCenter(fem::Geometry::CUBE);
    T.SetIntPoint(&ip);
    EXPECT_DOUBLE_EQ(CffImpedance::CffEngine(*c.model).evaluate(T, ip), 376.73031366686166);
    EXPECT_DOUBLE_EQ(CffAdmittance::CffEngine(*c.model).evaluate(T, ip), 0.0026544187279930135);
    // For singular values 1, 1, 1 the harmonic metric gives 1 / (1 + 1 + 1) = 1/3, while the
    // smallest singular value is 1.
    EXPECT_DOUBLE_EQ(
        CffLocalElementSize::CffEngine(CellSizeMetric::HarmonicSingularValues, 0.0).evaluate(T, ip),
        1.0 / 3.0);
    EXPECT_DOUBLE_EQ(
        CffLocalElementSize::CffEngine(CellSizeMetric::SmallestSingularValue, 0.0).evaluate(T, ip), 1.0);
    // h = 1/3 at p = 1: 1/3 / (c·4); the reference values are for h = 0.1.
    double const local = CffLocalTimeStep::CffEngine(*c.model).evaluate(T, ip);
    // Scaling by 0.3 turns h = 1/3 into h = 0.1, giving 0.1 / (4 · c0) ≈ 8.34e-11 s. The next line
    // is the same formula with the factor 9 = (2 + 1)² of order 2.
    EXPECT_NEAR(local * 0.3, 8.339102379953621e-11, 1e-25);
    EXPECT_NEAR(0.1 / (c0 * 9.0), 3.706267724423831e-11, 1e-25);
    // This differs from the defined 299792458 by more than the comparison tolerates, so swapping
    // in the exact speed of light would fail here.
    EXPECT_DOUBLE_EQ(c0, 299792458.0000065);

    double const eigen = c.model->getStableTimeStep();
    // This is 1.9495 times the local time step checked above, about 5.42e-10 s. The log reports it
    // beside the eigenvalue step, which is the one getStableTimeStep() returns.
    double const geometric = 1.9495 * (1.0 / 3.0) / (4.0 * c0);
    std::string const line =
        fmt::format("TimeDomainMaxwell CFL: geometric dt = {:.6e} s, eigenvalue dt = {:.6e} s "
                    "(geometric/eigenvalue = {:.3f}).",
                    geometric, eigen, geometric / eigen);
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_NE(log.find(fmt::format(
                  "TimeDomainMaxwell: CFL-stable dt = {:.6e} s; outer dt = {:.6e} s -> 1 substep(s) "
                  "of {:.6e} s (safety 0.90).",
                  eigen, 1e-12, 1e-12)),
              std::string::npos)
        << log;
    // The count is the step divided by 0.9 times the stable step, rounded up: 0.5/0.9 = 0.56 gives
    // 1, 0.95/0.9 = 1.06 gives 2 and 2.5/0.9 = 2.78 gives 3. The middle case shows the safety
    // factor at work, since 0.95 alone would need one sub-step.
    EXPECT_EQ(c.model->substepCount(0.5 * eigen), 1);
    EXPECT_EQ(c.model->substepCount(0.95 * eigen), 2);
    EXPECT_EQ(c.model->substepCount(2.5 * eigen), 3);
    // A step that would need over two million sub-steps is refused, with a message naming the
    // material and its sigma/epsilon.
    EXPECT_NE(messageOf([&] { c.model->substepCount(2e6 * eigen); }).find("'vacuum' (sigma/epsilon = 0"),
              std::string::npos);
}

// The injected wave in a PEC/PMC channel: halving the outer step changes the field at O(Δt⁴).
TEST(TimeDomainMaxwellInjection, TheSourceEntersEveryStageAndConvergesAtFourthOrder) {
    std::vector<fem::Vector> states;
    // Steps of 2, 1 and 0.5 ps reach the same end time of 6 ps in 3, 6 and 12 steps. The ratio
    // test needs the step actually taken to halve each time, so 2 ps must stay below the stable
    // step.
    for (int k : {1, 2, 4}) {
        BoxCase c(4, 1, 1, 0.4, 0.1, 0.1, 2);
        c.model->addMaterial(material("air", Marker(Where::Volume, true)));
        c.model->addCondition(
            std::make_shared<PerfectElectricConductorCondition>("z", Marker(Where::Boundary, {1, 6})));
        c.model->addCondition(
            std::make_shared<PerfectMagneticConductorCondition>("y", Marker(Where::Boundary, {2, 4})));
        c.model->addCondition(std::make_shared<SurfaceFieldInjectionCondition>(
            "in", Marker(Where::Boundary, {5}), FixedVector(0, 0, 1), FixedVector(1, 0, 0),
            std::make_shared<CffSinusoidal>(1.0, 1e9, 30.0)));
        // A zero amplitude closes the far end of the channel without sending anything in.
        c.model->addCondition(std::make_shared<SurfaceFieldInjectionCondition>(
            "out", Marker(Where::Boundary, {3}), FixedVector(0, 0, 1), FixedVector(1, 0, 0),
            std::make_shared<CffConstantScalar>(0.0)));
        double const dt = 2e-12 / k;
        c.run(3 * 2e-12, dt);
        // The state is copied because the case and its model are destroyed at the end of each
        // pass.
        states.push_back(c.model->getState().getU());
    }
    fem::Vector d1 = states[0], d2 = states[1];
    d1 -= states[1];
    d2 -= states[2];
    // With an error C·h⁴ the differences are C·h⁴·15/16 and a sixteenth of that, so the ratio is
    // 16 without an exact solution. Third order would give 8 and a source frozen over the step
    // about 2, both outside 12 to 20.
    double const ratio = maxAbs(d1) / maxAbs(d2);
    EXPECT_NEAR(ratio, 16.0, 4.0);
}

} // namespace

namespace {

// A domain marker that covers part of the mesh takes the block path, which honours it: elements outside
// the marker keep a zero time derivative from their own volume terms.
TEST(TimeDomainMaxwellOperator, APartialMarkerTakesTheBlockPath) {
    meshtest::ScratchDir dir;
    fem::Mesh m = meshtest::box(2, 1, 1);
    for (int e = 0; e < m.GetNE(); ++e) {
        fem::Vector centre(3);
        m.GetElementTransformation(e)->Transform(fem::Geometries.GetCenter(fem::Geometry::CUBE), centre);
        // The two cells have centres at x = 0.25 and 0.75, so each gets its own attribute.
        m.SetAttribute(e, centre(0) < 0.5 ? 1 : 2);
    }
    // Refreshes the mesh's list of distinct attributes, which SetAttribute leaves unchanged.
    m.SetAttributes();
    testing::internal::CaptureStdout();
    auto simulation = Simulation::New("partial", meshtest::save(m, dir, "partial.mesh"), false,
                                      Verbosity::WARNING, MeshOrdering::NONE);
    auto model =
        std::make_shared<TimeDomainMaxwellModel>(Marker(Where::Volume, {1}), 1, TimeSteppingScheme::RK4);
    model->addMaterial(material("left", Marker(Where::Volume, {1})));
    model->addCondition(
        std::make_shared<PerfectElectricConductorCondition>("walls", Marker(Where::Boundary, true)));
    simulation->getModelManager()->addModel(model);
    simulation->setRunner(std::make_shared<UnsteadyRunner>(1e-9, 1e-10, 1));
    simulation->initialize();
    // forceBlockPath is not called here, so the choice of path comes from the model's own marker,
    // which leaves out attribute 2.
    EXPECT_FALSE(model->getOperator().isFused());
    model.reset();
    simulation.reset();
    testing::internal::GetCapturedStdout();
}

} // namespace
