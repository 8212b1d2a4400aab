// Contexts, the error model, the sentinels and the test hooks.
#include "Internal.hpp"
#include "ceed/ceedlite-test.h"

#include <sys/mman.h>

#include <cstdio>
#include <new>

namespace ceedlite {

// Holds the context's life cycle, its error texts and the storage routines behind the layer's
// arrays. CeedInit hands out a context with one reference, retain and release move that count, and
// the last release deletes it. Failures travel as return codes, while the text goes into the
// context through fail or, when CeedInit refuses a resource, into a string of the calling thread.
// CeedGetErrorMessage picks between the two by whether it is given a context.
std::atomic<long long> g_allocations{0};

namespace {
constexpr std::size_t kHugePage = std::size_t(2) << 20;
} // namespace

void* allocateArray(std::size_t bytes) {
    if (bytes < 2 * kHugePage) return ::operator new(bytes);
    // Rounds up to whole 2 MiB pages, so a request of 5 MiB takes 6 MiB.
    const std::size_t whole = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* data = ::operator new(whole, std::align_val_t(kHugePage));
    // The result is ignored because this is only advice: if the kernel declines, the memory works
    // with ordinary pages.
    static_cast<void>(::madvise(data, whole, MADV_HUGEPAGE));
    return data;
}

void freeArray(void* data, std::size_t bytes) {
    if (data == nullptr) return;
    // Must repeat the threshold of allocateArray on the same unrounded size, since memory from the
    // aligned operator new has to go back through the aligned operator delete.
    if (bytes < 2 * kHugePage)
        ::operator delete(data);
    else
        ::operator delete(data, std::align_val_t(kHugePage));
}

namespace {
thread_local std::string t_initError = "No error message stored";

// Objects the sentinels point at; never dereferenced.
struct SentinelStorage {
    // One member per sentinel gives each a distinct address, so comparing pointers is enough to
    // tell them apart.
    char vectorActive, vectorNone, basisNone, rstrNone, qfNone, request;
} g_sentinels;
} // namespace

int fail(Ceed ceed, int code, const char* function, const std::string& what) {
    // Without a context the text is dropped and only the code reaches the caller.
    if (ceed) ceed->error = std::string(function) + ": " + what;
    return code;
}

const char* modeName(CeedEvalMode mode) {
    switch (mode) {
    case CEED_EVAL_NONE:
        return "NONE";
    case CEED_EVAL_INTERP:
        return "INTERP";
    case CEED_EVAL_GRAD:
        return "GRAD";
    case CEED_EVAL_DIV:
        return "DIV";
    case CEED_EVAL_CURL:
        return "CURL";
    case CEED_EVAL_WEIGHT:
        return "WEIGHT";
    }
    return "unknown";
}

void retain(Ceed ceed) {
    ceed->refs.fetch_add(1, std::memory_order_relaxed);
}

void release(Ceed ceed) {
    // The release half publishes this holder's writes and the acquire half lets the last holder
    // see them all before it deletes.
    if (ceed && ceed->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete ceed;
}

} // namespace ceedlite

using namespace ceedlite;

const CeedVector CEED_VECTOR_ACTIVE = reinterpret_cast<CeedVector>(&g_sentinels.vectorActive);
const CeedVector CEED_VECTOR_NONE = reinterpret_cast<CeedVector>(&g_sentinels.vectorNone);
const CeedBasis CEED_BASIS_NONE = reinterpret_cast<CeedBasis>(&g_sentinels.basisNone);
const CeedElemRestriction CEED_ELEMRESTRICTION_NONE =
    reinterpret_cast<CeedElemRestriction>(&g_sentinels.rstrNone);
const CeedQFunction CEED_QFUNCTION_NONE = reinterpret_cast<CeedQFunction>(&g_sentinels.qfNone);
CeedRequest* const CEED_REQUEST_IMMEDIATE = reinterpret_cast<CeedRequest*>(&g_sentinels.request);
const CeedInt CEED_STRIDES_BACKEND[3] = {0, 0, 0};

int CeedInit(const char* resource, Ceed* ceed) {
    if (!resource || !ceed) return CEED_ERROR_MAJOR;
    *ceed = nullptr;
    const std::string res(resource);
    // rfind at position 0 is a prefix test: "/cpu/self/x" passes, "/cpu/selfx" does not.
    if (res == "/cpu/self" || res.rfind("/cpu/self/", 0) == 0) {
        Ceed c = create<Ceed_private>();
        c->resource = res;
        *ceed = c;
        return CEED_ERROR_SUCCESS;
    }
    // No context exists to hold the message, so fail cannot be used here.
    if (res.rfind("/gpu/", 0) == 0 || res == "/gpu")
        t_initError = "CeedInit: resource '" + res +
                      "' refused: this build runs on the CPU only; use a resource beginning '/cpu/self'";
    else
        t_initError = "CeedInit: unknown resource '" + res + "'; use a resource beginning '/cpu/self'";
    return CEED_ERROR_UNSUPPORTED;
}

int CeedDestroy(Ceed* ceed) {
    if (!ceed) return CEED_ERROR_MAJOR;
    // Drops only the caller's reference; operators hold their own, so the context may outlive this
    // handle.
    release(*ceed);
    *ceed = nullptr;
    return CEED_ERROR_SUCCESS;
}

int CeedGetResource(Ceed ceed, const char** resource) {
    if (!ceed || !resource) return CEED_ERROR_MAJOR;
    *resource = ceed->resource.c_str();
    return CEED_ERROR_SUCCESS;
}

int CeedGetPreferredMemType(Ceed ceed, CeedMemType* mem_type) {
    if (!ceed || !mem_type) return CEED_ERROR_MAJOR;
    *mem_type = CEED_MEM_HOST;
    return CEED_ERROR_SUCCESS;
}

int CeedErrorStore(Ceed ceed, const char*, int, const char* func, int ecode, const char* format,
                   va_list* args) {
    if (!ceed) return ecode;
    char text[1024] = "";
    // Longer messages are cut to 1023 characters plus the terminating zero.
    if (format && args) std::vsnprintf(text, sizeof text, format, *args);
    ceed->error = std::string(func ? func : "") + ": " + text;
    return ecode;
}

int CeedSetErrorHandler(Ceed ceed, CeedErrorHandler handler) {
    if (!ceed) return CEED_ERROR_MAJOR;
    if (handler != &CeedErrorStore)
        return fail(ceed, CEED_ERROR_UNSUPPORTED, "CeedSetErrorHandler",
                    "only CeedErrorStore is supported (errors are always stored and returned)");
    return CEED_ERROR_SUCCESS;
}

// The text is borrowed: the next error stored in the same place may overwrite or move it.
int CeedGetErrorMessage(Ceed ceed, const char** err_msg) {
    if (!err_msg) return CEED_ERROR_MAJOR;
    *err_msg = ceed ? ceed->error.c_str() : t_initError.c_str();
    return CEED_ERROR_SUCCESS;
}

int CeedAddJitSourceRoot(Ceed ceed, const char* root) {
    if (!ceed || !root) return CEED_ERROR_MAJOR;
    ceed->jitRoots.emplace_back(root);
    // All pointers are rebuilt because growing the vector can move the strings, and short strings
    // carry their characters with them.
    ceed->jitRootPointers.clear();
    for (const auto& r : ceed->jitRoots)
        ceed->jitRootPointers.push_back(r.c_str());
    return CEED_ERROR_SUCCESS;
}

int CeedGetJitSourceRoots(Ceed ceed, CeedInt* n, const char*** roots) {
    if (!ceed || !n || !roots) return CEED_ERROR_MAJOR;
    *n = static_cast<CeedInt>(ceed->jitRoots.size());
    *roots = ceed->jitRootPointers.empty() ? nullptr : ceed->jitRootPointers.data();
    return CEED_ERROR_SUCCESS;
}

int CeedliteSetMaxBatchElements(Ceed ceed, CeedInt max_elements) {
    if (!ceed) return CEED_ERROR_MAJOR;
    if (max_elements < 0)
        return fail(ceed, CEED_ERROR_DIMENSION, "CeedliteSetMaxBatchElements",
                    cat("batch size ", max_elements, " must be >= 0"));
    // checkReady reads this while planning an operator, so one that is already ready keeps its
    // batch size.
    ceed->maxBatchElements = max_elements;
    return CEED_ERROR_SUCCESS;
}

CeedSize CeedliteGetAllocationCount(void) {
    return g_allocations.load();
}
