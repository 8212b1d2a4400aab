// Variable-order L2 spaces (per-element orders: block-diagonal mass matrices, exact transfer), and
// the requests and spaces p-refinement refuses.
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Fem/tests/common/fem_test_meshes.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <random>
#include <string>

namespace fem::test {
namespace {

// Runs f and returns the message of the error it throws ("" when it throws none).
std::string ErrorOf(const std::function<void()>& f) {
    // Only errors derived from std::exception are caught; anything else leaves the helper and
    // fails the test. Since "" stands for "nothing thrown", callers look for a non-empty fragment
    // of the message, which also fails when no error came.
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Multiplies r by b e times in integers, so dof counts compare exactly. Pow(1, dim) is 1: an
// element of order 0 has a single dof.
int Pow(int b, int e) {
    int r = 1;
    for (int i = 0; i < e; i++)
        r *= b;
    return r;
}

} // namespace

TEST(VariableOrderL2, MassMatrixIsBlockDiagonalWithPerElementSizes) {
    for (Geometry::Type g : {Geometry::SQUARE, Geometry::CUBE})
        for (int btype : {BasisType::GaussLegendre, BasisType::GaussLobatto}) {
            // 9 quadrilaterals or 8 hexahedra, so the pattern e % 4 below gives each of the four
            // orders to at least two elements.
            auto mesh = MakeBox(g, {g == Geometry::SQUARE ? 3 : 2, 9, 0.05});
            const int dim = mesh->Dimension();
            L2_FECollection fec(1, dim, btype);
            FiniteElementSpace fes(mesh.get(), &fec);
            ASSERT_TRUE(fes.PRefinementSupported());
            // The changes are relative to the collection's order 1 and run over -1, 0, 1, 2. The
            // list thus mixes a lowering, a request that changes nothing and raises in one call.
            Array<pRefinement> refs;
            for (int e = 0; e < fes.GetNE(); e++)
                refs.Append(pRefinement(e, (e % 4) - 1)); // orders 0, 1, 2, 3
            fes.PRefineAndUpdate(refs);
            const std::string what = std::string(Geometry::Name[g]) + " basis " + std::to_string(btype);
            // Running offset of the next element's first dof. On quadrilaterals the first four
            // elements have 1, 4, 9 and 16 dofs, so element 4 must start at dof 30.
            int total = 0;
            for (int e = 0; e < fes.GetNE(); e++) {
                const int p = std::max(0, 1 + (e % 4) - 1);
                ASSERT_EQ(fes.GetElementOrder(e), p) << what;
                Array<int> dofs;
                fes.GetElementDofs(e, dofs);
                // A tensor-product element of order p has p + 1 nodes per direction: order 2 gives
                // 9 dofs on a square and 27 on a cube.
                ASSERT_EQ(dofs.Size(), Pow(p + 1, dim)) << what << ", element " << e;
                for (int i = 0; i < dofs.Size(); i++)
                    ASSERT_EQ(dofs[i], total + i) << what << ", element " << e; // element e owns its block
                total += dofs.Size();
            }
            ASSERT_EQ(fes.GetVSize(), total) << what;
            // Discontinuous elements share no dofs, so differing neighbour orders put no
            // constraint on them and there is no prolongation to build.
            EXPECT_EQ(fes.GetConformingProlongation(), nullptr) << what;
            BilinearForm m(&fes);
            m.AddDomainIntegrator(new MassIntegrator());
            m.Assemble();
            m.Finalize();
            const SparseMatrix& M = m.SpMat();
            // Every entry lies in its element's block, and each block is the element's mass matrix:
            // 1ᵀ M_e 1 is the element's volume.
            std::vector<int> owner(total);
            // Sums the entries of each element's block. The nodal basis functions of an element
            // add up to 1, for either basis type, so this sum is the integral of 1 whatever the
            // element's order.
            std::vector<double> vol(fes.GetNE(), 0.0);
            for (int e = 0; e < fes.GetNE(); e++) {
                Array<int> dofs;
                fes.GetElementDofs(e, dofs);
                for (int i = 0; i < dofs.Size(); i++)
                    owner[dofs[i]] = e;
            }
            for (int i = 0; i < M.Height(); i++)
                for (int k = 0; k < M.RowSize(i); k++) {
                    const int j = M.GetRowColumns(i)[k];
                    // An entry coupling two elements may be stored, but it must be exactly zero,
                    // hence no tolerance. Skipping it keeps the volume sums to entries inside one
                    // block.
                    if (owner[i] != owner[j]) {
                        ASSERT_EQ(M.GetRowEntries(i)[k], 0.0) << what << ", entry " << i << ", " << j;
                        continue;
                    }
                    vol[owner[i]] += M.GetRowEntries(i)[k];
                }
            for (int e = 0; e < fes.GetNE(); e++)
                EXPECT_NEAR(vol[e], mesh->GetElementVolume(e), 1e-13) << what << ", element " << e;
        }
}

// An L2 field of each element's degree carries over exactly when orders rise.
TEST(VariableOrderL2, TransferIsExactWhenOrdersRise) {
    for (Geometry::Type g : {Geometry::SQUARE, Geometry::CUBE}) {
        auto mesh = MakeBox(g, {2, 4, 0.0});
        const int dim = mesh->Dimension();
        L2_FECollection fec(2, dim);
        FiniteElementSpace fes(mesh.get(), &fec);
        // A discontinuous field: a different quadratic on each element.
        auto f = [](const Vector& x, int e) {
            // Each element's polynomial has degree 2 at most, so order 2 holds it; for e = 1 in 2D
            // it is 0.5 + 2x² - xy. As the formula changes with e, values taken from another
            // element's dofs would show up as an error.
            return 0.5 * e + (1.0 + e) * x(0) * x(0) - x(1) * x(0) * (e % 3) +
                   (x.Size() == 3 ? x(2) * x(2) : 0.0);
        };
        GridFunction u(&fes);
        Array<int> dofs;
        Vector vals;
        for (int e = 0; e < fes.GetNE(); e++) {
            // The element number is captured by value, and the coefficient is used only within
            // this iteration. Project fills vals with the element's own dof values, which then go
            // to that element's dofs in u.
            FunctionCoefficient fe_e([&, e](const Vector& x) { return f(x, e); });
            fes.GetFE(e)->Project(fe_e, *mesh->GetElementTransformation(e), vals);
            fes.GetElementVDofs(e, dofs);
            u.SetSubVector(dofs, vals);
        }
        Array<pRefinement> refs;
        // Only even elements rise: element 0 to order 3, element 2 to order 5, and on cubes
        // element 4 to order 4. Odd elements stay at order 2, but their dofs move because the
        // blocks before them grow, so their values must be moved too.
        for (int e = 0; e < fes.GetNE(); e += 2)
            refs.Append(pRefinement(e, 1 + e % 3));
        // The order of these two calls matters: the space changes first, then u follows it. Until
        // u.Update() runs, u still holds values laid out for the old orders.
        fes.PRefineAndUpdate(refs);
        u.Update();
        double worst = 0.0;
        Vector x;
        for (int e = 0; e < fes.GetNE(); e++) {
            ElementTransformation& T = *mesh->GetElementTransformation(e);
            const IntegrationRule& ir = IntRules.Get(g, 6);
            for (int q = 0; q < ir.GetNPoints(); q++) {
                T.SetIntPoint(&ir.IntPoint(q));
                T.Transform(ir.IntPoint(q), x);
                // Comparing point values rather than dofs tests the polynomial itself, which must
                // be the same although the raised elements now have more dofs.
                worst = std::max(worst, std::abs(u.GetValue(e, ir.IntPoint(q)) - f(x, e)));
            }
        }
        EXPECT_LE(worst, 1e-12) << Geometry::Name[g];
    }
}

TEST(VariableOrder, RefusesBadRequests) {
    auto mesh = MakeBox(Geometry::SQUARE, {2, 0, 0.0});
    H1_FECollection fec(2, 2);
    FiniteElementSpace fes(mesh.get(), &fec);
    struct Case {
        int index, delta;
        const char* says; // part of the message
    };
    // The mesh has elements 0 to 3, so -1 and 4 lie just outside. The extreme changes must be
    // reported as given: 2 + INT_MAX does not fit in an int. The last case has an acceptable
    // index, and its message names the resulting order, 2 + 22 = 24.
    const Case cases[] = {{-1, 1, "element -1"},          {4, 1, "element 4"},           {0, 1000, "by 1000"},
                          {1, INT_MIN, "by -2147483648"}, {2, INT_MAX, "by 2147483647"}, {3, 22, "order 24"}};
    for (const Case& c : cases) {
        Array<pRefinement> refs;
        // A valid raise of element 0 comes before the bad request. Element 0 must still have order
        // 2 afterwards, so a list is refused as a whole, not applied up to the bad entry. The same
        // space serves all cases and relies on this.
        refs.Append(pRefinement(0, 1));
        refs.Append(pRefinement(c.index, c.delta));
        const std::string msg = ErrorOf([&] { fes.PRefineAndUpdate(refs); });
        EXPECT_NE(msg.find(c.says), std::string::npos)
            << "index " << c.index << " delta " << c.delta << ": " << msg;
        EXPECT_FALSE(fes.IsVariableOrder()) << "a refused request changed the space";
        EXPECT_EQ(fes.GetElementOrder(0), 2);
    }
    // Lowering stops at order 1; a space back at its collection's order is no longer variable.
    Array<pRefinement> down;
    // 2 - 5 would be -3; unlike a raise that goes too high, this is cut off at 1 instead of
    // refused.
    down.Append(pRefinement(1, -5));
    fes.PRefineAndUpdate(down);
    EXPECT_EQ(fes.GetElementOrder(1), 1);
    EXPECT_TRUE(fes.IsVariableOrder());
    Array<pRefinement> up;
    up.Append(pRefinement(1, 1));
    fes.PRefineAndUpdate(up);
    EXPECT_FALSE(fes.IsVariableOrder());
    EXPECT_EQ(fes.GetConformingProlongation(), nullptr);
    // Partial-assembly restrictions do not take variable orders.
    up[0].delta = 2;
    // Takes element 1 from order 2 to 4, since the space has to be variable again for the
    // restriction to be refused.
    fes.PRefineAndUpdate(up);
    const std::string msg = ErrorOf([&] { fes.GetElementRestriction(ElementDofOrdering::LEXICOGRAPHIC); });
    EXPECT_NE(msg.find("variable-order"), std::string::npos) << msg;
}

TEST(VariableOrder, RefusesUnsupportedSpaces) {
    auto quads = MakeBox(Geometry::SQUARE, {2, 0, 0.0});
    auto hexes = MakeBox(Geometry::CUBE, {1, 0, 0.0});
    auto tris = MakeBox(Geometry::TRIANGLE, {2, 0, 0.0});
    auto tets = MakeBox(Geometry::TETRAHEDRON, {1, 0, 0.0});
    // A quadrilateral and a triangle side by side.
    Mesh mixed(2, 5, 2, 0, 2);
    for (const auto& v : std::vector<std::array<double, 2>>{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {2, 0}})
        mixed.AddVertex(v[0], v[1], 0.0);
    // The triangle (1, 4, 2) shares the quadrilateral's edge from (1, 0) to (1, 1), so this is one
    // connected mesh with two element shapes.
    mixed.AddQuad(0, 1, 2, 3);
    mixed.AddTriangle(1, 4, 2);
    mixed.FinalizeTopology(true);
    mixed.Finalize(false, false);
    // A non-conforming mesh without hanging nodes, and one with them.
    auto nc = MakeBox(Geometry::SQUARE, {2, 0, 0.0});
    nc->EnsureNCMesh();
    auto hanging = MakeBox(Geometry::CUBE, {2, 0, 0.0});
    // Refining a single element leaves its neighbours coarse, which produces the hanging nodes;
    // the triangle mesh below uses the same list.
    Array<int> first;
    first.Append(0);
    hanging->GeneralRefinement(first, 1);
    H1_FECollection h1_2(2, 2), h1_3(2, 3);
    H1Pos_FECollection pos(2, 2);
    L2_FECollection l2_2(1, 2), l2_3(1, 3);
    ND_FECollection nd(1, 2);
    RT_FECollection rt(0, 3);
    ND_FECollection nd3(1, 3);
    // Triangles with hanging nodes.
    auto nc_tris = MakeBox(Geometry::TRIANGLE, {2, 0, 0.0});
    nc_tris->EnsureNCMesh(true);
    nc_tris->GeneralRefinement(first, 1);
    // The pointers refer to the local meshes and collections above, which outlive the table. The
    // message fragment is read only for unsupported cases.
    struct Case {
        Mesh* mesh;
        const FiniteElementCollection* fec;
        bool supported;
        const char* says;
    };
    const Case cases[] = {{quads.get(), &h1_2, true, ""},
                          {hexes.get(), &h1_3, true, ""},
                          {quads.get(), &l2_2, true, ""},
                          {nc.get(), &l2_2, true, ""},
                          {quads.get(), &nd, false, "neither H1 nor L2"},
                          {hexes.get(), &rt, false, "neither H1 nor L2"},
                          {quads.get(), &pos, false, "Gauss-Lobatto"},
                          {tris.get(), &h1_2, false, "quadrilaterals only"},
                          {tets.get(), &h1_3, false, "quadrilaterals only"},
                          {&mixed, &l2_2, false, "quadrilaterals only"},
                          {nc.get(), &h1_2, true, ""},
                          {hanging.get(), &l2_3, true, ""},
                          {hanging.get(), &h1_3, true, ""},
                          {hanging.get(), &nd3, false, "neither H1 nor L2"},
                          {nc_tris.get(), &h1_2, false, "quadrilaterals only"}};
    for (const Case& c : cases) {
        // Each case gets a new space, so raises do not add up over cases that share a mesh; the
        // meshes themselves are not changed in this loop.
        FiniteElementSpace fes(c.mesh, c.fec);
        const std::string what =
            std::string(c.fec->Name()) + " on " + std::to_string(c.mesh->GetNE()) + " cells";
        // The query and the request must agree: where the query says no, the same raise has to
        // throw and leave the space at uniform order.
        EXPECT_EQ(fes.PRefinementSupported(), c.supported) << what;
        Array<pRefinement> refs;
        refs.Append(pRefinement(0, 1));
        const std::string msg = ErrorOf([&] { fes.PRefineAndUpdate(refs); });
        if (c.supported) {
            EXPECT_EQ(msg, "") << what;
            EXPECT_EQ(fes.GetElementOrder(0), c.fec->GetOrder() + 1) << what;
        } else {
            EXPECT_NE(msg.find(c.says), std::string::npos) << what << ": " << msg;
            EXPECT_FALSE(fes.IsVariableOrder()) << what;
        }
    }
    // A variable-order H1 space takes a refinement that leaves hanging nodes: children keep their
    // parent's order.
    FiniteElementSpace fes(nc.get(), &h1_2);
    Array<pRefinement> refs;
    refs.Append(pRefinement(0, 1));
    fes.PRefineAndUpdate(refs);
    // Refines the order 3 element and one of order 2, so inheritance is checked for both orders,
    // while the two remaining cells stay coarse.
    Array<int> both;
    both.Append(0);
    both.Append(1);
    nc->GeneralRefinement(both, 1);
    EXPECT_EQ(ErrorOf([&] { fes.Update(); }), "");
    // Read after the refinement, as it describes the latest one. Elements that were not split have
    // an embedding too, so the check below covers the whole mesh: 3 for descendants of element 0,
    // 2 for the rest.
    const CoarseFineTransformations& rt_nc = nc->GetRefinementTransforms();
    for (int e = 0; e < fes.GetNE(); e++)
        EXPECT_EQ(fes.GetElementOrder(e), rt_nc.embeddings[e].parent == 0 ? 3 : 2) << "element " << e;
    // Hanging nodes and unequal orders both tie dofs to others, so this H1 space needs a
    // prolongation, unlike the uniform one on a conforming mesh.
    EXPECT_NE(fes.GetConformingProlongation(), nullptr);
}

} // namespace fem::test
