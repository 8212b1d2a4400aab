#include "Core/Common/ApplicationException.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_h1.hpp"
#include "Fem/fem/bilininteg_vecfe.hpp"
#include "Fem/fem/interpolators.hpp"
#include "Models/Electromagnetics/Common/MagneticConstants.hpp"
#include "Models/Electromagnetics/Common/Ports/WaveguidePort.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <vector>

namespace waveguide_port_test {

using namespace ostrel::Electromagnetics::Common;
using ostrel::Electromagnetics::eps0;
using ostrel::Electromagnetics::mu0;
using cplx = std::complex<double>;

namespace {

double const c0 = 1.0 / std::sqrt(mu0 * eps0);
double const a90 = 22.86e-3, b90 = 10.16e-3;

std::shared_ptr<fem::MatrixCoefficient> diagonal(double value) {
    fem::DenseMatrix m(3);
    m = 0.0;
    for (int i = 0; i < 3; ++i)
        m(i, i) = value;
    return std::make_shared<fem::MatrixConstantCoefficient>(m);
}

/// A hexahedral guide [0, a] × [0, b] × [0, length] with nx × ny cells across; the port is z = 0
/// (boundary attribute 1), the walls are attributes 2 to 5.
struct Guide {
    Guide(double a, double b, int nx, int ny, int order)
        : machine(false, Verbosity::DEFAULT),
          sim(meshtest::save(meshtest::box(nx, ny, 2, false, a, b, 0.25 * a), dir, "guide.mesh")),
          space(&sim.mesh(), order, 3, 1, fem::Ordering::byNODES), order(order) {}

    std::unique_ptr<WaveguidePort> port(int count, double frequency, std::string* log = nullptr) {
        Verbosity const before = Logger::getLogLevel();
        Logger::setLogLevel(Verbosity::INFO);
        testing::internal::CaptureStdout();
        std::unique_ptr<WaveguidePort> result;
        try {
            result = std::make_unique<WaveguidePort>(
                count, Marker(Where::Boundary, {1}), fem::Array<int>({2, 3, 4, 5}), frequency, diagonal(eps0),
                diagonal(0.0), diagonal(1.0 / mu0), space, order, "wr90");
        } catch (...) {
            testing::internal::GetCapturedStdout();
            Logger::setLogLevel(before);
            throw;
        }
        std::string const printed = testing::internal::GetCapturedStdout();
        Logger::setLogLevel(before);
        if (log) *log = printed;
        return result;
    }

    Machine machine;
    meshtest::ScratchDir dir;
    meshtest::SimulationWithMesh sim;
    FeSpaceHCurl space;
    int order;
};

double k0(double f) {
    return 2.0 * M_PI * f / c0;
}

TEST(WaveguidePort, TE10OfWR90ConvergesAtTwiceTheOrder) {
    double const f = 10e9;
    double const beta0 = std::sqrt(k0(f) * k0(f) - std::pow(M_PI / a90, 2));
    EXPECT_NEAR(beta0, 158.2382563, 1e-6);
    for (int p = 1; p <= 3; ++p) {
        double errors[2];
        for (int level = 0; level < 2; ++level) {
            int const nx = 4 << level, ny = 2 << level;
            Guide guide(a90, b90, nx, ny, p);
            auto port = guide.port(1, f);
            cplx const beta = port->getMode(0)->getPropagationConstant();
            EXPECT_NEAR(beta.imag(), 0.0, 1e-9 * beta0);
            errors[level] = std::abs(beta.real() * beta.real() - beta0 * beta0) / (beta0 * beta0);
            if (p == 3 && level == 1) {
                EXPECT_LT(std::abs(beta.real() / beta0 - 1.0), 1e-6);
            }
        }
        double const rate = std::log2(errors[0] / errors[1]);
        EXPECT_NEAR(rate, 2.0 * p, 0.3) << "order " << p << ": " << errors[0] << " -> " << errors[1];
    }
}

TEST(WaveguidePort, EvanescentModesDecayAwayFromThePort) {
    Guide guide(a90, b90, 8, 4, 3);
    std::string log;
    auto port = guide.port(2, 10e9, &log);
    // The second mode is TE20 (cut-off c/a = 13.114281 GHz): evanescent, β on the decaying branch.
    double const kc20 = 2.0 * M_PI / a90;
    EXPECT_NEAR(c0 / a90 / 1e9, 13.114281, 1e-6);
    double const alpha = std::sqrt(kc20 * kc20 - k0(10e9) * k0(10e9));
    EXPECT_NEAR(alpha, 177.819031, 1e-5);
    cplx const beta1 = port->getMode(1)->getPropagationConstant();
    EXPECT_NEAR(beta1.imag(), -alpha, 1e-5 * alpha);
    EXPECT_NEAR(beta1.real(), 0.0, 1e-8 * alpha);
    EXPECT_TRUE(port->getMode(1)->isEvanescent());
    EXPECT_FALSE(port->getMode(0)->isEvanescent());
    EXPECT_NE(log.find("[WaveguidePort] mode 0: beta=158.238"), std::string::npos) << log;
    EXPECT_NE(log.find("+0.000000i\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("-0.000000i"), std::string::npos) << log;
    EXPECT_EQ(log.find("(degenerate)"), std::string::npos) << log;

    // Below its cut-off (6.557140 GHz) TE10 itself is evanescent.
    EXPECT_NEAR(c0 / (2 * a90) / 1e9, 6.557140, 1e-6);
    auto low = guide.port(1, 5e9);
    cplx const beta = low->getMode(0)->getPropagationConstant();
    EXPECT_NEAR(beta.imag(), -88.909515, 1e-5 * 88.909515);
    EXPECT_TRUE(low->getMode(0)->isEvanescent());
}

TEST(WaveguidePort, ModesAreNormalisedInPhaseSignAndPower) {
    Guide guide(a90, b90, 6, 3, 2);
    double const f = 10e9, omega = 2.0 * M_PI * f;
    auto port = guide.port(2, f);
    auto nu = diagonal(1.0 / mu0);
    for (int k = 0; k < 2; ++k) {
        auto const& mode = *port->getMode(k);
        cplx const self = port_self_product(mode.getTransverseField());
        EXPECT_GE(self.real(), 0.0);
        EXPECT_NEAR(self.imag(), 0.0, 1e-12 * std::abs(self));
        cplx const power = port_complex_power(mode.getTransverseField(), mode.getLongitudinalGradient(),
                                              mode.getPropagationConstant(), omega, *nu);
        EXPECT_NEAR(std::abs(power), 1.0, 1e-12) << "mode " << k;
    }
    // The propagating mode's power is real; TE10's E_y is positive in the upper quadrant.
    auto const& te10 = *port->getMode(0);
    cplx const power = port_complex_power(te10.getTransverseField(), te10.getLongitudinalGradient(),
                                          te10.getPropagationConstant(), omega, *nu);
    EXPECT_NEAR(power.real(), 1.0, 1e-12);
    fem::Vector value;
    fem::Mesh* mesh = te10.getTransverseField().real().FESpace()->GetMesh();
    fem::IntegrationPoint centre;
    centre.Set2(0.5, 0.5);
    double sum = 0.0;
    for (int e = 0; e < mesh->GetNE(); ++e) {
        te10.getTransverseField().real().GetVectorValue(*mesh->GetElementTransformation(e), centre, value);
        sum += value(1);
        EXPECT_NEAR(value(0), 0.0, 1e-6 * std::abs(value(1)) + 1e-9);
        EXPECT_NEAR(value(2), 0.0, 1e-12);
    }
    EXPECT_GT(sum, 0.0);
}

TEST(WaveguidePort, SquareGuideReportsDegenerateModes) {
    Guide guide(b90, b90, 4, 4, 2);
    std::string log;
    auto port = guide.port(2, 20e9, &log);
    EXPECT_TRUE(port->getMode(0)->isDegenerate());
    EXPECT_TRUE(port->getMode(1)->isDegenerate());
    EXPECT_NE(log.find("[WaveguidePort] mode 0: beta="), std::string::npos) << log;
    EXPECT_NE(log.find(" (degenerate)"), std::string::npos) << log;
}

TEST(WaveguidePort, RefusesWhatItCannotSolve) {
    Guide guide(a90, b90, 2, 1, 1);
    try {
        guide.port(0, 10e9);
        ADD_FAILURE() << "accepted zero modes";
    } catch (ApplicationException const& e) {
        EXPECT_EQ(std::string(e.what()),
                  "WaveguidePort 'wr90': the number of modes must be at least 1, got 0.");
    }
    try {
        guide.port(40, 10e9);
        ADD_FAILURE() << "accepted more modes than unknowns";
    } catch (ApplicationException const& e) {
        EXPECT_NE(std::string(e.what()).find("too few for 40 modes"), std::string::npos) << e.what();
    }
    // Two faces at a right angle are no port.
    testing::internal::CaptureStdout();
    try {
        WaveguidePort(1, Marker(Where::Boundary, {1, 5}), fem::Array<int>({2, 3, 4}), 10e9, diagonal(eps0),
                      diagonal(0.0), diagonal(1.0 / mu0), guide.space, 1, "bent");
        testing::internal::GetCapturedStdout();
        ADD_FAILURE() << "accepted a bent port";
    } catch (ApplicationException const& e) {
        testing::internal::GetCapturedStdout();
        EXPECT_NE(std::string(e.what()).find("WaveguidePort 'bent': the port surface is not planar"),
                  std::string::npos)
            << e.what();
    }
}

// A marker covering both ends of the guide selects two cross-sections, which no single mode can span; one
// end face is a port.
TEST(WaveguidePort, RefusesAPortOfSeveralPieces) {
    Guide guide(a90, b90, 4, 2, 1);
    struct Case {
        std::vector<int> attributes;
        char const* message; // nullptr: accepted
    };
    for (Case const& c : {Case{{1, 6},
                               "WaveguidePort 'ends': the port faces form 2 separate surfaces; a port "
                               "needs one connected cross-section."},
                          Case{{6}, nullptr}, Case{{1}, nullptr}}) {
        std::string error;
        testing::internal::CaptureStdout();
        try {
            WaveguidePort const port(1, Marker(Where::Boundary, c.attributes), fem::Array<int>({2, 3, 4, 5}),
                                     10e9, diagonal(eps0), diagonal(0.0), diagonal(1.0 / mu0), guide.space, 1,
                                     "ends");
        } catch (ApplicationException const& e) {
            error = e.what();
        }
        testing::internal::GetCapturedStdout();
        if (c.message)
            EXPECT_EQ(error, c.message);
        else
            EXPECT_EQ(error, "") << "refused attribute " << c.attributes[0];
    }
}

// The surface forms the port problem rests on, on a non-planar surface (the upper face of a box whose
// vertices are bent): the discrete gradient of H1 lies in the kernel of the surface curl, the mixed
// gradient form is the ND mass times the discrete gradient, and the 3×3 mass with the identity is the
// scalar mass.
TEST(WaveguidePort, SurfaceFormsOfTheCrossSection) {
    fem::Mesh volume = meshtest::box(3, 3, 1, false);
    for (int v = 0; v < volume.GetNV(); ++v) {
        double* x = volume.GetVertex(v);
        x[2] += 0.3 * std::sin(x[0] + 0.5 * x[1]) + 0.2 * x[0] * x[1];
    }
    fem::SubMesh surface = fem::SubMesh::CreateFromBoundary(volume, fem::Array<int>({6}));
    for (int p = 1; p <= 2; ++p) {
        FeSpaceHCurl nd(&surface, p, 2, 1, fem::Ordering::byNODES);
        FeSpaceHOne h1(&surface, p, 2, 1, fem::BasisType::GaussLobatto, fem::Ordering::byNODES);
        fem::DiscreteLinearOperator grad(&h1, &nd);
        grad.AddDomainInterpolator(new fem::GradientInterpolator);
        grad.Assemble();
        grad.Finalize();
        fem::SparseMatrix const& Gd = grad.SpMat();

        fem::BilinearForm curl(&nd);
        curl.AddDomainIntegrator(new fem::CurlCurlIntegrator);
        curl.Assemble();
        curl.Finalize();
        fem::Vector u(h1.GetVSize()), g(nd.GetVSize()), kg(nd.GetVSize());
        for (int i = 0; i < u.Size(); ++i)
            u(i) = std::sin(1.0 + 3.7 * i);
        Gd.Mult(u, g);
        curl.SpMat().Mult(g, kg);
        EXPECT_LT(kg.Normlinf(), 1e-12 * std::max(1.0, g.Normlinf())) << "order " << p;

        fem::DenseMatrix identity(3);
        identity = 0.0;
        for (int i = 0; i < 3; ++i)
            identity(i, i) = 1.0;
        fem::MatrixConstantCoefficient I(identity);
        fem::BilinearForm massTensor(&nd), massScalar(&nd);
        massTensor.AddDomainIntegrator(new fem::VectorFEMassIntegrator(I));
        massScalar.AddDomainIntegrator(new fem::VectorFEMassIntegrator);
        massTensor.Assemble();
        massTensor.Finalize();
        massScalar.Assemble();
        massScalar.Finalize();
        fem::Vector x(nd.GetVSize()), y1(nd.GetVSize()), y2(nd.GetVSize());
        for (int i = 0; i < x.Size(); ++i)
            x(i) = std::cos(0.3 + 1.9 * i);
        massTensor.SpMat().Mult(x, y1);
        massScalar.SpMat().Mult(x, y2);
        y1 -= y2;
        EXPECT_LT(y1.Normlinf(), 1e-12 * y2.Normlinf());

        fem::MixedBilinearForm mixed(&h1, &nd);
        mixed.AddDomainIntegrator(new fem::MixedVectorGradientIntegrator);
        mixed.Assemble();
        mixed.Finalize();
        fem::Vector m1(nd.GetVSize()), m2(nd.GetVSize());
        mixed.SpMat().Mult(u, m1);
        massScalar.SpMat().Mult(g, m2);
        m1 -= m2;
        EXPECT_LT(m1.Normlinf(), 1e-12 * m2.Normlinf()) << "order " << p;
    }
}

} // namespace

} // namespace waveguide_port_test
