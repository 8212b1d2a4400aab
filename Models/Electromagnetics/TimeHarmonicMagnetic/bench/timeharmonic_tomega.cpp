// The time-harmonic T-Ω solve next to the A solve of the same problem on the same mesh, in one run: a copper
// block (5.8e7 S/m) in air inside a square ring coil of 1 MA/m² at 50 Hz, on a box of 0.1 m cut into
// 8K × 8K × 4K cells of six tetrahedra (the block the middle 2K × 2K × 2K cells, the ring one cell layer
// around it one layer away). Each formulation on its iterative solver (T-Ω: flexible GMRES under the
// block-triangular AMG/AMS preconditioner; A: the model's AMS-preconditioned solve), its unknowns as the
// model counts them (the real and imaginary parts apart; for T-Ω those of Ω), the seconds of `solve`
// (assembly and solve), the seconds per unknown and the ratio of T-Ω's to A's, and T-Ω's GMRES iterations.
// Best of the repeats; one JSON line.
//
//   OMP_NUM_THREADS=1 ostrel_bench_timeharmonic_tomega [--k K] [--order P] [--f F] [--reps R] [--tiny]
//       [--timings]
//
// Defaults K = 1, P = 2, F = 50 Hz, R = 2; --tiny: K = 1, P = 1, R = 1; --timings prints the timing tree
// after the runs.
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Simulation.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/conditions/TimeHarmonicMagneticConditions.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/PropertyMethods.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/TimeHarmonicMagneticGeneralMaterial.hpp"
#include "Numerics/Hypre/HypreRuntime.hpp"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

namespace {

using namespace ostrel::Electromagnetics::TimeHarmonicMagnetic;
using ostrel::Electromagnetics::Common::Formulation;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/// 1 MA/m² circulating about the vertical axis through (0.05, 0.05) in the square ring between the
/// Chebyshev distances 0.025 and 0.0375 from it (solenoidal, tangential to the ring's faces).
class RingCurrent : public ostrel::VectorEngine<RingCurrent> {
public:
    RingCurrent() : VectorEngine(3) {}
    void evaluate(fem::Vector& j, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        fem::Vector x(3);
        T.Transform(ip, x);
        double const dx = x(0) - 0.05, dy = x(1) - 0.05;
        double const s = std::max(std::abs(dx), std::abs(dy));
        j = 0.0;
        if (s <= 0.025 || s >= 0.0375) return;
        if (std::abs(dx) >= std::abs(dy))
            j(1) = dx > 0.0 ? 1e6 : -1e6;
        else
            j(0) = dy > 0.0 ? -1e6 : 1e6;
    }
};

std::shared_ptr<TimeHarmonicMagneticGeneralMaterial> material(std::string const& name,
                                                              std::vector<int> regions, double sigma) {
    return std::make_shared<TimeHarmonicMagneticGeneralMaterial>(
        name, Marker(Where::Volume, regions),
        std::make_shared<MagneticPermeabilityPropertyMethodConstant>(1.0),
        std::make_shared<ElectricConductivityPropertyMethodConstant>(sigma), sigma > 0.0);
}

struct Run {
    int unknowns = 0;
    int iterations = 0;
    double seconds = 1e300;
};

Run solveOnce(int k, int order, double frequency, Formulation formulation) {
    namespace fs = std::filesystem;
    fem::Mesh mesh =
        fem::Mesh::MakeCartesian3D(8 * k, 8 * k, 4 * k, fem::Element::TETRAHEDRON, 0.1, 0.1, 0.1);
    auto inside = [](double v, double lo, double hi) { return v > lo && v < hi; };
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::Vector c(3);
        mesh.GetElementCenter(e, c);
        bool const layer = inside(c(2), 0.025, 0.075);
        bool const block = layer && inside(c(0), 0.0375, 0.0625) && inside(c(1), 0.0375, 0.0625);
        bool const ring = layer && inside(c(0), 0.0125, 0.0875) && inside(c(1), 0.0125, 0.0875) &&
                          !(inside(c(0), 0.025, 0.075) && inside(c(1), 0.025, 0.075));
        mesh.SetAttribute(e, block ? 1 : (ring ? 3 : 2));
    }
    mesh.SetAttributes();
    fs::path const file =
        fs::temp_directory_path() / ("ostrel-tomega-bench-" + std::to_string(::getpid()) + ".mesh");
    mesh.Save(file.string());
    auto simulation =
        Simulation::New("tomega bench", file.string(), false, Verbosity::ERROR, MeshOrdering::NONE);
    fs::remove(file);
    auto model = std::make_shared<TimeHarmonicMagneticModel>(frequency, Marker(Where::Volume, true), order,
                                                             formulation);
    model->addMaterial(material("block", {1}, 5.8e7));
    model->addMaterial(material("air", {2, 3}, 0.0));
    // A with n × A = 0 on the box (B·n = 0, the natural condition of Ω).
    if (formulation == Formulation::A)
        model->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>(
            "box", Marker(Where::Boundary, {1, 2, 3, 4, 5, 6})));
    model->initialize(*simulation->getDomain());
    if (formulation == Formulation::A) model->registerForms(*simulation->getModelManager(), false);
    model->registerSource({"ring", Marker(Where::Volume, {3}), std::make_shared<RingCurrent>(),
                           std::make_shared<CffConstantVector::CffEngine>(0.0, 0.0, 0.0)});
    Run run;
    run.unknowns = 2 * model->numberOfDofs();
    auto const start = Clock::now();
    model->solve();
    run.seconds = seconds(start);
    run.iterations = formulation == Formulation::TOmega ? model->getLastTOmegaIterations() : 0;
    model.reset();
    simulation.reset();
    return run;
}

} // namespace

int main(int argc, char** argv) {
    int k = 1, order = 2, reps = 2;
    double frequency = 50.0;
    bool timings = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--tiny")) {
            k = 1;
            order = 1;
            reps = 1;
        } else if (!std::strcmp(argv[i], "--timings")) {
            timings = true;
        } else if (!std::strcmp(argv[i], "--k") && i + 1 < argc) {
            k = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--f") && i + 1 < argc) {
            frequency = std::atof(argv[++i]);
        } else if (!std::strcmp(argv[i], "--order") && i + 1 < argc) {
            order = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) {
            reps = std::atoi(argv[++i]);
        } else {
            std::cerr << "usage: " << argv[0] << " [--k K] [--order P] [--reps R] [--tiny] [--timings]\n";
            return 2;
        }
    }
    if (k < 1 || order < 1 || reps < 1 || !(frequency > 0.0)) {
        std::cerr << "K, P, F and R must be positive\n";
        return 2;
    }
    Machine const machine(false, Verbosity::ERROR);
    ostrel::Numerics::ensureHypreRuntime(); // MPI start-up is not part of any figure
    Run tomega, a;
    for (int r = 0; r < reps; ++r) {
        Run const t = solveOnce(k, order, frequency, Formulation::TOmega);
        Run const v = solveOnce(k, order, frequency, Formulation::A);
        if (t.seconds < tomega.seconds) tomega = t;
        if (v.seconds < a.seconds) a = v;
    }
    double const perT = tomega.seconds / tomega.unknowns, perA = a.seconds / a.unknowns;
    std::printf(
        "{\"bench\": \"timeharmonic_tomega\", \"k\": %d, \"order\": %d, \"f_hz\": %g, \"threads\": %d, "
        "\"tomega_unknowns\": %d, \"tomega_s\": %.4f, \"tomega_iterations\": %d, \"a_unknowns\": %d, "
        "\"a_s\": %.4f, \"tomega_us_per_unknown\": %.3f, \"a_us_per_unknown\": %.3f, "
        "\"ratio_per_unknown\": %.3f}\n",
        k, order, frequency, omp_get_max_threads(), tomega.unknowns, tomega.seconds, tomega.iterations,
        a.unknowns, a.seconds, 1e6 * perT, 1e6 * perA, perT / perA);
    if (timings) PerformanceTracker::print();
    return 0;
}
