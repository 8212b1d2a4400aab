// Perfectly matched layers on curved walls: a spherical shell is one conformal direction, recognised as
// such, whose normal and tangential damping follow σ̄/σ = (r − a)/(3a), warned about only when the layer
// is thicker than three radii of its inner wall; a capped cylinder is one curved and two planar directions, a
// mixture that is warned about.
#include "Models/Electromagnetics/TimeDomainMaxwell/tests/MaxwellTestSupport.hpp"

#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/geom.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/pml/PmlStretchProfile.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/pml/TimeDomainMaxwellPmlMaterial.hpp"

#include <cmath>
#include <functional>

namespace {

using namespace maxwelltest;

/// The cube [−1, 1]³ of n³ hexahedra with each vertex moved radially from its cube shell max|x_i| onto the
/// sphere of that radius (round in the axes listed, so {0, 1} gives a cylinder along z); attribute 2 for
/// the elements whose centre `layer` accepts, 1 for the others.
fem::Mesh roundedBox(int n, std::vector<int> const& round,
                     std::function<bool(fem::Vector const&)> const& layer) {
    fem::Mesh m = meshtest::box(n, n, n, false, 2.0, 2.0, 2.0);
    for (int v = 0; v < m.GetNV(); ++v) {
        double* x = m.GetVertex(v);
        for (int k = 0; k < 3; ++k)
            x[k] -= 1.0;
        double cube = 0.0, sphere = 0.0;
        for (int k : round) {
            cube = std::max(cube, std::abs(x[k]));
            sphere += x[k] * x[k];
        }
        if (sphere > 0.0)
            for (int k : round)
                x[k] *= cube / std::sqrt(sphere);
    }
    for (int e = 0; e < m.GetNE(); ++e) {
        fem::Vector centre(3);
        m.GetElementTransformation(e)->Transform(fem::Geometries.GetCenter(fem::Geometry::CUBE), centre);
        m.SetAttribute(e, layer(centre) ? 2 : 1);
    }
    m.SetAttributes();
    return m;
}

double radius(fem::Vector const& x) {
    return std::sqrt(x(0) * x(0) + x(1) * x(1) + x(2) * x(2));
}

/// The stretch profile of the layer (attribute 2) of a mesh, built as a model's layer material builds it
/// (rules of order 3), with what it logged.
struct Profile : MeshCase {
    explicit Profile(fem::Mesh const& m) : MeshCase(m, 1), mesh(*simulation->getMesh()->getParMesh()) {
        testing::internal::CaptureStdout();
        try {
            profile = std::make_unique<PmlStretchProfile>("pml", Marker(Where::Volume, {2}), mesh, 3);
        } catch (...) {
            log = testing::internal::GetCapturedStdout();
            throw;
        }
        log = testing::internal::GetCapturedStdout();
    }
    fem::Mesh& mesh;
    std::unique_ptr<PmlStretchProfile> profile;
    std::string log;
};

std::size_t occurrences(std::string const& text, std::string const& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

/// Over the layer elements of a spherical shell of inner radius a whose centre lies below `below`: the
/// radial direction must be an eigenvector of the damping tensor, and its normal over tangential rate
/// must be (r − a)/(3a) within 0.03 (a tenth of its largest value for t = a).
void expectCurvatureRatio(Profile const& c, double a, double below) {
    std::shared_ptr<fem::Coefficient> D[3][3];
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k)
            D[r][k] = c.profile->getConformalMetricDamping(0, r, k, 1.0);
    int checked = 0;
    for (int e = 0; e < c.mesh.GetNE(); ++e) {
        if (c.mesh.GetAttribute(e) != 2) continue;
        fem::ElementTransformation& T = *c.mesh.GetElementTransformation(e);
        fem::IntegrationPoint const& centre = fem::Geometries.GetCenter(fem::Geometry::CUBE);
        T.SetIntPoint(&centre);
        fem::Vector x(3);
        T.Transform(centre, x);
        double const r = radius(x);
        if (r >= below) continue;
        double n[3], Dn[3] = {0, 0, 0}, trace = 0.0, normal = 0.0;
        for (int k = 0; k < 3; ++k)
            n[k] = x(k) / r;
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 3; ++k) {
                T.SetIntPoint(&centre);
                double const value = D[i][k]->Eval(T, centre);
                Dn[i] += value * n[k];
                if (i == k) trace += value;
            }
        for (int k = 0; k < 3; ++k)
            normal += n[k] * Dn[k];
        double off = 0.0;
        for (int k = 0; k < 3; ++k)
            off += (Dn[k] - normal * n[k]) * (Dn[k] - normal * n[k]);
        EXPECT_LT(std::sqrt(off), 0.05 * trace) << r;
        double const tangential = 0.5 * (trace - normal);
        EXPECT_NEAR(normal / tangential, (r - a) / (3.0 * a), 0.03) << r;
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

// A shell of inner radius a = 0.5 and thickness 0.5 is one curved direction.
TEST(TimeDomainMaxwellCurvedPml, ASphericalShellDampsItsNormalAtTheCurvatureRatio) {
    double const a = 0.5;
    Profile c(roundedBox(8, {0, 1, 2}, [&](fem::Vector const& x) { return radius(x) > a; }));
    PmlStretchProfile const& p = *c.profile;
    ASSERT_EQ(p.getNumberDirections(), 1u);
    EXPECT_TRUE(p.isCurved(0));
    EXPECT_EQ(p.getNumberStretchedAxes(), 0);
    EXPECT_EQ(c.log.find("combines"), std::string::npos);
    auto const sphere = p.getSphere(0);
    ASSERT_TRUE(sphere.has_value());
    EXPECT_NEAR(sphere->inner, a, 1e-12);
    EXPECT_NEAR(sphere->outer, 1.0, 1e-12);
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(sphere->centre(k), 0.0, 1e-12);
    expectCurvatureRatio(c, a, 0.75); // the inner ring of layer elements
}

// The elements on the edges (centres at r ≈ 0.93) and corners (r ≈ 0.96) of the rounded cube have two or
// three faces on the raised boundary, so the gradient of the potential vanishes along the line where those
// faces meet. Their shape operator stays finite and of the right sign, with the normal over tangential
// rate within 0.4 of (r − a)/(3a) (it was ~1e6, with negative traces of ~1e21, which made the
// stable-step estimate of a model holding such a layer collapse to ~1e-24 s).
TEST(TimeDomainMaxwellCurvedPml, TheOuterRingOfASphericalShellHasABoundedCurvatureRatio) {
    double const a = 0.5;
    Profile c(roundedBox(8, {0, 1, 2}, [&](fem::Vector const& x) { return radius(x) > a; }));
    std::shared_ptr<fem::Coefficient> D[3][3];
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k)
            D[r][k] = c.profile->getConformalMetricDamping(0, r, k, 1.0);
    int checked = 0;
    for (int e = 0; e < c.mesh.GetNE(); ++e) {
        if (c.mesh.GetAttribute(e) != 2) continue;
        fem::ElementTransformation& T = *c.mesh.GetElementTransformation(e);
        fem::IntegrationPoint const& centre = fem::Geometries.GetCenter(fem::Geometry::CUBE);
        T.SetIntPoint(&centre);
        fem::Vector x(3);
        T.Transform(centre, x);
        double const r = radius(x);
        if (r < 0.9) continue;
        double trace = 0.0, normal = 0.0;
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 3; ++k) {
                T.SetIntPoint(&centre);
                double const value = D[i][k]->Eval(T, centre);
                ASSERT_TRUE(std::isfinite(value)) << r;
                normal += x(i) * value * x(k) / (r * r);
                if (i == k) trace += value;
            }
        double const tangential = 0.5 * (trace - normal);
        EXPECT_GT(tangential, 0.0) << r;
        EXPECT_GT(normal, 0.0) << r;
        EXPECT_NEAR(normal / tangential, (r - a) / (3.0 * a), 0.4) << r;
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

// The wall and the inner face of the shell lie on concentric spheres, so the direction takes the exact
// potential of the spherical shell: in the edge and corner elements too, where the discrete potential's
// recovered gradient gave 0.41 to 0.67 against (r − a)/(3a) ≈ 0.29 to 0.31, the ratio holds to 0.03.
TEST(TimeDomainMaxwellCurvedPml, TheOuterRingOfASphericalShellKeepsTheCurvatureRatio) {
    double const a = 0.5;
    Profile c(roundedBox(8, {0, 1, 2}, [&](fem::Vector const& x) { return radius(x) > a; }));
    expectCurvatureRatio(c, a, 2.0);
}

// Thickness t against the inner radius a: no warning up to t = 3a, one warning beyond.
TEST(TimeDomainMaxwellCurvedPml, TheCurvatureWarningComesOnceBeyondThreeRadii) {
    for (auto [n, a, warnings] : {std::tuple{8, 0.25, 0u}, std::tuple{10, 0.2, 1u}}) {
        SCOPED_TRACE(a);
        Profile c(roundedBox(n, {0, 1, 2}, [a = a](fem::Vector const& x) { return radius(x) > a + 1e-9; }));
        EXPECT_EQ(c.profile->getNumberDirections(), 1u);
        EXPECT_EQ(occurrences(c.log, "thickness exceeds three local radii of curvature"), warnings) << c.log;
    }
}

TEST(TimeDomainMaxwellCurvedPml, ACappedCylinderIsOneCurvedAndTwoPlanarDirections) {
    Profile c(roundedBox(8, {0, 1}, [](fem::Vector const& x) {
        return std::hypot(x(0), x(1)) > 0.5 || std::abs(x(2)) > 0.5;
    }));
    PmlStretchProfile const& p = *c.profile;
    ASSERT_EQ(p.getNumberDirections(), 3u);
    int curved = 0;
    for (int d = 0; d < 3; ++d) {
        if (p.isCurved(d)) {
            ++curved;
            EXPECT_FALSE(p.getSphere(d).has_value()); // a cylinder, and its caps are not radial
            continue;
        }
        EXPECT_NEAR(std::abs(p.getAxis(d)(2)), 1.0, 1e-12);
        EXPECT_NEAR(p.getThickness(d), 0.5, 1e-12);
    }
    EXPECT_EQ(curved, 1);
    EXPECT_EQ(p.getNumberStretchedAxes(), 1);
    EXPECT_EQ(occurrences(c.log, "PML 'pml' combines 1 curved and 2 planar stretch direction(s). Only two "
                                 "configurations are supported"),
              1u)
        << c.log;
}

} // namespace
