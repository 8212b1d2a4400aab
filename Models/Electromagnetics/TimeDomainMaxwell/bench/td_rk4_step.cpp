// One RK4 step of the time-domain Maxwell model on the PEC box cavity, three ways, in one run:
//
//   ostrel_bench_td_rk4_step [--reps K] [--dofs N] [--tiny]
//
// p = 3 on the box 1 × 1 × 0.5 cut into cubes (about N = 1e6 dofs of the six-component field): the
// model's operator on its fused path and on its block path, stepped by the model's RK4 solver, on 1
// and 4 threads; next to them the bare foundation: the same operator (curl, upwind flux, PEC walls)
// assembled as one sparse matrix (FULL) and stepped by fem::RK4Solver with fem::DGMassInverse, on a
// mesh small enough for the matrix (rates per dof compare). Figure: dofs × stages per second (median of
// K runs after a warm-up). Output: one JSON object per line, with the machine and its load average.
// --tiny: 2³ elements, one run.
#include "Core/Mesh/Domain.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/DGMaxwellCurlIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellFluxIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellPecBoundaryIntegrator.hpp"
#include "Fem/bench/bench_machine.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/bench/TimeDomainBenchSupport.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/dgmassinv.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/linalg/ode.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/ElectromagneticState.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/MaxwellTimeDependentOperator.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/PerfectConductorConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/materials/TimeDomainMaxwellGeneralMaterial.hpp"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace ostrel::Electromagnetics::TimeDomainMaxwell;
namespace wf = ostrel::Core::WeakForms;

namespace {

void report(char const* path, int n, long dofs, int threads, double seconds) {
    std::printf("{\"bench\":\"td_rk4_step\",\"path\":\"%s\",\"p\":3,\"n\":%d,\"dofs\":%ld,\"threads\":%d,"
                "\"median_s\":%.6e,\"dofs_stages_per_s\":%.4e,\"loadavg\":%s,%s}\n",
                path, n, dofs, threads, seconds, 4.0 * static_cast<double>(dofs) / seconds,
                tdbench::loadAverage().c_str(), fem::bench::MachineFacts().c_str());
    std::fflush(stdout);
}

/// y = M⁻¹ A x with A the assembled operator and M⁻¹ the element-wise inverse mass scaled by 1/ε or 1/μ.
class SparseOperator : public fem::TimeDependentOperator {
public:
    SparseOperator(fem::SparseMatrix const& A, fem::FiniteElementSpace& scalar)
        : fem::TimeDependentOperator(A.Height()), A(A), inverse(scalar), work(A.Height()),
          n(scalar.GetVSize()) {}
    void Mult(fem::Vector const& x, fem::Vector& y) const override {
        A.Mult(x, work);
        for (int c = 0; c < 6; ++c) {
            fem::Vector in(work.GetData() + c * n, n), out(y.GetData() + c * n, n);
            inverse.Mult(in, out);
            out *= c < 3 ? 1.0 / vacuumPermittivity : 1.0 / vacuumPermeability;
        }
    }

private:
    fem::SparseMatrix const& A;
    fem::DGMassInverse inverse;
    mutable fem::Vector work;
    int n;
};

std::string boxMesh(int n, std::filesystem::path const& folder) {
    fem::Mesh mesh =
        fem::Mesh::MakeCartesian3D(n, n, std::max(1, n / 2), fem::Element::HEXAHEDRON, 1.0, 1.0, 0.5);
    std::string const path = (folder / ("box" + std::to_string(n) + ".mesh")).string();
    mesh.Save(path);
    return path;
}

} // namespace

int main(int argc, char** argv) {
    int reps = 5;
    long target = 1000000;
    bool tiny = false;
    for (int i = 1; i < argc; ++i) {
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
    if (tiny) reps = 1;
    int const p = 3;
    // 6·(p + 1)³ dofs per element, n·n·n/2 elements.
    int n =
        tiny ? 2
             : std::max(2, 2 * static_cast<int>(std::lround(std::cbrt(2.0 * target / (6.0 * 64.0)) / 2.0)));
    int const nSparse = tiny ? 2 : std::min(n, 8);
    auto const folder =
        std::filesystem::temp_directory_path() / ("td_rk4_step_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::vector<int> const threadCounts = tiny ? std::vector<int>{1} : std::vector<int>{1, 4};
    {
        auto simulation =
            Simulation::New("td_rk4_step", boxMesh(n, folder), false, Verbosity::WARNING, MeshOrdering::NONE);
        auto model =
            std::make_shared<TimeDomainMaxwellModel>(Marker(Where::Volume, true), p, TimeSteppingScheme::RK4);
        model->addMaterial(std::make_shared<TimeDomainMaxwellGeneralMaterial>(
            "vacuum", Marker(Where::Volume, true),
            std::make_shared<ElectricPermittivityMethodLinearIsotropic>(1.0),
            std::make_shared<ElectricConductivityMethodLinearIsotropic>(0.0)));
        model->addCondition(
            std::make_shared<PerfectElectricConductorCondition>("walls", Marker(Where::Boundary, true)));
        simulation->getModelManager()->addModel(model);
        for (bool block : {false, true}) {
            model->forceBlockPath(block);
            model->initialize(*simulation->getDomain());
            auto& op = model->getOperator();
            fem::Vector U(op.Height());
            U.Randomize(1);
            auto ode = fem::ODESolver::Select(4);
            ode->Init(op);
            long const dofs = 6L * model->getFESpaceComponent()->GetVSize();
            for (int threads : threadCounts) {
                omp_set_num_threads(threads);
                double t = 0.0, h = 1e-13;
                report(block ? "block" : "fused", n, dofs, threads,
                       tdbench::median(reps, [&] { ode->Step(U, t, h); }));
            }
        }
        model.reset();
        simulation.reset();
    }
    {
        fem::Mesh mesh = fem::Mesh::MakeCartesian3D(nSparse, nSparse, std::max(1, nSparse / 2),
                                                    fem::Element::HEXAHEDRON, 1.0, 1.0, 0.5);
        fem::L2_FECollection fec(p, 3, fem::BasisType::GaussLobatto);
        fem::FiniteElementSpace field(&mesh, &fec, 6, fem::Ordering::byNODES), scalar(&mesh, &fec);
        auto Y =
            std::make_shared<fem::ConstantCoefficient>(std::sqrt(vacuumPermittivity / vacuumPermeability));
        auto Z =
            std::make_shared<fem::ConstantCoefficient>(std::sqrt(vacuumPermeability / vacuumPermittivity));
        fem::BilinearForm form(&field);
        form.AddDomainIntegrator(new wf::DGMaxwellCurlIntegrator);
        form.AddInteriorFaceIntegrator(new wf::DGMaxwellFluxIntegrator(Y, Z, 1.0));
        form.AddBdrFaceIntegrator(new wf::DGMaxwellPecBoundaryIntegrator(Y, nullptr));
        form.Assemble();
        form.Finalize();
        SparseOperator op(form.SpMat(), scalar);
        fem::RK4Solver ode;
        ode.Init(op);
        fem::Vector U(op.Height());
        U.Randomize(1);
        for (int threads : threadCounts) {
            omp_set_num_threads(threads);
            double t = 0.0, h = 1e-13;
            report("sparse", nSparse, op.Height(), threads,
                   tdbench::median(reps, [&] { ode.Step(U, t, h); }));
        }
    }
    std::filesystem::remove_all(folder);
    return 0;
}
