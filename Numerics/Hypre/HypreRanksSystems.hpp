#pragma once
// The parent's side of the systems options of an AMG-PCG solve on MPI ranks (Numerics/Hypre/HypreRanks.hpp,
// Numerics/Hypre/HypreRanksSystemsJob.hpp): a BoomerAMG that coarsens the unknowns of a node together
// (HYPRE's number of functions above 1, the unknowns of a node numbered one after another) needs each
// rank's rows to be whole nodes, its functions in order, and takes its interpolation vectors (the
// rigid-body rotations of an elasticity solve) with their rows.
#include "Numerics/Hypre/HypreRanks.hpp"

namespace ostrel::Numerics {

/// The most rows of a systems AMG's coarsest level on ranks, for systems of kRanksSystemsMinRows rows or more
/// and fewer than kRanksWholeCoarsestRowsPerRank rows a rank.
constexpr int kRanksCoarsestRows = 200;
/// From this many rows a rank, a systems AMG on ranks keeps the coarsest level it has in one process.
constexpr int kRanksWholeCoarsestRowsPerRank = 100000;

/// HYPRE's number of functions of a configured BoomerAMG (1: a scalar AMG).
int amgFunctions(HYPRE_Solver amg);

/// The partition of a square matrix of `functions` unknowns a node (rows f k .. f k + f - 1 are node
/// k's) into `ranks` blocks of whole nodes: the nodes' graph renumbered as partitionForRanks renumbers a
/// scalar matrix, each node's rows kept together and in order; valid until the next call. Throws
/// std::invalid_argument when the rows are not a multiple of `functions`.
const RanksPartition& systemsPartitionForRanks(int n, const int* I, const int* J, int ranks,
                                               RanksOrdering ordering, int functions);

/// Adds a configured BoomerAMG's systems options (nodal coarsening's diagonal treatment, the coarsest
/// level's size, at most kRanksCoarsestRows on a large system with few rows a rank, the interpolation
/// vectors and their options) to a BoomerAmgPcg job whose integers hold its iteration limit, whose ranks
/// and space are set and whose vectors are its right-hand side and solution; the vectors are borrowed.
void addSystemsOptions(ParentJob& job, HYPRE_Solver amg);

} // namespace ostrel::Numerics
