// The matrix-free DG Maxwell operator against its assembled sparse matrix, measured in one run.
//
//   ostrel_bench_dg_maxwell_pa [--reps K] [--dofs N] [--tiny]
//
// For p = 1 … 5 on the unit cube cut into n³ hexahedra (n chosen for about N = 1e6 dofs of the
// six-component field): the PARTIAL action of curl + interior flux + absorbing boundary, and of one
// layer direction (volume on the field and auxiliary blocks + layer faces), on 1 and 4 threads; next to
// it the SpMV of the same operators assembled from their element and face matrices (FULL) on a mesh
// small enough for the matrix to fit in memory (a rate per dof is compared). Figures: dofs per second
// per core (median of K runs after a warm-up). Output: one JSON object per line, with the machine and
// its load average. --tiny: p = 2 on 2³ elements, one run.
#include "Core/Weakforms/DGMaxwellAbsorbingBoundaryIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellCurlIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellFluxIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellPmlFaceIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellPmlVolumeIntegrator.hpp"
#include "Fem/bench/bench_machine.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/general/device.hpp"
#include "Fem/mesh/mesh.hpp"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace ostrel::Core::WeakForms;

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Timing {
    double median = 0.0, minimum = 0.0;
};

Timing measure(int reps, const std::function<void()>& f) {
    f();
    std::vector<double> t;
    for (int r = 0; r < reps; r++) {
        const double t0 = now();
        f();
        t.push_back(now() - t0);
    }
    std::sort(t.begin(), t.end());
    return {t[t.size() / 2], t.front()};
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a;
    in >> a;
    return a.empty() ? "null" : a;
}

std::unique_ptr<fem::Mesh> cube(int n) {
    return std::make_unique<fem::Mesh>(
        fem::Mesh::MakeCartesian3D(n, n, n, fem::Element::HEXAHEDRON, 1.0, 1.0, 1.0));
}

std::shared_ptr<fem::Coefficient> constant(double c) {
    return std::make_shared<fem::ConstantCoefficient>(c);
}

// The fused operator: curl, upwind flux and absorbing faces on the whole boundary.
void addFused(fem::BilinearForm& a) {
    a.AddDomainIntegrator(new DGMaxwellCurlIntegrator);
    a.AddInteriorFaceIntegrator(new DGMaxwellFluxIntegrator(constant(1.0), constant(1.0), 1.0));
    std::vector<DGMaxwellAbsorbingBoundaryIntegrator::Region> regions;
    regions.push_back({constant(1.0), constant(1.0), nullptr});
    a.AddBdrFaceIntegrator(new DGMaxwellAbsorbingBoundaryIntegrator(std::move(regions), 1.0));
}

std::shared_ptr<fem::VectorCoefficient> drive() {
    fem::Vector d(3);
    d = 0.0;
    d(0) = 1.0;
    return std::make_shared<fem::VectorConstantCoefficient>(d);
}

std::unique_ptr<DGMaxwellPmlVolumeIntegrator> layerVolume() {
    return std::make_unique<DGMaxwellPmlVolumeIntegrator>(std::array<double, 3>{1.0, 0.0, 0.0}, constant(2.0),
                                                          drive());
}

void line(const char* bench, const char* path, int p, int n, long dofs, int threads, const Timing& t) {
    const double rate = dofs / t.median / threads;
    std::printf("{\"bench\":\"%s\",\"path\":\"%s\",\"p\":%d,\"n\":%d,\"dofs\":%ld,\"threads\":%d,"
                "\"median_s\":%.6e,\"min_s\":%.6e,\"dofs_per_s_per_core\":%.4e,\"loadavg\":%s,%s}\n",
                bench, path, p, n, dofs, threads, t.median, t.minimum, rate, loadAverage().c_str(),
                fem::bench::MachineFacts().c_str());
    std::fflush(stdout);
}

int cells(long target, int p, int comps) {
    const double per = comps * std::pow(p + 1.0, 3);
    return std::max(2, static_cast<int>(std::lround(std::cbrt(target / per))));
}

} // namespace

int main(int argc, char** argv) {
    int reps = 5;
    long target = 1000000;
    bool tiny = false;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--tiny")) {
            tiny = true;
        } else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) {
            reps = std::max(1, std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "--dofs") && i + 1 < argc) {
            target = std::max(1000L, std::atol(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--reps K] [--dofs N] [--tiny]\n", argv[0]);
            return 2;
        }
    }
    fem::Device device("omp");
    const int pmin = tiny ? 2 : 1, pmax = tiny ? 2 : 5;
    if (tiny) reps = 1;
    const long full_target = 40000; // dofs of the assembled reference
    for (int p = pmin; p <= pmax; p++) {
        const int n = tiny ? 2 : cells(target, p, 6);
        const int nfull = tiny ? 2 : std::min(n, cells(full_target, p, 6));
        // PARTIAL: the fused form and one layer direction.
        {
            auto mesh = cube(n);
            fem::L2_FECollection fec(p, 3, fem::BasisType::GaussLobatto);
            fem::FiniteElementSpace fes6(mesh.get(), &fec, 6), fes1(mesh.get(), &fec, 1);
            fem::BilinearForm a(&fes6);
            addFused(a);
            a.SetAssemblyLevel(fem::AssemblyLevel::PARTIAL);
            a.Assemble();
            fem::BilinearForm faces(&fes6);
            faces.AddInteriorFaceIntegrator(new DGMaxwellPmlFaceIntegrator(drive()));
            faces.SetAssemblyLevel(fem::AssemblyLevel::PARTIAL);
            faces.Assemble();
            auto vol = layerVolume();
            vol->AssemblePA(fes1);
            const long dofs = fes6.GetVSize();
            fem::Vector x(static_cast<int>(dofs)), y(static_cast<int>(dofs));
            x.Randomize(1);
            const int ne = mesh->GetNE(), blk = 6 * (p + 1) * (p + 1) * (p + 1);
            fem::Vector xa(ne * blk), ya(ne * blk), xf(ne * blk), yf(ne * blk), ay(static_cast<int>(dofs));
            xa.Randomize(2);
            xf.Randomize(3);
            for (int threads : {1, 4}) {
                omp_set_num_threads(threads);
                line("dg_maxwell_fused", "partial", p, n, dofs, threads,
                     measure(reps, [&] { a.Mult(x, y); }));
                // One layer direction: the volume pass on element vectors of both blocks, then the faces
                // (field into the auxiliary block). Counted over the field and auxiliary dofs.
                line("dg_maxwell_layer", "partial", p, n, 2 * dofs, threads, measure(reps, [&] {
                         yf = 0.0;
                         ya = 0.0;
                         vol->addMultTwoInput(xf, xa, yf, ya);
                         faces.Mult(x, ay);
                     }));
            }
        }
        // FULL: the same operators assembled from element and face matrices, SpMV on one thread.
        {
            auto mesh = cube(nfull);
            fem::L2_FECollection fec(p, 3, fem::BasisType::GaussLobatto);
            fem::FiniteElementSpace fes6(mesh.get(), &fec, 6), fes12(mesh.get(), &fec, 12);
            fem::BilinearForm a(&fes6);
            addFused(a);
            a.SetAssemblyLevel(fem::AssemblyLevel::FULL);
            a.Assemble();
            a.Finalize();
            fem::BilinearForm faces(&fes6), vol(&fes12);
            faces.AddInteriorFaceIntegrator(new DGMaxwellPmlFaceIntegrator(drive()));
            faces.SetAssemblyLevel(fem::AssemblyLevel::FULL);
            faces.Assemble();
            faces.Finalize();
            vol.AddDomainIntegrator(layerVolume().release());
            vol.SetAssemblyLevel(fem::AssemblyLevel::FULL);
            vol.Assemble();
            vol.Finalize();
            const long dofs = fes6.GetVSize();
            fem::Vector x(static_cast<int>(dofs)), y(static_cast<int>(dofs)), x12(2 * static_cast<int>(dofs)),
                y12(2 * static_cast<int>(dofs));
            x.Randomize(1);
            x12.Randomize(2);
            omp_set_num_threads(1);
            line("dg_maxwell_fused", "full_spmv", p, nfull, dofs, 1,
                 measure(reps, [&] { a.SpMat().Mult(x, y); }));
            line("dg_maxwell_layer", "full_spmv", p, nfull, 2 * dofs, 1, measure(reps, [&] {
                     vol.SpMat().Mult(x12, y12);
                     faces.SpMat().Mult(x, y);
                 }));
        }
    }
    return 0;
}
