// The mixed integrators against the mass matrices of their images: since the discrete gradient,
// curl and divergence are exact, ∫ Q ∇u·v = (ND mass with Q)·G, ∫ Q curl u·v = (RT or mixed RT×ND
// mass with Q)·C and ∫ Q div u q = (L2 or mixed L2×H1 mass with Q)·D, when both sides use one rule.
// This covers the scalar and matrix coefficients and the mixed ND×RT vector mass.
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_h1.hpp"
#include "Fem/tests/integ_vecfe/vecfe_test_util.hpp"

#include <gtest/gtest.h>

namespace fem::test {
namespace test_vecfe_mixed {

// Depends on x(0) and x(1) alone, so one function serves 2D and 3D meshes. On the unit box it
// stays between 1.5 (at x = 0, y = 1) and 3, so the weighted masses keep a nonzero scale.
double ScalarQ(const Vector& x) {
    return 2.0 + x(0) - 0.5 * x(1) * x(1);
}
void MatrixQ(const Vector& x, DenseMatrix& K) {
    const int n = K.Height();
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
            K(i, j) = (i == j ? 2.0 : 0.0) + 0.3 * (i + 1) * x(j % x.Size()) - 0.1 * j; // not symmetric
}

// Assembles one domain integrator into a matrix with test dofs as rows and trial dofs as columns,
// the layout that lets ProductDefect chain the factors. Callers pass a freshly allocated
// integrator and never delete it themselves.
std::unique_ptr<SparseMatrix> AssembleMixedForm(FiniteElementSpace& trial, FiniteElementSpace& test,
                                                BilinearFormIntegrator* integ) {
    MixedBilinearForm a(&trial, &test);
    a.AddDomainIntegrator(integ);
    a.Assemble();
    a.Finalize();
    // The form is local, so the result is a copy that outlives it.
    return std::make_unique<SparseMatrix>(a.SpMat());
}

// The counterpart for interpolators: rows belong to the range space and columns to the domain
// space, so the result can stand to the right of a mass matrix whose trial space is that range.
std::unique_ptr<SparseMatrix> AssembleDiscreteOperator(FiniteElementSpace& dom, FiniteElementSpace& ran,
                                                       DiscreteInterpolator* di) {
    DiscreteLinearOperator op(&dom, &ran);
    op.AddDomainInterpolator(di);
    op.Assemble();
    op.Finalize();
    return std::make_unique<SparseMatrix>(op.SpMat());
}

// |A − B·C| relative to |A|, densely.
double ProductDefect(const SparseMatrix& A, const SparseMatrix& B, const SparseMatrix& C) {
    // Mult hands back a new matrix, which the unique_ptr takes over.
    std::unique_ptr<SparseMatrix> BC(Mult(B, C));
    DenseMatrix d = ToDense(A);
    const double scale = d.MaxMaxNorm();
    // With a zero A the quotient below would be meaningless. The expectation names that cause, but
    // it is not fatal, so the function still returns a value.
    EXPECT_GT(scale, 0.0);
    d -= ToDense(*BC);
    return d.MaxMaxNorm() / scale;
}

struct Case {
    Geometry::Type g;
    // Order of the H1 and ND spaces; the RT and L2 spaces are built with p - 1, so p has to be at
    // least 1.
    int p;
};

const std::vector<Case> kCases = {{Geometry::TRIANGLE, 1},    {Geometry::TRIANGLE, 3},
                                  {Geometry::SQUARE, 2},      {Geometry::TETRAHEDRON, 1},
                                  {Geometry::TETRAHEDRON, 2}, {Geometry::CUBE, 2}};

// Labels a failure with geometry, order and coefficient kind, because the loops run many
// combinations through the same expectation.
std::string Describe(const Case& c, int kind) {
    return std::string(GeomName(c.g)) + ", p = " + std::to_string(c.p) +
           (kind == 0 ? ", scalar Q" : ", matrix Q");
}

TEST(VectorFEMixedIntegrators, VectorGradientIsTheNDMassTimesTheGradient) {
    for (const Case& c : kCases) {
        const int dim = DimOf(c.g);
        auto mesh = MakeBox(c.g, {2, 47, 0.1});
        H1_FECollection h1(c.p, dim);
        ND_FECollection nd(c.p, dim);
        FiniteElementSpace H(mesh.get(), &h1), N(mesh.get(), &nd);
        // The identity holds at each quadrature point, so the rule need not integrate the varying
        // Q or the distorted geometry exactly. It only has to be the same on both sides.
        const IntegrationRule& ir = IntRules.Get(c.g, 2 * c.p + 4);
        FunctionCoefficient q(ScalarQ);
        MatrixFunctionCoefficient mq(dim, MatrixQ);
        // The discrete gradient does not depend on Q, so one matrix serves both coefficient kinds.
        auto G = AssembleDiscreteOperator(H, N, new GradientInterpolator());
        for (int kind = 0; kind < 2; kind++) {
            auto* mixed =
                kind == 0 ? new MixedVectorGradientIntegrator(q) : new MixedVectorGradientIntegrator(mq);
            auto* mass = kind == 0 ? new VectorFEMassIntegrator(q) : new VectorFEMassIntegrator(mq);
            // Setting the rule explicitly on both integrators keeps their own default choices out
            // of the comparison; two different rules would leave a quadrature error far above
            // 1e-12.
            mixed->SetIntRule(&ir);
            mass->SetIntRule(&ir);
            auto A = AssembleMixedForm(H, N, mixed);
            BilinearForm m(&N);
            m.AddDomainIntegrator(mass);
            m.Assemble();
            m.Finalize();
            // Shapes: A is ND x H1, the mass is ND x ND and G is ND x H1.
            EXPECT_LT(ProductDefect(*A, m.SpMat(), *G), 1e-12) << Describe(c, kind);
        }
    }
}

TEST(VectorFEMixedIntegrators, VectorCurlIsTheRTOrMixedMassTimesTheCurl) {
    for (const Case& c : kCases) {
        // The curl maps ND into RT only in 3D, so the triangle and square cases are skipped and
        // three of the six cases remain.
        if (DimOf(c.g) != 3) continue;
        auto mesh = MakeBox(c.g, {2, 53, 0.1});
        ND_FECollection nd(c.p, 3);
        // RT of order p - 1 contains the curls of ND of order p, which makes the interpolated curl
        // exact rather than an approximation.
        RT_FECollection rt(c.p - 1, 3);
        FiniteElementSpace N(mesh.get(), &nd), R(mesh.get(), &rt);
        const IntegrationRule& ir = IntRules.Get(c.g, 2 * c.p + 4);
        FunctionCoefficient q(ScalarQ);
        MatrixFunctionCoefficient mq(3, MatrixQ);
        auto C = AssembleDiscreteOperator(N, R, new CurlInterpolator());
        for (int kind = 0; kind < 2; kind++) {
            // The same curl matrix is checked against two masses: with RT as the test space the
            // mass is square, and with ND it is the mixed RT x ND one. A fresh pair of integrators
            // is needed in each pass because the forms receive them.
            for (FiniteElementSpace* test : {&R, &N}) {
                auto* mixed =
                    kind == 0 ? new MixedVectorCurlIntegrator(q) : new MixedVectorCurlIntegrator(mq);
                auto* mass = kind == 0 ? new VectorFEMassIntegrator(q) : new VectorFEMassIntegrator(mq);
                mixed->SetIntRule(&ir);
                mass->SetIntRule(&ir);
                auto A = AssembleMixedForm(N, *test, mixed);
                auto M = AssembleMixedForm(R, *test, mass); // RT trial; RT or ND test
                EXPECT_LT(ProductDefect(*A, *M, *C), 1e-12)
                    << Describe(c, kind) << (test == &R ? ", RT test" : ", ND test");
            }
        }
    }
}

TEST(VectorFEMixedIntegrators, DivergenceIsTheScalarMassTimesTheDivergence) {
    for (const Case& c : kCases) {
        const int dim = DimOf(c.g);
        auto mesh = MakeBox(c.g, {2, 59, 0.1});
        RT_FECollection rt(c.p - 1, dim);
        // Integral-mapped L2 holds the exact divergence on every (also non-affine) element.
        L2_FECollection l2(c.p - 1, dim, BasisType::GaussLegendre, FiniteElement::INTEGRAL);
        // H1 serves as the second test space. It differs from the space that holds the divergence,
        // so the mass on the right becomes rectangular.
        H1_FECollection h1(c.p, dim);
        FiniteElementSpace R(mesh.get(), &rt), L(mesh.get(), &l2), H(mesh.get(), &h1);
        const IntegrationRule& ir = IntRules.Get(c.g, 2 * c.p + 4);
        FunctionCoefficient q(ScalarQ);
        auto D = AssembleDiscreteOperator(R, L, new DivergenceInterpolator());
        // The trial space of the mass is L in both passes, because D produces L2 dofs; only the
        // test space changes.
        for (FiniteElementSpace* test : {&L, &H}) {
            auto* mixed = new VectorFEDivergenceIntegrator(q);
            auto* mass = new MassIntegrator(q);
            mixed->SetIntRule(&ir);
            mass->SetIntRule(&ir);
            auto A = AssembleMixedForm(R, *test, mixed);
            auto M = AssembleMixedForm(L, *test, mass);
            // The kind is fixed at 0 because this test uses the scalar coefficient alone.
            EXPECT_LT(ProductDefect(*A, *M, *D), 1e-12)
                << Describe(c, 0) << (test == &L ? ", L2 test" : ", H1 test");
        }
    }
}

// A non-symmetric constant matrix K acts on the trial field: for fields that the spaces hold
// exactly, v·(A u) (InnerProduct(v, u)) = ∫ (K U)·V with U, V the constant values (or curls, or gradients) of
// u and v, and the unit box has volume 1 (its distortion moves interior vertices only).
TEST(VectorFEMixedIntegrators, MatrixCoefficientActsOnTheTrialField) {
    for (Geometry::Type g : {Geometry::TRIANGLE, Geometry::SQUARE, Geometry::TETRAHEDRON, Geometry::CUBE}) {
        const int dim = DimOf(g);
        const bool simplex = g == Geometry::TRIANGLE || g == Geometry::TETRAHEDRON;
        // Linear ND fields lie in ND_1 only on affine elements.
        auto mesh = MakeBox(g, {2, 61, simplex ? 0.1 : 0.0});
        // In 2D this gives K = [[4, 0.5], [3, 5.5]]. With U = (0.4, 1.4) and V = (1.3, 0.6), K U =
        // (2.3, 8.9) and the expected value is 2.99 + 5.34 = 8.33. Applying the transpose would
        // give 12.28, so the check tells the two apart.
        DenseMatrix K(dim);
        for (int i = 0; i < dim; i++)
            for (int j = 0; j < dim; j++)
                K(i, j) = 1.0 + 2.0 * i - 0.5 * j * j + (i == j ? 3.0 : 0.0);
        MatrixConstantCoefficient mq(K);
        Vector U(dim), V(dim), KU(dim);
        for (int i = 0; i < dim; i++) {
            U(i) = 0.4 + i;
            V(i) = 1.3 - 0.7 * i;
        }
        K.Mult(U, KU);
        const double expected = KU * V;
        // The inner lambda captures c and the flag by value, so the returned coefficient does not
        // depend on the arguments of this call. The rotational form reads three components and is
        // requested only when dim is 3.
        auto field = [dim](const Vector& c, bool rotational) {
            // Constant c, or ½ c × x (whose curl is c).
            return VectorFunctionCoefficient(dim, [c, rotational](const Vector& x, Vector& v) {
                if (!rotational) {
                    v = c;
                    return;
                }
                // Half the cross product suffices because the curl doubles it: the third component
                // of the curl is d v(1)/dx - d v(0)/dy = 0.5 c(2) + 0.5 c(2) = c(2).
                v(0) = 0.5 * (c(1) * x(2) - c(2) * x(1));
                v(1) = 0.5 * (c(2) * x(0) - c(0) * x(2));
                v(2) = 0.5 * (c(0) * x(1) - c(1) * x(0));
            });
        };
        ND_FECollection nd(1, dim);
        // Lowest-order RT already holds constant fields, so the projections below are exact in
        // both spaces.
        RT_FECollection rt(0, dim);
        H1_FECollection h1(1, dim);
        FiniteElementSpace N(mesh.get(), &nd), R(mesh.get(), &rt), H(mesh.get(), &h1);
        const std::string where = GeomName(g);
        for (FiniteElementSpace* fes : {&N, &R}) {
            BilinearForm m(fes);
            m.AddDomainIntegrator(new VectorFEMassIntegrator(mq));
            m.Assemble();
            m.Finalize();
            GridFunction u(fes), v(fes);
            auto fu = field(U, false), fv = field(V, false);
            u.ProjectCoefficient(fu);
            v.ProjectCoefficient(fv);
            EXPECT_NEAR(m.SpMat().InnerProduct(v, u), expected, 1e-12) << "vector mass on " << where;
            // The diagonal kind scales each component.
            Vector d(dim);
            // In 2D, d = (0.5, 1.5) gives 0.5 * 0.4 * 1.3 + 1.5 * 1.4 * 0.6 = 0.26 + 1.26 = 1.52.
            double dexpected = 0.0;
            for (int i = 0; i < dim; i++) {
                d(i) = 0.5 + i;
                dexpected += d(i) * U(i) * V(i);
            }
            VectorConstantCoefficient dq(d);
            BilinearForm md(fes);
            md.AddDomainIntegrator(new VectorFEMassIntegrator(dq));
            md.Assemble();
            md.Finalize();
            EXPECT_NEAR(md.SpMat().InnerProduct(v, u), dexpected, 1e-12)
                << "diagonal vector mass on " << where;
            // A symmetric constant matrix takes the lower-triangle path: K + Kᵀ gives (K U)·V + (K V)·U.
            DenseMatrix Ks(K);
            for (int i = 0; i < dim; i++)
                for (int j = 0; j < dim; j++)
                    Ks(i, j) = K(i, j) + K(j, i);
            MatrixConstantCoefficient mqs(Ks);
            // Fatal on purpose: if the coefficient were not seen as symmetric, the general path
            // could still produce the right number and the check below would say nothing about the
            // symmetric one.
            ASSERT_TRUE(mqs.IsSymmetric());
            BilinearForm ms(fes);
            ms.AddDomainIntegrator(new VectorFEMassIntegrator(mqs));
            ms.Assemble();
            ms.Finalize();
            Vector KV(dim);
            K.Mult(V, KV);
            // The transposed part enters as (K V)·U, which equals (Kᵀ U)·V. In 2D the sum is 8.33
            // + 12.28 = 20.61.
            EXPECT_NEAR(ms.SpMat().InnerProduct(v, u), expected + KV * U, 1e-12)
                << "symmetric matrix vector mass on " << where;
        }
        if (dim == 3) {
            BilinearForm a(&N);
            a.AddDomainIntegrator(new CurlCurlIntegrator(mq));
            a.Assemble();
            a.Finalize();
            GridFunction u(&N), v(&N);
            // These are the rotational fields, whose curls are the constants U and V, so the
            // curl-curl form integrates (K U)·V again.
            auto fu = field(U, true), fv = field(V, true);
            u.ProjectCoefficient(fu);
            v.ProjectCoefficient(fv);
            EXPECT_NEAR(a.SpMat().InnerProduct(v, u), expected, 1e-12) << "curl-curl on " << where;
        }
        {
            auto A = AssembleMixedForm(H, N, new MixedVectorGradientIntegrator(mq));
            GridFunction u(&H), v(&N);
            // The linear function U·x has the constant gradient U and lies in H1 of order 1, so
            // its projection is exact.
            FunctionCoefficient linear([U](const Vector& x) {
                double s = 0.0;
                for (int i = 0; i < x.Size(); i++)
                    s += U(i) * x(i);
                return s;
            });
            auto fv = field(V, false);
            u.ProjectCoefficient(linear);
            v.ProjectCoefficient(fv);
            EXPECT_NEAR(A->InnerProduct(v, u), expected, 1e-12) << "vector gradient on " << where;
        }
    }
}

} // namespace test_vecfe_mixed
} // namespace fem::test
