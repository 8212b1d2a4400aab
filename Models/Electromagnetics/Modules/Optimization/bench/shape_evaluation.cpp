// One evaluation of the shape-optimisation driver on a magnet–iron–air model, stage by stage, with
// same-run references. The case: the unit cube of N³ cells in 6N³ straight tetrahedra, a magnet
// (Br = 1 T along z) in the bottom centre, an iron block (μr = 1000, linear) above it, an air-gap target
// between them, flux walls all round, Nédélec order 1; the top face is a cubic 4 × 4 design surface along
// z, the bottom face stays.
//   - ours: the step limiter, the two morphs, the two forward solves, the adjoint solve (assembly, and
//     AMS set-up with conjugate gradients), the shape gradient and the design gradient;
//   - references in the same run: HYPRE's PCG under HYPRE's AMS through its C interface on the adjoint's
//     matrix and right-hand side (goal: ours within 1.2×); one legacy assembly of K (curl-curl and mass)
//     on the same mesh next to the shape-gradient pass (goal: within 1.5×); and the morph's three
//     Gauss-Seidel-preconditioned CG solves next to BoomerAMG-PCG on the same graph Laplacian (no goal).
// Best of R repeats; one JSON object per line, the last one with the ratios; the machine's load is
// printed first.
//
//   ostrel_bench_shape_evaluation [--n N] [--reps R] [--tiny]
//
// Default N = 32 (about 2·10⁵ tetrahedra), R = 5; --tiny: N = 9 (about 5·10³), R = 1.
#include "Base/Types/Value.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation.hpp"
#include "Fem/bench/bench_machine.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_vecfe.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Fem/linalg/sparsemat.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/Electromagnetics/Modules/Optimization/AdjointSolver.hpp"
#include "Models/Electromagnetics/Modules/Optimization/UniformFieldObjective.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFluxBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagneticPermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationPropertyMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Numerics/Hypre/HypreParMatrix.hpp"
#include "Numerics/Hypre/HypreParVector.hpp"
#include "Numerics/Hypre/HypreRuntime.hpp"
#include "Numerics/Hypre/bench/HypreReference.hpp"
#include "Numerics/Optimization/BSplineSurface.hpp"
#include "Numerics/Optimization/DesignSurface.hpp"
#include "Numerics/Optimization/MeshMorpher.hpp"
#include "Numerics/Optimization/ShapeOptimizationDriver.hpp"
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
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>

namespace {

namespace tdm = ostrel::Electromagnetics::TimeDomainMagnetic;
namespace opt = ostrel::Numerics::Optimization;
using ostrel::Electromagnetics::Optimization::AdjointSolver;
using ostrel::Electromagnetics::Optimization::UniformFieldObjective;

// Wall time of one call in seconds. The steady clock is monotonic, so a change of the system clock
// during a run cannot distort a result.
double seconds(std::function<void()> const& f) {
    auto const a = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

// Writes one stage as a single JSON line. An iteration count of -1 marks a stage for which no
// count was passed.
void stage(char const* who, char const* name, int size, double s, int iterations = -1) {
    std::printf("{\"bench\": \"shape_evaluation\", \"who\": \"%s\", \"stage\": \"%s\", \"size\": %d, "
                "\"seconds\": %.4f, \"iterations\": %d}\n",
                who, name, size, s, iterations);
}

// A remanence of exactly 0 selects the zero-magnetisation method, and other values a constant
// vector (0, 0, br). The cast to the base pointer in the first branch gives the conditional a
// common type, since the two make_shared results are unrelated types.
std::shared_ptr<tdm::TimeDomainMagneticGeneralMaterial> benchMaterial(std::string name, Marker marker,
                                                                      double mur, double br) {
    std::shared_ptr<tdm::MagneticPermeabilityMethodTrait> permeability =
        std::make_shared<tdm::MagneticPermeabilityMethodLinearIsotropic>(mur);
    std::shared_ptr<tdm::MagnetizationPropertyTrait> magnetization =
        br == 0.0 ? std::shared_ptr<tdm::MagnetizationPropertyTrait>(
                        std::make_shared<tdm::MagnetizationPropertyMethodZero>())
                  : std::make_shared<tdm::MagnetizationPropertyMethodConstant>(0.0, 0.0, br);
    return std::make_shared<tdm::TimeDomainMagneticGeneralMaterial>(
        std::move(name), std::move(marker), permeability, nullptr, magnetization, false);
}

// Regions are assigned by element centre, so their limits follow cell faces only when n is a
// multiple of 4: at n = 32 the magnet is 16 × 16 cells wide and 8 high, while at n = 9 the limit
// 0.25 falls at 2.25 cells and the region's surface is stepped. The comparisons are strict, so a
// centre exactly on a limit matches no block and stays attribute 1.
std::string writeMesh(std::filesystem::path const& folder, int n) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(n, n, n, fem::Element::TETRAHEDRON, 1.0, 1.0, 1.0, false);
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::Vector c;
        mesh.GetElementCenter(e, c);
        bool const centre = c(0) > 0.25 && c(0) < 0.75 && c(1) > 0.25 && c(1) < 0.75;
        int attribute = 1;
        if (centre && c(2) < 0.25) attribute = 2;
        // Attribute 4 is given the same air material as attribute 1 in main; it is kept apart only
        // so that the objective can mark the gap as its target.
        if (centre && c(2) > 0.25 && c(2) < 0.5) attribute = 4;
        if (centre && c(2) > 0.5 && c(2) < 0.75) attribute = 3;
        mesh.SetAttribute(e, attribute);
    }
    // Rebuilds the mesh's list of attributes in use, which the per-element changes above do not
    // update, before the mesh is saved.
    mesh.SetAttributes();
    std::string const path = (folder / "cube.mesh").string();
    mesh.Save(path);
    return path;
}

} // namespace

int main(int argc, char** argv) {
    int n = 32, reps = 5;
    // Options apply from left to right and later ones win: "--tiny --n 12" runs N = 12 with R = 1,
    // while "--n 12 --tiny" runs N = 9. A trailing "--n" or "--reps" without a number falls
    // through to the usage message.
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--tiny")) {
            n = 9;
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
    // Text that is not a number becomes 0 through atoi and is refused here. N = 4 is the smallest
    // size that gives each region its own full cell layer; N = 200 already means 4.8·10⁷
    // tetrahedra. R ≥ 1 ensures that each best time gets a measured value.
    if (n < 4 || n > 200 || reps < 1 || reps > 1000) {
        std::cerr << "N must lie in 4 … 200 and R in 1 … 1000\n";
        return 2;
    }
    std::printf("{%s}\n", fem::bench::MachineFacts().c_str());
    std::printf("{\"bench\": \"shape_evaluation\", \"load_average_1min\": %.2f}\n",
                fem::bench::LoadAverage());
    Machine const machine(false, Verbosity::ERROR);
    ostrel::Numerics::ensureHypreRuntime();
    // The process id in the name keeps runs that are active at the same time from overwriting each
    // other's mesh file.
    auto const folder =
        std::filesystem::temp_directory_path() / ("ostrel-shape-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::string const path = writeMesh(folder, n);

    // Indexes both best and the values array at the end of each repeat, which lists its times in
    // this same order; a new stage must go in the same place in both, before Count.
    enum Stage {
        Limiter,
        Morphs,
        Forward,
        AdjointAssembly,
        AdjointSolve,
        ShapeGradient,
        DesignGradient,
        ReferenceAms,
        LegacyK,
        MorphSolves,
        ReferenceBoomerAmg,
        Count
    };
    double best[Count];
    // A start value above any real time, so the first repeat always replaces it.
    std::fill(best, best + Count, 1e300);
    // The iteration counts and sizes are overwritten in each repeat, so the report shows those of
    // the last repeat, not of the fastest one.
    int oursIterations = -1, amsIterations = -1, amgIterations = -1, unknowns = 0, cells = 0;
    bool ok = true;
    for (int r = 0; r < reps; ++r) {
        // Simulation, model, morpher and adjoint are built anew in each repeat, so no repeat
        // starts from the moved mesh or the solution of the one before.
        auto simulation = std::make_shared<Simulation>("shape bench");
        Logger::setLogLevel(Verbosity::WARNING);
        simulation->getDomain()->loadMesh(path, MeshOrdering::NONE);
        auto model = std::make_shared<tdm::TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false,
                                                                    true, tdm::Formulation::A);
        model->addMaterial(benchMaterial("air", Marker(Where::Volume, {1, 4}), 1.0, 0.0));
        model->addMaterial(benchMaterial("magnet", Marker(Where::Volume, {2}), 1.0, 1.0));
        model->addMaterial(benchMaterial("iron", Marker(Where::Volume, {3}), 1000.0, 0.0));
        model->addCondition(std::make_shared<tdm::TangentialMagneticFluxBoundaryCondition>(
            "walls", Marker(Where::Boundary, true)));
        model->getSolver().setRelativeTolerance(1e-8);
        simulation->getModelManager()->addModel(model);
        simulation->getModelManager()->initialize();
        // An untimed first solve on the undeformed mesh; the timed forward solves below therefore
        // run on a model that has already solved once.
        model->solve();
        ::Mesh const& mesh = *simulation->getMesh();
        fem::Mesh& fm = *mesh.getParMesh();
        cells = fm.GetNE();
        unknowns = model->getFeSpace().GetTrueVSize();

        // With a target value of 0 along z, F is the volume mean of B_z² over the gap, so the
        // adjoint has a load as long as the magnet drives a field through it.
        UniformFieldObjective objective("uniformity", Marker(Where::Volume, {4}), 0.0, {0.0, 0.0, 1.0});
        auto spline = std::make_shared<opt::BSplineSurface>(4, 4, 3, 3);
        opt::DesignSurface surface(mesh, Marker(Where::Boundary, {6}), spline, {0.0, 0.0, 1.0});
        // Neighbouring faces share vertices; the set keeps each id once before the list goes to
        // the morpher as the vertices that stay in place.
        std::set<int> bottom;
        fem::Array<int> vs;
        for (int b = 0; b < fm.GetNBE(); ++b)
            if (fm.GetBdrAttribute(b) == 1) {
                fm.GetBdrElementVertices(b, vs);
                bottom.insert(vs.begin(), vs.end());
            }
        opt::MeshMorpher morpher(mesh, surface.vertexIds(), {bottom.begin(), bottom.end()});
        AdjointSolver adjoint(*model, objective);
        opt::ShapeOptimizationDriver driver(morpher, surface, *spline, adjoint, {0.0, 0.0, 1.0}, {});
        // One displacement per control of the 4 × 4 net. 0.004 is about an eighth of a cell at N =
        // 32 (0.004 · 32 = 0.128) and still below one cell at N = 200 (0.005).
        std::vector<double> const x(16, 0.004);

        // The stages of one evaluation, as the driver runs them.
        std::vector<double> xs;
        // The limited controls are kept in xs because the morphs below apply them, not x.
        double const limiter = seconds([&] { xs = driver.feasibleControlPoints(x); });
        double const morphs = seconds([&] {
            for (int k = 0; k < 2; ++k) {
                // Without the reset the second morph would start from the first one's result
                // instead of repeating the same work. The mesh is left in the moved state, and all
                // later stages run on it.
                morpher.reset();
                morpher.morph(surface.applyControlDisplacements(xs));
            }
        });
        // The time also covers one evaluation of the objective between the two solves; its value
        // is not used.
        double const forward = seconds([&] {
            model->solve();
            objective.evaluate();
            model->solve();
        });
        fem::SparseMatrix K;
        fem::Vector b;
        // Assembly is timed alone because solve() below assembles again inside its own time; the
        // final ratio subtracts this figure. K and b are kept for the two comparison solves.
        double const adjointAssembly = seconds([&] { adjoint.assembleAdjointSystem(K, b); });
        // Must follow the last forward solve: the shape pass combines this stored field with the
        // adjoint, and both have to belong to the same moved mesh.
        adjoint.snapshotForwardSolution();
        double const adjointSolve = seconds([&] { adjoint.solve(); });
        fem::Vector w;
        double const shapeGradient = seconds([&] { adjoint.assembleShapeStress(w); });
        // Covers the copy of w, the chain from vertices to controls and the smoothing. It needs w
        // from the stage before, and the smoothed result is dropped.
        double const designGradient = seconds([&] {
            std::vector<double> const wv(w.GetData(), w.GetData() + w.Size());
            spline->sobolevSmooth(opt::assemble_design_gradient(wv, surface.direction(), morpher, surface),
                                  1.0);
        });
        fem::Vector l;
        adjoint.getAdjointTrueDofs(l);
        // A zero adjoint or zero gradient would mean that trivial work was timed. One such repeat
        // clears ok for good and makes the exit status 1.
        ok = ok && l.Normlinf() > 0.0 && w.Normlinf() > 0.0;

        // Ours: CG under our AMS on the adjoint's system (the solve less its assembly), counted once more.
        {
            fem::HypreParMatrix Kh(K);
            fem::Vector X(b.Size());
            // CG takes X as its starting guess, and a vector built from a size alone has unset
            // entries.
            X = 0.0;
            auto const ams = ostrel::makeAms(model->getFeSpace(), Kh, false);
            fem::CGSolver cg;
            cg.SetOperator(Kh);
            cg.SetPreconditioner(*ams);
            // The same relative tolerance of 1e-10 and cap of 500 iterations are passed to the
            // HYPRE reference below, so that the two counts can be compared.
            cg.SetRelTol(1e-10);
            cg.SetAbsTol(1e-14);
            cg.SetMaxIter(500);
            cg.Mult(b, X);
            oursIterations = cg.GetNumIterations();
        }
        // Reference: HYPRE's AMS-PCG on the same matrix and right-hand side.
        double reference = 0.0;
        {
            // The matrix and vectors are converted outside the timer. The timed part covers the
            // discrete gradient, the vertex coordinates and the call that sets up and solves.
            fem::HypreParMatrix Kh(K);
            fem::HypreParVector hb(b.Size()), hx(b.Size());
            hb = b;
            hx = 0.0;
            fem::FiniteElementSpace& nd = model->getFeSpace();
            // AMS needs the discrete gradient, which maps nodal values to edge unknowns; for order
            // 1 Nédélec elements the matching nodal space is linear H1, with one unknown per
            // vertex.
            fem::H1_FECollection h1Collection(1, 3);
            fem::FiniteElementSpace h1(&fm, &h1Collection);
            reference = seconds([&] {
                auto const gradient = ostrel::ams_detail::assembleDiscrete(h1, nd, true, false);
                auto const G = ostrel::ams_detail::assembleHypre(&gradient->SpMat(), nd, h1);
                auto const coordinates = ostrel::bench::vertexCoordinates(fm);
                amsIterations = ostrel::bench::hyprePcgAms(Kh, *G, coordinates.data(), hb, hx, 1e-10, 500);
            });
        }
        // Reference: one legacy assembly of K (curl-curl and mass) on the same mesh.
        double const legacy = seconds([&] {
            // Any nonzero constants would do, as the work of assembly does not depend on their
            // values.
            fem::ConstantCoefficient nu(1.0), kappa(1e-5);
            fem::BilinearForm form(&model->getFeSpace());
            // The form takes ownership of its integrators and deletes them when it goes out of
            // scope, which happens inside the timed call.
            form.AddDomainIntegrator(new fem::CurlCurlIntegrator(nu));
            form.AddDomainIntegrator(new fem::VectorFEMassIntegrator(kappa));
            form.Assemble();
            form.Finalize();
        });
        // The morph's three interior solves next to BoomerAMG-PCG on the same Laplacian.
        int const ni = morpher.numberOfInteriorVertices();
        std::vector<double> rhs(static_cast<size_t>(ni), 1.0);
        double const morphSolves = seconds([&] {
            // One solve per coordinate component, as in a morph. A right-hand side of ones stands
            // in for the real boundary data and matches the one given to BoomerAMG.
            for (int c = 0; c < 3; ++c)
                morpher.solveInterior(rhs);
        });
        double boomer = 0.0;
        {
            fem::HypreParMatrix L(morpher.laplacian());
            fem::HypreParVector hb(ni), hx(ni);
            hb = 1.0;
            boomer = seconds([&] {
                for (int c = 0; c < 3; ++c) {
                    // Starting again from zero makes each of the three solves do full work;
                    // otherwise the second would begin at the first one's solution.
                    hx = 0.0;
                    amgIterations = ostrel::bench::hyprePcgBoomerAmg(L, hb, hx, 1e-12, 5000);
                }
            });
        }
        double const values[Count] = {limiter,      morphs,        forward,        adjointAssembly,
                                      adjointSolve, shapeGradient, designGradient, reference,
                                      legacy,       morphSolves,   boomer};
        // Each stage keeps its own minimum, so the best times of two stages may come from
        // different repeats.
        for (int k = 0; k < Count; ++k)
            best[k] = std::min(best[k], values[k]);
    }
    stage("ostrel", "step_limiter", cells, best[Limiter]);
    stage("ostrel", "two_morphs", cells, best[Morphs]);
    stage("ostrel", "two_forward_solves", unknowns, best[Forward]);
    stage("ostrel", "adjoint_assembly", unknowns, best[AdjointAssembly]);
    stage("ostrel", "adjoint_solve", unknowns, best[AdjointSolve], oursIterations);
    stage("ostrel", "shape_gradient", cells, best[ShapeGradient]);
    stage("ostrel", "design_gradient", cells, best[DesignGradient]);
    stage("reference", "hypre_ams_pcg_with_setup", unknowns, best[ReferenceAms], amsIterations);
    stage("reference", "legacy_assembly_of_K", unknowns, best[LegacyK]);
    stage("ostrel", "three_morph_solves", cells, best[MorphSolves]);
    stage("reference", "three_boomeramg_pcg_solves", cells, best[ReferenceBoomerAmg], amgIterations);
    // Because the two minima are independent, the difference need not occur in any one repeat:
    // solves of 0.9 and 0.8 s with assemblies of 0.2 and 0.3 s give 0.8 − 0.2 = 0.6 s, though the
    // repeats gave 0.7 and 0.5 s. The clamp keeps noise from making it negative.
    double const oursAmsPcg = std::max(best[AdjointSolve] - best[AdjointAssembly], 0.0);
    // Ratios are our time over the reference's, so 1.1 means ten percent slower. The goals are
    // printed for the reader and do not affect the exit status.
    std::printf(
        "{\"bench\": \"shape_evaluation\", \"cells\": %d, \"unknowns\": %d, \"adjoint_ams_pcg_s\": %.4f, "
        "\"reference_ams_pcg_s\": %.4f, \"ams_ratio\": %.3f, \"ams_goal\": 1.2, \"shape_gradient_s\": %.4f, "
        "\"legacy_K_s\": %.4f, \"gradient_ratio\": %.3f, \"gradient_goal\": 1.5, \"morph_solves_s\": %.4f, "
        "\"boomeramg_s\": %.4f, \"morph_ratio\": %.3f, \"load_average_1min\": %.2f}\n",
        cells, unknowns, oursAmsPcg, best[ReferenceAms], oursAmsPcg / best[ReferenceAms], best[ShapeGradient],
        best[LegacyK], best[ShapeGradient] / best[LegacyK], best[MorphSolves], best[ReferenceBoomerAmg],
        best[MorphSolves] / best[ReferenceBoomerAmg], fem::bench::LoadAverage());
    // The error_code overload keeps a failed clean-up from throwing after the results are printed.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    // Status 0 needs nonzero adjoints and gradients in every repeat and positive counts from both
    // AMS solves of the last one; bad arguments have already returned 2.
    return ok && oursIterations > 0 && amsIterations > 0 ? 0 : 1;
}
