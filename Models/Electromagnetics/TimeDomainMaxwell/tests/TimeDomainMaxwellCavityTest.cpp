// The PEC box cavity 1 × 1 × 0.5 m: E_z = cos(ωt) sin(πx) sin(πy), H from Faraday's law, ω = cπ√2,
// propagated through whole runner steps for one period against the analytic field; spatial rates p + 1
// (RK4, consistent and lumped mass) and rate 2 of RK2 at p = 1 (step and mesh refined together).
#include "Models/Electromagnetics/TimeDomainMaxwell/tests/MaxwellTestSupport.hpp"

#include <cmath>

namespace {

using namespace maxwelltest;

double const omega = c0 * M_PI * std::sqrt(2.0);

void cavityE(fem::Vector const& x, double t, double* v) {
    v[0] = v[1] = 0.0;
    v[2] = std::cos(omega * t) * std::sin(M_PI * x(0)) * std::sin(M_PI * x(1));
}
void cavityH(fem::Vector const& x, double t, double* v) {
    double const s = -std::sin(omega * t) * M_PI / (vacuumPermeability * omega);
    v[0] = s * std::sin(M_PI * x(0)) * std::cos(M_PI * x(1));
    v[1] = -s * std::cos(M_PI * x(0)) * std::sin(M_PI * x(1));
    v[2] = 0.0;
}

/// The L2 error of (E, Z₀H) after `steps` runner steps up to `total`.
double cavityError(int n, int p, double total, int steps, TimeSteppingScheme scheme, bool lumped = false,
                   bool block = false) {
    BoxCase c(n, n, std::max(1, n / 2), 1.0, 1.0, 0.5, p, scheme);
    c.model->addMaterial(material("vacuum", Marker(Where::Volume, true)));
    c.pecWalls();
    c.model->setInitialElectricField(std::make_shared<FunctionField>(cavityE));
    c.model->setLumpedMass(lumped);
    c.model->forceBlockPath(block);
    c.run(total, total / steps);
    return c.l2Error(0, cavityE, total) +
           c.l2Error(3, cavityH, total) * std::sqrt(vacuumPermeability / vacuumPermittivity);
}

TEST(TimeDomainMaxwellCavity, TheModeConvergesAtOrderPPlusOne) {
    double const period = 2.0 * M_PI / omega;
    struct Case {
        int p, n;
        TimeSteppingScheme scheme;
        bool lumped;
    };
    for (Case k : {Case{1, 4, TimeSteppingScheme::RK4, false}, Case{2, 2, TimeSteppingScheme::RK4, false},
                   Case{3, 2, TimeSteppingScheme::RK4, false}, Case{3, 2, TimeSteppingScheme::RK4, true},
                   Case{1, 4, TimeSteppingScheme::RK2, false}}) {
        SCOPED_TRACE(testing::Message() << "p = " << k.p << (k.lumped ? ", lumped" : "")
                                        << (k.scheme == TimeSteppingScheme::RK2 ? ", RK2" : ""));
        double const coarse = cavityError(k.n, k.p, period, 8, k.scheme, k.lumped);
        double const fine = cavityError(2 * k.n, k.p, period, 8, k.scheme, k.lumped);
        EXPECT_NEAR(std::log2(coarse / fine), k.p + 1, 0.3);
    }
}

} // namespace
