// Field transfer between sub-meshes and their parents: element values carried exactly both ways
// (shuffled numbering, so that edge signs and the face transformations of Nedelec elements of order
// 2 and 3 on tetrahedra differ between the two meshes), sub -> parent touching only the sub-mesh's
// dofs, continuity of the transferred fields, boundary traces against point values of the parent
// field, and the refusal of mismatched spaces.
#include "submesh_test_util.hpp"

#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/complex_gridfunc.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/submesh.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <string>

namespace fem {
namespace {

using subtest::MakeTwoRegionBox;

enum class Family { H1, L2, ND, RT };

const char* FamilyName(Family f) {
    switch (f) {
    case Family::H1:
        return "H1";
    case Family::L2:
        return "L2";
    case Family::ND:
        return "ND";
    default:
        return "RT";
    }
}

std::unique_ptr<FiniteElementCollection> MakeCollection(Family f, int p, int dim) {
    switch (f) {
    case Family::H1:
        return std::make_unique<H1_FECollection>(p, dim);
    case Family::L2:
        return std::make_unique<L2_FECollection>(p, dim);
    case Family::ND:
        return std::make_unique<ND_FECollection>(p, dim);
    default:
        return std::make_unique<RT_FECollection>(p - 1, dim);
    }
}

// Fills a grid function with distinct values that are not exactly representable by accident.
void FillRandom(GridFunction& u, int seed) {
    u.Randomize(seed);
    for (int k = 0; k < u.Size(); k++)
        u(k) = 2.0 * u(k) - 1.0;
}

// The parent's vdofs of the given entities (elements or boundary elements), unsigned.
std::set<int> EntityVDofs(const FiniteElementSpace& fes, const Array<int>& entities, bool boundary) {
    std::set<int> out;
    Array<int> vdofs;
    for (int e : entities) {
        if (boundary)
            fes.GetBdrElementVDofs(e, vdofs);
        else
            fes.GetElementVDofs(e, vdofs);
        for (int d : vdofs)
            out.insert(FiniteElementSpace::DecodeDof(d));
    }
    return out;
}

// Parent -> sub gives every sub element its parent element's values; sub -> parent restores the
// parent's values on the sub-mesh dofs and leaves every other dof as it was.
TEST(SubMeshTransfer, DomainRoundTrip) {
    struct GeomCase {
        Geometry::Type geom;
        int n;
        unsigned seed;
    };
    const GeomCase geoms[] = {{Geometry::TRIANGLE, 2, 5},
                              {Geometry::SQUARE, 2, 6},
                              {Geometry::TETRAHEDRON, 2, 7},
                              {Geometry::TETRAHEDRON, 2, 12},
                              {Geometry::CUBE, 2, 8}};
    for (const GeomCase& gc : geoms) {
        auto parent = MakeTwoRegionBox(gc.geom, gc.n, gc.seed);
        SubMesh sub = SubMesh::CreateFromDomain(*parent, Array<int>({2}));
        const int dim = parent->Dimension();
        for (Family fam : {Family::H1, Family::L2, Family::ND, Family::RT})
            for (int p = 1; p <= 3; p++) {
                const std::string where = std::string(Geometry::Name[gc.geom]) + " seed " +
                                          std::to_string(gc.seed) + " " + FamilyName(fam) + " p" +
                                          std::to_string(p);
                SCOPED_TRACE(where);
                auto fec = MakeCollection(fam, p, dim);
                // Scalar families also as 2-component fields, ordered differently on the two sides.
                const int vdim = (fam == Family::H1 || fam == Family::L2) ? 2 : 1;
                FiniteElementSpace pfes(parent.get(), fec.get(), vdim, Ordering::byNODES);
                FiniteElementSpace sfes(&sub, fec.get(), vdim, Ordering::byVDIM);
                GridFunction u(&pfes), us(&sfes);
                FillRandom(u, 17);
                us = 1e30;
                SubMesh::Transfer(u, us);

                Vector a, b;
                for (int i = 0; i < sub.GetNE(); i++) {
                    us.GetElementDofValues(i, a);
                    u.GetElementDofValues(sub.GetParentElementIDMap()[i], b);
                    ASSERT_EQ(a.Size(), b.Size());
                    for (int k = 0; k < a.Size(); k++)
                        ASSERT_NEAR(a(k), b(k), 1e-13) << "sub element " << i << " value " << k;
                }
                if (fam != Family::L2) {
                    EXPECT_LE(subtest::MaxInteriorJump(us), 1e-12);
                }

                GridFunction back(&pfes);
                for (int k = 0; k < back.Size(); k++)
                    back(k) = 1000.0 + k;
                SubMesh::Transfer(us, back);
                const std::set<int> inside = EntityVDofs(pfes, sub.GetParentElementIDMap(), false);
                for (int k = 0; k < back.Size(); k++) {
                    if (inside.count(k))
                        ASSERT_NEAR(back(k), u(k), 1e-13) << "sub-mesh dof " << k;
                    else
                        ASSERT_EQ(back(k), 1000.0 + k) << "dof " << k << " outside the sub-mesh was written";
                }
            }
    }
}

// Parent -> surface for H1 and ND of orders 1-3: values (H1) and tangential components (ND) equal
// the parent field's at points of the boundary elements; the surface field is continuous (values,
// tangential components along the surface edges); surface -> parent restores the dofs of the selected
// boundary elements and nothing else.
TEST(SubMeshTransfer, BoundaryRoundTrip) {
    struct GeomCase {
        Geometry::Type geom;
        unsigned seed;
    };
    const GeomCase geoms[] = {{Geometry::TETRAHEDRON, 4}, {Geometry::TETRAHEDRON, 13}, {Geometry::CUBE, 9}};
    for (const GeomCase& gc : geoms) {
        auto parent = MakeTwoRegionBox(gc.geom, 2, gc.seed);
        // Three sides meeting at a corner: folds along two edges.
        SubMesh sub = SubMesh::CreateFromBoundary(*parent, Array<int>({1, 3, 6}));
        for (Family fam : {Family::H1, Family::ND})
            for (int p = 1; p <= 3; p++) {
                const std::string where = std::string(Geometry::Name[gc.geom]) + " seed " +
                                          std::to_string(gc.seed) + " " + FamilyName(fam) + " p" +
                                          std::to_string(p);
                SCOPED_TRACE(where);
                auto pfec = MakeCollection(fam, p, 3);
                auto sfec = MakeCollection(fam, p, 2);
                FiniteElementSpace pfes(parent.get(), pfec.get());
                FiniteElementSpace sfes(&sub, sfec.get());
                GridFunction u(&pfes), us(&sfes);
                FillRandom(u, 23);
                SubMesh::Transfer(u, us);

                IsoparametricTransformation Ts, Tp;
                Vector vs, vp;
                const IntegrationRule& ir = IntRules.Get(sub.GetElementGeometry(0), 4);
                for (int i = 0; i < sub.GetNE(); i++) {
                    sub.GetElementTransformation(i, &Ts);
                    parent->GetBdrElementTransformation(sub.GetParentElementIDMap()[i], &Tp);
                    for (int q = 0; q < ir.GetNPoints(); q++) {
                        const IntegrationPoint& ip = ir.IntPoint(q);
                        Ts.SetIntPoint(&ip);
                        Tp.SetIntPoint(&ip);
                        if (fam == Family::H1) {
                            ASSERT_NEAR(us.GetValue(Ts, ip), u.GetValue(Tp, ip), 1e-12) << "element " << i;
                            continue;
                        }
                        us.GetVectorValue(Ts, ip, vs);
                        u.GetVectorValue(Tp, ip, vp);
                        const DenseMatrix& J = Ts.Jacobian();
                        for (int k = 0; k < 2; k++) {
                            double ts = 0.0, tp = 0.0;
                            for (int c = 0; c < 3; c++) {
                                ts += J(c, k) * vs(c);
                                tp += J(c, k) * vp(c);
                            }
                            ASSERT_NEAR(ts, tp, 1e-12) << "element " << i << " tangent " << k;
                        }
                    }
                }
                EXPECT_LE(subtest::MaxInteriorJump(us), 1e-12);

                GridFunction back(&pfes);
                for (int k = 0; k < back.Size(); k++)
                    back(k) = 1000.0 + k;
                SubMesh::Transfer(us, back);
                const std::set<int> inside = EntityVDofs(pfes, sub.GetParentElementIDMap(), true);
                for (int k = 0; k < back.Size(); k++) {
                    if (inside.count(k))
                        ASSERT_NEAR(back(k), u(k), 1e-13) << "surface dof " << k;
                    else
                        ASSERT_EQ(back(k), 1000.0 + k) << "dof " << k << " off the surface was written";
                }
            }
    }
}

// A smooth field projected on the parent and moved to the sub-mesh is the sub-mesh's own projection
// of it: the transfer agrees with the dof functionals of the sub-mesh, not only with itself. Tets, their
// surfaces and a part of a surface (reached through the surface), and a quad mesh with its boundary
// curve.
TEST(SubMeshTransfer, AgreesWithProjectionOnTheSubMesh) {
    auto tets = MakeTwoRegionBox(Geometry::TETRAHEDRON, 2, 21);
    auto quads = MakeTwoRegionBox(Geometry::SQUARE, 3, 22);
    SubMesh dom = SubMesh::CreateFromDomain(*tets, Array<int>({1}));
    SubMesh srf = SubMesh::CreateFromBoundary(*tets, Array<int>({2, 4, 5}));
    SubMesh curve = SubMesh::CreateFromBoundary(*quads, Array<int>({1, 4}));
    SubMesh patch = SubMesh::CreateFromDomain(srf, Array<int>({4, 5}));
    VectorFunctionCoefficient F(3, [](const Vector& x, Vector& y) {
        y.SetSize(3);
        y(0) = std::sin(x(1)) + x(2) * x(2);
        y(1) = std::cos(x(0) * x(2));
        y(2) = x(0) * x(1) - x(2);
    });
    FunctionCoefficient f([](const Vector& x) {
        const double z = x.Size() > 2 ? x(2) : 0.0; // the quad mesh lies in the plane
        return std::exp(x(0)) * std::sin(x(1) + 2.0 * z);
    });
    struct Case {
        Mesh* parent;
        SubMesh* via; // an intermediate sub-mesh (the sub-mesh's parent), or null
        SubMesh* sub;
        std::vector<Family> families;
        const char* name;
    };
    const Case cases[] = {
        {tets.get(), nullptr, &dom, {Family::H1, Family::L2, Family::ND, Family::RT}, "tet domain"},
        {tets.get(), nullptr, &srf, {Family::H1, Family::ND}, "tet surface"},
        {tets.get(), &srf, &patch, {Family::H1, Family::ND}, "part of the tet surface"},
        {quads.get(), nullptr, &curve, {Family::H1}, "quad boundary curve"},
    };
    for (const Case& c : cases)
        for (Family fam : c.families)
            for (int p = 1; p <= 3; p++) {
                SCOPED_TRACE(std::string(c.name) + " " + FamilyName(fam) + " p" + std::to_string(p));
                auto pfec = MakeCollection(fam, p, c.parent->Dimension());
                auto sfec = MakeCollection(fam, p, c.sub->Dimension());
                FiniteElementSpace pfes(c.parent, pfec.get()), sfes(c.sub, sfec.get());
                GridFunction u(&pfes), moved(&sfes), direct(&sfes);
                if (fam == Family::ND || fam == Family::RT) {
                    u.ProjectCoefficient(F);
                    direct.ProjectCoefficient(F);
                } else {
                    u.ProjectCoefficient(f);
                    direct.ProjectCoefficient(f);
                }
                if (c.via) {
                    FiniteElementSpace vfes(c.via, sfec.get());
                    GridFunction on_via(&vfes);
                    SubMesh::Transfer(u, on_via);
                    SubMesh::Transfer(on_via, moved);
                } else {
                    SubMesh::Transfer(u, moved);
                }
                for (int k = 0; k < moved.Size(); k++)
                    ASSERT_NEAR(moved(k), direct(k), 1e-12) << "dof " << k;
            }
}

// The waveguide-port use: the essential dofs of the walls, as a 0/1 field of the volume space, moved
// onto the port surface mark exactly the dofs of the port's rim (nonzero, whatever their sign).
TEST(SubMeshTransfer, WallDofsMarkThePortRim) {
    auto parent = MakeTwoRegionBox(Geometry::TETRAHEDRON, 2, 31);
    SubMesh port = SubMesh::CreateFromBoundary(*parent, Array<int>({1}));
    Array<int> walls({0, 0, 1, 1, 1, 1}), rim({0, 0, 0, 0, 0, 0, 1});
    for (Family fam : {Family::ND, Family::H1})
        for (int p = 1; p <= 3; p++) {
            SCOPED_TRACE(std::string(FamilyName(fam)) + " p" + std::to_string(p));
            auto pfec = MakeCollection(fam, p, 3);
            auto sfec = MakeCollection(fam, p, 2);
            FiniteElementSpace vol(parent.get(), pfec.get()), surf(&port, sfec.get());
            Array<int> ess, rim_dofs;
            vol.GetEssentialTrueDofs(walls, ess);
            surf.GetEssentialTrueDofs(rim, rim_dofs);
            ASSERT_GT(rim_dofs.Size(), 0);
            GridFunction marks(&vol), on_port(&surf);
            marks = 0.0;
            for (int d : ess)
                marks(d) = 1.0;
            on_port = 0.0;
            SubMesh::Transfer(marks, on_port);
            std::vector<int> nonzero;
            for (int k = 0; k < on_port.Size(); k++)
                if (on_port(k) != 0.0) nonzero.push_back(k);
            EXPECT_EQ(nonzero, std::vector<int>(rim_dofs.begin(), rim_dofs.end()));

            // A port mode written back into a zeroed complex volume field through its part views: both
            // parts land on the port's dofs, in place, and nowhere else.
            ComplexGridFunction mode(&surf), volume(&vol);
            FillRandom(mode.real(), 3);
            FillRandom(mode.imag(), 4);
            volume = 0.0;
            SubMesh::Transfer(mode.real(), volume.real());
            SubMesh::Transfer(mode.imag(), volume.imag());
            const std::set<int> port_dofs = EntityVDofs(vol, port.GetParentElementIDMap(), true);
            GridFunction back(&surf);
            for (GridFunction* part : {&volume.real(), &volume.imag()}) {
                for (int k = 0; k < part->Size(); k++)
                    if (!port_dofs.count(k)) {
                        ASSERT_EQ((*part)(k), 0.0) << "dof " << k << " off the port";
                    }
                SubMesh::Transfer(*part, back);
                const GridFunction& want = part == &volume.real() ? mode.real() : mode.imag();
                for (int k = 0; k < back.Size(); k++)
                    ASSERT_NEAR(back(k), want(k), 1e-13) << "port dof " << k;
            }
            for (int k = 0; k < vol.GetVSize(); k++)
                ASSERT_EQ(volume(k + vol.GetVSize()), volume.imag()(k));
        }
}

// Sub-meshes held the way the framework holds them: moved into shared ownership, copied, with element
// attributes rewritten from the volume behind a port, or curved to order 2 after the cut; transfers
// keep working through every one of them.
TEST(SubMeshTransfer, SharedCopiedAndReshapedSubMeshes) {
    auto parent = MakeTwoRegionBox(Geometry::CUBE, 2, 41);
    auto port = std::make_shared<SubMesh>(SubMesh::CreateFromBoundary(*parent, Array<int>({3})));
    for (int i = 0; i < port->GetNE(); i++) {
        int el, info;
        parent->GetBdrElementAdjacentElement(port->GetParentElementIDMap()[i], el, info);
        port->SetAttribute(i, parent->GetAttribute(el));
    }
    port->SetAttributes();
    EXPECT_EQ(std::vector<int>(port->attributes.begin(), port->attributes.end()), (std::vector<int>{1, 2}));
    SubMesh copy(*port);
    EXPECT_EQ(copy.GetParent(), parent.get());
    EXPECT_EQ(copy.GetFrom(), SubMesh::From::Boundary);
    ASSERT_EQ(copy.GetParentElementIDMap().Size(), port->GetParentElementIDMap().Size());
    for (int i = 0; i < copy.GetNE(); i++)
        EXPECT_EQ(copy.GetParentElementIDMap()[i], port->GetParentElementIDMap()[i]);

    auto body = std::make_shared<SubMesh>(SubMesh::CreateFromDomain(*parent, Array<int>({2})));
    body->EnsureNodes();
    body->SetCurvature(2, false, -1, Ordering::byVDIM);
    for (int i = 0; i < body->GetNE(); i++)
        EXPECT_NEAR(body->GetElementVolume(i), parent->GetElementVolume(body->GetParentElementIDMap()[i]),
                    1e-14);

    H1_FECollection h3(2, 3), h2(2, 2);
    FiniteElementSpace pfes(parent.get(), &h3, 3, Ordering::byVDIM);
    FiniteElementSpace on_port(port.get(), &h2, 3), on_copy(&copy, &h2, 3), on_body(body.get(), &h3, 3);
    GridFunction u(&pfes);
    FillRandom(u, 5);
    for (FiniteElementSpace* fes : {&on_port, &on_copy, &on_body}) {
        GridFunction v(fes), back(&pfes);
        SubMesh::Transfer(u, v);
        back = 0.0;
        SubMesh::Transfer(v, back);
        const SubMesh& sub = *static_cast<const SubMesh*>(fes->GetMesh());
        const std::set<int> inside =
            EntityVDofs(pfes, sub.GetParentElementIDMap(), sub.GetFrom() == SubMesh::From::Boundary);
        for (int k : inside)
            ASSERT_EQ(back(k), u(k)) << "dof " << k;
    }
}

// An L2 field has no boundary dofs: its trace on a boundary sub-mesh is sampled through the adjacent
// elements and equals the projection of the same polynomial on the sub-mesh.
TEST(SubMeshTransfer, L2FieldsToBoundarySubMeshes) {
    struct Case {
        Geometry::Type g;
        int p, vdim;
    };
    for (const Case& c : {Case{Geometry::TETRAHEDRON, 0, 1}, Case{Geometry::TETRAHEDRON, 2, 1},
                          Case{Geometry::CUBE, 1, 2}, Case{Geometry::TRIANGLE, 2, 1}}) {
        SCOPED_TRACE(std::to_string(int(c.g)) + " p=" + std::to_string(c.p) +
                     " vdim=" + std::to_string(c.vdim));
        auto parent = MakeTwoRegionBox(c.g, 2, 2);
        const int dim = parent->Dimension();
        SubMesh port = SubMesh::CreateFromBoundary(*parent, Array<int>({1, 2}));
        ASSERT_GT(port.GetNE(), 0);
        L2_FECollection pfec(c.p, dim), sfec(c.p, dim - 1);
        FiniteElementSpace pfes(parent.get(), &pfec, c.vdim, Ordering::byVDIM), sfes(&port, &sfec, c.vdim);
        const int p = c.p;
        VectorFunctionCoefficient field(c.vdim, [p](const Vector& x, Vector& v) {
            for (int k = 0; k < v.Size(); k++) {
                double s = 1.0 + k;
                for (int i = 0; i < x.Size(); i++)
                    s += std::pow(x(i) + 0.5 * k, std::min(p, i + 1));
                v(k) = s;
            }
        });
        GridFunction u(&pfes), trace(&sfes), expected(&sfes);
        u.ProjectCoefficient(field);
        expected.ProjectCoefficient(field);
        trace = -7.0;
        SubMesh::Transfer(u, trace);
        for (int k = 0; k < trace.Size(); k++)
            ASSERT_NEAR(trace(k), expected(k), 1e-12) << "dof " << k;
    }
}

TEST(SubMeshTransfer, MismatchedSpacesAreRefused) {
    auto parent = MakeTwoRegionBox(Geometry::TETRAHEDRON, 2, 2);
    auto other = MakeTwoRegionBox(Geometry::TETRAHEDRON, 2, 2);
    SubMesh dom = SubMesh::CreateFromDomain(*parent, Array<int>({1}));
    SubMesh srf = SubMesh::CreateFromBoundary(*parent, Array<int>({1}));
    H1_FECollection h1_2(2, 3), h1_3(3, 3), h1_2s(2, 2);
    ND_FECollection nd_2(2, 3);
    L2_FECollection l2_1(1, 3), l2_1s(1, 2);
    RT_FECollection rt_1(1, 3), rt_1s(1, 2);
    FiniteElementSpace p_h1_2(parent.get(), &h1_2), p_h1_3(parent.get(), &h1_3), p_nd_2(parent.get(), &nd_2);
    FiniteElementSpace p_h1_2v(parent.get(), &h1_2, 3), o_h1_2(other.get(), &h1_2);
    FiniteElementSpace p_l2(parent.get(), &l2_1), p_rt(parent.get(), &rt_1);
    FiniteElementSpace d_h1_2(&dom, &h1_2), s_l2(&srf, &l2_1s), s_rt(&srf, &rt_1s), s_h1(&srf, &h1_2s);
    FiniteElementSpace s_h1_other_sub(&dom, &h1_2);
    struct Case {
        FiniteElementSpace* src;
        FiniteElementSpace* dst;
        const char* message;
    };
    const Case cases[] = {
        {&p_nd_2, &d_h1_2, "the source space is ND_3D_P2 and the destination space H1_3D_P2"},
        {&p_h1_3, &d_h1_2, "the source space is H1_3D_P3 and the destination space H1_3D_P2"},
        {&d_h1_2, &p_h1_2v, "the source space has 1 components and the destination space 3"},
        {&o_h1_2, &d_h1_2, "are not a sub-mesh and its parent"},
        {&s_h1, &s_h1_other_sub, "are not a sub-mesh and its parent"},
        {&s_l2, &p_l2, "L2_T0_3D_P1 fields move from the parent to a boundary sub-mesh only"},
        {&s_rt, &p_rt, "RT_3D_P1 fields cannot move to or from a boundary sub-mesh"},
    };
    for (const Case& c : cases) {
        GridFunction src(c.src), dst(c.dst);
        src = 1.0;
        dst = 5.0;
        try {
            SubMesh::Transfer(src, dst);
            ADD_FAILURE() << "no error, expected: " << c.message;
        } catch (const ErrorException& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        for (int k = 0; k < dst.Size(); k++)
            ASSERT_EQ(dst(k), 5.0) << "a refused transfer wrote into the destination";
    }
    GridFunction nospace, dst(&d_h1_2);
    EXPECT_THROW(SubMesh::Transfer(nospace, dst), ErrorException);

    // A sub-mesh refined after the cut no longer has one element per mapped parent element.
    {
        SubMesh fine = SubMesh::CreateFromDomain(*parent, Array<int>({2}));
        fine.UniformRefinement();
        FiniteElementSpace f_h1_2(&fine, &h1_2);
        GridFunction src(&p_h1_2), sub_field(&f_h1_2);
        try {
            SubMesh::Transfer(src, sub_field);
            ADD_FAILURE() << "no error after refining the sub-mesh";
        } catch (const ErrorException& e) {
            EXPECT_NE(std::string(e.what()).find("it was changed after the cut"), std::string::npos)
                << e.what();
        }
    }

    // A parent renumbered after the cut keeps its counts but no longer matches the element map.
    Array<int> reversed(parent->GetNE());
    for (int e = 0; e < parent->GetNE(); e++)
        reversed[e] = parent->GetNE() - 1 - e;
    parent->ReorderElements(reversed);
    p_h1_2.Update(false);
    {
        GridFunction renumbered(&p_h1_2), sub_field(&d_h1_2);
        try {
            SubMesh::Transfer(renumbered, sub_field);
            ADD_FAILURE() << "no error after renumbering the parent";
        } catch (const ErrorException& e) {
            EXPECT_NE(std::string(e.what()).find("no longer matches its parent element"), std::string::npos)
                << e.what();
        }
    }

    // A parent refined after the cut no longer matches the sub-mesh's element map.
    parent->UniformRefinement();
    p_h1_2.Update(false);
    GridFunction refined(&p_h1_2), sub_field(&d_h1_2);
    try {
        SubMesh::Transfer(refined, sub_field);
        ADD_FAILURE() << "no error after refining the parent";
    } catch (const ErrorException& e) {
        EXPECT_NE(std::string(e.what()).find("the parent mesh changed since the sub-mesh was made"),
                  std::string::npos)
            << e.what();
    }
}

} // namespace
} // namespace fem
