// Variable-order H1 spaces on quadrilateral and hexahedral meshes with hanging nodes (hp): after
// random non-conforming h-refinement (isotropic and anisotropic, nc_limit 0 and 1) and random order
// raises, fields built through P are continuous across every face, slave and master sides, R·P = I,
// fields are carried over exactly by order raises and by refinement (children keep their parent's
// order), Poisson problems are exact for solutions of the lowest degree and converge at the rates of
// the lowest order.
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/tests/integ_h1/integ_test_util.hpp"
#include "Fem/tests/ncmesh/nc_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace fem::test {
namespace test_porder_hp {

// Refines a random third of the elements (at least one) non-conformingly; anisotropic: a random
// refinement type per element.
void RefineRandomly(Mesh& mesh, std::mt19937& rng, bool aniso, int nc_limit) {
    const int ntypes = mesh.Dimension() == 2 ? 3 : 7;
    Array<Refinement> list;
    auto type = [&] { return aniso ? 1 + int(rng() % ntypes) : ntypes; };
    for (int e = 0; e < mesh.GetNE(); e++)
        if (rng() % 3 == 0) list.Append(Refinement(e, type()));
    if (list.Size() == 0) list.Append(Refinement(int(rng() % mesh.GetNE()), type()));
    mesh.GeneralRefinement(list, 1, nc_limit);
}

// Raises each element's order by 0 .. most at random (at least one element by 1).
Array<pRefinement> RandomRaise(int ne, std::mt19937& rng, int most) {
    Array<pRefinement> refs;
    for (int e = 0; e < ne; e++)
        if (int d = int(rng() % (most + 1))) refs.Append(pRefinement(e, d));
    refs.Append(pRefinement(int(rng() % ne), 1));
    return refs;
}

// Each element's field (its element and dof values, component blocks), evaluated without the space.
struct ElementFields {
    std::vector<const FiniteElement*> fe;
    std::vector<Vector> vals;
    explicit ElementFields(const GridFunction& u) {
        const FiniteElementSpace& fes = *u.FESpace();
        for (int e = 0; e < fes.GetNE(); e++) {
            fe.push_back(fes.GetFE(e));
            vals.emplace_back();
            u.GetElementDofValues(e, vals.back());
        }
    }
    // Component c (0-based) at ip of element e.
    double Value(int e, const IntegrationPoint& ip, int c = 0) const {
        const int nd = fe[e]->GetDof();
        Vector sh(nd);
        fe[e]->CalcShape(ip, sh);
        double s = 0.0;
        for (int i = 0; i < nd; i++)
            s += sh(i) * vals[e](c * nd + i);
        return s;
    }
};

struct Jumps {
    double worst = 0.0;
    int hanging = 0; // hanging faces seen
    int mixed = 0;   // faces between elements of different orders
};

// Largest jump of u across every interior face (conforming ones and the slave side of hanging ones
// against their master element), on a 5^(dim-1) lattice of each face that includes its edges and
// corners.
Jumps FaceJumps(Mesh& mesh, const GridFunction& u) {
    const FiniteElementSpace& fes = *u.FESpace();
    const int dim = mesh.Dimension();
    const ElementFields field(u);
    Jumps J;
    for (int f = 0; f < mesh.GetNumFaces(); f++) {
        const auto info = mesh.GetFaceInformation(f);
        if (info.IsBoundary() || info.IsNonconformingCoarse()) continue;
        if (info.IsNonconformingFine()) J.hanging++;
        FaceElementTransformations& FT = *mesh.GetFaceElementTransformations(f);
        if (FT.Elem2No < 0) continue;
        const int e1 = FT.Elem1No, e2 = FT.Elem2No;
        if (fes.GetElementOrder(e1) != fes.GetElementOrder(e2)) J.mixed++;
        for (int i = 0; i <= 4; i++)
            for (int j = 0; j <= (dim == 3 ? 4 : 0); j++) {
                IntegrationPoint ip, p1, p2;
                ip.x = i / 4.0;
                ip.y = j / 4.0;
                FT.Loc1.Transform(ip, p1);
                FT.Loc2.Transform(ip, p2);
                for (int c = 0; c < fes.GetVDim(); c++)
                    J.worst = std::max(J.worst, std::abs(field.Value(e1, p1, c) - field.Value(e2, p2, c)));
            }
    }
    return J;
}

// Largest difference between u and the old fields at a lattice of points of every element, each
// element's points taken into its parent (parents: refinement transforms, or null for the same
// elements).
double TransferError(const GridFunction& u, const ElementFields& old, const CoarseFineTransformations* rt) {
    const FiniteElementSpace& fes = *u.FESpace();
    Mesh& mesh = *fes.GetMesh();
    const int dim = mesh.Dimension();
    H1_FECollection lin(1, dim);
    double worst = 0.0;
    for (int e = 0; e < mesh.GetNE(); e++) {
        const Geometry::Type g = mesh.GetElementGeometry(e);
        const FiniteElement& q1 = *lin.FiniteElementForGeometry(g);
        Vector w(q1.GetDof());
        for (int i = 0; i <= 3; i++)
            for (int j = 0; j <= 3; j++)
                for (int k = 0; k <= (dim == 3 ? 3 : 0); k++) {
                    IntegrationPoint ip, pp;
                    ip.x = i / 3.0;
                    ip.y = j / 3.0;
                    ip.z = k / 3.0;
                    int parent = e;
                    pp = ip;
                    if (rt) {
                        parent = rt->embeddings[e].parent;
                        const DenseMatrix& pm = rt->point_matrices[g](rt->embeddings[e].matrix);
                        q1.CalcShape(ip, w);
                        double x[3] = {0, 0, 0};
                        for (int v = 0; v < q1.GetDof(); v++)
                            for (int d = 0; d < dim; d++)
                                x[d] += w(v) * pm(d, v);
                        pp.Set(x, dim);
                    }
                    worst = std::max(worst, std::abs(u.GetValue(e, ip) - old.Value(parent, pp)));
                }
    }
    return worst;
}

std::string Describe(Geometry::Type g, int order, int vdim, bool aniso, int nc_limit) {
    return std::string(Geometry::Name[g]) + " p" + std::to_string(order) + " vdim " + std::to_string(vdim) +
           (aniso ? " anisotropic" : " isotropic") + ", nc_limit " + std::to_string(nc_limit);
}

struct HpCase {
    Geometry::Type g;
    int n, order, vdim;
    bool aniso;
    int rounds = 1;
};


TEST(HpH1Space, ProlongedFieldsAreContinuousAcrossEveryFace) {
    // Cells per direction, then rounds of refinement before the space is made (anisotropic
    // refinement of hexahedra with nc_limit 1 spreads fast: one round).
    const HpCase cases[] = {{Geometry::SQUARE, 3, 1, 1, false, 2}, {Geometry::SQUARE, 2, 2, 2, true, 2},
                            {Geometry::SQUARE, 2, 3, 1, false, 2}, {Geometry::CUBE, 2, 1, 1, false, 2},
                            {Geometry::CUBE, 1, 2, 3, true, 1},    {Geometry::CUBE, 2, 1, 1, true, 1}};
    for (const HpCase& c : cases)
        for (int nc_limit : {0, 1}) {
            const unsigned seed = unsigned(3 + 5 * c.order + c.vdim + 11 * nc_limit + (c.aniso ? 7 : 0));
            auto mesh = MakeBox(c.g, {c.n, seed, 0.06});
            std::mt19937 rng(seed);
            for (int round = 0; round < c.rounds; round++)
                RefineRandomly(*mesh, rng, c.aniso, nc_limit);
            H1_FECollection fec(c.order, mesh->Dimension());
            FiniteElementSpace fes(mesh.get(), &fec, c.vdim,
                                   c.vdim > 1 ? Ordering::byVDIM : Ordering::byNODES);
            const std::string what = Describe(c.g, c.order, c.vdim, c.aniso, nc_limit);
            const int most = c.g == Geometry::SQUARE ? 2 : 1;
            ASSERT_TRUE(fes.PRefinementSupported()) << what;
            fes.PRefineAndUpdate(RandomRaise(fes.GetNE(), rng, most), false);
            std::vector<int> before(fes.GetNE());
            for (int e = 0; e < fes.GetNE(); e++)
                before[e] = fes.GetElementOrder(e);
            RefineRandomly(*mesh, rng, c.aniso, nc_limit);
            fes.Update(false);
            ASSERT_TRUE(fes.IsVariableOrder()) << what;
            const CoarseFineTransformations& rt = mesh->GetRefinementTransforms();
            for (int e = 0; e < fes.GetNE(); e++)
                ASSERT_EQ(fes.GetElementOrder(e), before[rt.embeddings[e].parent])
                    << what << ", element " << e;
            fes.PRefineAndUpdate(RandomRaise(fes.GetNE(), rng, most), false);

            const SparseMatrix* P = fes.GetConformingProlongation();
            const SparseMatrix* R = fes.GetConformingRestriction();
            ASSERT_TRUE(P && R) << what;
            ASSERT_EQ(P->Height(), fes.GetVSize()) << what;
            ASSERT_EQ(P->Width(), fes.GetTrueVSize()) << what;
            std::unique_ptr<SparseMatrix> RP(fem::Mult(*R, *P));
            ASSERT_EQ(RP->Height(), RP->Width()) << what;
            for (int i = 0; i < RP->Height(); i++)
                for (int k = 0; k < RP->RowSize(i); k++) {
                    const int j = RP->GetRowColumns(i)[k];
                    ASSERT_EQ(RP->GetRowEntries(i)[k], i == j ? 1.0 : 0.0) << what << ", row " << i;
                }
            Vector X(fes.GetTrueVSize());
            X.Randomize(int(seed));
            GridFunction u(&fes);
            u.SetFromTrueDofs(X);
            const Jumps J = FaceJumps(*mesh, u);
            EXPECT_LE(J.worst, 1e-12) << what;
            EXPECT_GT(J.hanging, 0) << what;
            EXPECT_GT(J.mixed, 0) << what;
            Vector Y;
            u.GetTrueDofs(Y);
            for (int i = 0; i < X.Size(); i++)
                ASSERT_EQ(Y(i), X(i)) << what;
            // Without the constraints the same dofs jump (the check sees the interfaces).
            for (int i = 0; i < u.Size(); i++)
                u(i) = std::sin(1.0 + 3.0 * i);
            EXPECT_GT(FaceJumps(*mesh, u).worst, 1e-3) << what;
        }
}

// A random conforming field is carried over exactly by order raises and by non-conforming
// refinement (each child takes its parent's order and its parent's polynomial), and the result is
// conforming (P·R leaves it unchanged).
TEST(HpH1Space, FieldsTransferExactlyUnderPAndHRefinement) {
    const HpCase cases[] = {{Geometry::SQUARE, 2, 1, 1, false},
                            {Geometry::SQUARE, 2, 2, 1, true},
                            {Geometry::CUBE, 2, 1, 1, false},
                            {Geometry::CUBE, 1, 2, 1, true}};
    for (const HpCase& c : cases)
        for (int nc_limit : {0, 1}) {
            const unsigned seed = unsigned(40 + 3 * c.order + nc_limit + (c.aniso ? 1 : 0));
            auto mesh = MakeBox(c.g, {c.n, seed, 0.05});
            std::mt19937 rng(seed);
            RefineRandomly(*mesh, rng, c.aniso, nc_limit);
            H1_FECollection fec(c.order, mesh->Dimension());
            FiniteElementSpace fes(mesh.get(), &fec);
            fes.PRefineAndUpdate(RandomRaise(fes.GetNE(), rng, 1));
            const std::string what = Describe(c.g, c.order, 1, c.aniso, nc_limit);
            GridFunction u(&fes);
            Vector X(fes.GetTrueVSize());
            X.Randomize(int(seed));
            u.SetFromTrueDofs(X);
            auto conforming = [&](const char* step) {
                Vector T, v(u.Size());
                u.GetTrueDofs(T);
                fes.GetConformingProlongation()->Mult(T, v);
                v -= u;
                EXPECT_LE(v.Normlinf(), 1e-12) << what << ", " << step;
            };
            for (int step = 0; step < 4; step++) {
                const ElementFields old(u);
                if (step % 2 == 0) {
                    fes.PRefineAndUpdate(RandomRaise(fes.GetNE(), rng, 1));
                    u.Update();
                    EXPECT_LE(TransferError(u, old, nullptr), 1e-11) << what << ", raise " << step;
                    conforming("after a raise");
                } else {
                    RefineRandomly(*mesh, rng, c.aniso, nc_limit);
                    fes.Update();
                    u.Update();
                    EXPECT_LE(TransferError(u, old, &mesh->GetRefinementTransforms()), 1e-11)
                        << what << ", refinement " << step;
                    conforming("after a refinement");
                }
            }
        }
}

// Poisson with a solution of the lowest degree present is solved exactly on an hp-mesh.
TEST(HpH1Space, PoissonIsExactForSolutionsOfTheLowestDegree) {
    for (Geometry::Type g : {Geometry::SQUARE, Geometry::CUBE})
        for (int q : {1, 2}) {
            auto mesh = MakeBox(g, {2, 31u + unsigned(q), 0.0});
            const int dim = mesh->Dimension();
            std::mt19937 rng(17 + q);
            for (int round = 0; round < (dim == 2 ? 3 : 2); round++)
                RefineRandomly(*mesh, rng, round == 1, 0);
            H1_FECollection fec(q, dim);
            FiniteElementSpace fes(mesh.get(), &fec);
            fes.PRefineAndUpdate(RandomRaise(fes.GetNE(), rng, 1));
            RefineRandomly(*mesh, rng, false, 1);
            fes.Update(false);
            auto u = [dim, q](const Vector& x) {
                double s = 1.0 + std::pow(x(0), q) * std::pow(x(1), q);
                if (dim == 3) s += std::pow(x(2), q) * x(0);
                return s;
            };
            auto f = [dim, q](const Vector& x) {
                auto d2 = [q](double t) { return q >= 2 ? q * (q - 1) * std::pow(t, q - 2) : 0.0; };
                double lap = d2(x(0)) * std::pow(x(1), q) + std::pow(x(0), q) * d2(x(1));
                if (dim == 3) lap += d2(x(2)) * x(0);
                return -lap;
            };
            FunctionCoefficient exact(u), rhs(f);
            GridFunction x(&fes);
            SolveDirichletPoisson(fes, rhs, exact, x);
            double worst = 0.0;
            Vector p;
            for (int e = 0; e < mesh->GetNE(); e++) {
                ElementTransformation& T = *mesh->GetElementTransformation(e);
                const IntegrationRule& ir = IntRules.Get(mesh->GetElementGeometry(e), 5);
                for (int k = 0; k < ir.GetNPoints(); k++) {
                    T.SetIntPoint(&ir.IntPoint(k));
                    T.Transform(ir.IntPoint(k), p);
                    worst = std::max(worst, std::abs(x.GetValue(e, ir.IntPoint(k)) - u(p)));
                }
            }
            EXPECT_LE(worst, 1e-9) << Geometry::Name[g] << " q" << q;
        }
}

// A checkerboard of orders q and q + 1 on a box with a refined corner (hanging nodes), refined
// uniformly (children keep their orders): the rates of order q.
TEST(HpH1Space, PoissonConvergesAtTheRatesOfTheLowestOrder) {
    for (Geometry::Type g : {Geometry::SQUARE, Geometry::CUBE}) {
        const int dim = g == Geometry::SQUARE ? 2 : 3;
        const SmoothSolution smooth{dim};
        auto u = [smooth](const Vector& x) { return smooth.Value(x); };
        auto grad = [smooth](const Vector& x, Vector& g) { smooth.Gradient(x, g); };
        FunctionCoefficient exact(u), rhs([smooth](const Vector& x) { return smooth.MinusLaplacian(x); });
        const int q = 2;
        auto mesh = MakeBox(g, {2, 0, 0.0});
        // The cell at the origin refined twice: hanging nodes at every level after.
        for (int round = 0; round < 2; round++) {
            Array<int> corner;
            for (int e = 0; e < mesh->GetNE(); e++) {
                Vector xc;
                mesh->GetElementCenter(e, xc);
                if (xc.Normlinf() < 0.5 / (1 << round)) corner.Append(e);
            }
            mesh->GeneralRefinement(corner, 1, 0);
        }
        H1_FECollection fec(q, dim);
        FiniteElementSpace fes(mesh.get(), &fec);
        Array<pRefinement> refs;
        for (int e = 0; e < fes.GetNE(); e++) {
            Vector xc;
            mesh->GetElementCenter(e, xc);
            int parity = 0;
            for (int d = 0; d < dim; d++)
                parity += int(std::floor(4.0 * xc(d)));
            if (parity % 2) refs.Append(pRefinement(e, 1));
        }
        fes.PRefineAndUpdate(refs);
        std::vector<double> l2, h1;
        for (int level = 0; level < (dim == 2 ? 4 : 2); level++) {
            if (level > 0) {
                mesh->UniformRefinement();
                fes.Update(false);
            }
            ASSERT_TRUE(fes.IsVariableOrder()) << Geometry::Name[g];
            ASSERT_NE(fes.GetConformingProlongation(), nullptr) << Geometry::Name[g];
            GridFunction x(&fes);
            SolveDirichletPoisson(fes, rhs, exact, x);
            const auto [e0, e1] = ScalarErrors(x, u, grad);
            l2.push_back(e0);
            h1.push_back(e1);
        }
        EXPECT_GT(ObservedRate(l2), q + 1 - 0.3)
            << Geometry::Name[g] << ", L2 " << l2[0] << " .. " << l2.back();
        EXPECT_GT(ObservedRate(h1), q - 0.2) << Geometry::Name[g] << ", H1 " << h1[0] << " .. " << h1.back();
    }
}

} // namespace test_porder_hp
} // namespace fem::test

namespace fem::test {
namespace test_porder_hp {

// An L-shaped prism (three hexahedra of the 2 x 2 x 1 box without the cell at (1, 1)): the cell at
// the origin touches the boundary along the re-entrant edge x = y = 1 only. With that cell of the
// lowest order, the edge's true dofs belong to it alone; projecting boundary data must still set
// them (a polynomial of that order is matched on the whole boundary), with and without hanging
// nodes.
TEST(HpH1Space, BoundaryProjectionReachesEdgesOfCellsOffTheBoundary) {
    for (bool hanging : {false, true})
        for (int vdim : {1, 2}) {
            Mesh mesh(3, 18, 3, 0, 3);
            for (int k = 0; k < 2; k++)
                for (int j = 0; j < 3; j++)
                    for (int i = 0; i < 3; i++)
                        mesh.AddVertex(0.5 * i, 0.5 * j, 0.5 * k);
            auto V = [](int i, int j, int k) { return i + 3 * j + 9 * k; };
            for (const auto& [i, j] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{0, 1}}) {
                const int v[8] = {V(i, j, 0), V(i + 1, j, 0), V(i + 1, j + 1, 0), V(i, j + 1, 0),
                                  V(i, j, 1), V(i + 1, j, 1), V(i + 1, j + 1, 1), V(i, j + 1, 1)};
                mesh.AddHex(v, 1);
            }
            mesh.FinalizeTopology(true);
            mesh.Finalize(false, false);
            if (hanging) {
                // The cell at (1, 0) refined: the re-entrant edge is halved on its side.
                Array<int> one;
                for (int e = 0; e < mesh.GetNE(); e++) {
                    Vector xc;
                    mesh.GetElementCenter(e, xc);
                    if (xc(0) > 0.5 && xc(1) < 0.5) one.Append(e);
                }
                mesh.GeneralRefinement(one, 1);
            }
            H1_FECollection fec(2, 3);
            FiniteElementSpace fes(&mesh, &fec, vdim);
            Array<pRefinement> up;
            for (int e = 0; e < mesh.GetNE(); e++) {
                Vector xc;
                mesh.GetElementCenter(e, xc);
                if (xc(0) > 0.5 || xc(1) > 0.5) up.Append(pRefinement(e, 1));
            }
            fes.PRefineAndUpdate(up);
            const std::string what =
                std::string(hanging ? "with" : "without") + " hanging nodes, vdim " + std::to_string(vdim);
            auto f = [](const Vector& x) {
                return 1.0 + x(0) * x(0) * x(2) - 2.0 * x(1) * x(1) + x(0) * x(1) * x(2);
            };
            FunctionCoefficient fc(f);
            VectorFunctionCoefficient vfc(vdim, [&](const Vector& x, Vector& y) {
                for (int c = 0; c < vdim; c++)
                    y(c) = (c + 1) * f(x);
            });
            Array<int> all(mesh.bdr_attributes.Max());
            all = 1;
            GridFunction u(&fes);
            u = 0.0;
            if (vdim == 1)
                u.ProjectBdrCoefficient(fc, all);
            else
                u.ProjectBdrCoefficient(vfc, all);
            // Through the true dofs (what a solver sees), then on every boundary face.
            Vector X;
            u.GetTrueDofs(X);
            u.SetFromTrueDofs(X);
            double worst = 0.0;
            for (int b = 0; b < mesh.GetNBE(); b++) {
                FaceElementTransformations& FT =
                    *mesh.GetFaceElementTransformations(mesh.GetBdrElementFaceIndex(b));
                for (int i = 0; i <= 4; i++)
                    for (int j = 0; j <= 4; j++) {
                        IntegrationPoint ip, p1;
                        ip.x = i / 4.0;
                        ip.y = j / 4.0;
                        FT.Loc1.Transform(ip, p1);
                        ElementTransformation& T = *mesh.GetElementTransformation(FT.Elem1No);
                        T.SetIntPoint(&p1);
                        Vector x;
                        T.Transform(p1, x);
                        for (int c = 0; c < vdim; c++)
                            worst =
                                std::max(worst, std::abs(u.GetValue(FT.Elem1No, p1, c + 1) - (c + 1) * f(x)));
                    }
            }
            EXPECT_LE(worst, 1e-12) << what;
        }
}

} // namespace test_porder_hp
} // namespace fem::test
