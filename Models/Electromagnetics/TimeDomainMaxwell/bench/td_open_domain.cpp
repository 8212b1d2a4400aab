// One RK4 step of the time-domain Maxwell model on a box opened by perfectly matched layers, next to the
// same model closed by PEC, in one run:
//
//   ostrel_bench_td_open_domain [--reps K] [--n N] [--tiny] [--threads T1,T2,...] [--block]
//
// p = 3 on the unit cube of N³ hexahedra (N = 16: the one-cell shell of six planar slabs holds a third of
// the elements), PEC on every wall; "pml": the shell is a TimeDomainMaxwellPmlMaterial (36 auxiliary
// blocks, each direction's on the elements it reaches), "closed": the shell is vacuum. Both on the fused
// path, on one thread. Figure: seconds per step (median of K runs after a warm-up) and their ratio (goal
// ≤ 1.6). Output: one JSON object per line, with the machine and its load average. The closed case also times
// one sample of a far-field sensor on the outer walls (ten frequencies) next to one operator evaluation.
// --tiny: N = 4, one run. --threads: the thread counts to step the layered case on as well (the
// closed case and the ratio stay on one thread); each line then gives the throughput, unknowns × steps
// per second per core. --block: the layered case also on the block path (every block a form of the
// weak-form manager over the whole mesh).
#include "Core/Mesh/Domain.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Simulation.hpp"
#include "Fem/bench/bench_machine.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/bench/TimeDomainBenchSupport.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/linalg/ode.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/MaxwellTimeDependentOperator.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/PerfectConductorConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/materials/TimeDomainMaxwellGeneralMaterial.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/pml/TimeDomainMaxwellPmlMaterial.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/reports/FarFieldRadiationSensor.hpp"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace ostrel::Electromagnetics::TimeDomainMaxwell;

namespace {

/// The unit cube of n³ cells; attribute 2 on the outer one-cell shell, 1 inside.
std::string shellBox(int n, std::filesystem::path const& folder) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(n, n, n, fem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
    double const h = 1.0 / n;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::Vector c(3);
        mesh.GetElementTransformation(e)->Transform(fem::Geometries.GetCenter(fem::Geometry::CUBE), c);
        bool shell = false;
        for (int k = 0; k < 3; ++k)
            shell = shell || c(k) < h || c(k) > 1.0 - h;
        mesh.SetAttribute(e, shell ? 2 : 1);
    }
    mesh.SetAttributes();
    std::string const path = (folder / ("shell" + std::to_string(n) + ".mesh")).string();
    mesh.Save(path);
    return path;
}

std::shared_ptr<TimeDomainMaxwellGeneralMaterial> vacuum(std::string const& name, Marker const& marker) {
    return std::make_shared<TimeDomainMaxwellGeneralMaterial>(
        name, marker, std::make_shared<ElectricPermittivityMethodLinearIsotropic>(1.0),
        std::make_shared<ElectricConductivityMethodLinearIsotropic>(0.0));
}

} // namespace

int main(int argc, char** argv) {
    int reps = 5, n = 16;
    bool tiny = false, blockToo = false;
    std::vector<int> threadCounts;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--tiny")) {
            tiny = true;
        } else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) {
            reps = std::max(1, std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "--n") && i + 1 < argc) {
            n = std::max(3, std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) {
            threadCounts.clear();
            for (char const* c = argv[++i]; *c;) {
                threadCounts.push_back(std::max(1, std::atoi(c)));
                while (*c && *c != ',')
                    ++c;
                if (*c == ',') ++c;
            }
        } else if (!std::strcmp(argv[i], "--block")) {
            blockToo = true;
        } else {
            std::fprintf(stderr, "usage: %s [--reps K] [--n N] [--tiny] [--threads T1,T2,...] [--block]\n",
                         argv[0]);
            return 2;
        }
    }
    if (tiny) {
        reps = 1;
        n = 4;
    }
    auto const folder =
        std::filesystem::temp_directory_path() / ("td_open_domain_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::string const path = shellBox(n, folder);
    omp_set_num_threads(1);
    double times[2] = {0.0, 0.0};
    for (int layered = 0; layered < 2; ++layered) {
        auto simulation =
            Simulation::New("td_open_domain", path, false, Verbosity::WARNING, MeshOrdering::NONE);
        auto model =
            std::make_shared<TimeDomainMaxwellModel>(Marker(Where::Volume, true), 3, TimeSteppingScheme::RK4);
        model->addMaterial(vacuum("inside", Marker(Where::Volume, {1})));
        if (layered)
            model->addMaterial(
                std::make_shared<TimeDomainMaxwellPmlMaterial>("pml", Marker(Where::Volume, {2})));
        else
            model->addMaterial(vacuum("shell", Marker(Where::Volume, {2})));
        model->addCondition(
            std::make_shared<PerfectElectricConductorCondition>("walls", Marker(Where::Boundary, true)));
        simulation->getModelManager()->addModel(model);
        model->initialize(*simulation->getDomain());
        auto& op = model->getOperator();
        fem::Vector U(op.Height());
        U.Randomize(1);
        auto ode = fem::ODESolver::Select(4);
        ode->Init(op);
        double t = 0.0, h = 1e-13;
        times[layered] = tdbench::median(reps, [&] { ode->Step(U, t, h); });
        std::printf(
            "{\"bench\":\"td_open_domain\",\"case\":\"%s\",\"p\":3,\"n\":%d,\"unknowns\":%d,\"threads\":1,"
            "\"median_s\":%.6e,\"loadavg\":%s,%s}\n",
            layered ? "pml" : "closed", n, op.Height(), times[layered], tdbench::loadAverage().c_str(),
            fem::bench::MachineFacts().c_str());
        std::fflush(stdout);
        if (!layered) {
            // The far-field sensor's sample on the outer walls at ten frequencies, next to one evaluation of
            // the operator of the same run.
            FarFieldRadiationSensor const sensor("bench", Marker(Where::Boundary, true), 1e8, 1e9, 1e8, 0.0,
                                                 180.0, 10.0, 0.0, 350.0, 10.0);
            std::size_t const points = sensor.buildSurface().geometry.points.size();
            double sampleTime = 0.0;
            double const sample = tdbench::median(reps, [&] { sensor.evaluate(sampleTime += 1e-12); });
            fem::Vector y(op.Height());
            double const apply = tdbench::median(reps, [&] { op.Mult(U, y); });
            std::printf(
                "{\"bench\":\"td_open_domain\",\"case\":\"far_field_sample\",\"surface_points\":%zu,"
                "\"frequencies\":%zu,\"sample_s\":%.6e,\"operator_s\":%.6e,\"sample_over_operator\":%.4f,"
                "\"goal\":0.1,\"loadavg\":%s}\n",
                points, sensor.getFrequencies().size(), sample, apply, sample / apply,
                tdbench::loadAverage().c_str());
            std::fflush(stdout);
        }
        model.reset();
        simulation.reset();
    }
    std::printf("{\"bench\":\"td_open_domain\",\"case\":\"ratio\",\"pml_over_closed\":%.3f,\"goal\":1.6,"
                "\"loadavg\":%s}\n",
                times[1] / times[0], tdbench::loadAverage().c_str());
    // The layered case on the threads asked for, on the fused path and (--block) on the block path.
    for (int block = 0; block < (blockToo ? 2 : 1) && !threadCounts.empty(); ++block) {
        auto simulation =
            Simulation::New("td_open_domain", path, false, Verbosity::WARNING, MeshOrdering::NONE);
        auto model =
            std::make_shared<TimeDomainMaxwellModel>(Marker(Where::Volume, true), 3, TimeSteppingScheme::RK4);
        model->forceBlockPath(block == 1);
        model->addMaterial(vacuum("inside", Marker(Where::Volume, {1})));
        model->addMaterial(std::make_shared<TimeDomainMaxwellPmlMaterial>("pml", Marker(Where::Volume, {2})));
        model->addCondition(
            std::make_shared<PerfectElectricConductorCondition>("walls", Marker(Where::Boundary, true)));
        simulation->getModelManager()->addModel(model);
        model->initialize(*simulation->getDomain());
        auto& op = model->getOperator();
        fem::Vector U(op.Height());
        U.Randomize(1);
        auto ode = fem::ODESolver::Select(4);
        ode->Init(op);
        double t = 0.0, h = 1e-13;
        for (int threads : threadCounts) {
            omp_set_num_threads(threads);
            double const step = tdbench::median(reps, [&] { ode->Step(U, t, h); });
            std::printf("{\"bench\":\"td_open_domain\",\"case\":\"pml\",\"path\":\"%s\",\"p\":3,\"n\":%d,"
                        "\"unknowns\":%d,\"threads\":%d,\"median_s\":%.6e,"
                        "\"unknown_steps_per_s_per_core\":%.4e,\"loadavg\":%s}\n",
                        block ? "block" : "fused", n, op.Height(), threads, step,
                        static_cast<double>(op.Height()) / step / threads, tdbench::loadAverage().c_str());
            std::fflush(stdout);
        }
        omp_set_num_threads(1);
        model.reset();
        simulation.reset();
    }
    std::filesystem::remove_all(folder);
    return 0;
}
