/*
 * Keeps, per finite-element space, the slices, restrictions, bases and quadrature data that
 * assembly reuses from call to call, and starts and stops the ceed backend they live on. The
 * backend must be running before getOrBuildCache, which returns a fresh entry or builds one: it
 * groups the elements, cuts each group into one slice per context, then fills the slices chunk by
 * chunk. Geometric data hangs off a registry of weak pointers, so spaces with equal slices share
 * it while some slice still holds it. ensureAttributes must run before geometric data is built;
 * the two per-degree functions then serve bases and data at other quadrature degrees.
 */
#include "Core/Weakforms/FastIntegrators/Facade.hpp"

#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Machine/Platform.hpp"
#include "Core/Machine/Threads.hpp"
#include "Core/Weakforms/FastIntegrators/Basis.hpp"
#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/Integrator.hpp"
#include "Core/Weakforms/FastIntegrators/Restriction.hpp"

#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/general/device.hpp"
#include "Fem/general/error.hpp"
#include "Fem/general/huge_pages.hpp"
#include "Fem/mesh/mesh.hpp"

#include <cstdlib>
#include <omp.h>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>

namespace ostrel::Core::WeakForms::FastIntegrators {

// What makes two slices' geometric data the same. The mesh is named by its nodal space's identity
// and the nodal data address (a mesh made where another was freed has a new nodal space).
struct GeometryKey {
    // Part of the key because the shared vector and restriction are objects of this context.
    // Slices of chunks on different contexts therefore get different keys, even for equal
    // elements.
    std::uintptr_t ceed;
    std::uint64_t nodesSpace;
    std::uintptr_t nodesData;
    // The caller's time stamp: with the nodal storage at the same address, a new stamp still gives
    // a new key and so new data.
    std::uint64_t stamp;
    int geometry;
    int degree;
    // Empty until ensureBaseGeometry fills it. A key must not be looked up or registered before
    // that, since slices of different elements would compare equal.
    std::vector<int> elements;

    // The element list comes last, so two long lists are compared only when all the cheaper fields
    // tie.
    bool operator<(const GeometryKey& o) const {
        return std::tie(ceed, nodesSpace, nodesData, stamp, geometry, degree, elements) <
               std::tie(o.ceed, o.nodesSpace, o.nodesData, o.stamp, o.geometry, o.degree, o.elements);
    }
};

namespace {

bool g_initialized = false;

// Keyed by the space's identity, never by its address: a space made where another was freed must
// not find the other's restrictions.
std::unordered_map<std::uint64_t, HcurlAssemblyCache> g_spaceCache;

// Weak pointers, so the registry keeps no data alive: the slices own it through
// GeomPart::geometry. An entry whose last slice is gone stays as an expired pointer until a cache
// build sweeps it or an equal key overwrites it.
std::map<GeometryKey, std::weak_ptr<SharedGeometry>> g_geometryRegistry;
// Guards the registry while chunks build their base-rule data on request, side by side.
std::mutex g_geometryRegistryMutex;

// Raised once a build has passed its mesh checks, so a build that fails later is counted too,
// while a fresh cache hit is not.
std::uint64_t g_buildCount = 0;

bool processorHasAvx() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
#else
    return (Platform::cpuInfo().features & CpuFeature::avx) != 0;
#endif
}

// Values per quadrature point: attribute, weighted determinant and the inverse Jacobian. For a 3-D
// mesh in 3-D space that is 2 + 3·3 = 11.
int geometryComponents(const fem::Mesh& mesh) {
    return 2 + mesh.Dimension() * mesh.SpaceDimension();
}

// Fills `data` (count × Q × ncomp values) and its strided restriction from a slice's nodes and
// attribute field evaluated with the given bases.
void buildGeometryData(Ceed ceed, const GeomPart& part, CeedBasis nodesBasis, CeedBasis attrBasis, int ncomp,
                       CeedVectorHandle& data, CeedRestrictionHandle& restriction, int& points) {
    FEM_VERIFY(part.attrRestriction.get() != nullptr && part.attrVector.get() != nullptr,
               "buildGeometryData: the attribute field of group " << part.group
                                                                  << " is not made (ensureAttributes first)");
    CeedInt Q = 0;
    OSTREL_CEED_CALL(ceed, CeedBasisGetNumQuadraturePoints(nodesBasis, &Q));
    points = Q;
    // The product is widened before it is formed. 10,000,000 elements with 11 components at 27
    // points give 2,970,000,000 values, more than a 32-bit int holds.
    const CeedSize length = CeedSize(part.count) * ncomp * Q;
    OSTREL_CEED_CALL(ceed, CeedVectorCreate(ceed, length, data.out()));
    // CEED_STRIDES_BACKEND leaves the memory layout to the backend, so the vector has to be read
    // through a restriction and not by an assumed index formula. That is why data and restriction
    // are kept and handed out as a pair.
    OSTREL_CEED_CALL(ceed, CeedElemRestrictionCreateStrided(ceed, part.count, Q, ncomp, length,
                                                            CEED_STRIDES_BACKEND, restriction.out()));
    ceed::assembleCeedGeometryData(ceed, part.nodesRestriction, nodesBasis, part.nodesVector,
                                   part.attrRestriction, attrBasis, part.attrVector, data, restriction,
                                   "group " + std::to_string(part.group));
}

// The base rule's data of `part`: found in the registry (another space on the same slice built it)
// or built and registered.
void ensureBaseGeometry(Ceed ceed, GeomPart& part, int ncomp) {
    if (part.geometry) return;
    // The key's list of elements, copied only now: slices that never build their base-rule data
    // (the element routes) do not copy it.
    if (part.geometryKey->elements.size() != part.elements.size()) {
        auto full = std::make_shared<GeometryKey>(*part.geometryKey);
        full->elements.assign(part.elements.begin(), part.elements.end());
        part.geometryKey = std::move(full);
    }
    // The lock covers the lookup and the registration but not the build between them, so chunks
    // can compute their data side by side. Two chunks do not build the same entry, since their
    // contexts make their keys differ.
    std::shared_ptr<SharedGeometry> shared;
    {
        const std::lock_guard<std::mutex> lock(g_geometryRegistryMutex);
        // lock() on an expired entry returns null, which leads to the build below just as a
        // missing key does.
        if (auto found = g_geometryRegistry.find(*part.geometryKey); found != g_geometryRegistry.end())
            shared = found->second.lock();
    }
    if (!shared) {
        shared = std::make_shared<SharedGeometry>();
        int points = 0;
        buildGeometryData(ceed, part, part.nodesBasis, part.attrBasis, ncomp, shared->data,
                          shared->restriction, points);
        const std::lock_guard<std::mutex> lock(g_geometryRegistryMutex);
        // Assignment through operator[] also replaces an expired pointer left under the same key;
        // an insert would keep the dead one.
        g_geometryRegistry[*part.geometryKey] = shared;
    }
    // The slice's shared ownership is what keeps the two raw handles below valid, so the three are
    // set together.
    part.geometry = shared;
    part.qdata = shared->data;
    part.qdataRestriction = shared->restriction;
}

// Compares what getOrBuildCache recorded with the present state. The nodes are compared by storage
// address only: coordinates rewritten in place show up just through a sequence or the stamp, so a
// caller that moves nodes that way has to pass a new stamp. A mesh without nodes compares as null.
bool isFresh(const HcurlAssemblyCache& c, const fem::FiniteElementSpace& space, const fem::Mesh& mesh,
             const TimeStamp& stamp) {
    const fem::GridFunction* nodes = mesh.GetNodes();
    return c.numElements == mesh.GetNE() && c.vsize == space.GetVSize() &&
           c.meshSequence == mesh.GetSequence() && c.spaceSequence == space.GetSequence() &&
           c.nodesData == (nodes ? nodes->GetData() : nullptr) && c.timeStamp == stamp.value();
}

} // namespace

// ---- lifecycle ------------------------------------------------------------------------------------

void initialize(const std::string& resource, const std::string& qfunctionDirectory) {
    ceed::initialize(resource.c_str(), qfunctionDirectory.empty() ? nullptr : qfunctionDirectory.c_str());
    g_initialized = true;
}

// The caches go first because they own vectors, restrictions and bases made on the contexts that
// ceed::finalize destroys. Clearing the flag last makes a second call do nothing.
void finalize() {
    if (!g_initialized) return;
    g_spaceCache.clear();
    g_geometryRegistry.clear();
    ceed::finalize();
    g_initialized = false;
}

bool isInitialized() {
    return g_initialized;
}

std::string chooseResource() {
    if (const char* env = std::getenv("OSTREL_ASSEMBLY_BACKEND"); env && *env) return env;
    if (fem::Device::Allows(fem::Backend::HIP_MASK)) return "/gpu/hip/gen";
    if (fem::Device::Allows(fem::Backend::CUDA_MASK)) return "/gpu/cuda/gen";
    return processorHasAvx() ? "/cpu/self/avx/blocked" : "/cpu/self/opt/blocked";
}

// A backend already started by initialize is left as it is, with its own resource and directory.
// The flag is set after the start returns, so a start that throws can be tried again.
void ensureInitialized() {
    if (g_initialized) return;
    ceed::initialize(chooseResource().c_str(), kQFunctionDirectory);
    g_initialized = true;
}

// Ends the life of the cache references and the QuadView handles taken earlier, as these only
// borrow from the entries.
void clearCache() {
    g_spaceCache.clear();
    g_geometryRegistry.clear();
}

void requireInitialized(const char* operation) {
    FEM_VERIFY(g_initialized, "FastIntegrators::initialize must be called before " << operation << ".");
}

namespace internal {
std::size_t sharedGeometryCount() {
    return g_geometryRegistry.size();
}
std::uint64_t cacheBuildCount() {
    return g_buildCount;
}
std::size_t spaceCacheCount() {
    return g_spaceCache.size();
}
} // namespace internal

// ---- per-space cache --------------------------------------------------------------------------------

HcurlAssemblyCache& getOrBuildCache(fem::FiniteElementSpace& space, const TimeStamp& stamp,
                                    BaseGeometry base) {
    // A fresh entry is returned, completed if needed; a stale one is dropped and built anew. The
    // build runs in a fixed order: sweep, nodes, groups, slices, then on request attributes and
    // base-rule data, and last the store.
    fem::Mesh& mesh = *space.GetMesh();
    const std::uint64_t id = space.GetId();
    if (auto it = g_spaceCache.find(id); it != g_spaceCache.end()) {
        if (isFresh(it->second, space, mesh, stamp)) {
            // The entry may have been made with OnRequest, so a caller that needs Built gets the
            // missing pieces here. Both ensure functions return at once for what exists already,
            // which keeps repeated hits cheap.
            if (base == BaseGeometry::Built) {
                ensureAttributes(it->second, mesh);
                for (ThreadChunk& chunk : it->second.chunks)
                    for (GeomPart& part : chunk.parts)
                        ensureBaseGeometry(chunk.ceed, part, geometryComponents(mesh));
            }
            return it->second;
        }
        // Erased before the sweep below, so that geometry held only by this entry has expired by
        // then and its registry keys go too.
        g_spaceCache.erase(it);
    }
    FEM_VERIFY(mesh.Dimension() == 3, "hcurlFullAssemble: only 3D supported.");
    FEM_VERIFY(mesh.GetNE() > 0, "hcurlFullAssemble: empty local mesh.");

    // What was kept for spaces that are gone (their matrices' patterns, maps and values, their slices'
    // geometry) is dropped here, before the shared geometry is swept, so that a run making space after
    // space does not keep every one's assembly data until the end of the process.
    std::erase_if(g_spaceCache, [](const auto& entry) { return entry.second.spaceLifetime.expired(); });
    for (auto it = g_geometryRegistry.begin(); it != g_geometryRegistry.end();) {
        if (it->second.expired())
            it = g_geometryRegistry.erase(it);
        else
            ++it;
    }

    // Built aside and stored only when complete, so that a failure leaves no half-built entry.
    HcurlAssemblyCache cache;
    cache.spaceLifetime = space.GetLifetime();
    ++g_buildCount;
    // Each later emplace ends the running tracker before it starts the next, so the phases are
    // timed one after the other.
    std::optional<PerformanceTracker> scope(std::in_place, "FastIntegrators::cache::nodes");
    // Must come before the node address and the sequences are recorded. The recorded state then
    // already includes nodes made here, and the next call finds the entry fresh.
    mesh.EnsureNodes();
    fem::GridFunction* nodes = mesh.GetNodes();
    FEM_VERIFY(nodes != nullptr, "hcurlFullAssemble: mesh has no nodes GridFunction.");
    const fem::FiniteElementSpace& nodesSpace = *nodes->FESpace();
    const int ne = mesh.GetNE();

    cache.dim = mesh.Dimension();
    cache.spaceDim = mesh.SpaceDimension();
    cache.numElements = ne;
    cache.vsize = space.GetVSize();
    cache.meshSequence = mesh.GetSequence();
    cache.spaceSequence = space.GetSequence();
    cache.nodesData = nodes->GetData();
    cache.timeStamp = stamp.value();

    scope.emplace("FastIntegrators::cache::groups");
    // Most meshes are of one kind and order: their one group is listed on the threads. Others are
    // grouped element by element, in order.
    const int firstGeom = mesh.GetElementGeometry(0), firstOrder = space.GetElementOrder(0);
    // Each block keeps its own flag, starting at 1, and stops querying after its first mismatch;
    // the flags are then joined by "and". If only the last element has another order, its block
    // yields 0 and the result is false.
    const bool oneGroup = ostrel::Threads::blocked_reduce(
        ne, [] { return 0; },
        [&](int&, std::int64_t e, char& same) {
            same = same && mesh.GetElementGeometry(static_cast<int>(e)) == firstGeom &&
                   space.GetElementOrder(static_cast<int>(e)) == firstOrder;
        },
        [](char a, char b) { return char(a && b); }, char(1));
    if (oneGroup) {
        cache.geoms.push_back(firstGeom);
        cache.orders.push_back(firstOrder);
        cache.groupPoints.push_back(0);
        std::vector<int>& all = cache.groupElements.emplace_back();
        fem::AssignFresh(all, std::size_t(ne), 0);
        int* const list = all.data();
#pragma omp parallel for schedule(static) if (!omp_in_parallel())                                            \
    num_threads(ostrel::Threads::threads_for(ne, ne))
        for (int e = 0; e < ne; ++e)
            list[e] = e;
    }
    // Groups are numbered by first appearance and found by linear search, fit for a handful of
    // kinds. Elements of kinds A, B, A give group 0 = {0, 2} and group 1 = {1}, so each list is
    // ascending and holds at least one element.
    for (int e = 0; e < ne && !oneGroup; ++e) {
        const int geom = mesh.GetElementGeometry(e);
        const int order = space.GetElementOrder(e);
        std::size_t g = 0;
        while (g < cache.geoms.size() && !(cache.geoms[g] == geom && cache.orders[g] == order))
            ++g;
        if (g == cache.geoms.size()) {
            cache.geoms.push_back(geom);
            cache.orders.push_back(order);
            cache.groupElements.emplace_back();
            cache.groupPoints.push_back(0);
        }
        cache.groupElements[g].push_back(e);
    }

    const auto& ceeds = ceed::internal::getCeedObjects();
    const int T = static_cast<int>(ceeds.size());
    const int ncomp = geometryComponents(mesh);
    // Sized before the parallel part, so each thread writes only its own slot and the vector does
    // not move under them.
    cache.chunks.resize(std::size_t(T));
    for (std::size_t g = 0; g < cache.geoms.size(); ++g)
        cache.groupPoints[g] =
            fem::IntRules.Get(static_cast<fem::Geometry::Type>(cache.geoms[g]), 2 * cache.orders[g])
                .GetNPoints();
    scope.emplace("FastIntegrators::cache::slices");
    // Each chunk's slices on its own context, the chunks side by side.
    ostrel::Threads::for_each_chunk_of_work(T, cache.numElements, [&](int t) {
        ThreadChunk& chunk = cache.chunks[std::size_t(t)];
        chunk.ceed = ceeds[std::size_t(t)];
        chunk.numElements = 0;
        Ceed c = chunk.ceed;
        for (std::size_t g = 0; g < cache.geoms.size(); ++g) {
            const auto& all = cache.groupElements[g];
            const auto n = static_cast<std::int64_t>(all.size());
            // Cuts the group into T runs that join without gap or overlap and differ by at most
            // one element: n = 10 and T = 4 give the bounds 0, 2, 5, 7, 10. The product is taken
            // in 64 bits, as t·n can exceed an int.
            const auto begin = static_cast<int>(std::int64_t(t) * n / T);
            const auto end = static_cast<int>(std::int64_t(t + 1) * n / T);
            // A group smaller than T leaves some chunks without a slice: n = 2 and T = 4 give the
            // bounds 0, 0, 1, 1, 2. Hence a position in chunk.parts is not a group number, and
            // part.group has to be used. Past this test elements.front() exists.
            if (begin == end) continue;
            // Points into the group's list inside the cache, so that list must not be resized
            // while slices exist.
            const std::span<const int> elements(all.data() + begin, std::size_t(end - begin));
            // Twice the order is the degree of a product of two basis polynomials of that order,
            // for instance 4 for order 2.
            const int degree = 2 * cache.orders[g];
            const fem::IntegrationRule& ir =
                fem::IntRules.Get(static_cast<fem::Geometry::Type>(cache.geoms[g]), degree);

            GeomPart part;
            part.geom = cache.geoms[g];
            part.group = static_cast<int>(g);
            part.offset = begin;
            part.count = end - begin;
            part.points = ir.GetNPoints();
            part.firstElement = elements.front();
            part.elements = elements;

            ceed::initRestriction(nodesSpace, elements, false, c, part.nodesRestriction.out());
            ceed::initBasis(*nodesSpace.GetFE(part.firstElement), ir, nodesSpace.GetVDim(), c,
                            part.nodesBasis.out());
            // The vector reads the nodes' own storage, so it would dangle if that storage were
            // replaced. isFresh compares the recorded address for this reason.
            ceed::initCeedVector(*nodes, c, part.nodesVector.out());

            // The element list stays empty here and is filled on first need. The key holds the
            // degree and nothing of the space itself, so two different spaces of order 2 cut into
            // the same slices both ask for degree 4 and share one record.
            part.geometryKey = std::make_shared<const GeometryKey>(
                GeometryKey{reinterpret_cast<std::uintptr_t>(c),
                            nodesSpace.GetId(),
                            reinterpret_cast<std::uintptr_t>(nodes->GetData()),
                            stamp.value(),
                            part.geom,
                            degree,
                            {}});

            // One basis, taken from the first element, serves the whole slice, because grouping
            // gave all its elements the same geometry and order.
            ceed::initRestriction(space, elements, false, c, part.spaceRestriction.out());
            ceed::initBasis(*space.GetFE(part.firstElement), ir, space.GetVDim(), c, part.spaceBasis.out());

            chunk.numElements += part.count;
            chunk.parts.push_back(std::move(part));
        }
    });
    // The attributes come first, since buildGeometryData refuses a slice without them. Each chunk
    // then works only on its own slices and context, and meets the others only at the registry
    // lock.
    if (base == BaseGeometry::Built) {
        ensureAttributes(cache, mesh);
        ostrel::Threads::for_each_chunk_of_work(T, cache.numElements, [&](int t) {
            ThreadChunk& chunk = cache.chunks[std::size_t(t)];
            for (GeomPart& part : chunk.parts)
                ensureBaseGeometry(chunk.ceed, part, ncomp);
        });
    }
    // Moving the cache hands over the vectors' heap storage, so the slices' spans into
    // groupElements stay valid. Entries of an unordered_map keep their address when others are
    // added, so references to other spaces' caches survive this insertion.
    return g_spaceCache[id] = std::move(cache);
}

void ensureAttributes(HcurlAssemblyCache& cache, fem::Mesh& mesh) {
    if (cache.attr) return;
    FEM_VERIFY(mesh.GetNE() == cache.numElements, "ensureAttributes: the mesh has " << mesh.GetNE()
                                                                                    << " elements, the cache "
                                                                                    << cache.numElements);
    const int ne = cache.numElements;
    std::optional<PerformanceTracker> scope(std::in_place, "FastIntegrators::cache::attributes");
    auto attr = std::make_unique<AttrGf>();
    // Built in order of dependence: the space points to the collection and the field to the space.
    attr->fec = std::make_unique<fem::L2_FECollection>(0, mesh.Dimension(), fem::BasisType::GaussLegendre);
    attr->space = std::make_unique<fem::FiniteElementSpace>(&mesh, attr->fec.get());
    attr->gf = std::make_unique<fem::GridFunction>(attr->space.get());
    {
        // One dof per element: each element writes its own entry.
        scope.emplace("FastIntegrators::cache::attribute values");
        const fem::FiniteElementSpace& attrSpace = *attr->space;
        double* values = attr->gf->GetData();
        ostrel::Threads::blocked_for(
            ne, [] { return fem::Array<int>(); },
            [&](fem::Array<int>& dofs, std::int64_t e) {
                attrSpace.GetElementDofs(static_cast<int>(e), dofs);
                // The attribute is stored as a double, which holds an int exactly, so it can be
                // turned back into the same integer at the quadrature points.
                values[fem::FiniteElementSpace::DecodeDof(dofs[0])] = mesh.GetAttribute(static_cast<int>(e));
            });
    }
    scope.emplace("FastIntegrators::cache::attribute slices");
    const int T = static_cast<int>(cache.chunks.size());
    ostrel::Threads::for_each_chunk_of_work(T, cache.numElements, [&](int t) {
        ThreadChunk& chunk = cache.chunks[std::size_t(t)];
        for (GeomPart& part : chunk.parts) {
            // Has to be the same rule as the one getOrBuildCache used for the nodes' basis,
            // because buildGeometryData evaluates nodes and attributes together, point by point.
            const fem::IntegrationRule& ir = fem::IntRules.Get(static_cast<fem::Geometry::Type>(part.geom),
                                                               2 * cache.orders[std::size_t(part.group)]);
            ceed::initRestriction(*attr->space, part.elements, false, chunk.ceed, part.attrRestriction.out());
            ceed::initBasis(*attr->space->GetFE(part.firstElement), ir, 1, chunk.ceed, part.attrBasis.out());
            ceed::initCeedVector(*attr->gf, chunk.ceed, part.attrVector.out());
        }
    });
    // Stored last, so a failure above leaves attr null and the next call starts over; out() then
    // frees any handle already made. The move passes on pointers only, so the slices' vectors
    // still view the same field storage.
    cache.attr = std::move(attr);
}

std::vector<int> geometryWeightOrders(const HcurlAssemblyCache& cache, fem::Mesh& mesh) {
    std::vector<int> w;
    w.reserve(cache.groupElements.size());
    // One element stands for its group, and front() is valid because a group is created together
    // with its first element. A group of straight tetrahedra, whose det J is constant, gives 0.
    for (const auto& elements : cache.groupElements)
        w.push_back(mesh.GetElementTransformation(elements.front())->OrderW());
    return w;
}

// Takes no lock on the slice: its bundles and geometry may be filled here, so one slice must be
// asked by one thread at a time. ensureAttributes must have run, as building data needs the
// slice's attribute restriction and vector.
QuadView quadViewForDegree(GeomPart& part, int degree, int baseDegree, Ceed ceed,
                           const fem::FiniteElementSpace& space, const fem::FiniteElementSpace& nodesSpace,
                           const fem::FiniteElementSpace& attrSpace, int geomComponents) {
    if (degree == baseDegree) {
        ensureBaseGeometry(ceed, part, geomComponents);
        return {part.nodesBasis, part.attrBasis,        part.spaceBasis,
                part.qdata,      part.qdataRestriction, part.points};
    }
    // Called for its effect: it makes sure the bundle exists, so at() below cannot miss. The
    // returned view is dropped because its data may still be null.
    quadBasesForDegree(part, degree, baseDegree, ceed, space, nodesSpace, attrSpace);
    QuadBundle& b = part.bundles.at(degree);
    // Null when the bundle was made by quadBasesForDegree alone. Data at these degrees stays in
    // the slice's own bundle and does not enter the shared registry, unlike the base rule's.
    if (!b.data)
        buildGeometryData(ceed, part, b.nodesBasis, b.attrBasis, geomComponents, b.data, b.restriction,
                          b.points);
    return {b.nodesBasis, b.attrBasis, b.spaceBasis, b.data, b.restriction, b.points};
}

QuadView quadBasesForDegree(GeomPart& part, int degree, int baseDegree, Ceed ceed,
                            const fem::FiniteElementSpace& space, const fem::FiniteElementSpace& nodesSpace,
                            const fem::FiniteElementSpace& attrSpace) {
    // The slice's own handles are returned as they stand, so under OnRequest data and restriction
    // are null until quadViewForDegree has built them.
    if (degree == baseDegree)
        return {part.nodesBasis, part.attrBasis,        part.spaceBasis,
                part.qdata,      part.qdataRestriction, part.points};
    auto it = part.bundles.find(degree);
    if (it == part.bundles.end()) {
        QuadBundle bundle;
        const fem::IntegrationRule& ir =
            fem::IntRules.Get(static_cast<fem::Geometry::Type>(part.geom), degree);
        ceed::initBasis(*nodesSpace.GetFE(part.firstElement), ir, nodesSpace.GetVDim(), ceed,
                        bundle.nodesBasis.out());
        ceed::initBasis(*attrSpace.GetFE(part.firstElement), ir, 1, ceed, bundle.attrBasis.out());
        ceed::initBasis(*space.GetFE(part.firstElement), ir, space.GetVDim(), ceed, bundle.spaceBasis.out());
        // Set here as well as by buildGeometryData, so that a view with bases only still reports
        // its number of points.
        bundle.points = ir.GetNPoints();
        // Inserted only once all three bases are made, so a failure leaves no partial bundle to be
        // found later. The map keeps its elements in place, so bundles of other degrees, and views
        // taken from them, are undisturbed.
        it = part.bundles.emplace(degree, std::move(bundle)).first;
    }
    const QuadBundle& b = it->second;
    return {b.nodesBasis, b.attrBasis, b.spaceBasis, b.data, b.restriction, b.points};
}

} // namespace ostrel::Core::WeakForms::FastIntegrators
