#include "Numerics/Hypre/HypreRanksAmsJob.hpp"

#include <HYPRE_IJ_mv.h>
#include <_hypre_parcsr_mv.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <chrono>
#include <map>
#include <memory>

namespace ostrel::Numerics::ranks {

namespace {

HYPRE_IJVector amsVector(const LocalJob& job, int space, const double* values) {
    const auto& offsets = job.offsets.at(static_cast<std::size_t>(space));
    const HYPRE_BigInt first = offsets[job.rank], end = offsets[job.rank + 1];
    HYPRE_IJVector ij = nullptr;
    HYPRE_IJVectorCreate(job.comm, first, end - 1, &ij);
    HYPRE_IJVectorSetObjectType(ij, HYPRE_PARCSR);
    HYPRE_IJVectorInitialize(ij);
    const HYPRE_Int n = static_cast<HYPRE_Int>(end - first);
    std::vector<HYPRE_BigInt> indices(static_cast<std::size_t>(n));
    std::vector<double> zeros;
    for (HYPRE_Int i = 0; i < n; ++i)
        indices[static_cast<std::size_t>(i)] = first + i;
    if (!values) {
        zeros.assign(static_cast<std::size_t>(n), 0.0);
        values = zeros.data();
    }
    if (n > 0) HYPRE_IJVectorSetValues(ij, n, indices.data(), values);
    HYPRE_IJVectorAssemble(ij);
    return ij;
}

template <class T>
T object(HYPRE_IJVector ij) {
    void* o = nullptr;
    HYPRE_IJVectorGetObject(ij, &o);
    return static_cast<T>(o);
}

double* values(HYPRE_IJVector ij) {
    return hypre_VectorData(hypre_ParVectorLocalVector(object<hypre_ParVector*>(ij)));
}

/// One rank's share of an AMS session: the matrices, the coordinates, the AMS and its two work vectors.
struct AmsSession {
    MPI_Comm comm = MPI_COMM_NULL;
    HYPRE_Int localEdges = 0;
    hypre_ParCSRMatrix* A = nullptr;
    hypre_ParCSRMatrix* G = nullptr;
    HYPRE_IJVector coordinates[3] = {nullptr, nullptr, nullptr};
    HYPRE_IJVector b = nullptr, x = nullptr;
    HYPRE_Solver ams = nullptr;
    /// The segment A and G are made on (makeParCsrInPlace), kept as long as they live; null: they are
    /// HYPRE's own.
    std::shared_ptr<void> segment;
    AmsSession() = default;
    AmsSession(const AmsSession&) = delete;
    AmsSession& operator=(const AmsSession&) = delete;
    ~AmsSession() {
        if (ams) HYPRE_AMSDestroy(ams);
        for (HYPRE_IJVector v : {b, x, coordinates[0], coordinates[1], coordinates[2]})
            if (v) HYPRE_IJVectorDestroy(v);
        for (hypre_ParCSRMatrix* m : {G, A}) {
            if (!m) continue;
            if (segment)
                destroyParCsrInPlace(m);
            else
                hypre_ParCSRMatrixDestroy(m);
        }
    }
};

std::map<long long, std::unique_ptr<AmsSession>>& amsSessions() {
    static std::map<long long, std::unique_ptr<AmsSession>> sessions;
    return sessions;
}

/// Whether every rank of the job says yes.
bool everyRank(const LocalJob& job, bool mine) {
    int local = mine ? 1 : 0, all = 0;
    checkMpi(MPI_Allreduce(&local, &all, 1, MPI_INT, MPI_MIN, job.comm), "agreeing on an AMS session");
    return all == 1;
}

bool setUpAms(LocalJob& job, long long id) {
    const double t0 = rankSeconds();
    const int dim = static_cast<int>(job.ints.at(2));
    const bool zeroBeta = job.ints.at(3) != 0;
    if (job.matrices.size() != 2 || job.vectors.size() != static_cast<std::size_t>(dim) || dim < 1 ||
        dim > 3 || job.offsets.size() != 2)
        return false;
    auto session = std::make_unique<AmsSession>();
    session->comm = job.comm;
    // On a segment the parent keeps for the session, A and G are made on this rank's blocks in it (the
    // parent wrote them ahead on its threads, so their pages are no fresh memory here); else copied.
    if (job.segment) {
        session->segment = job.segment;
        session->A = makeParCsrInPlace(job, job.matrices[0]);
        session->G = makeParCsrInPlace(job, job.matrices[1]);
    } else {
        session->A = makeParCsr(job, job.matrices[0]);
        session->G = makeParCsr(job, job.matrices[1]);
    }
    for (int c = 0; c < dim; ++c)
        session->coordinates[c] = amsVector(job, 1, job.vectors[static_cast<std::size_t>(c)].data);
    session->b = amsVector(job, 0, nullptr);
    session->x = amsVector(job, 0, nullptr);
    session->localEdges = static_cast<HYPRE_Int>(job.offsets[0][job.rank + 1] - job.offsets[0][job.rank]);
    // The options of the framework's AMS preconditioner (one cycle per application, l1-scaled symmetric
    // Gauss-Seidel on the edges, the inner AMGs relaxed by hybrid l1 Gauss-Seidel).
    HYPRE_AMSCreate(&session->ams);
    HYPRE_Solver ams = session->ams;
    HYPRE_AMSSetDimension(ams, dim);
    HYPRE_AMSSetTol(ams, 0.0);
    HYPRE_AMSSetMaxIter(ams, 1);
    HYPRE_AMSSetCycleType(ams, 13);
    HYPRE_AMSSetPrintLevel(ams, 0);
    const int inner = 8;
    HYPRE_AMSSetSmoothingOptions(ams, 2, 1, 1.0, 1.0);
    HYPRE_AMSSetAlphaAMGOptions(ams, 10, 1, inner, 0.25, 6, 4);
    HYPRE_AMSSetBetaAMGOptions(ams, 10, 1, inner, 0.25, 6, 4);
    HYPRE_AMSSetAlphaAMGCoarseRelaxType(ams, inner);
    HYPRE_AMSSetBetaAMGCoarseRelaxType(ams, inner);
    HYPRE_AMSSetDiscreteGradient(ams, reinterpret_cast<HYPRE_ParCSRMatrix>(session->G));
    if (zeroBeta) HYPRE_AMSSetBetaPoissonMatrix(ams, nullptr);
    HYPRE_AMSSetCoordinateVectors(ams, object<HYPRE_ParVector>(session->coordinates[0]),
                                  dim > 1 ? object<HYPRE_ParVector>(session->coordinates[1]) : nullptr,
                                  dim > 2 ? object<HYPRE_ParVector>(session->coordinates[2]) : nullptr);
    const double t1 = rankSeconds();
    HYPRE_AMSSetup(ams, reinterpret_cast<HYPRE_ParCSRMatrix>(session->A), object<HYPRE_ParVector>(session->b),
                   object<HYPRE_ParVector>(session->x));
    job.buildSeconds = t1 - t0;
    job.setupSeconds = rankSeconds() - t1;
    amsSessions()[id] = std::move(session);
    return true;
}

bool applyAms(LocalJob& job, long long id) {
    const auto found = amsSessions().find(id);
    if (found == amsSessions().end() || job.vectors.size() != 2) return false;
    AmsSession& s = *found->second;
    if (s.comm != job.comm || job.vectors[0].size != static_cast<long long>(s.localEdges) ||
        job.vectors[1].size != static_cast<long long>(s.localEdges))
        return false;
    const double t0 = rankSeconds();
    std::copy(job.vectors[0].data, job.vectors[0].data + job.vectors[0].size, values(s.b));
    std::copy(job.vectors[1].data, job.vectors[1].data + job.vectors[1].size, values(s.x));
    HYPRE_AMSSolve(s.ams, reinterpret_cast<HYPRE_ParCSRMatrix>(s.A), object<HYPRE_ParVector>(s.b),
                   object<HYPRE_ParVector>(s.x));
    std::copy(values(s.x), values(s.x) + s.localEdges, job.vectors[1].data);
    job.solveSeconds = rankSeconds() - t0;
    return true;
}

/// The AMS as HYPRE's PCG applies it in the preconditioned norm from a zero start: its first two
/// applications are to b (for the norm of b) and to the residual b - A 0, which holds b's very values, each
/// into a cleared vector. The second then takes the first's result, where every rank holds the same input
/// bits and a zero guess again; any other application runs the cycle.
struct AmsSkippingRepeat {
    HYPRE_Solver ams = nullptr;
    MPI_Comm comm = MPI_COMM_NULL;
    bool skip = true;
    int calls = 0, cycles = 0;
    bool firstFromZero = false;
    std::vector<double> firstIn, firstOut;
};

bool allZeroBits(const double* v, HYPRE_Int n) {
    return std::all_of(v, v + n, [](double d) { return std::bit_cast<std::uint64_t>(d) == 0; });
}

HYPRE_Int amsSkippingRepeat(HYPRE_Solver data, HYPRE_ParCSRMatrix A, HYPRE_ParVector b, HYPRE_ParVector x) {
    auto& s = *reinterpret_cast<AmsSkippingRepeat*>(data);
    const int call = s.calls++;
    hypre_Vector* bl = hypre_ParVectorLocalVector(reinterpret_cast<hypre_ParVector*>(b));
    hypre_Vector* xl = hypre_ParVectorLocalVector(reinterpret_cast<hypre_ParVector*>(x));
    const HYPRE_Int n = hypre_VectorSize(bl);
    const double* in = hypre_VectorData(bl);
    double* out = hypre_VectorData(xl);
    if (s.skip && call == 1 && s.firstFromZero) {
        const int mine =
            hypre_VectorSize(xl) == n && static_cast<std::size_t>(n) == s.firstIn.size() &&
                    allZeroBits(out, n) &&
                    std::equal(in, in + n, s.firstIn.begin(),
                               [](double p, double q) {
                                   return std::bit_cast<std::uint64_t>(p) == std::bit_cast<std::uint64_t>(q);
                               })
                ? 1
                : 0;
        int all = 0;
        checkMpi(MPI_Allreduce(&mine, &all, 1, MPI_INT, MPI_MIN, s.comm), "agreeing on a repeated AMS cycle");
        if (all == 1) {
            std::copy(s.firstOut.begin(), s.firstOut.end(), out);
            return 0;
        }
    }
    const bool keep = s.skip && call == 0 && allZeroBits(out, hypre_VectorSize(xl));
    if (keep) s.firstIn.assign(in, in + n);
    const HYPRE_Int error = HYPRE_AMSSolve(s.ams, A, b, x);
    ++s.cycles;
    if (keep) {
        s.firstOut.assign(out, out + hypre_VectorSize(xl));
        s.firstFromZero = true;
    }
    return error;
}

/// The session's AMS is set up already: HYPRE's PCG must not set it up at its own set-up.
HYPRE_Int amsSetUpAlready(HYPRE_Solver, HYPRE_ParCSRMatrix, HYPRE_ParVector, HYPRE_ParVector) {
    return 0;
}

bool pcgWithAms(LocalJob& job, long long id) {
    const auto found = amsSessions().find(id);
    const std::size_t systems = job.vectors.size() / 2;
    if (found == amsSessions().end() || (job.vectors.size() != 2 && job.vectors.size() != 4) ||
        job.ints.size() < 3 || job.reals.empty())
        return false;
    AmsSession& s = *found->second;
    if (s.comm != job.comm) return false;
    for (const auto& v : job.vectors)
        if (v.size != static_cast<long long>(s.localEdges)) return false;
    const double t0 = rankSeconds();
    auto* A = reinterpret_cast<HYPRE_ParCSRMatrix>(s.A);
    auto* b = object<HYPRE_ParVector>(s.b);
    auto* x = object<HYPRE_ParVector>(s.x);
    // A PCG of its own for each system: HYPRE's PCG keeps the iterations of its last solve where a
    // right-hand side of zeros returns at once.
    for (std::size_t k = 0; k < systems; ++k) {
        const auto& rhs = job.vectors[k];
        std::copy(rhs.data, rhs.data + rhs.size, values(s.b));
        std::fill(values(s.x), values(s.x) + s.localEdges, 0.0);
        HYPRE_Solver pcg = nullptr;
        HYPRE_ParCSRPCGCreate(job.comm, &pcg);
        HYPRE_ParCSRPCGSetTol(pcg, job.reals[0]);
        HYPRE_ParCSRPCGSetAbsoluteTol(pcg, 0.0);
        HYPRE_ParCSRPCGSetMaxIter(pcg, static_cast<HYPRE_Int>(job.ints[2]));
        // ints[3], where given, chooses the norm of the criterion: 1 the residual's two-norm against b's, 0
        // the preconditioned residual's (r, B r) against (b, B b), which from zero is the framework's
        // criterion.
        const bool preconditionedNorm = job.ints.size() > 3 && job.ints[3] == 0;
        HYPRE_ParCSRPCGSetTwoNorm(pcg, preconditionedNorm ? 0 : 1);
        HYPRE_ParCSRPCGSetPrintLevel(pcg, 0);
        HYPRE_ParCSRPCGSetLogging(pcg, 0);
        AmsSkippingRepeat cycle;
        cycle.ams = s.ams;
        cycle.comm = job.comm;
        cycle.skip = preconditionedNorm && !(job.ints.size() > 4 && job.ints[4] == 1);
        HYPRE_ParCSRPCGSetPrecond(pcg, amsSkippingRepeat, amsSetUpAlready,
                                  reinterpret_cast<HYPRE_Solver>(&cycle));
        HYPRE_ParCSRPCGSetup(pcg, A, b, x);
        HYPRE_ParCSRPCGSolve(pcg, A, b, x);
        HYPRE_Int iterations = 0;
        double residual = 0.0;
        HYPRE_ParCSRPCGGetNumIterations(pcg, &iterations);
        HYPRE_ParCSRPCGGetFinalRelativeResidualNorm(pcg, &residual);
        HYPRE_ParCSRPCGDestroy(pcg);
        std::copy(values(s.x), values(s.x) + s.localEdges, job.vectors[systems + k].data);
        job.outInts[k == 0 ? AmsIterations : AmsSecondIterations] = iterations;
        job.outReals[k == 0 ? AmsFinalResidual : AmsSecondFinalResidual] = residual;
        job.outInts[AmsCycles] += cycle.cycles;
    }
    job.solveSeconds = rankSeconds() - t0;
    return true;
}

} // namespace

void runAmsJob(LocalJob& job) {
    job.outInts.assign(AmsIntCount, 0);
    job.outReals.assign(AmsRealCount, 0.0);
    if (job.ints.size() < 2) return;
    const auto operation = static_cast<AmsOperation>(static_cast<int>(job.ints[0]));
    const long long id = job.ints[1];
    bool ok = false;
    switch (operation) {
    case AmsOperation::Setup:
        amsSessions().erase(id);
        ok = job.ints.size() >= 4 && setUpAms(job, id);
        break;
    case AmsOperation::Apply:
        ok = applyAms(job, id);
        break;
    case AmsOperation::Pcg:
        ok = pcgWithAms(job, id);
        break;
    case AmsOperation::Release:
        amsSessions().erase(id);
        ok = true;
        break;
    }
    job.outInts[AmsSessionHeld] = everyRank(job, ok) ? 1 : 0;
}

void dropAmsSession(long long id) {
    amsSessions().erase(id);
}

int amsSessionCount() {
    return static_cast<int>(amsSessions().size());
}

} // namespace ostrel::Numerics::ranks
