// The structural model's solve on the cantilever family, one core: tetrahedra, prisms and hexahedra,
// orders 1 and 2, aspect ratios 1 (a unit cube clamped on one face), 10 and 40 (1 m beams of 0.1 m and
// 0.025 m square section clamped at the root), steel (E = 2e11 Pa, nu = 0.3) loaded by 1000 N on the
// face opposite the clamp, each mesh as fine as keeps it at or below 2e4 unknowns. Per case, in one run:
// the model's solve (assembly, AMG set-up and AMG-CG to 1e-8) and its iterations, next to the direct
// driver (MUMPS) on the same assembled system, and their relative difference. Best of the repeats; one
// JSON line per case.
//
//   OMP_NUM_THREADS=1 ostrel_bench_cantilever_family [--reps R] [--tiny]
//
// --tiny: the meshes a quarter as fine across (what a quick check runs).
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/Structural/StructuralModel.hpp"
#include "Models/Structural/conditions/StructuralConditions.hpp"
#include "Models/Structural/materials/LinearElasticMaterial.hpp"
#include "Numerics/Hypre/HypreRuntime.hpp"
#include "Numerics/Solvers/SolverMumps.hpp"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

namespace {

using namespace ostrel::Models::Structural;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Case {
    fem::Element::Type type;
    int order;
    int aspect;
    int nx, ny, nz;
};

char const* typeName(fem::Element::Type type) {
    return type == fem::Element::TETRAHEDRON ? "tetrahedra"
           : type == fem::Element::WEDGE     ? "prisms"
                                             : "hexahedra";
}

/// The model on the case's mesh, clamped at x = 0 and loaded at x = 1, initialised.
struct Cantilever {
    explicit Cantilever(Case const& c) {
        namespace fs = std::filesystem;
        double const side = c.aspect == 1 ? 1.0 : 1.0 / c.aspect;
        fs::path const file =
            fs::temp_directory_path() / ("ostrel-cantilever-family-" + std::to_string(::getpid()) + ".mesh");
        fem::Mesh::MakeCartesian3D(c.nx, c.ny, c.nz, c.type, 1.0, side, side).Save(file.string());
        simulation = std::make_shared<Simulation>("cantilever family benchmark");
        simulation->getDomain()->loadMesh(file.string(), MeshOrdering::NONE);
        fs::remove(file);
        Marker const all(Where::Volume, true);
        model = std::make_shared<StructuralModel>(all, c.order);
        model->addMaterial(std::make_shared<LinearElasticMaterial>("steel", all, 2e11, 0.3));
        model->addCondition(
            std::make_shared<FixedDisplacementBoundaryCondition>("root", Marker(Where::Boundary, {5})));
        model->addCondition(std::make_shared<TractionBoundaryCondition>(
            "tip", Marker(Where::Boundary, {3}),
            std::make_shared<CffConstantVector>(0.0, 0.0, -1000.0 / (side * side))));
        simulation->getModelManager()->addModel(model);
        simulation->getModelManager()->initialize();
    }
    ~Cantilever() {
        model.reset();
        simulation.reset();
    }
    GfDisplacement& displacement() const { return const_cast<GfDisplacement&>(*model->getDisplacement()); }

    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<StructuralModel> model;
};

} // namespace

int main(int argc, char** argv) {
    int reps = 2;
    bool tiny = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--tiny")) {
            tiny = true;
            reps = 1;
        } else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) {
            reps = std::atoi(argv[++i]);
        } else {
            std::cerr << "usage: " << argv[0] << " [--reps R] [--tiny]\n";
            return 2;
        }
    }
    if (reps < 1) {
        std::cerr << "R must be positive\n";
        return 2;
    }
    Machine const machine(false, Verbosity::ERROR);
    ostrel::Numerics::ensureHypreRuntime(); // MPI start-up is not part of any figure

    // Cells along x, y and z at or below 2e4 unknowns (3 (n+1)^3 at order 1, 3 (2n+1)^3 at order 2).
    auto cells = [&](int aspect, int order) -> Case {
        int k = 0;
        if (aspect == 1) k = order == 1 ? 17 : 8;
        if (aspect == 10) k = order == 1 ? 8 : 4;
        if (aspect == 40) k = order == 1 ? 4 : 2;
        if (tiny) k = std::max(1, k / 4);
        return Case{fem::Element::HEXAHEDRON, order, aspect, aspect == 1 ? k : aspect * k, k, k};
    };
    bool allConverged = true;
    for (fem::Element::Type const type :
         {fem::Element::TETRAHEDRON, fem::Element::WEDGE, fem::Element::HEXAHEDRON})
        for (int const order : {1, 2})
            for (int const aspect : {1, 10, 40}) {
                Case c = cells(aspect, order);
                c.type = type;
                double model = 1e300, direct = 1e300, difference = 0.0;
                int iterations = 0, unknowns = 0;
                bool retried = false;
                for (int r = 0; r < reps; ++r) {
                    Cantilever beam(c);
                    unknowns = beam.displacement().getSpace().GetTrueVSize();
                    auto start = Clock::now();
                    bool const solved = beam.model->solve().has_value();
                    model = std::min(model, seconds(start));
                    allConverged = allConverged && solved;
                    iterations = beam.model->lastSolve().iterations;
                    retried = beam.model->lastSolve().retried;
                    fem::Vector const iterative(beam.displacement().getGridFunction());

                    // The same system, assembled again, solved directly.
                    WeakFormField& field = beam.model->getWeakFormManager()->getField(0);
                    field.update();
                    field.assembleAndFinalize();
                    fem::Array<int> const fixed =
                        ostrel::handle_constraints(beam.model->getConditions(), beam.displacement());
                    beam.displacement().getGridFunction() = 0.0;
                    start = Clock::now();
                    SolverMumps::solve(*beam.model->getWeakFormManager(), beam.displacement(), fixed);
                    direct = std::min(direct, seconds(start));
                    fem::Vector delta(beam.displacement().getGridFunction());
                    delta -= iterative;
                    difference =
                        delta.Normlinf() / std::max(beam.displacement().getGridFunction().Normlinf(), 1e-300);
                    field.update();
                }
                std::printf(
                    "{\"bench\": \"cantilever_family\", \"elements\": \"%s\", \"order\": %d, \"aspect\": %d, "
                    "\"cells\": [%d, %d, %d], \"unknowns\": %d, \"threads\": %d, \"iterations\": %d, "
                    "\"retried\": %s, \"model_solve_s\": %.4f, \"mumps_solve_s\": %.4f, "
                    "\"relative_difference\": %.3e}\n",
                    typeName(c.type), c.order, c.aspect, c.nx, c.ny, c.nz, unknowns, omp_get_max_threads(),
                    iterations, retried ? "true" : "false", model, direct, difference);
                std::fflush(stdout);
            }
    return allConverged ? 0 : 1;
}
