// The DG Maxwell face integrators and their helpers: the trace element's tensor tables, the PARTIAL
// action of the interior flux, the absorbing boundary and the perfect-conductor wall against their
// face matrices (LEGACY) on straight and curved shuffled hexahedra with every face orientation, the
// compiled kernels against the generic one, the jump kernel against its formula, the worked points of
// the point operators, the face helpers' refusals, and batches.
#include "Core/Weakforms/DGMaxwellAbsorbingBoundaryIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellCommon.hpp"
#include "Core/Weakforms/DGMaxwellFluxIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellNormalIntegrators.hpp"
#include "Core/Weakforms/DGMaxwellPecBoundaryIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellPecInteriorIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellPmlFaceIntegrator.hpp"
#include "Core/Weakforms/tests/DGMaxwellTestSupport.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/restriction.hpp"
#include "Fem/general/device.hpp"

#include <gtest/gtest.h>

#include <omp.h>

#include <memory>

namespace {

using namespace dgmaxwelltest;
using ostrel::Core::WeakForms::DGMaxwellAbsorbingBoundaryIntegrator;
using ostrel::Core::WeakForms::DGMaxwellFluxIntegrator;
using ostrel::Core::WeakForms::DGMaxwellPecBoundaryIntegrator;
using ostrel::Core::WeakForms::DGMaxwellPecInteriorIntegrator;
using ostrel::Core::WeakForms::DGMaxwellPmlFaceIntegrator;
namespace dgm = ostrel::Core::WeakForms::dgmaxwell;

// Positive on non-negative coordinates up to 1 and varying along x, y and z, so data taken at a
// wrong quadrature point changes the result. At (0.5, 1, 1) it is 1.5 + 0.5·sin(1.5) + 1 ≈ 3.0.
std::shared_ptr<fem::Coefficient> admittanceField() {
    return std::make_shared<fem::FunctionCoefficient>(
        [](const fem::Vector& x) { return 1.5 + 0.5 * std::sin(3.0 * x(0)) + x(1) * x(2); });
}

// Varies differently from admittanceField(), so swapping the two coefficients inside an integrator
// would show. At (0.5, 1, z) it is 0.7 + 0.5 = 1.2, whatever z.
std::shared_ptr<fem::Coefficient> impedanceField() {
    return std::make_shared<fem::FunctionCoefficient>([](const fem::Vector& x) { return 0.7 + x(0) * x(1); });
}

// Has the type ConstantCoefficient on purpose: the sampling helper stores a single value for that
// type instead of one per point, so tests built on this take the one-value path of the
// integrators.
std::shared_ptr<fem::Coefficient> dGMaxwellFaceConstant(double c) {
    return std::make_shared<fem::ConstantCoefficient>(c);
}

// y = A u for the form at LEGACY and at PARTIAL.
void applyBoth(fem::FiniteElementSpace& fes, const std::function<void(fem::BilinearForm&)>& add,
               const fem::Vector& u, fem::Vector& legacy, fem::Vector& partial) {
    // Two separate forms, and `add` runs once for each, so that no integrator object is shared
    // between the assembled and the matrix-free operator.
    fem::BilinearForm a(&fes), b(&fes);
    add(a);
    a.Assemble();
    a.Finalize();
    legacy.SetSize(u.Size());
    // The reference is the product with the assembled sparse matrix, which needs the Assemble and
    // Finalize calls above.
    a.SpMat().Mult(u, legacy);
    add(b);
    // The level has to be set before Assemble, since it decides whether Assemble builds a matrix
    // or only the data at the quadrature points.
    b.SetAssemblyLevel(fem::AssemblyLevel::PARTIAL);
    b.Assemble();
    partial.SetSize(u.Size());
    b.Mult(u, partial);
}

// The face kernels work with one-dimensional tables B and Bt. This holds only if the trace element
// is a tensor element whose 1D basis and points are those of the volume element; the test checks
// this for orders 1 to 4.
TEST(DGMaxwellFaces, TheTraceElementIsATensorElementWithTheVolumeTables) {
    auto mesh = hexBox(2, 3);
    for (int p = 1; p <= 4; p++) {
        HexL2Space s(*mesh, p, 6);
        const fem::FiniteElement* trace = s.fes.GetTypicalTraceElement();
        ASSERT_NE(trace, nullptr);
        EXPECT_EQ(trace->GetGeomType(), fem::Geometry::SQUARE);
        EXPECT_NE(dynamic_cast<const fem::TensorBasisElement*>(trace), nullptr);
        // A Gauss rule with q1d points per direction is exact to degree 2·q1d − 1, so asking for
        // that order gives q1d points. For p = 1: q1d = 3, order 5.
        const int q1d = p + 2;
        const fem::DofToQuad& face = trace->GetDofToQuad(
            fem::IntRules.Get(fem::Geometry::SQUARE, 2 * q1d - 1), fem::DofToQuad::TENSOR);
        const fem::DofToQuad& vol = s.fes.GetFE(0)->GetDofToQuad(
            fem::IntRules.Get(fem::Geometry::CUBE, 2 * q1d - 1), fem::DofToQuad::TENSOR);
        // Sizes are asserted, not merely expected, because the loop below indexes both tables with
        // the face table's length.
        ASSERT_EQ(face.ndof, p + 1);
        ASSERT_EQ(face.nqpt, q1d);
        ASSERT_EQ(face.B.Size(), vol.B.Size());
        for (int i = 0; i < face.B.Size(); i++) {
            EXPECT_DOUBLE_EQ(face.B[i], vol.B[i]);
            EXPECT_DOUBLE_EQ(face.Bt[i], vol.Bt[i]);
        }
    }
}

// Face by face: the PARTIAL action of the integrator on the face vectors of u, lifted back with the
// face restriction's transpose, against the face matrix applied to the face's element values; returns
// the largest difference relative to the largest value.
double faceByFace(fem::FiniteElementSpace& fes, fem::BilinearFormIntegrator& integ, fem::FaceType type,
                  const fem::Vector& u) {
    // Works on either face type, and leaves the integrator set up for `type`, which callers use
    // when they go on to apply it themselves.
    fem::Mesh& mesh = *fes.GetMesh();
    // The cast relies on the space being discontinuous (L2). LEXICOGRAPHIC ordering gives the face
    // dofs the tensor order dx + D1D·dy that the kernels expect.
    const auto* R = static_cast<const fem::L2FaceRestriction*>(
        fes.GetFaceRestriction(fem::ElementDofOrdering::LEXICOGRAPHIC, type));
    if (type == fem::FaceType::Interior) {
        integ.AssemblePAInteriorFaces(fes);
    } else {
        integ.AssemblePABoundaryFaces(fes);
    }
    fem::Vector xf(R->Height()), yf(R->Height());
    R->Mult(u, xf);
    // AddMultPA adds to its output, so the vector must start at zero.
    yf = 0.0;
    integ.AddMultPA(xf, yf);
    // The values of one face, with both sides and all components, lie in one block. For an
    // interior face of six components at d1d = 2 that is 4 · 6 · 2 = 48 entries. With no faces the
    // division is skipped, the loop does not run and the result is 0.
    const int nf = R->GetNumFaces(), blk = nf ? yf.Size() / nf : 0;
    double diff = 0.0, big = 0.0;
    fem::Vector yfi(yf.Size()), g(u.Size()), h(u.Size()), ue, ye;
    fem::DenseMatrix M;
    fem::Array<int> vdofs, vdofs2;
    for (int fi = 0; fi < nf; fi++) {
        // Only the block of face fi is kept, so an error on one face cannot be cancelled by
        // another face that shares an element with it.
        yfi = 0.0;
        for (int i = 0; i < blk; i++)
            yfi(blk * fi + i) = yf(blk * fi + i);
        R->MultTranspose(yfi, g);
        // The restriction's face index is a position among the faces of its type; GetFaceNumbers()
        // turns it into the mesh's own face number.
        fem::FaceElementTransformations& T = *mesh.GetFaceElementTransformations(R->GetFaceNumbers()[fi]);
        const fem::FiniteElement& fe1 = *fes.GetFE(T.Elem1No);
        // A boundary face has no second element (Elem2No is negative); element 1 is then passed
        // again just to satisfy the reference parameter.
        integ.AssembleFaceMatrix(fe1, T.Elem2No >= 0 ? *fes.GetFE(T.Elem2No) : fe1, T, M);
        fes.GetElementVDofs(T.Elem1No, vdofs);
        // Element 1's dofs come first and element 2's after them, the same block order as the rows
        // and columns of the face matrix.
        if (T.Elem2No >= 0) {
            fes.GetElementVDofs(T.Elem2No, vdofs2);
            vdofs.Append(vdofs2);
        }
        u.GetSubVector(vdofs, ue);
        ye.SetSize(M.Height());
        M.Mult(ue, ye);
        h = 0.0;
        h.AddElementVector(vdofs, ye);
        // The comparison covers the whole vector, not just the dofs of the face, so a value that
        // the kernel scatters into an unrelated element counts as a difference.
        for (int i = 0; i < u.Size(); i++) {
            diff = std::max(diff, std::abs(g(i) - h(i)));
            big = std::max(big, std::abs(h(i)));
        }
    }
    // Relative to the largest entry over all faces: diff 3e-14 with big 2 gives 1.5e-14. If the
    // matrices are all zero the absolute difference is returned, so the action must then vanish as
    // well.
    return big > 0.0 ? diff / big : diff;
}

// For each size the integrators are checked through faceByFace against their face matrices; the
// flux and the sheet are also run through the generic kernel on the same set-up. Sharing one
// integration rule between matrix and kernel is what allows tolerances near rounding.
TEST(DGMaxwellFaces, PartialActionEqualsTheFaceMatricesForEveryKernel) {
    // Shuffled boxes with mirrored elements: every quadrilateral face orientation occurs.
    struct Key {
        // Dofs and quadrature points per direction: (2, 3) means order 1 with a face rule of 3 × 3
        // points.
        int d1d, q1d;
    };
    // The compiled members, then sizes of the generic one.
    const Key keys[] = {{2, 2}, {2, 3}, {3, 3}, {3, 4}, {4, 4}, {4, 5}, {5, 5}, {5, 6}, {1, 1}, {3, 5}};
    for (int curvature = 1; curvature <= 2; curvature++) {
        // The face matrices are costly at high order: fewer faces there.
        auto fine = hexBoxAllOrientations(3, 1, curvature), coarse = hexBoxAllOrientations(2, 1, curvature);
        // A quadrilateral can meet its neighbour in eight ways, four rotations with or without a
        // reflection. Only the fine mesh is required to show them all.
        ASSERT_EQ(interiorFaceOrientations(*fine).size(), 8u);
        for (const Key& k : keys) {
            fem::Mesh* mesh = k.d1d <= 3 ? fine.get() : coarse.get();
            const std::vector<int> bfaces = dgm::FacesOfType(*mesh, fem::FaceType::Boundary);
            auto some = std::make_shared<dgm::FaceSet>();
            // Every third boundary face, so that sets and their complements are both populated and
            // a kernel that ignores the set gives a wrong result.
            for (size_t i = 0; i < bfaces.size(); i += 3)
                some->insert(bfaces[i]);
            SCOPED_TRACE("curvature " + std::to_string(curvature) + ", (d1d, q1d) = (" +
                         std::to_string(k.d1d) + ", " + std::to_string(k.q1d) + ")");
            HexL2Space s(*mesh, k.d1d - 1, 6);
            // Inverts the relation between order and point count: q1d = 3 asks for order 5. The
            // Q1D() assertion below confirms that the integrator arrived at the same number.
            const fem::IntegrationRule& ir = fem::IntRules.Get(fem::Geometry::SQUARE, 2 * k.q1d - 1);
            const fem::Vector u = randomVector(s.fes.GetVSize(), 17 + k.d1d);
            DGMaxwellFluxIntegrator flux(admittanceField(), impedanceField(), 1.0);
            // Without a common rule the face matrix could pick a default one, and the difference
            // would measure quadrature error instead of the kernel.
            flux.SetIntRule(&ir);
            // This call also assembles the flux on interior faces; the direct AddMultPA calls
            // below depend on that set-up.
            EXPECT_LT(faceByFace(s.fes, flux, fem::FaceType::Interior, u), 1e-13) << "flux";
            ASSERT_EQ(flux.Q1D(), k.q1d);
            // The generic member gives the same numbers.
            const auto* R = static_cast<const fem::L2FaceRestriction*>(
                s.fes.GetFaceRestriction(fem::ElementDofOrdering::LEXICOGRAPHIC, fem::FaceType::Interior));
            fem::Vector xf(R->Height()), y(R->Height()), yg(R->Height());
            R->Mult(u, xf);
            y = 0.0;
            yg = 0.0;
            flux.AddMultPA(xf, y);
            // The switch stays on for this object, so the later check of `flux` on boundary faces
            // runs with the generic kernel requested.
            flux.useGenericKernel(true);
            flux.AddMultPA(xf, yg);
            // Tighter than the matrix comparison, because both kernels read the same point data
            // and differ at most in the order of their arithmetic.
            EXPECT_LT(relativeDifference(yg, y), 1e-14) << "generic flux";
            // Sheets on some interior faces, the face matrices honouring the set; the generic member.
            const std::vector<int> ifaces = dgm::FacesOfType(*mesh, fem::FaceType::Interior);
            // Every second interior face, so sheet faces and plain faces occur in the same run.
            auto sheets = std::make_shared<dgm::FaceSet>();
            for (size_t i = 0; i < ifaces.size(); i += 2)
                sheets->insert(ifaces[i]);
            DGMaxwellPecInteriorIntegrator sheet(admittanceField(), impedanceField(), sheets);
            sheet.SetIntRule(&ir);
            // Faces outside the set must contribute zero both in the matrix and in the action;
            // faceByFace visits them too.
            EXPECT_LT(faceByFace(s.fes, sheet, fem::FaceType::Interior, u), 1e-13) << "sheet";
            y = 0.0;
            yg = 0.0;
            // xf still holds the face values of u on the interior faces, the input the sheet
            // needs, and faceByFace has just assembled the sheet.
            sheet.AddMultPA(xf, y);
            sheet.useGenericKernel(true);
            sheet.AddMultPA(xf, yg);
            EXPECT_LT(relativeDifference(yg, y), 1e-14) << "generic sheet";
            // The normal-weighted scalar terms, with and without an override, on both face types.
            HexL2Space s1(*mesh, k.d1d - 1, 1);
            const fem::Vector u1 = randomVector(s1.fes.GetVSize(), 3 + k.q1d);
            // Two unequal weights, so that exchanging them, or the two sides of a face, would
            // change the numbers.
            auto ovr = std::make_shared<const dgm::FaceCouplingOverride>(
                dgm::FaceCouplingOverride{0.7, 0.4, sheets});
            // The boundary version carries its own face set, because the numbers in `sheets`
            // belong to interior faces only.
            auto bovr =
                std::make_shared<const dgm::FaceCouplingOverride>(dgm::FaceCouplingOverride{1.3, 0.0, some});
            // Held in a local because the integrators below get a plain reference and no share in
            // the ownership; it has to outlive them.
            auto beta = admittanceField();
            for (int withOverride = 0; withOverride < 2; withOverride++) {
                namespace d = ostrel::Core::WeakForms::detail;
                // The row is the number of normal factors (0, 1 or 2), column 0 the interior and
                // column 1 the boundary integrator. The columns use different normal components,
                // so a kernel fixed to one direction would not pass both.
                std::unique_ptr<fem::BilinearFormIntegrator> integs[3][2] = {
                    {std::make_unique<d::DGMaxwellZeroNormalIntegrator>(*beta, withOverride ? ovr : nullptr),
                     std::make_unique<d::DGMaxwellZeroNormalIntegrator>(*beta,
                                                                        withOverride ? bovr : nullptr)},
                    {std::make_unique<d::DGMaxwellOneNormalIntegrator>(*beta, 1,
                                                                       withOverride ? ovr : nullptr),
                     std::make_unique<d::DGMaxwellOneNormalIntegrator>(*beta, 2,
                                                                       withOverride ? bovr : nullptr)},
                    {std::make_unique<d::DGMaxwellTwoNormalIntegrator>(*beta, 0, 0,
                                                                       withOverride ? ovr : nullptr),
                     std::make_unique<d::DGMaxwellTwoNormalIntegrator>(*beta, 1, 1,
                                                                       withOverride ? bovr : nullptr)}};
                for (int i = 0; i < 3; i++) {
                    // Set on both columns before faceByFace, which assembles the point data from
                    // whatever rule is in place.
                    integs[i][0]->SetIntRule(&ir);
                    integs[i][1]->SetIntRule(&ir);
                    EXPECT_LT(faceByFace(s1.fes, *integs[i][0], fem::FaceType::Interior, u1), 1e-13)
                        << "normals " << i << ", override " << withOverride;
                    EXPECT_LT(faceByFace(s1.fes, *integs[i][1], fem::FaceType::Boundary, u1), 1e-13)
                        << "normals " << i << " on boundary faces, override " << withOverride;
                }
            }
            // The same integrator on boundary faces (side 1 absent).
            if (k.d1d <= 3) {
                // Assembling for the boundary replaces the interior set-up made above, so nothing
                // after this line may rely on `flux` for interior faces. Restricted to the small
                // sizes.
                EXPECT_LT(faceByFace(s.fes, flux, fem::FaceType::Boundary, u), 1e-13)
                    << "flux on boundary faces";
            }

            // Absorbing regions (one restricted to a set, one covering the rest with constants) and the
            // wall on a set, which the face matrices honour too.
            std::vector<DGMaxwellAbsorbingBoundaryIntegrator::Region> regions;
            // The first region that covers a face is the one used. Faces in `some` take the
            // varying coefficients, the remaining ones fall through to the region without a set.
            regions.push_back({admittanceField(), impedanceField(), some});
            regions.push_back({dGMaxwellFaceConstant(2.0), dGMaxwellFaceConstant(0.5), nullptr});
            // The scale multiplies both coefficients: the constant region works with 2.0 · 1.5 =
            // 3.0 and 0.5 · 1.5 = 0.75. The vector is moved from and must not be used afterwards.
            DGMaxwellAbsorbingBoundaryIntegrator abc(std::move(regions), 1.5);
            abc.SetIntRule(&ir);
            EXPECT_LT(faceByFace(s.fes, abc, fem::FaceType::Boundary, u), 1e-13) << "absorbing";
            // Only the faces in `some` are walls; on the others matrix and action must both be
            // zero.
            DGMaxwellPecBoundaryIntegrator pec(admittanceField(), some);
            pec.SetIntRule(&ir);
            EXPECT_LT(faceByFace(s.fes, pec, fem::FaceType::Boundary, u), 1e-13) << "wall";
        }
    }
}

// The components change sign inside the box, the first at y = 0.8 and the third at x = 0.5. The
// layer term switches sides with the sign of d·n, so both branches are reached. At (0.5, 0.5, 0.5)
// the value is (0.3, 0.55, 0).
std::shared_ptr<fem::VectorCoefficient> driveField() {
    return std::make_shared<fem::VectorFunctionCoefficient>(3, [](const fem::Vector& x, fem::Vector& v) {
        v.SetSize(3);
        v(0) = 0.8 - x(1);
        v(1) = 0.3 + x(0) * x(2);
        v(2) = -0.5 + x(0);
    });
}

// The layer integrator has no generic kernel to fall back on, so each size in this double loop
// needs its own compiled one: five values of d1d with three of q1d, 15 sizes per curvature. A size
// dropped from the kernel table makes AddMultPA abort here.
TEST(DGMaxwellFaces, LayerFaceKernelsEqualTheFaceMatricesForEveryKey) {
    for (int curvature = 1; curvature <= 2; curvature++) {
        auto fine = hexBoxAllOrientations(3, 1, curvature), coarse = hexBoxAllOrientations(2, 1, curvature);
        for (int d1d = 2; d1d <= 6; d1d++)
            for (int q1d = d1d; q1d <= d1d + 2; q1d++) {
                SCOPED_TRACE("curvature " + std::to_string(curvature) + ", (d1d, q1d) = (" +
                             std::to_string(d1d) + ", " + std::to_string(q1d) + ")");
                // The same saving as for the other integrators: the finer mesh only up to d1d = 3,
                // since face matrices grow quickly with the order.
                HexL2Space s(d1d <= 3 ? *fine : *coarse, d1d - 1, 6);
                const fem::IntegrationRule& ir = fem::IntRules.Get(fem::Geometry::SQUARE, 2 * q1d - 1);
                DGMaxwellPmlFaceIntegrator layer(driveField());
                // Fixes q1d to the value under test; the kernel is chosen by (d1d, q1d).
                layer.SetIntRule(&ir);
                const fem::Vector u = randomVector(s.fes.GetVSize(), 40 + q1d);
                EXPECT_LT(faceByFace(s.fes, layer, fem::FaceType::Interior, u), 1e-13);
            }
    }
}

// The input is constant on each side, and the four bilinear functions of the unit face integrate
// to 1/4 each. Each expected entry is therefore the point formula divided by four and can be
// worked out by hand.
TEST(DGMaxwellFaces, LayerFaceWorkedPoints) {
    // Order 1 on the two stacked cubes, traces dGMaxwellFaceConstant per side and component: each of the four
    // trace dofs of the unit face receives a quarter of the point value.
    auto mesh = twoCubes();
    HexL2Space s(*mesh, 1, 6);
    // Order 3 means two points per direction, enough to integrate the products of constants and
    // trace functions exactly.
    const fem::IntegrationRule& rule = fem::IntRules.Get(fem::Geometry::SQUARE, 3);
    // Distinct for each pair, with opposite signs on the two sides of a component: value(0, 0) =
    // −0.1 and value(0, 1) = 0.7. No jump vanishes, and a mixed-up component or side is visible.
    auto value = [](int c, int side) { return 0.1 * (c + 6 * side + 1) * ((c + side) % 2 ? 1.0 : -1.0); };
    fem::Vector x(48);
    // Face vector layout: dof fastest, then component, then side. One face at order 1 has 4 · 6 ·
    // 2 = 48 entries.
    for (int side = 0; side < 2; side++)
        for (int c = 0; c < 6; c++)
            for (int d = 0; d < 4; d++)
                x(d + 4 * (c + 6 * side)) = value(c, side);
    // Builds a fresh integrator for a constant drive and applies it to the same traces, so the
    // three results differ by the drive alone.
    auto run = [&](double dx, double dy, double dz) {
        fem::Vector d(3);
        d(0) = dx;
        d(1) = dy;
        d(2) = dz;
        DGMaxwellPmlFaceIntegrator layer(std::make_shared<fem::VectorConstantCoefficient>(d));
        layer.SetIntRule(&rule);
        layer.AssemblePAInteriorFaces(s.fes);
        fem::Vector y(48);
        y = 0.0;
        layer.AddMultPA(x, y);
        return y;
    };
    // n = ẑ out of side 0: d·n > 0 touches side 0 only, d·n < 0 side 1 only, tangential nothing.
    const fem::Vector up = run(0.3, -0.2, 2.0), down = run(0.1, 0.0, -1.5), flat = run(1.0, 2.0, 0.0);
    for (int c = 0; c < 6; c++)
        for (int d = 0; d < 4; d++) {
            // For c = 0 the jump is −0.1 − 0.7 = −0.8. So up(i0) = −2.0 · (−0.8) / 4 = 0.4 and
            // down(i1) = −1.5 · 0.8 / 4 = −0.3. The untouched side is compared with exact zero.
            const int i0 = d + 4 * c, i1 = d + 4 * (c + 6);
            EXPECT_NEAR(up(i0), -2.0 * (value(c, 0) - value(c, 1)) / 4.0, 1e-15);
            EXPECT_EQ(up(i1), 0.0);
            EXPECT_EQ(down(i0), 0.0);
            EXPECT_NEAR(down(i1), -1.5 * (value(c, 1) - value(c, 0)) / 4.0, 1e-15);
            EXPECT_EQ(flat(i0), 0.0);
            EXPECT_EQ(flat(i1), 0.0);
        }
    // A size without kernel, the transpose, and a mesh without interior faces.
    auto box = hexBox(2, 3);
    HexL2Space s2(*box, 2, 6);
    // Order 11 asks for six points per direction, which with d1d = 3 gives the pair (3, 6).
    const fem::IntegrationRule& six = fem::IntRules.Get(fem::Geometry::SQUARE, 11);
    DGMaxwellPmlFaceIntegrator layer(driveField());
    layer.SetIntRule(&six);
    layer.AssemblePAInteriorFaces(s2.fes);
    // Sized correctly, 6 components · 2 sides · 9 dofs per face, so that the missing kernel is
    // what stops the call and not a length check. Set-up accepts the size; the refusal comes on
    // application.
    fem::Vector xf(12 * 9 * layer.numFaces()), yf(xf.Size());
    yf = 0.0;
    EXPECT_EQ(
        head(errorOf([&] { layer.AddMultPA(xf, yf); })),
        std::string(fem::ABORT_PREFIX) +
            "DGMaxwellPmlFaceIntegrator: no fused kernel for (d1d, q1d) = (3, 6); add the specialization.");
    EXPECT_EQ(head(errorOf([&] { layer.AddMultTransposePA(xf, yf); })),
              std::string(fem::ABORT_PREFIX) + "DGMaxwellPmlFaceIntegrator::AddMultTransposePA is not "
                                               "implemented (the operator only uses Mult).");
    // A single element has no interior face.
    auto single = hexBox(1, 0);
    HexL2Space s1(*single, 1, 6);
    DGMaxwellPmlFaceIntegrator lone(driveField());
    fem::Vector a(48), r(48);
    a = 1.0;
    r = 0.0;
    // Applied once before any set-up and once after a set-up that found no faces; both calls must
    // leave r as it was, although the vectors are not empty.
    lone.AddMultPA(a, r);
    lone.AssemblePAInteriorFaces(s1.fes);
    EXPECT_EQ(lone.numFaces(), 0);
    lone.AddMultPA(a, r);
    EXPECT_EQ(r.Normlinf(), 0.0);
}

// The forms at PARTIAL and LEGACY on the six-component space: interior, boundary (with a marker) and
// the fallback of integrators without kernels.
TEST(DGMaxwellFaces, PartialAndLegacyFormsAgree) {
    auto mesh = hexBoxAllOrientations(2, 6, 2);
    HexL2Space s(*mesh, 2, 6);
    const fem::Vector u = randomVector(s.fes.GetVSize(), 5);
    fem::Vector legacy, partial;
    // One entry per boundary attribute, all set to 1, so the marked integrators act on the whole
    // boundary.
    fem::Array<int> marker(mesh->bdr_attributes.Max());
    marker = 1;
    // applyBoth calls the lambda twice. It must therefore create new integrators and a new region
    // vector each time, since the vector is moved into the integrator.
    applyBoth(
        s.fes,
        [&](fem::BilinearForm& a) {
            a.AddInteriorFaceIntegrator(
                new DGMaxwellFluxIntegrator(admittanceField(), impedanceField(), 1.0));
            std::vector<DGMaxwellAbsorbingBoundaryIntegrator::Region> regions;
            regions.push_back({admittanceField(), impedanceField(), nullptr});
            a.AddBdrFaceIntegrator(new DGMaxwellAbsorbingBoundaryIntegrator(std::move(regions), 1.0), marker);
        },
        u, legacy, partial);
    // The default face-matrix rule may differ from the matrix-free one on curved faces; both
    // integrate the same operator to the rule's accuracy.
    EXPECT_LT(relativeDifference(partial, legacy), 1e-6);
    // Order 9 gives five points per direction. With the rule pinned on both integrators, matrix
    // and action use the same points, and the tolerance drops from 1e-6 to 1e-13.
    const fem::IntegrationRule& ir = fem::IntRules.Get(fem::Geometry::SQUARE, 9);
    applyBoth(
        s.fes,
        [&](fem::BilinearForm& a) {
            // A weight of 0.5 lies between the central flux (0) and the upwind flux (1), so a
            // kernel that treats the parameter as a switch would fail.
            auto* f = new DGMaxwellFluxIntegrator(admittanceField(), impedanceField(), 0.5);
            f->SetIntRule(&ir);
            a.AddInteriorFaceIntegrator(f);
            auto* p = new DGMaxwellPecBoundaryIntegrator(admittanceField(), nullptr);
            p->SetIntRule(&ir);
            a.AddBdrFaceIntegrator(p, marker);
        },
        u, legacy, partial);
    EXPECT_LT(relativeDifference(partial, legacy), 1e-13);
}

// The jump kernel against its formula y_s += (Bt⊗Bt)·Σ_t D_st ∘ (B⊗B)·x_t, plain and transposed, every
// compiled member against the generic one.
TEST(DGMaxwellFaces, JumpKernelsFollowTheirFormula) {
    struct Key {
        int d1d, q1d;
    };
    const Key keys[] = {{2, 2}, {2, 3}, {3, 3}, {3, 4}, {4, 4}, {4, 5}, {5, 5}, {5, 6}, {3, 5}, {6, 7}};
    const int nf = 3;
    for (const Key& k : keys) {
        SCOPED_TRACE("(d1d, q1d) = (" + std::to_string(k.d1d) + ", " + std::to_string(k.q1d) + ")");
        // nd and nq are the dofs and points of one side of a face. For (2, 3) they are 4 and 9.
        const int D = k.d1d, Q = k.q1d, nd = D * D, nq = Q * Q;
        // Random entries instead of a real basis, so a kernel cannot lean on properties such as
        // symmetric tables or rows that sum to one.
        const fem::Vector b = randomVector(Q * D, 1);
        fem::Array<double> B(Q * D), Bt(Q * D);
        for (int q = 0; q < Q; q++)
            for (int d = 0; d < D; d++) {
                // The same numbers in the two layouts the kernels take: B runs over points first,
                // Bt over dofs first.
                B[q + Q * d] = b(q + Q * d);
                Bt[d + D * q] = b(q + Q * d);
            }
        // The operator holds a 2 × 2 block of sides at each point of each face, the input two
        // sides of dofs. For (2, 3) and three faces that is 4 · 9 · 3 = 108 and 2 · 4 · 3 = 24
        // values.
        const fem::Vector op = randomVector(4 * nq * nf, 2), x = randomVector(2 * nd * nf, 3);
        for (int transpose = 0; transpose < 2; transpose++) {
            fem::Vector ref(2 * nd * nf), y(2 * nd * nf), yg(2 * nd * nf);
            ref = 0.0;
            for (int f = 0; f < nf; f++)
                for (int s = 0; s < 2; s++)
                    for (int t = 0; t < 2; t++)
                        for (int qy = 0; qy < Q; qy++)
                            for (int qx = 0; qx < Q; qx++) {
                                // The trace of side t, interpolated to the point (qx, qy) with the
                                // full double sum instead of one direction after the other.
                                double xq = 0.0;
                                for (int dy = 0; dy < D; dy++)
                                    for (int dx = 0; dx < D; dx++)
                                        xq += b(qx + Q * dx) * b(qy + Q * dy) *
                                              x(dx + D * dy + nd * (t + 2 * f));
                                const int q = qx + Q * qy;
                                // The operator does not couple points, so its transpose only
                                // exchanges the two side indices. For s = 0, t = 1 the plain
                                // product reads block 0 + 2·1 = 2, the transposed one block 1 +
                                // 2·0 = 1.
                                const double dst = transpose ? op(q + nq * (t + 2 * (s + 2 * f)))
                                                             : op(q + nq * (s + 2 * (t + 2 * f)));
                                // Going back to the dofs uses the same table as the interpolation,
                                // in the plain and in the transposed case.
                                for (int dy = 0; dy < D; dy++)
                                    for (int dx = 0; dx < D; dx++)
                                        ref(dx + D * dy + nd * (s + 2 * f)) +=
                                            b(qx + Q * dx) * b(qy + Q * dy) * dst * xq;
                            }
            // The outputs start at 1 and not 0, to prove that the kernels add to what is there.
            // The ones are subtracted again before the comparison.
            y = 1.0;
            yg = 1.0;
            if (transpose) {
                dgm::PAJumpApplyDispatch3D<true>(nf, B, Bt, op.GetData(), x, y, D, Q);
                // The trailing `true` asks for the generic kernel, whatever the size.
                dgm::PAJumpApplyDispatch3D<true>(nf, B, Bt, op.GetData(), x, yg, D, Q, true);
            } else {
                dgm::PAJumpApplyDispatch3D<false>(nf, B, Bt, op.GetData(), x, y, D, Q);
                dgm::PAJumpApplyDispatch3D<false>(nf, B, Bt, op.GetData(), x, yg, D, Q, true);
            }
            y -= 1.0;
            yg -= 1.0;
            EXPECT_LT(relativeDifference(y, ref), 1e-13);
            EXPECT_LT(relativeDifference(yg, y), 1e-14);
        }
    }
    // Sizes above the device limits are refused.
    fem::Array<double> B, Bt;
    fem::Vector x, y;
    // All vectors are empty and the operator is a null pointer, so the size check has to come
    // before any data is read.
    const std::string msg =
        errorOf([&] { dgm::PAJumpApplyDispatch3D<false>(1, B, Bt, nullptr, x, y, 25, 25); });
    EXPECT_EQ(head(msg),
              "Verification failed: (D1D <= fem::DeviceDofQuadLimits::Get().MAX_D1D) is false:\n --> ");
}

// At order 0 there is one value per element and component. Face values are then element values,
// and with unit face area each result is the point operator itself, which can be checked by hand.
TEST(DGMaxwellFaces, WorkedPointsOfThePointOperators) {
    auto mesh = twoCubes();
    HexL2Space s(*mesh, 0, 6);
    // No two components are equal and the normal (z) components are non-zero, so a wrong index or
    // a normal part that leaks into the result is noticed.
    const double E0[3] = {0.3, -1.1, 0.7}, H0[3] = {1.3, 0.4, -0.6}, E1[3] = {-0.2, 0.5, 2.0},
                 H1[3] = {0.9, -0.8, 0.1};
    // Interior face: element 0 (below) is side 0, n = ẑ; α = 0 leaves the central flux.
    {
        DGMaxwellFluxIntegrator flux(dGMaxwellFaceConstant(1.0), dGMaxwellFaceConstant(1.0), 0.0);
        flux.AssemblePAInteriorFaces(s.fes);
        ASSERT_EQ(flux.numFaces(), 1);
        fem::Vector x(12), y(12);
        for (int c = 0; c < 3; c++) {
            // Six components of side 0, E then H, followed by the same six of side 1.
            x(c) = E0[c];
            x(3 + c) = H0[c];
            x(6 + c) = E1[c];
            x(9 + c) = H1[c];
        }
        y = 0.0;
        flux.AddMultPA(x, y);
        // Jumps are side 0 minus side 1: jE = (0.5, −1.6, −1.3), jH = (0.4, 1.2, −0.7).
        const double jE[3] = {E0[0] - E1[0], E0[1] - E1[1], E0[2] - E1[2]},
                     jH[3] = {H0[0] - H1[0], H0[1] - H1[1], H0[2] - H1[2]};
        // With n = ẑ these are −½ n × jH and ½ n × jE, in numbers (0.6, −0.2, 0, 0.8, 0.25, 0).
        // The z rows are zero because the cross product drops the normal part.
        const double expect[6] = {0.5 * jH[1], -0.5 * jH[0], 0.0, -0.5 * jE[1], 0.5 * jE[0], 0.0};
        for (int i = 0; i < 6; i++) {
            EXPECT_NEAR(y(i), expect[i], 1e-15) << i;
            EXPECT_NEAR(y(6 + i), expect[i], 1e-15) << i; // α = 0: both sides the same
        }
        // A field continuous across the face gives nothing, whatever α.
        DGMaxwellFluxIntegrator upwind(dGMaxwellFaceConstant(2.0), dGMaxwellFaceConstant(3.0), 1.0);
        upwind.AssemblePAInteriorFaces(s.fes);
        // Copies side 0 onto side 1. The jumps are then exactly zero, which is why the result is
        // compared with 0.0 and no tolerance.
        for (int c = 0; c < 6; c++)
            x(6 + c) = x(c);
        y = 0.0;
        upwind.AddMultPA(x, y);
        EXPECT_EQ(y.Normlinf(), 0.0);
    }
    // The sheet on the same face, per ½W: E rows (both sides) (−Y·Σx + Δy, −Y·Σy − Δx, 0), H rows of side
    // 0 (−Σy − Z·Δx, Σx − Z·Δy, 0) and of side 1 their negatives; with the upwind flux, side 0's result
    // does not depend on side 1.
    {
        const double Y = 2.0, Z = 0.5;
        DGMaxwellPecInteriorIntegrator sheet(dGMaxwellFaceConstant(Y), dGMaxwellFaceConstant(Z), nullptr);
        sheet.AssemblePAInteriorFaces(s.fes);
        fem::Vector x(12), y(12);
        for (int c = 0; c < 3; c++) {
            x(c) = E0[c];
            x(3 + c) = H0[c];
            x(6 + c) = E1[c];
            x(9 + c) = H1[c];
        }
        y = 0.0;
        sheet.AddMultPA(x, y);
        // S is the sum of the E fields, (0.1, −0.6, 2.7). D is the jump of H taken as side 1 minus
        // side 0, (−0.4, −1.2, 0.7), the opposite sign to jH in the block above.
        const double S[3] = {E0[0] + E1[0], E0[1] + E1[1], E0[2] + E1[2]},
                     D[3] = {H1[0] - H0[0], H1[1] - H0[1], H1[2] - H0[2]};
        // With Y = 2 and Z = 0.5: eRows = (−0.2 − 1.2, 1.2 + 0.4, 0) = (−1.4, 1.6, 0) and hRows =
        // (0.6 + 0.2, 0.1 + 0.6, 0) = (0.8, 0.7, 0). The loop below applies the factor ½.
        const double eRows[3] = {-Y * S[0] + D[1], -Y * S[1] - D[0], 0.0};
        const double hRows[3] = {-S[1] - Z * D[0], S[0] - Z * D[1], 0.0};
        for (int i = 0; i < 3; i++) {
            EXPECT_NEAR(y(i), 0.5 * eRows[i], 1e-15);
            EXPECT_NEAR(y(6 + i), 0.5 * eRows[i], 1e-15);
            EXPECT_NEAR(y(3 + i), 0.5 * hRows[i], 1e-15);
            EXPECT_NEAR(y(9 + i), -0.5 * hRows[i], 1e-15);
        }
        DGMaxwellFluxIntegrator flux(dGMaxwellFaceConstant(Y), dGMaxwellFaceConstant(Z), 1.0);
        flux.AssemblePAInteriorFaces(s.fes);
        // Both integrators add into the same vector, so the result is the flux with the sheet's
        // term on top, as a form holding both would produce.
        auto both = [&](const fem::Vector& in) {
            fem::Vector out(12);
            out = 0.0;
            flux.AddMultPA(in, out);
            sheet.AddMultPA(in, out);
            return out;
        };
        const fem::Vector ya = both(x);
        fem::Vector x2 = x;
        // Shifts the side 1 entries by 7 to 12, a different amount for each component, so that no
        // jump stays the same.
        for (int c = 6; c < 12; c++)
            x2(c) += 1.0 + c;
        const fem::Vector yb = both(x2);
        for (int i = 0; i < 6; i++)
            EXPECT_NEAR(yb(i), ya(i), 1e-15) << i;
        // What is left on side 0 is the wall of its own field (unit area): −Y·E₀ₜ, n × E₀.
        const double wall[6] = {-Y * E0[0], -Y * E0[1], 0.0, -E0[1], E0[0], 0.0};
        for (int i = 0; i < 6; i++)
            EXPECT_NEAR(ya(i), wall[i], 1e-15) << i;
    }
    // The top face of the upper cube (n = ẑ, area 1).
    const std::vector<int> bfaces = dgm::FacesOfType(*mesh, fem::FaceType::Boundary);
    // A position in the list of boundary faces, not a mesh face number, because face vectors are
    // laid out by position.
    int top = -1;
    for (size_t i = 0; i < bfaces.size(); i++) {
        fem::Array<int> v;
        mesh->GetFaceVertices(bfaces[i], v);
        bool all = true;
        // The cubes are stacked along z and end at z = 2, so the top face is the one with all its
        // vertices there. The coordinates are compared exactly.
        for (int k = 0; k < v.Size(); k++)
            all = all && mesh->GetVertex(v[k])[2] == 2.0;
        if (all) top = static_cast<int>(i);
    }
    ASSERT_GE(top, 0);
    const int nb = static_cast<int>(bfaces.size());
    // Fills the top face only and leaves the others at zero. A boundary face still has slots for a
    // second side; they get 5.0 so that any use of them would alter the result.
    auto faceVector = [&](fem::Vector& x) {
        x.SetSize(12 * nb);
        x = 0.0;
        for (int c = 0; c < 3; c++) {
            x(12 * top + c) = E0[c];
            x(12 * top + 3 + c) = H0[c];
            x(12 * top + 6 + c) = 5.0; // side 1 is never read
        }
    };
    const double sY = 2.0, sZ = 0.5;
    // Run with two scales to show that the factor reaches both coefficients: scale 2 gives Y = 4
    // and Z = 1.
    for (double scale : {1.0, 2.0}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        std::vector<DGMaxwellAbsorbingBoundaryIntegrator::Region> regions;
        regions.push_back({dGMaxwellFaceConstant(sY), dGMaxwellFaceConstant(sZ), nullptr});
        DGMaxwellAbsorbingBoundaryIntegrator abc(std::move(regions), scale);
        abc.AssemblePABoundaryFaces(s.fes);
        fem::Vector x, y;
        faceVector(x);
        y.SetSize(x.Size());
        y = 0.0;
        abc.AddMultPA(x, y);
        // W = ½ (area 1): E rows (Hy − sY·Ex, −Hx − sY·Ey, 0), H rows (−Ey − sZ·Hx, Ex − sZ·Hy, 0).
        const double Y = scale * sY, Z = scale * sZ;
        // At scale 1 the rows are (0.4 − 0.6, −1.3 + 2.2, 0, 1.1 − 0.65, 0.3 − 0.2, 0) = (−0.2,
        // 0.9, 0, 0.45, 0.1, 0), then halved in the loop. The entries of side 1 must stay exactly
        // zero.
        const double expect[6] = {H0[1] - Y * E0[0],  -H0[0] - Y * E0[1], 0.0,
                                  -E0[1] - Z * H0[0], E0[0] - Z * H0[1],  0.0};
        for (int i = 0; i < 6; i++) {
            EXPECT_NEAR(y(12 * top + i), 0.5 * expect[i], 1e-15) << i;
            EXPECT_EQ(y(12 * top + 6 + i), 0.0);
        }
    }
    {
        DGMaxwellPecBoundaryIntegrator pec(dGMaxwellFaceConstant(2.0), nullptr);
        pec.AssemblePABoundaryFaces(s.fes);
        // Without a face set the wall covers the whole boundary.
        EXPECT_EQ(pec.activeFaces().size(), bfaces.size());
        fem::Vector x, y;
        faceVector(x);
        y.SetSize(x.Size());
        y = 0.0;
        pec.AddMultPA(x, y);
        // The full weight, not the ½ of the absorbing boundary: (−0.6, 2.2, 0, 1.1, 0.3, 0), the
        // rows left by flux plus sheet above.
        const double expect[6] = {-2.0 * E0[0], -2.0 * E0[1], 0.0, -E0[1], E0[0], 0.0};
        for (int i = 0; i < 6; i++) {
            EXPECT_NEAR(y(12 * top + i), expect[i], 1e-15) << i;
            EXPECT_EQ(y(12 * top + 6 + i), 0.0);
        }
        // H has no influence.
        fem::Vector xh = x, yh(x.Size());
        // Only the H entries of side 0 change. The outputs are compared for exact equality, so H
        // must not enter the arithmetic with even a rounding error.
        for (int c = 3; c < 6; c++)
            xh(12 * top + c) = 100.0;
        yh = 0.0;
        pec.AddMultPA(xh, yh);
        for (int i = 0; i < y.Size(); i++)
            EXPECT_EQ(yh(i), y(i));
    }
}

// One scalar per cube and a one-point rule reduce each integrator to a 2 × 2 matrix in the two
// sides, so the stored operator and its products can be read off directly.
TEST(DGMaxwellFaces, NormalWeightedTermsAndTheirOverrides) {
    namespace d = ostrel::Core::WeakForms::detail;
    auto mesh = twoCubes();
    HexL2Space s(*mesh, 0, 1);
    fem::ConstantCoefficient one(1.0), two(2.0);
    const std::vector<int> ifaces = dgm::FacesOfType(*mesh, fem::FaceType::Interior);
    ASSERT_EQ(ifaces.size(), 1u);
    // G = β·w·½·N·|J| on the unit face z = 1 (n = ẑ out of the lower cube, side 0), one point.
    auto all = std::make_shared<dgm::FaceSet>(dgm::FaceSet{ifaces[0]});
    auto ovr11 = std::make_shared<const dgm::FaceCouplingOverride>(dgm::FaceCouplingOverride{1.0, 1.0, all});
    const fem::IntegrationRule& centre = fem::IntRules.Get(fem::Geometry::SQUARE, 1);
    d::DGMaxwellZeroNormalIntegrator zero(two, ovr11);
    zero.SetIntRule(&centre);
    zero.AssemblePAInteriorFaces(s.fes);
    // Four numbers: one point, 2 × 2 sides, one face.
    ASSERT_EQ(zero.faceOp().Size(), 4);
    for (int i = 0; i < 4; i++)
        EXPECT_DOUBLE_EQ(zero.faceOp()(i), 1.0) << i; // G = 2·1·½
    // An empty face set: nothing.
    auto none = std::make_shared<const dgm::FaceCouplingOverride>(
        dgm::FaceCouplingOverride{1.0, 1.0, std::make_shared<dgm::FaceSet>()});
    // The faces of the set are the only ones that count once an override is given: with an empty
    // set the operator is zero, and the default weights do not come back.
    d::DGMaxwellTwoNormalIntegrator empty(two, 2, 2, none);
    empty.SetIntRule(&centre);
    empty.AssemblePAInteriorFaces(s.fes);
    EXPECT_EQ(empty.faceOp().Normlinf(), 0.0);
    // One normal (z), default weights: side 0 receives G(u₀ − u₁), side 1 −G(u₀ − u₁) … as the jump
    // tested with the mean; the transpose gives side 0 G(u₀ + u₁) and side 1 −G(u₀ + u₁).
    d::DGMaxwellOneNormalIntegrator oneN(2);
    oneN.SetIntRule(&centre);
    oneN.AssemblePAInteriorFaces(s.fes);
    const double G = 0.5, u0 = 0.8, u1 = -0.3;
    fem::Vector x(2), y(2), yt(2);
    x(0) = u0;
    x(1) = u1;
    y = 0.0;
    yt = 0.0;
    oneN.AddMultPA(x, y);
    oneN.AddMultTransposePA(x, yt);
    // The plain matrix is [[G, −G], [G, −G]]: both sides get 0.5 · 1.1 = 0.55. Its transpose [[G,
    // G], [−G, −G]] gives 0.5 · 0.5 = 0.25 on side 0 and −0.25 on side 1.
    EXPECT_NEAR(y(0), G * (u0 - u1), 1e-15);
    EXPECT_NEAR(y(1), G * (u0 - u1), 1e-15);
    EXPECT_NEAR(yt(0), G * (u0 + u1), 1e-15);
    EXPECT_NEAR(yt(1), -G * (u0 + u1), 1e-15);
    // The symmetric ones answer the transpose with the plain application.
    fem::Vector z1(2), z2(2);
    z1 = 0.0;
    z2 = 0.0;
    // All four entries of this operator are 1, so the two sides both receive u0 + u1 = 0.5, plain
    // and transposed.
    zero.AddMultPA(x, z1);
    zero.AddMultTransposePA(x, z2);
    EXPECT_EQ(z1(0), z2(0));
    EXPECT_EQ(z1(1), z2(1));
    // Normal indices outside 0–2 are refused at construction, naming the index and its value.
    struct Bad {
        // The bad index has to be refused by the constructor itself, so each lambda does no more
        // than construct.
        std::function<void()> make;
        const char* text;
    };
    // The last entry has a valid first index, so that the check of the second one is reached.
    const Bad bad[] = {
        {[&] { d::DGMaxwellOneNormalIntegrator(one, 3); }, "Invalid dimension specification for dir_: 3"},
        {[&] { d::DGMaxwellOneNormalIntegrator(-1); }, "Invalid dimension specification for dir_: -1"},
        {[&] { d::DGMaxwellTwoNormalIntegrator(one, 5, 0); }, "Invalid dimension specification for dir0_: 5"},
        {[&] { d::DGMaxwellTwoNormalIntegrator(one, 0, -2); },
         "Invalid dimension specification for dir1_: -2"}};
    for (const Bad& b : bad) {
        try {
            // Reaching the line after this call means that the constructor accepted the index. Any
            // exception other than std::invalid_argument is not caught and fails the test.
            b.make();
            ADD_FAILURE() << "accepted: " << b.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(b.text), std::string::npos) << e.what();
        }
    }
    // No faces of the type: the products do nothing.
    auto single = hexBox(1, 0);
    HexL2Space s1(*single, 1, 1);
    d::DGMaxwellOneNormalIntegrator lone(one, 0);
    lone.AssemblePAInteriorFaces(s1.fes);
    EXPECT_EQ(lone.numFaces(), 0);
    // Non-empty vectors on purpose: the products must return early because there are no faces, not
    // because there is nothing to read.
    fem::Vector a(8), r(8);
    a = 1.0;
    r = 0.0;
    lone.AddMultPA(a, r);
    lone.AddMultTransposePA(a, r);
    EXPECT_EQ(r.Normlinf(), 0.0);
}

// Fixes the rules for choosing a region. The first region that covers the face wins, a null set
// covers all boundary faces, an empty set covers none.
TEST(DGMaxwellFaces, RegionsAndFaceSets) {
    auto mesh = hexBox(2, 7);
    HexL2Space s(*mesh, 1, 6);
    const std::vector<int> bfaces = dgm::FacesOfType(*mesh, fem::FaceType::Boundary);
    const int f7 = bfaces[7];
    // The set stores mesh face numbers, whereas activeFaces() reports positions; this test keeps
    // f7 and 7 apart for that reason.
    auto set7 = std::make_shared<dgm::FaceSet>(dgm::FaceSet{f7});
    auto empty = std::make_shared<dgm::FaceSet>();
    using Region = DGMaxwellAbsorbingBoundaryIntegrator::Region;
    // [A (no set), B ({f7})]: face 7 takes A.
    {
        std::vector<Region> r;
        r.push_back({dGMaxwellFaceConstant(1.0), dGMaxwellFaceConstant(1.0), nullptr});
        r.push_back({dGMaxwellFaceConstant(2.0), dGMaxwellFaceConstant(2.0), set7});
        DGMaxwellAbsorbingBoundaryIntegrator abc(std::move(r), 1.0);
        const Region* found = abc.findRegion(f7);
        ASSERT_NE(found, nullptr);
        // The region found is identified by its missing face set, since only the first one has
        // none.
        EXPECT_EQ(found->faces, nullptr);
    }
    // An empty set covers nothing, even first; uncovered faces count in the positions.
    {
        std::vector<Region> r;
        r.push_back({dGMaxwellFaceConstant(1.0), dGMaxwellFaceConstant(1.0), empty});
        r.push_back({dGMaxwellFaceConstant(2.0), dGMaxwellFaceConstant(2.0), set7});
        DGMaxwellAbsorbingBoundaryIntegrator abc(std::move(r), 1.0);
        EXPECT_EQ(abc.findRegion(bfaces[0]), nullptr);
        abc.AssemblePABoundaryFaces(s.fes);
        // The value 7 is the position in the boundary list. Faces without a region are left out
        // but still advance the count, which keeps the positions in step with the face vectors.
        EXPECT_EQ(abc.activeFaces(), std::vector<int>{7});
    }
    // No regions, or a wall with an empty set: nothing, and zero face matrices.
    {
        DGMaxwellAbsorbingBoundaryIntegrator abc({}, 1.0);
        DGMaxwellPecBoundaryIntegrator pec(dGMaxwellFaceConstant(1.0), empty);
        abc.AssemblePABoundaryFaces(s.fes);
        pec.AssemblePABoundaryFaces(s.fes);
        // 12 values per trace dof and 4 trace dofs at order 1, for each boundary face. The full
        // size is given although no face is active.
        fem::Vector x = randomVector(12 * 4 * static_cast<int>(bfaces.size()), 1), y(x.Size());
        y = 0.0;
        abc.AddMultPA(x, y);
        pec.AddMultPA(x, y);
        EXPECT_EQ(y.Normlinf(), 0.0);
        fem::DenseMatrix m;
        // A face that no region covers must still yield a matrix filled with zeros, so that LEGACY
        // assembly can add it like any other.
        fem::FaceElementTransformations& T = *mesh->GetFaceElementTransformations(bfaces[0]);
        abc.AssembleFaceMatrix(*s.fes.GetFE(T.Elem1No), *s.fes.GetFE(T.Elem1No), T, m);
        EXPECT_EQ(m.MaxMaxNorm(), 0.0);
        pec.AssembleFaceMatrix(*s.fes.GetFE(T.Elem1No), *s.fes.GetFE(T.Elem1No), T, m);
        EXPECT_EQ(m.MaxMaxNorm(), 0.0);
    }
}

// Tests the helpers behind the integrators on their own: the common set-up, the sampling of a
// coefficient at face points and the 0/1 mask made from a face set.
TEST(DGMaxwellFaces, HelpersSampleCoefficientsAndBuildMasks) {
    auto mesh = hexBox(2, 8);
    HexL2Space s(*mesh, 2, 6);
    int nf = 0, D1D = 0, Q1D = 0;
    const fem::FaceGeometricFactors* geom = nullptr;
    const fem::DofToQuad* maps = nullptr;
    // Returns the rule and fills the counts, tables and geometry through the reference arguments.
    // The calls below reuse `ir`, `nf` and `Q1D`, so all samples refer to the same points.
    const fem::IntegrationRule* ir = dgm::PAJumpSetupCommon(
        s.fes, fem::FaceType::Interior, fem::MemoryType::DEFAULT, nf, geom, maps, D1D, Q1D, 12, "test");
    ASSERT_NE(ir, nullptr);
    const std::vector<int> ifaces = dgm::FacesOfType(*mesh, fem::FaceType::Interior);
    EXPECT_EQ(nf, static_cast<int>(ifaces.size()));
    EXPECT_EQ(D1D, 3);
    // A dGMaxwellFaceConstant gives one value; a field that jumps across x = 1/2 gives the mean there.
    fem::Vector beta;
    fem::ConstantCoefficient three(3.0);
    dgm::EvaluateBetaAtFaceQPoints(three, mesh.get(), *ir, fem::FaceType::Interior, nf, Q1D, beta);
    // One entry instead of nf · Q1D²: readers of the sampled data have to handle both lengths.
    ASSERT_EQ(beta.Size(), 1);
    EXPECT_EQ(beta(0), 3.0);
    fem::Vector center;
    for (int e = 0; e < mesh->GetNE(); e++) {
        mesh->GetElementCenter(e, center);
        // Splits the mesh by element centre into attribute 1 on the left and 2 on the right, so
        // that the piecewise coefficient is 1 and 3 there.
        mesh->SetAttribute(e, center(0) < 0.5 ? 1 : 2);
    }
    // Refreshes the mesh's list of attributes after they were changed element by element.
    mesh->SetAttributes();
    fem::Vector values(2);
    values(0) = 1.0;
    values(1) = 3.0;
    fem::PWConstCoefficient jump(values);
    dgm::EvaluateBetaAtFaceQPoints(jump, mesh.get(), *ir, fem::FaceType::Interior, nf, Q1D, beta);
    ASSERT_EQ(beta.Size(), nf * Q1D * Q1D);
    // Physical coordinates of the same points, stored point first, then coordinate, then face;
    // they give an independent reference for the samples.
    const fem::FaceGeometricFactors* xg =
        mesh->GetFaceGeometricFactors(*ir, fem::FaceGeometricFactors::COORDINATES, fem::FaceType::Interior);
    const int nq = Q1D * Q1D;
    for (int f = 0; f < nf; f++)
        for (int q = 0; q < nq; q++) {
            const double x0 = xg->X(q + nq * (0 + 3 * f));
            // On the plane x = 1/2 the neighbours carry 1 and 3, and the mean is 2. Elsewhere both
            // neighbours agree and the mean is their common value. These numbers are exact in
            // floating point, hence the equality check.
            const double expect = std::abs(x0 - 0.5) < 1e-12 ? 2.0 : x0 < 0.5 ? 1.0 : 3.0;
            EXPECT_EQ(beta(q + nq * f), expect);
        }
    // A varying coefficient follows side 0's lexicographic point order.
    fem::FunctionCoefficient xyz([](const fem::Vector& x) { return x(0) + 10.0 * x(1) + 100.0 * x(2); });
    dgm::EvaluateBetaAtFaceQPoints(xyz, mesh.get(), *ir, fem::FaceType::Interior, nf, Q1D, beta);
    // i runs through all faces in one go: i % nq is the point and i / nq the face.
    for (int i = 0; i < nq * nf; i++)
        EXPECT_NEAR(beta(i),
                    xg->X(i % nq + nq * 3 * (i / nq)) + 10.0 * xg->X(i % nq + nq * (1 + 3 * (i / nq))) +
                        100.0 * xg->X(i % nq + nq * (2 + 3 * (i / nq))),
                    1e-12);

    // Masks: a set with interior and boundary faces marks the interior ones of the type only.
    const std::vector<int> bfaces = dgm::FacesOfType(*mesh, fem::FaceType::Boundary);
    // Mixes one interior and one boundary face, so each mask has to pick out the entry that
    // belongs to its own type.
    dgm::FaceCouplingOverride ovr{1.0, 0.0,
                                  std::make_shared<dgm::FaceSet>(dgm::FaceSet{ifaces[2], bfaces[0]})};
    fem::Vector mask;
    dgm::BuildFaceMask(ovr, mesh.get(), fem::FaceType::Interior, nf, mask);
    // The mask is indexed by position among the faces of the type, so the third interior face
    // marks entry 2.
    for (int f = 0; f < nf; f++)
        EXPECT_EQ(mask(f), f == 2 ? 1.0 : 0.0);
    dgm::BuildFaceMask(ovr, mesh.get(), fem::FaceType::Boundary, static_cast<int>(bfaces.size()), mask);
    EXPECT_EQ(mask(0), 1.0);
    // Entry 0 already accounts for the whole sum, so the interior face in the set has left no mark
    // here.
    EXPECT_EQ(mask.Sum(), 1.0);
}

// A table of calls that must fail, each with its expected message, followed by the calls on empty
// set-ups that must do nothing instead.
TEST(DGMaxwellFaces, BadInputIsRefused) {
    auto hexes = hexBox(2, 3);
    auto quads = fem::test::MakeBox(fem::Geometry::SQUARE, {2, 0, 0.0});
    auto tets = fem::test::MakeBox(fem::Geometry::TETRAHEDRON, {1, 0, 0.0});
    // One valid space and three that break one requirement each: dimension, element shape and
    // number of components.
    HexL2Space s(*hexes, 1, 6), q2(*quads, 1, 6), t3(*tets, 1, 6), three(*hexes, 1, 3);
    int nf = 0;
    const std::vector<int> ifaces = dgm::FacesOfType(*hexes, fem::FaceType::Interior);
    const int nfi = static_cast<int>(ifaces.size());
    // Gives each case a new integrator, so no set-up carries over from one case to the next.
    auto flux = [] {
        return DGMaxwellFluxIntegrator(dGMaxwellFaceConstant(1.0), dGMaxwellFaceConstant(1.0), 1.0);
    };
    struct Case {
        const char* name;
        std::function<void()> run;
        std::string expect; // the message up to the call-site trailer, or a part of it
        // True compares the message up to the trailer exactly; false only looks for `expect`
        // inside it, for messages that go on with details such as a face number.
        bool whole;
    };
    fem::Vector out;
    fem::FunctionCoefficient nanAtRight(
        [](const fem::Vector& x) { return x(0) > 0.75 ? std::nan("") : 1.0; });
    const Case cases[] = {
        {"2-D mesh", [&] { flux().AssemblePAInteriorFaces(q2.fes); },
         "Verification failed: (mesh->Dimension() == 3) is false:\n --> Maxwell DG PA integrators require a "
         "3D mesh.",
         true},
        {"tetrahedra", [&] { flux().AssemblePAInteriorFaces(t3.fes); }, "element 0 is a Tetrahedron", false},
        {"three components", [&] { flux().AssemblePABoundaryFaces(three.fes); },
         "DGMaxwellFluxIntegrator: the space has 3 components, expected 6.", false},
        {"face count of the coefficient walk",
         [&] {
             // A function and not a ConstantCoefficient: a constant is stored as one value, while
             // this one has to be sampled face by face, which is where the count is checked.
             fem::FunctionCoefficient c([](const fem::Vector&) { return 1.0; });
             dgm::EvaluateBetaAtFaceQPoints(c, hexes.get(), fem::IntRules.Get(fem::Geometry::SQUARE, 3),
                                            fem::FaceType::Interior, nfi + 1, 2, out);
         },
         "Verification failed: (f_ind == nf) is false:\n --> EvaluateBetaAtFaceQPoints: incorrect face "
         "count.",
         true},
        {"face count of the mask",
         [&] {
             // An empty set, so that the wrong count is the only thing to object to.
             dgm::FaceCouplingOverride o{1.0, -1.0, std::make_shared<dgm::FaceSet>()};
             dgm::BuildFaceMask(o, hexes.get(), fem::FaceType::Interior, nfi - 1, out);
         },
         "Verification failed: (f_ind == nf) is false:\n --> BuildFaceMask: incorrect face count.", true},
        {"face outside the mesh",
         [&] {
             // Valid face numbers end at GetNumFaces() − 1, so this tests the first number past
             // the end. The message must name it and not 1000.
             dgm::FaceCouplingOverride o{
                 1.0, -1.0, std::make_shared<dgm::FaceSet>(dgm::FaceSet{3, 1000, hexes->GetNumFaces()})};
             dgm::BuildFaceMask(o, hexes.get(), fem::FaceType::Interior, nfi, out);
         },
         "BuildFaceMask: face " + std::to_string(hexes->GetNumFaces()) +
             " of the override's face set is not a face",
         false},
        {"NaN admittance",
         [&] {
             // The coefficient is a local variable, so the shared pointer gets a deleter that does
             // nothing. The coefficient has to outlive the integrator, which is gone when the
             // lambda returns.
             DGMaxwellFluxIntegrator f(
                 std::shared_ptr<fem::Coefficient>(&nanAtRight, [](fem::Coefficient*) {}),
                 dGMaxwellFaceConstant(1.0), 1.0);
             f.AssemblePAInteriorFaces(s.fes);
         },
         "DGMaxwellFluxIntegrator: the coefficient is nan at a quadrature point of face", false},
        {"infinite impedance on a wall region",
         [&] {
             std::vector<DGMaxwellAbsorbingBoundaryIntegrator::Region> r;
             // Set-up must reject infinite values as well as NaN, and name the impedance, not the
             // admittance, as the one at fault.
             r.push_back({dGMaxwellFaceConstant(1.0), dGMaxwellFaceConstant(HUGE_VAL), nullptr});
             DGMaxwellAbsorbingBoundaryIntegrator abc(std::move(r), 1.0);
             abc.AssemblePABoundaryFaces(s.fes);
         },
         "DGMaxwellAbsorbingBoundaryIntegrator: the impedance is inf at a quadrature point of face", false},
        {"sheet transpose",
         [&] {
             fem::Vector x, y;
             // The integrator has not been set up and the vectors are empty; the transpose is
             // refused before either matters.
             DGMaxwellPecInteriorIntegrator(dGMaxwellFaceConstant(1.0), dGMaxwellFaceConstant(1.0), nullptr)
                 .AddMultTransposePA(x, y);
         },
         std::string(fem::ABORT_PREFIX) + "DGMaxwellPecInteriorIntegrator::AddMultTransposePA is not "
                                          "implemented (the operator only uses Mult).",
         true},
        {"flux transpose",
         [&] {
             fem::Vector x, y;
             flux().AddMultTransposePA(x, y);
         },
         std::string(fem::ABORT_PREFIX) +
             "DGMaxwellFluxIntegrator::AddMultTransposePA is not implemented (the operator only uses Mult).",
         true},
        {"absorbing transpose",
         [&] {
             fem::Vector x, y;
             DGMaxwellAbsorbingBoundaryIntegrator({}, 1.0).AddMultTransposePA(x, y);
         },
         std::string(fem::ABORT_PREFIX) + "DGMaxwellAbsorbingBoundaryIntegrator::AddMultTransposePA is not "
                                          "implemented (only Mult is used).",
         true},
        {"wall transpose",
         [&] {
             fem::Vector x, y;
             DGMaxwellPecBoundaryIntegrator(dGMaxwellFaceConstant(1.0), nullptr).AddMultTransposePA(x, y);
         },
         std::string(fem::ABORT_PREFIX) + "DGMaxwellPecBoundaryIntegrator::AddMultTransposePA is not "
                                          "implemented (the operator only uses Mult).",
         true},
        {"short face vector",
         [&] {
             auto f = flux();
             f.AssemblePAInteriorFaces(s.fes);
             // One entry short on the input side only, which the length check must catch before
             // the kernel reads past the end.
             fem::Vector x(12 * 4 * nfi - 1), y(12 * 4 * nfi);
             f.AddMultPA(x, y);
         },
         "DGMaxwellFluxIntegrator::AddMultPA: vectors of sizes", false},
    };
    (void)nf;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string msg = errorOf(c.run);
        if (c.whole) {
            EXPECT_EQ(head(msg), c.expect);
        } else {
            EXPECT_NE(msg.find(c.expect), std::string::npos) << msg;
        }
    }
    // Before any set-up, and after one that found no faces, the products do nothing.
    auto one = hexBox(1, 0);
    HexL2Space s1(*one, 1, 6);
    auto f = flux();
    // Sized for one interior face at order 1, 4 · 6 · 2 = 48, although the mesh has none.
    fem::Vector x(48), y(48);
    x = 1.0;
    y = 0.0;
    f.AddMultPA(x, y);
    f.AssemblePAInteriorFaces(s1.fes);
    EXPECT_EQ(f.numFaces(), 0);
    f.AddMultPA(x, y);
    EXPECT_EQ(y.Normlinf(), 0.0);
}

// Floating-point sums depend on their order, so identical bits are only possible if the order of
// additions is fixed, whatever the batch limits or the number of threads. Comparisons here are
// exact.
TEST(DGMaxwellFaces, BatchesAndThreadsGiveTheSameBits) {
    auto mesh = hexBox(6, 23);
    HexL2Space s(*mesh, 3, 6);
    DGMaxwellFluxIntegrator flux(admittanceField(), impedanceField(), 1.0);
    flux.AssemblePAInteriorFaces(s.fes);
    // Values per face: 6 components · 2 sides · 16 trace dofs at order 3 = 192.
    const int nf = flux.numFaces(), blk = 12 * 16;
    const fem::Vector x = randomVector(blk * nf, 9);
    fem::Vector one(blk * nf), three(blk * nf);
    one = 0.0;
    flux.AddMultPA(x, one);
    // Uneven batches [0, 7), [7, 8) and [8, nf), among them one with a single face, to catch
    // errors at the limits.
    const int cuts[4] = {0, 7, 8, nf};
    for (int b = 0; b < 3; b++) {
        const int first = cuts[b], count = cuts[b + 1] - cuts[b];
        // While the scope lives, the integrator takes its point data from face `first` on. The
        // vectors passed in hold only the batch and start at their own index 0. The scope ends
        // with each pass of the loop.
        fem::pa::BatchScope scope(first, count);
        fem::Vector xb(x.GetData() + blk * first, blk * count), yb(blk * count);
        yb = 0.0;
        flux.AddMultPA(xb, yb);
        for (int i = 0; i < blk * count; i++)
            three(blk * first + i) = yb(i);
    }
    for (int i = 0; i < blk * nf; i++)
        ASSERT_EQ(one(i), three(i));

    // The PARTIAL form of flux + wall + absorbing on 1 and 8 threads.
    fem::Device omp("omp");
    // The thread count is a global setting; it is put back before the comparisons, since ASSERT_EQ
    // leaves the test at the first failure.
    const int saved = omp_get_max_threads();
    fem::BilinearForm a(&s.fes);
    a.AddInteriorFaceIntegrator(new DGMaxwellFluxIntegrator(admittanceField(), impedanceField(), 1.0));
    const std::vector<int> bfaces = dgm::FacesOfType(*mesh, fem::FaceType::Boundary);
    // The two sets split the boundary without overlap, so each boundary face gets either the wall
    // or the absorbing condition.
    auto half = std::make_shared<dgm::FaceSet>(bfaces.begin(), bfaces.begin() + bfaces.size() / 2);
    auto rest = std::make_shared<dgm::FaceSet>(bfaces.begin() + bfaces.size() / 2, bfaces.end());
    a.AddBdrFaceIntegrator(new DGMaxwellPecBoundaryIntegrator(admittanceField(), half));
    std::vector<DGMaxwellAbsorbingBoundaryIntegrator::Region> regions;
    regions.push_back({admittanceField(), impedanceField(), rest});
    a.AddBdrFaceIntegrator(new DGMaxwellAbsorbingBoundaryIntegrator(std::move(regions), 1.0));
    a.SetAssemblyLevel(fem::AssemblyLevel::PARTIAL);
    a.Assemble();
    const fem::Vector u = randomVector(s.fes.GetVSize(), 2);
    fem::Vector y1(u.Size()), y8(u.Size());
    omp_set_num_threads(1);
    a.Mult(u, y1);
    omp_set_num_threads(8);
    a.Mult(u, y8);
    omp_set_num_threads(saved);
    // Elements receive contributions from several faces. A result that matches bit for bit shows
    // that these are gathered in an order that does not depend on which thread did which face.
    for (int i = 0; i < u.Size(); i++)
        ASSERT_EQ(y1(i), y8(i));
}

} // namespace
