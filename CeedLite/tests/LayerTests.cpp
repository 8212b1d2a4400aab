// The building blocks one by one: restrictions of every kind against dense references, basis
// tables and quadrature components, the QFunction field layout seen by a probe kernel, context
// bytes, identity interpolation, active point-data inputs, vector borrowing and context queries.
#include "Fixtures.hpp"

#include "ceed/backend.h"
#include "ceed/ceedlite-test.h"

#include <cstring>

using namespace ceedtest;

namespace {

// ---------------------------------------------------------------------------------------------
// Restrictions
// ---------------------------------------------------------------------------------------------

struct RestrictionCase {
    const char* name;
    CeedRestrictionType type;
    // The E-vector has nelem * ncomp * P entries and the L-vector lsize. compstride is the
    // distance in the L-vector between consecutive components of one node; the strided kind does
    // not use it.
    int nelem, P, ncomp, compstride, lsize;
    // Holds nelem * P entries, each the L-index of component 0. Every offset plus (ncomp - 1) *
    // compstride has to stay below lsize, since denseR indexes its columns without a bounds check.
    // Empty for the strided kind.
    std::vector<CeedInt> offsets;
    std::vector<int> orients;     // oriented: one per element node
    // Each triple is one row of a tridiagonal element matrix: the coefficients of the previous
    // node, the node itself and the next node.
    std::vector<int> curl;        // curl-oriented: three per element node
    std::vector<CeedInt> strides; // strided: empty = backend strides
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages instead of a dump of the struct's bytes.
void PrintTo(const RestrictionCase& c, std::ostream* os) {
    *os << c.name;
}

// Dense R (rows: E-vector [e][c][k], columns: L-vector) from the definitions of each kind.
std::vector<double> denseR(const RestrictionCase& rc) {
    // The matrix is stored row by row, so entry (row, col) sits at row * lsize + col. The index is
    // widened to size_t before the multiplication to keep the product out of int.
    const int rows = rc.nelem * rc.ncomp * rc.P;
    std::vector<double> R(std::size_t(rows) * rc.lsize, 0.0);
    for (int e = 0; e < rc.nelem; ++e)
        for (int c = 0; c < rc.ncomp; ++c)
            for (int k = 0; k < rc.P; ++k) {
                // Nodes run fastest, then components, then elements. In standard_by_nodes, e = 1,
                // c = 2, k = 0 gives (1 * 3 + 2) * 3 + 0 = 15.
                const int row = (e * rc.ncomp + c) * rc.P + k;
                // L-index of node l of this element for component c. For e = 1, l = 1, c = 2,
                // standard_by_nodes gives 3 + 2 * 5 = 13, while standard_by_vdim gives 9 + 2 * 1 =
                // 11: the same node and component under two L-vector orderings.
                auto g = [&](int l) { return rc.offsets[e * rc.P + l] + c * rc.compstride; };
                switch (rc.type) {
                case CEED_RESTRICTION_STANDARD:
                    R[std::size_t(row) * rc.lsize + g(k)] += 1.0;
                    break;
                case CEED_RESTRICTION_ORIENTED:
                    // A nonzero flag flips the sign of the node, for all its components alike,
                    // because orients is indexed without c.
                    R[std::size_t(row) * rc.lsize + g(k)] += rc.orients[e * rc.P + k] ? -1.0 : 1.0;
                    break;
                case CEED_RESTRICTION_CURL_ORIENTED: {
                    // The guards on k drop the coefficients that would reach outside the element.
                    // In curl_oriented_p1 the triple {5, -1, 7} therefore leaves just -1. In
                    // curl_oriented_p2, element 0 has dofs 0 and 1 and the triples {0, 1, -1} and
                    // {1, -1, 0}, so both of its rows read u0 - u1.
                    const int* co = &rc.curl[3 * (e * rc.P + k)];
                    if (k > 0) R[std::size_t(row) * rc.lsize + g(k - 1)] += co[0];
                    R[std::size_t(row) * rc.lsize + g(k)] += co[1];
                    if (k < rc.P - 1) R[std::size_t(row) * rc.lsize + g(k + 1)] += co[2];
                    break;
                }
                case CEED_RESTRICTION_STRIDED: {
                    // Empty strides stand for the backend layout, modelled here as (1, P, P *
                    // ncomp). That is the E-vector numbering itself, so R becomes the identity.
                    // Node 1 of component 0 in element 0 reads L entry 1 here, but entry 2 with
                    // the explicit strides {2, 1, 4}.
                    const int s0 = rc.strides.empty() ? 1 : rc.strides[0];
                    const int s1 = rc.strides.empty() ? rc.P : rc.strides[1];
                    const int s2 = rc.strides.empty() ? rc.P * rc.ncomp : rc.strides[2];
                    R[std::size_t(row) * rc.lsize + k * s0 + c * s1 + e * s2] += 1.0;
                    break;
                }
                }
            }
    return R;
}

// Initialisers are positional: offsets, orients, curl, strides. The two by_nodes and by_vdim rows
// describe one mesh in both component orderings. The oriented row reaches dofs 1 and 2 from two
// elements with opposite signs, and curl_oriented_p1 has nonzero outer coefficients that must have
// no effect. A new row needs lsize large enough for its largest offset or stride sum.
const RestrictionCase kRestrictions[] = {
    // Element 1 reaches dof 2 twice.
    {"standard", CEED_RESTRICTION_STANDARD, 3, 3, 1, 1, 6, {0, 1, 2, 2, 3, 2, 4, 5, 0}, {}, {}, {}},
    {"standard_by_nodes", CEED_RESTRICTION_STANDARD, 2, 3, 3, 5, 15, {0, 1, 2, 2, 3, 4}, {}, {}, {}},
    {"standard_by_vdim", CEED_RESTRICTION_STANDARD, 2, 3, 3, 1, 15, {0, 3, 6, 6, 9, 12}, {}, {}, {}},
    {"oriented", CEED_RESTRICTION_ORIENTED, 2, 3, 3, 4, 12, {0, 1, 2, 2, 3, 1}, {1, 0, 1, 0, 0, 1}, {}, {}},
    {"curl_oriented_p2",
     CEED_RESTRICTION_CURL_ORIENTED,
     3,
     2,
     1,
     1,
     4,
     {0, 1, 1, 2, 3, 1},
     {},
     {0, 1, -1, 1, -1, 0, 0, 2, 0, 0, 1, 0, 0, -1, 1, -1, 1, 0},
     {}},
    {"curl_oriented_p3_by_nodes",
     CEED_RESTRICTION_CURL_ORIENTED,
     2,
     3,
     2,
     5,
     10,
     {0, 1, 2, 4, 3, 2},
     {},
     {0, 1, 1, -1, 1, 0, 1, -1, 0, 0, -1, 1, 0, 1, 1, 1, 2, 0},
     {}},
    {"curl_oriented_p1", CEED_RESTRICTION_CURL_ORIENTED, 2, 1, 1, 1, 2, {1, 0}, {}, {5, -1, 7, 3, 1, 9}, {}},
    {"strided_explicit", CEED_RESTRICTION_STRIDED, 3, 2, 2, 1, 12, {}, {}, {}, {2, 1, 4}},
    {"strided_backend", CEED_RESTRICTION_STRIDED, 3, 2, 2, 1, 12, {}, {}, {}, {}},
};

// Adds no state of its own; it exists to hand one RestrictionCase to each test instance.
class Restrictions : public ::testing::TestWithParam<RestrictionCase> {};

// The case name becomes part of the test name, so it has to be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, Restrictions, ::testing::ValuesIn(kRestrictions),
                         [](const auto& i) { return std::string(i.param.name); });

// Builds the restriction of the given kind through its own create call, reads its properties back,
// then compares both directions of Apply with the dense matrix from denseR. The reference matrix
// is formed from the case data alone, so it shares no code with the library's loops.
TEST_P(Restrictions, GatherIsRAndScatterAddsRTranspose) {
    Context ctx;
    const RestrictionCase& rc = GetParam();
    CeedElemRestriction r = nullptr;
    const std::size_t nodes = std::size_t(rc.nelem) * rc.P;
    switch (rc.type) {
    case CEED_RESTRICTION_STANDARD:
        CEED_OK(CeedElemRestrictionCreate(ctx.ceed, rc.nelem, rc.P, rc.ncomp, rc.compstride, rc.lsize,
                                          CEED_MEM_HOST, CEED_COPY_VALUES, rc.offsets.data(), &r));
        break;
    case CEED_RESTRICTION_ORIENTED: {
        // A plain bool array is needed because std::vector<bool> packs its elements and cannot
        // supply a bool pointer.
        std::unique_ptr<bool[]> o(new bool[nodes]);
        for (std::size_t i = 0; i < nodes; ++i)
            o[i] = rc.orients[i];
        CEED_OK(CeedElemRestrictionCreateOriented(ctx.ceed, rc.nelem, rc.P, rc.ncomp, rc.compstride, rc.lsize,
                                                  CEED_MEM_HOST, CEED_COPY_VALUES, rc.offsets.data(), o.get(),
                                                  &r));
        // The array is borrowed from the restriction: each Get is paired with a Restore, and the
        // comparison has to happen between the two.
        const bool* got = nullptr;
        CEED_OK(CeedElemRestrictionGetOrientations(r, CEED_MEM_HOST, &got));
        for (std::size_t i = 0; i < nodes; ++i)
            EXPECT_EQ(got[i], bool(rc.orients[i]));
        CEED_OK(CeedElemRestrictionRestoreOrientations(r, &got));
        break;
    }
    case CEED_RESTRICTION_CURL_ORIENTED: {
        // The table keeps plain ints for easy initialisation; the library takes 8-bit
        // coefficients, so table values have to fit into -128..127.
        std::vector<CeedInt8> co(rc.curl.begin(), rc.curl.end());
        CEED_OK(CeedElemRestrictionCreateCurlOriented(ctx.ceed, rc.nelem, rc.P, rc.ncomp, rc.compstride,
                                                      rc.lsize, CEED_MEM_HOST, CEED_COPY_VALUES,
                                                      rc.offsets.data(), co.data(), &r));
        const CeedInt8* got = nullptr;
        CEED_OK(CeedElemRestrictionGetCurlOrientations(r, CEED_MEM_HOST, &got));
        EXPECT_TRUE(std::equal(co.begin(), co.end(), got));
        CEED_OK(CeedElemRestrictionRestoreCurlOrientations(r, &got));
        break;
    }
    case CEED_RESTRICTION_STRIDED:
        CEED_OK(CeedElemRestrictionCreateStrided(
            ctx.ceed, rc.nelem, rc.P, rc.ncomp, rc.lsize,
            rc.strides.empty() ? CEED_STRIDES_BACKEND : rc.strides.data(), &r));
        break;
    }
    // Getters return what was given.
    CeedRestrictionType type;
    // These start from 0, a value no case has, so a getter that returned success without writing
    // would fail the comparisons below.
    CeedInt n = 0, P = 0, nc = 0, layout[3];
    CeedSize lsize = 0;
    CEED_OK(CeedElemRestrictionGetType(r, &type));
    CEED_OK(CeedElemRestrictionGetNumElements(r, &n));
    CEED_OK(CeedElemRestrictionGetElementSize(r, &P));
    CEED_OK(CeedElemRestrictionGetNumComponents(r, &nc));
    CEED_OK(CeedElemRestrictionGetLVectorSize(r, &lsize));
    CEED_OK(CeedElemRestrictionGetELayout(r, layout));
    EXPECT_EQ(type, rc.type);
    EXPECT_EQ(n, rc.nelem);
    EXPECT_EQ(P, rc.P);
    EXPECT_EQ(nc, rc.ncomp);
    EXPECT_EQ(lsize, rc.lsize);
    // Strides of the E-vector for node, component and element. They give the index k + c * P + e *
    // P * ncomp, the same as the row number in denseR, which is what allows the entry-by-entry
    // comparison further down.
    EXPECT_EQ(layout[0], 1);
    EXPECT_EQ(layout[1], rc.P);
    EXPECT_EQ(layout[2], rc.P * rc.ncomp);
    // A strided restriction is described by its strides and has no offset array to compare.
    if (rc.type != CEED_RESTRICTION_STRIDED) {
        const CeedInt* off = nullptr;
        CEED_OK(CeedElemRestrictionGetOffsets(r, CEED_MEM_HOST, &off));
        EXPECT_TRUE(std::equal(rc.offsets.begin(), rc.offsets.end(), off));
        CEED_OK(CeedElemRestrictionRestoreOffsets(r, &off));
    }

    const auto R = denseR(rc);
    const int esize = rc.nelem * rc.ncomp * rc.P;
    const auto l = randomVector(rc.lsize, 1), ev = randomVector(esize, 2), start = randomVector(rc.lsize, 3);
    CeedVector L = makeVector(ctx.ceed, l), E = nullptr, Lout = makeVector(ctx.ceed, start),
               Ein = makeVector(ctx.ceed, ev);
    // E is created without data: the gather writes every entry, so it needs no initial values.
    // Lout, in contrast, is filled beforehand because the scatter adds to what it holds.
    CEED_OK(CeedVectorCreate(ctx.ceed, esize, &E));
    CEED_OK(CeedElemRestrictionApply(r, CEED_NOTRANSPOSE, L, E, CEED_REQUEST_IMMEDIATE));
    const auto got = read(E), want = matVec(R, l, esize);
    for (int i = 0; i < esize; ++i)
        EXPECT_NEAR(got[i], want[i], 1e-14) << "E entry " << i;
    // Ein holds data unrelated to the gather result, so the transpose is checked as a map in its
    // own right and not merely on vectors in the range of R.
    CEED_OK(CeedElemRestrictionApply(r, CEED_TRANSPOSE, Ein, Lout, CEED_REQUEST_IMMEDIATE));
    const auto back = read(Lout);
    for (int j = 0; j < rc.lsize; ++j) {
        // Expected value is the old content plus column j of R times ev. In the standard case dof
        // 2 is node 2 of element 0 and nodes 0 and 2 of element 1, so back[2] = start[2] + ev[2] +
        // ev[3] + ev[5]. Starting from start[j] is what tells adding from overwriting.
        double s = start[j];
        for (int i = 0; i < esize; ++i)
            s += R[std::size_t(i) * rc.lsize + j] * ev[i];
        EXPECT_NEAR(back[j], s, 1e-14) << "L entry " << j;
    }
    for (CeedVector* v : {&L, &E, &Lout, &Ein})
        CeedVectorDestroy(v);
    CeedElemRestrictionDestroy(&r);
}

// ---------------------------------------------------------------------------------------------
// Bases
// ---------------------------------------------------------------------------------------------

TEST(Bases, LinearTetrahedronMatchesAnalyticValues) {
    Context ctx;
    // One point inside the reference tetrahedron; φ = (1-x-y-z, x, y, z).
    const double pt[3] = {0.1, 0.2, 0.3};
    const int P = 4, Q = 1;
    // The first function is 1 - (0.1 + 0.2 + 0.3) = 0.4, and the four values sum to 1.
    const double interp[4] = {1 - 0.6, 0.1, 0.2, 0.3};
    // One row of P entries per direction: d/dx of the four functions, then d/dy, then d/dz. The
    // functions are linear, so the rows do not depend on the point.
    const double grad[12] = {-1, 1, 0, 0, -1, 0, 1, 0, -1, 0, 0, 1};
    // The volume of the reference tetrahedron, as one point has to carry the whole integral.
    // Neither evaluation below uses it.
    const double weight[1] = {1.0 / 6};
    CeedBasis b = nullptr;
    CEED_OK(CeedBasisCreateH1(ctx.ceed, CEED_TOPOLOGY_TET, 1, P, Q, interp, grad, pt, weight, &b));
    CeedInt dim = 0;
    CEED_OK(CeedBasisGetDimension(b, &dim));
    EXPECT_EQ(dim, 3);
    // u = 2 + 3x - y + 4z at the vertices → value and gradient at the point.
    CeedVector u = makeVector(ctx.ceed, {2, 5, 1, 6}), v = nullptr, g = nullptr;
    // The vertices in basis order are the origin and the three unit points, which gives u = 2, 5,
    // 1, 6. One point and one component need one value in v and three derivatives in g.
    CEED_OK(CeedVectorCreate(ctx.ceed, 1, &v));
    CEED_OK(CeedVectorCreate(ctx.ceed, 3, &g));
    CEED_OK(CeedBasisApply(b, 1, CEED_NOTRANSPOSE, CEED_EVAL_INTERP, u, v));
    CEED_OK(CeedBasisApply(b, 1, CEED_NOTRANSPOSE, CEED_EVAL_GRAD, u, g));
    // By the table this is 0.4 * 2 + 0.1 * 5 + 0.2 * 1 + 0.3 * 6 = 3.3, equal to the linear
    // function at the point.
    EXPECT_NEAR(read(v)[0], 2 + 0.3 - 0.2 + 1.2, 1e-15);
    // Exact comparison is possible because the table holds only 0, 1 and -1 and the nodal values
    // are small integers: -2 + 5 = 3, -2 + 1 = -1, -2 + 6 = 4.
    EXPECT_EQ(read(g), (std::vector<double>{3, -1, 4}));
    for (CeedVector* x : {&u, &v, &g})
        CeedVectorDestroy(x);
    CeedBasisDestroy(&b);
}

TEST(Bases, QuadratureComponentsPerSpace) {
    Context ctx;
    // Room for the largest table a row needs, 3 components * 5 points * 4 nodes. Only component
    // counts are queried, so the values do not matter and one buffer serves as interpolation
    // table, derivative table and weights.
    const std::vector<double> zeros(3 * 4 * 5, 0.0);
    struct Row {
        const char* space;
        CeedElemTopology topo;
        int interp, grad, div, curl; // -1: refused
    };
    // Interpolation has one component in H1 and as many as the dimension in the vector-valued
    // spaces. The gradient has one per direction, the divergence is a scalar, and the curl has
    // three components in 3D but a single one in 2D.
    const Row rows[] = {
        {"H1", CEED_TOPOLOGY_TET, 1, 3, -1, -1},    {"H1", CEED_TOPOLOGY_QUAD, 1, 2, -1, -1},
        {"Hdiv", CEED_TOPOLOGY_TET, 3, -1, 1, -1},  {"Hdiv", CEED_TOPOLOGY_TRIANGLE, 2, -1, 1, -1},
        {"Hcurl", CEED_TOPOLOGY_HEX, 3, -1, -1, 3}, {"Hcurl", CEED_TOPOLOGY_QUAD, 2, -1, -1, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.space) + " " + std::to_string(int(row.topo)));
        CeedBasis b = nullptr;
        // The three create functions share one signature, so the row's space just selects a
        // function pointer; the fourth data argument from the end, the reference points, is passed
        // as null for all of them.
        auto create = std::string(row.space) == "H1"     ? CeedBasisCreateH1
                      : std::string(row.space) == "Hdiv" ? CeedBasisCreateHdiv
                                                         : CeedBasisCreateHcurl;
        CEED_OK(create(ctx.ceed, row.topo, 1, 4, 5, zeros.data(), zeros.data(), nullptr, zeros.data(), &b));
        const std::pair<CeedEvalMode, int> modes[] = {
            {CEED_EVAL_INTERP, row.interp}, {CEED_EVAL_GRAD, row.grad}, {CEED_EVAL_DIV, row.div},
            {CEED_EVAL_CURL, row.curl},     {CEED_EVAL_WEIGHT, 1},      {CEED_EVAL_NONE, 1}};
        for (auto [mode, expected] : modes) {
            // The start value matches no expected count, so a call that reports success without
            // writing q is caught.
            CeedInt q = -7;
            const int rc = CeedBasisGetNumQuadratureComponents(b, mode, &q);
            if (expected < 0) {
                // The refusal is expected, so the code is compared directly instead of going
                // through CEED_OK. This needs an error handler on the context that returns rather
                // than aborts.
                EXPECT_EQ(rc, CEED_ERROR_INCOMPATIBLE) << "mode " << mode;
            } else {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(q, expected) << "mode " << mode;
            }
        }
        CeedBasisDestroy(&b);
    }
}

// ⟨B u, v⟩ = ⟨u, Bᵀ v⟩ for vector-valued bases and every mode they evaluate, on random tables.
TEST(Bases, AdjointIdentityForVectorBases) {
    Context ctx;
    const int P = 5, Q = 4, nelem = 3, nc = 2;
    struct Row {
        int (*create)(Ceed, CeedElemTopology, CeedInt, CeedInt, CeedInt, const CeedScalar*, const CeedScalar*,
                      const CeedScalar*, const CeedScalar*, CeedBasis*);
        CeedElemTopology topo;
        CeedEvalMode mode;
        // Number of components per quadrature point for this mode; it sets the length of the
        // point-side vectors.
        int qcomp;
    };
    const Row rows[] = {{CeedBasisCreateHdiv, CEED_TOPOLOGY_TET, CEED_EVAL_INTERP, 3},
                        {CeedBasisCreateHdiv, CEED_TOPOLOGY_TET, CEED_EVAL_DIV, 1},
                        {CeedBasisCreateHcurl, CEED_TOPOLOGY_TET, CEED_EVAL_CURL, 3},
                        {CeedBasisCreateHcurl, CEED_TOPOLOGY_TRIANGLE, CEED_EVAL_CURL, 1},
                        {CeedBasisCreateHcurl, CEED_TOPOLOGY_TRIANGLE, CEED_EVAL_INTERP, 2}};
    for (const Row& row : rows) {
        // Sized for three components whatever the row. The spot check reads no further than the
        // first qcomp * Q * P entries.
        const auto interp = randomVector(3 * Q * P, 10), deriv = randomVector(3 * Q * P, 11);
        const auto w = randomVector(Q, 12);
        CeedBasis b = nullptr;
        CEED_OK(row.create(ctx.ceed, row.topo, nc, P, Q, interp.data(), deriv.data(), nullptr, w.data(), &b));
        // uv lives on the nodes (30 entries), vv on the points (24 * qcomp entries). Two unrelated
        // vectors are needed, one on each side of the identity.
        const auto uv = randomVector(nelem * nc * P, 13), vv = randomVector(nelem * nc * row.qcomp * Q, 14);
        CeedVector u = makeVector(ctx.ceed, uv), v = makeVector(ctx.ceed, vv), Bu = nullptr, Btv = nullptr;
        CeedVectorCreate(ctx.ceed, CeedSize(vv.size()), &Bu);
        CeedVectorCreate(ctx.ceed, CeedSize(uv.size()), &Btv);
        CEED_OK(CeedBasisApply(b, nelem, CEED_NOTRANSPOSE, row.mode, u, Bu));
        CEED_OK(CeedBasisApply(b, nelem, CEED_TRANSPOSE, row.mode, v, Btv));
        // The identity holds for whatever table B contains, which is why random ones will do. It
        // would also hold if both directions misread the table in the same way, so a single value
        // is computed by hand as well.
        EXPECT_NEAR(dot(read(Bu), vv), dot(uv, read(Btv)), 1e-12);
        // Spot value: component (k, c) of element e at point q (layout [k][c][e][q]).
        const int k = row.qcomp - 1, c = 1, e = 2, q = 3;
        // The second table passed at creation serves as divergence or curl, depending on the
        // space.
        const double* T = row.mode == CEED_EVAL_INTERP ? interp.data() : deriv.data();
        double s = 0.0;
        for (int p = 0; p < P; ++p)
            s += T[(k * Q + q) * P + p] * uv[(e * nc + c) * P + p];
        // The largest index of each kind is picked, so a wrong stride moves the result. With qcomp
        // = 3 the index is ((2 * 2 + 1) * 3 + 2) * 4 + 3 = 71, the last of 72 entries, and the sum
        // above ran over the last five nodal values.
        EXPECT_NEAR(read(Bu)[((k * nc + c) * nelem + e) * Q + q], s, 1e-14);
        for (CeedVector* x : {&u, &v, &Bu, &Btv})
            CeedVectorDestroy(x);
        CeedBasisDestroy(&b);
    }
}

// ---------------------------------------------------------------------------------------------
// QFunctions
// ---------------------------------------------------------------------------------------------

struct ProbeRecord {
    std::vector<int> Qb;
    std::vector<std::vector<std::vector<double>>> inputs; // per call, per field
    // Components per input field, in the order the inputs were added. The kernel receives bare
    // pointers without counts, so the test has to fill this before applying the operator.
    std::vector<int> sizes;
};
// Global because the kernel is a plain function pointer whose context argument is already used for
// the tag. Tests have to reset it before each application, as the kernel only appends.
ProbeRecord g_probe;

// Records the batch size and a copy of every input, then writes the context value to both
// components of output 0. It fits an output of at least two components, stored one after the other
// at distance Q.
int probeKernel(void* ctx, CeedInt Q, const CeedScalar* const* in, CeedScalar* const* out) {
    g_probe.Qb.push_back(Q);
    std::vector<std::vector<double>> fields;
    for (std::size_t i = 0; i < g_probe.sizes.size(); ++i)
        fields.emplace_back(in[i], in[i] + std::size_t(g_probe.sizes[i]) * Q);
    g_probe.inputs.push_back(fields);
    // Without a context the output is 0, which the final sum in the test would reveal.
    const double tag = ctx ? *static_cast<const double*>(ctx) : 0.0;
    for (CeedInt q = 0; q < Q; ++q)
        out[0][q] = tag, out[0][Q + q] = tag;
    return 0;
}

// Applies an operator with one input of each supply path (weights, interpolated values, gradients,
// raw point data) and compares what the kernel recorded with values computed from the expanded
// basis tables.
TEST(QFunctions, ProbeSeesFieldsInOrderAndLayout) {
    Context ctx;
    // Three elements with at most two per batch give one full and one short batch, so a field
    // stride taken from the maximum batch size instead of the current one would show.
    CEED_OK(CeedliteSetMaxBatchElements(ctx.ceed, 2));
    TensorMesh m(2, 1, 1, 2); // P = 4, Q = 4 per element
    const int nelem = 3, nc = 2, P = m.P, Q = m.Q;
    std::vector<double> value, deriv, w;
    m.expanded(value, deriv, w);
    CeedBasis basis = nullptr;
    CEED_OK(CeedBasisCreateTensorH1(ctx.ceed, 2, nc, m.P1, m.Q1, m.interp1d.data(), m.grad1d.data(),
                                    m.qx1d.data(), m.qw1d.data(), &basis));
    // Discontinuous elements: element e's nodes are e·P..e·P+P-1; two components by nodes.
    std::vector<CeedInt> off(nelem * P);
    // Component 1 of each node follows nelem * P = 12 entries after component 0, which makes the
    // L-vector 24 long.
    for (int i = 0; i < nelem * P; ++i)
        off[i] = i;
    CeedElemRestriction r = nullptr, pr = nullptr;
    CEED_OK(CeedElemRestrictionCreate(ctx.ceed, nelem, P, nc, nelem * P, nc * nelem * P, CEED_MEM_HOST,
                                      CEED_COPY_VALUES, off.data(), &r));
    CEED_OK(CeedElemRestrictionCreateStrided(ctx.ceed, nelem, Q, 1, nelem * Q, CEED_STRIDES_BACKEND, &pr));
    const auto uL = randomVector(nc * nelem * P, 21), pL = randomVector(nelem * Q, 22);
    CeedVector pv = makeVector(ctx.ceed, pL);

    CeedQFunction qf = nullptr;
    CeedQFunctionContext qctx = nullptr;
    CEED_OK(CeedQFunctionCreateInterior(ctx.ceed, 1, probeKernel, "tests:probe", &qf));
    // The order of these calls fixes the index of each field in the kernel's in array: w is in[0],
    // u is in[1], du is in[2] and p is in[3].
    CEED_OK(CeedQFunctionAddInput(qf, "w", 1, CEED_EVAL_WEIGHT));
    CEED_OK(CeedQFunctionAddInput(qf, "u", nc, CEED_EVAL_INTERP));
    // Two directions times nc components, since a gradient field counts both in its size.
    CEED_OK(CeedQFunctionAddInput(qf, "du", 2 * nc, CEED_EVAL_GRAD));
    CEED_OK(CeedQFunctionAddInput(qf, "p", 1, CEED_EVAL_NONE));
    CEED_OK(CeedQFunctionAddOutput(qf, "v", nc, CEED_EVAL_INTERP));
    double tag = 42.5;
    CEED_OK(CeedQFunctionContextCreate(ctx.ceed, &qctx));
    CEED_OK(CeedQFunctionContextSetData(qctx, CEED_MEM_HOST, CEED_COPY_VALUES, sizeof tag, &tag));
    tag = -1.0; // copied at SetData: later changes of the source do not reach the kernel
    CEED_OK(CeedQFunctionSetContext(qf, qctx));
    CeedOperator op = nullptr;
    CEED_OK(CeedOperatorCreate(ctx.ceed, qf, nullptr, nullptr, &op));
    // Weights come from the basis alone, so the field has neither a restriction nor a vector.
    CEED_OK(CeedOperatorSetField(op, "w", CEED_ELEMRESTRICTION_NONE, basis, CEED_VECTOR_NONE));
    CEED_OK(CeedOperatorSetField(op, "u", r, basis, CEED_VECTOR_ACTIVE));
    CEED_OK(CeedOperatorSetField(op, "du", r, basis, CEED_VECTOR_ACTIVE));
    CEED_OK(CeedOperatorSetField(op, "p", pr, CEED_BASIS_NONE, pv));
    CEED_OK(CeedOperatorSetField(op, "v", r, basis, CEED_VECTOR_ACTIVE));
    // The operator and QFunction keep their own references.
    CeedQFunctionContextDestroy(&qctx);
    CeedQFunctionDestroy(&qf);
    CeedVectorDestroy(&pv);
    CeedElemRestrictionDestroy(&pr);

    g_probe = ProbeRecord{};
    // Has to repeat the sizes given to the AddInput calls above, in the same order; a larger
    // number would make the kernel copy past the end of a field.
    g_probe.sizes = {1, nc, 2 * nc, 1};
    const auto y = apply(op, uL, uL.size());
    // Q counts the points of the whole batch: 8 for two elements, then 4 for the last one. ASSERT
    // stops the test here on a mismatch, because the loops below index the recorded calls.
    ASSERT_EQ(g_probe.Qb, (std::vector<int>{2 * Q, 1 * Q}));
    for (int call = 0; call < 2; ++call) {
        const int Qb = g_probe.Qb[call], nb = Qb / Q;
        const auto& f = g_probe.inputs[call];
        for (int b = 0; b < nb; ++b) {
            // The first call holds elements 0 and 1, the second element 2.
            const int e = 2 * call + b;
            for (int q = 0; q < Q; ++q) {
                EXPECT_EQ(f[0][b * Q + q], w[q]);
                EXPECT_EQ(f[3][b * Q + q], pL[e * Q + q]);
                for (int c = 0; c < nc; ++c) {
                    // Nodal values of component c in element e. For c = 1, e = 2 they start at 1 *
                    // 12 + 2 * 4 = 20.
                    const double* ue = &uL[c * nelem * P + e * P];
                    double val = 0.0, g[2] = {0.0, 0.0};
                    for (int p = 0; p < P; ++p) {
                        val += value[q * P + p] * ue[p];
                        for (int d = 0; d < 2; ++d)
                            g[d] += deriv[(d * Q + q) * P + p] * ue[p];
                    }
                    // Components are the outer index and are separated by the points of the entire
                    // batch, not of one element. In the first call, c = 1, b = 1, q = 2 is found
                    // at 8 + 4 + 2 = 14.
                    EXPECT_NEAR(f[1][c * Qb + b * Q + q], val, 1e-14);
                    // Direction is outermost for gradients, then component. With Qb = 8, the
                    // y-derivative of component 0 starts at (1 * 2 + 0) * 8 = 16.
                    for (int d = 0; d < 2; ++d)
                        EXPECT_NEAR(f[2][(d * nc + c) * Qb + b * Q + q], g[d], 1e-14);
                }
            }
        }
    }
    // The kernel wrote the context value 42.5 at every point; with Σ_p φ_p = 1 the transposed
    // interpolation sums to 42.5 per point, component and element.
    double total = 0.0;
    for (double x : y)
        total += x;
    // 42.5 * 2 * 3 * 4 = 1020. A sum built from the later value -1 would mean the context had kept
    // a pointer to tag instead of a copy.
    EXPECT_NEAR(total, 42.5 * nc * nelem * Q, 1e-10);
    CeedOperatorDestroy(&op);
    CeedElemRestrictionDestroy(&r);
    CeedBasisDestroy(&basis);
}

// ---------------------------------------------------------------------------------------------
// Field patterns: identity interpolation, active point data, mixed restrictions
// ---------------------------------------------------------------------------------------------

// Interpolation P2 → P1 nodes on a line with the identity QFunction: exact for quadratics; shared
// target nodes receive the sum over their elements.
TEST(FieldPatterns, IdentityInterpolation) {
    Context ctx;
    const int n = 3, P = 3, Q = 2;
    // The points are the two ends of the reference line, so evaluating at the "quadrature" points
    // yields the values at the P1 nodes.
    const std::vector<double> pts = {-1.0, 1.0};
    std::vector<double> B, G;
    lagrange1d(2, pts, B, G);
    // Placeholder values required by the create call; the operator has no weight field, so they do
    // not enter the result.
    const double w[2] = {1, 1};
    CeedBasis basis = nullptr;
    CEED_OK(
        CeedBasisCreateH1(ctx.ceed, CEED_TOPOLOGY_LINE, 1, P, Q, B.data(), G.data(), pts.data(), w, &basis));
    std::vector<CeedInt> off2, off1;
    // Neighbouring elements share their end nodes: element 1 gets P2 nodes 2, 3, 4 and P1 nodes 1,
    // 2.
    for (int e = 0; e < n; ++e) {
        off2.insert(off2.end(), {2 * e, 2 * e + 1, 2 * e + 2});
        off1.insert(off1.end(), {e, e + 1});
    }
    CeedElemRestriction r2 = nullptr, r1 = nullptr;
    CEED_OK(CeedElemRestrictionCreate(ctx.ceed, n, P, 1, 1, 2 * n + 1, CEED_MEM_HOST, CEED_COPY_VALUES,
                                      off2.data(), &r2));
    CEED_OK(CeedElemRestrictionCreate(ctx.ceed, n, Q, 1, 1, n + 1, CEED_MEM_HOST, CEED_COPY_VALUES,
                                      off1.data(), &r1));
    CeedQFunction id = nullptr;
    // The identity QFunction names its fields "input" and "output", the names used with SetField
    // below. Its output mode NONE passes the point values on without a transposed basis.
    CEED_OK(CeedQFunctionCreateIdentity(ctx.ceed, 1, CEED_EVAL_INTERP, CEED_EVAL_NONE, &id));
    CeedOperator op = nullptr;
    CEED_OK(CeedOperatorCreate(ctx.ceed, id, CEED_QFUNCTION_NONE, CEED_QFUNCTION_NONE, &op));
    CEED_OK(CeedOperatorSetField(op, "input", r2, basis, CEED_VECTOR_ACTIVE));
    // With no basis, the element size of r1 has to equal the number of points, here 2.
    CEED_OK(CeedOperatorSetField(op, "output", r1, CEED_BASIS_NONE, CEED_VECTOR_ACTIVE));
    CeedSize lin = 0, lout = 0;
    // The lengths come from the restrictions of the two active fields, 7 and 4 here, and differ
    // since input and output live on different spaces.
    CEED_OK(CeedOperatorGetActiveVectorLengths(op, &lin, &lout));
    EXPECT_EQ(lin, 2 * n + 1);
    EXPECT_EQ(lout, n + 1);
    auto f = [](double x) { return 1.0 - 2.0 * x + 3.0 * x * x; };
    std::vector<double> u(2 * n + 1);
    for (int i = 0; i <= 2 * n; ++i)
        u[i] = f(double(i) / (2 * n));
    const auto y = apply(op, u, n + 1);
    for (int i = 0; i <= n; ++i) {
        // Interior nodes belong to two elements and get the value twice. At node 1, x = 1/3 gives
        // f = 2/3 and the result is 4/3, while the end nodes hold f(0) = 1 and f(1) = 2 once.
        const int mult = (i == 0 || i == n) ? 1 : 2;
        EXPECT_NEAR(y[i], mult * f(double(i) / n), 1e-14) << "node " << i;
    }
    // The assembled (non-square) matrix applies the same map.
    const auto A = assembleDense(op, n + 1, 2 * n + 1);
    const auto Au = matVec(A, u, n + 1);
    for (int i = 0; i <= n; ++i)
        EXPECT_NEAR(Au[i], y[i], 1e-14);
    CeedOperatorDestroy(&op);
    CeedQFunctionDestroy(&id);
    CeedElemRestrictionDestroy(&r1);
    CeedElemRestrictionDestroy(&r2);
    CeedBasisDestroy(&basis);
}

int copyKernel(void*, CeedInt Q, const CeedScalar* const* in, CeedScalar* const* out) {
    for (CeedInt q = 0; q < Q; ++q)
        out[0][q] = in[0][q];
    return 0;
}

// A load from point data: the active input is a quadrature-point vector (strided, no basis).
TEST(FieldPatterns, ActivePointDataInput) {
    Context ctx;
    TensorMesh m(2, 3, 2);
    std::vector<double> value, deriv, w;
    m.expanded(value, deriv, w);
    CeedBasis basis = nullptr;
    CEED_OK(CeedBasisCreateTensorH1(ctx.ceed, 2, 1, m.P1, m.Q1, m.interp1d.data(), m.grad1d.data(),
                                    m.qx1d.data(), m.qw1d.data(), &basis));
    CeedElemRestriction r = nullptr, pr = nullptr;
    CEED_OK(CeedElemRestrictionCreate(ctx.ceed, m.nelem, m.P, 1, 1, m.ndofs, CEED_MEM_HOST, CEED_COPY_VALUES,
                                      m.offsets.data(), &r));
    // Points are contiguous within an element. With a single component the component stride is
    // never multiplied by anything but 0, so only the element stride Q matters.
    const CeedInt strides[3] = {1, m.Q, m.Q};
    CEED_OK(CeedElemRestrictionCreateStrided(ctx.ceed, m.nelem, m.Q, 1, m.nelem * m.Q, strides, &pr));
    CeedQFunction qf = nullptr;
    CEED_OK(CeedQFunctionCreateInterior(ctx.ceed, 1, copyKernel, "tests:copy", &qf));
    CEED_OK(CeedQFunctionAddInput(qf, "wf", 1, CEED_EVAL_NONE));
    CEED_OK(CeedQFunctionAddOutput(qf, "v", 1, CEED_EVAL_INTERP));
    CeedOperator op = nullptr;
    CEED_OK(CeedOperatorCreate(ctx.ceed, qf, nullptr, nullptr, &op));
    CEED_OK(CeedOperatorSetField(op, "wf", pr, CEED_BASIS_NONE, CEED_VECTOR_ACTIVE));
    CEED_OK(CeedOperatorSetField(op, "v", r, basis, CEED_VECTOR_ACTIVE));
    // Point data w·|det J|·f with f = 1 + x: the load integrates to ∫ v_i (1 + x); Σ_i v_i = ∫ 1 + x = 1.5.
    const double detJ = (m.h / 2) * (m.h / 2);
    std::vector<double> wf(m.nelem * m.Q);
    for (int e = 0; e < m.nelem; ++e)
        for (int q = 0; q < m.Q; ++q) {
            // The x-index runs fastest over both elements and points, hence the two remainders. (ξ
            // + 1) / 2 maps the reference coordinate to 0..1 within the element; ξ = 0 in column 1
            // lies at 1.5 * h.
            const double xq = (e % m.n + (m.qx1d[q % m.Q1] + 1) / 2) * m.h;
            wf[e * m.Q + q] = w[q] * detJ * (1 + xq);
        }
    const auto load = apply(op, wf, m.ndofs);
    double total = 0.0;
    for (double x : load)
        total += x;
    EXPECT_NEAR(total, 1.5, 1e-14);
    // One column per point value and one row per dof, as the active input is the point vector.
    const auto A = assembleDense(op, m.ndofs, m.nelem * m.Q);
    const auto Aw = matVec(A, wf, m.ndofs);
    for (int i = 0; i < m.ndofs; ++i)
        EXPECT_NEAR(Aw[i], load[i], 1e-15);
    // Not square: no diagonal.
    CeedVector d = makeVector(ctx.ceed, std::vector<double>(m.ndofs, 0.0));
    EXPECT_EQ(CeedOperatorLinearAssembleAddDiagonal(op, d, CEED_REQUEST_IMMEDIATE), CEED_ERROR_DIMENSION);
    CeedVectorDestroy(&d);
    CeedOperatorDestroy(&op);
    CeedQFunctionDestroy(&qf);
    CeedElemRestrictionDestroy(&r);
    CeedElemRestrictionDestroy(&pr);
    CeedBasisDestroy(&basis);
}

// ---------------------------------------------------------------------------------------------
// Vectors and contexts
// ---------------------------------------------------------------------------------------------

TEST(Vectors, BorrowedArraysAndOutputsWithoutData) {
    Context ctx;
    std::vector<double> mine = {1, 2, 3};
    CeedVector v = nullptr;
    CEED_OK(CeedVectorCreate(ctx.ceed, 3, &v));
    // The vector borrows the storage instead of copying it, so mine has to stay alive and must not
    // be resized while the vector uses it.
    CEED_OK(CeedVectorSetArray(v, CEED_MEM_HOST, CEED_USE_POINTER, mine.data()));
    CeedScalar* a = nullptr;
    CEED_OK(CeedVectorGetArray(v, CEED_MEM_HOST, &a));
    EXPECT_EQ(a, mine.data());
    a[1] = 20;
    // The write access is closed before mine is inspected; the caller's array is then expected to
    // show the change.
    CEED_OK(CeedVectorRestoreArray(v, &a));
    EXPECT_EQ(mine[1], 20);
    CeedScalar* taken = nullptr;
    // Taking the array returns the borrowed pointer and leaves the vector without data, so the
    // following read is refused with an error instead of yielding old values.
    CEED_OK(CeedVectorTakeArray(v, CEED_MEM_HOST, &taken));
    EXPECT_EQ(taken, mine.data());
    const CeedScalar* r = nullptr;
    EXPECT_EQ(CeedVectorGetArrayRead(v, CEED_MEM_HOST, &r), CEED_ERROR_INCOMPLETE);
    // Copy of a null array gives zeros.
    CEED_OK(CeedVectorSetArray(v, CEED_MEM_HOST, CEED_COPY_VALUES, nullptr));
    // Null sets all three entries to zero, and the vector that was empty after the take is
    // readable again.
    EXPECT_EQ(read(v), (std::vector<double>{0, 0, 0}));
    CeedVectorDestroy(&v);

    // An operator's active input is only read; an output without data gets its own storage.
    TensorMesh m(1, 2, 1);
    CeedBasis basis = nullptr;
    CeedElemRestriction rs = nullptr;
    CEED_OK(CeedBasisCreateTensorH1(ctx.ceed, 1, 1, m.P1, m.Q1, m.interp1d.data(), m.grad1d.data(),
                                    m.qx1d.data(), m.qw1d.data(), &basis));
    CEED_OK(CeedElemRestrictionCreate(ctx.ceed, m.nelem, m.P, 1, 1, m.ndofs, CEED_MEM_HOST, CEED_COPY_VALUES,
                                      m.offsets.data(), &rs));
    CeedQFunction id = nullptr;
    CEED_OK(CeedQFunctionCreateIdentity(ctx.ceed, 1, CEED_EVAL_INTERP, CEED_EVAL_INTERP, &id));
    CeedOperator op = nullptr;
    CEED_OK(CeedOperatorCreate(ctx.ceed, id, nullptr, nullptr, &op));
    CEED_OK(CeedOperatorSetField(op, "input", rs, basis, CEED_VECTOR_ACTIVE));
    CEED_OK(CeedOperatorSetField(op, "output", rs, basis, CEED_VECTOR_ACTIVE));
    // Kept apart as the reference, because lent is the memory the input vector works on directly.
    // Its length has to equal m.ndofs.
    const std::vector<double> x = {1, 2, 3};
    std::vector<double> lent = x;
    CeedVector in = nullptr, out = nullptr;
    CEED_OK(CeedVectorCreate(ctx.ceed, 3, &in));
    CEED_OK(CeedVectorCreate(ctx.ceed, 3, &out));
    CEED_OK(CeedVectorSetArray(in, CEED_MEM_HOST, CEED_USE_POINTER, lent.data()));
    // out has been given neither an array nor a value. Reading it below succeeds only if the
    // application has provided storage.
    CEED_OK(CeedOperatorApply(op, in, out, CEED_REQUEST_IMMEDIATE));
    EXPECT_EQ(lent, x);
    EXPECT_EQ(read(out).size(), 3u);
    for (CeedVector* p : {&in, &out})
        CeedVectorDestroy(p);
    CeedOperatorDestroy(&op);
    CeedQFunctionDestroy(&id);
    CeedElemRestrictionDestroy(&rs);
    CeedBasisDestroy(&basis);
}

TEST(Contexts, ResourcesRootsAndReferences) {
    // Each resource string has to be accepted and returned unchanged, even if several of them lead
    // to the same implementation.
    for (const char* res : {"/cpu/self", "/cpu/self/opt/blocked", "/cpu/self/avx/blocked"}) {
        Ceed ceed = nullptr;
        CEED_OK(CeedInit(res, &ceed));
        const char* got = nullptr;
        CEED_OK(CeedGetResource(ceed, &got));
        EXPECT_STREQ(got, res);
        // Starts from the other value so that a getter which does not write is noticed.
        CeedMemType mt = CEED_MEM_DEVICE;
        CEED_OK(CeedGetPreferredMemType(ceed, &mt));
        EXPECT_EQ(mt, CEED_MEM_HOST);
        CEED_OK(CeedSetErrorHandler(ceed, CeedErrorStore));
        CEED_OK(CeedAddJitSourceRoot(ceed, "/a"));
        CEED_OK(CeedAddJitSourceRoot(ceed, "/b"));
        CEED_OK(CeedAddJitSourceRoot(ceed, "/a"));
        CeedInt n = 0;
        const char** roots = nullptr;
        CEED_OK(CeedGetJitSourceRoots(ceed, &n, &roots));
        // Roots are kept in the order they were added and duplicates are not merged. A count of 3
        // also shows that a new context begins with none; ASSERT protects the indexing below.
        ASSERT_EQ(n, 3);
        EXPECT_STREQ(roots[0], "/a");
        EXPECT_STREQ(roots[1], "/b");
        EXPECT_STREQ(roots[2], "/a");
        // Objects keep their context alive after the caller's CeedDestroy.
        CeedVector v = nullptr;
        CEED_OK(CeedVectorCreate(ceed, 2, &v));
        CeedOperator comp = nullptr, copy = nullptr;
        CEED_OK(CeedOperatorCreateComposite(ceed, &comp));
        // The copy is the same object with one more reference, not a duplicate, so the pointers
        // compare equal and each of the two needs its own destroy.
        CEED_OK(CeedOperatorReferenceCopy(comp, &copy));
        EXPECT_EQ(copy, comp);
        // Gives up the caller's reference and nulls the pointer. From here on the context is
        // reached through the objects created from it.
        CeedDestroy(&ceed);
        EXPECT_EQ(ceed, nullptr);
        // Drops the first of two references; the operator has to remain usable through copy.
        CEED_OK(CeedOperatorDestroy(&comp));
        Ceed owner = nullptr;
        // owner is not destroyed here, so it is used only while copy still exists.
        CEED_OK(CeedOperatorGetCeed(copy, &owner));
        CEED_OK(CeedGetResource(owner, &got));
        EXPECT_STREQ(got, res);
        CEED_OK(CeedOperatorDestroy(&copy));
        CEED_OK(CeedVectorDestroy(&v));
    }
}

} // namespace

namespace {

// Passive evaluated input: a nodal coefficient c interpolated to the points, v = c·w·|det J|·u.
int weightedMassKernel(void* ctx, CeedInt Q, const CeedScalar* const* in, CeedScalar* const* out) {
    // A context holding one double has to be set before the operator is applied, as the pointer is
    // read without a check.
    const double detJ = *static_cast<const double*>(ctx);
    for (CeedInt q = 0; q < Q; ++q)
        out[0][q] = in[0][q] * in[1][q] * detJ * in[2][q];
    return 0;
}

// Takes one basis and one restriction for both a fixed coefficient and the active input, and
// checks the resulting weighted mass operator through integrals known in closed form.
TEST(FieldPatterns, PassiveInterpolatedCoefficient) {
    Context ctx;
    TensorMesh m(2, 2, 2);
    CeedBasis basis = nullptr;
    CeedElemRestriction r = nullptr;
    CEED_OK(CeedBasisCreateTensorH1(ctx.ceed, 2, 1, m.P1, m.Q1, m.interp1d.data(), m.grad1d.data(),
                                    m.qx1d.data(), m.qw1d.data(), &basis));
    CEED_OK(CeedElemRestrictionCreate(ctx.ceed, m.nelem, m.P, 1, 1, m.ndofs, CEED_MEM_HOST, CEED_COPY_VALUES,
                                      m.offsets.data(), &r));
    std::vector<double> c(m.ndofs);
    for (int g = 0; g < m.ndofs; ++g)
        c[g] = 1.0 + m.coord(g, 0) * m.coord(g, 1); // c = 1 + xy
    CeedVector cv = makeVector(ctx.ceed, c);
    double detJ = (m.h / 2) * (m.h / 2);
    CeedQFunction qf = nullptr;
    CeedQFunctionContext qctx = nullptr;
    CEED_OK(CeedQFunctionCreateInterior(ctx.ceed, 1, weightedMassKernel, "tests:weightedMass", &qf));
    CEED_OK(CeedQFunctionAddInput(qf, "c", 1, CEED_EVAL_INTERP));
    CEED_OK(CeedQFunctionAddInput(qf, "w", 1, CEED_EVAL_WEIGHT));
    CEED_OK(CeedQFunctionAddInput(qf, "u", 1, CEED_EVAL_INTERP));
    CEED_OK(CeedQFunctionAddOutput(qf, "v", 1, CEED_EVAL_INTERP));
    CEED_OK(CeedQFunctionContextCreate(ctx.ceed, &qctx));
    CEED_OK(CeedQFunctionContextSetData(qctx, CEED_MEM_HOST, CEED_COPY_VALUES, sizeof detJ, &detJ));
    CEED_OK(CeedQFunctionSetContext(qf, qctx));
    CeedOperator op = nullptr;
    CEED_OK(CeedOperatorCreate(ctx.ceed, qf, nullptr, nullptr, &op));
    // Giving the field a concrete vector instead of CEED_VECTOR_ACTIVE makes it passive: its
    // values come from cv whatever input the operator is applied to.
    CEED_OK(CeedOperatorSetField(op, "c", r, basis, cv));
    CEED_OK(CeedOperatorSetField(op, "w", CEED_ELEMRESTRICTION_NONE, basis, CEED_VECTOR_NONE));
    CEED_OK(CeedOperatorSetField(op, "u", r, basis, CEED_VECTOR_ACTIVE));
    CEED_OK(CeedOperatorSetField(op, "v", r, basis, CEED_VECTOR_ACTIVE));
    // 1ᵀ M_c 1 = ∫ (1 + xy) = 1.25 and xᵀ M_c 1 = ∫ x (1 + xy) = 1/2 + 1/6.
    const std::vector<double> one(m.ndofs, 1.0);
    std::vector<double> x(m.ndofs);
    for (int g = 0; g < m.ndofs; ++g)
        x[g] = m.coord(g, 0);
    const auto M1 = apply(op, one, m.ndofs);
    // 1 + xy lies in the tensor-product space, so its interpolation adds no error. The integral
    // over the unit square is 1 + 1/2 * 1/2 = 1.25.
    EXPECT_NEAR(dot(one, M1), 1.25, 1e-14);
    EXPECT_NEAR(dot(x, M1), 0.5 + 1.0 / 6.0, 1e-14);
    // Linear in the active input only: new coefficient data change the operator.
    for (auto& v : c)
        v *= 2.0;
    // Scaling c alone changes nothing, because cv holds a copy. Setting the array again on the
    // same vector is enough for the operator to see the new data, without another SetField; the
    // integral doubles to 2.5.
    CEED_OK(CeedVectorSetArray(cv, CEED_MEM_HOST, CEED_COPY_VALUES, c.data()));
    EXPECT_NEAR(dot(one, apply(op, one, m.ndofs)), 2.5, 1e-14);
    CeedOperatorDestroy(&op);
    CeedQFunctionContextDestroy(&qctx);
    CeedQFunctionDestroy(&qf);
    CeedVectorDestroy(&cv);
    CeedElemRestrictionDestroy(&r);
    CeedBasisDestroy(&basis);
}

} // namespace
