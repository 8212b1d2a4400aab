#include "Numerics/Hypre/HypreRanksAms.hpp"

#include "Core/Machine/PerformanceTracker.hpp"
#include "Numerics/Hypre/HypreParMatrix.hpp"
#include "Numerics/Hypre/HypreParVector.hpp"

#include <_hypre_parcsr_mv.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>

namespace ostrel::Numerics {

namespace {

double amsClock() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

hypre_CSRMatrix* diagonalBlock(const fem::HypreParMatrix& m, const char* what) {
    hypre_ParCSRMatrix* a = m;
    if (hypre_CSRMatrixNumNonzeros(hypre_ParCSRMatrixOffd(a)) != 0)
        throw std::logic_error(std::string("RanksAms: the matrix ") + what +
                               " has an off-diagonal block; expected a single-process matrix");
    return hypre_ParCSRMatrixDiag(a);
}

std::atomic<long long> nextSession{1};

/// A fingerprint of a single-process matrix's rows, columns and values: the rows in slices of a fixed
/// size, each hashed on a thread of its own, and the slices' hashes hashed in turn (the same value
/// whatever the thread count).
std::uint64_t fingerprintOf(hypre_CSRMatrix* m) {
    const int n = hypre_CSRMatrixNumRows(m);
    constexpr int kSliceRows = 32768;
    const int slices = (n + kSliceRows - 1) / kSliceRows;
    const int* I = hypre_CSRMatrixI(m);
    const int* J = hypre_CSRMatrixJ(m);
    const double* data = hypre_CSRMatrixData(m);
    constexpr std::uint64_t kBasis = 1469598103934665603ull, kPrime = 1099511628211ull;
    std::vector<std::uint64_t> sliceHash(static_cast<std::size_t>(slices));
#pragma omp parallel for schedule(dynamic, 4)
    for (int s = 0; s < slices; ++s) {
        const int first = s * kSliceRows, end = std::min(n, first + kSliceRows);
        std::uint64_t h = kBasis;
        const auto mix = [&h](std::uint64_t w) { h = (h ^ w) * kPrime; };
        for (int i = first; i <= end; ++i)
            mix(static_cast<std::uint64_t>(static_cast<std::uint32_t>(I[i])));
        for (int k = I[first]; k < I[end]; ++k) {
            std::uint64_t bits = 0;
            std::memcpy(&bits, data + k, sizeof bits);
            mix(bits ^ (static_cast<std::uint64_t>(static_cast<std::uint32_t>(J[k])) << 1));
        }
        sliceHash[static_cast<std::size_t>(s)] = h;
    }
    std::uint64_t h = kBasis ^ static_cast<std::uint64_t>(n) ^
                      (static_cast<std::uint64_t>(hypre_CSRMatrixNumCols(m)) << 32);
    h = (h ^ static_cast<std::uint64_t>(hypre_CSRMatrixNumNonzeros(m))) * kPrime;
    for (const std::uint64_t slice : sliceHash)
        h = (h ^ slice) * kPrime;
    return h;
}

/// The ranks' partition of the edges (A's graph) and the vertices after the first of their edges.
void orderForRanks(int ranks, int nEdges, const int* aI, const int* aJ, int nVertices, const int* gI,
                   const int* gJ, RanksPartition& edges, RanksPartition& vertices) {
    edges = partitionForRanks(nEdges, aI, aJ, ranks, ranksOrdering());
    // Each vertex after the first (in the new numbering) of the edges it ends; a vertex of no edge last.
    std::vector<int> key(static_cast<std::size_t>(nVertices), nEdges);
    const bool permuted = !edges.iperm.empty();
    for (int e = 0; e < nEdges; ++e) {
        const int at = permuted ? edges.iperm[static_cast<std::size_t>(e)] : e;
        for (int k = gI[e]; k < gI[e + 1]; ++k)
            key[static_cast<std::size_t>(gJ[k])] = std::min(key[static_cast<std::size_t>(gJ[k])], at);
    }
    vertices = RanksPartition{};
    vertices.perm.resize(static_cast<std::size_t>(nVertices));
    {
        // The vertices in the order of their keys, ties in their own order: a counting sort (the keys are
        // edge positions, at most nEdges).
        std::vector<int> start(static_cast<std::size_t>(nEdges) + 2, 0);
        for (const int k : key)
            ++start[static_cast<std::size_t>(k) + 1];
        std::partial_sum(start.begin(), start.end(), start.begin());
        for (int v = 0; v < nVertices; ++v)
            vertices.perm[static_cast<std::size_t>(
                start[static_cast<std::size_t>(key[static_cast<std::size_t>(v)])]++)] = v;
    }
    vertices.iperm.resize(static_cast<std::size_t>(nVertices));
    for (int i = 0; i < nVertices; ++i)
        vertices.iperm[static_cast<std::size_t>(vertices.perm[static_cast<std::size_t>(i)])] = i;
    vertices.offsets.assign(static_cast<std::size_t>(ranks) + 1, 0);
    for (int r = 1; r < ranks; ++r) {
        const HYPRE_BigInt firstEdge = edges.offsets[static_cast<std::size_t>(r)];
        vertices.offsets[static_cast<std::size_t>(r)] =
            static_cast<HYPRE_BigInt>(std::lower_bound(vertices.perm.begin(), vertices.perm.end(), firstEdge,
                                                       [&](int v, HYPRE_BigInt first) {
                                                           return key[static_cast<std::size_t>(v)] < first;
                                                       }) -
                                      vertices.perm.begin());
    }
    vertices.offsets[static_cast<std::size_t>(ranks)] = nVertices;
}

} // namespace

namespace {
std::atomic<bool>& keptSegmentChosen() {
    static std::atomic<bool> kept{true};
    return kept;
}

/// The segment of the last session that went, kept for the next set-up (a solver made anew for every
/// solve, as the time-harmonic blocks' are, then writes into pages this process and the workers have met
/// before, instead of fresh ones).
struct SpareSegment {
    std::mutex mutex;
    std::shared_ptr<RanksSegment> segment;
    /// The process is ending: a segment is no longer kept, it goes (and its name with it, else it would
    /// hold its memory in /dev/shm after this process).
    bool closed = false;
};
SpareSegment& spareSegment() {
    // Never destroyed, as sessions may still go at exit; the segment it keeps goes at exit.
    static SpareSegment* spare = [] {
        auto* made = new SpareSegment;
        std::atexit([] {
            SpareSegment& s = spareSegment();
            std::shared_ptr<RanksSegment> going;
            {
                const std::lock_guard<std::mutex> lock(s.mutex);
                s.closed = true;
                going = std::move(s.segment);
            }
        });
        return made;
    }();
    return *spare;
}

/// The spare segment when it holds `bytes` at least (taken), else null.
std::shared_ptr<RanksSegment> takeSpareSegment(std::size_t bytes) {
    SpareSegment& spare = spareSegment();
    const std::lock_guard<std::mutex> lock(spare.mutex);
    if (!spare.segment || ranksSegmentBytes(*spare.segment) < bytes) return nullptr;
    return std::move(spare.segment);
}

/// Keeps `segment` as the spare, unless the spare is larger.
void keepSpareSegment(std::shared_ptr<RanksSegment> segment) {
    if (!segment) return;
    SpareSegment& spare = spareSegment();
    const std::lock_guard<std::mutex> lock(spare.mutex);
    if (spare.closed) return; // `segment` goes here
    if (!spare.segment || ranksSegmentBytes(*spare.segment) <= ranksSegmentBytes(*segment))
        spare.segment = std::move(segment);
}
} // namespace

namespace {
/// GivenProducts unless OSTREL_RANKS_AMS_SETUP is "hypre" (for comparisons in the benchmarks).
std::atomic<int>& setupRouteChosen() {
    static std::atomic<int> route{[] {
        const char* env = std::getenv("OSTREL_RANKS_AMS_SETUP");
        return static_cast<int>(env && std::string(env) == "hypre" ? ranks::AmsSetupRoute::HypreSetup
                                                                   : ranks::AmsSetupRoute::GivenProducts);
    }()};
    return route;
}
} // namespace

ranks::AmsSetupRoute ranksAmsSetupRoute() {
    return static_cast<ranks::AmsSetupRoute>(setupRouteChosen().load());
}

void setRanksAmsSetupRoute(ranks::AmsSetupRoute route) {
    setupRouteChosen().store(static_cast<int>(route));
}

namespace {
/// An edge's vertices (-1: none) with G's entries and s_d = (G x_d) / 2, side by side: the product reads
/// one record per neighbouring edge.
struct AmsEdgeEnds {
    int w[2] = {-1, -1};
    double g[2] = {0.0, 0.0};
    double s[3] = {0.0, 0.0, 0.0};
};
/// The `count` values of `key` in the row `row` being formed: `keys` and `values` hold the row's keys and
/// their values in the order of their first use (a new key's values zero), `rowOf` and `slotOf` (indexed
/// by key) the last row a key was met in and its slot there.
double* amsRowSlot(std::vector<int>& rowOf, std::vector<int>& slotOf, int key, int row,
                   std::vector<int>& keys, std::vector<double>& values, int count) {
    const auto k = static_cast<std::size_t>(key);
    if (rowOf[k] != row) {
        rowOf[k] = row;
        slotOf[k] = static_cast<int>(keys.size());
        keys.push_back(key);
        values.resize(values.size() + static_cast<std::size_t>(count), 0.0);
    }
    return values.data() + static_cast<std::size_t>(slotOf[k]) * static_cast<std::size_t>(count);
}
} // namespace

AmsAuxiliaryProducts amsAuxiliaryProducts(int edges, const int* aI, const int* aJ, const double* aData,
                                          int vertices, const int* gI, const int* gJ, const double* gData,
                                          const std::vector<const double*>& coordinates, bool gradient) {
    const double t0 = amsClock();
    const int dim = static_cast<int>(coordinates.size());
    const int count = dim + (gradient ? 1 : 0);
    const auto at = [](int i) { return static_cast<std::size_t>(i); };
    AmsAuxiliaryProducts out;
    if (dim < 1 || dim > 3) return out;
    std::vector<AmsEdgeEnds> ends(at(edges));
    int widest = 0;
#pragma omp parallel for schedule(static) reduction(max : widest)
    for (int e = 0; e < edges; ++e) {
        AmsEdgeEnds& end = ends[at(e)];
        widest = std::max(widest, gI[e + 1] - gI[e]);
        for (int k = gI[e], j = 0; k < gI[e + 1] && j < 2; ++k, ++j) {
            end.w[j] = gJ[k];
            end.g[j] = gData[k];
        }
        for (int d = 0; d < dim; ++d) {
            double sum = 0.0;
            for (int k = gI[e]; k < gI[e + 1]; ++k)
                sum += gData[k] * coordinates[at(d)][gJ[k]];
            end.s[d] = 0.5 * sum;
        }
    }
    if (widest > 2) return out; // not the gradient of lowest-order edges
    // G^T: the edges of every vertex with G's entry.
    std::vector<int> tI(at(vertices) + 1, 0), tE(at(gI[edges]));
    std::vector<double> tG(at(gI[edges]));
    for (int k = 0; k < gI[edges]; ++k)
        ++tI[at(gJ[k]) + 1];
    std::partial_sum(tI.begin(), tI.end(), tI.begin());
    {
        std::vector<int> next(tI.begin(), tI.end() - 1);
        for (int e = 0; e < edges; ++e)
            for (int k = gI[e]; k < gI[e + 1]; ++k) {
                const int slot = next[at(gJ[k])]++;
                tE[at(slot)] = e;
                tG[at(slot)] = gData[k];
            }
    }
    // Row v of |G|^T diag(s_d) A diag(s_d) |G| and of G^T A G: over the edges e of v, A's row e, and the
    // vertices w of each of its edges f. The rows in slices, each slice's entries gathered on the thread
    // that forms it and copied into place once the rows' lengths are known.
    constexpr int kSliceRows = 512;
    const int slices = (vertices + kSliceRows - 1) / kSliceRows;
    std::vector<std::vector<int>> sliceJ(at(slices));
    std::vector<std::vector<double>> sliceValues(at(slices));
    out.I.assign(at(vertices) + 1, 0);
#pragma omp parallel
    {
        // Per row: the weights of the edges f reached (sum over the row's edges e of G(e, v) s_d(e) A(e, f)),
        // then each f's weight spread over its vertices.
        std::vector<int> rowOfEdge(at(edges), -1), slotOfEdge(at(edges), 0), reached;
        std::vector<double> weight;
        std::vector<int> rowOf(at(vertices), -1), positionOf(at(vertices), 0);
#pragma omp for schedule(dynamic, 8)
        for (int slice = 0; slice < slices; ++slice) {
            std::vector<int>& cols = sliceJ[at(slice)];
            std::vector<double>& values = sliceValues[at(slice)];
            const int first = slice * kSliceRows, last = std::min(vertices, first + kSliceRows);
            cols.reserve(at(last - first) * 16);
            values.reserve(at(last - first) * 16 * at(count));
            for (int v = first; v < last; ++v) {
                reached.clear();
                weight.clear();
                for (int t = tI[at(v)]; t < tI[at(v) + 1]; ++t) {
                    const int e = tE[at(t)];
                    const AmsEdgeEnds& E = ends[at(e)];
                    const double gev = tG[at(t)];
                    double scale[4] = {std::abs(gev) * E.s[0], std::abs(gev) * E.s[1], std::abs(gev) * E.s[2],
                                       0.0};
                    if (gradient) scale[dim] = gev;
                    for (int k = aI[e]; k < aI[e + 1]; ++k) {
                        double* wf = amsRowSlot(rowOfEdge, slotOfEdge, aJ[k], v, reached, weight, count);
                        const double a = aData[k];
                        for (int m = 0; m < count; ++m)
                            wf[m] += scale[m] * a;
                    }
                }
                const std::size_t start = cols.size();
                for (std::size_t i = 0; i < reached.size(); ++i) {
                    const AmsEdgeEnds& F = ends[at(reached[i])];
                    const double* wf = weight.data() + i * at(count);
                    for (int j = 0; j < 2 && F.w[j] >= 0; ++j) {
                        double* entry = amsRowSlot(rowOf, positionOf, F.w[j], v, cols, values, count);
                        const double g = std::abs(F.g[j]);
                        for (int d = 0; d < dim; ++d)
                            entry[d] += wf[d] * F.s[d] * g;
                        if (gradient) entry[dim] += wf[dim] * F.g[j];
                    }
                }
                out.I[at(v) + 1] = static_cast<int>(cols.size() - start);
            }
        }
    }
    std::partial_sum(out.I.begin(), out.I.end(), out.I.begin());
    const std::size_t nnz = at(out.I[at(vertices)]);
    out.J.resize(nnz);
    out.values.assign(at(count), std::vector<double>(nnz));
#pragma omp parallel for schedule(dynamic, 8)
    for (int slice = 0; slice < slices; ++slice) {
        const std::size_t base = at(out.I[at(slice * kSliceRows)]);
        const std::vector<int>& cols = sliceJ[at(slice)];
        const std::vector<double>& values = sliceValues[at(slice)];
        std::copy(cols.begin(), cols.end(), out.J.begin() + static_cast<std::ptrdiff_t>(base));
        for (std::size_t k = 0; k < cols.size(); ++k)
            for (int m = 0; m < count; ++m)
                out.values[at(m)][base + k] = values[k * at(count) + at(m)];
    }
    out.seconds = amsClock() - t0;
    return out;
}

bool ranksAmsOnKeptSegment() {
    return keptSegmentChosen().load();
}

void setRanksAmsOnKeptSegment(bool kept) {
    keptSegmentChosen().store(kept);
}

std::uint64_t amsMatrixFingerprint(const fem::HypreParMatrix& A) {
    return fingerprintOf(diagonalBlock(A, "A"));
}

int hypreRanksForAms(int edges) {
    if (const char* env = std::getenv("OSTREL_HYPRE_RANKS"); env && *env) return hypreRanksFor(edges);
    const int threads = omp_get_max_threads();
    return threads > 1 && edges >= kRanksAmsMinRows ? threads : 1;
}

RanksAms::RanksAms(int ranks, const fem::HypreParMatrix& A, const fem::HypreParMatrix& G,
                   std::vector<const fem::HypreParVector*> coordinates, bool zeroBeta)
    : ranks_(ranks), A_(&A), rows_(A.Height()), G_(G), coordinates_(std::move(coordinates)),
      zeroBeta_(zeroBeta) {
    if (ranks_ < 2)
        throw std::invalid_argument("RanksAms: " + std::to_string(ranks_) + " ranks; expected 2 or more");
    if (coordinates_.empty() || coordinates_.size() > 3)
        throw std::invalid_argument("RanksAms: " + std::to_string(coordinates_.size()) +
                                    " coordinate vectors; expected 1 to 3");
    if (A.Height() != A.Width() || G.Height() != A.Height())
        throw std::invalid_argument("RanksAms: A is " + std::to_string(A.Height()) + " x " +
                                    std::to_string(A.Width()) + " and G has " + std::to_string(G.Height()) +
                                    " rows; expected a square A with as many rows as G");
    for (const fem::HypreParVector* c : coordinates_)
        if (!c || c->Size() != G.Width())
            throw std::invalid_argument("RanksAms: a coordinate vector of " +
                                        std::to_string(c ? c->Size() : -1) + " values for " +
                                        std::to_string(G.Width()) + " vertices");
}

RanksAms::~RanksAms() {
    try {
        release();
        // The ranks hold no session on it now.
        keepSpareSegment(std::move(segment_));
    } catch (...) {
        // The pool is gone or broken: its sessions went with it.
    }
}

void RanksAms::setUp() const {
    PerformanceTracker const scope("RanksAms::setup");
    const double t0 = amsClock();
    release();
    if (!ensureHypreRanks(ranks_))
        throw std::runtime_error("RanksAms: the " + std::to_string(ranks_) +
                                 " ranks of the AMS solve could not be started");
    hypre_CSRMatrix* a = diagonalBlock(*A_, "A");
    hypre_CSRMatrix* g = diagonalBlock(G_, "G");
    const int nEdges = hypre_CSRMatrixNumRows(a);
    const int nVertices = G_.Width();
    const int* gI = hypre_CSRMatrixI(g);
    const int* gJ = hypre_CSRMatrixJ(g);

    ParentJob job;
    job.kind = ranks::JobKind::Ams;
    job.ranks = ranks_;
    const long long id = nextSession.fetch_add(1);
    ranks::AmsSetupRoute route = ranksAmsSetupRoute();
    job.spaces = {{nEdges, &edges_}, {nVertices, &vertices_}};
    job.matrices = {{0, 0, hypre_CSRMatrixI(a), hypre_CSRMatrixJ(a), hypre_CSRMatrixData(a)},
                    {0, 1, gI, gJ, hypre_CSRMatrixData(g)}};
    // The auxiliary matrices, formed here on the threads in the vertices' given numbering (the job
    // renumbers them with the vertices). At 9e5 edges on 8 ranks HYPRE's triple products took 0.12-0.16 s
    // each of its 0.6-1.1 s set-up on the ranks, which then took 0.36-0.38 s; the four here 0.22-0.27 s, and
    // their hand-off 0.01 s more in the distribution and 0.03 s more on the ranks. A gradient of other than
    // lowest-order edges (a row of more than two vertices) is left to HYPRE.
    AmsAuxiliaryProducts products;
    productSeconds_ = 0.0;
    if (route != ranks::AmsSetupRoute::HypreSetup) {
        PerformanceTracker const forming("RanksAms::setup::products");
        std::vector<const double*> x;
        for (const fem::HypreParVector* c : coordinates_)
            x.push_back(c->GetData());
        products =
            amsAuxiliaryProducts(nEdges, hypre_CSRMatrixI(a), hypre_CSRMatrixJ(a), hypre_CSRMatrixData(a),
                                 nVertices, gI, gJ, hypre_CSRMatrixData(g), x, !zeroBeta_);
        productSeconds_ = products.seconds;
        if (products.values.empty()) route = ranks::AmsSetupRoute::HypreSetup;
        for (const std::vector<double>& values : products.values)
            job.matrices.push_back({1, 1, products.I.data(), products.J.data(), values.data()});
    }
    job.ints = {static_cast<long long>(ranks::AmsOperation::Setup), id,
                static_cast<long long>(coordinates_.size()), zeroBeta_ ? 1 : 0,
                static_cast<long long>(route)};
    for (const fem::HypreParVector* c : coordinates_)
        job.vectors.push_back({1, c->GetData(), nullptr});
    job.firstOutput = static_cast<int>(job.vectors.size());
    // The shared segment's fresh pages for the job's blocks are written (their first write costs more
    // than the blocks' copy) on a few threads of their own while the others cut the edges. On a segment
    // the session keeps, the ranks make their matrices on their blocks in it: its pages, written here,
    // are all the memory their A and G take, where a copy into HYPRE's fresh arrays in every rank cost
    // 0.13-0.3 s of the set-up at 9e5 edges on 8 ranks. A segment large enough is kept for the next
    // set-up (release() has ended the session on it by then); the jobs' segment is made large enough
    // for the session's applications alongside.
    const bool keep = ranksAmsOnKeptSegment();
    const int writers = std::max(1, omp_get_max_threads() / 2);
    const std::size_t bytes = ranksJobBytesBound(job);
    ParentJob later;
    later.ranks = ranks_;
    later.ints.assign(4, 0);
    later.reals.assign(1, 0.0);
    later.spaces = {{nEdges, nullptr}};
    later.vectors.assign(4, ParentJob::Vector{});
    const std::size_t laterBytes = ranksJobBytesBound(later);
    if (!keep) segment_.reset();
    std::exception_ptr writeFailed;
    std::thread write([&] {
        try {
            if (keep) {
                if (!segment_ || ranksSegmentBytes(*segment_) < bytes) {
                    segment_.reset();
                    segment_ = takeSpareSegment(bytes);
                    if (!segment_) segment_ = makeRanksSegment(bytes, writers);
                }
                // The workers meet their shares' pages while the edges are still being cut.
                announceRanksSegment(*segment_, ranks_);
                reserveRanksSegment(laterBytes, writers);
            } else {
                reserveRanksSegment(bytes, writers);
            }
        } catch (...) {
            writeFailed = std::current_exception();
        }
    });
    std::exception_ptr orderFailed;
    try {
        orderForRanks(ranks_, nEdges, hypre_CSRMatrixI(a), hypre_CSRMatrixJ(a), nVertices, gI, gJ, edges_,
                      vertices_);
    } catch (...) {
        orderFailed = std::current_exception();
    }
    write.join();
    if (writeFailed) std::rethrow_exception(writeFailed);
    if (orderFailed) std::rethrow_exception(orderFailed);
    job.kept = segment_;
    runOnRanks(job);
    segment_ = job.kept;
    if (job.outInts.at(ranks::AmsSessionHeld) != 1)
        throw std::runtime_error("RanksAms: HYPRE's AMS could not be set up on " + std::to_string(ranks_) +
                                 " ranks for " + std::to_string(nEdges) + " edges");
    productDifference_ =
        route == ranks::AmsSetupRoute::CheckedProducts ? job.outReals.at(ranks::AmsProductDifference) : -1.0;
    session_ = id;
    fingerprint_ = fingerprintOf(a);
    ++setups_;
    zeros_.assign(static_cast<std::size_t>(nEdges), 0.0);
    setupSeconds_ += amsClock() - t0;
}

bool RanksAms::setUpFor(const fem::HypreParMatrix& A) const {
    // The session's matrix may be gone by now (its owner made the new one first): only its size and its
    // fingerprint are read.
    if (session_ < 0 || A.Height() != rows_ || A.Width() != rows_) return false;
    return fingerprintOf(diagonalBlock(A, "A")) == fingerprint_;
}

void RanksAms::rebind(const fem::HypreParMatrix& A) {
    if (A.Height() != rows_ || A.Width() != rows_)
        throw std::invalid_argument("RanksAms::rebind: a matrix of " + std::to_string(A.Height()) + " x " +
                                    std::to_string(A.Width()) + " for a session of " + std::to_string(rows_) +
                                    " edges");
    A_ = &A;
}

void RanksAms::release() const {
    if (session_ < 0) return;
    const long long id = session_;
    session_ = -1;
    if (hypreRanksPoolSize() < ranks_) {
        // The pool went, and the workers' shares with it; this process's share goes now.
        ranks::dropAmsSession(id);
        return;
    }
    ParentJob job;
    job.kind = ranks::JobKind::Ams;
    job.ranks = ranks_;
    job.ints = {static_cast<long long>(ranks::AmsOperation::Release), id};
    job.spaces = {{rows_, &edges_}};
    runOnRanks(job);
}

void RanksAms::run(ranks::AmsOperation operation, std::vector<ParentJob::Vector> vectors, int firstOutput,
                   std::vector<long long> ints, std::vector<double> reals, ParentJob& job) const {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (session_ < 0 || hypreRanksPoolSize() < ranks_) setUp();
        PerformanceTracker const scope(operation == ranks::AmsOperation::Pcg ? "RanksAms::pcg"
                                                                             : "RanksAms::apply");
        const double t0 = amsClock();
        job = ParentJob{};
        job.kind = ranks::JobKind::Ams;
        job.ranks = ranks_;
        job.ints = {static_cast<long long>(operation), session_};
        job.ints.insert(job.ints.end(), ints.begin(), ints.end());
        job.reals = reals;
        job.spaces = {{rows_, &edges_}};
        job.vectors = vectors;
        for (ParentJob::Vector& v : job.vectors)
            if (!v.in) v.in = zeros_.data(); // zeros_ is sized by the set-up
        job.firstOutput = firstOutput;
        runOnRanks(job);
        applySeconds_ += amsClock() - t0;
        if (job.outInts.at(ranks::AmsSessionHeld) == 1) return;
        // A pool started anew since the set-up holds no session: set it up again, once.
        release();
    }
    throw std::runtime_error("RanksAms: the ranks do not hold the AMS session of " + std::to_string(rows_) +
                             " edges after setting it up again");
}

void RanksAms::checkSizes(const fem::Vector& b, const fem::Vector& x) const {
    if (b.Size() != rows_ || x.Size() != rows_)
        throw std::invalid_argument("RanksAms: vectors of " + std::to_string(b.Size()) + " and " +
                                    std::to_string(x.Size()) + " values for " + std::to_string(rows_) +
                                    " edges");
}

void RanksAms::apply(const fem::Vector& b, fem::Vector& x, bool fromX) const {
    checkSizes(b, x);
    ParentJob job;
    run(ranks::AmsOperation::Apply,
        {{0, b.GetData(), nullptr}, {0, fromX ? x.GetData() : nullptr, x.GetData()}}, 1, {}, {}, job);
}

namespace {
void checkPcgLimits(double tolerance, int maxIterations) {
    if (!(tolerance >= 0.0) || maxIterations < 0)
        throw std::invalid_argument("RanksAms::pcg: tolerance " + std::to_string(tolerance) + " and " +
                                    std::to_string(maxIterations) +
                                    " iterations; expected a tolerance and a limit of at least 0");
}
} // namespace

int RanksAms::pcg(const fem::Vector& b, fem::Vector& x, double tolerance, int maxIterations,
                  double& finalResidual, bool preconditionedNorm) const {
    checkPcgLimits(tolerance, maxIterations);
    checkSizes(b, x);
    ParentJob job;
    run(ranks::AmsOperation::Pcg, {{0, b.GetData(), nullptr}, {0, nullptr, x.GetData()}}, 1,
        {maxIterations, preconditionedNorm ? 0 : 1, repeatFirstCycle_ ? 1 : 0}, {tolerance}, job);
    lastPcgCycles_ = static_cast<int>(job.outInts.at(ranks::AmsCycles));
    finalResidual = job.outReals.at(ranks::AmsFinalResidual);
    return static_cast<int>(job.outInts.at(ranks::AmsIterations));
}

std::array<int, 2> RanksAms::pcgPair(const fem::Vector& b0, fem::Vector& x0, const fem::Vector& b1,
                                     fem::Vector& x1, double tolerance, int maxIterations,
                                     std::array<double, 2>& finalResiduals, bool preconditionedNorm) const {
    checkPcgLimits(tolerance, maxIterations);
    checkSizes(b0, x0);
    checkSizes(b1, x1);
    if (&x0 == &x1 || x0.GetData() == x1.GetData())
        throw std::invalid_argument("RanksAms::pcgPair: the two solutions share their " +
                                    std::to_string(rows_) + " values; expected two vectors");
    ParentJob job;
    run(ranks::AmsOperation::Pcg,
        {{0, b0.GetData(), nullptr},
         {0, b1.GetData(), nullptr},
         {0, nullptr, x0.GetData()},
         {0, nullptr, x1.GetData()}},
        2, {maxIterations, preconditionedNorm ? 0 : 1, repeatFirstCycle_ ? 1 : 0}, {tolerance}, job);
    lastPcgCycles_ = static_cast<int>(job.outInts.at(ranks::AmsCycles));
    finalResiduals = {job.outReals.at(ranks::AmsFinalResidual),
                      job.outReals.at(ranks::AmsSecondFinalResidual)};
    return {static_cast<int>(job.outInts.at(ranks::AmsIterations)),
            static_cast<int>(job.outInts.at(ranks::AmsSecondIterations))};
}

} // namespace ostrel::Numerics
