// Transport integrators: convection against an exact integral, the transposed variants against
// the transposes of their sources, conservation of the upwind trace, exactness of upwind DG for
// polynomial solutions, and the convergence rate of steady upwind transport.
#include "Fem/fem/assembly_threads.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_dg.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Fem/linalg/sparsesmoothers.hpp"
#include "Fem/tests/integ_dg/dg_test_util.hpp"

#include <gtest/gtest.h>

#include <string>

namespace fem::test {
namespace {

// A divergence-free velocity, linear in the coordinates.
void Velocity(const Vector& x, Vector& b) {
    // No component depends on its own coordinate, which keeps ∇·β = 0. The tests below lean on
    // this: β·∇u and ∇·(βu) then agree, so both transport forms can share one right-hand side. A
    // term in x(0) added to b(0) would break the conservative form.
    const int d = x.Size();
    // Sized here because the source-term lambdas below pass in a default-constructed Vector.
    b.SetSize(d);
    b(0) = 1.0 + 0.5 * x(1);
    b(1) = 0.5 + 0.25 * x(0);
    if (d == 3) b(2) = 0.3 + 0.2 * x(0) - 0.1 * x(1);
}

// Largest entrywise distance, so one bound on the result bounds every entry. The tolerances it is
// compared with are absolute, not scaled by the size of the matrices.
double MaxDiff(const DenseMatrix& A, const DenseMatrix& B) {
    EXPECT_EQ(A.Height(), B.Height());
    EXPECT_EQ(A.Width(), B.Width());
    double d = 0.0;
    for (int i = 0; i < A.Height(); i++)
        for (int j = 0; j < A.Width(); j++)
            d = std::max(d, std::abs(A(i, j) - B(i, j)));
    return d;
}

// With β = (1 + y, 2 − x[, z]), u = x² + y [+ z²] and v = xy, α∫(β·∇u)v over the unit
// square is α·8/9 and over the unit cube α·19/18 (worked out by hand; the integrand has degree 4,
// within the default rule on every geometry here).
TEST(Convection, BilinearValueOfPolynomialsIsExact) {
    const Geometry::Type geoms[] = {Geometry::TRIANGLE, Geometry::SQUARE, Geometry::TETRAHEDRON,
                                    Geometry::CUBE};
    // A factor other than 1 shows that α reaches the matrix: the expected values become 1.5·8/9 =
    // 4/3 in 2-D and 1.5·19/18 = 19/12 in 3-D.
    const double alpha = 1.5;
    for (const auto g : geoms) {
        SCOPED_TRACE(Geometry::Name[g]);
        auto mesh = MakeBox(g, {2, 17, 0.0});
        const int dim = mesh->Dimension();
        L2_FECollection fec(2, dim);
        FiniteElementSpace fes(mesh.get(), &fec);
        VectorFunctionCoefficient beta(dim, [](const Vector& x, Vector& b) {
            b.SetSize(x.Size());
            b(0) = 1.0 + x(1);
            b(1) = 2.0 - x(0);
            if (x.Size() == 3) b(2) = x(2);
        });
        FunctionCoefficient u(
            [](const Vector& x) { return x(0) * x(0) + x(1) + (x.Size() == 3 ? x(2) * x(2) : 0.0); });
        FunctionCoefficient v([](const Vector& x) { return x(0) * x(1); });
        GridFunction uh(&fes), vh(&fes);
        // Both u and v have total degree 2 and lie in the order-2 space, so the projections are
        // exact and the only error left in the result is rounding.
        uh.ProjectCoefficient(u);
        vh.ProjectCoefficient(v);
        BilinearForm c(&fes);
        c.AddDomainIntegrator(new ConvectionIntegrator(beta, alpha));
        c.Assemble();
        c.Finalize();
        Vector Cu(fes.GetVSize());
        c.SpMat().Mult(uh, Cu);
        // In 2-D, β·∇u = 2x(1 + y) + 2 − x = x + 2xy + 2. Times xy this integrates to 1/6 + 2/9 +
        // 1/2 = 8/9. The z terms add ∫2z²·xy = 1/6, which gives 19/18.
        const double expected = alpha * (dim == 2 ? 8.0 / 9.0 : 19.0 / 18.0);
        // Rows belong to test functions, so v multiplies from the left: vᵀ(Cu). Swapping uh and vh
        // would evaluate ∫(β·∇v)u, a different number.
        EXPECT_NEAR(vh * Cu, expected, 1e-12);
    }
}

// Each transposed integrator against the transpose of the integrator it is built from, on element
// matrices, mixed element matrices, interior faces and boundary faces.
TEST(TransposeIntegrator, MatricesAreTheTransposedSourceMatrices) {
    for (const auto g : {Geometry::TRIANGLE, Geometry::CUBE}) {
        SCOPED_TRACE(Geometry::Name[g]);
        auto mesh = MakeBox(g, {2, 9, 0.0});
        const int dim = mesh->Dimension();
        L2_FECollection fec(2, dim), fec1(1, dim);
        FiniteElementSpace fes(mesh.get(), &fec), fes1(mesh.get(), &fec1);
        VectorFunctionCoefficient beta(dim, Velocity);
        ConstantCoefficient rho(1.7);
        const double alpha = 0.8, bc = 0.3;

        DenseMatrix A, B, At;
        IsoparametricTransformation T;
        mesh->GetElementTransformation(1, &T);
        const FiniteElement& fe = *fes.GetFE(1);
        const FiniteElement& fe1 = *fes1.GetFE(1);

        ConvectionIntegrator conv(beta, alpha);
        conv.AssembleElementMatrix(fe, T, A);
        At.Transpose(A);
        ASSERT_GT(MaxDiff(A, At), 1e-3) << "the convection matrix must not be symmetric for this test";

        TransposeIntegrator tr(new ConvectionIntegrator(beta, alpha));
        tr.AssembleElementMatrix(fe, T, B);
        EXPECT_LT(MaxDiff(B, At), 1e-14);

        // With α∫(β·∇u)v as the source, the conservative term is −α∫u β·∇v: the same integral with
        // trial and test exchanged and the sign reversed. Hence the factor −1 before comparing
        // with the transpose.
        ConservativeConvectionIntegrator cons(beta, alpha);
        cons.AssembleElementMatrix(fe, T, B);
        B *= -1.0;
        EXPECT_LT(MaxDiff(B, At), 1e-14);

        // Mixed: trial order 1, test order 2 (rows are test dofs).
        ConvectionIntegrator conv_m(beta, alpha);
        // On the triangle A has 3 rows (order 1, test) and 6 columns (order 2, trial). The wrapper
        // is then called with the two elements exchanged and must return 6×3, which the height
        // check below confirms.
        conv_m.AssembleElementMatrix2(fe, fe1, T, A); // trial order 2, test order 1
        At.Transpose(A);
        // conv_m lives on the stack, so it must outlive tr_m and must not be deleted by it, unlike
        // the heap-allocated integrator handed to tr above.
        TransposeIntegrator tr_m(&conv_m, 0);
        tr_m.AssembleElementMatrix2(fe1, fe, T, B);
        EXPECT_EQ(B.Height(), fe.GetDof());
        EXPECT_LT(MaxDiff(B, At), 1e-14);

        // Faces: NonconservativeDGTrace(β, α, β_c) is DGTrace(β, −α, β_c) transposed, and ρ scales.
        int interior = -1, boundary = -1;
        // Each face overwrites one of the two indices, so the last interior and the last boundary
        // face are the ones tested.
        for (int f = 0; f < mesh->GetNumFaces(); f++)
            (mesh->FaceIsInterior(f) ? interior : boundary) = f;
        for (const int f : {interior, boundary}) {
            FaceElementTransformations& FT = *mesh->GetFaceElementTransformations(f);
            const FiniteElement& el1 = *fes.GetFE(FT.Elem1No);
            // A boundary face has no second element and Elem2No is negative there. el1 is passed
            // again only to fill the argument.
            const FiniteElement& el2 = FT.Elem2No >= 0 ? *fes.GetFE(FT.Elem2No) : el1;
            DGTraceIntegrator trace(beta, -alpha, bc);
            trace.AssembleFaceMatrix(el1, el2, FT, A);
            At.Transpose(A);
            // Asymmetry is required on interior faces only. With a single side, both face terms
            // reduce to a weight times φiφj, so the boundary matrix equals its own transpose.
            if (FT.Elem2No >= 0) {
                ASSERT_GT(MaxDiff(A, At), 1e-3);
            }
            // Transposing turns −α(β·n){u}[v] into −α(β·n)[u]{v}, the nonconservative term. The
            // |β·n|[u][v] term is symmetric and does not change, which is why α flips sign between
            // the two integrators while β_c does not.
            NonconservativeDGTraceIntegrator nc(beta, alpha, bc);
            nc.AssembleFaceMatrix(el1, el2, FT, B);
            EXPECT_LT(MaxDiff(B, At), 1e-14) << "face " << f;

            DGTraceIntegrator with_rho(rho, beta, -alpha, bc);
            with_rho.AssembleFaceMatrix(el1, el2, FT, B);
            A *= 1.7;
            EXPECT_LT(MaxDiff(B, A), 1e-13) << "face " << f;

            // The default β_c is α/2: with α = 1 the upwind flux.
            DGTraceIntegrator def(beta, 1.0), up(beta, 1.0, 0.5);
            def.AssembleFaceMatrix(el1, el2, FT, A);
            up.AssembleFaceMatrix(el1, el2, FT, B);
            // Exact equality is intended: 1.0/2 is exactly 0.5, so both integrators work from
            // identical numbers.
            EXPECT_EQ(MaxDiff(A, B), 0.0);
        }
        // GetRule: the face rule of order w₁ + 2·order.
        FaceElementTransformations& FT = *mesh->GetFaceElementTransformations(interior);
        const Geometry::Type fg = static_cast<Geometry::Type>(FT.GetGeometryType());
        // Addresses are compared, so GetRule must hand out the very rule object held by IntRules,
        // not an equal copy. The 6 is 2·3 for the order 3 passed in.
        EXPECT_EQ(&DGTraceIntegrator::GetRule(fg, 3, FT), &IntRules.Get(fg, FT.Elem1->OrderW() + 6));
    }
}

// Per-thread copies (the copy constructor; wrapped integrators are shared, none keeps scratch) give
// the serial matrix bit for bit.
TEST(Convection, ThreadCopiesGiveTheSerialMatrix) {
    auto mesh = MakeBox(Geometry::TETRAHEDRON, {2, 8, 0.0});
    L2_FECollection fec(2, 3);
    FiniteElementSpace fes(mesh.get(), &fec);
    VectorFunctionCoefficient beta(3, Velocity);
    BilinearForm a(&fes);
    a.AddDomainIntegrator(new ConvectionIntegrator(beta, 0.5));
    a.AddDomainIntegrator(new ConservativeConvectionIntegrator(beta, 2.0));
    a.Assemble();
    a.Finalize();
    // Listed in the order in which the integrators were added to a, so that each entry names the
    // concrete type at its position.
    const std::vector<IntegratorCopy> copies = {CopyOf<ConvectionIntegrator>(),
                                                CopyOf<ConservativeConvectionIntegrator>()};
    ThreadedAssembly threads;
    std::unique_ptr<SparseMatrix> T = threads.AssembleDomain(a, copies, 1, 8);
    const SparseMatrix& S = a.SpMat();
    // Checked first and fatally, because the loop below indexes the arrays of both matrices up to
    // the entry count of S.
    ASSERT_EQ(T->NumNonZeroElems(), S.NumNonZeroElems());
    for (int k = 0; k < S.NumNonZeroElems(); k++) {
        ASSERT_EQ(T->GetJ()[k], S.GetJ()[k]);
        // No tolerance: floating-point sums depend on the order of addition, so the threaded path
        // has to add element contributions to each entry in the serial order.
        ASSERT_EQ(T->GetData()[k], S.GetData()[k]) << "entry " << k;
    }
}

// Σ_i rows of the conservative operator without boundary terms, tested with v = 1: the volume term
// −∫u β·∇1 vanishes and the interior upwind fluxes cancel between neighbours, so 1ᵀA = 0.
TEST(DGTrace, InteriorUpwindFluxesCancelBetweenNeighbours) {
    for (const auto g : {Geometry::TRIANGLE, Geometry::SQUARE, Geometry::TETRAHEDRON}) {
        SCOPED_TRACE(Geometry::Name[g]);
        // The distorted squares need no exact quadrature. The gradient of a constant is zero at
        // every point and [1] = 0 across a face, so the sums cancel whatever rule is used.
        auto mesh = MakeBox(g, {2, 21, g == Geometry::SQUARE ? 0.05 : 0.0});
        const int dim = mesh->Dimension();
        L2_FECollection fec(2, dim);
        FiniteElementSpace fes(mesh.get(), &fec);
        VectorFunctionCoefficient beta(dim, Velocity);
        BilinearForm a(&fes);
        a.AddDomainIntegrator(new ConservativeConvectionIntegrator(beta, 1.0));
        // Boundary faces are left out on purpose: flux through the outer boundary has no neighbour
        // to cancel it, and the column sums would not vanish.
        a.AddInteriorFaceIntegrator(new DGTraceIntegrator(beta, 1.0, 0.5));
        a.Assemble();
        a.Finalize();
        const SparseMatrix& A = a.SpMat();
        Vector ones(fes.GetVSize()), colsum(fes.GetVSize());
        ones = 1.0;
        // The basis functions sum to one, so the vector of ones represents v = 1 and Aᵀ1 holds one
        // column sum per trial dof.
        A.MultTranspose(ones, colsum);
        EXPECT_LT(colsum.Normlinf(), 1e-13);
    }
}

enum class Form { Conservative, Nonconservative };

// The upwind DG system for β·∇u = f (∇·β = 0) with inflow data g = u on the boundary.
struct Transport {
    // Declaration order matters: A is initialized by assembling a, so a has to be constructed
    // before it. A refers to the matrix held by a and is valid only while this object lives.
    BilinearForm a;
    LinearForm b;
    const SparseMatrix& A;
    Transport(FiniteElementSpace& fes, VectorCoefficient& beta, Coefficient& u, Coefficient& f, Form form)
        : a(&fes), b(&fes), A(Assembled(a, beta, form)) {
        b.AddDomainIntegrator(new DomainLFIntegrator(f, 2, 2));
        b.AddBdrFaceIntegrator(new TestInflowLF(u, beta));
        b.Assemble();
    }
    // Static, with the form passed in, because it runs inside the constructor's initializer list,
    // before the object is complete.
    static const SparseMatrix& Assembled(BilinearForm& a, VectorCoefficient& beta, Form form) {
        if (form == Form::Conservative) {
            // −∫u β·∇v + ∫_F (β·n){u}[v] + ½|β·n|[u][v]
            a.AddDomainIntegrator(new ConservativeConvectionIntegrator(beta, 1.0));
            // These weights select the upwind value. Take β·n = 2 with u₁ = 3 and u₂ = 5: 2·4 +
            // ½·2·(3 − 5) = 6 = 2·u₁. With β·n = −2 the sum is −8 − 2 = −10 = −2·u₂.
            a.AddInteriorFaceIntegrator(new DGTraceIntegrator(beta, 1.0, 0.5));
            a.AddBdrFaceIntegrator(new DGTraceIntegrator(beta, 1.0, 0.5));
        } else {
            // ∫(β·∇u)v − ∫_F (β·n)[u]{v} + ½|β·n|[u][v]
            a.AddDomainIntegrator(new ConvectionIntegrator(beta, 1.0));
            // For the same numbers, β·n = 2, u₁ = 3, u₂ = 5, the face terms give 4·½(v₁ + v₂) −
            // 2(v₁ − v₂) = 4v₂: only the downwind element's equation sees the jump.
            a.AddInteriorFaceIntegrator(new NonconservativeDGTraceIntegrator(beta, 1.0));
            a.AddBdrFaceIntegrator(new NonconservativeDGTraceIntegrator(beta, 1.0));
        }
        a.Assemble();
        a.Finalize();
        return a.SpMat();
    }
};

TEST(DGTrace, UpwindTransportReproducesPolynomials) {
    struct Case {
        Geometry::Type geom;
        int order;
        unsigned seed;
    };
    const Case cases[] = {{Geometry::TRIANGLE, 1, 2},
                          {Geometry::TRIANGLE, 2, 3},
                          {Geometry::SQUARE, 2, 4},
                          {Geometry::TETRAHEDRON, 2, 5},
                          {Geometry::CUBE, 1, 6}};
    for (const Case& c : cases) {
        for (const Form form : {Form::Conservative, Form::Nonconservative}) {
            SCOPED_TRACE(std::string(Geometry::Name[c.geom]) + " p=" + std::to_string(c.order) +
                         (form == Form::Conservative ? " conservative" : " nonconservative"));
            auto mesh = MakeBox(c.geom, {2, c.seed, 0.0});
            const int dim = mesh->Dimension();
            L2_FECollection fec(c.order, dim);
            FiniteElementSpace fes(mesh.get(), &fec);
            VectorFunctionCoefficient beta(dim, Velocity);
            const bool quad = c.order >= 2;
            // u = 1 + x − 2y + 0.5z (+ x² − xy + 0.5y² + 0.3z²), f = β·∇u.
            auto grad = [quad](const Vector& x, double* g) {
                // Writes three components even in 2-D, so g needs room for three; the source term
                // reads only the first x.Size() of them. The formulas must stay the derivatives of
                // u below, or the residual no longer vanishes.
                const double z = x.Size() > 2 ? x(2) : 0.0;
                g[0] = 1.0 + (quad ? 2.0 * x(0) - x(1) : 0.0);
                g[1] = -2.0 + (quad ? -x(0) + x(1) : 0.0);
                g[2] = 0.5 + (quad ? 0.6 * z : 0.0);
            };
            FunctionCoefficient u([quad](const Vector& x) {
                const double z = x.Size() > 2 ? x(2) : 0.0;
                double r = 1.0 + x(0) - 2.0 * x(1) + 0.5 * z;
                if (quad) r += x(0) * x(0) - x(0) * x(1) + 0.5 * x(1) * x(1) + 0.3 * z * z;
                return r;
            });
            // At (1, 1) in 2-D with the quadratic terms, ∇u = (2, −2) and β = (1.5, 0.75), so f =
            // 3 − 1.5 = 1.5.
            FunctionCoefficient f([&](const Vector& x) {
                double g[3];
                grad(x, g);
                Vector b;
                Velocity(x, b);
                double s = 0.0;
                for (int d = 0; d < x.Size(); d++)
                    s += b(d) * g[d];
                return s;
            });
            Transport sys(fes, beta, u, f, form);
            GridFunction uh(&fes);
            // u lies in the discrete space and is continuous, so its projection is exact and the
            // interior jump terms vanish. Testing the residual A·u − b needs no linear solver and
            // keeps solver tolerance out of the check.
            uh.ProjectCoefficient(u);
            Vector r(fes.GetVSize());
            sys.A.Mult(uh, r);
            r -= sys.b;
            EXPECT_LT(r.Normlinf(), 1e-12 * sys.b.Normlinf());
        }
    }
}

double TransportError(Geometry::Type g, int p, int n, double distort, Form form) {
    auto mesh = MakeBox(g, {n, 0, distort});
    const int dim = mesh->Dimension();
    L2_FECollection fec(p, dim);
    FiniteElementSpace fes(mesh.get(), &fec);
    VectorFunctionCoefficient beta(dim, Velocity);
    FunctionCoefficient u(
        [](const Vector& x) { return std::sin(1.3 * x(0) + 0.4) * std::cos(0.9 * x(1) - 0.2); });
    FunctionCoefficient f([](const Vector& x) {
        Vector b;
        Velocity(x, b);
        const double ux = 1.3 * std::cos(1.3 * x(0) + 0.4) * std::cos(0.9 * x(1) - 0.2);
        const double uy = -0.9 * std::sin(1.3 * x(0) + 0.4) * std::sin(0.9 * x(1) - 0.2);
        // u does not depend on z, so the third velocity component contributes nothing to the
        // source.
        return b(0) * ux + b(1) * uy;
    });
    Transport sys(fes, beta, u, f, form);
    GridFunction uh(&fes);
    uh = 0.0;
    ElementBlockJacobi prec(sys.A, fes);
    // Upwinding makes the matrix nonsymmetric, which rules out conjugate gradients; GMRES does not
    // need symmetry.
    GMRESSolver gmres;
    gmres.SetOperator(sys.A);
    gmres.SetPreconditioner(prec);
    gmres.SetKDim(100);
    // Tight enough to keep the algebraic error well below the discretization error whose decay is
    // being measured.
    gmres.SetRelTol(1e-12);
    gmres.SetMaxIter(2000);
    gmres.Mult(sys.b, uh);
    EXPECT_TRUE(gmres.GetConverged()) << "n = " << n;
    return uh.ComputeL2Error(u);
}

// Smooth steady transport: upwind DG converges at least at p + 1/2 in L2 (asserted ≥ p + 0.3).
TEST(DGTrace, UpwindTransportConverges) {
    struct Case {
        Geometry::Type geom;
        int order;
        double distort;
        Form form;
    };
    // The forms alternate so that each order from 1 to 3 runs with both of them, one on triangles
    // and the other on distorted squares.
    const Case cases[] = {
        {Geometry::TRIANGLE, 1, 0.0, Form::Conservative}, {Geometry::TRIANGLE, 2, 0.0, Form::Nonconservative},
        {Geometry::TRIANGLE, 3, 0.0, Form::Conservative}, {Geometry::SQUARE, 1, 0.05, Form::Nonconservative},
        {Geometry::SQUARE, 2, 0.05, Form::Conservative},  {Geometry::SQUARE, 3, 0.05, Form::Nonconservative},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(Geometry::Name[c.geom]) + " p=" + std::to_string(c.order));
        std::vector<double> err;
        for (const int n : {2, 4, 8, 16})
            err.push_back(TransportError(c.geom, c.order, n, c.distort, c.form));
        // Only the two finest meshes, n = 8 and 16, enter the rate; coarser errors appear just in
        // the failure message. For p = 2 the bound 2.3 asks that halving h cut the error by at
        // least 2^2.3 ≈ 4.9.
        const double rate = Rate(err[2], err[3]);
        EXPECT_GE(rate, c.order + 0.3)
            << "errors " << err[0] << " " << err[1] << " " << err[2] << " " << err[3];
    }
}

} // namespace
} // namespace fem::test
