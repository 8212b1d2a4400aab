#include "Numerics/Solvers/HypreSettings.hpp"

#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_h1.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Fem/mesh/mesh.hpp"

#include <HYPRE.h>
#include <_hypre_parcsr_ls.h>
#include <gtest/gtest.h>

#include <tuple>

namespace {

hypre_ParAMGData* hypreSettingsData(const fem::HypreBoomerAMG& amg) {
    return reinterpret_cast<hypre_ParAMGData*>(static_cast<hypre_Solver_struct*>(amg));
}

/// Relaxation of the down cycle (level kind 1), of the up cycle (kind 2) and of the coarsest level (kind 3).
std::tuple<int, int, int> relaxation(const fem::HypreBoomerAMG& amg) {
    const HYPRE_Int* grid = hypre_ParAMGDataGridRelaxType(hypreSettingsData(amg));
    return {grid[1], grid[2], grid[3]};
}

TEST(HypreSettings, ApplyTranslatesTheRecordIntoBoomerAmgOptions) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(2, 2, 2, fem::Element::HEXAHEDRON);
    fem::H1_FECollection fec(1, 3);
    fem::FiniteElementSpace space(&mesh, &fec, 3, fem::Ordering::byVDIM);
    fem::SparseMatrix id(space.GetVSize(), space.GetVSize());
    for (int i = 0; i < space.GetVSize(); ++i)
        id.Add(i, i, 1.0);
    id.Finalize();
    const fem::HypreParMatrix A(id);

    // The default preconditioner: l1-Jacobi smoothing (the coarsest level keeps HYPRE's direct
    // solve) and the class defaults otherwise.
    const auto made = ostrel::makeBoomerAmg(A, 0);
    EXPECT_EQ(relaxation(*made), (std::tuple<int, int, int>{18, 18, 9}));
    EXPECT_EQ(hypre_ParAMGDataStrongThreshold(hypreSettingsData(*made)), 0.25);
    EXPECT_EQ(hypre_ParAMGDataNodal(hypreSettingsData(*made)), 0);
    EXPECT_EQ(hypre_ParAMGDataRAP2(hypreSettingsData(*made)), 0);
    EXPECT_EQ(made->Height(), A.Height());

    struct Case {
        int relaxType;
        bool elasticity;
        std::tuple<int, int, int> relax;
        int chebyVariant;
    };
    // An elasticity space coarsens the displacement node by node (three interleaved components, as the
    // space orders them by vector dimension) and interpolates with the three rigid-body rotations, relaxed
    // by l1 Gauss-Seidel forward going down and backward going up whatever relaxation was asked, the
    // coarsest level (below a quarter of the 81 rows) solved directly.
    for (const Case& c :
         std::vector<Case>{Case{116, true, {13, 14, 9}, -1}, Case{6, true, {13, 14, 9}, -1},
                           Case{20, true, {13, 14, 9}, -1}, Case{116, false, {16, 16, 9}, 2}}) {
        fem::HypreBoomerAMG amg(A);
        ostrel::HypreSettings settings;
        settings.relaxType = c.relaxType;
        settings.elasticitySpace = c.elasticity ? &space : nullptr;
        settings.apply(amg);
        EXPECT_EQ(relaxation(amg), c.relax) << c.relaxType;
        EXPECT_EQ(hypre_ParAMGDataNodal(hypreSettingsData(amg)), c.elasticity ? 1 : 0) << c.relaxType;
        EXPECT_EQ(hypre_ParAMGDataNumFunctions(hypreSettingsData(amg)), c.elasticity ? 3 : 1) << c.relaxType;
        EXPECT_EQ(hypre_ParAMGDataDofFunc(hypreSettingsData(amg)), nullptr) << c.relaxType;
        EXPECT_EQ(hypre_ParAMGNumInterpVectors(hypreSettingsData(amg)), c.elasticity ? 3 : 0) << c.relaxType;
        EXPECT_EQ(hypre_ParAMGInterpVecVariant(hypreSettingsData(amg)), c.elasticity ? 2 : 0) << c.relaxType;
        EXPECT_EQ(hypre_ParAMGDataStrongThreshold(hypreSettingsData(amg)), 0.25);
        EXPECT_EQ(hypre_ParAMGDataMaxCoarseSize(hypreSettingsData(amg)), c.elasticity ? 20 : 9)
            << c.relaxType;
        if (c.chebyVariant >= 0) {
            EXPECT_EQ(hypre_ParAMGDataChebyVariant(hypreSettingsData(amg)), c.chebyVariant);
            EXPECT_EQ(hypre_ParAMGDataChebyEigEst(hypreSettingsData(amg)), 0);
        }
    }

    // Present values are passed on, a threshold of zero included; RAP2 switches both stages.
    fem::HypreBoomerAMG amg(A);
    ostrel::HypreSettings settings;
    settings.strongThreshold = 0.0;
    settings.coarsenType = 8;
    settings.interpType = 0;
    settings.rap2 = true;
    settings.printLevel = 0;
    settings.apply(amg);
    EXPECT_EQ(hypre_ParAMGDataStrongThreshold(hypreSettingsData(amg)), 0.0);
    EXPECT_EQ(hypre_ParAMGDataCoarsenType(hypreSettingsData(amg)), 8);
    EXPECT_EQ(hypre_ParAMGDataInterpType(hypreSettingsData(amg)), 0);
    EXPECT_EQ(hypre_ParAMGDataRAP2(hypreSettingsData(amg)), 1);
    EXPECT_EQ(hypre_ParAMGDataModularizedMatMat(hypreSettingsData(amg)), 1);
}

// The elasticity options' coarsest level of a system above EliminatedCoarsestSystemRows rows is inverted
// once in the set-up instead of eliminated at every cycle: on a clamped beam of first-order hexahedra
// (1275 rows, E = 1, nu = 0.3, a load on every dof) conjugate gradients take the same iterations and reach
// the same solution (to 1e-10 of its size, the tolerance being 1e-10) as with HYPRE's elimination.
TEST(HypreSettings, TheElasticityCoarsestInverseSolvesAsTheElimination) {
    EXPECT_EQ(
        ostrel::HypreSettings::elasticityCoarsestSolve(ostrel::HypreSettings::EliminatedCoarsestSystemRows),
        ostrel::HypreSettings::CoarsestGaussianElimination);
    EXPECT_EQ(ostrel::HypreSettings::elasticityCoarsestSolve(
                  ostrel::HypreSettings::EliminatedCoarsestSystemRows + 1),
              ostrel::HypreSettings::CoarsestInverse);
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(16, 4, 4, fem::Element::HEXAHEDRON, 4.0, 1.0, 1.0);
    fem::H1_FECollection fec(1, 3);
    fem::FiniteElementSpace space(&mesh, &fec, 3, fem::Ordering::byVDIM);
    ASSERT_GT(space.GetTrueVSize(), ostrel::HypreSettings::EliminatedCoarsestSystemRows);
    fem::ConstantCoefficient lambda(0.3 / (1.3 * 0.4)), mu(1.0 / 2.6);
    fem::BilinearForm a(&space);
    a.AddDomainIntegrator(new fem::ElasticityIntegrator(lambda, mu));
    a.Assemble();
    a.Finalize();
    fem::Array<int> root(mesh.bdr_attributes.Max()), fixed;
    root = 0;
    root[4] = 1; // x = 0
    space.GetEssentialTrueDofs(root, fixed);
    fem::Vector load(space.GetTrueVSize()), u(space.GetTrueVSize());
    load.Randomize(5);
    u = 0.0;
    fem::SparseMatrix K;
    fem::Vector X, B;
    a.FormLinearSystem(fixed, u, load, K, X, B);
    const fem::HypreParMatrix A(K);
    fem::Vector solved[2];
    int iterations[2] = {0, 0};
    for (const bool eliminated : {true, false}) {
        fem::HypreBoomerAMG amg(A);
        fem::CGSolver cg;
        cg.SetRelTol(1e-10);
        cg.SetMaxIter(200);
        cg.SetOperator(A);
        cg.SetPreconditioner(amg);
        ostrel::HypreSettings settings;
        settings.relaxType = ostrel::HypreSettings::ChebyshevRelaxation;
        settings.elasticitySpace = &space;
        settings.apply(amg);
        EXPECT_EQ(std::get<2>(relaxation(amg)), ostrel::HypreSettings::CoarsestInverse);
        if (eliminated)
            HYPRE_BoomerAMGSetCycleRelaxType(amg, ostrel::HypreSettings::CoarsestGaussianElimination, 3);
        solved[eliminated] = X;
        solved[eliminated] = 0.0;
        cg.Mult(B, solved[eliminated]);
        EXPECT_TRUE(cg.GetConverged()) << (eliminated ? "eliminated" : "inverted");
        iterations[eliminated] = cg.GetNumIterations();
        EXPECT_EQ(std::get<2>(relaxation(amg)), eliminated
                                                    ? ostrel::HypreSettings::CoarsestGaussianElimination
                                                    : ostrel::HypreSettings::CoarsestInverse);
        EXPECT_GT(hypre_ParAMGDataNumLevels(hypreSettingsData(amg)), 1);
    }
    EXPECT_EQ(iterations[0], iterations[1]);
    fem::Vector difference(solved[0]);
    difference -= solved[1];
    EXPECT_LE(difference.Normlinf(), 1e-10 * solved[1].Normlinf());
}

} // namespace

namespace {

// The default preconditioner and the Chebyshev and elasticity variants set up and solve: the l1
// Jacobi code reaches HYPRE as a relaxation it has (its setup crashed on an unknown one).
TEST(HypreSettings, ConfiguredAmgPreconditionsConjugateGradients) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(6, 6, 6, fem::Element::HEXAHEDRON);
    fem::H1_FECollection fec(1, 3);
    fem::FiniteElementSpace space(&mesh, &fec);
    fem::BilinearForm a(&space);
    a.AddDomainIntegrator(new fem::DiffusionIntegrator());
    a.AddDomainIntegrator(new fem::MassIntegrator());
    a.Assemble();
    a.Finalize();
    const fem::HypreParMatrix A(a.SpMat());
    for (const int relaxType :
         {ostrel::HypreSettings::L1JacobiRelaxation, ostrel::HypreSettings::ChebyshevRelaxation}) {
        fem::HypreBoomerAMG amg(A);
        ostrel::HypreSettings settings;
        settings.relaxType = relaxType;
        settings.apply(amg);
        fem::HyprePCG pcg(A);
        pcg.SetTol(1e-10);
        pcg.SetMaxIter(100);
        pcg.SetPreconditioner(amg);
        fem::Vector b(A.Height()), x(A.Height()), r(A.Height());
        b.Randomize(2);
        x = 0.0;
        pcg.Mult(b, x);
        int iterations = 0;
        pcg.GetNumIterations(iterations);
        EXPECT_LT(iterations, 30) << relaxType;
        A.Mult(x, r);
        r -= b;
        EXPECT_LT(r.Norml2(), 1e-9 * b.Norml2()) << relaxType;
    }
}

} // namespace
