/*
 * Checks the element restrictions built from finite element spaces by applying them to known
 * vectors and comparing the element values with what fem computes for the same dofs. Volume lists
 * are compared with fem's gather, boundary lists with a linear field evaluated at the physical
 * face nodes. The stored curl orientations are read directly, and unusable element lists must be
 * refused with a telling message and a handle that stays null. The helper restrict carries a
 * vector through one restriction; its result is ordered by element, then component, then node.
 */
#include "Core/Weakforms/FastIntegrators/tests/CeedTestParts.hpp"

#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/Restriction.hpp"

#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_base.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <functional>
#include <memory>
#include <numeric>
#include <string>

namespace ceed = ostrel::Core::WeakForms::FastIntegrators::ceed;

namespace {

using ceed_test::CeedFixture;
using ceed_test::errorOf;

class CeedRestriction : public CeedFixture {};

// Applies the restriction to x (L -> E) and returns the E-vector.
std::vector<double> restrict(Ceed c, CeedElemRestriction r, const fem::Vector& x, CeedSize esize) {
    CeedVector u = nullptr, v = nullptr;
    ceed::initCeedVector(x, c, &u);
    EXPECT_EQ(CeedVectorCreate(c, esize, &v), 0);
    EXPECT_EQ(CeedVectorSetArray(v, CEED_MEM_HOST, CEED_COPY_VALUES, nullptr), 0);
    EXPECT_EQ(CeedElemRestrictionApply(r, CEED_NOTRANSPOSE, u, v, CEED_REQUEST_IMMEDIATE), 0);
    const CeedScalar* e = nullptr;
    CeedVectorGetArrayRead(v, CEED_MEM_HOST, &e);
    // Copied out before the array is restored and the vector destroyed, since e points to memory
    // the vector manages.
    std::vector<double> out(e, e + esize);
    CeedVectorRestoreArrayRead(v, &e);
    CeedVectorDestroy(&u);
    CeedVectorDestroy(&v);
    return out;
}

// One row of the gather test: how to build the mesh and the space, and which storage type the
// restriction must choose for them.
struct RestrictionCase {
    const char* name;
    int dim;
    fem::Element::Type type;
    // Returns a new collection that the caller owns; the test loop puts it into a unique_ptr.
    std::function<fem::FiniteElementCollection*(int dim)> fec;
    int vdim;
    int ordering;
    // True keeps the dof order of the finite element itself; false asks for lexicographic order on
    // scalar tensor-product elements.
    bool native;
    CeedRestrictionType expected;
};

// Every variant must give, element by element, the values fem's own gather gives (signed dofs,
// inverse face transformation), in lexicographic order where the element has a dof map.
TEST_F(CeedRestriction, ElementValuesEqualTheFiniteElementGather) {
    using fem::Element;
    // The expected type follows from what a dof needs on its way to the element. H1 and L2 values
    // are plain copies, and RT and lowest-order ND values need a sign. On tetrahedra, ND from p =
    // 2 on has pairs of face dofs that mix under the face orientation, which a sign alone cannot
    // express.
    const RestrictionCase cases[] = {
        {"H1 p2 hex vdim3 byNODES", 3, Element::HEXAHEDRON,
         [](int d) { return new fem::H1_FECollection(2, d); }, 3, fem::Ordering::byNODES, false,
         CEED_RESTRICTION_STANDARD},
        {"H1 p2 hex vdim3 byVDIM", 3, Element::HEXAHEDRON,
         [](int d) { return new fem::H1_FECollection(2, d); }, 3, fem::Ordering::byVDIM, false,
         CEED_RESTRICTION_STANDARD},
        {"H1 p3 hex native", 3, Element::HEXAHEDRON, [](int d) { return new fem::H1_FECollection(3, d); }, 1,
         fem::Ordering::byNODES, true, CEED_RESTRICTION_STANDARD},
        {"H1 p3 tet", 3, Element::TETRAHEDRON, [](int d) { return new fem::H1_FECollection(3, d); }, 1,
         fem::Ordering::byNODES, false, CEED_RESTRICTION_STANDARD},
        {"ND p1 tet", 3, Element::TETRAHEDRON, [](int d) { return new fem::ND_FECollection(1, d); }, 1,
         fem::Ordering::byNODES, false, CEED_RESTRICTION_ORIENTED},
        {"ND p2 tet", 3, Element::TETRAHEDRON, [](int d) { return new fem::ND_FECollection(2, d); }, 1,
         fem::Ordering::byNODES, false, CEED_RESTRICTION_CURL_ORIENTED},
        {"ND p3 tet", 3, Element::TETRAHEDRON, [](int d) { return new fem::ND_FECollection(3, d); }, 1,
         fem::Ordering::byNODES, false, CEED_RESTRICTION_CURL_ORIENTED},
        {"ND p2 hex", 3, Element::HEXAHEDRON, [](int d) { return new fem::ND_FECollection(2, d); }, 1,
         fem::Ordering::byNODES, false, CEED_RESTRICTION_ORIENTED},
        {"ND p2 tri (2-D, no curl orientations)", 2, Element::TRIANGLE,
         [](int d) { return new fem::ND_FECollection(2, d); }, 1, fem::Ordering::byNODES, false,
         CEED_RESTRICTION_ORIENTED},
        {"RT p1 tet", 3, Element::TETRAHEDRON, [](int d) { return new fem::RT_FECollection(1, d); }, 1,
         fem::Ordering::byNODES, false, CEED_RESTRICTION_ORIENTED},
        {"L2 p2 quad", 2, Element::QUADRILATERAL, [](int d) { return new fem::L2_FECollection(2, d); }, 1,
         fem::Ordering::byNODES, false, CEED_RESTRICTION_STANDARD},
    };
    for (const RestrictionCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        fem::Mesh mesh = tc.dim == 3 ? fem::Mesh::MakeCartesian3D(2, 2, 2, tc.type)
                                     : fem::Mesh::MakeCartesian2D(3, 2, tc.type, true);
        std::unique_ptr<fem::FiniteElementCollection> fec(tc.fec(tc.dim));
        fem::FiniteElementSpace fes(&mesh, fec.get(), tc.vdim, tc.ordering);
        std::vector<int> elements(mesh.GetNE());
        std::iota(elements.begin(), elements.end(), 0);
        CeedElemRestriction r = nullptr;
        ceed::initRestriction(fes, elements, false, tc.native, false, c, &r);
        CeedRestrictionType type;
        ASSERT_EQ(CeedElemRestrictionGetType(r, &type), 0);
        EXPECT_EQ(type, tc.expected);
        CeedInt ncomp = 0, compstride = 0;
        CeedSize lsize = 0;
        CeedElemRestrictionGetNumComponents(r, &ncomp);
        CeedElemRestrictionGetCompStride(r, &compstride);
        CeedElemRestrictionGetLVectorSize(r, &lsize);
        EXPECT_EQ(ncomp, tc.vdim);
        // Interleaved components lie next to each other, so the stride is 1; otherwise they are a
        // whole block of dofs apart. For H1 p2 on the 2×2×2 hexahedra that block has 5³ = 125
        // entries and the L-vector 375. A scalar space reports 1 in either ordering.
        EXPECT_EQ(compstride, (tc.vdim == 1 || tc.ordering == fem::Ordering::byVDIM) ? 1 : fes.GetNDofs());
        EXPECT_EQ(lsize, fes.GetVSize());

        fem::Vector x(fes.GetVSize());
        x.Randomize(7);
        const int P = fes.GetFE(0)->GetDof();
        // One value per element, node and component: 8 · 27 · 3 = 648 for the H1 p2 hexahedra with
        // three components.
        const auto E = restrict(c, r, x, CeedSize(mesh.GetNE()) * P * tc.vdim);
        const auto* tel = dynamic_cast<const fem::TensorBasisElement*>(fes.GetFE(0));
        // Vector-valued elements are left out although ND hexahedra are tensor elements too: their
        // values are compared in fem's own order.
        const bool lexico = !tc.native && tel && fes.GetFE(0)->GetRangeType() != fem::FiniteElement::VECTOR;
        double worst = 0.0;
        for (int e = 0; e < mesh.GetNE(); ++e) {
            fem::Array<int> vdofs;
            fem::DofTransformation dt;
            fes.GetElementVDofs(e, vdofs, dt);
            fem::Vector el;
            // GetSubVector flips the sign of entries with a negative dof index. This has to come
            // before the inverse transformation, which works on values already signed for the
            // element.
            x.GetSubVector(vdofs, el);
            dt.InvTransformPrimal(el);
            // The gathered vector holds one block of P values per component, whichever ordering
            // the space uses.
            for (int comp = 0; comp < tc.vdim; ++comp) {
                for (int k = 0; k < P; ++k) {
                    double expected = el(comp * P + k);
                    // An empty map means the element's own order is lexicographic already, so the
                    // value is taken as it is.
                    if (lexico && tel->GetDofMap().Size()) {
                        const int m = tel->GetDofMap()[k];
                        // A negative map entry m stands for dof -1 - m with opposite sign: m = -4
                        // reads dof 3 and negates it.
                        expected = (m >= 0 ? 1.0 : -1.0) * el(comp * P + (m >= 0 ? m : -1 - m));
                    }
                    // With three components and P = 27, element 1, component 2, node 3 is read
                    // from (1 · 3 + 2) · 27 + 3 = 138.
                    worst =
                        std::max(worst, std::abs(E[(std::size_t(e) * tc.vdim + comp) * P + k] - expected));
                }
            }
        }
        // The bound can be this tight because a gather only copies, negates or combines a few
        // entries; no geometry is evaluated.
        EXPECT_LE(worst, 1e-15);
        CeedElemRestrictionDestroy(&r);
    }
}

// Boundary restrictions: a space with boundary elements uses them; a discontinuous space finds
// each face node among the adjacent element's nodes. A linear field must be read back exactly
// at the physical face nodes either way.
TEST_F(CeedRestriction, BoundaryEntriesReadTheFieldAtTheFaceNodes) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(2, 1, 2, fem::Element::TETRAHEDRON);
    auto f = [](const fem::Vector& p) { return 1.0 + 2.0 * p(0) - 3.0 * p(1) + 0.5 * p(2); };
    for (bool discontinuous : {false, true}) {
        SCOPED_TRACE(discontinuous ? "L2 p2 (adjacent elements)" : "H1 p2 (boundary elements)");
        std::unique_ptr<fem::FiniteElementCollection> fec;
        // Gauss-Lobatto nodes include the element's faces, so each face node coincides with a node
        // of the adjacent element and can be found there.
        if (discontinuous)
            fec = std::make_unique<fem::L2_FECollection>(2, 3, fem::BasisType::GaussLobatto);
        else
            fec = std::make_unique<fem::H1_FECollection>(2, 3);
        fem::FiniteElementSpace fes(&mesh, fec.get());
        // Nodal interpolation of f, element by element.
        fem::Vector x(fes.GetVSize());
        // In the H1 space a shared dof is written once by each of its elements, every time with
        // the same point value up to round-off, so the order of the elements does not matter.
        for (int e = 0; e < mesh.GetNE(); ++e) {
            fem::IsoparametricTransformation T;
            mesh.GetElementTransformation(e, &T);
            fem::DenseMatrix pts;
            T.Transform(fes.GetFE(e)->GetNodes(), pts);
            fem::Array<int> dofs;
            fes.GetElementDofs(e, dofs);
            for (int j = 0; j < dofs.Size(); ++j) {
                fem::Vector p(3);
                for (int k = 0; k < 3; ++k)
                    p(k) = pts(k, j);
                x(dofs[j]) = f(p);
            }
        }
        std::vector<int> bdr(mesh.GetNBE());
        std::iota(bdr.begin(), bdr.end(), 0);
        CeedElemRestriction r = nullptr;
        ceed::initRestriction(fes, bdr, true, c, &r);
        // The discontinuous space has no boundary element, so the trace element supplies the face
        // nodes. Its node order is also the order in which the restriction must list the values of
        // a face.
        const fem::FiniteElement* face_el =
            discontinuous ? fes.GetTraceElement(0, fem::Geometry::TRIANGLE) : fes.GetBE(0);
        const int P = face_el->GetDof();
        const auto E = restrict(c, r, x, CeedSize(mesh.GetNBE()) * P);
        double worst = 0.0;
        for (int b = 0; b < mesh.GetNBE(); ++b) {
            fem::IsoparametricTransformation T;
            // The boundary element's own map places the face nodes in space, independently of the
            // volume maps that filled x. A restriction that picked the wrong dof or permuted a
            // face would read f at another point.
            mesh.GetBdrElementTransformation(b, &T);
            fem::DenseMatrix pts;
            T.Transform(face_el->GetNodes(), pts);
            for (int j = 0; j < P; ++j) {
                fem::Vector p(3);
                for (int k = 0; k < 3; ++k)
                    p(k) = pts(k, j);
                worst = std::max(worst, std::abs(E[std::size_t(b) * P + j] - f(p)));
            }
        }
        // Looser than the bound of the gather test, because the points behind the two values come
        // from different transformations and differ by round-off.
        EXPECT_LE(worst, 1e-12);
        CeedElemRestrictionDestroy(&r);
    }
}

// A discontinuous space whose trace nodes are not element nodes (Gauss-Legendre points lie inside
// the element, not on its faces) leaves face nodes without a dof: refused, naming the face node.
TEST_F(CeedRestriction, BoundaryFaceNodeWithoutElementNodeIsRefused) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(1, 1, 1, fem::Element::TETRAHEDRON);
    fem::L2_FECollection fec(1, 3, fem::BasisType::GaussLegendre);
    fem::FiniteElementSpace fes(&mesh, &fec);
    // Without this the restriction could use boundary elements, and the search among the element's
    // nodes would not be reached.
    ASSERT_EQ(fes.GetBE(0), nullptr);
    std::vector<int> bdr(mesh.GetNBE());
    std::iota(bdr.begin(), bdr.end(), 0);
    CeedElemRestriction r = nullptr;
    const std::string msg = errorOf([&] { ceed::initRestriction(fes, bdr, true, c, &r); });
    EXPECT_NE(msg.find("boundary element 0: face node 0 matches no node of element"), std::string::npos)
        << msg;
    // The refusal must come before the handle is set, so there is nothing to destroy here.
    EXPECT_EQ(r, nullptr);
}

// A column whose inverse transformation is the unit vector and whose dof is negative stores -1 on
// the diagonal and nothing beside it; every stored entry is -1, 0 or 1.
TEST_F(CeedRestriction, CurlOrientationsAreSignedUnitsOnTheBand) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(1, 1, 1, fem::Element::TETRAHEDRON);
    fem::ND_FECollection fec(2, 3);
    fem::FiniteElementSpace fes(&mesh, &fec);
    std::vector<int> elements(mesh.GetNE());
    std::iota(elements.begin(), elements.end(), 0);
    CeedElemRestriction r = nullptr;
    ceed::initRestriction(fes, elements, false, c, &r);
    const CeedInt8* co = nullptr;
    ASSERT_EQ(CeedElemRestrictionGetCurlOrientations(r, CEED_MEM_HOST, &co), 0);
    // For p = 2 on a tetrahedron P is 20: two dofs on each of the 6 edges, then two on each of the
    // 4 faces.
    const int P = fes.GetFE(0)->GetDof();
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::Array<int> dofs;
        fes.GetElementDofs(e, dofs);
        // Each dof stores three entries: below, on and above the diagonal. The first dof of an
        // element has no neighbour before it and the last none after it, so these two outer
        // entries must be 0, or values of another element would leak in.
        EXPECT_EQ(co[3 * (e * P) + 0], 0);
        EXPECT_EQ(co[3 * (e * P + P - 1) + 2], 0);
        for (int k = 0; k < 6 * 2; ++k) { // edge dofs: no face transformation
            EXPECT_EQ(co[3 * (e * P + k) + 1], dofs[k] < 0 ? -1 : 1) << "element " << e << " dof " << k;
            if (k > 0) {
                EXPECT_EQ(co[3 * (e * P + k) + 0], 0);
            }
            // At k = 11 this is the entry toward dof 12, the first face dof: edge and face dofs
            // must stay uncoupled.
            if (k + 1 < P) {
                EXPECT_EQ(co[3 * (e * P + k) + 2], 0);
            }
        }
        for (int k = 0; k < 3 * P; ++k)
            EXPECT_LE(std::abs(int(co[3 * e * P + k])), 1);
    }
    // The borrowed array is handed back before the restriction that owns it is destroyed.
    CeedElemRestrictionRestoreCurlOrientations(r, &co);
    CeedElemRestrictionDestroy(&r);
}

TEST_F(CeedRestriction, RefusesEmptyMixedAndUnknownElementLists) {
    // One triangle and one quadrilateral.
    fem::Mesh mixed(2, 5, 2, 0, 2);
    mixed.AddVertex(0, 0);
    mixed.AddVertex(1, 0);
    mixed.AddVertex(1, 1);
    mixed.AddVertex(0, 1);
    mixed.AddVertex(2, 0.5);
    // Added first, so the quadrilateral is element 0 and the triangle element 1; they share the
    // edge between vertices 1 and 2.
    mixed.AddQuad(0, 1, 2, 3);
    mixed.AddTriangle(1, 4, 2);
    mixed.FinalizeTopology();
    mixed.Finalize();
    fem::H1_FECollection fec(1, 2);
    fem::FiniteElementSpace fes(&mixed, &fec);
    CeedElemRestriction r = nullptr;
    // The first list entry sets the finite element that the others must share. Index 7 has to be
    // caught by the range check before its element is looked up, as the mesh has only elements 0
    // and 1.
    const struct {
        std::vector<int> list;
        const char* expected;
    } rows[] = {
        {{}, "the element list is empty"},
        {{0, 1}, "element 1 (list entry 1) does not share the finite element of 0"},
        {{0, 7}, "element 7 is not an element of the mesh (0 .. 1)"},
    };
    for (const auto& row : rows) {
        const std::string msg = errorOf([&] { ceed::initRestriction(fes, row.list, false, c, &r); });
        EXPECT_NE(msg.find(row.expected), std::string::npos) << msg;
        // All rows share one handle, so a refusal that set it would also show up in the rows after
        // it.
        EXPECT_EQ(r, nullptr);
    }
}

} // namespace
