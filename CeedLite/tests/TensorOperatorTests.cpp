// Mass and diffusion operators on tensor Lagrange elements (1-D to 3-D, orders 1-4) and on P2
// triangles given as tables: apply, full assembly and diagonal against a dense reference built
// from the test's own tables, and exact integrals.
#include "Fixtures.hpp"

#include "ceed/ceedlite-test.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

using namespace ceedtest;

// Every operator new of the test binary (AllocationCounter.cpp).
extern std::atomic<long long> g_newCalls;

namespace {

// Turns quadrature weights into mass point data, w · |det J|. The point's position within Q is all
// it depends on, so it gives the same values however the elements are grouped into calls.
int setupMassKernel(void* ctx, CeedInt Q, const CeedScalar* const* in, CeedScalar* const* out) {
    // The context bytes must be exactly one double; build() stores sizeof detJ0 bytes from a
    // double for this cast.
    const double detJ = *static_cast<const double*>(ctx);
    for (CeedInt q = 0; q < Q; ++q)
        out[0][q] = in[0][q] * detJ;
    return 0;
}

// Constant anisotropic diffusion coefficient (symmetric positive definite).
const double kCoef[3][3] = {{1.0, 0.3, 0.2}, {0.3, 2.0, 0.4}, {0.2, 0.4, 3.0}};

// The operators of one discretisation, built either on a tensor or on a table (simplex) basis.
struct Problem {
    // Borrowed: the destructor leaves it alone, so a Problem has to die before its Ceed is
    // destroyed.
    Ceed ceed;
    // P and Q count nodes and quadrature points per whole element, not per direction. ctxDim and
    // ctxOne are the bytes copied into the diffusion and mass contexts.
    int dim = 0, ndofs = 0, nelem = 0, P = 0, Q = 0, ctxDim = 0, ctxOne = 1;
    // Created by tensorProblem() or triangleProblem() before build() runs, but released here with
    // the rest.
    CeedBasis basis = nullptr;
    CeedElemRestriction rstr = nullptr, qrMass = nullptr, qrDiff = nullptr;
    CeedVector qMass = nullptr, qDiff = nullptr;
    CeedOperator mass = nullptr, diff = nullptr;
    // Row-major ndofs × ndofs, filled by build() without calling the library.
    std::vector<double> refMass, refDiff; // dense references
    // Coordinate d of global node g. field() calls it after the mesh builder has returned, so the
    // target must own its mesh.
    std::function<double(int, int)> coord;

    explicit Problem(Ceed c) : ceed(c) {}
    // The composite test destroys mass and diff early through these same members, so the
    // destructor can meet them a second time. That relies on each Destroy clearing the handle it
    // gets and accepting a cleared one.
    ~Problem() {
        CeedOperatorDestroy(&mass);
        CeedOperatorDestroy(&diff);
        CeedVectorDestroy(&qMass);
        CeedVectorDestroy(&qDiff);
        CeedElemRestrictionDestroy(&qrMass);
        CeedElemRestrictionDestroy(&qrDiff);
        CeedElemRestrictionDestroy(&rstr);
        CeedBasisDestroy(&basis);
    }

    // Element geometry: |det J| and J⁻¹ (row-major) of element e; tables value[q][k], deriv[d][q][k], w[q].
    void build(const std::vector<CeedInt>& offsets,
               const std::function<void(int, double&, double*)>& geometry, const std::vector<double>& value,
               const std::vector<double>& deriv, const std::vector<double>& w) {
        // The sizes, basis and ceed must be set by now; everything below is derived from them and
        // from the arguments.
        ctxDim = dim;
        // One component, with offsets holding P global node numbers for each element. Nodes shared
        // by elements appear several times, which is what makes the transpose sum contributions.
        CEED_OK(CeedElemRestrictionCreate(ceed, nelem, P, 1, 1, ndofs, CEED_MEM_HOST, CEED_COPY_VALUES,
                                          offsets.data(), &rstr));
        // Diffusion data on the host: w |det J| J⁻¹ K J⁻ᵀ per point.
        const int dd = dim * dim;
        // Laid out as [e][i·dim+j][q], element by element. With dim = 2 and Q = 9, the entry e =
        // 1, i = 1, j = 0, q = 4 sits at 1·36 + 2·9 + 4 = 58.
        std::vector<double> qd(std::size_t(nelem) * Q * dd);
        std::vector<double> detJ(nelem), Jinv(std::size_t(nelem) * dd);
        for (int e = 0; e < nelem; ++e)
            geometry(e, detJ[e], &Jinv[std::size_t(e) * dd]);
        for (int e = 0; e < nelem; ++e)
            for (int q = 0; q < Q; ++q)
                for (int i = 0; i < dim; ++i)
                    for (int j = 0; j < dim; ++j) {
                        // Computes entry (i, j) of J⁻¹ K J⁻ᵀ. On a square of width 0.5 J⁻¹ is 4·I,
                        // so s = 16·K[i][j]; |det J| = 0.0625 cancels the 16 and leaves w·K[i][j].
                        const double* Ji = &Jinv[std::size_t(e) * dd];
                        double s = 0.0;
                        for (int a = 0; a < dim; ++a)
                            for (int b = 0; b < dim; ++b)
                                s += Ji[i * dim + a] * kCoef[a][b] * Ji[j * dim + b];
                        qd[std::size_t(e) * Q * dd + std::size_t(i * dim + j) * Q + q] = w[q] * detJ[e] * s;
                    }
        // The backend strides must describe the same [e][component][q] order as qd, because the
        // host array is handed over unpermuted in the next step.
        CEED_OK(CeedElemRestrictionCreateStrided(ceed, nelem, Q, dd, CeedSize(qd.size()),
                                                 CEED_STRIDES_BACKEND, &qrDiff));
        qDiff = makeVector(ceed, qd);

        // Mass data through a setup operator (WEIGHT input, context bytes, active NONE output).
        // All elements of one mesh share |det J| here, so one context value serves them.
        double detJ0 = detJ[0];
        CEED_OK(CeedElemRestrictionCreateStrided(ceed, nelem, Q, 1, CeedSize(nelem) * Q, CEED_STRIDES_BACKEND,
                                                 &qrMass));
        // Left without values: the setup apply below overwrites the whole vector before the mass
        // operator reads it.
        CEED_OK(CeedVectorCreate(ceed, CeedSize(nelem) * Q, &qMass));
        {
            CeedQFunction qf = nullptr;
            CeedQFunctionContext ctx = nullptr;
            CeedOperator setup = nullptr;
            CEED_OK(CeedQFunctionCreateInterior(ceed, 1, setupMassKernel, "tests:setupMass", &qf));
            CEED_OK(CeedQFunctionAddInput(qf, "w", 1, CEED_EVAL_WEIGHT));
            CEED_OK(CeedQFunctionAddOutput(qf, "qdata", 1, CEED_EVAL_NONE));
            CEED_OK(CeedQFunctionContextCreate(ceed, &ctx));
            CEED_OK(CeedQFunctionContextSetData(ctx, CEED_MEM_HOST, CEED_COPY_VALUES, sizeof detJ0, &detJ0));
            CEED_OK(CeedQFunctionSetContext(qf, ctx));
            // Dropping the local handle is fine once the QFunction holds its own reference; the
            // same pattern recurs for each context and QFunction below.
            CeedQFunctionContextDestroy(&ctx);
            // The overwrite has to come before the apply. If the context had kept the pointer, the
            // kernel would scale by -1 and the assembled mass matrix would miss refMass.
            detJ0 = -1.0; // the context holds its own copy
            CEED_OK(CeedOperatorCreate(ceed, qf, CEED_QFUNCTION_NONE, CEED_QFUNCTION_NONE, &setup));
            CeedQFunctionDestroy(&qf);
            // Weights come from the basis alone, so this field has neither a restriction nor a
            // vector.
            CEED_OK(CeedOperatorSetField(setup, "w", CEED_ELEMRESTRICTION_NONE, basis, CEED_VECTOR_NONE));
            // Being the active output, this field writes to whatever vector the apply is given,
            // here qMass. No basis is involved since the values already live at the points.
            CEED_OK(CeedOperatorSetField(setup, "qdata", qrMass, CEED_BASIS_NONE, CEED_VECTOR_ACTIVE));
            // No field is an active input, hence CEED_VECTOR_NONE on the input side.
            CEED_OK(CeedOperatorApply(setup, CEED_VECTOR_NONE, qMass, CEED_REQUEST_IMMEDIATE));
            CeedOperatorDestroy(&setup);
        }
        {
            CeedQFunction qf = nullptr;
            CeedQFunctionContext ctx = nullptr;
            CEED_OK(CeedQFunctionCreateInterior(ceed, 1, massKernel, "tests:mass", &qf));
            // The order of the AddInput calls fixes the kernel's in[] index, so qdata is in[0] and
            // u is in[1]. The names must match those used in CeedOperatorSetField.
            CEED_OK(CeedQFunctionAddInput(qf, "qdata", 1, CEED_EVAL_NONE));
            CEED_OK(CeedQFunctionAddInput(qf, "u", 1, CEED_EVAL_INTERP));
            CEED_OK(CeedQFunctionAddOutput(qf, "v", 1, CEED_EVAL_INTERP));
            CEED_OK(CeedQFunctionContextCreate(ceed, &ctx));
            CEED_OK(
                CeedQFunctionContextSetData(ctx, CEED_MEM_HOST, CEED_COPY_VALUES, sizeof ctxOne, &ctxOne));
            CEED_OK(CeedQFunctionSetContext(qf, ctx));
            CeedQFunctionContextDestroy(&ctx);
            CEED_OK(CeedOperatorCreate(ceed, qf, nullptr, nullptr, &mass));
            CeedQFunctionDestroy(&qf);
            // A passive field: the operator is bound to qMass itself, whereas u and v are bound to
            // the vectors passed to each apply.
            CEED_OK(CeedOperatorSetField(mass, "qdata", qrMass, CEED_BASIS_NONE, qMass));
            CEED_OK(CeedOperatorSetField(mass, "u", rstr, basis, CEED_VECTOR_ACTIVE));
            CEED_OK(CeedOperatorSetField(mass, "v", rstr, basis, CEED_VECTOR_ACTIVE));
            CEED_OK(CeedOperatorCheckReady(mass));
        }
        {
            CeedQFunction qf = nullptr;
            CeedQFunctionContext ctx = nullptr;
            CEED_OK(CeedQFunctionCreateInterior(ceed, 1, diffusionKernel, "tests:diffusion", &qf));
            // All dim × dim entries are stored, with no use made of the symmetry of K, so the
            // component count has to equal the one given to qrDiff.
            CEED_OK(CeedQFunctionAddInput(qf, "qdata", dd, CEED_EVAL_NONE));
            CEED_OK(CeedQFunctionAddInput(qf, "du", dim, CEED_EVAL_GRAD));
            // The kernel returns a flux per reference direction; the transposed gradient then
            // tests it against the derivatives of each shape function.
            CEED_OK(CeedQFunctionAddOutput(qf, "dv", dim, CEED_EVAL_GRAD));
            CEED_OK(CeedQFunctionContextCreate(ceed, &ctx));
            CEED_OK(
                CeedQFunctionContextSetData(ctx, CEED_MEM_HOST, CEED_COPY_VALUES, sizeof ctxDim, &ctxDim));
            CEED_OK(CeedQFunctionSetContext(qf, ctx));
            CeedQFunctionContextDestroy(&ctx);
            CEED_OK(CeedOperatorCreate(ceed, qf, nullptr, nullptr, &diff));
            CeedQFunctionDestroy(&qf);
            CEED_OK(CeedOperatorSetField(diff, "qdata", qrDiff, CEED_BASIS_NONE, qDiff));
            CEED_OK(CeedOperatorSetField(diff, "du", rstr, basis, CEED_VECTOR_ACTIVE));
            CEED_OK(CeedOperatorSetField(diff, "dv", rstr, basis, CEED_VECTOR_ACTIVE));
            CEED_OK(CeedOperatorCheckReady(diff));
        }
        // Dense references from the test's own tables.
        refMass.assign(std::size_t(ndofs) * ndofs, 0.0);
        refDiff.assign(std::size_t(ndofs) * ndofs, 0.0);
        // Adds each element's P × P matrix into the global dense ones by plain loops over the full
        // tables, with no sum factorisation, so it stays independent of the library's way of
        // computing.
        for (int e = 0; e < nelem; ++e)
            for (int r = 0; r < P; ++r)
                for (int c = 0; c < P; ++c) {
                    double m = 0.0, k = 0.0;
                    for (int q = 0; q < Q; ++q) {
                        // Tables are row-major with the node running fastest. For derivatives, Q =
                        // 4, P = 3, direction 1, point 2 and node 0 give (1·4 + 2)·3 = 18.
                        m += w[q] * detJ[e] * value[q * P + r] * value[q * P + c];
                        for (int i = 0; i < dim; ++i)
                            for (int j = 0; j < dim; ++j)
                                k += deriv[(i * Q + q) * P + r] *
                                     qd[std::size_t(e) * Q * dd + std::size_t(j * dim + i) * Q + q] *
                                     deriv[(j * Q + q) * P + c];
                    }
                    // The test function picks the row and the trial function the column. With
                    // ndofs = 5, global row 2 and column 3 land at 2·5 + 3 = 13. The += below
                    // matters because neighbouring elements hit the same entry at shared nodes.
                    const std::size_t at = std::size_t(offsets[e * P + r]) * ndofs + offsets[e * P + c];
                    refMass[at] += m;
                    refDiff[at] += k;
                }
    }

    // Samples f at the nodes, which gives the coefficients of its Lagrange interpolant. The result
    // is exact only if f lies in the element space.
    std::vector<double> field(const std::function<double(const double*)>& f) const {
        std::vector<double> u(ndofs);
        for (int g = 0; g < ndofs; ++g) {
            // Directions beyond dim stay 0, so f may read all three coordinates in any dimension.
            double x[3] = {0, 0, 0};
            for (int d = 0; d < dim; ++d)
                x[d] = coord(g, d);
            u[g] = f(x);
        }
        return u;
    }
};

// Fills in the sizes and the basis first and calls build() last, since build() reads them all. q1
// goes to TensorMesh as given.
std::unique_ptr<Problem> tensorProblem(Ceed ceed, int dim, int n, int p, int q1 = -1) {
    TensorMesh m(dim, n, p, q1);
    auto pb = std::make_unique<Problem>(ceed);
    pb->dim = dim;
    pb->ndofs = m.ndofs;
    pb->nelem = m.nelem;
    pb->P = m.P;
    pb->Q = m.Q;
    // Captured by value because m is a local and coord outlives this function. The geometry lambda
    // below may capture by reference, as build() is done with it when it returns.
    pb->coord = [m](int g, int d) { return m.coord(g, d); };
    // A non-fatal EXPECT is used since a googletest ASSERT cannot appear in a function that
    // returns a value.
    EXPECT_EQ(CeedBasisCreateTensorH1(ceed, dim, 1, m.P1, m.Q1, m.interp1d.data(), m.grad1d.data(),
                                      m.qx1d.data(), m.qw1d.data(), &pb->basis),
              0);
    std::vector<double> value, deriv, w;
    // The basis gets the 1-D tables while build() gets the full dim-dimensional ones, so comparing
    // against the reference also tests the sum factorisation.
    m.expanded(value, deriv, w);
    const double h = m.h;
    pb->build(
        m.offsets,
        [&](int, double& detJ, double* Jinv) {
            // Each direction is scaled by h/2. With h = 0.5 in 3-D, |det J| = 0.25³ = 0.015625 and
            // the diagonal of J⁻¹ is 4.
            detJ = std::pow(h / 2, dim);
            // Stepping by dim + 1 hits the diagonal of a row-major matrix: indices 0, 4 and 8 for
            // dim = 3.
            for (int i = 0; i < dim * dim; ++i)
                Jinv[i] = (i % (dim + 1) == 0) ? 2 / h : 0.0;
        },
        value, deriv, w);
    return pb;
}

// Same order of work as tensorProblem(), but the basis and the reference both use the mesh's full
// tables, and the Jacobian is read per element.
std::unique_ptr<Problem> triangleProblem(Ceed ceed, int n) {
    TriangleMesh m(n);
    auto pb = std::make_unique<Problem>(ceed);
    pb->dim = 2;
    pb->ndofs = m.ndofs;
    pb->nelem = m.nelem;
    pb->P = m.P;
    pb->Q = m.Q;
    pb->coord = [m](int g, int d) { return m.coord(g, d); };
    EXPECT_EQ(CeedBasisCreateH1(ceed, CEED_TOPOLOGY_TRIANGLE, 1, m.P, m.Q, m.interp.data(), m.grad.data(),
                                m.qref.data(), m.qweight.data(), &pb->basis),
              0);
    pb->build(
        m.offsets,
        [&](int e, double& detJ, double* Jinv) {
            // Four entries per element, row-major: J[0] J[1] on the first row, J[2] J[3] on the
            // second.
            const double* J = &m.jac[4 * e];
            const double det = J[0] * J[3] - J[1] * J[2];
            // The measure needs the absolute value, but the inverse needs the signed determinant.
            // For J = {0.5, 0, 0, -0.5}, det is -0.25, detJ becomes 0.25 and J⁻¹ is {2, 0, 0, -2}.
            detJ = std::fabs(det);
            Jinv[0] = J[3] / det;
            Jinv[1] = -J[1] / det;
            Jinv[2] = -J[2] / det;
            Jinv[3] = J[0] / det;
        },
        m.interp, m.grad, m.qweight);
    return pb;
}

// One mesh and element choice; name becomes part of the test name.
struct Case {
    const char* name;
    int dim, n, p; // p = 0: P2 triangles
};

// For p = 0 only n is passed on, and triangleProblem() fixes the dimension at 2. A triangle case
// must still say dim = 2, since ExactIntegrals branches on it.
std::unique_ptr<Problem> makeProblem(Ceed ceed, const Case& c) {
    return c.p == 0 ? triangleProblem(ceed, c.n) : tensorProblem(ceed, c.dim, c.n, c.p);
}

// Names feed googletest's parameter naming, so they have to be unique and made of letters, digits
// and underscores.
const Case kCases[] = {
    {"line_p1", 1, 4, 1}, {"line_p2", 1, 3, 2}, {"line_p3", 1, 3, 3}, {"line_p4", 1, 2, 4},
    {"quad_p1", 2, 3, 1}, {"quad_p2", 2, 2, 2}, {"quad_p3", 2, 2, 3}, {"quad_p4", 2, 2, 4},
    {"hex_p1", 3, 2, 1},  {"hex_p2", 3, 2, 2},  {"hex_p3", 3, 2, 3},  {"hex_p4", 3, 1, 4},
    {"tri_p2", 2, 2, 0},
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing parameter is printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Carries no state: each test makes its own Context and Problem, so cases cannot influence one
// another.
class Discretisation : public ::testing::TestWithParam<Case> {};

INSTANTIATE_TEST_SUITE_P(Elements, Discretisation, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Compares entry by entry against a tolerance scaled by the largest entry of A. Entries that
// should be zero are thus judged by the size of the matrix, not by their own.
void expectMatrixNear(const std::vector<double>& A, const std::vector<double>& B, double relTol) {
    ASSERT_EQ(A.size(), B.size());
    // The floor keeps the scale positive for an all-zero A, where B then has to be practically
    // zero too.
    const double scale = std::max(maxAbs(A), 1e-300);
    double worst = 0.0;
    for (std::size_t i = 0; i < A.size(); ++i)
        worst = std::max(worst, std::fabs(A[i] - B[i]));
    EXPECT_LE(worst, relTol * scale);
}

// Two links are checked in turn: the assembled matrix against the hand-built reference, then the
// matrix-free apply against that assembled matrix. Together they tie the apply to the reference.
TEST_P(Discretisation, AssemblyMatchesReferenceAndApplyMatchesMatrix) {
    Context ctx;
    auto pb = makeProblem(ctx.ceed, GetParam());
    for (auto [op, ref] : {std::pair{pb->mass, &pb->refMass}, std::pair{pb->diff, &pb->refDiff}}) {
        const std::vector<double> A = assembleDense(op, pb->ndofs, pb->ndofs);
        expectMatrixNear(A, *ref, 1e-13);
        const std::vector<double> x = randomVector(pb->ndofs, 7);
        const std::vector<double> y = apply(op, x, pb->ndofs), Ax = matVec(A, x, pb->ndofs);
        // The +1 adds an absolute part to the tolerance, so rows that cancel to nearly zero do not
        // fail on rounding.
        for (int i = 0; i < pb->ndofs; ++i)
            EXPECT_NEAR(y[i], Ax[i], 1e-13 * (maxAbs(Ax) + 1)) << "row " << i;
    }
}

TEST_P(Discretisation, ExactIntegrals) {
    Context ctx;
    const Case c = GetParam();
    auto pb = makeProblem(ctx.ceed, c);
    // p = 0 stands for P2 triangles, whose order is 2, so they also take the quadratic check at
    // the end.
    const int order = c.p == 0 ? 2 : c.p;
    // Constants and x lie in the space of every case, order 1 included, so their interpolants are
    // exact and the integrals carry only rounding error.
    const auto one = pb->field([](const double*) { return 1.0; });
    const auto x = pb->field([](const double* X) { return X[0]; });
    // 1ᵀM1 = volume, xᵀMx = ∫x² = 1/3, K annihilates constants.
    EXPECT_NEAR(dot(one, apply(pb->mass, one, pb->ndofs)), 1.0, 1e-13);
    // Integrating x² exactly also requires a quadrature rule of degree 2 or more on each element.
    EXPECT_NEAR(dot(x, apply(pb->mass, x, pb->ndofs)), 1.0 / 3.0, 1e-13);
    // Shape functions sum to one, so their derivatives cancel at each point; here that is checked
    // per row, not just in the total energy.
    EXPECT_LE(maxAbs(apply(pb->diff, one, pb->ndofs)), 1e-12);
    // ∇u·K∇u integrated: u = x → K00; u = x + y → K00 + 2 K01 + K11; u = x² (order ≥ 2) → 4/3 K00.
    EXPECT_NEAR(dot(x, apply(pb->diff, x, pb->ndofs)), kCoef[0][0], 1e-12);
    // The first case to involve an off-diagonal coefficient: 1 + 2·0.3 + 2 = 3.6. A lost or
    // doubled cross term would show here but not for u = x.
    if (c.dim >= 2) {
        const auto xy = pb->field([](const double* X) { return X[0] + X[1]; });
        EXPECT_NEAR(dot(xy, apply(pb->diff, xy, pb->ndofs)), kCoef[0][0] + 2 * kCoef[0][1] + kCoef[1][1],
                    1e-12);
    }
    // On linear elements x² is not in the space. Four elements of width 0.25 have slopes 0.25,
    // 0.75, 1.25 and 1.75, whose energy is 1.3125 instead of 1.3333.
    if (order >= 2) {
        const auto x2 = pb->field([](const double* X) { return X[0] * X[0]; });
        EXPECT_NEAR(dot(x2, apply(pb->diff, x2, pb->ndofs)), 4.0 / 3.0 * kCoef[0][0], 1e-12);
    }
}

// The diagonal is the sum, in COO order, of the entries with row == column; it adds to the vector.
TEST_P(Discretisation, DiagonalIsTheCooDiagonal) {
    Context ctx;
    auto pb = makeProblem(ctx.ceed, GetParam());
    for (CeedOperator op : {pb->mass, pb->diff}) {
        CeedSize n = 0;
        CeedInt *rows = nullptr, *cols = nullptr;
        // rows and cols are allocated by the call and owned by the caller, who releases them with
        // std::free below.
        CEED_OK(CeedOperatorLinearAssembleSymbolic(op, &n, &rows, &cols));
        // Each element contributes its full P × P block, so an entry shared by several elements
        // appears several times and is not merged.
        EXPECT_EQ(n, CeedSize(pb->nelem) * pb->P * pb->P);
        CeedVector vals = nullptr;
        CEED_OK(CeedVectorCreate(ctx.ceed, n, &vals));
        // Value k belongs to the pair rows[k], cols[k]; the loops below depend on that shared
        // order.
        CEED_OK(CeedOperatorLinearAssemble(op, vals));
        const auto v = read(vals);
        // Summed in COO order because the comparison is exact: floating-point addition is not
        // associative, and another order could differ in the last bit.
        std::vector<double> expected(pb->ndofs, 0.0);
        for (CeedSize k = 0; k < n; ++k)
            if (rows[k] == cols[k]) expected[rows[k]] += v[k];
        // The call adds to the vector, so it has to start from explicit zeros.
        std::vector<double> start(pb->ndofs, 0.0);
        CeedVector diag = makeVector(ctx.ceed, start);
        CEED_OK(CeedOperatorLinearAssembleAddDiagonal(op, diag, CEED_REQUEST_IMMEDIATE));
        const auto d = read(diag);
        for (int i = 0; i < pb->ndofs; ++i)
            EXPECT_EQ(d[i], expected[i]) << "dof " << i;
        // A second call adds.
        CEED_OK(CeedOperatorLinearAssembleAddDiagonal(op, diag, CEED_REQUEST_IMMEDIATE));
        // Continues adding entry by entry onto the first sum. Simply doubling expected could round
        // differently and break the exact comparison.
        std::vector<double> expected2 = expected;
        for (CeedSize k = 0; k < n; ++k)
            if (rows[k] == cols[k]) expected2[rows[k]] += v[k];
        const auto d2 = read(diag);
        for (int i = 0; i < pb->ndofs; ++i)
            EXPECT_EQ(d2[i], expected2[i]);
        std::free(rows);
        std::free(cols);
        CeedVectorDestroy(&vals);
        CeedVectorDestroy(&diag);
    }
}

// Checks apply, assembly and diagonal of a composite against its two parts, then that it survives
// the release of the outside handles.
TEST(Composite, SumsItsSubOperators) {
    Context ctx;
    auto pb = tensorProblem(ctx.ceed, 2, 2, 2);
    CeedOperator comp = nullptr;
    CEED_OK(CeedOperatorCreateComposite(ctx.ceed, &comp));
    CEED_OK(CeedOperatorCompositeAddSub(comp, pb->mass));
    CEED_OK(CeedOperatorCompositeAddSub(comp, pb->diff));
    CEED_OK(CeedOperatorCheckReady(comp));
    CeedInt nsub = 0;
    // The list is borrowed from the composite: nothing here frees it, and its entries are the very
    // handles that were added.
    CeedOperator* subs = nullptr;
    CEED_OK(CeedOperatorCompositeGetNumSub(comp, &nsub));
    CEED_OK(CeedOperatorCompositeGetSubList(comp, &subs));
    // Fatal, because the next lines index two entries of the list.
    ASSERT_EQ(nsub, 2);
    EXPECT_EQ(subs[0], pb->mass);
    EXPECT_EQ(subs[1], pb->diff);
    CeedSize lin = 0, lout = 0;
    CEED_OK(CeedOperatorGetActiveVectorLengths(comp, &lin, &lout));
    EXPECT_EQ(lin, pb->ndofs);
    EXPECT_EQ(lout, pb->ndofs);

    // The composite applies its subs in order into the same output.
    const auto x = randomVector(pb->ndofs, 3);
    const auto y = apply(comp, x, pb->ndofs);
    // Replays by hand what the composite should do: overwrite with the first sub, then add the
    // second. Keeping that order is what allows an exact comparison.
    CeedVector in = makeVector(ctx.ceed, x), out = nullptr;
    CEED_OK(CeedVectorCreate(ctx.ceed, pb->ndofs, &out));
    CEED_OK(CeedOperatorApply(pb->mass, in, out, CEED_REQUEST_IMMEDIATE));
    CEED_OK(CeedOperatorApplyAdd(pb->diff, in, out, CEED_REQUEST_IMMEDIATE));
    EXPECT_EQ(read(out), y);

    // ApplyAdd adds; Apply overwrites.
    const auto ones = std::vector<double>(pb->ndofs, 1.0);
    // The const_cast is harmless under CEED_COPY_VALUES, which copies the array rather than
    // adopting it.
    CEED_OK(CeedVectorSetArray(out, CEED_MEM_HOST, CEED_COPY_VALUES, const_cast<double*>(ones.data())));
    CEED_OK(CeedOperatorApplyAdd(comp, in, out, CEED_REQUEST_IMMEDIATE));
    auto z = read(out);
    // Here the 1 is in the output before the subs add to it, so the sums are grouped differently
    // from 1 + y and a tolerance is needed.
    for (int i = 0; i < pb->ndofs; ++i)
        EXPECT_NEAR(z[i], 1.0 + y[i], 1e-15);
    // out still holds the values from ApplyAdd, so an Apply that failed to clear it would show at
    // once.
    CEED_OK(CeedOperatorApply(comp, in, out, CEED_REQUEST_IMMEDIATE));
    z = read(out);
    for (int i = 0; i < pb->ndofs; ++i)
        EXPECT_DOUBLE_EQ(z[i], y[i]);

    // Assembly of the composite: the subs' entries one after the other; diagonal summed.
    CeedSize nm = 0, nk = 0, nc = 0;
    // The last argument receives the number of COO entries. With 9 nodes per element each sub
    // yields 81 per element and the composite 162, even where positions coincide.
    const auto Am = assembleDense(pb->mass, pb->ndofs, pb->ndofs, &nm);
    const auto Ak = assembleDense(pb->diff, pb->ndofs, pb->ndofs, &nk);
    const auto Ac = assembleDense(comp, pb->ndofs, pb->ndofs, &nc);
    EXPECT_EQ(nc, nm + nk);
    for (std::size_t i = 0; i < Ac.size(); ++i)
        EXPECT_NEAR(Ac[i], Am[i] + Ak[i], 1e-14);
    CeedVector diag = makeVector(ctx.ceed, std::vector<double>(pb->ndofs, 0.0));
    CEED_OK(CeedOperatorLinearAssembleAddDiagonal(comp, diag, CEED_REQUEST_IMMEDIATE));
    const auto d = read(diag);
    for (int i = 0; i < pb->ndofs; ++i)
        EXPECT_NEAR(d[i], Ac[std::size_t(i) * pb->ndofs + i], 1e-14);
    CeedVectorDestroy(&diag);
    CeedVectorDestroy(&in);
    CeedVectorDestroy(&out);
    // The composite holds its own references.
    CeedOperatorDestroy(&pb->mass);
    // pb->mass and pb->diff are now released on this side, so the apply below runs on the
    // composite's references alone. The basis, restriction and point data are still held by pb.
    CeedOperatorDestroy(&pb->diff);
    const auto again = apply(comp, x, pb->ndofs);
    for (int i = 0; i < pb->ndofs; ++i)
        EXPECT_EQ(again[i], y[i]);
    // Destroyed while pb and ctx are still alive, as both were declared earlier and go only at the
    // end of the test.
    CeedOperatorDestroy(&comp);
}

// With no subs the operator must count as ready, add nothing and assemble to nothing.
TEST(Composite, EmptyIsReadyAndNeutral) {
    Context ctx;
    CeedOperator comp = nullptr;
    CEED_OK(CeedOperatorCreateComposite(ctx.ceed, &comp));
    CEED_OK(CeedOperatorCheckReady(comp));
    CeedSize lin = 0, lout = 0;
    CEED_OK(CeedOperatorGetActiveVectorLengths(comp, &lin, &lout));
    // Without a field there is no size to derive, so -1 means undetermined. Vectors of any
    // matching length, such as 3 below, are then accepted.
    EXPECT_EQ(lin, -1);
    EXPECT_EQ(lout, -1);
    CeedVector in = makeVector(ctx.ceed, {1, 2, 3}), out = makeVector(ctx.ceed, {4, 5, 6});
    CEED_OK(CeedOperatorApplyAdd(comp, in, out, CEED_REQUEST_IMMEDIATE));
    EXPECT_EQ(read(out), (std::vector<double>{4, 5, 6}));
    CeedSize n = -1;
    // Deliberate non-null junk, never dereferenced, like n = -1 above: only a call that really
    // writes its outputs gives 0 and null pointers.
    CeedInt *rows = reinterpret_cast<CeedInt*>(1), *cols = reinterpret_cast<CeedInt*>(1);
    CEED_OK(CeedOperatorLinearAssembleSymbolic(comp, &n, &rows, &cols));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(rows, nullptr);
    EXPECT_EQ(cols, nullptr);
    CEED_OK(CeedOperatorLinearAssembleAddDiagonal(comp, out, CEED_REQUEST_IMMEDIATE));
    EXPECT_EQ(read(out), (std::vector<double>{4, 5, 6}));
    CeedVectorDestroy(&in);
    CeedVectorDestroy(&out);
    CeedOperatorDestroy(&comp);
}

// Tensor bases are applied by sum factorisation, table bases densely: both give the same operator.
// In 3-D every fixed-size kernel is reached (1-D sizes 2-7 with 0-2 extra points), on a group of
// elements and a part group.
TEST(Basis, TensorAndExpandedTablesAgree) {
    Context ctx;
    // 3-D runs orders 1 to 6 with p+1 to p+3 points, 18 combinations. Lower dimensions take orders
    // 1 and 3 with p+1 points only.
    for (int dim = 1; dim <= 3; ++dim)
        for (int p = 1; p <= (dim == 3 ? 6 : 3); p += (dim == 3 ? 1 : 2))
            for (int q1 = p + 1; q1 <= (dim == 3 ? p + 3 : p + 1); ++q1) {
                SCOPED_TRACE(testing::Message() << "dim " << dim << " order " << p << " points " << q1);
                // A single-element mesh, used just as a source of tables; the element count of the
                // vectors is set separately below.
                TensorMesh m(dim, 1, p, q1);
                std::vector<double> value, deriv, w;
                m.expanded(value, deriv, w);
                const CeedElemTopology topo = dim == 1   ? CEED_TOPOLOGY_LINE
                                              : dim == 2 ? CEED_TOPOLOGY_QUAD
                                                         : CEED_TOPOLOGY_HEX;
                CeedBasis tensor = nullptr, dense = nullptr;
                CEED_OK(CeedBasisCreateTensorH1(ctx.ceed, dim, 2, m.P1, m.Q1, m.interp1d.data(),
                                                m.grad1d.data(), m.qx1d.data(), m.qw1d.data(), &tensor));
                // The reference point coordinates are passed as null: expanded() delivers none,
                // and interpolation, gradient and weights need only the three tables.
                CEED_OK(CeedBasisCreateH1(ctx.ceed, topo, 2, m.P, m.Q, value.data(), deriv.data(), nullptr,
                                          w.data(), &dense));
                const int nelem = 5, nc = 2;
                for (CeedEvalMode mode : {CEED_EVAL_INTERP, CEED_EVAL_GRAD, CEED_EVAL_WEIGHT}) {
                    // A gradient has one value per direction at each point, the other modes one.
                    const int qc = mode == CEED_EVAL_GRAD ? dim : 1;
                    // For order 2 in 3-D with 3 points per direction: 5·2·27 = 270 node values,
                    // 810 gradient values, 270 interpolated values. Weights do not depend on the
                    // component, so there are just 5·27 = 135.
                    const std::size_t nodeLen = std::size_t(nelem) * nc * m.P;
                    const std::size_t ptLen = mode == CEED_EVAL_WEIGHT ? std::size_t(nelem) * m.Q
                                                                       : std::size_t(nelem) * nc * qc * m.Q;
                    CeedVector u = makeVector(ctx.ceed, randomVector(nodeLen, 1)), v1 = nullptr, v2 = nullptr;
                    CeedVector w1 = nullptr, w2 = nullptr;
                    // Independent random point data for the transpose. Feeding v1 back instead
                    // would tie the two directions together and weaken the adjoint check.
                    CeedVector vin = makeVector(ctx.ceed, randomVector(ptLen, 2));
                    CeedVectorCreate(ctx.ceed, CeedSize(ptLen), &v1);
                    CeedVectorCreate(ctx.ceed, CeedSize(ptLen), &v2);
                    CeedVectorCreate(ctx.ceed, CeedSize(nodeLen), &w1);
                    CeedVectorCreate(ctx.ceed, CeedSize(nodeLen), &w2);
                    CEED_OK(CeedBasisApply(tensor, nelem, CEED_NOTRANSPOSE, mode, u, v1));
                    CEED_OK(CeedBasisApply(dense, nelem, CEED_NOTRANSPOSE, mode, u, v2));
                    const auto a = read(v1), b = read(v2);
                    // Rounding grows with the size of the values (large at high order).
                    const auto scale = [](const std::vector<double>& x) {
                        // Starting from 1 keeps the tolerance from shrinking below its absolute
                        // value when all entries are small.
                        double s = 1.0;
                        for (double xi : x)
                            s = std::max(s, std::fabs(xi));
                        return s;
                    };
                    for (std::size_t i = 0; i < a.size(); ++i)
                        EXPECT_NEAR(a[i], b[i], 1e-14 * scale(b));
                    // Weights are only produced, never applied to a field, so this mode has no
                    // transpose to compare.
                    if (mode != CEED_EVAL_WEIGHT) {
                        CEED_OK(CeedBasisApply(tensor, nelem, CEED_TRANSPOSE, mode, vin, w1));
                        CEED_OK(CeedBasisApply(dense, nelem, CEED_TRANSPOSE, mode, vin, w2));
                        const auto c = read(w1), d = read(w2);
                        for (std::size_t i = 0; i < c.size(); ++i)
                            EXPECT_NEAR(c[i], d[i], 1e-13 * scale(d));
                        // Adjoint identity <B u, v> = <u, Bᵀ v>.
                        const double left = dot(a, read(vin));
                        // Unlike the comparison above, this does not rely on the dense basis: it
                        // ties the tensor transpose to the tensor forward apply.
                        EXPECT_NEAR(left, dot(read(u), c), 1e-13 * std::max(1.0, std::fabs(left)));
                    }
                    for (CeedVector* x : {&u, &v1, &v2, &w1, &w2, &vin})
                        CeedVectorDestroy(x);
                }
                CeedBasisDestroy(&tensor);
                CeedBasisDestroy(&dense);
            }
}

// Batches are a scheduling detail: results are bitwise independent of the batch size.
TEST(Batching, ResultsIndependentOfBatchSize) {
    // Filled by the first pass; the later batch sizes are compared with it.
    std::vector<double> reference;
    for (CeedInt batch : {0, 1, 3}) {
        // A fresh Context per size, with the limit set before the operators are built, so nothing
        // prepared under another limit is reused.
        Context ctx;
        CEED_OK(CeedliteSetMaxBatchElements(ctx.ceed, batch));
        auto pb = tensorProblem(ctx.ceed, 3, 2, 2);
        const auto x = randomVector(pb->ndofs, 11);
        auto y = apply(pb->diff, x, pb->ndofs);
        const auto ym = apply(pb->mass, x, pb->ndofs);
        // Both results are joined into one vector, so entries from ndofs onward belong to the mass
        // operator.
        y.insert(y.end(), ym.begin(), ym.end());
        if (reference.empty())
            reference = y;
        else
            for (std::size_t i = 0; i < y.size(); ++i)
                ASSERT_EQ(y[i], reference[i]) << "batch " << batch;
    }
}

// Point data stored element by element ([e][c][q], the backend strides) is read in place by an
// element-by-element kernel call; stored component-major over all elements it is gathered into the
// batch first. Both see the same values at every point, so the results agree bitwise, and with
// point data that differs from element to element they equal the assembled matrix.
TEST(Batching, PointDataReadInPlaceEqualsGathered) {
    for (int p : {1, 2, 4}) {
        SCOPED_TRACE(::testing::Message() << "p" << p);
        Context ctx;
        // Supplies only the sizes, restriction and basis; the operators below use random point
        // data instead of pb's own.
        auto pb = tensorProblem(ctx.ceed, 3, 2, p);
        const int dim = 3, dd = dim * dim, Q = pb->Q, E = pb->nelem;
        int ctxDim = dim;
        // Random values differ per element and are not symmetric in i and j, so mixing up elements
        // or components changes the result.
        const std::vector<double> byElement = randomVector(std::size_t(E) * Q * dd, 23);
        // The same values reordered from [e][c][q] to [c][e][q]. With E = 2, Q = 4 and dd = 9, the
        // value e = 1, c = 2, q = 3 moves from (9 + 2)·4 + 3 = 47 to (2·2 + 1)·4 + 3 = 23.
        std::vector<double> byComponent(byElement.size());
        for (int e = 0; e < E; ++e)
            for (int c = 0; c < dd; ++c)
                for (int q = 0; q < Q; ++q)
                    byComponent[(std::size_t(c) * E + e) * Q + q] =
                        byElement[(std::size_t(e) * dd + c) * Q + q];
        // Strides per point, component and element. For the example above, 3·1 + 2·8 + 1·4 = 23,
        // the position used when filling byComponent.
        const CeedInt componentMajor[3] = {1, E * Q, Q};
        std::vector<double> results[2];
        for (int layout = 0; layout < 2; ++layout) {
            CeedElemRestriction qr = nullptr;
            CEED_OK(CeedElemRestrictionCreateStrided(ctx.ceed, E, Q, dd, CeedSize(byElement.size()),
                                                     layout == 0 ? CEED_STRIDES_BACKEND : componentMajor,
                                                     &qr));
            // The data order must go with the strides chosen just above; swapping either alone
            // would feed the kernel permuted values.
            CeedVector qd = makeVector(ctx.ceed, layout == 0 ? byElement : byComponent);
            CeedQFunction qf = nullptr;
            CeedQFunctionContext qctx = nullptr;
            CeedOperator op = nullptr;
            CEED_OK(CeedQFunctionCreateInterior(ctx.ceed, 1, diffusionKernel, "tests:diffusion", &qf));
            CEED_OK(CeedQFunctionAddInput(qf, "qdata", dd, CEED_EVAL_NONE));
            CEED_OK(CeedQFunctionAddInput(qf, "du", dim, CEED_EVAL_GRAD));
            CEED_OK(CeedQFunctionAddOutput(qf, "dv", dim, CEED_EVAL_GRAD));
            CEED_OK(CeedQFunctionContextCreate(ctx.ceed, &qctx));
            CEED_OK(CeedQFunctionContextSetData(qctx, CEED_MEM_HOST, CEED_COPY_VALUES, sizeof ctxDim, &ctxDim));
            CEED_OK(CeedQFunctionSetContext(qf, qctx));
            CeedQFunctionContextDestroy(&qctx);
            CEED_OK(CeedOperatorCreate(ctx.ceed, qf, nullptr, nullptr, &op));
            CeedQFunctionDestroy(&qf);
            CEED_OK(CeedOperatorSetField(op, "qdata", qr, CEED_BASIS_NONE, qd));
            CEED_OK(CeedOperatorSetField(op, "du", pb->rstr, pb->basis, CEED_VECTOR_ACTIVE));
            CEED_OK(CeedOperatorSetField(op, "dv", pb->rstr, pb->basis, CEED_VECTOR_ACTIVE));
            // The fixed seed gives both layouts the same input, which the bitwise comparison after
            // the loop needs.
            const auto x = randomVector(pb->ndofs, 31);
            results[layout] = apply(op, x, pb->ndofs);
            // One matrix check is enough: the second layout is tied to the first by exact equality
            // below. The kernel data is unrelated to refDiff, so the operator's own assembled
            // matrix serves here.
            if (layout == 0) {
                const std::vector<double> A = assembleDense(op, pb->ndofs, pb->ndofs);
                const std::vector<double> Ax = matVec(A, x, pb->ndofs);
                for (int i = 0; i < pb->ndofs; ++i)
                    EXPECT_NEAR(results[0][i], Ax[i], 1e-13 * (maxAbs(Ax) + 1)) << "row " << i;
            }
            CeedOperatorDestroy(&op);
            CeedVectorDestroy(&qd);
            CeedElemRestrictionDestroy(&qr);
        }
        for (int i = 0; i < pb->ndofs; ++i)
            ASSERT_EQ(results[0][i], results[1][i]) << "row " << i;
    }
}

TEST(Batching, ApplyAllocatesNothing) {
    Context ctx;
    auto pb = tensorProblem(ctx.ceed, 2, 3, 3);
    CeedVector in = makeVector(ctx.ceed, randomVector(pb->ndofs, 5)), out = nullptr;
    CEED_OK(CeedVectorCreate(ctx.ceed, pb->ndofs, &out));
    // A warm-up, so that work done on a first apply stays outside the count. The mass operator
    // gets none, so even its first apply must not allocate.
    CEED_OK(CeedOperatorApply(pb->diff, in, out, CEED_REQUEST_IMMEDIATE));
    // Both counters are read after all vectors exist. From here to the checks, any container
    // created in this test would be counted too.
    const CeedSize layerBefore = CeedliteGetAllocationCount();
    const long long newBefore = g_newCalls.load();
    for (int i = 0; i < 100; ++i) {
        // Two counters are watched because they cover different things: the library's own
        // allocation count and operator new across the test binary.
        ASSERT_EQ(CeedOperatorApply(pb->diff, in, out, CEED_REQUEST_IMMEDIATE), 0);
        ASSERT_EQ(CeedOperatorApplyAdd(pb->mass, in, out, CEED_REQUEST_IMMEDIATE), 0);
    }
    EXPECT_EQ(CeedliteGetAllocationCount(), layerBefore);
    EXPECT_EQ(g_newCalls.load(), newBefore);
    CeedVectorDestroy(&in);
    CeedVectorDestroy(&out);
}

// One context per thread: concurrent builds and applications give the serial result bitwise.
TEST(Threads, ContextsAreIndependent) {
    // Builds, applies and takes a diagonal entirely within its own Ceed, and shares nothing with
    // other calls but the code and constant data. Diffusion results come first in y, the mass
    // diagonal after them.
    auto run = [](std::vector<double>& y) {
        Ceed ceed = nullptr;
        CeedInit("/cpu/self/opt/blocked", &ceed);
        {
            // The inner scope ends before CeedDestroy, so the Problem releases its objects while
            // the context still exists.
            auto pb = tensorProblem(ceed, 3, 2, 2);
            const auto x = randomVector(pb->ndofs, 13);
            y = apply(pb->diff, x, pb->ndofs);
            CeedVector d = makeVector(ceed, std::vector<double>(pb->ndofs, 0.0));
            CeedOperatorLinearAssembleAddDiagonal(pb->mass, d, CEED_REQUEST_IMMEDIATE);
            const auto dv = read(d);
            y.insert(y.end(), dv.begin(), dv.end());
            CeedVectorDestroy(&d);
        }
        CeedDestroy(&ceed);
    };
    std::vector<double> serial;
    run(serial);
    // Sized before any thread starts, so the references handed out stay valid, and each thread
    // writes only to its own element.
    std::vector<std::vector<double>> results(8);
    std::vector<std::thread> threads;
    // std::thread copies its arguments; std::ref is what makes run() write into the shared
    // vector's element.
    for (auto& r : results)
        threads.emplace_back(run, std::ref(r));
    // Joining makes the results visible to this thread, and destroying a thread that is still
    // joinable would terminate the program.
    for (auto& t : threads)
        t.join();
    // Whole vectors are compared exactly, so even a last-bit difference between a concurrent run
    // and the serial one fails.
    for (const auto& r : results)
        EXPECT_EQ(r, serial);
}

} // namespace
