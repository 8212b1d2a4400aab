/*
 * Keeps one process-wide list of libCEED contexts and offers the services built on it: error text,
 * vector views and geometry conversion. initialize fills the list and finalize empties it, so
 * print, which reads entry 0, must run between the two. Most failures pass through
 * OSTREL_CEED_CALL, which asks lastError for the message held in the context; creating and
 * destroying a context are checked with fixed texts instead.
 */
#include "Core/Weakforms/FastIntegrators/Ceed.hpp"

#include "Fem/general/device.hpp"
#include "Fem/general/error.hpp"

#include <omp.h>

#include <filesystem>

namespace ostrel::Core::WeakForms::FastIntegrators::ceed {

namespace internal {

// Static storage: the vector's own storage is released at exit, never the contexts.
static std::vector<Ceed> ceeds;

std::vector<Ceed>& getCeedObjects() {
    return ceeds;
}

int numCeeds() {
    // Zero before initialize and after finalize, so chunked loops cannot take a count from it
    // then.
    return static_cast<int>(ceeds.size());
}

std::string lastError(Ceed ceed) {
    // Without a context there is nowhere to read a message from, so the fixed text is returned.
    if (!ceed) return "libCEED encountered a fatal error!";
    const char* msg = nullptr;
    if (CeedGetErrorMessage(ceed, &msg) != CEED_ERROR_SUCCESS || !msg)
        return "libCEED encountered a fatal error!";
    // The text is copied into the returned string, so it stays valid after the context changes or
    // is destroyed.
    return msg;
}

} // namespace internal

void initialize(const char* resource, const char* jit_source_root) {
    FEM_VERIFY(resource != nullptr, "ceed::initialize needs a resource string, got a null pointer");
    const int n = omp_get_max_threads();
    auto& ceeds = internal::getCeedObjects();
    // Sized once before the loop, so the address of each entry stays put while CeedInit writes
    // through it.
    ceeds.resize(n > 0 ? static_cast<std::size_t>(n) : 0u, nullptr);
    for (int k = 0; k < n; ++k) {
        const int ierr = CeedInit(resource, &ceeds[k]);
        FEM_VERIFY(!ierr, "Failed to initialize libCEED with resource " << resource << "!");
        Ceed ceed = ceeds[k];
        // Set before the other calls on this context: failures then come back as codes with the
        // message stored, which OSTREL_CEED_CALL and lastError rely on.
        OSTREL_CEED_CALL(ceed, CeedSetErrorHandler(ceed, CeedErrorStore));
        if (jit_source_root) OSTREL_CEED_CALL(ceed, CeedAddJitSourceRoot(ceed, jit_source_root));
        // The ceed layer ships no JIT sources of its own, so there is no installation root to
        // look for; the working directory comes last as with any libCEED installation.
        std::error_code ec;
        const auto cwd = std::filesystem::current_path(ec);
        // The error_code overload does not throw when the working directory cannot be read; that
        // root is then left out.
        if (!ec) OSTREL_CEED_CALL(ceed, CeedAddJitSourceRoot(ceed, cwd.c_str()));
    }
}

void finalize() {
    auto& ceeds = internal::getCeedObjects();
    for (std::size_t k = 0; k < ceeds.size(); ++k) {
        const int ierr = CeedDestroy(&ceeds[k]);
        FEM_VERIFY(!ierr, "Failed to finalize libCEED!");
    }
    ceeds.clear();
}

std::string print() {
    FEM_VERIFY(!internal::getCeedObjects().empty(),
               "libCEED must be initialized before querying the active backend!");
    Ceed ceed = internal::getCeedObjects()[0];
    const char* resource = nullptr;
    OSTREL_CEED_CALL(ceed, CeedGetResource(ceed, &resource));
    // Building a std::string from a null pointer is undefined, hence the empty string.
    return resource ? std::string(resource) : std::string();
}

int initCeedVector(const fem::Vector& v, Ceed ceed, CeedVector* target, bool create) {
    FEM_VERIFY(target != nullptr, "ceed::initCeedVector needs a target CeedVector, got a null pointer");
    CeedMemType mem = CEED_MEM_HOST;
    OSTREL_CEED_CALL(ceed, CeedGetPreferredMemType(ceed, &mem));
    // A context may prefer device memory while fem runs without a device; host memory is then used
    // for both the read and the view.
    if (mem == CEED_MEM_DEVICE && !fem::Device::Allows(fem::Backend::DEVICE_MASK)) mem = CEED_MEM_HOST;
    // The flag follows mem, which is also passed to CeedVectorSetArray below, so the pointer and
    // its declared memory space agree.
    const double* data = v.Read(mem == CEED_MEM_DEVICE);
    if (create) {
        OSTREL_CEED_CALL(ceed, CeedVectorCreate(ceed, v.Size(), target));
    } else {
        FEM_VERIFY(*target != nullptr,
                   "ceed::initCeedVector: create = false needs an existing target vector");
        CeedSize length = -1;
        OSTREL_CEED_CALL(ceed, CeedVectorGetLength(*target, &length));
        // A view of another length would let the operators read or write past v's storage.
        FEM_VERIFY(length == v.Size(), "ceed::initCeedVector: the target has length "
                                           << length << " but the vector has size " << v.Size());
        // Ends the earlier borrow before the new pointer is set; the null argument means the old
        // pointer is not handed back.
        OSTREL_CEED_CALL(ceed, CeedVectorTakeArray(*target, mem, nullptr));
    }
    // The ceed layer only reads an operator's active input, so lending const storage is sound.
    OSTREL_CEED_CALL(ceed, CeedVectorSetArray(*target, mem, CEED_USE_POINTER, const_cast<double*>(data)));
    // Failures leave as exceptions, so zero is the only value returned.
    return 0;
}

namespace {
struct TopologyRow {
    fem::Geometry::Type geometry;
    CeedElemTopology topology;
};
// Each geometry and each topology occurs once, so the two lookups are inverses: SQUARE gives QUAD,
// and QUAD gives SQUARE. A duplicate would break this, since the first match wins.
constexpr TopologyRow kTopologies[] = {
    {fem::Geometry::SEGMENT, CEED_TOPOLOGY_LINE},    {fem::Geometry::TRIANGLE, CEED_TOPOLOGY_TRIANGLE},
    {fem::Geometry::SQUARE, CEED_TOPOLOGY_QUAD},     {fem::Geometry::TETRAHEDRON, CEED_TOPOLOGY_TET},
    {fem::Geometry::CUBE, CEED_TOPOLOGY_HEX},        {fem::Geometry::PRISM, CEED_TOPOLOGY_PRISM},
    {fem::Geometry::PYRAMID, CEED_TOPOLOGY_PYRAMID},
};
} // namespace

CeedElemTopology getCeedTopology(fem::Geometry::Type geometry) {
    for (const auto& row : kTopologies) {
        if (row.geometry == geometry) return row.topology;
    }
    // Reached for a geometry with no row in the table; the abort throws, so no return value is
    // needed.
    FEM_ABORT("This type of element is not supported!");
}

fem::Geometry::Type getMfemTopology(CeedElemTopology topology) {
    for (const auto& row : kTopologies) {
        if (row.topology == topology) return row.geometry;
    }
    FEM_ABORT("This type of element is not supported!");
}

} // namespace ostrel::Core::WeakForms::FastIntegrators::ceed
