// The special magnetic modules next to their ordinary counterparts, in one run:
//   1. a Newton step of the transient magnetic model (A formulation, Nédélec order 1: assembly of the
//      forms, the AMS-preconditioned CG solve and the recovery) on a cube of N³ hexahedra that is one
//      superconductor (Ec = 1e-4 V/m, Jc = 1e8 A/m², n = 25), next to the same step with a linear
//      conductor (σ = 1e8 S/m) on the same mesh; goal: within 1.5×. The second step of a model is the
//      figure (the first also pays the model's one-time set-up and is printed beside it);
//   2. the assembly of the cut-cell iron term of a ball (radius 0.3) on a cube of M³ hexahedra
//      (CutCurlCurlIntegrator with its per-element cut rules), next to the ordinary curl-curl assembly of
//      the same space (same number of dofs); goal: within 3×.
// A tangential field on x = 0 and x = 1, flux walls on y = 0 and y = 1, Δt = 1 ms, from A = 0. Best of R
// runs (the median beside it); one JSON object per line with the load average, the last one with the
// ratios of the best and of the median times.
//
//   ostrel_bench_magnetic_modules [--n N] [--m M] [--reps R] [--tiny] [--only super|linear] [--stages]
//
// Default N = 55 (about 5·10⁵ edges), M = 16, R = 5; --tiny: N = 3, M = 2, R = 5. --only runs the Newton
// steps of one of the two models (for profiling; the ratios then lack their other half), --stages prints
// the timing tree of the run's stages (assembly, solve, preconditioner) at the end.
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/CutSubdomainIntegrators.hpp"
#include "Fem/bench/bench_machine.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/Electromagnetics/Common/bench/MagneticBenchSupport.hpp"
#include "Models/Electromagnetics/Modules/Superconductor/SuperconductorMagneticMaterial.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFieldBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFluxBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ElectricConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagneticPermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Numerics/Hypre/HypreRuntime.hpp"

#include <unistd.h>

#include <algorithm>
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

void line(char const* who, char const* stage, int unknowns, double s) {
    std::printf("{\"bench\": \"magnetic_modules\", \"who\": \"%s\", \"stage\": \"%s\", \"unknowns\": %d, "
                "\"seconds\": %.4f, \"load\": %.2f}\n",
                who, stage, unknowns, s, ostrel::bench::loadAverage());
}

/// The times of one stage over the runs: the best is the figure, the median is printed beside it.
struct Times {
    std::vector<double> runs;
    double best() const { return runs.empty() ? 0.0 : *std::min_element(runs.begin(), runs.end()); }
    double median() const {
        if (runs.empty()) return 0.0;
        std::vector<double> sorted = runs;
        std::sort(sorted.begin(), sorted.end());
        std::size_t const n = sorted.size();
        return n % 2 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
    }
    void print(char const* who, char const* stage, int unknowns) const {
        std::printf("{\"bench\": \"magnetic_modules\", \"who\": \"%s\", \"stage\": \"%s\", \"unknowns\": %d, "
                    "\"seconds\": %.4f, \"median_seconds\": %.4f, \"runs\": %zu, \"load\": %.2f}\n",
                    who, stage, unknowns, best(), median(), runs.size(), ostrel::bench::loadAverage());
    }
};

/// The model on the cube with the given material, initialised, ready for its first Newton step.
struct Step {
    Step(std::string const& path, std::shared_ptr<TimeDomainMagneticMaterialTrait> material) {
        simulation = std::make_shared<Simulation>("magnetic modules bench");
        Logger::setLogLevel(Verbosity::WARNING);
        simulation->getDomain()->loadMesh(path, MeshOrdering::NONE);
        model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                          Formulation::A);
        model->addMaterial(std::move(material));
        model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
            TangentialMagneticFieldBoundaryCondition::Constant("H0", Marker(Where::Boundary, {3, 5}), 0.0,
                                                               0.0, 1000.0)));
        model->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>(
            "walls", Marker(Where::Boundary, {2, 4})));
        model->getSolver().setRelativeTolerance(1e-6);
        simulation->setRunner(std::make_shared<UnsteadyRunner>(1.0, 1e-3, 1u));
        simulation->getModelManager()->addModel(model);
        simulation->getModelManager()->initialize();
    }
    ~Step() {
        model.reset();
        simulation.reset();
    }
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeDomainMagneticModel> model;
};

/// φ = 0.09 − |x − c|², c the cube's centre: a ball of radius 0.3.
struct Ball : ostrel::ScalarEngine<Ball> {
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double x[3];
        fem::Vector p(x, 3);
        T.Transform(ip, p);
        return 0.09 -
               ((x[0] - 0.5) * (x[0] - 0.5) + (x[1] - 0.5) * (x[1] - 0.5) + (x[2] - 0.5) * (x[2] - 0.5));
    }
};

} // namespace

int main(int argc, char** argv) {
    int n = 55, m = 16, reps = 5;
    std::string only;
    bool stages = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--tiny")) {
            n = 3;
            m = 2;
        } else if (!std::strcmp(argv[i], "--m") && i + 1 < argc) {
            m = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--n") && i + 1 < argc) {
            n = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--only") && i + 1 < argc) {
            only = argv[++i];
            if (only != "super" && only != "linear") {
                std::cerr << "--only takes super or linear, got " << only << "\n";
                return 2;
            }
        } else if (!std::strcmp(argv[i], "--stages")) {
            stages = true;
        } else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) {
            reps = std::atoi(argv[++i]);
        } else {
            std::cerr << "usage: " << argv[0]
                      << " [--n N] [--m M] [--reps R] [--tiny] [--only super|linear] [--stages]\n";
            return 2;
        }
    }
    if (n < 2 || n > 400 || m < 2 || m > 400 || reps < 1 || reps > 1000) {
        std::cerr << "N and M must be in [2, 400] and R in [1, 1000]\n";
        return 2;
    }
    std::printf("{%s}\n", fem::bench::MachineFacts().c_str());
    Machine const machine(false, Verbosity::ERROR);
    ostrel::Numerics::ensureHypreRuntime();

    auto const folder = std::filesystem::temp_directory_path() /
                        ("ostrel-magnetic-modules-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::string const path = (folder / "cube.mesh").string();
    {
        fem::Mesh mesh = fem::Mesh::MakeCartesian3D(n, n, n, fem::Element::HEXAHEDRON, 1.0, 1.0, 1.0, false);
        mesh.Save(path);
    }

    // 1. Newton steps: superconductor against a linear conductor. The first step of a model also pays
    //    its one-time set-up (geometric factors of every quadrature degree, preconditioner structures);
    //    the second one is the cost of each further step.
    Times super, linear, superFirst, linearFirst;
    int unknowns = 0;
    for (int r = 0; r < reps; ++r) {
        if (only.empty() || only == "super") {
            Step step(path, std::make_shared<SuperconductorMagneticMaterial>(
                                "tape", Marker(Where::Volume, true), 1e-4, 1e8, 25.0));
            unknowns = step.model->numberOfDofs();
            superFirst.runs.push_back(seconds([&] { step.model->solve(); }));
            super.runs.push_back(seconds([&] { step.model->solve(); }));
        }
        if (only.empty() || only == "linear") {
            Step step(path,
                      std::make_shared<TimeDomainMagneticGeneralMaterial>(
                          "conductor", Marker(Where::Volume, true),
                          std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(1.0),
                          std::make_shared<ElectricConductivityPropertyMethodConstant>(1e8), nullptr, true));
            unknowns = step.model->numberOfDofs();
            linearFirst.runs.push_back(seconds([&] { step.model->solve(); }));
            linear.runs.push_back(seconds([&] { step.model->solve(); }));
        }
    }
    if (only != "linear") {
        superFirst.print("ours", "superconductor_first_newton_step", unknowns);
        super.print("ours", "superconductor_newton_step", unknowns);
    }
    if (only != "super") {
        linearFirst.print("reference", "linear_conductor_first_newton_step", unknowns);
        linear.print("reference", "linear_conductor_newton_step", unknowns);
    }

    // 2. The cut-cell term of the ball against the ordinary curl-curl on the same space.
    double bestCut = 1e300, bestPlain = 1e300;
    int dofs = 0;
    {
        fem::Mesh mesh = fem::Mesh::MakeCartesian3D(m, m, m, fem::Element::HEXAHEDRON, 1.0, 1.0, 1.0, false);
        fem::ND_FECollection collection(1, 3);
        fem::FiniteElementSpace space(&mesh, &collection);
        dofs = space.GetVSize();
        fem::ConstantCoefficient one(1.0);
        for (int r = 0; r < reps; ++r) {
            auto rules = std::make_shared<ostrel::Core::WeakForms::CutVolumeRules const>(
                2, std::make_shared<Ball const>(), 2);
            bestCut = std::min(bestCut, seconds([&] {
                                   fem::BilinearForm form(&space);
                                   form.AddDomainIntegrator(
                                       new ostrel::Core::WeakForms::CutCurlCurlIntegrator(one, rules));
                                   form.Assemble();
                                   form.Finalize();
                               }));
            bestPlain = std::min(bestPlain, seconds([&] {
                                     fem::BilinearForm form(&space);
                                     form.AddDomainIntegrator(new fem::CurlCurlIntegrator(one));
                                     form.Assemble();
                                     form.Finalize();
                                 }));
        }
    }
    line("ours", "cut_cell_assembly", dofs, bestCut);
    line("reference", "curl_curl_assembly", dofs, bestPlain);
    // With --only one model ran: its ratios have no other half and are left out (null).
    auto const ratio = [&](Times const& ours, Times const& reference, bool median) {
        if (!only.empty()) return std::string("null");
        char text[32];
        std::snprintf(text, sizeof text, "%.3f",
                      median ? ours.median() / reference.median() : ours.best() / reference.best());
        return std::string(text);
    };
    std::printf("{\"bench\": \"magnetic_modules\", \"superconductor_over_linear\": %s, "
                "\"median_superconductor_over_linear\": %s, \"first_step_superconductor_over_linear\": %s, "
                "\"median_first_step_superconductor_over_linear\": %s, \"goal_superconductor\": 1.5, "
                "\"cut_over_plain\": %.3f, \"goal_cut\": 3.0, \"runs\": %d, \"load\": %.2f}\n",
                ratio(super, linear, false).c_str(), ratio(super, linear, true).c_str(),
                ratio(superFirst, linearFirst, false).c_str(), ratio(superFirst, linearFirst, true).c_str(),
                bestCut / bestPlain, reps, ostrel::bench::loadAverage());
    std::filesystem::remove_all(folder);
    if (stages) PerformanceTracker::print();
    return 0;
}
