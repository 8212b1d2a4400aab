// The Newton iteration of the transient magnetic model (formulation A, Nédélec order 1, steady drive) on a
// saturating 3-D core, next to the linear solve of the same mesh in the same run.
// The case: a unit cube of N³ hexahedra; a square frame core of steel, 0.2 < max(|x − ½|, |y − ½|) < 0.4
// and |z − ½| < 0.25, around a conductor along z through the whole cube (max(|x − ½|, |y − ½|) < 0.1)
// carrying N·I = --drive ampere-turns (default 2·10⁴: about 8·10³ A/m and 1.6 T along the core's mean
// path of 2.4 m, past the knee); flux walls (n × A = 0) on every face. The steel: initial relative
// permeability 6000, polarisation 1.6 T, as a table of 200 points up to 2·10⁵ A/m.
//   - ours, nonlinear: the steady iterations one at a time until the model reports convergence (its
//     relative change of B below its tolerance, 1e-8), each timed (assembly, block, AMS-preconditioned
//     conjugate gradients, energy line search, the change of B), with the change and the CG iterations;
//   - reference, the same run: the same mesh with a linear core (μr = 6000, the curve's initial slope),
//     one steady iteration, which is its whole solve.
// One JSON object per line; the summary gives the Newton iterations, the mean and the largest time of a
// Newton step, the linear solve's time and their ratio, with the load average.
//
//   ostrel_bench_saturating_core_newton [--n N] [--drive NI] [--cap K] [--tiny]
//
// Default N = 55 (5.2·10⁵ edges), K = 25; --tiny: N = 10. N must resolve the conductor and the core (N >= 8).
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/SteadyRunner.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/FastIntegrators/Facade.hpp"
#include "Fem/bench/bench_machine.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/Electromagnetics/Common/MagneticConstants.hpp"
#include "Models/Electromagnetics/Common/bench/MagneticBenchSupport.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFluxBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagneticPermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Numerics/Hypre/HypreRuntime.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ostrel::Electromagnetics::TimeDomainMagnetic;
using ostrel::bench::seconds;

constexpr double mu0 = ostrel::Electromagnetics::mu0;
constexpr double conductorSide = 0.2; // the conductor's square cross-section, m

double steel(double h) {
    return mu0 * h + 1.6 * 2.0 / M_PI * std::atan(M_PI * 5999.0 * mu0 * h / 3.2);
}

struct Iteration {
    double seconds = 0.0, change = 0.0;
    int cgIterations = 0;
};

struct Outcome {
    std::vector<Iteration> iterations;
    bool converged = false;
    int unknowns = 0;
};

/// Steady iterations of the case until the model has converged or `cap` of them ran.
Outcome run(std::string const& path, double drive, bool linear, int cap) {
    auto simulation = std::make_shared<Simulation>("saturating core bench");
    Logger::setLogLevel(Verbosity::WARNING);
    simulation->getDomain()->loadMesh(path, MeshOrdering::NONE);
    auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                           Formulation::A);
    std::shared_ptr<MagneticPermeabilityMethodTrait> core;
    if (linear) {
        core = std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(6000.0);
    } else {
        std::vector<double> H{0.0}, B{0.0};
        for (int k = 0; k < 199; ++k) {
            H.push_back(5.0 * std::pow(2e5 / 5.0, k / 198.0));
            B.push_back(steel(H.back()));
        }
        core = std::make_shared<MagneticPermeabilityMethodBHCurve>(H, B);
    }
    model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>("core", Marker(Where::Volume, {1}),
                                                                           core, nullptr, nullptr, false));
    model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
        "conductor and air", Marker(Where::Volume, {2, 3}), nullptr, nullptr, nullptr, false));
    model->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>(
        "walls", Marker(Where::Boundary, {1, 2, 3, 4, 5, 6})));
    model->getSolver().setRelativeTolerance(1e-10);
    auto runner = std::make_shared<SteadyRunner>(static_cast<std::uint32_t>(cap));
    simulation->setRunner(runner);
    simulation->getModelManager()->addModel(model);
    simulation->getModelManager()->initialize();
    double const density = drive / (conductorSide * conductorSide);
    model->registerSource("conductor", Marker(Where::Volume, {2}),
                          std::make_shared<CffConstantVector::CffEngine const>(0.0, 0.0, density));

    Outcome outcome;
    outcome.unknowns = model->getFeSpace().GetTrueVSize();
    for (int k = 0; k < cap; ++k) {
        model->getSolver().clearCgIterationCounts();
        Iteration it;
        it.seconds = seconds([&] { runner->advance(1); });
        it.change = model->lastNonlinearChange() ? model->lastNonlinearChange()->change : 0.0;
        for (int count : model->getSolver().getCgIterationCounts())
            it.cgIterations += count;
        outcome.iterations.push_back(it);
        if (model->isConverged()) {
            outcome.converged = true;
            break;
        }
    }
    model.reset();
    simulation.reset();
    ostrel::Core::WeakForms::FastIntegrators::clearCache();
    return outcome;
}

/// A finite number in [low, high] (a whole one when `whole`), or a message on the error stream.
bool parse(char const* option, char const* text, double low, double high, bool whole, double& value) {
    char* end = nullptr;
    errno = 0;
    double const read = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(read) || read < low || read > high ||
        (whole && read != std::floor(read))) {
        std::cerr << option << " '" << text << "' is out of range; expected "
                  << (whole ? "a whole number " : "") << "from " << low << " to " << high << "\n";
        return false;
    }
    value = read;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    double n = 55, drive = 2e4, cap = 25;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--tiny")) {
            n = 10;
        } else if (!std::strcmp(argv[i], "--n") && i + 1 < argc) {
            if (!parse("--n", argv[++i], 8, 200, true, n)) return 2;
        } else if (!std::strcmp(argv[i], "--drive") && i + 1 < argc) {
            if (!parse("--drive", argv[++i], 1e-3, 1e8, false, drive)) return 2;
        } else if (!std::strcmp(argv[i], "--cap") && i + 1 < argc) {
            if (!parse("--cap", argv[++i], 1, 1000, true, cap)) return 2;
        } else {
            std::cerr << "usage: " << argv[0] << " [--n N] [--drive NI] [--cap K] [--tiny]\n";
            return 2;
        }
    }
    std::printf("{%s}\n", fem::bench::MachineFacts().c_str());
    Machine const machine(false, Verbosity::ERROR);
    ostrel::Numerics::ensureHypreRuntime();
    ostrel::Core::WeakForms::FastIntegrators::ensureInitialized();

    auto const folder =
        std::filesystem::temp_directory_path() / ("ostrel-saturating-core-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::string const path = (folder / "core.mesh").string();
    {
        int const cells = static_cast<int>(n);
        fem::Mesh mesh =
            fem::Mesh::MakeCartesian3D(cells, cells, cells, fem::Element::HEXAHEDRON, 1.0, 1.0, 1.0, false);
        for (int e = 0; e < mesh.GetNE(); ++e) {
            fem::Vector c;
            mesh.GetElementCenter(e, c);
            double const r = std::max(std::abs(c(0) - 0.5), std::abs(c(1) - 0.5));
            int attribute = 3;
            if (r < 0.5 * conductorSide)
                attribute = 2;
            else if (r > 0.2 && r < 0.4 && std::abs(c(2) - 0.5) < 0.25)
                attribute = 1;
            mesh.SetAttribute(e, attribute);
        }
        mesh.SetAttributes();
        mesh.Save(path);
    }

    int const iterationCap = static_cast<int>(cap);
    double const loadBefore = ostrel::bench::loadAverage();
    Outcome nonlinear, linear;
    try {
        nonlinear = run(path, drive, false, iterationCap);
        linear = run(path, drive, true, 1);
    } catch (std::exception const& error) {
        std::cerr << "saturating_core_newton: " << error.what() << '\n';
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        return 1;
    }
    double const loadAfter = ostrel::bench::loadAverage();

    double total = 0.0, largest = 0.0;
    for (std::size_t k = 0; k < nonlinear.iterations.size(); ++k) {
        Iteration const& it = nonlinear.iterations[k];
        std::printf(
            "{\"bench\": \"saturating_core_newton\", \"who\": \"ostrel\", \"stage\": \"newton_step\", "
            "\"step\": %zu, \"unknowns\": %d, \"seconds\": %.4f, \"change_of_B\": %.3e, "
            "\"cg_iterations\": %d}\n",
            k + 1, nonlinear.unknowns, it.seconds, it.change, it.cgIterations);
        total += it.seconds;
        largest = std::max(largest, it.seconds);
    }
    Iteration const& solve = linear.iterations.front();
    std::printf(
        "{\"bench\": \"saturating_core_newton\", \"who\": \"reference\", \"stage\": \"linear_solve\", "
        "\"unknowns\": %d, \"seconds\": %.4f, \"cg_iterations\": %d}\n",
        linear.unknowns, solve.seconds, solve.cgIterations);
    int const steps = static_cast<int>(nonlinear.iterations.size());
    double const mean = steps > 0 ? total / steps : 0.0;
    std::printf(
        "{\"bench\": \"saturating_core_newton\", \"unknowns\": %d, \"drive_ampere_turns\": %.6g, "
        "\"threads\": %d, \"newton_iterations\": %d, \"converged\": %s, \"newton_total_s\": %.4f, "
        "\"newton_step_mean_s\": %.4f, \"newton_step_max_s\": %.4f, \"linear_solve_s\": %.4f, "
        "\"mean_step_over_linear_solve\": %.3f, \"total_over_linear_solve\": %.3f, \"load_before\": %.2f, "
        "\"load_after\": %.2f}\n",
        nonlinear.unknowns, drive, omp_get_max_threads(), steps, nonlinear.converged ? "true" : "false",
        total, mean, largest, solve.seconds, solve.seconds > 0 ? mean / solve.seconds : 0.0,
        solve.seconds > 0 ? total / solve.seconds : 0.0, loadBefore, loadAfter);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    // A run that did not converge within the cap is a failure of the iteration, not a figure.
    return nonlinear.converged && linear.iterations.size() == 1 ? 0 : 1;
}
