// The time-harmonic T-Ω solve on a small box: a copper block (region 1) in air (region 2) driven by a
// current bar (region 3): the block system's shape and constraints, zero without sources, the direct and
// the iterative solve agreeing, GMRES's iteration limit, the eddy-current density it publishes, and a model
// without conductors solving Ω alone.
#include "Models/Electromagnetics/TimeHarmonicMagnetic/tests/TimeHarmonicSlabSupport.hpp"

#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_h1.hpp"
#include "Fem/fem/bilininteg_vecfe.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/linalg/sparsemat.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/ImpressedSourceField.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/LoopDofs.hpp"
#include "Fem/linalg/vector.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticTOmega.hpp"
#include "Numerics/Hypre/HypreParMatrix.hpp"

#include <functional>
#include <random>
#include <set>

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
/// z axis through the centre when a source is registered), air elsewhere (region 2). With a lid, two more
/// layers of cells above the box (region 4, the same cells below) lie outside the model's region.
struct TOmegaCase {
    TOmegaCase(bool conductor, bool source, double f = 50.0, int order = 1, double blockMur = 1.0,
               bool lid = false) {
        fem::Mesh mesh =
            lid ? meshtest::box(8, 8, 6, true, 0.1, 0.1, 0.15) : meshtest::box(8, 8, 4, true, 0.1, 0.1, 0.1);
        auto inside = [](double v, double lo, double hi) { return v > lo && v < hi; };
        for (int e = 0; e < mesh.GetNE(); ++e) {
            fem::Vector c(3);
            mesh.GetElementCenter(e, c);
            bool const layer = inside(c(2), 0.025, 0.075);
            bool const block = layer && inside(c(0), 0.0375, 0.0625) && inside(c(1), 0.0375, 0.0625);
            bool const ring = layer && inside(c(0), 0.0125, 0.0875) && inside(c(1), 0.0125, 0.0875) &&
                              !(inside(c(0), 0.025, 0.075) && inside(c(1), 0.025, 0.075));
            mesh.SetAttribute(e, c(2) > 0.1 ? 4 : (block ? 1 : (ring ? 3 : 2)));
        }
        mesh.SetAttributes();
        testing::internal::CaptureStdout();
        try {
            simulation = Simulation::New("tomega", meshtest::save(mesh, dir, "box.mesh"), false,
                                         Verbosity::WARNING, MeshOrdering::NONE);
            model = std::make_shared<TimeHarmonicMagneticModel>(
                f, lid ? Marker(Where::Volume, {1, 2, 3}) : Marker(Where::Volume, true), order,
                Formulation::TOmega);
            model->addMaterial(tomegaMaterial("block", {1}, blockMur, conductor ? 5.8e7 : 0.0));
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

/// f(T, w) at every quadrature point (order 6) of the cells of one region, T set to the point, w its
/// weight times the Jacobian determinant.
void forEachPointOf(fem::Mesh& mesh, int attribute,
                    std::function<void(fem::ElementTransformation&, double)> const& f) {
    for (int e = 0; e < mesh.GetNE(); ++e) {
        if (mesh.GetAttribute(e) != attribute) continue;
        fem::ElementTransformation* T = mesh.GetElementTransformation(e);
        fem::IntegrationRule const& rule = fem::IntRules.Get(mesh.GetElementGeometry(e), 6);
        for (int k = 0; k < rule.GetNPoints(); ++k) {
            T->SetIntPoint(&rule.IntPoint(k));
            f(*T, rule.IntPoint(k).weight * T->Weight());
        }
    }
}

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

TEST(TimeHarmonicMagneticTOmega, TheBlockOperatorIsTheRealFormOfTheComplexOperator) {
    // Second order, a permeable conductor (μr = 4) in air: the blocks of H against the complex operator
    //   (Ω, T) ↦ (K_Ω Ω − Gᵀ T,  K_T T + iω(M T − G Ω))
    // assembled here from constant coefficients, with K_Ω = ∫ μ∇·∇, K_T = ∫_block ρ curl·curl + 1e-6 μ·,
    // M = ∫_block μ·, G = ∫_block μ∇φ·τ. Each block column is probed by its own random part of a complex
    // vector so that no block hides behind a larger one; held rows are the identity.
    double const mur = 4.0, f = 50.0, w = twoPi * f;
    TOmegaCase c(true, false, f, 2, mur);
    std::unique_ptr<TOmegaSystem> const s = c.model->assembleTOmega();
    fem::FiniteElementSpace& omegaSpace = *c.model->getScalarPotentialSpace();
    fem::FiniteElementSpace& tSpace = *c.model->getCurrentPotentialSpace();
    int const nO = omegaSpace.GetTrueVSize(), nT = tSpace.GetTrueVSize();
    ASSERT_EQ(s->offsets[4], 2 * nO + 2 * nT);

    auto perRegion = [](double block, double elsewhere) {
        fem::Vector values(3);
        values(0) = block;
        values(1) = elsewhere;
        values(2) = elsewhere;
        return fem::PWConstCoefficient(values);
    };
    fem::PWConstCoefficient mu = perRegion(mur * mu0, mu0), muBlock = perRegion(mur * mu0, 0.0),
                            rho = perRegion(1.0 / 5.8e7, 0.0), gauge = perRegion(1e-6 * mur * mu0, 0.0);
    fem::BilinearForm kO(&omegaSpace), kT(&tSpace), m(&tSpace);
    fem::MixedBilinearForm g(&omegaSpace, &tSpace);
    kO.AddDomainIntegrator(new fem::DiffusionIntegrator(mu));
    kT.AddDomainIntegrator(new fem::CurlCurlIntegrator(rho));
    kT.AddDomainIntegrator(new fem::VectorFEMassIntegrator(gauge));
    m.AddDomainIntegrator(new fem::VectorFEMassIntegrator(muBlock));
    g.AddDomainIntegrator(new fem::MixedVectorGradientIntegrator(muBlock));
    for (auto* form : {&kO, &kT, &m}) {
        form->Assemble(0);
        form->Finalize(0);
    }
    g.Assemble(0);
    g.Finalize(0);

    using Complex = std::vector<cplx>;
    auto apply = [](fem::SparseMatrix const& A, Complex const& x, bool transposed) {
        int const n = transposed ? A.Width() : A.Height(), k = transposed ? A.Height() : A.Width();
        fem::Vector re(k), im(k), yr(n), yi(n);
        for (int i = 0; i < k; ++i) {
            re(i) = x[static_cast<std::size_t>(i)].real();
            im(i) = x[static_cast<std::size_t>(i)].imag();
        }
        if (transposed) {
            A.MultTranspose(re, yr);
            A.MultTranspose(im, yi);
        } else {
            A.Mult(re, yr);
            A.Mult(im, yi);
        }
        Complex y(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            y[static_cast<std::size_t>(i)] = cplx(yr(i), yi(i));
        return y;
    };
    std::vector<char> heldOmega(static_cast<std::size_t>(nO), 0), heldT(static_cast<std::size_t>(nT), 0);
    for (int d : s->essentialOmega)
        heldOmega[static_cast<std::size_t>(d)] = 1;
    for (int d : s->essentialT)
        heldT[static_cast<std::size_t>(d)] = 1;

    std::mt19937 random(7);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    cplx const i(0.0, 1.0);
    for (int probe = 0; probe < 4; ++probe) {
        fem::Vector x(s->offsets[4]), y(s->offsets[4]);
        x = 0.0;
        for (int k = s->offsets[probe]; k < s->offsets[probe + 1]; ++k)
            x(k) = uniform(random);
        s->H->Mult(x, y);
        // The complex vector without its held entries.
        Complex omega(static_cast<std::size_t>(nO)), t(static_cast<std::size_t>(nT));
        for (int k = 0; k < nO; ++k)
            if (!heldOmega[static_cast<std::size_t>(k)])
                omega[static_cast<std::size_t>(k)] = cplx(x(k), x(nO + k));
        for (int k = 0; k < nT; ++k)
            if (!heldT[static_cast<std::size_t>(k)])
                t[static_cast<std::size_t>(k)] = cplx(x(2 * nO + k), x(2 * nO + nT + k));
        Complex yOmega = apply(kO.SpMat(), omega, false), yT = apply(kT.SpMat(), t, false);
        Complex const gT = apply(g.SpMat(), t, true), mT = apply(m.SpMat(), t, false),
                      gOmega = apply(g.SpMat(), omega, false);
        for (int k = 0; k < nO; ++k)
            yOmega[static_cast<std::size_t>(k)] -= gT[static_cast<std::size_t>(k)];
        for (int k = 0; k < nT; ++k)
            yT[static_cast<std::size_t>(k)] +=
                i * w * (mT[static_cast<std::size_t>(k)] - gOmega[static_cast<std::size_t>(k)]);
        // Expected block rows (real, imaginary) of Ω and of T; held rows give back x.
        std::vector<double> expected(static_cast<std::size_t>(s->offsets[4]));
        for (int k = 0; k < nO; ++k) {
            bool const held = heldOmega[static_cast<std::size_t>(k)];
            expected[static_cast<std::size_t>(k)] = held ? x(k) : yOmega[static_cast<std::size_t>(k)].real();
            expected[static_cast<std::size_t>(nO + k)] =
                held ? x(nO + k) : yOmega[static_cast<std::size_t>(k)].imag();
        }
        for (int k = 0; k < nT; ++k) {
            bool const held = heldT[static_cast<std::size_t>(k)];
            int const r = 2 * nO + k;
            expected[static_cast<std::size_t>(r)] = held ? x(r) : yT[static_cast<std::size_t>(k)].real();
            expected[static_cast<std::size_t>(r + nT)] =
                held ? x(r + nT) : yT[static_cast<std::size_t>(k)].imag();
        }
        for (int block = 0; block < 4; ++block) {
            double scale = 0.0, difference = 0.0;
            for (int k = s->offsets[block]; k < s->offsets[block + 1]; ++k) {
                scale = std::max(scale, std::abs(expected[static_cast<std::size_t>(k)]));
                difference = std::max(difference, std::abs(y(k) - expected[static_cast<std::size_t>(k)]));
            }
            EXPECT_LE(difference, 1e-12 * scale) << "row block " << block << ", column block " << probe;
        }
    }
}

TEST(TimeHarmonicMagneticTOmega, DofsOfElementsOutsideTheSubdomainAreMarkedWhateverTheirSign) {
    // Two tetrahedra sharing the face (1, 2, 3): the first (region 1) is the subdomain, the second (region
    // 2) is outside; listed in either vertex order, so that its edges run against the global orientation
    // the second time and its element dofs come out negative.
    struct Case {
        int second[4];
    };
    for (Case const& t : {Case{{1, 2, 3, 4}}, Case{{4, 3, 2, 1}}}) {
        fem::Mesh mesh(3, 5, 2, 0, 3);
        double const vertices[5][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
        for (auto const& v : vertices)
            mesh.AddVertex(v);
        mesh.AddTet(0, 1, 2, 3, 1);
        mesh.AddTet(t.second[0], t.second[1], t.second[2], t.second[3], 2);
        mesh.FinalizeTopology(true);
        mesh.Finalize(false, false);
        fem::ND_FECollection collection(2, 3);
        fem::FiniteElementSpace space(&mesh, &collection);
        std::vector<char> flags(static_cast<std::size_t>(space.GetVSize()), 0);
        ostrel::Electromagnetics::TimeDomainMagnetic::mark_dofs_outside_subdomain(mesh, space, {1}, flags);
        fem::Array<int> inside, outside;
        space.GetElementDofs(0, inside);
        space.GetElementDofs(1, outside);
        std::vector<char> expected(flags.size(), 0);
        bool negative = false;
        for (int d : outside) {
            negative = negative || d < 0;
            expected[static_cast<std::size_t>(d >= 0 ? d : -1 - d)] = 1;
        }
        EXPECT_EQ(flags, expected) << "second tetrahedron " << t.second[0] << t.second[1] << t.second[2]
                                   << t.second[3];
        // The shared face's dofs are marked, the first tetrahedron's own ones are not.
        int shared = 0, own = 0;
        for (int d : inside)
            (flags[static_cast<std::size_t>(d >= 0 ? d : -1 - d)] ? shared : own) += 1;
        EXPECT_EQ(shared, 3 * 2 + 2); // three edges of two dofs each, the face's two
        EXPECT_GT(own, 0);
        if (t.second[0] == 4) {
            EXPECT_TRUE(negative) << "the fixture has no negative dof";
        }
    }
}

TEST(TimeHarmonicMagneticTOmega, NoSourceGivesAZeroResidualAndZeroPotentials) {
    TOmegaCase c(true, false);
    EXPECT_EQ(c.solve(), 0.0);
    EXPECT_EQ(maxAbs(c.model->getMagneticScalarPotentialReal()), 0.0);
    EXPECT_EQ(maxAbs(c.model->getCurrentVectorPotentialImag()), 0.0);
    EXPECT_EQ(c.model->getLastTOmegaIterations(), 0);
}

// At first and second order (the T block's AMS set up on the conductor's dofs from the coordinates and
// from the interpolations); GMRES to 1e-10 within some 30 % above the iterations it takes (28 and 167).
TEST(TimeHarmonicMagneticTOmega, DirectAndIterativeSolvesAgreeAndTheResidualIsBelowTheTolerance) {
    for (int const order : {1, 2}) {
        SCOPED_TRACE("order " + std::to_string(order));
        TOmegaCase c(true, true, 50.0, order);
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
        EXPECT_LE(c.model->getLastTOmegaIterations(), order == 1 ? 37 : 217);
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
}

TEST(TimeHarmonicMagneticTOmega, AModelOnPartOfTheMeshSolvesTheProblemOfItsRegion) {
    // The box under a lid of cells outside the model: Ω and T have no equation there and are held, the
    // loads stay in the region, and the box's top keeps Ω's natural condition (B·n = 0), as on the box
    // meshed alone (the same cells). Both solvers: the block's loss is the same.
    // One simulation at a time: each case is solved and measured, then released.
    auto loss = [](bool lid, bool direct) {
        TOmegaCase c(true, true, 50.0, 1, 1.0, lid);
        c.model->getSolver().setDirectSolver(direct);
        c.model->getSolver().setRelativeTolerance(1e-10);
        EXPECT_LT(c.solve(), 1e-9);
        auto const engine = CffOhmicHeatingTOmega(*c.model).getEngine();
        double sum = 0.0;
        forEachPointOf(c.mesh(), 1, [&](fem::ElementTransformation& T, double w) {
            sum += w * const_cast<fem::Coefficient&>(*engine).Eval(T, T.GetIntPoint());
        });
        return sum;
    };
    for (bool direct : {true, false}) {
        SCOPED_TRACE(direct ? "MUMPS" : "GMRES");
        double const reference = loss(false, direct);
        ASSERT_GT(reference, 0.0);
        // The ring's impressed field is found on the whole mesh, the lid included (its cut may run through
        // it): its curl in the box, the ring's current as the edge space sees it, differs by a few 1e-4.
        EXPECT_NEAR(loss(true, direct), reference, 1e-3 * reference);
    }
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
        double sum = 0.0;
        forEachPointOf(mesh, 1, [&](fem::ElementTransformation& T, double w) {
            sum += w * const_cast<fem::Coefficient&>(*engine).Eval(T, T.GetIntPoint());
        });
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

namespace {

/// J0 circulating about the z axis: J0 (−y, x, 0)/r (solenoidal, tangential to a coaxial ring).
class AzimuthalCurrent : public ostrel::VectorEngine<AzimuthalCurrent> {
public:
    explicit AzimuthalCurrent(double j0) : VectorEngine(3), j0(j0) {}
    void evaluate(fem::Vector& j, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        fem::Vector x(3);
        T.Transform(ip, x);
        double const r = std::hypot(x(0), x(1));
        j = 0.0;
        if (r == 0.0) return;
        j(0) = -j0 * x(1) / r;
        j(1) = j0 * x(0) / r;
    }

private:
    double j0;
};

/// The mean of f over the cells of one region.
double regionMean(fem::Mesh& mesh, int attribute,
                  std::function<double(fem::ElementTransformation&)> const& f) {
    double sum = 0.0, volume = 0.0;
    forEachPointOf(mesh, attribute, [&](fem::ElementTransformation& T, double w) {
        sum += w * f(T);
        volume += w;
    });
    return sum / volume;
}

} // namespace

// A non-conducting ball (radius 10 mm, μr = 100) inside a ring coil in a closed box (ring_sphere_box.geo),
// solved at second order in A (n × A = 0 on the box) and in T-Ω (B·n = 0, Ω's natural condition); first
// order approaches the closed form from either side far more slowly (−3 % and +4 % with 1.5 mm cells on
// the ball). A study, left out of the sanitizer pass. Inside a ball only the
// uniform part of the applied field reaches the centre, and the mean of B over the ball is its centre
// value: the mean with the ball over the mean without it (μr = 1, same mesh) is 3μr/(μr + 2), whatever the
// ring's field looks like elsewhere (up to the box's image of the ball's dipole, ~1e-3). In T-Ω
// B = μ(H_s − ∇Ω) outside conductors: a load with μ0 instead of μ of the ball would solve it as air.
TEST(TimeHarmonicMagneticTOmega, APermeableBallInARingCoilMatchesTheClosedFormInBothFormulations) {
    std::string const path = meshtest::gmshMeshOf(
        meshtest::repositoryRoot() / "examples" / "meshes" / "ring_sphere_box.geo", "-order 2");
    auto const J = std::make_shared<AzimuthalCurrent>(1e6);
    auto const zero = std::make_shared<CffConstantVector::CffEngine>(0.0, 0.0, 0.0);
    double mean[2][2] = {{0.0, 0.0}, {0.0, 0.0}}; // [formulation A, T-Ω][μr 1, 100]
    int const order = 2;
    double const murs[2] = {1.0, 100.0};
    for (int m = 0; m < 2; ++m) {
        double const mur = murs[m];
        for (Formulation formulation : {Formulation::A, Formulation::TOmega}) {
            testing::internal::CaptureStdout();
            auto simulation = Simulation::New("ball", path, false, Verbosity::WARNING, MeshOrdering::NONE);
            auto model = std::make_shared<TimeHarmonicMagneticModel>(50.0, Marker(Where::Volume, true), order,
                                                                     formulation);
            model->addMaterial(tomegaMaterial("ball", {1}, mur, 0.0));
            model->addMaterial(tomegaMaterial("air", {2, 3}, 1.0, 0.0));
            model->getSolver().setRelativeTolerance(1e-10);
            if (formulation == Formulation::A)
                model->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>(
                    "box", Marker(Where::Boundary, {1})));
            model->initialize(*simulation->getDomain());
            if (formulation == Formulation::A) model->registerForms(*simulation->getModelManager(), false);
            model->registerSource({"ring", Marker(Where::Volume, {3}), J, zero});
            model->solve();
            testing::internal::GetCapturedStdout();
            fem::Mesh& mesh = *simulation->getMesh()->getParMesh();
            double& result = mean[formulation == Formulation::A ? 0 : 1][m];
            if (formulation == Formulation::A) {
                CffMagneticFluxDensity::CffEngine flux(*model);
                result = regionMean(mesh, 1, [&](fem::ElementTransformation& T) {
                    fem::ComplexVector B(3);
                    flux.evaluate(B, T, T.GetIntPoint());
                    return B[2].real();
                });
            } else {
                // The impressed field of the solve, formed again from the same data.
                std::set<int> permeable;
                if (mur != 1.0) permeable.insert(1);
                testing::internal::CaptureStdout();
                ostrel::Electromagnetics::TimeDomainMagnetic::ImpressedSourceField source(
                    mesh, order, Marker(Where::Volume, {3}), J, permeable, "ring");
                source.build();
                testing::internal::GetCapturedStdout();
                auto const hs = source.getCoefficient();
                fem::GridFunction& omega = model->getMagneticScalarPotentialReal()->getGridFunction();
                result = regionMean(mesh, 1, [&](fem::ElementTransformation& T) {
                    fem::Vector h(3), gradient(3);
                    const_cast<fem::VectorCoefficient&>(*hs).Eval(h, T, T.GetIntPoint());
                    omega.GetGradient(T, gradient);
                    return mur * mu0 * (h(2) - gradient(2));
                });
            }
            testing::internal::CaptureStdout();
            model.reset();
            simulation.reset();
            testing::internal::GetCapturedStdout();
        }
    }
    double const expected = 3.0 * murs[1] / (murs[1] + 2.0);
    ASSERT_GT(std::abs(mean[0][0]), 0.0);
    ASSERT_GT(std::abs(mean[1][0]), 0.0);
    EXPECT_NEAR(mean[0][1] / mean[0][0], expected, 0.02 * expected)
        << "A: " << mean[0][1] << ", " << mean[0][0];
    EXPECT_NEAR(mean[1][1] / mean[1][0], expected, 0.02 * expected)
        << "T-Omega: " << mean[1][1] << ", " << mean[1][0];
    EXPECT_NEAR(mean[1][1], mean[0][1], 0.02 * std::abs(mean[0][1]));
    EXPECT_NEAR(mean[1][0], mean[0][0], 0.02 * std::abs(mean[0][0]));
}

// A slice (2 mm) of the copper rod (a = 10 mm) in a long solenoid at 50 Hz (rod_solenoid_yoke.geo): the
// winding carries the sheet current n·I = 1000 A/m as an azimuthal source, and a yoke of μr = 1e5 closes
// the return flux and keeps the field in the bore axial up to the slice's faces, so that H0 = n·I at the
// rod's surface as in an infinitely long solenoid. Second order, direct solves. Both formulations give the
// Bessel loss per metre πa·H0²·Re(k·I1(ka)/(σ·I0(ka))) = 0.01544421 W/m and the same current density in
// the rod. A study, left out of the sanitizer pass.
TEST(TimeHarmonicMagneticTOmega, ARodInALongSolenoidLosesTheBesselPowerInBothFormulations) {
    std::string const path = meshtest::gmshMeshOf(
        meshtest::repositoryRoot() / "examples" / "meshes" / "rod_solenoid_yoke.geo", "-order 2");
    double const exact = 0.01544421, thickness = 0.002, windingWidth = 0.0025;
    auto const J = std::make_shared<AzimuthalCurrent>(1000.0 / windingWidth);
    auto const zero = std::make_shared<CffConstantVector::CffEngine>(0.0, 0.0, 0.0);
    double loss[2] = {0.0, 0.0};
    int unknowns[2] = {0, 0};
    std::vector<cplx> current[2]; // J at the rod's quadrature points
    Formulation const formulations[2] = {Formulation::A, Formulation::TOmega};
    for (int f = 0; f < 2; ++f) {
        testing::internal::CaptureStdout();
        auto simulation = Simulation::New("rod", path, false, Verbosity::WARNING, MeshOrdering::NONE);
        auto model = std::make_shared<TimeHarmonicMagneticModel>(50.0, Marker(Where::Volume, true), 2,
                                                                 formulations[f]);
        model->addMaterial(tomegaMaterial("rod", {1}, 1.0, 5.8e7));
        model->addMaterial(tomegaMaterial("air", {2, 3}, 1.0, 0.0));
        model->addMaterial(tomegaMaterial("yoke", {4}, 1e5, 0.0));
        model->getSolver().setDirectSolver(true);
        if (formulations[f] == Formulation::A)
            model->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>(
                "outer", Marker(Where::Boundary, {1})));
        model->initialize(*simulation->getDomain());
        if (formulations[f] == Formulation::A) model->registerForms(*simulation->getModelManager(), false);
        model->registerSource({"winding", Marker(Where::Volume, {3}), J, zero});
        model->solve();
        testing::internal::GetCapturedStdout();
        fem::Mesh& mesh = *simulation->getMesh()->getParMesh();
        bool const a = formulations[f] == Formulation::A;
        auto heat =
            a ? CffOhmicHeatingComplex(*model).getEngine() : CffOhmicHeatingTOmega(*model).getEngine();
        auto density = a ? CffElectricCurrentDensity(*model).getEngine()
                         : CffElectricCurrentDensityTOmega(*model).getEngine();
        forEachPointOf(mesh, 1, [&](fem::ElementTransformation& T, double w) {
            loss[f] += w * const_cast<fem::Coefficient&>(*heat).Eval(T, T.GetIntPoint()) / thickness;
            fem::ComplexVector j(3);
            const_cast<fem::ComplexVectorCoefficient&>(*density).Eval(j, T, T.GetIntPoint());
            for (int c = 0; c < 3; ++c)
                current[f].push_back(std::sqrt(w) * j[c]);
        });
        unknowns[f] = a ? 2 * model->getFeSpace()->GetTrueVSize()
                        : 2 * (model->getScalarPotentialSpace()->GetTrueVSize() +
                               model->getCurrentPotentialSpace()->GetTrueVSize());
        testing::internal::CaptureStdout();
        model.reset();
        simulation.reset();
        testing::internal::GetCapturedStdout();
    }
    RecordProperty("unknowns_A", unknowns[0]);
    RecordProperty("unknowns_TOmega", unknowns[1]);
    EXPECT_NEAR(loss[0], exact, 0.02 * exact) << "A";
    EXPECT_NEAR(loss[1], exact, 0.02 * exact) << "T-Omega";
    EXPECT_NEAR(loss[1], loss[0], 0.02 * loss[0]);
    ASSERT_EQ(current[0].size(), current[1].size());
    double difference = 0.0, norm = 0.0;
    for (std::size_t k = 0; k < current[0].size(); ++k) {
        difference += std::norm(current[1][k] - current[0][k]);
        norm += std::norm(current[0][k]);
    }
    EXPECT_LT(std::sqrt(difference / norm), 0.03);
}
