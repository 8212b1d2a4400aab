// BoomerAMG option sets for the structural model's elasticity systems, side by side on the same formed
// systems (what chose the elasticity options of HypreSettings): for each set the AMG set-up time, the PCG
// iterations to 1e-8 and their time (wall and processor time: on one thread the latter is less sensitive
// to a busy machine), the operator complexity, the number of levels and the rows of the coarsest one, and
// HYPRE's error flag, on the cantilever of the elasticity bench (P2 tetrahedra, K cells across, 10 K
// along; K = 8: 1.4e5 unknowns, K = 16: 1e6). With --family, first the iterations on each beam of the
// cantilever family (orders 1 and 2, hexahedra and tetrahedra, aspect ratios 1, 10 and 40, the table the
// structural tests assert, and three larger beams): [iterations (negative: not converged, -9999: broke
// down), HYPRE's error flag, "level:count" of the levels with rows of zeros].
// Each set is the model's elasticity options followed by the listed changes (HYPRE's own values):
//   pmax trunc qmax qtrunc agg aggpmax aggp12 aggtrunc agginterp paths coarse thr nodal nodaldiag var
//   down up relax coarsest sweeps interp coarsen levels smooth refine vecfirst keepT rap2 sabs cutfactor
//   maxrow weight
// (';' between sets, ',' between the changes of one set, "name:" before a set names it; "model" alone is
// the model's options unchanged). One JSON line per set (and per beam), the best of R repeats.
//
//   ostrel_bench_elasticity_amg_options [--k K] [--reps R] [--family] [--sets "a:pmax=3;b:agg=1"] [--tiny]
//                                       [--ranks N | --replica]
//
// --ranks N: the same AMG-PCG run by HYPRE on N MPI ranks (set-up and iterations as the first worker
// times them; the options a job carries there; a line on standard error gives the job's stages).
// --replica: a fresh BoomerAMG given only what a job on ranks carries, set up and run by HYPRE's PCG in
// this process (the same iterations as the model's AMG show that a job carries its options whole).
// Further changes: csweeps (sweeps on the coarsest level), novec=1 (no interpolation vectors).
// Measured with it (P2 cantilever, K = 6, coarsest level up to 1000 rows): 15 iterations in this process,
// 18 on 2 ranks, 22 on 8 (the replica: 15); without the rotations 56, 55 and 58 (the rotations'
// interpolation loses at the blocks' borders). On 8 ranks, coarsest level up to 1000 rows against up to
// 200 (load 8-10): K = 12 23 against 38 iterations, set-up plus iterations 11.2-13.4 against 10.6-11.6
// s; K = 16 23 against 31, 12.5-14.2 against 17.0 s.
//
// Measured with it (one core, load 2-6): the model's former options (l1 symmetric Gauss-Seidel, coarsened
// to 6 rows) 9.2 s and 26 iterations on 1.4e5 unknowns, 107 s and 27 on 1e6; the present ones 5.1 s and
// 15, 53 s and 15.
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/Structural/StructuralModel.hpp"
#include "Models/Structural/conditions/StructuralConditions.hpp"
#include "Models/Structural/materials/LinearElasticMaterial.hpp"
#include "Numerics/Hypre/HypreRanks.hpp"
#include "Numerics/Hypre/HypreRanksJobs.hpp"
#include "Numerics/Hypre/HypreRuntime.hpp"
#include "Numerics/Solvers/HypreErrorReport.hpp"
#include "Numerics/Solvers/HypreSettings.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"

#include <HYPRE.h>
#include <HYPRE_parcsr_ls.h>
#include <_hypre_parcsr_ls.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace ostrel::Models::Structural;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/// The processor time of the process so far: on one thread less sensitive to a busy machine than wall time.
double cpu() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Beam {
    int nx, ny, nz;
    bool tets;
    double side;
    int order;
};

/// A simulation holding one beam of the family, the model on it initialised and its system assembled.
struct Cantilever {
    explicit Cantilever(Beam const& b) {
        namespace fs = std::filesystem;
        fs::path const file =
            fs::temp_directory_path() / ("ostrel-amg-options-" + std::to_string(::getpid()) + ".mesh");
        fem::Mesh::MakeCartesian3D(b.nx, b.ny, b.nz,
                                   b.tets ? fem::Element::TETRAHEDRON : fem::Element::HEXAHEDRON, 1.0, b.side,
                                   b.side)
            .Save(file.string());
        simulation = std::make_shared<Simulation>("amg options");
        simulation->getDomain()->loadMesh(file.string(), MeshOrdering::NONE);
        fs::remove(file);
        Marker const all(Where::Volume, true);
        model = std::make_shared<StructuralModel>(all, b.order);
        model->addMaterial(std::make_shared<LinearElasticMaterial>("steel", all, 2e11, 0.3));
        model->addCondition(
            std::make_shared<FixedDisplacementBoundaryCondition>("root", Marker(Where::Boundary, {5})));
        model->addCondition(std::make_shared<TractionBoundaryCondition>(
            "tip", Marker(Where::Boundary, {3}),
            std::make_shared<CffConstantVector>(0.0, 0.0, -1000.0 / (b.side * b.side))));
        simulation->getModelManager()->addModel(model);
        simulation->getModelManager()->initialize();
        field().assembleAndFinalize();
    }
    ~Cantilever() {
        model.reset();
        simulation.reset();
    }
    WeakFormField& field() const { return model->getWeakFormManager()->getField(0); }
    GfDisplacement& displacement() const { return const_cast<GfDisplacement&>(*model->getDisplacement()); }
    fem::Array<int> fixed() const {
        return ostrel::handle_constraints(model->getConditions(), displacement());
    }

    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<StructuralModel> model;
};

struct OptionSet {
    std::string name;
    std::vector<std::pair<std::string, double>> changes;
};

std::vector<OptionSet> parseSets(std::string const& text) {
    std::vector<OptionSet> sets;
    std::stringstream all(text);
    std::string one;
    while (std::getline(all, one, ';')) {
        OptionSet set;
        auto colon = one.find(':');
        if (colon != std::string::npos) {
            set.name = one.substr(0, colon);
            one = one.substr(colon + 1);
        } else {
            set.name = one.empty() ? "model" : one;
        }
        std::stringstream parts(one);
        std::string part;
        while (std::getline(parts, part, ',')) {
            auto eq = part.find('=');
            if (eq == std::string::npos) continue;
            set.changes.emplace_back(part.substr(0, eq), std::atof(part.c_str() + eq + 1));
        }
        sets.push_back(set);
    }
    return sets;
}

void applyChanges(HYPRE_Solver h, OptionSet const& set) {
    for (auto const& [key, v] : set.changes) {
        int const n = static_cast<int>(v);
        if (key == "pmax")
            HYPRE_BoomerAMGSetPMaxElmts(h, n);
        else if (key == "trunc")
            HYPRE_BoomerAMGSetTruncFactor(h, v);
        else if (key == "qmax")
            HYPRE_BoomerAMGSetInterpVecQMax(h, n);
        else if (key == "qtrunc")
            HYPRE_BoomerAMGSetInterpVecAbsQTrunc(h, v);
        else if (key == "agg")
            HYPRE_BoomerAMGSetAggNumLevels(h, n);
        else if (key == "aggpmax")
            HYPRE_BoomerAMGSetAggPMaxElmts(h, n);
        else if (key == "aggp12")
            HYPRE_BoomerAMGSetAggP12MaxElmts(h, n);
        else if (key == "aggtrunc")
            HYPRE_BoomerAMGSetAggTruncFactor(h, v);
        else if (key == "agginterp")
            HYPRE_BoomerAMGSetAggInterpType(h, n);
        else if (key == "paths")
            HYPRE_BoomerAMGSetNumPaths(h, n);
        else if (key == "coarse")
            HYPRE_BoomerAMGSetMaxCoarseSize(h, n);
        else if (key == "thr")
            HYPRE_BoomerAMGSetStrongThreshold(h, v);
        else if (key == "nodal")
            HYPRE_BoomerAMGSetNodal(h, n);
        else if (key == "nodaldiag")
            HYPRE_BoomerAMGSetNodalDiag(h, n);
        else if (key == "var")
            HYPRE_BoomerAMGSetInterpVecVariant(h, n);
        else if (key == "down")
            HYPRE_BoomerAMGSetCycleRelaxType(h, n, 1);
        else if (key == "up")
            HYPRE_BoomerAMGSetCycleRelaxType(h, n, 2);
        else if (key == "relax")
            HYPRE_BoomerAMGSetRelaxType(h, n);
        else if (key == "coarsest")
            HYPRE_BoomerAMGSetCycleRelaxType(h, n, 3);
        else if (key == "sweeps")
            HYPRE_BoomerAMGSetNumSweeps(h, n);
        else if (key == "interp")
            HYPRE_BoomerAMGSetInterpType(h, n);
        else if (key == "coarsen")
            HYPRE_BoomerAMGSetCoarsenType(h, n);
        else if (key == "levels")
            HYPRE_BoomerAMGSetMaxLevels(h, n);
        else if (key == "smooth")
            HYPRE_BoomerAMGSetSmoothInterpVectors(h, n);
        else if (key == "refine")
            HYPRE_BoomerAMGSetInterpRefine(h, n);
        else if (key == "vecfirst")
            HYPRE_BoomerAMGSetInterpVecFirstLevel(h, n);
        else if (key == "nodallevels")
            HYPRE_BoomerAMGSetNodalLevels(h, n);
        else if (key == "csweeps")
            HYPRE_BoomerAMGSetCycleNumSweeps(h, n, 3);
        else if (key == "novec")
            HYPRE_BoomerAMGSetInterpVectors(h, 0, nullptr);
        else if (key == "keepT")
            HYPRE_BoomerAMGSetKeepTranspose(h, n);
        else if (key == "rap2")
            HYPRE_BoomerAMGSetRAP2(h, n);
        else if (key == "sabs")
            HYPRE_BoomerAMGSetSabs(h, n);
        else if (key == "cutfactor")
            HYPRE_BoomerAMGSetCoarsenCutFactor(h, n);
        else if (key == "maxrow")
            HYPRE_BoomerAMGSetMaxRowSum(h, v);
        else if (key == "weight")
            HYPRE_BoomerAMGSetRelaxWt(h, v);
        else {
            std::cerr << "unknown option " << key << "\n";
            std::exit(2);
        }
    }
}

std::pair<double, int> complexity(HYPRE_Solver solver) {
    auto* data = reinterpret_cast<hypre_ParAMGData*>(solver);
    int const levels = hypre_ParAMGDataNumLevels(data);
    hypre_ParCSRMatrix** A = hypre_ParAMGDataAArray(data);
    auto entries = [](hypre_ParCSRMatrix* m) {
        return static_cast<double>(hypre_CSRMatrixNumNonzeros(hypre_ParCSRMatrixDiag(m))) +
               static_cast<double>(hypre_CSRMatrixNumNonzeros(hypre_ParCSRMatrixOffd(m)));
    };
    double all = 0.0;
    for (int l = 0; l < levels; ++l)
        all += entries(A[l]);
    return {all / entries(A[0]), levels};
}

struct Run {
    double setup = 0, iterate = 0, complexity = 0, setupCpu = 0, iterateCpu = 0;
    int iterations = -1, levels = 0, hypreError = 0, coarsest = 0;
    std::string zeroRows; // level:count of the rows without entries, where there are any
};

/// On ranks > 1: the same AMG-PCG run by HYPRE on that many MPI ranks (the options a job carries there).
int gRanks = 0;

Run runOnRanks(Cantilever& c, OptionSet const& set, fem::HypreParMatrix& A, fem::Vector& B, fem::Vector& X) {
    Run r;
    fem::HypreBoomerAMG amg(A);
    amg.error_mode = 2;
    ostrel::Numerics::RanksPcg pcg(gRanks, amg);
    pcg.SetRelTol(1e-8);
    pcg.SetMaxIter(600);
    pcg.SetOperator(A);
    pcg.SetPreconditioner(amg);
    ostrel::HypreSettings settings;
    settings.relaxType = ostrel::HypreSettings::ChebyshevRelaxation;
    settings.elasticitySpace = &c.displacement().getSpace();
    settings.apply(amg);
    applyChanges(amg, set);
    fem::Vector x(X.Size());
    x = 0.0;
    try {
        pcg.Mult(B, x);
    } catch (fem::SolverBreakdown const&) {
        r.iterations = -9999;
        return r;
    }
    auto const& t = ostrel::Numerics::lastRanksJobTimes();
    std::fprintf(stderr,
                 "ranks %d: partition %.3f distribute %.3f build %.3f setup %.3f solve %.3f gather %.3f\n",
                 t.ranks, t.partition, t.distribute, t.build, t.setup, t.solve, t.gather);
    r.setup = t.setup;
    r.iterate = t.solve;
    r.iterations = pcg.GetConverged() ? pcg.GetNumIterations() : -pcg.GetNumIterations();
    r.hypreError = pcg.HypreErrors();
    return r;
}

/// --replica: a fresh BoomerAMG given only what a job on ranks carries, solved here by HYPRE's PCG.
bool gReplica = false;

Run runReplica(Cantilever& c, OptionSet const& set, fem::HypreParMatrix& A, fem::Vector& B) {
    Run r;
    fem::HypreBoomerAMG amg(A);
    ostrel::HypreSettings settings;
    settings.relaxType = ostrel::HypreSettings::ChebyshevRelaxation;
    settings.elasticitySpace = &c.displacement().getSpace();
    settings.apply(amg);
    applyChanges(amg, set);
    auto* data = reinterpret_cast<hypre_ParAMGData*>(static_cast<HYPRE_Solver>(amg));
    HYPRE_Solver raw = nullptr;
    HYPRE_BoomerAMGCreate(&raw);
    ostrel::Numerics::ranks::applyBoomerAmgOptions(raw, ostrel::Numerics::ranks::boomerAmgOptionsOf(amg));
    HYPRE_BoomerAMGSetNodalDiag(raw, hypre_ParAMGDataNodalDiag(data));
    HYPRE_BoomerAMGSetMaxCoarseSize(raw, hypre_ParAMGDataMaxCoarseSize(data));
    HYPRE_BoomerAMGSetInterpVecVariant(raw, hypre_ParAMGInterpVecVariant(data));
    HYPRE_BoomerAMGSetInterpVecQMax(raw, hypre_ParAMGInterpVecQMax(data));
    HYPRE_BoomerAMGSetSmoothInterpVectors(raw, hypre_ParAMGSmoothInterpVectors(data));
    HYPRE_BoomerAMGSetInterpRefine(raw, hypre_ParAMGInterpRefine(data));
    HYPRE_BoomerAMGSetInterpVectors(raw, hypre_ParAMGNumInterpVectors(data), hypre_ParAMGInterpVectors(data));
    HYPRE_BoomerAMGSetMaxIter(raw, 1);
    HYPRE_BoomerAMGSetTol(raw, 0.0);
    HYPRE_Solver pcg = nullptr;
    HYPRE_ParCSRPCGCreate(MPI_COMM_WORLD, &pcg);
    HYPRE_PCGSetTol(pcg, 1e-8);
    HYPRE_PCGSetMaxIter(pcg, 600);
    HYPRE_PCGSetTwoNorm(pcg, 0);
    HYPRE_PCGSetPrecond(pcg, (HYPRE_PtrToSolverFcn)HYPRE_BoomerAMGSolve,
                        (HYPRE_PtrToSolverFcn)HYPRE_BoomerAMGSetup, raw);
    fem::HypreParVector b(B.Size(), B.GetData());
    fem::HypreParVector x(B.Size());
    x = 0.0;
    auto start = Clock::now();
    HYPRE_ParCSRPCGSetup(pcg, A, b, x);
    r.setup = seconds(start);
    start = Clock::now();
    HYPRE_ParCSRPCGSolve(pcg, A, b, x);
    r.iterate = seconds(start);
    HYPRE_Int its = 0;
    HYPRE_PCGGetNumIterations(pcg, &its);
    r.iterations = its;
    std::tie(r.complexity, r.levels) = complexity(raw);
    r.hypreError = HYPRE_GetError();
    HYPRE_ClearAllErrors();
    HYPRE_ParCSRPCGDestroy(pcg);
    HYPRE_BoomerAMGDestroy(raw);
    return r;
}

Run run(Cantilever& c, OptionSet const& set) {
    fem::Array<int> const fixed = c.fixed();
    ostrel::SystemFormAndRecover system(c.field().getBilinearForm(), c.field().getLinearForm(),
                                        c.displacement().getGridFunction());
    auto [A, X, B] = system.form(fixed);
    if (gRanks > 0) return runOnRanks(c, set, A, B, X);
    if (gReplica) return runReplica(c, set, A, B);
    Run r;
    fem::HypreBoomerAMG amg(A);
    amg.error_mode = 2;
    fem::CGSolver cg;
    cg.SetRelTol(1e-8);
    cg.SetMaxIter(600);
    cg.SetOperator(A);
    cg.SetPreconditioner(amg);
    ostrel::HypreSettings settings;
    settings.relaxType = ostrel::HypreSettings::ChebyshevRelaxation;
    settings.elasticitySpace = &c.displacement().getSpace();
    settings.apply(amg);
    applyChanges(amg, set);
    auto start = Clock::now();
    double c0 = cpu();
    amg.SetUpHierarchy();
    r.setup = seconds(start);
    r.setupCpu = cpu() - c0;
    {
        auto* data = reinterpret_cast<hypre_ParAMGData*>(static_cast<HYPRE_Solver>(amg));
        for (int l = 0; l < hypre_ParAMGDataNumLevels(data); ++l) {
            hypre_CSRMatrix* d = hypre_ParCSRMatrixDiag(hypre_ParAMGDataAArray(data)[l]);
            int zero = 0;
            for (int i = 0; i < hypre_CSRMatrixNumRows(d); ++i) {
                double sum = 0.0;
                for (int j = hypre_CSRMatrixI(d)[i]; j < hypre_CSRMatrixI(d)[i + 1]; ++j)
                    sum += std::abs(hypre_CSRMatrixData(d)[j]);
                if (sum == 0.0) ++zero;
            }
            if (zero) r.zeroRows += std::to_string(l) + ":" + std::to_string(zero) + " ";
        }
        r.coarsest = static_cast<int>(hypre_ParCSRMatrixGlobalNumRows(
            hypre_ParAMGDataAArray(data)[hypre_ParAMGDataNumLevels(data) - 1]));
    }
    r.hypreError = HYPRE_GetError();
    HYPRE_ClearAllErrors();
    std::tie(r.complexity, r.levels) = complexity(amg);
    fem::Vector x(X.Size());
    x = 0.0;
    start = Clock::now();
    c0 = cpu();
    try {
        cg.Mult(B, x);
    } catch (fem::SolverBreakdown const&) {
        r.iterations = -9999;
        HYPRE_ClearAllErrors();
        return r;
    }
    r.iterate = seconds(start);
    r.iterateCpu = cpu() - c0;
    r.iterations = cg.GetConverged() ? cg.GetNumIterations() : -cg.GetNumIterations();
    r.hypreError |= HYPRE_GetError();
    HYPRE_ClearAllErrors();
    return r;
}

} // namespace

int main(int argc, char** argv) {
    int k = 8, reps = 1;
    bool family = false;
    std::string sets = "model";
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--tiny")) {
            k = 1;
        } else if (!std::strcmp(argv[i], "--k") && i + 1 < argc) {
            k = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) {
            reps = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--ranks") && i + 1 < argc) {
            gRanks = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--replica")) {
            gReplica = true;
        } else if (!std::strcmp(argv[i], "--family")) {
            family = true;
        } else if (!std::strcmp(argv[i], "--sets") && i + 1 < argc) {
            sets = argv[++i];
        } else {
            std::cerr << "usage: " << argv[0] << " [--k K] [--reps R] [--family] [--sets S] [--tiny]\n";
            return 2;
        }
    }
    Machine const machine(false, Verbosity::ERROR);
    ostrel::Numerics::ensureHypreRuntime();
    if (gRanks > 0 && !ostrel::Numerics::ensureHypreRanks(std::max(gRanks, 2))) return 1;
    auto const options = parseSets(sets);
    if (family) {
        std::vector<Beam> const beams = {
            {40, 4, 4, false, 0.1, 1},   {20, 2, 2, false, 0.1, 2},    {20, 2, 2, true, 0.1, 1},
            {20, 2, 2, true, 0.1, 2},    {160, 4, 4, false, 0.025, 1}, {40, 1, 1, false, 0.025, 2},
            {160, 4, 4, true, 0.025, 1}, {40, 1, 1, true, 0.025, 2},   {8, 8, 8, false, 1.0, 1},
            {4, 4, 4, false, 1.0, 2},    {6, 6, 6, true, 1.0, 1},      {4, 4, 4, true, 1.0, 2},
            {80, 8, 8, true, 0.1, 2},    {40, 4, 4, false, 0.1, 2},    {160, 4, 4, true, 0.025, 2}};
        for (Beam const& b : beams) {
            Cantilever c(b);
            std::printf("{\"beam\": \"%dx%dx%d %s P%d\"", b.nx, b.ny, b.nz, b.tets ? "tet" : "hex", b.order);
            for (auto const& set : options) {
                Run const r = run(c, set);
                std::printf(", \"%s\": [%d, %d, \"%s\"]", set.name.c_str(), r.iterations, r.hypreError,
                            r.zeroRows.c_str());
            }
            std::printf("}\n");
            std::fflush(stdout);
        }
    }
    Cantilever c({10 * k, k, k, true, 0.1, 2});
    bool converged = true;
    for (auto const& set : options) {
        Run best;
        best.setupCpu = 1e300;
        for (int r = 0; r < reps; ++r) {
            Run const one = run(c, set);
            if (one.setupCpu + one.iterateCpu < best.setupCpu + best.iterateCpu) best = one;
        }
        std::printf(
            "{\"set\": \"%s\", \"unknowns\": %d, \"setup_s\": %.3f, \"iterations\": %d, \"iterate_s\": "
            "%.3f, \"total_s\": %.3f, \"cpu_setup_s\": %.3f, \"cpu_iterate_s\": %.3f, \"cpu_total_s\": %.3f, "
            "\"complexity\": %.3f, \"levels\": %d, \"coarsest\": %d, \"hypre_error\": %d}\n",
            set.name.c_str(), c.displacement().getSpace().GetTrueVSize(), best.setup, best.iterations,
            best.iterate, best.setup + best.iterate, best.setupCpu, best.iterateCpu,
            best.setupCpu + best.iterateCpu, best.complexity, best.levels, best.coarsest, best.hypreError);
        std::fflush(stdout);
        converged = converged && best.iterations > 0;
    }
    return converged ? 0 : 1;
}
