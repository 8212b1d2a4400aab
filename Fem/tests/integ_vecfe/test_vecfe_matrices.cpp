// Element matrices of the vector-family integrators: symmetry and definiteness of ND/RT mass and
// ND curl-curl + mass with every coefficient kind, exact reproduction of constant ND/RT fields
// (and of linear ND fields under curl-curl + mass), and element assembly equal to the element
// matrices.
#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/lininteg.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/tests/integ_vecfe/vecfe_test_util.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace fem::test {
namespace test_vecfe_matrices {

// One row of a test table. nd picks the family, true for ND and false for RT, and together with p
// goes to MakeVectorCollection; g is the element shape the mesh is built from.
struct Case {
    bool nd;
    Geometry::Type g;
    int p;
};

std::string Describe(const Case& c) {
    std::ostringstream s;
    s << (c.nd ? "ND" : "RT") << " p=" << c.p << " on " << GeomName(c.g);
    return s.str();
}

// Both families on simplices and on tensor-product shapes, in two and three dimensions. The SPD
// test alone reads this table; the projection, element-assembly and form tests carry lists of
// their own, so a row added here does not reach them.
const std::vector<Case> kCases = {
    {true, Geometry::TRIANGLE, 1},    {true, Geometry::TRIANGLE, 3},    {true, Geometry::SQUARE, 2},
    {true, Geometry::TETRAHEDRON, 1}, {true, Geometry::TETRAHEDRON, 2}, {true, Geometry::CUBE, 2},
    {false, Geometry::TRIANGLE, 2},   {false, Geometry::SQUARE, 3},     {false, Geometry::TETRAHEDRON, 2},
    {false, Geometry::CUBE, 1},
};

// Smooth, positive coefficients of each kind.
double ScalarQ(const Vector& x) {
    // Positive as long as x(1) > -2. At x = (0.5, 1) the value is 1 + 0.25 + 0.5 = 1.75.
    return 1.0 + x(0) * x(0) + 0.5 * x(1);
}
// The caller fixes the length of d, which may be shorter than x: the curl of a 2-D field takes a
// single entry. The modulo keeps the index into x valid for any length. At x = (0.5, 1) with two
// entries, d = (1.25, 2.5).
void DiagQ(const Vector& x, Vector& d) {
    for (int c = 0; c < d.Size(); c++)
        d(c) = 1.0 + c + x(0) * x(c % x.Size());
}
// L Lᵀ alone is only semidefinite; adding the identity keeps every eigenvalue at 1 or above,
// whatever x is. At x = (0.5, 1) and n = 2, L has rows (1.5, 0) and (0.6, 1.5), which gives K =
// (3.25, 0.9; 0.9, 3.61).
void MatrixQ(const Vector& x, DenseMatrix& K) {
    // L Lᵀ + I with a point-dependent lower-triangular L.
    const int n = K.Height();
    DenseMatrix L(n);
    L = 0.0;
    for (int i = 0; i < n; i++)
        for (int j = 0; j <= i; j++)
            L(i, j) = (i == j) ? 1.0 + x(0) : 0.3 * (i + 1) * x(1) - 0.2 * j;
    // The product overwrites K, so the identity has to be added after it.
    MultABt(L, L, K);
    for (int i = 0; i < n; i++)
        K(i, i) += 1.0;
}

// Cholesky factorisation in place (lower triangle); false at the first non-positive pivot.
bool Cholesky(DenseMatrix& A) {
    const int n = A.Height();
    // Works column by column, using the columns of the factor already stored to the left. The
    // upper triangle is never read, so an unsymmetric matrix can still succeed; ExpectSPD
    // therefore tests symmetry on its own. For (4, 2; 2, 3) the pivots are 4 and 3 - 1 = 2, giving
    // true; with 1 in the last place the second pivot is 0, giving false.
    for (int j = 0; j < n; j++) {
        double d = A(j, j);
        for (int k = 0; k < j; k++)
            d -= A(j, k) * A(j, k);
        // Written as a negated comparison so that a NaN pivot is rejected as well, which d <= 0.0
        // would let through.
        if (!(d > 0.0)) return false;
        d = std::sqrt(d);
        A(j, j) = d;
        for (int i = j + 1; i < n; i++) {
            double s = A(i, j);
            for (int k = 0; k < j; k++)
                s -= A(i, k) * A(j, k);
            // Here d is already the square root of the pivot, the diagonal entry of the factor.
            A(i, j) = s / d;
        }
    }
    return true;
}

// Symmetric to 1e-14 (relative to the largest entry) and positive definite (Cholesky succeeds).
void ExpectSPD(const DenseMatrix& A, const std::string& what) {
    // Taking the tolerance relative to the largest entry keeps the symmetry bound independent of
    // mesh size and coefficient magnitude. A zero matrix meets that bound with 0 <= 0 but then
    // fails at the first Cholesky pivot.
    const double scale = A.MaxMaxNorm();
    double asym = 0.0;
    for (int i = 0; i < A.Height(); i++)
        for (int j = 0; j < i; j++)
            asym = std::max(asym, std::fabs(A(i, j) - A(j, i)));
    EXPECT_LE(asym, 1e-14 * scale) << what;
    // The factorisation overwrites its argument, so it runs on a copy.
    DenseMatrix L(A);
    EXPECT_TRUE(Cholesky(L)) << what;
}

// Extracts the principal submatrix for the rows and columns in list, in list order: {0, 2} yields
// the entries (0,0), (0,2), (2,0) and (2,2) of A. The indices must be distinct, since a repeated
// one makes two equal rows and a singular result.
DenseMatrix Restrict(const DenseMatrix& A, const Array<int>& list) {
    DenseMatrix S(list.Size());
    for (int i = 0; i < list.Size(); i++)
        for (int j = 0; j < list.Size(); j++)
            S(i, j) = A(list[i], list[j]);
    return S;
}

// Curl-curl by itself is only semidefinite, because gradient fields have zero curl, so it is
// always added to a mass term before the Cholesky check. RT cases run the mass alone for all four
// kinds.
TEST(VectorFEIntegrators, MassAndCurlCurlPlusMassAreSPDForEveryCoefficientKind) {
    for (const Case& c : kCases) {
        const int dim = DimOf(c.g);
        auto mesh = MakeBox(c.g, {2, 11, 0.1});
        auto fec = MakeVectorCollection(c.nd, c.p, dim);
        FiniteElementSpace fes(mesh.get(), fec.get());
        FunctionCoefficient q(ScalarQ);
        VectorFunctionCoefficient dq(dim, DiagQ);
        MatrixFunctionCoefficient mq(dim, MatrixQ);
        // The curl has three components in 3-D but is a scalar in 2-D, so its diagonal and matrix
        // coefficients need their own size. On a triangle dq has 2 entries while dq_curl has 1.
        const int cdim = dim == 3 ? 3 : 1;
        VectorFunctionCoefficient dq_curl(cdim, DiagQ);
        MatrixFunctionCoefficient mq_curl(cdim, MatrixQ);
        for (int kind = 0; kind < 4; kind++) {
            // Owns the integrators for one coefficient kind; integs below holds plain pointers to
            // them, so this vector has to outlive the assembly call.
            std::vector<std::unique_ptr<BilinearFormIntegrator>> owned;
            switch (kind) {
            case 0:
                // Kind 0 passes no coefficient and tests the mass alone for ND too; the curl-curl
                // term joins from kind 1 on.
                owned.push_back(std::make_unique<VectorFEMassIntegrator>());
                break;
            case 1:
                owned.push_back(std::make_unique<VectorFEMassIntegrator>(q));
                if (c.nd) owned.push_back(std::make_unique<CurlCurlIntegrator>(q));
                break;
            case 2:
                owned.push_back(std::make_unique<VectorFEMassIntegrator>(dq));
                if (c.nd) owned.push_back(std::make_unique<CurlCurlIntegrator>(dq_curl));
                break;
            default:
                owned.push_back(std::make_unique<VectorFEMassIntegrator>(mq));
                if (c.nd) owned.push_back(std::make_unique<CurlCurlIntegrator>(mq_curl));
                break;
            }
            std::vector<BilinearFormIntegrator*> integs;
            for (auto& i : owned)
                integs.push_back(i.get());
            auto A = AssembleSquare(fes, integs);
            ExpectSPD(ToDense(*A), Describe(c) + " coefficient kind " + std::to_string(kind));
        }
    }
}

TEST(VectorFEIntegrators, NDBoundaryMassIsSPDOnTheBoundaryDofs) {
    for (Geometry::Type g : {Geometry::TETRAHEDRON, Geometry::CUBE}) {
        for (int p : {1, 2}) {
            auto mesh = MakeBox(g, {2, 5, 0.1});
            ND_FECollection fec(p, 3);
            FiniteElementSpace fes(mesh.get(), &fec);
            FunctionCoefficient q(ScalarQ);
            VectorFEMassIntegrator mass(q);
            // The final true selects boundary assembly, so the mass is integrated over boundary
            // faces instead of volume elements.
            auto A = AssembleSquare(fes, {&mass}, true);
            // One marker entry per boundary attribute, sized by the largest attribute number.
            // Setting them all to 1 selects the whole boundary.
            Array<int> marker(mesh->bdr_attributes.Max());
            marker = 1;
            Array<int> bdr_dofs;
            // The returned list is used below to index rows of the assembled matrix and is_bdr,
            // which has GetVSize() entries, so the test relies on true dofs and local dofs sharing
            // one numbering on this mesh.
            fes.GetEssentialTrueDofs(marker, bdr_dofs);
            const DenseMatrix D = ToDense(*A);
            // The full matrix is singular because of its zero interior rows, so Cholesky can
            // succeed only on the block of boundary dofs.
            ExpectSPD(Restrict(D, bdr_dofs), std::string("boundary ND mass on ") + GeomName(g));
            // Interior dofs carry no tangential trace: their rows vanish.
            Array<int> is_bdr(fes.GetVSize());
            is_bdr = 0;
            for (int d : bdr_dofs)
                is_bdr[d] = 1;
            double interior = 0.0;
            for (int i = 0; i < D.Height(); i++)
                for (int j = 0; j < D.Width(); j++)
                    if (!is_bdr[i]) interior = std::max(interior, std::fabs(D(i, j)));
            // Exact zero is required, not a small number: a row that receives no boundary
            // contribution has no round-off in it either.
            EXPECT_EQ(interior, 0.0);
        }
    }
}

// L2 projection (mass solve) of a field; returns the coefficients.
Vector SolveDense(const SparseMatrix& A, const Vector& b) {
    // A direct dense solve, so the result carries no iterative tolerance that could hide in the
    // 1e-11 comparisons. The curl-curl plus mass system is solved here too; A must be square,
    // nonsingular and of the size of b.
    DenseMatrixInverse inv(ToDense(A));
    Vector x(b.Size());
    inv.Mult(b, x);
    return x;
}

// Largest absolute difference, not scaled by the size of the values. The length comes from a, so b
// must have at least as many entries; two empty vectors give 0.
double MaxDiff(const Vector& a, const Vector& b) {
    double m = 0.0;
    for (int i = 0; i < a.Size(); i++)
        m = std::max(m, std::fabs(a(i) - b(i)));
    return m;
}

// Constant ND fields lie in ND on straight (affine or multilinear) elements, and constant RT fields
// on affine elements and bilinear quads: the weighted L2 projection reproduces their interpolant.
TEST(VectorFEIntegrators, ProjectionReproducesConstantFieldsOnDistortedMeshes) {
    // RT on cubes is left out: on distorted hexahedra the mapping is no longer affine, and a
    // constant field need not lie in the mapped RT space.
    const std::vector<Case> cases = {
        {true, Geometry::TRIANGLE, 1},     {true, Geometry::SQUARE, 1},  {true, Geometry::SQUARE, 2},
        {true, Geometry::TETRAHEDRON, 1},  {true, Geometry::CUBE, 1},    {true, Geometry::CUBE, 2},
        {false, Geometry::TRIANGLE, 1},    {false, Geometry::SQUARE, 1}, {false, Geometry::SQUARE, 2},
        {false, Geometry::TETRAHEDRON, 1},
    };
    for (const Case& c : cases) {
        const int dim = DimOf(c.g);
        auto mesh = MakeBox(c.g, {2, 7, 0.15});
        auto fec = MakeVectorCollection(c.nd, c.p, dim);
        FiniteElementSpace fes(mesh.get(), fec.get());
        // The components are 0.7, -0.6 and -1.9: all different and nonzero, so a swapped or
        // dropped component changes the result.
        Vector k(dim);
        for (int i = 0; i < dim; i++)
            k(i) = 0.7 - 1.3 * i;
        VectorConstantCoefficient F(k);
        FunctionCoefficient q(ScalarQ);
        // The weighted projection of F (∫ q F·v, with the mass's rule) is F itself.
        const IntegrationRule& ir = IntRules.Get(c.g, 2 * c.p + 6);
        // Mass and load must use the same rule. The integrand with q need not be integrated
        // exactly, but with identical points and weights both sides carry the same quadrature
        // error, so M times the interpolant still equals b up to round-off. Different rules would
        // break the 1e-11 bound.
        VectorFEMassIntegrator mass(q, &ir);
        auto M = AssembleSquare(fes, {&mass});
        // Computes q F pointwise by copying k and then scaling it with the same ScalarQ as the
        // mass. k is captured by reference and has to stay alive while qF is in use.
        VectorFunctionCoefficient qF(dim, [&k](const Vector& x, Vector& v) {
            v = k;
            v *= ScalarQ(x);
        });
        VectorFEDomainLFIntegrator lf(qF);
        // Must be set before AssembleLinear, or the load would not be tied to the rule of the
        // mass.
        lf.SetIntRule(&ir);
        const Vector b = AssembleLinear(fes, lf);
        GridFunction interp(&fes);
        // Interpolation sets the dofs from F directly, without a linear solve, which makes it an
        // independent reference for the projection.
        interp.ProjectCoefficient(F);
        EXPECT_LT(MaxDiff(SolveDense(*M, b), interp), 1e-11) << Describe(c);
    }
}

// Linear fields u = a + b × x lie in ND_1 on affine elements; solving curl-curl + mass with the
// load ∫ 2 curl u·curl v + u·v (the curl load from VectorFEDomainLFCurlIntegrator) reproduces them.
TEST(VectorFEIntegrators, CurlCurlPlusMassReproducesLinearNDFieldsOnAffineElements) {
    for (Geometry::Type g : {Geometry::TRIANGLE, Geometry::SQUARE, Geometry::TETRAHEDRON, Geometry::CUBE}) {
        const int dim = DimOf(g);
        auto mesh = MakeBox(g, {2, 9, 0.0});
        ND_FECollection fec(1, dim);
        FiniteElementSpace fes(mesh.get(), &fec);
        // In 2-D the curl is 1.5 - (-1.5) = 3. In 3-D the field is a + b × x with curl 2b = (1,
        // -2.4, 1.8). These constants reappear in curl2 below, so both places must change
        // together.
        VectorFunctionCoefficient u(dim, [dim](const Vector& x, Vector& v) {
            if (dim == 2) {
                v(0) = 0.3 - 1.5 * x(1);
                v(1) = -0.8 + 1.5 * x(0);
            } else {
                const double a[3] = {0.3, -0.8, 1.1}, b[3] = {0.5, -1.2, 0.9};
                v(0) = a[0] + b[1] * x(2) - b[2] * x(1);
                v(1) = a[1] + b[2] * x(0) - b[0] * x(2);
                v(2) = a[2] + b[0] * x(1) - b[1] * x(0);
            }
        });
        ConstantCoefficient two(2.0);
        CurlCurlIntegrator curlcurl(two);
        VectorFEMassIntegrator mass;
        // No boundary condition is needed: the load is the same bilinear form applied to u, with
        // no integration by parts, and the mass term makes the matrix invertible, so the discrete
        // solution is u itself.
        auto A = AssembleSquare(fes, {&curlcurl, &mass});
        // curl u = 2b (3-D), 3 (2-D); the load of the curl term is ∫ 2 curl u·curl v.
        Vector curl2(dim == 3 ? 3 : 1);
        if (dim == 2) {
            // Coefficient 2 times curl 3, so 6.
            curl2(0) = 2.0 * 3.0;
        } else {
            // The first factor is the coefficient, the second comes from curl u = 2b, and the
            // third is the entry of b; the vector is (2, -4.8, 3.6).
            curl2(0) = 2.0 * 2.0 * 0.5;
            curl2(1) = 2.0 * 2.0 * -1.2;
            curl2(2) = 2.0 * 2.0 * 0.9;
        }
        VectorConstantCoefficient curl_load(curl2);
        VectorFEDomainLFIntegrator lf(u);
        VectorFEDomainLFCurlIntegrator lf_curl(curl_load);
        Vector b = AssembleLinear(fes, lf);
        // The two loads belong to the two terms of the form; leaving one out would give the
        // solution of a different problem.
        b += AssembleLinear(fes, lf_curl);
        GridFunction interp(&fes);
        interp.ProjectCoefficient(u);
        EXPECT_LT(MaxDiff(SolveDense(*A, b), interp), 1e-11) << GeomName(g);
    }
}

// Element assembly equals the element matrices, including with a non-identity dof transformation
// (ND p = 2 on tets) and a non-constant coefficient on second-order curved elements.
TEST(VectorFEIntegrators, ElementAssemblyEqualsElementMatrices) {
    struct EACase {
        Geometry::Type g;
        int p;
        bool curved;
    };
    for (const EACase& c : std::vector<EACase>{{Geometry::TETRAHEDRON, 2, false},
                                               {Geometry::TETRAHEDRON, 2, true},
                                               {Geometry::CUBE, 2, true},
                                               {Geometry::TRIANGLE, 3, true},
                                               {Geometry::SQUARE, 1, false}}) {
        const int dim = DimOf(c.g);
        auto mesh = MakeBox(c.g, {2, 3, 0.1});
        // The geometry is changed before the space is built and before any element matrix is
        // computed, so both assembly paths see the same curved elements.
        if (c.curved) mesh->SetCurvature(2);
        for (bool nd : {true, false}) {
            auto fec = MakeVectorCollection(nd, c.p, dim);
            FiniteElementSpace fes(mesh.get(), fec.get());
            FunctionCoefficient q(ScalarQ);
            MatrixFunctionCoefficient mq(dim, MatrixQ);
            VectorFEMassIntegrator mass_q(q), mass_m(mq);
            CurlCurlIntegrator curl_q(q);
            std::vector<BilinearFormIntegrator*> integs = {&mass_q, &mass_m};
            // Curl-curl accepts H(curl) elements only and throws on RT, so it joins the list just
            // for ND.
            if (nd) integs.push_back(&curl_q);
            for (BilinearFormIntegrator* integ : integs) {
                Vector ea;
                // With false as last argument the call fills ea from scratch, and it also sizes
                // the vector, which is empty here.
                integ->AssembleEA(fes, ea, false);
                // Taken from element 0 and used for all elements, which holds because the mesh has
                // one shape and the space one order.
                const int n = fes.GetFE(0)->GetDof();
                // A fatal assertion, because the loop below would read outside ea if the size were
                // wrong.
                ASSERT_EQ(ea.Size(), n * n * fes.GetNE());
                DenseMatrix elmat;
                double diff = 0.0, scale = 0.0;
                for (int e = 0; e < fes.GetNE(); e++) {
                    integ->AssembleElementMatrix(*fes.GetFE(e), *mesh->GetElementTransformation(e), elmat);
                    for (int i = 0; i < n; i++)
                        for (int j = 0; j < n; j++) {
                            // Element e owns the n * n entries starting at n * n * e. With n = 20,
                            // entry (2, 3) of element 1 sits at 400 + 40 + 3 = 443.
                            diff = std::max(diff, std::fabs(ea(n * n * e + i * n + j) - elmat(i, j)));
                            // The scale is gathered over all elements, so diff is judged against
                            // the largest entry of the whole mesh rather than entry by entry.
                            scale = std::max(scale, std::fabs(elmat(i, j)));
                        }
                }
                EXPECT_LE(diff, 1e-13 * scale) << (nd ? "ND" : "RT") << " p=" << c.p << " on "
                                               << GeomName(c.g) << (c.curved ? " (curved)" : "");
                // Adding accumulates.
                integ->AssembleEA(fes, ea, true);
                // elmat still holds the last element of the loop, so element 0 is computed again.
                // ea(1) is its entry (0, 1), which must have doubled after the second, adding
                // call.
                integ->AssembleElementMatrix(*fes.GetFE(0), *mesh->GetElementTransformation(0), elmat);
                EXPECT_NEAR(ea(1), 2.0 * elmat(0, 1), 1e-13 * scale);
            }
        }
    }
}

// The forms' FULL assembly (element matrices from AssembleEA, transformed and scattered) equals
// LEGACY assembly, including ND p >= 2 on tets (non-identity transformations), curved elements
// and non-constant coefficients.
TEST(VectorFEIntegrators, FullAssemblyEqualsLegacyAssembly) {
    struct FormCase {
        Geometry::Type g;
        bool nd;
        int p;
        bool curved;
    };
    for (const FormCase& c : std::vector<FormCase>{{Geometry::TETRAHEDRON, true, 2, false},
                                                   {Geometry::TETRAHEDRON, true, 2, true},
                                                   {Geometry::TETRAHEDRON, false, 2, true},
                                                   {Geometry::CUBE, true, 2, false},
                                                   {Geometry::CUBE, false, 1, true},
                                                   {Geometry::TRIANGLE, true, 3, true},
                                                   {Geometry::SQUARE, false, 2, false}}) {
        const int dim = DimOf(c.g);
        auto mesh = MakeBox(c.g, {2, 19, 0.1});
        if (c.curved) mesh->SetCurvature(2);
        auto fec = MakeVectorCollection(c.nd, c.p, dim);
        FiniteElementSpace fes(mesh.get(), fec.get());
        FunctionCoefficient q(ScalarQ);
        MatrixFunctionCoefficient mq(dim, MatrixQ);
        // Index 0 holds the LEGACY matrix and index 1 the FULL one. Dense copies are kept because
        // each form is destroyed at the end of its pass.
        DenseMatrix mats[2];
        for (int level = 0; level < 2; level++) {
            // Each level gets a new form and new integrators, so no state from the LEGACY run
            // reaches the FULL run; space, mesh and coefficients are shared.
            BilinearForm a(&fes);
            // The level has to be chosen before Assemble, which acts on it.
            a.SetAssemblyLevel(level == 0 ? AssemblyLevel::LEGACY : AssemblyLevel::FULL);
            a.AddDomainIntegrator(new VectorFEMassIntegrator(mq));
            if (c.nd) a.AddDomainIntegrator(new CurlCurlIntegrator(q));
            a.Assemble();
            a.Finalize();
            mats[level] = ToDense(a.SpMat());
        }
        // Turns the FULL matrix into the difference; mats[0] stays untouched because it provides
        // the scale of the tolerance.
        mats[1] -= mats[0];
        EXPECT_LE(mats[1].MaxMaxNorm(), 1e-13 * mats[0].MaxMaxNorm())
            << (c.nd ? "ND" : "RT") << " p=" << c.p << " on " << GeomName(c.g)
            << (c.curved ? " (curved)" : "");
    }
}

// Copies of one integrator on concurrent threads, each with its own transformation, give the
// serial element matrices bit for bit (the threaded-assembly pattern of the framework).
TEST(VectorFEIntegrators, CopiesOnThreadsEqualSerialElementMatricesBitForBit) {
    auto mesh = MakeBox(Geometry::TETRAHEDRON, {2, 67, 0.1});
    mesh->SetCurvature(2);
    ND_FECollection fec(2, 3);
    FiniteElementSpace fes(mesh.get(), &fec);
    FunctionCoefficient q(ScalarQ);
    MatrixFunctionCoefficient mq(3, MatrixQ);
    CurlCurlIntegrator curl(q);
    VectorFEMassIntegrator mass(mq);
    const int ne = fes.GetNE(), n = fes.GetFE(0)->GetDof();
    // Computes the elements first, first + stride, and so on, and writes each matrix to its own
    // block of out. With stride 4, thread 1 takes elements 1, 5, 9, so no two threads write the
    // same entry and no lock is needed. out must already have its full size.
    auto element_matrices = [&](BilinearFormIntegrator& integ, int first, int stride,
                                std::vector<double>& out) {
        // A transformation local to the call, since the mesh's own one, returned by the overload
        // without a target, would be shared between threads.
        IsoparametricTransformation T;
        DenseMatrix elmat;
        for (int e = first; e < ne; e += stride) {
            mesh->GetElementTransformation(e, &T);
            integ.AssembleElementMatrix(*fes.GetFE(e), T, elmat);
            // The cast comes first so that the whole offset is computed in std::size_t and not in
            // int.
            std::copy(elmat.Data(), elmat.Data() + n * n, out.begin() + std::size_t(n) * n * e);
        }
    };
    for (BilinearFormIntegrator* integ :
         {static_cast<BilinearFormIntegrator*>(&curl), static_cast<BilinearFormIntegrator*>(&mass)}) {
        std::vector<double> serial(std::size_t(n) * n * ne), threaded(serial.size());
        element_matrices(*integ, 0, 1, serial);
        const int nthreads = 4;
        std::vector<std::unique_ptr<BilinearFormIntegrator>> copies;
        for (int t = 0; t < nthreads; t++) {
            // The pointer comparison recovers the concrete type, which the copy constructor needs.
            // The copies are taken after the serial run, so they start from an integrator that has
            // already been used.
            if (integ == &curl) {
                copies.push_back(std::make_unique<CurlCurlIntegrator>(curl));
            } else {
                copies.push_back(std::make_unique<VectorFEMassIntegrator>(mass));
            }
        }
        std::vector<std::thread> threads;
        // t is captured by value because the loop variable changes while the threads run.
        // Everything else is captured by reference and outlives them, as they are joined below.
        for (int t = 0; t < nthreads; t++)
            threads.emplace_back([&, t] { element_matrices(*copies[t], t, nthreads, threaded); });
        // Joining must precede the comparison, and destroying a thread that is still joinable
        // would end the program.
        for (auto& th : threads)
            th.join();
        // No tolerance: each element goes through the same arithmetic in both runs, and only the
        // order of elements and the thread differ.
        EXPECT_TRUE(serial == threaded) << (integ == &curl ? "curl-curl" : "vector mass");
    }
}

TEST(VectorFEIntegrators, WrongElementsAndCoefficientSizesAreRefused) {
    auto mesh = MakeBox(Geometry::TETRAHEDRON, {1, 0, 0.0});
    ND_FECollection nd(1, 3);
    RT_FECollection rt(0, 3);
    H1_FECollection h1(1, 3);
    FiniteElementSpace nd_fes(mesh.get(), &nd), rt_fes(mesh.get(), &rt), h1_fes(mesh.get(), &h1);
    // One transformation serves all three spaces, since they share the mesh and each check uses
    // element 0.
    ElementTransformation& T = *mesh->GetElementTransformation(0);
    DenseMatrix elmat;
    // Runs f and returns the text of the ErrorException it throws. If nothing is thrown, the
    // placeholder text contains none of the expected phrases, so the find below returns npos and
    // the check fails. Other exception types pass through and fail the test.
    auto message = [&](auto&& f) {
        try {
            f();
        } catch (const ErrorException& e) {
            return std::string(e.what());
        }
        return std::string("(no error)");
    };
    CurlCurlIntegrator curlcurl;
    EXPECT_NE(message([&] {
                  curlcurl.AssembleElementMatrix(*rt_fes.GetFE(0), T, elmat);
              }).find("CurlCurlIntegrator needs an H(curl) element"),
              std::string::npos);
    VectorFEMassIntegrator mass;
    EXPECT_NE(message([&] {
                  mass.AssembleElementMatrix(*h1_fes.GetFE(0), T, elmat);
              }).find("VectorFEMassIntegrator needs a vector (ND or RT) element"),
              std::string::npos);
    // The ND element itself is valid here, so the refusal can come only from the length: 2 entries
    // against the 3 components of a field on a tetrahedron.
    Vector two(2);
    two = 1.0;
    VectorConstantCoefficient dq(two);
    VectorFEMassIntegrator mass_dq(dq);
    EXPECT_NE(message([&] {
                  mass_dq.AssembleElementMatrix(*nd_fes.GetFE(0), T, elmat);
              }).find("the diagonal coefficient has 2 entries, expected 3"),
              std::string::npos);
    // The curl on a tetrahedron has three components, so a 3 x 3 matrix is expected; the values in
    // k2 do not matter.
    DenseMatrix k2(2);
    k2 = 1.0;
    MatrixConstantCoefficient mq(k2);
    CurlCurlIntegrator curl_mq(mq);
    EXPECT_NE(message([&] {
                  curl_mq.AssembleElementMatrix(*nd_fes.GetFE(0), T, elmat);
              }).find("the matrix coefficient is 2 x 2, expected 3 x 3"),
              std::string::npos);
}

} // namespace test_vecfe_matrices
} // namespace fem::test
