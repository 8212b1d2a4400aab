#include "Numerics/Hypre/HypreRanks.hpp"
#include "Numerics/Hypre/HypreRanksSystems.hpp"

#include "Core/Common/Logger.hpp"
#include "Numerics/Hypre/HypreRuntime.hpp"
#include "Fem/linalg/sparsemat.hpp"
#include "Numerics/Hypre/HypreSolvers.hpp"

#include <_hypre_parcsr_mv.h>
#include <metis.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <thread>
#include <utility>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/mman.h>
#include <unistd.h>

namespace ostrel::Numerics {

namespace {

/// Unlinks the segments of processes that ended without unlinking theirs (killed, or crashed): they
/// would hold their memory until the machine restarts.
void removeSegmentsOfEndedProcesses() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
        const std::string name = entry.path().filename().string();
        const std::string prefix = "ostrel-hypre-";
        if (name.rfind(prefix, 0) != 0) continue;
        const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            ::shm_unlink(("/" + name).c_str());
    }
}

} // namespace

/// A shared-memory segment of the jobs, made by this process and unlinked when it goes: the pool's, kept
/// from job to job (and by the workers, mapped) while it is large enough, or one a caller keeps for its
/// jobs (ParentJob::kept).
class RanksSegment {
public:
    /// `threads` write its pages (0: all of OpenMP's).
    explicit RanksSegment(std::size_t bytes, int threads = 0) : bytes_(std::max<std::size_t>(bytes, 64)) {
        removeSegmentsOfEndedProcesses();
        static long long counter = 0;
        name_ = "/ostrel-hypre-" + std::to_string(static_cast<long>(::getpid())) + "-" +
                std::to_string(++counter);
        const int fd = ::shm_open(name_.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
        if (fd < 0)
            throw std::runtime_error("HYPRE on ranks: the shared memory " + name_ + " cannot be made");
        if (::ftruncate(fd, static_cast<off_t>(bytes_)) != 0) {
            ::close(fd);
            ::shm_unlink(name_.c_str());
            throw std::runtime_error("HYPRE on ranks: " + std::to_string(bytes_) +
                                     " bytes of shared memory (" + name_ + ") cannot be had");
        }
        void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p == MAP_FAILED) {
            ::shm_unlink(name_.c_str());
            throw std::runtime_error("HYPRE on ranks: the shared memory " + name_ + " of " +
                                     std::to_string(bytes_) + " bytes cannot be mapped");
        }
        base_ = static_cast<char*>(p);
        populate(threads > 0 ? threads : omp_get_max_threads());
    }
    ~RanksSegment() {
        ::munmap(base_, bytes_);
        ::shm_unlink(name_.c_str());
    }
    RanksSegment(const RanksSegment&) = delete;
    RanksSegment& operator=(const RanksSegment&) = delete;
    char* base() const { return base_; }
    std::size_t bytes() const { return bytes_; }
    const std::string& name() const { return name_; }

private:
    /// Makes the pages at once, written in slices on the threads. Fresh memory costs most at its first
    /// write, not at its mapping: the blocks of an AMS set-up at 9e5 edges (196 MB, 8 threads) took 0.11 s
    /// to map with MAP_POPULATE and 0.2 s more to write, against 0.01 s for a second write; the first
    /// write is paid here, where a caller may overlap it with other work (reserveRanksSegment).
    void populate(int threads) {
        constexpr std::size_t kSlice = std::size_t{4} << 20;
        const long long slices = static_cast<long long>((bytes_ + kSlice - 1) / kSlice);
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
        for (long long k = 0; k < slices; ++k) {
            const std::size_t at = static_cast<std::size_t>(k) * kSlice;
            std::memset(base_ + at, 0, std::min(kSlice, bytes_ - at));
        }
    }

    std::size_t bytes_;
    std::string name_;
    char* base_ = nullptr;
};

namespace {

using ranks::JobHeader;
using ranks::LocalJob;

double ranksClock() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/// The pool of workers (reached through the communicator they were spawned with: worker w is its remote
/// rank w), and the worker path whose start failed last (not tried again until the path changes).
struct Pool {
    MPI_Comm inter = MPI_COMM_NULL;
    /// Workers (the remote ranks 0 ..).
    int size = 0;
    std::vector<long long> pids;
    long long jobs = 0;
    std::unique_ptr<RanksSegment> segment;
    std::string failedPath;
    bool failedLogged = false;
    /// The worker program that answered --probe as the worker (used by the starting thread only).
    std::string probed;
    /// Why the last start ahead failed (reported by the next solve that wants the workers).
    std::string startFailure;
    /// A start running on a thread of its own (startHypreRanksAhead): its worker count and key, and
    /// what it gave, taken over by the next call that needs the pool.
    std::thread starter;
    int starting = 0;
    std::string startingKey;
    const char* startingHow = "";
    struct Started {
        bool ok = false;
        MPI_Comm inter = MPI_COMM_NULL;
        std::vector<long long> pids;
        std::string why;
        double seconds = 0.0;
    };
    /// What the starting thread hands over, and whether the pool gave up waiting for it.
    struct Handoff {
        std::mutex mutex;
        std::condition_variable returned;
        bool done = false;
        bool abandoned = false;
        Started started;
    };
    std::shared_ptr<Handoff> handoff;
    /// A start that never returned from MPI was left on its thread: no MPI call is made for workers
    /// again in this process.
    std::atomic<bool> stuck{false};
    /// The seconds the last ensureHypreRanks waited for workers to start (spawning them, or for a
    /// start ahead to finish).
    double lastWait = 0.0;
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

/// Sets aside the communicator of workers that were stopped or lost without an orderly end, instead of
/// freeing it. A message they sent before they ended can still arrive; MPI keeps a message for a
/// communicator it does not know and hands it to the next communicator given the same context, so a
/// freed one's context taken by a new pool's would deliver an old job's result (or report) to the new
/// pool as its own. A communicator kept is never reused.
void setAsideCommunicator(MPI_Comm& comm) {
    static std::mutex mutex;
    static std::vector<MPI_Comm> keptAside;
    std::lock_guard<std::mutex> lock(mutex);
    if (comm != MPI_COMM_NULL) keptAside.push_back(comm);
    comm = MPI_COMM_NULL;
}

/// Frees the communicator and forgets the pool (after the workers were told to stop, or lost).
void releasePool(bool disconnect) {
    Pool& p = pool();
    p.pids.clear();
    p.segment.reset();
    if (p.inter != MPI_COMM_NULL) {
        if (disconnect)
            MPI_Comm_disconnect(&p.inter);
        else
            setAsideCommunicator(p.inter);
    }
    p.inter = MPI_COMM_NULL;
    p.size = 0;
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

/// METIS's k-way partition of the graph of the matrix (its diagonal left out): the rows part by part,
/// each part's in their given order, and where each part begins. Throws when METIS fails.
void metisPartition(int n, const int* I, const int* J, int parts, std::vector<int>& perm,
                    std::vector<HYPRE_BigInt>& offsets) {
    std::vector<idx_t> xadj(static_cast<std::size_t>(n) + 1, 0);
    std::vector<idx_t> adjncy;
    adjncy.reserve(static_cast<std::size_t>(I[n]));
    for (int i = 0; i < n; ++i) {
        for (int k = I[i]; k < I[i + 1]; ++k)
            if (J[k] != i) adjncy.push_back(J[k]);
        xadj[static_cast<std::size_t>(i) + 1] = static_cast<idx_t>(adjncy.size());
    }
    idx_t nvtxs = n, ncon = 1, nparts = parts, cut = 0;
    idx_t options[METIS_NOPTIONS];
    METIS_SetDefaultOptions(options);
    options[METIS_OPTION_NUMBERING] = 0;
    std::vector<idx_t> part(static_cast<std::size_t>(n), 0);
    const int status = METIS_PartGraphKway(&nvtxs, &ncon, xadj.data(), adjncy.data(), nullptr, nullptr,
                                           nullptr, &nparts, nullptr, nullptr, options, &cut, part.data());
    if (status != METIS_OK)
        throw std::runtime_error("HYPRE on ranks: METIS could not cut " + std::to_string(n) + " rows into " +
                                 std::to_string(parts) + " blocks (code " + std::to_string(status) + ")");
    offsets.assign(static_cast<std::size_t>(parts) + 1, 0);
    for (idx_t q : part)
        ++offsets[static_cast<std::size_t>(q) + 1];
    for (int r = 0; r < parts; ++r)
        offsets[static_cast<std::size_t>(r) + 1] += offsets[static_cast<std::size_t>(r)];
    std::vector<HYPRE_BigInt> next(offsets.begin(), offsets.end() - 1);
    perm.assign(static_cast<std::size_t>(n), 0);
    for (int i = 0; i < n; ++i)
        perm[static_cast<std::size_t>(next[static_cast<std::size_t>(part[static_cast<std::size_t>(i)])]++)] =
            i;
}

/// Rows grouped into aggregates of neighbours: a row whose neighbours are all free starts an aggregate
/// of itself and them; a row left over joins the aggregate of one of its neighbours (or starts its own
/// when it has none). Returns the aggregate count; agg receives each row's aggregate.
int aggregateRows(int n, const int* I, const int* J, std::vector<int>& agg) {
    agg.assign(static_cast<std::size_t>(n), -1);
    int count = 0;
    for (int i = 0; i < n; ++i) {
        if (agg[static_cast<std::size_t>(i)] >= 0) continue;
        bool free = true;
        for (int k = I[i]; k < I[i + 1] && free; ++k)
            free = agg[static_cast<std::size_t>(J[k])] < 0;
        if (!free) continue;
        for (int k = I[i]; k < I[i + 1]; ++k)
            agg[static_cast<std::size_t>(J[k])] = count;
        agg[static_cast<std::size_t>(i)] = count++;
    }
    // The rows left over: each joins an aggregate of a neighbour that was made in the first pass.
    std::vector<int> first(agg);
    for (int i = 0; i < n; ++i) {
        if (first[static_cast<std::size_t>(i)] >= 0) continue;
        int to = -1;
        for (int k = I[i]; k < I[i + 1] && to < 0; ++k)
            to = first[static_cast<std::size_t>(J[k])];
        agg[static_cast<std::size_t>(i)] = to >= 0 ? to : count++;
    }
    return count;
}

/// Smooths a cut of the rows into parts: a row on a border moves to the neighbouring part that holds
/// more of its neighbours than its own part does, while no part grows beyond 3 % above the mean (or
/// its size now) nor shrinks below 3 % under it. A few passes go over the rows on a border.
void smoothCut(int n, const int* I, const int* J, int parts, std::vector<int>& part) {
    std::vector<long long> size(static_cast<std::size_t>(parts), 0);
    for (int q : part)
        ++size[static_cast<std::size_t>(q)];
    const long long mean = (static_cast<long long>(n) + parts - 1) / parts;
    const long long most = std::max(mean + mean * 3 / 100, *std::max_element(size.begin(), size.end()));
    const long long least = std::min(mean - mean * 3 / 100, *std::min_element(size.begin(), size.end()));
    std::vector<int> links(static_cast<std::size_t>(parts), 0), border;
    auto visit = [&](int i) {
        const int p = part[static_cast<std::size_t>(i)];
        bool onBorder = false;
        for (int k = I[i]; k < I[i + 1]; ++k)
            if (part[static_cast<std::size_t>(J[k])] != p) {
                onBorder = true;
                break;
            }
        if (!onBorder) return false;
        for (int k = I[i]; k < I[i + 1]; ++k)
            if (J[k] != i) ++links[static_cast<std::size_t>(part[static_cast<std::size_t>(J[k])])];
        int to = -1;
        for (int k = I[i]; k < I[i + 1]; ++k) {
            const int q = part[static_cast<std::size_t>(J[k])];
            if (q != p &&
                (to < 0 || links[static_cast<std::size_t>(q)] > links[static_cast<std::size_t>(to)]))
                to = q;
        }
        if (to >= 0 && links[static_cast<std::size_t>(to)] > links[static_cast<std::size_t>(p)] &&
            size[static_cast<std::size_t>(to)] < most && size[static_cast<std::size_t>(p)] > least) {
            part[static_cast<std::size_t>(i)] = to;
            ++size[static_cast<std::size_t>(to)];
            --size[static_cast<std::size_t>(p)];
        }
        for (int k = I[i]; k < I[i + 1]; ++k)
            links[static_cast<std::size_t>(part[static_cast<std::size_t>(J[k])])] = 0;
        links[static_cast<std::size_t>(p)] = 0;
        return true;
    };
    // The rows on a border, found on the threads; the moves, which depend on one another, in order.
    std::vector<char> onBorder(static_cast<std::size_t>(n), 0);
#pragma omp parallel for schedule(static)
    for (int i = 0; i < n; ++i) {
        const int p = part[static_cast<std::size_t>(i)];
        for (int k = I[i]; k < I[i + 1]; ++k)
            if (part[static_cast<std::size_t>(J[k])] != p) {
                onBorder[static_cast<std::size_t>(i)] = 1;
                break;
            }
    }
    for (int i = 0; i < n; ++i)
        if (onBorder[static_cast<std::size_t>(i)]) border.push_back(i);
    for (int pass = 0; pass < 4; ++pass)
        for (int i : border)
            visit(i);
}

/// METIS's k-way partition of the aggregates' graph (aggregateRows; each aggregate weighs its rows,
/// each link between two the entries that join them), carried back to the rows: nearly the cut METIS
/// gives on the whole graph at a small part of its cost. The rows part by part, each part's in their
/// given order, and where each part begins. Throws when METIS fails.
void coarseMetisPartition(int n, const int* I, const int* J, int parts, std::vector<int>& perm,
                          std::vector<HYPRE_BigInt>& offsets) {
    std::vector<int> agg;
    const int na = aggregateRows(n, I, J, agg);
    // Too few aggregates to cut well (a small system): the whole graph is cut, at a small cost.
    if (na < 16 * parts) {
        metisPartition(n, I, J, parts, perm, offsets);
        return;
    }
    // The rows of every aggregate.
    std::vector<int> start(static_cast<std::size_t>(na) + 1, 0), rows(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        ++start[static_cast<std::size_t>(agg[static_cast<std::size_t>(i)]) + 1];
    for (int a = 0; a < na; ++a)
        start[static_cast<std::size_t>(a) + 1] += start[static_cast<std::size_t>(a)];
    {
        std::vector<int> next(start.begin(), start.end() - 1);
        for (int i = 0; i < n; ++i)
            rows[static_cast<std::size_t>(
                next[static_cast<std::size_t>(agg[static_cast<std::size_t>(i)])]++)] = i;
    }
    // The aggregates' links, on the threads (each a range of aggregates), then joined. The matrix's
    // pattern is symmetric, so are the links and their weights.
    std::vector<idx_t> xadj(static_cast<std::size_t>(na) + 1, 0), adjncy, adjwgt,
        vwgt(static_cast<std::size_t>(na));
    const int threads = std::max(1, std::min(omp_get_max_threads(), na / 1024 + 1));
    std::vector<std::vector<idx_t>> links(static_cast<std::size_t>(threads)),
        weights(static_cast<std::size_t>(threads));
#pragma omp parallel num_threads(threads)
    {
        const int t = omp_get_thread_num(), nt = omp_get_num_threads();
        const int first = static_cast<int>(static_cast<long long>(na) * t / nt);
        const int end = static_cast<int>(static_cast<long long>(na) * (t + 1) / nt);
        std::vector<idx_t>& adj = links[static_cast<std::size_t>(t)];
        std::vector<idx_t>& wgt = weights[static_cast<std::size_t>(t)];
        std::vector<idx_t> at(static_cast<std::size_t>(na), -1);
        for (int a = first; a < end; ++a) {
            const auto begin = static_cast<idx_t>(adj.size());
            for (int q = start[static_cast<std::size_t>(a)]; q < start[static_cast<std::size_t>(a) + 1];
                 ++q) {
                const int i = rows[static_cast<std::size_t>(q)];
                for (int k = I[i]; k < I[i + 1]; ++k) {
                    const int b = agg[static_cast<std::size_t>(J[k])];
                    if (b == a) continue;
                    idx_t& slot = at[static_cast<std::size_t>(b)];
                    if (slot < begin) {
                        slot = static_cast<idx_t>(adj.size());
                        adj.push_back(b);
                        wgt.push_back(1);
                    } else {
                        ++wgt[static_cast<std::size_t>(slot)];
                    }
                }
            }
            // This thread's count so far; made global below.
            xadj[static_cast<std::size_t>(a) + 1] = static_cast<idx_t>(adj.size());
            vwgt[static_cast<std::size_t>(a)] =
                start[static_cast<std::size_t>(a) + 1] - start[static_cast<std::size_t>(a)];
        }
    }
    for (int t = 0, a = 0; t < threads; ++t) {
        const idx_t base = static_cast<idx_t>(adjncy.size());
        const int end = static_cast<int>(static_cast<long long>(na) * (t + 1) / threads);
        for (; a < end; ++a)
            xadj[static_cast<std::size_t>(a) + 1] += base;
        adjncy.insert(adjncy.end(), links[static_cast<std::size_t>(t)].begin(),
                      links[static_cast<std::size_t>(t)].end());
        adjwgt.insert(adjwgt.end(), weights[static_cast<std::size_t>(t)].begin(),
                      weights[static_cast<std::size_t>(t)].end());
    }
    idx_t nvtxs = na, ncon = 1, nparts = parts, cut = 0;
    idx_t options[METIS_NOPTIONS];
    METIS_SetDefaultOptions(options);
    options[METIS_OPTION_NUMBERING] = 0;
    std::vector<idx_t> part(static_cast<std::size_t>(na), 0);
    const int status =
        METIS_PartGraphKway(&nvtxs, &ncon, xadj.data(), adjncy.data(), vwgt.data(), nullptr, adjwgt.data(),
                            &nparts, nullptr, nullptr, options, &cut, part.data());
    if (status != METIS_OK)
        throw std::runtime_error("HYPRE on ranks: METIS could not cut the " + std::to_string(na) +
                                 " aggregates of " + std::to_string(n) + " rows into " +
                                 std::to_string(parts) + " blocks (code " + std::to_string(status) + ")");
    std::vector<int> rowPart(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        rowPart[static_cast<std::size_t>(i)] =
            static_cast<int>(part[static_cast<std::size_t>(agg[static_cast<std::size_t>(i)])]);
    // The aggregates' rough borders, smoothed row by row.
    smoothCut(n, I, J, parts, rowPart);
    offsets.assign(static_cast<std::size_t>(parts) + 1, 0);
    for (int i = 0; i < n; ++i)
        ++offsets[static_cast<std::size_t>(rowPart[static_cast<std::size_t>(i)]) + 1];
    for (int r = 0; r < parts; ++r)
        offsets[static_cast<std::size_t>(r) + 1] += offsets[static_cast<std::size_t>(r)];
    std::vector<HYPRE_BigInt> next(offsets.begin(), offsets.end() - 1);
    perm.assign(static_cast<std::size_t>(n), 0);
    for (int i = 0; i < n; ++i)
        perm[static_cast<std::size_t>(
            next[static_cast<std::size_t>(rowPart[static_cast<std::size_t>(i)])]++)] = i;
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

/// A stretch of a rank's rows of a matrix, written into the segment by one thread: the rows are cut
/// finer than the ranks so that a thread held up (the machine is shared) does not hold up the job.
struct PackPiece {
    int rank = 0, matrix = 0;
    /// Its rows in the new numbering, and the position of its first entry in the rank's block.
    int first = 0, end = 0;
    long long firstEntry = 0;
};
constexpr int kPackPieceRows = 16384;
std::atomic<int>& packPieceRows() {
    static std::atomic<int> rows{kPackPieceRows};
    return rows;
}

/// The entry count of rows [first, end) (new numbering) of a matrix.
long long pieceEntries(const ParentJob::Matrix& m, const RanksPartition* rowPart, int first, int end) {
    const bool rowPerm = rowPart && !rowPart->perm.empty();
    long long nnz = 0;
    for (int i = first; i < end; ++i) {
        const int old = rowPerm ? rowPart->perm[static_cast<std::size_t>(i)] : i;
        nnz += m.I[old + 1] - m.I[old];
    }
    return nnz;
}

/// Writes rows [first, end) (new numbering) of a matrix, renumbered, into the block of the rank whose
/// rows start at `blockFirst`: its row starts I (from the piece's first entry `firstEntry` on), columns
/// J and values; the row start after the block's last row by the piece that ends at `blockEnd`.
void packPiece(const ParentJob::Matrix& m, const RanksPartition* rowPart, const RanksPartition* colPart,
               int blockFirst, int blockEnd, int first, int end, long long firstEntry, HYPRE_Int* I,
               HYPRE_BigInt* J, double* data) {
    const bool rowPerm = rowPart && !rowPart->perm.empty();
    const bool colPerm = colPart && !colPart->iperm.empty();
    auto k = static_cast<HYPRE_Int>(firstEntry);
    for (int i = first; i < end; ++i) {
        const int old = rowPerm ? rowPart->perm[static_cast<std::size_t>(i)] : i;
        I[i - blockFirst] = k;
        for (int e = m.I[old]; e < m.I[old + 1]; ++e, ++k) {
            const int c = m.J[e];
            J[k] = colPerm ? colPart->iperm[static_cast<std::size_t>(c)] : c;
            data[k] = m.data[e];
        }
    }
    if (end == blockEnd) I[end - blockFirst] = k;
}

/// Whether the process `pid` has ended (gone, or a zombie its parent has yet to reap).
bool processEnded(long long pid) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
    std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!file) return true;
    // "pid (comm) state ...": the state follows the last ')'.
    char buffer[512];
    const std::size_t got = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    buffer[got] = '\0';
    const char* close = std::strrchr(buffer, ')');
    return close && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X');
}

/// Waits, asleep between polls and at most `seconds`, until every process of `pids` has ended.
void awaitWorkersEnded(const std::vector<long long>& pids, double seconds) {
    const double until = ranksClock() + seconds;
    for (long long pid : pids)
        while (pid > 0 && !processEnded(pid) && ranksClock() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

/// The first worker whose process has ended, or 0.
long long lostWorker() {
    for (long long pid : pool().pids)
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return pid;
    return 0;
}

/// The bounds set by hand (tests); 0: the default, which follows the machine's load.
std::atomic<double>& workerReportSeconds() {
    static std::atomic<double> seconds{0.0};
    return seconds;
}

std::atomic<double>& workerStartSeconds() {
    static std::atomic<double> seconds{0.0};
    return seconds;
}

/// How many times longer than on an idle machine a start may take now: the load average of the last
/// minute per core, from 1 (a machine with cores to spare) to 10. On a machine whose cores are all
/// taken, MPI's start of the processes and each worker's own start (longer still in an instrumented
/// build) get a share of a core, and a fixed bound failed starts that were merely slow.
double startLoadFactor() {
    double load = 0.0;
    if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf", &load) != 1) load = 0.0;
        std::fclose(file);
    }
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (!(load > 0.0) || cores < 1) return 1.0;
    return std::clamp(load / static_cast<double>(cores), 1.0, 10.0);
}

/// Runs the program at `path` with --probe, without MPI: empty when it answers as the worker does,
/// else why not. Open MPI takes this process down when a spawned program fails to start (not
/// executable as a program, or exiting before it joins), so anything else is refused here.
std::string probeWorker(const std::string& path) {
    int fds[2];
    if (::pipe(fds) != 0) return "the worker program " + path + " cannot be asked what it is (no pipe)";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string probe = "--probe";
    std::vector<char> program(path.begin(), path.end());
    program.push_back('\0');
    char* argv[] = {program.data(), probe.data(), nullptr};
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return "the worker program " + path + " cannot be run (" + std::strerror(spawned) + ")";
    }
    // Its answer within 30 s, longer on a loaded machine (a program that waits for input or hangs is
    // not the worker).
    std::string answer;
    const double answerSeconds = 30.0 * startLoadFactor();
    const double until = ranksClock() + answerSeconds;
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    int status = 0;
    bool ended = false;
    while (!ended && ranksClock() < until) {
        char buffer[256];
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got > 0 && answer.size() < 4096) answer.append(buffer, static_cast<std::size_t>(got));
        if (got <= 0) {
            ended = ::waitpid(child, &status, WNOHANG) == child;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ::close(fds[0]);
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return "the worker program " + path + " did not answer --probe within " +
               fmt::format("{:.0f}", answerSeconds) + " s";
    }
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r'))
        answer.pop_back();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || answer != ranks::kWorkerProbeAnswer)
        return "the program " + path + " is not ostrel's HYPRE worker (asked with --probe, it answered '" +
               answer.substr(0, 80) + "', expected '" + ranks::kWorkerProbeAnswer + "')";
    return {};
}

/// Spawns n workers of the program at `path` and merges them with this process (rank 0). Touches
/// nothing of the pool: it may run on a thread of its own.
Pool::Started spawnWorkers(const std::string& path, int n) {
    Pool::Started out;
    const double t0 = ranksClock();
    // Asked once per program path and process (kept in the pool, which outlives the exit handlers'
    // wait for a start in flight).
    std::string& probed = pool().probed;
    if (probed != path) {
        out.why = probeWorker(path);
        if (!out.why.empty()) return out;
        probed = path;
    }
    const std::string pid = std::to_string(static_cast<long>(::getpid()));
    std::vector<char> pidArg(pid.begin(), pid.end());
    pidArg.push_back('\0');
    char* argv[] = {pidArg.data(), nullptr};
    std::vector<int> codes(static_cast<std::size_t>(n), MPI_SUCCESS);
    MPI_Comm inter = MPI_COMM_NULL;
    int status = MPI_Comm_spawn(path.c_str(), argv, n, MPI_INFO_NULL, 0, MPI_COMM_SELF, &inter, codes.data());
    bool ok = status == MPI_SUCCESS && inter != MPI_COMM_NULL;
    for (int c : codes)
        ok = ok && c == MPI_SUCCESS;
    if (!ok) {
        setAsideCommunicator(inter);
        out.why = "starting " + std::to_string(n) + " workers (" + path + ") failed (MPI error " +
                  std::to_string(status) + ")";
        return out;
    }
    MPI_Comm_set_errhandler(inter, MPI_ERRORS_RETURN);
    // Every worker reports its process id as soon as it has joined. One that ends before it does (it
    // crashed, or was killed) would leave a plain receive waiting for ever: the reports are awaited a
    // bounded time, asleep between polls.
    std::vector<long long> pids(static_cast<std::size_t>(n), 0);
    std::vector<MPI_Request> hellos(static_cast<std::size_t>(n), MPI_REQUEST_NULL);
    for (int w = 0; ok && w < n; ++w)
        ok = MPI_Irecv(&pids[static_cast<std::size_t>(w)], 1, MPI_LONG_LONG, w, ranks::kTagHello, inter,
                       &hellos[static_cast<std::size_t>(w)]) == MPI_SUCCESS;
    const double waitFor = hypreWorkerReportSeconds();
    const double until = ranksClock() + waitFor;
    int reported = 0;
    while (ok && reported < n) {
        int done = 0;
        ok = MPI_Testall(n, hellos.data(), &done, MPI_STATUSES_IGNORE) == MPI_SUCCESS;
        if (!ok || done) {
            reported = ok ? n : reported;
            break;
        }
        if (ranksClock() > until) break;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (!ok || reported < n) {
        int missing = 0;
        for (int w = 0; w < n; ++w) {
            MPI_Request& r = hellos[static_cast<std::size_t>(w)];
            if (r == MPI_REQUEST_NULL) continue;
            int done = 0;
            MPI_Test(&r, &done, MPI_STATUS_IGNORE);
            if (done && r == MPI_REQUEST_NULL) continue;
            ++missing;
            MPI_Cancel(&r);
            MPI_Request_free(&r);
        }
        // The workers that did report are stopped: they belong to a pool that will not run.
        for (long long pid : pids)
            if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
        setAsideCommunicator(inter);
        out.why = !ok ? "starting " + std::to_string(n) + " workers (" + path +
                            ") failed (MPI error while they reported)"
                      : std::to_string(missing) + " of " + std::to_string(n) + " workers (" + path +
                            ") ended or did not report within " + fmt::format("{:g}", waitFor) +
                            " s of their start";
        return out;
    }
    out.ok = true;
    out.inter = inter;
    out.pids = std::move(pids);
    out.seconds = ranksClock() - t0;
    return out;
}

/// The n workers of a start that succeeded become the pool; an earlier failure is forgotten.
void adoptWorkers(Pool& p, Pool::Started& s, int n, const char* how) {
    p.inter = s.inter;
    p.size = n;
    p.pids = std::move(s.pids);
    p.failedLogged = false;
    p.failedPath.clear();
    p.startFailure.clear();
    Logger::log(Verbosity::DEBUG, "HYPRE on ranks: {} workers started{} in {:.2f} s.", n, how, s.seconds);
}

/// Starts n workers of `program` on a thread of its own; joinStartAhead takes over what it gives.
void launchStart(int n, std::string program, std::string key, const char* how) {
    Pool& p = pool();
    p.starting = n;
    p.startingHow = how;
    p.startingKey = std::move(key);
    auto handoff = std::make_shared<Pool::Handoff>();
    p.handoff = handoff;
    p.starter = std::thread([n, program = std::move(program), handoff] {
        Pool::Started s = spawnWorkers(program, n);
        std::lock_guard<std::mutex> lock(handoff->mutex);
        if (handoff->abandoned) {
            // Returned after the pool gave it up: its workers belong to no pool.
            for (long long pid : s.pids)
                if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
            return;
        }
        handoff->started = std::move(s);
        handoff->done = true;
        handoff->returned.notify_all();
    });
}

/// Waits for a start running on its thread, at most hypreWorkerStartSeconds(), and takes over what it
/// gave: its workers become the pool; its failure is kept for the solve that wants the pool, which
/// reports it. A start that does not return in that time is left behind (MPI's start of processes
/// can stop for good inside its handshake) and the pool gives up workers for this process.
void joinStartAhead() {
    Pool& p = pool();
    if (!p.starter.joinable()) return;
    const std::shared_ptr<Pool::Handoff> handoff = std::move(p.handoff);
    const double bound = hypreWorkerStartSeconds();
    bool returned = false;
    {
        std::unique_lock<std::mutex> lock(handoff->mutex);
        returned = handoff->returned.wait_for(lock, std::chrono::duration<double>(bound),
                                              [&] { return handoff->done; });
        if (!returned) handoff->abandoned = true;
    }
    const int n = p.starting;
    p.starting = 0;
    if (!returned) {
        p.starter.detach();
        p.stuck = true;
        p.failedPath = p.startingKey;
        p.failedLogged = false;
        p.startFailure = "the start of " + std::to_string(n) + " workers (" + p.startingKey +
                         ") did not return from MPI within " + fmt::format("{:g}", bound) +
                         " s; no more workers are started in this process";
        return;
    }
    p.starter.join();
    Pool::Started s = std::move(handoff->started);
    if (s.ok) {
        adoptWorkers(p, s, n, p.startingHow);
    } else {
        // Not started again for this program; logged once, by the solve that wanted the workers.
        p.failedPath = p.startingKey;
        p.failedLogged = false;
        p.startFailure = s.why;
    }
}

} // namespace

double hypreWorkerReportSeconds() {
    const double set = workerReportSeconds().load();
    return set > 0.0 ? set : std::round(20.0 * startLoadFactor());
}

void setHypreWorkerReportSeconds(double seconds) {
    workerReportSeconds().store(seconds > 0.0 && std::isfinite(seconds) ? seconds : 0.0);
}

double hypreWorkerStartSeconds() {
    const double set = workerStartSeconds().load();
    return set > 0.0 ? set : std::round(90.0 * startLoadFactor());
}

void setHypreWorkerStartSeconds(double seconds) {
    workerStartSeconds().store(seconds > 0.0 && std::isfinite(seconds) ? seconds : 0.0);
}

bool hypreRanksStartStuck() {
    return pool().stuck.load();
}

int hypreRanksFor(int rows, int minRows) {
    if (const char* env = std::getenv("OSTREL_HYPRE_RANKS"); env && *env) {
        char* end = nullptr;
        const long v = std::strtol(env, &end, 10);
        if (*end != '\0' || v < 0 || v > 256)
            throw std::invalid_argument(std::string("OSTREL_HYPRE_RANKS is '") + env +
                                        "'; expected a whole number from 0 (never use ranks) to 256");
        return v == 0 ? 1 : static_cast<int>(v);
    }
    const int threads = omp_get_max_threads();
    return threads > 1 && rows >= minRows ? threads : 1;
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
    joinStartAhead();
    return pool().size;
}

std::vector<long long> hypreRanksWorkerPids() {
    joinStartAhead();
    return pool().pids;
}

namespace {

/// The worker program's path and the key its failures are remembered under.
std::pair<std::string, std::string> workerPathAndKey() {
    std::string path = hypreWorkerPath();
    const char* env = std::getenv("OSTREL_HYPRE_WORKER");
    std::string key = path.empty() ? std::string("missing:") + (env ? env : "") : path;
    return {std::move(path), std::move(key)};
}

/// Stops or drops the pool before a larger one is started.
void retirePool() {
    Pool& p = pool();
    if (p.size == 0) return;
    if (lostWorker() != 0)
        releasePool(false);
    else
        shutdownHypreRanks();
}

} // namespace

bool ensureHypreRanks(int n) {
    Pool& p = pool();
    const double t0 = ranksClock();
    p.lastWait = 0.0;
    if (n <= 1) return true;
    joinStartAhead();
    p.lastWait = ranksClock() - t0;
    if (p.stuck) {
        // A start never returned from MPI: said once, by the solve that waited for it.
        if (!p.startFailure.empty()) failSpawn(p.failedPath, p.startFailure);
        p.startFailure.clear();
        return false;
    }
    if (p.size >= n && lostWorker() == 0) return true;
    const auto [path, key] = workerPathAndKey();
    if (p.failedPath == key && !p.startFailure.empty()) {
        // A start ahead failed: said here, where the solve falls back.
        failSpawn(key, p.startFailure);
        p.startFailure.clear();
        return false;
    }
    if (p.failedLogged && p.failedPath == key) return false;
    if (path.empty()) {
        const char* env = std::getenv("OSTREL_HYPRE_WORKER");
        failSpawn(key, env && *env
                           ? std::string("the worker program OSTREL_HYPRE_WORKER='") + env +
                                 "' is not an executable file"
                           : "the worker program ostrel_hypre_worker was not found beside the library " +
                                 libraryDirectory() + " (set OSTREL_HYPRE_WORKER to its path)");
        return false;
    }
    ensureHypreRuntime();
    retirePool();
    MPI_Comm_set_errhandler(MPI_COMM_SELF, MPI_ERRORS_RETURN);
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    if (mpiThreadMultiple()) {
        // On a thread of its own, so that a start stuck inside MPI is given up after a bounded wait.
        launchStart(n, path, key, "");
        joinStartAhead();
        p.lastWait = ranksClock() - t0;
        if (p.size >= n) return true;
        failSpawn(p.failedPath, p.startFailure);
        p.startFailure.clear();
        return false;
    }
    Pool::Started s = spawnWorkers(path, n);
    p.lastWait = ranksClock() - t0;
    if (!s.ok) {
        failSpawn(key, s.why);
        return false;
    }
    adoptWorkers(p, s, n, "");
    return true;
}

void startHypreRanksAhead(int n) {
    Pool& p = pool();
    if (n <= 1) return;
    if (p.starter.joinable()) {
        if (p.starting >= n) return;
        joinStartAhead();
    }
    if (p.stuck || (p.size >= n && lostWorker() == 0)) return;
    auto [path, key] = workerPathAndKey();
    // A missing program or a start that failed before is the solve's to report.
    if (path.empty() || p.failedPath == key) return;
    // Without MPI_THREAD_MULTIPLE this thread's MPI calls could meet the starter's: the solve starts
    // the workers itself.
    if (!mpiThreadMultiple()) return;
    retirePool();
    MPI_Comm_set_errhandler(MPI_COMM_SELF, MPI_ERRORS_RETURN);
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    launchStart(n, std::move(path), std::move(key), " ahead");
}

bool startHypreRanksAheadFor(int rows) {
    int n = 1;
    try {
        n = hypreRanksFor(rows);
    } catch (const std::invalid_argument&) {
        return false; // the solve reports the setting
    }
    if (n <= 1) return false;
    startHypreRanksAhead(n);
    return true;
}

double lastHypreRanksWait() {
    return pool().lastWait;
}

void shutdownHypreRanks() {
    Pool& p = pool();
    joinStartAhead();
    if (p.size == 0) return;
    JobHeader header;
    header.kind = static_cast<int>(ranks::JobKind::Shutdown);
    bool sent = true;
    const bool lost = lostWorker() != 0;
    for (int w = 0; !lost && w < p.size; ++w)
        sent = MPI_Send(&header, sizeof(JobHeader), MPI_BYTE, w, ranks::kTagHeader, p.inter) == MPI_SUCCESS &&
               sent;
    const std::vector<long long> pids = p.pids;
    releasePool(sent && !lost);
    // The next start waits until these workers have ended: Open MPI's start of new processes while the
    // runtime still winds up the last ones stopped for good inside its handshake now and then (about
    // one start in fifty, each after a pool was stopped, on a loaded machine).
    if (sent && !lost) awaitWorkersEnded(pids, 10.0 * startLoadFactor());
}

RanksOrdering ranksOrdering() {
    const char* env = std::getenv("OSTREL_HYPRE_ORDERING");
    if (!env || !*env) return RanksOrdering::BySize;
    if (std::strcmp(env, "coarse") == 0) return RanksOrdering::CoarseMetis;
    if (std::strcmp(env, "levels") == 0) return RanksOrdering::LevelSets;
    if (std::strcmp(env, "given") == 0) return RanksOrdering::Given;
    if (std::strcmp(env, "metis") == 0) return RanksOrdering::Metis;
    throw std::invalid_argument(std::string("OSTREL_HYPRE_ORDERING is '") + env +
                                "'; expected 'given', 'levels', 'metis' or 'coarse'");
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
    RanksOrdering cut = ordering;
    if (cut == RanksOrdering::BySize)
        cut = n >= kCoarseCutMinRows ? RanksOrdering::CoarseMetis : RanksOrdering::LevelSets;
    const bool byMetis =
        (cut == RanksOrdering::Metis || cut == RanksOrdering::CoarseMetis) && parts > 1 && n >= 2 * parts;
    if (byMetis) {
        if (cut == RanksOrdering::Metis)
            metisPartition(n, I, J, parts, p.perm, p.offsets);
        else
            coarseMetisPartition(n, I, J, parts, p.perm, p.offsets);
    }
    // A part METIS left empty would leave a rank without rows: slabs instead.
    bool empty = false;
    for (int r = 0; byMetis && r < parts; ++r)
        empty = empty || p.offsets[static_cast<std::size_t>(r) + 1] == p.offsets[static_cast<std::size_t>(r)];
    if (!byMetis || empty) {
        p.offsets = evenOffsets(n, parts);
        p.perm.clear();
    }
    if (cut == RanksOrdering::LevelSets || (byMetis && empty)) p.perm = levelSetOrder(n, I, J);
    if (!p.perm.empty()) {
        p.iperm.assign(static_cast<std::size_t>(n), 0);
        for (int i = 0; i < n; ++i)
            p.iperm[static_cast<std::size_t>(p.perm[static_cast<std::size_t>(i)])] = i;
    }
    p.seconds = ranksClock() - t0;
    cache = {hash, n, parts, ordering, std::move(p)};
    return cache.partition;
}

int ranksPackPieceRows() {
    return packPieceRows().load();
}

void setRanksPackPieceRows(int rows) {
    packPieceRows().store(rows > 0 ? rows : kPackPieceRows);
}

const RanksJobTimes& lastRanksJobTimes() {
    return times();
}

std::size_t ranksJobBytesBound(const ParentJob& job) {
    const auto nr = static_cast<std::size_t>(std::max(job.ranks, 1));
    const ranks::SegmentSlots slots{static_cast<int>(job.spaces.size()),
                                    static_cast<int>(job.matrices.size()),
                                    static_cast<int>(job.vectors.size())};
    // What runOnRanks places, each piece padded to 64 bytes at most.
    std::size_t bytes = nr * static_cast<std::size_t>(slots.count()) * sizeof(ranks::SegmentEntry);
    std::size_t pieces = 2 + job.spaces.size() + job.matrices.size() + job.vectors.size();
    bytes += (job.ints.size() + job.reals.size()) * 8 + job.spaces.size() * (nr + 1) * sizeof(HYPRE_BigInt) +
             job.matrices.size() * 3 * sizeof(long long) + job.vectors.size() * sizeof(long long);
    for (const ParentJob::Matrix& m : job.matrices) {
        const auto rows = static_cast<std::size_t>(job.spaces.at(static_cast<std::size_t>(m.rowSpace)).size);
        const auto nnz = static_cast<std::size_t>(m.I[rows]);
        bytes += (rows + nr) * sizeof(HYPRE_Int) + nnz * (sizeof(HYPRE_BigInt) + sizeof(double));
        pieces += 3 * nr;
    }
    for (const ParentJob::Vector& v : job.vectors) {
        bytes +=
            static_cast<std::size_t>(job.spaces.at(static_cast<std::size_t>(v.space)).size) * sizeof(double);
        pieces += nr;
    }
    return bytes + 64 * pieces;
}

void reserveRanksSegment(std::size_t bytes, int threads) {
    Pool& p = pool();
    if (p.segment && p.segment->bytes() >= bytes) return;
    p.segment.reset();
    p.segment = std::make_unique<RanksSegment>(bytes, threads);
}

std::shared_ptr<RanksSegment> makeRanksSegment(std::size_t bytes, int threads) {
    return std::make_shared<RanksSegment>(bytes, threads);
}

std::size_t ranksSegmentBytes(const RanksSegment& segment) {
    return segment.bytes();
}

void announceRanksSegment(const RanksSegment& segment, int ranks) {
    Pool& p = pool();
    if (ranks < 2 || ranks > p.size || !mpiThreadMultiple()) return;
    JobHeader header;
    header.kind = static_cast<int>(ranks::JobKind::Prepare);
    header.ranks = ranks;
    header.segmentBytes = static_cast<long long>(segment.bytes());
    std::snprintf(header.segment, sizeof header.segment, "%s", segment.name().c_str());
    header.kept = 1;
    for (int w = 0; w < ranks; ++w)
        ranks::checkMpi(MPI_Send(&header, sizeof(JobHeader), MPI_BYTE, w, ranks::kTagHeader, p.inter),
                        "announcing a job's segment");
}

void runOnRanks(ParentJob& job) {
    Pool& p = pool();
    joinStartAhead();
    if (job.ranks < 2 || job.ranks > p.size)
        throw std::logic_error("runOnRanks: a job on " + std::to_string(job.ranks) +
                               " ranks needs a pool that large (it holds " + std::to_string(p.size) + ")");
    RanksJobTimes& t = times();
    t = RanksJobTimes{};
    t.ranks = job.ranks;
    const double t0 = ranksClock();
    const int nr = job.ranks;
    std::vector<std::vector<HYPRE_BigInt>> offsets;
    for (const auto& s : job.spaces)
        offsets.push_back(s.partition ? s.partition->offsets : evenOffsets(s.size, nr));
    for (std::size_t s = 0; s < offsets.size(); ++s)
        if (static_cast<int>(offsets[s].size()) != nr + 1)
            throw std::logic_error("runOnRanks: space " + std::to_string(s) + " is cut into " +
                                   std::to_string(offsets[s].size() - 1) + " blocks, not " +
                                   std::to_string(nr));
    auto partOf = [&](int space) { return job.spaces.at(static_cast<std::size_t>(space)).partition; };
    const std::size_t nm = job.matrices.size(), nv = job.vectors.size();
    const ranks::SegmentSlots slots{static_cast<int>(job.spaces.size()), static_cast<int>(nm),
                                    static_cast<int>(nv)};
    const auto nslots = static_cast<std::size_t>(slots.count());

    // The layout: the directory, the arrays every rank shares, then each rank's own.
    std::vector<ranks::SegmentEntry> directory(static_cast<std::size_t>(nr) * nslots);
    std::size_t bytes = directory.size() * sizeof(ranks::SegmentEntry);
    auto place = [&](std::size_t count, std::size_t size) {
        bytes = (bytes + 63) / 64 * 64;
        const std::size_t at = bytes;
        bytes += count * size;
        return static_cast<long long>(at);
    };
    auto entry = [&](int r, int slot) -> ranks::SegmentEntry& {
        return directory[static_cast<std::size_t>(r) * nslots + static_cast<std::size_t>(slot)];
    };
    const long long intsAt = place(job.ints.size(), sizeof(long long));
    const long long realsAt = place(job.reals.size(), sizeof(double));
    std::vector<long long> offsetsAt;
    for (const auto& o : offsets)
        offsetsAt.push_back(place(o.size(), sizeof(HYPRE_BigInt)));
    std::vector<long long> metaAt;
    for (std::size_t m = 0; m < nm; ++m)
        metaAt.push_back(place(3, sizeof(long long)));
    for (std::size_t v = 0; v < nv; ++v)
        metaAt.push_back(place(1, sizeof(long long)));
    // The ranks' rows of every matrix in pieces, their entries counted on the threads.
    std::vector<PackPiece> pieces;
    const int pieceRows = ranksPackPieceRows();
    for (int r = 0; r < nr; ++r)
        for (std::size_t m = 0; m < nm; ++m) {
            const auto& off = offsets[static_cast<std::size_t>(job.matrices[m].rowSpace)];
            const int first = static_cast<int>(off[static_cast<std::size_t>(r)]);
            const int end = static_cast<int>(off[static_cast<std::size_t>(r) + 1]);
            int i = first;
            do { // one piece at least, so that every block's row starts are written
                const int stop = end - i > pieceRows ? i + pieceRows : end;
                pieces.push_back({r, static_cast<int>(m), i, stop, 0});
                i = stop;
            } while (i < end);
        }
    std::vector<long long> pieceCounts(pieces.size());
#pragma omp parallel for schedule(dynamic, 1)
    for (std::size_t q = 0; q < pieces.size(); ++q) {
        const PackPiece& piece = pieces[q];
        const auto& mat = job.matrices[static_cast<std::size_t>(piece.matrix)];
        pieceCounts[q] = pieceEntries(mat, partOf(mat.rowSpace), piece.first, piece.end);
    }
    std::vector<long long> entries(static_cast<std::size_t>(nr) * nm);
    for (std::size_t q = 0; q < pieces.size(); ++q) {
        long long& block = entries[static_cast<std::size_t>(pieces[q].rank) * nm +
                                   static_cast<std::size_t>(pieces[q].matrix)];
        pieces[q].firstEntry = block;
        block += pieceCounts[q];
    }
    for (int r = 0; r < nr; ++r) {
        entry(r, ranks::SegmentSlots::ints()) = {intsAt, static_cast<long long>(job.ints.size())};
        entry(r, ranks::SegmentSlots::reals()) = {realsAt, static_cast<long long>(job.reals.size())};
        for (std::size_t s = 0; s < offsets.size(); ++s)
            entry(r, slots.offsets(static_cast<int>(s))) = {offsetsAt[s],
                                                            static_cast<long long>(offsets[s].size())};
        for (std::size_t m = 0; m < nm; ++m) {
            const auto& off = offsets[static_cast<std::size_t>(job.matrices[m].rowSpace)];
            const auto rows = static_cast<std::size_t>(off[static_cast<std::size_t>(r) + 1] -
                                                       off[static_cast<std::size_t>(r)]);
            const auto nnz = static_cast<std::size_t>(entries[static_cast<std::size_t>(r) * nm + m]);
            const int mi = static_cast<int>(m);
            entry(r, slots.matrix(mi, 0)) = {metaAt[m], 3};
            entry(r, slots.matrix(mi, 1)) = {place(rows + 1, sizeof(HYPRE_Int)),
                                             static_cast<long long>(rows + 1)};
            entry(r, slots.matrix(mi, 2)) = {place(nnz, sizeof(HYPRE_BigInt)), static_cast<long long>(nnz)};
            entry(r, slots.matrix(mi, 3)) = {place(nnz, sizeof(double)), static_cast<long long>(nnz)};
        }
        for (std::size_t v = 0; v < nv; ++v) {
            const auto& off = offsets[static_cast<std::size_t>(job.vectors[v].space)];
            const auto rows = static_cast<std::size_t>(off[static_cast<std::size_t>(r) + 1] -
                                                       off[static_cast<std::size_t>(r)]);
            const int vi = static_cast<int>(v);
            entry(r, slots.vector(vi, 0)) = {metaAt[nm + v], 1};
            entry(r, slots.vector(vi, 1)) = {place(rows, sizeof(double)), static_cast<long long>(rows)};
        }
    }
    if (job.kept) {
        if (job.kept->bytes() < bytes) {
            job.kept.reset();
            job.kept = std::make_shared<RanksSegment>(bytes);
        }
    } else if (!p.segment || p.segment->bytes() < bytes) {
        p.segment.reset();
        p.segment = std::make_unique<RanksSegment>(bytes + bytes / 4);
    }
    RanksSegment& segment = job.kept ? *job.kept : *p.segment;
    char* base = segment.base();
    std::memcpy(base, directory.data(), directory.size() * sizeof(ranks::SegmentEntry));
    if (!job.ints.empty()) std::memcpy(base + intsAt, job.ints.data(), job.ints.size() * sizeof(long long));
    if (!job.reals.empty()) std::memcpy(base + realsAt, job.reals.data(), job.reals.size() * sizeof(double));
    for (std::size_t s = 0; s < offsets.size(); ++s)
        std::memcpy(base + offsetsAt[s], offsets[s].data(), offsets[s].size() * sizeof(HYPRE_BigInt));
    for (std::size_t m = 0; m < nm; ++m) {
        const long long meta[3] = {job.matrices[m].rowSpace, job.matrices[m].colSpace, 0};
        std::memcpy(base + metaAt[m], meta, sizeof meta);
    }
    for (std::size_t v = 0; v < nv; ++v) {
        const long long meta = job.vectors[v].space;
        std::memcpy(base + metaAt[nm + v], &meta, sizeof meta);
    }
    // The ranks' rows, written on the threads piece by piece.
#pragma omp parallel for schedule(dynamic, 1)
    for (std::size_t q = 0; q < pieces.size(); ++q) {
        const PackPiece& piece = pieces[q];
        const auto& mat = job.matrices[static_cast<std::size_t>(piece.matrix)];
        const int r = piece.rank, mi = piece.matrix;
        const auto& off = offsets[static_cast<std::size_t>(mat.rowSpace)];
        packPiece(mat, partOf(mat.rowSpace), partOf(mat.colSpace),
                  static_cast<int>(off[static_cast<std::size_t>(r)]),
                  static_cast<int>(off[static_cast<std::size_t>(r) + 1]), piece.first, piece.end,
                  piece.firstEntry, reinterpret_cast<HYPRE_Int*>(base + entry(r, slots.matrix(mi, 1)).offset),
                  reinterpret_cast<HYPRE_BigInt*>(base + entry(r, slots.matrix(mi, 2)).offset),
                  reinterpret_cast<double*>(base + entry(r, slots.matrix(mi, 3)).offset));
    }
#pragma omp parallel for schedule(dynamic, 1)
    for (int r = 0; r < nr; ++r) {
        for (std::size_t v = 0; v < nv; ++v) {
            const auto& vec = job.vectors[v];
            const auto& off = offsets[static_cast<std::size_t>(vec.space)];
            const RanksPartition* part = partOf(vec.space);
            const bool perm = part && !part->perm.empty();
            const auto first = static_cast<std::size_t>(off[static_cast<std::size_t>(r)]);
            const auto end = static_cast<std::size_t>(off[static_cast<std::size_t>(r) + 1]);
            auto* out =
                reinterpret_cast<double*>(base + entry(r, slots.vector(static_cast<int>(v), 1)).offset);
            for (std::size_t i = first; i < end; ++i)
                out[i - first] = vec.in[perm ? static_cast<std::size_t>(part->perm[i]) : i];
        }
    }

    JobHeader header;
    header.kind = static_cast<int>(job.kind);
    header.ranks = nr;
    header.spaces = static_cast<int>(job.spaces.size());
    header.matrices = static_cast<int>(nm);
    header.vectors = static_cast<int>(nv);
    header.firstOutput = job.firstOutput;
    header.segmentBytes = static_cast<long long>(segment.bytes());
    std::snprintf(header.segment, sizeof header.segment, "%s", segment.name().c_str());
    header.kept = job.kept ? 1 : 0;
    const double t1 = ranksClock();
    t.distribute = t1 - t0;
    double result[ranks::kResultLength] = {};
    try {
        if (const long long lost = lostWorker())
            throw std::runtime_error("HYPRE on ranks: the worker process " + std::to_string(lost) +
                                     " has ended; the solve is not run");
        for (int w = 0; w < p.size; ++w)
            ranks::checkMpi(MPI_Send(&header, sizeof(JobHeader), MPI_BYTE, w, ranks::kTagHeader, p.inter),
                            "sending a job's header");
        ++p.jobs;
        // Wait for the first worker's word without spinning (the workers need the cores), watching
        // that none of them has gone.
        MPI_Request request = MPI_REQUEST_NULL;
        ranks::checkMpi(
            MPI_Irecv(result, ranks::kResultLength, MPI_DOUBLE, 0, ranks::kTagResult, p.inter, &request),
            "waiting for a job");
        int done = 0;
        for (long polls = 0; !done; ++polls) {
            ranks::checkMpi(MPI_Test(&request, &done, MPI_STATUS_IGNORE), "waiting for a job");
            if (done) break;
            std::this_thread::sleep_for(std::chrono::microseconds(polls < 200 ? 20 : 200));
            // A user's interrupt abandons the solve: the workers are stopped (HYPRE's iterations cannot
            // be), nothing is written back, and the next solve starts new ones.
            if (polls % 50 == 0) {
                try {
                    fem::CheckIteration();
                } catch (...) {
                    MPI_Cancel(&request);
                    MPI_Request_free(&request);
                    for (long long pid : p.pids)
                        ::kill(static_cast<pid_t>(pid), SIGKILL);
                    throw;
                }
            }
            if (polls % 500 == 499)
                if (const long long lost = lostWorker()) {
                    MPI_Cancel(&request);
                    MPI_Request_free(&request);
                    throw std::runtime_error("HYPRE on ranks: the worker process " + std::to_string(lost) +
                                             " ended during the solve; the solve failed");
                }
        }
    } catch (...) {
        // The workers' state is unknown: drop them (the next solve starts new ones).
        releasePool(false);
        throw;
    }
    const double t2 = ranksClock();
    t.build = result[1];
    t.setup = result[2];
    t.solve = result[3];
    const auto ni = static_cast<std::size_t>(result[4]);
    const auto nreal = static_cast<std::size_t>(result[5]);
    job.hypreError = static_cast<int>(result[0]);
    job.outInts.assign(ni, 0);
    for (std::size_t k = 0; k < ni; ++k)
        job.outInts[k] = static_cast<long long>(result[6 + k]);
    job.outReals.assign(result + 6 + ni, result + 6 + ni + nreal);
    // The output vectors, back into the original numbering.
    for (std::size_t v = static_cast<std::size_t>(job.firstOutput); v < nv; ++v) {
        const auto& vec = job.vectors[v];
        if (!vec.out) continue; // an input that follows the outputs
        const auto& off = offsets[static_cast<std::size_t>(vec.space)];
        const RanksPartition* part = partOf(vec.space);
        const bool perm = part && !part->perm.empty();
#pragma omp parallel for schedule(static)
        for (int r = 0; r < nr; ++r) {
            const auto* in =
                reinterpret_cast<const double*>(base + entry(r, slots.vector(static_cast<int>(v), 1)).offset);
            const auto first = static_cast<std::size_t>(off[static_cast<std::size_t>(r)]);
            const auto end = static_cast<std::size_t>(off[static_cast<std::size_t>(r) + 1]);
            for (std::size_t i = first; i < end; ++i)
                vec.out[perm ? static_cast<std::size_t>(part->perm[i]) : i] = in[i - first];
        }
    }
    t.gather = ranksClock() - t2;
}

// ---- RanksPcg -------------------------------------------------------------------------------------------

RanksPcg::RanksPcg(int ranks, const fem::HypreBoomerAMG& amg) : ranks_(ranks), amg_(amg) {}

// The operator: a HypreParMatrix of this process alone, or the serial matrix itself (a fem::SparseMatrix,
// its rows taken as they are: the caller puts each row's diagonal entry first, as HYPRE keeps them).
void RanksPcg::SetOperator(const fem::Operator& op) {
    const auto* m = dynamic_cast<const fem::HypreParMatrix*>(&op);
    if (!m && !dynamic_cast<const fem::SparseMatrix*>(&op))
        throw std::invalid_argument("RanksPcg: the operator must be a HypreParMatrix or a SparseMatrix");
    matrix_ = m;
    fem::IterativeSolver::SetOperator(op);
}

void RanksPcg::Mult(const fem::Vector& b, fem::Vector& x) const {
    if (!oper) throw std::logic_error("RanksPcg::Mult: the operator has not been set");
    VerifySizes("RanksPcg", b, x);
    StartSolve();
    int n = 0;
    const int *rowStarts = nullptr, *columns = nullptr;
    const double* values = nullptr;
    if (matrix_) {
        hypre_ParCSRMatrix* a = *matrix_;
        hypre_CSRMatrix* diag = hypre_ParCSRMatrixDiag(a);
        if (hypre_CSRMatrixNumNonzeros(hypre_ParCSRMatrixOffd(a)) != 0)
            throw std::logic_error(
                "RanksPcg: the matrix has an off-diagonal block; expected a single-process matrix");
        n = hypre_CSRMatrixNumRows(diag);
        rowStarts = hypre_CSRMatrixI(diag);
        columns = hypre_CSRMatrixJ(diag);
        values = hypre_CSRMatrixData(diag);
    } else {
        const auto& serial = dynamic_cast<const fem::SparseMatrix&>(*oper);
        n = serial.Height();
        rowStarts = serial.GetI();
        columns = serial.GetJ();
        values = serial.GetData();
    }
    if (!iterative_mode) x = 0.0;
    // A systems AMG (several unknowns a node) takes whole nodes a rank
    // (Numerics/Hypre/HypreRanksSystems.hpp).
    const int functions = amgFunctions(static_cast<HYPRE_Solver>(amg_));
    const RanksPartition& partition =
        functions > 1 ? systemsPartitionForRanks(n, rowStarts, columns, ranks_, ranksOrdering(), functions)
                      : partitionForRanks(n, rowStarts, columns, ranks_, ranksOrdering());
    ParentJob job;
    job.kind = ranks::JobKind::BoomerAmgPcg;
    job.ranks = ranks_;
    job.ints = {max_iter};
    job.reals = {rel_tol, abs_tol};
    const std::vector<double> amg = ranks::boomerAmgOptionsOf(static_cast<HYPRE_Solver>(amg_));
    job.reals.insert(job.reals.end(), amg.begin(), amg.end());
    if (hypreCycle_)
        job.reals.insert(job.reals.end(), {static_cast<double>(ranks::AmgOption::HypreCycle), 1.0});
    if (timeSteps_)
        job.reals.insert(job.reals.end(), {static_cast<double>(ranks::AmgOption::StepSeconds), 1.0});
    if (hypreProducts_)
        job.reals.insert(job.reals.end(), {static_cast<double>(ranks::AmgOption::HypreProducts), 1.0});
    job.spaces = {{n, &partition}};
    job.matrices = {{0, 0, rowStarts, columns, values}};
    job.vectors = {{0, b.GetData(), nullptr}, {0, x.GetData(), x.GetData()}};
    job.firstOutput = 1;
    if (functions > 1) addSystemsOptions(job, static_cast<HYPRE_Solver>(amg_));
    runOnRanks(job);
    times().partition = partition.seconds;
    hypreError_ = job.hypreError;
    const auto& I = job.outInts;
    const auto& R = job.outReals;
    initial_norm = R.at(ranks::PcgInitialNorm);
    ownCycle_ = I.at(ranks::PcgOwnCycle) != 0;
    halfProduct_ = I.at(ranks::PcgHalfStoredProduct) != 0;
    stepSeconds_.clear();
    if (timeSteps_ && R.size() >= static_cast<std::size_t>(ranks::PcgRealCount + 2 * ranks::PcgStepCount))
        stepSeconds_.assign(R.begin() + ranks::PcgRealCount,
                            R.begin() + ranks::PcgRealCount + 2 * ranks::PcgStepCount);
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
