// Complex forms: the sesquilinear system against the real 2x2 block system built by hand from two
// real forms (both conventions, essential dofs, the Newton residual, assembly levels), the complex
// linear form, and a manufactured time-harmonic problem curl curl u + i u = f with ND elements.
#include "Fem/fem/bilininteg_h1.hpp"
#include "Fem/fem/bilininteg_vecfe.hpp"
#include "Fem/fem/complex_forms.hpp"
#include "Fem/fem/lininteg_h1.hpp"
#include "Fem/fem/lininteg_vecfe.hpp"
#include "Fem/linalg/blockoperator.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Fem/linalg/sparsesmoothers.hpp"
#include "Fem/tests/common/fem_test_meshes.hpp"
#include "Fem/tests/integ_vecfe/vecfe_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace fem::test {
namespace {

using Conv = ComplexOperator::Convention;

// Reads x(0) and x(1), so it needs a space dimension of at least two.
double Qr(const Vector& x) {
    return 1.0 + 0.5 * x(0) * x(1);
}
// The last coordinate is y in 2D and z in 3D. The sine keeps the value within [1, 3], so it never
// vanishes.
double Qi(const Vector& x) {
    return 2.0 + std::sin(x(0) + 2.0 * x(x.Size() - 1));
}

// One discretisation to test: nd picks Nedelec over H1 elements, g is the element shape and p the
// order.
struct Family {
    bool nd;
    Geometry::Type g;
    int p;
};

std::string Describe(const Family& f) {
    return std::string(f.nd ? "ND" : "H1") + " p=" + std::to_string(f.p) + " on " + GeomName(f.g);
}

// The caller has to keep the returned collection alive as long as the space, which is built from
// its raw pointer.
std::unique_ptr<FiniteElementCollection> MakeCollection(const Family& f, int dim) {
    if (f.nd) return std::make_unique<ND_FECollection>(f.p, dim);
    return std::make_unique<H1_FECollection>(f.p, dim);
}

// The integrators of one part: stiffness (diffusion or curl-curl) with q and a mass with 1 + q,
// plus a boundary mass on H1 spaces. Each call makes new objects (forms own their integrators).
struct PartIntegrators {
    BilinearFormIntegrator* stiff;
    BilinearFormIntegrator* mass;
    BilinearFormIntegrator* bdr;
};

// q1 has to be 1 + q already; nothing here derives or checks it. For ND the boundary entry is
// null, so callers test it before use.
PartIntegrators MakePart(bool nd, Coefficient& q, Coefficient& q1) {
    if (nd) return {new CurlCurlIntegrator(q), new VectorFEMassIntegrator(q1), nullptr};
    return {new DiffusionIntegrator(q), new MassIntegrator(q1), new BoundaryMassIntegrator(q)};
}

// Hands the raw pointers over to a, which then owns them. The same PartIntegrators must not go to
// a second form, or its objects would have two owners.
void AddPart(BilinearForm& a, const PartIntegrators& p) {
    a.AddDomainIntegrator(p.stiff);
    a.AddDomainIntegrator(p.mass);
    if (p.bdr) a.AddBoundaryIntegrator(p.bdr);
}

// The expected 2n system of the convention: K = [[Ar, -Ai], [Ai, Ar]] (second row negated for
// BLOCK_SYMMETRIC) with the essential rows and columns of both blocks zeroed and the complex
// diagonal 1 + 0i; the right-hand side c = b - A x_e (complex) with c_k = x_k on essential dofs,
// then negated in its imaginary half for BLOCK_SYMMETRIC.
void ExpectedSystem(const DenseMatrix& Ar, const DenseMatrix& Ai, const Array<int>& ess, const Vector& x,
                    const Vector& b_complex, Conv conv, DenseMatrix& K, Vector& B) {
    // x and b_complex hold 2n values, real parts first and imaginary parts from index n. b_complex
    // is the plain complex vector, without the sign flip of BLOCK_SYMMETRIC.
    const int n = Ar.Height();
    std::vector<char> is_ess(n, 0);
    for (int k : ess)
        is_ess[k] = 1;
    // s multiplies the whole second block row, matrix and right-hand side alike, so the solution
    // is the same in both conventions.
    const double s = conv == ComplexOperator::BLOCK_SYMMETRIC ? -1.0 : 1.0;
    K.SetSize(2 * n, 2 * n);
    K = 0.0;
    B.SetSize(2 * n);
    for (int i = 0; i < n; i++) {
        double cr = b_complex(i), ci = b_complex(n + i);
        for (int j = 0; j < n; j++) {
            // Subtracts (Ar + i Ai)(xr + i xi) for one essential column. With Ar = 2, Ai = 3 and x
            // = 1 + 4i the product is -10 + 11i, so cr grows by 10 and ci drops by 11.
            if (is_ess[j]) {
                cr -= Ar(i, j) * x(j) - Ai(i, j) * x(n + j);
                ci -= Ai(i, j) * x(j) + Ar(i, j) * x(n + j);
            }
            // Has to come after the right-hand side update: an essential column leaves the matrix
            // but still contributes its known value to B.
            if (is_ess[i] || is_ess[j]) continue;
            K(i, j) = Ar(i, j);
            K(i, n + j) = -Ai(i, j);
            K(n + i, j) = s * Ai(i, j);
            K(n + i, n + j) = s * Ar(i, j);
        }
        // Replaces whatever the column loop accumulated for this row. The lower diagonal entry is
        // s and B(n + i) becomes s * x(n + i), so the row still reads "unknown = x(n + i)".
        if (is_ess[i]) {
            K(i, i) = 1.0;
            K(n + i, n + i) = s;
            cr = x(i);
            ci = x(n + i);
        }
        B(i) = cr;
        B(n + i) = s * ci;
    }
}

// Largest entrywise difference. The loops follow the shape of A, so B must be at least as large.
double MaxDiff(const DenseMatrix& A, const DenseMatrix& B) {
    double d = 0.0;
    for (int j = 0; j < A.Width(); j++)
        for (int i = 0; i < A.Height(); i++)
            d = std::max(d, std::fabs(A(i, j) - B(i, j)));
    return d;
}

// The length is taken from a; b must have at least as many entries.
double MaxDiff(const Vector& a, const Vector& b) {
    double d = 0.0;
    for (int i = 0; i < a.Size(); i++)
        d = std::max(d, std::fabs(a(i) - b(i)));
    return d;
}

TEST(ComplexForms, SesquilinearSystemEqualsHandBuiltBlockSystem) {
    // Covers both space types in 2D and 3D. Only the H1 rows bring a boundary integrator with
    // them.
    const std::vector<Family> families = {
        {false, Geometry::TRIANGLE, 2},
        {false, Geometry::CUBE, 2},
        {true, Geometry::TETRAHEDRON, 2},
        {true, Geometry::SQUARE, 1},
    };
    FunctionCoefficient qr(Qr), qi(Qi);
    FunctionCoefficient qr1([](const Vector& x) { return 1.0 + Qr(x); });
    FunctionCoefficient qi1([](const Vector& x) { return 1.0 + Qi(x); });
    for (const Family& fam : families) {
        for (Conv conv : {ComplexOperator::HERMITIAN, ComplexOperator::BLOCK_SYMMETRIC}) {
            for (AssemblyLevel level : {AssemblyLevel::LEGACY, AssemblyLevel::FULL}) {
                // The label tests conv as a number, so it relies on HERMITIAN being the enumerator
                // with value zero.
                const std::string what = Describe(fam) + (conv ? ", block symmetric" : ", hermitian") +
                                         (level == AssemblyLevel::FULL ? ", FULL" : ", LEGACY");
                // Each combination needs its own mesh, because the boundary attributes are
                // rewritten further down.
                auto mesh = MakeBox(fam.g, {2, 5, 0.05});
                const int dim = mesh->Dimension();
                auto fec = MakeCollection(fam, dim);
                FiniteElementSpace fes(mesh.get(), fec.get());
                const int n = fes.GetVSize();

                BilinearForm ar(&fes), ai(&fes);
                AddPart(ar, MakePart(fam.nd, qr, qr1));
                AddPart(ai, MakePart(fam.nd, qi, qi1));
                ar.Assemble();
                ar.Finalize();
                ai.Assemble();
                ai.Finalize();
                // Dense copies of the two real parts, taken from separate forms, so the reference
                // does not pass through SesquilinearForm.
                const DenseMatrix Ar = ToDense(ar.SpMat()), Ai = ToDense(ai.SpMat());

                SesquilinearForm a(&fes, conv);
                a.SetAssemblyLevel(level);
                // New integrators with the same coefficients: the first sets already belong to ar
                // and ai.
                const PartIntegrators pr = MakePart(fam.nd, qr, qr1), pi = MakePart(fam.nd, qi, qi1);
                a.AddDomainIntegrator(pr.stiff, pi.stiff);
                a.AddDomainIntegrator(pr.mass, pi.mass);
                if (pr.bdr) a.AddBoundaryIntegrator(pr.bdr, pi.bdr);

                // The Newton residual of linear integrators is the complex action A x.
                Vector state(2 * n), resid(2 * n);
                state.Randomize(3);
                resid = 0.0;
                // Only the domain integrators are flagged, so the residual leaves out the H1
                // boundary mass. The flags must be set after the integrators are added and before
                // Assemble.
                for (BilinearForm* part : {&a.real(), &a.imag()})
                    for (BilinearFormIntegrator* bfi : *part->GetDBFI())
                        bfi->newtonResidual = true;
                a.SetNewtonResidual(true, &state, &resid);
                a.Assemble();
                a.Finalize();
                // Switched off once assembly is done, so that the later calls on a no longer
                // involve state and resid.
                a.SetNewtonResidual(false);
                Vector expect_resid(2 * n);
                {
                    // Domain integrators only: subtract the boundary part from the hand-built parts.
                    BilinearForm dr(&fes), di(&fes);
                    const PartIntegrators r2 = MakePart(fam.nd, qr, qr1), i2 = MakePart(fam.nd, qi, qi1);
                    dr.AddDomainIntegrator(r2.stiff);
                    dr.AddDomainIntegrator(r2.mass);
                    di.AddDomainIntegrator(i2.stiff);
                    di.AddDomainIntegrator(i2.mass);
                    // The boundary integrators were created by MakePart but given to no form, so
                    // they are freed here. For ND the pointers are null and delete does nothing.
                    delete r2.bdr;
                    delete i2.bdr;
                    dr.Assemble();
                    dr.Finalize();
                    di.Assemble();
                    di.Finalize();
                    const double s = conv == ComplexOperator::BLOCK_SYMMETRIC ? -1.0 : 1.0;
                    // Views of the two halves of state, without copies. er and ei below are views
                    // too, so the products written through them land in expect_resid.
                    Vector xr(state.GetData(), n), xi(state.GetData() + n, n), t(n);
                    for (int k = 0; k < n; k++)
                        expect_resid(k) = expect_resid(n + k) = 0.0;
                    Vector er(expect_resid.GetData(), n), ei(expect_resid.GetData() + n, n);
                    // Builds er = Dr xr - Di xi and ei = s (Di xr + Dr xi), the domain part of the
                    // complex product with the convention's sign on the imaginary half.
                    dr.SpMat().AddMult(xr, er);
                    di.SpMat().AddMult(xi, er, -1.0);
                    di.SpMat().AddMult(xr, ei, s);
                    dr.SpMat().AddMult(xi, ei, s);
                }
                EXPECT_LT(MaxDiff(resid, expect_resid), 1e-13 * std::max(1.0, expect_resid.Normlinf()))
                    << what;

                // Essential dofs on part of the boundary, random values everywhere.
                Array<int> marker, ess;
                // Gives every third boundary element attribute 1. The forms are assembled by now
                // and their boundary terms carry no marker, so the matrices are unaffected.
                for (int b = 0; b < mesh->GetNBE(); b += 3)
                    mesh->SetBdrAttribute(b, 1);
                // Refreshes the attribute list before its maximum sizes the marker. Entry 0 of the
                // marker stands for attribute 1.
                mesh->SetAttributes();
                marker.SetSize(mesh->bdr_attributes.Max());
                marker = 0;
                marker[0] = 1;
                fes.GetEssentialTrueDofs(marker, ess);
                ASSERT_GT(ess.Size(), 0) << what;
                Vector x(2 * n), b_complex(2 * n), b(2 * n);
                x.Randomize(11);
                b_complex.Randomize(12);
                b = b_complex;
                // FormLinearSystem takes b in the form's own convention, while ExpectedSystem
                // starts from the unflipped b_complex.
                if (conv == ComplexOperator::BLOCK_SYMMETRIC)
                    for (int k = 0; k < n; k++)
                        b(n + k) = -b(n + k);
                DenseMatrix K;
                Vector Bexp;
                ExpectedSystem(Ar, Ai, ess, x, b_complex, conv, K, Bexp);

                OperatorHandle A;
                Vector X, B;
                // A copy goes into the call because the interior entries come back as zero in X; x
                // itself is still needed for the expected values.
                Vector x_in(x);
                a.FormLinearSystem(ess, x_in, b, A, X, B);
                auto* csm = A.As<ComplexSparseMatrix>();
                ASSERT_NE(csm, nullptr) << what;
                EXPECT_EQ(csm->GetConvention(), conv) << what;
                // GetSystemMatrix builds the 2n matrix for the caller, who has to free it.
                std::unique_ptr<SparseMatrix> S(csm->GetSystemMatrix());
                const double scale = std::max(1.0, K.MaxMaxNorm());
                EXPECT_LT(MaxDiff(ToDense(*S), K), 1e-13 * scale) << what;
                EXPECT_LT(MaxDiff(B, Bexp), 1e-13 * scale * std::max(1.0, Bexp.Normlinf())) << what;
                // X is x on the essential dofs and zero elsewhere (copy_interior = 0).
                Vector Xexp(2 * n);
                Xexp = 0.0;
                for (int k : ess) {
                    Xexp(k) = x(k);
                    Xexp(n + k) = x(n + k);
                }
                // Compared with zero tolerance, since these entries are copied or set to zero and
                // never computed.
                EXPECT_EQ(MaxDiff(X, Xexp), 0.0) << what;
                // The operator's action is the block matrix's.
                Vector y(2 * n), z(2 * n), r(2 * n);
                r.Randomize(7);
                A->Mult(r, y);
                S->Mult(r, z);
                // The bound scales with 2n because each row sums up to 2n products of a matrix
                // entry and an entry of r.
                EXPECT_LT(MaxDiff(y, z), 1e-13 * scale * r.Normlinf() * 2 * n) << what;

                // A repeat with the same list reuses the elimination and gives the same right-hand side.
                Vector b2(2 * n), x2(x);
                b2 = b_complex;
                if (conv == ComplexOperator::BLOCK_SYMMETRIC)
                    for (int k = 0; k < n; k++)
                        b2(n + k) = -b2(n + k);
                OperatorHandle A2;
                Vector X2, B2;
                // With copy_interior = 1 the whole of x comes back in X2, not just its essential
                // entries.
                a.FormLinearSystem(ess, x2, b2, A2, X2, B2, 1);
                EXPECT_LT(MaxDiff(B2, Bexp), 1e-13 * scale * std::max(1.0, Bexp.Normlinf())) << what;
                EXPECT_EQ(MaxDiff(X2, x), 0.0) << what << " (copy_interior 1)";
                Vector sol;
                // Nothing has been solved in between, so recovery must return x exactly.
                a.RecoverFEMSolution(X2, b2, sol);
                EXPECT_EQ(MaxDiff(sol, x), 0.0) << what;
            }
        }
    }
}

// AssembleAndFinalize finalises each part right after assembling it: the same CSR arrays, bit for bit,
// and the same Newton residual as Assemble then Finalize, whatever the zero-skipping of either step, also
// with exact zeros in the element matrices (a coefficient zero on half of the box) and with an empty part.
TEST(ComplexForms, AssembleAndFinalizeEqualsAssembleThenFinalize) {
    auto mesh = MakeBox(Geometry::TETRAHEDRON, {3, 4, 0.05});
    ND_FECollection fec(1, 3);
    FiniteElementSpace fes(mesh.get(), &fec);
    const int n = fes.GetVSize();
    FunctionCoefficient q(Qr);
    // Exactly zero for x < 0.5 and at least 1 elsewhere, which puts true zeros into the element
    // matrices for the skip options to act on.
    FunctionCoefficient half([](const Vector& x) { return x(0) < 0.5 ? 0.0 : Qi(x); });
    struct Case {
        int skip, finalize_skip;
        bool empty_imag;
    };
    for (const Case c : {Case{1, 0, false}, Case{1, 1, false}, Case{0, 0, false}, Case{0, 1, false},
                         Case{0, 2, false}, Case{2, 2, false}, Case{1, 0, true}}) {
        const std::string what = "skip " + std::to_string(c.skip) + ", finalize skip " +
                                 std::to_string(c.finalize_skip) +
                                 (c.empty_imag ? ", empty imaginary part" : "");
        Vector state(2 * n), resid[2];
        state.Randomize(5);
        // Both forms outlive the inner loop, because their matrices are compared after it.
        std::unique_ptr<SesquilinearForm> forms[2];
        for (int way = 0; way < 2; way++) {
            forms[way] = std::make_unique<SesquilinearForm>(&fes, ComplexOperator::BLOCK_SYMMETRIC);
            SesquilinearForm& a = *forms[way];
            // With empty_imag both calls pass null for the imaginary integrator, so that part has
            // no integrators at all.
            a.AddDomainIntegrator(new CurlCurlIntegrator(q),
                                  c.empty_imag ? nullptr : new VectorFEMassIntegrator(half));
            a.AddDomainIntegrator(new VectorFEMassIntegrator(half), nullptr);
            for (BilinearForm* part : {&a.real(), &a.imag()})
                for (BilinearFormIntegrator* bfi : *part->GetDBFI())
                    bfi->newtonResidual = true;
            resid[way].SetSize(2 * n);
            resid[way] = 0.0;
            // Each way fills its own residual from the same state, which makes the two results
            // comparable entry by entry.
            a.SetNewtonResidual(true, &state, &resid[way]);
            if (way == 0) {
                a.Assemble(c.skip);
                a.Finalize(c.finalize_skip);
            } else {
                a.AssembleAndFinalize(c.skip, c.finalize_skip);
            }
            a.SetNewtonResidual(false);
        }
        for (int part = 0; part < 2; part++) {
            const SparseMatrix& A = part == 0 ? forms[0]->real().SpMat() : forms[0]->imag().SpMat();
            const SparseMatrix& B = part == 0 ? forms[1]->real().SpMat() : forms[1]->imag().SpMat();
            ASSERT_TRUE(B.Finalized()) << what;
            // The fatal check on the count comes first, because the comparisons below read n + 1
            // and nnz entries from the arrays of B using the sizes of A.
            ASSERT_EQ(A.NumNonZeroElems(), B.NumNonZeroElems()) << what << ", part " << part;
            const int nnz = A.NumNonZeroElems();
            EXPECT_TRUE(std::equal(A.GetI(), A.GetI() + n + 1, B.GetI())) << what << ", part " << part;
            EXPECT_TRUE(std::equal(A.GetJ(), A.GetJ() + nnz, B.GetJ())) << what << ", part " << part;
            // Exact equality of the values also requires both ways to sum the element
            // contributions in the same order.
            EXPECT_TRUE(std::equal(A.GetData(), A.GetData() + nnz, B.GetData())) << what << ", part " << part;
        }
        EXPECT_TRUE(std::equal(resid[0].begin(), resid[0].end(), resid[1].begin())) << what;
        // Guards against a trivial match in which both residuals stayed zero.
        EXPECT_GT(resid[0].Normlinf(), 0.0) << what;
    }
}

// Level NONE: a complex operator of constrained element-wise parts, equal to the assembled system.
TEST(ComplexForms, ElementwiseLevelEqualsAssembledSystem) {
    auto mesh = MakeBox(Geometry::TETRAHEDRON, {2, 9, 0.05});
    ND_FECollection fec(2, 3);
    FiniteElementSpace fes(mesh.get(), &fec);
    const int n = fes.GetVSize();
    FunctionCoefficient qr(Qr), qi(Qi);
    // Every boundary attribute is marked, so the entire boundary is essential.
    Array<int> marker(mesh->bdr_attributes.Max()), ess;
    marker = 1;
    fes.GetEssentialTrueDofs(marker, ess);
    for (Conv conv : {ComplexOperator::HERMITIAN, ComplexOperator::BLOCK_SYMMETRIC}) {
        Vector out[2], rhs[2];
        // Pass 0 keeps the form's default level and serves as the reference; pass 1 switches to
        // NONE.
        for (int pass = 0; pass < 2; pass++) {
            SesquilinearForm a(&fes, conv);
            if (pass == 1) a.SetAssemblyLevel(AssemblyLevel::NONE);
            a.AddDomainIntegrator(new CurlCurlIntegrator(qr), new VectorFEMassIntegrator(qi));
            // The unit mass is added to the real part only; the null leaves the imaginary part
            // with just the qi mass.
            a.AddDomainIntegrator(new VectorFEMassIntegrator(), nullptr);
            a.Assemble();
            a.Finalize();
            Vector x(2 * n), b(2 * n), r(2 * n);
            // The fixed seeds repeat the same x, b and r in both passes; otherwise the outputs
            // could not be compared.
            x.Randomize(1);
            b.Randomize(2);
            r.Randomize(3);
            OperatorHandle A;
            Vector X, B;
            a.FormLinearSystem(ess, x, b, A, X, B);
            A->Mult(r, out[pass]);
            rhs[pass] = B;
        }
        EXPECT_LT(MaxDiff(out[0], out[1]), 1e-12 * out[0].Normlinf()) << "convention " << conv;
        EXPECT_LT(MaxDiff(rhs[0], rhs[1]), 1e-12 * rhs[0].Normlinf()) << "convention " << conv;
    }
}

TEST(ComplexForms, ComplexLinearFormHoldsBothPartsInOneVector) {
    auto mesh = MakeBox(Geometry::TRIANGLE, {3, 4, 0.0});
    H1_FECollection fec(2, 2);
    FiniteElementSpace fes(mesh.get(), &fec);
    const int n = fes.GetVSize();
    FunctionCoefficient fr(Qr), fi(Qi);
    // Two real forms serve as the reference. The boundary term goes to li alone, matching the null
    // real boundary integrator of l below.
    LinearForm lr(&fes), li(&fes);
    lr.AddDomainIntegrator(new DomainLFIntegrator(fr));
    li.AddDomainIntegrator(new DomainLFIntegrator(fi));
    li.AddBoundaryIntegrator(new BoundaryLFIntegrator(fr));
    lr.Assemble();
    li.Assemble();
    for (Conv conv : {ComplexOperator::HERMITIAN, ComplexOperator::BLOCK_SYMMETRIC}) {
        ComplexLinearForm l(&fes, conv);
        l.AddDomainIntegrator(new DomainLFIntegrator(fr), new DomainLFIntegrator(fi));
        l.AddBoundaryIntegrator(nullptr, new BoundaryLFIntegrator(fr));
        l.Assemble();
        ASSERT_EQ(l.Size(), 2 * n);
        const double s = conv == ComplexOperator::BLOCK_SYMMETRIC ? -1.0 : 1.0;
        for (int k = 0; k < n; k++) {
            EXPECT_DOUBLE_EQ(l(k), lr.GetData()[k]);
            // The complex form already stores its imaginary half negated for BLOCK_SYMMETRIC,
            // which is the layout FormLinearSystem takes for b.
            EXPECT_DOUBLE_EQ(l(n + k), s * li.GetData()[k]);
            // Compares addresses, not values: real() and imag() must be views into l at offsets 0
            // and n.
            EXPECT_EQ(l.real().GetData() + k, &l(k));
            EXPECT_EQ(l.imag().GetData() + k, &l(n + k));
        }
    }
}

TEST(ComplexForms, WrongSizesAreRefused) {
    auto mesh = MakeBox(Geometry::TRIANGLE, {2, 0, 0.0});
    H1_FECollection fec(1, 2);
    FiniteElementSpace fes(mesh.get(), &fec);
    SesquilinearForm a(&fes);
    a.AddDomainIntegrator(new MassIntegrator(), new MassIntegrator());
    a.Assemble();
    a.Finalize();
    Array<int> ess;
    Vector x(fes.GetVSize()), b(fes.GetVSize()), X, B;
    OperatorHandle A;
    try {
        a.FormLinearSystem(ess, x, b, A, X, B);
        FAIL() << "a real-sized x was accepted";
    } catch (const ErrorException& e) {
        // Two cells per side give 3 x 3 = 9 vertices and so 9 linear H1 dofs; a complex vector
        // needs 18.
        EXPECT_NE(std::string(e.what()).find("x has size 9, expected 18"), std::string::npos) << e.what();
    }
    EXPECT_THROW(SesquilinearForm(&fes, static_cast<Conv>(3)), ErrorException);
}

// ---- curl curl u + i u = f on tetrahedra ------------------------------------------------------------

constexpr double kPi = M_PI;

// u = U + i V, both with zero tangential trace on the unit cube: U_i = Π_{j≠i} sin(π x_j) and
// V = s (1, 1, 1) with s = sin πx sin πy sin πz.
void FieldU(const Vector& x, Vector& u) {
    // Component i does not depend on x_i, so div U = 0. The caller provides u with three entries,
    // as for the other field functions here.
    const double sx = std::sin(kPi * x(0)), sy = std::sin(kPi * x(1)), sz = std::sin(kPi * x(2));
    u(0) = sy * sz;
    u(1) = sz * sx;
    u(2) = sx * sy;
}
// As div U = 0, curl curl U = -ΔU, and each component is a product of two sines, which gives the
// factor 2π². At the cube's centre U = (1, 1, 1) and each result is about 19.74.
void CurlCurlU(const Vector& x, Vector& c) {
    FieldU(x, c);
    c *= 2.0 * kPi * kPi;
}
void FieldV(const Vector& x, Vector& v) {
    const double s = std::sin(kPi * x(0)) * std::sin(kPi * x(1)) * std::sin(kPi * x(2));
    v(0) = v(1) = v(2) = s;
}
// curl curl V = grad div V − ΔV, ΔV = −3π² V.
void CurlCurlV(const Vector& x, Vector& c) {
    const double s[3] = {std::sin(kPi * x(0)), std::sin(kPi * x(1)), std::sin(kPi * x(2))};
    const double co[3] = {std::cos(kPi * x(0)), std::cos(kPi * x(1)), std::cos(kPi * x(2))};
    const double sss = s[0] * s[1] * s[2];
    for (int i = 0; i < 3; i++) {
        // j and k are the other two axes in cyclic order; i = 2 gives j = 0 and k = 1.
        const int j = (i + 1) % 3, k = (i + 2) % 3;
        // The second derivative along i gives -sss, the two mixed ones give the cosine products.
        // At the centre the cosines vanish and sss = 1, so c(i) = -π² + 3π² = 2π².
        const double grad_div = kPi * kPi * (-sss + co[i] * co[j] * s[k] + co[i] * s[j] * co[k]);
        c(i) = grad_div + 3.0 * kPi * kPi * sss;
    }
}

// Real part of (curl curl + i)(U + iV): i times iV gives -V. The local v is needed because FieldV
// overwrites its output.
void SourceReal(const Vector& x, Vector& f) { // curl curl U − V
    Vector v(3);
    CurlCurlU(x, f);
    FieldV(x, v);
    f -= v;
}
void SourceImag(const Vector& x, Vector& f) { // curl curl V + U
    Vector u(3);
    CurlCurlV(x, f);
    FieldU(x, u);
    f += u;
}

// The real block system solved by FGMRES, preconditioned by CG on curl curl + mass in each block.
struct BlockPrec : Solver {
    // Held by reference, so the matrix must outlive the preconditioner. n is the size of one
    // block, half the size given to Solver.
    const SparseMatrix& P;
    int n;
    BlockPrec(const SparseMatrix& p, int nn) : Solver(2 * nn), P(p), n(nn) {}
    // Ignores its argument, so P remains the matrix for the inner solves even if an outer solver
    // passes its 2n operator here.
    void SetOperator(const Operator&) override {}
    // Applies an approximate inverse of P to each half and ignores the coupling between them. CG
    // stopped by a tolerance is not a fixed linear map, which is why the outer solver has to be a
    // flexible GMRES.
    void Mult(const Vector& x, Vector& y) const override {
        y.SetSize(2 * n);
        y = 0.0;
        for (int blk = 0; blk < 2; blk++) {
            // The view constructor wants a non-const pointer, hence the cast; xb only serves as
            // the right-hand side. yb writes straight into y.
            Vector xb(const_cast<double*>(x.GetData()) + blk * n, n), yb(y.GetData() + blk * n, n);
            CGSolver cg;
            DSmoother jac(P);
            cg.SetOperator(P);
            cg.SetPreconditioner(jac);
            cg.SetRelTol(1e-6);
            cg.SetMaxIter(2000);
            // Makes CG start from zero instead of taking yb as an initial guess.
            cg.iterative_mode = false;
            cg.Mult(xb, yb);
        }
    }
};

// Exact curl of FieldU for the curl error, for example c(0) = ∂y(sx sy) - ∂z(sz sx) = π sx (cy -
// cz).
void CurlU(const Vector& x, Vector& c) {
    const double sx = std::sin(kPi * x(0)), sy = std::sin(kPi * x(1)), sz = std::sin(kPi * x(2));
    const double cx = std::cos(kPi * x(0)), cy = std::cos(kPi * x(1)), cz = std::cos(kPi * x(2));
    c(0) = kPi * sx * (cy - cz);
    c(1) = kPi * sy * (cz - cx);
    c(2) = kPi * sz * (cx - cy);
}
void CurlV(const Vector& x, Vector& c) {
    const double sx = std::sin(kPi * x(0)), sy = std::sin(kPi * x(1)), sz = std::sin(kPi * x(2));
    const double cx = std::cos(kPi * x(0)), cy = std::cos(kPi * x(1)), cz = std::cos(kPi * x(2));
    const double d[3] = {kPi * cx * sy * sz, kPi * sx * cy * sz, kPi * sx * sy * cz}; // grad s
    // For V = s (1, 1, 1) the curl is grad s x (1, 1, 1), which leaves differences of the
    // gradient's components.
    c(0) = d[1] - d[2];
    c(1) = d[2] - d[0];
    c(2) = d[0] - d[1];
}

// Solves the manufactured problem on one mesh and returns the errors of the field and of its curl,
// each combined over the real and imaginary parts.
FieldErrors SolveTimeHarmonic(int p, int n, Conv conv) {
    auto mesh = MakeBox(Geometry::TETRAHEDRON, {n, 23, 0.05});
    ND_FECollection fec(p, 3);
    FiniteElementSpace fes(mesh.get(), &fec);
    const int nd = fes.GetVSize();
    SesquilinearForm a(&fes, conv);
    // Curl-curl as the real part and the unit mass as the imaginary part give curl curl u + i u.
    a.AddDomainIntegrator(new CurlCurlIntegrator(), new VectorFEMassIntegrator());
    a.Assemble();
    a.Finalize();
    VectorFunctionCoefficient fr(3, SourceReal), fi(3, SourceImag);
    // Must use the same convention as a, or the signs of the imaginary rows and of the right-hand
    // side would disagree.
    ComplexLinearForm b(&fes, conv);
    b.AddDomainIntegrator(new VectorFEDomainLFIntegrator(fr), new VectorFEDomainLFIntegrator(fi));
    b.Assemble();
    ComplexGridFunction u(&fes);
    // The zero start also supplies the essential values, which fits the vanishing tangential trace
    // of U and V.
    u = 0.0;
    Array<int> marker(mesh->bdr_attributes.Max()), ess;
    marker = 1;
    fes.GetEssentialTrueDofs(marker, ess);
    OperatorHandle A;
    Vector X, B;
    a.FormLinearSystem(ess, u, b, A, X, B);

    BilinearForm pform(&fes);
    pform.AddDomainIntegrator(new CurlCurlIntegrator());
    pform.AddDomainIntegrator(new VectorFEMassIntegrator());
    pform.Assemble();
    pform.Finalize();
    OperatorHandle P;
    // Eliminates the essential dofs inside pform, so the SpMat() handed to BlockPrec is the
    // constrained matrix. The call must therefore come before the solve.
    pform.FormSystemMatrix(ess, P);
    BlockPrec prec(pform.SpMat(), nd);
    FGMRESSolver gm;
    gm.SetOperator(*A);
    gm.SetPreconditioner(prec);
    gm.SetRelTol(1e-11);
    gm.SetMaxIter(400);
    gm.SetKDim(100);
    gm.Mult(B, X);
    // A non-fatal check, since the fatal ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(gm.GetConverged()) << "p=" << p << " n=" << n;
    a.RecoverFEMSolution(X, b, u);
    const FieldErrors er = ComputeErrors(u.real(), FieldU, CurlU, 2 * p + 4);
    const FieldErrors ei = ComputeErrors(u.imag(), FieldV, CurlV, 2 * p + 4);
    // Combines the parts as the norm of a complex error: 0.03 and 0.04 give 0.05.
    return {std::hypot(er.field, ei.field), std::hypot(er.deriv, ei.deriv)};
}

TEST(ComplexForms, TimeHarmonicNedelecConvergesAtRateP) {
    struct Case {
        int p, n0;
        Conv conv;
    };
    for (const Case& c :
         {Case{1, 2, ComplexOperator::HERMITIAN}, Case{2, 1, ComplexOperator::BLOCK_SYMMETRIC}}) {
        std::vector<FieldErrors> e;
        // Three meshes, each with twice the n of the one before: 2, 4, 8 for p = 1 and 1, 2, 4 for
        // p = 2.
        for (int n = c.n0; n <= 4 * c.n0; n *= 2)
            e.push_back(SolveTimeHarmonic(c.p, n, c.conv));
        for (int k = 1; k < 3; k++) {
            // The finest pair must reach the theory less 0.2, the coarsest less 0.5.
            const double slack = k == 2 ? 0.2 : 0.5;
            // Halving the mesh size should divide the error by 2^p, so log2 of the ratio is the
            // observed rate. For p = 1 a drop from 0.40 to 0.25 is a rate of 0.68: enough for the
            // coarse pair (0.5), too little for the finest (0.8).
            EXPECT_GT(std::log2(e[k - 1].field / e[k].field), c.p - slack)
                << "ND p=" << c.p << ", field: " << e[k - 1].field << " -> " << e[k].field;
            EXPECT_GT(std::log2(e[k - 1].deriv / e[k].deriv), c.p - slack)
                << "ND p=" << c.p << ", curl: " << e[k - 1].deriv << " -> " << e[k].deriv;
        }
    }
}

} // namespace
} // namespace fem::test
