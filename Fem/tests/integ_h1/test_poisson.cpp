// Diffusion and scalar loads: the patch test (a linear solution is reproduced on distorted meshes),
// symmetric positive definite stiffness with a Dirichlet part (scalar and tensor coefficients), and
// manufactured Poisson solves with Dirichlet and Neumann boundaries whose errors converge at the
// expected rates for every geometry, order 1–3 and both H1 bases.
#include "Fem/tests/integ_h1/integ_test_util.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace fem::test {
namespace {

const Geometry::Type kGeoms[] = {Geometry::TRIANGLE, Geometry::SQUARE, Geometry::TETRAHEDRON, Geometry::CUBE};

TEST(DiffusionIntegrator, PatchTestReproducesLinearSolutionsOnDistortedMeshes) {
    // −Δu = 0 with u = 1 + x − 2y (+ 0.5z) on the whole boundary; with a constant tensor K the
    // linear u still solves −div(K∇u) = 0, so both coefficient kinds must reproduce it.
    for (auto g : kGeoms) {
        for (int p : {1, 2}) {
            for (bool tensor : {false, true}) {
                SCOPED_TRACE(std::to_string(g) + " p " + std::to_string(p) + (tensor ? " tensor" : ""));
                const int dim = GeomDim(g);
                auto mesh = MakeBox(g, {3, 5, 0.12});
                MarkBoxBoundary(*mesh);
                H1_FECollection fec(p, dim);
                FiniteElementSpace fes(mesh.get(), &fec);
                FunctionCoefficient exact([](const Vector& x) {
                    return 1.0 + x(0) - 2.0 * x(1) + (x.Size() > 2 ? 0.5 * x(2) : 0.0);
                });
                DenseMatrix K(dim);
                for (int i = 0; i < dim; i++)
                    for (int j = 0; j < dim; j++)
                        K(i, j) = (i == j ? 2.0 : 0.3);
                MatrixConstantCoefficient kc(K);
                DiffusionIntegrator lap_s, lap_t(kc);
                auto A = AssembleMatrix(fes, {tensor ? &lap_t : &lap_s});
                Vector b(fes.GetVSize());
                b = 0.0;
                GridFunction x(&fes), u(&fes);
                u.ProjectCoefficient(exact);
                x = 0.0;
                Array<int> ess = EssentialDofs(fes, Marker(2, {1, 2}));
                for (int k : ess)
                    x(k) = u(k);
                SolveDirichlet(*A, b, ess, x);
                for (int i = 0; i < x.Size(); i++)
                    ASSERT_NEAR(x(i), u(i), 1e-10) << "dof " << i;
            }
        }
    }
}

TEST(DiffusionIntegrator, StiffnessWithDirichletPartIsSymmetricPositiveDefinite) {
    // An SPD tensor that varies in space, a positive scalar coefficient, and none.
    MatrixFunctionCoefficient Kf(3, [](const Vector& x, DenseMatrix& K) {
        K.SetSize(3);
        K = 0.0;
        K(0, 0) = 2.0 + x(0);
        K(1, 1) = 1.0 + x(1) * x(1);
        K(2, 2) = 1.5;
        K(0, 1) = K(1, 0) = 0.4;
        K(1, 2) = K(2, 1) = -0.3;
    });
    MatrixFunctionCoefficient Kf2(2, [](const Vector& x, DenseMatrix& K) {
        K.SetSize(2);
        K(0, 0) = 2.0 + x(0);
        K(1, 1) = 1.0 + x(1) * x(1);
        K(0, 1) = K(1, 0) = 0.4;
    });
    FunctionCoefficient q([](const Vector& x) { return 1.0 + x(0) * x(0); });
    for (auto g : kGeoms) {
        for (int kind = 0; kind < 3; kind++) {
            SCOPED_TRACE(std::to_string(g) + " coefficient kind " + std::to_string(kind));
            const int dim = GeomDim(g);
            auto mesh = MakeBox(g, {2, 9, 0.1});
            CurveBox(*mesh, 0.1);
            MarkBoxBoundary(*mesh);
            H1_FECollection fec(2, dim);
            FiniteElementSpace fes(mesh.get(), &fec);
            DiffusionIntegrator plain, scalar(q), tensor(dim == 3 ? Kf : Kf2);
            BilinearFormIntegrator* bfi = kind == 0   ? &plain
                                          : kind == 1 ? static_cast<BilinearFormIntegrator*>(&scalar)
                                                      : &tensor;
            DenseMatrix A = ToDense(*AssembleMatrix(fes, {bfi}));
            EXPECT_LE(RelativeAsymmetry(A), 1e-14);
            // Singular without boundary conditions: constants are in the kernel.
            Vector one(A.Height()), A1(A.Height());
            one = 1.0;
            A.Mult(one, A1);
            EXPECT_LE(A1.Normlinf(), 1e-12 * A.MaxMaxNorm());
            // Dirichlet on the face x = 0 only.
            Array<int> ess = EssentialDofs(fes, Marker(2, {2}));
            std::vector<char> is_ess(A.Height(), 0);
            for (int k : ess)
                is_ess[k] = 1;
            std::vector<int> free;
            for (int i = 0; i < A.Height(); i++)
                if (!is_ess[i]) free.push_back(i);
            DenseMatrix Af(int(free.size()));
            for (std::size_t i = 0; i < free.size(); i++)
                for (std::size_t j = 0; j < free.size(); j++)
                    Af(int(i), int(j)) = A(free[i], free[j]);
            EXPECT_TRUE(CholeskySucceeds(Af));
        }
    }
}

// The manufactured solution u = sin(2x + 1) cos(1.5y − 0.3) (· exp(0.5z) in 3-D):
// −Δu = 6.25 u (2-D) or 6 u (3-D); the outward flux on x = 0 is −∂u/∂x.
double U(const Vector& x) {
    const double v = std::sin(2 * x(0) + 1) * std::cos(1.5 * x(1) - 0.3);
    return x.Size() > 2 ? v * std::exp(0.5 * x(2)) : v;
}
void GradU(const Vector& x, Vector& g) {
    const double z = x.Size() > 2 ? std::exp(0.5 * x(2)) : 1.0;
    g.SetSize(x.Size());
    g(0) = 2 * std::cos(2 * x(0) + 1) * std::cos(1.5 * x(1) - 0.3) * z;
    g(1) = -1.5 * std::sin(2 * x(0) + 1) * std::sin(1.5 * x(1) - 0.3) * z;
    if (x.Size() > 2) g(2) = 0.5 * U(x);
}

struct PoissonCase {
    Geometry::Type geom;
    int order;
    int btype;
    int base_n;
    int levels;
};

TEST(DiffusionIntegrator, ManufacturedPoissonConvergesAtTheExpectedRates) {
    std::vector<PoissonCase> cases;
    for (int btype : {BasisType::GaussLobatto, BasisType::Positive}) {
        for (int p = 1; p <= 3; p++) {
            cases.push_back({Geometry::TRIANGLE, p, btype, 2, 4});
            cases.push_back({Geometry::SQUARE, p, btype, 2, 4});
            cases.push_back({Geometry::TETRAHEDRON, p, btype, 1, 4});
            cases.push_back({Geometry::CUBE, p, btype, 1, 4});
        }
    }
    FunctionCoefficient exact(U);
    FunctionCoefficient neumann([](const Vector& x) {
        Vector g;
        GradU(x, g);
        return -g(0);
    });
    for (const PoissonCase& c : cases) {
        std::ostringstream name;
        name << "geom " << c.geom << " p " << c.order << " btype " << c.btype;
        SCOPED_TRACE(name.str());
        const int dim = GeomDim(c.geom);
        FunctionCoefficient f([dim](const Vector& x) { return (dim == 2 ? 6.25 : 6.0) * U(x); });
        auto mesh = MakeBox(c.geom, {c.base_n, 13, 0.0});
        MarkBoxBoundary(*mesh);
        H1_FECollection fec(c.order, dim, c.btype);
        std::vector<double> el2, eh1;
        for (int level = 0; level < c.levels; level++) {
            if (level > 0) mesh->UniformRefinement();
            FiniteElementSpace fes(mesh.get(), &fec);
            DiffusionIntegrator lap;
            auto A = AssembleMatrix(fes, {&lap});
            DomainLFIntegrator load(f);
            BoundaryLFIntegrator flux(neumann);
            Array<int> nmarker = Marker(2, {2});
            Vector b = AssembleVector(fes, {&load}, {&flux}, &nmarker);
            GridFunction x(&fes), u(&fes);
            u.ProjectCoefficient(exact);
            x = 0.0;
            Array<int> ess = EssentialDofs(fes, Marker(2, {1}));
            for (int k : ess)
                x(k) = u(k);
            SolveDirichlet(*A, b, ess, x);
            auto [l2, h1] = ScalarErrors(x, U, GradU);
            el2.push_back(l2);
            eh1.push_back(h1);
        }
        EXPECT_NEAR(ObservedRate(el2), c.order + 1, 0.2) << "L2 errors " << el2.back();
        EXPECT_NEAR(ObservedRate(eh1), c.order, 0.2) << "H1 errors " << eh1.back();
    }
}

} // namespace
} // namespace fem::test
