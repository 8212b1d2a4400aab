// Assembly: the linearised QFunction, element matrices S_outᵀ B_outᵀ D B_in S_in, their COO
// pattern and values, the exact diagonal, and the cached assembly data.
//
// COO entries of one operator are ordered element, input component, output component, output
// node, input node; the pattern depends only on the active restrictions. The diagonal visits the
// same entries in the same order, so it equals the COO sum of the row == column entries bitwise.
#include "Internal.hpp"

#include <algorithm>
#include <cstdlib>
#include <type_traits>

using namespace ceedlite;

// One Side describes the active inputs and the other the active outputs, with the active fields of
// a side grouped by basis. The lists of a Side are parallel: index g means the same group in each.
// The pointer lists exist because the C interface hands out arrays of arrays; they point into the
// nested vectors next to them, which therefore must not change once the pointers are taken.
struct CeedOperatorAssemblyData_private {
    struct Side {
        std::vector<CeedBasis> bases; // borrowed from the operator's fields
        // Counts expanded modes: a gradient in 3 dimensions adds 3 and appears three times in
        // modes.
        std::vector<CeedInt> nmodes;
        std::vector<std::vector<CeedEvalMode>> modes;
        std::vector<const CeedEvalMode*> modePointers;
        // For expanded mode i, the number of its component 0 among the active components of this
        // side; component c follows at offset + c.
        std::vector<std::vector<CeedSize>> offsets;
        std::vector<CeedSize*> offsetPointers;
        std::vector<std::vector<CeedScalar>> tables; // (m·Q) × P, row q·m + i
        std::vector<const CeedScalar*> tablePointers;
        std::vector<CeedElemRestriction> rstrs;
    };
    Side in, out;
    // Sum of the sizes of the active output fields, which is the stride between input components
    // in the linearised QFunction.
    CeedSize K = 0;
};

namespace {

// One expanded eval mode of an active field: its Q × P table and its component offset.
struct Entry {
    // Borrowed, either from the basis or from the identity buffer of the plan that holds this
    // entry.
    const CeedScalar* table;
    CeedInt offset;
};

// Gathers what the assembly loops need for one single operator. Entries may point into the plan's
// own identity buffer, so copying a plan would leave the copy pointing into the source. Moving is
// fine, as a moved vector keeps its buffer, and this is what lets a std::vector of plans grow.
struct Plan {
    CeedElemRestriction rin = nullptr, rout = nullptr;
    // A and K are the total sizes of the active input and output fields at a point, so D has A·K
    // values per point. Pin and Pout are nodes per element, NCI and NCO components per node.
    CeedInt A = 0, K = 0, Q = 0, nelem = 0, NCI = 0, NCO = 0, Pin = 0, Pout = 0;
    std::vector<Entry> ein, eout;
    std::vector<CeedScalar> identity; // Q × Q, for NONE entries
    // Positions in the operator's full field lists, passive fields included; inOffsets and
    // outOffsets run parallel and give each field's first active component.
    std::vector<std::size_t> inFields, outFields;
    std::vector<CeedInt> inOffsets, outOffsets;
};

// Walks the inputs and then the outputs with the same code, pairing operator field i with
// QFunction field i, and expands each active field into table entries. The plan must be fresh,
// because entries and field lists are appended.
int buildPlan(CeedOperator op, Plan& plan, const char* fn) {
    CEEDLITE_TRY(checkReady(op, fn));
    if (!op->activeIn || !op->activeOut)
        return fail(op->ceed, CEED_ERROR_INCOMPATIBLE, fn,
                    "an operator without active input and active output cannot be assembled");
    plan.rin = op->activeIn;
    plan.rout = op->activeOut;
    plan.Q = op->Q;
    plan.nelem = op->nelem;
    plan.NCI = plan.rin->ncomp;
    plan.NCO = plan.rout->ncomp;
    plan.Pin = plan.rin->elemSize;
    plan.Pout = plan.rout->elemSize;
    const CeedInt Q = op->Q;
    // With CEED_EVAL_NONE the nodes are the quadrature points, so row q picks node q. The matrix
    // products step through the rows by nodes per element, so this fits when that number equals Q.
    plan.identity.assign(std::size_t(Q) * Q, 0.0);
    for (CeedInt q = 0; q < Q; ++q)
        plan.identity[std::size_t(q) * Q + q] = 1.0;
    for (int io = 0; io < 2; ++io) {
        auto& fields = io == 0 ? op->inputs : op->outputs;
        const auto& qfFields = io == 0 ? op->qf->inputs : op->qf->outputs;
        CeedInt offset = 0;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const auto& f = fields[i];
            // A passive field is skipped before the offset moves on, so the numbering covers
            // active components alone.
            if (!f.active()) continue;
            const CeedEvalMode mode = qfFields[i].mode;
            (io == 0 ? plan.inFields : plan.outFields).push_back(i);
            (io == 0 ? plan.inOffsets : plan.outOffsets).push_back(offset);
            auto& entries = io == 0 ? plan.ein : plan.eout;
            if (mode == CEED_EVAL_NONE) {
                entries.push_back({plan.identity.data(), offset});
            } else {
                // Quadrature component k has its own Q × P table, and its field components lie nc
                // apart. A gradient in 3 dimensions with 2 components, starting at offset 4, gives
                // entries at 4, 6 and 8, and the next field starts at 10.
                const CeedInt qc = quadratureComponents(f.basis, mode), nc = f.basis->ncomp;
                const CeedScalar* T = basisTable(f.basis, mode);
                for (CeedInt k = 0; k < qc; ++k)
                    entries.push_back({T + std::size_t(k) * Q * f.basis->P, offset + k * nc});
            }
            offset += qfFields[i].size;
        }
        (io == 0 ? plan.A : plan.K) = offset;
    }
    return CEED_ERROR_SUCCESS;
}

// D of elements [e0, e0+nb) at D[(a·K + b)·Q + q + eb·Q·A·K], eb the element within the batch.
int linearizeBatch(CeedOperator op, const Plan& plan, CeedInt e0, CeedInt nb, CeedScalar* D, const char* fn) {
    // Finds D by probing: for each active input component the kernel runs with that component set
    // to 1 and the other active ones to 0, and its outputs are one row of D. This takes A kernel
    // calls per batch and gives the operator's matrix when the kernel is linear in its active
    // inputs.
    const CeedInt Q = plan.Q, Qb = nb * Q;
    const std::size_t perElem = std::size_t(Q) * plan.A * plan.K;
    // Done once ahead of the probing: the loop below rewrites the blocks of the active inputs
    // alone, so the passive inputs keep their values through the kernel calls.
    CEEDLITE_TRY(evaluateInputs(op, e0, nb, nullptr, fn));
    for (CeedInt a = 0; a < plan.A; ++a) {
        for (std::size_t n = 0; n < plan.inFields.size(); ++n) {
            auto& blk = op->inputs[plan.inFields[n]].block;
            // Position of a within this field; outside 0 to size - 1 the component belongs to
            // another field. With fields of size 6 and 3, a = 7 gives 7 in the first (no match)
            // and 1 in the second.
            const CeedInt size = op->qf->inputs[plan.inFields[n]].size, local = a - plan.inOffsets[n];
            // Clears the ones left by the previous component, which may have been in a different
            // field.
            for (std::size_t k = 0; k < std::size_t(size) * Qb; ++k)
                blk[k] = 0.0;
            if (local >= 0 && local < size)
                for (CeedInt k = 0; k < Qb; ++k)
                    blk[std::size_t(local) * Qb + k] = 1.0;
        }
        // A kernel works point by point, so one call can probe the points of the whole batch
        // together without mixing them.
        CEEDLITE_TRY(callKernel(op, Qb, fn));
        for (std::size_t n = 0; n < plan.outFields.size(); ++n) {
            const CeedScalar* blk = op->outputs[plan.outFields[n]].block.data();
            const CeedInt size = op->qf->outputs[plan.outFields[n]].size;
            for (CeedInt j = 0; j < size; ++j) {
                const CeedInt b = plan.outOffsets[n] + j;
                // The kernel's block runs over the points of the batch, while D is stored element
                // by element. With Q = 4, nb = 2, A = 2, K = 3 and a = b = j = 1, point 2 of
                // element 1 moves from 1·8 + 4 + 2 = 14 to (1·3 + 1)·4 + 2 + 24 = 42.
                for (CeedInt eb = 0; eb < nb; ++eb)
                    for (CeedInt q = 0; q < Q; ++q)
                        D[(std::size_t(a) * plan.K + b) * Q + q + eb * perElem] =
                            blk[std::size_t(j) * Qb + std::size_t(eb) * Q + q];
            }
        }
    }
    return CEED_ERROR_SUCCESS;
}

// Element matrices M[((ci·NCO + co)·Pout + r)·Pin + c] of element e from its D. Every entry sums its
// products from zero over the points q and, within a point, the input modes i, in that order; the
// loops run along rows of the tables so that the innermost ones are contiguous.
void elementMatrices(const Plan& plan, CeedInt e, const CeedScalar* De, CeedScalar* M,
                     std::vector<CeedScalar>& T, std::vector<CeedScalar>& AS, std::vector<CeedScalar>& tmp,
                     std::vector<unsigned char>& live) {
    const CeedInt Q = plan.Q, Pin = plan.Pin, Pout = plan.Pout, K = plan.K;
    const std::size_t mIn = plan.ein.size();
    const std::size_t C = Q * mIn;
    // The work arrays belong to the caller and are reused from element to element, so resizing
    // allocates at most when they grow.
    T.resize(std::size_t(Pout) * C);
    AS.resize(std::size_t(Pout) * Pin);
    // Without orientations S is the identity on that side. If this holds on both sides, the second
    // stage below is skipped.
    const bool orientIn =
        plan.rin->type == CEED_RESTRICTION_ORIENTED || plan.rin->type == CEED_RESTRICTION_CURL_ORIENTED;
    const bool orientOut =
        plan.rout->type == CEED_RESTRICTION_ORIENTED || plan.rout->type == CEED_RESTRICTION_CURL_ORIENTED;
    for (CeedInt ci = 0; ci < plan.NCI; ++ci)
        for (CeedInt co = 0; co < plan.NCO; ++co) {
            // T(q·mIn + i, r) = Σ_j Bout_j(q, r) D(q, a_i, b_j); a column of T that is zero throughout
            // (no output mode couples to input mode i at q) is marked and left out of the product.
            std::fill(T.begin(), T.end(), 0.0);
            // The marks depend on the component pair, since D is read at a and b, so they are
            // reset for each pair.
            live.assign(C, 0);
            for (CeedInt q = 0; q < Q; ++q)
                for (std::size_t i = 0; i < mIn; ++i) {
                    const CeedInt a = plan.ein[i].offset + ci;
                    CeedScalar* Tqi = T.data() + (std::size_t(q) * mIn + i) * Pout;
                    for (const Entry& out : plan.eout) {
                        const CeedInt b = out.offset + co;
                        const CeedScalar d = De[(std::size_t(a) * K + b) * Q + q];
                        // Exact zeros are skipped to save work, for example when directions or
                        // components do not couple. A NaN compares unequal to zero and is still
                        // carried into the matrix.
                        if (d == 0.0) continue;
                        live[std::size_t(q) * mIn + i] = 1;
                        const CeedScalar* row = out.table + std::size_t(q) * Pout;
                        for (CeedInt r = 0; r < Pout; ++r)
                            Tqi[r] += row[r] * d;
                    }
                }
            CeedScalar* Mc = M + (std::size_t(ci) * plan.NCO + co) * Pout * Pin;
            // Without orientations the product is summed directly in its final place in M.
            // Otherwise it goes to the scratch array, because the transformation reads several
            // entries of A for one result.
            CeedScalar* A = (orientIn || orientOut) ? AS.data() : Mc;
            std::fill(A, A + std::size_t(Pout) * Pin, 0.0);
            // A(r, c) = Σ_q Σ_i T(q·mIn + i, r) Bin_i(q, c). A column of T left out adds only zeros
            // (T · Bin = +0 or -0 to a sum that starts at +0): the sums are the same bit for bit.
            for (CeedInt q = 0; q < Q; ++q)
                for (std::size_t i = 0; i < mIn; ++i) {
                    if (!live[std::size_t(q) * mIn + i]) continue;
                    const CeedScalar* Tqi = T.data() + (std::size_t(q) * mIn + i) * Pout;
                    const CeedScalar* Bq = plan.ein[i].table + std::size_t(q) * Pin;
                    for (CeedInt r = 0; r < Pout; ++r) {
                        const CeedScalar t = Tqi[r];
                        CeedScalar* Ar = A + std::size_t(r) * Pin;
                        for (CeedInt c = 0; c < Pin; ++c)
                            Ar[c] += t * Bq[c];
                    }
                }
            if (!(orientIn || orientOut)) continue;
            // Ã = S_outᵀ A S_in, with S given column by column as bands.
            tmp.resize(std::size_t(Pout) * Pin);
            Band band;
            for (CeedInt l = 0; l < Pin; ++l) {
                // Column l of S_in is non-zero in rows first to first + count - 1, so entry (r, l)
                // of A S_in sums count products. A band of one coefficient -1 simply flips the
                // sign of column l.
                restrictionBand(plan.rin, e, l, band);
                for (CeedInt r = 0; r < Pout; ++r) {
                    CeedScalar s = 0.0;
                    for (CeedInt x = 0; x < band.count; ++x)
                        s += band.coef[x] * A[std::size_t(r) * Pin + band.first + x];
                    tmp[std::size_t(r) * Pin + l] = s;
                }
            }
            // Row k of S_outᵀ is column k of S_out, so the same band routine serves the left
            // factor, now combining rows. An entry flipped on both sides gets (-1)·(-1) = 1 and
            // keeps its sign.
            for (CeedInt k = 0; k < Pout; ++k) {
                restrictionBand(plan.rout, e, k, band);
                for (CeedInt l = 0; l < Pin; ++l) {
                    CeedScalar s = 0.0;
                    for (CeedInt x = 0; x < band.count; ++x)
                        s += band.coef[x] * tmp[std::size_t(band.first + x) * Pin + l];
                    Mc[std::size_t(k) * Pin + l] = s;
                }
            }
        }
}

// Lets the callers treat single and composite operators alike. The list goes one level deep, and
// its order is the order of the assembled entries.
std::vector<CeedOperator> singles(CeedOperator op) {
    if (op->composite) return op->subs;
    return {op};
}

// The first cast makes the whole product run in CeedSize. Ten elements with 3 components on both
// sides and 8 nodes give 10·3·3·8·8 = 5760.
CeedSize cooLength(const Plan& p) {
    return CeedSize(p.nelem) * p.NCI * p.NCO * p.Pout * p.Pin;
}

// The plans of every single operator of op (itself, or the subs of a composite) and the number of
// COO entries they assemble together.
int buildCooPlans(CeedOperator op, std::vector<Plan>& plans, CeedSize& total, const char* fn) {
    // Plans are appended in the order of singles(op), so plans[s] later pairs with subs[s]. The
    // total is added to, so callers start with an empty list and 0.
    for (CeedOperator s : singles(op)) {
        plans.emplace_back();
        CEEDLITE_TRY(buildPlan(s, plans.back(), fn));
        total += cooLength(plans.back());
    }
    return CEED_ERROR_SUCCESS;
}

// Visits every element's matrices of one operator in COO order: visit(e, M) (a non-zero int it
// returns stops the visit and is returned).
template <class Visit>
int forEachElementMatrix(CeedOperator op, const Plan& plan, const char* fn, Visit&& visit) {
    const std::size_t perElem = std::size_t(plan.Q) * plan.A * plan.K;
    // D has room for a full batch, but M holds a single element's matrices and is overwritten for
    // the next one. A visitor must copy what it wants to keep.
    std::vector<CeedScalar> D(perElem * op->batch),
        M(std::size_t(plan.NCI) * plan.NCO * plan.Pout * plan.Pin), T, AS, tmp;
    std::vector<unsigned char> live;
    for (CeedInt e0 = 0; e0 < plan.nelem; e0 += op->batch) {
        // The last batch may be short: 10 elements in batches of 4 are taken as 4, 4 and 2.
        const CeedInt nb = std::min(op->batch, plan.nelem - e0);
        CEEDLITE_TRY(linearizeBatch(op, plan, e0, nb, D.data(), fn));
        for (CeedInt eb = 0; eb < nb; ++eb) {
            elementMatrices(plan, e0 + eb, D.data() + eb * perElem, M.data(), T, AS, tmp, live);
            // Decided at compile time from the visitor's return type, so one that returns void
            // needs no dummy code.
            if constexpr (std::is_same_v<decltype(visit(e0 + eb, M.data())), int>) {
                // A visitor that returns a code stops the visit with it.
                if (const int code = visit(e0 + eb, M.data())) return code;
            } else {
                visit(e0 + eb, M.data());
            }
        }
    }
    return CEED_ERROR_SUCCESS;
}

} // namespace

namespace ceedlite {
// Deleting null is harmless, so this may be called whether or not the data was built. Resetting
// the pointer makes the next request build it again.
void destroyAssemblyData(CeedOperator op) {
    delete op->assemblyData;
    op->assemblyData = nullptr;
}
} // namespace ceedlite

// Lists the row and column of each COO entry without running the kernel. The two arrays come from
// malloc and pass to the caller, who releases them with free.
int CeedOperatorLinearAssembleSymbolic(CeedOperator op, CeedSize* n, CeedInt** rows, CeedInt** cols) {
    if (!op || !n || !rows || !cols) return CEED_ERROR_MAJOR;
    const char* fn = "CeedOperatorLinearAssembleSymbolic";
    CEEDLITE_TRY(checkReady(op, fn));
    std::vector<Plan> plans;
    CeedSize total = 0;
    CEEDLITE_TRY(buildCooPlans(op, plans, total, fn));
    *n = total;
    *rows = *cols = nullptr;
    // With no entries the call succeeds and both arrays stay null. Going on would call malloc(0),
    // which may return null and look like a failed allocation.
    if (total == 0) return CEED_ERROR_SUCCESS;
    CeedInt* R = static_cast<CeedInt*>(std::malloc(sizeof(CeedInt) * std::size_t(total)));
    CeedInt* C = static_cast<CeedInt*>(std::malloc(sizeof(CeedInt) * std::size_t(total)));
    // One of the two may have succeeded; free accepts null, so both can be released without a
    // further test.
    if (!R || !C) {
        std::free(R);
        std::free(C);
        return fail(op->ceed, CEED_ERROR_MAJOR, fn, cat("cannot allocate ", total, " COO entries"));
    }
    g_allocations.fetch_add(2, std::memory_order_relaxed);
    // The counter runs on across sub-operators. The loop nest below must keep the order of the
    // element matrix layout, or positions and values would no longer match.
    CeedSize idx = 0;
    for (const Plan& p : plans)
        for (CeedInt e = 0; e < p.nelem; ++e)
            for (CeedInt ci = 0; ci < p.NCI; ++ci)
                for (CeedInt co = 0; co < p.NCO; ++co)
                    for (CeedInt r = 0; r < p.Pout; ++r) {
                        // Rows come from the output restriction and columns from the input one.
                        // Orientations play no part here, as they are already worked into the
                        // values.
                        const CeedInt row = static_cast<CeedInt>(p.rout->index(e, r, co));
                        for (CeedInt c = 0; c < p.Pin; ++c, ++idx) {
                            R[idx] = row;
                            C[idx] = static_cast<CeedInt>(p.rin->index(e, c, ci));
                        }
                    }
    *rows = R;
    *cols = C;
    return CEED_ERROR_SUCCESS;
}

// Writes the values in the order of the symbolic pattern. The checks run before the vector is
// changed, but an error from a kernel in a later batch leaves the earlier entries already written.
int CeedOperatorLinearAssemble(CeedOperator op, CeedVector values) {
    if (!op || !values) return CEED_ERROR_MAJOR;
    const char* fn = "CeedOperatorLinearAssemble";
    CEEDLITE_TRY(checkReady(op, fn));
    if (values->ceed != op->ceed)
        return fail(op->ceed, CEED_ERROR_INCOMPATIBLE, fn, "the values vector belongs to another context");
    std::vector<Plan> plans;
    CeedSize total = 0;
    CEEDLITE_TRY(buildCooPlans(op, plans, total, fn));
    // The length must match exactly, as the copy loop below advances without a bounds check.
    if (values->length != total)
        return fail(op->ceed, CEED_ERROR_DIMENSION, fn,
                    cat("values vector has length ", values->length, " but the operator has ", total,
                        " COO entries"));
    if (values->readers || values->writer)
        return fail(op->ceed, CEED_ERROR_ACCESS, fn, "the values vector's array is still accessed");
    values->ensureOwned();
    CeedScalar* out = values->data();
    // Kept outside the loop over sub-operators, so a composite's entries are laid one after
    // another.
    std::size_t idx = 0;
    const auto subs = singles(op);
    for (std::size_t s = 0; s < subs.size(); ++s) {
        const Plan& p = plans[s];
        const std::size_t m = std::size_t(p.NCI) * p.NCO * p.Pout * p.Pin;
        CEEDLITE_TRY(forEachElementMatrix(subs[s], p, fn, [&](CeedInt, const CeedScalar* M) {
            for (std::size_t k = 0; k < m; ++k)
                out[idx++] = M[k];
        }));
    }
    return CEED_ERROR_SUCCESS;
}

// Needs storage for one batch of D and one element's matrices instead of the full COO values.
// Plans for the whole operator are built first, so an operator that cannot be assembled fails
// before the first visit.
int CeedOperatorLinearAssembleElements(CeedOperator op, CeedElementMatrixVisitor visit, void* context) {
    if (!op || !visit) return CEED_ERROR_MAJOR;
    const char* fn = "CeedOperatorLinearAssembleElements";
    CEEDLITE_TRY(checkReady(op, fn));
    std::vector<Plan> plans;
    CeedSize total = 0;
    CEEDLITE_TRY(buildCooPlans(op, plans, total, fn));
    const auto subs = singles(op);
    for (std::size_t s = 0; s < subs.size(); ++s) {
        const Plan& p = plans[s];
        const auto m = CeedSize(p.NCI) * p.NCO * p.Pout * p.Pin;
        // The explicit int return type selects the branch of forEachElementMatrix that stops on a
        // non-zero code, which then travels back to the caller unchanged.
        CEEDLITE_TRY(forEachElementMatrix(subs[s], p, fn, [&](CeedInt e, const CeedScalar* M) -> int {
            return visit(context, static_cast<CeedInt>(s), e, M, m);
        }));
    }
    return CEED_ERROR_SUCCESS;
}

int CeedOperatorLinearAssembleAddDiagonal(CeedOperator op, CeedVector diag, CeedRequest* request) {
    if (!op || !diag) return CEED_ERROR_MAJOR;
    const char* fn = "CeedOperatorLinearAssembleAddDiagonal";
    if (request && request != CEED_REQUEST_IMMEDIATE)
        return fail(op->ceed, CEED_ERROR_UNSUPPORTED, fn, "only CEED_REQUEST_IMMEDIATE is supported");
    CEEDLITE_TRY(checkReady(op, fn));
    if (diag->ceed != op->ceed)
        return fail(op->ceed, CEED_ERROR_INCOMPATIBLE, fn, "the diagonal vector belongs to another context");
    std::vector<Plan> plans;
    for (CeedOperator s : singles(op)) {
        plans.emplace_back();
        Plan& p = plans.back();
        CEEDLITE_TRY(buildPlan(s, p, fn));
        // Checked for each sub-operator before the diagonal is touched, so a size mismatch leaves
        // the vector unchanged.
        if (p.rin->lsize != p.rout->lsize)
            return fail(op->ceed, CEED_ERROR_DIMENSION, fn,
                        cat("the operator is not square: active input length ", p.rin->lsize,
                            ", output length ", p.rout->lsize));
        if (diag->length != p.rout->lsize)
            return fail(op->ceed, CEED_ERROR_DIMENSION, fn,
                        cat("diagonal vector has length ", diag->length, " but the operator has size ",
                            p.rout->lsize));
    }
    if (!diag->hasData())
        return fail(op->ceed, CEED_ERROR_INCOMPLETE, fn,
                    "the diagonal vector has no data (the diagonal is added)");
    if (diag->readers || diag->writer)
        return fail(op->ceed, CEED_ERROR_ACCESS, fn, "the diagonal vector's array is still accessed");
    CeedScalar* d = diag->data();
    const auto subs = singles(op);
    for (std::size_t s = 0; s < subs.size(); ++s) {
        const Plan& p = plans[s];
        CEEDLITE_TRY(forEachElementMatrix(subs[s], p, fn, [&](CeedInt e, const CeedScalar* M) {
            // Follows the layout of M and must advance for entries off the diagonal too, so it is
            // stepped in the loop header and not with the match.
            std::size_t k = 0;
            for (CeedInt ci = 0; ci < p.NCI; ++ci)
                for (CeedInt co = 0; co < p.NCO; ++co)
                    for (CeedInt r = 0; r < p.Pout; ++r) {
                        // L-vector indices are compared, not node numbers, so a node that an
                        // element lists twice is handled: with nodes {5, 7, 5} and one component,
                        // the entries (0,0), (0,2), (2,0) and (2,2) all add to d[5].
                        const CeedSize row = p.rout->index(e, r, co);
                        for (CeedInt c = 0; c < p.Pin; ++c, ++k)
                            if (p.rin->index(e, c, ci) == row) d[row] += M[k];
                    }
        }));
    }
    return CEED_ERROR_SUCCESS;
}

int CeedOperatorLinearAssembleQFunctionBuildOrUpdate(CeedOperator op, CeedVector* assembled,
                                                     CeedElemRestriction* rstr, CeedRequest* request) {
    if (!op || !assembled || !rstr) return CEED_ERROR_MAJOR;
    const char* fn = "CeedOperatorLinearAssembleQFunctionBuildOrUpdate";
    if (request && request != CEED_REQUEST_IMMEDIATE)
        return fail(op->ceed, CEED_ERROR_UNSUPPORTED, fn, "only CEED_REQUEST_IMMEDIATE is supported");
    if (op->composite)
        return fail(op->ceed, CEED_ERROR_UNSUPPORTED, fn, "not available for composite operators");
    Plan plan;
    CEEDLITE_TRY(buildPlan(op, plan, fn));
    const CeedInt AK = plan.A * plan.K;
    const CeedSize len = CeedSize(plan.nelem) * plan.Q * AK;
    // A vector from an earlier call is reused if its length fits; the restriction made with it
    // still describes the layout.
    if (*assembled) {
        if ((*assembled)->length != len)
            return fail(op->ceed, CEED_ERROR_DIMENSION, fn,
                        cat("the given vector has length ", (*assembled)->length,
                            " but the linearised QFunction has ", len, " values"));
    } else {
        // Point q of component a·K + b in element e lies at q + (a·K + b)·Q + e·Q·AK, which is how
        // linearizeBatch stores D.
        const CeedInt strides[3] = {1, plan.Q, plan.Q * AK};
        CEEDLITE_TRY(CeedVectorCreate(op->ceed, len, assembled));
        int ierr = CeedElemRestrictionCreateStrided(op->ceed, plan.nelem, plan.Q, AK, len, strides, rstr);
        // The new vector is released again, so a failed call does not leave it behind without its
        // restriction.
        if (ierr) {
            CeedVectorDestroy(assembled);
            return ierr;
        }
    }
    CeedVector v = *assembled;
    v->ensureOwned();
    CeedScalar* D = v->data();
    const std::size_t perElem = std::size_t(plan.Q) * AK;
    for (CeedInt e0 = 0; e0 < plan.nelem; e0 += op->batch) {
        const CeedInt nb = std::min(op->batch, plan.nelem - e0);
        // D of consecutive elements is contiguous, so each batch is written straight to its place
        // in the vector, with no copy.
        CEEDLITE_TRY(linearizeBatch(op, plan, e0, nb, D + std::size_t(e0) * perElem, fn));
    }
    return CEED_ERROR_SUCCESS;
}

int CeedOperatorGetOperatorAssemblyData(CeedOperator op, CeedOperatorAssemblyData* data) {
    if (!op || !data) return CEED_ERROR_MAJOR;
    const char* fn = "CeedOperatorGetOperatorAssemblyData";
    if (op->composite)
        return fail(op->ceed, CEED_ERROR_UNSUPPORTED, fn, "not available for composite operators");
    // Built at the first request and returned from the cache afterwards, so later calls give the
    // same pointer until the data is destroyed.
    if (!op->assemblyData) {
        Plan plan;
        CEEDLITE_TRY(buildPlan(op, plan, fn));
        auto* ad = new CeedOperatorAssemblyData_private;
        g_allocations.fetch_add(1, std::memory_order_relaxed);
        ad->K = plan.K;
        const CeedInt Q = plan.Q;
        for (int io = 0; io < 2; ++io) {
            auto& side = io == 0 ? ad->in : ad->out;
            auto& fields = io == 0 ? op->inputs : op->outputs;
            const auto& qfFields = io == 0 ? op->qf->inputs : op->qf->outputs;
            CeedInt offset = 0;
            // Group the active fields by basis (one active restriction per side).
            std::vector<std::vector<std::pair<CeedEvalMode, std::pair<const CeedScalar*, CeedSize>>>> groups;
            for (std::size_t i = 0; i < fields.size(); ++i) {
                const auto& f = fields[i];
                if (!f.active()) continue;
                // Finds the group of this basis by comparing handles, so two bases with equal
                // tables but separate handles form two groups. If none matches, g ends at the size
                // and a new group is added to the three lists together.
                std::size_t g = 0;
                while (g < side.bases.size() && side.bases[g] != f.basis)
                    ++g;
                if (g == side.bases.size()) {
                    side.bases.push_back(f.basis);
                    side.rstrs.push_back(f.rstr);
                    groups.emplace_back();
                }
                const CeedEvalMode mode = qfFields[i].mode;
                if (mode == CEED_EVAL_NONE) {
                    // The null table marks the identity, which is written out when the tables are
                    // filled below.
                    groups[g].push_back({mode, {nullptr, offset}});
                } else {
                    const CeedInt qc = quadratureComponents(f.basis, mode), nc = f.basis->ncomp;
                    const CeedScalar* T = basisTable(f.basis, mode);
                    for (CeedInt k = 0; k < qc; ++k)
                        groups[g].push_back({mode, {T + std::size_t(k) * Q * f.basis->P, offset + k * nc}});
                }
                offset += qfFields[i].size;
            }
            for (std::size_t g = 0; g < groups.size(); ++g) {
                const CeedInt m = static_cast<CeedInt>(groups[g].size());
                // Taken from the restriction and not from the basis, since a group with mode NONE
                // reads no basis table.
                const CeedInt P = side.rstrs[g]->elemSize;
                side.nmodes.push_back(m);
                side.modes.emplace_back();
                side.offsets.emplace_back();
                // Interleaves the modes of a group by point, where the basis keeps a full table
                // per mode. With m = 2 and P = 4, the value for q = 3, mode 1, node 2 moves from
                // 3·4 + 2 = 14 in its own table to (3·2 + 1)·4 + 2 = 30.
                side.tables.emplace_back(std::size_t(m) * Q * P, 0.0);
                for (CeedInt i = 0; i < m; ++i) {
                    const auto& [mode, tab] = groups[g][i];
                    side.modes[g].push_back(mode);
                    side.offsets[g].push_back(tab.second);
                    for (CeedInt q = 0; q < Q; ++q)
                        for (CeedInt p = 0; p < P; ++p)
                            side.tables[g][(std::size_t(q) * m + i) * P + p] =
                                tab.first ? tab.first[std::size_t(q) * P + p] : (p == q ? 1.0 : 0.0);
                }
            }
            // Pointers are taken once the nested vectors are complete, because a later push_back
            // into one of them could move its buffer.
            for (std::size_t g = 0; g < groups.size(); ++g) {
                side.modePointers.push_back(side.modes[g].data());
                side.offsetPointers.push_back(side.offsets[g].data());
                side.tablePointers.push_back(side.tables[g].data());
            }
        }
        // Stored last, so the cache never holds a partly filled object.
        op->assemblyData = ad;
    }
    *data = op->assemblyData;
    return CEED_ERROR_SUCCESS;
}

int CeedOperatorAssemblyDataGetEvalModes(CeedOperatorAssemblyData data, CeedInt* nbIn, CeedInt** nmodesIn,
                                         const CeedEvalMode*** modesIn, CeedSize*** offsetsIn, CeedInt* nbOut,
                                         CeedInt** nmodesOut, const CeedEvalMode*** modesOut,
                                         CeedSize*** offsetsOut, CeedSize* K) {
    // The output pointers are optional: a null one is skipped. The arrays returned belong to the
    // assembly data and must not be freed by the caller.
    if (!data) return CEED_ERROR_MAJOR;
    auto& in = data->in;
    auto& out = data->out;
    if (nbIn) *nbIn = static_cast<CeedInt>(in.bases.size());
    if (nmodesIn) *nmodesIn = in.nmodes.data();
    if (modesIn) *modesIn = in.modePointers.data();
    if (offsetsIn) *offsetsIn = in.offsetPointers.data();
    if (nbOut) *nbOut = static_cast<CeedInt>(out.bases.size());
    if (nmodesOut) *nmodesOut = out.nmodes.data();
    if (modesOut) *modesOut = out.modePointers.data();
    if (offsetsOut) *offsetsOut = out.offsetPointers.data();
    if (K) *K = data->K;
    return CEED_ERROR_SUCCESS;
}

int CeedOperatorAssemblyDataGetBases(CeedOperatorAssemblyData data, CeedInt* nbIn, CeedBasis** basesIn,
                                     const CeedScalar*** tablesIn, CeedInt* nbOut, CeedBasis** basesOut,
                                     const CeedScalar*** tablesOut) {
    if (!data) return CEED_ERROR_MAJOR;
    if (nbIn) *nbIn = static_cast<CeedInt>(data->in.bases.size());
    if (basesIn) *basesIn = data->in.bases.data();
    if (tablesIn) *tablesIn = data->in.tablePointers.data();
    if (nbOut) *nbOut = static_cast<CeedInt>(data->out.bases.size());
    if (basesOut) *basesOut = data->out.bases.data();
    if (tablesOut) *tablesOut = data->out.tablePointers.data();
    return CEED_ERROR_SUCCESS;
}

// There is one restriction per basis group, so the same handle appears more than once when fields
// on one side use different bases.
int CeedOperatorAssemblyDataGetElemRestrictions(CeedOperatorAssemblyData data, CeedInt* nIn,
                                                CeedElemRestriction** rIn, CeedInt* nOut,
                                                CeedElemRestriction** rOut) {
    if (!data) return CEED_ERROR_MAJOR;
    if (nIn) *nIn = static_cast<CeedInt>(data->in.rstrs.size());
    if (rIn) *rIn = data->in.rstrs.data();
    if (nOut) *nOut = static_cast<CeedInt>(data->out.rstrs.size());
    if (rOut) *rOut = data->out.rstrs.data();
    return CEED_ERROR_SUCCESS;
}

// Drops the cached data of the operator and of its sub-operators. Pointers obtained earlier from
// the assembly data become invalid, and the next request builds it anew.
int CeedOperatorAssemblyDataStrip(CeedOperator op) {
    if (!op) return CEED_ERROR_MAJOR;
    destroyAssemblyData(op);
    for (CeedOperator s : op->subs)
        destroyAssemblyData(s);
    return CEED_ERROR_SUCCESS;
}
