// The thermal model's Newton step next to the bare library and HYPRE on the same problem, in one run:
// a unit cube of N³ hexahedra, order P, conductivity k(T) = 1 + 0.01 (T − 300) W/(m·K), T = 300 K at
// x = 0 and 400 K at x = 1, started from the linear profile (so that every Newton form is non-trivial).
//   - ours: one Newton step through the model (constraints, fast assembly of the conduction form and
//     its symmetric Newton tangent, residual, AMG-preconditioned conjugate gradients, update), and the
//     assembly alone;
//   - reference: the library's plain bilinear form of the same two integrands (diffusion with k(T), the
//     same symmetric tangent integrator) assembled element by element, the linear system formed, and
//     HYPRE's BoomerAMG-preconditioned PCG through its C interface on that matrix, same tolerance;
//   - then S transient backward-Euler steps (Δt = 1 s, one inner iteration) of the same cube with
//     convection and radiation on x = 1 instead of the fixed 400 K: seconds per step.
// Best of R repeats; one JSON object per line, the last one with the overhead of ours over the
// reference.
//
//   ostrel_bench_thermal_newton_step [--n N] [--order P] [--steps S] [--reps R] [--tiny]
//
// Default N = 100, P = 1 (about 1e6 unknowns; N = 50, P = 2 is the same size), S = 100, R = 2;
// --tiny: N = 3, S = 3, R = 1.
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Simulation.hpp"
#include "Fem/bench/bench_machine.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/coefficient_gf.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/Thermal/SolidTemperatureModel.hpp"
#include "Models/Thermal/conditions/ThermalConditions.hpp"
#include "Models/Thermal/materials/KappaNewtonIntegrator.hpp"
#include "Models/Thermal/materials/SolidTemperatureMaterial.hpp"
#include "Numerics/Hypre/HypreParMatrix.hpp"
#include "Numerics/Hypre/HypreParVector.hpp"
#include "Numerics/Hypre/HypreRuntime.hpp"
#include "Numerics/Hypre/bench/HypreReference.hpp"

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

using namespace ostrel::Models::Thermal;

double seconds(std::function<void()> const& f) {
    auto const a = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

void stage(char const* who, char const* name, int unknowns, double s) {
    std::printf("{\"bench\": \"thermal_newton_step\", \"who\": \"%s\", \"stage\": \"%s\", \"unknowns\": %d, "
                "\"seconds\": %.4f}\n",
                who, name, unknowns, s);
}

Marker everywhere() {
    return Marker(Where::Volume, true);
}
std::shared_ptr<CffConstantScalar> constant(double value) {
    return std::make_shared<CffConstantScalar>(value);
}

/// A simulation on the cube file with one thermal model of k(T); `transient` swaps the hot face's fixed
/// temperature for convection and radiation.
struct Cube {
    Cube(std::string const& path, int order, bool transient) {
        simulation = std::make_shared<Simulation>("thermal bench");
        Logger::setLogLevel(Verbosity::WARNING);
        simulation->getDomain()->loadMesh(path, MeshOrdering::NONE);
        model = std::make_shared<SolidTemperatureModel>(everywhere(), order);
        model->addMaterial(std::make_shared<SolidTemperatureMaterial>(
            "solid", everywhere(),
            std::make_shared<ThermalConductivityMethodLinearTemperatureCoefficient>(
                ostrel::Common::LinearTemperatureCoefficient{1.0, 0.01, 300.0}),
            std::make_shared<SpecificHeatCapacityPropertyMethodConstant>(500.0),
            std::make_shared<DensityMethodConstant>(8000.0)));
        model->addCondition(std::make_shared<TemperatureCondition>("cold", Marker(Where::Boundary, {5}),
                                                                   constant(300.0)));
        if (transient) {
            model->addCondition(std::make_shared<ConvectionBoundaryCondition>(
                "air", Marker(Where::Boundary, {3}), constant(25.0), constant(600.0)));
            model->addCondition(std::make_shared<RadiationBoundaryCondition>(
                "furnace", Marker(Where::Boundary, {3}), constant(0.8), constant(900.0)));
            model->getInitialCondition().setConstant(300.0);
        } else {
            model->addCondition(std::make_shared<TemperatureCondition>("hot", Marker(Where::Boundary, {3}),
                                                                       constant(400.0)));
        }
        simulation->getModelManager()->addModel(model);
    }
    ~Cube() {
        model.reset();
        simulation.reset();
    }
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<SolidTemperatureModel> model;
};

/// s ∇T of a grid function.
class ScaledGradient : public fem::VectorCoefficient {
public:
    ScaledGradient(fem::GridFunction const& T, double s) : fem::VectorCoefficient(3), gradient(&T), s(s) {}
    void Eval(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) override {
        gradient.Eval(V, T, ip);
        V *= s;
    }
    using fem::VectorCoefficient::Eval;

private:
    fem::GradientGridFunctionCoefficient gradient;
    double s;
};

/// T = 300 + 100 x on the space: the start of every steady Newton step measured here.
void linearProfile(fem::GridFunction& T) {
    fem::FunctionCoefficient profile([](fem::Vector const& x) { return 300.0 + 100.0 * x(0); });
    T.ProjectCoefficient(profile);
}

} // namespace

int main(int argc, char** argv) {
    int n = 100, order = 1, steps = 100, reps = 2;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--tiny")) {
            n = 3;
            steps = 3;
            reps = 1;
        } else if (!std::strcmp(argv[i], "--n") && i + 1 < argc) {
            n = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--order") && i + 1 < argc) {
            order = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--steps") && i + 1 < argc) {
            steps = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) {
            reps = std::atoi(argv[++i]);
        } else {
            std::cerr << "usage: " << argv[0] << " [--n N] [--order P] [--steps S] [--reps R] [--tiny]\n";
            return 2;
        }
    }
    if (n < 1 || order < 1 || steps < 1 || reps < 1) {
        std::cerr << "N, P, S and R must be positive\n";
        return 2;
    }
    std::printf("{%s}\n", fem::bench::MachineFacts().c_str());
    Machine const machine(false, Verbosity::ERROR); // outlives the three simulations below
    ostrel::Numerics::ensureHypreRuntime(); // MPI start-up is not part of any figure

    // Boundary attributes of the cube: x = 0: 5, x = 1: 3.
    auto const folder =
        std::filesystem::temp_directory_path() / ("ostrel-thermal-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::string const path = (folder / "cube.mesh").string();
    fem::Mesh::MakeCartesian3D(n, n, n, fem::Element::HEXAHEDRON, 1.0, 1.0, 1.0, false).Save(path);

    // ---- ours: one Newton step through the model ------------------------------------------------------
    double oursStep = 1e300, oursAssembly = 1e300, oursIncrement = 0.0;
    int unknowns = 0;
    {
        Cube cube(path, order, false);
        cube.simulation->getModelManager()->initialize();
        fem::GridFunction& T = cube.model->getTemperature().getGridFunction();
        unknowns = T.FESpace()->GetTrueVSize();
        WeakFormField& field = cube.model->getWeakFormManager().getField(0);
        for (int r = 0; r < reps; ++r) {
            linearProfile(T);
            oursAssembly = std::min(oursAssembly, seconds([&] {
                                        field.assemble();
                                        field.finalize();
                                    }));
            field.update();
            linearProfile(T);
            oursStep = std::min(oursStep, seconds([&] { oursIncrement = cube.model->solve().value_or(-1.0); }));
        }
        stage("ostrel", "assembly", unknowns, oursAssembly);
        stage("ostrel", "newton_step", unknowns, oursStep);
    }

    // ---- reference: the bare library and HYPRE --------------------------------------------------------
    double refAssembly = 1e300, refStep = 1e300;
    int pcgIterations = -1;
    {
        fem::Mesh mesh(path.c_str(), 1, 1);
        fem::H1_FECollection fec(order, 3);
        fem::FiniteElementSpace space(&mesh, &fec);
        fem::GridFunction T(&space);
        fem::GridFunctionCoefficient temperature(&T);
        fem::ConstantCoefficient one(1.0);
        fem::SumCoefficient k(temperature, one, 0.01, -2.0); // 1 + 0.01 (T − 300)
        ScaledGradient q(T, 0.01);                             // dk/dT ∇T
        fem::Array<int> ends(mesh.bdr_attributes.Max()), essential;
        ends = 0;
        ends[2] = ends[4] = 1;
        space.GetEssentialTrueDofs(ends, essential);
        for (int r = 0; r < reps; ++r) {
            linearProfile(T);
            std::unique_ptr<fem::BilinearForm> a;
            double const assembly = seconds([&] {
                a = std::make_unique<fem::BilinearForm>(&space);
                a->AddDomainIntegrator(new fem::DiffusionIntegrator(k));
                a->AddDomainIntegrator(new KappaNewtonIntegratorT<true>(q));
                a->Assemble();
                a->Finalize();
            });
            refAssembly = std::min(refAssembly, assembly);
            double const solve = seconds([&] {
                // The residual of the step: r = −K(T) T, with the boundary rows held.
                fem::BilinearForm conduction(&space);
                conduction.AddDomainIntegrator(new fem::DiffusionIntegrator(k));
                conduction.Assemble();
                conduction.Finalize();
                fem::Vector residual(space.GetVSize());
                conduction.Mult(T, residual);
                residual.Neg();
                fem::GridFunction dT(&space);
                dT = 0.0;
                fem::SparseMatrix As;
                fem::Vector X, B;
                a->FormLinearSystem(essential, dT, residual, As, X, B);
                fem::HypreParMatrix const A(As);
                fem::HypreParVector hb(A.Height()), hx(A.Width());
                hb = B;
                hx = X;
                pcgIterations = ostrel::bench::hyprePcgBoomerAmg(A, hb, hx, 1e-8, 500);
                X = hx;
                a->RecoverFEMSolution(X, residual, dT);
                T += dT;
            });
            refStep = std::min(refStep, assembly + solve);
        }
        stage("reference", "assembly", space.GetTrueVSize(), refAssembly);
        stage("reference", "newton_step", space.GetTrueVSize(), refStep);
    }

    // ---- transient steps with convection and radiation -----------------------------------------------
    double perStep = 0.0, hotFace = 0.0;
    {
        Cube cube(path, order, true);
        cube.simulation->setRunner(std::make_shared<UnsteadyRunner>(double(steps), 1.0, 1u));
        double const total = seconds([&] { cube.simulation->run(); });
        perStep = total / steps;
        hotFace = cube.model->getTemperature().getGridFunction().Max();
        stage("ostrel", "transient_step", unknowns, perStep);
    }

    std::printf("{\"bench\": \"thermal_newton_step\", \"unknowns\": %d, \"order\": %d, \"ours_step_s\": %.4f, "
                "\"reference_step_s\": %.4f, \"overhead\": %.4f, \"ours_assembly_s\": %.4f, "
                "\"reference_assembly_s\": %.4f, \"reference_pcg_iterations\": %d, \"ours_increment\": %.3e, "
                "\"transient_steps\": %d, \"transient_s_per_step\": %.4f, \"hottest_k\": %.3f}\n",
                unknowns, order, oursStep, refStep, oursStep / refStep - 1.0, oursAssembly, refAssembly,
                pcgIterations, oursIncrement, steps, perStep, hotFace);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return pcgIterations > 0 && oursIncrement >= 0.0 ? 0 : 1;
}
