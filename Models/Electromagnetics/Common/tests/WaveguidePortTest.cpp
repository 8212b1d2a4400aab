#include "Core/Common/tests/LogCapture.hpp"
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

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <functional>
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

/// Moves the vertices of a mesh (x, y, z in place).
using VertexMap = std::function<void(double*)>;

fem::Mesh guideMesh(double a, double b, int nx, int ny, VertexMap const& map) {
    fem::Mesh mesh = meshtest::box(nx, ny, 2, false, a, b, 0.25 * a);
    if (map)
        for (int v = 0; v < mesh.GetNV(); ++v)
            map(mesh.GetVertex(v));
    return mesh;
}

/// A hexahedral guide [0, a] × [0, b] × [0, length] with nx × ny cells across (its vertices moved by
/// `map` when given); the port is z = 0 (boundary attribute 1), the walls are attributes 2 to 5. ε, σ
/// and ν default to vacuum.
struct Guide {
    Guide(double a, double b, int nx, int ny, int order, VertexMap const& map = {})
        : machine(false, Verbosity::DEFAULT),
          sim(meshtest::save(guideMesh(a, b, nx, ny, map), dir, "guide.mesh")),
          space(&sim.mesh(), order, 3, 1, fem::Ordering::byNODES), order(order) {}

    std::unique_ptr<WaveguidePort> port(int count, double frequency, std::string* log = nullptr,
                                        WaveguidePort::PencilObserver const& observer = {}) {
        std::unique_ptr<WaveguidePort> result;
        std::string const printed = logcapture::capturedAt(Verbosity::INFO, [&] {
            result = std::make_unique<WaveguidePort>(count, Marker(Where::Boundary, {1}), walls, frequency,
                                                     epsilon, sigma, nu, space, order, "wr90", observer);
        });
        if (log) *log = printed;
        return result;
    }

    Machine machine;
    meshtest::ScratchDir dir;
    meshtest::SimulationWithMesh sim;
    FeSpaceHCurl space;
    int order;
    std::shared_ptr<fem::MatrixCoefficient> epsilon = diagonal(eps0), sigma = diagonal(0.0),
                                            nu = diagonal(1.0 / mu0);
    fem::Array<int> walls = fem::Array<int>({2, 3, 4, 5});
};

std::shared_ptr<fem::MatrixCoefficient> diagonal3(double x, double y, double z) {
    fem::DenseMatrix m(3);
    m = 0.0;
    m(0, 0) = x;
    m(1, 1) = y;
    m(2, 2) = z;
    return std::make_shared<fem::MatrixConstantCoefficient>(m);
}

/// The guide's frame turned so that its axis (the local z) lies along global x or y, or in the x-y plane at
/// `degrees` to x; each is a rotation.
VertexMap turned(char axis, double degrees = 0.0) {
    double const c = std::cos(degrees * M_PI / 180.0), s = std::sin(degrees * M_PI / 180.0);
    return [axis, c, s](double* p) {
        double const x = p[0], y = p[1], z = p[2];
        if (axis == 'x') {
            p[0] = z, p[1] = x, p[2] = y;
        } else if (axis == 'y') {
            p[0] = y, p[1] = z, p[2] = x;
        } else if (axis == 'o') {
            p[0] = c * z - s * x, p[1] = s * z + c * x, p[2] = y;
        }
    };
}

/// The pencil a port handed to its observer, kept.
struct KeptPencil {
    std::unique_ptr<fem::HypreParMatrix> Ar, Ai, Br, Bi;
    WaveguidePort::PencilObserver observer() {
        return [this](PortPencil const& p) {
            Ar = std::make_unique<fem::HypreParMatrix>(p.Ar);
            Ai = std::make_unique<fem::HypreParMatrix>(p.Ai);
            Br = std::make_unique<fem::HypreParMatrix>(p.Br);
            Bi = std::make_unique<fem::HypreParMatrix>(p.Bi);
        };
    }
    /// ‖(A − λB)x‖ / (‖A x‖ + |λ|‖B x‖).
    double residual(PortEigenmode const& pair) const {
        int const n = pair.eigenvector.Size();
        fem::Vector xr(n), xi(n), t(n);
        for (int i = 0; i < n; ++i) {
            xr(i) = pair.eigenvector[i].real();
            xi(i) = pair.eigenvector[i].imag();
        }
        auto apply = [&](fem::HypreParMatrix const& re, fem::HypreParMatrix const& im) {
            std::vector<cplx> y(static_cast<std::size_t>(n), 0.0);
            re.Mult(xr, t);
            for (int i = 0; i < n; ++i)
                y[i] += t(i);
            im.Mult(xi, t);
            for (int i = 0; i < n; ++i)
                y[i] -= t(i);
            re.Mult(xi, t);
            for (int i = 0; i < n; ++i)
                y[i] += cplx(0.0, t(i));
            im.Mult(xr, t);
            for (int i = 0; i < n; ++i)
                y[i] += cplx(0.0, t(i));
            return y;
        };
        auto const ax = apply(*Ar, *Ai), bx = apply(*Br, *Bi);
        double r = 0.0, a = 0.0, b = 0.0;
        for (int i = 0; i < n; ++i) {
            r += std::norm(ax[i] - pair.eigenvalue * bx[i]);
            a += std::norm(ax[i]);
            b += std::norm(bx[i]);
        }
        return std::sqrt(r) / (std::sqrt(a) + std::abs(pair.eigenvalue) * std::sqrt(b));
    }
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

// Unevenly spaced port nodes (x = 0, 3, 8, 15, 22.86 mm) break every symmetry of the cross-section; the
// modes must still come back in the order of β (TE10, then the evanescent TE20), each an eigenpair of the
// port pencil to round-off, with TE10's β within the discretisation error of its closed form.
TEST(WaveguidePort, UnevenCrossSectionsKeepTheFundamentalFirst) {
    double const f = 10e9, beta0 = std::sqrt(k0(f) * k0(f) - std::pow(M_PI / a90, 2));
    double const alpha20 = std::sqrt(std::pow(2.0 * M_PI / a90, 2) - k0(f) * k0(f));
    VertexMap const uneven = [](double* p) {
        double const nodes[5] = {0.0, 3e-3, 8e-3, 15e-3, a90};
        double const t = p[0] / a90 * 4.0;
        int const i = std::min(3, static_cast<int>(std::floor(t + 1e-12)));
        p[0] = nodes[i] + (t - i) * (nodes[i + 1] - nodes[i]);
    };
    struct Case {
        int order;
        double te10, te20; // bounds of |β/β0 − 1| for TE10 and of |α/α20 − 1| for TE20
    };
    for (Case const c : {Case{1, 0.08, 0.4}, Case{2, 4e-3, 0.03}, Case{3, 2e-4, 2e-3}}) {
        Guide guide(a90, b90, 4, 2, c.order, uneven);
        KeptPencil pencil;
        auto port = guide.port(2, f, nullptr, pencil.observer());
        cplx const te10 = port->getMode(0)->getPropagationConstant();
        cplx const te20 = port->getMode(1)->getPropagationConstant();
        EXPECT_LT(std::abs(te10.real() / beta0 - 1.0), c.te10) << "order " << c.order << ": " << te10;
        EXPECT_NEAR(te10.imag(), 0.0, 1e-9 * beta0);
        EXPECT_LT(std::abs(-te20.imag() / alpha20 - 1.0), c.te20) << "order " << c.order << ": " << te20;
        EXPECT_TRUE(port->getMode(1)->isEvanescent());
        for (PortEigenmode const& pair : port->getEigenpairs())
            EXPECT_LT(pencil.residual(pair), 1e-10) << "order " << c.order << ", lambda " << pair.eigenvalue;
    }
}

// A guide filled with a diagonal anisotropic medium, along each axis: TE10 (E along the narrow side) has
// β² = μ_x(ε_y k0² − (π/a)²/μ_z) in the guide's own frame (x across the broad side, z along the axis), so
// the tensors must enter the port problem turned into the port's frame.
TEST(WaveguidePort, AnisotropicFillingsEnterInThePortFrame) {
    double const f = 10e9;
    struct Case {
        double mu[3], eps[3]; // in the guide's frame
    };
    for (Case const& c : {Case{{2, 1, 1}, {1, 1, 1}}, Case{{1, 2, 1}, {1, 1, 1}}, Case{{1, 1, 2}, {1, 1, 1}},
                          Case{{1.5, 3, 0.7}, {1.2, 1.6, 1.1}}})
        for (char const axis : {'z', 'x', 'y'}) {
            // Guide frame (x', y', z') to global: z keeps it, x takes (x', y', z') to (y, z, x), y to (z, x,
            // y).
            auto global = [axis](double const* local) {
                if (axis == 'x') return std::array<double, 3>{local[2], local[0], local[1]};
                if (axis == 'y') return std::array<double, 3>{local[1], local[2], local[0]};
                return std::array<double, 3>{local[0], local[1], local[2]};
            };
            double inverse[3] = {1.0 / c.mu[0], 1.0 / c.mu[1], 1.0 / c.mu[2]};
            auto const nu = global(inverse);
            auto const eps = global(c.eps);
            Guide guide(a90, b90, 6, 3, 3, turned(axis));
            guide.nu = diagonal3(nu[0] / mu0, nu[1] / mu0, nu[2] / mu0);
            guide.epsilon = diagonal3(eps[0] * eps0, eps[1] * eps0, eps[2] * eps0);
            double const exact =
                std::sqrt(c.mu[0] * (c.eps[1] * k0(f) * k0(f) - std::pow(M_PI / a90, 2) / c.mu[2]));
            auto port = guide.port(1, f);
            cplx const beta = port->getMode(0)->getPropagationConstant();
            EXPECT_NEAR(beta.real(), exact, 2e-6 * exact)
                << "axis " << axis << ", mu " << c.mu[0] << " " << c.mu[1] << " " << c.mu[2];
            EXPECT_NEAR(beta.imag(), 0.0, 1e-9 * exact);
        }
}

/// A symmetric 3 × 3 tensor scale·(I + t (e_i e_jᵀ + e_j e_iᵀ)), or its inverse.
std::shared_ptr<fem::MatrixCoefficient> tiltedTensor(double scale, int i, int j, double t, bool inverse) {
    fem::DenseMatrix m(3);
    m = 0.0;
    for (int k = 0; k < 3; ++k)
        m(k, k) = 1.0;
    m(i, j) = m(j, i) = t;
    if (inverse) { // the block [[1, t], [t, 1]] inverted
        m(i, i) = m(j, j) = 1.0 / (1.0 - t * t);
        m(i, j) = m(j, i) = -t / (1.0 - t * t);
    }
    m *= inverse ? 1.0 / scale : scale;
    return std::make_shared<fem::MatrixConstantCoefficient>(m);
}

// A tensor tilted in the plane of the port normal z and one transverse axis makes the cross-section problem
// quadratic in β. A permeability tilted in x-z (μ_xz = t μ0, μ_xx = μ_zz = μ0) between conducting walls
// keeps the mode E_y(x) e^{−jβz}: with E_y ∝ e^{jkx} the medium gives ν_xx β² + 2ν_xz β k + ν_zz k² = ω²ε̃
// (ν = μ⁻¹ in the x-z plane), whose two roots must differ by 2π/a for E_y to vanish on both walls, so
// β² = μ_xx ω² ε̃ − (μ_xx² / (μ_xx μ_zz − μ_xz²)) (π/a)², for a lossy fill (ε̃ = ε − jσ/ω) too, with Im β < 0.
// Its dual, a permittivity tilted in y-z between magnetic walls (a port with no walls), keeps H_x(y) with
// ε for μ: the same β with a the guide's extent along y. Two meshes: the error falls with the order.
TEST(WaveguidePort, TiltedTensorsGiveTheBetaOfTheTransverseResonance) {
    double const f = 10e9, omega = 2.0 * M_PI * f;
    struct Case {
        char const* what;
        double tilt, lossTangent;
    };
    for (Case const& c : {Case{"permeability", 0.5, 0.0}, Case{"permeability", -0.5, 0.0},
                          Case{"permeability", 0.5, 0.05}, Case{"permittivity", 0.5, 0.0}}) {
        bool const magnetic = std::string(c.what) == "permeability";
        double const k = k0(f);
        cplx const fill(1.0, -c.lossTangent);
        cplx const exact2 = fill * k * k - std::pow(M_PI / a90, 2) / (1.0 - c.tilt * c.tilt);
        cplx exact = std::sqrt(exact2);
        if (exact.imag() > 0.0) exact = -exact;
        double errors[2] = {0.0, 0.0};
        for (int level = 0; level < 2; ++level) {
            int const nx = 6 << level, ny = 3 << level;
            // The permittivity case: the broad side along y, no walls (magnetic ones).
            Guide guide = magnetic ? Guide(a90, b90, nx, ny, 2) : Guide(b90, a90, ny, nx, 2);
            if (magnetic) {
                guide.nu = tiltedTensor(mu0, 0, 2, c.tilt, true);
            } else {
                guide.epsilon = tiltedTensor(eps0, 1, 2, c.tilt, false);
                guide.walls = fem::Array<int>();
            }
            guide.sigma = diagonal(c.lossTangent * omega * eps0);
            auto port = guide.port(1, f);
            EXPECT_EQ(port->getTiltedMaterial().property, c.what);
            EXPECT_NEAR(port->getTiltedMaterial().measure, std::fabs(c.tilt), 1e-9);
            cplx const beta = port->getMode(0)->getPropagationConstant();
            errors[level] = std::abs(beta - exact) / std::abs(exact);
            EXPECT_LT(errors[level], level == 0 ? 1e-3 : 5e-5)
                << c.what << " " << c.tilt << " " << c.lossTangent << " level " << level << ": beta " << beta
                << ", exact " << exact;
            EXPECT_FALSE(port->getMode(0)->isEvanescent());
            // Unit power: the mode as normalised carries 1 W (with the surface-curl term of the tilt).
            auto const& mode = *port->getMode(0);
            cplx const power = port_complex_power(mode.getTransverseField(), mode.getLongitudinalGradient(),
                                                  beta, omega, *guide.nu);
            EXPECT_NEAR(std::abs(power), 1.0, 1e-9);
            // The next mode is evanescent and decays along the normal.
            ASSERT_GE(port->getEigenpairs().size(), 2u);
            cplx const next = port->getEigenpairs()[1].propagationConstant.value_or(0.0);
            EXPECT_LT(next.imag(), 0.0) << next;
        }
        EXPECT_LT(errors[1], errors[0] / 8.0) << c.what << " " << c.tilt << " " << c.lossTangent;
    }
}

// Phase and sign follow from the mode: a pair whose eigenvector is scaled by any complex factor gives the
// same mode, on ports normal to an axis and on ports oblique to two axes, whose bounding boxes leave no
// quadrant of the old rule.
TEST(WaveguidePort, ModesFollowFromTheirFieldInEveryFrame) {
    double const f = 12e9, omega = 2.0 * M_PI * f;
    for (auto const& [axis, degrees] :
         std::vector<std::pair<char, double>>{{'z', 0.0}, {'x', 0.0}, {'o', 30.0}, {'o', 45.0}}) {
        Guide guide(a90, b90, 4, 2, 2, turned(axis, degrees));
        auto port = guide.port(2, f);
        for (int k = 0; k < 2; ++k) {
            PortEigenmode pair = port->getEigenpairs()[static_cast<std::size_t>(k)];
            pair.eigenvector *= cplx(-2.5 * std::cos(1.3), -2.5 * std::sin(1.3));
            HybridPortMode const again(pair, false, omega, guide.nu);
            fem::ComplexGridFunction const& a = port->getMode(k)->getTransverseField();
            fem::ComplexGridFunction const& b = again.getTransverseField();
            double largest = 0.0, difference = 0.0;
            for (int i = 0; i < a.real().Size(); ++i) {
                largest = std::max({largest, std::abs(a.real()(i)), std::abs(a.imag()(i))});
                difference = std::max(
                    {difference, std::abs(a.real()(i) - b.real()(i)), std::abs(a.imag()(i) - b.imag()(i))});
            }
            EXPECT_LT(difference, 1e-9 * largest) << "axis " << axis << " " << degrees << ", mode " << k;
            EXPECT_GT(std::abs(port_sign_functional(a.real())), 1e-6 * largest) << axis << " " << degrees;
            EXPECT_GT(port_sign_functional(a.real()), 0.0);
        }
    }
}

// A port whose pencil equals one solved before takes its pairs: one eigen solve per cross-section,
// frequency and material state.
TEST(WaveguidePort, ACrossSectionIsSolvedOncePerState) {
    Guide guide(a90, b90, 4, 2, 2);
    std::size_t const before = WaveguidePort::eigenSolveCount();
    auto first = guide.port(1, 9.5e9);
    EXPECT_EQ(WaveguidePort::eigenSolveCount(), before + 1);
    auto second = guide.port(1, 9.5e9);
    EXPECT_EQ(WaveguidePort::eigenSolveCount(), before + 1);
    EXPECT_EQ(first->getMode(0)->getPropagationConstant(), second->getMode(0)->getPropagationConstant());
    auto other = guide.port(1, 9.6e9);
    EXPECT_EQ(WaveguidePort::eigenSolveCount(), before + 2);
    guide.epsilon = diagonal(1.5 * eps0);
    auto filled = guide.port(1, 9.5e9);
    EXPECT_EQ(WaveguidePort::eigenSolveCount(), before + 3);
    EXPECT_GT(filled->getMode(0)->getPropagationConstant().real(),
              first->getMode(0)->getPropagationConstant().real());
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

// β² = −λ on the branch Im β ≤ 0 (time factor e^{jωt}: a lossy medium gives Im λ > 0 and a decaying
// wave); an imaginary part of λ within round-off of the pencil's scale does not choose the branch, so a
// propagating mode next to its cut-off keeps Re β > 0 and an evanescent one decays, whatever the sign
// of the round-off.
TEST(WaveguidePort, ThePropagationConstantsBranchNextToTheCutOff) {
    double const scale = 1e4, noise = 1e-12 * scale;
    enum Kind { Propagating, Evanescent };
    struct Case {
        cplx lambda;
        double scale;
        Kind kind;
    };
    for (Case const& c : {
             Case{cplx(-4.0, 0.0), scale, Propagating},
             Case{cplx(-1e-4, noise), scale, Propagating},
             Case{cplx(-1e-4, -noise), scale, Propagating},
             Case{cplx(1e-4, noise), scale, Evanescent},
             Case{cplx(1e-4, -noise), scale, Evanescent},
             Case{cplx(-4.0, 0.4), scale, Propagating}, // loss: Re β > 0, Im β < 0
             Case{cplx(-1e-4, noise), 0.0, Propagating},
         }) {
        cplx const beta = port_propagation_constant(c.lambda, c.scale);
        EXPECT_LE(std::abs(beta * beta + c.lambda), 1e-12 * std::abs(c.lambda)) << c.lambda;
        EXPECT_LE(beta.imag(), std::abs(c.lambda.imag()) / std::abs(beta)) << c.lambda << " " << beta;
        if (c.kind == Evanescent)
            EXPECT_GT(-beta.imag(), 1e3 * std::abs(beta.real())) << c.lambda << " " << beta;
        else
            EXPECT_EQ(beta.real() > 0.0, c.kind == Propagating) << c.lambda << " " << beta;
    }
}

} // namespace

} // namespace waveguide_port_test
