// Bases: dense tables for every kind (tensor bases expanded at creation) and sum-factorised
// application of tensor H1 bases.
#include "Internal.hpp"

#include <algorithm>

using namespace ceedlite;

namespace {

// The dimension sits in the bits above the low 16, so a value of the form 0x2xxxx yields 2. Going
// through unsigned keeps the shift free of sign extension. createDense calls this only after
// knownTopology has accepted the value.
CeedInt topologyDim(CeedElemTopology t) {
    return static_cast<CeedInt>(static_cast<unsigned>(t) >> 16);
}

// Lists the accepted enumerators explicitly, so an arbitrary integer cast to the enum is refused
// before a dimension is taken from its bits.
bool knownTopology(CeedElemTopology t) {
    switch (t) {
    case CEED_TOPOLOGY_LINE:
    case CEED_TOPOLOGY_TRIANGLE:
    case CEED_TOPOLOGY_QUAD:
    case CEED_TOPOLOGY_TET:
    case CEED_TOPOLOGY_PYRAMID:
    case CEED_TOPOLOGY_PRISM:
    case CEED_TOPOLOGY_HEX:
        return true;
    }
    return false;
}

// One 1-D contraction over direction k of a tensor array: `in` is [post][n_in][pre], `out`
// [post][n_out][pre]. Forward: out_j = Σ_i A[j][i] in_i (A is Q1d × P1d); transposed: out_i = Σ_j A[j][i]
// in_j.
void contract(const CeedScalar* A, CeedInt P1, CeedInt Q1, bool transpose, CeedInt pre, CeedInt post,
              const CeedScalar* in, CeedScalar* out, bool add) {
    // A stays stored as Q1 rows of P1 entries in both modes; transposing swaps the extents here
    // and the index order when the coefficient is fetched. `in` and `out` must not overlap,
    // because each output row is cleared and accumulated while the input is still being read.
    const CeedInt nIn = transpose ? Q1 : P1, nOut = transpose ? P1 : Q1;
    for (CeedInt a = 0; a < post; ++a) {
        const CeedScalar* x = in + std::size_t(a) * nIn * pre;
        CeedScalar* y = out + std::size_t(a) * nOut * pre;
        for (CeedInt j = 0; j < nOut; ++j) {
            CeedScalar* yj = y + std::size_t(j) * pre;
            // Clearing row by row means an overwriting call needs nothing from the old contents of
            // `out`. With `add` set the row is left alone and the sums pile onto it.
            if (!add)
                for (CeedInt b = 0; b < pre; ++b)
                    yj[b] = 0.0;
            for (CeedInt i = 0; i < nIn; ++i) {
                const CeedScalar c = transpose ? A[i * P1 + j] : A[j * P1 + i];
                const CeedScalar* xi = x + std::size_t(i) * pre;
                // The innermost loop walks `pre` consecutive entries with one fixed coefficient,
                // so both arrays are read and written with stride one.
                for (CeedInt b = 0; b < pre; ++b)
                    yj[b] += c * xi[b];
            }
        }
    }
}

// Integer power by repeated multiplication; an exponent of 0 gives 1, which chain relies on for
// `pre` or `post` at the ends of the direction range.
CeedInt ipow(CeedInt b, CeedInt e) {
    CeedInt r = 1;
    for (CeedInt i = 0; i < e; ++i)
        r *= b;
    return r;
}

// Tensor product of the per-direction matrices mats[0..dim-1], forward or transposed.
void chain(CeedInt dim, CeedInt P1, CeedInt Q1, const CeedScalar* const* mats, bool transpose,
           const CeedScalar* in, CeedScalar* out, bool add, CeedScalar* s1, CeedScalar* s2) {
    const CeedScalar* cur = in;
    for (CeedInt step = 0; step < dim; ++step) {
        // Forward runs from direction 0 up and transposed from the last one down, so in both cases
        // directions below k have extent Q1 and those above k have extent P1. With dim 3, P1 = 2
        // and Q1 = 3, the forward (pre, post) pairs are (1,4), (3,2), (9,1), and the transposed
        // run visits them in reverse.
        const CeedInt k = transpose ? dim - 1 - step : step;
        const CeedInt pre = ipow(Q1, k), post = ipow(P1, dim - 1 - k);
        const bool last = step == dim - 1;
        // Intermediate results alternate between s1 and s2, so a step never writes the buffer it
        // reads. For dim 3 the path is in, s1, s2, out; for dim 1 it goes straight from in to out
        // and neither buffer is touched.
        CeedScalar* dst = last ? out : (step % 2 ? s2 : s1);
        // `add` counts only on the last step. Intermediate buffers hold leftovers from earlier
        // calls and must be overwritten.
        contract(mats[k], P1, Q1, transpose, pre, post, cur, dst, add && last);
        cur = dst;
    }
}

// 3-D gradient sharing the partial contractions between the three directions.
void grad3d(const CeedScalar* B, const CeedScalar* G, CeedInt P1, CeedInt Q1, const CeedScalar* u,
            CeedScalar* gx, CeedScalar* gy, CeedScalar* gz, CeedScalar* scratch) {
    // A partial result mixes extents P1 and Q1, for example Q1·P1·P1 after the first contraction,
    // so a cube of the larger extent holds any of them. Four such cubes are used, which sets the 4
    // * cube term in basisScratchSize.
    const std::size_t M = std::size_t(std::max(P1, Q1));
    CeedScalar *tB = scratch, *tG = tB + M * M * M, *tBB = tG + M * M * M, *t2 = tBB + M * M * M;
    const CeedInt PP = P1 * P1, QQ = Q1 * Q1;
    // tB (values in x) feeds both gy and gz, which brings the work to eight contractions instead
    // of the nine that three separate chains would take. t2 is reused: gx must be finished before
    // t2 is overwritten for gy.
    contract(B, P1, Q1, false, 1, PP, u, tB, false);
    contract(G, P1, Q1, false, 1, PP, u, tG, false);
    contract(B, P1, Q1, false, Q1, P1, tB, tBB, false);
    contract(G, P1, Q1, false, QQ, 1, tBB, gz, false);
    contract(B, P1, Q1, false, Q1, P1, tG, t2, false);
    contract(B, P1, Q1, false, QQ, 1, t2, gx, false);
    contract(G, P1, Q1, false, Q1, P1, tB, t2, false);
    contract(B, P1, Q1, false, QQ, 1, t2, gy, false);
}

void grad3dTranspose(const CeedScalar* B, const CeedScalar* G, CeedInt P1, CeedInt Q1, const CeedScalar* gx,
                     const CeedScalar* gy, const CeedScalar* gz, CeedScalar* u, bool add,
                     CeedScalar* scratch) {
    // Takes three cubes of scratch: s for the z contraction of the direction at hand, r1 for the
    // gx branch, and r2 for the sum of the gy and gz branches.
    const std::size_t M = std::size_t(std::max(P1, Q1));
    CeedScalar *s = scratch, *r1 = s + M * M * M, *r2 = r1 + M * M * M;
    const CeedInt PP = P1 * P1, QQ = Q1 * Q1;
    contract(B, P1, Q1, true, QQ, 1, gx, s, false);
    contract(B, P1, Q1, true, Q1, P1, s, r1, false);
    // The first write to u carries the caller's `add`. The final contraction into u must always
    // add, or it would erase this gx contribution.
    contract(G, P1, Q1, true, 1, PP, r1, u, add);
    contract(B, P1, Q1, true, QQ, 1, gy, s, false);
    contract(G, P1, Q1, true, Q1, P1, s, r2, false);
    contract(G, P1, Q1, true, QQ, 1, gz, s, false);
    // After z and y are undone, the gy and gz branches both need the same transposed B in x.
    // Adding them in r2 first lets one last contraction serve both.
    contract(B, P1, Q1, true, Q1, P1, s, r2, true);
    contract(B, P1, Q1, true, 1, PP, r2, u, true);
}

// Rearranges a [k][q][p] table into two padded layouts: fwd keeps, for each node, a run of Qpad
// point values, and bwd keeps, for each point, a run of Ppad node values. The multiplier that
// consumes them can then work on full-width runs.
void padTables(const CeedScalar* T, CeedInt ncomp, CeedInt P, CeedInt Q, CeedInt Ppad, CeedInt Qpad,
               Array<CeedScalar>& fwd, Array<CeedScalar>& bwd) {
    fwd.resize(std::size_t(ncomp) * P * Qpad);
    bwd.resize(std::size_t(ncomp) * Q * Ppad);
    // Entries past Q or P in each run are never set by the loops below, so they have to be zero to
    // contribute nothing to a full-width product.
    fwd.fill(0.0);
    bwd.fill(0.0);
    for (CeedInt k = 0; k < ncomp; ++k)
        for (CeedInt q = 0; q < Q; ++q)
            for (CeedInt p = 0; p < P; ++p) {
                const CeedScalar t = T[(std::size_t(k) * Q + q) * P + p];
                fwd[(std::size_t(k) * P + p) * Qpad + q] = t;
                bwd[(std::size_t(k) * Q + q) * Ppad + p] = t;
            }
}

// Shared constructor behind all the public create functions. Null handles or tables return
// CEED_ERROR_MAJOR without a message, while bad topologies and sizes go through fail. `*basis` is
// assigned only at the end, so a rejected call leaves the caller's handle untouched.
int createDense(Ceed ceed, const char* fn, CeedBasis_private::Space space, CeedElemTopology topo,
                CeedInt ncomp, CeedInt P, CeedInt Q, const CeedScalar* interp, const CeedScalar* deriv,
                const CeedScalar* qref, const CeedScalar* qweight, CeedBasis* basis, bool padded = true) {
    if (!ceed || !basis) return CEED_ERROR_MAJOR;
    if (!knownTopology(topo))
        return fail(ceed, CEED_ERROR_UNSUPPORTED, fn, cat("unknown topology 0x", std::hex, int(topo)));
    const CeedInt dim = topologyDim(topo);
    if (ncomp < 1 || P < 1 || Q < 1)
        return fail(ceed, CEED_ERROR_DIMENSION, fn,
                    cat("invalid sizes: ", ncomp, " component(s), ", P, " node(s), ", Q, " point(s)"));
    if (!interp || !deriv || !qweight) return CEED_ERROR_MAJOR;
    CeedBasis b = create<CeedBasis_private>();
    b->ceed = ceed;
    // The basis holds a reference on its context for its whole life; CeedBasisDestroy gives it
    // back when the last basis reference goes.
    retain(ceed);
    b->space = space;
    b->topology = topo;
    b->dim = dim;
    b->ncomp = ncomp;
    b->P = P;
    b->Q = Q;
    const std::size_t QP = std::size_t(Q) * P;
    // These counts must agree with quadratureComponents, since basisApply steps through the tables
    // with the count returned there. In 2-D, an Hcurl basis has 2 interp blocks and 1 curl block;
    // in 3-D it has 3 of each. Each block is Q rows of P entries.
    const CeedInt interpComps = space == CeedBasis_private::Space::H1 ? 1 : dim;
    CeedInt derivComps = dim;
    if (space == CeedBasis_private::Space::Hdiv) derivComps = 1;
    if (space == CeedBasis_private::Space::Hcurl) derivComps = dim == 3 ? 3 : 1;
    b->interp.assign(interp, interpComps * QP);
    b->deriv.assign(deriv, derivComps * QP);
    if (padded) { // tensor bases have products of their own
        // Rounds up to a multiple of kDenseWidth: with a width of 8, P = 10 gives 17 / 8 * 8 = 16,
        // and P = 8 stays 8. A positive Qpad is also what basisApply tests before taking the
        // padded path.
        b->Ppad = (P + kDenseWidth - 1) / kDenseWidth * kDenseWidth;
        b->Qpad = (Q + kDenseWidth - 1) / kDenseWidth * kDenseWidth;
        padTables(interp, interpComps, P, Q, b->Ppad, b->Qpad, b->interpFwd, b->interpBwd);
        padTables(deriv, derivComps, P, Q, b->Ppad, b->Qpad, b->derivFwd, b->derivBwd);
    }
    b->weights.assign(qweight, Q);
    // Reference coordinates are optional. When present, Q * dim values are taken, which the tensor
    // constructor orders as all x, then all y, then all z.
    if (qref) b->qref.assign(qref, std::size_t(Q) * dim);
    *basis = b;
    return CEED_ERROR_SUCCESS;
}

// 3-D tensor bases with fixed-size kernels: k->lanes elements at a time, their node values
// interleaved; the quadrature side is read and written in place.
void applyFast3d(CeedBasis b, CeedInt nelem, bool transpose, CeedEvalMode mode, const CeedScalar* in,
                 CeedScalar* out, bool add, CeedScalar* scratch) {
    const Tensor3dKernels* k = b->fast3d;
    const int L = k->lanes;
    const CeedInt P = b->P, Q = b->Q, nc = b->ncomp;
    const bool grad = mode == CEED_EVAL_GRAD;
    const CeedScalar *B = b->interp1d.data(), *G = b->grad1d.data();
    CeedScalar* ub = scratch;
    // Distance between the same point in two successive derivative directions: one direction
    // covers all components of all elements. With nc = 2, nelem = 10 and Q = 8 it is 160.
    const std::size_t dStride = std::size_t(nc) * nelem * Q;
    for (CeedInt e0 = 0; e0 < nelem; e0 += L) {
        // The last batch may be short: 10 elements with 4 lanes run as 4, 4 and 2. The kernels
        // receive n, so quadrature data beyond the final element is not addressed from here.
        const int n = int(std::min<CeedInt>(L, nelem - e0));
        for (CeedInt c = 0; c < nc; ++c) {
            const std::size_t v0 = (std::size_t(c) * nelem + e0) * Q;
            if (!transpose) {
                for (int l = 0; l < L; ++l) {
                    // Unused lanes of a short batch are zeroed, since there is no element to read
                    // from and `ub` would otherwise carry values from the previous batch.
                    if (l >= n) {
                        for (CeedInt p = 0; p < P; ++p)
                            ub[p * L + l] = 0.0;
                        continue;
                    }
                    const CeedScalar* u = in + (std::size_t(e0 + l) * nc + c) * P;
                    for (CeedInt p = 0; p < P; ++p)
                        ub[p * L + l] = u[p];
                }
                if (grad)
                    k->grad(B, G, ub, out + v0, dStride, std::size_t(Q), n);
                else
                    k->interp(B, ub, out + v0, std::size_t(Q), n);
            } else {
                if (grad)
                    k->gradT(B, G, in + v0, dStride, std::size_t(Q), n, ub);
                else
                    k->interpT(B, in + v0, std::size_t(Q), n, ub);
                // Only the n real lanes are scattered; going up to L would write past the last
                // element's nodes.
                for (int l = 0; l < n; ++l) {
                    CeedScalar* u = out + (std::size_t(e0 + l) * nc + c) * P;
                    for (CeedInt p = 0; p < P; ++p)
                        u[p] = add ? u[p] + ub[p * L + l] : ub[p * L + l];
                }
            }
        }
    }
}

} // namespace

namespace ceedlite {

// Number of Q-sized blocks per component on the quadrature side, or -1 when the mode does not
// apply to the basis's space, such as GRAD on Hdiv. The public functions turn the negative value
// into an error.
CeedInt quadratureComponents(CeedBasis b, CeedEvalMode mode) {
    using S = CeedBasis_private::Space;
    switch (mode) {
    case CEED_EVAL_NONE:
    case CEED_EVAL_WEIGHT:
        return 1;
    case CEED_EVAL_INTERP:
        return b->space == S::H1 ? 1 : b->dim;
    case CEED_EVAL_GRAD:
        return b->space == S::H1 ? b->dim : -1;
    case CEED_EVAL_DIV:
        return b->space == S::Hdiv ? 1 : -1;
    case CEED_EVAL_CURL:
        return b->space == S::Hcurl ? (b->dim == 3 ? 3 : 1) : -1;
    }
    return -1;
}

// GRAD, DIV and CURL share one table because a basis belongs to a single space and so has one kind
// of derivative. NONE and WEIGHT have no matrix and yield null.
const CeedScalar* basisTable(CeedBasis b, CeedEvalMode mode) {
    switch (mode) {
    case CEED_EVAL_INTERP:
        return b->interp.data();
    case CEED_EVAL_GRAD:
    case CEED_EVAL_DIV:
    case CEED_EVAL_CURL:
        return b->deriv.data();
    default:
        return nullptr;
    }
}

// Number of scalars, not bytes, that basisApply may use. For tensor bases the larger of two needs
// is taken: the four cubes of grad3d, or the lane-interleaved storage of applyFast3d. With P1d =
// 2, Q1d = 3 and dim 3 the first is 4 * 27 = 108. Other bases need P entries to accumulate one
// transposed component.
std::size_t basisScratchSize(CeedBasis b) {
    if (b->tensor) {
        const std::size_t M = std::size_t(std::max(b->P1d, b->Q1d));
        std::size_t cube = 1;
        for (CeedInt d = 0; d < b->dim; ++d)
            cube *= M;
        return std::max(4 * cube, std::size_t(b->P + 3 * b->Q) * kMaxLanes);
    }
    return std::size_t(b->P);
}

// Node data is ordered [element][component][node] and quadrature data
// [k][component][element][point]. Arguments are not validated here; CeedBasisApply does that. The
// paths are tried from most to least specialised, and each returns once done.
void basisApply(CeedBasis b, CeedInt nelem, bool transpose, CeedEvalMode mode, const CeedScalar* in,
                CeedScalar* out, bool add, CeedScalar* scratch) {
    const CeedInt P = b->P, Q = b->Q, nc = b->ncomp;
    // Weights depend on neither the input nor the component, so `in`, `transpose`, `add` and
    // `scratch` are ignored, and `in` may be null as CeedBasisApply passes it.
    if (mode == CEED_EVAL_WEIGHT) {
        for (CeedInt e = 0; e < nelem; ++e)
            for (CeedInt q = 0; q < Q; ++q)
                out[std::size_t(e) * Q + q] = b->weights[q];
        return;
    }
    const CeedInt qc = quadratureComponents(b, mode);
    // v index of component (k, c) of element e.
    auto vAt = [&](CeedScalar* base, CeedInt k, CeedInt c, CeedInt e) {
        // With nc = 2, nelem = 3 and Q = 4, block k = 1 of component 0 in element 2 starts at ((1
        // * 2 + 0) * 3 + 2) * 4 = 32.
        return base + ((std::size_t(k) * nc + c) * nelem + e) * Q;
    };
    if (b->fast3d && (mode == CEED_EVAL_INTERP || mode == CEED_EVAL_GRAD)) {
        applyFast3d(b, nelem, transpose, mode, in, out, add, scratch);
        return;
    }
    if (b->tensor && (mode == CEED_EVAL_INTERP || mode == CEED_EVAL_GRAD)) {
        const CeedInt dim = b->dim, P1 = b->P1d, Q1 = b->Q1d;
        const std::size_t M = std::size_t(std::max(P1, Q1));
        std::size_t cube = 1;
        for (CeedInt d = 0; d < dim; ++d)
            cube *= M;
        // s1 and s2 serve chain, while the 3-D gradient calls below take the whole scratch and cut
        // it up themselves. The two uses never overlap in time.
        CeedScalar *s1 = scratch, *s2 = scratch + cube;
        const CeedScalar *B = b->interp1d.data(), *G = b->grad1d.data();
        // The cast only lets vAt serve both directions; when transposing, the quadrature side is
        // passed on as const input and is not written.
        CeedScalar* vbase = transpose ? const_cast<CeedScalar*>(in) : out;
        for (CeedInt e = 0; e < nelem; ++e)
            for (CeedInt c = 0; c < nc; ++c) {
                CeedScalar* u = transpose ? out + (std::size_t(e) * nc + c) * P : nullptr;
                const CeedScalar* uin = in + (std::size_t(e) * nc + c) * P;
                if (mode == CEED_EVAL_INTERP) {
                    const CeedScalar* mats[3] = {B, B, B};
                    if (transpose)
                        chain(dim, P1, Q1, mats, true, vAt(vbase, 0, c, e), u, add, s1, s2);
                    else
                        chain(dim, P1, Q1, mats, false, uin, vAt(vbase, 0, c, e), false, s1, s2);
                } else if (dim == 3) {
                    if (transpose)
                        grad3dTranspose(B, G, P1, Q1, vAt(vbase, 0, c, e), vAt(vbase, 1, c, e),
                                        vAt(vbase, 2, c, e), u, add, scratch);
                    else
                        grad3d(B, G, P1, Q1, uin, vAt(vbase, 0, c, e), vAt(vbase, 1, c, e),
                               vAt(vbase, 2, c, e), scratch);
                } else {
                    // In 1-D and 2-D each derivative direction is a separate chain, with G
                    // replacing B in direction d alone.
                    for (CeedInt d = 0; d < dim; ++d) {
                        const CeedScalar* mats[3] = {B, B, B};
                        mats[d] = G;
                        if (transpose)
                            chain(dim, P1, Q1, mats, true, vAt(vbase, d, c, e), u, add || d > 0, s1, s2);
                        else
                            chain(dim, P1, Q1, mats, false, uin, vAt(vbase, d, c, e), false, s1, s2);
                    }
                }
            }
        return;
    }
    // Bases created with padding go through the dense kernels, one component per call across all
    // elements. Forward uses the point-padded tables and transpose the node-padded ones, each with
    // its matching padded length.
    if (mode != CEED_EVAL_NONE && b->Qpad > 0) {
        const bool interp = mode == CEED_EVAL_INTERP;
        const DenseKernels* k = denseKernels();
        for (CeedInt c = 0; c < nc; ++c) {
            if (!transpose)
                k->forward(interp ? b->interpFwd.data() : b->derivFwd.data(), P, Q, b->Qpad, qc, nc, nelem, c,
                           in, out);
            else
                k->transpose(interp ? b->interpBwd.data() : b->derivBwd.data(), P, Q, b->Ppad, qc, nc, nelem,
                             c, in, out, add);
        }
        return;
    }
    const CeedScalar* T = mode == CEED_EVAL_NONE ? nullptr : basisTable(b, mode);
    for (CeedInt e = 0; e < nelem; ++e)
        for (CeedInt c = 0; c < nc; ++c) {
            if (!transpose) {
                const CeedScalar* u = in + (std::size_t(e) * nc + c) * P;
                for (CeedInt k = 0; k < qc; ++k) {
                    CeedScalar* v = vAt(out, k, c, e);
                    for (CeedInt q = 0; q < Q; ++q) {
                        // Row for block k and point q of the unpadded [k][q][p] table, the same
                        // layout the constructors accept.
                        const CeedScalar* row = T + (std::size_t(k) * Q + q) * P;
                        CeedScalar s = 0.0;
                        for (CeedInt p = 0; p < P; ++p)
                            s += row[p] * u[p];
                        v[q] = s;
                    }
                }
            } else {
                // Contributions from all blocks and points are gathered in scratch first, so the
                // choice between adding and overwriting is made once per node at the end.
                CeedScalar* acc = scratch;
                for (CeedInt p = 0; p < P; ++p)
                    acc[p] = 0.0;
                for (CeedInt k = 0; k < qc; ++k) {
                    const CeedScalar* v = vAt(const_cast<CeedScalar*>(in), k, c, e);
                    for (CeedInt q = 0; q < Q; ++q) {
                        const CeedScalar* row = T + (std::size_t(k) * Q + q) * P;
                        const CeedScalar vq = v[q];
                        for (CeedInt p = 0; p < P; ++p)
                            acc[p] += row[p] * vq;
                    }
                }
                CeedScalar* u = out + (std::size_t(e) * nc + c) * P;
                for (CeedInt p = 0; p < P; ++p)
                    u[p] = add ? u[p] + acc[p] : acc[p];
            }
        }
}

} // namespace ceedlite

int CeedBasisCreateTensorH1(Ceed ceed, CeedInt dim, CeedInt ncomp, CeedInt P1d, CeedInt Q1d,
                            const CeedScalar* interp1d, const CeedScalar* grad1d, const CeedScalar* qref1d,
                            const CeedScalar* qweight1d, CeedBasis* basis) {
    if (!ceed || !basis) return CEED_ERROR_MAJOR;
    const char* fn = "CeedBasisCreateTensorH1";
    // Checked before any expansion because the index arrays below hold three entries and the
    // topology choice covers only 1, 2 and 3.
    if (dim < 1 || dim > 3)
        return fail(ceed, CEED_ERROR_DIMENSION, fn, cat("dimension ", dim, " is not 1, 2 or 3"));
    if (ncomp < 1 || P1d < 1 || Q1d < 1)
        return fail(ceed, CEED_ERROR_DIMENSION, fn,
                    cat("invalid sizes: ", ncomp, " component(s), P1d ", P1d, ", Q1d ", Q1d));
    if (!interp1d || !grad1d || !qweight1d) return CEED_ERROR_MAJOR;
    const CeedInt P = ipow(P1d, dim), Q = ipow(Q1d, dim);
    const std::size_t QP = std::size_t(Q) * P;
    // Expand to dense tables, nodes and points lexicographic with x fastest.
    std::vector<CeedScalar> interp(QP), grad(dim * QP), weight(Q);
    for (CeedInt q = 0; q < Q; ++q) {
        CeedInt qk[3] = {0, 0, 0};
        // Splits the flat index into per-direction indices, x first: with Q1d = 3 and dim 2, q = 5
        // gives 5 % 3 = 2 in x and 5 / 3 = 1 in y. Its weight is then qweight1d[2] * qweight1d[1].
        // Nodes are split the same way with P1d.
        for (CeedInt d = 0, r = q; d < dim; ++d, r /= Q1d)
            qk[d] = r % Q1d;
        CeedScalar w = 1.0;
        for (CeedInt d = 0; d < dim; ++d)
            w *= qweight1d[qk[d]];
        weight[q] = w;
        for (CeedInt p = 0; p < P; ++p) {
            CeedInt pk[3] = {0, 0, 0};
            for (CeedInt d = 0, r = p; d < dim; ++d, r /= P1d)
                pk[d] = r % P1d;
            CeedScalar v = 1.0;
            for (CeedInt d = 0; d < dim; ++d)
                v *= interp1d[qk[d] * P1d + pk[d]];
            interp[std::size_t(q) * P + p] = v;
            // The derivative along dd takes the 1-D gradient in that direction and the 1-D
            // interpolation in the others. The result lands in block dd, matching the [k][q][p]
            // layout.
            for (CeedInt dd = 0; dd < dim; ++dd) {
                CeedScalar g = grad1d[qk[dd] * P1d + pk[dd]];
                for (CeedInt d = 0; d < dim; ++d)
                    if (d != dd) g *= interp1d[qk[d] * P1d + pk[d]];
                grad[(std::size_t(dd) * Q + q) * P + p] = g;
            }
        }
    }
    std::vector<CeedScalar> qref;
    if (qref1d) {
        qref.resize(std::size_t(Q) * dim);
        for (CeedInt q = 0; q < Q; ++q)
            for (CeedInt d = 0, r = q; d < dim; ++d, r /= Q1d)
                qref[std::size_t(d) * Q + q] = qref1d[r % Q1d];
    }
    const CeedElemTopology topo = dim == 1   ? CEED_TOPOLOGY_LINE
                                  : dim == 2 ? CEED_TOPOLOGY_QUAD
                                             : CEED_TOPOLOGY_HEX;
    // Padding is switched off, and the 1-D data is attached afterwards. The expanded tables remain
    // available through basisTable even though basisApply uses the 1-D matrices for INTERP and
    // GRAD.
    CEEDLITE_TRY(createDense(ceed, fn, CeedBasis_private::Space::H1, topo, ncomp, P, Q, interp.data(),
                             grad.data(), qref1d ? qref.data() : nullptr, weight.data(), basis, false));
    CeedBasis b = *basis;
    b->tensor = true;
    b->P1d = P1d;
    b->Q1d = Q1d;
    b->interp1d.assign(interp1d, std::size_t(Q1d) * P1d);
    b->grad1d.assign(grad1d, std::size_t(Q1d) * P1d);
    // A null result leaves basisApply on the general contractions. The order matters there: fast3d
    // is tested before the tensor flag.
    if (dim == 3) b->fast3d = tensor3dKernels(P1d, Q1d);
    return CEED_ERROR_SUCCESS;
}

// `grad` holds one Q × P block per topology dimension and `interp` a single block; `qref` may be
// null.
int CeedBasisCreateH1(Ceed ceed, CeedElemTopology topo, CeedInt ncomp, CeedInt P, CeedInt Q,
                      const CeedScalar* interp, const CeedScalar* grad, const CeedScalar* qref,
                      const CeedScalar* qweight, CeedBasis* basis) {
    return createDense(ceed, "CeedBasisCreateH1", CeedBasis_private::Space::H1, topo, ncomp, P, Q, interp,
                       grad, qref, qweight, basis);
}

// `interp` holds one Q × P block per topology dimension, since the basis functions are
// vector-valued, and `div` a single block.
int CeedBasisCreateHdiv(Ceed ceed, CeedElemTopology topo, CeedInt ncomp, CeedInt P, CeedInt Q,
                        const CeedScalar* interp, const CeedScalar* div, const CeedScalar* qref,
                        const CeedScalar* qweight, CeedBasis* basis) {
    return createDense(ceed, "CeedBasisCreateHdiv", CeedBasis_private::Space::Hdiv, topo, ncomp, P, Q, interp,
                       div, qref, qweight, basis);
}

// `interp` holds one Q × P block per dimension; `curl` holds three blocks in 3-D and one
// otherwise.
int CeedBasisCreateHcurl(Ceed ceed, CeedElemTopology topo, CeedInt ncomp, CeedInt P, CeedInt Q,
                         const CeedScalar* interp, const CeedScalar* curl, const CeedScalar* qref,
                         const CeedScalar* qweight, CeedBasis* basis) {
    return createDense(ceed, "CeedBasisCreateHcurl", CeedBasis_private::Space::Hcurl, topo, ncomp, P, Q,
                       interp, curl, qref, qweight, basis);
}

int CeedBasisGetDimension(CeedBasis b, CeedInt* dim) {
    // CEED_BASIS_NONE is a marker handle, so it is turned away before b is dereferenced; the other
    // getters do the same.
    if (!b || !dim || b == CEED_BASIS_NONE) return CEED_ERROR_MAJOR;
    *dim = b->dim;
    return CEED_ERROR_SUCCESS;
}

int CeedBasisGetNumComponents(CeedBasis b, CeedInt* n) {
    if (!b || !n || b == CEED_BASIS_NONE) return CEED_ERROR_MAJOR;
    *n = b->ncomp;
    return CEED_ERROR_SUCCESS;
}

// For a tensor basis this is the full count per element and component, P1d to the power dim: 9 for
// P1d = 3 in 2-D.
int CeedBasisGetNumNodes(CeedBasis b, CeedInt* P) {
    if (!b || !P || b == CEED_BASIS_NONE) return CEED_ERROR_MAJOR;
    *P = b->P;
    return CEED_ERROR_SUCCESS;
}

int CeedBasisGetNumQuadraturePoints(CeedBasis b, CeedInt* Q) {
    if (!b || !Q || b == CEED_BASIS_NONE) return CEED_ERROR_MAJOR;
    *Q = b->Q;
    return CEED_ERROR_SUCCESS;
}

int CeedBasisGetNumQuadratureComponents(CeedBasis b, CeedEvalMode mode, CeedInt* qcomp) {
    if (!b || !qcomp || b == CEED_BASIS_NONE) return CEED_ERROR_MAJOR;
    // An unsupported mode leaves `*qcomp` unchanged and reports an error, so the internal -1 never
    // reaches the caller.
    const CeedInt n = quadratureComponents(b, mode);
    if (n < 0)
        return fail(b->ceed, CEED_ERROR_INCOMPATIBLE, "CeedBasisGetNumQuadratureComponents",
                    cat("eval mode ", modeName(mode), " is not valid for this basis"));
    *qcomp = n;
    return CEED_ERROR_SUCCESS;
}

// Validates everything basisApply takes for granted, then overwrites v. Without transpose u holds
// node values and v point values; with it the roles swap. A count of zero elements is accepted if
// the vector lengths agree.
int CeedBasisApply(CeedBasis b, CeedInt nelem, CeedTransposeMode tmode, CeedEvalMode mode, CeedVector u,
                   CeedVector v) {
    if (!b || b == CEED_BASIS_NONE || !u || !v) return CEED_ERROR_MAJOR;
    const char* fn = "CeedBasisApply";
    const bool transpose = tmode == CEED_TRANSPOSE;
    const CeedInt qc = quadratureComponents(b, mode);
    // NONE has to be excluded by name, because quadratureComponents answers 1 for it although
    // there is no matrix to apply.
    if (qc < 0 || mode == CEED_EVAL_NONE)
        return fail(b->ceed, CEED_ERROR_INCOMPATIBLE, fn,
                    cat("eval mode ", modeName(mode), " is not valid for this basis"));
    if (mode == CEED_EVAL_WEIGHT && transpose)
        return fail(b->ceed, CEED_ERROR_INCOMPATIBLE, fn, "CEED_EVAL_WEIGHT has no transpose");
    if (nelem < 0)
        return fail(b->ceed, CEED_ERROR_DIMENSION, fn, cat("element count ", nelem, " must be >= 0"));
    // The kernels write the output while still reading the input, so the two must be distinct.
    // This also holds for WEIGHT, where u is otherwise unused.
    if (u == v) return fail(b->ceed, CEED_ERROR_INCOMPATIBLE, fn, "input and output are the same vector");
    if (u->ceed != b->ceed || v->ceed != b->ceed)
        return fail(b->ceed, CEED_ERROR_INCOMPATIBLE, fn, "vectors belong to another context");
    // With nelem = 2, ncomp = 3, P = 4, Q = 9 and qc = 2, the node side needs 24 values and the
    // point side 108. WEIGHT needs only 18, as weights are not repeated per component.
    const CeedSize nodeLen = CeedSize(nelem) * b->ncomp * b->P;
    const CeedSize pointLen =
        mode == CEED_EVAL_WEIGHT ? CeedSize(nelem) * b->Q : CeedSize(nelem) * b->ncomp * qc * b->Q;
    // For WEIGHT the expected input length is set to u's own length, so the comparison below
    // accepts a u of any size.
    const CeedSize inLen = mode == CEED_EVAL_WEIGHT ? u->length : (transpose ? pointLen : nodeLen);
    const CeedSize outLen = transpose ? nodeLen : pointLen;
    if (u->length != inLen || v->length != outLen)
        return fail(b->ceed, CEED_ERROR_DIMENSION, fn,
                    cat("vector lengths (", u->length, ", ", v->length, ") do not match the expected (",
                        inLen, ", ", outLen, ")"));
    if (mode != CEED_EVAL_WEIGHT && !u->hasData())
        return fail(b->ceed, CEED_ERROR_INCOMPLETE, fn, "the input vector has no data");
    // Comes after every check, so a rejected call leaves v as it was, and before v->data() is
    // taken for writing.
    v->ensureOwned();
    // Scratch is local to the call rather than stored in the basis, so applying a basis does not
    // modify it.
    Array<CeedScalar> scratch;
    scratch.resize(basisScratchSize(b));
    basisApply(b, nelem, transpose, mode, mode == CEED_EVAL_WEIGHT ? nullptr : u->data(), v->data(), false,
               scratch.data());
    return CEED_ERROR_SUCCESS;
}

// Drops one reference and clears the caller's handle in every case. A null handle or
// CEED_BASIS_NONE counts as success, so destroying through the same variable twice does no harm.
int CeedBasisDestroy(CeedBasis* basis) {
    if (!basis) return CEED_ERROR_MAJOR;
    CeedBasis b = *basis;
    *basis = nullptr;
    if (!b || b == CEED_BASIS_NONE) return CEED_ERROR_SUCCESS;
    // fetch_sub returns the count before the decrement, so 1 marks the last holder. The
    // acquire-release order makes other threads' earlier use of the basis complete before the
    // delete.
    if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // The context pointer is saved first because b is gone after the delete, and the context
        // is released last so that it outlives the basis.
        Ceed ceed = b->ceed;
        delete b;
        release(ceed);
    }
    return CEED_ERROR_SUCCESS;
}
