// The time-harmonic Maxwell model against exact fields: a plane wave through vacuum and εr = 4 in a box
// closed by perfect conductors (z), perfect magnetic conductors (y), a radiation boundary that launches
// it (x = 0) and an absorbing boundary that lets it out (x = 1), with Nédélec convergence rates and the
// transmitted power; a lossy cube driven by the radiation condition on its whole boundary; and the
// model's solve, constraint and frequency semantics.
#include "Models/Electromagnetics/TimeHarmonicMaxwell/tests/TimeHarmonicMaxwellTestSupport.hpp"

#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Fem/fem/intrules.hpp"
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

/// ∫ S·x̂ over the boundary elements of attribute `attribute`.
double poyntingFlux(TimeHarmonicMaxwellModel const& model, fem::Mesh& mesh, int attribute) {
    CffPoyntingVector::CffEngine S(model);
    double flux = 0.0;
    fem::IsoparametricTransformation T;
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        if (mesh.GetBdrAttribute(b) != attribute) continue;
        mesh.GetBdrElementTransformation(b, &T);
        fem::IntegrationRule const& rule =
            fem::IntRules.Get(mesh.GetBdrElementGeometry(b), 2 * model.getOrder() + 4);
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            T.SetIntPoint(&ip);
            fem::Vector s(3);
            S.Eval(s, T, ip);
            flux += ip.weight * T.Weight() * s(0);
        }
    }
    return flux;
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
    // Tetrahedra: the same case at second order, refined in every direction.
    Solved const coarse = solveTwoMedia(8, 2, true), fine = solveTwoMedia(16, 2, true);
    EXPECT_NEAR(std::log2(coarse.error / fine.error), 2.0, 0.2) << coarse.error << " -> " << fine.error;
}
