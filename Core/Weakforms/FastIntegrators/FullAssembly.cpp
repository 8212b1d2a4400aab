// Full assembly of bilinear form specifications: forms that agree in kind, coefficient rank, side
// products and quadrature degrees are summed into one operator per slice, each chunk assembles its
// operators' COO values on its own context, and one COO-to-CSR map per space turns the gathered
// values into the matrix. The Newton-residual and auxiliary side products reuse the COO values; a group
// of forms without side products joins a group with them of the same kind, rank and degrees, whose
// products then come from an operator of its own values applied without assembly.
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Machine/ThreadedFill.hpp"
#include "Core/Machine/Threads.hpp"
#include "Core/Weakforms/FastIntegrators/Assemble.hpp"
#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/Coefficient.hpp"
#include "Core/Weakforms/FastIntegrators/Facade.hpp"
#include "Core/Weakforms/FastIntegrators/Kernels.hpp"
#include "Core/Weakforms/FastIntegrators/Operator.hpp"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/geom_33_qf.h"

#include "Fem/fem/bilininteg_h1.hpp"
#include "Fem/fem/fe_base.hpp"
#include "Fem/general/error.hpp"
#include "Fem/general/huge_pages.hpp"
#include "Fem/mesh/mesh.hpp"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace ostrel::Core::WeakForms::FastIntegrators {

namespace {

std::atomic<bool> elementFill{true};
std::atomic<bool> affineDiffusion{true};
std::atomic<bool> affineNedelec{true};
std::atomic<bool> valuePerElement{true};
std::atomic<std::uint64_t> affineNedelecAssemblies{0};
std::atomic<std::uint64_t> affineDiffusionAssemblies{0};
std::atomic<bool> directElasticity{true};
std::atomic<std::uint64_t> directElasticityAssemblies{0};

struct GroupKey {
    CeedOperatorKind kind;
    int rank;
    bool newtonResidual;
    bool auxSource;
    std::vector<int> degrees;
    bool operator==(const GroupKey&) const = default;
};

int exactlyOne(const CeedFormSpec& s) {
    return int(s.scalar != nullptr) + int(s.vector != nullptr) + int(s.matrix != nullptr);
}

// y += A x for the COO entries (rows, cols, vals).
void addCooProduct(std::span<const int> rows, std::span<const int> cols, std::span<const double> vals,
                   const fem::Vector& x, fem::Vector& y) {
    for (std::size_t k = 0; k < vals.size(); ++k)
        y(rows[k]) += vals[k] * x(cols[k]);
}

// Whether the first n values of x are all zero (a vector shorter than n is not).
bool isZero(const fem::Vector& x, int n) {
    if (x.Size() < n) return false;
    const double* v = x.GetData();
    for (int i = 0; i < n; ++i)
        if (v[i] != 0.0) return false;
    return true;
}

// A chunk's slices as element blocks of the COO pattern, read from their space restrictions: the
// pattern of a one-component operator follows from the dofs each element lists, so it need not be
// formed. The offsets stay borrowed until the object goes.
struct ChunkBlocks {
    std::vector<ceed::CooElementBlock> blocks;
    std::vector<std::pair<CeedElemRestriction, const CeedInt*>> borrowed;
    std::vector<std::vector<int>> owned; // dofs formed here (the blocks' spans keep their storage)
    std::size_t pairs = 0;
    ChunkBlocks() = default;
    ChunkBlocks(const ChunkBlocks&) = delete;
    ChunkBlocks& operator=(const ChunkBlocks&) = delete;
    ~ChunkBlocks() {
        for (auto& [restriction, offsets] : borrowed)
            CeedElemRestrictionRestoreOffsets(restriction, &offsets);
    }
};

// False when a slice's restriction is not of that kind (several components, or strided).
bool readElementBlocks(const ThreadChunk& chunk, ChunkBlocks& out) {
    Ceed c = chunk.ceed;
    for (const GeomPart& part : chunk.parts) {
        CeedElemRestriction r = part.spaceRestriction;
        CeedRestrictionType type;
        CeedInt ncomp = 0, P = 0, E = 0;
        OSTREL_CEED_CALL(c, CeedElemRestrictionGetType(r, &type));
        OSTREL_CEED_CALL(c, CeedElemRestrictionGetNumComponents(r, &ncomp));
        if (type == CEED_RESTRICTION_STRIDED || ncomp != 1) return false;
        OSTREL_CEED_CALL(c, CeedElemRestrictionGetElementSize(r, &P));
        OSTREL_CEED_CALL(c, CeedElemRestrictionGetNumElements(r, &E));
        const CeedInt* offsets = nullptr;
        OSTREL_CEED_CALL(c, CeedElemRestrictionGetOffsets(r, CEED_MEM_HOST, &offsets));
        out.borrowed.emplace_back(r, offsets);
        out.blocks.push_back({std::span<const int>(offsets, std::size_t(E) * std::size_t(P)), P});
        out.pairs += std::size_t(E) * std::size_t(P) * std::size_t(P);
    }
    return true;
}

// ---- operators that compute the geometry at their points ---------------------------------------------
//
// For the element-by-element fill the geometry records (and a form's point data) are needed only while
// one batch of elements is linearised: a kernel that computes them there from the mesh nodes, with the
// very kernels that would have stored them, saves writing both for every element.

constexpr CeedInt kSolidGeometry = 11; // attribute, w·det J, J^{-T}

struct FusedKernels {
    CeedQFunctionUser setup = nullptr; // the form's set-up kernel, or none
    CeedQFunctionUser apply = nullptr;
    CeedInt setupSize = 0;
    CeedInt applyInputs = 0; // the apply kernel's inputs after its first one (the records or point data)
};

// Inputs: attribute, weights and node gradient of the geometry, then the apply kernel's inputs after
// its first one. A point of zero or non-finite measure fails (the caller then reports it as the stored
// records would).
int fusedKernel(void* context, const CeedInt Q, const CeedScalar* const* in, CeedScalar* const* out) {
    const auto& k = *static_cast<const FusedKernels*>(context);
    thread_local std::vector<CeedScalar> records, pointData;
    records.resize(std::size_t(kSolidGeometry) * std::size_t(Q));
    const CeedScalar* geometryIn[3] = {in[0], in[1], in[2]};
    CeedScalar* geometryOut[1] = {records.data()};
    if (const int code = f_build_geom_factor_33(nullptr, Q, geometryIn, geometryOut)) return code;
    for (CeedInt q = 0; q < Q; ++q) {
        bool finite = records[std::size_t(Q + q)] != 0.0;
        for (CeedInt c = 1; c < kSolidGeometry && finite; ++c)
            finite = std::isfinite(records[std::size_t(c * Q + q)]);
        if (!finite) return CEED_ERROR_MAJOR;
    }
    const CeedScalar* first = records.data();
    if (k.setup) {
        pointData.resize(std::size_t(k.setupSize) * std::size_t(Q));
        const CeedScalar* setupIn[1] = {records.data()};
        CeedScalar* setupOut[1] = {pointData.data()};
        if (const int code = k.setup(nullptr, Q, setupIn, setupOut)) return code;
        first = pointData.data();
    }
    std::array<const CeedScalar*, 16> applyIn{};
    applyIn[0] = first;
    for (CeedInt i = 0; i < k.applyInputs; ++i)
        applyIn[std::size_t(1 + i)] = in[3 + i];
    return k.apply(nullptr, Q, applyIn.data(), out);
}

struct ActiveMode {
    std::uint32_t bit;
    CeedEvalMode mode;
    const char* prefix;
};
// The active fields in the order the form's operators list them.
constexpr ActiveMode kActiveModes[] = {{ceed::EvalMode::None, CEED_EVAL_NONE, ""},
                                       {ceed::EvalMode::Interp, CEED_EVAL_INTERP, ""},
                                       {ceed::EvalMode::Grad, CEED_EVAL_GRAD, "grad_"},
                                       {ceed::EvalMode::Div, CEED_EVAL_DIV, "div_"},
                                       {ceed::EvalMode::Curl, CEED_EVAL_CURL, "curl_"}};

CeedInt activeSize(Ceed c, CeedBasis basis, const ActiveMode& m) {
    CeedInt ncomp = 0, qcomp = 1;
    OSTREL_CEED_CALL(c, CeedBasisGetNumComponents(basis, &ncomp));
    if (m.mode != CEED_EVAL_NONE)
        OSTREL_CEED_CALL(c, CeedBasisGetNumQuadratureComponents(basis, m.mode, &qcomp));
    return ncomp * qcomp;
}

// Whether the form's operator can be built on fusedKernel: solid geometry records, and the form's
// kernel reads them (or its point data) first and stores no quadrature data of its own.
bool fusable(const ceed::CeedQFunctionInfo& info, int geomComponents) {
    return geomComponents == kSolidGeometry && !info.assemble_q_data && info.apply_qf &&
           !(info.test_ops & ceed::EvalMode::Weight);
}

// The form's operator on one slice, reading the mesh nodes and attributes in place of stored records:
// the same inputs the form's kernel gets, so the same element matrices.
CeedOperator fusedOperator(const ceed::CeedQFunctionInfo& info, Ceed c, const GeomPart& part,
                           const QuadView& bases) {
    FusedKernels kernels;
    kernels.setup = info.setup_qf;
    kernels.apply = info.apply_qf;
    kernels.setupSize = info.setup_size;
    kernels.applyInputs =
        CeedInt(info.coeff_vec != nullptr) + CeedInt((info.trial_ops & ceed::EvalMode::Weight) != 0);
    for (const ActiveMode& m : kActiveModes)
        if (info.trial_ops & m.bit) ++kernels.applyInputs;
    FEM_VERIFY(kernels.applyInputs + 3 <= 16, "assembleCeedForms: too many kernel inputs");

    CeedQFunction qf = nullptr;
    OSTREL_CEED_CALL(c, CeedQFunctionCreateInterior(c, 1, fusedKernel, info.apply_qf_path.c_str(), &qf));
    struct Release {
        CeedQFunction& qf;
        ~Release() { CeedQFunctionDestroy(&qf); }
    } release{qf};
    CeedQFunctionContext context = nullptr;
    OSTREL_CEED_CALL(c, CeedQFunctionContextCreate(c, &context));
    OSTREL_CEED_CALL(
        c, CeedQFunctionContextSetData(context, CEED_MEM_HOST, CEED_COPY_VALUES, sizeof kernels, &kernels));
    OSTREL_CEED_CALL(c, CeedQFunctionSetContext(qf, context));
    OSTREL_CEED_CALL(c, CeedQFunctionContextDestroy(&context));

    OSTREL_CEED_CALL(c, CeedQFunctionAddInput(qf, "attr", 1, CEED_EVAL_INTERP));
    OSTREL_CEED_CALL(c, CeedQFunctionAddInput(qf, "geometry_w", 1, CEED_EVAL_WEIGHT));
    OSTREL_CEED_CALL(c, CeedQFunctionAddInput(qf, "grad_x", 9, CEED_EVAL_GRAD));
    if (info.coeff_vec) {
        CeedInt size = 0;
        OSTREL_CEED_CALL(c, CeedElemRestrictionGetNumComponents(info.coeff_restr, &size));
        OSTREL_CEED_CALL(c, CeedQFunctionAddInput(qf, "coeff", size, CEED_EVAL_NONE));
    }
    if (info.trial_ops & ceed::EvalMode::Weight)
        OSTREL_CEED_CALL(c, CeedQFunctionAddInput(qf, "q_w", 1, CEED_EVAL_WEIGHT));
    for (const ActiveMode& m : kActiveModes)
        if (info.trial_ops & m.bit)
            OSTREL_CEED_CALL(c, CeedQFunctionAddInput(qf, (std::string(m.prefix) + "u").c_str(),
                                                      activeSize(c, bases.spaceBasis, m), m.mode));
    for (const ActiveMode& m : kActiveModes)
        if (info.test_ops & m.bit)
            OSTREL_CEED_CALL(c, CeedQFunctionAddOutput(qf, (std::string(m.prefix) + "v").c_str(),
                                                       activeSize(c, bases.spaceBasis, m), m.mode));

    CeedOperator op = nullptr;
    OSTREL_CEED_CALL(c, CeedOperatorCreate(c, qf, CEED_QFUNCTION_NONE, CEED_QFUNCTION_NONE, &op));
    struct Guard {
        CeedOperator op;
        ~Guard() {
            if (op) CeedOperatorDestroy(&op);
        }
    } guard{op};
    OSTREL_CEED_CALL(
        c, CeedOperatorSetField(op, "attr", part.attrRestriction, bases.attrBasis, part.attrVector));
    OSTREL_CEED_CALL(c, CeedOperatorSetField(op, "geometry_w", CEED_ELEMRESTRICTION_NONE, bases.nodesBasis,
                                             CEED_VECTOR_NONE));
    OSTREL_CEED_CALL(
        c, CeedOperatorSetField(op, "grad_x", part.nodesRestriction, bases.nodesBasis, part.nodesVector));
    if (info.coeff_vec)
        OSTREL_CEED_CALL(
            c, CeedOperatorSetField(op, "coeff", info.coeff_restr, CEED_BASIS_NONE, info.coeff_vec));
    if (info.trial_ops & ceed::EvalMode::Weight)
        OSTREL_CEED_CALL(c, CeedOperatorSetField(op, "q_w", CEED_ELEMRESTRICTION_NONE, bases.spaceBasis,
                                                 CEED_VECTOR_NONE));
    for (const ActiveMode& m : kActiveModes)
        if (info.trial_ops & m.bit)
            OSTREL_CEED_CALL(c, CeedOperatorSetField(
                                    op, (std::string(m.prefix) + "u").c_str(), part.spaceRestriction,
                                    m.mode == CEED_EVAL_NONE ? CEED_BASIS_NONE : CeedBasis(bases.spaceBasis),
                                    CEED_VECTOR_ACTIVE));
    for (const ActiveMode& m : kActiveModes)
        if (info.test_ops & m.bit)
            OSTREL_CEED_CALL(c, CeedOperatorSetField(
                                    op, (std::string(m.prefix) + "v").c_str(), part.spaceRestriction,
                                    m.mode == CEED_EVAL_NONE ? CEED_BASIS_NONE : CeedBasis(bases.spaceBasis),
                                    CEED_VECTOR_ACTIVE));
    OSTREL_CEED_CALL(c, CeedOperatorCheckReady(op));
    return std::exchange(guard.op, nullptr);
}

// The matrix of one operator per chunk whose pattern the chunks' element blocks give, its element
// matrices added straight into the rows: each chunk adds into the rows that only its elements reach and
// keeps its other entries, which are added afterwards chunk after chunk. Every entry so sums its
// contributions from zero in the order of their COO positions, as the COO-to-CSR map does: the same
// matrix bit for bit, without the COO values or their permutation.
using ElementVisit = std::function<void(int, int, std::span<const double>)>;
// Visits chunk t's element matrices in the order of its element blocks: visit(block, element, matrix).
using ElementMatrices = std::function<void(int, const ElementVisit&)>;

std::unique_ptr<fem::SparseMatrix> fillByElements(HcurlAssemblyCache& cache,
                                                  const std::vector<ChunkBlocks>& blocks,
                                                  const ElementMatrices& elementMatrices) {
    const int T = static_cast<int>(cache.chunks.size());
    const int n = cache.vsize;
    std::vector<std::vector<ceed::CooElementBlock>> chunkBlocks(static_cast<std::size_t>(T));
    std::size_t pairs = 0;
    for (int t = 0; t < T; ++t)
        if (cache.chunks[std::size_t(t)].numElements != 0) {
            chunkBlocks[std::size_t(t)] = blocks[std::size_t(t)].blocks;
            pairs += blocks[std::size_t(t)].pairs;
        }
    if (!cache.csrPattern || cache.csrPattern->pairs() != pairs || cache.csrPattern->size() != n) {
        PerformanceTracker const scope("FastIntegrators::assemble::pattern");
        cache.csrPattern = ceed::CsrElementPattern::build(n, chunkBlocks);
    }
    // The other route's map and values are not needed by this one.
    cache.csrMap.reset();
    std::vector<double>().swap(cache.cooValues);

    const ceed::CsrElementPattern& pattern = *cache.csrPattern;
    std::optional<PerformanceTracker> scope(std::in_place, "FastIntegrators::fill::arrays");
    const int nnz = pattern.nonZeros();
    std::unique_ptr<int[]> I(new int[std::size_t(n) + 1]), J(new int[std::size_t(nnz)]);
    std::unique_ptr<double[]> data(new double[std::size_t(nnz)]);
    // Huge pages make the first touches of the large arrays one page fault per 2 MiB instead of per 4 KiB.
    fem::AdviseHugePages(J.get(), sizeof(int) * std::size_t(nnz));
    fem::AdviseHugePages(data.get(), sizeof(double) * std::size_t(nnz));
    {
        // The pattern copied and the values zeroed by the threads, so that they share the first touches.
        const int* rowPtr = pattern.rowPointers().data();
        const int* colIdx = pattern.columnIndices().data();
        int* i = I.get();
        int* j = J.get();
        double* a = data.get();
        i[n] = rowPtr[n];
#pragma omp parallel for schedule(static) if (!omp_in_parallel())                                            \
    num_threads(ostrel::Threads::threads_for(n, n))
        for (int r = 0; r < n; ++r) {
            i[r] = rowPtr[r];
            for (int k = rowPtr[r]; k < rowPtr[r + 1]; ++k) {
                j[k] = colIdx[k];
                a[k] = 0.0;
            }
        }
    }

    struct Deferred {
        std::vector<int> at;
        std::vector<double> value;
    };
    scope.emplace("FastIntegrators::fill::elements");
    std::vector<Deferred> deferred(static_cast<std::size_t>(T));
    const int* owner = pattern.rowOwners().data();
    const int* columns = pattern.columnIndices().data();
    const int* rowPtr = pattern.rowPointers().data();
    double* const values = data.get();
    ostrel::Threads::for_each_chunk_of_work(T, cache.numElements, [&](int t) {
        if (cache.chunks[std::size_t(t)].numElements == 0) return;
        const std::vector<ceed::CooElementBlock>& mine = chunkBlocks[std::size_t(t)];
        Deferred& later = deferred[std::size_t(t)];
        std::vector<int> order, at;
        elementMatrices(t, [&](int sub, int element, std::span<const double> matrix) {
            FEM_VERIFY(sub >= 0 && std::size_t(sub) < mine.size(), "assembleCeedForms: sub-operator "
                                                                       << sub << " of chunk " << t
                                                                       << " has no element block");
            const ceed::CooElementBlock& block = mine[std::size_t(sub)];
            const int P = block.dofsPerElement;
            FEM_VERIFY(matrix.size() == std::size_t(P) * std::size_t(P) &&
                           std::size_t(element + 1) * std::size_t(P) <= block.dofs.size(),
                       "assembleCeedForms: element " << element << " of chunk " << t << " gave "
                                                     << matrix.size() << " entries; expected " << P * P);
            const int* d = block.dofs.data() + std::size_t(element) * std::size_t(P);
            // The element's columns in ascending order: each row finds them in one pass from the first.
            order.resize(std::size_t(P));
            at.resize(std::size_t(P));
            std::iota(order.begin(), order.end(), 0);
            std::sort(order.begin(), order.end(), [&](int a, int b) { return d[a] < d[b]; });
            for (int r = 0; r < P; ++r) {
                const int row = d[r];
                int k = pattern.position(row, d[order.front()]);
                const int end = rowPtr[row + 1];
                for (const int c : order) {
                    while (k < end && columns[k] != d[c])
                        ++k;
                    FEM_VERIFY(k < end, "assembleCeedForms: column " << d[c] << " of element " << element
                                                                     << " is not in the pattern of row "
                                                                     << row);
                    at[std::size_t(c)] = k;
                }
                const double* m = matrix.data() + std::size_t(r) * std::size_t(P);
                if (owner[row] == t) {
                    for (int c = 0; c < P; ++c)
                        values[at[std::size_t(c)]] += m[c];
                } else {
                    for (int c = 0; c < P; ++c) {
                        later.at.push_back(at[std::size_t(c)]);
                        later.value.push_back(m[c]);
                    }
                }
            }
        });
    });
    scope.emplace("FastIntegrators::fill::deferred");
    for (const Deferred& later : deferred)
        for (std::size_t k = 0; k < later.at.size(); ++k)
            values[later.at[k]] += later.value[k];
    return std::make_unique<fem::SparseMatrix>(I.release(), J.release(), data.release(), n, n, true, true,
                                               true);
}

// ---- the diffusion form on straight tetrahedra -----------------------------------------------------------
//
// On a tetrahedron with first-order nodes the Jacobian J is constant, and the element matrix of ∫ c ∇u·∇v
// on the rule of the form is
//   K = Σ_q c_q w_q Ĝ(q) D Ĝ(q)ᵀ,   D = det J · J⁻¹ J⁻ᵀ (symmetric), Ĝ(q) the reference gradients,
// the same sum the form's kernel and basis evaluate point by point. With c constant on the element,
// K = c Σ_{a≤b} D_ab T_ab, where the six tables T_aa = Σ_q w_q Ĝ_a Ĝ_aᵀ and T_ab = Σ_q w_q (Ĝ_a Ĝ_bᵀ + Ĝ_b
// Ĝ_aᵀ) are the same for every element of a group. Where the reference gradients do not change over the rule
// (first order) any coefficient enters through its weighted mean. So each element costs its Jacobian
// and 6·P² products instead of the basis applications at every point.

// Thrown by an element of zero or non-finite measure: the general route then reports it.
struct DegenerateElement {};

// J, J⁻¹ (A[i][j] = C(j, i) / det J, as the geometry kernel forms it) and det J of an element at one
// point: node k's coordinates start at x + nodeOffsets[k], `stride` apart, and nodeGrad holds the
// reference gradients of the Pn nodal shapes there (Pn × 3). A flat or non-finite element throws
// DegenerateElement.
double inverse_jacobian(const double* nodeGrad, int Pn, const double* x, const CeedInt* nodeOffsets,
                        CeedInt stride, double J[3][3], double A[3][3]) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            J[i][j] = 0.0;
    for (int k = 0; k < Pn; ++k) {
        const double* node = x + nodeOffsets[k];
        const double* g = nodeGrad + std::size_t(k) * 3;
        for (int i = 0; i < 3; ++i) {
            const double xi = node[std::size_t(i) * std::size_t(stride)];
            for (int j = 0; j < 3; ++j)
                J[i][j] += xi * g[j];
        }
    }
    double C[9];
    const double m = cofactors_33(J, C);
    if (m == 0.0 || !std::isfinite(m)) throw DegenerateElement{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            A[r][c] = C[3 * r + c] / m;
            if (!std::isfinite(A[r][c])) throw DegenerateElement{};
        }
    return m;
}

class AffineDiffusion {
public:
    // The tables of the form's groups, or nothing when the form, the mesh or the coefficient is not of
    // that kind: a scalar diffusion form on a scalar H1 space without orientations, every element a
    // tetrahedron with first-order nodes, and a coefficient constant on each element wherever the
    // gradients change over the rule.
    static std::optional<AffineDiffusion> make(const HcurlAssemblyCache& cache,
                                               const fem::FiniteElementSpace& space, const fem::Mesh& mesh,
                                               const SummedGroup<GroupKey>& group) {
        if (group.key.kind != CeedOperatorKind::Diffusion || group.key.rank != 1) return std::nullopt;
        if (cache.dim != 3 || cache.spaceDim != 3 || space.GetVDim() != 1) return std::nullopt;
        const fem::GridFunction* nodes = mesh.GetNodes();
        if (!nodes) return std::nullopt;
        const fem::FiniteElementSpace& nodesSpace = *nodes->FESpace();
        if (nodesSpace.IsVariableOrder() || nodesSpace.GetVDim() != 3 || nodesSpace.FEColl()->GetOrder() != 1)
            return std::nullopt;
        for (const ThreadChunk& chunk : cache.chunks)
            for (const GeomPart& part : chunk.parts) {
                CeedRestrictionType type;
                OSTREL_CEED_CALL(chunk.ceed, CeedElemRestrictionGetType(part.spaceRestriction, &type));
                if (type != CEED_RESTRICTION_STANDARD) return std::nullopt;
            }
        AffineDiffusion a;
        a.nodes_ = nodes->GetData();
        const std::size_t G = cache.groupElements.size();
        a.groups_.resize(G);
        for (std::size_t g = 0; g < G; ++g) {
            if (cache.geoms[g] != fem::Geometry::TETRAHEDRON || cache.groupElements[g].empty())
                return std::nullopt;
            Tables& t = a.groups_[g];
            const int first = cache.groupElements[g].front();
            const fem::IntegrationRule& ir =
                fem::IntRules.Get(fem::Geometry::TETRAHEDRON, group.key.degrees[g]);
            const fem::FiniteElement& fe = *space.GetFE(first);
            const fem::FiniteElement& nodesFe = *nodesSpace.GetFE(first);
            if (fe.GetMapType() != fem::FiniteElement::VALUE ||
                fe.GetRangeType() != fem::FiniteElement::SCALAR || nodesFe.GetOrder() != 1)
                return std::nullopt;
            const fem::DofToQuad& nodeMaps = nodesFe.GetDofToQuad(ir, fem::DofToQuad::FULL);
            const int Q = ir.GetNPoints(), Pn = nodeMaps.ndof;
            if (Q == 0 || nodeMaps.nqpt != Q) return std::nullopt;
            t.Q = Q;
            t.Pn = Pn;
            // G[q + Q·(c + 3·k)] = ∂_c N_k at point q (the same at every point).
            t.nodeGrad.resize(std::size_t(Pn) * 3);
            for (int k = 0; k < Pn; ++k)
                for (int c = 0; c < 3; ++c)
                    t.nodeGrad[std::size_t(k) * 3 + c] = nodeMaps.G[Q * (c + 3 * k)];
            t.weights.resize(std::size_t(Q));
            for (int q = 0; q < Q; ++q)
                t.weights[std::size_t(q)] = ir.IntPoint(q).weight;
            t.tables.Build(fe, ir);
            t.coefficient = group.coeff[g].data();
            FEM_VERIFY(group.coeff[g].size() == cache.groupElements[g].size() * std::size_t(Q),
                       "assembleCeedForms: the coefficient of group "
                           << g << " holds " << group.coeff[g].size() << " values for "
                           << cache.groupElements[g].size() << " elements of " << Q << " points");
            if (t.tables.constant_gradients) continue;
            // Higher orders: the coefficient must be constant on every element.
            const auto n = static_cast<std::int64_t>(cache.groupElements[g].size());
            std::atomic<bool> varies{false};
            const double* v = t.coefficient;
#pragma omp parallel for schedule(static) if (!omp_in_parallel())                                            \
    num_threads(ostrel::Threads::threads_for(n, n))
            for (std::int64_t e = 0; e < n; ++e) {
                const double* ve = v + e * Q;
                for (int q = 1; q < Q; ++q)
                    if (ve[q] != ve[0]) {
                        varies.store(true, std::memory_order_relaxed);
                        break;
                    }
            }
            if (varies.load()) return std::nullopt;
        }
        return a;
    }

    // The element matrices of chunk t's parts in block order, as the form's operator visits them.
    void visitChunk(const ThreadChunk& chunk, const ElementVisit& visit) const {
        std::vector<double> K;
        for (std::size_t sub = 0; sub < chunk.parts.size(); ++sub) {
            const GeomPart& part = chunk.parts[sub];
            const Tables& t = groups_[std::size_t(part.group)];
            const CeedInt* offsets = nullptr;
            CeedInt stride = 0, Pn = 0;
            OSTREL_CEED_CALL(chunk.ceed, CeedElemRestrictionGetCompStride(part.nodesRestriction, &stride));
            OSTREL_CEED_CALL(chunk.ceed, CeedElemRestrictionGetElementSize(part.nodesRestriction, &Pn));
            FEM_VERIFY(Pn == t.Pn, "assembleCeedForms: " << Pn << " nodes per element, expected " << t.Pn);
            OSTREL_CEED_CALL(chunk.ceed,
                             CeedElemRestrictionGetOffsets(part.nodesRestriction, CEED_MEM_HOST, &offsets));
            struct Restore {
                CeedElemRestriction r;
                const CeedInt*& offsets;
                ~Restore() { CeedElemRestrictionRestoreOffsets(r, &offsets); }
            } restore{part.nodesRestriction, offsets};
            const double* x = nodes_;
            K.resize(std::size_t(t.tables.ndofs) * std::size_t(t.tables.ndofs));
            for (int e = 0; e < part.count; ++e) {
                element(t, x, offsets + std::size_t(e) * Pn, stride, part.offset + e, K.data());
                visit(static_cast<int>(sub), e, std::span<const double>(K));
            }
        }
    }

private:
    struct Tables {
        int Q = 0, Pn = 0;
        fem::DiffusionTables tables;         // of the space's element on the form's rule
        std::vector<double> nodeGrad;        // Pn × 3
        std::vector<double> weights;         // Q
        const double* coefficient = nullptr; // Q values per element of the group (not owned)
    };

    static void element(const Tables& t, const double* x, const CeedInt* nodeOffsets, CeedInt stride, int pos,
                        double* K) {
        double J[3][3], A[3][3];
        const double m = inverse_jacobian(t.nodeGrad.data(), t.Pn, x, nodeOffsets, stride, J, A);
        const double* c = t.coefficient + std::size_t(pos) * std::size_t(t.Q);
        double coefficient = c[0];
        if (t.tables.constant_gradients) {
            bool constant = true;
            for (int q = 1; q < t.Q; ++q)
                constant = constant && c[q] == c[0];
            if (!constant) {
                double cw = 0.0;
                for (int q = 0; q < t.Q; ++q)
                    cw += c[q] * t.weights[std::size_t(q)];
                coefficient = cw / t.tables.weight_sum;
            }
        }
        double D[6];
        static constexpr int pairA[6] = {0, 0, 0, 1, 1, 2}, pairB[6] = {0, 1, 2, 1, 2, 2};
        for (int s = 0; s < 6; ++s) {
            const double* a = A[pairA[s]];
            const double* b = A[pairB[s]];
            D[s] = coefficient * m * (a[0] * b[0] + a[1] * b[1] + a[2] * b[2]);
        }
        t.tables.Apply(D, K);
    }

    std::vector<Tables> groups_;
    const double* nodes_ = nullptr;
};

// ---- first-order Nédélec forms on straight tetrahedra ----------------------------------------------------
//
// On a tetrahedron with first-order nodes J is constant, the first-order Nédélec curls are constant and
// the element matrices of ∫ c curl u·curl v and ∫ c u·v on the forms' rules are
//   K_cc = (Σ_q w_q c_q) (J ĉ_i)·(J ĉ_j) / det J,   K_m = Σ_q w_q c_q det J (J⁻ᵀ φ̂_i(q))·(J⁻ᵀ φ̂_j(q)),
// the sums the forms' kernels and bases evaluate point by point, so the same matrices to round-off. Every
// group of the assembly (curl-curl or mass, scalar coefficient) adds its element matrix to the element's
// one matrix, which goes straight into the rows; a group's side products are its element matrices applied
// to the element's values of x1 or x2, summed per chunk. So the whole field costs one pass over the
// elements, without operators, COO values or their map.
class AffineNedelec {
public:
    struct Products {
        const fem::Vector* x1 = nullptr; // null: no product 1
        const fem::Vector* x2 = nullptr;
        std::vector<fem::Vector>* partial1 = nullptr; // one per chunk, vsize each
        std::vector<fem::Vector>* partial2 = nullptr;
    };

    // The route's data, or nothing when the forms, the space or the mesh are not of its kind: every group a
    // curl-curl or mass form with a scalar coefficient, a first-order Nédélec space on tetrahedra with plain
    // or sign-oriented restrictions, and first-order nodes.
    static std::optional<AffineNedelec> make(const HcurlAssemblyCache& cache,
                                             const fem::FiniteElementSpace& space, const fem::Mesh& mesh,
                                             const std::vector<SummedGroup<GroupKey>>& groups,
                                             const std::vector<std::vector<std::vector<double>>>& alone,
                                             const std::vector<char>& single, bool product1, bool product2) {
        if (groups.empty() || cache.dim != 3 || cache.spaceDim != 3 || space.GetVDim() != 1)
            return std::nullopt;
        for (const auto& group : groups)
            if ((group.key.kind != CeedOperatorKind::CurlCurl && group.key.kind != CeedOperatorKind::Mass) ||
                group.key.rank != 1)
                return std::nullopt;
        const fem::GridFunction* nodes = mesh.GetNodes();
        if (!nodes) return std::nullopt;
        const fem::FiniteElementSpace& nodesSpace = *nodes->FESpace();
        if (nodesSpace.IsVariableOrder() || nodesSpace.GetVDim() != 3 || nodesSpace.FEColl()->GetOrder() != 1)
            return std::nullopt;
        for (const ThreadChunk& chunk : cache.chunks)
            for (const GeomPart& part : chunk.parts) {
                CeedRestrictionType type;
                OSTREL_CEED_CALL(chunk.ceed, CeedElemRestrictionGetType(part.spaceRestriction, &type));
                if (type != CEED_RESTRICTION_STANDARD && type != CEED_RESTRICTION_ORIENTED)
                    return std::nullopt;
            }
        AffineNedelec a;
        a.nodes_ = nodes->GetData();
        const std::size_t G = cache.groupElements.size();
        a.geometry_.resize(G);
        for (std::size_t g = 0; g < G; ++g) {
            if (cache.geoms[g] != fem::Geometry::TETRAHEDRON || cache.groupElements[g].empty())
                return std::nullopt;
            const int first = cache.groupElements[g].front();
            const fem::FiniteElement& fe = *space.GetFE(first);
            const fem::FiniteElement& nodesFe = *nodesSpace.GetFE(first);
            if (fe.GetMapType() != fem::FiniteElement::H_CURL || fe.GetOrder() != 1 || fe.GetDof() != kDofs ||
                nodesFe.GetOrder() != 1)
                return std::nullopt;
            Geometry& geo = a.geometry_[g];
            const fem::IntegrationRule& centre = fem::IntRules.Get(fem::Geometry::TETRAHEDRON, 0);
            const fem::DofToQuad& nodeMaps = nodesFe.GetDofToQuad(centre, fem::DofToQuad::FULL);
            const int Q0 = centre.GetNPoints();
            geo.Pn = nodeMaps.ndof;
            geo.nodeGrad.resize(std::size_t(geo.Pn) * 3);
            for (int k = 0; k < geo.Pn; ++k)
                for (int c = 0; c < 3; ++c)
                    geo.nodeGrad[std::size_t(k) * 3 + c] = nodeMaps.G[Q0 * (c + 3 * k)];
            fem::DenseMatrix curl(kDofs, 3);
            fe.CalcCurlShape(centre.IntPoint(0), curl);
            for (int i = 0; i < kDofs; ++i)
                for (int c = 0; c < 3; ++c)
                    geo.curl[i][c] = curl(i, c);
        }
        for (std::size_t k = 0; k < groups.size(); ++k) {
            const auto& group = groups[k];
            Term term;
            term.curlCurl = group.key.kind == CeedOperatorKind::CurlCurl;
            term.product1 = group.key.newtonResidual && product1;
            term.product2 = group.key.auxSource && product2;
            term.rules.resize(G);
            for (std::size_t g = 0; g < G; ++g) {
                Rule& rule = term.rules[g];
                const fem::IntegrationRule& ir =
                    fem::IntRules.Get(fem::Geometry::TETRAHEDRON, group.key.degrees[g]);
                rule.Q = ir.GetNPoints();
                if (rule.Q == 0) return std::nullopt;
                // Values per element: Q, or one where the group keeps one per element.
                rule.stored = !single.empty() && single[k] ? 1 : rule.Q;
                FEM_VERIFY(group.coeff[g].size() == cache.groupElements[g].size() * std::size_t(rule.stored),
                           "assembleCeedForms: the coefficient of group "
                               << g << " holds " << group.coeff[g].size() << " values for "
                               << cache.groupElements[g].size() << " elements of " << rule.stored
                               << " values");
                rule.coefficient = group.coeff[g].data();
                // A joined group's side products are its own forms' alone.
                rule.productCoefficient = alone[k].empty() ? rule.coefficient : alone[k][g].data();
                rule.weights.resize(std::size_t(rule.Q));
                rule.shapes.resize(std::size_t(rule.Q) * kDofs * 3);
                const fem::FiniteElement& fe = *space.GetFE(cache.groupElements[g].front());
                fem::DenseMatrix shape(kDofs, 3);
                for (int q = 0; q < rule.Q; ++q) {
                    rule.weights[std::size_t(q)] = ir.IntPoint(q).weight;
                    fe.CalcVShape(ir.IntPoint(q), shape);
                    for (int i = 0; i < kDofs; ++i)
                        for (int c = 0; c < 3; ++c)
                            rule.shapes[(std::size_t(q) * kDofs + i) * 3 + c] = shape(i, c);
                }
            }
            a.terms_.push_back(std::move(term));
        }
        return a;
    }

    // The element matrices of chunk t's parts in block order, as the forms' operator would visit them, and
    // the side products of the chunk's elements into its partial sums.
    void visitChunk(int t, const ThreadChunk& chunk, const ElementVisit& visit,
                    const Products& products) const {
        fem::Vector* partial1 = products.x1 ? &(*products.partial1)[std::size_t(t)] : nullptr;
        fem::Vector* partial2 = products.x2 ? &(*products.partial2)[std::size_t(t)] : nullptr;
        double K[kDofs * kDofs], Kk[kDofs * kDofs];
        for (std::size_t sub = 0; sub < chunk.parts.size(); ++sub) {
            const GeomPart& part = chunk.parts[sub];
            const std::size_t g = std::size_t(part.group);
            const Geometry& geo = geometry_[g];
            Borrowed nodeOffsets(chunk.ceed, part.nodesRestriction);
            Borrowed dofOffsets(chunk.ceed, part.spaceRestriction);
            CeedInt stride = 0, Pn = 0;
            OSTREL_CEED_CALL(chunk.ceed, CeedElemRestrictionGetCompStride(part.nodesRestriction, &stride));
            OSTREL_CEED_CALL(chunk.ceed, CeedElemRestrictionGetElementSize(part.nodesRestriction, &Pn));
            FEM_VERIFY(Pn == geo.Pn,
                       "assembleCeedForms: " << Pn << " nodes per element, expected " << geo.Pn);
            for (int e = 0; e < part.count; ++e) {
                const int pos = part.offset + e;
                double J[3][3], A[3][3];
                const double m = inverse_jacobian(geo.nodeGrad.data(), geo.Pn, nodes_,
                                                  nodeOffsets.offsets + std::size_t(e) * Pn, stride, J, A);
                double curl[kDofs][3]; // J ĉ_i
                for (int i = 0; i < kDofs; ++i)
                    for (int r = 0; r < 3; ++r)
                        curl[i][r] =
                            J[r][0] * geo.curl[i][0] + J[r][1] * geo.curl[i][1] + J[r][2] * geo.curl[i][2];
                double sign[kDofs];
                for (int i = 0; i < kDofs; ++i)
                    sign[i] =
                        dofOffsets.orients && dofOffsets.orients[std::size_t(e) * kDofs + i] ? -1.0 : 1.0;
                const CeedInt* dofs = dofOffsets.offsets + std::size_t(e) * kDofs;
                std::fill(K, K + kDofs * kDofs, 0.0);
                for (const Term& term : terms_) {
                    const Rule& rule = term.rules[g];
                    termMatrix(term, rule, rule.coefficient + std::size_t(pos) * std::size_t(rule.stored), A,
                               m, curl, Kk);
                    for (int i = 0; i < kDofs * kDofs; ++i)
                        K[i] += Kk[i];
                    if (!term.product1 && !term.product2) continue;
                    if (rule.productCoefficient != rule.coefficient)
                        termMatrix(term, rule,
                                   rule.productCoefficient + std::size_t(pos) * std::size_t(rule.stored), A,
                                   m, curl, Kk);
                    if (term.product1) addProduct(Kk, sign, dofs, *products.x1, *partial1);
                    if (term.product2) addProduct(Kk, sign, dofs, *products.x2, *partial2);
                }
                for (int i = 0; i < kDofs; ++i)
                    for (int j = 0; j < kDofs; ++j)
                        K[i * kDofs + j] *= sign[i] * sign[j];
                visit(static_cast<int>(sub), e, std::span<const double>(K, kDofs * kDofs));
            }
        }
    }

private:
    static constexpr int kDofs = 6;

    struct Geometry {
        int Pn = 0;
        std::vector<double> nodeGrad; // Pn × 3, the same at every point
        double curl[kDofs][3] = {};   // reference curls, constant
    };
    struct Rule {
        int Q = 0;
        int stored = 0;                             // values per element: Q, or 1 (the same at every point)
        std::vector<double> weights;                // Q
        std::vector<double> shapes;                 // Q × 6 × 3 reference shapes
        const double* coefficient = nullptr;        // `stored` per element of the group (not owned)
        const double* productCoefficient = nullptr; // the same, or the group's own forms' (not owned)
    };
    struct Term {
        bool curlCurl = false, product1 = false, product2 = false;
        std::vector<Rule> rules; // per element group
    };
    // A restriction's offsets (and orientations, where it has them) for the life of the object.
    struct Borrowed {
        Borrowed(Ceed c, CeedElemRestriction r) : restriction(r) {
            OSTREL_CEED_CALL(c, CeedElemRestrictionGetOffsets(r, CEED_MEM_HOST, &offsets));
            CeedRestrictionType type;
            OSTREL_CEED_CALL(c, CeedElemRestrictionGetType(r, &type));
            if (type == CEED_RESTRICTION_ORIENTED)
                OSTREL_CEED_CALL(c, CeedElemRestrictionGetOrientations(r, CEED_MEM_HOST, &orients));
        }
        ~Borrowed() {
            if (orients) CeedElemRestrictionRestoreOrientations(restriction, &orients);
            CeedElemRestrictionRestoreOffsets(restriction, &offsets);
        }
        Borrowed(const Borrowed&) = delete;
        Borrowed& operator=(const Borrowed&) = delete;
        CeedElemRestriction restriction;
        const CeedInt* offsets = nullptr;
        const bool* orients = nullptr;
    };

    // One term's element matrix (without the dofs' signs) from its values c at the rule's points.
    static void termMatrix(const Term& term, const Rule& rule, const double* c, const double A[3][3],
                           double m, const double curl[kDofs][3], double* K) {
        const int step = rule.stored == rule.Q ? 1 : 0; // one value for every point
        if (term.curlCurl) {
            double s = 0.0;
            for (int q = 0; q < rule.Q; ++q)
                s += rule.weights[std::size_t(q)] * c[q * step];
            s /= m;
            for (int i = 0; i < kDofs; ++i)
                for (int j = i; j < kDofs; ++j)
                    K[i * kDofs + j] = K[j * kDofs + i] =
                        s * (curl[i][0] * curl[j][0] + curl[i][1] * curl[j][1] + curl[i][2] * curl[j][2]);
            return;
        }
        std::fill(K, K + kDofs * kDofs, 0.0);
        for (int q = 0; q < rule.Q; ++q) {
            const double W = rule.weights[std::size_t(q)] * m * c[q * step];
            if (W == 0.0) continue;
            const double* shape = rule.shapes.data() + std::size_t(q) * kDofs * 3;
            double u[kDofs][3]; // J⁻ᵀ φ̂_i
            for (int i = 0; i < kDofs; ++i) {
                const double* s = shape + i * 3;
                for (int r = 0; r < 3; ++r)
                    u[i][r] = A[0][r] * s[0] + A[1][r] * s[1] + A[2][r] * s[2];
            }
            for (int i = 0; i < kDofs; ++i)
                for (int j = i; j < kDofs; ++j)
                    K[i * kDofs + j] += W * (u[i][0] * u[j][0] + u[i][1] * u[j][1] + u[i][2] * u[j][2]);
        }
        for (int i = 0; i < kDofs; ++i)
            for (int j = 0; j < i; ++j)
                K[i * kDofs + j] = K[j * kDofs + i];
    }

    // y_e += S K S x_e for the element's dofs and signs.
    static void addProduct(const double* K, const double* sign, const CeedInt* dofs, const fem::Vector& x,
                           fem::Vector& y) {
        double xe[kDofs];
        for (int j = 0; j < kDofs; ++j)
            xe[j] = sign[j] * x(dofs[j]);
        for (int i = 0; i < kDofs; ++i) {
            double s = 0.0;
            for (int j = 0; j < kDofs; ++j)
                s += K[i * kDofs + j] * xe[j];
            y(dofs[i]) += sign[i] * s;
        }
    }

    std::vector<Geometry> geometry_;
    std::vector<Term> terms_;
    const double* nodes_ = nullptr;
};

// ---- the elasticity form on vector H1 spaces ------------------------------------------------------
//
// The element matrix of ∫ λ div u div v + 2μ ε(u):ε(v) on the form's rule, for the dofs (i, a) (node i,
// component a) and (j, b), is
//   K_(i,a)(j,b) = Σ_q w_q det J [λ (g_i)_a (g_j)_b + μ (g_i)_b (g_j)_a + μ δ_ab g_i·g_j]
// with g_i = J⁻ᵀ ĝ_i(q): the sum the form's kernel and basis evaluate point by point, so the same matrices
// to round-off. On a tetrahedron with first-order nodes J is constant, and with λ and μ constant on the
// element K = det J [λ M_ij + μ M_ijᵀ + μ tr(M_ij) I] with M_ij = J⁻ᵀ T_ij J⁻¹ and the tables
// T_ij = Σ_q w_q ĝ_i ĝ_jᵀ, the same for every element of a group. Other elements (hexahedra, curved
// cells, varying coefficients) sum over the points. Either way the element matrices go straight into the
// rows, without operators, COO values or their map; the rows' pattern is kept with the space's data for
// later assemblies.
//
// First-order tetrahedra keep the form's operator: on slender beams of them the elasticity AMG's coarsest
// rotation systems are singular and its iterations turn on the matrix's last bits (a cantilever of
// 20 × 2 × 2 cubes took 1 iteration, 27 with Young's modulus changed by 1e-14, and 56 with these element
// matrices).
class DirectElasticity {
public:
    // The route's data, or nothing when the form, the space or the mesh are not of its kind: one isotropic
    // elasticity group on a three-component H1 space whose restrictions carry no orientations, and a mesh
    // with nodes.
    static std::optional<DirectElasticity> make(HcurlAssemblyCache& cache,
                                                const fem::FiniteElementSpace& space, const fem::Mesh& mesh,
                                                const SummedGroup<GroupKey>& group) {
        if (group.key.kind != CeedOperatorKind::Elasticity || group.key.rank != 9) return std::nullopt;
        if (cache.dim != 3 || cache.spaceDim != 3 || space.GetVDim() != 3) return std::nullopt;
        const fem::GridFunction* nodes = mesh.GetNodes();
        if (!nodes) return std::nullopt;
        const fem::FiniteElementSpace& nodesSpace = *nodes->FESpace();
        if (nodesSpace.IsVariableOrder() || nodesSpace.GetVDim() != 3) return std::nullopt;
        const fem::FiniteElementSpace& attrSpace = *cache.attr->space;
        DirectElasticity d;
        d.nodes_ = nodes->GetData();
        const std::size_t G = cache.groupElements.size();
        d.rules_.resize(G);
        std::vector<bool> found(G, false);
        for (ThreadChunk& chunk : cache.chunks)
            for (GeomPart& part : chunk.parts) {
                CeedRestrictionType type;
                CeedInt ncomp = 0;
                OSTREL_CEED_CALL(chunk.ceed, CeedElemRestrictionGetType(part.spaceRestriction, &type));
                OSTREL_CEED_CALL(chunk.ceed,
                                 CeedElemRestrictionGetNumComponents(part.spaceRestriction, &ncomp));
                if (type != CEED_RESTRICTION_STANDARD || ncomp != 3) return std::nullopt;
                const std::size_t g = std::size_t(part.group);
                if (found[g]) continue;
                found[g] = true;
                if (cache.geoms[g] == fem::Geometry::TETRAHEDRON && cache.orders[g] == 1) return std::nullopt;
                const int degree = group.key.degrees[g];
                const QuadView view = quadBasesForDegree(part, degree, 2 * cache.orders[g], chunk.ceed, space,
                                                         nodesSpace, attrSpace);
                if (!d.rules_[g].read(chunk.ceed, view, cache.geoms[g], nodesSpace.FEColl()->GetOrder() == 1))
                    return std::nullopt;
            }
        for (std::size_t g = 0; g < G; ++g) {
            Rule& rule = d.rules_[g];
            if (!found[g]) continue;
            FEM_VERIFY(group.coeff[g].size() == cache.groupElements[g].size() * 9 * std::size_t(rule.Q),
                       "assembleCeedForms: the coefficient of group "
                           << g << " holds " << group.coeff[g].size() << " values for "
                           << cache.groupElements[g].size() << " elements of " << rule.Q << " points");
            rule.coefficient = group.coeff[g].data();
            if (!rule.affine) continue;
            // The tables where λ and μ are constant on every element.
            const auto n = static_cast<std::int64_t>(cache.groupElements[g].size());
            const int Q = rule.Q;
            std::atomic<bool> varies{false};
            const double* v = rule.coefficient;
#pragma omp parallel for schedule(static) if (!omp_in_parallel())                                            \
    num_threads(ostrel::Threads::threads_for(n, n))
            for (std::int64_t e = 0; e < n; ++e) {
                const double* ve = v + e * 9 * Q;
                for (int q = 1; q < Q; ++q)
                    if (ve[q] != ve[0] || ve[4 * Q + q] != ve[4 * Q]) {
                        varies.store(true, std::memory_order_relaxed);
                        break;
                    }
            }
            if (varies.load()) rule.affine = false;
        }
        return d;
    }

    // Chunk t's element blocks: each element's 3P dofs, component after component (the rows of the element
    // matrices visitChunk gives).
    static void readBlocks(const ThreadChunk& chunk, ChunkBlocks& out) {
        for (const GeomPart& part : chunk.parts) {
            CeedInt P = 0, E = 0, stride = 0;
            OSTREL_CEED_CALL(chunk.ceed, CeedElemRestrictionGetElementSize(part.spaceRestriction, &P));
            OSTREL_CEED_CALL(chunk.ceed, CeedElemRestrictionGetNumElements(part.spaceRestriction, &E));
            OSTREL_CEED_CALL(chunk.ceed, CeedElemRestrictionGetCompStride(part.spaceRestriction, &stride));
            const CeedInt* offsets = nullptr;
            OSTREL_CEED_CALL(chunk.ceed,
                             CeedElemRestrictionGetOffsets(part.spaceRestriction, CEED_MEM_HOST, &offsets));
            std::vector<int> dofs(std::size_t(E) * 3 * std::size_t(P));
            for (CeedInt e = 0; e < E; ++e)
                for (int a = 0; a < 3; ++a)
                    for (CeedInt k = 0; k < P; ++k)
                        dofs[(std::size_t(e) * 3 + a) * std::size_t(P) + k] =
                            offsets[std::size_t(e) * P + k] + a * stride;
            CeedElemRestrictionRestoreOffsets(part.spaceRestriction, &offsets);
            out.owned.push_back(std::move(dofs));
            out.blocks.push_back({std::span<const int>(out.owned.back()), 3 * int(P)});
            out.pairs += std::size_t(E) * 9 * std::size_t(P) * std::size_t(P);
        }
    }

    // The element matrices of chunk t's parts in block order.
    void visitChunk(const ThreadChunk& chunk, const ElementVisit& visit) const {
        std::vector<double> K, g;
        for (std::size_t sub = 0; sub < chunk.parts.size(); ++sub) {
            const GeomPart& part = chunk.parts[sub];
            const Rule& rule = rules_[std::size_t(part.group)];
            const CeedInt* offsets = nullptr;
            CeedInt stride = 0, Pn = 0;
            OSTREL_CEED_CALL(chunk.ceed, CeedElemRestrictionGetCompStride(part.nodesRestriction, &stride));
            OSTREL_CEED_CALL(chunk.ceed, CeedElemRestrictionGetElementSize(part.nodesRestriction, &Pn));
            FEM_VERIFY(Pn == rule.Pn,
                       "assembleCeedForms: " << Pn << " nodes per element, expected " << rule.Pn);
            OSTREL_CEED_CALL(chunk.ceed,
                             CeedElemRestrictionGetOffsets(part.nodesRestriction, CEED_MEM_HOST, &offsets));
            struct Restore {
                CeedElemRestriction r;
                const CeedInt*& offsets;
                ~Restore() { CeedElemRestrictionRestoreOffsets(r, &offsets); }
            } restore{part.nodesRestriction, offsets};
            const std::size_t n = 3 * std::size_t(rule.P);
            K.resize(n * n);
            g.resize(std::size_t(rule.P) * 3);
            for (int e = 0; e < part.count; ++e) {
                const CeedInt* nodeOffsets = offsets + std::size_t(e) * std::size_t(Pn);
                const double* c = rule.coefficient + std::size_t(part.offset + e) * 9 * std::size_t(rule.Q);
                if (rule.affine)
                    affineElement(rule, nodeOffsets, stride, c, K.data());
                else
                    pointElement(rule, nodeOffsets, stride, c, g.data(), K.data());
                visit(static_cast<int>(sub), e, std::span<const double>(K));
            }
        }
    }

private:
    struct Rule {
        int Q = 0, P = 0, Pn = 0;
        bool affine = false;          // tables: J constant
        std::vector<double> weights;  // Q
        std::vector<double> grad;     // (q·P + i)·3 + d: ∂φ̂_i/∂X_d at point q
        std::vector<double> nodeGrad; // (q·Pn + k)·3 + d
        std::vector<double> tables;   // (i·P + j)·9 + 3d + e: Σ_q w_q ∂φ̂_i/∂X_d ∂φ̂_j/∂X_e
        const double* coefficient = nullptr; // 9 values per point, component after component (not owned)

        // The gradients and weights of the view's bases (as the form's operator applies them); false where
        // the bases are not of the kind expected.
        bool read(Ceed c, const QuadView& view, int geometry, bool firstOrderNodes) {
            if (!view.spaceBasis || !view.nodesBasis) return false;
            CeedInt q = 0, qn = 0, nc = 0, nn = 0;
            OSTREL_CEED_CALL(c, CeedBasisGetNumQuadraturePoints(view.spaceBasis, &q));
            OSTREL_CEED_CALL(c, CeedBasisGetNumQuadraturePoints(view.nodesBasis, &qn));
            OSTREL_CEED_CALL(c, CeedBasisGetNumComponents(view.spaceBasis, &nc));
            OSTREL_CEED_CALL(c, CeedBasisGetNumComponents(view.nodesBasis, &nn));
            if (q == 0 || q != qn || nc != 3 || nn != 3) return false;
            Q = q;
            if (!gradients(c, view.spaceBasis, P, grad) || !gradients(c, view.nodesBasis, Pn, nodeGrad))
                return false;
            weights.resize(std::size_t(Q));
            {
                CeedVectorHandle none, w;
                OSTREL_CEED_CALL(c, CeedVectorCreate(c, 1, none.out()));
                OSTREL_CEED_CALL(c, CeedVectorCreate(c, Q, w.out()));
                OSTREL_CEED_CALL(
                    c, CeedBasisApply(view.spaceBasis, 1, CEED_NOTRANSPOSE, CEED_EVAL_WEIGHT, none, w));
                const double* values = nullptr;
                OSTREL_CEED_CALL(c, CeedVectorGetArrayRead(w, CEED_MEM_HOST, &values));
                std::copy(values, values + Q, weights.begin());
                OSTREL_CEED_CALL(c, CeedVectorRestoreArrayRead(w, &values));
            }
            affine = geometry == fem::Geometry::TETRAHEDRON && firstOrderNodes;
            if (!affine) return true;
            tables.assign(std::size_t(P) * std::size_t(P) * 9, 0.0);
            for (int p = 0; p < Q; ++p) {
                const double* gq = grad.data() + std::size_t(p) * 3 * P;
                for (int i = 0; i < P; ++i)
                    for (int j = 0; j < P; ++j) {
                        double* t = tables.data() + (std::size_t(i) * P + j) * 9;
                        for (int d = 0; d < 3; ++d)
                            for (int e = 0; e < 3; ++e)
                                t[3 * d + e] += weights[std::size_t(p)] * gq[3 * i + d] * gq[3 * j + e];
                    }
            }
            return true;
        }

        // out[(q·nodes + k)·3 + d]: the derivative along X_d of the basis's first component's node k.
        bool gradients(Ceed c, CeedBasis basis, int& nodes, std::vector<double>& out) const {
            CeedInt n = 0, dim = 0, nc = 0;
            OSTREL_CEED_CALL(c, CeedBasisGetNumNodes(basis, &n));
            OSTREL_CEED_CALL(c, CeedBasisGetDimension(basis, &dim));
            OSTREL_CEED_CALL(c, CeedBasisGetNumComponents(basis, &nc));
            if (n == 0 || dim != 3 || nc < 1) return false;
            nodes = n;
            std::vector<double> unit(std::size_t(n) * nc * std::size_t(n), 0.0);
            for (CeedInt k = 0; k < n; ++k)
                unit[std::size_t(k) * nc * std::size_t(n) + std::size_t(k)] = 1.0;
            CeedVectorHandle u, v;
            const CeedSize length = CeedSize(n) * nc * 3 * Q;
            OSTREL_CEED_CALL(c, CeedVectorCreate(c, CeedSize(unit.size()), u.out()));
            OSTREL_CEED_CALL(c, CeedVectorSetArray(u, CEED_MEM_HOST, CEED_COPY_VALUES, unit.data()));
            OSTREL_CEED_CALL(c, CeedVectorCreate(c, length, v.out()));
            OSTREL_CEED_CALL(c, CeedBasisApply(basis, n, CEED_NOTRANSPOSE, CEED_EVAL_GRAD, u, v));
            const double* values = nullptr;
            OSTREL_CEED_CALL(c, CeedVectorGetArrayRead(v, CEED_MEM_HOST, &values));
            out.resize(std::size_t(Q) * std::size_t(n) * 3);
            // The basis gives ((d·nc + component)·elements + element)·Q + q; element k is node k's unit.
            for (int q = 0; q < Q; ++q)
                for (CeedInt k = 0; k < n; ++k)
                    for (int d = 0; d < 3; ++d)
                        out[(std::size_t(q) * n + k) * 3 + d] =
                            values[((std::size_t(d) * nc) * std::size_t(n) + std::size_t(k)) * Q + q];
            OSTREL_CEED_CALL(c, CeedVectorRestoreArrayRead(v, &values));
            return true;
        }
    };

    // J⁻¹ and det J at point q as the geometry kernel forms them.
    static double inverse(const Rule& rule, int q, const double* x, const CeedInt* nodeOffsets,
                          CeedInt stride, double A[3][3]) {
        double J[3][3];
        return inverse_jacobian(rule.nodeGrad.data() + std::size_t(q) * std::size_t(rule.Pn) * 3, rule.Pn, x,
                                nodeOffsets, stride, J, A);
    }

    void affineElement(const Rule& rule, const CeedInt* nodeOffsets, CeedInt stride, const double* c,
                       double* K) const {
        double A[3][3];
        const double m = inverse(rule, 0, nodes_, nodeOffsets, stride, A);
        const int Q = rule.Q, P = rule.P;
        const double lambda = m * c[0], mu = m * c[4 * Q];
        const std::size_t n = 3 * std::size_t(P);
        for (int i = 0; i < P; ++i)
            for (int j = i; j < P; ++j) {
                const double* T = rule.tables.data() + (std::size_t(i) * P + j) * 9;
                double TA[3][3], M[3][3];
                for (int d = 0; d < 3; ++d)
                    for (int b = 0; b < 3; ++b)
                        TA[d][b] = T[3 * d] * A[0][b] + T[3 * d + 1] * A[1][b] + T[3 * d + 2] * A[2][b];
                for (int a = 0; a < 3; ++a)
                    for (int b = 0; b < 3; ++b)
                        M[a][b] = A[0][a] * TA[0][b] + A[1][a] * TA[1][b] + A[2][a] * TA[2][b];
                const double trace = mu * (M[0][0] + M[1][1] + M[2][2]);
                for (int a = 0; a < 3; ++a)
                    for (int b = 0; b < 3; ++b) {
                        const double v = lambda * M[a][b] + mu * M[b][a] + (a == b ? trace : 0.0);
                        K[(std::size_t(a) * P + i) * n + std::size_t(b) * P + j] = v;
                        K[(std::size_t(b) * P + j) * n + std::size_t(a) * P + i] = v;
                    }
            }
    }

    void pointElement(const Rule& rule, const CeedInt* nodeOffsets, CeedInt stride, const double* c,
                      double* g, double* K) const {
        const int Q = rule.Q, P = rule.P;
        const std::size_t n = 3 * std::size_t(P);
        std::fill(K, K + n * n, 0.0);
        for (int q = 0; q < Q; ++q) {
            double A[3][3];
            const double m = inverse(rule, q, nodes_, nodeOffsets, stride, A);
            const double W = rule.weights[std::size_t(q)] * m;
            const double lambda = W * c[q], mu = W * c[4 * Q + q];
            if (lambda == 0.0 && mu == 0.0) continue;
            const double* gq = rule.grad.data() + std::size_t(q) * std::size_t(P) * 3;
            for (int i = 0; i < P; ++i)
                for (int a = 0; a < 3; ++a)
                    g[3 * i + a] = gq[3 * i] * A[0][a] + gq[3 * i + 1] * A[1][a] + gq[3 * i + 2] * A[2][a];
            for (int i = 0; i < P; ++i) {
                const double* gi = g + 3 * i;
                for (int j = i; j < P; ++j) {
                    const double* gj = g + 3 * j;
                    const double dot = mu * (gi[0] * gj[0] + gi[1] * gj[1] + gi[2] * gj[2]);
                    for (int a = 0; a < 3; ++a)
                        for (int b = 0; b < 3; ++b)
                            K[(std::size_t(a) * P + i) * n + std::size_t(b) * P + j] +=
                                lambda * gi[a] * gj[b] + mu * gi[b] * gj[a] + (a == b ? dot : 0.0);
                }
            }
        }
        // The lower blocks from the upper ones.
        for (int i = 0; i < P; ++i)
            for (int j = i + 1; j < P; ++j)
                for (int a = 0; a < 3; ++a)
                    for (int b = 0; b < 3; ++b)
                        K[(std::size_t(b) * P + j) * n + std::size_t(a) * P + i] =
                            K[(std::size_t(a) * P + i) * n + std::size_t(b) * P + j];
    }

    std::vector<Rule> rules_;
    const double* nodes_ = nullptr;
};

// A group without side products (its forms only add to the matrix) joins the first group with side
// products of the same kind, rank and degrees: the two sum their values and assemble one operator,
// one element matrix per element instead of two. With `sideValues`, a joined group's own values go to
// alone[k] (alone[k] stays empty for the others), so that its side products are still its forms' alone;
// without, every alone[k] is empty. The groups' values are made as adding the forms' whole arrays would
// (a key's forms in order, then a joined group's sum plus the side group's), element by element.
std::vector<SummedGroup<GroupKey>> evalJoinedGroups(const HcurlAssemblyCache& cache, fem::Mesh& mesh,
                                                    const std::vector<QpCoefficient>& coefficients,
                                                    const std::vector<GroupKey>& keys, bool sideValues,
                                                    std::vector<std::vector<std::vector<double>>>& alone,
                                                    bool perElement, std::vector<char>& single) {
    const auto sides = [](const GroupKey& key) { return key.newtonResidual || key.auxSource; };
    auto members = membersByKey(keys);
    const std::size_t n = members.size();
    std::vector<QpSum> sums(n);
    for (std::size_t k = 0; k < n; ++k)
        sums[k] = {members[k].second};
    std::vector<bool> joined(n, false), taken(n, false);
    for (std::size_t f = 0; f < n; ++f) {
        const GroupKey& key = members[f].first;
        if (sides(key)) continue;
        for (std::size_t k = 0; k < n; ++k) {
            const GroupKey& other = members[k].first;
            if (!sides(other) || taken[k] || other.kind != key.kind || other.rank != key.rank ||
                other.degrees != key.degrees)
                continue;
            sums[k] = {members[f].second, members[k].second};
            taken[k] = true;
            joined[f] = true;
            break;
        }
    }
    std::vector<QpSum> outputs;
    std::vector<std::size_t> kept, ownAt;
    for (std::size_t k = 0; k < n; ++k)
        if (!joined[k]) {
            kept.push_back(k);
            outputs.push_back(sums[k]);
        }
    ownAt.assign(kept.size(), n);
    for (std::size_t j = 0; j < kept.size() && sideValues; ++j)
        if (taken[kept[j]]) {
            ownAt[j] = outputs.size();
            outputs.push_back({members[kept[j]].second});
        }
    // With `perElement`, a sum of coefficients all constant on the elements keeps one value per element.
    std::vector<char> flags(outputs.size(), 0);
    for (std::size_t o = 0; o < outputs.size() && perElement; ++o) {
        flags[o] = 1;
        for (const auto& term : outputs[o])
            for (const int i : term)
                flags[o] = flags[o] && coefficients[std::size_t(i)].constant;
    }
    // A joined group's own values are read at the same places as its sum's.
    for (std::size_t j = 0; j < kept.size(); ++j)
        if (ownAt[j] != n) flags[ownAt[j]] = flags[j];
    auto values = evalSumsAtQps(cache, mesh, coefficients, outputs, flags);
    std::vector<SummedGroup<GroupKey>> groups;
    alone.assign(kept.size(), {});
    single.assign(kept.size(), 0);
    for (std::size_t j = 0; j < kept.size(); ++j) {
        groups.push_back({std::move(members[kept[j]].first), std::move(values[j])});
        single[j] = flags[j];
        if (ownAt[j] != n) alone[j] = std::move(values[ownAt[j]]);
    }
    return groups;
}

// Arrays that keep one value per element and component (flagged in `single`) given their Q equal values
// per point, as every route but the one-pass Nedelec one reads them.
void expandPerElement(const HcurlAssemblyCache& cache, std::vector<SummedGroup<GroupKey>>& groups,
                      std::vector<std::vector<std::vector<double>>>& alone, std::vector<char>& single) {
    const auto expand = [&](std::vector<std::vector<double>>& arrays, const std::vector<int>& degrees) {
        for (std::size_t g = 0; g < arrays.size(); ++g) {
            const std::size_t Q = std::size_t(
                fem::IntRules.Get(static_cast<fem::Geometry::Type>(cache.geoms[g]), degrees[g]).GetNPoints());
            const std::vector<double>& one = arrays[g];
            std::vector<double> full;
            fem::AssignFresh(full, one.size() * Q, 0.0);
            const auto values = static_cast<std::int64_t>(one.size());
            ostrel::Threads::for_each_block(
                values, [] { return 0; },
                [&](int&, std::int64_t begin, std::int64_t end) {
                    for (std::int64_t v = begin; v < end; ++v)
                        std::fill_n(full.data() + std::size_t(v) * Q, Q, one[std::size_t(v)]);
                });
            arrays[g] = std::move(full);
        }
    };
    for (std::size_t k = 0; k < groups.size(); ++k) {
        if (!single[k]) continue;
        expand(groups[k].coeff, groups[k].key.degrees);
        if (!alone[k].empty()) expand(alone[k], groups[k].key.degrees);
        single[k] = 0;
    }
}

} // namespace

namespace internal {
bool setValuePerElement(bool on) {
    return valuePerElement.exchange(on);
}
bool setElementFill(bool on) {
    return elementFill.exchange(on);
}
bool setAffineDiffusion(bool on) {
    return affineDiffusion.exchange(on);
}
std::uint64_t affineDiffusionCount() {
    return affineDiffusionAssemblies.load();
}
bool setAffineNedelec(bool on) {
    return affineNedelec.exchange(on);
}
std::uint64_t affineNedelecCount() {
    return affineNedelecAssemblies.load();
}
bool setDirectElasticity(bool on) {
    return directElasticity.exchange(on);
}
std::uint64_t directElasticityCount() {
    return directElasticityAssemblies.load();
}
} // namespace internal

std::unique_ptr<fem::SparseMatrix> assembleCeedForms(fem::FiniteElementSpace& space, const TimeStamp& stamp,
                                                     const std::vector<CeedFormSpec>& specs,
                                                     const fem::Vector& x1, fem::Vector& y1,
                                                     const fem::Vector& x2, fem::Vector& y2) {
    requireInitialized("assembleCeedForms");
    // Every slice is reached through quadViewForDegree: the base rule's data only where a form uses it.
    std::optional<PerformanceTracker> scope(std::in_place, "FastIntegrators::assemble::cache");
    HcurlAssemblyCache& cache = getOrBuildCache(space, stamp, BaseGeometry::OnRequest);
    const int vsize = cache.vsize;
    ostrel::Threads::zeroOnThreads(y1, vsize);
    ostrel::Threads::zeroOnThreads(y2, vsize);
    if (specs.empty()) {
        auto empty = std::make_unique<fem::SparseMatrix>(vsize, vsize);
        empty->Finalize(1);
        return empty;
    }
    for (const auto& s : specs)
        FEM_VERIFY(
            exactlyOne(s) == 1,
            "assembleCeedForms: each form must carry exactly one of scalar / vector / matrix coefficient.");
    for (const auto& s : specs) {
        FEM_VERIFY(!s.newtonResidual || x1.Size() >= vsize, "assembleCeedForms: form '"
                                                                << s.name << "' needs x1 of at least "
                                                                << vsize << " values, got " << x1.Size());
        FEM_VERIFY(!s.auxSource || x2.Size() >= vsize, "assembleCeedForms: form '"
                                                           << s.name << "' needs x2 of at least " << vsize
                                                           << " values, got " << x2.Size());
    }

    fem::Mesh& mesh = *space.GetMesh();
    const std::vector<int> w = geometryWeightOrders(cache, mesh);
    const std::size_t G = cache.groupElements.size();

    // One degree per group, the largest that any form of the same kind, rank and flags asks for, so
    // that every form that may share a summed group integrates on the same rule.
    std::vector<QpCoefficient> qps(specs.size());
    for (std::size_t j = 0; j < specs.size(); ++j) {
        const CeedFormSpec& sj = specs[j];
        QpCoefficient& q = qps[j];
        q.scalar = sj.scalar;
        q.vector = sj.vector;
        q.matrix = sj.matrix;
        q.marker = sj.marker;
        q.constant = sj.coefficientOrder == 0;
        q.degrees.assign(G, 0);
        for (std::size_t g = 0; g < G; ++g) {
            const int p = cache.orders[g];
            for (const CeedFormSpec& sx : specs) {
                if (sx.op != sj.op || componentsOf(sx) != componentsOf(sj) ||
                    sx.newtonResidual != sj.newtonResidual || sx.auxSource != sj.auxSource)
                    continue;
                // The form's own rule (trial + test + coefficient + transformation order, less
                // the deficit), so that the element-by-element route and this one integrate the
                // same quadrature and agree to round-off, also on non-affine and curved cells.
                const int S = std::max(0, 2 * p + sx.coefficientOrder + w[g] - sx.orderDeficit);
                q.degrees[g] = std::max(q.degrees[g], S);
            }
        }
    }
    scope.emplace("FastIntegrators::assemble::coefficients");
    std::vector<GroupKey> keys;
    keys.reserve(specs.size());
    for (std::size_t j = 0; j < specs.size(); ++j)
        keys.push_back({specs[j].op, componentsOf(specs[j]), specs[j].newtonResidual, specs[j].auxSource,
                        qps[j].degrees});
    // The side products of a zero vector are zero (y1 and y2 start at zero): left out.
    const bool product1 = !isZero(x1, vsize), product2 = !isZero(x2, vsize);
    std::vector<std::vector<std::vector<double>>> alone;
    // The one-pass route for first-order Nedelec forms on tetrahedra reads coefficients constant on the
    // elements once per element: they keep one value each there (the other routes get them expanded).
    bool perElement = elementFill.load() && affineNedelec.load() && valuePerElement.load();
    for (const GroupKey& key : keys)
        perElement = perElement &&
                     (key.kind == CeedOperatorKind::CurlCurl || key.kind == CeedOperatorKind::Mass) &&
                     key.rank == 1;
    for (const int geom : cache.geoms)
        perElement = perElement && geom == fem::Geometry::TETRAHEDRON;
    std::vector<char> single;
    auto groups = evalJoinedGroups(cache, mesh, qps, keys, product1 || product2, alone, perElement, single);

    const fem::FiniteElementSpace& nodesSpace = *mesh.GetNodes()->FESpace();
    // The attribute field, which only the operators read, is made before they are.
    const fem::FiniteElementSpace* attrSpace = nullptr;
    const int geomComponents = cache.dim * cache.spaceDim + 2;
    const int T = static_cast<int>(cache.chunks.size());

    // The pattern is formed only when a side product needs its pairs or a restriction does not give it
    // element by element.
    bool byElements = true;
    std::vector<bool> applied(groups.size(), false); // side products by an operator of `alone`
    for (std::size_t k = 0; k < groups.size(); ++k) {
        const GroupKey& key = groups[k].key;
        if (!(key.newtonResidual && product1) && !(key.auxSource && product2)) continue;
        byElements = false;
        applied[k] = !alone[k].empty();
    }
    std::vector<ChunkBlocks> blocks(static_cast<std::size_t>(T));
    // First-order Nédélec forms on straight tetrahedra: every group's element matrices and side products
    // in one pass over the elements, straight into the rows.
    if (elementFill.load() && affineNedelec.load()) {
        scope.emplace("FastIntegrators::assemble::tables");
        bool blocksRead = true;
        for (int t = 0; t < T && blocksRead; ++t)
            if (cache.chunks[std::size_t(t)].numElements != 0)
                blocksRead = readElementBlocks(cache.chunks[std::size_t(t)], blocks[std::size_t(t)]);
        std::optional<AffineNedelec> affine;
        if (blocksRead)
            affine = AffineNedelec::make(cache, space, mesh, groups, alone, single, product1, product2);
        if (affine) {
            scope.emplace("FastIntegrators::assemble::elements");
            std::vector<fem::Vector> partial1(product1 ? std::size_t(T) : 0),
                partial2(product2 ? std::size_t(T) : 0);
            AffineNedelec::Products products;
            if (product1) products = {&x1, products.x2, &partial1, products.partial2};
            if (product2) {
                products.x2 = &x2;
                products.partial2 = &partial2;
            }
            try {
                auto A = fillByElements(cache, blocks, [&](int t, const ElementVisit& visit) {
                    const ThreadChunk& chunk = cache.chunks[std::size_t(t)];
                    // Each chunk's partial sums are made and zeroed by its own thread.
                    if (product1) {
                        partial1[std::size_t(t)].SetSize(vsize);
                        partial1[std::size_t(t)] = 0.0;
                    }
                    if (product2) {
                        partial2[std::size_t(t)].SetSize(vsize);
                        partial2[std::size_t(t)] = 0.0;
                    }
                    affine->visitChunk(t, chunk, visit, products);
                });
                for (int t = 0; t < T; ++t) {
                    if (product1 && partial1[std::size_t(t)].Size() == vsize) y1 += partial1[std::size_t(t)];
                    if (product2 && partial2[std::size_t(t)].Size() == vsize) y2 += partial2[std::size_t(t)];
                }
                affineNedelecAssemblies.fetch_add(1);
                return A;
            } catch (const DegenerateElement&) {
            }
        }
        blocks = std::vector<ChunkBlocks>(static_cast<std::size_t>(T));
    }
    expandPerElement(cache, groups, alone, single);
    // The elasticity form: its element matrices straight into the rows, without operators.
    if (byElements && groups.size() == 1 && elementFill.load() && directElasticity.load()) {
        scope.emplace("FastIntegrators::assemble::tables");
        ensureAttributes(cache, mesh);
        if (const auto elasticity = DirectElasticity::make(cache, space, mesh, groups.front())) {
            scope.emplace("FastIntegrators::assemble::blocks");
            std::vector<ChunkBlocks> dofBlocks(static_cast<std::size_t>(T));
            ostrel::Threads::for_each_chunk_of_work(T, cache.numElements, [&](int t) {
                if (cache.chunks[std::size_t(t)].numElements != 0)
                    DirectElasticity::readBlocks(cache.chunks[std::size_t(t)], dofBlocks[std::size_t(t)]);
            });
            scope.emplace("FastIntegrators::assemble::elements");
            try {
                auto A = fillByElements(cache, dofBlocks, [&](int t, const ElementVisit& visit) {
                    elasticity->visitChunk(cache.chunks[std::size_t(t)], visit);
                });
                directElasticityAssemblies.fetch_add(1);
                return A;
            } catch (const DegenerateElement&) {
            }
        }
    }
    for (int t = 0; t < T && byElements; ++t)
        if (cache.chunks[std::size_t(t)].numElements != 0)
            byElements = readElementBlocks(cache.chunks[std::size_t(t)], blocks[std::size_t(t)]);
    // One operator whose pattern follows from the elements' dofs: its element matrices go straight into
    // the matrix, and where the form allows, its operator computes the geometry at its points.
    const bool direct = byElements && groups.size() == 1 && elementFill.load();
    const bool fused =
        direct && fusable(qfunctionFor(groups.front().key.kind, groups.front().key.rank), geomComponents);
    // The view of a slice at a degree: the bases alone for the fused operators.
    const auto viewOf = [&](GeomPart& part, int degree, int base, Ceed c) {
        return fused
                   ? quadBasesForDegree(part, degree, base, c, space, nodesSpace, *attrSpace)
                   : quadViewForDegree(part, degree, base, c, space, nodesSpace, *attrSpace, geomComponents);
    };

    // First every chunk's operators (one per group) and, on the first assembly, its pattern; then,
    // with every chunk's place in the gathered values known, each chunk's values straight into it.
    // The diffusion form on straight tetrahedra takes its element matrices from tables, without operators;
    // an element of zero or non-finite measure sends it to the general route, which names the element.
    if (direct && affineDiffusion.load()) {
        scope.emplace("FastIntegrators::assemble::tables");
        if (const auto affine = AffineDiffusion::make(cache, space, mesh, groups.front())) {
            scope.emplace("FastIntegrators::assemble::elements");
            try {
                auto A = fillByElements(cache, blocks, [&](int t, const ElementVisit& visit) {
                    affine->visitChunk(cache.chunks[std::size_t(t)], visit);
                });
                affineDiffusionAssemblies.fetch_add(1);
                return A;
            } catch (const DegenerateElement&) {
            }
        }
    }
    ensureAttributes(cache, mesh);
    attrSpace = cache.attr->space.get();
    scope.emplace("FastIntegrators::assemble::operators");
    std::vector<std::vector<std::unique_ptr<ceed::CeedOp>>> ops(static_cast<std::size_t>(T));
    std::vector<std::vector<std::unique_ptr<ceed::CeedOp>>> productOps(static_cast<std::size_t>(T));
    ostrel::Threads::for_each_chunk_of_work(T, cache.numElements, [&](int t) {
        ThreadChunk& chunk = cache.chunks[std::size_t(t)];
        if (chunk.numElements == 0) return;
        Ceed c = chunk.ceed;
        auto& chunkOps = ops[std::size_t(t)];
        auto& chunkProducts = productOps[std::size_t(t)];
        chunkOps.reserve(groups.size());
        chunkProducts.resize(groups.size());
        // The chunk's operator of group k on the given values (one array per element group).
        const auto operatorOf = [&](std::size_t k, const std::vector<std::vector<double>>& coeff) {
            const auto& group = groups[k];
            ceed::CeedQFunctionInfo info = qfunctionFor(group.key.kind, group.key.rank);
            FEM_VERIFY(info.apply_qf != nullptr, "assembleCeedForms: no kernel for operator kind "
                                                     << int(group.key.kind) << " of form group " << k);
            auto op = std::make_unique<ceed::CeedOp>(vsize, vsize, c);
            for (GeomPart& part : chunk.parts) {
                const int g = part.group;
                const int base = 2 * cache.orders[std::size_t(g)];
                const QuadView view = viewOf(part, group.key.degrees[std::size_t(g)], base, c);
                // The operators go before the summed values they read in place.
                QpVector qp = makeQpVector(c, part, view.points, group.key.rank, coeff[std::size_t(g)], true);
                info.coeff_vec = qp.vector;
                info.coeff_restr = qp.restriction;
                CeedOperator sub = nullptr;
                if (fused)
                    sub = fusedOperator(info, c, part, view);
                else
                    ceed::assembleCeedOperator(info, nullptr, 0, c, part.spaceRestriction,
                                               part.spaceRestriction, view.spaceBasis, view.spaceBasis,
                                               view.data, view.restriction, &sub);
                op->addSubOperator(sub);
            }
            op->finalize();
            return op;
        };
        for (std::size_t k = 0; k < groups.size(); ++k) {
            chunkOps.push_back(operatorOf(k, groups[k].coeff));
            if (applied[k]) chunkProducts[k] = operatorOf(k, alone[k]);
        }
        if (!byElements && chunk.cooPattern.empty())
            chunk.cooPattern = ceed::ceedOperatorAssembleCooPattern(*chunkOps.front());
    });

    scope.emplace("FastIntegrators::assemble::elements");
    if (direct) {
        try {
            return fillByElements(cache, blocks, [&](int t, const ElementVisit& visit) {
                ceed::ceedOperatorForEachElementMatrix(*ops[std::size_t(t)].front(), visit);
            });
        } catch (...) {
            // A kernel that computes the geometry fails on a point of zero or non-finite measure: the
            // stored records report it, naming the element and the point.
            ops.clear();
            if (fused)
                for (ThreadChunk& chunk : cache.chunks)
                    for (GeomPart& part : chunk.parts)
                        quadViewForDegree(part, groups.front().key.degrees[std::size_t(part.group)],
                                          2 * cache.orders[std::size_t(part.group)], chunk.ceed, space,
                                          nodesSpace, *attrSpace, geomComponents);
            throw;
        }
    }

    std::vector<std::size_t> offsets(std::size_t(T) + 1, 0);
    for (int t = 0; t < T; ++t) {
        const ThreadChunk& chunk = cache.chunks[std::size_t(t)];
        const std::size_t length = chunk.numElements == 0 ? 0
                                   : byElements           ? blocks[std::size_t(t)].pairs
                                                          : chunk.cooPattern.size();
        offsets[std::size_t(t) + 1] = offsets[std::size_t(t)] + length;
    }
    const std::size_t N = offsets.back();
    cache.cooValues.resize(N);
    std::vector<fem::Vector> partial1(static_cast<std::size_t>(T)), partial2(static_cast<std::size_t>(T));

    ostrel::Threads::for_each_chunk_of_work(T, cache.numElements, [&](int t) {
        ThreadChunk& chunk = cache.chunks[std::size_t(t)];
        if (chunk.numElements == 0) return;
        // A side product's partial sums only where that product is taken.
        if (product1) {
            partial1[std::size_t(t)].SetSize(vsize);
            partial1[std::size_t(t)] = 0.0;
        }
        if (product2) {
            partial2[std::size_t(t)].SetSize(vsize);
            partial2[std::size_t(t)] = 0.0;
        }
        const std::span<double> summed(cache.cooValues.data() + offsets[std::size_t(t)],
                                       offsets[std::size_t(t) + 1] - offsets[std::size_t(t)]);
        const std::span<const int> rows = chunk.cooPattern.rows(), cols = chunk.cooPattern.cols();
        std::vector<double>& more = chunk.groupValues;
        for (std::size_t k = 0; k < groups.size(); ++k) {
            const auto& group = groups[k];
            if (k > 0) more.resize(summed.size());
            // The first group fills the chunk's values; later ones are added to them.
            const std::span<double> vals = k == 0 ? summed : std::span<double>(more);
            ceed::ceedOperatorAssembleCooValuesInto(*ops[std::size_t(t)][k], vals);
            if (applied[k]) {
                // The group's matrix holds more than its own forms: their products without the matrix.
                const ceed::CeedOp& own = *productOps[std::size_t(t)][k];
                if (group.key.newtonResidual && product1)
                    own.AddMult(fem::Vector(const_cast<double*>(x1.GetData()), vsize),
                                partial1[std::size_t(t)]);
                if (group.key.auxSource && product2)
                    own.AddMult(fem::Vector(const_cast<double*>(x2.GetData()), vsize),
                                partial2[std::size_t(t)]);
            } else {
                if (group.key.newtonResidual && product1)
                    addCooProduct(rows, cols, vals, x1, partial1[std::size_t(t)]);
                if (group.key.auxSource && product2)
                    addCooProduct(rows, cols, vals, x2, partial2[std::size_t(t)]);
            }
            if (k > 0)
                for (std::size_t i = 0; i < summed.size(); ++i)
                    summed[i] += vals[i];
        }
    });
    ops.clear();
    productOps.clear();

    for (int t = 0; t < T; ++t) {
        if (partial1[std::size_t(t)].Size() == vsize) y1 += partial1[std::size_t(t)];
        if (partial2[std::size_t(t)].Size() == vsize) y2 += partial2[std::size_t(t)];
    }

    if (!cache.csrMap || cache.csrMap->cooLength() != N) {
        // Built before it replaces the kept map: a refused pattern leaves the cache as it was.
        const ThreadChunk* only = nullptr;
        int filled = 0;
        for (const auto& chunk : cache.chunks)
            if (chunk.numElements != 0) {
                only = &chunk;
                ++filled;
            }
        if (byElements) {
            std::vector<ceed::CooElementBlock> all;
            for (const auto& chunkBlocks : blocks)
                all.insert(all.end(), chunkBlocks.blocks.begin(), chunkBlocks.blocks.end());
            cache.csrMap = ceed::CooToCsrMap::buildFromElementBlocks(vsize, vsize, all);
        } else if (filled == 1) {
            cache.csrMap = ceed::CooToCsrMap::buildFromArrays(vsize, vsize, only->cooPattern.rows(),
                                                              only->cooPattern.cols());
        } else {
            std::vector<int> rows(N), cols(N);
            ostrel::Threads::for_each_chunk_of_work(T, cache.numElements, [&](int t) {
                const ThreadChunk& chunk = cache.chunks[std::size_t(t)];
                if (chunk.numElements == 0) return;
                const auto at = static_cast<std::ptrdiff_t>(offsets[std::size_t(t)]);
                std::copy(chunk.cooPattern.rows().begin(), chunk.cooPattern.rows().end(), rows.begin() + at);
                std::copy(chunk.cooPattern.cols().begin(), chunk.cooPattern.cols().end(), cols.begin() + at);
            });
            cache.csrMap = ceed::CooToCsrMap::build(vsize, vsize, rows, cols);
        }
    }
    return cache.csrMap->apply(cache.cooValues);
}

} // namespace ostrel::Core::WeakForms::FastIntegrators
