// H1 spaces on non-conforming meshes: continuity of P·X across hanging faces, R·P = I, the Poisson
// convergence rates of conforming meshes, and exact transfer of polynomial fields across
// non-conforming refinement.
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/tests/integ_h1/integ_test_util.hpp"
#include "Fem/tests/ncmesh/nc_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

namespace fem::test {
namespace test_nc_h1 {

// Refines a random third of the elements (at least one) non-conformingly.
void RefineRandomly(Mesh& mesh, std::mt19937& rng, int nc_limit) {
    // The generator is drawn once per element, plus once more if nothing was picked, so a fixed
    // seed and a fixed starting mesh reproduce the whole sequence of refinements. Adding or
    // dropping a draw changes each later round.
    Array<int> list;
    for (int e = 0; e < mesh.GetNE(); e++)
        if (rng() % 3 == 0) list.Append(e);
    // An empty list would make the round a no-op, so one element is drawn instead. The mesh must
    // not be empty, since GetNE() is the divisor here.
    if (list.Size() == 0) list.Append(int(rng() % mesh.GetNE()));
    // The 1 asks for hanging nodes on every geometry; triangles would otherwise stay conforming.
    // An nc_limit of 0 sets no bound on the difference in depth across a face.
    mesh.GeneralRefinement(list, 1, nc_limit);
}

// Largest jump of a field across the hanging faces, at Gauss points, per component.
double HangingJump(Mesh& mesh, const GridFunction& u, int& nfaces) {
    // The result is also 0 when the mesh has no hanging face, so a caller that expects a small
    // jump has to look at nfaces as well.
    double worst = 0.0;
    nfaces = 0;
    const int vdim = u.FESpace()->GetVDim();
    for (int f = 0; f < mesh.GetNumFaces(); f++) {
        // Only the fine side is visited. A fine face links both its own element and the coarse
        // neighbour, while a coarse face has no second element to compare with, so this covers the
        // interface from both sides.
        if (!mesh.GetFaceInformation(f).IsNonconformingFine()) continue;
        nfaces++;
        FaceElementTransformations& FT = *mesh.GetFaceElementTransformations(f);
        // The rule only supplies sample points inside the face; its weights are not used.
        const IntegrationRule& ir = IntRules.Get(mesh.GetFaceGeometry(f), 6);
        const int e1 = FT.Elem1No, e2 = FT.Elem2No;
        for (int q = 0; q < ir.GetNPoints(); q++) {
            IntegrationPoint p1, p2;
            // Loc1 and Loc2 carry one face point into the reference coordinates of each element.
            // On the coarse side the points fill just the part of the element's face that this
            // fine face covers.
            FT.Loc1.Transform(ir.IntPoint(q), p1);
            FT.Loc2.Transform(ir.IntPoint(q), p2);
            // Components are numbered from 1 in GetValue, hence the loop from 1 to vdim inclusive.
            for (int c = 1; c <= vdim; c++)
                worst = std::max(worst, std::abs(u.GetValue(e1, p1, c) - u.GetValue(e2, p2, c)));
        }
    }
    return worst;
}


TEST(NCH1Space, ProlongedFieldsAreContinuousAcrossHangingFaces) {
    struct Case {
        Geometry::Type g;
        int n, order, vdim;
    };
    // A CUBE case with n = 1 starts from a single element, which round 0 refines whichever way the
    // draw falls; hanging faces can then first appear in round 1. The cases with vdim above 1 also
    // switch the dof ordering below.
    const Case cases[] = {
        {Geometry::SQUARE, 3, 1, 1},   {Geometry::SQUARE, 2, 3, 2},      {Geometry::TRIANGLE, 2, 2, 1},
        {Geometry::TRIANGLE, 2, 4, 1}, {Geometry::CUBE, 2, 1, 1},        {Geometry::CUBE, 2, 2, 3},
        {Geometry::CUBE, 1, 3, 1},     {Geometry::TETRAHEDRON, 1, 2, 1}, {Geometry::TETRAHEDRON, 1, 3, 2}};
    for (const Case& c : cases)
        for (int nc_limit : {0, 1}) {
            // One seed drives the box, the refinement and the random vector. For order 3 it is 10
            // without a limit and 13 with nc_limit 1, so the two limits do not run on the same
            // sequence.
            const unsigned seed = unsigned(7 + c.order + 3 * nc_limit);
            auto mesh = MakeBox(c.g, {c.n, seed, 0.05});
            std::mt19937 rng(seed);
            for (int round = 0; round < 3; round++)
                RefineRandomly(*mesh, rng, nc_limit);
            H1_FECollection fec(c.order, mesh->Dimension());
            // The space keeps using the mesh and the collection, so both are declared before it
            // and outlive it. Vector cases are laid out byVDIM and scalar ones byNODES, which
            // sends the constraints through both layouts.
            FiniteElementSpace fes(mesh.get(), &fec, c.vdim,
                                   c.vdim > 1 ? Ordering::byVDIM : Ordering::byNODES);
            const std::string what = std::string(Geometry::Name[c.g]) + " p" + std::to_string(c.order) +
                                     " vdim " + std::to_string(c.vdim) + ", nc_limit " +
                                     std::to_string(nc_limit);
            // P maps true dofs to all vdofs and R goes back. The assertion on both pointers has to
            // come before their sizes are read, because a space without constraints has no P.
            const SparseMatrix* P = fes.GetConformingProlongation();
            const SparseMatrix* R = fes.GetConformingRestriction();
            ASSERT_TRUE(P && R) << what;
            ASSERT_EQ(P->Height(), fes.GetVSize()) << what;
            ASSERT_EQ(P->Width(), fes.GetTrueVSize()) << what;
            // Strictly fewer true dofs than vdofs shows that some dofs really are constrained; a
            // mesh that happened to be refined evenly would fail here.
            ASSERT_LT(fes.GetTrueVSize(), fes.GetVSize()) << what;
            // R·P = I.
            std::unique_ptr<SparseMatrix> RP(fem::Mult(*R, *P));
            // The comparison is exact, not within rounding: a true dof has to reach its own vdof
            // with weight 1.0 and come back untouched. An off-diagonal zero that the product
            // stored is accepted.
            for (int i = 0; i < RP->Height(); i++)
                for (int k = 0; k < RP->RowSize(i); k++) {
                    const int j = RP->GetRowColumns(i)[k];
                    EXPECT_EQ(RP->GetRowEntries(i)[k], i == j ? 1.0 : 0.0) << what;
                }
            // A random true-dof vector gives a continuous field, and R recovers it.
            Vector X(fes.GetTrueVSize());
            // Random values on the true dofs exercise all columns of P at once, so one wrong
            // interpolation weight shows up as a jump.
            X.Randomize(seed);
            GridFunction u(&fes);
            u.SetFromTrueDofs(X);
            int nfaces = 0;
            EXPECT_LE(HangingJump(*mesh, u, nfaces), 1e-12) << what;
            EXPECT_GT(nfaces, 0) << what;
            Vector Y;
            u.GetTrueDofs(Y);
            // Equality without a tolerance is possible because recovering X only undoes weights of
            // exactly 1.
            for (int i = 0; i < X.Size(); i++)
                ASSERT_EQ(Y(i), X(i)) << what;
            // Without the constraints the same dofs are discontinuous (the test sees hanging faces).
            for (int i = 0; i < u.Size(); i++)
                u(i) = std::sin(1.0 + 3.0 * i);
            // HangingJump resets nfaces itself, so reusing the variable is harmless. The threshold
            // of 1e-3 lies nine orders above the 1e-12 allowed for the constrained field.
            EXPECT_GT(HangingJump(*mesh, u, nfaces), 1e-3) << what;
        }
}

// -Δu = f with Dirichlet data on meshes with hanging nodes: the rates of the conforming case, and the
// rates of the same box refined without hanging nodes (same first-level cell count) within 0.2.
TEST(NCH1Space, PoissonConvergesAtTheConformingRates) {
    struct Case {
        Geometry::Type g;
        int order, levels, n;
        bool curved; // second-order geometry (CurveQuadratically) before any refinement
    };
    // The number of levels counts solves, so 4 levels mean three halvings of the cell size. With 2
    // levels, as for CUBE of order 2, the rate rests on a single halving.
    const Case cases[] = {{Geometry::SQUARE, 1, 4, 2, false},      {Geometry::SQUARE, 2, 3, 2, false},
                          {Geometry::SQUARE, 3, 3, 2, false},      {Geometry::TRIANGLE, 1, 4, 2, false},
                          {Geometry::TRIANGLE, 2, 3, 2, false},    {Geometry::CUBE, 1, 3, 2, false},
                          {Geometry::CUBE, 2, 2, 2, false},        {Geometry::TETRAHEDRON, 1, 3, 1, false},
                          {Geometry::TETRAHEDRON, 2, 3, 1, false}, {Geometry::TRIANGLE, 2, 3, 2, true},
                          {Geometry::TETRAHEDRON, 2, 3, 1, true}};
    for (const Case& c : cases) {
        const int dim = Geometry::Dimension[c.g];
        const SmoothSolution smooth{dim};
        auto u = [smooth](const Vector& x) { return smooth.Value(x); };
        auto grad = [smooth](const Vector& x, Vector& g) { smooth.Gradient(x, g); };
        FunctionCoefficient exact(u), rhs([smooth](const Vector& x) { return smooth.MinusLaplacian(x); });
        // The first index is the mesh kind, 0 conforming and 1 hanging, and the second the norm, 0
        // for L2 and 1 for H1. Both rows are filled before the comparison after the loop.
        double rates[2][2];
        for (const bool hanging : {false, true}) {
            // An n^dim box refined once in the half x < 1/2, then in a corner of that half: two levels of
            // hanging nodes, which uniform refinement keeps. (Without hanging nodes: refined once whole.)
            auto mesh = MakeBox(c.g, {c.n, 5, 0.0});
            // The geometry is curved before any refinement, so the children on both kinds of mesh
            // take their shape from the same curved parents.
            if (c.curved) CurveQuadratically(*mesh);
            if (hanging) {
                // The list is rebuilt in each step because refinement renumbers the elements. For
                // SQUARE with n = 2, step 0 lists the two cells centred at x = 0.25 and turns 4
                // cells into 10; step 1 lists the four small cells centred at 0.125 or 0.375 in
                // both directions.
                for (int step = 0; step < 2; step++) {
                    Array<int> list;
                    for (int e = 0; e < mesh->GetNE(); e++) {
                        Vector xc;
                        mesh->GetElementCenter(e, xc);
                        if (xc(0) < 0.5 && (step == 0 || xc(1) < 0.5)) list.Append(e);
                    }
                    mesh->GeneralRefinement(list, 1);
                }
            } else {
                mesh->UniformRefinement();
            }
            std::vector<double> l2, h1;
            for (int level = 0; level < c.levels; level++) {
                // Refining at the top of the loop makes level 0 use the mesh as built. The space
                // and the solution are created anew for each level, so nothing needs an update.
                if (level > 0) mesh->UniformRefinement();
                H1_FECollection fec(c.order, dim);
                FiniteElementSpace fes(mesh.get(), &fec);
                // Checked on every level: it would catch uniform refinement that closed the
                // hanging nodes, or a baseline mesh that had some.
                ASSERT_EQ(hanging, fes.GetTrueVSize() < fes.GetVSize());
                GridFunction x(&fes);
                SolveDirichletPoisson(fes, rhs, exact, x);
                const auto [e0, e1] = ScalarErrors(x, u, grad);
                l2.push_back(e0);
                h1.push_back(e1);
            }
            const std::string what = std::string(Geometry::Name[c.g]) + " p" + std::to_string(c.order) +
                                     (c.curved ? " curved" : "") +
                                     (hanging ? " with hanging nodes" : " conforming");
            rates[hanging][0] = ObservedRate(l2);
            rates[hanging][1] = ObservedRate(h1);
            // For order 2 a halved cell size should divide the L2 error by about 8, rate 3, and
            // the H1 error by about 4, rate 2.
            EXPECT_NEAR(rates[hanging][0], c.order + 1, 0.2)
                << what << ", L2 errors " << l2[0] << " .. " << l2.back();
            EXPECT_NEAR(rates[hanging][1], c.order, 0.2)
                << what << ", H1 errors " << h1[0] << " .. " << h1.back();
        }
        const std::string what =
            std::string(Geometry::Name[c.g]) + " p" + std::to_string(c.order) + (c.curved ? " curved" : "");
        // This is tighter than the two checks against theory. Rates of 3.15 and 2.85 would both
        // pass around 3, yet they differ by 0.3 and fail here.
        EXPECT_NEAR(rates[1][0], rates[0][0], 0.2) << what << ": L2 rate with and without hanging nodes";
        EXPECT_NEAR(rates[1][1], rates[0][1], 0.2) << what << ": H1 rate with and without hanging nodes";
    }
}

// A polynomial field of the space's degree survives non-conforming refinement exactly and stays
// continuous.
TEST(NCH1Space, TransferOfPolynomialsIsExact) {
    struct Case {
        Geometry::Type g;
        int order;
    };
    const Case cases[] = {
        {Geometry::SQUARE, 2}, {Geometry::TRIANGLE, 3}, {Geometry::CUBE, 2}, {Geometry::TETRAHEDRON, 2}};
    for (const Case& c : cases)
        for (int nc_limit : {0, 1}) {
            auto mesh = MakeBox(c.g, {2, 3, 0.0});
            const int dim = mesh->Dimension(), p = c.order;
            // Each term has total degree at most p, so the field lies in the spaces on triangles
            // and tetrahedra too, not only in the tensor-product ones. For p = 2 in 2-D it is 0.3
            // + 0.5 x^2 + 1.5 (y - 0.2)^2 + x y.
            auto poly = [dim, p](const Vector& x) {
                double s = 0.3;
                for (int d = 0; d < dim; d++)
                    s += (0.5 + d) * std::pow(x(d) - 0.2 * d, p);
                return s + x(0) * std::pow(x(1), p - 1);
            };
            FunctionCoefficient pc(poly);
            H1_FECollection fec(p, dim);
            FiniteElementSpace fes(mesh.get(), &fec);
            GridFunction u(&fes);
            // Projected once, on the unrefined mesh. Later values of u come only from transfer, so
            // an error made in one round is carried into the next.
            u.ProjectCoefficient(pc);
            std::mt19937 rng(11 + nc_limit);
            for (int round = 0; round < 3; round++) {
                RefineRandomly(*mesh, rng, nc_limit);
                // The order matters: the space has to follow the mesh before the field can follow
                // the space. The reference field is then built on the updated space, so both have
                // the same dofs.
                fes.Update();
                u.Update();
                GridFunction ref(&fes);
                ref.ProjectCoefficient(pc);
                double worst = 0.0;
                // All vdofs are compared, constrained ones included. A hanging dof must agree as
                // well, since interpolating a polynomial of degree p from the coarse side
                // reproduces it.
                for (int i = 0; i < u.Size(); i++)
                    worst = std::max(worst, std::abs(u(i) - ref(i)));
                EXPECT_LE(worst, 1e-12)
                    << Geometry::Name[c.g] << ", nc_limit " << nc_limit << ", round " << round;
                int nfaces = 0;
                EXPECT_LE(HangingJump(*mesh, u, nfaces), 1e-12);
            }
        }
}

} // namespace test_nc_h1
} // namespace fem::test
