// Diffusion and scalar loads: the patch test (a linear solution is reproduced on distorted meshes),
// symmetric positive definite stiffness with a Dirichlet part (scalar and tensor coefficients), and
// manufactured Poisson solves with Dirichlet and Neumann boundaries whose errors converge at the
// expected rates for every geometry (prisms on a Gmsh extruded mesh), order 1–3 and both H1 bases.
#include "Fem/tests/integ_h1/integ_test_util.hpp"

#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/linearform.hpp"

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
// −Δu = 6.25 u (2-D) or 6 u (3-D).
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
};

// Boundary attributes of the box: 2 on x = 0 (Neumann: ∇u·n = g_N), 3 on y = 0 (Robin:
// ∇u·n + αu = g_R), 1 elsewhere (Dirichlet).
void MarkPoissonBoundary(Mesh& mesh) {
    MarkBoxBoundary(mesh);
    IsoparametricTransformation T;
    Vector c;
    for (int b = 0; b < mesh.GetNBE(); b++) {
        mesh.GetBdrElementTransformation(b, &T);
        T.Transform(Geometries.GetCenter(mesh.GetBdrElementGeometry(b)), c);
        if (mesh.GetBdrAttribute(b) == 1 && std::abs(c(1)) < 1e-12) mesh.SetBdrAttribute(b, 3);
    }
    mesh.SetAttributes();
}

TEST(DiffusionIntegrator, ManufacturedPoissonConvergesAtTheExpectedRates) {
    // Through the forms: LEGACY assembly for the Gauss–Lobatto basis, element assembly (FULL) for
    // the positive one; both must show L2 rate p + 1 and H1-seminorm rate p over three refinements.
    std::vector<PoissonCase> cases;
    for (int btype : {BasisType::GaussLobatto, BasisType::Positive}) {
        for (int p = 1; p <= 3; p++) {
            cases.push_back({Geometry::TRIANGLE, p, btype, 2});
            cases.push_back({Geometry::SQUARE, p, btype, 2});
            cases.push_back({Geometry::TETRAHEDRON, p, btype, 1});
            cases.push_back({Geometry::CUBE, p, btype, 1});
            // Two prisms are too coarse for the fit at p = 2; p = 3 is asymptotic from the start.
            cases.push_back({Geometry::PRISM, p, btype, p == 3 ? 1 : 2});
        }
    }
    const double alpha = 2.0;
    FunctionCoefficient exact(U);
    FunctionCoefficient neumann([](const Vector& x) {
        Vector g;
        GradU(x, g);
        return -g(0); // n = −e_x
    });
    FunctionCoefficient robin([alpha](const Vector& x) {
        Vector g;
        GradU(x, g);
        return -g(1) + alpha * U(x); // n = −e_y
    });
    ConstantCoefficient alpha_c(alpha);
    for (const PoissonCase& c : cases) {
        std::ostringstream name;
        name << "geom " << c.geom << " p " << c.order << " btype " << c.btype;
        SCOPED_TRACE(name.str());
        const int dim = GeomDim(c.geom);
        FunctionCoefficient f([dim](const Vector& x) { return (dim == 2 ? 6.25 : 6.0) * U(x); });
        auto mesh = MakeTestBox(c.geom, {c.base_n, 13, 0.0});
        MarkPoissonBoundary(*mesh);
        H1_FECollection fec(c.order, dim, c.btype);
        Array<int> dirichlet = Marker(3, {1}), nmarker = Marker(3, {2}), rmarker = Marker(3, {3});
        std::vector<double> el2, eh1;
        for (int level = 0; level < 4; level++) {
            if (level > 0) mesh->UniformRefinement();
            FiniteElementSpace fes(mesh.get(), &fec);
            BilinearForm a(&fes);
            if (c.btype == BasisType::Positive) a.SetAssemblyLevel(AssemblyLevel::FULL);
            a.AddDomainIntegrator(new DiffusionIntegrator);
            a.AddBoundaryIntegrator(new BoundaryMassIntegrator(alpha_c), rmarker);
            a.Assemble();
            LinearForm b(&fes);
            b.AddDomainIntegrator(new DomainLFIntegrator(f));
            b.AddBoundaryIntegrator(new BoundaryLFIntegrator(neumann), nmarker);
            b.AddBoundaryIntegrator(new BoundaryLFIntegrator(robin), rmarker);
            b.Assemble();
            GridFunction x(&fes);
            x = 0.0;
            x.ProjectBdrCoefficient(exact, dirichlet);
            Array<int> ess;
            fes.GetEssentialTrueDofs(dirichlet, ess);
            SparseMatrix A;
            Vector X, B;
            a.FormLinearSystem(ess, x, b, A, X, B);
            GSSmoother M(A);
            PCG(A, M, B, X, -1, 5000, 1e-26, 0.0);
            a.RecoverFEMSolution(X, b, x);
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
