#include "Numerics/Hypre/HypreRanksAmsJob.hpp"

#include <HYPRE_IJ_mv.h>
#include <_hypre_parcsr_ls.h>
#include <_hypre_parcsr_mv.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <limits>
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
    /// The auxiliary matrices the AMS was set up on where they are not HYPRE's (AmsAuxiliaryMatrix order):
    /// made on the segment, or formed by HYPRE's products on the ranks (`auxiliaryOwn`); taken out of the
    /// AMS before HYPRE frees it, which would free them as its own.
    std::vector<hypre_ParCSRMatrix*> auxiliary;
    bool auxiliaryOwn = false;
    /// The segment A and G are made on (makeParCsrInPlace), kept as long as they live; null: they are
    /// HYPRE's own.
    std::shared_ptr<void> segment;
    AmsSession() = default;
    AmsSession(const AmsSession&) = delete;
    AmsSession& operator=(const AmsSession&) = delete;
    ~AmsSession() {
        if (ams && !auxiliary.empty()) {
            auto* data = reinterpret_cast<hypre_AMSData*>(ams);
            data->A_Pix = data->A_Piy = data->A_Piz = nullptr;
            data->A_G = nullptr;
            data->owns_A_G = 0;
        }
        if (ams) HYPRE_AMSDestroy(ams);
        for (hypre_ParCSRMatrix* m : auxiliary) {
            if (!m) continue;
            if (auxiliaryOwn)
                hypre_ParCSRMatrixDestroy(m);
            else
                destroyParCsrInPlace(m);
        }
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

/// A BoomerAMG of the AMS's inner solves configured as hypre_AMSSetup configures its own (one V-cycle,
/// no exact solve on the coarsest level, which may be singular).
HYPRE_Solver amsInnerAmg(HYPRE_Int coarsenType, HYPRE_Int aggLevels, HYPRE_Int relaxType,
                         HYPRE_Int coarseRelaxType, HYPRE_Real theta, HYPRE_Int interpType, HYPRE_Int pMax) {
    HYPRE_Solver amg = nullptr;
    HYPRE_BoomerAMGCreate(&amg);
    HYPRE_BoomerAMGSetCoarsenType(amg, coarsenType);
    HYPRE_BoomerAMGSetAggNumLevels(amg, aggLevels);
    HYPRE_BoomerAMGSetRelaxType(amg, relaxType);
    HYPRE_BoomerAMGSetNumSweeps(amg, 1);
    HYPRE_BoomerAMGSetMaxLevels(amg, 25);
    HYPRE_BoomerAMGSetTol(amg, 0.0);
    HYPRE_BoomerAMGSetMaxIter(amg, 1);
    HYPRE_BoomerAMGSetStrongThreshold(amg, theta);
    HYPRE_BoomerAMGSetInterpType(amg, interpType);
    HYPRE_BoomerAMGSetPMaxElmts(amg, pMax);
    HYPRE_BoomerAMGSetMinCoarseSize(amg, 2);
    HYPRE_BoomerAMGSetCycleRelaxType(amg, coarseRelaxType, 3);
    return amg;
}

/// HYPRE's interpolations Pi_d = diag(G x_d / 2) |G| of the dimension's coordinates, as hypre_AMSSetup
/// forms them (the edge components G x_d of the constant fields only for them).
void amsInterpolations(hypre_ParCSRMatrix* A, hypre_ParCSRMatrix* G, hypre_ParVector* const* coordinates,
                       int dim, hypre_ParCSRMatrix** pix, hypre_ParCSRMatrix** piy,
                       hypre_ParCSRMatrix** piz) {
    hypre_ParVector* g[3] = {nullptr, nullptr, nullptr};
    for (int c = 0; c < dim; ++c) {
        g[c] = hypre_ParVectorInRangeOf(G);
        hypre_ParCSRMatrixMatvec(1.0, G, coordinates[c], 0.0, g[c]);
    }
    hypre_AMSComputePixyz(A, G, g[0], g[1], g[2], dim, pix, piy, piz);
    for (hypre_ParVector* v : g)
        if (v) hypre_ParVectorDestroy(v);
}

/// What hypre_AMSSetup does for the configuration of setUpAms (coordinates given, cycle type 13, no
/// interior nodes, smoothing by l1-scaled relaxation), on auxiliary matrices given instead of forming them
/// by its triple products: `pi` holds Pi_d^T A Pi_d of each dimension, `gradient` G^T A G (null where beta
/// is zero), each with its zero rows fixed as HYPRE fixes its own. The AMS keeps the matrices without
/// owning them (see AmsSession). The order of the steps is HYPRE's, so that the AMS is HYPRE's for the
/// same matrices bit for bit.
void setUpAmsOnGivenProducts(hypre_AMSData& d, hypre_ParCSRMatrix* A, hypre_ParCSRMatrix* const* pi,
                             hypre_ParCSRMatrix* gradient) {
    d.A = A;
    if (d.A_relax_type >= 1 && d.A_relax_type <= 4) {
        HYPRE_Real* l1 = nullptr;
        hypre_ParCSRComputeL1Norms(A, d.A_relax_type, nullptr, &l1);
        d.A_l1_norms = hypre_SeqVectorCreate(hypre_ParCSRMatrixNumRows(A));
        hypre_VectorData(d.A_l1_norms) = l1;
        hypre_SeqVectorInitialize_v2(d.A_l1_norms, hypre_ParCSRMatrixMemoryLocation(A));
    }
    hypre_ParVector* coordinates[3] = {d.x, d.y, d.z};
    amsInterpolations(A, d.G, coordinates, d.dim, &d.Pix, &d.Piy, &d.Piz);
    if (!d.beta_is_zero) {
        d.B_G = amsInnerAmg(d.B_G_coarsen_type, d.B_G_agg_levels, d.B_G_relax_type, d.B_G_coarse_relax_type,
                            d.B_G_theta, d.B_G_interp_type, d.B_G_Pmax);
        d.A_G = gradient;
        d.owns_A_G = 0;
        HYPRE_BoomerAMGSetup(d.B_G, reinterpret_cast<HYPRE_ParCSRMatrix>(d.A_G), nullptr, nullptr);
    }
    HYPRE_Solver* amgs[3] = {&d.B_Pix, &d.B_Piy, &d.B_Piz};
    for (HYPRE_Solver* amg : amgs)
        *amg = amsInnerAmg(d.B_Pi_coarsen_type, d.B_Pi_agg_levels, d.B_Pi_relax_type,
                           d.B_Pi_coarse_relax_type, d.B_Pi_theta, d.B_Pi_interp_type, d.B_Pi_Pmax);
    hypre_ParCSRMatrix* interpolations[3] = {d.Pix, d.Piy, d.Piz};
    hypre_ParCSRMatrix** products[3] = {&d.A_Pix, &d.A_Piy, &d.A_Piz};
    for (int c = 0; c < d.dim; ++c) {
        if (!hypre_ParCSRMatrixCommPkg(interpolations[c])) hypre_MatvecCommPkgCreate(interpolations[c]);
        *products[c] = pi[c];
        HYPRE_BoomerAMGSetup(*amgs[c], reinterpret_cast<HYPRE_ParCSRMatrix>(pi[c]), nullptr, nullptr);
    }
    d.r0 = hypre_ParVectorInRangeOf(A);
    d.g0 = hypre_ParVectorInRangeOf(A);
    if (d.A_G) {
        d.r1 = hypre_ParVectorInRangeOf(d.A_G);
        d.g1 = hypre_ParVectorInRangeOf(d.A_G);
    } else {
        d.r1 = hypre_ParVectorInRangeOf(d.A_Pix);
        d.g1 = hypre_ParVectorInRangeOf(d.A_Pix);
    }
}

/// HYPRE's own auxiliary matrices (AmsAuxiliaryMatrix order) on the ranks, as hypre_AMSSetup forms them,
/// zero rows fixed.
std::vector<hypre_ParCSRMatrix*> hypreAuxiliaryProducts(hypre_ParCSRMatrix* A, hypre_ParCSRMatrix* G,
                                                        hypre_ParVector* const* coordinates, int dim,
                                                        bool zeroBeta) {
    hypre_ParCSRMatrix* pi[3] = {nullptr, nullptr, nullptr};
    amsInterpolations(A, G, coordinates, dim, &pi[0], &pi[1], &pi[2]);
    std::vector<hypre_ParCSRMatrix*> out;
    auto product = [&](hypre_ParCSRMatrix* P) {
        if (!hypre_ParCSRMatrixCommPkg(P)) hypre_MatvecCommPkgCreate(P);
        hypre_ParCSRMatrix* RAP = nullptr;
        hypre_BoomerAMGBuildCoarseOperator(P, A, P, &RAP);
        hypre_ParCSRMatrixFixZeroRows(RAP);
        out.push_back(RAP);
    };
    for (int c = 0; c < dim; ++c)
        product(pi[c]);
    if (!zeroBeta) product(G);
    for (hypre_ParCSRMatrix* m : pi)
        if (m) hypre_ParCSRMatrixDestroy(m);
    return out;
}

/// A row of a ParCSR matrix as (global column, value), in the order of the columns.
void globalRow(hypre_ParCSRMatrix* m, HYPRE_Int i, std::vector<std::pair<HYPRE_BigInt, double>>& row) {
    row.clear();
    const hypre_CSRMatrix* diag = hypre_ParCSRMatrixDiag(m);
    const hypre_CSRMatrix* offd = hypre_ParCSRMatrixOffd(m);
    const HYPRE_BigInt first = hypre_ParCSRMatrixFirstColDiag(m);
    for (HYPRE_Int k = hypre_CSRMatrixI(diag)[i]; k < hypre_CSRMatrixI(diag)[i + 1]; ++k)
        row.emplace_back(first + hypre_CSRMatrixJ(diag)[k], hypre_CSRMatrixData(diag)[k]);
    if (hypre_CSRMatrixNumCols(offd) > 0)
        for (HYPRE_Int k = hypre_CSRMatrixI(offd)[i]; k < hypre_CSRMatrixI(offd)[i + 1]; ++k)
            row.emplace_back(hypre_ParCSRMatrixColMapOffd(m)[hypre_CSRMatrixJ(offd)[k]],
                             hypre_CSRMatrixData(offd)[k]);
    std::sort(row.begin(), row.end());
}

/// The largest difference of an entry of `a` from `b`'s (an entry one lacks counts as zero) relative to
/// the largest entry of `b`, over all ranks.
double relativeLargestDifference(hypre_ParCSRMatrix* a, hypre_ParCSRMatrix* b, MPI_Comm comm) {
    double local[2] = {0.0, 0.0};
    const HYPRE_Int rows = hypre_ParCSRMatrixNumRows(a);
    if (rows != hypre_ParCSRMatrixNumRows(b)) local[0] = std::numeric_limits<double>::infinity();
    std::vector<std::pair<HYPRE_BigInt, double>> ra, rb;
    for (HYPRE_Int i = 0; i < rows && std::isfinite(local[0]); ++i) {
        globalRow(a, i, ra);
        globalRow(b, i, rb);
        std::size_t p = 0, q = 0;
        while (p < ra.size() || q < rb.size()) {
            double x = 0.0, y = 0.0;
            if (q == rb.size() || (p < ra.size() && ra[p].first < rb[q].first)) {
                x = ra[p++].second;
            } else if (p == ra.size() || rb[q].first < ra[p].first) {
                y = rb[q++].second;
            } else {
                x = ra[p++].second;
                y = rb[q++].second;
            }
            local[0] = std::max(local[0], std::abs(x - y));
            local[1] = std::max(local[1], std::abs(y));
        }
    }
    double all[2] = {0.0, 0.0};
    checkMpi(MPI_Allreduce(local, all, 2, MPI_DOUBLE, MPI_MAX, comm), "comparing the auxiliary matrices");
    return all[0] / std::max(all[1], 1e-300);
}

bool setUpAms(LocalJob& job, long long id) {
    const double t0 = rankSeconds();
    const int dim = static_cast<int>(job.ints.at(2));
    const bool zeroBeta = job.ints.at(3) != 0;
    const auto route = job.ints.size() > 4 ? static_cast<AmsSetupRoute>(static_cast<int>(job.ints[4]))
                                           : AmsSetupRoute::HypreSetup;
    const bool given = route == AmsSetupRoute::GivenProducts || route == AmsSetupRoute::CheckedProducts;
    if (!given && route != AmsSetupRoute::HypreSetup) return false;
    const std::size_t auxiliaryCount = given ? static_cast<std::size_t>(dim + (zeroBeta ? 0 : 1)) : 0;
    if (job.matrices.size() != 2 + auxiliaryCount || job.vectors.size() != static_cast<std::size_t>(dim) ||
        dim < 1 || dim > 3 || job.offsets.size() != 2)
        return false;
    for (std::size_t m = 2; m < job.matrices.size(); ++m)
        if (job.matrices[m].rowSpace != 1 || job.matrices[m].colSpace != 1) return false;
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
    // The job's auxiliary matrices, their zero rows fixed as hypre_AMSSetup fixes those of its products.
    std::vector<hypre_ParCSRMatrix*> auxiliary;
    for (std::size_t m = 2; m < job.matrices.size(); ++m) {
        hypre_ParCSRMatrix* made =
            job.segment ? makeParCsrInPlace(job, job.matrices[m]) : makeParCsr(job, job.matrices[m]);
        hypre_ParCSRMatrixFixZeroRows(made);
        auxiliary.push_back(made);
    }
    session->auxiliaryOwn = !job.segment;
    session->auxiliary = auxiliary;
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
    if (!given) {
        HYPRE_AMSSetup(ams, reinterpret_cast<HYPRE_ParCSRMatrix>(session->A),
                       object<HYPRE_ParVector>(session->b), object<HYPRE_ParVector>(session->x));
    } else {
        auto& data = *reinterpret_cast<hypre_AMSData*>(ams);
        if (route == AmsSetupRoute::CheckedProducts) {
            // HYPRE's products in place of the job's, which are compared with them and go.
            hypre_ParVector* coordinates[3] = {};
            for (int c = 0; c < dim; ++c)
                coordinates[c] = object<hypre_ParVector*>(session->coordinates[c]);
            std::vector<hypre_ParCSRMatrix*> hypre =
                hypreAuxiliaryProducts(session->A, session->G, coordinates, dim, zeroBeta);
            double difference = 0.0;
            for (std::size_t m = 0; m < hypre.size(); ++m)
                difference =
                    std::max(difference, relativeLargestDifference(auxiliary[m], hypre[m], job.comm));
            job.outReals[AmsProductDifference] = difference;
            for (hypre_ParCSRMatrix* m : auxiliary)
                if (job.segment)
                    destroyParCsrInPlace(m);
                else
                    hypre_ParCSRMatrixDestroy(m);
            auxiliary = hypre;
            session->auxiliary = auxiliary;
            session->auxiliaryOwn = true;
        }
        setUpAmsOnGivenProducts(data, session->A, auxiliary.data(),
                                zeroBeta ? nullptr : auxiliary[static_cast<std::size_t>(dim)]);
    }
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
