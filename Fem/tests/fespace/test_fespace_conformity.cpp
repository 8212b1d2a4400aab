// Conformity of the global numbering on meshes whose vertex numbers, element order and local
// vertex orders are shuffled: random H1 fields are continuous, ND fields tangentially and RT fields
// normally continuous at the quadrature points of every interior face (orders 1-4, dof
// transformations applied), and ND boundary elements carry the volume field's tangential trace.
#include "Fem/fem/fe_coll.hpp"
#include "Fem/tests/fespace/fespace_test_util.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <set>
#include <string>

using namespace fem;
using namespace fem::test;

namespace {

// Builds small meshes, fills finite element fields with random or projected dofs, and checks that
// neighbouring elements, boundary elements and face elements agree on the traces they share.
// MaxJump does the work for the continuity tests: it makes a space with MakeColl and compares both
// sides of the interior faces. The later tests rebuild traces by hand from dof lists,
// transformations and face shapes. The last one pairs faces on opposite sides of a box and
// predicts one side's dofs from the other's. In these tests the integration points of a
// transformation have to be set before its Jacobian or mapped shapes are used.
enum class Kind { H1, ND, RT };

// RT is created with p - 1, so that one value of p means matching members of the three families.
// The caller owns the result and must keep it alive as long as a space uses it.
std::unique_ptr<FiniteElementCollection> MakeColl(Kind k, int p, int dim) {
    switch (k) {
    case Kind::H1:
        return std::make_unique<H1_FECollection>(p, dim);
    case Kind::ND:
        return std::make_unique<ND_FECollection>(p, dim);
    default:
        return std::make_unique<RT_FECollection>(p - 1, dim);
    }
}

// Largest jump of the conforming part of a random field over all interior faces, relative to
// the field's size.
double MaxJump(Mesh& mesh, Kind kind, int p, unsigned seed) {
    const int dim = mesh.Dimension();
    // Declared before the space and the field, so it is destroyed after them; the space receives
    // only a raw pointer.
    auto fec = MakeColl(kind, p, dim);
    FiniteElementSpace fes(&mesh, fec.get());
    GridFunction x(&fes);
    // Random dofs excite the whole basis at once, so a wrong sign or a swapped pair of shared dofs
    // shows up as a jump.
    x.Randomize(int(seed));
    double jump = 0.0, scale = 0.0;
    Vector v1, v2, n(dim);
    for (int f = 0; f < mesh.GetNumFaces(); f++) {
        FaceElementTransformations* ft = mesh.GetFaceElementTransformations(f);
        // A negative second element marks a boundary face, which has nothing to compare with.
        if (ft->Elem2No < 0) continue;
        const IntegrationRule& ir = IntRules.Get(mesh.GetFaceGeometry(f), 2 * p + 1);
        for (int q = 0; q < ir.GetNPoints(); q++) {
            const IntegrationPoint& ip = ir.IntPoint(q);
            // Places the face point in both neighbours, so e1 and e2 are the same physical point
            // seen from each element. It must come before the Jacobian is read.
            ft->SetAllIntPoints(&ip);
            const IntegrationPoint e1 = ft->GetElement1IntPoint(), e2 = ft->GetElement2IntPoint();
            CalcOrtho(ft->Jacobian(), n);
            // CalcOrtho gives a normal whose length follows the face size; the split into normal
            // and tangential parts below needs unit length.
            n *= 1.0 / n.Norml2();
            if (kind == Kind::H1) {
                const double a = x.GetValue(ft->Elem1No, e1), b = x.GetValue(ft->Elem2No, e2);
                jump = std::max(jump, std::abs(a - b));
                scale = std::max(scale, std::abs(a));
                continue;
            }
            x.GetVectorValue(ft->Elem1No, e1, v1);
            x.GetVectorValue(ft->Elem2No, e2, v2);
            // From here on v1 holds the jump and no longer the field, which is why the scale is
            // taken from v2.
            v1 -= v2;
            const double dn = v1 * n;
            // RT fixes only the normal component across a face and ND only the tangential ones.
            // The other part may jump freely in a correct field, so it is left out of the measure.
            if (kind == Kind::RT) {
                jump = std::max(jump, std::abs(dn));
            } else {
                for (int c = 0; c < dim; c++)
                    jump = std::max(jump, std::abs(v1(c) - dn * n(c)));
            }
            scale = std::max(scale, v2.Normlinf());
        }
    }
    // Fields smaller than 1 are measured absolutely, which also avoids dividing by zero for a
    // vanishing field.
    return jump / std::max(scale, 1.0);
}

} // namespace

TEST(FiniteElementSpaceConformity, ShuffledTetHexAndPrismMeshes) {
    for (Geometry::Type g : {Geometry::TETRAHEDRON, Geometry::CUBE, Geometry::PRISM})
        for (unsigned seed : {1u, 2u, 3u, 4u, 5u})
            for (int p = 1; p <= 4; p++) {
                // The mesh is built once and shared by the three families, so they meet the same
                // numbering.
                auto mesh = MakeBox(g, {2, seed, 0.08});
                for (Kind k : {Kind::H1, Kind::ND, Kind::RT}) {
                    // The family appears as its enum number: 0 is H1, 1 is ND, 2 is RT.
                    SCOPED_TRACE("geometry " + std::to_string(int(g)) + " seed " + std::to_string(seed) +
                                 " order " + std::to_string(p) + " family " + std::to_string(int(k)));
                    EXPECT_LT(MaxJump(*mesh, k, p, seed), 1e-11);
                }
            }
}

// A Gmsh mesh of hexahedra beside prisms with shuffled vertex numbers and each element turned by a
// random rotation (orientation kept): the quadrilateral faces between a hexahedron and a prism meet
// in orientations that two prisms never produce.
TEST(FiniteElementSpaceConformity, ShuffledHexahedraBesidePrisms) {
    const Mesh src(std::string(FEM_TEST_DATA_DIR) + "/gmsh/mixed3d_msh41.msh");
    // The rebuild below treats whatever is not a cube as a prism, so the source must have exactly
    // two element geometries. It also makes sure the mesh is really mixed.
    ASSERT_EQ(src.GetNumGeometries(3), 2);
    const auto cube = CubeRotations();
    const auto prism = PrismRotations();
    // Kept outside the seed loop: the final check asks what occurred over the three seeds
    // together.
    std::set<int> hex_prism_orientations;
    for (unsigned seed : {1u, 2u, 3u}) {
        std::mt19937 rng(seed);
        std::vector<int> perm(src.GetNV());
        // perm maps an old vertex number to its new one.
        std::iota(perm.begin(), perm.end(), 0);
        std::shuffle(perm.begin(), perm.end(), rng);
        Mesh mesh(3, src.GetNV(), src.GetNE(), 0, 3);
        // Vertices have to be added in the order of their new numbers, which needs the inverse
        // map. With perm = {2, 0, 1}, inv is {1, 2, 0}, so new vertex 0 takes the coordinates of
        // old vertex 1.
        std::vector<int> inv(src.GetNV());
        for (int v = 0; v < src.GetNV(); v++)
            inv[perm[v]] = v;
        for (int v = 0; v < src.GetNV(); v++)
            mesh.AddVertex(src.GetVertex(inv[v]));
        for (int e = 0; e < src.GetNE(); e++) {
            const int* v = src.GetElement(e)->GetVertices();
            // Large enough for a hexahedron; a prism uses the first six entries.
            int w[8];
            if (src.GetElementGeometry(e) == Geometry::CUBE) {
                // A rotation lists the old local corner for each new one. It is applied first and
                // the renumbering second, so the element keeps its shape and orientation while its
                // local vertex order changes.
                const auto& r = cube[rng() % cube.size()];
                for (int i = 0; i < 8; i++)
                    w[i] = perm[v[r[i]]];
                // The attribute is carried over, so the rebuilt mesh differs from the source only
                // in its numbering.
                mesh.AddHex(w, src.GetAttribute(e));
            } else {
                const auto& r = prism[rng() % prism.size()];
                for (int i = 0; i < 6; i++)
                    w[i] = perm[v[r[i]]];
                mesh.AddWedge(w, src.GetAttribute(e));
            }
        }
        mesh.FinalizeTopology(true);
        mesh.Finalize(false, false);
        for (int f = 0; f < mesh.GetNumFaces(); f++) {
            const Mesh::FaceInfo& fi = mesh.GetFaceInfo(f);
            // The second element is tested first, because a boundary face has no valid index for
            // the geometry lookup. The remainder modulo 64 is the orientation in which the second
            // element sees the face.
            if (fi.Elem2No >= 0 && mesh.GetElementGeometry(fi.Elem1No) != mesh.GetElementGeometry(fi.Elem2No))
                hex_prism_orientations.insert(fi.Elem2Inf % 64);
        }
        for (int p = 1; p <= 3; p++)
            for (Kind k : {Kind::H1, Kind::ND, Kind::RT}) {
                SCOPED_TRACE("seed " + std::to_string(seed) + " order " + std::to_string(p) + " family " +
                             std::to_string(int(k)));
                EXPECT_LT(MaxJump(mesh, k, p, seed), 1e-11);
            }
    }
    // Axis-swapping orientations (1, 5) occur only where a hexahedron meets a prism.
    EXPECT_TRUE(hex_prism_orientations.count(1) || hex_prism_orientations.count(5));
}

// In two dimensions the faces are edges, so this covers the sign and the order of edge dofs
// without any dofs inside a face. MaxJump takes the dimension from the mesh and needs no change.
TEST(FiniteElementSpaceConformity, ShuffledTriangleAndQuadMeshes) {
    for (Geometry::Type g : {Geometry::TRIANGLE, Geometry::SQUARE})
        for (unsigned seed : {1u, 2u})
            for (int p = 1; p <= 4; p++) {
                auto mesh = MakeBox(g, {3, seed, 0.08});
                for (Kind k : {Kind::H1, Kind::ND, Kind::RT}) {
                    SCOPED_TRACE("geometry " + std::to_string(int(g)) + " seed " + std::to_string(seed) +
                                 " order " + std::to_string(p) + " family " + std::to_string(int(k)));
                    EXPECT_LT(MaxJump(*mesh, k, p, seed), 1e-11);
                }
            }
}

// The ND boundary element, with its own dofs and transformation, reproduces the tangential trace
// of the volume field.
TEST(FiniteElementSpaceConformity, NedelecBoundaryElementsMatchVolumeTraces) {
    for (Geometry::Type g : {Geometry::TETRAHEDRON, Geometry::CUBE, Geometry::PRISM})
        for (int p = 1; p <= 3; p++) {
            SCOPED_TRACE("geometry " + std::to_string(int(g)) + " order " + std::to_string(p));
            auto mesh = MakeBox(g, {2, 5u, 0.05});
            ND_FECollection fec(p, 3);
            FiniteElementSpace fes(mesh.get(), &fec);
            GridFunction x(&fes);
            x.Randomize(9);
            Array<int> vdofs;
            DofTransformation dt;
            Vector vals, trace, vol, n(3);
            DenseMatrix vshape;
            // The largest error over the mesh, so a failure is reported once per geometry and
            // order.
            double err = 0.0;
            for (int b = 0; b < mesh->GetNBE(); b++) {
                ElementTransformation* T = mesh->GetBdrElementTransformation(b);
                const FiniteElement* be = fes.GetBE(b);
                // Fills both the dof list and the transformation that belongs to this boundary
                // element; they have to be used together.
                fes.GetBdrElementVDofs(b, vdofs, dt);
                x.GetSubVector(vdofs, vals);
                // The field stores values in the global convention, while the element's shape
                // functions expect local ones. Skipping this step would leave wrong coefficients
                // on triangles from order 2 on, where the transformation is not the identity.
                dt.InvTransformPrimal(vals);
                const IntegrationRule& ir = IntRules.Get(be->GetGeomType(), 2 * p);
                for (int q = 0; q < ir.GetNPoints(); q++) {
                    const IntegrationPoint& ip = ir.IntPoint(q);
                    // Sets the state that the mapped shapes, the field value and the Jacobian
                    // below read.
                    T->SetIntPoint(&ip);
                    // The overload taking the transformation gives shapes in physical space, three
                    // components per dof although the element itself is two-dimensional.
                    be->CalcVShape(*T, vshape);
                    trace.SetSize(3);
                    for (int c = 0; c < 3; c++) {
                        double s = 0.0;
                        for (int k = 0; k < be->GetDof(); k++)
                            s += vshape(k, c) * vals(k);
                        trace(c) = s;
                    }
                    x.GetVectorValue(*T, ip, vol);
                    CalcOrtho(T->Jacobian(), n);
                    n *= 1.0 / n.Norml2();
                    // The boundary element knows nothing of the normal component, so it is removed
                    // from the volume field before comparing.
                    const double vn = vol * n;
                    for (int c = 0; c < 3; c++)
                        err = std::max(err, std::abs(trace(c) - (vol(c) - vn * n(c))));
                }
            }
            EXPECT_LT(err, 1e-11);
        }
}

// One element object per geometry and order, and transformations exactly where they belong.
TEST(FiniteElementSpaceConformity, SharedElementsAndTransformations) {
    auto tets = MakeBox(Geometry::TETRAHEDRON, {1, 4u, 0.0});
    auto hexes = MakeBox(Geometry::CUBE, {1, 4u, 0.0});
    auto prisms = MakeBox(Geometry::PRISM, {1, 4u, 0.0});
    for (int p = 1; p <= 3; p++) {
        // Both collections outlive the spaces made from them in the inner loop.
        ND_FECollection nd(p, 3);
        H1_FECollection h1(p, 3);
        for (Mesh* m : {tets.get(), hexes.get(), prisms.get()}) {
            FiniteElementSpace fnd(m, &nd), fh1(m, &h1);
            // Elements with triangular faces (tets, prisms) carry a transformation.
            const bool tet = m->GetElementGeometry(0) != Geometry::CUBE;
            for (int e = 0; e < m->GetNE(); e++) {
                // Pointer comparison: elements of one geometry share a single object, and it is
                // the one owned by the collection.
                EXPECT_EQ(fnd.GetFE(e), fnd.GetFE(0));
                EXPECT_EQ(fnd.GetFE(e), nd.FiniteElementForGeometry(m->GetElementGeometry(e)));
                Array<int> dofs;
                DofTransformation dt;
                fnd.GetElementDofs(e, dofs, dt);
                // At order 1 ND has no dofs inside a triangular face, so there is nothing to
                // transform. At order 2 each such face has two, and the flag tet, which is also
                // true for prisms, then calls for a transformation.
                EXPECT_EQ(dt.IsIdentity(), !(tet && p >= 2));
                fh1.GetElementDofs(e, dofs, dt);
                // dt still comes from the ND call just before, so this also checks that the H1
                // space resets it.
                EXPECT_TRUE(dt.IsIdentity());
            }
            for (int b = 0; b < m->GetNBE(); b++) {
                Array<int> dofs;
                DofTransformation dt;
                fnd.GetBdrElementDofs(b, dofs, dt);
                // Decided for each boundary element by its own shape, since a prism mesh has both
                // triangles and quadrilaterals on its boundary.
                EXPECT_EQ(dt.IsIdentity(), !(m->GetBdrElementGeometry(b) == Geometry::TRIANGLE && p >= 2));
            }
        }
    }
}

// GetFaceDofs lists a face's dofs in the layout of the face element for the face's own vertex
// list, so the face element with those values is the trace of the volume field (H1: the value;
// ND: the tangential part).
TEST(FiniteElementSpaceConformity, FaceDofsGiveTheTrace) {
    for (Geometry::Type g : {Geometry::TETRAHEDRON, Geometry::CUBE, Geometry::PRISM})
        for (int p = 1; p <= 3; p++) {
            SCOPED_TRACE("geometry " + std::to_string(int(g)) + " order " + std::to_string(p));
            auto mesh = MakeBox(g, {2, 8u, 0.05});
            H1_FECollection h1(p, 3);
            ND_FECollection nd(p, 3);
            FiniteElementSpace fh(mesh.get(), &h1), fn(mesh.get(), &nd);
            GridFunction u(&fh), e(&fn);
            u.Randomize(4);
            e.Randomize(5);
            Array<int> dofs;
            Vector uv, ev, shape, vol, n(3);
            DenseMatrix vshape;
            double err = 0.0;
            // Boundary faces are included, since only the first element's side is compared.
            for (int f = 0; f < mesh->GetNumFaces(); f++) {
                FaceElementTransformations* ft = mesh->GetFaceElementTransformations(f);
                fh.GetFaceDofs(f, dofs);
                // dofs is reused for the two spaces, so the H1 values must be copied out before
                // the ND call overwrites the list.
                u.GetSubVector(dofs, uv);
                fn.GetFaceDofs(f, dofs);
                // Unlike the boundary element test, no transformation is applied: GetFaceDofs
                // refers to the face's own vertex list, and the values enter the face element as
                // they are.
                e.GetSubVector(dofs, ev);
                const FiniteElement* hfe = fh.GetFaceElement(f);
                const FiniteElement* nfe = fn.GetFaceElement(f);
                // Checked before the products below, which pair shapes and values by index.
                ASSERT_EQ(uv.Size(), hfe->GetDof());
                ASSERT_EQ(ev.Size(), nfe->GetDof());
                const IntegrationRule& ir = IntRules.Get(mesh->GetFaceGeometry(f), 2 * p);
                for (int q = 0; q < ir.GetNPoints(); q++) {
                    const IntegrationPoint& ip = ir.IntPoint(q);
                    ft->SetAllIntPoints(&ip);
                    hfe->CalcShape(ip, shape);
                    // The face point goes straight into the face element, while the volume field
                    // is evaluated at the image of that point in element 1.
                    err = std::max(err,
                                   std::abs(shape * uv - u.GetValue(ft->Elem1No, ft->GetElement1IntPoint())));
                    nfe->CalcVShape(*ft, vshape);
                    e.GetVectorValue(ft->Elem1No, ft->GetElement1IntPoint(), vol);
                    CalcOrtho(ft->Jacobian(), n);
                    n *= 1.0 / n.Norml2();
                    const double vn = vol * n;
                    for (int c = 0; c < 3; c++) {
                        double s = 0.0;
                        for (int k = 0; k < nfe->GetDof(); k++)
                            s += vshape(k, c) * ev(k);
                        // The face element yields only a tangential field, so the normal part of
                        // the volume value is taken out first.
                        err = std::max(err, std::abs(s - (vol(c) - vn * n(c))));
                    }
                }
            }
            EXPECT_LT(err, 1e-11);
        }
}

// Matching faces: boundary faces at x = 0 and x = 1 of a box are matched by the translation
// (1, 0, 0). For the interpolant of an x-periodic field, the face-interior values of the two sides
// must satisfy side0 = M · side1 with M built from DofOrderForOrientation and InvTransformPrimal of
// DofTransformationForGeometry: M(ind[k], j) = entry k of InvTransformPrimal(e_j) (sign of ind).
// Edge dofs of matched edges agree after sign pairing. Stored face lists are outward lists of
// their element, so opposite sides always differ by a reflection: every odd orientation occurs over
// the seeds (the even ones are exercised by the interior faces of the tests above).
TEST(FiniteElementSpaceConformity, MatchingFacesOfATranslatedBox) {
    // At x = 0 and x = 1 the value is the same, (y z, z + 0.5, sin y). The field need not lie in
    // the space: the dofs of both sides see equal data, so they must correspond whatever the
    // interpolation error.
    auto field = [](const Vector& x, Vector& v) {
        v.SetSize(3);
        const double s = std::sin(2.0 * M_PI * x(0)), c = std::cos(2.0 * M_PI * x(0));
        v(0) = s + x(1) * x(2);
        v(1) = c * x(2) + 0.5;
        v(2) = std::sin(2.0 * M_PI * x(0) + x(1));
    };
    // Row o tells where each local vertex sits in the frame: row 2, {2, 0, 1}, means F[2] = L[0],
    // F[0] = L[1], F[1] = L[2]. Odd rows reverse the direction of travel and even rows are
    // rotations.
    const int tri[6][3] = {{0, 1, 2}, {1, 0, 2}, {2, 0, 1}, {2, 1, 0}, {1, 2, 0}, {0, 2, 1}};
    const int quad[8][4] = {{0, 1, 2, 3}, {0, 3, 2, 1}, {1, 2, 3, 0}, {1, 0, 3, 2},
                            {2, 3, 0, 1}, {2, 1, 0, 3}, {3, 0, 1, 2}, {3, 2, 1, 0}};
    for (Geometry::Type g : {Geometry::TETRAHEDRON, Geometry::CUBE}) {
        const bool is_tri = g == Geometry::TETRAHEDRON;
        const Geometry::Type fg = is_tri ? Geometry::TRIANGLE : Geometry::SQUARE;
        const int nfv = is_tri ? 3 : 4, norient = is_tri ? 6 : 8;
        // Collected over the orders and seeds of one geometry, then checked once after both loops.
        std::vector<int> seen(norient, 0);
        for (int p = 1; p <= 3; p++)
            for (unsigned seed = 1; seed <= 6; seed++) {
                SCOPED_TRACE("geometry " + std::to_string(int(g)) + " order " + std::to_string(p) + " seed " +
                             std::to_string(seed));
                auto mesh = MakeBox(g, {2, seed, 0.0});
                ND_FECollection fec(p, 3);
                FiniteElementSpace fes(mesh.get(), &fec);
                GridFunction x(&fes);
                VectorFunctionCoefficient vc(3, field);
                x.ProjectCoefficient(vc);
                // Numbers of dofs inside one edge and inside one face. A face's dof list holds its
                // edges first, ne values each, and then the nint interior ones.
                const int ne = fec.DofForGeometry(Geometry::SEGMENT), nint = fec.DofForGeometry(fg);
                // Null when this face geometry needs no transformation, so the uses below test it
                // first.
                const StatelessDofTransformation* tr = fec.DofTransformationForGeometry(fg);
                // Faces on x = 0 and x = 1 with their vertex lists.
                std::vector<int> side0, side1;
                Array<int> fv;
                for (int f = 0; f < mesh->GetNumFaces(); f++) {
                    mesh->GetFaceVertices(f, fv);
                    // A face lies on a side only if its vertices all do; faces that merely touch
                    // the plane fail one of the tests.
                    bool at0 = true, at1 = true;
                    for (int i = 0; i < fv.Size(); i++) {
                        at0 = at0 && std::abs(mesh->GetVertex(fv[i])[0]) < 1e-12;
                        at1 = at1 && std::abs(mesh->GetVertex(fv[i])[0] - 1.0) < 1e-12;
                    }
                    if (at0) side0.push_back(f);
                    if (at1) side1.push_back(f);
                }
                ASSERT_EQ(side0.size(), side1.size());
                // Ignores x, which amounts to comparing after the translation by (1, 0, 0).
                auto same = [&](int a, int b) {
                    const double *A = mesh->GetVertex(a), *B = mesh->GetVertex(b);
                    return std::abs(A[1] - B[1]) < 1e-12 && std::abs(A[2] - B[2]) < 1e-12;
                };
                Array<int> l0, l1, d0, d1;
                int matched = 0;
                for (int f0 : side0) {
                    mesh->GetFaceVertices(f0, l0);
                    for (int f1 : side1) {
                        mesh->GetFaceVertices(f1, l1);
                        // The frame F = list of f1 (translated) relative to the local list L = list of
                        // f0: F[Orient[o][i]] = L[i].
                        int o = -1;
                        // Stops at the first row that maps the vertices onto each other; o stays
                        // -1 when the two faces are not partners.
                        for (int oo = 0; oo < norient && o < 0; oo++) {
                            bool ok = true;
                            for (int i = 0; i < nfv && ok; i++)
                                ok = same(l1[is_tri ? tri[oo][i] : quad[oo][i]], l0[i]);
                            if (ok) o = oo;
                        }
                        if (o < 0) continue;
                        matched++;
                        seen[o] = 1;
                        fes.GetFaceDofs(f0, d0);
                        fes.GetFaceDofs(f1, d1);
                        Vector v0, v1;
                        x.GetSubVector(d0, v0);
                        x.GetSubVector(d1, v1);
                        // Edge dofs: local edge i of L has the frame edge with the same vertices.
                        const int nedges = nfv;
                        for (int i = 0; i < nedges; i++) {
                            // Edge i runs from vertex i to the next one, and the last edge closes
                            // the cycle back to vertex 0.
                            const int a = l0[i], b = l0[(i + 1) % nfv];
                            for (int j = 0; j < nedges; j++) {
                                const int c = l1[j], d = l1[(j + 1) % nfv];
                                const bool fwd = same(a, c) && same(b, d), bwd = same(a, d) && same(b, c);
                                if (!fwd && !bwd) continue;
                                // An edge met in the opposite direction has its dofs in reverse
                                // order and with the opposite sign, as the tangent turns round.
                                // With ne = 3, k = 0 is paired with minus entry 2.
                                for (int k = 0; k < ne; k++) {
                                    const double w =
                                        fwd ? v1(nfv * 0 + j * ne + k) : -v1(j * ne + (ne - 1 - k));
                                    EXPECT_NEAR(v0(i * ne + k), w, 1e-11);
                                }
                            }
                        }
                        // At order 1 the face has no interior dofs, and the edge check above is
                        // the whole comparison.
                        if (nint == 0) continue;
                        const int* ind = fec.DofOrderForOrientation(fg, o);
                        ASSERT_NE(ind, nullptr);
                        // M from the orientation table and the transformation (identity for quads).
                        DenseMatrix M(nint, nint);
                        M = 0.0;
                        const int off = nfv * ne;
                        // Builds M column by column: a unit vector is sent through the
                        // transformation and the result is then reordered with signs.
                        for (int j = 0; j < nint; j++) {
                            // The transformation may act on a longer vector than the interior dofs
                            // alone. These sit at its end, so base skips what comes before;
                            // without a transformation base is 0.
                            Vector e(tr ? tr->Size() : nint);
                            e = 0.0;
                            const int base = tr ? tr->Size() - nint : 0;
                            e(base + j) = 1.0;
                            if (tr) {
                                Array<int> Fo(1);
                                // The transformation expects a list of face orientations, here
                                // with the single entry o.
                                Fo[0] = o;
                                tr->InvTransformPrimal(Fo, e.GetData());
                            }
                            for (int k = 0; k < nint; k++) {
                                // Negative entries encode a sign flip: -3 stands for position 2
                                // with factor -1. Storing -1 - m keeps position 0 distinguishable
                                // from its negative.
                                const int m = ind[k] >= 0 ? ind[k] : -1 - ind[k];
                                const double s = ind[k] >= 0 ? 1.0 : -1.0;
                                M(m, j) += s * e(base + k);
                            }
                        }
                        // Applies M to the interior dofs of the x = 1 face and expects those of
                        // its partner at x = 0.
                        for (int r = 0; r < nint; r++) {
                            double s = 0.0;
                            for (int j = 0; j < nint; j++)
                                s += M(r, j) * v1(off + j);
                            EXPECT_NEAR(v0(off + r), s, 1e-11);
                        }
                    }
                }
                // With equal numbers of faces on both sides, this total means that no face was
                // left without a partner.
                EXPECT_EQ(matched, int(side0.size()));
            }
        // Guards the coverage of the seeds: an odd orientation that never came up would leave its
        // table row untested.
        for (int o = 1; o < norient; o += 2)
            EXPECT_TRUE(seen[o]) << "orientation " << o << " never occurred";
    }
}
