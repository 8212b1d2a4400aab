// One backward-Euler step of the transient magnetic model (formulation A) at orders 2 and 3, solved by
// conjugate gradients under the matrix-free p-multigrid accelerator next to conjugate gradients under AMS on
// the assembled matrix of the same system, in one run; and one estimator pass (recovery estimate plus
// interface indicator) next to one accelerated solve. The step after the first is timed too (a linear model
// at one Δt keeps the accelerator's setup from the first step; the assembled solve assembles again).
// The case: a unit cube of N³ hexahedra, iron (μr = 1000) for x < ½ and copper (σ = 5.8·10⁷ S/m, eddy
// currents) for x > ½, a tangential field H0 ẑ on x = 0 and x = 1, flux walls on y = 0 and y = 1,
// Δt = 1 ms, from A = 0. Memory: the growth of the resident set over the solve (not the process's peak).
// Best of R repeats; one JSON object per line.
//
//   ostrel_bench_timedomain_high_order_accelerator [--n N] [--reps R] [--tiny]
//
// Default N = 24 (about 10⁶ unknowns at order 3), R = 5; --tiny: N = 2, R = 1.
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Simulation.hpp"
#include "Fem/bench/bench_machine.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticRefinement.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFieldBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFluxBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ElectricConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagneticPermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

namespace {

using namespace ostrel::Electromagnetics::TimeDomainMagnetic;

/// Resident set size in MiB, from /proc/self/statm.
double residentMiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

template <class F>
double secondsOf(F&& f) {
    auto const start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct AcceleratorBenchCase {
    AcceleratorBenchCase(std::string const& path, int order, bool accelerate) {
        simulation = std::make_shared<Simulation>("accelerator bench");
        Logger::setLogLevel(Verbosity::WARNING);
        simulation->getDomain()->loadMesh(path, MeshOrdering::NONE);
        model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), order, false, true,
                                                          Formulation::A);
        model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
            "iron", Marker(Where::Volume, {1}),
            std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(1000.0), nullptr, nullptr, false));
        model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
            "copper", Marker(Where::Volume, {2}),
            std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(1.0),
            std::make_shared<ElectricConductivityPropertyMethodConstant>(5.8e7), nullptr, true));
        model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
            TangentialMagneticFieldBoundaryCondition::Constant("H0", Marker(Where::Boundary, {3, 5}), 0.0,
                                                               0.0, 1000.0)));
        model->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>(
            "walls", Marker(Where::Boundary, {2, 4})));
        model->getSolver().setRelativeTolerance(1e-6);
        model->getSolver().setUseHighOrderAcceleration(accelerate);
        simulation->setRunner(std::make_shared<UnsteadyRunner>(1.0, 1e-3, 1u));
        simulation->getModelManager()->addModel(model);
        simulation->getModelManager()->initialize();
    }
    ~AcceleratorBenchCase() {
        model.reset();
        simulation.reset();
    }
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeDomainMagneticModel> model;
};

struct Figures {
    double seconds = 1e300;
    double memory = 0.0;
    int iterations = -1;
    int unknowns = 0;
    double estimators = 1e300;
    double nextStep = 1e300;
};

Figures measure(std::string const& path, int order, bool accelerate, int reps, bool estimate) {
    Figures best;
    for (int r = 0; r < reps; ++r) {
        AcceleratorBenchCase c(path, order, accelerate);
        double const before = residentMiB();
        double const s = secondsOf([&] { c.model->solve(); });
        double const grown = residentMiB() - before;
        if (s < best.seconds) {
            best.seconds = s;
            best.memory = grown;
            best.iterations = c.model->getSolver().getCgIterationCounts().back();
        }
        best.unknowns = c.model->numberOfDofs();
        if (estimate) {
            double const e = secondsOf([&] {
                c.model->getRefinement().computeErrorEstimate();
                c.model->getRefinement().computeResidualErrorIndicator();
            });
            best.estimators = std::min(best.estimators, e);
        }
        auto* runner = dynamic_cast<UnsteadyRunner*>(c.simulation->getRunner());
        best.nextStep = std::min(best.nextStep, secondsOf([&] { runner->advance(1); }));
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    int n = 24, reps = 5;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--tiny")) {
            n = 2;
            reps = 1;
        } else if (!std::strcmp(argv[i], "--n") && i + 1 < argc) {
            n = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) {
            reps = std::atoi(argv[++i]);
        } else {
            std::cerr << "usage: " << argv[0] << " [--n N] [--reps R] [--tiny]\n";
            return 2;
        }
    }
    if (n < 2 || reps < 1) {
        std::cerr << "N must be at least 2 and R positive\n";
        return 2;
    }
    std::printf("{%s}\n", fem::bench::MachineFacts().c_str());
    Machine const machine(false, Verbosity::ERROR);
    auto const folder =
        std::filesystem::temp_directory_path() / ("ostrel-accelerator-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::string const path = (folder / "cube.mesh").string();
    {
        fem::Mesh mesh = fem::Mesh::MakeCartesian3D(n, n, n, fem::Element::HEXAHEDRON, 1.0, 1.0, 1.0, false);
        for (int e = 0; e < mesh.GetNE(); ++e) {
            fem::Vector centre;
            mesh.GetElementCenter(e, centre);
            mesh.SetAttribute(e, centre(0) < 0.5 ? 1 : 2);
        }
        mesh.SetAttributes();
        mesh.Save(path);
    }
    bool ok = true;
    for (int order : {2, 3}) {
        Figures const ours = measure(path, order, true, reps, true);
        Figures const reference = measure(path, order, false, reps, false);
        std::printf(
            "{\"bench\": \"timedomain_high_order_accelerator\", \"order\": %d, \"unknowns\": %d, "
            "\"ours_pmg_pcg_s\": %.4f, \"ours_iterations\": %d, \"ours_rss_growth_mib\": %.1f, "
            "\"reference_ams_pcg_s\": %.4f, \"reference_iterations\": %d, "
            "\"reference_rss_growth_mib\": %.1f, "
            "\"time_ratio\": %.3f, \"memory_ratio\": %.3f, \"estimators_s\": %.4f, "
            "\"estimators_over_solve\": %.3f, \"ours_next_step_s\": %.4f, \"reference_next_step_s\": %.4f, "
            "\"next_step_time_ratio\": %.3f}\n",
            order, ours.unknowns, ours.seconds, ours.iterations, ours.memory, reference.seconds,
            reference.iterations, reference.memory, ours.seconds / reference.seconds,
            reference.memory > 0.0 ? ours.memory / reference.memory : 0.0, ours.estimators,
            ours.estimators / ours.seconds, ours.nextStep, reference.nextStep,
            ours.nextStep / reference.nextStep);
        ok = ok && ours.iterations > 0 && reference.iterations > 0;
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return ok ? 0 : 1;
}
