// Vector H1 integrators: the vector mass integrates space members exactly for both orderings, the
// elasticity stiffness is symmetric, has the rigid motions as its kernel and is definite with a
// Dirichlet part, and a manufactured elasticity solve (Dirichlet and traction boundaries) converges
// at order p + 1 in L2 on tetrahedra and hexahedra.
#include "Fem/tests/integ_h1/integ_test_util.hpp"

#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/linearform.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace fem::test {
namespace {

// The linear field lies in the order-2 space even where the mesh is distorted, so its projection
// is exact and uᵀMu must match the integral to round-off. That energy tests a single vector; the
// symmetry and Cholesky checks cover the rest of the matrix.
TEST(VectorMassIntegrator, IntegratesVectorFieldsExactlyForBothOrderings) {
    // u = (x + y, 1 − 2x (, z)) with Q = 2: uᵀMu = 2 ∫ |u|².
    VectorFunctionCoefficient uc(3, [](const Vector& x, Vector& v) {
        v.SetSize(x.Size());
        v(0) = x(0) + x(1);
        v(1) = 1.0 - 2.0 * x(0);
        if (x.Size() > 2) v(2) = x(2);
    });
    // A second coefficient is needed in 2-D because the component count is fixed at construction,
    // and uc is built with 3.
    VectorFunctionCoefficient uc2(2, [](const Vector& x, Vector& v) {
        v.SetSize(2);
        v(0) = x(0) + x(1);
        v(1) = 1.0 - 2.0 * x(0);
    });
    // ∫(x+y)² = 7/6, ∫(1−2x)² = 1/3, ∫z² = 1/3 over the unit box.
    for (auto g : {Geometry::TRIANGLE, Geometry::SQUARE, Geometry::TETRAHEDRON, Geometry::CUBE}) {
        for (int ordering : {Ordering::byNODES, Ordering::byVDIM}) {
            for (bool given_vdim : {false, true}) {
                SCOPED_TRACE(std::to_string(g) + " ordering " + std::to_string(ordering));
                const int dim = GeomDim(g);
                auto mesh = MakeBox(g, {2, 3, 0.1});
                H1_FECollection fec(2, dim);
                FiniteElementSpace fes(mesh.get(), &fec, dim, ordering);
                ConstantCoefficient two(2.0);
                // The one-argument form is given no component count, so the integrator has to
                // settle it during assembly. Both forms must reach the same energy.
                VectorMassIntegrator vm =
                    given_vdim ? VectorMassIntegrator(two, dim) : VectorMassIntegrator(two);
                auto M = AssembleMatrix(fes, {&vm});
                GridFunction u(&fes);
                u.ProjectCoefficient(dim == 2 ? static_cast<VectorCoefficient&>(uc2) : uc);
                Vector Mu(u.Size());
                M->Mult(u, Mu);
                // In 2-D this is 7/6 + 1/3 = 3/2, so the energy with Q = 2 is 3. The z component
                // raises the integral to 11/6 and the energy to 11/3.
                const double exact = 7.0 / 6.0 + 1.0 / 3.0 + (dim == 3 ? 1.0 / 3.0 : 0.0);
                EXPECT_NEAR(u * Mu, 2.0 * exact, 1e-12);
                const DenseMatrix D = ToDense(*M);
                EXPECT_LE(RelativeAsymmetry(D), 1e-14);
                EXPECT_TRUE(CholeskySucceeds(D));
            }
        }
    }
}

// Works on one element matrix, without a global space, so the block layout is visible: row c * n +
// i is component c of scalar dof i. The (0, 0) block of the unit-coefficient matrix serves as the
// scalar mass against which the other blocks are compared.
TEST(VectorMassIntegrator, DiagonalAndMatrixCoefficientsWeightTheComponentBlocks) {
    auto mesh = MakeBox(Geometry::SQUARE, {1, 0, 0.0});
    H1_FECollection fec(1, 2);
    const FiniteElement& fe = *fec.FiniteElementForGeometry(Geometry::SQUARE);
    IsoparametricTransformation T;
    mesh->GetElementTransformation(0, &T);
    ConstantCoefficient one(1.0);
    VectorMassIntegrator plain(one, 2);
    Vector d(2);
    d(0) = 2.0;
    d(1) = 5.0;
    VectorConstantCoefficient dc(d);
    VectorMassIntegrator diag(dc);
    // K is deliberately unsymmetric: block (0, 1) must be 0.5 times the scalar mass and block (1,
    // 0) must be -1 times it, so exchanging row and column components would fail the comparison.
    DenseMatrix K(2);
    K(0, 0) = 2.0;
    K(0, 1) = 0.5;
    K(1, 0) = -1.0;
    K(1, 1) = 5.0;
    MatrixConstantCoefficient kc(K);
    VectorMassIntegrator full(kc);
    DenseMatrix m, md, mk;
    plain.AssembleElementMatrix(fe, T, m);
    diag.AssembleElementMatrix(fe, T, md);
    full.AssembleElementMatrix(fe, T, mk);
    const int n = fe.GetDof();
    // A fatal check, since the loops below index up to 2n - 1 in both directions.
    ASSERT_EQ(m.Height(), 2 * n);
    for (int c = 0; c < 2; c++)
        for (int e = 0; e < 2; e++)
            for (int i = 0; i < n; i++)
                for (int j = 0; j < n; j++) {
                    const double s = (c == e) ? m(i, j) : 0.0; // the scalar mass on the diagonal blocks
                    // Compared for exact equality: with a scalar coefficient the second diagonal
                    // block must repeat the first bit for bit, and the coupling blocks must be
                    // exactly zero.
                    EXPECT_EQ(m(c * n + i, e * n + j), s);
                    EXPECT_NEAR(md(c * n + i, e * n + j), (c == e ? d(c) : 0.0) * m(i, j), 1e-15);
                    EXPECT_NEAR(mk(c * n + i, e * n + j), K(c, e) * m(i, j), 1e-15);
                }
    // Only the 3×3 size matters here. SetVDim asks for two components, and the conflict must raise
    // an error instead of reading or dropping entries of the coefficient.
    DenseMatrix bad(3);
    MatrixConstantCoefficient badc(bad);
    VectorMassIntegrator wrong(badc);
    wrong.SetVDim(2);
    EXPECT_THROW(wrong.AssembleElementMatrix(fe, T, m), ErrorException);
}

// A rigid motion is projected and multiplied by the unconstrained matrix to show that it costs no
// energy. Removing the dofs of one face then excludes such motions, and the remaining block must
// be positive definite.
TEST(ElasticityIntegrator, RigidMotionsAreTheKernelAndDirichletMakesItDefinite) {
    ConstantCoefficient lambda(1.7), mu(0.6);
    for (auto g : {Geometry::TRIANGLE, Geometry::SQUARE, Geometry::TETRAHEDRON, Geometry::CUBE}) {
        for (int ordering : {Ordering::byNODES, Ordering::byVDIM}) {
            SCOPED_TRACE(std::to_string(g) + " ordering " + std::to_string(ordering));
            const int dim = GeomDim(g);
            auto mesh = MakeBox(g, {2, 5, 0.1});
            MarkBoxBoundary(*mesh);
            H1_FECollection fec(2, dim);
            FiniteElementSpace fes(mesh.get(), &fec, dim, ordering);
            ElasticityIntegrator elast(lambda, mu);
            DenseMatrix A = ToDense(*AssembleMatrix(fes, {&elast}));
            EXPECT_LE(RelativeAsymmetry(A), 1e-14);
            // Translations and the rotation (−y, x) (3-D also (−z, 0, x)) produce no stress.
            VectorFunctionCoefficient rot(dim, [](const Vector& x, Vector& v) {
                v.SetSize(x.Size());
                v = 0.0;
                // Adds a translation (0.3, -0.2) to the rotations. The gradient is skew: ∂v0/∂y =
                // -1 against ∂v1/∂x = 1, and in 3-D ∂v0/∂z = -1 against ∂v2/∂x = 1, so the
                // symmetric gradient and the divergence vanish.
                v(0) = 0.3 - x(1) + (x.Size() > 2 ? -x(2) : 0.0);
                v(1) = -0.2 + x(0);
                if (x.Size() > 2) v(2) = x(0);
            });
            GridFunction r(&fes);
            r.ProjectCoefficient(rot);
            Vector Ar(r.Size());
            A.Mult(r, Ar);
            // The bound is scaled by the largest matrix entry, so it stays meaningful if the mesh
            // or the Lamé coefficients change.
            EXPECT_LE(Ar.Normlinf(), 1e-12 * A.MaxMaxNorm());
            // Dirichlet on the face x = 0: definite.
            Array<int> ess = EssentialDofs(fes, Marker(2, {2}));
            std::vector<char> is_ess(A.Height(), 0);
            for (int k : ess)
                is_ess[k] = 1;
            std::vector<int> free;
            for (int i = 0; i < A.Height(); i++)
                if (!is_ess[i]) free.push_back(i);
            // Keeping just the free rows and columns restricts the energy to fields that vanish on
            // the face. If only the x component were held there, a translation along y would
            // survive and the block would be singular.
            DenseMatrix Af(int(free.size()));
            for (std::size_t i = 0; i < free.size(); i++)
                for (std::size_t j = 0; j < free.size(); j++)
                    Af(int(i), int(j)) = A(free[i], free[j]);
            EXPECT_TRUE(CholeskySucceeds(Af));
        }
    }
}

// Order 1 suffices because the field is linear, and the unit box has volume 1, so the energy
// equals the constant energy density even though the interior of the mesh is distorted.
TEST(ElasticityIntegrator, EnergyOfALinearFieldIsExact) {
    // u = G x with a constant gradient G: uᵀAu = ∫ λ (tr G)² + 2μ |sym G|² = volume × that.
    const double l = 1.3, m = 0.7;
    ConstantCoefficient lambda(l), mu(m);
    // The 2-D cases use the leading 2×2 block. G is not symmetric, so its skew part is present in
    // the field and must contribute nothing.
    const double G[3][3] = {{0.5, -1.0, 0.25}, {2.0, 0.1, -0.4}, {0.3, 0.6, -0.8}};
    for (auto g : {Geometry::TRIANGLE, Geometry::SQUARE, Geometry::TETRAHEDRON, Geometry::CUBE}) {
        SCOPED_TRACE(g);
        const int dim = GeomDim(g);
        auto mesh = MakeBox(g, {2, 17, 0.1});
        H1_FECollection fec(1, dim);
        FiniteElementSpace fes(mesh.get(), &fec, dim, Ordering::byVDIM);
        ElasticityIntegrator elast(lambda, mu);
        auto A = AssembleMatrix(fes, {&elast});
        VectorFunctionCoefficient uc(dim, [&](const Vector& x, Vector& v) {
            v.SetSize(dim);
            for (int i = 0; i < dim; i++) {
                v(i) = 0.0;
                for (int j = 0; j < dim; j++)
                    v(i) += G[i][j] * x(j);
            }
        });
        GridFunction u(&fes);
        u.ProjectCoefficient(uc);
        Vector Au(u.Size());
        A->Mult(u, Au);
        // In 2-D, tr = 0.6 and the off-diagonal strain is 0.5 · (-1 + 2) = 0.5, so eps2 = 0.25 +
        // 0.01 + 2 · 0.25 = 0.76 and the energy is 1.3 · 0.36 + 1.4 · 0.76 = 1.532.
        double tr = 0.0, eps2 = 0.0;
        for (int i = 0; i < dim; i++) {
            tr += G[i][i];
            for (int j = 0; j < dim; j++) {
                const double e = 0.5 * (G[i][j] + G[j][i]);
                eps2 += e * e;
            }
        }
        EXPECT_NEAR(u * Au, l * tr * tr + 2.0 * m * eps2, 1e-11);
    }
}

// Manufactured displacement: plane waves u_c = sin(k_c·x + φ_c). With σ = λ div u I + μ(∇u + ∇uᵀ),
// f_j = −(div σ)_j = (λ + μ) Σ_c k_c[c] k_c[j] sin θ_c + μ |k_j|² sin θ_j.
const double kK[3][3] = {{1.1, 0.4, -0.7}, {-0.5, 1.3, 0.6}, {0.8, -0.3, 1.2}};
const double kPhi[3] = {0.3, -0.4, 0.9};
const double kLambda = 1.4, kMu = 0.9;

// The phase θ_c = k_c·x + φ_c. Its derivative in x_j is kK[c][j], which is where the factors in
// Load and Traction come from; a change to the phase must be carried into both.
double Theta(int c, const Vector& x) {
    double t = kPhi[c];
    for (int j = 0; j < 3; j++)
        t += kK[c][j] * x(j);
    return t;
}
void Displacement(const Vector& x, Vector& u) {
    u.SetSize(3);
    for (int c = 0; c < 3; c++)
        u(c) = std::sin(Theta(c, x));
}
// The sum s is -∂_j(div u). It carries λ from the volumetric stress and μ from the transposed
// gradient, hence the common factor λ + μ; the k2 term is -μ Δu_j. For j = 0, k2 = 1.21 + 0.16 +
// 0.49 = 1.86.
void Load(const Vector& x, Vector& f) {
    f.SetSize(3);
    for (int j = 0; j < 3; j++) {
        double s = 0.0;
        for (int c = 0; c < 3; c++)
            s += kK[c][c] * kK[c][j] * std::sin(Theta(c, x));
        const double k2 = kK[j][0] * kK[j][0] + kK[j][1] * kK[j][1] + kK[j][2] * kK[j][2];
        f(j) = (kLambda + kMu) * s + kMu * k2 * std::sin(Theta(j, x));
    }
}
// Traction σ·n on the face x = 0 (n = −e_x): t_j = −σ_{j0}.
void Traction(const Vector& x, Vector& t) {
    double grad[3][3]; // grad[i][j] = ∂u_i/∂x_j
    double div = 0.0;
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++)
            grad[i][j] = kK[i][j] * std::cos(Theta(i, x));
        div += grad[i][i];
    }
    t.SetSize(3);
    // The volumetric stress λ div u sits on the diagonal of σ, so it enters just the normal
    // component j = 0. There the bracket also doubles ∂u_0/∂x_0, and the leading minus is the
    // outward normal.
    for (int j = 0; j < 3; j++)
        t(j) = -((j == 0 ? kLambda * div : 0.0) + kMu * (grad[j][0] + grad[0][j]));
}

TEST(ElasticityIntegrator, ManufacturedSolutionConvergesAtOrderPPlusOne) {
    // Through the forms (order 2 by element assembly), Dirichlet on all faces but x = 0, which
    // carries the exact traction.
    ConstantCoefficient lambda(kLambda), mu(kMu);
    VectorFunctionCoefficient exact(3, Displacement), load(3, Load), traction(3, Traction);
    for (auto g : {Geometry::TETRAHEDRON, Geometry::CUBE}) {
        for (int p : {1, 2}) {
            SCOPED_TRACE(std::to_string(g) + " p " + std::to_string(p));
            auto mesh = MakeBox(g, {1, 21, 0.0});
            MarkBoxBoundary(*mesh);
            H1_FECollection fec(p, 3);
            Array<int> dirichlet = Marker(2, {1}), nmarker = Marker(2, {2});
            std::vector<double> err;
            for (int level = 0; level < 4; level++) {
                // The first pass uses the base mesh, giving four errors over three halvings. The
                // space is rebuilt in each pass because its dofs belong to the refined mesh.
                if (level > 0) mesh->UniformRefinement();
                FiniteElementSpace fes(mesh.get(), &fec, 3, Ordering::byVDIM);
                BilinearForm a(&fes);
                if (p == 2) a.SetAssemblyLevel(AssemblyLevel::FULL);
                a.AddDomainIntegrator(new ElasticityIntegrator(lambda, mu));
                a.Assemble();
                LinearForm b(&fes);
                b.AddDomainIntegrator(new VectorDomainLFIntegrator(load));
                b.AddBoundaryIntegrator(new VectorBoundaryLFIntegrator(traction), nmarker);
                b.Assemble();
                GridFunction x(&fes);
                x = 0.0;
                // The boundary values must be in x before FormLinearSystem, which moves their
                // contribution to the right-hand side while eliminating the essential dofs.
                x.ProjectBdrCoefficient(exact, dirichlet);
                Array<int> ess;
                fes.GetEssentialTrueDofs(dirichlet, ess);
                SparseMatrix A;
                Vector X, B;
                a.FormLinearSystem(ess, x, b, A, X, B);
                GSSmoother M(A);
                // The tolerance is kept very tight so that the algebraic error stays far below the
                // discretisation error and does not flatten the rate on the finest mesh.
                PCG(A, M, B, X, -1, 5000, 1e-26, 0.0);
                a.RecoverFEMSolution(X, b, x);
                err.push_back(VectorL2Error(x, Displacement));
            }
            // Halving the mesh size should divide the error by about 4 at p = 1 and 8 at p = 2.
            // The check is two-sided, so an unexpectedly high rate fails too.
            EXPECT_NEAR(ObservedRate(err), p + 1, 0.2) << "last error " << err.back();
        }
    }
}

} // namespace
} // namespace fem::test
