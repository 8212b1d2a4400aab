// Full assembly with oriented, curl-oriented and strided restrictions against a dense reference
// Σ_e G_outᵀ S_outᵀ A_e S_in G_in built from the test's own tables, the COO pattern rules, and the
// assembly data accessors from which callers rebuild element matrices.
#include "Fixtures.hpp"

#include "ceed/backend.h"

using namespace ceedtest;

namespace {

// Per point: (v, dv_x, dv_y) = w · C · (u, du_x, du_y) with a non-symmetric C.
const double kC[3][3] = {{1.0, 0.5, -0.25}, {0.2, 2.0, 0.3}, {-0.4, 0.1, 1.5}};

int coupledKernel(void*, CeedInt Q, const CeedScalar* const* in, CeedScalar* const* out) {
    // The inputs arrive in the order in which CoupledForm adds them: weight, value, gradient.
    const CeedScalar *w = in[0], *u = in[1], *du = in[2];
    for (CeedInt q = 0; q < Q; ++q) {
        // Gradients are stored by component, with all points of d/dx first and then all points of
        // d/dy, so du[Q + q] is the y derivative at point q. The output out[1] uses the same
        // layout.
        const double x[3] = {u[q], du[q], du[Q + q]};
        double y[3];
        // The weight is part of the kernel, so the derivative of output b with respect to input a
        // at a point is w · kC[b][a]. This product is what the assembled point data D contain.
        for (int b = 0; b < 3; ++b)
            y[b] = w[q] * (kC[b][0] * x[0] + kC[b][1] * x[1] + kC[b][2] * x[2]);
        out[0][q] = y[0];
        out[1][q] = y[1];
        out[1][Q + q] = y[2];
    }
    return 0;
}

// The same with the value u coupled to nothing: its column of the coupling is zero.
const double kGradientOnly[3][3] = {{0.0, 0.5, -0.25}, {0.0, 2.0, 0.3}, {0.0, 0.1, 1.5}};

int gradientOnlyKernel(void*, CeedInt Q, const CeedScalar* const* in, CeedScalar* const* out) {
    // in[1], the value u, is deliberately not read. Its derivative is then exactly zero rather
    // than merely small, which is what the bit-for-bit test counts as uncoupled.
    const CeedScalar *w = in[0], *du = in[2];
    for (CeedInt q = 0; q < Q; ++q) {
        double y[3];
        for (int b = 0; b < 3; ++b)
            y[b] = w[q] * (kGradientOnly[b][1] * du[q] + kGradientOnly[b][2] * du[Q + q]);
        out[0][q] = y[0];
        out[1][q] = y[1];
        out[1][Q + q] = y[2];
    }
    return 0;
}

// The kind decides S and the numbering. Standard, Oriented and CurlOriented share the mesh
// numbering, whereas Strided gives each element unknowns of its own.
enum class Kind { Standard, Oriented, CurlOriented, Strided };

// A restriction of the quad mesh's elements, with its dense per-element transform S and gather.
struct Restriction {
    Kind kind;
    int lsize = 0;
    // Which arrays are filled depends on the kind: offsets stays empty for Strided, orients is
    // filled for Oriented and curl for CurlOriented. The methods S and global read just the ones
    // that belong to the kind.
    std::vector<CeedInt> offsets;
    std::vector<bool> orients;
    std::vector<CeedInt8> curl;
    CeedElemRestriction rstr = nullptr;

    Restriction(Ceed ceed, Kind k, const TensorMesh& m, unsigned seed) : kind(k) {
        // The sequence of mt19937 is fixed by the C++ standard, so a seed gives the same
        // orientations on each platform. Different seeds give an input and an output of the same
        // kind different transforms.
        std::mt19937 gen(seed);
        const int P = m.P, E = m.nelem;
        if (k == Kind::Strided) {
            // Element e owns entries e · P to e · P + P − 1. Nodes on a shared edge are counted
            // once per element, so this size is larger than ndofs.
            lsize = E * P;
            const CeedInt strides[3] = {1, P, P};
            EXPECT_EQ(CeedElemRestrictionCreateStrided(ceed, E, P, 1, lsize, strides, &rstr), 0);
            return;
        }
        lsize = m.ndofs;
        offsets = m.offsets;
        if (k == Kind::Standard) {
            EXPECT_EQ(CeedElemRestrictionCreate(ceed, E, P, 1, 1, lsize, CEED_MEM_HOST, CEED_COPY_VALUES,
                                                offsets.data(), &rstr),
                      0);
        }
        if (k == Kind::Oriented) {
            // The random flags are drawn into char because a plain auto& cannot bind to the proxy
            // elements of std::vector<bool>.
            std::vector<char> o(std::size_t(E) * P);
            for (auto& x : o)
                x = gen() % 2;
            orients.assign(o.begin(), o.end());
            // The library wants a contiguous bool array, which std::vector<bool> does not provide.
            // With CEED_COPY_VALUES this buffer may be freed at the end of the block.
            std::unique_ptr<bool[]> b(new bool[o.size()]);
            for (std::size_t i = 0; i < o.size(); ++i)
                b[i] = o[i];
            EXPECT_EQ(CeedElemRestrictionCreateOriented(ceed, E, P, 1, 1, lsize, CEED_MEM_HOST,
                                                        CEED_COPY_VALUES, offsets.data(), b.get(), &rstr),
                      0);
        }
        if (k == Kind::CurlOriented) {
            // Three numbers per node k, for the entries of row k left of, on and right of the
            // diagonal of S.
            curl.resize(3 * std::size_t(E) * P);
            for (auto& x : curl)
                x = static_cast<CeedInt8>(int(gen() % 4) - 1); // -1, 0, 1, 2
            // The random data also fill the left entry of each element's first node and the right
            // entry of its last node. Those fall outside the matrix, and S() leaves them out, so
            // the library must ignore them too.
            EXPECT_EQ(CeedElemRestrictionCreateCurlOriented(ceed, E, P, 1, 1, lsize, CEED_MEM_HOST,
                                                            CEED_COPY_VALUES, offsets.data(), curl.data(),
                                                            &rstr),
                      0);
        }
    }
    ~Restriction() { CeedElemRestrictionDestroy(&rstr); }

    // Maps local node k of element e to its entry in the L-vector. Signs and tridiagonal factors
    // are not applied here; they belong to S.
    int global(int e, int k, int P) const { return kind == Kind::Strided ? e * P + k : offsets[e * P + k]; }
    // Dense S (P × P, row-major) of element e: E = S · L_local.
    std::vector<double> S(int e, int P) const {
        std::vector<double> s(std::size_t(P) * P, 0.0);
        for (int k = 0; k < P; ++k) {
            if (kind == Kind::Oriented) {
                s[k * P + k] = orients[e * P + k] ? -1.0 : 1.0;
            } else if (kind == Kind::CurlOriented) {
                // Row k takes the triple that starts at 3 · (e · P + k).
                const CeedInt8* co = &curl[3 * (std::size_t(e) * P + k)];
                // The guards drop the neighbour that does not exist. With P = 3, row 0 is (co[1],
                // co[2], 0) and row 2 is (0, co[0], co[1]), each with its own triple.
                if (k > 0) s[k * P + k - 1] = co[0];
                s[k * P + k] = co[1];
                if (k < P - 1) s[k * P + k + 1] = co[2];
            } else {
                s[k * P + k] = 1.0;
            }
        }
        return s;
    }
};

struct CoupledForm {
    // Every restriction handed to op() or reference() must be built from this same mesh, since
    // both take their node and element counts from it.
    TensorMesh m{2, 2, 2};
    // Tables of the two-dimensional basis at all points, used by the reference alone. The library
    // gets the one-dimensional tables instead, so the two sides compute the products separately.
    std::vector<double> value, deriv, w;
    CeedBasis basis = nullptr;
    CeedQFunction qf = nullptr;
    // The kernel can be swapped, but elementMatrix() and therefore reference() use kC. They
    // describe the operator only when the form is built with coupledKernel.
    explicit CoupledForm(Ceed ceed, CeedQFunctionUser kernel = coupledKernel) {
        m.expanded(value, deriv, w);
        EXPECT_EQ(CeedBasisCreateTensorH1(ceed, 2, 1, m.P1, m.Q1, m.interp1d.data(), m.grad1d.data(),
                                          m.qx1d.data(), m.qw1d.data(), &basis),
                  0);
        EXPECT_EQ(CeedQFunctionCreateInterior(ceed, 1, kernel, "tests:coupled", &qf), 0);
        // The order of these calls fixes the indices in[0], in[1], in[2] and out[0], out[1] that
        // the kernels use.
        CeedQFunctionAddInput(qf, "w", 1, CEED_EVAL_WEIGHT);
        CeedQFunctionAddInput(qf, "u", 1, CEED_EVAL_INTERP);
        CeedQFunctionAddInput(qf, "du", 2, CEED_EVAL_GRAD);
        CeedQFunctionAddOutput(qf, "v", 1, CEED_EVAL_INTERP);
        CeedQFunctionAddOutput(qf, "dv", 2, CEED_EVAL_GRAD);
    }
    ~CoupledForm() {
        CeedBasisDestroy(&basis);
        CeedQFunctionDestroy(&qf);
    }
    // Builds an operator whose input and output may use different restrictions, which makes it
    // rectangular when their sizes differ. The caller destroys the result.
    CeedOperator op(Ceed ceed, const Restriction& in, const Restriction& out) const {
        CeedOperator o = nullptr;
        EXPECT_EQ(CeedOperatorCreate(ceed, qf, nullptr, nullptr, &o), 0);
        // Weights come from the basis alone, so this field has neither a restriction nor a vector.
        EXPECT_EQ(CeedOperatorSetField(o, "w", CEED_ELEMRESTRICTION_NONE, basis, CEED_VECTOR_NONE), 0);
        // 'u' and 'du' share one restriction and one basis, as do 'v' and 'dv' on the output side.
        // The assembly data therefore group them under a single active basis with three modes.
        EXPECT_EQ(CeedOperatorSetField(o, "u", in.rstr, basis, CEED_VECTOR_ACTIVE), 0);
        EXPECT_EQ(CeedOperatorSetField(o, "du", in.rstr, basis, CEED_VECTOR_ACTIVE), 0);
        EXPECT_EQ(CeedOperatorSetField(o, "v", out.rstr, basis, CEED_VECTOR_ACTIVE), 0);
        EXPECT_EQ(CeedOperatorSetField(o, "dv", out.rstr, basis, CEED_VECTOR_ACTIVE), 0);
        EXPECT_EQ(CeedOperatorCheckReady(o), 0);
        return o;
    }
    // The element matrix A_e (same for every element: reference-space form).
    std::vector<double> elementMatrix() const {
        const int P = m.P, Q = m.Q;
        // Mode 0 is the value and modes 1 and 2 are the x and y derivatives, the same order as the
        // rows and columns of kC. For a = 2 the table row is Q + q.
        auto B = [&](int a, int q, int k) {
            return a == 0 ? value[q * P + k] : deriv[((a - 1) * Q + q) * P + k];
        };
        std::vector<double> A(std::size_t(P) * P, 0.0);
        // Rows belong to the output (test) function and columns to the input (trial) function.
        // Because kC is not symmetric, exchanging r and c or a and b anywhere would give a
        // different matrix.
        for (int r = 0; r < P; ++r)
            for (int c = 0; c < P; ++c)
                for (int q = 0; q < Q; ++q)
                    for (int b = 0; b < 3; ++b)
                        for (int a = 0; a < 3; ++a)
                            A[r * P + c] += w[q] * B(b, q, r) * kC[b][a] * B(a, q, c);
        return A;
    }
    std::vector<double> reference(const Restriction& in, const Restriction& out) const {
        const int P = m.P;
        const auto Ae = elementMatrix();
        // Dense and row-major with out.lsize rows and in.lsize columns, the same layout that the
        // assembled matrix is compared in.
        std::vector<double> R(std::size_t(out.lsize) * in.lsize, 0.0);
        for (int e = 0; e < m.nelem; ++e) {
            const auto Si = in.S(e, P), So = out.S(e, P);
            for (int k = 0; k < P; ++k)
                for (int l = 0; l < P; ++l) {
                    double s = 0.0; // (So^T Ae Si)(k, l)
                    for (int r = 0; r < P; ++r)
                        for (int c = 0; c < P; ++c)
                            s += So[r * P + k] * Ae[r * P + c] * Si[c * P + l];
                    // Adding instead of assigning matters because elements share nodes, and their
                    // contributions to the same entry have to sum up.
                    R[std::size_t(out.global(e, k, P)) * in.lsize + in.global(e, l, P)] += s;
                }
        }
        return R;
    }
};

// What a caller of the backend interface reads to rebuild element matrices: the active bases with their
// tables, the points' data D with its layout, and the COO values the backend assembles with their rows
// and columns.
struct BackendAssembly {
    // The bases and tables are borrowed from the operator's assembly data, so release() does not
    // touch them and they must not be used once the operator is gone.
    CeedBasis *bIn = nullptr, *bOut = nullptr;
    const CeedScalar **tIn = nullptr, **tOut = nullptr;
    CeedVector D = nullptr;
    CeedElemRestriction Dr = nullptr;
    // Strides of the E-layout of D in the order point, component, element: a value is found at q ·
    // layout[0] + component · layout[1] + e · layout[2].
    CeedInt layout[3] = {};
    // Host copies of D and of the COO values. They keep the first results when D or vals is
    // written again later.
    std::vector<double> Dv, v;
    CeedSize n = 0;
    CeedInt *rows = nullptr, *cols = nullptr;
    CeedVector vals = nullptr;

    // A failing CEED_OK ends just this function, so callers have to check HasFatalFailure() before
    // using the members.
    void build(Ceed ceed, CeedOperator op) {
        CeedOperatorAssemblyData data = nullptr;
        CEED_OK(CeedOperatorGetOperatorAssemblyData(op, &data));
        CEED_OK(CeedOperatorAssemblyDataGetBases(data, nullptr, &bIn, &tIn, nullptr, &bOut, &tOut));
        // D and Dr are still null, so this call creates them, and release() has to destroy them.
        // Passing them in again later updates the same objects.
        CEED_OK(CeedOperatorLinearAssembleQFunctionBuildOrUpdate(op, &D, &Dr, CEED_REQUEST_IMMEDIATE));
        CEED_OK(CeedElemRestrictionGetELayout(Dr, layout));
        Dv = read(D);
        // The library allocates the index arrays and the caller takes them over. They come from
        // the C heap and are returned with std::free.
        CEED_OK(CeedOperatorLinearAssembleSymbolic(op, &n, &rows, &cols));
        CEED_OK(CeedVectorCreate(ceed, n, &vals));
        CEED_OK(CeedOperatorLinearAssemble(op, vals));
        v = read(vals);
    }
    // Before the operator is destroyed.
    void release() {
        std::free(rows);
        std::free(cols);
        // Clearing the pointers makes a second release() harmless, since std::free accepts null.
        rows = cols = nullptr;
        CeedVectorDestroy(&vals);
        CeedVectorDestroy(&D);
        CeedElemRestrictionDestroy(&Dr);
    }
};

struct KindPair {
    const char* name;
    Kind in, out;
};

void PrintTo(const KindPair& k, std::ostream* os) {
    *os << k.name;
}

class OrientedAssembly : public ::testing::TestWithParam<KindPair> {};

// The mixed pairs catch code that uses the input's transform for the output or the other way
// round. The last pair also has different vector sizes, which makes the operator rectangular.
INSTANTIATE_TEST_SUITE_P(Restrictions, OrientedAssembly,
                         ::testing::Values(KindPair{"standard", Kind::Standard, Kind::Standard},
                                           KindPair{"oriented", Kind::Oriented, Kind::Oriented},
                                           KindPair{"curl_oriented", Kind::CurlOriented, Kind::CurlOriented},
                                           KindPair{"oriented_to_curl", Kind::Oriented, Kind::CurlOriented},
                                           KindPair{"curl_to_strided", Kind::CurlOriented, Kind::Strided}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_P(OrientedAssembly, CooApplyAndDiagonalMatchDenseReference) {
    Context ctx;
    CoupledForm s(ctx.ceed);
    // Seeds 1 and 2 differ so that, within the oriented and the curl-oriented pairs, the input and
    // output transforms are not the same.
    Restriction in(ctx.ceed, GetParam().in, s.m, 1), out(ctx.ceed, GetParam().out, s.m, 2);
    CeedOperator op = s.op(ctx.ceed, in, out);
    const auto ref = s.reference(in, out);
    CeedSize n = 0;
    const auto A = assembleDense(op, out.lsize, in.lsize, &n);
    // One entry per element and node pair. Duplicates from shared nodes stay separate in the COO
    // list and are summed when the dense matrix is formed.
    EXPECT_EQ(n, CeedSize(s.m.nelem) * s.m.P * s.m.P);
    // The tolerance follows the largest entry of the reference. An error relative to each entry
    // would be too strict where contributions cancel to nearly zero.
    const double scale = maxAbs(ref);
    for (std::size_t i = 0; i < A.size(); ++i)
        ASSERT_NEAR(A[i], ref[i], 1e-13 * scale) << "entry " << i;

    // The apply takes a different path through the library than assembly does, so it is compared
    // with the reference on a random vector as well.
    const auto x = randomVector(in.lsize, 4);
    const auto y = apply(op, x, out.lsize), Ax = matVec(ref, x, out.lsize);
    for (int i = 0; i < out.lsize; ++i)
        EXPECT_NEAR(y[i], Ax[i], 1e-13 * (maxAbs(Ax) + 1));

    // The call adds to what the vector holds, so it starts from zeros to leave just the diagonal.
    CeedVector diag = makeVector(ctx.ceed, std::vector<double>(out.lsize, 0.0));
    const int rc = CeedOperatorLinearAssembleAddDiagonal(op, diag, CEED_REQUEST_IMMEDIATE);
    // A diagonal exists only for a square operator. For curl_to_strided the input has ndofs
    // entries and the output E · P, and the call must report a dimension error instead.
    if (in.lsize == out.lsize) {
        EXPECT_EQ(rc, 0);
        const auto d = read(diag);
        for (int i = 0; i < out.lsize; ++i)
            EXPECT_NEAR(d[i], ref[std::size_t(i) * in.lsize + i], 1e-13 * scale);
    } else {
        EXPECT_EQ(rc, CEED_ERROR_DIMENSION);
    }
    CeedVectorDestroy(&diag);
    CeedOperatorDestroy(&op);
}

// Rebuilding each element matrix from the assembly data, as callers of the backend interface do,
// gives the COO values of that element.
TEST_P(OrientedAssembly, AssemblyDataRebuildsElementMatrices) {
    Context ctx;
    CoupledForm s(ctx.ceed);
    Restriction in(ctx.ceed, GetParam().in, s.m, 5), out(ctx.ceed, GetParam().out, s.m, 6);
    CeedOperator op = s.op(ctx.ceed, in, out);
    CeedOperatorAssemblyData data = nullptr;
    CEED_OK(CeedOperatorGetOperatorAssemblyData(op, &data));
    CeedInt nbIn = 0, nbOut = 0, *nmIn = nullptr, *nmOut = nullptr;
    const CeedEvalMode **modesIn = nullptr, **modesOut = nullptr;
    CeedSize **offIn = nullptr, **offOut = nullptr, K = 0;
    CEED_OK(CeedOperatorAssemblyDataGetEvalModes(data, &nbIn, &nmIn, &modesIn, &offIn, &nbOut, &nmOut,
                                                 &modesOut, &offOut, &K));
    // ASSERT stops the test here because the code below reads entry [0] of the per-basis arrays.
    ASSERT_EQ(nbIn, 1);
    ASSERT_EQ(nbOut, 1);
    // Three modes: one for the value and one for each of the two gradient directions, which is why
    // CEED_EVAL_GRAD is expected twice in a row.
    ASSERT_EQ(nmIn[0], 3);
    EXPECT_EQ(K, 3);
    const CeedEvalMode expectedModes[3] = {CEED_EVAL_INTERP, CEED_EVAL_GRAD, CEED_EVAL_GRAD};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(modesIn[0][i], expectedModes[i]);
        // The offsets number the components of D. With one basis and one component they are simply
        // 0, 1, 2.
        EXPECT_EQ(offIn[0][i], i);
        EXPECT_EQ(modesOut[0][i], expectedModes[i]);
        EXPECT_EQ(offOut[0][i], i);
    }
    CeedElemRestriction *rIn = nullptr, *rOut = nullptr;
    CEED_OK(CeedOperatorAssemblyDataGetElemRestrictions(data, nullptr, &rIn, nullptr, &rOut));
    // The handles themselves are compared: the data must refer to the caller's restrictions, not
    // to equivalent new ones.
    EXPECT_EQ(rIn[0], in.rstr);
    EXPECT_EQ(rOut[0], out.rstr);

    BackendAssembly a;
    a.build(ctx.ceed, op);
    // A fatal failure inside build() returns from build() alone. Without this line the test would
    // go on with null tables.
    if (HasFatalFailure()) return;
    EXPECT_EQ(a.bIn[0], s.basis);
    const CeedScalar *const *tIn = a.tIn, *const *tOut = a.tOut;
    const auto& Dv = a.Dv;
    const auto& v = a.v;
    const CeedInt* layout = a.layout;

    const int P = s.m.P, Q = s.m.Q, m = 3;
    for (int e = 0; e < s.m.nelem; ++e) {
        std::vector<double> Ae(std::size_t(P) * P, 0.0);
        for (int r = 0; r < P; ++r)
            for (int c = 0; c < P; ++c)
                for (int q = 0; q < Q; ++q)
                    for (int i = 0; i < m; ++i)
                        for (int j = 0; j < m; ++j) {
                            // The component of D is input offset · K + output offset. For input
                            // du_x (i = 1) and output dv_y (j = 2) it is 1 · 3 + 2 = 5, which
                            // holds w · kC[2][1] = 0.1 · w.
                            const double d = Dv[(offIn[0][i] * K + offOut[0][j]) * layout[1] + q * layout[0] +
                                                e * layout[2]];
                            // In the tables the mode varies faster than the point: row q · m + i
                            // holds the P basis values of mode i at point q. Reading them as i · Q
                            // + q would mix up points and modes.
                            Ae[r * P + c] += tOut[0][(q * m + j) * P + r] * d * tIn[0][(q * m + i) * P + c];
                        }
        // D and the tables know nothing of orientation, so a caller has to apply S on both sides
        // to get the values that the library assembles.
        const auto Si = in.S(e, P), So = out.S(e, P);
        for (int k = 0; k < P; ++k)
            for (int l = 0; l < P; ++l) {
                double t = 0.0;
                for (int r = 0; r < P; ++r)
                    for (int c = 0; c < P; ++c)
                        t += So[r * P + k] * Ae[r * P + c] * Si[c * P + l];
                // COO order is element, then row node, then column node, so an element occupies P
                // · P consecutive entries. The loop relies on this to find each element's block.
                const std::size_t idx = (std::size_t(e) * P + k) * P + l;
                EXPECT_NEAR(v[idx], t, 1e-13) << "element " << e << " (" << k << ", " << l << ")";
                EXPECT_EQ(a.rows[idx], out.global(e, k, P));
                EXPECT_EQ(a.cols[idx], in.global(e, l, P));
            }
    }
    // A second build updates in place; stripping the data keeps assembly working.
    CEED_OK(CeedOperatorLinearAssembleQFunctionBuildOrUpdate(op, &a.D, &a.Dr, CEED_REQUEST_IMMEDIATE));
    // Dv refers to the host copy made by build(), not to D, so this compares the second build with
    // the first, bit for bit.
    EXPECT_EQ(read(a.D), Dv);
    // The pointers obtained from the assembly data above are not used after this call. The next
    // assembly has to recreate whatever it needs.
    CEED_OK(CeedOperatorAssemblyDataStrip(op));
    CEED_OK(CeedOperatorLinearAssemble(op, a.vals));
    EXPECT_EQ(read(a.vals), v);
    a.release();
    CeedOperatorDestroy(&op);
}

// Each element matrix entry is Σ_q Σ_i T(q, i, r) B_i(q, c) summed from zero over the points and, within a
// point, the input modes, with T(q, i, r) = Σ_j B_j(q, r) D(q, i, j) over the output modes that couple
// (D ≠ 0): the same bits whatever the loops' layout, also where an input mode couples to nothing.
TEST(ElementMatrices, SumOverPointsThenModesBitForBit) {
    for (CeedQFunctionUser kernel : {coupledKernel, gradientOnlyKernel}) {
        Context ctx;
        CoupledForm s(ctx.ceed, kernel);
        // The standard restriction makes S the identity, so no extra products add rounding and the
        // COO values are the element matrix entries themselves. The seeds have no effect for this
        // kind.
        Restriction in(ctx.ceed, Kind::Standard, s.m, 1), out(ctx.ceed, Kind::Standard, s.m, 2);
        CeedOperator op = s.op(ctx.ceed, in, out);
        BackendAssembly a;
        a.build(ctx.ceed, op);
        if (HasFatalFailure()) return;
        const CeedScalar *const *tIn = a.tIn, *const *tOut = a.tOut;
        const auto& Dv = a.Dv;
        const auto& v = a.v;
        const CeedInt* layout = a.layout;

        const int P = s.m.P, Q = s.m.Q, m = 3;
        // Counts the triples of element, point and input mode that have no nonzero coupling, to
        // prove that the second kernel really exercises that path.
        std::size_t uncoupled = 0;
        for (int e = 0; e < s.m.nelem; ++e) {
            // T(q, i, r) is stored at (q · m + i) · P + r, the same layout as the tables, and
            // starts from zero for each element.
            std::vector<double> T(std::size_t(Q) * m * P, 0.0);
            for (int q = 0; q < Q; ++q)
                for (int i = 0; i < m; ++i) {
                    bool coupled = false;
                    for (int j = 0; j < m; ++j) {
                        const double d = Dv[(i * m + j) * layout[1] + q * layout[0] + e * layout[2]];
                        // Exact zeros are skipped, following the rule that T sums over the
                        // coupling output modes. An input mode with nothing but zeros keeps a zero
                        // row in T.
                        if (d == 0.0) continue;
                        coupled = true;
                        for (int r = 0; r < P; ++r)
                            T[(std::size_t(q) * m + i) * P + r] += tOut[0][(q * m + j) * P + r] * d;
                    }
                    uncoupled += coupled ? 0 : 1;
                }
            for (int r = 0; r < P; ++r)
                for (int c = 0; c < P; ++c) {
                    double sum = 0.0;
                    // Points outside, modes inside. Floating-point addition is not associative, so
                    // another order could change the last bits and fail the exact comparison
                    // below, even though the result would be equally accurate.
                    for (int q = 0; q < Q; ++q)
                        for (int i = 0; i < m; ++i)
                            sum += T[(std::size_t(q) * m + i) * P + r] * tIn[0][(q * m + i) * P + c];
                    const std::size_t idx = (std::size_t(e) * P + r) * P + c;
                    ASSERT_EQ(v[idx], sum) << "element " << e << " (" << r << ", " << c << ")";
                }
        }
        // The second kernel leaves the value mode uncoupled at every point.
        EXPECT_EQ(uncoupled, kernel == gradientOnlyKernel ? std::size_t(s.m.nelem) * Q : 0u);
        // The operator and its assembly data belong to this pass of the kernel loop, so both are
        // released before the next context is made.
        a.release();
        CeedOperatorDestroy(&op);
    }
}

// The pattern depends only on the restrictions: new passive data change the values, not the pattern.
TEST(CooPattern, StableAcrossPassiveDataChanges) {
    Context ctx;
    TensorMesh m(2, 2, 1);
    CeedBasis basis = nullptr;
    CeedElemRestriction rstr = nullptr, qr = nullptr;
    CEED_OK(CeedBasisCreateTensorH1(ctx.ceed, 2, 3, m.P1, m.Q1, m.interp1d.data(), m.grad1d.data(),
                                    m.qx1d.data(), m.qw1d.data(), &basis));
    // Three components by nodes (component stride = ndofs).
    CEED_OK(CeedElemRestrictionCreate(ctx.ceed, m.nelem, m.P, 3, m.ndofs, 3 * m.ndofs, CEED_MEM_HOST,
                                      CEED_COPY_VALUES, m.offsets.data(), &rstr));
    CEED_OK(CeedElemRestrictionCreateStrided(ctx.ceed, m.nelem, m.Q, 1, m.nelem * m.Q, CEED_STRIDES_BACKEND,
                                             &qr));
    // Both sets of point data are constant and differ by the factor 2.5. The operator is linear in
    // them, so each assembled value must scale by the same factor.
    std::vector<double> q1(m.nelem * m.Q, 1.0), q2(m.nelem * m.Q, 2.5);
    CeedVector qd = makeVector(ctx.ceed, q1);
    // The number of components, handed to the kernel through the QFunction context. It has to
    // agree with the 3 in the 'u' and 'v' fields and in the basis.
    int three = 3;
    CeedQFunction qf = nullptr;
    CeedQFunctionContext qctx = nullptr;
    CEED_OK(CeedQFunctionCreateInterior(ctx.ceed, 1, massKernel, "tests:mass", &qf));
    CEED_OK(CeedQFunctionAddInput(qf, "qdata", 1, CEED_EVAL_NONE));
    CEED_OK(CeedQFunctionAddInput(qf, "u", 3, CEED_EVAL_INTERP));
    CEED_OK(CeedQFunctionAddOutput(qf, "v", 3, CEED_EVAL_INTERP));
    CEED_OK(CeedQFunctionContextCreate(ctx.ceed, &qctx));
    CEED_OK(CeedQFunctionContextSetData(qctx, CEED_MEM_HOST, CEED_COPY_VALUES, sizeof three, &three));
    CEED_OK(CeedQFunctionSetContext(qf, qctx));
    CeedOperator op = nullptr;
    CEED_OK(CeedOperatorCreate(ctx.ceed, qf, nullptr, nullptr, &op));
    CEED_OK(CeedOperatorSetField(op, "qdata", qr, CEED_BASIS_NONE, qd));
    CEED_OK(CeedOperatorSetField(op, "u", rstr, basis, CEED_VECTOR_ACTIVE));
    CEED_OK(CeedOperatorSetField(op, "v", rstr, basis, CEED_VECTOR_ACTIVE));

    CeedSize n1 = 0, n2 = 0;
    CeedInt *r1 = nullptr, *c1 = nullptr, *r2 = nullptr, *c2 = nullptr;
    CEED_OK(CeedOperatorLinearAssembleSymbolic(op, &n1, &r1, &c1));
    // E · NCI · NCO · P_out · P_in entries.
    ASSERT_EQ(n1, CeedSize(m.nelem) * 3 * 3 * m.P * m.P);
    // Spot check of the index formula: element 2, input component 1, output component 2, r = 3, c = 1.
    const CeedSize idx = (((2 * 3 + 1) * 3 + 2) * m.P + 3) * m.P + 1;
    // With P = 4 the index is ((2 · 3 + 1) · 3 + 2) = 23, then 23 · 4 + 3 = 95, then 95 · 4 + 1 =
    // 381, out of 576 entries. The row adds 2 · 9 for output component 2 and the column 1 · 9 for
    // input component 1.
    EXPECT_EQ(r1[idx], m.offsets[2 * m.P + 3] + 2 * m.ndofs);
    EXPECT_EQ(c1[idx], m.offsets[2 * m.P + 1] + 1 * m.ndofs);
    CeedVector vals = nullptr;
    CEED_OK(CeedVectorCreate(ctx.ceed, n1, &vals));
    CEED_OK(CeedOperatorLinearAssemble(op, vals));
    const auto v1 = read(vals);
    // The operator refers to qd, so new contents reach it without setting the field again. The
    // previous values survive in v1, a host copy.
    CEED_OK(CeedVectorSetArray(qd, CEED_MEM_HOST, CEED_COPY_VALUES, q2.data()));
    // A second symbolic call returns its own arrays, so four arrays have to be freed at the end.
    CEED_OK(CeedOperatorLinearAssembleSymbolic(op, &n2, &r2, &c2));
    // The lengths must agree before the arrays are compared, because std::equal reads n1 entries
    // from the second range without knowing its size.
    ASSERT_EQ(n2, n1);
    EXPECT_TRUE(std::equal(r1, r1 + n1, r2));
    EXPECT_TRUE(std::equal(c1, c1 + n1, c2));
    CEED_OK(CeedOperatorLinearAssemble(op, vals));
    const auto v2 = read(vals);
    for (CeedSize k = 0; k < n1; ++k)
        EXPECT_DOUBLE_EQ(v2[k], 2.5 * v1[k]);
    // Components do not couple in a mass operator: entries with ci != co are exact zeros, kept.
    EXPECT_EQ(v1[idx], 0.0);
    // Each component block is the scalar operator: with Σ_k φ_k = 1, 1ᵀ M_c 1 = Σ of the point data.
    const auto A = assembleDense(op, 3 * m.ndofs, 3 * m.ndofs);
    // The block of component c starts at row and column c · ndofs of a matrix with 3 · ndofs
    // columns. Each block should sum to 2.5 · 4 · 9 = 90, as the second set of point data is in
    // effect.
    for (int c = 0; c < 3; ++c) {
        double total = 0.0;
        for (int i = 0; i < m.ndofs; ++i)
            for (int j = 0; j < m.ndofs; ++j)
                total += A[std::size_t(c * m.ndofs + i) * 3 * m.ndofs + c * m.ndofs + j];
        EXPECT_NEAR(total, 2.5 * m.nelem * m.Q, 1e-12);
    }
    for (CeedInt* p : {r1, c1, r2, c2})
        std::free(p);
    CeedVectorDestroy(&vals);
    CeedVectorDestroy(&qd);
    // The context and the QFunction are released by the caller before the operator that uses them,
    // so the operator must keep them alive by itself.
    CeedQFunctionContextDestroy(&qctx);
    CeedQFunctionDestroy(&qf);
    CeedOperatorDestroy(&op);
    CeedBasisDestroy(&basis);
    CeedElemRestrictionDestroy(&rstr);
    CeedElemRestrictionDestroy(&qr);
}

} // namespace
