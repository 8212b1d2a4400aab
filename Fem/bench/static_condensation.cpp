// Static condensation against the plain solve of the same H1 problem (diffusion + mass, p = 4 on
// hexahedra, ~5e5 dofs by default): assembly, system forming, a Jacobi-preconditioned CG solve and
// recovery, each timed, with the peak resident memory of each path. The plain solve is the
// reference measured in the same run. Output: one JSON object per line.
//
//   fem_bench_static_condensation [--n N] [--p P] [--tiny]
//
// N is the number of hexahedra per direction (default 20, i.e. (4N+1)^3 = 531441 dofs at p = 4);
// --tiny runs N = 2.

#include "Fem/bench/bench_machine.hpp"
#include "Fem/fem.hpp"

#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

using namespace fem;
using fem::bench::MachineFacts;

namespace {

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Peak resident memory (kB) since the last reset; the reset asks the kernel to restart the peak.
long PeakRssKb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}
void ResetPeakRss() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
}

struct Result {
    double assemble = 0, form = 0, solve = 0, recover = 0;
    int system_size = 0, iterations = 0;
    long peak_kb = 0;
    double solution_norm = 0;
};

Result Run(Mesh& mesh, int p, bool condense) {
    ResetPeakRss();
    Result r;
    H1_FECollection fec(p, 3);
    FiniteElementSpace fes(&mesh, &fec);
    ConstantCoefficient one(1.0);
    FunctionCoefficient f([](const Vector& x) { return std::sin(3.0 * x(0)) * std::cos(2.0 * x(1)) + x(2); });
    double t = Now();
    BilinearForm a(&fes);
    a.AddDomainIntegrator(new DiffusionIntegrator(one));
    a.AddDomainIntegrator(new MassIntegrator(one));
    if (condense) a.EnableStaticCondensation();
    a.Assemble();
    a.Finalize();
    LinearForm b(&fes);
    b.AddDomainIntegrator(new DomainLFIntegrator(f));
    b.Assemble();
    r.assemble = Now() - t;
    Array<int> marker(mesh.bdr_attributes.Max()), ess;
    marker = 0;
    marker[0] = 1;
    fes.GetEssentialTrueDofs(marker, ess);
    GridFunction x(&fes);
    x = 0.0;
    t = Now();
    OperatorHandle A;
    Vector X, B;
    a.FormLinearSystem(ess, x, b, A, X, B);
    r.form = Now() - t;
    r.system_size = A->Height();
    t = Now();
    SparseMatrix& As = *A.As<SparseMatrix>();
    DSmoother jacobi(As);
    CGSolver cg;
    cg.SetOperator(As);
    cg.SetPreconditioner(jacobi);
    cg.SetRelTol(1e-8);
    cg.SetMaxIter(5000);
    cg.Mult(B, X);
    r.solve = Now() - t;
    r.iterations = cg.GetNumIterations();
    t = Now();
    a.RecoverFEMSolution(X, b, x);
    r.recover = Now() - t;
    r.solution_norm = x.Norml2();
    r.peak_kb = PeakRssKb();
    return r;
}

void Print(const char* name, long dofs, const Result& r, const Result& ref, const std::string& facts) {
    const double total = r.assemble + r.form + r.solve + r.recover;
    const double ref_total = ref.assemble + ref.form + ref.solve + ref.recover;
    std::printf(
        "{\"case\":\"%s\",\"size\":%ld,\"threads\":%d,\"system_size\":%d,\"assemble_s\":%.4e,"
        "\"form_s\":%.4e,\"solve_s\":%.4e,\"recover_s\":%.4e,\"total_s\":%.4e,\"cg_iterations\":%d,"
        "\"peak_rss_kB\":%ld,\"plain_total_s\":%.4e,\"speedup_vs_plain\":%.3f,\"plain_peak_rss_kB\":%ld,"
        "\"solution_norm\":%.10e,%s}\n",
        name, dofs, omp_get_max_threads(), r.system_size, r.assemble, r.form, r.solve, r.recover, total,
        r.iterations, r.peak_kb, ref_total, ref_total / total, ref.peak_kb, r.solution_norm, facts.c_str());
}

} // namespace

int main(int argc, char** argv) {
    int n = 20, p = 4;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--tiny")) {
            n = 2;
        } else if (!std::strcmp(argv[i], "--n") && i + 1 < argc) {
            n = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--p") && i + 1 < argc) {
            p = std::atoi(argv[++i]);
        } else {
            std::cerr << "usage: " << argv[0] << " [--n N] [--p P] [--tiny]\n";
            return 2;
        }
    }
    if (n < 1 || p < 1) {
        std::cerr << "N and P must be at least 1\n";
        return 2;
    }
    const std::string facts = MachineFacts();
    Mesh mesh = Mesh::MakeCartesian3D(n, n, n, Element::HEXAHEDRON);
    const long dofs = static_cast<long>(p * n + 1) * (p * n + 1) * (p * n + 1);
    const Result plain = Run(mesh, p, false);
    const Result cond = Run(mesh, p, true);
    Print("h1_plain_solve", dofs, plain, plain, facts);
    Print("h1_condensed_solve", dofs, cond, plain, facts);
    // Both paths solve the same system: their solutions agree to the solver tolerance.
    const double rel = std::fabs(cond.solution_norm - plain.solution_norm) / plain.solution_norm;
    if (rel > 1e-5) {
        std::cerr << "condensed and plain solutions differ: relative norm difference " << rel << "\n";
        return 1;
    }
    return 0;
}
