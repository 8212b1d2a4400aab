// Right-hand sides through the ceed layer: domain loads ∫ f v and ∫ F·∇v on scalar H1 spaces and
// the H(curl) load ∫ f·φ. Coefficients are evaluated on the host at the quadrature points, handed
// to one operator per slice as its active input, and each chunk's operators add into the chunk's
// own vector; the chunk vectors are summed in chunk order.
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Machine/Threads.hpp"
#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/Coefficient.hpp"
#include "Core/Weakforms/FastIntegrators/Facade.hpp"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/h1lf_grad_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/h1lf_value_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hcurlload_33_qf.h"

#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>

namespace ostrel::Core::WeakForms::FastIntegrators {

namespace {

// Forms with equal keys can share one operator, because the kernel, the size of the point input
// and the quadrature degree of each element group then all agree. Any difference in a member
// forces a separate applyLoad per part.
struct LinearKey {
    CeedLinearFormKind kind;
    int components;
    // One quadrature degree per element group, read with GeomPart::group as the index.
    std::vector<int> degrees;
    bool operator==(const LinearKey&) const = default;
};

/// The chunk vector y viewed by a ceed vector for the lifetime of the object.
class ChunkOutput {
public:
    // The vector borrows y's storage, so libCEED adds straight into y. Keep y alive and at the
    // same size until this object is destroyed.
    ChunkOutput(Ceed c, fem::Vector& y) : c(c) {
        OSTREL_CEED_CALL(c, CeedVectorCreate(c, y.Size(), &v));
        OSTREL_CEED_CALL(c, CeedVectorSetArray(v, CEED_MEM_HOST, CEED_USE_POINTER, y.GetData()));
    }
    // The borrowed array is taken back before the vector goes, so y's data is current on the host
    // and its storage stays with y.
    ~ChunkOutput() {
        CeedVectorTakeArray(v, CEED_MEM_HOST, nullptr);
        CeedVectorDestroy(&v);
    }
    ChunkOutput(const ChunkOutput&) = delete;
    ChunkOutput& operator=(const ChunkOutput&) = delete;
    CeedVector get() const { return v; }

private:
    Ceed c;
    CeedVector v = nullptr;
};

/// Adds to `out` the operator with the active point input `input` (NONE) and the active output
/// `outputName` of `mode` on the space's restriction and basis, plus passive geometry when given.
void applyLoad(Ceed c, CeedQFunctionUser f, const char* source, const char* inputName, int inputSize,
               CeedVector geom, CeedElemRestriction geomRestr, const QpVector& input, const char* outputName,
               CeedEvalMode mode, CeedElemRestriction spaceRestr, CeedBasis spaceBasis, CeedVector out) {
    // The output size is components times quadrature components of the mode. For a scalar H1 space
    // in 3D that is 1 * 1 = 1 for CEED_EVAL_INTERP and 1 * 3 = 3 for CEED_EVAL_GRAD; a 3D H(curl)
    // basis gives 1 * 3 = 3 for CEED_EVAL_INTERP.
    CeedInt ncomp = 0, qcomp = 0, geomSize = 0;
    OSTREL_CEED_CALL(c, CeedBasisGetNumComponents(spaceBasis, &ncomp));
    OSTREL_CEED_CALL(c, CeedBasisGetNumQuadratureComponents(spaceBasis, mode, &qcomp));
    CeedQFunction qf = nullptr;
    OSTREL_CEED_CALL(c, CeedQFunctionCreateInterior(c, 1, f, source, &qf));
    // The kernel receives its inputs in the order they are added here: with geometry, in[0] is the
    // geometry and in[1] the coefficient; without it the coefficient is in[0]. Swapping the calls
    // would make the kernel read the wrong array.
    if (geom) {
        OSTREL_CEED_CALL(c, CeedElemRestrictionGetNumComponents(geomRestr, &geomSize));
        OSTREL_CEED_CALL(c, CeedQFunctionAddInput(qf, "geom_data", geomSize, CEED_EVAL_NONE));
    }
    OSTREL_CEED_CALL(c, CeedQFunctionAddInput(qf, inputName, inputSize, CEED_EVAL_NONE));
    OSTREL_CEED_CALL(c, CeedQFunctionAddOutput(qf, outputName, ncomp * qcomp, mode));
    CeedOperator op = nullptr;
    OSTREL_CEED_CALL(c, CeedOperatorCreate(c, qf, CEED_QFUNCTION_NONE, CEED_QFUNCTION_NONE, &op));
    // The operator holds its own reference to the QFunction, so the local one can be dropped at
    // once.
    CeedQFunctionDestroy(&qf);
    const CeedOperatorHandle owned(op);
    if (geom) OSTREL_CEED_CALL(c, CeedOperatorSetField(op, "geom_data", geomRestr, CEED_BASIS_NONE, geom));
    // The values already sit at the quadrature points, hence no basis; the restriction only
    // selects each element's block from input.vector.
    OSTREL_CEED_CALL(
        c, CeedOperatorSetField(op, inputName, input.restriction, CEED_BASIS_NONE, CEED_VECTOR_ACTIVE));
    OSTREL_CEED_CALL(c, CeedOperatorSetField(op, outputName, spaceRestr, spaceBasis, CEED_VECTOR_ACTIVE));
    OSTREL_CEED_CALL(c, CeedOperatorCheckReady(op));
    // Adding, not overwriting, is essential: the calls for the other parts and form groups of a
    // chunk write to the same output vector.
    OSTREL_CEED_CALL(c, CeedOperatorApplyAdd(op, input.vector, out, CEED_REQUEST_IMMEDIATE));
}

/// Runs body(t, y_t) for every chunk with elements, y_t a zeroed private copy, and sums the copies
/// into result in chunk order.
template <class Body>
void reduceOverChunks(HcurlAssemblyCache& cache, fem::Vector& result, Body&& body) {
    // Each chunk writes only its own entry of partial, so the threads need no locks.
    // Floating-point sums depend on their order, so the final loop runs serially over the chunks
    // and gives the same rounding whichever thread finished first.
    const int T = static_cast<int>(cache.chunks.size());
    std::vector<fem::Vector> partial(static_cast<std::size_t>(T));
    ostrel::Threads::for_each_chunk_of_work(T, cache.numElements, [&](int t) {
        // The entry keeps size 0, and the size test in the final loop then leaves it out of the
        // sum.
        if (cache.chunks[std::size_t(t)].numElements == 0) return;
        fem::Vector& y = partial[std::size_t(t)];
        y.SetSize(result.Size());
        y = 0.0;
        body(t, y);
    });
    for (const auto& y : partial)
        if (y.Size() == result.Size()) result += y;
}

} // namespace

// Forms are first reduced to quadrature values on the host, merged where their keys agree, and
// only then applied chunk by chunk. The result has the cache's vsize entries and is zero when no
// forms are given.
std::unique_ptr<fem::Vector> assembleCeedLinearForms(fem::FiniteElementSpace& space, const TimeStamp& stamp,
                                                     const std::vector<CeedLinearFormSpec>& forms) {
    requireInitialized("assembleCeedLinearForms");
    HcurlAssemblyCache& cache = getOrBuildCache(space, stamp, BaseGeometry::OnRequest);
    auto result = std::make_unique<fem::Vector>(cache.vsize);
    *result = 0.0;
    if (forms.empty()) return result;
    for (const auto& f : forms) {
        const bool is_grad = f.kind == CeedLinearFormKind::Gradient;
        FEM_VERIFY(is_grad ? (f.vector != nullptr && f.scalar == nullptr)
                           : (f.scalar != nullptr && f.vector == nullptr),
                   "assembleCeedLinearForms: coefficient rank must match the form kind (Value⇒scalar, "
                   "Gradient⇒vector).");
    }
    // The kernels write one value (or one gradient) per point: a vector space would be misread.
    FEM_VERIFY(space.GetVDim() == 1, "assembleCeedLinearForms: the space has "
                                         << space.GetVDim() << " components; expected a scalar space");

    fem::Mesh& mesh = *space.GetMesh();
    const std::vector<int> w = geometryWeightOrders(cache, mesh);
    const std::size_t G = cache.groupElements.size();
    std::vector<QpCoefficient> qps(forms.size());
    std::vector<LinearKey> keys;
    // Describes each form's coefficient and builds its key at the same index, so that qps[i] and
    // keys[i] belong together in evalSummedByKey.
    for (std::size_t i = 0; i < forms.size(); ++i) {
        const auto& f = forms[i];
        QpCoefficient& q = qps[i];
        q.scalar = f.scalar;
        q.vector = f.vector;
        q.marker = f.marker;
        q.constant = f.coefficientOrder == 0;
        q.degrees.resize(G);
        // The degree adds up the geometry weight, trial-sized and test-sized polynomial orders and
        // the coefficient, less the form's deficit. With w = 2, order 2, coefficientOrder 1 and
        // orderDeficit 1 it is 2 + 4 + 1 - 1 = 6. A deficit larger than the sum is clamped to
        // degree 0.
        for (std::size_t g = 0; g < G; ++g)
            q.degrees[g] = std::max(0, w[g] + 2 * cache.orders[g] + f.coefficientOrder - f.orderDeficit);
        keys.push_back({f.kind, q.components(), q.degrees});
    }
    const auto groups = evalSummedByKey(cache, mesh, qps, keys);

    const fem::FiniteElementSpace& nodesSpace = *mesh.GetNodes()->FESpace();
    // Must run before cache.attr is dereferenced on the next line, and before the threads start,
    // since it works on the shared cache.
    ensureAttributes(cache, mesh);
    const fem::FiniteElementSpace& attrSpace = *cache.attr->space;
    // For a 3D mesh in 3D space this is 3 * 3 + 2 = 11 values per point.
    const int geomComponents = cache.dim * cache.spaceDim + 2;
    reduceOverChunks(cache, *result, [&](int t, fem::Vector& y) {
        ThreadChunk& chunk = cache.chunks[std::size_t(t)];
        Ceed c = chunk.ceed;
        const ChunkOutput out(c, y);
        for (const auto& group : groups) {
            const bool grad = group.key.kind == CeedLinearFormKind::Gradient;
            for (GeomPart& part : chunk.parts) {
                const int g = part.group;
                // The view supplies the points, geometry data and basis for the key's degree. All
                // three have to come from the same view as the point values, or the kernel would
                // combine data of different quadrature rules.
                const QuadView view = quadViewForDegree(part, group.key.degrees[std::size_t(g)],
                                                        2 * cache.orders[std::size_t(g)], c, space,
                                                        nodesSpace, attrSpace, geomComponents);
                // Coefficient values are stored per element group, while a part holds one chunk's
                // share of a group; part.group links the two.
                const QpVector qp =
                    makeQpVector(c, part, view.points, group.key.components, group.coeff[std::size_t(g)]);
                // The input size and evaluation mode go with the kernel: three values tested
                // against the gradient, or one value tested against the function itself.
                if (grad)
                    applyLoad(c, f_apply_h1lf_grad_33, "qfunctions/33/h1lf_grad_33_qf.h:f_apply_h1lf_grad_33",
                              "coeff", 3, view.data, view.restriction, qp, "grad_v", CEED_EVAL_GRAD,
                              part.spaceRestriction, view.spaceBasis, out.get());
                else
                    applyLoad(c, f_apply_h1lf_value_33,
                              "qfunctions/33/h1lf_value_33_qf.h:f_apply_h1lf_value_33", "coeff", 1, view.data,
                              view.restriction, qp, "v", CEED_EVAL_INTERP, part.spaceRestriction,
                              view.spaceBasis, out.get());
            }
        }
    });
    return result;
}

// The integrand is pulled back to the reference element on the host: H(curl) functions map with
// the inverse transposed Jacobian, so f·φ becomes (J^-1 f)·φ_ref. Values holding weight *
// Tr.Weight() * J^-1 f therefore need no geometry input later.
std::unique_ptr<fem::Vector> assembleCeedHcurlLoad(fem::FiniteElementSpace& space, const TimeStamp& stamp,
                                                   const fem::VectorCoefficient& f,
                                                   const fem::Array<int>& marker) {
    requireInitialized("assembleCeedHcurlLoad");
    HcurlAssemblyCache& cache = getOrBuildCache(space, stamp);
    auto result = std::make_unique<fem::Vector>(cache.vsize);
    *result = 0.0;
    const bool useMarker = marker.Size() > 0;
    const std::size_t G = cache.groupElements.size();
    std::vector<std::vector<double>> values(G);
    // Each element owns 3 * Q consecutive values, component by component. Starting from zero
    // matters because elements the marker rejects are skipped below and must contribute nothing.
    for (std::size_t g = 0; g < G; ++g)
        values[g].assign(cache.groupElements[g].size() * 3 * std::size_t(cache.groupPoints[g]), 0.0);
    // One coefficient object is evaluated by several threads at once.
    ostrel::require_reentrant(f, "CEED H(curl) load");
    FEM_VERIFY(f.GetVDim() == 3,
               "assembleCeedHcurlLoad: the coefficient has " << f.GetVDim() << " components; expected 3");

    fem::Mesh& mesh = *space.GetMesh();
    auto* coefficient = const_cast<fem::VectorCoefficient*>(&f);
    const int T = static_cast<int>(cache.chunks.size());
    // At least one slice is needed to cover the elements. The slices cut each group's element list
    // evenly and need not coincide with the chunks used for the operators.
    const int slices = T < 2 ? 1 : T;
    {
        // Curved meshes' transformations read a cache built on first use: build it here, serially.
        fem::IsoparametricTransformation first;
        mesh.GetElementTransformation(0, &first);
    }
    ostrel::Threads::for_each_chunk(slices, [&](int d) {
        fem::IsoparametricTransformation Tr;
        fem::Vector V(3);
        for (std::size_t g = 0; g < G; ++g) {
            const auto& elements = cache.groupElements[g];
            // The rule has to match the one behind cache.groupPoints and part.points: the array
            // was sized with the former, and the operator uses the basis at the latter.
            const fem::IntegrationRule& ir = fem::IntRules.Get(cache.geoms[g], 2 * cache.orders[g]);
            const int Q = ir.GetNPoints();
            const auto n = static_cast<std::int64_t>(elements.size());
            // Consecutive slices meet without gap or overlap: n = 10 in 4 slices gives the bounds
            // 0, 2, 5, 7, 10. The product is formed in 64 bits so that it cannot overflow int.
            const auto begin = static_cast<int>(std::int64_t(d) * n / slices);
            const auto end = static_cast<int>(std::int64_t(d + 1) * n / slices);
            for (int a = begin; a < end; ++a) {
                const int e = elements[std::size_t(a)];
                const int attr = mesh.GetAttribute(e);
                // Attributes count from 1, and one beyond the marker's end is treated as not
                // selected. With marker {1, 0}, attribute 1 is kept while 2 and 3 are skipped. An
                // empty marker selects the whole mesh.
                if (useMarker && (attr < 1 || attr > marker.Size() || marker[attr - 1] == 0)) continue;
                mesh.GetElementTransformation(e, &Tr);
                for (int q = 0; q < Q; ++q) {
                    const fem::IntegrationPoint& ip = ir.IntPoint(q);
                    // The point must be set before Eval, InverseJacobian and Weight, which refer
                    // to the transformation's current point.
                    Tr.SetIntPoint(&ip);
                    coefficient->Eval(V, Tr, ip);
                    const fem::DenseMatrix& invJ = Tr.InverseJacobian();
                    const double s = ip.weight * Tr.Weight();
                    // Stores component comp of s * J^-1 V. For a = 2, comp = 1, Q = 4 and q = 3
                    // the index is (6 + 1) * 4 + 3 = 31. Slices hold disjoint ranges of a, so no
                    // two threads write the same entry.
                    for (int comp = 0; comp < 3; ++comp)
                        values[g][(3 * std::size_t(a) + comp) * Q + q] =
                            s * (invJ(comp, 0) * V(0) + invJ(comp, 1) * V(1) + invJ(comp, 2) * V(2));
                }
            }
        }
    });

    reduceOverChunks(cache, *result, [&](int t, fem::Vector& y) {
        ThreadChunk& chunk = cache.chunks[std::size_t(t)];
        Ceed c = chunk.ceed;
        const ChunkOutput out(c, y);
        for (GeomPart& part : chunk.parts) {
            // The geometry arguments of applyLoad stay null here because the point values already
            // contain the weight and the inverse Jacobian.
            const QpVector qp = makeQpVector(c, part, part.points, 3, values[std::size_t(part.group)]);
            applyLoad(c, f_apply_hcurl_load_33, "qfunctions/33/hcurlload_33_qf.h:f_apply_hcurl_load_33", "g",
                      3, nullptr, nullptr, qp, "v", CEED_EVAL_INTERP, part.spaceRestriction, part.spaceBasis,
                      out.get());
        }
    });
    return result;
}

} // namespace ostrel::Core::WeakForms::FastIntegrators
