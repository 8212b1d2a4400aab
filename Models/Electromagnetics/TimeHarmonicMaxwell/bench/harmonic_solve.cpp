// One solve of the time-harmonic Maxwell model (Nédélec order P on tetrahedra, the lossy cube εr = 2,
// σ = 0.01 S/m at 100 MHz driven by the radiation condition on its whole boundary) stage by stage, next to
// complex MUMPS called directly on the same assembled matrix and right-hand side, in one run:
//   - "initialise": the model's space, field and forms (the model manager's initialisation);
//   - "assemble": the complex system b − A·E;
//   - "model_solve": the model's whole solve (assembly, elimination, MUMPS analysis, factorisation and
//     solution, the update of E);
//   - reference "mumps_direct": ComplexMUMPSSolver on the eliminated matrix and right-hand side of the
//     same system (analysis, factorisation and solution).
// The model's overhead is model_solve / (assemble + mumps_direct) − 1. Best of R repeats; one JSON object
// per line, the last one with the ratios and the machine load (1-minute load average) of the run.
//
//   ostrel_bench_harmonic_solve [--n N] [--order P] [--reps R] [--tiny]
//
// Default N = 19 (N³·6 tetrahedra, about 2.6e5 complex dofs at P = 2), P = 2, R = 5; --tiny: N = 5, R = 1
// (about 5e3 dofs).
#include "Core/Machine/Machine.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Fem/bench/bench_machine.hpp"
#include "Fem/fem/complex_forms.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/Electromagnetics/Common/bench/MagneticBenchSupport.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/RadiationBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/materials/ComplexPropertyMethods.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/materials/TimeHarmonicMaxwellGeneralMaterial.hpp"
#include "Numerics/Direct/MUMPSSolver.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

namespace {

using namespace ostrel::Electromagnetics::TimeHarmonicMaxwell;
using ostrel::bench::loadAverage;
using ostrel::bench::seconds;

void stage(char const* who, char const* name, int dofs, double s) {
    ostrel::bench::printStage("harmonic_solve", "complex_dofs", who, name, dofs, s, -1);
}

struct Case {
    Case(std::string const& path, int order) : simulation(std::make_shared<Simulation>("harmonic_solve")) {
        simulation->getDomain()->loadMesh(path, MeshOrdering::NONE);
        model = std::make_shared<TimeHarmonicMaxwellModel>(100e6, Marker(Where::Volume, true), order);
        model->addMaterial(std::make_shared<TimeHarmonicMaxwellGeneralMaterial>(
            "lossy", Marker(Where::Volume, true),
            std::make_shared<ComplexMagneticPermeabilityMethodLinearIsotropic>(1.0),
            std::make_shared<ComplexElectricPermittivityMethodLinearIsotropic>(2.0),
            std::make_shared<ComplexElectricConductivityMethodLinearIsotropic>(0.01)));
        model->addCondition(std::make_shared<RadiationBoundaryCondition>(
            "all", Marker(Where::Boundary, true), FixedVector(1, 1, 1), FixedVector(1, -1, 0),
            FixedVector(0, 0, 0)));
        simulation->getModelManager()->addModel(model);
    }
    ~Case() {
        model.reset();
        simulation.reset();
    }
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeHarmonicMaxwellModel> model;
};

} // namespace

int main(int argc, char** argv) {
    int n = 19, order = 2, reps = 5;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--tiny")) {
            n = 5;
            reps = 1;
        } else if (!std::strcmp(argv[i], "--n") && i + 1 < argc) {
            n = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--order") && i + 1 < argc) {
            order = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) {
            reps = std::atoi(argv[++i]);
        } else {
            std::cerr << "usage: " << argv[0] << " [--n N] [--order P] [--reps R] [--tiny]\n";
            return 2;
        }
    }
    if (n < 1 || n > 200 || order < 1 || order > 4 || reps < 1) {
        std::cerr << "N must lie in [1, 200], P in [1, 4] and R be positive\n";
        return 2;
    }
    std::printf("{%s}\n", fem::bench::MachineFacts().c_str());
    Machine const machine(false, Verbosity::ERROR);
    auto const folder =
        std::filesystem::temp_directory_path() / ("ostrel-harmonic-solve-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::string const path = (folder / "cube.mesh").string();
    fem::Mesh::MakeCartesian3D(n, n, n, fem::Element::TETRAHEDRON, 1.0, 1.0, 1.0, false).Save(path);

    double best[5] = {1e300, 1e300, 1e300, 1e300, 1e300};
    int dofs = 0;
    double const loadBefore = loadAverage();
    for (int r = 0; r < reps; ++r) {
        Case c(path, order);
        double const initialise = seconds([&] { c.simulation->getModelManager()->initialize(); });
        TimeHarmonicMaxwellModel& model = *c.model;
        dofs = model.getFeSpace()->GetTrueVSize();
        WeakFormManagerComplex& manager = *model.getWeakFormManager();
        fem::ComplexGridFunction& E = model.getElectricField()->getGridFunction();
        double const modelSolve = seconds([&] { model.solve(); });
        // The reference: the same system (E back to zero, so b − A·E is the first solve's), eliminated as
        // the model does, handed to complex MUMPS directly.
        E.real() = 0.0;
        E.imag() = 0.0;
        double const assemble = seconds([&] { manager.assembleAndFinalize(E); });
        fem::OperatorHandle A;
        fem::Vector X, B;
        fem::ComplexGridFunction x(model.getFeSpace().get());
        x.real() = 0.0;
        x.imag() = 0.0;
        fem::Array<int> const essential;
        manager.getBilinearForm().FormLinearSystem(essential, x, manager.getLinearForm(), A, X, B, 0);
        auto* matrix = dynamic_cast<fem::ComplexSparseMatrix*>(A.Ptr());
        if (!matrix) {
            std::cerr << "harmonic_solve: the assembled system holds no sparse matrix\n";
            return 1;
        }
        fem::Vector solution(X.Size());
        double const direct = seconds([&] {
            fem::ComplexMUMPSSolver mumps;
            mumps.SetOperator(*matrix);
            mumps.Mult(B, solution);
        });
        double const times[5] = {initialise, assemble, modelSolve, direct, assemble + direct};
        for (int k = 0; k < 5; ++k)
            best[k] = std::min(best[k], times[k]);
    }
    stage("ours", "initialise", dofs, best[0]);
    stage("ours", "assemble", dofs, best[1]);
    stage("ours", "model_solve", dofs, best[2]);
    stage("reference", "mumps_direct", dofs, best[3]);
    std::printf("{\"bench\": \"harmonic_solve\", \"complex_dofs\": %d, \"order\": %d, \"reps\": %d, "
                "\"model_solve_s\": %.4f, \"assemble_plus_mumps_direct_s\": %.4f, \"overhead\": %.4f, "
                "\"load_average_before\": %.2f, \"load_average_after\": %.2f}\n",
                dofs, order, reps, best[2], best[4], best[2] / best[4] - 1.0, loadBefore, loadAverage());
    std::filesystem::remove_all(folder);
    return 0;
}
