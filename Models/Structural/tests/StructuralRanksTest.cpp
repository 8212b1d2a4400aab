// The structural model's solve with HYPRE on MPI ranks spawned inside the solve (forced onto 2 and 3 ranks
// on small beams through OSTREL_HYPRE_RANKS): the AMG keeps its systems options there (nodal coarsening,
// whole nodes a rank, the rigid-body rotations handed over with their rows), so the answer equals the
// solve in this process and the iterations agree to 20 %; the job's systems options and partition.
#include "Numerics/Hypre/tests/ScopedEnv.hpp"
#include "Models/Structural/StructuralModel.hpp"

#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Models/Structural/conditions/StructuralConditions.hpp"
#include "Models/Structural/materials/LinearElasticMaterial.hpp"
#include "Models/Structural/tests/StructuralTestSupport.hpp"
#include "Numerics/Hypre/HypreRanks.hpp"
#include "Numerics/Hypre/HypreRanksSystems.hpp"
#include "Numerics/Hypre/HypreRanksSystemsJob.hpp"
#include "Numerics/Hypre/HypreSolvers.hpp"
#include "Numerics/Solvers/HypreSettings.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

namespace structural_ranks_test {

namespace {

using namespace ostrel::Models::Structural;
using structuraltest::BoxSimulation;

using ostrel::test::ScopedEnv;

struct Solved {
    fem::Vector u;
    int iterations = 0;
    bool retried = true;
};

/// The beam clamped at x = 0 and loaded at its tip, solved on `ranks` ("0": in this process).
Solved solveBeam(int nx, int ny, bool tets, double side, int order, const char* ranks) {
    ScopedEnv const env("OSTREL_HYPRE_RANKS", ranks);
    BoxSimulation box(nx, ny, ny, tets, 1.0, side, side);
    Marker const all(Where::Volume, true);
    auto model = std::make_shared<StructuralModel>(all, order);
    model->addMaterial(std::make_shared<LinearElasticMaterial>("steel", all, 2e11, 0.3));
    model->addCondition(
        std::make_shared<FixedDisplacementBoundaryCondition>("root", Marker(Where::Boundary, {5})));
    model->addCondition(std::make_shared<TractionBoundaryCondition>(
        "tip", Marker(Where::Boundary, {3}), std::make_shared<CffConstantVector>(0.0, 0.0, -1e5)));
    ModelManager& manager = *box.sim.simulation->getModelManager();
    manager.addModel(model);
    manager.initialize();
    EXPECT_TRUE(model->solve().has_value());
    return {model->getDisplacement()->getGridFunction(), model->lastSolve().iterations,
            model->lastSolve().retried};
}

} // namespace

// A slender beam of second-order tetrahedra on 2 ranks and a stouter one of first-order hexahedra on 3:
// the displacement equals the solve in this process to the solver's tolerance, no retry is taken, and
// the iterations agree to 20 % (the ranks' Gauss-Seidel is Jacobi between their blocks).
TEST(StructuralRanks, EqualsTheSolveInThisProcess) {
    Machine const machine(false, Verbosity::DEFAULT);
    struct Case {
        int nx, ny;
        bool tets;
        double side;
        int order;
        const char* ranks;
    };
    for (Case const c : {Case{20, 2, true, 0.1, 2, "2"}, Case{12, 4, false, 0.3, 1, "3"}}) {
        SCOPED_TRACE(std::to_string(c.nx) + (c.tets ? " tets" : " hexes") + ", order " +
                     std::to_string(c.order) + ", " + c.ranks + " ranks");
        Solved const here = solveBeam(c.nx, c.ny, c.tets, c.side, c.order, "0");
        Solved const onRanks = solveBeam(c.nx, c.ny, c.tets, c.side, c.order, c.ranks);
        EXPECT_FALSE(here.retried);
        EXPECT_FALSE(onRanks.retried);
        EXPECT_GE(ostrel::Numerics::hypreRanksPoolSize(), std::atoi(c.ranks))
            << "the solve did not use ranks";
        fem::Vector d(here.u);
        d -= onRanks.u;
        EXPECT_LT(d.Normlinf(), 1e-7 * here.u.Normlinf());
        EXPECT_LE(std::abs(onRanks.iterations - here.iterations), std::max(1, here.iterations / 5))
            << here.iterations << " against " << onRanks.iterations;
    }
}

// Each rank gets whole nodes, their unknowns in order: the partition of a matrix of three unknowns a node
// keeps every node's rows together, and a row count that is not a whole number of nodes is refused.
TEST(StructuralRanks, PartitionKeepsWholeNodes) {
    // A chain of 10 nodes with 3 unknowns each, every unknown coupled to those of its node and neighbours.
    int const nodes = 10, f = 3, n = nodes * f;
    std::vector<int> I{0}, J;
    for (int i = 0; i < n; ++i) {
        int const k = i / f;
        for (int m = std::max(0, k - 1); m <= std::min(nodes - 1, k + 1); ++m)
            for (int g = 0; g < f; ++g)
                J.push_back(m * f + g);
        I.push_back(static_cast<int>(J.size()));
    }
    for (auto const ordering :
         {ostrel::Numerics::RanksOrdering::Given, ostrel::Numerics::RanksOrdering::LevelSets}) {
        auto const& p = ostrel::Numerics::systemsPartitionForRanks(n, I.data(), J.data(), 3, ordering, f);
        ASSERT_EQ(p.offsets.size(), 4u);
        EXPECT_EQ(p.offsets.front(), 0);
        EXPECT_EQ(p.offsets.back(), n);
        for (auto const o : p.offsets)
            EXPECT_EQ(o % f, 0) << "a block starts inside a node";
        for (int r = 0; r < n && !p.perm.empty(); ++r) {
            EXPECT_EQ(p.perm[static_cast<std::size_t>(r)] % f, r % f) << "row " << r;
            EXPECT_EQ(p.perm[static_cast<std::size_t>(r)] / f,
                      p.perm[static_cast<std::size_t>(r - r % f)] / f);
            EXPECT_EQ(p.iperm[static_cast<std::size_t>(p.perm[static_cast<std::size_t>(r)])], r);
        }
    }
    EXPECT_THROW(ostrel::Numerics::systemsPartitionForRanks(n - 1, I.data(), J.data(), 3,
                                                            ostrel::Numerics::RanksOrdering::Given, f),
                 std::invalid_argument);
}

// A job takes the elasticity AMG's systems options and its three rotations. Its coarsest level (HYPRE
// eliminates it on every rank at each cycle) is kept for a system below the size that takes ranks by
// itself, capped for a larger one cut into blocks of few rows, and kept again where the blocks are large.
TEST(StructuralRanks, JobsCarryTheSystemsOptions) {
    struct Case {
        int cells, ranks;
        bool capped;
    };
    // (cells + 1)^3 nodes of three unknowns: 81, 41,472 and 117,912 rows (on one rank: a block of more
    // rows than kRanksWholeCoarsestRowsPerRank).
    for (Case const c :
         {Case{2, 2, false}, Case{23, 8, false}, Case{33, 8, true}, Case{33, 2, true}, Case{33, 1, false}}) {
        fem::Mesh mesh = fem::Mesh::MakeCartesian3D(c.cells, c.cells, c.cells, fem::Element::HEXAHEDRON);
        fem::H1_FECollection fec(1, 3);
        fem::FiniteElementSpace space(&mesh, &fec, 3, fem::Ordering::byVDIM);
        int const n = space.GetVSize();
        SCOPED_TRACE(std::to_string(n) + " rows on " + std::to_string(c.ranks) + " ranks");
        fem::SparseMatrix id(n, n);
        for (int i = 0; i < n; ++i)
            id.Add(i, i, 1.0);
        id.Finalize();
        fem::HypreParMatrix const A(id);
        fem::HypreBoomerAMG amg(A);
        ostrel::HypreSettings settings;
        settings.elasticitySpace = &space;
        settings.apply(amg);
        EXPECT_EQ(ostrel::Numerics::amgFunctions(amg), 3);
        std::vector<double> b(static_cast<std::size_t>(n), 1.0), x(static_cast<std::size_t>(n), 0.0);
        ostrel::Numerics::ParentJob job;
        job.ranks = c.ranks;
        job.ints = {100};
        job.spaces = {{n, nullptr}};
        job.vectors = {{0, b.data(), nullptr}, {0, x.data(), x.data()}};
        ostrel::Numerics::addSystemsOptions(job, amg);
        namespace r = ostrel::Numerics::ranks;
        ASSERT_EQ(job.ints.size(), static_cast<std::size_t>(r::SystemsIntsEnd));
        EXPECT_EQ(job.ints[r::SystemsMarker], 1);
        EXPECT_EQ(job.ints[r::SystemsVectorCount], 3);
        EXPECT_EQ(job.ints[r::SystemsVariant], 2);
        EXPECT_EQ(job.ints[r::SystemsNodalDiag], 1);
        ASSERT_EQ(job.vectors.size(), 5u);
        for (std::size_t k = 2; k < 5; ++k)
            EXPECT_EQ(job.vectors[k].out, nullptr) << "a rotation is read, never written back";
        EXPECT_EQ(job.ints[r::SystemsCoarseSize], c.capped
                                                      ? ostrel::Numerics::kRanksCoarsestRows
                                                      : ostrel::HypreSettings::elasticityCoarsestRows(n));
    }
}

} // namespace structural_ranks_test
