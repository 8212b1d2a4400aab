// One solve of the time-harmonic magnetic model on the rod (a slice of a copper cylinder of radius 10 mm
// in the axial field H0 = 1000 A/m at 50 Hz, formulation A) next to two references on the same real 2×2
// block system [[K_r, −K_i], [−K_i, −K_r]], in one run:
//   - ours, stage by stage: the complex assembly; the block build with the AMS-PCG set-up (the summed
//     matrix K_r + K_i, HYPRE's AMS under at most 20 PCG steps to 0.01); flexible GMRES under the
//     block-diagonal AMS-PCG preconditioner (restart = iteration limit = 250, relative tolerance 1e-6);
//     HYPRE sets AMS up at its first application, so "ams_pcg_construct" is the object alone and the
//     set-up is inside the FGMRES figure, as it is inside the reference's;
//   - reference 1: HYPRE's flexible GMRES through its C interface on the monolithic matrix of the same
//     blocks, preconditioned block by block by HYPRE's own PCG under HYPRE's AMS with the same settings
//     (discrete gradient and vertex coordinates of the same mesh), the same restart and tolerance;
//   - reference 2: MUMPS on the same block system (left out with --no-mumps, where its factors would not fit
//     or take too long, and reported as null);
//   - the complex assembly next to two real assemblies of the same forms in the same run: the real part
//     (curl-curl with ν, the regularising mass, the applied field's boundary load) and the imaginary part
//     (the eddy mass ωσ with the suppression flags, the boundary load of the imaginary field) each in a
//     real manager of the same space, the same integrators and coefficients, both with the residual of
//     the current potential as the complex assembly has it (goal: complex ≤ 1.2× the two real ones). The
//     matrices must agree bit for bit and the loads to rounding, else the bench refuses to report. The first
//     assembly after the set-up pays for the heap's growth, so the two take turns at going first (R ≥ 2
//     gives each a turn second).
// Best of R repeats; one JSON object per line, the last one with the ratios, the peak memory and the
// machine's 1-minute load average at the start and at the end (the machine may be shared).
//
//   - scaling: our AMS-PCG set-up and FGMRES solve again on each thread count of --threads (a fresh
//     preconditioner each: a large system on several threads runs its AMS-PCG on MPI ranks, as the model
//     does), next to the HYPRE reference of the same run (one core: HYPRE has no threads here); the summary
//     gives the speed-up of the largest count over one thread and each count's ratio to the reference.
//
//   ostrel_bench_timeharmonic_rod [--h H] [--order P] [--reps R] [--threads 1,8] [--tiny] [--no-mumps]
//
// The HYPRE reference runs for P = 1 (HYPRE's AMS from the linear discrete gradient and the vertex
// coordinates); for P = 2 it is left out and reported as -1. Default H = 0.0006 m (about 2.2e4 Nédélec dofs
// per part at P = 1; the unknowns grow as H⁻³: H = 0.0003 gives about 1.7e5, about 1e6 takes H ≈ 0.00017
// and some 15 GB), P = 1, R = 5, threads 1 and 8; --tiny: H = 0.004, R = 1, threads 1 and 2. The Krylov basis
// of 250 vectors of 2n numbers is reported as "krylov_basis_mb".
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/SteadyRunner.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Fem/bench/bench_machine.hpp"
#include "Models/Electromagnetics/Common/bench/MagneticBenchSupport.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/linalg/blockoperator.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/conditions/TimeHarmonicMagneticConditions.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/fields/MaterialEngines.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/TimeHarmonicMagneticGeneralMaterial.hpp"
#include "Core/Coefficients/CffConstant.hpp"
#include "Numerics/Hypre/HypreParMatrix.hpp"
#include "Numerics/Hypre/HypreParVector.hpp"
#include "Numerics/Hypre/HypreRuntime.hpp"
#include "Numerics/Hypre/bench/HypreReference.hpp"
#include "Numerics/Solvers/BlockSystem.hpp"
#include "Numerics/Solvers/HypreAmsWithAuxiliary.hpp"
#include "Numerics/Solvers/SolverMumps.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <HYPRE.h>
#include <omp.h>
#include <fmt/format.h>
#include <HYPRE_parcsr_ls.h>
#include <_hypre_parcsr_mv.h>
#include <sys/resource.h>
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
#include <map>
#include <string>
#include <vector>

namespace {

using namespace ostrel::Electromagnetics::TimeHarmonicMagnetic;

constexpr double relativeTolerance = 1e-6;
constexpr int krylovLimit = 250;

using ostrel::bench::seconds;

void stage(char const* who, char const* name, int unknowns, double s, int iterations = -1) {
    ostrel::bench::printStage("timeharmonic_rod", "unknowns_per_part", who, name, unknowns, s, iterations);
}

/// The reference's block-diagonal preconditioner: HYPRE's PCG under HYPRE's AMS on each half.
struct HypreBlockPreconditioner {
    HYPRE_Solver ams = nullptr;
    HYPRE_Solver pcg = nullptr;
    HYPRE_ParCSRMatrix matrix = nullptr;
    int n = 0;
};

HYPRE_Int blockSetup(HYPRE_Solver, HYPRE_ParCSRMatrix, HYPRE_ParVector, HYPRE_ParVector) {
    return 0;
}

HYPRE_Int blockSolve(HYPRE_Solver solver, HYPRE_ParCSRMatrix, HYPRE_ParVector b, HYPRE_ParVector x) {
    auto* p = reinterpret_cast<HypreBlockPreconditioner*>(solver);
    double* bData = hypre_VectorData(hypre_ParVectorLocalVector(reinterpret_cast<hypre_ParVector*>(b)));
    double* xData = hypre_VectorData(hypre_ParVectorLocalVector(reinterpret_cast<hypre_ParVector*>(x)));
    for (int half = 0; half < 2; ++half) {
        fem::HypreParVector bh(p->n, bData + half * p->n), xh(p->n, xData + half * p->n);
        xh = 0.0;
        HYPRE_ParCSRPCGSolve(p->pcg, p->matrix, bh, xh);
    }
    return 0;
}

/// HYPRE's flexible GMRES on M x = b from x = 0 under the block preconditioner; the iterations.
int hypreFgmres(fem::HypreParMatrix const& M, fem::HypreParMatrix const& summed, fem::HypreParMatrix const& G,
                fem::HypreParVector const* coordinates, fem::HypreParVector& b, fem::HypreParVector& x) {
    HypreBlockPreconditioner block;
    block.n = summed.Height();
    block.matrix = summed;
    HYPRE_AMSCreate(&block.ams);
    HYPRE_AMSSetDimension(block.ams, 3);
    HYPRE_AMSSetDiscreteGradient(block.ams, G);
    HYPRE_AMSSetCoordinateVectors(block.ams, coordinates[0], coordinates[1], coordinates[2]);
    HYPRE_AMSSetMaxIter(block.ams, 1);
    HYPRE_AMSSetTol(block.ams, 0.0);
    HYPRE_AMSSetPrintLevel(block.ams, 0);
    HYPRE_ParCSRPCGCreate(MPI_COMM_SELF, &block.pcg);
    HYPRE_ParCSRPCGSetTol(block.pcg, 0.01);
    HYPRE_ParCSRPCGSetMaxIter(block.pcg, 20);
    HYPRE_ParCSRPCGSetPrecond(block.pcg, HYPRE_AMSSolve, HYPRE_AMSSetup, block.ams);
    {
        fem::HypreParVector zb(block.n), zx(block.n);
        zb = 0.0;
        zx = 0.0;
        HYPRE_ParCSRPCGSetup(block.pcg, block.matrix, zb, zx);
    }
    HYPRE_Solver gmres = nullptr;
    HYPRE_ParCSRFlexGMRESCreate(MPI_COMM_SELF, &gmres);
    HYPRE_ParCSRFlexGMRESSetKDim(gmres, krylovLimit);
    HYPRE_ParCSRFlexGMRESSetMaxIter(gmres, krylovLimit);
    HYPRE_ParCSRFlexGMRESSetTol(gmres, relativeTolerance);
    HYPRE_ParCSRFlexGMRESSetPrecond(gmres, blockSolve, blockSetup, reinterpret_cast<HYPRE_Solver>(&block));
    x = 0.0;
    HYPRE_ParCSRFlexGMRESSetup(gmres, M, b, x);
    HYPRE_ParCSRFlexGMRESSolve(gmres, M, b, x);
    HYPRE_Int iterations = 0;
    HYPRE_ParCSRFlexGMRESGetNumIterations(gmres, &iterations);
    HYPRE_ParCSRFlexGMRESDestroy(gmres);
    HYPRE_ParCSRPCGDestroy(block.pcg);
    HYPRE_AMSDestroy(block.ams);
    HYPRE_ClearAllErrors();
    return static_cast<int>(iterations);
}

/// One library integrator on one coefficient in a real manager (the real counterpart of the model's
/// complex one-part forms).
template <class Integrator>
class RealPartForm : public BilinearFormTrait {
public:
    template <class C>
    RealPartForm(Marker const& marker, std::shared_ptr<C const> coefficient)
        : BilinearFormTrait(marker, false), holder(coefficient),
          integrator(std::make_unique<Integrator>(const_cast<C&>(*coefficient))) {}
    void enableNewtonResidualContribution(bool on) override {
        if (integrator) integrator->newtonResidual = on;
    }
    fem::BilinearFormIntegrator* getIntegrator() override { return integrator.release(); }

private:
    std::shared_ptr<void const> holder;
    std::unique_ptr<Integrator> integrator;
};

using TangentLoad =
    ostrel::Core::WeakForms::GeneralLinearForm<fem::VectorFEBoundaryTangentLFIntegrator, 0, false>;

/// The two real managers of the reference: the real part's forms and the imaginary part's forms.
struct TwoRealManagers {
    TwoRealManagers(TimeHarmonicMagneticModel const& model,
                    TimeHarmonicMagneticGeneralMaterial const& material, fem::FiniteElementSpace& space)
        : real(space, AssemblyType::Legacy, false, MatrixType::General, false),
          imag(space, AssemblyType::Legacy, false, MatrixType::General, false) {
        using ostrel::Core::WeakForms::detail::CurlCurlIntegratorFA;
        using ostrel::Core::WeakForms::detail::VectorFEMassIntegratorFA;
        Marker const all(Where::Volume, true);
        real.getField(0).addForm<RealPartForm<CurlCurlIntegratorFA>>(all, material.getReluctivity());
        real.getField(0).addForm<RealPartForm<VectorFEMassIntegratorFA>>(all, material.getRegularization());
        double const omega = model.getFrequency() * 6.283185307179586;
        std::shared_ptr<fem::MatrixCoefficient const> scaled =
            std::make_shared<CffMatrixScalarMultiply const>(
                std::make_shared<CffEddyConductivityMatrix const>(material.getConductivity(),
                                                                  eddyCurrentSuppressionValues(model)),
                omega);
        imag.getField(0).addForm<RealPartForm<VectorFEMassIntegratorFA>>(all, scaled);
        fem::Vector field(3);
        field = 0.0;
        field(2) = -1000.0; // the condition's load is that of −H
        real.addForm<TangentLoad>("applied", Marker(Where::Boundary, {1}),
                                  std::shared_ptr<fem::VectorCoefficient const>(
                                      std::make_shared<fem::VectorConstantCoefficient>(field)));
        field = 0.0;
        imag.addForm<TangentLoad>("applied", Marker(Where::Boundary, {1}),
                                  std::shared_ptr<fem::VectorCoefficient const>(
                                      std::make_shared<fem::VectorConstantCoefficient>(field)));
    }
    void assemble(fem::ComplexGridFunction& A) {
        real.getField(0).assembleAndFinalize(A.real());
        imag.getField(0).assembleAndFinalize(A.imag());
    }
    WeakFormManager real, imag;
};

/// The same finalised matrix, bit for bit: row offsets, columns and values.
bool sameMatrix(fem::SparseMatrix const& a, fem::SparseMatrix const& b) {
    if (!a.Finalized() || !b.Finalized() || a.Height() != b.Height() || a.Width() != b.Width()) return false;
    int const nnz = a.NumNonZeroElems();
    return nnz == b.NumNonZeroElems() && std::equal(a.GetI(), a.GetI() + a.Height() + 1, b.GetI()) &&
           std::equal(a.GetJ(), a.GetJ() + nnz, b.GetJ()) &&
           std::memcmp(a.GetData(), b.GetData(), sizeof(double) * static_cast<std::size_t>(nnz)) == 0;
}

struct Case {
    Case(std::string const& path, int order) {
        simulation = std::make_shared<Simulation>("timeharmonic bench");
        Logger::setLogLevel(Verbosity::WARNING);
        simulation->getDomain()->loadMesh(path, MeshOrdering::NONE);
        model = std::make_shared<TimeHarmonicMagneticModel>(50.0, Marker(Where::Volume, true), order,
                                                            Formulation::A);
        material = std::make_shared<TimeHarmonicMagneticGeneralMaterial>(
            "copper", Marker(Where::Volume, true),
            std::make_shared<MagneticPermeabilityPropertyMethodConstant>(1.0),
            std::make_shared<ElectricConductivityPropertyMethodConstant>(5.8e7), true);
        model->addMaterial(material);
        model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
            "applied", Marker(Where::Boundary, {1}), std::make_shared<CffConstantVector>(0.0, 0.0, 1000.0),
            std::make_shared<CffConstantVector>(0.0, 0.0, 0.0)));
        model->addCondition(
            std::make_shared<NormalMagneticFieldBoundaryCondition>("ends", Marker(Where::Boundary, {2, 3})));
        model->getSolver().setRelativeTolerance(relativeTolerance);
        simulation->setRunner(std::make_shared<SteadyRunner>(1u));
        simulation->getModelManager()->addModel(model);
        simulation->getModelManager()->initialize();
    }
    ~Case() {
        model.reset();
        simulation.reset();
    }
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeHarmonicMagneticModel> model;
    std::shared_ptr<TimeHarmonicMagneticGeneralMaterial> material;
};

} // namespace

int main(int argc, char** argv) {
    double h = 0.0006;
    int order = 1, reps = 5;
    bool mumps = true;
    std::vector<int> threadCounts = {1, 8};
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--tiny")) {
            h = 0.004;
            reps = 1;
            threadCounts = {1, 2};
        } else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) {
            threadCounts.clear();
            for (char const* at = argv[++i]; *at;) {
                char* end = nullptr;
                long const t = std::strtol(at, &end, 10);
                if (end == at || t < 1 || t > 256 || (*end && *end != ',')) {
                    std::cerr << "--threads takes whole numbers from 1 to 256 separated by commas, got '"
                              << argv[i] << "'\n";
                    return 2;
                }
                threadCounts.push_back(static_cast<int>(t));
                at = *end ? end + 1 : end;
            }
        } else if (!std::strcmp(argv[i], "--no-mumps")) {
            mumps = false;
        } else if (!std::strcmp(argv[i], "--h") && i + 1 < argc) {
            h = std::atof(argv[++i]);
        } else if (!std::strcmp(argv[i], "--order") && i + 1 < argc) {
            order = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) {
            reps = std::atoi(argv[++i]);
        } else {
            std::cerr << "usage: " << argv[0]
                      << " [--h H] [--order P] [--reps R] [--threads 1,8] [--tiny] [--no-mumps]\n";
            return 2;
        }
    }
    if (!(h > 0.0) || order < 1 || reps < 1) {
        std::cerr << "H must be positive, P at least 1 and R positive\n";
        return 2;
    }
    std::printf("{%s}\n", fem::bench::MachineFacts().c_str());
    double const loadAtStart = ostrel::bench::loadAverage();
    Machine const machine(false, Verbosity::ERROR);
    ostrel::Numerics::ensureHypreRuntime();

    auto const folder =
        std::filesystem::temp_directory_path() / ("ostrel-timeharmonic-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::string const path = ostrel::bench::rodSliceMesh(folder, h, 1, "timeharmonic_rod");

    double best[7] = {1e300, 1e300, 1e300, 1e300, 1e300, 1e300, 1e300};
    int const threadsAtStart = omp_get_max_threads();
    std::map<int, double> scaling; // thread count -> best set-up and solve
    std::map<int, int> scalingIterations;
    int oursIterations = -1, referenceIterations = -1, n = 0;
    double oursError = -1.0, referenceError = -1.0;
    for (int r = 0; r < reps; ++r) {
        Case c(path, order);
        TimeHarmonicMagneticModel& model = *c.model;
        WeakFormManagerComplex& manager = model.getWeakFormManager();
        fem::ComplexGridFunction& A = model.getMagneticVectorPotential()->getGridFunction();

        double assembly = 0.0, twoReal = 0.0;
        {
            // The first assembly after the set-up grows the heap (fresh pages) for whichever goes first, so
            // the two take turns at going first.
            TwoRealManagers references(model, *c.material, *model.getFeSpace());
            if (r % 2 == 0) {
                assembly = seconds([&] { manager.assembleAndFinalize(A); });
                twoReal = seconds([&] { references.assemble(A); });
            } else {
                twoReal = seconds([&] { references.assemble(A); });
                assembly = seconds([&] { manager.assembleAndFinalize(A); });
            }
            // The reference holds the same matrices, entry for entry, and the same loads (the residual of the
            // present potential, formed element by element there and by products with the parts here, to
            // rounding).
            fem::SesquilinearForm& complexForm = manager.getBilinearForm();
            double worst = 0.0;
            for (int part = 0; part < 2; ++part) {
                fem::SparseMatrix const& mine =
                    part == 0 ? complexForm.real().SpMat() : complexForm.imag().SpMat();
                WeakFormManager& reference = part == 0 ? references.real : references.imag;
                if (!sameMatrix(mine, reference.getField(0).getBilinearForm().SpMat())) {
                    std::fprintf(stderr,
                                 "timeharmonic_rod: the %s part of the complex matrix differs from its real "
                                 "assembly\n",
                                 part == 0 ? "real" : "imaginary");
                    return 1;
                }
                fem::Vector const& load =
                    part == 0 ? manager.getLinearForm().real() : manager.getLinearForm().imag();
                fem::Vector b(reference.getField(0).getLinearForm());
                b -= load;
                worst = std::max(worst, b.Normlinf() / std::max(load.Normlinf(), 1e-300));
            }
            if (worst > 1e-12) {
                std::fprintf(
                    stderr,
                    "timeharmonic_rod: the two real assemblies' loads differ from the complex one (%g)\n",
                    worst);
                return 1;
            }
        }
        std::vector<BlockInfo> const infos = model.getBlockInfos();
        n = infos.front().size;
        fem::Array<int> offsets({0, n, 2 * n});
        BlockSystem system(offsets, infos);
        BlockSystemView const view(system);
        std::vector<std::shared_ptr<BlockSubMatrix>> subs;
        double const block = seconds([&] { subs = model.setSubMatrices(view, {0, 1}); });
        system.getRHS().SyncFromBlocks();
        system.getSolution().SyncFromBlocks();
        std::shared_ptr<AmsPcgPreconditioner> const preconditioner = model.getPreconditioner();
        fem::BlockVector const rhs(system.getRHS());

        // The AMS-PCG set-up alone, on a copy of the summed matrix.
        double const setup = seconds([&] {
            AmsPcgPreconditioner fresh(std::make_unique<fem::HypreParMatrix>(preconditioner->getMatrix()),
                                       *model.getFeSpace());
        });

        // The model's preconditioner of the two halves (one job of the ranks for both where it runs there).
        FieldBlocksPreconditioner blocks(offsets);
        blocks.setDiagonalBlock(0, preconditioner.get());
        blocks.setDiagonalBlock(1, preconditioner.get());
        fem::FGMRESSolver fgmres;
        fgmres.SetOperator(system.getOperator());
        fgmres.SetPreconditioner(blocks);
        fgmres.SetRelTol(relativeTolerance);
        fgmres.SetAbsTol(0.0);
        fgmres.SetMaxIter(krylovLimit);
        fgmres.SetKDim(krylovLimit);
        fem::Vector ours(2 * n);
        ours = 0.0;
        double const solve = seconds([&] { fgmres.Mult(rhs, ours); });
        oursIterations = fgmres.GetNumIterations();
        {
            fem::Vector residual(2 * n);
            system.getOperator().Mult(ours, residual);
            residual -= rhs;
            oursError = residual.Norml2() / rhs.Norml2();
        }

        // Reference 1: HYPRE's flexible GMRES on the monolithic matrix (HYPRE's AMS from the linear
        // discrete gradient and the vertex coordinates: first-order elements only).
        double reference = 0.0;
        if (order == 1) {
            fem::Array2D<fem::HypreParMatrix const*> parts(2, 2);
            auto const& Kr = dynamic_cast<fem::HypreParMatrix const&>(*subs[0]->op);
            auto const& Ki = dynamic_cast<fem::HypreParMatrix const&>(*subs[1]->op);
            fem::HypreParMatrix minusKi(Ki), minusKr(Kr);
            minusKi *= -1.0;
            minusKr *= -1.0;
            parts(0, 0) = &Kr;
            parts(0, 1) = &minusKi;
            parts(1, 0) = &minusKi;
            parts(1, 1) = &minusKr;
            std::unique_ptr<fem::HypreParMatrix> const M(fem::HypreParMatrixFromBlocks(parts));
            fem::Mesh& mesh = *c.simulation->getMesh()->getParMesh();
            fem::FiniteElementSpace& nd = *model.getFeSpace();
            fem::H1_FECollection linearCollection(1, 3);
            fem::FiniteElementSpace linear(&mesh, &linearCollection);
            fem::HypreParVector hb(2 * n), hx(2 * n);
            hb = rhs;
            reference = seconds([&] {
                auto const gradient = ostrel::ams_detail::assembleDiscrete(linear, nd, true, false);
                auto const G = ostrel::ams_detail::assembleHypre(&gradient->SpMat(), nd, linear);
                auto const coordinates = ostrel::bench::vertexCoordinates(mesh);
                referenceIterations =
                    hypreFgmres(*M, preconditioner->getMatrix(), *G, coordinates.data(), hb, hx);
            });
            fem::Vector residual(2 * n);
            M->Mult(hx, residual);
            residual -= rhs;
            referenceError = residual.Norml2() / rhs.Norml2();
        }

        // Scaling: a fresh AMS-PCG preconditioner and the FGMRES solve on each thread count.
        for (int const t : threadCounts) {
            omp_set_num_threads(t);
            fem::Vector x(2 * n);
            x = 0.0;
            int iterations = -1;
            double const took = seconds([&] {
                AmsPcgPreconditioner fresh(std::make_unique<fem::HypreParMatrix>(preconditioner->getMatrix()),
                                           *model.getFeSpace());
                FieldBlocksPreconditioner freshBlocks(offsets);
                freshBlocks.setDiagonalBlock(0, &fresh);
                freshBlocks.setDiagonalBlock(1, &fresh);
                fem::FGMRESSolver solver;
                solver.SetOperator(system.getOperator());
                solver.SetPreconditioner(freshBlocks);
                solver.SetRelTol(relativeTolerance);
                solver.SetAbsTol(0.0);
                solver.SetMaxIter(krylovLimit);
                solver.SetKDim(krylovLimit);
                solver.Mult(rhs, x);
                iterations = solver.GetNumIterations();
            });
            omp_set_num_threads(threadsAtStart);
            fem::Vector residual(2 * n);
            system.getOperator().Mult(x, residual);
            residual -= rhs;
            if (!(residual.Norml2() <= 1e-5 * rhs.Norml2())) {
                std::fprintf(stderr,
                             "timeharmonic_rod: the solve on %d threads left the relative residual %g\n", t,
                             residual.Norml2() / rhs.Norml2());
                return 1;
            }
            auto const found = scaling.find(t);
            if (found == scaling.end() || took < found->second) scaling[t] = took;
            scalingIterations[t] = iterations;
        }

        // Reference 2: MUMPS on the block system.
        double direct = 0.0;
        if (mumps) {
            system.getSolution() = 0.0;
            direct = seconds([&] { SolverMumps::solve(system); });
        }

        double const values[7] = {assembly, block, setup, solve, reference, direct, twoReal};
        for (int k = 0; k < 7; ++k)
            best[k] = std::min(best[k], values[k]);
    }
    stage("ostrel", "complex_assembly", n, best[0]);
    stage("reference", "two_real_assemblies", n, best[6]);
    stage("ostrel", "block_build_with_ams_pcg_setup", n, best[1]);
    stage("ostrel", "ams_pcg_construct", n, best[2]);
    stage("ostrel", "fgmres_ams_pcg", n, best[3], oursIterations);
    if (order == 1) stage("reference", "hypre_fgmres_ams_pcg_with_setup", n, best[4], referenceIterations);
    if (mumps) stage("reference", "mumps", n, best[5]);
    std::string scalingJson;
    for (auto const& [t, took] : scaling) {
        stage("ostrel", fmt::format("ams_pcg_setup_and_fgmres_threads_{}", t).c_str(), n, took,
              scalingIterations[t]);
        scalingJson +=
            fmt::format("{}\"{}\": {{\"seconds\": {:.4f}, \"iterations\": {}, \"over_hypre\": {}}}",
                        scalingJson.empty() ? "" : ", ", t, took, scalingIterations[t],
                        order == 1 ? fmt::format("{:.4f}", took / best[4]) : "null");
    }
    if (!scaling.empty())
        std::printf(
            "{\"bench\": \"timeharmonic_rod\", \"summary\": \"scaling\", \"unknowns_per_part\": %d, "
            "\"threads\": {%s}, \"speedup_%d_over_%d\": %.3f, \"hypre_reference_s\": %s, \"load\": %.2f}\n",
            n, scalingJson.c_str(), scaling.rbegin()->first, scaling.begin()->first,
            scaling.begin()->second / scaling.rbegin()->second,
            order == 1 ? fmt::format("{:.4f}", best[4]).c_str() : "null", ostrel::bench::loadAverage());
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    double const ours = best[2] + best[3];
    // Without the HYPRE reference (P > 1) its figures are null.
    std::string const hypre = order == 1 ? fmt::format("{:.4f}", best[4]) : "null";
    std::string const ratio = order == 1 ? fmt::format("{:.4f}", ours / best[4]) : "null";
    std::string const direct = mumps ? fmt::format("{:.4f}", best[5]) : "null";
    std::printf(
        "{\"bench\": \"timeharmonic_rod\", \"order\": %d, \"unknowns_per_part\": %d, "
        "\"ours_setup_and_solve_s\": %.4f, \"reference_hypre_s\": %s, \"ours_over_hypre\": %s, "
        "\"mumps_s\": %s, \"ours_iterations\": %d, \"hypre_iterations\": %d, "
        "\"ours_relative_residual\": %.2e, \"hypre_relative_residual\": %.2e, "
        "\"complex_over_two_real_assemblies\": %.4f, \"krylov_basis_mb\": %.1f, \"peak_rss_mb\": %.1f, "
        "\"load_average_start\": %.2f, \"load_average_end\": %.2f}\n",
        order, n, ours, hypre.c_str(), ratio.c_str(), direct.c_str(), oursIterations, referenceIterations,
        oursError, referenceError, best[0] / best[6], (krylovLimit + 1) * 2.0 * n * 8.0 / 1048576.0,
        usage.ru_maxrss / 1024.0, loadAtStart, ostrel::bench::loadAverage());
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    bool const referenceOk = order != 1 || (referenceIterations > 0 && referenceError < 1e-5);
    return oursIterations > 0 && oursError < 1e-5 && referenceOk ? 0 : 1;
}
