// Full assembly of P2 diffusion on tetrahedra through assembleCeedForms (first assembly on a fresh
// cache, then cached re-assembly) next to fem's LEGACY and FULL assembly and fem's threaded
// assembly of the same form, all in one run, in elements per second. The fast path runs with one
// context and with --threads contexts (the backend is restarted for each count); fem's threaded
// assembly with the same counts. Every matrix is checked against the LEGACY one.
//
// Usage: ostrel_bench_FormAssembly [--n N] [--threads T] [--tiny]
//   N: the mesh is an N × N × N box of 6·N³ tetrahedra (default 40, about 3.8e5 elements).
#include "Core/Weakforms/FastIntegrators/Facade.hpp"

#include "Fem/fem/assembly_threads.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/mesh/mesh.hpp"

#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace {

namespace fi = ostrel::Core::WeakForms::FastIntegrators;
using ostrel::Core::WeakForms::CeedFormSpec;
using ostrel::Core::WeakForms::CeedOperatorKind;

double seconds(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// max |A − B| / max |B| over the entries of B's pattern and A's (both finalised).
double difference(const fem::SparseMatrix& A, const fem::SparseMatrix& B) {
    double diff = 0.0, scale = 0.0;
    for (int i = 0; i < B.Height(); ++i) {
        for (int k = B.GetI()[i]; k < B.GetI()[i + 1]; ++k) {
            scale = std::max(scale, std::abs(B.GetData()[k]));
            diff = std::max(diff, std::abs(A(i, B.GetJ()[k]) - B.GetData()[k]));
        }
        for (int k = A.GetI()[i]; k < A.GetI()[i + 1]; ++k)
            diff = std::max(diff, std::abs(A.GetData()[k] - B(i, A.GetJ()[k])));
    }
    return diff / scale;
}

void row(const char* what, int threads, int elements, double t, double diff) {
    std::printf("%-34s %3d %14.0f %12.4f %10.1e\n", what, threads, elements / t, t, diff);
}

} // namespace

int main(int argc, char** argv) {
    int n = 40, threads = 8;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--tiny")) {
            n = 3;
            threads = 2;
        } else if (!std::strcmp(argv[i], "--n") && i + 1 < argc) {
            n = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) {
            threads = std::atoi(argv[++i]);
        }
    }
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(n, n, n, fem::Element::TETRAHEDRON);
    fem::H1_FECollection fec(2, 3);
    fem::FiniteElementSpace space(&mesh, &fec);
    fem::ConstantCoefficient one(1.0);
    const int ne = mesh.GetNE();
    std::printf("P2 diffusion, %d tetrahedra, %d unknowns\n", ne, space.GetVSize());
    std::printf("%-34s %3s %14s %12s %10s\n", "assembly", "thr", "elements/s", "seconds", "rel. diff");

    fem::BilinearForm legacy(&space);
    legacy.AddDomainIntegrator(new fem::DiffusionIntegrator(one));
    omp_set_num_threads(1);
    const double tLegacy = seconds([&] {
        legacy.Assemble(0);
        legacy.Finalize(0);
    });
    const fem::SparseMatrix& reference = legacy.SpMat();
    row("fem LEGACY", 1, ne, tLegacy, 0.0);

    fem::BilinearForm full(&space);
    full.SetAssemblyLevel(fem::AssemblyLevel::FULL);
    full.AddDomainIntegrator(new fem::DiffusionIntegrator(one));
    const double tFull = seconds([&] {
        full.Assemble(0);
        full.Finalize(0);
    });
    row("fem FULL", 1, ne, tFull, difference(full.SpMat(), reference));

    CeedFormSpec spec;
    spec.op = CeedOperatorKind::Diffusion;
    spec.scalar = &one;
    spec.coefficientOrder = 0;
    spec.orderDeficit = 2;
    for (int t : {1, threads}) {
        omp_set_num_threads(t);
        fem::BilinearForm threaded(&space);
        threaded.AddDomainIntegrator(new fem::DiffusionIntegrator(one));
        std::unique_ptr<fem::SparseMatrix> T;
        const double tThreaded = seconds([&] {
            T = fem::ThreadedAssembly::AssembleDomain(threaded, {fem::CopyOf<fem::DiffusionIntegrator>()}, 0,
                                                      t);
        });
        row("fem threaded", t, ne, tThreaded, difference(*T, reference));

        fi::initialize("/cpu/self/opt/blocked", "");
        fem::Vector x, y1, y2;
        std::unique_ptr<fem::SparseMatrix> A;
        const double tFirst =
            seconds([&] { A = fi::assembleCeedForms(space, TimeStamp(1), {spec}, x, y1, x, y2); });
        row("assembleCeedForms, first", t, ne, tFirst, difference(*A, reference));
        const double tCached =
            seconds([&] { A = fi::assembleCeedForms(space, TimeStamp(1), {spec}, x, y1, x, y2); });
        row("assembleCeedForms, cached", t, ne, tCached, difference(*A, reference));
        fi::finalize();
        if (threads == 1) break;
    }
    return 0;
}
