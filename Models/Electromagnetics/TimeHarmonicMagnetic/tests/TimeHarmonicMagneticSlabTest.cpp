// The time-harmonic A formulation against the skin effect in a copper plate (2a = 20 mm, 50 Hz): the
// complex field across the plate, the Joule loss per area and the convergence rate of B.
#include "Models/Electromagnetics/TimeHarmonicMagnetic/tests/TimeHarmonicSlabSupport.hpp"

#include <cmath>
#include <vector>

using namespace thmtest;

namespace {
/// (H0²/(σδ))·(sinh u − sin u)/(cosh u + cos u), u = 2a/δ: the loss of both faces together, per area.
double exactLoss(double f) {
    double const delta = skinDepth(f);
    double const u = 2.0 * SlabCase::a / delta;
    return SlabCase::h0 * SlabCase::h0 / (sigmaCopper * delta) * (std::sinh(u) - std::sin(u)) /
           (std::cosh(u) + std::cos(u));
}
} // namespace

TEST(TimeHarmonicMagneticSlab, TheFieldAcrossThePlateAndItsLossMatchTheSkinEffect) {
    EXPECT_NEAR(skinDepth(50.0), 9.34590e-3, 1e-8);
    EXPECT_NEAR(exactLoss(50.0), 1.638739, 1e-6);
    SlabCase slab(2, 16, 50.0);
    for (int k = 0; k < 20; ++k) {
        double const x = (k + 0.5) / 20.0 * 2.0 * SlabCase::a;
        fem::ComplexVector const B = slab.fluxAt(x);
        cplx const H = B[2] / mu0;
        cplx const exact = slab.exactH(x);
        EXPECT_LT(std::abs(H - exact), 0.01 * std::abs(exact)) << "x = " << x;
        EXPECT_LT(std::abs(B[0]) + std::abs(B[1]), 1e-3 * std::abs(B[2])) << "x = " << x;
    }
    EXPECT_NEAR(slab.lossPerArea(), 1.638739, 0.01 * 1.638739);
}

// ‖B_h − B‖ falls like h^p for p = 1 and 2.
TEST(TimeHarmonicMagneticSlab, TheFluxDensityConvergesAtTheOrderOfTheElements) {
    for (int order : {1, 2}) {
        std::vector<double> errors;
        for (int cells : {4, 8, 16}) {
            SlabCase slab(order, cells, 50.0);
            errors.push_back(slab.relativeFluxError());
        }
        for (std::size_t k = 1; k < errors.size(); ++k) {
            double const rate = std::log2(errors[k - 1] / errors[k]);
            EXPECT_NEAR(rate, order, 0.2)
                << "order " << order << ", errors " << errors[k - 1] << " -> " << errors[k];
        }
    }
}
