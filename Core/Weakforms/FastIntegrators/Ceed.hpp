#pragma once
// The matrix-free backend's context set: one ceed context per OpenMP thread, created once for a
// resource, plus the small services every backend unit uses (viewing a fem::Vector as a
// CeedVector without copying, and the geometry <-> topology table).
//
// Failures of the ceed layer are turned into fem errors (fem::ErrorException) here and in every
// unit of the backend: a failed call reports the message stored in the context it used.
#include <ceed.h>

#include "Fem/fem/geom.hpp"
#include "Fem/linalg/vector.hpp"

#include <string>
#include <vector>

namespace ostrel::Core::WeakForms::FastIntegrators::ceed {

/// Creates one context per OpenMP thread (omp_get_max_threads()) on `resource`, each with the
/// stored-error handler, and registers the JIT source roots in order: `jit_source_root` (when
/// not null), then the current working directory. The roots are recorded by the ceed layer,
/// which never loads from them.
void initialize(const char* resource, const char* jit_source_root);

/// Destroys every context and empties the set; initialize may be called again afterwards.
void finalize();

/// The resource of context 0 as the ceed layer reports it. Throws when the set is empty.
std::string print();

namespace internal {
/// The process-wide set: entry k serves chunk k of chunked loops; entry 0 serves serial work.
std::vector<Ceed>& getCeedObjects();
int numCeeds();
} // namespace internal

/// Makes `*target` view v's storage (no copy; the ceed layer never frees it). With create the
/// target is created on `ceed` with length v.Size(); otherwise the existing target lets go of
/// the array it views (left untouched) and views v, whose length must equal the target's.
/// v must stay alive and unresized while the target is used. Returns 0.
int initCeedVector(const fem::Vector& v, Ceed ceed, CeedVector* target, bool create = true);

CeedElemTopology getCeedTopology(fem::Geometry::Type geometry);
fem::Geometry::Type getMfemTopology(CeedElemTopology topology);

namespace internal {
/// The message stored in `ceed` for its last failure (or a fixed text when there is none).
std::string lastError(Ceed ceed);
} // namespace internal

} // namespace ostrel::Core::WeakForms::FastIntegrators::ceed

/// Checks a ceed-layer return code; on failure throws "MFEM abort: " + the context's message.
#define OSTREL_CEED_CALL(ceed_ctx, call)                                                                     \
    do {                                                                                                     \
        if ((call) != CEED_ERROR_SUCCESS) {                                                                  \
            FEM_ABORT(::ostrel::Core::WeakForms::FastIntegrators::ceed::internal::lastError(ceed_ctx));      \
        }                                                                                                    \
    } while (0)
