#include "Numerics/Hypre/HypreRanksSystems.hpp"

#include "Numerics/Hypre/HypreRanksSystemsJob.hpp"

#include <_hypre_parcsr_ls.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel::Numerics {

int amgFunctions(HYPRE_Solver amg) {
    return hypre_ParAMGDataNumFunctions(reinterpret_cast<hypre_ParAMGData*>(amg));
}

const RanksPartition& systemsPartitionForRanks(int n, const int* I, const int* J, int ranks,
                                               RanksOrdering ordering, int functions) {
    if (functions < 1 || n % functions != 0)
        throw std::invalid_argument("systemsPartitionForRanks: " + std::to_string(n) + " rows of " +
                                    std::to_string(functions) +
                                    " unknowns a node; expected a whole number of nodes");
    static RanksPartition expanded;
    const int nodes = n / functions;
    // The nodes' graph: node k is coupled to every node of a column of its rows.
    std::vector<int> nodeI(static_cast<std::size_t>(nodes) + 1, 0), nodeJ,
        seen(static_cast<std::size_t>(nodes), -1);
    nodeJ.reserve(static_cast<std::size_t>(I[n]) / static_cast<std::size_t>(functions * functions) + 1);
    for (int k = 0; k < nodes; ++k) {
        for (int i = k * functions; i < (k + 1) * functions; ++i)
            for (int e = I[i]; e < I[i + 1]; ++e) {
                const int c = J[e] / functions;
                if (seen[static_cast<std::size_t>(c)] == k) continue;
                seen[static_cast<std::size_t>(c)] = k;
                nodeJ.push_back(c);
            }
        nodeI[static_cast<std::size_t>(k) + 1] = static_cast<int>(nodeJ.size());
    }
    const RanksPartition& byNodes = partitionForRanks(nodes, nodeI.data(), nodeJ.data(), ranks, ordering);
    // Expanded anew each time (a pass over the rows): the nodes' partition is the one the scalar solves
    // cache too.
    expanded = RanksPartition{};
    expanded.offsets.resize(byNodes.offsets.size());
    for (std::size_t r = 0; r < byNodes.offsets.size(); ++r)
        expanded.offsets[r] = byNodes.offsets[r] * functions;
    if (!byNodes.perm.empty()) {
        expanded.perm.resize(static_cast<std::size_t>(n));
        expanded.iperm.resize(static_cast<std::size_t>(n));
        for (int k = 0; k < nodes; ++k)
            for (int f = 0; f < functions; ++f) {
                const int row = k * functions + f;
                const int old = byNodes.perm[static_cast<std::size_t>(k)] * functions + f;
                expanded.perm[static_cast<std::size_t>(row)] = old;
                expanded.iperm[static_cast<std::size_t>(old)] = row;
            }
    }
    expanded.seconds = byNodes.seconds;
    return expanded;
}

void addSystemsOptions(ParentJob& job, HYPRE_Solver amg) {
    auto* data = reinterpret_cast<hypre_ParAMGData*>(amg);
    if (job.ints.size() != 1 || job.vectors.size() != 2)
        throw std::logic_error("addSystemsOptions: a BoomerAmgPcg job of its iteration limit and two vectors "
                               "expected");
    const int vectors = hypre_ParAMGInterpVectors(data) ? hypre_ParAMGNumInterpVectors(data) : 0;
    job.ints.resize(ranks::SystemsIntsEnd, 0);
    job.ints[ranks::SystemsMarker] = 1;
    job.ints[ranks::SystemsVectorCount] = vectors;
    job.ints[ranks::SystemsVariant] = hypre_ParAMGInterpVecVariant(data);
    job.ints[ranks::SystemsQMax] = hypre_ParAMGInterpVecQMax(data);
    job.ints[ranks::SystemsSmooth] = hypre_ParAMGSmoothInterpVectors(data);
    job.ints[ranks::SystemsRefine] = hypre_ParAMGInterpRefine(data);
    job.ints[ranks::SystemsNodalDiag] = hypre_ParAMGDataNodalDiag(data);
    // On ranks HYPRE's Gaussian elimination gathers the coarsest level on every rank and eliminates it
    // there at each cycle, a cost that does not shrink with the rows a rank: on 4 ranks the 1000 rows the
    // elasticity options allow in one process took 2.6 s of set-up and 1.8 s of iterations (22) on 1.4e5
    // unknowns, 100 rows 1.6 and 1.1 s (24). But the rotations' coarse levels approximate poorly, and the
    // iterations a smaller coarsest level costs grow with the system. On 8 ranks (the same run, load 8-10),
    // up to 1000 rows against up to 200: 1.4e5 unknowns 21 against 24 iterations (1.1 against 0.58 s of
    // iterations); 4.5e5 23 against 38, set-up plus iterations 11.2-13.4 against 10.6-11.6 s (the
    // elimination still costs 0.1 s a cycle); 1e6 23 against 31, 12.5-14.2 against 17.0 s. So a system
    // of many rows a rank keeps the coarsest level of one process; a smaller one at or above the size that
    // takes ranks by itself stops at kRanksCoarsestRows; a system below it keeps its coarsest level, most
    // of the system: there a direct solve saves more iterations (14 against 25 on 2.7e3 unknowns) than the
    // elimination costs.
    const int coarsest = hypre_ParAMGDataMaxCoarseSize(data);
    const int rows = job.spaces.empty() ? 0 : job.spaces.front().size;
    const bool capped =
        rows >= kRanksSystemsMinRows && rows / std::max(1, job.ranks) < kRanksWholeCoarsestRowsPerRank;
    job.ints[ranks::SystemsCoarseSize] = capped ? std::min(coarsest, kRanksCoarsestRows) : coarsest;
    for (int k = 0; k < vectors; ++k) {
        hypre_ParVector* v = hypre_ParAMGInterpVectors(data)[k];
        job.vectors.push_back({0, hypre_VectorData(hypre_ParVectorLocalVector(v)), nullptr});
    }
}

} // namespace ostrel::Numerics
