// The time-harmonic magnetic model's error estimators: exact values on fields set directly (zero, a
// uniform flux density, a constant potential in one tetrahedron), which faces and elements contribute,
// the eddy-current terms at frequency 0 and under suppression, the sources of the complete indicator,
// independence of the thread count, and the rates and effectivity on the copper plate whose exact
// solution is known.
#include "Models/Electromagnetics/TimeHarmonicMagnetic/tests/TimeHarmonicSlabSupport.hpp"

#include "Core/Machine/Threads.hpp"
#include "Core/Weakforms/MeshField.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Models/Electromagnetics/Common/VarEddyCurrentSuppression.hpp"

#include <omp.h>

#include <cstring>

using namespace thmtest;

namespace {

// Conductivity and the eddy-current switch are separate arguments: the non-conducting regions
// below pass both sigma = 0 and eddy = false, the copper ones a positive sigma and true.
std::shared_ptr<TimeHarmonicMagneticGeneralMaterial> material(std::string const& name, Marker const& marker,
                                                              double mur, double sigma, bool eddy) {
    return std::make_shared<TimeHarmonicMagneticGeneralMaterial>(
        name, marker, std::make_shared<MagneticPermeabilityPropertyMethodConstant>(mur),
        std::make_shared<ElectricConductivityPropertyMethodConstant>(sigma), eddy);
}

/// A model on a mesh, initialised (or run) without forms of its own.
struct EstimatorCase {
    // The mesh is written to the scratch directory and read back by the simulation. The model is
    // initialised straight on the domain and nothing is solved here, so a test fills the potential
    // with set(), leaves it as initialised, or, as plate() does, adds conditions and runs the
    // simulation itself.
    EstimatorCase(fem::Mesh const& mesh, double f, int order,
                  std::vector<std::shared_ptr<TimeHarmonicMagneticGeneralMaterial>> const& materials) {
        testing::internal::CaptureStdout();
        simulation = Simulation::New("estimators", meshtest::save(mesh, dir, "mesh.mesh"), false,
                                     Verbosity::WARNING, MeshOrdering::NONE);
        testing::internal::GetCapturedStdout();
        model = std::make_shared<TimeHarmonicMagneticModel>(f, Marker(Where::Volume, true), order,
                                                            Formulation::A);
        for (auto const& m : materials)
            model->addMaterial(m);
        model->initialize(*simulation->getDomain());
    }
    // The resets are explicit so that whatever the two destructors print falls between the capture
    // calls. The model goes first, while the simulation it was initialised on still exists.
    ~EstimatorCase() {
        testing::internal::CaptureStdout();
        model.reset();
        simulation.reset();
        testing::internal::GetCapturedStdout();
    }
    /// Sets the real part of A to f(x) and the imaginary part to g(x) by interpolation.
    void set(std::function<void(fem::Vector const&, fem::Vector&)> const& re,
             std::function<void(fem::Vector const&, fem::Vector&)> const& im) {
        // Both parts are overwritten on every call, so a test that wants a real potential passes
        // zero for the second function.
        fem::ComplexGridFunction& A = model->getMagneticVectorPotential()->getGridFunction();
        fem::VectorFunctionCoefficient real(3, re), imag(3, im);
        A.real().ProjectCoefficient(real);
        A.imag().ProjectCoefficient(imag);
    }
    TimeHarmonicMagneticRefinement& refinement() { return model->getRefinement(); }
    // The simulation's own mesh, not the one given to the constructor. Mesh fields are looked up
    // by the address of this object, and the element numbers of the estimator vectors refer to it.
    fem::Mesh& mesh() { return *simulation->getMesh()->getParMesh(); }

    // Declared first, so it exists before the constructor body saves the mesh into it and is
    // destroyed after the simulation and the model.
    meshtest::ScratchDir dir;
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeHarmonicMagneticModel> model;
};

void zero(fem::Vector const&, fem::Vector& v) {
    v.SetSize(3);
    v = 0.0;
}

/// A = ½ B0 × x with B0 = (0.2, −0.1, 0.3): curl A = B0.
void uniformFlux(fem::Vector const& x, fem::Vector& v) {
    // Check of one component: (curl A)_z = ∂v1/∂x − ∂v0/∂y = 0.5·0.3 + 0.5·0.3 = 0.3 = b[2]. A
    // field of the form b × x lies in the lowest-order edge element space, so interpolating it
    // loses nothing even at order 1.
    double const b[3] = {0.2, -0.1, 0.3};
    v.SetSize(3);
    v(0) = 0.5 * (b[1] * x(2) - b[2] * x(1));
    v(1) = 0.5 * (b[2] * x(0) - b[0] * x(2));
    v(2) = 0.5 * (b[0] * x(1) - b[1] * x(0));
}

/// A field whose curl jumps between elements: A = (0, 0, x² + y z).
void bentField(fem::Vector const& x, fem::Vector& v) {
    // The curl of these components is (z, −2x, 0.3). It varies with position, while a first-order
    // edge element has a constant curl in each tetrahedron, so neighbouring elements disagree and
    // their shared faces get a jump.
    v.SetSize(3);
    v(0) = 0.0;
    v(1) = 0.3 * x(0);
    v(2) = x(0) * x(0) + x(1) * x(2);
}

double sum(fem::Vector const& v) {
    double total = 0.0;
    for (int i = 0; i < v.Size(); ++i)
        total += v(i);
    return total;
}

} // namespace

// The relative estimates divide by the norm of the flux density, which is zero here. Comparing
// with EXPECT_EQ also excludes 0/0, because a NaN equals nothing.
TEST(TimeHarmonicMagneticEstimators, AZeroPotentialGivesZeroEverywhere) {
    EstimatorCase c(meshtest::box(2, 2, 2, true), 50.0, 1,
                    {material("copper", Marker(Where::Volume, true), 1.0, 5.8e7, true)});
    EXPECT_EQ(c.refinement().computeErrorEstimate(), 0.0);
    EXPECT_EQ(c.refinement().computeResidualErrorIndicator(), 0.0);
    EXPECT_EQ(c.refinement().computeCompleteResidualErrorIndicator(), 0.0);
    fem::Vector eta2;
    // The vector goes in empty: the call sizes it to one entry per element and returns the squared
    // norm that the relative indicators are scaled by.
    EXPECT_EQ(c.refinement().computeElementErrorsSquared(eta2), 0.0);
    ASSERT_EQ(eta2.Size(), c.mesh().GetNE());
    EXPECT_EQ(eta2.Normlinf(), 0.0);
}

TEST(TimeHarmonicMagneticEstimators, AUniformFluxDensityHasNoRecoveryErrorAndItsExactEnergy) {
    // ν = 1/(μ0 μr) in a unit-sized box of side 0.5: ‖B‖²_ν = ν |B0|² V; no face jumps, no recovery error.
    double const mur = 4.0;
    EstimatorCase c(meshtest::box(3, 2, 2, true, 0.5, 0.5, 0.5), 0.0, 1,
                    {material("iron", Marker(Where::Volume, true), mur, 0.0, false)});
    c.set(uniformFlux, zero);
    // |B0|² = 0.14 and V = 0.5³ = 0.125, so with μr = 4 the value is 0.0175/(4μ0), about 3.48e3.
    double const expected = (0.04 + 0.01 + 0.09) / (mu0 * mur) * 0.125;
    fem::Vector faces, interior;
    EXPECT_NEAR(c.refinement().computeResidualTerms(faces, interior, false), expected, 1e-12 * expected);
    // Face terms are squares of jumps, so rounding enters squared and a bound of 1e-20 still
    // allows relative jumps of about 1e-10. The interior term can be compared with exact zero
    // because both the frequency and the conductivity are zero.
    EXPECT_LT(faces.Normlinf(), 1e-20 * expected);
    EXPECT_EQ(interior.Normlinf(), 0.0);
    EXPECT_LT(c.refinement().computeErrorEstimate(), 1e-12);
    EXPECT_LT(c.refinement().computeResidualErrorIndicator(), 1e-12);
}

TEST(TimeHarmonicMagneticEstimators, TheInteriorResidualOfOneTetrahedronIsScaledByItsSizeSquared) {
    // A regular tetrahedron of edge L holds the constant potential A = A0 (real): R = −iωσA0, so the
    // interior term is h² ν⁻¹ ω² σ² |A0|² V with h = L (the cube root of the Jacobian determinant at the
    // centre, against the regular reference tetrahedron) and V = L³/(6√2). No interior face, no face term.
    double const L = 0.3, f = 50.0, sigma = 2.0e6, mur = 3.0;
    double const v[4][3] = {{0, 0, 0},
                            {L, 0, 0},
                            {L / 2, L * std::sqrt(3.0) / 2, 0},
                            {L / 2, L * std::sqrt(3.0) / 6, L * std::sqrt(2.0 / 3.0)}};
    fem::Mesh const mesh = oneTetrahedron(v);
    EstimatorCase c(mesh, f, 1, {material("metal", Marker(Where::Volume, true), mur, sigma, true)});
    // A constant potential has no curl, so the eddy-current term is all that remains of the
    // residual. The squared components add up to (1 + 4 + 0.25)·1e-6 = 5.25e-6, the factor |A0|²
    // of the expected value.
    c.set(
        [](fem::Vector const&, fem::Vector& a) {
            a.SetSize(3);
            a(0) = 1e-3;
            a(1) = -2e-3;
            a(2) = 0.5e-3;
        },
        zero);
    fem::Vector faces, interior;
    c.refinement().computeResidualTerms(faces, interior, false);
    ASSERT_EQ(interior.Size(), 1);
    // With L = 0.3 the volume is 0.027/8.485 = 3.18e-3, and with ω = 314.16 the expected interior
    // term comes to about 2.24e3.
    double const omega = twoPi * f, volume = L * L * L / (6.0 * std::sqrt(2.0));
    double const expected =
        L * L * (mu0 * mur) * omega * omega * sigma * sigma * (1.0 + 4.0 + 0.25) * 1e-6 * volume;
    EXPECT_NEAR(interior(0), expected, 1e-12 * expected);
    EXPECT_EQ(faces(0), 0.0);
    // Pins the size h that the expected value assumes. If this check fails together with the one
    // on interior(0), the size measure has changed and not necessarily the residual.
    EXPECT_NEAR(c.mesh().GetElementSize(0, 0), L, 1e-14);
}

TEST(TimeHarmonicMagneticEstimators, FrequencyZeroAndSuppressionLeaveOnlyTheMagneticJumps) {
    // Two regions, a conductor (1) and air (2); a bent potential set directly at order 1.
    fem::Mesh mesh = meshtest::box(3, 3, 2, true);
    // Attributes are assigned by element centre, so each tetrahedron belongs wholly to one region.
    // SetAttributes then rebuilds the mesh's list of distinct attributes, which SetAttribute alone
    // does not touch.
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::Vector center(3);
        mesh.GetElementCenter(e, center);
        mesh.SetAttribute(e, center(0) < 0.5 ? 1 : 2);
    }
    mesh.SetAttributes();
    auto const materials = std::vector{material("copper", Marker(Where::Volume, {1}), 1.0, 5.8e7, true),
                                       material("air", Marker(Where::Volume, {2}), 1.0, 0.0, false)};
    // Copper keeps its conductivity and its eddy-current switch here; only the frequency of 0
    // removes the σ terms. This run gives the baseline for the two comparisons that follow.
    EstimatorCase c(mesh, 0.0, 1, materials);
    c.set(bentField, bentField);
    fem::Vector staticFaces, staticInterior;
    double const norm = c.refinement().computeResidualTerms(staticFaces, staticInterior, false);
    EXPECT_GT(norm, 0.0);
    EXPECT_GT(sum(staticFaces), 0.0);
    EXPECT_EQ(staticInterior.Normlinf(), 0.0);

    c.model->setFrequency(50.0); // zeroes A: set it again
    c.set(bentField, bentField);
    fem::Vector faces, interior;
    // The norm depends on the flux density alone, and the same potential is set again, so it must
    // match to the last bit. The eddy-current part may only add to a face term, and only copper
    // elements may gain an interior term.
    EXPECT_EQ(c.refinement().computeResidualTerms(faces, interior, false), norm);
    EXPECT_GT(sum(faces), sum(staticFaces));
    for (int e = 0; e < c.mesh().GetNE(); ++e) {
        EXPECT_GE(faces(e), staticFaces(e));
        if (c.mesh().GetAttribute(e) == 1) {
            EXPECT_GT(interior(e), 0.0);
        } else {
            EXPECT_EQ(interior(e), 0.0);
        }
    }

    // Flag 1 switches every σ term off: the static values come back exactly.
    auto suppression =
        MeshFieldManager::get<ostrel::Electromagnetics::Common::VarEddyCurrentSuppression>(&c.mesh());
    *suppression.gridFunction = 1.0;
    // The frequency is still 50 Hz and the potential is untouched, so the flag is the only
    // difference from the previous call. That is why exact equality with the static values can be
    // asked for.
    fem::Vector suppressedFaces, suppressedInterior;
    c.refinement().computeResidualTerms(suppressedFaces, suppressedInterior, false);
    for (int e = 0; e < c.mesh().GetNE(); ++e) {
        EXPECT_EQ(suppressedFaces(e), staticFaces(e));
        EXPECT_EQ(suppressedInterior(e), 0.0);
    }
}

TEST(TimeHarmonicMagneticEstimators, OnlyInteriorFacesBetweenCoveredRegionsCountAndElementsSumBoth) {
    fem::Mesh mesh = meshtest::box(3, 2, 2, true);
    // In a unit box with three cells along x, the split at 2/3 falls on a plane between cells, so
    // the border between the regions is flat.
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::Vector center(3);
        mesh.GetElementCenter(e, center);
        mesh.SetAttribute(e, center(0) < 2.0 / 3.0 ? 1 : 2);
    }
    mesh.SetAttributes();
    // Attribute 2 has no material: its elements and the faces next to it give nothing.
    EstimatorCase c(mesh, 0.0, 1, {material("iron", Marker(Where::Volume, {1}), 10.0, 0.0, false)});
    c.set(bentField, zero);
    fem::Vector faces, interior, eta2;
    double const norm = c.refinement().computeResidualTerms(faces, interior, false);
    EXPECT_EQ(c.refinement().computeElementErrorsSquared(eta2), norm);
    bool anyFace = false;
    for (int e = 0; e < c.mesh().GetNE(); ++e) {
        if (c.mesh().GetAttribute(e) == 2) {
            EXPECT_EQ(faces(e), 0.0);
        }
        // Guards against an empty pass: without one positive face term the equalities in this loop
        // would also hold for an estimator that returns only zeros.
        anyFace = anyFace || faces(e) > 0.0;
        EXPECT_EQ(eta2(e), faces(e) + interior(e));
    }
    EXPECT_TRUE(anyFace);
    // The relative indicator counts every face once.
    double const expected = std::sqrt(0.5 * sum(faces) + sum(interior)) / std::sqrt(norm);
    EXPECT_NEAR(c.refinement().computeResidualErrorIndicator(), expected, 1e-14 * expected);
}

TEST(TimeHarmonicMagneticEstimators, SourcesEnterOnlyTheCompleteIndicator) {
    EstimatorCase c(meshtest::box(2, 2, 2, true), 50.0, 1,
                    {material("copper", Marker(Where::Volume, true), 1.0, 1e6, true)});
    c.set(bentField, zero);
    // Measured before the source is registered, because the test never removes it again. Without
    // sources both indicators must agree exactly.
    double const plain = c.refinement().computeResidualErrorIndicator();
    EXPECT_GT(plain, 0.0);
    EXPECT_EQ(c.refinement().computeCompleteResidualErrorIndicator(), plain);
    c.model->registerSource({"coil", Marker(Where::Volume, true),
                             std::make_shared<CffConstantVector::CffEngine>(0.0, 3e5, 0.0),
                             std::make_shared<CffConstantVector::CffEngine>(1e5, 0.0, 0.0)});
    EXPECT_EQ(c.refinement().computeResidualErrorIndicator(), plain);
    // The increase belongs to these values and is no general law: a source that balanced the other
    // residual terms would lower the indicator.
    EXPECT_GT(c.refinement().computeCompleteResidualErrorIndicator(), plain);
}

TEST(TimeHarmonicMagneticEstimators, IndicatorsDoNotDependOnTheThreadCount) {
    EstimatorCase c(meshtest::box(4, 3, 3, true), 50.0, 2,
                    {material("copper", Marker(Where::Volume, true), 1.0, 5.8e7, true)});
    c.set(bentField, uniformFlux);
    // Thread count and minimum work are process-wide settings, so both old values are kept and put
    // back before the comparisons. ASSERT_EQ leaves the test on failure, and inside the loop it
    // would skip the restoring lines.
    int const threads = omp_get_max_threads();
    // Every loop on all the threads it is given, however small the mesh.
    std::int64_t const work = ostrel::Threads::set_min_work_per_thread(1);
    std::vector<fem::Vector> results;
    std::vector<double> norms, estimates;
    for (int count : {1, 2, 8}) {
        omp_set_num_threads(count);
        fem::Vector eta2;
        norms.push_back(c.refinement().computeElementErrorsSquared(eta2));
        results.push_back(eta2);
        estimates.push_back(c.refinement().computeErrorEstimate());
    }
    omp_set_num_threads(threads);
    ostrel::Threads::set_min_work_per_thread(work);
    for (std::size_t k = 1; k < results.size(); ++k) {
        ASSERT_EQ(results[k].Size(), results[0].Size());
        // A comparison of bytes, stricter than ==, which treats 0.0 and −0.0 as equal.
        // Floating-point addition is not associative, so this passes only if the order of
        // summation does not depend on how the work is divided.
        EXPECT_EQ(std::memcmp(results[k].GetData(), results[0].GetData(), sizeof(double) * results[0].Size()),
                  0);
        EXPECT_EQ(norms[k], norms[0]);
        EXPECT_EQ(estimates[k], estimates[0]);
    }
}

TEST(TimeHarmonicMagneticEstimators, WithoutTheSuppressionFieldTheResidualEstimatesSaySo) {
    EstimatorCase c(meshtest::box(1, 1, 1, true), 50.0, 1,
                    {material("copper", Marker(Where::Volume, true), 1.0, 5.8e7, true)});
    // Comes after initialisation, so the model itself is complete and only the lookup of the field
    // during the estimate can fail.
    MeshFieldManager::reset();
    try {
        c.refinement().computeResidualErrorIndicator();
        // Reached only if the call returns normally; without it a missing exception would pass
        // unnoticed.
        ADD_FAILURE();
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "MeshFieldManager: MeshField named \"VarEddyCurrentSuppression\" not found.");
    }
}

TEST(TimeHarmonicMagneticEstimators, TOmegaHasNoEstimates) {
    meshtest::ScratchDir dir;
    testing::internal::CaptureStdout();
    auto simulation = Simulation::New("t", meshtest::save(meshtest::box(1, 1, 1, true), dir, "m.mesh"), false,
                                      Verbosity::WARNING, MeshOrdering::NONE);
    testing::internal::GetCapturedStdout();
    // Built by hand because EstimatorCase fixes the A formulation. As a local declared after the
    // simulation, the model is destroyed before it.
    TimeHarmonicMagneticModel model(50.0, Marker(Where::Volume, true), 1, Formulation::TOmega);
    model.addMaterial(copper());
    model.initialize(*simulation->getDomain());
    // Given three entries on purpose, so that the size checks show the call empties the vectors
    // and does not merely leave them alone.
    fem::Vector faces(3), interior(3);
    EXPECT_EQ(model.getRefinement().computeResidualTerms(faces, interior, true), 0.0);
    EXPECT_EQ(faces.Size(), 0);
    EXPECT_EQ(interior.Size(), 0);
    EXPECT_EQ(model.getRefinement().computeResidualErrorIndicator(), 0.0);
    try {
        model.getRefinement().computeErrorEstimate();
        ADD_FAILURE();
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "TimeHarmonicMagneticRefinement::computeErrorEstimate: Zienkiewicz-Zhu flux "
                               "recovery is only available for the A (vector-potential) formulation after a "
                               "solve.");
    }
}

namespace {

/// The copper plate of the slab support (2a thick, driven by H0 ẑ on both faces) on tetrahedra of about
/// a/(2m) in every direction; the plate is a/2 wide in y and z.
struct PlateRun {
    // All three are relative and so can be compared with each other: the recovery estimate, the
    // residual indicator, and the true error of the flux density. The number of unknowns only
    // labels failure messages.
    double zz, residual, exact;
    int dofs;
};

PlateRun plate(int order, int m) {
    double const a = SlabCase::a, h0 = SlabCase::h0, f = 50.0;
    EstimatorCase c(meshtest::box(4 * m, m, m, true, 2 * a, a / 2, a / 2), f, order, {copper()});
    // The three conditions together must admit a field along z that varies with x alone. Only then
    // does the three-dimensional solve have the one-dimensional formula below as its exact
    // solution.
    c.model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
        "H0", Marker(Where::Boundary, {3, 5}), std::make_shared<CffConstantVector>(0.0, 0.0, h0),
        std::make_shared<CffConstantVector>(0.0, 0.0, 0.0)));
    c.model->addCondition(
        std::make_shared<TangentialMagneticFluxBoundaryCondition>("walls", Marker(Where::Boundary, {2, 4})));
    c.model->addCondition(
        std::make_shared<NormalMagneticFieldBoundaryCondition>("ends", Marker(Where::Boundary, {1, 6})));
    // Tight enough that the error left by the linear solver stays far below the discretisation
    // error whose rate is being measured.
    c.model->getSolver().setRelativeTolerance(1e-11);
    testing::internal::CaptureStdout();
    c.simulation->getModelManager()->addModel(c.model);
    c.simulation->setRunner(std::make_shared<SteadyRunner>(1));
    c.simulation->run();
    testing::internal::GetCapturedStdout();
    // The relative energy error of B against B_z = μ0 H0 cosh(k(x − a))/cosh(ka).
    std::complex<double> const k = std::complex<double>(1.0, 1.0) / skinDepth(f);
    CffMagneticFluxDensity::CffEngine engine(*c.model);
    double error = 0.0, norm = 0.0;
    fem::Mesh& mesh = c.mesh();
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::ElementTransformation* T = mesh.GetElementTransformation(e);
        // The exact field is no polynomial, so the rule goes four degrees beyond the 2·order of a
        // squared polynomial of the element's order: degree 6 at order 1 and 8 at order 2.
        fem::IntegrationRule const& rule = fem::IntRules.Get(mesh.GetElementGeometry(e), 2 * order + 4);
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            // Has to come before Transform, Weight and evaluate, which work at the
            // transformation's current point.
            T->SetIntPoint(&ip);
            fem::Vector x(3);
            T->Transform(ip, x);
            std::complex<double> const exact = mu0 * h0 * std::cosh(k * (x(0) - a)) / std::cosh(k * a);
            fem::ComplexVector B(3);
            engine.evaluate(B, *T, ip);
            double const w = ip.weight * T->Weight();
            // std::norm is the squared modulus. The plate is one material, so the factor ν of the
            // energy would cancel in error/norm and is left out of both sums.
            error += w * (std::norm(B[0]) + std::norm(B[1]) + std::norm(B[2] - exact));
            norm += w * std::norm(exact);
        }
    }
    return {c.refinement().computeErrorEstimate(), c.refinement().computeResidualErrorIndicator(),
            std::sqrt(error / norm), c.model->numberOfDofs()};
}

} // namespace

TEST(TimeHarmonicMagneticEstimators, BothEstimatesFollowTheFluxErrorUnderUniformRefinement) {
    struct Case {
        int order;
        std::vector<int> levels;
        double tolerance;
    };
    // The levels must double, since the rates below divide by log 2.
    for (Case const& t : {Case{1, {1, 2, 4}, 0.15}, Case{2, {1, 2, 4}, 0.25}}) {
        std::vector<PlateRun> runs;
        for (int m : t.levels)
            runs.push_back(plate(t.order, m));
        // Only the recovery estimate is held to the size of the true error. A residual indicator
        // bounds it up to an unknown constant, so for that one just the rate is checked.
        for (PlateRun const& r : runs) {
            // The recovery estimate's effectivity against the exact relative energy error.
            EXPECT_GE(r.zz / r.exact, 0.5) << "order " << t.order << ", " << r.dofs << " dofs";
            EXPECT_LE(r.zz / r.exact, 2.0) << "order " << t.order << ", " << r.dofs << " dofs";
        }
        for (std::size_t k = 1; k < runs.size(); ++k) {
            double const step = std::log(2.0);
            // At order 2 halving the mesh should divide the error by 4, and log 4/log 2 = 2. The
            // tolerance of 0.25 accepts factors from about 3.4 to 4.8.
            double const exactRate = std::log(runs[k - 1].exact / runs[k].exact) / step;
            double const zzRate = std::log(runs[k - 1].zz / runs[k].zz) / step;
            double const residualRate = std::log(runs[k - 1].residual / runs[k].residual) / step;
            // With three runs, k = 1 is skipped and only k = 2, the step from m = 2 to m = 4, is
            // checked.
            if (k + 1 < runs.size()) continue; // the last pair is in the asymptotic range
            EXPECT_NEAR(exactRate, t.order, t.tolerance) << "order " << t.order;
            EXPECT_NEAR(zzRate, t.order, t.tolerance) << "order " << t.order;
            EXPECT_NEAR(residualRate, t.order, t.tolerance) << "order " << t.order;
        }
    }
}
