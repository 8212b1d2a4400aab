#include "Numerics/Hypre/HypreRanks.hpp"

#include "Core/Common/Logger.hpp"
#include "Numerics/Hypre/HypreRuntime.hpp"
#include "Numerics/Hypre/HypreSolvers.hpp"

#include <_hypre_parcsr_mv.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include <dlfcn.h>
#include <unistd.h>

namespace ostrel::Numerics {

namespace {

using ranks::JobHeader;
using ranks::LocalJob;

double ranksClock() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/// The pool of workers merged with this process (rank 0), its communicators of fewer ranks, and the
/// worker path whose start failed last (not tried again until the path changes).
struct Pool {
    MPI_Comm inter = MPI_COMM_NULL;
    MPI_Comm merged = MPI_COMM_NULL;
    int size = 0;
    std::map<int, MPI_Comm> jobComms;
    std::string failedPath;
    bool failedLogged = false;
};

Pool& pool() {
    // Never destroyed: the workers are shut down from an exit handler, after the static objects
    // made later than that handler's registration are gone.
    static Pool* p = new Pool;
    return *p;
}

RanksJobTimes& times() {
    static RanksJobTimes t;
    return t;
}

std::string libraryDirectory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&hypreWorkerPath), &info) == 0 || !info.dli_fname) return {};
    std::string path(info.dli_fname);
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool executable(const std::string& path) {
    return !path.empty() && ::access(path.c_str(), X_OK) == 0;
}

void failSpawn(const std::string& path, const std::string& why) {
    Pool& p = pool();
    if (!(p.failedLogged && p.failedPath == path))
        Logger::log(Verbosity::WARNING, "HYPRE on ranks: {}; solving in this process on one core instead.",
                    why);
    p.failedPath = path;
    p.failedLogged = true;
}

/// Frees the communicators and forgets the pool (after the workers were told to stop, or lost).
void releasePool(bool disconnect) {
    Pool& p = pool();
    for (auto& [n, comm] : p.jobComms)
        if (comm != MPI_COMM_NULL) MPI_Comm_free(&comm);
    p.jobComms.clear();
    // The merged communicator is freed and the workers disconnected through the one they were
    // spawned with (disconnecting the merged one as well waits for ever under Open MPI 4).
    if (p.merged != MPI_COMM_NULL) MPI_Comm_free(&p.merged);
    if (p.inter != MPI_COMM_NULL) {
        if (disconnect)
            MPI_Comm_disconnect(&p.inter);
        else
            MPI_Comm_free(&p.inter);
    }
    p.merged = MPI_COMM_NULL;
    p.inter = MPI_COMM_NULL;
    p.size = 0;
}

/// The communicator of a job on the first `n` ranks; every worker takes part in making it, so the
/// headers must have gone out.
MPI_Comm jobCommunicator(int n) {
    Pool& p = pool();
    if (n == p.size) return p.merged;
    auto it = p.jobComms.find(n);
    if (it != p.jobComms.end()) return it->second;
    MPI_Comm sub = MPI_COMM_NULL;
    ranks::checkMpi(MPI_Comm_split(p.merged, 0, 0, &sub), "splitting the pool");
    p.jobComms.emplace(n, sub);
    return sub;
}

/// Cuthill-McKee order without the degree sort: breadth-first from a far end of each connected part
/// (the last node reached from its first node).
std::vector<int> levelSetOrder(int n, const int* I, const int* J) {
    std::vector<int> order;
    order.reserve(static_cast<std::size_t>(n));
    std::vector<char> seen(static_cast<std::size_t>(n), 0);
    std::vector<int> queue;
    queue.reserve(static_cast<std::size_t>(n));
    auto bfs = [&](int start, std::vector<int>& out, std::vector<char>& mark, char value) {
        std::size_t head = out.size();
        out.push_back(start);
        mark[static_cast<std::size_t>(start)] = value;
        while (head < out.size()) {
            const int i = out[head++];
            for (int k = I[i]; k < I[i + 1]; ++k) {
                const int j = J[k];
                if (mark[static_cast<std::size_t>(j)] != value) {
                    mark[static_cast<std::size_t>(j)] = value;
                    out.push_back(j);
                }
            }
        }
    };
    std::vector<char> probe(static_cast<std::size_t>(n), 0);
    for (int s = 0; s < n; ++s) {
        if (seen[static_cast<std::size_t>(s)]) continue;
        // The part's far end: the last node a search from s reaches.
        queue.clear();
        bfs(s, queue, probe, 1);
        const int far = queue.back();
        bfs(far, order, seen, 1);
    }
    return order;
}

std::uint64_t structureHash(int n, const int* I, const int* J) {
    std::uint64_t h = 1469598103934665603ull ^ static_cast<std::uint64_t>(n);
    auto mix = [&](std::uint64_t v) { h = (h ^ v) * 1099511628211ull; };
    for (int i = 0; i <= n; ++i)
        mix(static_cast<std::uint64_t>(I[i]));
    const int nnz = I[n];
    // Every column of every 7th entry: enough to tell two meshes apart at a fraction of the cost.
    for (int k = 0; k < nnz; k += 7)
        mix(static_cast<std::uint64_t>(J[k]));
    return h;
}

std::vector<HYPRE_BigInt> evenOffsets(int n, int parts) {
    std::vector<HYPRE_BigInt> offsets(static_cast<std::size_t>(parts) + 1);
    for (int r = 0; r <= parts; ++r)
        offsets[static_cast<std::size_t>(r)] =
            static_cast<HYPRE_BigInt>((static_cast<long long>(n) * r) / parts);
    return offsets;
}

struct PackedBlock {
    std::vector<long long> meta;
    std::vector<HYPRE_Int> I;
    std::vector<HYPRE_BigInt> J;
    std::vector<double> data;
};

/// Rank r's rows of a matrix, renumbered.
void packBlock(const ParentJob& job, const ParentJob::Matrix& m, const std::vector<HYPRE_BigInt>& rowOffsets,
               const RanksPartition* rowPart, const RanksPartition* colPart, int r, PackedBlock& out) {
    const int first = static_cast<int>(rowOffsets[static_cast<std::size_t>(r)]);
    const int end = static_cast<int>(rowOffsets[static_cast<std::size_t>(r) + 1]);
    const bool rowPerm = rowPart && !rowPart->perm.empty();
    const bool colPerm = colPart && !colPart->iperm.empty();
    out.I.resize(static_cast<std::size_t>(end - first) + 1);
    std::size_t nnz = 0;
    for (int i = first; i < end; ++i) {
        const int old = rowPerm ? rowPart->perm[static_cast<std::size_t>(i)] : i;
        out.I[static_cast<std::size_t>(i - first)] = static_cast<HYPRE_Int>(nnz);
        nnz += static_cast<std::size_t>(m.I[old + 1] - m.I[old]);
    }
    out.I[static_cast<std::size_t>(end - first)] = static_cast<HYPRE_Int>(nnz);
    out.J.resize(nnz);
    out.data.resize(nnz);
    std::size_t k = 0;
    for (int i = first; i < end; ++i) {
        const int old = rowPerm ? rowPart->perm[static_cast<std::size_t>(i)] : i;
        for (int e = m.I[old]; e < m.I[old + 1]; ++e, ++k) {
            const int c = m.J[e];
            out.J[k] = colPerm ? colPart->iperm[static_cast<std::size_t>(c)] : c;
            out.data[k] = m.data[e];
        }
    }
    out.meta = {m.rowSpace, m.colSpace, static_cast<long long>(nnz)};
    (void)job;
}

} // namespace

int hypreRanksFor(int rows) {
    if (const char* env = std::getenv("OSTREL_HYPRE_RANKS"); env && *env) {
        char* end = nullptr;
        const long v = std::strtol(env, &end, 10);
        if (*end != '\0' || v < 0 || v > 256)
            throw std::invalid_argument(std::string("OSTREL_HYPRE_RANKS is '") + env +
                                        "'; expected a whole number from 0 (never use ranks) to 256");
        return v == 0 ? 1 : static_cast<int>(v);
    }
    const int threads = omp_get_max_threads();
    return threads > 1 && rows >= kRanksMinRows ? threads : 1;
}

std::string hypreWorkerPath() {
    if (const char* env = std::getenv("OSTREL_HYPRE_WORKER"); env && *env)
        return executable(env) ? std::string(env) : std::string();
    const std::string dir = libraryDirectory();
    for (const char* candidate : {"/ostrel_hypre_worker", "/../libexec/ostrel/ostrel_hypre_worker"}) {
        const std::string path = dir + candidate;
        if (executable(path)) return path;
    }
    return {};
}

int hypreRanksPoolSize() {
    return pool().size;
}

bool ensureHypreRanks(int n) {
    Pool& p = pool();
    if (n <= 1) return true;
    if (p.size >= n) return true;
    const std::string path = hypreWorkerPath();
    const char* env = std::getenv("OSTREL_HYPRE_WORKER");
    const std::string key = path.empty() ? std::string("missing:") + (env ? env : "") : path;
    if (p.failedLogged && p.failedPath == key) return false;
    if (path.empty()) {
        failSpawn(key, env && *env
                           ? std::string("the worker program OSTREL_HYPRE_WORKER='") + env +
                                 "' is not an executable file"
                           : "the worker program ostrel_hypre_worker was not found beside the library " +
                                 libraryDirectory() + " (set OSTREL_HYPRE_WORKER to its path)");
        return false;
    }
    ensureHypreRuntime();
    if (p.size > 0) shutdownHypreRanks();
    // Oversubscribed machines (more ranks than cores) still start the workers.
    ::setenv("OMPI_MCA_rmaps_base_oversubscribe", "1", 0);
    MPI_Comm_set_errhandler(MPI_COMM_SELF, MPI_ERRORS_RETURN);
    const std::string pid = std::to_string(static_cast<long>(::getpid()));
    std::vector<char> pidArg(pid.begin(), pid.end());
    pidArg.push_back('\0');
    char* argv[] = {pidArg.data(), nullptr};
    std::vector<int> codes(static_cast<std::size_t>(n - 1), MPI_SUCCESS);
    MPI_Comm inter = MPI_COMM_NULL;
    const double t0 = ranksClock();
    int status =
        MPI_Comm_spawn(path.c_str(), argv, n - 1, MPI_INFO_NULL, 0, MPI_COMM_SELF, &inter, codes.data());
    bool ok = status == MPI_SUCCESS && inter != MPI_COMM_NULL;
    for (int c : codes)
        ok = ok && c == MPI_SUCCESS;
    MPI_Comm merged = MPI_COMM_NULL;
    if (ok) {
        MPI_Comm_set_errhandler(inter, MPI_ERRORS_RETURN);
        ok = MPI_Intercomm_merge(inter, 0, &merged) == MPI_SUCCESS;
    }
    if (!ok) {
        if (inter != MPI_COMM_NULL) MPI_Comm_free(&inter);
        failSpawn(key, "starting " + std::to_string(n - 1) + " workers (" + path + ") failed (MPI error " +
                           std::to_string(status) + ")");
        return false;
    }
    MPI_Comm_set_errhandler(merged, MPI_ERRORS_RETURN);
    p.inter = inter;
    p.merged = merged;
    p.size = n;
    p.failedLogged = false;
    p.failedPath.clear();
    Logger::log(Verbosity::DEBUG, "HYPRE on ranks: {} workers started in {:.2f} s.", n - 1,
                ranksClock() - t0);
    return true;
}

void shutdownHypreRanks() {
    Pool& p = pool();
    if (p.size == 0) return;
    JobHeader header;
    header.kind = static_cast<int>(ranks::JobKind::Shutdown);
    bool sent = true;
    for (int w = 1; w < p.size; ++w)
        sent =
            MPI_Send(&header, sizeof(JobHeader), MPI_BYTE, w, ranks::kTagHeader, p.merged) == MPI_SUCCESS &&
            sent;
    releasePool(sent);
}

RanksOrdering ranksOrdering() {
    const char* env = std::getenv("OSTREL_HYPRE_ORDERING");
    if (!env || !*env || std::strcmp(env, "levels") == 0) return RanksOrdering::LevelSets;
    if (std::strcmp(env, "given") == 0) return RanksOrdering::Given;
    throw std::invalid_argument(std::string("OSTREL_HYPRE_ORDERING is '") + env +
                                "'; expected 'given' or 'levels'");
}

const RanksPartition& partitionForRanks(int n, const int* I, const int* J, int parts,
                                        RanksOrdering ordering) {
    struct Cached {
        std::uint64_t hash = 0;
        int n = -1, parts = 0;
        RanksOrdering ordering = RanksOrdering::Given;
        RanksPartition partition;
    };
    static Cached cache;
    const double t0 = ranksClock();
    const std::uint64_t hash = structureHash(n, I, J);
    if (cache.n == n && cache.parts == parts && cache.ordering == ordering && cache.hash == hash) {
        cache.partition.seconds = ranksClock() - t0;
        return cache.partition;
    }
    RanksPartition p;
    if (ordering == RanksOrdering::LevelSets) {
        p.perm = levelSetOrder(n, I, J);
        p.iperm.assign(static_cast<std::size_t>(n), 0);
        for (int i = 0; i < n; ++i)
            p.iperm[static_cast<std::size_t>(p.perm[static_cast<std::size_t>(i)])] = i;
    }
    p.offsets = evenOffsets(n, parts);
    p.seconds = ranksClock() - t0;
    cache = {hash, n, parts, ordering, std::move(p)};
    return cache.partition;
}

const RanksJobTimes& lastRanksJobTimes() {
    return times();
}

void runOnRanks(ParentJob& job) {
    Pool& p = pool();
    if (job.ranks < 2 || job.ranks > p.size)
        throw std::logic_error("runOnRanks: a job on " + std::to_string(job.ranks) +
                               " ranks needs a pool that large (it holds " + std::to_string(p.size) + ")");
    RanksJobTimes& t = times();
    t = RanksJobTimes{};
    t.ranks = job.ranks;
    const double t0 = ranksClock();
    const int nr = job.ranks;
    // Offsets of every space.
    std::vector<std::vector<HYPRE_BigInt>> offsets;
    for (const auto& s : job.spaces)
        offsets.push_back(s.partition ? s.partition->offsets : evenOffsets(s.size, nr));
    for (std::size_t s = 0; s < offsets.size(); ++s)
        if (static_cast<int>(offsets[s].size()) != nr + 1)
            throw std::logic_error("runOnRanks: space " + std::to_string(s) + " is cut into " +
                                   std::to_string(offsets[s].size() - 1) + " blocks, not " +
                                   std::to_string(nr));
    auto partOf = [&](int space) { return job.spaces.at(static_cast<std::size_t>(space)).partition; };

    JobHeader header;
    header.kind = static_cast<int>(job.kind);
    header.ranks = nr;
    header.spaces = static_cast<int>(job.spaces.size());
    header.matrices = static_cast<int>(job.matrices.size());
    header.vectors = static_cast<int>(job.vectors.size());
    header.ints = static_cast<int>(job.ints.size());
    header.reals = static_cast<int>(job.reals.size());
    header.firstOutput = job.firstOutput;

    // Pack every rank's blocks on the threads.
    const std::size_t nm = job.matrices.size(), nv = job.vectors.size();
    std::vector<std::vector<PackedBlock>> blocks(static_cast<std::size_t>(nr), std::vector<PackedBlock>(nm));
    std::vector<std::vector<std::vector<double>>> values(static_cast<std::size_t>(nr),
                                                         std::vector<std::vector<double>>(nv));
#pragma omp parallel for schedule(dynamic, 1)
    for (int r = 0; r < nr; ++r) {
        for (std::size_t m = 0; m < nm; ++m) {
            const auto& mat = job.matrices[m];
            packBlock(job, mat, offsets[static_cast<std::size_t>(mat.rowSpace)], partOf(mat.rowSpace),
                      partOf(mat.colSpace), r, blocks[static_cast<std::size_t>(r)][m]);
        }
        for (std::size_t v = 0; v < nv; ++v) {
            const auto& vec = job.vectors[v];
            const auto& off = offsets[static_cast<std::size_t>(vec.space)];
            const RanksPartition* part = partOf(vec.space);
            const auto first = static_cast<std::size_t>(off[static_cast<std::size_t>(r)]);
            const auto end = static_cast<std::size_t>(off[static_cast<std::size_t>(r) + 1]);
            auto& out = values[static_cast<std::size_t>(r)][v];
            out.resize(end - first);
            for (std::size_t i = first; i < end; ++i)
                out[i - first] =
                    vec.in[part && !part->perm.empty() ? static_cast<std::size_t>(part->perm[i]) : i];
        }
    }

    try {
        for (int w = 1; w < p.size; ++w)
            ranks::checkMpi(MPI_Send(&header, sizeof(JobHeader), MPI_BYTE, w, ranks::kTagHeader, p.merged),
                            "sending a job's header");
        const MPI_Comm comm = jobCommunicator(nr);
        // Everything goes out at once, so that the workers copy their blocks at the same time.
        std::vector<MPI_Request> requests;
        std::vector<std::vector<long long>> metas;
        metas.reserve(static_cast<std::size_t>(nr) * (nm + nv));
        auto isend = [&](const void* data, std::size_t count, MPI_Datatype type, int to) {
            if (count == 0) return;
            requests.emplace_back();
            ranks::checkMpi(MPI_Isend(data, static_cast<int>(count), type, to, ranks::kTagData, p.merged,
                                      &requests.back()),
                            "sending a job's data");
        };
        requests.reserve(static_cast<std::size_t>(nr) * (2 + offsets.size() + 4 * nm + 2 * nv));
        for (int w = 1; w < nr; ++w) {
            isend(job.ints.data(), job.ints.size(), MPI_LONG_LONG, w);
            isend(job.reals.data(), job.reals.size(), MPI_DOUBLE, w);
            for (const auto& off : offsets)
                isend(off.data(), off.size(), MPI_INT, w);
            for (const auto& b : blocks[static_cast<std::size_t>(w)]) {
                isend(b.meta.data(), b.meta.size(), MPI_LONG_LONG, w);
                isend(b.I.data(), b.I.size(), MPI_INT, w);
                isend(b.J.data(), b.J.size(), MPI_INT, w);
                isend(b.data.data(), b.data.size(), MPI_DOUBLE, w);
            }
            for (std::size_t v = 0; v < nv; ++v) {
                metas.push_back({job.vectors[v].space});
                isend(metas.back().data(), 1, MPI_LONG_LONG, w);
                const auto& d = values[static_cast<std::size_t>(w)][v];
                isend(d.data(), d.size(), MPI_DOUBLE, w);
            }
        }
        ranks::checkMpi(MPI_Waitall(static_cast<int>(requests.size()), requests.data(), MPI_STATUSES_IGNORE),
                        "sending a job's data");
        for (int w = 1; w < nr; ++w) {
            blocks[static_cast<std::size_t>(w)].clear();
            values[static_cast<std::size_t>(w)].clear();
        }
        const double t1 = ranksClock();
        t.distribute = t1 - t0;

        LocalJob local;
        local.comm = comm;
        local.rank = 0;
        local.size = nr;
        local.kind = job.kind;
        local.ints = job.ints;
        local.reals = job.reals;
        local.offsets = offsets;
        local.firstOutput = job.firstOutput;
        for (std::size_t m = 0; m < nm; ++m) {
            auto& b = blocks[0][m];
            LocalJob::Block block;
            block.rowSpace = job.matrices[m].rowSpace;
            block.colSpace = job.matrices[m].colSpace;
            block.I = std::move(b.I);
            block.J = std::move(b.J);
            block.data = std::move(b.data);
            local.matrices.push_back(std::move(block));
        }
        for (std::size_t v = 0; v < nv; ++v)
            local.vectors.push_back({job.vectors[v].space, std::move(values[0][v])});
        ranks::runJob(local);
        t.build = local.buildSeconds;
        t.setup = local.setupSeconds;
        t.solve = local.solveSeconds;

        // The output vectors, back into the original numbering.
        const double t2 = ranksClock();
        for (std::size_t v = static_cast<std::size_t>(job.firstOutput); v < nv; ++v) {
            const auto& vec = job.vectors[v];
            const auto& off = offsets[static_cast<std::size_t>(vec.space)];
            const RanksPartition* part = partOf(vec.space);
            const bool perm = part && !part->perm.empty();
            std::vector<std::vector<double>> received(static_cast<std::size_t>(nr));
            received[0] = std::move(local.vectors[v].data);
            std::vector<MPI_Request> recvs;
            for (int w = 1; w < nr; ++w) {
                auto& buf = received[static_cast<std::size_t>(w)];
                buf.resize(static_cast<std::size_t>(off[static_cast<std::size_t>(w) + 1] -
                                                    off[static_cast<std::size_t>(w)]));
                recvs.emplace_back();
                ranks::checkMpi(MPI_Irecv(buf.data(), static_cast<int>(buf.size()), MPI_DOUBLE, w,
                                          ranks::kTagResult, p.merged, &recvs.back()),
                                "receiving a result");
            }
            ranks::checkMpi(MPI_Waitall(static_cast<int>(recvs.size()), recvs.data(), MPI_STATUSES_IGNORE),
                            "receiving a result");
#pragma omp parallel for schedule(static)
            for (int r = 0; r < nr; ++r) {
                const auto& buf = received[static_cast<std::size_t>(r)];
                const auto first = static_cast<std::size_t>(off[static_cast<std::size_t>(r)]);
                for (std::size_t i = 0; i < buf.size(); ++i)
                    vec.out[perm ? static_cast<std::size_t>(part->perm[first + i]) : first + i] = buf[i];
            }
        }
        t.gather = ranksClock() - t2;
        job.outInts = std::move(local.outInts);
        job.outReals = std::move(local.outReals);
        job.hypreError = local.hypreError;
    } catch (...) {
        // The workers' state is unknown: drop them (the next solve starts new ones).
        releasePool(false);
        throw;
    }
}

// ---- RanksPcg -------------------------------------------------------------------------------------------

RanksPcg::RanksPcg(int ranks, const fem::HypreBoomerAMG& amg) : ranks_(ranks), amg_(amg) {}

void RanksPcg::SetOperator(const fem::Operator& op) {
    const auto* m = dynamic_cast<const fem::HypreParMatrix*>(&op);
    if (!m) throw std::invalid_argument("RanksPcg: the operator must be a HypreParMatrix");
    matrix_ = m;
    fem::IterativeSolver::SetOperator(op);
}

void RanksPcg::Mult(const fem::Vector& b, fem::Vector& x) const {
    if (!matrix_) throw std::logic_error("RanksPcg::Mult: the operator has not been set");
    VerifySizes("RanksPcg", b, x);
    StartSolve();
    hypre_ParCSRMatrix* a = *matrix_;
    hypre_CSRMatrix* diag = hypre_ParCSRMatrixDiag(a);
    const int n = hypre_CSRMatrixNumRows(diag);
    if (hypre_CSRMatrixNumNonzeros(hypre_ParCSRMatrixOffd(a)) != 0)
        throw std::logic_error(
            "RanksPcg: the matrix has an off-diagonal block; expected a single-process matrix");
    if (!iterative_mode) x = 0.0;
    const RanksPartition& partition =
        partitionForRanks(n, hypre_CSRMatrixI(diag), hypre_CSRMatrixJ(diag), ranks_, ranksOrdering());
    ParentJob job;
    job.kind = ranks::JobKind::BoomerAmgPcg;
    job.ranks = ranks_;
    job.ints = {max_iter};
    job.reals = {rel_tol, abs_tol};
    const std::vector<double> amg = ranks::boomerAmgOptionsOf(static_cast<HYPRE_Solver>(amg_));
    job.reals.insert(job.reals.end(), amg.begin(), amg.end());
    job.spaces = {{n, &partition}};
    job.matrices = {{0, 0, hypre_CSRMatrixI(diag), hypre_CSRMatrixJ(diag), hypre_CSRMatrixData(diag)}};
    job.vectors = {{0, b.GetData(), nullptr}, {0, x.GetData(), x.GetData()}};
    job.firstOutput = 1;
    runOnRanks(job);
    times().partition = partition.seconds;
    hypreError_ = job.hypreError;
    const auto& I = job.outInts;
    const auto& R = job.outReals;
    initial_norm = R.at(ranks::PcgInitialNorm);
    if (I.at(ranks::PcgBreakdown)) {
        static const char* quantities[] = {"the preconditioned residual norm² (r, B r)", "(d, A d)"};
        Breakdown("CGSolver", static_cast<int>(I[ranks::PcgBreakdownIteration]),
                  quantities[I[ranks::PcgBreakdownQuantity] == 1 ? 1 : 0], R[ranks::PcgBreakdownValue],
                  false);
    }
    final_iter = static_cast<int>(I.at(ranks::PcgIterations));
    final_norm = R.at(ranks::PcgFinalNorm);
    converged = I.at(ranks::PcgConverged) != 0;
    if (print_level > 0)
        (*out_) << "RanksPcg: " << (converged ? "converged" : "did not converge") << " in " << final_iter
                << " iterations on " << ranks_ << " ranks, final norm " << final_norm << '\n';
}

} // namespace ostrel::Numerics
