#pragma once
// The systems options of a BoomerAMG-PCG job on the ranks of HYPRE's solves on MPI ranks
// (Numerics/Hypre/HypreRanks.hpp), as the elasticity solves use them: the unknowns of a node coarsened
// together, and interpolation vectors (the rigid-body rotations) handed over with their rows. The job's
// integers carry them after its iteration limit; the vectors follow the solution vector (they are read,
// never written back). Only MPI and HYPRE are used here: the worker program compiles this file too.
#include "Numerics/Hypre/HypreRanksJobs.hpp"

#include <vector>

namespace ostrel::Numerics::ranks {

/// Where the systems options lie in a BoomerAmgPcg job's integers: ints[SystemsMarker] is 1 when the
/// job carries them (a job of the iteration limit alone carries none).
enum SystemsInts : int {
    SystemsMarker = 1,
    SystemsVectorCount, ///< the number of interpolation vectors, job vectors 2, 3, ...
    SystemsVariant,     ///< HYPRE's interpolation-vector variant
    SystemsQMax,        ///< entries a row of the vectors' part of the interpolation (0: all)
    SystemsSmooth,      ///< whether HYPRE smooths the vectors on the coarse levels
    SystemsRefine,      ///< HYPRE's interpolation refinement
    SystemsNodalDiag,   ///< HYPRE's treatment of the nodal matrix's diagonal
    SystemsCoarseSize,  ///< the most rows of the coarsest level
    SystemsIntsEnd
};

/// The interpolation vectors a job's AMG was given, on the job's communicator: HYPRE keeps pointers to
/// them and to their array, so they must outlive the AMG; they are destroyed with this object.
class SystemsVectors {
public:
    SystemsVectors() = default;
    ~SystemsVectors();
    SystemsVectors(const SystemsVectors&) = delete;
    SystemsVectors& operator=(const SystemsVectors&) = delete;
    SystemsVectors(SystemsVectors&&) = default;
    SystemsVectors& operator=(SystemsVectors&&) = default;
    std::vector<HYPRE_ParVector> vectors;
};

/// Applies the systems options a job carries to its BoomerAMG (after its other options); the returned
/// vectors must outlive the AMG. Nothing (and no vectors) for a job without them.
SystemsVectors applySystemsOptions(const LocalJob& job, HYPRE_Solver amg);

} // namespace ostrel::Numerics::ranks
