// The transient magnetic model's A formulation end to end on a conducting slab of thickness 2L between
// x = 0 and x = 2 (L = 1), one cell thin in y and z: a step H0 ẑ of the tangential field on both faces
// diffuses inwards, H_z/H0 at the centre following 1 − Σ 4(−1)^k/((2k+1)π) exp(−((2k+1)π/2)² Fo),
// Fo = t/(μ0σL²), first order in Δt; the magnetostatic initialisation (uniform H0 at once), its log
// lines, and the model's block (layout, index checks, matrix-free and library assembly alike).
#include "Core/Common/tests/LogCapture.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MatchingInterfaceCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFieldBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFluxBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TimeDomainMagneticConditionTrait.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/BHTableEvaluation.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ElectricConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagneticPermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticMaterialTrait.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/tests/SlabDiffusionSeries.hpp"

#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/SteadyRunner.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_h1.hpp"
#include "Fem/fem/lininteg_vecfe.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>

using namespace ostrel::Electromagnetics::TimeDomainMagnetic;
using ostrel::Electromagnetics::mu0;

namespace {

using CurlCurl =
    ostrel::Core::WeakForms::GeneralBilinearForm<ostrel::Core::WeakForms::detail::CurlCurlIntegratorFA, 2,
                                                 false>;
using Mass =
    ostrel::Core::WeakForms::GeneralBilinearForm<ostrel::Core::WeakForms::detail::VectorFEMassIntegratorFA, 0,
                                                 false>;
using Diffusion =
    ostrel::Core::WeakForms::GeneralBilinearForm<ostrel::Core::WeakForms::detail::DiffusionIntegratorFA, 2,
                                                 false>;
using TangentLoad =
    ostrel::Core::WeakForms::GeneralLinearForm<fem::VectorFEBoundaryTangentLFIntegrator, 0, false>;
using Flags = WeakFormManager::Flags;

struct Constant : ostrel::ScalarEngine<Constant> {
    explicit Constant(double value) : value(value) {}
    double evaluate(fem::ElementTransformation&, fem::IntegrationPoint const&) const { return value; }
    double value;
};

/// σ/Δt with the runner's step size read at each evaluation.
struct ConductanceRate : ostrel::ScalarEngine<ConductanceRate> {
    explicit ConductanceRate(double timeDomainMagneticSolveSigma)
        : timeDomainMagneticSolveSigma(timeDomainMagneticSolveSigma) {}
    double evaluate(fem::ElementTransformation&, fem::IntegrationPoint const&) const {
        auto const* runner = dynamic_cast<UnsteadyRunner const*>(Simulation::getInstance()->getRunner());
        return runner ? timeDomainMagneticSolveSigma / runner->getTimeStepSize() : 0.0;
    }
    double timeDomainMagneticSolveSigma;
};

struct Uniform : ostrel::VectorEngine<Uniform> {
    Uniform(double x, double y, double z) : VectorEngine(3), v{x, y, z} {}
    void evaluate(fem::Vector& out, fem::ElementTransformation&, fem::IntegrationPoint const&) const {
        out.SetSize(3);
        for (int k = 0; k < 3; ++k)
            out(k) = v[k];
    }
    double v[3];
};

/// A linear conductor with reluctivity ν and conductivity σ: (ν curl A, curl v) + (σ/Δt (A − A_old), v),
/// plus the regularising mass 10⁻⁵ ν when the model asks for it. Forms in residual form.
class SlabMaterial : public TimeDomainMagneticMaterialTrait {
public:
    SlabMaterial(double nu, double timeDomainMagneticSolveSigma, bool fast = true)
        : nu(nu), timeDomainMagneticSolveSigma(timeDomainMagneticSolveSigma), fast(fast) {
        attributes.Append(1);
    }

    std::string_view getName() const override { return "slab"; }
    fem::Array<int> const& getAttributes() const override { return attributes; }
    Marker const& getMarker() const override { return marker; }
    std::shared_ptr<fem::MatrixCoefficient const>
    getReluctivity(TimeDomainMagneticModel const&) const override {
        return nullptr;
    }
    std::shared_ptr<fem::MatrixCoefficient const>
    getConductivity(TimeDomainMagneticModel const&) const override {
        return nullptr;
    }
    std::shared_ptr<fem::VectorCoefficient const> getRemanence() const override { return nullptr; }
    std::shared_ptr<fem::Coefficient const> getStoredEnergy(TimeDomainMagneticModel const&) const override {
        return nullptr;
    }
    bool hasEddyCurrents() const override { return timeDomainMagneticSolveSigma > 0.0; }
    bool supportsFastAssembly() const override { return fast; }
    void registerWeakForms(TimeDomainMagneticModel const& model, WeakFormManager& manager,
                           bool magnetostatic) const override {
        manager.addForm<CurlCurl>("nu", marker, Flags::NewtonResidual, std::make_shared<Constant>(nu));
        if (!magnetostatic && timeDomainMagneticSolveSigma > 0.0)
            manager.addForm<Mass>("sigma", marker, Flags::NewtonResidual | Flags::AuxSource,
                                  std::make_shared<ConductanceRate>(timeDomainMagneticSolveSigma));
        if (model.getAddRegularization())
            manager.addForm<Mass>("regularization", marker, Flags::NewtonResidual,
                                  std::make_shared<Constant>(1e-5 * nu));
    }
    void load(Properties const&) override {}
    void save(Properties&) const override {}

private:
    double nu, timeDomainMagneticSolveSigma;
    bool fast;
    fem::Array<int> attributes;
    Marker marker{Where::Volume, true};
};

/// A soft iron whose law is H = ν(|B|) B with ν(b) = ν0 (1 + b²): the residual form on the secant ν and,
/// for the Newton tangent dH/dB = ν I + 2ν0 B⊗B, the second term as a form of its own that takes no part
/// in the residual. Both coefficients read the model's present A. The regularising mass 10⁻⁵ ν0 enters the
/// Jacobian only: it fixes the gauge of each correction without changing the solution.
class SoftIron : public TimeDomainMagneticMaterialTrait {
public:
    explicit SoftIron(double nu0) : nu0(nu0) { attributes.Append(1); }

    struct Secant : ostrel::ScalarEngine<Secant> {
        Secant(TimeDomainMagneticModel const& model, double nu0) : model(model), nu0(nu0) {}
        double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
            fem::Vector b = flux(model, T, ip);
            return nu0 * (1.0 + (b * b));
        }
        TimeDomainMagneticModel const& model;
        double nu0;
    };
    struct Tangent : ostrel::MatrixEngine<Tangent> {
        Tangent(TimeDomainMagneticModel const& model, double nu0) : MatrixEngine(3), model(model), nu0(nu0) {}
        void evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T,
                      fem::IntegrationPoint const& ip) const {
            fem::Vector b = flux(model, T, ip);
            K.SetSize(3);
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    K(i, j) = 2.0 * nu0 * b(i) * b(j);
        }
        TimeDomainMagneticModel const& model;
        double nu0;
    };
    static fem::Vector flux(TimeDomainMagneticModel const& model, fem::ElementTransformation& T,
                            fem::IntegrationPoint const& ip) {
        T.SetIntPoint(&ip);
        fem::Vector b(3);
        model.getMagneticVectorPotential().getGridFunction().GetCurl(T, b);
        return b;
    }

    std::string_view getName() const override { return "iron"; }
    fem::Array<int> const& getAttributes() const override { return attributes; }
    Marker const& getMarker() const override { return marker; }
    std::shared_ptr<fem::MatrixCoefficient const>
    getReluctivity(TimeDomainMagneticModel const&) const override {
        return nullptr;
    }
    std::shared_ptr<fem::MatrixCoefficient const>
    getConductivity(TimeDomainMagneticModel const&) const override {
        return nullptr;
    }
    std::shared_ptr<fem::VectorCoefficient const> getRemanence() const override { return nullptr; }
    std::shared_ptr<fem::Coefficient const> getStoredEnergy(TimeDomainMagneticModel const&) const override {
        return nullptr;
    }
    bool hasEddyCurrents() const override { return false; }
    void registerWeakForms(TimeDomainMagneticModel const& model, WeakFormManager& manager,
                           bool) const override {
        manager.addForm<CurlCurl>("secant", marker, Flags::NewtonResidual,
                                  std::make_shared<Secant>(model, nu0));
        manager.addForm<CurlCurl>(
            "tangent", marker, Flags::None,
            std::shared_ptr<fem::MatrixCoefficient const>(std::make_shared<Tangent>(model, nu0)));
        if (model.getAddRegularization())
            manager.addForm<Mass>("gauge", marker, Flags::None, std::make_shared<Constant>(1e-5 * nu0));
    }
    void load(Properties const&) override {}
    void save(Properties&) const override {}

private:
    double nu0;
    fem::Array<int> attributes;
    Marker marker{Where::Volume, true};
};

/// μ of the magnetic scalar potential: (μ ∇Ω, ∇v).
class ScalarPermeability : public TimeDomainMagneticMaterialTrait {
public:
    explicit ScalarPermeability(double mu) : mu(mu) { attributes.Append(1); }
    std::string_view getName() const override { return "permeable"; }
    fem::Array<int> const& getAttributes() const override { return attributes; }
    Marker const& getMarker() const override { return marker; }
    std::shared_ptr<fem::MatrixCoefficient const>
    getReluctivity(TimeDomainMagneticModel const&) const override {
        return nullptr;
    }
    std::shared_ptr<fem::MatrixCoefficient const>
    getConductivity(TimeDomainMagneticModel const&) const override {
        return nullptr;
    }
    std::shared_ptr<fem::VectorCoefficient const> getRemanence() const override { return nullptr; }
    std::shared_ptr<fem::Coefficient const> getStoredEnergy(TimeDomainMagneticModel const&) const override {
        return nullptr;
    }
    bool hasEddyCurrents() const override { return false; }
    void registerWeakForms(TimeDomainMagneticModel const&, WeakFormManager& manager, bool) const override {
        manager.addForm<Diffusion>("mu", marker, Flags::None, std::make_shared<Constant>(mu));
    }
    void load(Properties const&) override {}
    void save(Properties&) const override {}

private:
    double mu;
    fem::Array<int> attributes;
    Marker marker{Where::Volume, true};
};

/// Ω = −H0 x on the faces x = 0 and x = 2: the uniform field H0 x̂ between them.
class FixedScalarPotential : public TimeDomainMagneticConditionTrait {
public:
    explicit FixedScalarPotential(double h0) : h0(h0) {}
    std::string_view getName() const override { return "fixed Ω"; }
    Marker const& getMarker() const override { return marker; }
    EntityMask supportedEntities() const override { return static_cast<EntityMask>(Where::Boundary); }
    void registerWeakForms(WeakFormManager&, TimeDomainMagneticModel const&) const override {}
    std::optional<fem::Array<int>> setConstraint(GfVariable& variable,
                                                 TimeDomainMagneticModel const&) const override {
        double const h = h0;
        fem::FunctionCoefficient value([h](fem::Vector const& x) { return -h * x(0); });
        variable.getGridFunction().ProjectBdrCoefficient(value, marker.getMarker());
        fem::Array<int> dofs;
        variable.getGridFunction().FESpace()->GetEssentialTrueDofs(marker.getMarker(), dofs);
        return dofs;
    }

private:
    double h0;
    Marker marker{Where::Boundary, {3, 5}};
};

/// The tangential field H0 on the faces x = 0 and x = 2: the load ∮ (H0 × n)·v, the boundary term of
/// (ν curl A, curl v) = ∮ (H × n)·v + … (the library's integrator gives ∮ (n × f)·v, so f = −H0).
class AppliedField : public TimeDomainMagneticConditionTrait {
public:
    explicit AppliedField(double h0) : h0(h0) {}
    std::string_view getName() const override { return "applied field"; }
    Marker const& getMarker() const override { return marker; }
    EntityMask supportedEntities() const override { return static_cast<EntityMask>(Where::Boundary); }
    void registerWeakForms(WeakFormManager& manager, TimeDomainMagneticModel const&) const override {
        manager.addForm<TangentLoad>("H0", marker, std::make_shared<Uniform>(0.0, 0.0, -h0));
    }
    std::optional<fem::Array<int>> setConstraint(GfVariable&, TimeDomainMagneticModel const&) const override {
        return std::nullopt;
    }

private:
    double h0;
    Marker marker{Where::Boundary, {3, 5}};
};

/// n × A = 0 on the faces y = 0 and y = 0.2 (B has no y component there): the correction is 0 on them.
class ZeroTangentialPotential : public TimeDomainMagneticConditionTrait {
public:
    std::string_view getName() const override { return "flux wall"; }
    Marker const& getMarker() const override { return marker; }
    EntityMask supportedEntities() const override { return static_cast<EntityMask>(Where::Boundary); }
    void registerWeakForms(WeakFormManager&, TimeDomainMagneticModel const&) const override {}
    std::optional<fem::Array<int>> setConstraint(GfVariable& variable,
                                                 TimeDomainMagneticModel const&) const override {
        fem::FiniteElementSpace& space = *variable.getGridFunction().FESpace();
        fem::Array<int> dofs;
        space.GetEssentialTrueDofs(marker.getMarker(), dofs);
        fem::Vector trueValues;
        variable.getGridFunction().GetTrueDofs(trueValues);
        for (int k : dofs)
            trueValues(k) = 0.0;
        variable.getGridFunction().SetFromTrueDofs(trueValues);
        return dofs;
    }

private:
    Marker marker{Where::Boundary, {2, 4}};
};

constexpr double h0 = 1000.0;
constexpr double timeDomainMagneticSolveSigma = 1.0 / mu0; // μ0 σ L² = 1 s: Fo = t

/// What holds the slab's faces: the test's own conditions, or the model's conditions with flux walls or
/// with the two y faces tied periodically.
enum class Faces { TestConditions, FluxWalls, Periodic };

struct SlabCase {
    explicit SlabCase(int order = 1, bool fast = true, int cells = 21, Faces faces = Faces::TestConditions,
                      std::shared_ptr<TimeDomainMagneticMaterialTrait> material = nullptr) {
        testing::internal::CaptureStdout();
        simulation = Simulation::New(
            "slab", meshtest::save(meshtest::box(cells, 1, 1, false, 2.0, 0.2, 0.2), dir, "slab.mesh"), false,
            Verbosity::WARNING, MeshOrdering::NONE);
        testing::internal::GetCapturedStdout();
        model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), order, false, true,
                                                          Formulation::A);
        if (material)
            model->addMaterial(std::move(material));
        else
            model->addMaterial(std::make_shared<SlabMaterial>(1.0 / mu0, timeDomainMagneticSolveSigma, fast));
        if (faces == Faces::TestConditions) {
            model->addCondition(std::make_shared<AppliedField>(h0));
            model->addCondition(std::make_shared<ZeroTangentialPotential>());
        } else {
            model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
                TangentialMagneticFieldBoundaryCondition::Constant("H0", Marker(Where::Boundary, {3, 5}), 0.0,
                                                                   0.0, h0)));
            if (faces == Faces::FluxWalls) {
                model->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>(
                    "walls", Marker(Where::Boundary, {2, 4})));
            } else {
                ostrel::Types::RigidTransform shift;
                shift.translation = {0.0, 0.2, 0.0};
                model->addCondition(std::make_shared<
                                    ostrel::Electromagnetics::TimeDomainMagnetic::MatchingInterfaceCondition>(
                    "y", Marker(Where::Boundary, {4}), Marker(Where::Boundary, {2}),
                    InterfaceSymmetry::PERIODIC, shift));
            }
        }
        model->getSolver().setRelativeTolerance(1e-12);
    }
    ~SlabCase() {
        testing::internal::CaptureStdout();
        model.reset();
        simulation.reset();
        testing::internal::GetCapturedStdout();
    }
    std::string run(double total, double step, std::uint32_t inner = 1) {
        testing::internal::CaptureStdout();
        simulation->getModelManager()->addModel(model);
        simulation->setRunner(std::make_shared<UnsteadyRunner>(total, step, inner));
        simulation->run();
        return testing::internal::GetCapturedStdout();
    }
    /// Adds the model under an unsteady runner that the caller advances.
    std::shared_ptr<UnsteadyRunner> start(double total, double step, std::uint32_t inner = 1) {
        auto runner = std::make_shared<UnsteadyRunner>(total, step, inner);
        simulation->getModelManager()->addModel(model);
        simulation->setRunner(runner);
        return runner;
    }
    /// H_z / H0 at (x, 0.1, 0.1).
    double field(double x) const {
        fem::Mesh& mesh = *simulation->getMesh()->getParMesh();
        fem::Vector point(3);
        point(0) = x;
        point(1) = 0.1;
        point(2) = 0.1;
        for (int e = 0; e < mesh.GetNE(); ++e) {
            fem::ElementTransformation* transformation = mesh.GetElementTransformation(e);
            fem::IntegrationPoint ip;
            if (transformation->TransformBack(point, ip) != 0) continue;
            transformation->SetIntPoint(&ip);
            fem::Vector curl(3);
            model->getMagneticVectorPotential().getGridFunction().GetCurl(*transformation, curl);
            return curl(2) / mu0 / h0;
        }
        ADD_FAILURE() << "no element holds x = " << x;
        return 0.0;
    }

    meshtest::ScratchDir dir;
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeDomainMagneticModel> model;
};

// The centre's field at Fo = 0.1, 0.2, 0.5, 1 within 5e-3 of the series, and the error first order in Δt.
TEST(TimeDomainMagneticDiffusion, TheSlabCentreFollowsTheSeriesAtFirstOrderInTheStep) {
    struct Row {
        double fo, exact;
    };
    Row const rows[] = {{0.1, 0.0506946}, {0.2, 0.2276884}, {0.5, 0.6292226}, {1.0, 0.8920230}};
    for (Row const& row : rows)
        EXPECT_NEAR(tdmtest::slabCentreSeries(row.fo), row.exact, 5e-8) << row.fo;

    // Three steps halving: the differences between successive runs remove the spatial error, which the
    // three runs share, and halve with the step.
    double const steps[] = {0.01, 0.005, 0.0025};
    std::vector<std::vector<double>> values;
    for (double step : steps) {
        SlabCase c;
        auto const runner = c.start(1.0, step);
        std::uint32_t done = 0;
        values.emplace_back();
        for (Row const& row : rows) {
            auto const target = static_cast<std::uint32_t>(std::lround(row.fo / step));
            testing::internal::CaptureStdout();
            runner->advance(target - done);
            testing::internal::GetCapturedStdout();
            done = target;
            values.back().push_back(c.field(1.0));
        }
    }
    for (std::size_t k = 0; k < std::size(rows); ++k) {
        EXPECT_NEAR(values[2][k], rows[k].exact, 5e-3) << "Fo " << rows[k].fo;
        double const coarse = values[0][k] - values[1][k], fine = values[1][k] - values[2][k];
        EXPECT_NEAR(coarse / fine, 2.0, 0.25) << "Fo " << rows[k].fo << ": " << coarse << " then " << fine;
    }
}

// The runner fits a last step that would pass the total time; the conductance σ/Δt must read the step
// of that moment: one fitted step equals one step of that size.
TEST(TimeDomainMagneticDiffusion, AStepShortenedByTheRunnerEqualsARunWithThatStep) {
    fem::Vector a, b;
    {
        SlabCase fitted;
        fitted.run(0.0025, 0.004);
        a = fitted.model->getMagneticVectorPotential().getGridFunction();
    }
    {
        SlabCase plain;
        plain.run(0.0025, 0.0025);
        b = plain.model->getMagneticVectorPotential().getGridFunction();
    }
    ASSERT_EQ(a.Size(), b.Size());
    fem::Vector difference(a);
    difference -= b;
    EXPECT_GT(b.Normlinf(), 0.0);
    EXPECT_LT(difference.Normlinf(), 1e-10 * b.Normlinf());
}

// The magnetostatic initialisation: under a steady runner one line and nothing solved; under an unsteady
// runner of three inner iterations three numbered lines, the uniform field H0 at once (the conductor
// does not delay it), the previous potential equal to the potential, and the forms registered again
// with the conductance back.
TEST(TimeDomainMagneticInitialisation, RunsTheInnerIterationsOnceAndRegistersTheFormsAgain) {
    {
        SlabCase c(1);
        c.model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, true, true,
                                                            Formulation::A);
        c.model->addMaterial(std::make_shared<SlabMaterial>(1.0 / mu0, timeDomainMagneticSolveSigma));
        c.model->addCondition(std::make_shared<AppliedField>(h0));
        c.simulation->getModelManager()->addModel(c.model);
        c.simulation->setRunner(std::make_shared<SteadyRunner>(1));
        std::string const out = logcapture::capturedAt(
            Verbosity::DEFAULT, [&] { c.simulation->getModelManager()->initialize(); });
        EXPECT_NE(
            out.find("Time-Domain Magnetic: magnetostatic initialization requested but no UnsteadyRunner is "
                     "set; skipping initialization.\n"),
            std::string::npos)
            << out;
        EXPECT_EQ(out.find("Performing magnetostatic initialization"), std::string::npos) << out;
        EXPECT_EQ(c.model->getMagneticVectorPotential().getGridFunction().Normlinf(), 0.0);
    }
    SlabCase c(2);
    c.model =
        std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 2, true, true, Formulation::A);
    c.model->addMaterial(std::make_shared<SlabMaterial>(1.0 / mu0, timeDomainMagneticSolveSigma));
    c.model->addCondition(std::make_shared<AppliedField>(h0));
    c.model->addCondition(std::make_shared<ZeroTangentialPotential>());
    c.model->getSolver().setRelativeTolerance(1e-12);
    c.simulation->getModelManager()->addModel(c.model);
    c.simulation->setRunner(std::make_shared<UnsteadyRunner>(1.0, 0.01, 3));
    std::string const out =
        logcapture::capturedAt(Verbosity::DEFAULT, [&] { c.simulation->getModelManager()->initialize(); });
    std::regex const expected("Time-Domain Magnetic: Performing magnetostatic initialization\n"
                              "Magnetostatic initialization iteration 1/3 — residual: [0-9.e+-]+\n"
                              "Magnetostatic initialization iteration 2/3 — residual: [0-9.e+-]+\n"
                              "Magnetostatic initialization iteration 3/3 — residual: [0-9.e+-]+\n");
    EXPECT_TRUE(std::regex_search(out, expected)) << out;
    for (double x : {0.3, 1.0, 1.7})
        EXPECT_NEAR(c.field(x), 1.0, 1e-4) << x;
    fem::Vector difference(c.model->getMagneticVectorPotential().getGridFunction());
    difference -= c.model->getMagneticVectorPotentialOld().getGridFunction();
    EXPECT_EQ(difference.Normlinf(), 0.0);
    bool conductance = false;
    for (auto const& form : c.model->getWeakFormManager().getField(0).getBilinearForms())
        conductance = conductance || std::string(form->getName()).find("sigma") != std::string::npos;
    EXPECT_TRUE(conductance);
}

// The block of the A formulation: its layout, the refusal of index lists that do not name one block,
// and the same steps whether the forms are assembled matrix-free or by the library.
TEST(TimeDomainMagneticBlock, OneFieldBlockRefusedIndexListsAndBothAssemblyRoutesAgree) {
    std::vector<fem::Vector> results;
    for (bool fast : {true, false}) {
        SlabCase c(2, fast, 5);
        auto runner = c.start(1.0, 0.05);
        testing::internal::CaptureStdout();
        runner->advance(3);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.model->useFastAssembly(), fast);
        EXPECT_FALSE(c.model->isSingular());
        results.push_back(c.model->getMagneticVectorPotential().getGridFunction());

        auto const infos = c.model->getBlockInfos();
        ASSERT_EQ(infos.size(), 1u);
        EXPECT_EQ(infos[0].name, "Magnetic Vector Potential (Field)");
        EXPECT_EQ(infos[0].size, c.model->getFeSpace().GetTrueVSize());
        EXPECT_EQ(infos[0].kind, BlockInfo::Field);

        fem::Array<int> offsets({0, infos[0].size});
        BlockSystem system(offsets, infos);
        BlockSystemView const view(system);
        for (std::vector<int> const& bad : {std::vector<int>{}, std::vector<int>{0, 0}}) {
            EXPECT_THROW(c.model->setSubMatrices(view, bad), std::invalid_argument) << bad.size();
            EXPECT_THROW(c.model->recover(system.getSolution(), bad, 1.0), std::invalid_argument)
                << bad.size();
        }
    }
    fem::Vector difference(results[0]);
    difference -= results[1];
    EXPECT_GT(results[1].Normlinf(), 0.0);
    EXPECT_LT(difference.Normlinf(), 1e-9 * results[1].Normlinf());
}

// A magnetostatic iron slab between two faces of tangential field H0 holds the uniform B of its law,
// b(1 + b²) ν0 = H0, here b = 1.5 T; Newton converges quadratically to it, with the line search too.
TEST(TimeDomainMagneticNonlinear, AnIronSlabReachesTheFluxOfItsLawWithQuadraticNewtonSteps) {
    double const nu0 = 1.0 / (1000.0 * mu0);
    double const bExact = 1.5;
    double const hApplied = nu0 * (1.0 + bExact * bExact) * bExact;
    for (bool lineSearch : {false, true}) {
        meshtest::ScratchDir dir;
        testing::internal::CaptureStdout();
        auto simulation = Simulation::New(
            "iron", meshtest::save(meshtest::box(4, 1, 1, false, 2.0, 0.2, 0.2), dir, "iron.mesh"), false,
            Verbosity::WARNING, MeshOrdering::NONE);
        auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                               Formulation::A);
        model->addMaterial(std::make_shared<SoftIron>(nu0));
        model->addCondition(std::make_shared<AppliedField>(hApplied));
        model->addCondition(std::make_shared<ZeroTangentialPotential>());
        model->getSolver().setRelativeTolerance(1e-13);
        model->getSolver().getLineSearch().setActive(lineSearch);
        simulation->setRunner(std::make_shared<SteadyRunner>(1));
        simulation->getModelManager()->addModel(model);
        simulation->getModelManager()->initialize();
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(model->isSingular());

        std::vector<double> increments;
        while (increments.size() < 25) {
            increments.push_back(model->solve().value());
            if (increments.back() < 1e-7) break;
        }
        ASSERT_LT(increments.back(), 1e-7) << "line search " << lineSearch;
        // Quadratic: once in the basin (below 5e-2), each increment is about the square of the one before
        // (the last one, below 1e-7, leaves an error of its square in the flux). Where that square is
        // below the round-off floor of the linear solves (~1e-9) the next increment is round-off and
        // only its fall to the floor is checked.
        int quadratic = 0;
        for (std::size_t k = 0; k + 1 < increments.size(); ++k)
            if (increments[k] < 5e-2) {
                if (increments[k] * increments[k] < 1e-9) {
                    EXPECT_LT(increments[k + 1], 1e-8) << "line search " << lineSearch << ", step " << k;
                    continue;
                }
                ++quadratic;
                EXPECT_GT(std::log(increments[k + 1]) / std::log(increments[k]), 1.7)
                    << "line search " << lineSearch << ", step " << k << ": " << increments[k] << " then "
                    << increments[k + 1];
            }
        EXPECT_GE(quadratic, 1) << "no increment in the quadratic range";
        fem::Mesh& mesh = *simulation->getMesh()->getParMesh();
        for (int e = 0; e < mesh.GetNE(); ++e) {
            fem::ElementTransformation* T = mesh.GetElementTransformation(e);
            fem::IntegrationPoint ip;
            ip.Set3(0.3, 0.6, 0.4);
            T->SetIntPoint(&ip);
            fem::Vector b(3);
            model->getMagneticVectorPotential().getGridFunction().GetCurl(*T, b);
            EXPECT_NEAR(b(2), bExact, 1e-8 * bExact) << "element " << e << ", line search " << lineSearch;
            EXPECT_NEAR(std::hypot(b(0), b(1)), 0.0, 1e-8 * bExact);
        }
        testing::internal::CaptureStdout();
        model.reset();
        simulation.reset();
        testing::internal::GetCapturedStdout();
    }
}

// With the line search on, a linear step still lands on the Newton point: the probes' residuals follow the
// assembly route of the step (matrix-free or library) and are counted once.
TEST(TimeDomainMagneticBlock, TheLineSearchOfALinearStepTakesTheFullStepOnBothAssemblyRoutes) {
    for (bool fast : {true, false}) {
        std::vector<fem::Vector> results;
        for (bool lineSearch : {false, true}) {
            SlabCase c(1, fast, 7);
            c.model->getSolver().getLineSearch().setActive(lineSearch);
            c.model->getSolver().getLineSearch().setVerbose(true); // keeps the steps taken
            auto runner = c.start(1.0, 0.05);
            testing::internal::CaptureStdout();
            runner->advance(2);
            testing::internal::GetCapturedStdout();
            results.push_back(c.model->getMagneticVectorPotential().getGridFunction());
            if (lineSearch) {
                EXPECT_FALSE(c.model->getSolver().getLineSearch().getAlphas().empty());
                for (double alpha : c.model->getSolver().getLineSearch().getAlphas())
                    EXPECT_NEAR(alpha, 1.0, 1e-6) << "fast " << fast;
            }
        }
        fem::Vector difference(results[0]);
        difference -= results[1];
        EXPECT_LT(difference.Normlinf(), 1e-8 * results[0].Normlinf()) << "fast " << fast;
    }
}

// The T-Ω block without eddy currents: Ω between two faces of fixed potential is linear, H = −∇Ω uniform,
// in one solve; the block's layout; and the adaptive damping of its recovery: corrections of norm
// 1, 2, 3, 4, 0.5 in turn give the factors 1, 0.25, 0.0625, 0.05 (the floor), 0.1.
TEST(TimeDomainMagneticScalarPotential, OneSolveGivesTheLinearPotentialAndRecoveriesAreDamped) {
    meshtest::ScratchDir dir;
    testing::internal::CaptureStdout();
    auto simulation = Simulation::New(
        "omega", meshtest::save(meshtest::box(4, 1, 1, false, 2.0, 0.2, 0.2), dir, "omega.mesh"), false,
        Verbosity::WARNING, MeshOrdering::NONE);
    auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                           Formulation::TOmega);
    model->addMaterial(std::make_shared<ScalarPermeability>(mu0));
    model->addCondition(std::make_shared<FixedScalarPotential>(h0));
    model->getSolver().setRelativeTolerance(1e-12);
    simulation->setRunner(std::make_shared<SteadyRunner>(1));
    simulation->getModelManager()->addModel(model);
    simulation->getModelManager()->initialize();
    testing::internal::GetCapturedStdout();

    auto const infos = model->getBlockInfos();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].name, "Magnetic Scalar Potential (Field)");
    EXPECT_EQ(infos[0].size, model->getOmegaFeSpace().GetTrueVSize());

    // The conditions write their values into Ω before the solve, and the change reported is that of the
    // field, ||∇δΩ|| / ||∇Ω|| (no coil: H = −∇Ω), from Ω zero inside to the linear potential.
    fem::GridFunction& omega = model->getMagneticScalarPotential().getGridFunction();
    double const first = model->solve().value();
    {
        fem::BilinearForm gradients(&model->getOmegaFeSpace());
        gradients.AddDomainIntegrator(new fem::DiffusionIntegrator());
        gradients.Assemble();
        gradients.Finalize();
        fem::GridFunction start(&model->getOmegaFeSpace());
        start = 0.0;
        // The solve's conditions hold the end faces at their potential; the interior started at zero.
        fem::Mesh& omegaMesh = *model->getOmegaFeSpace().GetMesh();
        fem::Array<int> ends(omegaMesh.bdr_attributes.Max()), boundary;
        ends = 0;
        ends[2] = ends[4] = 1; // faces 3 and 5
        model->getOmegaFeSpace().GetEssentialTrueDofs(ends, boundary);
        for (int d : boundary)
            start(d) = omega(d);
        fem::Vector step(omega);
        step -= start;
        double const expected = std::sqrt(gradients.SpMat().InnerProduct(step, step) /
                                          gradients.SpMat().InnerProduct(omega, omega));
        EXPECT_GT(first, 0.1);
        EXPECT_NEAR(first, expected, 1e-6 * expected);
    }
    fem::Mesh& mesh = *simulation->getMesh()->getParMesh();
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::ElementTransformation* T = mesh.GetElementTransformation(e);
        fem::IntegrationPoint ip;
        ip.Set3(0.3, 0.6, 0.4);
        T->SetIntPoint(&ip);
        fem::Vector gradient(3);
        omega.GetGradient(*T, gradient);
        EXPECT_NEAR(-gradient(0), h0, 1e-9 * h0) << e;
        EXPECT_NEAR(std::hypot(gradient(1), gradient(2)), 0.0, 1e-9 * h0) << e;
    }
    EXPECT_LT(model->solve().value(), 1e-10);

    // Recoveries of hand-made blocks Ω* = Ω + c e, e a unit vector: the damping follows the norms c.
    model->previousCorrectionNormState() = -1.0;
    model->dampingFactorState() = 1.0;
    int const n = infos[0].size;
    fem::Array<int> offsets({0, n});
    BlockSystem system(offsets, infos);
    double const changes[] = {1.0, 2.0, 3.0, 4.0, 0.5};
    double const factors[] = {1.0, 0.25, 0.0625, 0.05, 0.1};
    for (int k = 0; k < 5; ++k) {
        fem::Vector current;
        omega.GetTrueDofs(current);
        fem::Vector& block = system.getSolution().GetBlock(0);
        block = current;
        block(n / 2) += changes[k];
        auto const [change, size] = model->recover(system.getSolution(), {0}, 1.0);
        EXPECT_DOUBLE_EQ(model->dampingFactorState(), factors[k]) << k;
        EXPECT_NEAR(std::sqrt(change), factors[k] * changes[k], 1e-12) << k;
        fem::Vector after;
        omega.GetTrueDofs(after);
        EXPECT_NEAR(size, after * after, 1e-9 * size);
    }
    // A discarded solve (factor 0) measures its correction and changes neither Ω nor the damping state.
    fem::Vector before;
    omega.GetTrueDofs(before);
    system.getSolution().GetBlock(0) = before;
    system.getSolution().GetBlock(0)(n / 2) += 7.0;
    auto const [change, size] = model->recover(system.getSolution(), {0}, 0.0);
    EXPECT_NEAR(std::sqrt(change), 7.0, 1e-12);
    EXPECT_DOUBLE_EQ(model->dampingFactorState(), 0.1);
    EXPECT_DOUBLE_EQ(model->previousCorrectionNormState(), 0.5);
    fem::Vector after;
    omega.GetTrueDofs(after);
    after -= before;
    EXPECT_EQ(after.Normlinf(), 0.0);

    testing::internal::CaptureStdout();
    model.reset();
    simulation.reset();
    testing::internal::GetCapturedStdout();
}

// The model's own conditions hold the slab as the test's conditions do: the tangential field condition
// and flux walls give the same steps; tying the two y faces periodically instead (the block then solved
// in the compact numbering of the tie, under the reduced auxiliary-space preconditioner) gives them too.
TEST(TimeDomainMagneticDiffusion, TheModelsConditionsAndAPeriodicTieHoldTheSlabAlike) {
    std::vector<std::vector<double>> profiles;
    for (Faces faces : {Faces::TestConditions, Faces::FluxWalls, Faces::Periodic}) {
        SlabCase c(1, true, 9, faces);
        auto runner = c.start(1.0, 0.02);
        testing::internal::CaptureStdout();
        runner->advance(4);
        testing::internal::GetCapturedStdout();
        auto const infos = c.model->getBlockInfos();
        if (faces == Faces::Periodic)
            EXPECT_LT(infos[0].size, c.model->getFeSpace().GetTrueVSize());
        else
            EXPECT_EQ(infos[0].size, c.model->getFeSpace().GetTrueVSize());
        profiles.emplace_back();
        for (double x : {0.1, 0.5, 1.0, 1.5, 1.9})
            profiles.back().push_back(c.field(x));
    }
    for (std::size_t k = 0; k < profiles[0].size(); ++k) {
        EXPECT_NEAR(profiles[1][k], profiles[0][k], 1e-9) << k;
        EXPECT_NEAR(profiles[2][k], profiles[0][k], 1e-8) << k;
    }
    EXPECT_GT(profiles[0][0], 0.2); // the field has entered
}

std::shared_ptr<TimeDomainMagneticGeneralMaterial> copper() {
    return std::make_shared<TimeDomainMagneticGeneralMaterial>(
        "copper", Marker(Where::Volume, true),
        std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(1.0),
        std::make_shared<ElectricConductivityPropertyMethodConstant>(timeDomainMagneticSolveSigma), nullptr,
        true);
}

// The model's own material and conditions end to end: σ/Δt is read when the forms are evaluated, so a
// step that the runner fits to the total time equals a step of that size throughout; and the slab's
// centre follows the series.
TEST(TimeDomainMagneticDiffusion, TheGeneralMaterialReadsTheFittedStepAndFollowsTheSeries) {
    fem::Vector fitted, plain;
    {
        SlabCase c(1, true, 21, Faces::FluxWalls, copper());
        c.run(0.0025, 0.004);
        fitted = c.model->getMagneticVectorPotential().getGridFunction();
    }
    {
        SlabCase c(1, true, 21, Faces::FluxWalls, copper());
        c.run(0.0025, 0.0025);
        plain = c.model->getMagneticVectorPotential().getGridFunction();
    }
    fem::Vector difference(fitted);
    difference -= plain;
    EXPECT_GT(plain.Normlinf(), 0.0);
    EXPECT_LT(difference.Normlinf(), 1e-10 * plain.Normlinf());

    SlabCase c(1, true, 21, Faces::FluxWalls, copper());
    auto runner = c.start(1.0, 0.0025);
    testing::internal::CaptureStdout();
    runner->advance(80);
    testing::internal::GetCapturedStdout();
    EXPECT_NEAR(c.field(1.0), 0.2276884, 5e-3); // Fo = 0.2
}

// An iron slab of the model's B-H table material between two faces of tangential field H0 (inside a
// sample interval of the table): the flux is the table's B(H0), reached by Newton steps that converge
// quadratically, with the line search too. The model regularises as scripts do (a mass 10⁻⁵ ν in the
// residual), which moves B by a few 10⁻⁶ T; the exact flux without it is the test law's case above.
TEST(TimeDomainMagneticNonlinear, ABHTableSlabReachesTheTablesFluxWithQuadraticSteps) {
    std::vector<double> const b = {0.0, 0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 1.75, 2.0};
    std::vector<double> h;
    double const nu0 = 1.0 / (1000.0 * mu0);
    for (double x : b)
        h.push_back(nu0 * x * (1.0 + x * x));
    double const hApplied = 0.5 * (h[5] + h[6]);
    double const bExact = BHTableEvaluation(h, b).getBFromH(hApplied);
    ASSERT_GT(bExact, b[5]);
    ASSERT_LT(bExact, b[6]);
    for (bool lineSearch : {false, true}) {
        meshtest::ScratchDir dir;
        testing::internal::CaptureStdout();
        auto simulation = Simulation::New(
            "iron", meshtest::save(meshtest::box(4, 1, 1, false, 2.0, 0.2, 0.2), dir, "iron.mesh"), false,
            Verbosity::WARNING, MeshOrdering::NONE);
        auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                               Formulation::A);
        model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
            "iron", Marker(Where::Volume, true), std::make_shared<MagneticPermeabilityMethodBHCurve>(h, b),
            nullptr, nullptr, false));
        model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
            TangentialMagneticFieldBoundaryCondition::Constant("H0", Marker(Where::Boundary, {3, 5}), 0.0,
                                                               0.0, hApplied)));
        model->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>(
            "walls", Marker(Where::Boundary, {2, 4})));
        model->getSolver().setRelativeTolerance(1e-13);
        model->getSolver().getLineSearch().setActive(lineSearch);
        simulation->setRunner(std::make_shared<SteadyRunner>(1));
        simulation->getModelManager()->addModel(model);
        simulation->getModelManager()->initialize();
        testing::internal::GetCapturedStdout();

        std::vector<double> increments;
        testing::internal::CaptureStdout();
        while (increments.size() < 25) {
            increments.push_back(model->solve().value());
            if (increments.back() < 1e-8) break;
        }
        testing::internal::GetCapturedStdout();
        ASSERT_LT(increments.back(), 1e-8) << "line search " << lineSearch;
        int quadratic = 0;
        for (std::size_t k = 0; k + 1 < increments.size(); ++k)
            if (increments[k] < 5e-2 && increments[k] > 1e-5) { // above the solver's floor
                ++quadratic;
                EXPECT_GT(std::log(increments[k + 1]) / std::log(increments[k]), 1.7)
                    << "line search " << lineSearch << ", step " << k << ": " << increments[k] << " then "
                    << increments[k + 1];
            }
        EXPECT_GE(quadratic, 1);
        fem::Mesh& mesh = *simulation->getMesh()->getParMesh();
        for (int e = 0; e < mesh.GetNE(); ++e) {
            fem::ElementTransformation* T = mesh.GetElementTransformation(e);
            fem::IntegrationPoint ip;
            ip.Set3(0.3, 0.6, 0.4);
            T->SetIntPoint(&ip);
            fem::Vector flux(3);
            model->getMagneticVectorPotential().getGridFunction().GetCurl(*T, flux);
            EXPECT_NEAR(flux(2), bExact, 1e-5 * bExact) << "element " << e << ", line search " << lineSearch;
        }
        testing::internal::CaptureStdout();
        model.reset();
        simulation.reset();
        testing::internal::GetCapturedStdout();
    }
}

/// J = (s·x, 0, 0): a current density with a source (div J = s).
struct DivergentSource : ostrel::VectorEngine<DivergentSource> {
    explicit DivergentSource(double scale) : VectorEngine(3), scale(scale) {}
    void evaluate(fem::Vector& out, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double p[3];
        fem::Vector x(p, 3);
        T.Transform(ip, x);
        out.SetSize(3);
        out = 0.0;
        out(0) = scale * x(0);
    }
    double scale;
};

// Without regularisation and without conductors the curl-curl system is singular, and a load with a source
// has a part on its null space that no correction can meet: the Krylov solve makes no progress. From a zero
// potential that is no residual floor (there is nothing to stand on): the step fails with an error that
// says so and leaves the potential as it was, whether the stalled correction is large or small.
TEST(TimeDomainMagneticDiffusion, AStalledSolveFromAZeroPotentialFailsInsteadOfReturningZero) {
    for (double scale : {1.0, 1e-12}) {
        meshtest::ScratchDir dir;
        testing::internal::CaptureStdout();
        auto simulation =
            Simulation::New("stall", meshtest::save(meshtest::box(3, 3, 3, true), dir, "box.mesh"), false,
                            Verbosity::WARNING, MeshOrdering::NONE);
        auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, false,
                                                               Formulation::A);
        model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
            "air", Marker(Where::Volume, true),
            std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(1.0),
            std::make_shared<ElectricConductivityPropertyMethodInsulating>(), nullptr, false));
        model->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>(
            "walls", Marker(Where::Boundary, {1, 2, 3, 4, 5, 6})));
        auto runner = std::make_shared<UnsteadyRunner>(1.0, 0.1, 1);
        simulation->setRunner(runner);
        simulation->getModelManager()->addModel(model);
        simulation->getModelManager()->initialize();
        model->registerSource("J", Marker(Where::Volume, true),
                              std::make_shared<DivergentSource const>(scale));
        std::string message;
        try {
            runner->advance(1);
        } catch (std::runtime_error const& e) {
            message = e.what();
        }
        std::string const out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(message.rfind(
                      "TimeDomainMagneticModel: the linear solve made no progress (relative residual ", 0),
                  0u)
            << "scale " << scale << ": " << message << "\noutput: " << out;
        EXPECT_NE(message.find("and its correction is not small against the potentials (the potentials are "
                               "zero)"),
                  std::string::npos)
            << message;
        EXPECT_EQ(model->getMagneticVectorPotential().getGridFunction().Normlinf(), 0.0) << "scale " << scale;
        testing::internal::CaptureStdout();
        model.reset();
        simulation.reset();
        testing::internal::GetCapturedStdout();
    }
}

} // namespace
