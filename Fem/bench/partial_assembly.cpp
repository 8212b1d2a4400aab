// The PARTIAL action (matrix-free, sum factorisation) of two operators next to the sparse
// matrix-vector product of the same operator assembled (LEGACY), in one run, on hexahedral meshes of
// the unit cube for p = 1 … 6:
//   h1_diffusion   H1_p, ∫ ∇u·∇v
//   dg_transport   L2_p (Gauss-Lobatto), α∫(β·∇u)v plus the upwind DG trace on interior and
//                  boundary faces
// Each case is sized to about the requested number of dofs, but the assembled matrix is kept below
// a bound on its stored entries (high orders then run on fewer dofs; the size is printed). Figures:
// setup times, median and minimum of the timed applications after a warm-up, and the rate in dofs
// per second. One JSON object per line, serial.
//
//   fem_bench_partial_assembly [--dofs N] [--max-nnz M] [--reps R] [--tiny]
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
#include <string>
#include <vector>

using namespace fem;
using fem::bench::MachineFacts;

namespace {

struct Timing {
    double median, min;
};

Timing Measure(int reps, const std::function<void()>& f) {
    f();
    std::vector<double> t;
    for (int r = 0; r < reps; r++) {
        const auto a = std::chrono::steady_clock::now();
        f();
        const auto b = std::chrono::steady_clock::now();
        t.push_back(std::chrono::duration<double>(b - a).count());
    }
    std::sort(t.begin(), t.end());
    return {t[t.size() / 2], t.front()};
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

void RunCase(const char* name, bool dg, int p, double target, double max_nnz, int reps) {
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
            a.AddDomainIntegrator(new DiffusionIntegrator);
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
    const Timing t_pa = Measure(reps, [&] { pa.Mult(x, y1); });
    const Timing t_sp = Measure(reps, [&] { A.Mult(x, y2); });
    y2 -= y1;
    const double err = y2.Normlinf() / std::max(1e-300, y1.Normlinf());
    const double nd = fes.GetVSize();
    std::printf(
        "{\"case\":\"%s\",\"p\":%d,\"elements\":%d,\"dofs\":%d,\"nnz\":%d,\"threads\":1,"
        "\"pa_setup_s\":%.4g,\"assembly_s\":%.4g,"
        "\"pa_mult_median_s\":%.4g,\"pa_mult_min_s\":%.4g,\"spmv_median_s\":%.4g,\"spmv_min_s\":%.4g,"
        "\"pa_mdofs_per_s\":%.4g,\"spmv_mdofs_per_s\":%.4g,\"pa_speedup\":%.3g,\"rel_diff\":%.2g,%s}\n",
        name, p, mesh.GetNE(), fes.GetVSize(), A.NumNonZeroElems(), t_pa_setup, t_sp_setup, t_pa.median,
        t_pa.min, t_sp.median, t_sp.min, nd / t_pa.median * 1e-6, nd / t_sp.median * 1e-6,
        t_sp.median / t_pa.median, err, MachineFacts().c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    double target = 1e6, max_nnz = 1.2e8;
    int reps = 10;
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
        } else {
            std::fprintf(stderr, "usage: %s [--dofs N] [--max-nnz M] [--reps R] [--tiny]\n", argv[0]);
            return 2;
        }
    }
    for (int p = 1; p <= 6; p++)
        RunCase("h1_diffusion", false, p, target, max_nnz, reps);
    for (int p = 1; p <= 6; p++)
        RunCase("dg_transport", true, p, target, max_nnz, reps);
    return 0;
}
