// Variable-order H1 spaces on quadrilateral and hexahedral meshes: after random p-refinement the
// fields built through P are continuous across every interface between elements of different
// orders, R·P = I, polynomials of the lowest order are represented and carried over exactly, and
// Poisson problems are exact for solutions of the lowest degree and converge at the expected rates.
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
namespace {

// Raises each element's order by 0, 1 or 2 at random (at least one element by 1).
Array<pRefinement> RandomRaise(int ne, std::mt19937& rng) {
    Array<pRefinement> refs;
    for (int e = 0; e < ne; e++)
        if (int d = int(rng() % 3)) refs.Append(pRefinement(e, d));
    refs.Append(pRefinement(int(rng() % ne), 1));
    return refs;
}

// Largest jump of u across interior faces, on a 6^(dim-1) lattice of each face that includes its
// edges and corners; nmixed counts the faces between elements of different orders.
double InterfaceJump(Mesh& mesh, const GridFunction& u, int& nmixed) {
    const FiniteElementSpace& fes = *u.FESpace();
    double worst = 0.0;
    nmixed = 0;
    const int dim = mesh.Dimension();
    for (int f = 0; f < mesh.GetNumFaces(); f++) {
        FaceElementTransformations& FT = *mesh.GetFaceElementTransformations(f);
        if (FT.Elem2No < 0) continue;
        const int e1 = FT.Elem1No, e2 = FT.Elem2No;
        if (fes.GetElementOrder(e1) != fes.GetElementOrder(e2)) nmixed++;
        for (int i = 0; i <= 5; i++)
            for (int j = 0; j <= (dim == 3 ? 5 : 0); j++) {
                IntegrationPoint ip, p1, p2;
                ip.x = i / 5.0;
                ip.y = j / 5.0;
                FT.Loc1.Transform(ip, p1);
                FT.Loc2.Transform(ip, p2);
                for (int c = 1; c <= fes.GetVDim(); c++)
                    worst = std::max(worst, std::abs(u.GetValue(e1, p1, c) - u.GetValue(e2, p2, c)));
            }
    }
    return worst;
}

// Largest difference between u and a function at a lattice of points of every element.
double MaxError(const GridFunction& u, const std::function<double(const Vector&)>& f) {
    const FiniteElementSpace& fes = *u.FESpace();
    Mesh& mesh = *fes.GetMesh();
    const int dim = mesh.Dimension();
    double worst = 0.0;
    Vector x;
    for (int e = 0; e < mesh.GetNE(); e++) {
        ElementTransformation& T = *mesh.GetElementTransformation(e);
        for (int i = 0; i <= 4; i++)
            for (int j = 0; j <= 4; j++)
                for (int k = 0; k <= (dim == 3 ? 4 : 0); k++) {
                    IntegrationPoint ip;
                    ip.x = i / 4.0;
                    ip.y = j / 4.0;
                    ip.z = k / 4.0;
                    T.SetIntPoint(&ip);
                    T.Transform(ip, x);
                    worst = std::max(worst, std::abs(u.GetValue(e, ip) - f(x)));
                }
    }
    return worst;
}

// A polynomial of degree q in each variable (in Q_q, not in Q_{q-1}).
std::function<double(const Vector&)> TensorPolynomial(int dim, int q) {
    return [dim, q](const Vector& x) {
        double s = 0.2 + std::pow(x(0) - 0.3, q) * std::pow(x(1) + 0.1, q) + 0.5 * std::pow(x(1), q);
        if (dim == 3) s += std::pow(x(2) - 0.4, q) * (1.0 + x(0)) + std::pow(x(0) * x(1) * x(2), q);
        return s;
    };
}

// Solves -Δu = f with Dirichlet data u on the whole boundary, through P, to a relative 1e-15.
void SolvePoisson(FiniteElementSpace& fes, Coefficient& exact, Coefficient& rhs, GridFunction& x) {
    SolveDirichletPoisson(fes, rhs, exact, x, 1e-15, 5000);
}

} // namespace

TEST(VariableOrderH1, ProlongedFieldsAreContinuousBetweenOrders) {
    struct Case {
        Geometry::Type g;
        int n, order, vdim;
    };
    const Case cases[] = {{Geometry::SQUARE, 4, 1, 1}, {Geometry::SQUARE, 3, 2, 2},
                          {Geometry::SQUARE, 3, 3, 1}, {Geometry::CUBE, 2, 1, 1},
                          {Geometry::CUBE, 3, 1, 1},   {Geometry::CUBE, 2, 2, 3}};
    for (const Case& c : cases) {
        const unsigned seed = unsigned(5 + c.n + 7 * c.order + c.vdim);
        auto mesh = MakeBox(c.g, {c.n, seed, 0.06});
        H1_FECollection fec(c.order, mesh->Dimension());
        FiniteElementSpace fes(mesh.get(), &fec, c.vdim, c.vdim > 1 ? Ordering::byVDIM : Ordering::byNODES);
        const std::string what = std::string(Geometry::Name[c.g]) + " n" + std::to_string(c.n) + " p" +
                                 std::to_string(c.order) + " vdim " + std::to_string(c.vdim);
        ASSERT_TRUE(fes.PRefinementSupported()) << what;
        std::mt19937 rng(seed);
        for (int round = 0; round < 2; round++) {
            const Array<pRefinement> refs = RandomRaise(fes.GetNE(), rng);
            std::vector<int> expect(fes.GetNE());
            for (int e = 0; e < fes.GetNE(); e++)
                expect[e] = fes.GetElementOrder(e);
            for (int i = 0; i < refs.Size(); i++)
                expect[refs[i].index] += refs[i].delta;
            fes.PRefineAndUpdate(refs);
            ASSERT_TRUE(fes.IsVariableOrder()) << what;
            int maxp = 0;
            for (int e = 0; e < fes.GetNE(); e++) {
                ASSERT_EQ(fes.GetElementOrder(e), expect[e]) << what << ", element " << e;
                ASSERT_EQ(fes.GetFE(e)->GetOrder(), expect[e]) << what << ", element " << e;
                maxp = std::max(maxp, expect[e]);
            }
            EXPECT_EQ(fes.GetMaxElementOrder(), maxp) << what;
            const SparseMatrix* P = fes.GetConformingProlongation();
            const SparseMatrix* R = fes.GetConformingRestriction();
            ASSERT_TRUE(P && R) << what;
            ASSERT_EQ(P->Height(), fes.GetVSize()) << what;
            ASSERT_EQ(P->Width(), fes.GetTrueVSize()) << what;
            ASSERT_LT(fes.GetTrueVSize(), fes.GetVSize()) << what;
            std::unique_ptr<SparseMatrix> RP(fem::Mult(*R, *P));
            for (int i = 0; i < RP->Height(); i++)
                for (int k = 0; k < RP->RowSize(i); k++) {
                    const int j = RP->GetRowColumns(i)[k];
                    ASSERT_EQ(RP->GetRowEntries(i)[k], i == j ? 1.0 : 0.0) << what;
                }
            Vector X(fes.GetTrueVSize());
            X.Randomize(int(seed) + round);
            GridFunction u(&fes);
            u.SetFromTrueDofs(X);
            int nmixed = 0;
            EXPECT_LE(InterfaceJump(*mesh, u, nmixed), 1e-12) << what << ", round " << round;
            EXPECT_GT(nmixed, 0) << what;
            Vector Y;
            u.GetTrueDofs(Y);
            for (int i = 0; i < X.Size(); i++)
                ASSERT_EQ(Y(i), X(i)) << what;
            // The same dofs without the constraints jump (the check sees the interfaces).
            for (int i = 0; i < u.Size(); i++)
                u(i) = std::sin(1.0 + 3.0 * i);
            EXPECT_GT(InterfaceJump(*mesh, u, nmixed), 1e-3) << what;
        }
    }
}

// A polynomial of the lowest order present is represented exactly and survives raising and
// lowering of orders (never below its degree) exactly, as a conforming field.
TEST(VariableOrderH1, PolynomialsOfTheLowestOrderTransferExactly) {
    struct Case {
        Geometry::Type g;
        int n, order;
    };
    const Case cases[] = {
        {Geometry::SQUARE, 3, 1}, {Geometry::SQUARE, 3, 2}, {Geometry::CUBE, 2, 1}, {Geometry::CUBE, 2, 2}};
    for (const Case& c : cases) {
        const unsigned seed = unsigned(11 + c.order);
        auto mesh = MakeBox(c.g, {c.n, seed, 0.0});
        const int dim = mesh->Dimension();
        const auto poly = TensorPolynomial(dim, c.order);
        FunctionCoefficient pc(poly);
        H1_FECollection fec(c.order, dim);
        FiniteElementSpace fes(mesh.get(), &fec);
        GridFunction u(&fes);
        u.ProjectCoefficient(pc);
        const std::string what = std::string(Geometry::Name[c.g]) + " p" + std::to_string(c.order);
        std::mt19937 rng(seed);
        std::vector<Array<pRefinement>> steps;
        steps.push_back(RandomRaise(fes.GetNE(), rng));
        steps.push_back(RandomRaise(fes.GetNE(), rng));
        Array<pRefinement> lower; // back down by one where the order allows
        steps.push_back(lower);
        for (std::size_t s = 0; s < steps.size(); s++) {
            Array<pRefinement> refs = steps[s];
            if (s == 2)
                for (int e = 0; e < fes.GetNE(); e++)
                    if (fes.GetElementOrder(e) > c.order && e % 2 == 0) refs.Append(pRefinement(e, -1));
            const long seq = fes.GetSequence();
            fes.PRefineAndUpdate(refs);
            EXPECT_EQ(fes.GetSequence(), seq + 1) << what;
            u.Update();
            ASSERT_EQ(u.Size(), fes.GetVSize()) << what;
            EXPECT_LE(MaxError(u, poly), 1e-11) << what << ", step " << s;
            // The carried-over field is conforming: P·R leaves it unchanged.
            Vector X, v(u.Size());
            u.GetTrueDofs(X);
            fes.GetConformingProlongation()->Mult(X, v);
            v -= u;
            EXPECT_LE(v.Normlinf(), 1e-12) << what << ", step " << s;
        }
        // Uniform refinement keeps each child at its parent's order and carries the field over.
        mesh->UniformRefinement();
        fes.Update();
        u.Update();
        ASSERT_EQ(u.Size(), fes.GetVSize()) << what;
        EXPECT_TRUE(fes.IsVariableOrder()) << what;
        EXPECT_LE(MaxError(u, poly), 1e-11) << what << ", after refinement";
        {
            Vector X, v(u.Size());
            u.GetTrueDofs(X);
            fes.GetConformingProlongation()->Mult(X, v);
            v -= u;
            EXPECT_LE(v.Normlinf(), 1e-12) << what << ", after refinement";
        }
        // Without transfer the space keeps no operator and fields are only resized.
        Array<pRefinement> one;
        one.Append(pRefinement(0, 1));
        fes.PRefineAndUpdate(one, false);
        EXPECT_EQ(fes.GetUpdateOperator(), nullptr) << what;
        u.Update();
        EXPECT_EQ(u.Size(), fes.GetVSize()) << what;
    }
}

// Poisson with a solution of the lowest degree present is solved exactly on a mixed-order mesh.
TEST(VariableOrderH1, PoissonIsExactForSolutionsOfTheLowestDegree) {
    for (Geometry::Type g : {Geometry::SQUARE, Geometry::CUBE})
        for (int q : {1, 2}) {
            auto mesh = MakeBox(g, {g == Geometry::SQUARE ? 4 : 2, 21u + unsigned(q), 0.0});
            const int dim = mesh->Dimension();
            H1_FECollection fec(q, dim);
            FiniteElementSpace fes(mesh.get(), &fec);
            std::mt19937 rng(3 + q);
            fes.PRefineAndUpdate(RandomRaise(fes.GetNE(), rng));
            // u of degree q in each variable and f = -Δu.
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
            GridFunction x;
            SolvePoisson(fes, exact, rhs, x);
            EXPECT_LE(MaxError(x, u), 1e-9) << Geometry::Name[g] << " q" << q;
        }
}

// A smooth solution: uniform p-increase converges exponentially, and h-refinement of a mixed-order
// space (children keep their parent's order) converges at the rate of the lowest order.
TEST(VariableOrderH1, PoissonConvergesUnderPAndHRefinement) {
    for (Geometry::Type g : {Geometry::SQUARE, Geometry::CUBE}) {
        const int dim = g == Geometry::SQUARE ? 2 : 3;
        const SmoothSolution smooth{dim};
        auto u = [smooth](const Vector& x) { return smooth.Value(x); };
        auto grad = [smooth](const Vector& x, Vector& g) { smooth.Gradient(x, g); };
        FunctionCoefficient exact(u), rhs([smooth](const Vector& x) { return smooth.MinusLaplacian(x); });
        const std::string what = Geometry::Name[g];
        {
            // p = 1 .. pmax on a fixed mesh, through PRefineAndUpdate of every element.
            auto mesh = MakeBox(g, {2, 4, 0.05});
            H1_FECollection fec(1, dim);
            FiniteElementSpace fes(mesh.get(), &fec);
            std::vector<double> err;
            const int pmax = dim == 2 ? 7 : 5;
            for (int p = 1; p <= pmax; p++) {
                if (p > 1) {
                    Array<pRefinement> all;
                    for (int e = 0; e < fes.GetNE(); e++)
                        all.Append(pRefinement(e, 1));
                    fes.PRefineAndUpdate(all, false);
                }
                ASSERT_EQ(fes.GetMaxElementOrder(), p) << what;
                GridFunction x;
                SolvePoisson(fes, exact, rhs, x);
                err.push_back(ScalarErrors(x, u, grad).second);
            }
            // Each added order gains at least a factor 3; the last error is small.
            for (std::size_t i = 1; i < err.size(); i++)
                EXPECT_LT(err[i], err[i - 1] / 3.0)
                    << what << ", p " << i + 1 << ": " << err[i - 1] << " -> " << err[i];
            EXPECT_LT(err.back(), dim == 2 ? 1e-6 : 1e-4) << what;
        }
        {
            // Checkerboard orders q and q + 1; uniform refinement keeps them per child.
            const int q = 2;
            auto mesh = MakeBox(g, {2, 0, 0.0});
            H1_FECollection fec(q, dim);
            FiniteElementSpace fes(mesh.get(), &fec);
            Array<pRefinement> refs;
            for (int e = 0; e < fes.GetNE(); e++) {
                Vector xc;
                mesh->GetElementCenter(e, xc);
                int parity = 0;
                for (int d = 0; d < dim; d++)
                    parity += int(std::floor(2.0 * xc(d)));
                if (parity % 2) refs.Append(pRefinement(e, 1));
            }
            fes.PRefineAndUpdate(refs);
            std::vector<double> l2, h1;
            for (int level = 0; level < (dim == 2 ? 4 : 2); level++) {
                if (level > 0) {
                    mesh->UniformRefinement();
                    fes.Update();
                }
                ASSERT_TRUE(fes.IsVariableOrder()) << what;
                GridFunction x;
                SolvePoisson(fes, exact, rhs, x);
                const auto [e0, e1] = ScalarErrors(x, u, grad);
                l2.push_back(e0);
                h1.push_back(e1);
            }
            EXPECT_GT(ObservedRate(l2), q + 1 - 0.3) << what << ", L2 " << l2[0] << " .. " << l2.back();
            EXPECT_GT(ObservedRate(h1), q - 0.2) << what << ", H1 " << h1[0] << " .. " << h1.back();
        }
    }
}

} // namespace fem::test
