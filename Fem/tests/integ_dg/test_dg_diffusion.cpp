// Interior-penalty diffusion: the face matrices of a two-element mesh against values worked out by
// hand, consistency (a polynomial in the space solves the discrete problem exactly), symmetry of
// the symmetric variant, and the convergence rate of the manufactured Poisson problem.
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_dg.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/fem/lininteg_dg.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Fem/linalg/sparsesmoothers.hpp"
#include "Fem/tests/integ_dg/dg_test_util.hpp"

#include <gtest/gtest.h>

#include <string>

namespace fem::test {
namespace {

// Two quadrilaterals: element 0 = [0,1]×[0,1] (attribute 1), element 1 = [1,3]×[0,1] (attribute 2),
// sharing the face x = 1. Both keep the reference axes along x and y.
std::unique_ptr<Mesh> TwoQuads() {
    auto mesh = std::make_unique<Mesh>(2, 6, 2, 0, 2);
    const double X[6][2] = {{0, 0}, {1, 0}, {3, 0}, {3, 1}, {1, 1}, {0, 1}};
    for (const auto& x : X)
        mesh->AddVertex(x[0], x[1]);
    const int e0[4] = {0, 1, 4, 5}, e1[4] = {1, 2, 3, 4};
    mesh->AddQuad(e0, 1);
    mesh->AddQuad(e1, 2);
    mesh->FinalizeTopology(true);
    mesh->Finalize(false, false);
    return mesh;
}

// Order-1 Gauss–Lobatto L2 basis: dofs at the reference corners in lexicographic order,
// (0,0), (1,0), (0,1), (1,1), so on both elements φ0 = (1−ξ)(1−η), φ1 = ξ(1−η), φ2 = (1−ξ)η, φ3 = ξη.
//
// Interior face x = 1 (n = +x, out of element 0), Q = 1 on element 0 and 3 on element 1, σ = −1,
// κ = 10. With a = 1 − y and b = y along the face:
//   jumps      [φ]        = (0, a, 0, b | −a, 0, −b, 0)
//   flux share ½Q ∂φ/∂x   = ½(−a, a, −b, b | 3·½(−a, a, −b, b))   (∂x = ½∂ξ on the wide element)
//   penalty    κ{Q h⁻¹}   = 10·½(1·1 + 3·½) = 25/2                 (h⁻¹ = face length / area)
// and A = −∫[φ]{flux}ᵀ − ∫{flux}[φ]ᵀ + 25/2 ∫[φ][φ]ᵀ with ∫a² = ∫b² = 1/3, ∫ab = 1/6.
const double kInteriorFace[8][8] = {
    {0, 1. / 6, 0, 1. / 12, -1. / 6, 0, -1. / 12, 0},
    {1. / 6, 23. / 6, 1. / 12, 23. / 12, -15. / 4, -1. / 4, -15. / 8, -1. / 8},
    {0, 1. / 12, 0, 1. / 6, -1. / 12, 0, -1. / 6, 0},
    {1. / 12, 23. / 12, 1. / 6, 23. / 6, -15. / 8, -1. / 8, -15. / 4, -1. / 4},
    {-1. / 6, -15. / 4, -1. / 12, -15. / 8, 11. / 3, 1. / 4, 11. / 6, 1. / 8},
    {0, -1. / 4, 0, -1. / 8, 1. / 4, 0, 1. / 8, 0},
    {-1. / 12, -15. / 8, -1. / 6, -15. / 4, 11. / 6, 1. / 8, 11. / 3, 1. / 4},
    {0, -1. / 8, 0, -1. / 4, 1. / 8, 0, 1. / 4, 0},
};

// Boundary face x = 0 of element 0 (n = −x, Q = 1, side 1 alone): values (a, 0, b, 0), fluxes
// Q∇φ·n = −∂φ/∂x = (a, −a, b, −b), penalty κ h⁻¹ = 10.
const double kLeftFace[4][4] = {
    {8. / 3, 1. / 3, 4. / 3, 1. / 6},
    {1. / 3, 0, 1. / 6, 0},
    {4. / 3, 1. / 6, 8. / 3, 1. / 3},
    {1. / 6, 0, 1. / 3, 0},
};

TEST(DGDiffusion, TwoElementSipgFaceMatricesMatchHandComputation) {
    auto mesh = TwoQuads();
    L2_FECollection fec(1, 2, BasisType::GaussLobatto);
    FiniteElementSpace fes(mesh.get(), &fec);
    Vector qv(2);
    qv(0) = 1.0;
    qv(1) = 3.0;
    PWConstCoefficient Q(qv);
    DGDiffusionIntegrator sipg(Q, -1.0, 10.0);

    int interior = -1;
    for (int f = 0; f < mesh->GetNumFaces(); f++)
        if (mesh->FaceIsInterior(f)) interior = f;
    ASSERT_GE(interior, 0);
    FaceElementTransformations* FT = mesh->GetFaceElementTransformations(interior);
    ASSERT_EQ(FT->Elem1No, 0);
    ASSERT_EQ(FT->Elem2No, 1);
    DenseMatrix elmat;
    sipg.AssembleFaceMatrix(*fes.GetFE(0), *fes.GetFE(1), *FT, elmat);
    ASSERT_EQ(elmat.Height(), 8);
    ASSERT_EQ(elmat.Width(), 8);
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 8; j++)
            EXPECT_NEAR(elmat(i, j), kInteriorFace[i][j], 1e-13) << "entry (" << i << ", " << j << ")";

    // The boundary element on x = 0 (vertices 0 and 5).
    int left = -1;
    Array<int> v;
    for (int b = 0; b < mesh->GetNBE(); b++) {
        mesh->GetBdrElementVertices(b, v);
        if ((v[0] == 0 && v[1] == 5) || (v[0] == 5 && v[1] == 0)) left = b;
    }
    ASSERT_GE(left, 0);
    FT = mesh->GetBdrFaceTransformations(left);
    ASSERT_NE(FT, nullptr);
    ASSERT_EQ(FT->Elem1No, 0);
    sipg.AssembleFaceMatrix(*fes.GetFE(0), *fes.GetFE(0), *FT, elmat);
    ASSERT_EQ(elmat.Height(), 4);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            EXPECT_NEAR(elmat(i, j), kLeftFace[i][j], 1e-13) << "entry (" << i << ", " << j << ")";
}

// −∇·(Q∇u) = f with u = u_D on the whole boundary: diffusion in the elements, the penalty method on
// interior and boundary faces, the Dirichlet data through boundary faces.
void SipgSystem(BilinearForm& a, LinearForm& b, Coefficient& Q, Coefficient& f, Coefficient& uD, double sigma,
                double kappa) {
    a.AddDomainIntegrator(new DiffusionIntegrator(Q));
    a.AddInteriorFaceIntegrator(new DGDiffusionIntegrator(Q, sigma, kappa));
    a.AddBdrFaceIntegrator(new DGDiffusionIntegrator(Q, sigma, kappa));
    a.Assemble();
    a.Finalize();
    b.AddDomainIntegrator(new DomainLFIntegrator(f, 2, 2));
    b.AddBdrFaceIntegrator(new DGDirichletLFIntegrator(uD, Q, sigma, kappa));
    b.Assemble();
}

struct Case {
    Geometry::Type geom;
    int order;
    unsigned seed;
    std::string Name() const {
        return std::string(Geometry::Name[geom]) + " p=" + std::to_string(order) +
               " seed=" + std::to_string(seed);
    }
};

// A polynomial of the element's degree (at most 2) with Dirichlet data on the whole boundary and
// a constant coefficient solves the discrete problem exactly: every integrand is then a polynomial
// within the reach of the default rules (affine simplices, undistorted tensor cells), so A·u − b
// vanishes to rounding. Shuffled numbering puts every face orientation through the face maps.
TEST(DGDiffusion, PolynomialSolutionIsReproducedAndSymmetricVariantIsSymmetric) {
    const Case cases[] = {{Geometry::TRIANGLE, 1, 3},    {Geometry::TRIANGLE, 2, 4}, {Geometry::SQUARE, 2, 5},
                          {Geometry::TETRAHEDRON, 2, 7}, {Geometry::CUBE, 1, 11},    {Geometry::CUBE, 2, 12}};
    const double q = 2.5;
    for (const Case& c : cases) {
        for (const double sigma : {-1.0, 1.0}) {
            SCOPED_TRACE(c.Name() + " sigma=" + std::to_string(sigma));
            auto mesh = MakeBox(c.geom, {2, c.seed, 0.0});
            const int dim = mesh->Dimension();
            L2_FECollection fec(c.order, dim);
            FiniteElementSpace fes(mesh.get(), &fec);
            const bool quad = c.order >= 2;
            // u = 1 + 2x − y + 0.5z (+ 0.5x² + xy − 0.3y² + 0.4z² + 0.2yz); f = −q Δu.
            FunctionCoefficient u([quad](const Vector& x) {
                const double z = x.Size() > 2 ? x(2) : 0.0;
                double r = 1.0 + 2.0 * x(0) - x(1) + 0.5 * z;
                if (quad)
                    r += 0.5 * x(0) * x(0) + x(0) * x(1) - 0.3 * x(1) * x(1) + 0.4 * z * z + 0.2 * x(1) * z;
                return r;
            });
            const double lap = quad ? (1.0 - 0.6 + (dim == 3 ? 0.8 : 0.0)) : 0.0;
            ConstantCoefficient f(-q * lap), Q(q);
            const double kappa = (c.order + 1) * (c.order + 1);

            BilinearForm a(&fes);
            LinearForm b(&fes);
            SipgSystem(a, b, Q, f, u, sigma, kappa);
            const SparseMatrix& A = a.SpMat();

            GridFunction uh(&fes);
            uh.ProjectCoefficient(u);
            Vector r(b.Size());
            A.Mult(uh, r);
            r -= b;
            EXPECT_LT(r.Normlinf(), 1e-11 * b.Normlinf());

            const auto [skew, big] = Asymmetry(A);
            if (sigma < 0)
                EXPECT_LE(skew, 1e-14 * big);
            else
                EXPECT_GT(skew, 1e-3 * big);
        }
    }
}

// On a 1-D mesh faces are points: the face normal is ±1 out of element 1, the area element 1 and
// h⁻¹ = 1/|element length|. Uneven cells, a quadratic solution and order 2: reproduced exactly, for
// the symmetric and the non-symmetric variant.
TEST(DGDiffusion, OneDimensionalProblemsReproduceQuadratics) {
    const double X[] = {0.0, 0.2, 0.45, 0.7, 1.0};
    Mesh mesh(1, 5, 4, 0, 1);
    for (const double x : X)
        mesh.AddVertex(x);
    // Cells listed out of order so that element 1 of a face is sometimes the right-hand cell.
    const int cells[4][2] = {{2, 3}, {0, 1}, {3, 4}, {1, 2}};
    for (const auto& c : cells)
        mesh.AddSegment(c[0], c[1]);
    mesh.FinalizeTopology(true);
    mesh.Finalize(false, false);
    L2_FECollection fec(2, 1);
    FiniteElementSpace fes(&mesh, &fec);
    FunctionCoefficient u([](const Vector& x) { return 1.0 - 2.0 * x(0) + 3.0 * x(0) * x(0); });
    ConstantCoefficient Q(1.5), f(-1.5 * 6.0);
    for (const double sigma : {-1.0, 1.0}) {
        SCOPED_TRACE("sigma=" + std::to_string(sigma));
        BilinearForm a(&fes);
        LinearForm b(&fes);
        SipgSystem(a, b, Q, f, u, sigma, 9.0);
        GridFunction uh(&fes);
        uh.ProjectCoefficient(u);
        Vector r(b.Size());
        a.SpMat().Mult(uh, r);
        r -= b;
        EXPECT_LT(r.Normlinf(), 1e-12 * b.Normlinf());
    }
}

// −∇·(Q∇u) = f with u = sin(1.3x + 0.4) cos(0.9y − 0.2) e^{0.5z}, Q = 1 + 0.5xy, Dirichlet data on the
// whole boundary, symmetric interior penalty with κ = (p + 1)²: the L2 error falls as h^{p+1}, on
// straight, distorted and second-order curved cells.
double SipgError(Geometry::Type g, int p, int n, double distort, bool curved) {
    auto mesh = MakeTestBox(g, {n, 0, curved ? 0.0 : distort});
    if (curved) CurveNodes(*mesh, distort);
    const int dim = mesh->Dimension();
    L2_FECollection fec(p, dim);
    FiniteElementSpace fes(mesh.get(), &fec);
    auto ez = [](const Vector& x) { return x.Size() > 2 ? std::exp(0.5 * x(2)) : 1.0; };
    FunctionCoefficient u(
        [&](const Vector& x) { return std::sin(1.3 * x(0) + 0.4) * std::cos(0.9 * x(1) - 0.2) * ez(x); });
    FunctionCoefficient Q([](const Vector& x) { return 1.0 + 0.5 * x(0) * x(1); });
    FunctionCoefficient f([&](const Vector& x) {
        const double s = std::sin(1.3 * x(0) + 0.4), c = std::cos(1.3 * x(0) + 0.4);
        const double cy = std::cos(0.9 * x(1) - 0.2), sy = std::sin(0.9 * x(1) - 0.2);
        const double e = ez(x);
        const double uu = s * cy * e;
        const double lap = (-1.69 - 0.81 + (x.Size() > 2 ? 0.25 : 0.0)) * uu;
        const double ux = 1.3 * c * cy * e, uy = -0.9 * s * sy * e;
        const double q = 1.0 + 0.5 * x(0) * x(1);
        return -(q * lap + 0.5 * x(1) * ux + 0.5 * x(0) * uy);
    });
    const double kappa = (p + 1) * (p + 1);
    BilinearForm a(&fes);
    LinearForm b(&fes);
    SipgSystem(a, b, Q, f, u, -1.0, kappa);
    const SparseMatrix& A = a.SpMat();

    GridFunction uh(&fes);
    uh = 0.0;
    GSSmoother prec(A);
    CGSolver cg;
    cg.SetOperator(A);
    cg.SetPreconditioner(prec);
    cg.SetRelTol(1e-13);
    cg.SetMaxIter(5000);
    cg.Mult(b, uh);
    EXPECT_TRUE(cg.GetConverged()) << "n = " << n;
    return uh.ComputeL2Error(u);
}

TEST(DGDiffusion, SipgPoissonConvergesAtOrderPPlusOne) {
    struct Conv {
        Geometry::Type geom;
        int order;
        std::vector<int> n;
        double distort;
        bool curved = false;
    };
    const Conv cases[] = {
        {Geometry::TRIANGLE, 2, {2, 4, 8, 16}, 0.08, true},
        {Geometry::SQUARE, 2, {2, 4, 8, 16}, 0.08, true},
        {Geometry::TRIANGLE, 1, {2, 4, 8, 16}, 0.0},
        {Geometry::TRIANGLE, 2, {2, 4, 8, 16}, 0.0},
        {Geometry::TRIANGLE, 3, {2, 4, 8, 16}, 0.0},
        {Geometry::SQUARE, 1, {2, 4, 8, 16}, 0.05},
        {Geometry::SQUARE, 2, {2, 4, 8, 16}, 0.05},
        {Geometry::SQUARE, 3, {2, 4, 8, 16}, 0.05},
        {Geometry::CUBE, 1, {1, 2, 4, 8}, 0.0},
        {Geometry::PRISM, 1, {1, 2, 4, 8}, 0.05},
        {Geometry::PRISM, 2, {1, 2, 4}, 0.05},
        {Geometry::PRISM, 3, {1, 2, 4}, 0.05},
    };
    for (const Conv& c : cases) {
        SCOPED_TRACE(std::string(Geometry::Name[c.geom]) + " p=" + std::to_string(c.order) +
                     (c.curved ? " curved" : ""));
        std::vector<double> err;
        for (int n : c.n)
            err.push_back(SipgError(c.geom, c.order, n, c.distort, c.curved));
        const double rate = Rate(err[err.size() - 2], err.back());
        EXPECT_NEAR(rate, c.order + 1.0, 0.2) << "errors " << err[0] << " " << err[1] << " " << err.back();
    }
}

TEST(DGDirichletLF, RefusesElementTransformations) {
    auto mesh = TwoQuads();
    L2_FECollection fec(1, 2);
    FiniteElementSpace fes(mesh.get(), &fec);
    ConstantCoefficient one(1.0);
    DGDirichletLFIntegrator bc(one, -1.0, 4.0);
    Vector v;
    EXPECT_THROW(bc.AssembleRHSElementVect(*fes.GetFE(0), *mesh->GetElementTransformation(0), v),
                 ErrorException);
}

} // namespace
} // namespace fem::test
