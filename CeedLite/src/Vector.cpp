// Vectors: owned or borrowed host arrays with read/write access bookkeeping.
#include "Internal.hpp"

using namespace ceedlite;

namespace {
const char* kDevice = "device memory is not available (CPU-only build)";
}

// Only the length is recorded here; the array is sized or attached later by CeedVectorSetArray. On
// any error *vec is left untouched.
int CeedVectorCreate(Ceed ceed, CeedSize length, CeedVector* vec) {
    if (!ceed || !vec) return CEED_ERROR_MAJOR;
    if (length < 0)
        return fail(ceed, CEED_ERROR_DIMENSION, "CeedVectorCreate", cat("length ", length, " must be >= 0"));
    CeedVector v = create<CeedVector_private>();
    v->ceed = ceed;
    // The vector holds its own reference on the context, given back in CeedVectorDestroy when the
    // last vector reference goes.
    retain(ceed);
    v->length = length;
    *vec = v;
    return CEED_ERROR_SUCCESS;
}

// Attaches or fills the storage. Refused while any access is open, because switching modes would
// replace the array behind a pointer already handed out.
int CeedVectorSetArray(CeedVector v, CeedMemType mem, CeedCopyMode mode, CeedScalar* array) {
    if (!v) return CEED_ERROR_MAJOR;
    const char* fn = "CeedVectorSetArray";
    if (mem != CEED_MEM_HOST) return fail(v->ceed, CEED_ERROR_UNSUPPORTED, fn, kDevice);
    if (v->readers || v->writer)
        return fail(v->ceed, CEED_ERROR_ACCESS, fn,
                    "the vector's array is still accessed (restore it first)");
    switch (mode) {
    case CEED_COPY_VALUES: {
        // Nothing here changes the length after creation, so an already owned array has the right
        // size and is overwritten in place.
        if (v->storage != CeedVector_private::Storage::Owned) {
            v->owned.resize(static_cast<std::size_t>(v->length));
            v->borrowed = nullptr;
            v->storage = CeedVector_private::Storage::Owned;
        }
        // A null array is valid in this mode and means zero-fill.
        if (array)
            std::memcpy(v->owned.data(), array, sizeof(CeedScalar) * static_cast<std::size_t>(v->length));
        else
            v->owned.fill(0.0);
        return CEED_ERROR_SUCCESS;
    }
    case CEED_USE_POINTER:
        // Null is accepted only for length 0, where there is nothing to point at.
        if (!array && v->length > 0)
            return fail(v->ceed, CEED_ERROR_INCOMPATIBLE, fn, "CEED_USE_POINTER needs a non-null array");
        v->owned.resize(0);
        v->borrowed = array;
        v->storage = CeedVector_private::Storage::Borrowed;
        return CEED_ERROR_SUCCESS;
    case CEED_OWN_POINTER:
        return fail(v->ceed, CEED_ERROR_UNSUPPORTED, fn, "CEED_OWN_POINTER is not supported");
    }
    // Every case above returns, so this is reached only for a mode value outside the listed ones.
    return fail(v->ceed, CEED_ERROR_UNSUPPORTED, fn, cat("unknown copy mode ", int(mode)));
}

// Hands a borrowed array back to the caller and leaves the vector without storage. A null array
// argument still detaches it.
int CeedVectorTakeArray(CeedVector v, CeedMemType mem, CeedScalar** array) {
    if (!v) return CEED_ERROR_MAJOR;
    const char* fn = "CeedVectorTakeArray";
    if (mem != CEED_MEM_HOST) return fail(v->ceed, CEED_ERROR_UNSUPPORTED, fn, kDevice);
    if (v->readers || v->writer)
        return fail(v->ceed, CEED_ERROR_ACCESS, fn,
                    "the vector's array is still accessed (restore it first)");
    if (v->storage != CeedVector_private::Storage::Borrowed)
        return fail(v->ceed, CEED_ERROR_INCOMPATIBLE, fn,
                    v->storage == CeedVector_private::Storage::Owned
                        ? "the vector owns its array; only a borrowed array (CEED_USE_POINTER) can be taken"
                        : "the vector has no array");
    if (array) *array = v->borrowed;
    v->borrowed = nullptr;
    v->storage = CeedVector_private::Storage::None;
    return CEED_ERROR_SUCCESS;
}

// Shared gate for both access kinds: many concurrent readers or one writer, never both. With
// readers at 2, another read raises it to 3, while a write fails and leaves the count at 2.
static int openAccess(CeedVector v, CeedMemType mem, bool write, CeedScalar** out, const char* fn) {
    if (mem != CEED_MEM_HOST) return fail(v->ceed, CEED_ERROR_UNSUPPORTED, fn, kDevice);
    if (!v->hasData())
        return fail(v->ceed, CEED_ERROR_INCOMPLETE, fn, "the vector has no data (set an array first)");
    if (v->writer || (write && v->readers))
        return fail(v->ceed, CEED_ERROR_ACCESS, fn, "conflicting access: the vector's array is already open");
    if (write)
        v->writer = true;
    else
        ++v->readers;
    *out = v->data();
    return CEED_ERROR_SUCCESS;
}

int CeedVectorGetArrayRead(CeedVector v, CeedMemType mem, const CeedScalar** array) {
    if (!v || !array) return CEED_ERROR_MAJOR;
    // A local is needed because CeedScalar** does not convert implicitly to const CeedScalar**.
    CeedScalar* p = nullptr;
    CEEDLITE_TRY(openAccess(v, mem, false, &p, "CeedVectorGetArrayRead"));
    *array = p;
    return CEED_ERROR_SUCCESS;
}

// Reads are matched by count: after two reads, two restores must follow before a write or
// CeedVectorSetArray succeeds.
int CeedVectorRestoreArrayRead(CeedVector v, const CeedScalar** array) {
    if (!v || !array) return CEED_ERROR_MAJOR;
    if (v->readers == 0)
        return fail(v->ceed, CEED_ERROR_ACCESS, "CeedVectorRestoreArrayRead", "no read access is open");
    --v->readers;
    *array = nullptr;
    return CEED_ERROR_SUCCESS;
}

int CeedVectorGetArray(CeedVector v, CeedMemType mem, CeedScalar** array) {
    if (!v || !array) return CEED_ERROR_MAJOR;
    return openAccess(v, mem, true, array, "CeedVectorGetArray");
}

int CeedVectorRestoreArray(CeedVector v, CeedScalar** array) {
    if (!v || !array) return CEED_ERROR_MAJOR;
    // The writer flag is also what blocks reads, so clearing it reopens the vector to both kinds
    // of access.
    if (!v->writer)
        return fail(v->ceed, CEED_ERROR_ACCESS, "CeedVectorRestoreArray", "no write access is open");
    v->writer = false;
    *array = nullptr;
    return CEED_ERROR_SUCCESS;
}

int CeedVectorGetLength(CeedVector v, CeedSize* length) {
    if (!v || !length) return CEED_ERROR_MAJOR;
    *length = v->length;
    return CEED_ERROR_SUCCESS;
}

int CeedVectorDestroy(CeedVector* vec) {
    if (!vec) return CEED_ERROR_MAJOR;
    CeedVector v = *vec;
    *vec = nullptr;
    // Null and the two predefined handles are accepted as no-ops, though the caller's handle is
    // still nulled.
    if (!v || v == CEED_VECTOR_ACTIVE || v == CEED_VECTOR_NONE) return CEED_ERROR_SUCCESS;
    // fetch_sub returns the previous count, so 1 means this was the last reference.
    // Acquire-release ordering makes other threads' earlier use of the vector visible before the
    // delete.
    if (v->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Saved first, since v->ceed cannot be read once the vector is deleted.
        Ceed ceed = v->ceed;
        delete v;
        release(ceed);
    }
    return CEED_ERROR_SUCCESS;
}
