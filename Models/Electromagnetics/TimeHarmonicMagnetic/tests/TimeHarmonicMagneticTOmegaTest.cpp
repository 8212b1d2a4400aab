// The time-harmonic T-Ω solve on a small box: a copper block (region 1) in air (region 2) driven by a
// current bar (region 3): the block system's shape and constraints, zero without sources, the direct and
// the iterative solve agreeing, GMRES's iteration limit, the eddy-current density it publishes, and a model
// without conductors solving Ω alone.
#include "Models/Electromagnetics/TimeHarmonicMagnetic/tests/TimeHarmonicSlabSupport.hpp"

#include "Fem/fem/coefficient.hpp"
#include "Fem/linalg/vector.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticTOmega.hpp"
#include "Numerics/Hypre/HypreParMatrix.hpp"

using namespace thmtest;

namespace {

/// 1 MA/m² circulating about the vertical axis through (0.05, 0.05) in the square ring between the
/// Chebyshev distances 0.025 and 0.0375 from it: J = j h curl(w ẑ) with w = 1 inside, 0 outside and
/// linear across the ring (h = 0.0125), so J is solenoidal and tangential to the ring's faces.
class RingCurrent : public ostrel::VectorEngine<RingCurrent> {
public:
    RingCurrent() : VectorEngine(3) {}
    void evaluate(fem::Vector& j, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        fem::Vector x(3);
        T.Transform(ip, x);
        double const dx = x(0) - 0.05, dy = x(1) - 0.05;
        double const s = std::max(std::abs(dx), std::abs(dy));
        j = 0.0;
        if (s <= 0.025 || s >= 0.0375) return;
        // J = j h (∂w/∂y, −∂w/∂x, 0), ∂w/∂x = −sign(dx)/h where |dx| dominates, ∂w/∂y likewise.
        if (std::abs(dx) >= std::abs(dy))
            j(1) = dx > 0.0 ? 1e6 : -1e6;
        else
            j(0) = dy > 0.0 ? -1e6 : 1e6;
    }
};

std::shared_ptr<TimeHarmonicMagneticGeneralMaterial>
tomegaMaterial(std::string const& name, std::vector<int> regions, double mur, double sigma) {
    return std::make_shared<TimeHarmonicMagneticGeneralMaterial>(
        name, Marker(Where::Volume, regions),
        std::make_shared<MagneticPermeabilityPropertyMethodConstant>(mur),
        std::make_shared<ElectricConductivityPropertyMethodConstant>(sigma), sigma > 0.0);
}

/// An 8×8×4-cell box of side 0.1 m: a copper block of 2×2×2 cells in the middle (region 1), a square
/// ring of cells around it one cell away (region 3, the coil, carrying a current circulating about the
/// z axis through the centre when a source is registered), air elsewhere (region 2).
struct TOmegaCase {
    TOmegaCase(bool conductor, bool source, double f = 50.0, int order = 1) {
        fem::Mesh mesh = meshtest::box(8, 8, 4, true, 0.1, 0.1, 0.1);
        auto inside = [](double v, double lo, double hi) { return v > lo && v < hi; };
        for (int e = 0; e < mesh.GetNE(); ++e) {
            fem::Vector c(3);
            mesh.GetElementCenter(e, c);
            bool const layer = inside(c(2), 0.025, 0.075);
            bool const block = layer && inside(c(0), 0.0375, 0.0625) && inside(c(1), 0.0375, 0.0625);
            bool const ring = layer && inside(c(0), 0.0125, 0.0875) && inside(c(1), 0.0125, 0.0875) &&
                              !(inside(c(0), 0.025, 0.075) && inside(c(1), 0.025, 0.075));
            mesh.SetAttribute(e, block ? 1 : (ring ? 3 : 2));
        }
        mesh.SetAttributes();
        testing::internal::CaptureStdout();
        try {
            simulation = Simulation::New("tomega", meshtest::save(mesh, dir, "box.mesh"), false,
                                         Verbosity::WARNING, MeshOrdering::NONE);
            model = std::make_shared<TimeHarmonicMagneticModel>(f, Marker(Where::Volume, true), order,
                                                                Formulation::TOmega);
            model->addMaterial(tomegaMaterial("block", {1}, 1.0, conductor ? 5.8e7 : 0.0));
            model->addMaterial(tomegaMaterial("air", {2, 3}, 1.0, 0.0));
            model->initialize(*simulation->getDomain());
            if (source)
                model->registerSource({"ring", Marker(Where::Volume, {3}), std::make_shared<RingCurrent>(),
                                       std::make_shared<CffConstantVector::CffEngine>(0.0, 0.0, 0.0)});
        } catch (...) {
            testing::internal::GetCapturedStdout();
            throw;
        }
        testing::internal::GetCapturedStdout();
    }
    ~TOmegaCase() {
        testing::internal::CaptureStdout();
        model.reset();
        simulation.reset();
        testing::internal::GetCapturedStdout();
    }
    double solve() {
        testing::internal::CaptureStdout();
        std::optional<double> r;
        try {
            r = model->solve();
        } catch (...) {
            testing::internal::GetCapturedStdout();
            throw;
        }
        testing::internal::GetCapturedStdout();
        return r.value();
    }
    fem::Mesh& mesh() { return *simulation->getMesh()->getParMesh(); }

    meshtest::ScratchDir dir;
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeHarmonicMagneticModel> model;
};

double maxAbs(GfVariable const* v) {
    return v ? v->getGridFunction().Normlinf() : 0.0;
}

} // namespace

TEST(TimeHarmonicMagneticTOmega, TheBlockSystemPinsOmegaOnceAndHoldsTOutsideTheConductor) {
    TOmegaCase c(true, true);
    std::unique_ptr<TOmegaSystem> const s = c.model->assembleTOmega();
    int const nO = c.model->getScalarPotentialSpace()->GetTrueVSize();
    int const nT = c.model->getCurrentPotentialSpace()->GetTrueVSize();
    ASSERT_EQ(s->offsets.Size(), 5);
    EXPECT_EQ(s->offsets[4], 2 * nO + 2 * nT);
    EXPECT_EQ(s->essentialOmega, std::vector<int>{0});
    // T is held on every dof of a non-conducting cell, the block's boundary included, and free inside.
    std::vector<char> held(static_cast<std::size_t>(nT), 0);
    for (int d : s->essentialT)
        held[static_cast<std::size_t>(d)] = 1;
    fem::Array<int> dofs;
    int inside = 0;
    for (int e = 0; e < c.mesh().GetNE(); ++e) {
        c.model->getCurrentPotentialSpace()->GetElementDofs(e, dofs);
        for (int d : dofs) {
            int const k = d >= 0 ? d : -1 - d;
            if (c.mesh().GetAttribute(e) != 1) {
                EXPECT_TRUE(held[static_cast<std::size_t>(k)]) << "dof " << k;
            }
            inside += !held[static_cast<std::size_t>(k)];
        }
    }
    EXPECT_GT(inside, 0);
    EXPECT_LT(static_cast<int>(s->essentialT.size()), nT);
    // The coupling blocks: H applied to (0, Ω_i, 0, 0) gives K_Ω Ω_i in row 1, ωGΩ_i in row 2, nothing in 3.
    fem::Vector x(s->offsets[4]), y(s->offsets[4]);
    x = 0.0;
    for (int k = 1; k < nO; ++k)
        x(nO + k) = std::sin(0.7 * k);
    s->H->Mult(x, y);
    fem::Vector omegaPart(x.GetData() + nO, nO), gx(nT);
    s->omegaG->Mult(omegaPart, gx);
    double top = 0.0;
    for (int k = 0; k < nT; ++k) {
        EXPECT_NEAR(y(2 * nO + k), gx(k), 1e-12 * (1.0 + gx.Normlinf()));
        top = std::max(top, std::abs(y(2 * nO + nT + k)));
    }
    EXPECT_EQ(top, 0.0);
    EXPECT_GT(gx.Normlinf(), 0.0);
}

TEST(TimeHarmonicMagneticTOmega, NoSourceGivesAZeroResidualAndZeroPotentials) {
    TOmegaCase c(true, false);
    EXPECT_EQ(c.solve(), 0.0);
    EXPECT_EQ(maxAbs(c.model->getMagneticScalarPotentialReal()), 0.0);
    EXPECT_EQ(maxAbs(c.model->getCurrentVectorPotentialImag()), 0.0);
    EXPECT_EQ(c.model->getLastTOmegaIterations(), 0);
}

TEST(TimeHarmonicMagneticTOmega, DirectAndIterativeSolvesAgreeAndTheResidualIsBelowTheTolerance) {
    TOmegaCase c(true, true);
    c.model->getSolver().setRelativeTolerance(1e-10);
    // J = curl T at every cell centre: the potentials themselves are fixed only up to the weak gauge
    // (T + ∇φ, Ω + φ inside the conductor), the current density is not.
    auto currents = [&] {
        auto engine = CffElectricCurrentDensityTOmega(*c.model).getEngine();
        std::vector<std::complex<double>> values;
        for (int e = 0; e < c.mesh().GetNE(); ++e) {
            fem::ElementTransformation* T = c.mesh().GetElementTransformation(e);
            fem::IntegrationPoint const& ip =
                fem::IntRules.Get(c.mesh().GetElementGeometry(e), 1).IntPoint(0);
            T->SetIntPoint(&ip);
            fem::ComplexVector J(3);
            engine->Eval(J, *T, ip);
            for (int k = 0; k < 3; ++k)
                values.push_back(J[k]);
        }
        return values;
    };
    EXPECT_LT(c.solve(), 1e-10);
    EXPECT_GT(c.model->getLastTOmegaIterations(), 0);
    EXPECT_LE(c.model->getLastTOmegaIterations(), 1000);
    std::vector<std::complex<double>> const iterative = currents();
    // The eddy currents flow in the block only.
    double inBlock = 0.0, outside = 0.0;
    for (int e = 0; e < c.mesh().GetNE(); ++e)
        for (int k = 0; k < 3; ++k) {
            double& largest = c.mesh().GetAttribute(e) == 1 ? inBlock : outside;
            largest = std::max(largest, std::abs(iterative[static_cast<std::size_t>(3 * e + k)]));
        }
    EXPECT_GT(inBlock, 0.0);
    EXPECT_EQ(outside, 0.0);

    c.model->getSolver().setDirectSolver(true);
    EXPECT_LT(c.solve(), 1e-10);
    EXPECT_EQ(c.model->getLastTOmegaIterations(), 0);
    std::vector<std::complex<double>> const direct = currents();
    double difference = 0.0;
    for (std::size_t k = 0; k < direct.size(); ++k)
        difference = std::max(difference, std::abs(direct[k] - iterative[k]));
    EXPECT_LT(difference, 1e-6 * inBlock);
}

TEST(TimeHarmonicMagneticTOmega, GmresRunsAtLeastAThousandIterations) {
    TOmegaCase c(true, true);
    c.model->getSolver().setRelativeTolerance(1e-30);
    struct Case {
        int setting, expected;
    };
    for (Case const& t : {Case{10, 1000}, Case{1200, 1200}}) {
        c.model->getSolver().setIterationNumber(t.setting);
        c.solve();
        EXPECT_EQ(c.model->getLastTOmegaIterations(), t.expected) << "setting " << t.setting;
    }
}

TEST(TimeHarmonicMagneticTOmega, WithoutConductorsOnlyOmegaIsSolved) {
    TOmegaCase c(false, true);
    EXPECT_EQ(c.model->getCurrentPotentialSpace(), nullptr);
    std::unique_ptr<TOmegaSystem> const s = c.model->assembleTOmega();
    EXPECT_EQ(s->offsets.Size(), 3);
    c.model->getSolver().setRelativeTolerance(1e-10);
    EXPECT_LT(c.solve(), 1e-10);
    EXPECT_GT(maxAbs(c.model->getMagneticScalarPotentialReal()), 0.0);
    EXPECT_EQ(maxAbs(c.model->getMagneticScalarPotentialImag()), 0.0);
}

TEST(TimeHarmonicMagneticTOmega, TheBlockLossApproachesTheAFormulationsWithTheOrder) {
    // The ring and the block at 50 Hz (δ ≈ 9.3 mm, the block 25 mm wide: two cells). A at second order,
    // with n × A = 0 on the box (B·n = 0, the natural condition of Ω), is the reference; T-Ω holds T at
    // zero on the block's faces, so on this coarse mesh it needs the higher order to come close.
    auto loss = [](fem::Mesh& mesh, std::shared_ptr<fem::Coefficient const> const& engine) {
        auto& q = const_cast<fem::Coefficient&>(*engine);
        double sum = 0.0;
        for (int e = 0; e < mesh.GetNE(); ++e) {
            if (mesh.GetAttribute(e) != 1) continue;
            fem::ElementTransformation* T = mesh.GetElementTransformation(e);
            fem::IntegrationRule const& rule = fem::IntRules.Get(mesh.GetElementGeometry(e), 6);
            for (int k = 0; k < rule.GetNPoints(); ++k) {
                T->SetIntPoint(&rule.IntPoint(k));
                sum += rule.IntPoint(k).weight * T->Weight() * q.Eval(*T, rule.IntPoint(k));
            }
        }
        return sum;
    };
    double tomega[2] = {0.0, 0.0}, reference = 0.0;
    for (int order : {1, 2}) {
        TOmegaCase c(true, true, 50.0, order);
        c.model->getSolver().setDirectSolver(true);
        c.solve();
        tomega[order - 1] = loss(c.mesh(), CffOhmicHeatingTOmega(*c.model).getEngine());
        if (order == 1) continue;
        auto a =
            std::make_shared<TimeHarmonicMagneticModel>(50.0, Marker(Where::Volume, true), 2, Formulation::A);
        a->addMaterial(tomegaMaterial("block", {1}, 1.0, 5.8e7));
        a->addMaterial(tomegaMaterial("air", {2, 3}, 1.0, 0.0));
        a->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>(
            "box", Marker(Where::Boundary, {1, 2, 3, 4, 5, 6})));
        testing::internal::CaptureStdout();
        a->initialize(*c.simulation->getDomain());
        a->registerForms(*c.simulation->getModelManager(), false);
        a->registerSource({"ring", Marker(Where::Volume, {3}), std::make_shared<RingCurrent>(),
                           std::make_shared<CffConstantVector::CffEngine>(0.0, 0.0, 0.0)});
        a->getSolver().setDirectSolver(true);
        a->solve();
        testing::internal::GetCapturedStdout();
        reference = loss(c.mesh(), CffOhmicHeatingComplex(*a).getEngine());
    }
    ASSERT_GT(reference, 0.0);
    double const first = std::abs(tomega[0] / reference - 1.0),
                 second = std::abs(tomega[1] / reference - 1.0);
    EXPECT_LT(second, 0.2) << tomega[1] << " against " << reference;
    EXPECT_LT(second, 0.5 * first) << tomega[0] << ", " << tomega[1] << " against " << reference;
}
