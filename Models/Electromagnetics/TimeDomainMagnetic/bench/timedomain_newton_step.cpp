// One backward-Euler Newton step of the transient magnetic model (formulation A, Nédélec order 1) next to
// HYPRE's own AMS-preconditioned conjugate gradients on the same matrix and right-hand side, in one run.
// The case: a unit cube of N³ hexahedra, iron (μr = 1000) for x < ½ and copper (σ = 5.8·10⁷ S/m, eddy
// currents) for x > ½, a tangential field H0 ẑ on the faces x = 0 and x = 1, flux walls (n × A = 0) on
// y = 0 and y = 1, Δt = 1 ms, from A = 0.
//   - ours, stage by stage: the field's residual assembly; the model's block (matrix-free assembly of
//     the Jacobian, formation with the essential dofs, AMS set-up); conjugate gradients under that AMS
//     (iterations); the recovery of the correction; then the block of a second Newton step, where the
//     geometry-cached AMS is only handed the new matrix;
//   - reference: HYPRE's PCG with HYPRE's AMS (discrete gradient and vertex coordinates, one cycle per
//     application) through its C interface, on the matrix and right-hand side of our block, from the same
//     initial guess, to the same relative tolerance.
// Best of R repeats; one JSON object per line, the last one with the ratios.
//
//   ostrel_bench_timedomain_newton_step [--n N] [--reps R] [--tiny]
//
// Default N = 69 (about 10⁶ edges), R = 2; --tiny: N = 3, R = 1.
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Fem/bench/bench_machine.hpp"
#include "Models/Electromagnetics/Common/bench/MagneticBenchSupport.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFieldBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFluxBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ElectricConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagneticPermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Numerics/Hypre/HypreParMatrix.hpp"
#include "Numerics/Hypre/HypreParVector.hpp"
#include "Numerics/Hypre/HypreRuntime.hpp"
#include "Numerics/Hypre/bench/HypreReference.hpp"
#include "Numerics/Solvers/HypreAmsWithAuxiliary.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <HYPRE.h>
#include <HYPRE_parcsr_ls.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

namespace {

using namespace ostrel::Electromagnetics::TimeDomainMagnetic;

using ostrel::bench::seconds;
using Fixed = ostrel::bench::FixedPreconditioner;

void stage(char const* who, char const* name, int unknowns, double s, int iterations = -1) {
    ostrel::bench::printStage("timedomain_newton_step", "unknowns", who, name, unknowns, s, iterations);
}

constexpr double relativeTolerance = 1e-6;

struct Case {
    explicit Case(std::string const& path) {
        simulation = std::make_shared<Simulation>("timedomain bench");
        Logger::setLogLevel(Verbosity::WARNING);
        simulation->getDomain()->loadMesh(path, MeshOrdering::NONE);
        model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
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
        model->getSolver().setRelativeTolerance(relativeTolerance);
        simulation->setRunner(std::make_shared<UnsteadyRunner>(1.0, 1e-3, 1u));
        simulation->getModelManager()->addModel(model);
        simulation->getModelManager()->initialize();
    }
    ~Case() {
        model.reset();
        simulation.reset();
    }
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeDomainMagneticModel> model;
};

} // namespace

int main(int argc, char** argv) {
    int n = 69, reps = 2;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--tiny")) {
            n = 3;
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
    ostrel::Numerics::ensureHypreRuntime();

    auto const folder =
        std::filesystem::temp_directory_path() / ("ostrel-timedomain-bench-" + std::to_string(::getpid()));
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

    double best[6] = {1e300, 1e300, 1e300, 1e300, 1e300, 1e300};
    int oursIterations = -1, referenceIterations = -1, unknowns = 0;
    double oursCorrection = -1.0;
    for (int r = 0; r < reps; ++r) {
        Case c(path);
        TimeDomainMagneticModel& model = *c.model;
        WeakFormField& field = model.getWeakFormManager().getField(0);
        fem::GridFunction& A = model.getMagneticVectorPotential().getGridFunction();
        fem::GridFunction& previous = model.getMagneticVectorPotentialOld().getGridFunction();
        field.setSkipBilinearFormAssembly(model.useFastAssembly());

        double const residual = seconds([&] { field.assembleAndFinalize(A, previous); });
        std::vector<BlockInfo> const infos = model.getBlockInfos();
        unknowns = infos.front().size;
        fem::Array<int> offsets({0, unknowns});
        BlockSystem system(offsets, infos);
        BlockSystemView const view(system);
        std::shared_ptr<BlockSubMatrix> sub;
        double const block = seconds([&] { sub = model.setSubMatrices(view, {0}).front(); });

        // The reference's copies of the right-hand side and initial guess, taken before ours solves.
        auto const& matrix = dynamic_cast<fem::HypreParMatrix const&>(*sub->op);
        fem::HypreParVector hb(unknowns), hx(unknowns);
        hb = system.getRHS().GetBlock(0);
        hx = system.getSolution().GetBlock(0);

        fem::CGSolver cg;
        Fixed preconditioner(*sub->preconditioner);
        cg.SetOperator(*sub->op);
        cg.SetPreconditioner(preconditioner);
        cg.SetRelTol(relativeTolerance);
        cg.SetAbsTol(0.0);
        cg.SetMaxIter(500);
        cg.iterative_mode = true;
        double const solve =
            seconds([&] { cg.Mult(system.getRHS().GetBlock(0), system.getSolution().GetBlock(0)); });
        oursIterations = cg.GetNumIterations();
        double const recover = seconds([&] {
            auto const [change, size] = model.recover(system.getSolution(), {0}, 1.0);
            oursCorrection = std::sqrt(change / std::max(size, 1e-300));
        });
        field.update();

        // The second Newton step's block: the cached auxiliary-space set-up is only handed the matrix.
        field.assembleAndFinalize(A, previous);
        BlockSystem second(offsets, infos);
        BlockSystemView const secondView(second);
        double const cachedBlock = seconds([&] { model.setSubMatrices(secondView, {0}); });
        field.update();

        // Reference: HYPRE's AMS from the discrete gradient and the vertex coordinates of the same mesh.
        double reference = 0.0;
        {
            fem::Mesh& mesh = *c.simulation->getMesh()->getParMesh();
            fem::FiniteElementSpace& nd = model.getFeSpace();
            fem::H1_FECollection h1Collection(1, 3);
            fem::FiniteElementSpace h1(&mesh, &h1Collection);
            reference = seconds([&] {
                auto const gradient = ostrel::ams_detail::assembleDiscrete(h1, nd, true, false);
                auto const G = ostrel::ams_detail::assembleHypre(&gradient->SpMat(), nd, h1);
                fem::HypreParVector coordinates[3] = {fem::HypreParVector(mesh.GetNV()),
                                                      fem::HypreParVector(mesh.GetNV()),
                                                      fem::HypreParVector(mesh.GetNV())};
                for (int v = 0; v < mesh.GetNV(); ++v)
                    for (int d = 0; d < 3; ++d)
                        coordinates[d](v) = mesh.GetVertex(v)[d];
                referenceIterations =
                    ostrel::bench::hyprePcgAms(matrix, *G, coordinates, hb, hx, relativeTolerance, 500);
            });
        }
        double const values[6] = {residual, block, solve, recover, cachedBlock, reference};
        for (int k = 0; k < 6; ++k)
            best[k] = std::min(best[k], values[k]);
    }
    stage("ostrel", "residual_assembly", unknowns, best[0]);
    stage("ostrel", "block_build", unknowns, best[1]);
    stage("ostrel", "cg_ams", unknowns, best[2], oursIterations);
    stage("ostrel", "recover", unknowns, best[3]);
    stage("ostrel", "block_build_cached_ams", unknowns, best[4]);
    stage("reference", "hypre_ams_pcg_with_setup", unknowns, best[5], referenceIterations);
    double const oursSolve = best[1] + best[2];
    std::printf(
        "{\"bench\": \"timedomain_newton_step\", \"unknowns\": %d, \"ours_step_s\": %.4f, "
        "\"ours_block_and_cg_s\": %.4f, \"reference_ams_pcg_s\": %.4f, \"ours_over_reference\": %.4f, "
        "\"ours_iterations\": %d, \"reference_iterations\": %d, \"ours_correction\": %.3e}\n",
        unknowns, best[0] + best[1] + best[2] + best[3], oursSolve, best[5], oursSolve / best[5],
        oursIterations, referenceIterations, oursCorrection);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return oursIterations > 0 && referenceIterations > 0 && oursCorrection > 0.0 ? 0 : 1;
}
