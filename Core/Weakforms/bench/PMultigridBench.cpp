// Conjugate gradients on the order-p Nédélec curl-curl + mass problem (unit cube of hexahedra, two
// materials, u × n = 0) preconditioned by the matrix-free p-multigrid, next to the same system
// assembled and preconditioned by AMS, in the same run: set-up and solve time, iterations and the
// resident memory each solver adds. Output: one JSON object per line.
//
//   ostrel_bench_PMultigridBench [--n N] [--p P] [--threads T] [--tiny]
//
// N: hexahedra per direction (default 10); P: order (default 3); T: OpenMP threads (default: the
// OpenMP default); --tiny runs N = 2 on one thread.
#include "Core/Weakforms/FastIntegrators/Facade.hpp"
#include "Core/Weakforms/FastIntegrators/HCurlOperator.hpp"
#include "Core/Weakforms/Multigrid.hpp"

#include "Fem/bench/bench_machine.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Numerics/Solvers/HypreAmsWithAuxiliary.hpp"

#include <malloc.h>
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace FI = ostrel::Core::WeakForms::FastIntegrators;
using namespace ostrel::Multigrid;

// The steady clock never steps backwards when the system time is adjusted. Its epoch is arbitrary,
// so only the difference of two readings has a meaning.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/// Resident set size in MiB, after handing freed memory back to the system.
double residentMiB() {
    malloc_trim(0);
    std::ifstream statm("/proc/self/statm");
    // The first field is read only to reach the second, the resident page count. Pages are counted
    // as 4096 bytes, so 256 of them give 1 MiB; if the file cannot be read, both values stay 0.
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

struct Result {
    double setup = 0, solve = 0, memory = 0;
    int iterations = 0;
    bool converged = false;
};

// The machine facts are pasted in unquoted as the last members of the object, so that string has
// to be valid JSON key-value text by itself.
void print(const char* who, int n, int p, int unknowns, const Result& r) {
    std::printf("{\"bench\": \"pmg_pcg_curlcurl\", \"who\": \"%s\", \"n\": %d, \"p\": %d, \"unknowns\": %d, "
                "\"setup_s\": %.4f, \"solve_s\": %.4f, \"iterations\": %d, \"converged\": %s, "
                "\"added_memory_mib\": %.1f, %s}\n",
                who, n, p, unknowns, r.setup, r.solve, r.iterations, r.converged ? "true" : "false", r.memory,
                fem::bench::MachineFacts().c_str());
}

// An element belongs to material 1 when its centre has x below 0.5, else to material 2. With n = 2
// each material gets one layer of four cubes; with n = 1 the single centre lies at 0.5, so only
// attribute 2 occurs.
fem::Mesh box(int n) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(n, n, n, fem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::Vector c(3);
        mesh.GetElementCenter(e, c);
        mesh.SetAttribute(e, c(0) < 0.5 ? 1 : 2);
    }
    // The mesh caches its list of distinct attributes, which has to be rebuilt after elements were
    // relabelled.
    mesh.SetAttributes();
    return mesh;
}

// Indexed by attribute minus one: the half with x < 0.5 has the pair (1.0, 1.0), the other (2.0,
// 0.5). Both solvers read these lists, so they face the same system.
const std::vector<double> kCurl = {1.0, 2.0}, kMass = {1.0, 0.5};

} // namespace

int main(int argc, char** argv) {
    int n = 10, p = 3, threads = 0;
    for (int i = 1; i < argc; ++i) {
        // Options apply from left to right: "--tiny --n 4" runs n = 4 on one thread, while "--n 4
        // --tiny" runs n = 2.
        if (!std::strcmp(argv[i], "--tiny")) {
            n = 2;
            threads = 1;
        } else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) {
            threads = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--n") && i + 1 < argc) {
            n = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--p") && i + 1 < argc) {
            p = std::atoi(argv[++i]);
        } else {
            std::cerr << "usage: " << argv[0] << " [--n N] [--p P] [--threads T] [--tiny]\n";
            return 2;
        }
    }
    if (n < 1 || p < 2) {
        std::cerr << "n must be >= 1 and p >= 2\n";
        return 2;
    }
    if (threads > 0) omp_set_num_threads(threads);
    FI::ensureInitialized();
    fem::Mesh mesh = box(n);
    FeSpaceHCurl fine(&mesh, p, 3, 1, 0);
    // One marker per boundary attribute, all set to 1, so the condition holds on the whole surface
    // of the cube.
    fem::Array<int> boundary(mesh.bdr_attributes.Max());
    boundary = 1;
    fem::Array<int> ess;
    fine.GetEssentialTrueDofs(boundary, ess);
    const int size = fine.GetVSize();
    fem::Vector exact(size), b(size), x(size);
    // A fixed seed makes the right-hand side repeatable between runs.
    exact.Randomize(5);
    // The chosen solution must itself meet the homogeneous boundary condition, or the constrained
    // systems could not reproduce it.
    for (int i = 0; i < ess.Size(); ++i)
        exact(ess[i]) = 0.0;

    {
        Result r;
        const double before = residentMiB();
        double t = now();
        FeSpaceHCurlHierarchy hierarchy(mesh, p, fine);
        // Each level numbers its dofs in its own space, so the constrained ones are looked up per
        // level.
        MatrixFreeHierarchyBuilder builder(hierarchy, [&](int level) {
            fem::Array<int> dofs;
            hierarchy.space(level)->GetEssentialTrueDofs(boundary, dofs);
            return dofs;
        });
        PMultigridSolver::Hierarchy h = builder.build(kCurl, kMass, TimeStamp(1));
        // The finest operator is entry p - 1, entry 2 for p = 3. The shared pointer is taken
        // before h is moved into the solver below.
        std::shared_ptr<fem::Operator> A = h.levelOperators[static_cast<std::size_t>(p - 1)];
        // The coarsest space is handed to AMS. The lambda holds the hierarchy by reference, so the
        // hierarchy must outlive pmg, which the declaration order ensures. The third argument is 4
        // for p = 2 and 5 from p = 3 on.
        PMultigridSolver pmg(
            hierarchy, [&](fem::HypreParMatrix& C) { return ostrel::makeAms(*hierarchy.space(0), C, false); },
            std::min(2 * p, 5), 1);
        pmg.setHierarchy(std::move(h));
        r.setup = now() - t;
        // Computed outside both timed spans. The second block solves for this same b, so this
        // block has to run first.
        A->Mult(exact, b);
        fem::CGSolver cg;
        cg.SetOperator(*A);
        cg.SetPreconditioner(pmg);
        cg.SetRelTol(1e-8);
        cg.SetMaxIter(500);
        x = 0.0;
        t = now();
        cg.Mult(b, x);
        r.solve = now() - t;
        r.iterations = cg.GetNumIterations();
        r.converged = cg.GetConverged();
        // Read while the hierarchy, preconditioner and CG are still alive, so their storage is
        // counted.
        r.memory = residentMiB() - before;
        print("pmg_matrix_free", n, p, size, r);
    }
    {
        Result r;
        // The first solver's objects were destroyed with their block, so this baseline starts
        // without them.
        const double before = residentMiB();
        double t = now();
        FI::MaterialCoefficient nu = FI::MaterialCoefficient::scalarPerAttribute(kCurl);
        FI::MaterialCoefficient sigma = FI::MaterialCoefficient::scalarPerAttribute(kMass);
        std::unique_ptr<fem::Operator> op = FI::buildHcurlOperator(fine, TimeStamp(1), &nu, &sigma, true);
        std::unique_ptr<fem::HypreParMatrix> A = FI::assembleHcurlOperator(*op, fine);
        // The matrix now stands alone; dropping the operator here keeps it out of the memory
        // figure.
        op.reset();
        A->EliminateBC(ess, fem::Operator::DIAG_ONE);
        auto ams = ostrel::makeAms(fine, *A, false);
        fem::Vector warm(size), z(size);
        warm = 0.0;
        ams->Mult(warm, z); // HYPRE sets AMS up on its first application
        r.setup = now() - t;
        fem::CGSolver cg;
        cg.SetOperator(*A);
        cg.SetPreconditioner(*ams);
        cg.SetRelTol(1e-8);
        cg.SetMaxIter(1000);
        // x still holds the first solver's answer; both solvers must start from zero for
        // comparable iteration counts.
        x = 0.0;
        t = now();
        cg.Mult(b, x);
        r.solve = now() - t;
        r.iterations = cg.GetNumIterations();
        r.converged = cg.GetConverged();
        r.memory = residentMiB() - before;
        print("ams_assembled", n, p, size, r);
    }
    // Called after both blocks have released their operators.
    FI::finalize();
    return 0;
}
