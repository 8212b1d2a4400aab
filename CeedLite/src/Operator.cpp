// Operators: fields, readiness checks, batched application and composites.
//
// A batch of elements is processed as: gather (restriction) and evaluate (basis) every input into
// its block array, one kernel call over all points of the batch, transposed basis of every output
// into one element array, then scatter element by element in ascending order. Per-element
// arithmetic does not depend on the batch size, so results are bitwise independent of it.
//
// Fields of 3-D tensor bases skip the element arrays: node values are gathered straight into the
// interleaved form the fixed-size kernels work on (a few elements side by side), the kernels read
// and write the block arrays in place, and the transposed outputs are added into the L-vector from
// the interleaved form, element by element as above. When the other inputs are only point data
// stored element by element and weights (the usual geometry-record operators), the kernel runs once
// per element straight on the stored point data ("direct"): copying that data into the batch cost
// more than the kernel itself. The kernel sees the same values at every point either way.
#include "Internal.hpp"

#include <algorithm>

using namespace ceedlite;

namespace {

// Binds restrictions, bases and vectors to the fields of a QFunction and applies the result over
// batches of elements. CeedOperatorSetField validates one field and takes references; checkReady
// then settles the common point and element counts, sizes the work arrays and picks the evaluation
// route. applyAdd checks the vectors and passes raw arrays to applySingleAdd, which runs
// evaluateInputs, a kernel call and the output stage for each batch. These stages share the
// operator's blocks and scratch arrays, so one operator must not be applied from two threads at
// once. Setting a field clears the ready flag, which makes the next use plan again.
bool isSentinelVector(CeedVector v) {
    return v == CEED_VECTOR_ACTIVE || v == CEED_VECTOR_NONE;
}

// Gives back the references CeedOperatorSetField took. Sentinels were never counted and point at
// no real object, so they must not reach the destroy functions.
void dropField(CeedOperator_private::Field& f) {
    if (f.rstr != CEED_ELEMRESTRICTION_NONE) CeedElemRestrictionDestroy(&f.rstr);
    if (f.basis != CEED_BASIS_NONE) CeedBasisDestroy(&f.basis);
    if (!isSentinelVector(f.vec)) CeedVectorDestroy(&f.vec);
    f.set = false;
}

// Reports the L-vector lengths of the active input and output, with -1 for none. Unset fields are
// skipped, so it also works on an operator that is still being built. For a composite, the first
// sub with an active field on a side decides that side: subs with (-1, 100) and (80, 100) give
// (80, 100).
void activeLengths(CeedOperator op, CeedSize& lin, CeedSize& lout) {
    lin = lout = -1;
    if (!op->composite) {
        for (auto& f : op->inputs)
            if (f.set && f.active()) lin = f.rstr->lsize;
        for (auto& f : op->outputs)
            if (f.set && f.active()) lout = f.rstr->lsize;
        return;
    }
    for (CeedOperator s : op->subs) {
        CeedSize a, b;
        activeLengths(s, a, b);
        if (lin < 0) lin = a;
        if (lout < 0) lout = b;
    }
}

int checkRequest(Ceed ceed, CeedRequest* request, const char* fn) {
    // A null request is accepted and treated like the immediate one.
    if (request && request != CEED_REQUEST_IMMEDIATE)
        return fail(ceed, CEED_ERROR_UNSUPPORTED, fn, "only CEED_REQUEST_IMMEDIATE is supported");
    return CEED_ERROR_SUCCESS;
}

// A hint to load the cache line at p. GCC drops loops of __builtin_prefetch as work without effect
// (it may assume loops end and have effects), hence the volatile form on x86.
inline void prefetchLine(const void* p) {
#if defined(__GNUC__) && defined(__x86_64__)
    // The instruction never faults, and volatile keeps the compiler from removing it.
    asm volatile("prefetcht1 %0" : : "m"(*static_cast<const char*>(p)));
#else
    __builtin_prefetch(p, 0, 2);
#endif
}

// Starts loading the point data (passive NONE inputs) of elements [e0, e0+n) into the cache, so
// that the next batch's gather does not wait for memory: issued while this batch computes.
void prefetchPointData(CeedOperator op, CeedInt e0, CeedInt n) {
    // Callers pass zero or a negative count once the next batch has run out of elements.
    if (n <= 0) return;
    for (std::size_t i = 0; i < op->inputs.size(); ++i) {
        const auto& f = op->inputs[i];
        if (op->qf->inputs[i].mode != CEED_EVAL_NONE || f.active() || !f.vec->hasData()) continue;
        const CeedElemRestriction r = f.rstr;
        // Only a fully packed layout forms one run of memory per element range. With 8 nodes and 3
        // components the strides must be 1, 8 and 24; elements 10 to 13 then occupy values 240 to
        // 335.
        if (r->type != CEED_RESTRICTION_STRIDED || r->strides[0] != 1 || r->strides[1] != r->elemSize ||
            r->strides[2] != r->elemSize * r->ncomp)
            continue;
        const char* first = reinterpret_cast<const char*>(f.vec->data() + CeedSize(e0) * r->strides[2]);
        const std::size_t bytes = std::size_t(n) * r->strides[2] * sizeof(CeedScalar);
        // One hint per 64 bytes, the cache line size on x86-64.
        for (std::size_t b = 0; b < bytes; b += 64)
            prefetchLine(first + b);
    }
}

// Where component c of the lane group starting at batch element g sits in a field block of `size`
// values per point (nc basis components): the batch layout keeps each component's points of all
// elements together, the direct layout each element's values together.
struct Layout {
    // Offset of the group's first value, distance between derivative directions, and distance
    // between neighbouring elements of the group, all counted in scalars.
    std::size_t offset, dStride, laneStride;
};
// Must agree with how the kernel is called afterwards: per element for the direct layout, over the
// whole batch otherwise. Take a gradient with nc = 1, size = 3, nb = 8, Q = 27, g = 4 and c = 0.
// The direct layout gives offset 324, dStride 27 and laneStride 81; the batch layout gives 108,
// 216 and 27.
inline Layout laneLayout(bool direct, std::size_t size, CeedInt nc, CeedInt nb, CeedInt Q, CeedInt g,
                         CeedInt c) {
    if (direct) return {(std::size_t(g) * size + std::size_t(c)) * Q, std::size_t(nc) * Q, size * Q};
    return {(std::size_t(c) * nb + g) * Q, std::size_t(nc) * nb * Q, std::size_t(Q)};
}

// The kernel once per element of [e0, e0+nb), on the direct layout: lane fields and outputs at
// element b's values, passive point data read where it is stored, weights from the block.
int callKernelDirect(CeedOperator op, CeedInt e0, CeedInt nb, const char* fn) {
    const CeedQFunction qf = op->qf;
    const CeedInt Q = op->Q;
    // The blocks still hold the previous batch, so they are cleared in case the kernel adds to its
    // outputs or leaves some values unwritten.
    for (std::size_t j = 0; j < op->outputs.size(); ++j) {
        CeedScalar* b = op->outputs[j].block.data();
        const std::size_t n = std::size_t(qf->outputs[j].size) * nb * Q;
        for (std::size_t k = 0; k < n; ++k)
            b[k] = 0.0;
    }
    void* ctx = qf->context ? qf->context->data() : nullptr;
    for (CeedInt b = 0; b < nb; ++b) {
        for (std::size_t i = 0; i < op->inputs.size(); ++i) {
            const auto& f = op->inputs[i];
            const auto& qff = qf->inputs[i];
            // The stored data can be passed as it is because checkReady required consecutive
            // points and components Q apart. Only the start moves per element: with strides[2] =
            // 270, e0 = 16 and b = 2 it is value 4860.
            if (qff.mode == CEED_EVAL_NONE)
                op->inPointers[i] = f.vec->data() + CeedSize(e0 + b) * f.rstr->strides[2];
            else if (qff.mode == CEED_EVAL_WEIGHT)
                op->inPointers[i] = f.block.data() + std::size_t(b) * Q;
            else
                op->inPointers[i] = f.block.data() + std::size_t(b) * qff.size * Q;
        }
        // Each element owns size times Q consecutive output values, which is the spacing
        // laneLayout returns for the direct case.
        for (std::size_t j = 0; j < op->outputs.size(); ++j)
            op->outPointers[j] = op->outputs[j].block.data() + std::size_t(b) * qf->outputs[j].size * Q;
        // The kernel is told Q points, not nb times Q, so it finds component c of a field c times
        // Q values after the field's start.
        const int ierr = qf->user(ctx, Q, op->inPointers.data(), op->outPointers.data());
        if (ierr)
            return fail(op->ceed, CEED_ERROR_BACKEND, fn,
                        cat("the QFunction '", qf->source, "' returned error code ", ierr));
    }
    return CEED_ERROR_SUCCESS;
}

// Outputs of tensor bases, kMaxLanes (or one) elements at a time: each output field's transposed basis
// into interleaved node values, summed in field order, then added into the L-vector element by element.
void transposeLanesAndScatter(CeedOperator op, CeedInt e0, CeedInt nb, CeedScalar* out) {
    const CeedElemRestriction r = op->activeOut;
    const CeedInt P = r->elemSize, nc = r->ncomp, Q = op->Q;
    // The first output speaks for all of them, since checkReady sets lanesOut only when their lane
    // counts are equal.
    const int Ln = op->outputs[0].basis->fast3d->lanes;
    const std::size_t cstride = std::size_t(P) * Ln;
    // The scratch array holds nc accumulated components followed by one temporary component, hence
    // the ncomp + 1 in checkReady. The inputs used the same array for their node values, which are
    // no longer needed at this stage.
    CeedScalar *acc = op->laneScratch.data(), *tmp = acc + std::size_t(nc) * cstride;
    // After the last batch nextCount is 0, which makes every prefetch below return at once.
    const CeedInt next = e0 + nb, nextCount = std::min(op->batch, op->nelem - next);
    for (CeedInt g = 0; g < nb; g += Ln) {
        const int n = int(std::min<CeedInt>(Ln, nb - g));
        // The next batch's point data, spread over this batch's groups.
        const CeedInt share = (nextCount + nb - 1) / nb * Ln;
        // Each group fetches its share of the next batch. With nb = 8, four lanes and 8 elements
        // to come, both groups take 4; with only 3 to come, the first takes 3 and the second gets
        // -1, which does nothing.
        prefetchPointData(op, next + g / Ln * share, std::min<CeedInt>(share, nextCount - g / Ln * share));
        for (std::size_t j = 0; j < op->outputs.size(); ++j) {
            const auto& f = op->outputs[j];
            const Tensor3dKernels* k = f.basis->fast3d;
            const CeedScalar *B = f.basis->interp1d.data(), *G = f.basis->grad1d.data();
            const bool grad = op->qf->outputs[j].mode == CEED_EVAL_GRAD;
            const std::size_t size = std::size_t(op->qf->outputs[j].size);
            for (CeedInt c = 0; c < nc; ++c) {
                const Layout at = laneLayout(op->direct, size, nc, nb, Q, g, c);
                const CeedScalar* v = f.block.data() + at.offset;
                // The first field is written straight into the accumulator, which therefore needs
                // no clearing between groups. Later fields go through the temporary and are added
                // below.
                CeedScalar* dst = j == 0 ? acc + c * cstride : tmp;
                // Only GRAD and INTERP fields can get here, because checkReady gives no other mode
                // the lane form.
                if (grad)
                    k->gradT(B, G, v, at.dStride, at.laneStride, n, dst);
                else
                    k->interpT(B, v, at.laneStride, n, dst);
                if (j > 0) {
                    CeedScalar* a = acc + c * cstride;
                    for (std::size_t i = 0; i < cstride; ++i)
                        a[i] = a[i] + tmp[i];
                }
            }
        }
        // Passing n rather than the lane count keeps the unused lanes of a short last group out of
        // the L-vector.
        restrictionScatterLanes(r, e0 + g, n, acc, Ln, out);
    }
}

// Adds the operator's action into out, which the caller must already have zeroed or filled. An
// error in a later batch returns at once and leaves the contributions of earlier batches in out.
int applySingleAdd(CeedOperator op, const CeedScalar* in, CeedScalar* out, const char* fn) {
    const CeedInt Q = op->Q;
    // checkReady keeps the batch at 1 or more, so the loop always advances; with no elements it
    // does nothing.
    for (CeedInt e0 = 0; e0 < op->nelem; e0 += op->batch) {
        const CeedInt nb = std::min(op->batch, op->nelem - e0);
        if (op->direct) {
            CEEDLITE_TRY(evaluateInputs(op, e0, nb, in, fn, true));
            CEEDLITE_TRY(callKernelDirect(op, e0, nb, fn));
            transposeLanesAndScatter(op, e0, nb, out);
            continue;
        }
        // Both calls must use the same nb: a short last batch packs its components closer
        // together, and the kernel finds them by the point count nb times Q.
        CEEDLITE_TRY(evaluateInputs(op, e0, nb, in, fn));
        CEEDLITE_TRY(callKernel(op, nb * Q, fn));
        // Without an active output the kernel still runs, but there is nothing to scatter.
        if (!op->activeOut) continue;
        if (op->lanesOut) {
            transposeLanesAndScatter(op, e0, nb, out);
            continue;
        }
        prefetchPointData(op, e0 + nb, std::min(op->batch, op->nelem - e0 - nb));
        CeedScalar* E = op->outE.data();
        // The element array still holds the previous batch, so the first output overwrites it and
        // the others add. One array is enough because checkReady makes all active outputs share a
        // restriction.
        bool first = true;
        for (std::size_t j = 0; j < op->outputs.size(); ++j) {
            auto& f = op->outputs[j];
            const auto& qff = op->qf->outputs[j];
            if (qff.mode == CEED_EVAL_NONE) {
                // Element nodes are the points: E[b][c][q] (+)= block[c][b·Q + q].
                const CeedInt nc = f.rstr->ncomp;
                const CeedScalar* blk = f.block.data();
                for (CeedInt b = 0; b < nb; ++b)
                    for (CeedInt c = 0; c < nc; ++c)
                        for (CeedInt q = 0; q < Q; ++q) {
                            // The block runs over components first and the element array over
                            // elements first. With nb = 4, Q = 8 and nc = 2, the value at b = 1, c
                            // = 1, q = 3 moves from position 43 to position 27.
                            const CeedScalar v = blk[std::size_t(c) * nb * Q + std::size_t(b) * Q + q];
                            CeedScalar& t = E[(std::size_t(b) * nc + c) * Q + q];
                            t = first ? v : t + v;
                        }
            } else {
                basisApply(f.basis, nb, true, qff.mode, f.block.data(), E, !first, op->basisScratch.data());
            }
            first = false;
        }
        restrictionScatterAdd(op->activeOut, e0, nb, E, out);
    }
    return CEED_ERROR_SUCCESS;
}

// Runs every check before it touches the output, so a call refused here leaves the vector's values
// as they were. Errors raised later, while batches run, can leave it partly updated.
int applyAdd(CeedOperator op, CeedVector in, CeedVector out, bool overwrite, CeedRequest* request,
             const char* fn) {
    if (!op || !out) return CEED_ERROR_MAJOR;
    CEEDLITE_TRY(checkRequest(op->ceed, request, fn));
    // Must come before activeLengths: only a complete operator is certain to report its true
    // lengths.
    CEEDLITE_TRY(checkReady(op, fn));
    CeedSize lin, lout;
    activeLengths(op, lin, lout);
    // A null input and CEED_VECTOR_NONE both mean that no input is given.
    const bool inGiven = in && in != CEED_VECTOR_NONE;
    if (out == CEED_VECTOR_NONE || out == CEED_VECTOR_ACTIVE)
        return fail(op->ceed, CEED_ERROR_INCOMPATIBLE, fn, "the output must be a vector");
    if (in == CEED_VECTOR_ACTIVE)
        return fail(op->ceed, CEED_ERROR_INCOMPATIBLE, fn, "the input must be a vector");
    // In-place use cannot work: the output is zeroed before the input is read, and each batch
    // scatters before later ones gather.
    if (inGiven && in == out)
        return fail(op->ceed, CEED_ERROR_INCOMPATIBLE, fn, "input and output must be different vectors");
    if ((inGiven && in->ceed != op->ceed) || out->ceed != op->ceed)
        return fail(op->ceed, CEED_ERROR_INCOMPATIBLE, fn,
                    "a vector belongs to another context than the operator");
    if (lin >= 0 && !inGiven)
        return fail(
            op->ceed, CEED_ERROR_INCOMPLETE, fn,
            cat("the operator has an active input of length ", lin, " but no input vector was given"));
    // Here the input is known to be a real vector, because the check above returned otherwise.
    if (lin >= 0 && in->length != lin)
        return fail(op->ceed, CEED_ERROR_DIMENSION, fn,
                    cat("input vector has length ", in->length, " but the active input has length ", lin));
    if (lout >= 0 && out->length != lout)
        return fail(
            op->ceed, CEED_ERROR_DIMENSION, fn,
            cat("output vector has length ", out->length, " but the active output has length ", lout));
    if (lin >= 0 && !in->hasData())
        return fail(op->ceed, CEED_ERROR_INCOMPLETE, fn, "the input vector has no data");
    if (!overwrite && !out->hasData())
        return fail(op->ceed, CEED_ERROR_INCOMPLETE, fn,
                    "the output vector has no data (apply-add adds into it)");
    // The output must have no open access at all, while the input may have other readers but no
    // writer.
    if (out->readers || out->writer || (inGiven && in->writer))
        return fail(op->ceed, CEED_ERROR_ACCESS, fn, "a vector's array is still accessed (restore it first)");
    // A vector without data gets a zeroed array: zeroing it again would touch every page twice.
    const bool fresh = !out->hasData();
    out->ensureOwned();
    CeedScalar* y = out->data();
    if (overwrite && !fresh)
        for (CeedSize i = 0; i < out->length; ++i)
            y[i] = 0.0;
    // Null tells evaluateInputs that there is no active input to gather.
    const CeedScalar* x = lin >= 0 ? in->data() : nullptr;
    if (!op->composite) return applySingleAdd(op, x, y, fn);
    // The output was cleared once above, so the contributions of the subs add up in it.
    for (CeedOperator s : op->subs)
        CEEDLITE_TRY(applySingleAdd(s, x, y, fn));
    return CEED_ERROR_SUCCESS;
}

} // namespace

namespace ceedlite {

// Validates the fields against each other and plans the application: sizes, batch, work arrays and
// route. The work is done once and kept until a field is set again. Whether passive vectors hold
// data is not checked here but in evaluateInputs.
int checkReady(CeedOperator op, const char* fn) {
    if (op->composite) {
        // Subs are checked every time: a sub may have changed since it was added.
        for (CeedOperator s : op->subs)
            CEEDLITE_TRY(checkReady(s, fn));
        op->ready = true;
        return CEED_ERROR_SUCCESS;
    }
    if (op->ready) return CEED_ERROR_SUCCESS;
    const CeedQFunction qf = op->qf;
    // -1 means no field has fixed the value yet; the names remember which field did, for the error
    // messages.
    CeedInt Q = -1, nelem = -1;
    std::string qFrom, eFrom;
    CeedElemRestriction activeIn = nullptr, activeOut = nullptr;
    std::size_t scratch = 0;
    for (int io = 0; io < 2; ++io) {
        auto& fields = io == 0 ? op->inputs : op->outputs;
        const auto& qfFields = io == 0 ? qf->inputs : qf->outputs;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const auto& f = fields[i];
            const std::string& name = qfFields[i].name;
            if (!f.set)
                return fail(op->ceed, CEED_ERROR_INCOMPLETE, fn,
                            cat("field '", name, "' of the QFunction is not set"));
            // A basis brings its own point count. Without one the element nodes serve as the
            // points, so a basis with Q = 27 fits a NONE field of element size 27.
            CeedInt fq = -1;
            if (f.basis != CEED_BASIS_NONE)
                fq = f.basis->Q;
            else if (f.rstr != CEED_ELEMRESTRICTION_NONE)
                fq = f.rstr->elemSize;
            if (fq >= 0) {
                if (Q >= 0 && fq != Q)
                    return fail(op->ceed, CEED_ERROR_DIMENSION, fn,
                                cat("field '", name, "' has ", fq, " quadrature point(s) but field '", qFrom,
                                    "' has ", Q));
                Q = fq;
                qFrom = name;
            }
            // Weight fields carry no restriction and so have no say in the element count.
            if (f.rstr != CEED_ELEMRESTRICTION_NONE) {
                if (nelem >= 0 && f.rstr->nelem != nelem)
                    return fail(op->ceed, CEED_ERROR_DIMENSION, fn,
                                cat("field '", name, "' has ", f.rstr->nelem, " element(s) but field '",
                                    eFrom, "' has ", nelem));
                nelem = f.rstr->nelem;
                eFrom = name;
            }
            if (f.active()) {
                // The first active field on each side sets the restriction, and later ones must
                // use the very same object, not just an equal one.
                CeedElemRestriction& a = io == 0 ? activeIn : activeOut;
                if (a && a != f.rstr)
                    return fail(op->ceed, CEED_ERROR_INCOMPATIBLE, fn,
                                cat("field '", name, "': all active ", io == 0 ? "inputs" : "outputs",
                                    " must use one element restriction"));
                a = f.rstr;
            }
            // Bases are applied one after another, so they share one scratch array of the largest
            // size needed.
            if (f.basis != CEED_BASIS_NONE) scratch = std::max(scratch, basisScratchSize(f.basis));
        }
    }
    if (Q < 0) Q = 0;
    if (nelem < 0) nelem = 0;
    // Tensor-basis fields whose restriction has the lane form skip the element-vector stage.
    auto lanesOf = [](const CeedOperator_private::Field& f, CeedEvalMode mode) {
        // The lane form needs all of these together: fixed-size kernels for the basis, a mode they
        // handle, and a restriction that can gather and scatter interleaved values.
        return f.basis != CEED_BASIS_NONE && f.basis->fast3d &&
               (mode == CEED_EVAL_INTERP || mode == CEED_EVAL_GRAD) && f.rstr != CEED_ELEMRESTRICTION_NONE &&
               restrictionHasLaneForm(f.rstr);
    };
    std::size_t laneScratch = 0;
    for (std::size_t i = 0; i < op->inputs.size(); ++i) {
        auto& f = op->inputs[i];
        f.lanes = lanesOf(f, qf->inputs[i].mode);
        // Inputs are gathered one component at a time, so a single component for a full group of
        // elements is enough.
        if (f.lanes) laneScratch = std::max(laneScratch, std::size_t(f.basis->P) * kMaxLanes);
    }
    bool lanesOut = activeOut != nullptr && !op->outputs.empty();
    for (std::size_t j = 0; j < op->outputs.size(); ++j) {
        auto& f = op->outputs[j];
        f.lanes = lanesOf(f, qf->outputs[j].mode);
        // Outputs are summed in one interleaved buffer, so a single field without the lane form,
        // or with another lane count, sends all of them through the element array.
        lanesOut = lanesOut && f.lanes && f.basis->fast3d->lanes == op->outputs[0].basis->fast3d->lanes;
    }
    if (lanesOut)
        laneScratch =
            std::max(laneScratch, std::size_t(activeOut->ncomp + 1) * activeOut->elemSize * kMaxLanes);
    // By default a batch aims at about 512 points: Q = 27 gives 512 / 27 = 18 elements, before
    // rounding down to whole lane groups, and Q = 1000 still gives 1. A size set on the context is
    // not rounded to lanes.
    CeedInt batch = op->ceed->maxBatchElements > 0 ? op->ceed->maxBatchElements
                                                   : std::max<CeedInt>(1, 512 / std::max<CeedInt>(Q, 1));
    // Whole groups of lanes per batch.
    if (op->ceed->maxBatchElements <= 0 && batch > kMaxLanes) batch -= batch % kMaxLanes;
    // Never more than the elements there are, yet at least 1 for an empty operator, because the
    // batch is a loop step.
    batch = std::max<CeedInt>(1, std::min(batch, nelem));
    const std::size_t Qb = std::size_t(batch) * Q;
    for (std::size_t i = 0; i < op->inputs.size(); ++i) {
        auto& f = op->inputs[i];
        f.block.resize(std::size_t(qf->inputs[i].size) * Qb);
        // Only fields on the slower route, through an element array and basisApply, need this
        // storage.
        if (f.rstr != CEED_ELEMRESTRICTION_NONE && qf->inputs[i].mode != CEED_EVAL_NONE && !f.lanes)
            f.evec.resize(std::size_t(batch) * f.rstr->ncomp * f.rstr->elemSize);
    }
    for (std::size_t j = 0; j < op->outputs.size(); ++j)
        op->outputs[j].block.resize(std::size_t(qf->outputs[j].size) * Qb);
    if (activeOut && !lanesOut) op->outE.resize(std::size_t(batch) * activeOut->ncomp * activeOut->elemSize);
    // Element-by-element kernel calls on the stored point data: every input a lane field, weights or
    // passive point data whose element holds its components one after the other.
    bool direct = lanesOut && !qf->identity && Q > 0;
    for (std::size_t i = 0; i < op->inputs.size() && direct; ++i) {
        const auto& f = op->inputs[i];
        const CeedEvalMode mode = qf->inputs[i].mode;
        if (mode == CEED_EVAL_WEIGHT || f.lanes) continue;
        // The stride between elements is left free, since callKernelDirect computes each element's
        // start itself. Consecutive points and components Q apart are required because the kernel
        // reads the data in place.
        direct = mode == CEED_EVAL_NONE && !f.active() && f.rstr != CEED_ELEMRESTRICTION_NONE &&
                 f.rstr->type == CEED_RESTRICTION_STRIDED && f.rstr->strides[0] == 1 &&
                 f.rstr->strides[1] == Q;
    }
    op->direct = direct;
    op->laneScratch.resize(laneScratch);
    op->lanesOut = lanesOut;
    op->basisScratch.resize(scratch);
    op->inPointers.resize(op->inputs.size());
    op->outPointers.resize(op->outputs.size());
    op->Q = Q;
    op->nelem = nelem;
    op->batch = batch;
    // Borrowed pointers: the fields hold the references that keep these restrictions alive.
    op->activeIn = activeIn;
    op->activeOut = activeOut;
    // Set last, so that a return with an error above leaves the operator marked as not ready.
    op->ready = true;
    return CEED_ERROR_SUCCESS;
}

int evaluateInputs(CeedOperator op, CeedInt e0, CeedInt nb, const CeedScalar* activeIn, const char* fn,
                   bool direct) {
    const CeedInt Q = op->Q;
    for (std::size_t i = 0; i < op->inputs.size(); ++i) {
        auto& f = op->inputs[i];
        const auto& qff = op->qf->inputs[i];
        CeedScalar* blk = f.block.data();
        // Weights are one value per point, element after element, so the batch and the direct
        // layout read the same block.
        if (qff.mode == CEED_EVAL_WEIGHT) {
            basisApply(f.basis, nb, false, CEED_EVAL_WEIGHT, nullptr, blk, false, nullptr);
            continue;
        }
        const CeedScalar* L = activeIn;
        if (f.active() && !activeIn) continue; // set by the caller (linearisation)
        if (!f.active()) {
            // Tested on every batch because checkReady does not look at the vector's data.
            if (!f.vec->hasData())
                return fail(op->ceed, CEED_ERROR_INCOMPLETE, fn,
                            cat("field '", qff.name, "': its vector has no data"));
            L = f.vec->data();
        }
        // The strides passed put node k of component c of element b at c times nb times Q, plus b
        // times Q, plus k. With nb = 4 and Q = 8, c = 1, b = 2, k = 3 lands at 51, where
        // callKernel expects it.
        if (qff.mode == CEED_EVAL_NONE) {
            // Element nodes are the points: gather straight into the block layout (direct calls
            // read them where they are).
            if (!direct) restrictionGather(f.rstr, e0, nb, L, blk, std::size_t(nb) * Q, std::size_t(Q));
        } else if (f.lanes) {
            // Gathered straight into interleaved node values, evaluated into the block.
            const Tensor3dKernels* k = f.basis->fast3d;
            // Taken from this field's basis: unlike the outputs, the inputs are not required to
            // agree on a lane count.
            const int Ln = k->lanes;
            const CeedInt nc = f.basis->ncomp;
            const CeedScalar *B = f.basis->interp1d.data(), *G = f.basis->grad1d.data();
            CeedScalar* ub = op->laneScratch.data();
            for (CeedInt g = 0; g < nb; g += Ln) {
                const int n = int(std::min<CeedInt>(Ln, nb - g));
                for (CeedInt c = 0; c < nc; ++c) {
                    // The scratch holds a single component and is refilled for each one, so it has
                    // to be evaluated into the block before the next gather.
                    restrictionGatherLanes(f.rstr, e0 + g, n, c, L, ub, Ln);
                    const Layout at = laneLayout(direct, std::size_t(qff.size), nc, nb, Q, g, c);
                    CeedScalar* v = blk + at.offset;
                    if (qff.mode == CEED_EVAL_GRAD)
                        k->grad(B, G, ub, v, at.dStride, at.laneStride, n);
                    else
                        k->interp(B, ub, v, at.laneStride, n);
                }
            }
        } else {
            // The general route: a plain element array first, then the basis, which writes the
            // batch layout [direction][component][element][point].
            restrictionGather(f.rstr, e0, nb, L, f.evec.data());
            basisApply(f.basis, nb, false, qff.mode, f.evec.data(), blk, false, op->basisScratch.data());
        }
    }
    return CEED_ERROR_SUCCESS;
}

// Runs the QFunction once over all Qb points of a batch, on the blocks evaluateInputs has filled.
// Component c of a field starts c times Qb values into its block.
int callKernel(CeedOperator op, CeedInt Qb, const char* fn) {
    const CeedQFunction qf = op->qf;
    for (std::size_t i = 0; i < op->inputs.size(); ++i)
        op->inPointers[i] = op->inputs[i].block.data();
    for (std::size_t j = 0; j < op->outputs.size(); ++j) {
        CeedScalar* b = op->outputs[j].block.data();
        const std::size_t n = std::size_t(qf->outputs[j].size) * Qb;
        for (std::size_t k = 0; k < n; ++k)
            b[k] = 0.0;
        op->outPointers[j] = b;
    }
    // An identity copies its first input to its first output without calling a user function. Both
    // blocks have the same layout, so one flat copy of identitySize values per point is enough.
    if (qf->identity) {
        const std::size_t n = std::size_t(qf->identitySize) * Qb;
        const CeedScalar* src = op->inPointers[0];
        CeedScalar* dst = op->outPointers[0];
        for (std::size_t k = 0; k < n; ++k)
            dst[k] = src[k];
        return CEED_ERROR_SUCCESS;
    }
    // The kernel receives null when no context is set or when the context holds no bytes.
    void* ctx = qf->context ? qf->context->data() : nullptr;
    const int ierr = qf->user(ctx, Qb, op->inPointers.data(), op->outPointers.data());
    if (ierr)
        return fail(op->ceed, CEED_ERROR_BACKEND, fn,
                    cat("the QFunction '", qf->source, "' returned error code ", ierr));
    return CEED_ERROR_SUCCESS;
}

} // namespace ceedlite

int CeedOperatorCreate(Ceed ceed, CeedQFunction qf, CeedQFunction dqf, CeedQFunction dqfT, CeedOperator* op) {
    if (!ceed || !qf || !op || qf == CEED_QFUNCTION_NONE) return CEED_ERROR_MAJOR;
    const char* fn = "CeedOperatorCreate";
    // Both null and CEED_QFUNCTION_NONE count as no Jacobian QFunction.
    if ((dqf && dqf != CEED_QFUNCTION_NONE) || (dqfT && dqfT != CEED_QFUNCTION_NONE))
        return fail(ceed, CEED_ERROR_UNSUPPORTED, fn,
                    "Jacobian QFunctions are not supported (pass CEED_QFUNCTION_NONE)");
    if (qf->ceed != ceed)
        return fail(ceed, CEED_ERROR_INCOMPATIBLE, fn, "the QFunction belongs to another context");
    CeedOperator o = create<CeedOperator_private>();
    o->ceed = ceed;
    retain(ceed);
    // The operator holds its own reference, so the caller may destroy its QFunction handle right
    // away.
    qf->refs.fetch_add(1, std::memory_order_relaxed);
    o->qf = qf;
    // One unset slot per QFunction field in the same order; the other functions rely on equal
    // indices in the two lists.
    o->inputs.resize(qf->inputs.size());
    o->outputs.resize(qf->outputs.size());
    *op = o;
    return CEED_ERROR_SUCCESS;
}

int CeedOperatorCreateComposite(Ceed ceed, CeedOperator* op) {
    if (!ceed || !op) return CEED_ERROR_MAJOR;
    CeedOperator o = create<CeedOperator_private>();
    o->ceed = ceed;
    retain(ceed);
    o->composite = true;
    *op = o;
    return CEED_ERROR_SUCCESS;
}

int CeedOperatorSetField(CeedOperator op, const char* name, CeedElemRestriction rstr, CeedBasis basis,
                         CeedVector vec) {
    // An absent restriction, basis or vector has to be given as its sentinel; null is refused
    // without a message.
    if (!op || !name || !rstr || !basis || !vec) return CEED_ERROR_MAJOR;
    const char* fn = "CeedOperatorSetField";
    if (op->composite)
        return fail(op->ceed, CEED_ERROR_INCOMPATIBLE, fn, "a composite operator has no fields");
    const CeedQFunction qf = op->qf;
    CeedOperator_private::Field* field = nullptr;
    const CeedQFunction_private::Field* qff = nullptr;
    bool input = true;
    for (std::size_t i = 0; i < qf->inputs.size(); ++i)
        if (qf->inputs[i].name == name) field = &op->inputs[i], qff = &qf->inputs[i];
    for (std::size_t j = 0; j < qf->outputs.size(); ++j)
        if (qf->outputs[j].name == name) field = &op->outputs[j], qff = &qf->outputs[j], input = false;
    if (!field)
        return fail(op->ceed, CEED_ERROR_INCOMPATIBLE, fn, cat("the QFunction has no field '", name, "'"));
    auto bad = [&](int code, const std::string& what) {
        return fail(op->ceed, code, fn, cat("field '", name, "': ", what));
    };
    // A field is set once and cannot be replaced later.
    if (field->set) return bad(CEED_ERROR_INCOMPATIBLE, "already set");
    const bool rNone = rstr == CEED_ELEMRESTRICTION_NONE, bNone = basis == CEED_BASIS_NONE;
    const bool vSentinel = isSentinelVector(vec);
    // The sentinel tests must come first in each pair, because a sentinel does not point at an
    // object whose context could be read.
    if ((!rNone && rstr->ceed != op->ceed) || (!bNone && basis->ceed != op->ceed) ||
        (!vSentinel && vec->ceed != op->ceed))
        return bad(CEED_ERROR_INCOMPATIBLE, "restriction, basis or vector belongs to another context");
    const CeedEvalMode mode = qff->mode;
    if (mode == CEED_EVAL_WEIGHT) {
        if (!rNone || vec != CEED_VECTOR_NONE)
            return bad(CEED_ERROR_INCOMPATIBLE,
                       "a CEED_EVAL_WEIGHT field takes CEED_ELEMRESTRICTION_NONE and CEED_VECTOR_NONE");
        if (bNone) return bad(CEED_ERROR_INCOMPATIBLE, "a CEED_EVAL_WEIGHT field needs a basis");
    } else {
        if (rNone)
            return bad(CEED_ERROR_INCOMPATIBLE,
                       cat("eval mode ", modeName(mode), " needs an element restriction"));
        if (vec == CEED_VECTOR_NONE)
            return bad(CEED_ERROR_INCOMPATIBLE, "needs CEED_VECTOR_ACTIVE or a vector");
        // Results leave an operator only through the vector given to the apply call, so an output
        // cannot name a vector of its own.
        if (!input && vec != CEED_VECTOR_ACTIVE)
            return bad(CEED_ERROR_UNSUPPORTED, "output fields must be CEED_VECTOR_ACTIVE");
        if (mode == CEED_EVAL_NONE) {
            if (!bNone) return bad(CEED_ERROR_INCOMPATIBLE, "eval mode NONE takes CEED_BASIS_NONE");
            // With mode NONE each component of the restriction becomes one value per point, so the
            // two counts must be equal.
            if (qff->size != rstr->ncomp)
                return bad(CEED_ERROR_DIMENSION,
                           cat("QFunction size ", qff->size, " but the restriction has ", rstr->ncomp,
                               " component(s)"));
        } else {
            if (bNone)
                return bad(CEED_ERROR_INCOMPATIBLE, cat("eval mode ", modeName(mode), " needs a basis"));
            const CeedInt qc = quadratureComponents(basis, mode);
            if (qc < 0)
                return bad(CEED_ERROR_INCOMPATIBLE,
                           cat("eval mode ", modeName(mode), " is not valid for the basis"));
            if (basis->ncomp != rstr->ncomp)
                return bad(CEED_ERROR_DIMENSION, cat("basis has ", basis->ncomp,
                                                     " component(s) but the restriction has ", rstr->ncomp));
            if (basis->P != rstr->elemSize)
                return bad(CEED_ERROR_DIMENSION,
                           cat("basis has ", basis->P, " node(s) but the restriction's element size is ",
                               rstr->elemSize));
            // The kernel sees every quadrature component of every field component: 3 components
            // with qc = 3 need a QFunction size of 9.
            if (qff->size != basis->ncomp * qc)
                return bad(CEED_ERROR_DIMENSION,
                           cat("QFunction size ", qff->size, " but the basis gives ", basis->ncomp,
                               " component(s) x ", qc, " = ", basis->ncomp * qc));
        }
        // A passive vector must match the length the restriction addresses. The length of an
        // active one is checked in applyAdd.
        if (!vSentinel && vec->length != rstr->lsize)
            return bad(CEED_ERROR_DIMENSION, cat("vector has length ", vec->length,
                                                 " but the restriction's L-vector size is ", rstr->lsize));
    }
    // References are taken only after every check has passed, so a refused call leaves the counts
    // and the field unchanged.
    if (!rNone) rstr->refs.fetch_add(1, std::memory_order_relaxed);
    if (!bNone) basis->refs.fetch_add(1, std::memory_order_relaxed);
    if (!vSentinel) vec->refs.fetch_add(1, std::memory_order_relaxed);
    field->rstr = rstr;
    field->basis = basis;
    field->vec = vec;
    field->set = true;
    // Makes checkReady plan again, since sizes and route depend on the fields.
    op->ready = false;
    destroyAssemblyData(op);
    return CEED_ERROR_SUCCESS;
}

int CeedOperatorCompositeAddSub(CeedOperator comp, CeedOperator sub) {
    if (!comp || !sub) return CEED_ERROR_MAJOR;
    const char* fn = "CeedOperatorCompositeAddSub";
    if (!comp->composite)
        return fail(comp->ceed, CEED_ERROR_INCOMPATIBLE, fn, "the target is not a composite operator");
    // applyAdd hands each sub straight to applySingleAdd, which works on fields and does not
    // descend into further subs.
    if (sub->composite)
        return fail(comp->ceed, CEED_ERROR_UNSUPPORTED, fn, "a composite operator cannot be a sub-operator");
    if (sub->ceed != comp->ceed)
        return fail(comp->ceed, CEED_ERROR_INCOMPATIBLE, fn, "the sub-operator belongs to another context");
    CeedSize ci, co, si, so;
    activeLengths(comp, ci, co);
    activeLengths(sub, si, so);
    // A side without an active field, reported as -1, fits anything. A composite of (100, 100)
    // takes a sub of (-1, 100) but refuses one of (80, 100).
    if ((ci >= 0 && si >= 0 && ci != si) || (co >= 0 && so >= 0 && co != so))
        return fail(comp->ceed, CEED_ERROR_DIMENSION, fn,
                    cat("sub-operator active lengths (", si, ", ", so, ") differ from the composite's (", ci,
                        ", ", co, ")"));
    // The composite shares the sub with the caller instead of copying it. Adding the same sub
    // twice is possible and makes it contribute twice.
    sub->refs.fetch_add(1, std::memory_order_relaxed);
    comp->subs.push_back(sub);
    comp->ready = false;
    return CEED_ERROR_SUCCESS;
}

int CeedOperatorCompositeGetNumSub(CeedOperator op, CeedInt* n) {
    if (!op || !n) return CEED_ERROR_MAJOR;
    if (!op->composite)
        return fail(op->ceed, CEED_ERROR_INCOMPATIBLE, "CeedOperatorCompositeGetNumSub",
                    "not a composite operator");
    *n = static_cast<CeedInt>(op->subs.size());
    return CEED_ERROR_SUCCESS;
}

// The list is the composite's own storage: the caller must not free it, and adding another sub may
// move it.
int CeedOperatorCompositeGetSubList(CeedOperator op, CeedOperator** list) {
    if (!op || !list) return CEED_ERROR_MAJOR;
    if (!op->composite)
        return fail(op->ceed, CEED_ERROR_INCOMPATIBLE, "CeedOperatorCompositeGetSubList",
                    "not a composite operator");
    *list = op->subs.empty() ? nullptr : op->subs.data();
    return CEED_ERROR_SUCCESS;
}

int CeedOperatorCheckReady(CeedOperator op) {
    if (!op) return CEED_ERROR_MAJOR;
    // Also allocates the work arrays, so a successful call moves that cost out of the first
    // application.
    return checkReady(op, "CeedOperatorCheckReady");
}

// Needs no readiness check: fields not set yet are left out, and -1 stands for no active field.
// Either result pointer may be null.
int CeedOperatorGetActiveVectorLengths(CeedOperator op, CeedSize* lin, CeedSize* lout) {
    if (!op) return CEED_ERROR_MAJOR;
    CeedSize a, b;
    activeLengths(op, a, b);
    if (lin) *lin = a;
    if (lout) *lout = b;
    return CEED_ERROR_SUCCESS;
}

// The context is handed out without a new reference, so it must not be destroyed on the strength
// of this call.
int CeedOperatorGetCeed(CeedOperator op, Ceed* ceed) {
    if (!op || !ceed) return CEED_ERROR_MAJOR;
    *ceed = op->ceed;
    return CEED_ERROR_SUCCESS;
}

int CeedOperatorApply(CeedOperator op, CeedVector in, CeedVector out, CeedRequest* request) {
    // Overwriting accepts an output vector without data, which then gets a zeroed array.
    return applyAdd(op, in, out, true, request, "CeedOperatorApply");
}

int CeedOperatorApplyAdd(CeedOperator op, CeedVector in, CeedVector out, CeedRequest* request) {
    // Adding needs an output that already holds data, unlike CeedOperatorApply.
    return applyAdd(op, in, out, false, request, "CeedOperatorApplyAdd");
}

int CeedOperatorReferenceCopy(CeedOperator op, CeedOperator* copy) {
    if (!op || !copy) return CEED_ERROR_MAJOR;
    // Counted before the old handle is destroyed: if copy already holds this operator with its
    // only reference, the reverse order would delete it.
    op->refs.fetch_add(1, std::memory_order_relaxed);
    CeedOperatorDestroy(copy);
    *copy = op;
    return CEED_ERROR_SUCCESS;
}

int CeedOperatorDestroy(CeedOperator* op) {
    if (!op) return CEED_ERROR_MAJOR;
    CeedOperator o = *op;
    *op = nullptr;
    if (!o) return CEED_ERROR_SUCCESS;
    // Only the holder of the last reference takes the operator apart; earlier calls just clear
    // their own handle.
    if (o->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        destroyAssemblyData(o);
        for (auto& f : o->inputs)
            dropField(f);
        for (auto& f : o->outputs)
            dropField(f);
        // Gives back the reference the composite holds on each sub, which lives on if the caller
        // or another composite still has one.
        for (CeedOperator& s : o->subs)
            CeedOperatorDestroy(&s);
        CeedQFunctionDestroy(&o->qf);
        // The context pointer is saved before the operator is deleted and released last, so the
        // context outlives everything destroyed here.
        Ceed ceed = o->ceed;
        delete o;
        release(ceed);
    }
    return CEED_ERROR_SUCCESS;
}
