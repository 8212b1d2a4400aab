// The time-harmonic Maxwell model against exact fields: a plane wave through vacuum and εr = 4 in a box
// closed by perfect conductors (z), perfect magnetic conductors (y), a radiation boundary that launches
// it (x = 0) and an absorbing boundary that lets it out (x = 1), with Nédélec convergence rates and the
// transmitted power; a lossy cube driven by the radiation condition on its whole boundary; and the
// model's solve, constraint and frequency semantics.
#include "Models/Electromagnetics/TimeHarmonicMaxwell/tests/TimeHarmonicMaxwellTestSupport.hpp"

#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/fields/TimeHarmonicMaxwellFields.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <gtest/gtest.h>

using namespace thmtest;

namespace {

double twoMediaError(TimeHarmonicMaxwellModel const& model) {
    return l2Error(model, [](fem::Vector const& x, std::vector<cplx>& v) {
        v = {0.0, 0.0, twoMediaField(x(0))};
    });
}

struct Solved {
    double error;
    double flux;
};

Solved solveTwoMedia(int n, int order, bool tets) {
    Case c(twoMediaBox(n, tets ? n / 2 : 2, tets));
    auto model = twoMediaModel(order);
    c.start(model);
    EXPECT_NEAR(*model->solve(), 1.0, 1e-14);
    return {twoMediaError(*model), poyntingFlux(*model, c.mesh(), 1)};
}

} // namespace

TEST(TimeHarmonicMaxwellPlaneWave, TwoMediaFieldIsExactInTheLimitWithTheTransmittedPower) {
    // The reference numbers of the exact field.
    EXPECT_NEAR(twoMediaField(0.25).real(), -0.002175, 1e-6);
    EXPECT_NEAR(twoMediaField(0.25).imag(), -1.333331, 1e-6);
    EXPECT_NEAR(twoMediaField(0.8).real(), 0.537464, 1e-6);
    EXPECT_NEAR(twoMediaField(0.8).imag(), -0.394433, 1e-6);
    // On hexahedra the field, a function of x alone, lies one degree higher in the Nédélec space than a
    // general field (E_z is of degree p in x): the L2 error falls like h^(p+1).
    for (int order = 1; order <= 3; ++order) {
        int const n = order == 1 ? 16 : 8;
        Solved const coarse = solveTwoMedia(n, order, false), fine = solveTwoMedia(2 * n, order, false);
        double const rate = std::log2(coarse.error / fine.error);
        EXPECT_NEAR(rate, order + 1, 0.2) << "p = " << order << ": " << coarse.error << " -> " << fine.error;
    }
    // The power through x = 1 is |t|²/(2η₂).
    double const exact = (4.0 / 9.0) / (2.0 * eta0 / 2.0);
    EXPECT_NEAR(exact, 1.17974166e-3, 1e-11);
    EXPECT_NEAR(solveTwoMedia(32, 3, false).flux / exact, 1.0, 1e-3);
}

namespace {

/// The lossy cube (εr = 2, σ = 0.01 S/m, 100 MHz) with the radiation condition on its whole boundary:
/// the field is the incident wave ê·exp(−i k_c k̂·x). Returns the L2 and the curl error.
std::pair<double, double> lossyCube(fem::Mesh const& mesh, int order) {
    Case c(mesh);
    auto model = std::make_shared<TimeHarmonicMaxwellModel>(100e6, Marker(Where::Volume, true), order);
    model->addMaterial(material("lossy", {1}, 1.0, 2.0, 0.01));
    FixedVector const k(1.0, 1.0, 1.0), e(1.0, -1.0, 0.0);
    model->addCondition(std::make_shared<RadiationBoundaryCondition>("all", Marker(Where::Boundary, true), k,
                                                                     e, FixedVector(0.0, 0.0, 0.0)));
    c.start(model);
    model->solve();
    cplx const kc(3.2091281556, -1.2301913701);
    double const s3 = 1.0 / std::sqrt(3.0), s2 = 1.0 / std::sqrt(2.0);
    auto wave = [&](fem::Vector const& x) {
        return std::exp(cplx(0.0, -1.0) * kc * s3 * (x(0) + x(1) + x(2)));
    };
    double const error = l2Error(*model, [&](fem::Vector const& x, std::vector<cplx>& v) {
        cplx const p = wave(x);
        v = {s2 * p, -s2 * p, 0.0};
    });
    // curl E = −i k_c k̂ × ê E: k̂ × ê = (1, 1, −2)/√6.
    fem::ComplexGridFunction const& E = model->getElectricField()->getGridFunction();
    auto curlPart = [&](bool imaginary) {
        fem::VectorFunctionCoefficient exact(3, [&, imaginary](fem::Vector const& x, fem::Vector& v) {
            cplx const a = cplx(0.0, -1.0) * kc * wave(x) / std::sqrt(6.0);
            v.SetSize(3);
            double const part = imaginary ? a.imag() : a.real();
            v(0) = part, v(1) = part, v(2) = -2.0 * part;
        });
        return (imaginary ? E.imag() : E.real()).ComputeCurlError(&exact);
    };
    double const cr = curlPart(false), ci = curlPart(true);
    return {error, std::sqrt(cr * cr + ci * ci)};
}

/// The cube with the boundary elements of three faces (x = 0, y = 1, z = 1) turned inward.
fem::Mesh inwardCube(int n) {
    fem::Mesh mesh = meshtest::box(n, n, n, true);
    turnBoundaryElements(mesh, [&](int b) {
        int const a = mesh.GetBdrAttribute(b);
        return a == 5 || a == 4 || a == 6;
    });
    return mesh;
}

} // namespace

TEST(TimeHarmonicMaxwellPlaneWave, LossyCubeDrivenOnItsWholeBoundaryConvergesAtTheNedelecRate) {
    for (bool tets : {false, true}) {
        for (int order = 1; order <= 3; ++order) {
            int const n = order == 1 ? 4 : 2;
            auto const coarse = lossyCube(meshtest::box(n, n, n, tets), order);
            auto const fine = lossyCube(meshtest::box(2 * n, 2 * n, 2 * n, tets), order);
            EXPECT_NEAR(std::log2(coarse.first / fine.first), order, 0.2)
                << (tets ? "tets" : "hexes") << " p = " << order << ": " << coarse.first << " -> "
                << fine.first;
            EXPECT_NEAR(std::log2(coarse.second / fine.second), order, 0.2)
                << (tets ? "tets" : "hexes") << " p = " << order << " curl: " << coarse.second << " -> "
                << fine.second;
        }
    }
}

TEST(TimeHarmonicMaxwellRadiation, InwardOrientedBoundaryElementsGiveTheSameField) {
    fem::Mesh inward = inwardCube(2);
    // The turned elements' own normals point into the cube.
    fem::IsoparametricTransformation T;
    int turned = 0;
    for (int b = 0; b < inward.GetNBE(); ++b) {
        if (inward.GetBdrAttribute(b) != 5) continue;
        inward.GetBdrElementTransformation(b, &T);
        fem::IntegrationPoint ip;
        ip.Set2(1.0 / 3.0, 1.0 / 3.0);
        T.SetIntPoint(&ip);
        fem::Vector n(3);
        fem::CalcOrtho(T.Jacobian(), n);
        turned += n(0) > 0.0; // x = 0: outward is −x̂
    }
    ASSERT_GT(turned, 0);
    auto const straight = lossyCube(meshtest::box(2, 2, 2, true), 2);
    auto const turnedResult = lossyCube(inward, 2);
    EXPECT_NEAR(turnedResult.first, straight.first, 1e-12);
    EXPECT_NEAR(turnedResult.second, straight.second, 1e-12);
}

namespace {

/// ∫ S·n over the boundary elements of one attribute through the normal-component engine.
double normalFlux(TimeHarmonicMaxwellModel const& model, fem::Mesh& mesh, int attribute) {
    CffPoyntingVectorNormal::CffEngine Sn(model);
    return boundaryIntegral(
        mesh, attribute, model.getOrder(),
        [&](fem::ElementTransformation& T, fem::IntegrationPoint const& ip) { return Sn.Eval(T, ip); });
}

} // namespace

TEST(TimeHarmonicMaxwellFieldEngines, PoyntingNormalPointsOutOfTheDomainWhateverTheFaceOrientation) {
    double const exact = (4.0 / 9.0) / (2.0 * eta0 / 2.0);
    double fluxes[2][2];
    for (bool turn : {false, true}) {
        fem::Mesh mesh = twoMediaBox(8, 2, false);
        if (turn) // the faces at x = 0 and x = 1 turned to face into the box
            turnBoundaryElements(mesh, [&](int b) {
                int const a = mesh.GetBdrAttribute(b);
                return a == 1 || a == 2;
            });
        Case c(mesh);
        auto model = twoMediaModel(2);
        c.start(model);
        model->solve();
        fluxes[turn][0] = normalFlux(*model, c.mesh(), 1); // x = 1: out of the box along +x
        fluxes[turn][1] = normalFlux(*model, c.mesh(), 2); // x = 0: n = −x̂
        EXPECT_NEAR(fluxes[turn][0], poyntingFlux(*model, c.mesh(), 1), 1e-12 * exact);
        EXPECT_NEAR(fluxes[turn][1], -poyntingFlux(*model, c.mesh(), 2), 1e-12 * exact);
        // A volume element has no normal: the engine gives NaN there.
        CffPoyntingVectorNormal::CffEngine Sn(*model);
        fem::ElementTransformation* T = c.mesh().GetElementTransformation(0);
        fem::IntegrationPoint ip;
        ip.Set3(0.5, 0.5, 0.5);
        T->SetIntPoint(&ip);
        EXPECT_TRUE(std::isnan(Sn.Eval(*T, ip)));
    }
    // Out of the box at x = 1 and into it at x = 0, about |t|²/(2η₂) each on this coarse mesh (the
    // transmitted power to 1e-3 is the plane-wave test's).
    EXPECT_NEAR(fluxes[0][0] / exact, 1.0, 0.2);
    EXPECT_NEAR(fluxes[0][1] / exact, -1.0, 0.2);
    for (int i = 0; i < 2; ++i)
        EXPECT_NEAR(fluxes[1][i], fluxes[0][i], 1e-12 * exact);
}

TEST(TimeHarmonicMaxwellModelValidation, ATwoDimensionalMeshIsRefusedNamingTheModel) {
    Case c(fem::Mesh::MakeCartesian2D(2, 2, fem::Element::QUADRILATERAL, false, 1.0, 1.0));
    auto model = std::make_shared<TimeHarmonicMaxwellModel>(1e9, Marker(Where::Volume, true), 1);
    model->addMaterial(material("air", {1}, 1, 1, 0));
    try {
        c.start(model);
        ADD_FAILURE() << "a 2-D mesh was accepted";
    } catch (std::exception const& e) {
        EXPECT_NE(std::string(e.what()).find("TimeHarmonicMaxwellModel: the model 'Time-Harmonic Maxwell' "
                                             "needs a 3-D mesh, got a 2-D mesh."),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(model->getElectricField(), nullptr);
}
