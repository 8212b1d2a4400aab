// Conformity of the global numbering on meshes whose vertex numbers, element order and local
// vertex orders are shuffled: random H1 fields are continuous, ND fields tangentially and RT fields
// normally continuous at the quadrature points of every interior face (orders 1-4, dof
// transformations applied), and ND boundary elements carry the volume field's tangential trace.
#include "Fem/fem/fe_coll.hpp"
#include "Fem/tests/fespace/fespace_test_util.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace fem;
using namespace fem::test;

namespace {

enum class Kind { H1, ND, RT };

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
    auto fec = MakeColl(kind, p, dim);
    FiniteElementSpace fes(&mesh, fec.get());
    GridFunction x(&fes);
    x.Randomize(int(seed));
    double jump = 0.0, scale = 0.0;
    Vector v1, v2, n(dim);
    for (int f = 0; f < mesh.GetNumFaces(); f++) {
        FaceElementTransformations* ft = mesh.GetFaceElementTransformations(f);
        if (ft->Elem2No < 0) continue;
        const IntegrationRule& ir = IntRules.Get(mesh.GetFaceGeometry(f), 2 * p + 1);
        for (int q = 0; q < ir.GetNPoints(); q++) {
            const IntegrationPoint& ip = ir.IntPoint(q);
            ft->SetAllIntPoints(&ip);
            const IntegrationPoint e1 = ft->GetElement1IntPoint(), e2 = ft->GetElement2IntPoint();
            CalcOrtho(ft->Jacobian(), n);
            n *= 1.0 / n.Norml2();
            if (kind == Kind::H1) {
                const double a = x.GetValue(ft->Elem1No, e1), b = x.GetValue(ft->Elem2No, e2);
                jump = std::max(jump, std::abs(a - b));
                scale = std::max(scale, std::abs(a));
                continue;
            }
            x.GetVectorValue(ft->Elem1No, e1, v1);
            x.GetVectorValue(ft->Elem2No, e2, v2);
            v1 -= v2;
            const double dn = v1 * n;
            if (kind == Kind::RT) {
                jump = std::max(jump, std::abs(dn));
            } else {
                for (int c = 0; c < dim; c++)
                    jump = std::max(jump, std::abs(v1(c) - dn * n(c)));
            }
            scale = std::max(scale, v2.Normlinf());
        }
    }
    return jump / std::max(scale, 1.0);
}

} // namespace

TEST(FiniteElementSpaceConformity, ShuffledTetAndHexMeshes) {
    for (Geometry::Type g : {Geometry::TETRAHEDRON, Geometry::CUBE})
        for (unsigned seed : {1u, 2u, 3u, 4u, 5u})
            for (int p = 1; p <= 4; p++) {
                auto mesh = MakeBox(g, {2, seed, 0.08});
                for (Kind k : {Kind::H1, Kind::ND, Kind::RT}) {
                    SCOPED_TRACE("geometry " + std::to_string(int(g)) + " seed " + std::to_string(seed) +
                                 " order " + std::to_string(p) + " family " + std::to_string(int(k)));
                    EXPECT_LT(MaxJump(*mesh, k, p, seed), 1e-11);
                }
            }
}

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
    for (Geometry::Type g : {Geometry::TETRAHEDRON, Geometry::CUBE})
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
            double err = 0.0;
            for (int b = 0; b < mesh->GetNBE(); b++) {
                ElementTransformation* T = mesh->GetBdrElementTransformation(b);
                const FiniteElement* be = fes.GetBE(b);
                fes.GetBdrElementVDofs(b, vdofs, dt);
                x.GetSubVector(vdofs, vals);
                dt.InvTransformPrimal(vals);
                const IntegrationRule& ir = IntRules.Get(be->GetGeomType(), 2 * p);
                for (int q = 0; q < ir.GetNPoints(); q++) {
                    const IntegrationPoint& ip = ir.IntPoint(q);
                    T->SetIntPoint(&ip);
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
    for (int p = 1; p <= 3; p++) {
        ND_FECollection nd(p, 3);
        H1_FECollection h1(p, 3);
        for (Mesh* m : {tets.get(), hexes.get()}) {
            FiniteElementSpace fnd(m, &nd), fh1(m, &h1);
            const bool tet = m->GetElementGeometry(0) == Geometry::TETRAHEDRON;
            for (int e = 0; e < m->GetNE(); e++) {
                EXPECT_EQ(fnd.GetFE(e), fnd.GetFE(0));
                EXPECT_EQ(fnd.GetFE(e), nd.FiniteElementForGeometry(m->GetElementGeometry(e)));
                Array<int> dofs;
                DofTransformation dt;
                fnd.GetElementDofs(e, dofs, dt);
                EXPECT_EQ(dt.IsIdentity(), !(tet && p >= 2));
                fh1.GetElementDofs(e, dofs, dt);
                EXPECT_TRUE(dt.IsIdentity());
            }
            for (int b = 0; b < m->GetNBE(); b++) {
                Array<int> dofs;
                DofTransformation dt;
                fnd.GetBdrElementDofs(b, dofs, dt);
                EXPECT_EQ(dt.IsIdentity(), !(tet && p >= 2));
            }
        }
    }
}

// GetFaceDofs lists a face's dofs in the layout of the face element for the face's own vertex
// list, so the face element with those values is the trace of the volume field (H1: the value;
// ND: the tangential part).
TEST(FiniteElementSpaceConformity, FaceDofsGiveTheTrace) {
    for (Geometry::Type g : {Geometry::TETRAHEDRON, Geometry::CUBE})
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
            for (int f = 0; f < mesh->GetNumFaces(); f++) {
                FaceElementTransformations* ft = mesh->GetFaceElementTransformations(f);
                fh.GetFaceDofs(f, dofs);
                u.GetSubVector(dofs, uv);
                fn.GetFaceDofs(f, dofs);
                e.GetSubVector(dofs, ev);
                const FiniteElement* hfe = fh.GetFaceElement(f);
                const FiniteElement* nfe = fn.GetFaceElement(f);
                ASSERT_EQ(uv.Size(), hfe->GetDof());
                ASSERT_EQ(ev.Size(), nfe->GetDof());
                const IntegrationRule& ir = IntRules.Get(mesh->GetFaceGeometry(f), 2 * p);
                for (int q = 0; q < ir.GetNPoints(); q++) {
                    const IntegrationPoint& ip = ir.IntPoint(q);
                    ft->SetAllIntPoints(&ip);
                    hfe->CalcShape(ip, shape);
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
                        err = std::max(err, std::abs(s - (vol(c) - vn * n(c))));
                    }
                }
            }
            EXPECT_LT(err, 1e-11);
        }
}
