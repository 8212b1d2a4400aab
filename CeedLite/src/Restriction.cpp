// Element restrictions: standard, oriented, curl-oriented and strided gathers and their transposes.
#include "Internal.hpp"

using namespace ceedlite;

namespace {

const char* kDevice = "device memory is not available (CPU-only build)";

// Shared by the offset-based constructors. It validates and copies the offsets but does not set
// type, so the oriented variants set it after this returns and the plain one keeps the initial
// value. *rstr is written only on success.
int createCommon(Ceed ceed, const char* fn, CeedInt nelem, CeedInt P, CeedInt ncomp, CeedInt compstride,
                 CeedSize lsize, CeedMemType mem, CeedCopyMode mode, const CeedInt* offsets,
                 CeedElemRestriction* rstr) {
    if (!ceed || !rstr || (nelem > 0 && P > 0 && !offsets)) return CEED_ERROR_MAJOR;
    if (mem != CEED_MEM_HOST) return fail(ceed, CEED_ERROR_UNSUPPORTED, fn, kDevice);
    if (mode != CEED_COPY_VALUES)
        return fail(ceed, CEED_ERROR_UNSUPPORTED, fn, "arrays are copied at creation; use CEED_COPY_VALUES");
    // The component stride matters only with several components, so a single-component caller may
    // pass 0.
    if (nelem < 0 || P < 0 || ncomp < 1 || lsize < 0 || (ncomp > 1 && compstride < 1))
        return fail(ceed, CEED_ERROR_DIMENSION, fn,
                    cat("invalid sizes: ", nelem, " element(s), element size ", P, ", ", ncomp,
                        " component(s), component stride ", compstride, ", L-vector size ", lsize));
    // Distance from a node's first component to its last. Checking the first and last index is
    // enough because the stride is positive when ncomp > 1. With 3 components, stride 100 and
    // lsize 300, reach is 200: offset 99 ends at 299 and passes, offset 100 ends at 300 and is
    // refused.
    const CeedSize reach = CeedSize(ncomp - 1) * compstride;
    // The gather and scatter loops index the L-vector without bounds checks, so they depend on
    // this scan. The product is formed in CeedSize to keep large meshes from overflowing CeedInt.
    for (CeedSize i = 0; i < CeedSize(nelem) * P; ++i) {
        const CeedSize o = offsets[i];
        if (o < 0 || o + reach >= lsize)
            return fail(ceed, CEED_ERROR_DIMENSION, fn,
                        cat("element ", i / P, ", node ", i % P, ": offset ", o,
                            (reach ? cat(" (plus component reach ", reach, ")") : std::string()),
                            " is outside the L-vector [0, ", lsize, ")"));
    }
    CeedElemRestriction r = create<CeedElemRestriction_private>();
    r->ceed = ceed;
    retain(ceed);
    r->nelem = nelem;
    r->elemSize = P;
    r->ncomp = ncomp;
    // For one component a zero or negative stride is stored as 1; a positive one is kept as given.
    r->compStride = ncomp > 1 ? compstride : (compstride > 0 ? compstride : 1);
    r->lsize = lsize;
    r->offsets.assign(offsets, std::size_t(nelem) * P);
    *rstr = r;
    return CEED_ERROR_SUCCESS;
}

// Common checks for the array getters. ok says whether the restriction's type has the requested
// array, and what completes the error message. The null test on r comes first because the later
// failures need r->ceed.
int getterCheck(CeedElemRestriction r, CeedMemType mem, const void* out, const char* fn, bool ok,
                const char* what) {
    if (!r || !out) return CEED_ERROR_MAJOR;
    if (mem != CEED_MEM_HOST) return fail(r->ceed, CEED_ERROR_UNSUPPORTED, fn, kDevice);
    if (!ok) return fail(r->ceed, CEED_ERROR_INCOMPATIBLE, fn, cat("the restriction carries no ", what));
    return CEED_ERROR_SUCCESS;
}

} // namespace

namespace ceedlite {

// Describes column l of element e's local matrix M, which maps L-vector values at the element's
// nodes to E-vector values: coef[i] is the entry in row first + i, for i < count. The result does
// not depend on the component. Callers must pass e and l in range, as nothing is checked here.
void restrictionBand(CeedElemRestriction r, CeedInt e, CeedInt l, Band& band) {
    const CeedInt P = r->elemSize;
    const std::size_t base = std::size_t(e) * P;
    switch (r->type) {
    case CEED_RESTRICTION_ORIENTED:
        band.first = l;
        band.count = 1;
        band.coef[0] = r->orients[base + l] ? -1.0 : 1.0;
        return;
    case CEED_RESTRICTION_CURL_ORIENTED: {
        // Column l of the tridiagonal M: rows l-1, l, l+1.
        const CeedInt8* co = r->curlOrients.data();
        // The array holds three entries per row k: M[k][k-1], M[k][k] and M[k][k+1]. A column
        // therefore takes slot 2 of the row above, slot 1 of its own row and slot 0 of the row
        // below. For P = 3 and l = 0 the band starts at row 0 with count 2, M[0][0] and M[1][0];
        // for l = 1 it has three entries.
        band.count = 0;
        band.first = l > 0 ? l - 1 : 0;
        if (l > 0) band.coef[band.count++] = co[3 * (base + l - 1) + 2];
        band.coef[band.count++] = co[3 * (base + l) + 1];
        if (l < P - 1) band.coef[band.count++] = co[3 * (base + l + 1) + 0];
        return;
    }
    // Standard and strided restrictions copy values unchanged, so M is the identity.
    default:
        band.first = l;
        band.count = 1;
        band.coef[0] = 1.0;
    }
}

// Copies elements e0 to e0 + ne - 1 from the L-vector into E, overwriting the entries it
// addresses. E is indexed from the start of the batch, not of the mesh: element e0 lands at E[0].
// compStride and elemStride place components and elements in E and are unrelated to r->compStride,
// which steps through L.
void restrictionGather(CeedElemRestriction r, CeedInt e0, CeedInt ne, const CeedScalar* L, CeedScalar* E,
                       std::size_t compStride, std::size_t elemStride) {
    const CeedInt P = r->elemSize, nc = r->ncomp;
    // A zero compStride selects the packed layout and also replaces elemStride, whatever was
    // passed. With P = 4 and 3 components the steps are 4 and 12, the same layout as
    // CeedElemRestrictionGetELayout reports.
    if (!compStride) compStride = std::size_t(P), elemStride = std::size_t(nc) * P;
    for (CeedInt b = 0; b < ne; ++b) {
        const CeedInt e = e0 + b;
        const std::size_t base = std::size_t(e) * P;
        for (CeedInt c = 0; c < nc; ++c) {
            CeedScalar* out = E + b * elemStride + c * compStride;
            switch (r->type) {
            case CEED_RESTRICTION_STRIDED: {
                const CeedScalar* src = L + CeedSize(c) * r->strides[1] + CeedSize(e) * r->strides[2];
                // Contiguous nodes get a loop without the index multiplication; the result equals
                // the general branch with a stride of 1.
                if (r->strides[0] == 1)
                    for (CeedInt k = 0; k < P; ++k)
                        out[k] = src[k];
                else
                    for (CeedInt k = 0; k < P; ++k)
                        out[k] = src[CeedSize(k) * r->strides[0]];
                break;
            }
            case CEED_RESTRICTION_STANDARD: {
                const CeedInt* off = r->offsets.data() + base;
                const CeedSize cs = CeedSize(c) * r->compStride;
                for (CeedInt k = 0; k < P; ++k)
                    out[k] = L[off[k] + cs];
                break;
            }
            case CEED_RESTRICTION_ORIENTED: {
                const CeedInt* off = r->offsets.data() + base;
                const bool* o = r->orients.data() + base;
                const CeedSize cs = CeedSize(c) * r->compStride;
                // A true flag means the node's value enters the element with its sign flipped.
                for (CeedInt k = 0; k < P; ++k)
                    out[k] = o[k] ? -L[off[k] + cs] : L[off[k] + cs];
                break;
            }
            case CEED_RESTRICTION_CURL_ORIENTED: {
                const CeedInt* off = r->offsets.data() + base;
                const CeedInt8* co = r->curlOrients.data() + 3 * base;
                const CeedSize cs = CeedSize(c) * r->compStride;
                // Row k of the tridiagonal M times the element's L values. The guards skip slot 0
                // of the first row and slot 2 of the last, which would refer to nodes outside the
                // element; whatever the caller stored there has no effect.
                for (CeedInt k = 0; k < P; ++k) {
                    double s = 0.0;
                    if (k > 0) s += co[3 * k + 0] * L[off[k - 1] + cs];
                    s += co[3 * k + 1] * L[off[k] + cs];
                    if (k < P - 1) s += co[3 * k + 2] * L[off[k + 1] + cs];
                    out[k] = s;
                }
                break;
            }
            }
        }
    }
}

// Transpose of restrictionGather for the packed E layout only; there are no stride arguments here.
// Values are added, so nodes shared by several elements accumulate and L must hold meaningful data
// on entry. Concurrent calls on elements that share nodes would race on the same L entries.
void restrictionScatterAdd(CeedElemRestriction r, CeedInt e0, CeedInt ne, const CeedScalar* E,
                           CeedScalar* L) {
    const CeedInt P = r->elemSize, nc = r->ncomp;
    for (CeedInt b = 0; b < ne; ++b) {
        const CeedInt e = e0 + b;
        const std::size_t base = std::size_t(e) * P;
        for (CeedInt c = 0; c < nc; ++c) {
            // As in the gather, E is relative to the batch: element e0 + b, component c starts at
            // (b * nc + c) * P.
            const CeedScalar* in = E + (std::size_t(b) * nc + c) * P;
            switch (r->type) {
            case CEED_RESTRICTION_STRIDED: {
                const CeedSize start = CeedSize(c) * r->strides[1] + CeedSize(e) * r->strides[2];
                for (CeedInt k = 0; k < P; ++k)
                    L[start + CeedSize(k) * r->strides[0]] += in[k];
                break;
            }
            case CEED_RESTRICTION_STANDARD: {
                const CeedInt* off = r->offsets.data() + base;
                const CeedSize cs = CeedSize(c) * r->compStride;
                for (CeedInt k = 0; k < P; ++k)
                    L[off[k] + cs] += in[k];
                break;
            }
            case CEED_RESTRICTION_ORIENTED: {
                const CeedInt* off = r->offsets.data() + base;
                const bool* o = r->orients.data() + base;
                const CeedSize cs = CeedSize(c) * r->compStride;
                // The same sign as in the gather, since a diagonal matrix is its own transpose.
                for (CeedInt k = 0; k < P; ++k)
                    L[off[k] + cs] += o[k] ? -in[k] : in[k];
                break;
            }
            case CEED_RESTRICTION_CURL_ORIENTED: {
                // L[g(l)] += Σ_k M[k][l] E[k], column l of M gathered from rows l-1..l+1.
                const CeedInt* off = r->offsets.data() + base;
                const CeedInt8* co = r->curlOrients.data() + 3 * base;
                const CeedSize cs = CeedSize(c) * r->compStride;
                // Uses the same entries as restrictionBand: slot 2 of row l - 1, slot 1 of row l,
                // slot 0 of row l + 1. Using row l's three slots, as the gather does, would apply
                // M instead of its transpose whenever M is not symmetric.
                for (CeedInt l = 0; l < P; ++l) {
                    double s = 0.0;
                    if (l > 0) s += co[3 * (l - 1) + 2] * in[l - 1];
                    s += co[3 * l + 1] * in[l];
                    if (l < P - 1) s += co[3 * (l + 1) + 0] * in[l + 1];
                    L[off[l] + cs] += s;
                }
                break;
            }
            }
        }
    }
}

// Tells callers whether the lane functions below may be used. Curl-oriented restrictions must be
// kept away from them: their final else branch treats any remaining type as standard and would
// silently drop the tridiagonal coefficients.
bool restrictionHasLaneForm(CeedElemRestriction r) {
    return r->type == CEED_RESTRICTION_STANDARD || r->type == CEED_RESTRICTION_ORIENTED ||
           r->type == CEED_RESTRICTION_STRIDED;
}

namespace {

// Gathers one component c of up to Ln consecutive elements, interleaved so that node k of element
// e0 + l sits at E[k * Ln + l]. With 4 lanes, node 2 of the second element goes to E[9]. E points
// at the block for this component, so c only selects the source in L.
template <int Ln>
void gatherLanes(CeedElemRestriction r, CeedInt e0, int n, CeedInt c, const CeedScalar* L, CeedScalar* E) {
    const CeedInt P = r->elemSize;
    for (int l = 0; l < Ln; ++l) {
        CeedScalar* out = E + l;
        // A final batch may hold fewer elements than lanes. The spare lanes are zeroed so that
        // kernels working on full lanes read defined values, and r's arrays are never indexed past
        // the batch.
        if (l >= n) {
            for (CeedInt k = 0; k < P; ++k)
                out[k * Ln] = 0.0;
            continue;
        }
        const CeedInt e = e0 + l;
        if (r->type == CEED_RESTRICTION_STRIDED) {
            const CeedScalar* src = L + CeedSize(c) * r->strides[1] + CeedSize(e) * r->strides[2];
            const CeedSize s0 = r->strides[0];
            for (CeedInt k = 0; k < P; ++k)
                out[k * Ln] = src[k * s0];
            continue;
        }
        const CeedInt* off = r->offsets.data() + std::size_t(e) * P;
        const CeedScalar* src = L + CeedSize(c) * r->compStride;
        if (r->type == CEED_RESTRICTION_ORIENTED) {
            const bool* o = r->orients.data() + std::size_t(e) * P;
            for (CeedInt k = 0; k < P; ++k)
                out[k * Ln] = o[k] ? -src[off[k]] : src[off[k]];
        } else {
            for (CeedInt k = 0; k < P; ++k)
                out[k * Ln] = src[off[k]];
        }
    }
}

// Adds interleaved element data back into L, the transpose of gatherLanes. Unlike that function it
// handles all components in one call, with component c's block of P * Ln values starting at E + c
// * P * Ln. n must not exceed Ln, or the lane offset would run into the next node's values.
template <int Ln>
void scatterLanes(CeedElemRestriction r, CeedInt e0, int n, const CeedScalar* E, CeedScalar* L) {
    const CeedInt P = r->elemSize, nc = r->ncomp;
    // Only the n real elements are visited, so whatever a kernel left in the padding lanes never
    // reaches L.
    for (int l = 0; l < n; ++l) {
        const CeedInt e = e0 + l;
        for (CeedInt c = 0; c < nc; ++c) {
            const CeedScalar* in = E + std::size_t(c) * P * Ln + l;
            if (r->type == CEED_RESTRICTION_STRIDED) {
                CeedScalar* dst = L + CeedSize(c) * r->strides[1] + CeedSize(e) * r->strides[2];
                const CeedSize s0 = r->strides[0];
                for (CeedInt k = 0; k < P; ++k)
                    dst[k * s0] += in[k * Ln];
                continue;
            }
            const CeedInt* off = r->offsets.data() + std::size_t(e) * P;
            CeedScalar* dst = L + CeedSize(c) * r->compStride;
            if (r->type == CEED_RESTRICTION_ORIENTED) {
                const bool* o = r->orients.data() + std::size_t(e) * P;
                for (CeedInt k = 0; k < P; ++k)
                    dst[off[k]] += o[k] ? -in[k * Ln] : in[k * Ln];
            } else {
                for (CeedInt k = 0; k < P; ++k)
                    dst[off[k]] += in[k * Ln];
            }
        }
    }
}

} // namespace

// The tensor kernels run one lane or kMaxLanes lanes.
void restrictionGatherLanes(CeedElemRestriction r, CeedInt e0, int n, CeedInt c, const CeedScalar* L,
                            CeedScalar* E, int lanes) {
    // Turns the run-time lane count into a template argument so the inner strides are compile-time
    // constants. Any count other than kMaxLanes takes the one-lane version, which handles a single
    // element.
    if (lanes == kMaxLanes)
        gatherLanes<kMaxLanes>(r, e0, n, c, L, E);
    else
        gatherLanes<1>(r, e0, n, c, L, E);
}

// lanes must match the value used when E was laid out, because it sets the interleaving step.
void restrictionScatterLanes(CeedElemRestriction r, CeedInt e0, int n, const CeedScalar* E, int lanes,
                             CeedScalar* L) {
    if (lanes == kMaxLanes)
        scatterLanes<kMaxLanes>(r, e0, n, E, L);
    else
        scatterLanes<1>(r, e0, n, E, L);
}

} // namespace ceedlite

int CeedElemRestrictionCreate(Ceed ceed, CeedInt nelem, CeedInt P, CeedInt ncomp, CeedInt compstride,
                              CeedSize lsize, CeedMemType mem, CeedCopyMode mode, const CeedInt* offsets,
                              CeedElemRestriction* rstr) {
    return createCommon(ceed, "CeedElemRestrictionCreate", nelem, P, ncomp, compstride, lsize, mem, mode,
                        offsets, rstr);
}

int CeedElemRestrictionCreateOriented(Ceed ceed, CeedInt nelem, CeedInt P, CeedInt ncomp, CeedInt compstride,
                                      CeedSize lsize, CeedMemType mem, CeedCopyMode mode,
                                      const CeedInt* offsets, const bool* orients,
                                      CeedElemRestriction* rstr) {
    // Checked before createCommon so that a missing array cannot leave a half-built restriction
    // behind.
    if (nelem > 0 && P > 0 && !orients) return CEED_ERROR_MAJOR;
    // createCommon must succeed first: it rejects negative sizes, which makes the length nelem * P
    // used for the orientation copy valid, and it sets *rstr.
    CEEDLITE_TRY(createCommon(ceed, "CeedElemRestrictionCreateOriented", nelem, P, ncomp, compstride, lsize,
                              mem, mode, offsets, rstr));
    (*rstr)->type = CEED_RESTRICTION_ORIENTED;
    (*rstr)->orients.assign(orients, std::size_t(nelem) * P);
    return CEED_ERROR_SUCCESS;
}

// curl_orients holds three coefficients per element node, 3 * nelem * P in total, ordered by
// element, then node, then sub-diagonal, diagonal and super-diagonal. The same matrix is applied
// to each component.
int CeedElemRestrictionCreateCurlOriented(Ceed ceed, CeedInt nelem, CeedInt P, CeedInt ncomp,
                                          CeedInt compstride, CeedSize lsize, CeedMemType mem,
                                          CeedCopyMode mode, const CeedInt* offsets,
                                          const CeedInt8* curl_orients, CeedElemRestriction* rstr) {
    if (nelem > 0 && P > 0 && !curl_orients) return CEED_ERROR_MAJOR;
    CEEDLITE_TRY(createCommon(ceed, "CeedElemRestrictionCreateCurlOriented", nelem, P, ncomp, compstride,
                              lsize, mem, mode, offsets, rstr));
    (*rstr)->type = CEED_RESTRICTION_CURL_ORIENTED;
    (*rstr)->curlOrients.assign(curl_orients, 3 * std::size_t(nelem) * P);
    return CEED_ERROR_SUCCESS;
}

// Builds a restriction without an offset array: node k, component c of element e maps to L index k
// * s[0] + c * s[1] + e * s[2].
int CeedElemRestrictionCreateStrided(Ceed ceed, CeedInt nelem, CeedInt P, CeedInt ncomp, CeedSize lsize,
                                     const CeedInt strides[3], CeedElemRestriction* rstr) {
    if (!ceed || !rstr || !strides) return CEED_ERROR_MAJOR;
    const char* fn = "CeedElemRestrictionCreateStrided";
    if (nelem < 0 || P < 0 || ncomp < 1 || lsize < 0)
        return fail(ceed, CEED_ERROR_DIMENSION, fn,
                    cat("invalid sizes: ", nelem, " element(s), element size ", P, ", ", ncomp,
                        " component(s), L-vector size ", lsize));
    CeedInt s[3] = {strides[0], strides[1], strides[2]};
    // The backend choice is recognised by comparing pointers, not contents; another array is taken
    // literally, whatever its values. It yields the packed E layout, for example (1, 4, 12) with P
    // = 4 and 3 components.
    if (strides == CEED_STRIDES_BACKEND) {
        s[0] = 1;
        s[1] = P;
        s[2] = P * ncomp;
    }
    if (s[0] < 0 || s[1] < 0 || s[2] < 0)
        return fail(ceed, CEED_ERROR_DIMENSION, fn,
                    cat("strides (", s[0], ", ", s[1], ", ", s[2], ") must be >= 0"));
    // With no negative strides, the last node of the last component of the last element has the
    // largest index, so one test covers them all. Strides (1, 4, 12) with P = 4, 3 components and
    // 2 elements give 3 + 8 + 12 = 23, so lsize must be at least 24. An empty restriction reads
    // nothing and is accepted with any lsize.
    if (nelem > 0 && P > 0) {
        const CeedSize last =
            CeedSize(P - 1) * s[0] + CeedSize(ncomp - 1) * s[1] + CeedSize(nelem - 1) * s[2];
        if (last >= lsize)
            return fail(ceed, CEED_ERROR_DIMENSION, fn,
                        cat("strides (", s[0], ", ", s[1], ", ", s[2], ") reach index ", last,
                            ", outside the L-vector of size ", lsize));
    }
    CeedElemRestriction r = create<CeedElemRestriction_private>();
    r->ceed = ceed;
    retain(ceed);
    r->type = CEED_RESTRICTION_STRIDED;
    r->nelem = nelem;
    r->elemSize = P;
    r->ncomp = ncomp;
    // The strided paths use strides and not compStride; 1 is simply what
    // CeedElemRestrictionGetCompStride returns for this type.
    r->compStride = 1;
    r->lsize = lsize;
    for (int i = 0; i < 3; ++i)
        r->strides[i] = s[i];
    *rstr = r;
    return CEED_ERROR_SUCCESS;
}

// Generates the scalar getters. expr is expanded after the null check, so it can dereference r.
#define CEEDLITE_GETTER(Name, Type, expr)                                                                    \
    int CeedElemRestriction##Name(CeedElemRestriction r, Type* out) {                                        \
        if (!r || !out) return CEED_ERROR_MAJOR;                                                             \
        *out = (expr);                                                                                       \
        return CEED_ERROR_SUCCESS;                                                                           \
    }
CEEDLITE_GETTER(GetCeed, Ceed, r->ceed)
CEEDLITE_GETTER(GetNumElements, CeedInt, r->nelem)
CEEDLITE_GETTER(GetElementSize, CeedInt, r->elemSize)
CEEDLITE_GETTER(GetNumComponents, CeedInt, r->ncomp)
CEEDLITE_GETTER(GetCompStride, CeedInt, r->compStride)
CEEDLITE_GETTER(GetLVectorSize, CeedSize, r->lsize)
CEEDLITE_GETTER(GetType, CeedRestrictionType, r->type)
#undef CEEDLITE_GETTER

int CeedElemRestrictionGetOffsets(CeedElemRestriction r, CeedMemType mem, const CeedInt** offsets) {
    // The arguments are evaluated before getterCheck can reject a null r, which is why the type
    // test carries its own guard. The pointer handed out refers to the restriction's own array and
    // must not be used after the restriction is destroyed.
    CEEDLITE_TRY(getterCheck(r, mem, offsets, "CeedElemRestrictionGetOffsets",
                             r && r->type != CEED_RESTRICTION_STRIDED, "offsets (it is strided)"));
    *offsets = r->offsets.data();
    return CEED_ERROR_SUCCESS;
}

// Clears the caller's pointer and nothing else; gets and restores are not counted.
int CeedElemRestrictionRestoreOffsets(CeedElemRestriction r, const CeedInt** offsets) {
    if (!r || !offsets) return CEED_ERROR_MAJOR;
    *offsets = nullptr;
    return CEED_ERROR_SUCCESS;
}

int CeedElemRestrictionGetOrientations(CeedElemRestriction r, CeedMemType mem, const bool** orients) {
    CEEDLITE_TRY(getterCheck(r, mem, orients, "CeedElemRestrictionGetOrientations",
                             r && r->type == CEED_RESTRICTION_ORIENTED, "orientations (it is not oriented)"));
    *orients = r->orients.data();
    return CEED_ERROR_SUCCESS;
}

int CeedElemRestrictionRestoreOrientations(CeedElemRestriction r, const bool** orients) {
    if (!r || !orients) return CEED_ERROR_MAJOR;
    *orients = nullptr;
    return CEED_ERROR_SUCCESS;
}

// Exposes the coefficients in the order CeedElemRestrictionCreateCurlOriented received them, three
// per element node.
int CeedElemRestrictionGetCurlOrientations(CeedElemRestriction r, CeedMemType mem, const CeedInt8** co) {
    CEEDLITE_TRY(getterCheck(r, mem, co, "CeedElemRestrictionGetCurlOrientations",
                             r && r->type == CEED_RESTRICTION_CURL_ORIENTED,
                             "curl orientations (it is not curl-oriented)"));
    *co = r->curlOrients.data();
    return CEED_ERROR_SUCCESS;
}

int CeedElemRestrictionRestoreCurlOrientations(CeedElemRestriction r, const CeedInt8** co) {
    if (!r || !co) return CEED_ERROR_MAJOR;
    *co = nullptr;
    return CEED_ERROR_SUCCESS;
}

// Steps per node, component and element in the packed E-vector. With P = 4 and 3 components, node
// 2 of component 1 in element 5 is at 2 + 1 * 4 + 5 * 12 = 66. The values describe the E-vector
// even for a strided restriction, whose own strides concern L.
int CeedElemRestrictionGetELayout(CeedElemRestriction r, CeedInt layout[3]) {
    if (!r || !layout) return CEED_ERROR_MAJOR;
    layout[0] = 1;
    layout[1] = r->elemSize;
    layout[2] = r->elemSize * r->ncomp;
    return CEED_ERROR_SUCCESS;
}

// Runs the whole mesh through the gather (L to E) or, for any tmode other than CEED_NOTRANSPOSE,
// the adding transpose (E to L). All checks come before the output is touched, so a refused call
// leaves v unchanged.
int CeedElemRestrictionApply(CeedElemRestriction r, CeedTransposeMode tmode, CeedVector u, CeedVector v,
                             CeedRequest* request) {
    if (!r || !u || !v) return CEED_ERROR_MAJOR;
    const char* fn = "CeedElemRestrictionApply";
    if (request && request != CEED_REQUEST_IMMEDIATE)
        return fail(r->ceed, CEED_ERROR_UNSUPPORTED, fn, "only CEED_REQUEST_IMMEDIATE is supported");
    if (u->ceed != r->ceed || v->ceed != r->ceed)
        return fail(r->ceed, CEED_ERROR_INCOMPATIBLE, fn, "vectors belong to another context");
    // The loops read u while writing v, so sharing one vector would let results overwrite inputs
    // still to be read.
    if (u == v) return fail(r->ceed, CEED_ERROR_INCOMPATIBLE, fn, "input and output are the same vector");
    const CeedSize esize = CeedSize(r->nelem) * r->elemSize * r->ncomp;
    // The expected lengths swap with the direction. With 2 elements, P = 4, 3 components and lsize
    // 15, the gather needs lengths (15, 24) and the transpose (24, 15).
    const CeedSize inLen = tmode == CEED_NOTRANSPOSE ? r->lsize : esize;
    const CeedSize outLen = tmode == CEED_NOTRANSPOSE ? esize : r->lsize;
    if (u->length != inLen || v->length != outLen)
        return fail(r->ceed, CEED_ERROR_DIMENSION, fn,
                    cat("vector lengths (", u->length, ", ", v->length, ") do not match the expected (",
                        inLen, ", ", outLen, ")"));
    if (!u->hasData()) return fail(r->ceed, CEED_ERROR_INCOMPLETE, fn, "the input vector has no data");
    if (tmode == CEED_NOTRANSPOSE) {
        // The gather assigns each entry of the E-vector, so v needs no earlier values, whereas the
        // transpose below requires them. To obtain a plain E to L sum the caller has to zero v
        // first.
        v->ensureOwned();
        restrictionGather(r, 0, r->nelem, u->data(), v->data());
    } else {
        if (!v->hasData())
            return fail(r->ceed, CEED_ERROR_INCOMPLETE, fn,
                        "the output vector has no data (E→L adds into it)");
        restrictionScatterAdd(r, 0, r->nelem, u->data(), v->data());
    }
    return CEED_ERROR_SUCCESS;
}

int CeedElemRestrictionDestroy(CeedElemRestriction* rstr) {
    if (!rstr) return CEED_ERROR_MAJOR;
    CeedElemRestriction r = *rstr;
    *rstr = nullptr;
    // CEED_ELEMRESTRICTION_NONE is a marker and not a counted object, so it is filtered out before
    // refs is touched. The caller's handle is cleared in that case too.
    if (!r || r == CEED_ELEMRESTRICTION_NONE) return CEED_ERROR_SUCCESS;
    if (r->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Saved before the delete, since the Ceed reference is given back only once r no longer
        // exists.
        Ceed ceed = r->ceed;
        delete r;
        release(ceed);
    }
    return CEED_ERROR_SUCCESS;
}
