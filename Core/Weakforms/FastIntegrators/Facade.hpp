#pragma once
// The fast integrators' spine: the backend's lifecycle (resource choice, one ceed context per
// OpenMP thread) and, per finite-element space, everything matrix-free assembly needs that does
// not depend on a coefficient: the elements grouped by (geometry, order), each group cut into one
// slice per context, and per slice the restrictions, bases and geometric quadrature data
//   (attribute, w·det J, J⁻¹ row-major) at every point of the base rule (degree 2 × order),
// plus lazily built variants at other quadrature degrees. Callers that reach the geometric data only
// through quadViewForDegree may leave the base rule's data to be built on first request. Every
// assembly entry point starts from getOrBuildCache and then works chunk by chunk, chunk t on
// context t.
//
// The public entry points (assembleCeedForms, assembleCeedLinearForms, assembleCeedHcurlLoad) are
// declared here; they live in FullAssembly.cpp and LinearForms.cpp.
#include <ceed.h>

#include "Core/Mesh/TimeStamp.hpp"
#include "Core/Weakforms/FastIntegrators/CooToCsrMap.hpp"
#include "Core/Weakforms/FastIntegrators/FormDescriptions.hpp"

#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/linalg/sparsemat.hpp"

#include <cstdint>
#include <map>
#include <span>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::Core::WeakForms::FastIntegrators {

// ---- lifecycle ------------------------------------------------------------------------------------

/// The kernel source root registered with every context.
inline constexpr const char* kQFunctionDirectory = "Core/Weakforms/FastIntegrators/qfunctions";

/// Starts the backend on `resource` (again, when called twice); an empty directory registers none.
void initialize(const std::string& resource, const std::string& qfunctionDirectory);
/// Empties the caches and destroys the contexts; nothing when not initialised.
void finalize();
bool isInitialized();
/// Starts the backend once, on the resource chosen by chooseResource().
void ensureInitialized();
/// Empties the space caches and the shared geometry; the contexts stay.
void clearCache();

/// OSTREL_ASSEMBLY_BACKEND when set and not empty; a GPU resource when the fem device runs on HIP
/// or CUDA; "/cpu/self/avx/blocked" on processors with AVX; else "/cpu/self/opt/blocked".
std::string chooseResource();

// ---- owned ceed handles -----------------------------------------------------------------------------

/// Move-only owner of one ceed object; converts to the raw handle for calls that borrow it.
template <class H, int (*Destroy)(H*)>
class CeedHandle {
public:
    CeedHandle() = default;
    explicit CeedHandle(H h) : h_(h) {}
    CeedHandle(CeedHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    CeedHandle& operator=(CeedHandle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    CeedHandle(const CeedHandle&) = delete;
    CeedHandle& operator=(const CeedHandle&) = delete;
    ~CeedHandle() { reset(); }

    void reset() {
        if (h_) Destroy(&h_);
        h_ = nullptr;
    }
    H get() const { return h_; }
    H* out() {
        reset();
        return &h_;
    }
    operator H() const { return h_; }

private:
    H h_ = nullptr;
};

using CeedVectorHandle = CeedHandle<CeedVector, CeedVectorDestroy>;
using CeedOperatorHandle = CeedHandle<CeedOperator, CeedOperatorDestroy>;
using CeedRestrictionHandle = CeedHandle<CeedElemRestriction, CeedElemRestrictionDestroy>;
using CeedBasisHandle = CeedHandle<CeedBasis, CeedBasisDestroy>;

// ---- per-space cache --------------------------------------------------------------------------------

/// Geometric quadrature data of one slice, shared by every space on the same mesh slice and rule.
struct SharedGeometry {
    CeedVectorHandle data;
    CeedRestrictionHandle restriction; // declared last: destroyed first
};

/// A slice's bases and geometric data at a quadrature degree other than the base one.
struct QuadBundle {
    CeedBasisHandle nodesBasis, attrBasis, spaceBasis;
    CeedVectorHandle data;
    CeedRestrictionHandle restriction;
    int points = 0;
};

/// Borrowed view of a slice at one degree.
struct QuadView {
    CeedBasis nodesBasis = nullptr;
    CeedBasis attrBasis = nullptr;
    CeedBasis spaceBasis = nullptr;
    CeedVector data = nullptr;
    CeedElemRestriction restriction = nullptr;
    int points = 0;
};

/// The element attribute as a piecewise-constant field (one L2 dof per element).
struct AttrGf {
    std::unique_ptr<fem::L2_FECollection> fec;
    std::unique_ptr<fem::FiniteElementSpace> space;
    std::unique_ptr<fem::GridFunction> gf;
};

/// What makes two slices' geometric data the same (defined with the registry).
struct GeometryKey;

/// One slice of one element group, owned by a chunk.
struct GeomPart {
    int geom = 0;
    int group = 0;
    int offset = 0; ///< position of the first element in groupElements[group]
    int count = 0;
    int points = 0; ///< points per element of the base rule
    int firstElement = 0;
    CeedRestrictionHandle nodesRestriction;
    CeedBasisHandle nodesBasis;
    CeedVectorHandle nodesVector; ///< views the mesh nodes' storage
    CeedRestrictionHandle attrRestriction;
    CeedBasisHandle attrBasis;
    CeedVectorHandle attrVector;   ///< views the attribute field's storage
    std::span<const int> elements; ///< the slice's elements, in the cache's list of its group
    /// Names the base rule's data in the registry; its copy of the elements is made on first need.
    std::shared_ptr<const GeometryKey> geometryKey;
    std::shared_ptr<SharedGeometry> geometry;       ///< null until the base rule's data is built
    CeedVector qdata = nullptr;                     ///< geometry->data (borrowed)
    CeedElemRestriction qdataRestriction = nullptr; ///< geometry->restriction (borrowed)
    CeedRestrictionHandle spaceRestriction;
    CeedBasisHandle spaceBasis;
    std::map<int, QuadBundle> bundles; ///< by quadrature degree
};

/// The work of one context: its slices of every group.
struct ThreadChunk {
    Ceed ceed = nullptr; // not owned
    std::vector<GeomPart> parts;
    int numElements = 0;
    ceed::CooPatternArrays cooPattern; ///< COO pattern of the chunk (first full assembly)
    /// Scratch of the full assembly: the COO values of a form group after the first, before they are
    /// added to the first's. Every entry is written before it is read; kept so that later assemblies
    /// reuse its memory instead of taking fresh memory each time.
    std::vector<double> groupValues;
};

struct PooledHcurlOperator; // pooled operators of the H(curl) builders, owned here

struct HcurlAssemblyCache {
    std::unique_ptr<AttrGf> attr; ///< null until ensureAttributes (with the slices' views of it)
    std::vector<ThreadChunk> chunks;
    std::vector<int> geoms;
    std::vector<int> orders;
    std::vector<std::vector<int>> groupElements;
    std::vector<int> groupPoints;
    int dim = 0, spaceDim = 0;
    int numElements = 0;
    int vsize = 0;
    std::int64_t meshSequence = -1;
    std::int64_t spaceSequence = -1;
    const double* nodesData = nullptr;
    std::uint64_t timeStamp = 0;
    std::weak_ptr<const void> spaceLifetime; ///< expired once the space is gone: the entry is dropped
    std::optional<ceed::CooToCsrMap> csrMap;
    std::optional<ceed::CsrElementPattern> csrPattern; ///< of the element-by-element fill
    std::vector<double> cooValues; ///< chunk t's values at [its offset, + its pattern's length)
    std::vector<std::shared_ptr<PooledHcurlOperator>> pooled; // declared last: destroyed first
};

/// Whether getOrBuildCache leaves every slice's base-rule data (qdata) built, or leaves it to
/// quadViewForDegree to build on first request (callers that read qdata directly need Built).
enum class BaseGeometry { Built, OnRequest };

/// The space's cache, rebuilt when the space (by identity), its size or sequence, the mesh's
/// element count or sequence, the nodal data or the stamp changed. Valid until the next call for
/// the same space, clearCache or finalize. The mesh must be 3-D and non-empty; the mesh is given
/// nodes when it has none.
HcurlAssemblyCache& getOrBuildCache(fem::FiniteElementSpace& space, const TimeStamp& stamp,
                                    BaseGeometry base = BaseGeometry::Built);

/// The element attribute field of the cache's mesh and every slice's restriction, basis and vector of it,
/// made on first need: the geometry records and the operators read it, the element routes never do
/// (BaseGeometry::Built caches have it). Call it from one thread, before the chunks ask for views.
void ensureAttributes(HcurlAssemblyCache& cache, fem::Mesh& mesh);

/// Per group: the weight order (order of det J) of the transformation of its first element.
std::vector<int> geometryWeightOrders(const HcurlAssemblyCache& cache, fem::Mesh& mesh);

/// The slice `part` at `degree` (its own data when degree == baseDegree), building the variant, or
/// the base rule's data, on first request. Slices of different chunks may be asked concurrently.
QuadView quadViewForDegree(GeomPart& part, int degree, int baseDegree, Ceed ceed,
                           const fem::FiniteElementSpace& space, const fem::FiniteElementSpace& nodesSpace,
                           const fem::FiniteElementSpace& attrSpace, int geomComponents);

/// The bases of `part` at `degree` (those quadViewForDegree gives) without building its geometry
/// records: data and restriction are null where they were not built yet. For operators that compute
/// the geometry at the points themselves.
QuadView quadBasesForDegree(GeomPart& part, int degree, int baseDegree, Ceed ceed,
                            const fem::FiniteElementSpace& space, const fem::FiniteElementSpace& nodesSpace,
                            const fem::FiniteElementSpace& attrSpace);

/// Refuses a call before the backend was started: "FastIntegrators::initialize must be called
/// before <operation>.".
void requireInitialized(const char* operation);

namespace internal {
/// Number of live shared-geometry registry entries (after the last sweep).
std::size_t sharedGeometryCount();
/// Number of cache builds since the process started (for tests of reuse).
std::uint64_t cacheBuildCount();
/// Number of spaces whose cache is held (for tests of what is dropped with a space).
std::size_t spaceCacheCount();
/// Whether full assembly may add element matrices straight into the matrix where the pattern follows
/// from the elements' dofs (the default), or always goes through the COO values and their map (for
/// tests that compare the two routes). Returns the previous setting.
bool setElementFill(bool on);
/// Whether the diffusion form on straight tetrahedra may take its element matrices from tables (the
/// default) or always from the form's operator (for tests that compare the two). Returns the previous
/// setting.
bool setAffineDiffusion(bool on);
/// Number of full assemblies whose element matrices came from the tables (for tests of the choice).
std::uint64_t affineDiffusionCount();
/// Whether first-order Nédélec curl-curl and mass forms with scalar coefficients on straight tetrahedra
/// may take their element matrices and side products from closed forms in one pass over the elements (the
/// default) or always go through the forms' operators (for tests that compare the two). Returns the
/// previous setting.
bool setAffineNedelec(bool on);
/// Whether coefficients constant on the elements keep one value per element for the one-pass Nedelec
/// route (else Q equal ones); returns the previous setting. For tests.
bool setValuePerElement(bool on);
/// Number of full assemblies that took that route (for tests of the choice).
std::uint64_t affineNedelecCount();
/// Whether the isotropic elasticity form may compute its element matrices itself and add them straight into
/// the rows (the default) or always go through the form's operator (for tests that compare the two).
/// Returns the previous setting.
bool setDirectElasticity(bool on);
/// Number of full assemblies that took that route (for tests of the choice).
std::uint64_t directElasticityCount();
} // namespace internal

// ---- assembly entry points -----------------------------------------------------------------------------

/// The sum of the bilinear forms `specs` on `space` as a vsize × vsize matrix; y1 (y2) receive the
/// sum over the forms with newtonResidual (auxSource) of their operators applied to x1 (x2).
std::unique_ptr<fem::SparseMatrix> assembleCeedForms(fem::FiniteElementSpace& space, const TimeStamp& stamp,
                                                     const std::vector<CeedFormSpec>& specs,
                                                     const fem::Vector& x1, fem::Vector& y1,
                                                     const fem::Vector& x2, fem::Vector& y2);

/// The sum of the domain loads `forms` (∫ f v or ∫ F·∇v) on a scalar H1 space.
std::unique_ptr<fem::Vector> assembleCeedLinearForms(fem::FiniteElementSpace& space, const TimeStamp& stamp,
                                                     const std::vector<CeedLinearFormSpec>& forms);

/// ∫ f·φ over the elements whose attribute `marker` selects (empty: all) on an H(curl) space;
/// f must be reentrant.
std::unique_ptr<fem::Vector> assembleCeedHcurlLoad(fem::FiniteElementSpace& space, const TimeStamp& stamp,
                                                   const fem::VectorCoefficient& f,
                                                   const fem::Array<int>& marker);

} // namespace ostrel::Core::WeakForms::FastIntegrators
