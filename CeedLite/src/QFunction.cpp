// Quadrature functions (user kernels and the identity) and their byte contexts.
#include "Internal.hpp"

using namespace ceedlite;

namespace {

// Checks a field completely before appending it, so a rejected call leaves both field lists as
// they were. Null arguments get a bare CEED_ERROR_MAJOR; later failures go through fail with the
// Ceed of qf and name the public function selected by input.
int addField(CeedQFunction qf, const char* name, CeedInt size, CeedEvalMode mode, bool input) {
    if (!qf || !name) return CEED_ERROR_MAJOR;
    const char* fn = input ? "CeedQFunctionAddInput" : "CeedQFunctionAddOutput";
    // Inputs and outputs share one set of names: a field "u" among the inputs also blocks an
    // output "u", hence the two loops whichever list is the target.
    for (const auto& f : qf->inputs)
        if (f.name == name)
            return fail(qf->ceed, CEED_ERROR_INCOMPATIBLE, fn,
                        cat("field '", name, "' already exists (input)"));
    for (const auto& f : qf->outputs)
        if (f.name == name)
            return fail(qf->ceed, CEED_ERROR_INCOMPATIBLE, fn,
                        cat("field '", name, "' already exists (output)"));
    if (size < 1)
        return fail(qf->ceed, CEED_ERROR_DIMENSION, fn,
                    cat("field '", name, "': size ", size, " must be >= 1"));
    // An enum argument can carry an integer outside the listed modes, for instance after a cast,
    // so the value is tested before it is stored.
    switch (mode) {
    case CEED_EVAL_NONE:
    case CEED_EVAL_INTERP:
    case CEED_EVAL_GRAD:
    case CEED_EVAL_DIV:
    case CEED_EVAL_CURL:
    case CEED_EVAL_WEIGHT:
        break;
    default:
        return fail(qf->ceed, CEED_ERROR_INCOMPATIBLE, fn,
                    cat("field '", name, "': unknown eval mode ", int(mode)));
    }
    if (mode == CEED_EVAL_WEIGHT && !input)
        return fail(qf->ceed, CEED_ERROR_INCOMPATIBLE, fn,
                    cat("field '", name, "': CEED_EVAL_WEIGHT cannot be an output"));
    if (mode == CEED_EVAL_WEIGHT && size != 1)
        return fail(qf->ceed, CEED_ERROR_DIMENSION, fn,
                    cat("field '", name, "': a CEED_EVAL_WEIGHT input has size 1, not ", size));
    (input ? qf->inputs : qf->outputs).push_back({name, size, mode});
    return CEED_ERROR_SUCCESS;
}

} // namespace

int CeedQFunctionCreateInterior(Ceed ceed, CeedInt vlength, CeedQFunctionUser f, const char* source,
                                CeedQFunction* qf) {
    if (!ceed || !f || !qf) return CEED_ERROR_MAJOR;
    if (vlength != 1)
        return fail(ceed, CEED_ERROR_UNSUPPORTED, "CeedQFunctionCreateInterior",
                    cat("vector length ", vlength, " is not supported (only 1)"));
    CeedQFunction q = create<CeedQFunction_private>();
    q->ceed = ceed;
    // Paired with the release in CeedQFunctionDestroy.
    retain(ceed);
    q->user = f;
    q->source = source ? source : "";
    *qf = q;
    return CEED_ERROR_SUCCESS;
}

// Registers one input and one output of equal size itself. A size below 1 or an unknown mode is
// therefore caught by addField, after the object exists, and not by the checks at the top.
int CeedQFunctionCreateIdentity(Ceed ceed, CeedInt size, CeedEvalMode in_mode, CeedEvalMode out_mode,
                                CeedQFunction* qf) {
    if (!ceed || !qf) return CEED_ERROR_MAJOR;
    if (in_mode == CEED_EVAL_WEIGHT || out_mode == CEED_EVAL_WEIGHT)
        return fail(ceed, CEED_ERROR_INCOMPATIBLE, "CeedQFunctionCreateIdentity",
                    "the identity cannot use CEED_EVAL_WEIGHT");
    CeedQFunction q = create<CeedQFunction_private>();
    q->ceed = ceed;
    retain(ceed);
    q->identity = true;
    q->identitySize = size;
    q->source = "identity";
    *qf = q;
    int ierr = addField(q, "input", size, in_mode, true);
    if (!ierr) ierr = addField(q, "output", size, out_mode, false);
    // The handle has already been handed out, so a failed field must undo it: the destroy drops
    // the new object and resets *qf to null, while ierr keeps the first error.
    if (ierr) CeedQFunctionDestroy(qf);
    return ierr;
}

int CeedQFunctionAddInput(CeedQFunction qf, const char* name, CeedInt size, CeedEvalMode mode) {
    return addField(qf, name, size, mode, true);
}

int CeedQFunctionAddOutput(CeedQFunction qf, const char* name, CeedInt size, CeedEvalMode mode) {
    return addField(qf, name, size, mode, false);
}

int CeedQFunctionSetContext(CeedQFunction qf, CeedQFunctionContext ctx) {
    if (!qf || !ctx) return CEED_ERROR_MAJOR;
    if (ctx->ceed != qf->ceed)
        return fail(qf->ceed, CEED_ERROR_INCOMPATIBLE, "CeedQFunctionSetContext",
                    "the context data belong to another Ceed context");
    // The new reference is taken before the old context is dropped. If ctx is already the attached
    // context with a count of 1, the opposite order would delete it and then store a dangling
    // pointer.
    ctx->refs.fetch_add(1, std::memory_order_relaxed);
    CeedQFunctionContextDestroy(&qf->context);
    qf->context = ctx;
    return CEED_ERROR_SUCCESS;
}

int CeedQFunctionDestroy(CeedQFunction* qf) {
    if (!qf) return CEED_ERROR_MAJOR;
    CeedQFunction q = *qf;
    *qf = nullptr;
    if (!q || q == CEED_QFUNCTION_NONE) return CEED_ERROR_SUCCESS;
    if (q->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // ceed is copied out because q is gone after the delete, and it is released last so that
        // it outlives the teardown of the context and of q.
        Ceed ceed = q->ceed;
        CeedQFunctionContextDestroy(&q->context);
        delete q;
        release(ceed);
    }
    return CEED_ERROR_SUCCESS;
}

int CeedQFunctionContextCreate(Ceed ceed, CeedQFunctionContext* ctx) {
    if (!ceed || !ctx) return CEED_ERROR_MAJOR;
    CeedQFunctionContext c = create<CeedQFunctionContext_private>();
    c->ceed = ceed;
    retain(ceed);
    *ctx = c;
    return CEED_ERROR_SUCCESS;
}

// Replaces the stored bytes with a copy, so the caller may free data afterwards. Null data is
// accepted only together with size 0.
int CeedQFunctionContextSetData(CeedQFunctionContext ctx, CeedMemType mem, CeedCopyMode mode, size_t size,
                                void* data) {
    if (!ctx || (size > 0 && !data)) return CEED_ERROR_MAJOR;
    const char* fn = "CeedQFunctionContextSetData";
    if (mem != CEED_MEM_HOST)
        return fail(ctx->ceed, CEED_ERROR_UNSUPPORTED, fn, "device memory is not available (CPU-only build)");
    if (mode != CEED_COPY_VALUES)
        return fail(ctx->ceed, CEED_ERROR_UNSUPPORTED, fn, "context data are copied; use CEED_COPY_VALUES");
    // Storage is counted in doubles, rounded up, which gives the bytes double alignment: 12 bytes
    // become (12 + 7) / 8 = 2 elements. The exact length is kept separately in bytes.
    ctx->storage.resize((size + sizeof(double) - 1) / sizeof(double));
    if (size) std::memcpy(ctx->storage.data(), data, size);
    ctx->bytes = size;
    return CEED_ERROR_SUCCESS;
}

int CeedQFunctionContextDestroy(CeedQFunctionContext* ctx) {
    if (!ctx) return CEED_ERROR_MAJOR;
    CeedQFunctionContext c = *ctx;
    *ctx = nullptr;
    if (!c) return CEED_ERROR_SUCCESS;
    // Acquire-release ordering makes writes done by other threads before they dropped their
    // references visible to the thread that deletes.
    if (c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        Ceed ceed = c->ceed;
        delete c;
        release(ceed);
    }
    return CEED_ERROR_SUCCESS;
}
