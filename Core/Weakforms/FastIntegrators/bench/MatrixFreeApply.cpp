// Apply of matrix-free operators built the framework's way (fem spaces, geometry records, the
// framework's kernel of each term with its coefficient at the points, one sub-operator per term)
// next to the CSR product of the same operator's full assembly, measured in the same run, in
// unknowns per second per core:
//  - H1 diffusion on hexahedra (tensor bases), orders 1-6, about --dofs unknowns;
//  - H(curl) curl-curl + mass on tetrahedra (table bases, curl orientations), orders 1-3, about
//    --nd-dofs unknowns.
// The CSR matrix comes from ceedOperatorFullAssemble of the operator on a mesh capped at about
// --coo entries of full assembly (a CSR product streams its matrix from memory, so its rate per
// unknown barely depends on the size once out of cache); both paths are checked against each other
// there (exit status 1 when they differ). The two paths are timed alternately, so that a change of
// load on a shared machine reaches both. With --threads T > 1 both also run on T threads: the
// matrix-free operator as the framework's threaded sum of element chunks (one ceed context per
// thread), the CSR product split by rows. Each figure is the best of repeated runs, in unknowns per
// CPU second (of the thread, or of all threads together for T > 1).
//
// Usage: ostrel_bench_MatrixFreeApply [--dofs N] [--nd-dofs N] [--coo N] [--seconds S] [--threads T]
//                                     [--h1 a-b] [--nd a-b] [--tiny]
#include "Core/Weakforms/FastIntegrators/Assemble.hpp"
#include "Core/Weakforms/FastIntegrators/Basis.hpp"
#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/Integrator.hpp"
#include "Core/Weakforms/FastIntegrators/Kernels.hpp"
#include "Core/Weakforms/FastIntegrators/Operator.hpp"
#include "Core/Weakforms/FastIntegrators/Restriction.hpp"

#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/mesh/mesh.hpp"

#include <omp.h>

#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fi = ostrel::Core::WeakForms::FastIntegrators;
namespace ceed = fi::ceed;

// One chunk of elements on one context: restriction, basis, geometry records and the term's
// operator, as the framework builds them.
struct Chunk {
    Ceed c = nullptr;
    CeedElemRestriction restr = nullptr, geom_restr = nullptr;
    CeedBasis basis = nullptr;
    CeedVector geom = nullptr;

    Chunk(Ceed ceed, const fem::FiniteElementSpace& fes, const fem::IntegrationRule& ir,
          const std::vector<int>& elements)
        : c(ceed) {
        fem::Mesh& mesh = *fes.GetMesh();
        const int ne = static_cast<int>(elements.size()), Q = ir.GetNPoints();
        ceed::initRestriction(fes, elements, false, c, &restr);
        ceed::initBasis(*fes.GetFE(elements[0]), ir, fes.GetVDim(), c, &basis);
        fem::H1_FECollection h1(1, 3);
        fem::L2_FECollection l2(0, 3);
        fem::FiniteElementSpace nodes_fes(&mesh, &h1, 3), attr_fes(&mesh, &l2);
        fem::Vector nodes(nodes_fes.GetVSize()), attr(attr_fes.GetVSize());
        for (int v = 0; v < mesh.GetNV(); ++v)
            for (int d = 0; d < 3; ++d)
                nodes(d * nodes_fes.GetNDofs() + v) = mesh.GetVertex(v)[d];
        for (int e = 0; e < mesh.GetNE(); ++e)
            attr(e) = mesh.GetAttribute(e);
        CeedElemRestriction mesh_r = nullptr, attr_r = nullptr;
        CeedBasis mesh_b = nullptr, attr_b = nullptr;
        ceed::initRestriction(nodes_fes, elements, false, c, &mesh_r);
        ceed::initRestriction(attr_fes, elements, false, c, &attr_r);
        ceed::initBasis(*nodes_fes.GetFE(elements[0]), ir, 3, c, &mesh_b);
        ceed::initBasis(*attr_fes.GetFE(elements[0]), ir, 1, c, &attr_b);
        const CeedSize len = CeedSize(ne) * Q * 11;
        CeedElemRestrictionCreateStrided(c, ne, Q, 11, len, CEED_STRIDES_BACKEND, &geom_restr);
        CeedVectorCreate(c, len, &geom);
        CeedVector cn = nullptr, ca = nullptr;
        ceed::initCeedVector(nodes, c, &cn);
        ceed::initCeedVector(attr, c, &ca);
        ceed::assembleCeedGeometryData(c, mesh_r, mesh_b, cn, attr_r, attr_b, ca, geom, geom_restr, "bench");
        CeedVectorDestroy(&cn);
        CeedVectorDestroy(&ca);
        CeedBasisDestroy(&mesh_b);
        CeedBasisDestroy(&attr_b);
        CeedElemRestrictionDestroy(&mesh_r);
        CeedElemRestrictionDestroy(&attr_r);
    }
    ~Chunk() {
        CeedVectorDestroy(&geom);
        CeedBasisDestroy(&basis);
        CeedElemRestrictionDestroy(&restr);
        CeedElemRestrictionDestroy(&geom_restr);
    }
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;

    // The operator of the bilinear form, one sub-operator per term as the framework builds them:
    // the framework's own kernels, each with its coefficient's values at the points (here all one)
    // as a strided passive input.
    std::unique_ptr<ceed::CeedOp> op(bool nd, int n) const {
        auto A = std::make_unique<ceed::SymmetricCeedOp>(n, n, c);
        CeedInt ne = 0, Q = 0;
        CeedElemRestrictionGetNumElements(geom_restr, &ne);
        CeedElemRestrictionGetElementSize(geom_restr, &Q);
        const std::vector<double> ones(std::size_t(ne) * Q, 1.0);
        const CeedInt strides[3] = {1, Q, Q};
        using Kind = ostrel::Core::WeakForms::CeedOperatorKind;
        const Kind diffusion[] = {Kind::Diffusion}, curlMass[] = {Kind::CurlCurl, Kind::Mass};
        for (const Kind kind : nd ? std::span<const Kind>(curlMass) : std::span<const Kind>(diffusion)) {
            ceed::CeedQFunctionInfo info = fi::qfunctionFor(kind, 1);
            CeedVector coeff = nullptr;
            CeedElemRestriction coeff_restr = nullptr;
            CeedVectorCreate(c, CeedSize(ones.size()), &coeff);
            CeedVectorSetArray(coeff, CEED_MEM_HOST, CEED_COPY_VALUES, const_cast<double*>(ones.data()));
            CeedElemRestrictionCreateStrided(c, ne, Q, 1, CeedSize(ones.size()), strides, &coeff_restr);
            info.coeff_vec = coeff;
            info.coeff_restr = coeff_restr;
            CeedOperator sub = nullptr;
            ceed::assembleCeedOperator(info, nullptr, 0, c, restr, restr, basis, basis, geom, geom_restr,
                                       &sub);
            CeedVectorDestroy(&coeff);
            CeedElemRestrictionDestroy(&coeff_restr);
            A->addSubOperator(sub);
        }
        A->finalize();
        return A;
    }
};

// A problem: mesh, space and rule of one family and order.
struct Problem {
    fem::Mesh mesh;
    std::unique_ptr<fem::FiniteElementCollection> fec;
    std::unique_ptr<fem::FiniteElementSpace> fes;
    fem::IntegrationRules rules;
    const fem::IntegrationRule* ir = nullptr;
    Problem(bool nd, int p, int n)
        : mesh(fem::Mesh::MakeCartesian3D(n, n, n,
                                          nd ? fem::Element::TETRAHEDRON : fem::Element::HEXAHEDRON)) {
        if (nd)
            fec = std::make_unique<fem::ND_FECollection>(p, 3);
        else
            fec = std::make_unique<fem::H1_FECollection>(p, 3);
        fes = std::make_unique<fem::FiniteElementSpace>(&mesh, fec.get());
        ir = &rules.Get(mesh.GetElementGeometry(0), 2 * p + 1);
    }
    int size() const { return fes->GetVSize(); }
};

// Unknowns and full-assembly triplets of an n × n × n mesh (hexahedra; tetrahedra six per cube:
// 7 edges, 12 faces per cube), for sizing only.
double unknowns(bool nd, int p, int n) {
    const double cubes = double(n) * n * n;
    if (!nd) return std::pow(double(n) * p + 1.0, 3);
    return cubes * (7.0 * p + 12.0 * p * (p - 1) + 3.0 * p * (p - 1) * (p - 2));
}
double triplets(bool nd, int p, int n) {
    const double cubes = double(n) * n * n;
    const double P = nd ? p * (p + 2.0) * (p + 3.0) / 2.0 : std::pow(p + 1.0, 3);
    return (nd ? 6.0 : 1.0) * cubes * P * P;
}

// The largest n whose mesh stays within `dofs` unknowns and `coo` triplets (at least 1).
int divisions(bool nd, int p, double dofs, double coo = 1e300) {
    int n = 1;
    while (unknowns(nd, p, n + 1) <= dofs && triplets(nd, p, n + 1) <= coo)
        ++n;
    return n;
}

// CPU time of the calling thread (one thread) or of the whole process (threaded runs): on a shared
// machine it leaves out the time spent waiting for a core, which wall-clock time would charge to
// whichever path happened to run then. Rates per core are unknowns per CPU second.
double cpuSeconds(bool process) {
    timespec t{};
    clock_gettime(process ? CLOCK_PROCESS_CPUTIME_ID : CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Best times of two paths, timed alternately (one run of each per round, after a warm-up run of
// each) until both have had `budget` seconds and at least three runs: a change of machine load
// during the measurement then reaches both paths alike.
template <class F, class G>
std::pair<double, double> bestSecondsPair(F&& f, G&& g, double budget, bool process = false) {
    f(); // warm-up
    g();
    double best[2] = {1e300, 1e300}, spent = 0.0;
    int reps = 0;
    while (spent < 2 * budget || reps < 3) {
        for (int k = 0; k < 2; ++k) {
            const double t0 = cpuSeconds(process);
            k == 0 ? f() : g();
            const double dt = cpuSeconds(process) - t0;
            best[k] = std::min(best[k], dt);
            spent += dt;
        }
        ++reps;
    }
    return {best[0], best[1]};
}

// y = A x on `threads` threads, rows split evenly.
void csrMult(const fem::SparseMatrix& A, const fem::Vector& x, fem::Vector& y, int threads) {
    const int* I = A.GetI();
    const int* J = A.GetJ();
    const double* V = A.GetData();
    const double* xd = x.GetData();
    double* yd = y.GetData();
    const int n = A.Height();
#pragma omp parallel for num_threads(threads) schedule(static)
    for (int r = 0; r < n; ++r) {
        double s = 0.0;
        for (int k = I[r]; k < I[r + 1]; ++k)
            s += V[k] * xd[J[k]];
        yd[r] = s;
    }
}

struct Rates {
    double mf1 = 0, csr1 = 0, mfT = 0, csrT = 0, diff = 0;
    int dofs = 0, csrDofs = 0;
    long long nnz = 0;
};

// The matrix-free operator of `pb` on `threads` chunks (contexts 0..threads-1).
struct ThreadedOp {
    std::vector<std::unique_ptr<Chunk>> chunks;
    ceed::ParallelCeedOp op;
    ThreadedOp(const Problem& pb, bool nd, int threads) : op(pb.size()) {
        const int ne = pb.mesh.GetNE();
        for (int t = 0; t < threads; ++t) {
            std::vector<int> list;
            for (int e = int(long(ne) * t / threads); e < int(long(ne) * (t + 1) / threads); ++e)
                list.push_back(e);
            if (list.empty()) {
                op.ops.emplace_back();
                continue;
            }
            chunks.push_back(
                std::make_unique<Chunk>(ceed::internal::getCeedObjects()[t], *pb.fes, *pb.ir, list));
            op.ops.push_back(chunks.back()->op(nd, pb.size()));
        }
        op.usage_token = std::make_shared<const int>(1);
    }
    ~ThreadedOp() { op.ops.clear(); }
};

Rates measure(bool nd, int p, double dofs, double coo, double budget, int threads) {
    Rates r;
    // The matrix-free operator at about `dofs` unknowns.
    Problem pb(nd, p, divisions(nd, p, dofs));
    r.dofs = pb.size();
    fem::Vector x(r.dofs), y(r.dofs);
    x.Randomize(1);
    std::vector<int> all(pb.mesh.GetNE());
    std::iota(all.begin(), all.end(), 0);
    Chunk whole(ceed::internal::getCeedObjects()[0], *pb.fes, *pb.ir, all);
    auto op = whole.op(nd, r.dofs);
    // The CSR matrix of the operator's own full assembly on a mesh of about `coo` triplets.
    const int n = divisions(nd, p, dofs, coo);
    Problem cpb(nd, p, n);
    r.csrDofs = cpb.size();
    std::vector<int> call(cpb.mesh.GetNE());
    std::iota(call.begin(), call.end(), 0);
    Chunk cwhole(ceed::internal::getCeedObjects()[0], *cpb.fes, *cpb.ir, call);
    auto cop = cwhole.op(nd, r.csrDofs);
    const auto A = ceed::ceedOperatorFullAssemble(*cop);
    r.nnz = A->NumNonZeroElems();
    fem::Vector cx(r.csrDofs), cy(r.csrDofs), cz(r.csrDofs);
    cx.Randomize(2);
    const auto one = bestSecondsPair([&] { op->Mult(x, y); }, [&] { csrMult(*A, cx, cy, 1); }, budget);
    r.mf1 = r.dofs / one.first;
    r.csr1 = r.csrDofs / one.second;
    if (threads > 1) {
        ThreadedOp top(pb, nd, threads);
        const auto all_threads =
            bestSecondsPair([&] { top.op.Mult(x, y); }, [&] { csrMult(*A, cx, cy, threads); }, budget, true);
        r.mfT = r.dofs / all_threads.first;
        r.csrT = r.csrDofs / all_threads.second;
    }
    cop->Mult(cx, cz);
    cz -= cy;
    r.diff = cz.Normlinf() / std::max(cy.Normlinf(), 1e-300);
    return r;
}

} // namespace

int main(int argc, char** argv) {
    double dofs = 1e6, ndDofs = 3e5, coo = 2e7, budget = 1.0;
    int threads = 8, h1a = 1, h1b = 6, nda = 1, ndb = 3;
    for (int i = 1; i < argc; ++i) {
        const bool more = i + 1 < argc;
        if (!std::strcmp(argv[i], "--tiny")) {
            dofs = 3e3, ndDofs = 2e3, coo = 1e5, budget = 0.0, threads = 2, h1b = 2, ndb = 2;
        } else if (more && !std::strcmp(argv[i], "--dofs")) {
            dofs = std::atof(argv[++i]);
        } else if (more && !std::strcmp(argv[i], "--nd-dofs")) {
            ndDofs = std::atof(argv[++i]);
        } else if (more && !std::strcmp(argv[i], "--coo")) {
            coo = std::atof(argv[++i]);
        } else if (more && !std::strcmp(argv[i], "--seconds")) {
            budget = std::atof(argv[++i]);
        } else if (more && !std::strcmp(argv[i], "--threads")) {
            threads = std::max(1, std::atoi(argv[++i]));
        } else if (more && !std::strcmp(argv[i], "--h1")) {
            std::sscanf(argv[++i], "%d-%d", &h1a, &h1b);
        } else if (more && !std::strcmp(argv[i], "--nd")) {
            std::sscanf(argv[++i], "%d-%d", &nda, &ndb);
        } else {
            std::fprintf(stderr, "unknown or incomplete option '%s'\n", argv[i]);
            return 2;
        }
    }
    omp_set_num_threads(threads);
    ceed::initialize("/cpu/self", nullptr);
    std::printf(
        "Matrix-free apply vs CSR product of the full assembly, unknowns per CPU second (per core)\n");
    std::printf("%-13s %9s %11s | %9s %10s %11s | %7s", "operator", "MF dofs", "MF 1 thr", "CSR dofs",
                "CSR nnz", "CSR 1 thr", "MF/CSR");
    if (threads > 1) std::printf(" | %9s %9s %7s", "MF T thr", "CSR T thr", "MF/CSR");
    std::printf(" | %9s\n", "rel diff");
    if (threads > 1) std::printf("(T = %d threads)\n", threads);
    int failures = 0;
    auto row = [&](const char* name, int p, const Rates& r) {
        if (!(r.diff < 1e-10)) ++failures;
        std::printf("%-10s p%d %9d %11.4g | %9d %10lld %11.4g | %7.2f", name, p, r.dofs, r.mf1, r.csrDofs,
                    r.nnz, r.csr1, r.mf1 / r.csr1);
        if (threads > 1) std::printf(" | %9.4g %9.4g %7.2f", r.mfT, r.csrT, r.mfT / r.csrT);
        std::printf(" | %9.2g\n", r.diff);
        std::fflush(stdout);
    };
    for (int p = h1a; p <= h1b; ++p)
        row("H1 diff", p, measure(false, p, dofs, coo, budget, threads));
    for (int p = nda; p <= ndb; ++p)
        row("ND cc+mass", p, measure(true, p, ndDofs, coo, budget, threads));
    ceed::finalize();
    if (failures) std::fprintf(stderr, "matrix-free and CSR products differ for %d operator(s)\n", failures);
    return failures ? 1 : 0;
}
