// The resistive sheet and the surface sources of the DG Maxwell operator: worked points of the sheet
// matrix and of the injected flux, each side of a material interface with its own impedance, and the
// refusal of resistances and impedances that are not positive and finite.
#include "Core/Weakforms/DGMaxwellResistiveSurfaceIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellSurfaceSourceIntegrator.hpp"
#include "Core/Weakforms/tests/DGMaxwellTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using namespace dgmaxwelltest;
using namespace ostrel::Core::WeakForms;

// The interior face z = 1 of the two stacked cubes (element 0 below: side 0, n = ẑ), positioned at
// the centre of a one-point rule of weight 1 (the face is the unit square).
fem::FaceElementTransformations& middleFace(fem::Mesh& mesh) {
    // Returns the first face that has a second element. Two stacked cubes share exactly one such
    // face, so the search order does not matter here; on a larger mesh this would pick whichever
    // interior face comes first.
    for (int f = 0; f < mesh.GetNumFaces(); f++) {
        fem::FaceElementTransformations& T = *mesh.GetFaceElementTransformations(f);
        if (T.Elem2No >= 0) return T;
    }
    // The tests call this outside errorOf, so the throw ends the running test as a failure.
    throw std::runtime_error("no interior face");
}

std::shared_ptr<fem::VectorCoefficient> constantVector(double x, double y, double z) {
    fem::Vector v(3);
    v(0) = x;
    v(1) = y;
    v(2) = z;
    return std::make_shared<fem::VectorConstantCoefficient>(v);
}

// At order 0, with one point of weight 1 on a unit face, the matrix entries are the coefficients
// of the sheet themselves, so the action on one vector can be written out by hand. Rows and
// columns run E0, H0, E1, H1 with three components each.
TEST(DGMaxwellSurfaces, ResistiveSheetWorkedPoint) {
    auto mesh = twoCubes();
    HexL2Space s(*mesh, 0, 6);
    const fem::IntegrationRule& centre = fem::IntRules.Get(fem::Geometry::SQUARE, 1);
    // σ = 2 (R = ½), Z = c = 1.
    DGMaxwellResistiveSurfaceIntegrator sheet(std::make_shared<fem::ConstantCoefficient>(1.0), 0.5, 1.0);
    sheet.SetIntRule(&centre);
    fem::FaceElementTransformations& T = middleFace(*mesh);
    fem::Vector c0;
    mesh->GetElementCenter(T.Elem1No, c0);
    ASSERT_LT(c0(2), 1.0); // side 0 below: n = ẑ
    fem::DenseMatrix M;
    sheet.AssembleFaceMatrix(*s.fes.GetFE(0), *s.fes.GetFE(1), T, M);
    // Fatal rather than EXPECT, because the product and the loops below index 12 rows.
    ASSERT_EQ(M.Height(), 12);
    const double u[12] = {0.3, -1.1, 0.7, 5.0, 6.0, 7.0, -0.2, 0.5, 2.0, 8.0, 9.0, 10.0};
    // Vector takes a non-const pointer, hence the cast; x is only the input of Mult, so the
    // constant array is not written.
    fem::Vector x(const_cast<double*>(u), 12), y(12);
    M.Mult(x, y);
    const double* E0 = u;
    const double* E1 = u + 6;
    // With σ/2 = 1 and Z = c = 1 the E rows reduce to −E_t and the H rows to n×E, each side using
    // its own outward normal: ẑ×E0 = (−E0y, E0x, 0) and −ẑ×E1 = (E1y, −E1x, 0). Side 0 gives
    // (−0.3, 1.1, 0, 1.1, 0.3, 0). The normal components 0.7 and 2.0 and all H values must drop
    // out.
    const double expect[12] = {-E0[0], -E0[1], 0.0, -E0[1], E0[0],  0.0,
                               -E1[0], -E1[1], 0.0, E1[1],  -E1[0], 0.0};
    for (int i = 0; i < 12; i++)
        EXPECT_NEAR(y(i), expect[i], 1e-15) << i;
    // No coupling across the sheet and no H columns.
    for (int i = 0; i < 12; i++)
        for (int j = 0; j < 12; j++)
            if ((i < 6) != (j < 6) || j % 6 >= 3) {
                // The first condition selects the blocks that join the two sides, the second the H
                // columns of either side. The zeros are exact and checked entry by entry, since a
                // product with a single vector could hide entries that cancel.
                EXPECT_EQ(M(i, j), 0.0) << i << ", " << j;
            }
    // A boundary face: element 1's blocks only; c = 0 leaves the E rows alone.
    DGMaxwellResistiveSurfaceIntegrator bare(std::make_shared<fem::ConstantCoefficient>(1.0), 0.5, 0.0);
    bare.SetIntRule(&centre);
    for (int f = 0; f < mesh->GetNumFaces(); f++) {
        fem::FaceElementTransformations& B = *mesh->GetFaceElementTransformations(f);
        if (B.Elem2No >= 0) continue;
        // A boundary face has no second element, so the finite element of the first one fills both
        // arguments.
        bare.AssembleFaceMatrix(*s.fes.GetFE(B.Elem1No), *s.fes.GetFE(B.Elem1No), B, M);
        ASSERT_EQ(M.Height(), 6);
        for (int i = 3; i < 6; i++)
            for (int j = 0; j < 6; j++)
                EXPECT_EQ(M(i, j), 0.0);
        // The check covers the first boundary face found, not all of them.
        break;
    }
}

TEST(DGMaxwellSurfaces, SurfaceSourceWorkedPoints) {
    // The flux: n = ẑ, J = (0, −1, 0), M = 0, Z = α = 1 → (0, ½, 0, ½, 0, 0); α = 0 → −½(J, M).
    const Vec3 n{0.0, 0.0, 1.0};
    SurfaceCurrents c;
    c.J = {0.0, -1.0, 0.0};
    double out[6];
    // The E rows are −½J = (0, ½, 0). The H rows are ½ n×J, and ẑ×(0, −1, 0) = (1, 0, 0) gives (½,
    // 0, 0). c.M has not been set yet, so the expected values also rely on it starting at zero.
    DGMaxwellSurfaceSourceIntegrator::emitFlux(n, c, 1.0, 1.0, out);
    const double expect[6] = {0.0, 0.5, 0.0, 0.5, 0.0, 0.0};
    for (int i = 0; i < 6; i++)
        EXPECT_DOUBLE_EQ(out[i], expect[i]) << i;
    c.M = {0.3, 0.2, -0.4};
    // The impedance is 3 instead of 1 so that any term still carrying it at α = 0 would change the
    // result.
    DGMaxwellSurfaceSourceIntegrator::emitFlux(n, c, 3.0, 0.0, out);
    for (int k = 0; k < 3; k++) {
        EXPECT_DOUBLE_EQ(out[k], -0.5 * c.J[k]);
        EXPECT_DOUBLE_EQ(out[3 + k], -0.5 * c.M[k]);
    }
    // The models: E = 0, H = x̂ gives J = (0, −1, 0), M = 0; a 2 Ω sheet under E = (1, 2, 3) carries
    // J = (0.5, 1, 0).
    auto mesh = twoCubes();
    fem::FaceElementTransformations& T = middleFace(*mesh);
    const fem::IntegrationRule& centre = fem::IntRules.Get(fem::Geometry::SQUARE, 1);
    // The models are evaluated directly here, with no integrator to position the face, so the test
    // sets the point itself.
    T.SetAllIntPoints(&centre.IntPoint(0));
    // ẑ×x̂ = ŷ, so the expected J = (0, −1, 0) is −n×H; M vanishes with E.
    const SurfaceCurrents p = PrescribedFieldCurrent(constantVector(0, 0, 0), constantVector(1, 0, 0))
                                  .eval(n, T, centre.IntPoint(0));
    EXPECT_EQ(p.J, (Vec3{0.0, -1.0, 0.0}));
    EXPECT_EQ(p.M, (Vec3{0.0, 0.0, 0.0}));
    // The tangential part of E divided by the resistance: (1/2, 2/2, 0). The normal component 3
    // carries no current.
    const SurfaceCurrents r = ResistiveCurrent(constantVector(1, 2, 3), 2.0).eval(n, T, centre.IntPoint(0));
    EXPECT_EQ(r.J, (Vec3{0.5, 1.0, 0.0}));
    EXPECT_EQ(r.M, (Vec3{0.0, 0.0, 0.0}));
}

TEST(DGMaxwellSurfaces, EachSideOfAnInterfaceInjectsWithItsOwnImpedance) {
    // εr = 1 below, εr = 4 above: Z = η₀/√εr.
    auto mesh = twoCubes();
    fem::Vector c;
    for (int e = 0; e < 2; e++) {
        // The material is assigned by the height of the centre, not by element number. Attributes
        // count from 1 and select z(0) and z(1).
        mesh->GetElementCenter(e, c);
        mesh->SetAttribute(e, c(2) < 1.0 ? 1 : 2);
    }
    // Refreshes the mesh's own list of attributes after they were changed element by element.
    mesh->SetAttributes();
    const double eta0 = 376.73031366686166;
    fem::Vector z(2);
    z(0) = eta0;
    z(1) = eta0 / 2.0;
    HexL2Space s(*mesh, 0, 6);
    const fem::IntegrationRule& centre = fem::IntRules.Get(fem::Geometry::SQUARE, 1);
    auto model = std::make_shared<PrescribedFieldCurrent>(constantVector(0.2, -0.4, 0.9),
                                                          constantVector(0.01, 0.03, -0.02));
    DGMaxwellSurfaceSourceIntegrator source(model, std::make_shared<fem::PWConstCoefficient>(z), 1.0);
    source.SetIntRule(&centre);
    fem::FaceElementTransformations& T = middleFace(*mesh);
    fem::Vector v;
    // The vector holds the six components of side 0 followed by the six of side 1.
    source.AssembleRHSElementVect(*s.fes.GetFE(T.Elem1No), *s.fes.GetFE(T.Elem2No), T, v);
    ASSERT_EQ(v.Size(), 12);
    T.SetAllIntPoints(&centre.IntPoint(0));
    const double Z0 = mesh->GetAttribute(T.Elem1No) == 1 ? eta0 : eta0 / 2.0;
    const double Z1 = mesh->GetAttribute(T.Elem2No) == 1 ? eta0 : eta0 / 2.0;
    // With equal impedances a mix-up of the two sides would go unnoticed, so the test stops here
    // if they do not differ.
    ASSERT_NE(Z0, Z1);
    const Vec3 n{0.0, 0.0, 1.0}, m{0.0, 0.0, -1.0};
    double out0[6], out1[6];
    DGMaxwellSurfaceSourceIntegrator::emitFlux(n, model->eval(n, T, centre.IntPoint(0)), Z0, 1.0, out0);
    DGMaxwellSurfaceSourceIntegrator::emitFlux(m, model->eval(m, T, centre.IntPoint(0)), Z1, 1.0, out1);
    for (int i = 0; i < 6; i++) {
        // The absolute part of the tolerance keeps the bound above zero for components that are
        // expected to vanish, such as the normal ones.
        EXPECT_NEAR(v(i), out0[i], 1e-15 * std::abs(out0[i]) + 1e-18) << i;
        EXPECT_NEAR(v(6 + i), out1[i], 1e-15 * std::abs(out1[i]) + 1e-18) << i;
    }
    // The central parts are opposite on the two sides; the element variant changes nothing.
    const SurfaceCurrents c0 = model->eval(n, T, centre.IntPoint(0)),
                          c1 = model->eval(m, T, centre.IntPoint(0));
    for (int k = 0; k < 3; k++) {
        EXPECT_DOUBLE_EQ(c1.J[k], -c0.J[k]);
        EXPECT_DOUBLE_EQ(c1.M[k], -c0.M[k]);
    }
    // Five entries match no element vector of this space and 7 is no natural result, so a resize
    // or a clearing by the element variant would show.
    fem::Vector kept(5);
    kept = 7.0;
    fem::IsoparametricTransformation Te;
    mesh->GetElementTransformation(0, &Te);
    source.AssembleRHSElementVect(*s.fes.GetFE(0), Te, kept);
    EXPECT_EQ(kept.Size(), 5);
    EXPECT_EQ(kept.Normlinf(), 7.0);
}

TEST(DGMaxwellSurfaces, ResistancesAndImpedancesMustBePositiveAndFinite) {
    auto mesh = twoCubes();
    HexL2Space s(*mesh, 0, 6);
    fem::FaceElementTransformations& T = middleFace(*mesh);
    const int face = T.ElementNo;
    fem::DenseMatrix M;
    fem::Vector v;
    struct Case {
        const char* name;
        std::function<void()> run;
        std::string expect;
    };
    auto one = std::make_shared<fem::ConstantCoefficient>(1.0);
    auto zero = std::make_shared<fem::ConstantCoefficient>(0.0);
    auto model = std::make_shared<ResistiveCurrent>(constantVector(1, 2, 3), 2.0);
    // The resistances are plain numbers and are refused by the constructors, which is why those
    // cases only build a temporary. The impedance is a coefficient, known only at quadrature
    // points, so its cases must go on to assemble.
    const Case cases[] = {
        {"zero sheet resistance", [&] { DGMaxwellResistiveSurfaceIntegrator(one, 0.0, 1.0); },
         "DGMaxwellResistiveSurfaceIntegrator: the sheet resistance is 0; expected a positive finite value."},
        {"negative sheet resistance", [&] { DGMaxwellResistiveSurfaceIntegrator(one, -2.0, 1.0); },
         "the sheet resistance is -2"},
        {"NaN sheet resistance", [&] { DGMaxwellResistiveSurfaceIntegrator(one, std::nan(""), 1.0); },
         "the sheet resistance is nan"},
        {"zero impedance of the sheet",
         [&] {
             DGMaxwellResistiveSurfaceIntegrator r(zero, 1.0, 1.0);
             r.AssembleFaceMatrix(*s.fes.GetFE(0), *s.fes.GetFE(1), T, M);
         },
         "DGMaxwellResistiveSurfaceIntegrator: the impedance is 0 at a quadrature point of face " +
             std::to_string(face)},
        {"zero resistive current impedance", [&] { ResistiveCurrent(constantVector(1, 0, 0), 0.0); },
         "ResistiveCurrent: the sheet impedance is 0"},
        {"zero source impedance",
         [&] {
             DGMaxwellSurfaceSourceIntegrator src(model, zero, 1.0);
             src.AssembleRHSElementVect(*s.fes.GetFE(0), *s.fes.GetFE(1), T, v);
         },
         "DGMaxwellSurfaceSourceIntegrator: the impedance is 0 at a quadrature point of face " +
             std::to_string(face)},
        {"infinite source impedance",
         [&] {
             // Infinity passes a test for being positive, so this case needs the separate test for
             // being finite.
             DGMaxwellSurfaceSourceIntegrator src(model, std::make_shared<fem::ConstantCoefficient>(HUGE_VAL),
                                                  1.0);
             src.AssembleRHSElementVect(*s.fes.GetFE(0), *s.fes.GetFE(1), T, v);
         },
         "the impedance is inf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // When nothing is thrown the message is empty and the search fails, so a missing refusal
        // fails the case too.
        const std::string msg = errorOf(c.run);
        EXPECT_NE(msg.find(c.expect), std::string::npos) << msg;
    }
}

} // namespace
