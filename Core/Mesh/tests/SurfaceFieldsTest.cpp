#include "Core/Common/ApplicationException.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/ShapeOperatorField.hpp"
#include "Core/Mesh/SmoothHatFunction.hpp"
#include "Core/Weakforms/tests/WeakFormsTestSupport.hpp"

#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/fem/gridfunc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace {

using ostrel::PrincipalFrame;

/// The reference vertices of element e and their physical positions, one call per vertex.
void forEachVertex(fem::Mesh& mesh, int e,
                   const std::function<void(fem::ElementTransformation&, const fem::IntegrationPoint&,
                                            const fem::Vector&)>& visit) {
    const fem::IntegrationRule& vertices = *fem::Geometries.GetVertices(mesh.GetElementGeometry(e));
    fem::ElementTransformation& T = *mesh.GetElementTransformation(e);
    fem::Vector x;
    for (int i = 0; i < vertices.GetNPoints(); ++i) {
        const fem::IntegrationPoint& ip = vertices.IntPoint(i);
        T.SetIntPoint(&ip);
        T.Transform(ip, x);
        visit(T, ip, x);
    }
}

fem::DenseMatrix tensorOf(const fem::Vector& v) {
    fem::DenseMatrix S(3);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            S(i, j) = v(3 * i + j);
    return S;
}

/// (I − n nᵀ) / R for the point x at distance R.
fem::DenseMatrix sphereOperator(const fem::Vector& x) {
    const double R = x.Norml2();
    fem::DenseMatrix S(3);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            S(i, j) = ((i == j ? 1.0 : 0.0) - x(i) * x(j) / (R * R)) / R;
    return S;
}

// The field v = x has the spheres around the origin as level sets: the shape operator is P/R, which
// the order-1 projection holds exactly at the vertices, and the decomposition gives κ1 = κ2 = 1/R.
TEST(ShapeOperatorField, SpheresAroundTheOriginHaveCurvatureOneOverR) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(2, 2, 2, fem::Element::TETRAHEDRON, 1.0, 1.5, 2.0);
    mesh.Transform([](const fem::Vector& x, fem::Vector& y) {
        y = x;
        y(0) += 0.7;
        y(1) -= 0.4;
        y(2) += 0.3;
    });
    fem::H1_FECollection fec(1, 3);
    fem::FiniteElementSpace fes(&mesh, &fec, 3);
    fem::GridFunction v(&fes);
    fem::VectorFunctionCoefficient position(3, [](const fem::Vector& x, fem::Vector& y) { y = x; });
    v.ProjectCoefficient(position);
    const ostrel::ShapeOperatorField field(v);
    const auto S = field.getCoefficient();
    ASSERT_EQ(S->GetVDim(), 9);
    fem::Vector value;
    for (int e = 0; e < mesh.GetNE(); e += 5) {
        forEachVertex(
            mesh, e,
            [&](fem::ElementTransformation& T, const fem::IntegrationPoint& ip, const fem::Vector& x) {
                S->Eval(value, T, ip);
                const fem::DenseMatrix expected = sphereOperator(x);
                fem::DenseMatrix got = tensorOf(value);
                got -= expected;
                EXPECT_LT(got.MaxMaxNorm(), 1e-13 * expected.MaxMaxNorm()) << "element " << e;
                const double R = x.Norml2();
                FixedVector n(x(0) / R, x(1) / R, x(2) / R);
                PrincipalFrame frame;
                ostrel::decompose_shape_operator(n, tensorOf(value), frame);
                EXPECT_NEAR(frame.kappa1, 1.0 / R, 1e-13);
                EXPECT_NEAR(frame.kappa2, 1.0 / R, 1e-13);
                EXPECT_NEAR(frame.direction1 * n, 0.0, 1e-13);
                EXPECT_NEAR(frame.direction2 * n, 0.0, 1e-13);
                EXPECT_NEAR(frame.direction1 * frame.direction2, 0.0, 1e-13);
            });
    }
}

// The unit normal x/|x| itself (not polynomial): the order-2 field approaches P/R at the vertices,
// with an error that falls as the mesh is refined; a constant source has flat level sets (S = 0).
TEST(ShapeOperatorField, ConvergesForTheUnitNormalAndVanishesForAConstantField) {
    fem::VectorFunctionCoefficient unit(3, [](const fem::Vector& x, fem::Vector& y) {
        y = x;
        y /= x.Norml2();
    });
    double errors[2];
    for (int level = 0; level < 2; ++level) {
        const int n = 2 << level;
        fem::Mesh mesh = fem::Mesh::MakeCartesian3D(n, n, n, fem::Element::HEXAHEDRON);
        mesh.Transform([](const fem::Vector& x, fem::Vector& y) {
            y = x;
            y += 1.0; // [1, 2]^3, away from the origin
        });
        fem::H1_FECollection fec(2, 3);
        fem::FiniteElementSpace fes(&mesh, &fec, 3);
        fem::GridFunction v(&fes);
        v.ProjectCoefficient(unit);
        const ostrel::ShapeOperatorField field(v);
        const auto S = field.getCoefficient();
        fem::Vector value;
        double worst = 0.0;
        for (int e = 0; e < mesh.GetNE(); ++e)
            forEachVertex(
                mesh, e,
                [&](fem::ElementTransformation& T, const fem::IntegrationPoint& ip, const fem::Vector& x) {
                    S->Eval(value, T, ip);
                    fem::DenseMatrix d = tensorOf(value);
                    d -= sphereOperator(x);
                    worst = std::max(worst, d.MaxMaxNorm());
                });
        errors[level] = worst;
    }
    EXPECT_LT(errors[0], 0.02);
    EXPECT_GT(errors[0] / errors[1], 3.0) << errors[0] << " " << errors[1];

    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(2, 2, 2, fem::Element::HEXAHEDRON);
    fem::H1_FECollection fec(2, 3);
    fem::FiniteElementSpace fes(&mesh, &fec, 3);
    fem::GridFunction v(&fes);
    fem::Vector c(3);
    c(0) = 0.3;
    c(1) = -1.2;
    c(2) = 2.0;
    fem::VectorConstantCoefficient constant(c);
    v.ProjectCoefficient(constant);
    const ostrel::ShapeOperatorField flat(v);
    EXPECT_EQ(flat.getField().Normlinf(), 0.0);
    // A vanishing source gives zero, never NaN.
    v = 0.0;
    const ostrel::ShapeOperatorField none(v);
    EXPECT_EQ(none.getField().Normlinf(), 0.0);
}

TEST(ShapeOperatorField, DecompositionCases) {
    struct Case {
        const char* what;
        FixedVector n;
        double S[3][3];
        double kappa1, kappa2;
        FixedVector d1, d2;
    };
    const double r = 0.5;
    const Case cases[] = {
        // n = z: the frame starts at x (smallest component, lowest index), t2 = n × t1 = y.
        {"sphere",
         FixedVector(0, 0, 1),
         {{r, 0, 0}, {0, r, 0}, {0, 0, 0}},
         r,
         r,
         FixedVector(1, 0, 0),
         FixedVector(0, 1, 0)},
        {"zero",
         FixedVector(0, 0, 1),
         {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
         0,
         0,
         FixedVector(1, 0, 0),
         FixedVector(0, 1, 0)},
        // a12 = +0 and a11 < a22: the larger curvature goes to t2, θ = 90°.
        {"larger on t2",
         FixedVector(0, 0, 1),
         {{1, 0, 0}, {0, 3, 0}, {0, 0, 0}},
         3,
         1,
         FixedVector(0, 1, 0),
         FixedVector(-1, 0, 0)},
        // n = x: the frame starts at y, t2 = x × y = z; a cylinder around z curves along y only.
        {"cylinder",
         FixedVector(1, 0, 0),
         {{0, 0, 0}, {0, 2, 0}, {0, 0, 0}},
         2,
         0,
         FixedVector(0, 1, 0),
         FixedVector(0, 0, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fem::DenseMatrix S(3);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                S(i, j) = c.S[i][j];
        PrincipalFrame frame;
        frame.kappa1 = 99.0;
        ostrel::decompose_shape_operator(c.n, S, frame);
        EXPECT_EQ(frame.normal(0), c.n(0));
        EXPECT_EQ(frame.normal(2), c.n(2));
        EXPECT_NEAR(frame.kappa1, c.kappa1, 1e-15);
        EXPECT_NEAR(frame.kappa2, c.kappa2, 1e-15);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(frame.direction1(i), c.d1(i), 1e-15) << i;
            EXPECT_NEAR(frame.direction2(i), c.d2(i), 1e-15) << i;
        }
    }
}

struct HatSetup {
    HatSetup() : setup(4, false, 1) {}
    fem::Mesh& mesh() { return setup.mesh(); }
    /// The boundary elements on x = 1 (attribute 3).
    std::vector<int> rightFace() {
        std::vector<int> out;
        for (int b = 0; b < mesh().GetNBE(); ++b)
            if (mesh().GetBdrAttribute(b) == 3) out.push_back(b);
        return out;
    }
    weakformtest::H1Setup setup;
};

// On the box with x < 1/2 the zero volume and x = 1 held at 1, the potential over the region x > 1/2
// (or over the whole box) is 2x − 1 there and 0 elsewhere: it lies in [0, 1], its gradient is
// (2, 0, 0) and its normal (1, 0, 0) away from the zero volume.
TEST(SmoothHatFunction, RisesLinearlyAcrossASlab) {
    HatSetup s;
    const Marker zero(Where::Volume, {1});
    for (const Marker& region : {Marker(Where::Volume, {2}), Marker(Where::Volume, true)}) {
        const ostrel::SmoothHatFunction hat(s.mesh(), region, zero, s.rightFace(), "slab", 2);
        const fem::GridFunction& u = hat.getPotential();
        EXPECT_GE(u.Min(), -1e-9);
        EXPECT_LE(u.Max(), 1.0 + 1e-9);
        const auto potential = hat.getPotentialCoefficient();
        const auto normal = hat.getNormalCoefficient();
        fem::Vector x, g, nrm;
        for (int e = 0; e < s.mesh().GetNE(); ++e) {
            fem::ElementTransformation& T = *s.mesh().GetElementTransformation(e);
            const fem::IntegrationPoint& center = fem::Geometries.GetCenter(s.mesh().GetElementGeometry(e));
            T.SetIntPoint(&center);
            T.Transform(center, x);
            EXPECT_NEAR(potential->Eval(T, center), std::max(0.0, 2.0 * x(0) - 1.0), 1e-8) << "element " << e;
            if (x(0) < 0.7) continue;
            hat.getGradient().GetVectorValue(T, center, g);
            EXPECT_NEAR(g(0), 2.0, 1e-7);
            EXPECT_NEAR(std::abs(g(1)) + std::abs(g(2)), 0.0, 1e-7);
            normal->Eval(nrm, T, center);
            EXPECT_NEAR(nrm(0), 1.0, 1e-9);
        }
    }
}

// Without faces held at 1 the potential, its gradient and its normal are zero (never NaN).
TEST(SmoothHatFunction, WithoutRaisedFacesEverythingIsZero) {
    HatSetup s;
    const ostrel::SmoothHatFunction hat(s.mesh(), Marker(Where::Volume, {2}), Marker(Where::Volume, {1}), {},
                                        "flat", 1);
    EXPECT_EQ(hat.getPotential().Normlinf(), 0.0);
    EXPECT_EQ(hat.getGradient().Normlinf(), 0.0);
    fem::ElementTransformation& T = *s.mesh().GetElementTransformation(0);
    const fem::IntegrationPoint& center = fem::Geometries.GetCenter(s.mesh().GetElementGeometry(0));
    T.SetIntPoint(&center);
    fem::Vector n;
    hat.getNormalCoefficient()->Eval(n, T, center);
    ASSERT_EQ(n.Size(), 3);
    EXPECT_EQ(n.Normlinf(), 0.0);
}

TEST(SmoothHatFunction, RangeCheckAndBadInput) {
    const std::string name = "PML 'a' conformal potential";
    EXPECT_NO_THROW(ostrel::SmoothHatFunction::checkPotentialRange(name, -5e-7, 1.0000005));
    try {
        ostrel::SmoothHatFunction::checkPotentialRange(name, -2e-6, 1.0);
        ADD_FAILURE() << "no exception";
    } catch (const ApplicationException& e) {
        EXPECT_STREQ(e.what(),
                     "SmoothHatFunction 'PML 'a' conformal potential': the potential lies in [-2e-06, 1], "
                     "outside [0, 1] - the potential solve failed.");
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(ostrel::SmoothHatFunction::checkPotentialRange(name, nan, nan), ApplicationException);
    EXPECT_THROW(ostrel::SmoothHatFunction::checkPotentialRange(name, 0.0, 1.00001), ApplicationException);

    HatSetup s;
    try {
        const ostrel::SmoothHatFunction hat(s.mesh(), Marker(Where::Volume, {2}), Marker(Where::Volume, {1}),
                                            {0, 100000}, "bad", 1);
        ADD_FAILURE() << "no exception";
    } catch (const ApplicationException& e) {
        EXPECT_NE(std::string(e.what()).find("boundary element 100000 is not one of the mesh's"),
                  std::string::npos)
            << e.what();
    }
}

} // namespace
