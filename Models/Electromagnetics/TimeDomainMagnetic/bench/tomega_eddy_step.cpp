// One eddy-current time step of the T-Ω formulation next to one step of the A formulation on the same mesh,
// in one run.
// The case: a copper torus (mean radius 50 mm, wire radius 5 mm, σ = 5.8·10⁷ S/m) in an air box of half-width
// 100 mm, in the axial field (0, 0, Ḣ t), Ḣ = 10⁴ A/m/s, given as the tangential field on the box; Gmsh
// tetrahedra of size h at the torus growing to 40 mm; both models at order 1, Δt = 1 ms.
//   - ours: the T-Ω step (Ω in H1, T in the conductor, one loop-current unknown bordering the coupled
//     conjugate-gradient solve under BoomerAMG and AMS blocks);
//   - reference: the A step (Nédélec A, AMS-preconditioned conjugate gradients), regularised in the air as
//     the model's tests do.
// Each model first takes one step (its set-up: spaces, the cut of the torus and the loop basis in T-Ω), then
// the timed step; both solve to the relative tolerance 1e-8. Figures: unknowns, seconds and Krylov
// iterations of each, the ratio of the T-Ω step to the A step (target ≤ 1.5), the loop current of T-Ω and
// the machine's load average. Best of R repeats; one JSON object per line, the last one with the ratio.
//
//   ostrel_bench_tomega_eddy_step [--h H] [--reps R] [--tiny]
//
// Default H = 0.0025 m, R = 5; --tiny: H = 0.008 m, R = 1.
#include "Core/Coefficients/CffExpressionScalar.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Simulation.hpp"
#include "Fem/bench/bench_machine.hpp"
#include "Models/Electromagnetics/Common/bench/MagneticBenchSupport.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFieldBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ElectricConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagneticPermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationPropertyMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Numerics/Hypre/HypreRuntime.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using namespace ostrel::Electromagnetics::TimeDomainMagnetic;
using ostrel::bench::seconds;
using ostrel::Electromagnetics::Common::Formulation;

constexpr double relativeTolerance = 1e-8;
constexpr double timeStep = 1e-3;

/// The torus in its box: volume 1 the torus, 2 the air, boundary 1 the box (Gmsh, first order).
std::string torusMesh(std::filesystem::path const& folder, double h) {
    std::string const geo = (folder / "torus.geo").string();
    std::FILE* file = std::fopen(geo.c_str(), "w");
    if (!file) throw std::runtime_error("tomega_eddy_step: cannot write " + geo);
    std::fprintf(
        file,
        "SetFactory(\"OpenCASCADE\");\na = 0.05; r = 0.005; L = 0.1; h = %.17g;\n"
        "Box(1) = {-L, -L, -L, 2 * L, 2 * L, 2 * L};\nTorus(2) = {0, 0, 0, a, r};\n"
        "BooleanFragments{ Volume{1}; Delete; }{ Volume{2}; Delete; }\n"
        "q = 0.3 * (a + r);\n"
        "ring() = Volume In BoundingBox{-a - r - q, -a - r - q, -2 * r, a + r + q, a + r + q, 2 * r};\n"
        "air() = Volume{:};\nair() -= ring();\n"
        "Physical Volume(1) = {ring()};\nPhysical Volume(2) = {air()};\n"
        "Physical Surface(1) = CombinedBoundary{ Volume{:}; };\n"
        "Mesh.CharacteristicLengthFromPoints = 0;\nMesh.CharacteristicLengthExtendFromBoundary = 0;\n"
        "Field[1] = MathEval;\n"
        "Field[1].F = Sprintf(\"Min(%%g + 0.5 * Abs(Sqrt((Sqrt(x*x + y*y) - %%g)^2 + z*z) - %%g), 0.04)\", "
        "h, a, r);\nBackground Field = 1;\n",
        h);
    std::fclose(file);
    std::string const out = (folder / "torus.msh").string();
    std::string const command =
        "gmsh '" + geo + "' -3 -order 1 -format msh41 -v 1 -o '" + out + "' > /dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("tomega_eddy_step: gmsh failed: " + command);
    return out;
}

std::shared_ptr<TimeDomainMagneticGeneralMaterial> material(char const* name, int attribute, double sigma) {
    std::shared_ptr<ElectricConductivityMethodTrait> conductivity;
    if (sigma > 0.0)
        conductivity = std::make_shared<ElectricConductivityPropertyMethodConstant>(sigma);
    else
        conductivity = std::make_shared<ElectricConductivityPropertyMethodInsulating>();
    return std::make_shared<TimeDomainMagneticGeneralMaterial>(
        name, Marker(Where::Volume, {attribute}), std::make_shared<MagneticPermeabilityMethodNonMagnetic>(),
        std::move(conductivity), std::make_shared<MagnetizationPropertyMethodZero>(), sigma > 0.0);
}

struct Figures {
    int unknowns = 0;
    double seconds = 1e300;
    int iterations = -1;
    double loopCurrent = 0.0;
};

/// The krylov iterations printed by the coupled T-Ω solve ("   Iteration :   k ..." from 0 on).
int countIterations(std::string const& printed) {
    int lines = 0;
    for (std::size_t at = printed.find("   Iteration : "); at != std::string::npos;
         at = printed.find("   Iteration : ", at + 1))
        ++lines;
    return std::max(lines - 1, 0);
}

/// One set-up step and one timed step of the given formulation.
Figures step(std::string const& path, Formulation formulation) {
    auto simulation = std::make_shared<Simulation>("tomega eddy step bench");
    Logger::setLogLevel(Verbosity::WARNING);
    simulation->getDomain()->loadMesh(path, MeshOrdering::NONE);
    bool const tOmega = formulation == Formulation::TOmega;
    auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, !tOmega,
                                                           formulation);
    model->addMaterial(material("copper", 1, 5.8e7));
    model->addMaterial(material("air", 2, 0.0));
    model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
        "far field", Marker(Where::Boundary, {1}),
        std::make_shared<CffExpressionVector>("[0, 0, 1e4*{Time}]")));
    model->getSolver().setRelativeTolerance(relativeTolerance);
    // The coupled T-Ω solve prints its iterations when the solver is verbose; they are counted from there.
    model->getSolver().setVerbose(tOmega);
    auto runner = std::make_shared<UnsteadyRunner>(1.0, timeStep, 1u);
    simulation->setRunner(runner);
    simulation->getModelManager()->addModel(model);
    Figures f;
    std::ostringstream printed;
    std::streambuf* const console = std::cout.rdbuf(printed.rdbuf());
    try {
        simulation->getModelManager()->initialize();
        runner->advance(1);
        printed.str("");
        model->getSolver().clearCgIterationCounts();
        f.seconds = seconds([&] { runner->advance(1); });
    } catch (...) {
        std::cout.rdbuf(console);
        throw;
    }
    std::cout.rdbuf(console);
    if (tOmega) {
        f.unknowns = model->getOmegaFeSpace().GetTrueVSize() +
                     model->getCurrentVectorPotentialFeSpace()->GetTrueVSize() +
                     static_cast<int>(model->getLoopDofs().size());
        f.iterations = countIterations(printed.str());
        if (model->getLoopDofs().size() != 1)
            throw std::runtime_error("tomega_eddy_step: the torus gave " +
                                     std::to_string(model->getLoopDofs().size()) + " loops, expected 1");
        f.loopCurrent = model->getLoopCurrent(0);
        if (!(f.loopCurrent < 0.0))
            throw std::runtime_error("tomega_eddy_step: the loop current is not negative");
    } else {
        f.unknowns = model->numberOfDofs();
        f.iterations = 0;
        for (int n : model->getSolver().getCgIterationCounts())
            f.iterations += n;
    }
    model.reset();
    simulation.reset();
    return f;
}

} // namespace

int main(int argc, char** argv) {
    double h = 0.0025;
    int reps = 5;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--tiny")) {
            h = 0.008;
            reps = 1;
        } else if (!std::strcmp(argv[i], "--h") && i + 1 < argc) {
            h = std::atof(argv[++i]);
        } else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) {
            reps = std::atoi(argv[++i]);
        } else {
            std::cerr << "usage: " << argv[0] << " [--h H] [--reps R] [--tiny]\n";
            return 2;
        }
    }
    if (!(h >= 0.001 && h <= 0.05) || reps < 1) {
        std::cerr << "H must lie in [0.001, 0.05] m and R be positive\n";
        return 2;
    }
    try {
        std::printf("{%s}\n", fem::bench::MachineFacts().c_str());
        Machine const machine(false, Verbosity::ERROR);
        ostrel::Numerics::ensureHypreRuntime();
        auto const folder =
            std::filesystem::temp_directory_path() / ("ostrel-tomega-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        std::string const path = torusMesh(folder, h);
        Figures ours, reference;
        for (int r = 0; r < reps; ++r) {
            Figures const t = step(path, Formulation::TOmega);
            Figures const a = step(path, Formulation::A);
            if (t.seconds < ours.seconds) ours = t;
            if (a.seconds < reference.seconds) reference = a;
        }
        std::filesystem::remove_all(folder);
        double const load = ostrel::bench::loadAverage();
        std::printf(
            "{\"bench\": \"tomega_eddy_step\", \"who\": \"ours\", \"formulation\": \"T-Omega\", \"h\": %g, "
            "\"unknowns\": %d, \"seconds\": %.4f, \"iterations\": %d, \"loop_current_A\": %.6f, "
            "\"load\": %.2f}\n",
            h, ours.unknowns, ours.seconds, ours.iterations, ours.loopCurrent, load);
        std::printf(
            "{\"bench\": \"tomega_eddy_step\", \"who\": \"reference\", \"formulation\": \"A\", \"h\": %g, "
            "\"unknowns\": %d, \"seconds\": %.4f, \"iterations\": %d, \"load\": %.2f}\n",
            h, reference.unknowns, reference.seconds, reference.iterations, load);
        std::printf(
            "{\"bench\": \"tomega_eddy_step\", \"summary\": true, \"ratio\": %.3f, \"target_ratio\": 1.5, "
            "\"load\": %.2f}\n",
            ours.seconds / reference.seconds, load);
    } catch (std::exception const& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
