// Dof lists, essential dofs, boundary projection and refinement transfer on small fixtures with
// hand-computed answers, and exactness checks on shuffled meshes: polynomials in the space are
// reproduced, gathers give each element's own interpolant, and the exact sequence holds through
// the projections.
#include "Fem/fem/coefficient_gf.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh_threads.hpp"
#include "Fem/tests/fespace/fespace_test_util.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <string>
#include <vector>

using namespace fem;
using namespace fem::test;

namespace {

// The unit square as one quad with four boundary edges of attributes 1 (bottom), 2 (right),
// 3 (top), 4 (left). Edges are numbered 0 (0-1), 1 (1-2), 2 (2-3), 3 (3-0).
std::unique_ptr<Mesh> UnitSquare() {
    auto m = std::make_unique<Mesh>(2, 4, 1, 4, 2);
    m->AddVertex(0, 0);
    m->AddVertex(1, 0);
    m->AddVertex(1, 1);
    m->AddVertex(0, 1);
    const int q[4] = {0, 1, 2, 3};
    m->AddQuad(q, 1);
    const int s[4][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}};
    for (int i = 0; i < 4; i++)
        m->AddBdrSegment(s[i], i + 1);
    m->FinalizeTopology(false);
    m->Finalize();
    return m;
}

// Copies an Array into a std::vector, so that EXPECT_EQ can compare it by content with a braced
// list and print both sides on a mismatch.
std::vector<int> ToVec(const Array<int>& a) {
    return std::vector<int>(a.begin(), a.end());
}

// Entry k of a boundary marker stands for attribute k + 1, so {1, 0, 0, 1} on the unit square
// selects the bottom and left edges.
Array<int> Marker(std::initializer_list<int> m) {
    return Array<int>(m);
}

// Total degree is exactly three: x·y² in both dimensions, plus z²·y in 3-D. A simplex space of
// order p holds polynomials of total degree p, so this one is reproduced there from order 3 on.
double Cubic(const Vector& x) {
    double s = 0.3 + x(0) - 2.0 * x(1) + x(0) * x(1) * x(1);
    if (x.Size() == 3) s += x(2) * x(0) - 0.5 * x(2) * x(2) * x(1);
    return s;
}

// A full linear vector field: the components differ in both the constant and the y coefficient, so
// swapped components would show. In 2-D the last coordinate is y, which makes component c equal to
// 0.5 + c + x - 2y + 0.25·c·y.
void Linear(const Vector& x, Vector& v) {
    v.SetSize(x.Size());
    for (int c = 0; c < x.Size(); c++)
        v(c) = 0.5 + c + x(0) - 2.0 * x(x.Size() - 1) + 0.25 * c * x(1);
}

} // namespace

// Each row builds a new space on the one shared mesh and compares the essential dof list, order
// included, with an answer worked out by hand from the edge and vertex numbers of UnitSquare.
TEST(FiniteElementSpaceDofs, EssentialTrueDofsPerFamily) {
    auto m = UnitSquare();
    // One case: the collection's name, the layout of the vector components, the component to
    // constrain (-1 takes them all) and the boundary marker.
    struct Row {
        std::string name;
        int vdim, ordering, component;
        std::initializer_list<int> marker;
        // Order 2 H1 numbers vertices 0-3, then edges 4-7, so the bottom edge owns {0, 1, 4}. With
        // two components on four order 1 dofs, component 1 of dofs 0 and 1 is 0+4 and 1+4 stored
        // byNODES, but 2·0+1 and 2·1+1 stored byVDIM. Order 2 ND has two dofs per edge, so edges 0
        // and 3 give {0, 1, 6, 7}. L2 dofs all belong to the element interior, so the list stays
        // empty even with the whole boundary marked.
        std::vector<int> expected;
    } rows[] = {
        {"H1_2D_P2", 1, 0, -1, {1, 0, 0, 0}, {0, 1, 4}},
        {"H1_2D_P2", 1, 0, -1, {1, 1, 0, 0}, {0, 1, 2, 4, 5}},
        {"H1_2D_P2", 1, 0, -1, {0, 0, 0, 0, 1}, {}},
        {"H1_2D_P2", 1, 0, -1, {}, {}},
        {"H1_2D_P1", 2, Ordering::byNODES, 1, {1, 0, 0, 0}, {4, 5}},
        {"H1_2D_P1", 2, Ordering::byNODES, -1, {1, 0, 0, 0}, {0, 1, 4, 5}},
        {"H1_2D_P1", 2, Ordering::byVDIM, 1, {1, 0, 0, 0}, {1, 3}},
        {"ND_2D_P1", 1, 0, -1, {0, 0, 1, 0}, {2}},
        {"ND_2D_P2", 1, 0, -1, {1, 0, 0, 1}, {0, 1, 6, 7}},
        {"RT_2D_P0", 1, 0, -1, {0, 1, 0, 0}, {1}},
        {"L2_T1_2D_P1", 1, 0, -1, {1, 1, 1, 1}, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name + " vdim " + std::to_string(r.vdim) + " component " +
                     std::to_string(r.component));
        std::unique_ptr<FiniteElementCollection> fec(FiniteElementCollection::New(r.name.c_str()));
        FiniteElementSpace fes(m.get(), fec.get(), r.vdim, r.ordering);
        Array<int> list;
        // A marker may be empty, or mark an attribute no boundary element carries (the fifth entry
        // in one row); both must give an empty list.
        fes.GetEssentialTrueDofs(Marker(r.marker), list, r.component);
        EXPECT_EQ(ToVec(list), r.expected);
    }
}

TEST(FiniteElementSpaceDofs, NumberingOfTheUnitSquare) {
    auto m = UnitSquare();
    // Order 3 puts two dofs inside each edge and four inside the quad: vertices take 0-3, edge k
    // takes 4+2k and 5+2k, and the interior takes 12-15.
    H1_FECollection h1(3, 2);
    FiniteElementSpace fes(m.get(), &h1);
    EXPECT_EQ(fes.GetNDofs(), 4 + 4 * 2 + 4);
    Array<int> dofs;
    fes.GetElementDofs(0, dofs);
    // Edges 0-2 run along their local direction; edge 3 (3-0) is reversed.
    EXPECT_EQ(ToVec(dofs), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 10, 12, 13, 14, 15}));
    // Edge 2 lists its end vertices 2 and 3 first, then its own dofs 4+2·2 = 8 and 9.
    fes.GetEdgeDofs(2, dofs);
    EXPECT_EQ(ToVec(dofs), (std::vector<int>{2, 3, 8, 9}));
    // Boundary segment 3 runs from vertex 3 to vertex 0, while the dofs 10 and 11 are laid out
    // from 0 to 3; walking it backwards therefore gives 11 before 10.
    fes.GetBdrElementDofs(3, dofs);
    EXPECT_EQ(ToVec(dofs), (std::vector<int>{3, 0, 11, 10}));
    ND_FECollection nd(2, 2);
    FiniteElementSpace fnd(m.get(), &nd);
    fnd.GetElementDofs(0, dofs);
    // A reversed ND edge swaps its dofs and also flips their sign, because a tangential component
    // changes sign with direction. A flipped dof d is stored as -1-d, so edge 3 with dofs 6 and 7
    // reads -8, -7.
    EXPECT_EQ(std::vector<int>(dofs.begin(), dofs.begin() + 8), (std::vector<int>{0, 1, 2, 3, 4, 5, -8, -7}));
    fnd.GetVertexDofs(1, dofs);
    EXPECT_EQ(dofs.Size(), 0);
    // The element restriction of the space: one block of element values per element.
    EXPECT_EQ(fnd.GetElementRestriction(ElementDofOrdering::NATIVE)->Height(),
              fnd.GetNE() * fnd.GetFE(0)->GetDof());
    // The encoding -1-d, rather than -d, lets dof 0 carry a sign too: -6 decodes to 5, and -1 to
    // dof 0 with sign -1.
    EXPECT_EQ(FiniteElementSpace::DecodeDof(-6), 5);
    double s = 0;
    EXPECT_EQ(FiniteElementSpace::DecodeDof(-1, s), 0);
    EXPECT_EQ(s, -1.0);
}

// Marked boundary elements project their nodal values; a dof shared by two of them gets the mean.
TEST(FiniteElementSpaceDofs, ProjectBdrCoefficientAveragesSharedDofs) {
    auto m = UnitSquare();
    H1_FECollection h1(1, 2);
    FiniteElementSpace fes(m.get(), &h1);
    GridFunction x(&fes);
    // A starting value that occurs nowhere in the boundary data, so that a dof the projection
    // leaves alone can be told from one it writes.
    x = -7.0;
    Vector per_attr(4);
    per_attr(0) = 1.0;
    per_attr(1) = 3.0;
    per_attr(2) = 5.0;
    per_attr(3) = 11.0;
    PWConstCoefficient c(per_attr);
    // Only the bottom (value 1) and right (value 3) edges are marked. Vertex 1 lies on both and
    // gets (1+3)/2 = 2, vertices 0 and 2 keep the value of their single marked edge, and vertex 3
    // lies on neither.
    x.ProjectBdrCoefficient(c, Marker({1, 1, 0, 0}));
    EXPECT_EQ(x(0), 1.0);
    EXPECT_EQ(x(1), 2.0);
    EXPECT_EQ(x(2), 3.0);
    EXPECT_EQ(x(3), -7.0);
}

// The first half samples the derivative identities between the four spaces at quadrature points;
// the second projects known polynomials and compares global dofs with element-local interpolation.
// The fields are random, so an identity has to hold for the whole space and not just for a
// convenient function.
TEST(FiniteElementSpaceDofs, ReproductionGatherAndExactSequence) {
    for (Geometry::Type g : {Geometry::TRIANGLE, Geometry::SQUARE, Geometry::TETRAHEDRON, Geometry::CUBE})
        for (int p = 1; p <= 3; p++) {
            SCOPED_TRACE("geometry " + std::to_string(int(g)) + " order " + std::to_string(p));
            auto mesh = MakeBox(g, {2, 7u, 0.0});
            const int dim = mesh->Dimension();
            H1_FECollection h1(p, dim);
            ND_FECollection nd(p, dim);
            // RT and L2 take order p-1 to match order p in H1 and ND. With these orders a gradient
            // of H1 lies in ND, a curl of ND in RT and a divergence of RT in L2, so projecting
            // each derivative loses nothing.
            RT_FECollection rt(p - 1, dim);
            L2_FECollection l2(p - 1, dim, BasisType::GaussLegendre, FiniteElement::INTEGRAL);
            FiniteElementSpace fh1(mesh.get(), &h1), fnd(mesh.get(), &nd), frt(mesh.get(), &rt),
                fl2(mesh.get(), &l2);
            // A random H1 field; its gradient projected into ND, that field's curl into RT (3-D) or
            // L2 (2-D), and a random RT field's divergence into L2.
            GridFunction u(&fh1), e(&fnd), e2(&fnd), r(&frt), c(dim == 3 ? &frt : &fl2), d(&fl2);
            u.Randomize(1);
            r.Randomize(2);
            // The curl check has its own random ND field, since e holds a projected gradient whose
            // curl is zero, and comparing zero with zero would prove little.
            e2.Randomize(4);
            GradientGridFunctionCoefficient gu(&u);
            e.ProjectCoefficient(gu);
            if (dim == 3) {
                CurlGridFunctionCoefficient ce(&e2);
                c.ProjectCoefficient(ce);
            } else {
                CurlGridFunctionCoefficient ce(&e2);
                // The 2-D curl is a scalar: read component 0 of the curl coefficient.
                struct Scalar : Coefficient {
                    CurlGridFunctionCoefficient* v;
                    double Eval(ElementTransformation& T, const IntegrationPoint& ip) override {
                        Vector w;
                        v->Eval(w, T, ip);
                        return w(0);
                    }
                } sc;
                // The wrapper only borrows the pointer, so ce has to stay alive until the
                // projection below is done; both end with this block.
                sc.v = &ce;
                c.ProjectCoefficient(sc);
            }
            DivergenceGridFunctionCoefficient dr(&r);
            d.ProjectCoefficient(dr);
            // The curl of a gradient vanishes.
            IsoparametricTransformation T;
            Vector a, b;
            double err = 0.0, curlgrad = 0.0;
            for (int el = 0; el < mesh->GetNE(); el++) {
                mesh->GetElementTransformation(el, &T);
                // The rule serves only as a set of sample points inside the element; its weights
                // are not used.
                const IntegrationRule& ir = IntRules.Get(mesh->GetElementGeometry(el), 3);
                for (int q = 0; q < ir.GetNPoints(); q++) {
                    const IntegrationPoint& ip = ir.IntPoint(q);
                    // The point must be set before evaluating: GetGradient, GetCurl and
                    // GetDivergence take no point argument and work at the one held by T.
                    T.SetIntPoint(&ip);
                    u.GetGradient(T, a);
                    e.GetVectorValue(T, ip, b);
                    b -= a;
                    err = std::max(err, b.Normlinf());
                    e.GetCurl(T, a);
                    curlgrad = std::max(curlgrad, a.Normlinf());
                    a.SetSize(0);
                    err = std::max(err, std::abs(d.GetValue(T, ip) - r.GetDivergence(T)));
                    if (dim == 3) {
                        c.GetVectorValue(T, ip, b);
                    } else {
                        // The 2-D curl is one number, kept in a vector of size 1 so that the
                        // subtraction and the norm below serve both dimensions.
                        b.SetSize(1);
                        b(0) = c.GetValue(T, ip);
                    }
                    e2.GetCurl(T, a);
                    b -= a;
                    err = std::max(err, b.Normlinf());
                }
            }
            EXPECT_LT(err, 1e-10);
            EXPECT_LT(curlgrad, 1e-10);
            // Polynomials of the space are reproduced and gathers give the element's interpolant.
            FunctionCoefficient cubic(Cubic);
            GridFunction x(&fh1);
            x.ProjectCoefficient(cubic);
            VectorFunctionCoefficient lin(dim, Linear);
            GridFunction y(&fnd), z(&frt);
            y.ProjectCoefficient(lin);
            z.ProjectCoefficient(lin);
            Vector pt, val, own, gathered;
            for (int el = 0; el < mesh->GetNE(); el++) {
                mesh->GetElementTransformation(el, &T);
                for (GridFunction* gf : {&y, &z}) {
                    // The gathered global values, with their orientation undone, must equal what
                    // the element's own functionals give. This holds at order 1 too, where the
                    // field is not reproduced, because both sides are the same interpolant; a
                    // wrong sign or permutation on a shared edge or face would separate them.
                    gf->GetElementDofValues(el, gathered);
                    gf->FESpace()->GetFE(el)->Project(lin, T, own);
                    for (int k = 0; k < own.Size(); k++)
                        EXPECT_NEAR(gathered(k), own(k), 1e-12);
                }
                const IntegrationRule& ir = IntRules.Get(mesh->GetElementGeometry(el), 2);
                for (int q = 0; q < ir.GetNPoints(); q++) {
                    const IntegrationPoint& ip = ir.IntPoint(q);
                    T.SetIntPoint(&ip);
                    T.Transform(ip, pt);
                    // Order 3 is the threshold for simplices, which need total degree 3; quads and
                    // cubes share the same condition.
                    if (p >= 3) {
                        EXPECT_NEAR(x.GetValue(T, ip), Cubic(pt), 1e-11);
                    }
                    Vector ex;
                    Linear(pt, ex);
                    // The lowest-order ND and RT spaces contain all constant fields but only some
                    // linear ones, so exact reproduction of a general linear field starts at p =
                    // 2.
                    if (p >= 2) {
                        y.GetVectorValue(T, ip, val);
                        for (int k = 0; k < dim; k++)
                            EXPECT_NEAR(val(k), ex(k), 1e-11);
                        z.GetVectorValue(T, ip, val);
                        for (int k = 0; k < dim; k++)
                            EXPECT_NEAR(val(k), ex(k), 1e-11);
                    }
                }
            }
        }
}

// Nested spaces: after uniform refinement the transferred field equals the coarse one at every
// quadrature point of the fine mesh (children of element i are elements 2^dim·i ...; the coarse
// elements are affine, so the parent's reference point is found by inverting its map).
TEST(FiniteElementSpaceDofs, UpdateAfterUniformRefinement) {
    for (Geometry::Type g : {Geometry::TRIANGLE, Geometry::SQUARE, Geometry::TETRAHEDRON, Geometry::CUBE})
        for (const std::string fam : {"H1", "H1Pos", "ND", "RT", "L2"})
            for (int p = 1; p <= 2; p++) {
                SCOPED_TRACE("geometry " + std::to_string(int(g)) + " " + fam + " order " +
                             std::to_string(p));
                auto mesh = MakeBox(g, {1, 3u, 0.0});
                const int dim = mesh->Dimension();
                std::unique_ptr<FiniteElementCollection> fec;
                if (fam == "H1") fec = std::make_unique<H1_FECollection>(p, dim);
                if (fam == "H1Pos") fec = std::make_unique<H1Pos_FECollection>(p, dim);
                if (fam == "ND") fec = std::make_unique<ND_FECollection>(p, dim);
                if (fam == "RT") fec = std::make_unique<RT_FECollection>(p - 1, dim);
                if (fam == "L2") fec = std::make_unique<L2_FECollection>(p, dim);
                // The mesh is refined in place further down, so a copy preserves the coarse
                // elements on which the old field is evaluated.
                Mesh coarse_mesh(*mesh);
                FiniteElementSpace coarse(&coarse_mesh, fec.get());
                FiniteElementSpace fes(mesh.get(), fec.get());
                GridFunction x(&fes);
                x.Randomize(3);
                GridFunction xc(&coarse);
                // The copied mesh numbers its dofs in the same way, so the values carry over one
                // to one before x is transferred.
                xc = x;
                const long seq = fes.GetSequence();
                // The order matters: first the mesh, then the space, which builds the transfer
                // operator, then the grid function, which needs that operator. UpdatesFinished
                // comes last because it drops the operator.
                mesh->UniformRefinement();
                fes.Update();
                x.Update();
                EXPECT_GT(fes.GetSequence(), seq);
                ASSERT_NE(fes.GetUpdateOperator(), nullptr);
                // Fatal on a mismatch, because evaluating x on the fine space with a vector of
                // another size would index outside it.
                ASSERT_EQ(x.Size(), fes.GetVSize());
                const int nchild = g == Geometry::TRIANGLE || g == Geometry::SQUARE ? 4 : 8;
                IsoparametricTransformation T, Tc;
                Vector pt, xi(dim), v, vc;
                double err = 0.0;
                for (int el = 0; el < mesh->GetNE(); el++) {
                    mesh->GetElementTransformation(el, &T);
                    // Integer division finds the parent: in 2-D, with four children each, fine
                    // element 13 belongs to coarse element 3.
                    coarse_mesh.GetElementTransformation(el / nchild, &Tc);
                    IntegrationPoint c0;
                    c0.Set3(0.0, 0.0, 0.0);
                    Tc.SetIntPoint(&c0);
                    // An affine map is x = x0 + J·xi, with x0 the image of the reference origin,
                    // so one Jacobian serves the whole element and xi = Jinv·(x - x0). Along one
                    // axis with x0 = 1 and J = 0.5, the point 1.125 goes back to xi = 0.25.
                    const DenseMatrix J = Tc.Jacobian();
                    DenseMatrix Jinv(dim);
                    CalcInverse(J, Jinv);
                    Vector x0;
                    Tc.Transform(c0, x0);
                    const IntegrationRule& ir = IntRules.Get(mesh->GetElementGeometry(el), 3);
                    for (int q = 0; q < ir.GetNPoints(); q++) {
                        const IntegrationPoint& ip = ir.IntPoint(q);
                        T.SetIntPoint(&ip);
                        T.Transform(ip, pt);
                        pt -= x0;
                        Jinv.Mult(pt, xi);
                        IntegrationPoint cip;
                        cip.Set(xi.GetData(), dim);
                        // The parent transformation has to stand at the matching point before
                        // evaluation, since the ND and RT values are mapped with its Jacobian.
                        Tc.SetIntPoint(&cip);
                        // The vector form is used for the scalar families as well, so one
                        // comparison covers all five.
                        x.GetVectorValue(T, ip, v);
                        xc.GetVectorValue(Tc, cip, vc);
                        v -= vc;
                        err = std::max(err, v.Normlinf());
                    }
                }
                EXPECT_LT(err, 1e-11);
                fes.UpdatesFinished();
                EXPECT_EQ(fes.GetUpdateOperator(), nullptr);
            }
}

// Element-level maps between spaces on physical elements: Project(FiniteElement) (change of basis
// and order), ProjectGrad, ProjectCurl and ProjectDiv reproduce the projected fields exactly.
TEST(FiniteElementSpaceDofs, ElementProjectionMatrices) {
    // Each check computes the target dofs twice: once as a matrix M applied to the source
    // element's dof values, and once by projecting the field through a coefficient. The two must
    // agree entry by entry.
    for (Geometry::Type g : {Geometry::TETRAHEDRON, Geometry::CUBE})
        for (int p = 1; p <= 3; p++) {
            SCOPED_TRACE("geometry " + std::to_string(int(g)) + " order " + std::to_string(p));
            auto mesh = MakeBox(g, {1, 6u, 0.05});
            H1_FECollection h1(p, 3), h1hi(p + 1, 3);
            H1Pos_FECollection pos(p, 3);
            ND_FECollection nd(p, 3);
            RT_FECollection rt(p - 1, 3);
            L2_FECollection l2(p - 1, 3, BasisType::GaussLegendre, FiniteElement::INTEGRAL);
            FiniteElementSpace fh(mesh.get(), &h1), fhi(mesh.get(), &h1hi), fpos(mesh.get(), &pos);
            FiniteElementSpace fn(mesh.get(), &nd), fr(mesh.get(), &rt), fl(mesh.get(), &l2);
            GridFunction u(&fh), e(&fn), r(&fr);
            u.Randomize(1);
            e.Randomize(2);
            r.Randomize(3);
            GradientGridFunctionCoefficient gu(&u);
            CurlGridFunctionCoefficient ce(&e);
            DivergenceGridFunctionCoefficient dr(&r);
            GridFunctionCoefficient uc(&u);
            IsoparametricTransformation T;
            DenseMatrix M;
            Vector a, b, c;
            for (int el = 0; el < mesh->GetNE(); el++) {
                mesh->GetElementTransformation(el, &T);
                // The columns of M are the source element's local dofs, so the input has to be the
                // gathered element values, not raw entries of the global vector.
                u.GetElementDofValues(el, a);
                // Into a higher order and into the Bernstein basis: the same function.
                for (const FiniteElementSpace* to : {&fhi, &fpos}) {
                    to->GetFE(el)->Project(*fh.GetFE(el), T, M);
                    // M changes its row count with the target element, so the result is resized
                    // before each product.
                    b.SetSize(M.Height());
                    M.Mult(a, b);
                    to->GetFE(el)->Project(uc, T, c);
                    for (int k = 0; k < b.Size(); k++)
                        EXPECT_NEAR(b(k), c(k), 1e-11);
                }
                fn.GetFE(el)->ProjectGrad(*fh.GetFE(el), T, M);
                b.SetSize(M.Height());
                M.Mult(a, b);
                fn.GetFE(el)->Project(gu, T, c);
                for (int k = 0; k < b.Size(); k++)
                    EXPECT_NEAR(b(k), c(k), 1e-10);
                // From here the vector a holds the ND values of e, and after the curl check the RT
                // values of r; each product must use the dofs of its own source space.
                e.GetElementDofValues(el, a);
                fr.GetFE(el)->ProjectCurl(*fn.GetFE(el), T, M);
                b.SetSize(M.Height());
                M.Mult(a, b);
                fr.GetFE(el)->Project(ce, T, c);
                for (int k = 0; k < b.Size(); k++)
                    EXPECT_NEAR(b(k), c(k), 1e-10);
                r.GetElementDofValues(el, a);
                fl.GetFE(el)->ProjectDiv(*fr.GetFE(el), T, M);
                b.SetSize(M.Height());
                M.Mult(a, b);
                fl.GetFE(el)->Project(dr, T, c);
                for (int k = 0; k < b.Size(); k++)
                    EXPECT_NEAR(b(k), c(k), 1e-10);
            }
        }
}

// Boundary projections of ND (tangential) and RT (normal) fields write exactly the boundary dofs
// of the full projection: the boundary elements' functionals are the volume ones.
TEST(FiniteElementSpaceDofs, BoundaryTangentAndNormalProjections) {
    // The cosine keeps this field outside the polynomial spaces, so neither projection is exact.
    // The two can agree only if the boundary elements evaluate the same functionals as the volume
    // elements.
    auto field = [](const Vector& x, Vector& v) {
        v.SetSize(x.Size());
        for (int c = 0; c < x.Size(); c++)
            v(c) = std::cos(x(0) + 2.0 * c) + x(x.Size() - 1) * c;
    };
    for (Geometry::Type g : {Geometry::TRIANGLE, Geometry::SQUARE, Geometry::TETRAHEDRON, Geometry::CUBE})
        for (int p = 1; p <= 3; p++) {
            SCOPED_TRACE("geometry " + std::to_string(int(g)) + " order " + std::to_string(p));
            auto mesh = MakeBox(g, {2, 13u, 0.05});
            const int dim = mesh->Dimension();
            ND_FECollection nd(p, dim);
            RT_FECollection rt(p - 1, dim);
            VectorFunctionCoefficient vc(dim, field);
            Array<int> all(mesh->bdr_attributes.Max());
            all = 1;
            for (const FiniteElementCollection* fec : {static_cast<const FiniteElementCollection*>(&nd),
                                                       static_cast<const FiniteElementCollection*>(&rt)}) {
                FiniteElementSpace fes(mesh.get(), fec);
                GridFunction full(&fes), bdr(&fes);
                full.ProjectCoefficient(vc);
                // Clearing the vector first gives the dofs off the boundary a known value; the
                // exact comparison with zero below shows that the boundary projection did not
                // write to them.
                bdr = 0.0;
                if (fec == &nd)
                    bdr.ProjectBdrCoefficientTangent(vc, all);
                else
                    bdr.ProjectBdrCoefficientNormal(vc, all);
                Array<int> ess;
                fes.GetEssentialTrueDofs(all, ess);
                // An empty list would leave no boundary dof to compare, and the loop below would
                // then check only zeros.
                ASSERT_GT(ess.Size(), 0);
                Array<int> marker;
                // Turns the sorted-out dof list into a flag per dof, so one pass over the vector
                // can check both the written and the untouched entries.
                FiniteElementSpace::ListToMarker(ess, fes.GetVSize(), marker, 1);
                for (int i = 0; i < fes.GetVSize(); i++) {
                    if (marker[i])
                        EXPECT_NEAR(bdr(i), full(i), 1e-12) << fec->Name() << " dof " << i;
                    else
                        EXPECT_EQ(bdr(i), 0.0);
                }
            }
        }
}

// A vector Nedelec space of order 2 on shuffled tetrahedra (non-identity face transformations):
// element vdof lists come in component blocks for both orderings, so the element values gathered
// from a byVDIM vector equal those gathered from the same field stored byNODES.
TEST(FiniteElementSpaceDofs, VectorTransformationsActOnComponentBlocksInBothOrderings) {
    auto mesh = MakeBox(Geometry::TETRAHEDRON, {2, 5, 0.0});
    ND_FECollection fec(2, 3);
    const int vdim = 2;
    FiniteElementSpace nodes(mesh.get(), &fec, vdim, Ordering::byNODES);
    FiniteElementSpace vdims(mesh.get(), &fec, vdim, Ordering::byVDIM);
    const int nd = nodes.GetNDofs();
    Vector xn(nodes.GetVSize()), xv(vdims.GetVSize());
    for (int d = 0; d < nd; d++)
        for (int c = 0; c < vdim; c++) {
            const double value = std::sin(1.0 + d + 0.37 * c * nd);
            // The same value goes to the same dof and component under both layouts. With nd = 10,
            // dof 3 of component 1 sits at 3+10·1 = 13 byNODES and at 1+2·3 = 7 byVDIM.
            xn(d + nd * c) = value;
            xv(c + vdim * d) = value;
        }
    bool transformed = false;
    for (int e = 0; e < mesh->GetNE(); e++) {
        Array<int> vn, vv;
        DofTransformation tn, tv;
        nodes.GetElementVDofs(e, vn, tn);
        vdims.GetElementVDofs(e, vv, tv);
        transformed = transformed || !tv.IsIdentity();
        Vector en, ev;
        xn.GetSubVector(vn, en);
        xv.GetSubVector(vv, ev);
        // Takes the gathered values to the element's own orientation. The two vectors start equal
        // and go through the same arithmetic, which is why the comparison can be exact.
        tn.InvTransformPrimal(en);
        tv.InvTransformPrimal(ev);
        for (int i = 0; i < en.Size(); i++)
            ASSERT_EQ(en(i), ev(i)) << "element " << e << ", local vdof " << i;
        // And back: the transformed element values scatter to the same global values.
        tn.TransformPrimal(en);
        tv.TransformPrimal(ev);
        for (int i = 0; i < en.Size(); i++)
            ASSERT_NEAR(en(i), ev(i), 1e-14) << "element " << e << ", local vdof " << i;
    }
    // Guards the fixture: if every element had an identity transformation, the comparisons above
    // would pass without exercising any.
    EXPECT_TRUE(transformed);
}

// Counts and interior dofs by entity, orders 1 to 4 on tetrahedra and hexahedra: spaces whose
// elements or faces own no dofs (first and second order on tetrahedra) number the same way as the
// others, and an element's interior dofs are the last of its list.
TEST(FiniteElementSpaceDofs, EntityCountsAndInteriorDofs) {
    for (const Element::Type type : {Element::TETRAHEDRON, Element::HEXAHEDRON}) {
        Mesh m = Mesh::MakeCartesian3D(2, 1, 1, type);
        for (int p = 1; p <= 4; p++) {
            SCOPED_TRACE(std::string(type == Element::TETRAHEDRON ? "tetrahedra" : "hexahedra") + ", order " +
                         std::to_string(p));
            H1_FECollection fec(p, 3);
            FiniteElementSpace fes(&m, &fec);
            const Geometry::Type g = m.GetElementGeometry(0), fg = m.GetFaceGeometry(0);
            const int interior = fec.DofForGeometry(g);
            // Order 4 tetrahedra, for example, have 3 dofs inside each edge, 3 in each face and 1
            // in the element, while at order 2 the face and interior terms are both zero.
            EXPECT_EQ(fes.GetNDofs(), m.GetNV() + m.GetNEdges() * (p - 1) +
                                          m.GetNumFaces() * fec.DofForGeometry(fg) + m.GetNE() * interior);
            Array<int> dofs, inner;
            for (int e = 0; e < m.GetNE(); e++) {
                fes.GetElementDofs(e, dofs);
                fes.GetElementInteriorDofs(e, inner);
                ASSERT_EQ(inner.Size(), interior);
                for (int k = 0; k < interior; k++)
                    EXPECT_EQ(inner[k], dofs[dofs.Size() - interior + k]);
                // Interior dofs close the global numbering, one block per element in element
                // order. Two hexahedra at order 2 have 12 vertex, 20 edge, 11 face and 2 interior
                // dofs, 45 in all, so the interiors are dofs 43 and 44.
                for (int k = 0; k < interior; k++)
                    EXPECT_EQ(inner[k], fes.GetNDofs() - m.GetNE() * interior + e * interior + k);
            }
        }
    }
}

TEST(FiniteElementSpaceDofs, ElementDofsAreTheSameOnOneThreadAndOnSeveral) {
    // Each element's row is written on the mesh threads (parts of a single element allowed here): the
    // table must be the one thread's, for every family, with and without face and interior dofs.
    const long minWork = mesh_threads::SetMinWorkPerThread(1);
    const int threads = omp_get_max_threads();
    for (const Element::Type type : {Element::TETRAHEDRON, Element::HEXAHEDRON}) {
        Mesh m = Mesh::MakeCartesian3D(3, 2, 2, type);
        // Chosen to vary what an element row contains: on tetrahedra, order 4 H1 has face and
        // interior dofs, order 2 H1 has neither, L2 has interior dofs only, and order 2 ND has
        // face dofs but no interior ones.
        const H1_FECollection h1(4, 3), h1Low(2, 3);
        const L2_FECollection l2(2, 3);
        const ND_FECollection nd(2, 3);
        for (const FiniteElementCollection* fec :
             std::initializer_list<const FiniteElementCollection*>{&h1, &h1Low, &l2, &nd}) {
            SCOPED_TRACE(std::string(fec->Name()) +
                         (type == Element::TETRAHEDRON ? ", tetrahedra" : ", hexahedra"));
            std::vector<std::vector<int>> rows[2];
            for (const int t : {1, 4}) {
                omp_set_num_threads(t);
                // A new space for each thread count, so its element table is built under that
                // count and not reused from the previous pass.
                FiniteElementSpace fes(&m, fec);
                Array<int> dofs;
                for (int e = 0; e < m.GetNE(); e++) {
                    fes.GetElementDofs(e, dofs);
                    rows[t == 1 ? 0 : 1].push_back(ToVec(dofs));
                }
            }
            EXPECT_EQ(rows[0], rows[1]);
        }
    }
    omp_set_num_threads(threads);
    mesh_threads::SetMinWorkPerThread(minWork);
}
