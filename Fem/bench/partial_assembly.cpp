// The PARTIAL action (matrix-free, sum factorisation) of two operators next to the sparse
// matrix-vector product of the same operator assembled (LEGACY), in one run, on hexahedral meshes of
// the unit cube for p = 1 … 6:
//   h1_diffusion   H1_p, ∫ ∇u·∇v with the integrator's own rule ((p + 2)³ points on these cubes)
//   h1_diffusion_gauss_p1
//                  the same with the (p + 1)³-point Gauss rule, which is exact on straight
//                  (parallelepiped) cells and is the rule the matrix-free backend applies there
//   dg_transport   L2_p (Gauss-Lobatto), α∫(β·∇u)v plus the upwind DG trace on interior and
//                  boundary faces
// Each case is sized to about the requested number of dofs, but the assembled matrix is kept below
// a bound on its stored entries (high orders then run on fewer dofs; the size is printed). Both
// products run under the "omp" device with the same number of threads, once per entry of the thread
// list (default: 1 and all threads); `taskset -c K fem_bench_partial_assembly --threads 1` gives a
// pinned per-core figure. Figures: setup times, median and minimum of the timed applications after a
// warm-up (the two products timed alternately, so that both see the same load), the speed-up of
// PARTIAL over the sparse product (spmv median / partial median) and the rate in dofs per second per
// thread. One JSON object per line, then a summary table of the minimum times. The program fails when
// the two products differ by more than rounding.
//
//   fem_bench_partial_assembly [--dofs N] [--max-nnz M] [--reps R] [--threads T1,T2,…]
//                              [--orders P1,P2,…] [--case h1_diffusion|h1_diffusion_gauss_p1|dg_transport] [--tiny]
//
// Defaults: N = 1e6, M = 1.2e8, R = 10; --tiny runs N = 2000, R = 2 (a smoke test).

#include "Fem/bench/bench_machine.hpp"
#include "Fem/fem.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <omp.h>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace fem;
using fem::bench::MachineFacts;

namespace {

struct Timing {
    double median, min;
};

// Times a and b alternately (after one warm-up call each), so that both see the same machine load.
std::pair<Timing, Timing> MeasurePair(int reps, const std::function<void()>& a,
                                      const std::function<void()>& b) {
    a();
    b();
    std::vector<double> ta, tb;
    auto time = [](const std::function<void()>& f) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    for (int r = 0; r < reps; r++) {
        ta.push_back(time(a));
        tb.push_back(time(b));
    }
    std::sort(ta.begin(), ta.end());
    std::sort(tb.begin(), tb.end());
    return {Timing{ta[ta.size() / 2], ta.front()}, Timing{tb[tb.size() / 2], tb.front()}};
}

double Seconds(const std::function<void()>& f) {
    const auto a = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

void Velocity(const Vector& x, Vector& b) {
    b.SetSize(3);
    b(0) = 1.0 + 0.2 * x(1);
    b(1) = 0.5 - 0.3 * x(0);
    b(2) = 0.25 + 0.1 * x(0) * x(1);
}

// Dofs and stored matrix entries of n³ hexes at order p (estimates used to size the mesh).
double Dofs(bool dg, int n, int p) {
    return dg ? std::pow(double(n) * (p + 1), 3) : std::pow(double(n) * p + 1, 3);
}
double Entries(bool dg, int n, int p) {
    const double ne = std::pow(double(n), 3);
    if (dg) return ne * std::pow(p + 1.0, 6) * 7.0;              // element block and six face neighbours
    return Dofs(false, n, p) * std::pow(2.0 * p + 1.0, 3) * 0.6; // about the mean row length of Q_p
}

struct Row {
    std::string name;
    int p, dofs, threads;
    double pa_s, spmv_s;
};

// Largest relative difference between the two products accepted (both are exact up to rounding).
constexpr double kAgreement = 1e-10;

// Returns false when the two products disagree.
bool RunCase(const char* name, bool dg, bool gauss_p1, int p, double target, double max_nnz, int reps,
             const std::vector<int>& threads, std::vector<Row>& rows) {
    int n = std::max(1, int(std::round(std::cbrt(target) / (dg ? p + 1 : p))));
    while (n > 1 && Entries(dg, n, p) > max_nnz)
        n--;
    Mesh mesh = Mesh::MakeCartesian3D(n, n, n, Element::HEXAHEDRON);
    std::unique_ptr<FiniteElementCollection> fec;
    if (dg) {
        fec = std::make_unique<L2_FECollection>(p, 3, BasisType::GaussLobatto);
    } else {
        fec = std::make_unique<H1_FECollection>(p, 3);
    }
    FiniteElementSpace fes(&mesh, fec.get());
    VectorFunctionCoefficient beta(3, Velocity);
    auto add = [&](BilinearForm& a) {
        if (dg) {
            a.AddDomainIntegrator(new ConvectionIntegrator(beta, -1.0));
            a.AddInteriorFaceIntegrator(new DGTraceIntegrator(beta, 1.0, 0.5));
            a.AddBdrFaceIntegrator(new DGTraceIntegrator(beta, 1.0, 0.5));
        } else {
            auto* diffusion = new DiffusionIntegrator;
            if (gauss_p1) diffusion->SetIntRule(&IntRules.Get(Geometry::CUBE, 2 * p + 1));
            a.AddDomainIntegrator(diffusion);
        }
    };
    BilinearForm pa(&fes), sp(&fes);
    pa.SetAssemblyLevel(AssemblyLevel::PARTIAL);
    add(pa);
    add(sp);
    const double t_pa_setup = Seconds([&] { pa.Assemble(); });
    const double t_sp_setup = Seconds([&] {
        sp.Assemble();
        sp.Finalize();
    });
    const SparseMatrix& A = sp.SpMat();
    Vector x(fes.GetVSize()), y1(x.Size()), y2(x.Size());
    x.Randomize(1);
    const double nd = fes.GetVSize();
    for (int t : threads) {
        omp_set_num_threads(t);
        const auto [t_pa, t_sp] = MeasurePair(
            reps, [&] { pa.Mult(x, y1); }, [&] { A.Mult(x, y2); });
        Vector d(y2);
        d -= y1;
        const double err = d.Normlinf() / std::max(1e-300, y1.Normlinf());
        std::printf(
            "{\"case\":\"%s\",\"p\":%d,\"elements\":%d,\"dofs\":%d,\"nnz\":%d,\"threads\":%d,"
            "\"pa_setup_s\":%.4g,\"assembly_s\":%.4g,"
            "\"pa_mult_median_s\":%.4g,\"pa_mult_min_s\":%.4g,\"spmv_median_s\":%.4g,\"spmv_min_s\":%.4g,"
            "\"pa_mdofs_per_s_per_thread\":%.4g,\"spmv_mdofs_per_s_per_thread\":%.4g,\"pa_speedup\":%.3g,"
            "\"rel_diff\":%.2g,%s}\n",
            name, p, mesh.GetNE(), fes.GetVSize(), A.NumNonZeroElems(), t, t_pa_setup, t_sp_setup,
            t_pa.median, t_pa.min, t_sp.median, t_sp.min, nd / t_pa.median / t * 1e-6,
            nd / t_sp.median / t * 1e-6, t_sp.median / t_pa.median, err, MachineFacts().c_str());
        std::fflush(stdout);
        rows.push_back(Row{name, p, fes.GetVSize(), t, t_pa.min, t_sp.min});
        if (!(err <= kAgreement)) {
            std::fprintf(stderr,
                         "%s p = %d on %d threads: PARTIAL and the sparse product differ by %.3g "
                         "(relative), expected at most %.0e\n",
                         name, p, t, err, kAgreement);
            return false;
        }
    }
    return true;
}

// A comma-separated list of positive integers (empty when malformed).
std::vector<int> ParseList(const char* s) {
    std::vector<int> out;
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, ',');) {
        const int t = std::atoi(item.c_str());
        if (t < 1) return {};
        out.push_back(t);
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    double target = 1e6, max_nnz = 1.2e8;
    int reps = 10;
    std::vector<int> threads, orders = {1, 2, 3, 4, 5, 6};
    std::string only;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--tiny")) {
            target = 2000;
            reps = 2;
        } else if (!std::strcmp(argv[i], "--dofs") && i + 1 < argc) {
            target = std::atof(argv[++i]);
        } else if (!std::strcmp(argv[i], "--max-nnz") && i + 1 < argc) {
            max_nnz = std::atof(argv[++i]);
        } else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) {
            reps = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) {
            threads = ParseList(argv[++i]);
            if (threads.empty()) {
                std::fprintf(stderr, "--threads takes a comma-separated list of positive counts, not '%s'\n",
                             argv[i]);
                return 2;
            }
        } else if (!std::strcmp(argv[i], "--orders") && i + 1 < argc) {
            orders = ParseList(argv[++i]);
            if (orders.empty() || *std::max_element(orders.begin(), orders.end()) > 10) {
                std::fprintf(stderr, "--orders takes a comma-separated list of orders 1 to 10, not '%s'\n",
                             argv[i]);
                return 2;
            }
        } else if (!std::strcmp(argv[i], "--case") && i + 1 < argc) {
            only = argv[++i];
            if (only != "h1_diffusion" && only != "h1_diffusion_gauss_p1" && only != "dg_transport") {
                std::fprintf(stderr,
                             "--case takes h1_diffusion, h1_diffusion_gauss_p1 or dg_transport, not '%s'\n",
                             argv[i]);
                return 2;
            }
        } else {
            std::fprintf(
                stderr,
                "usage: %s [--dofs N] [--max-nnz M] [--reps R] [--threads T1,T2,...] [--orders P1,P2,...] "
                "[--case h1_diffusion|h1_diffusion_gauss_p1|dg_transport] [--tiny]\n",
                argv[0]);
            return 2;
        }
    }
    if (reps < 1 || !(target >= 1.0)) {
        std::fprintf(stderr, "R must be at least 1 and N at least 1\n");
        return 2;
    }
    if (threads.empty()) {
        threads.push_back(1);
        if (omp_get_max_threads() > 1) threads.push_back(omp_get_max_threads());
    }
    // Both products thread through forall under the "omp" device.
    Device device("omp");
    std::vector<Row> rows;
    bool agree = true;
    for (const char* name : {"h1_diffusion", "h1_diffusion_gauss_p1", "dg_transport"}) {
        if (!only.empty() && only != name) continue;
        const bool dg = name[0] == 'd', gauss_p1 = !std::strcmp(name, "h1_diffusion_gauss_p1");
        for (int p : orders)
            agree = RunCase(name, dg, gauss_p1, p, target, max_nnz, reps, threads, rows) && agree;
    }
    std::printf("\n%-21s %2s %9s %3s %11s %11s %7s %15s %15s\n", "case", "p", "dofs", "thr", "partial_ms",
                "spmv_ms", "speedup", "pa_Mdof/s/thr", "spmv_Mdof/s/thr");
    for (const Row& r : rows)
        std::printf("%-21s %2d %9d %3d %11.3f %11.3f %7.2f %15.1f %15.1f\n", r.name.c_str(), r.p, r.dofs,
                    r.threads, r.pa_s * 1e3, r.spmv_s * 1e3, r.spmv_s / r.pa_s,
                    r.dofs / r.pa_s / r.threads * 1e-6, r.dofs / r.spmv_s / r.threads * 1e-6);
    return agree ? 0 : 1;
}
