/*
 * Rebuilds, on one MPI rank, the options for AMG on systems of unknowns from the plain integers
 * and value arrays of a job. Each rank wraps its slice of every interpolation vector as a HYPRE
 * parallel vector, then gives options and vectors to the AMG. The returned object owns those
 * vectors.
 */
#include "Numerics/Hypre/HypreRanksSystemsJob.hpp"

#include <_hypre_parcsr_ls.h>

#include <algorithm>

namespace ostrel::Numerics::ranks {

SystemsVectors::~SystemsVectors() {
    for (HYPRE_ParVector v : vectors)
        HYPRE_ParVectorDestroy(v);
}

SystemsVectors applySystemsOptions(const LocalJob& job, HYPRE_Solver amg) {
    SystemsVectors made;
    // The size test comes first, so a job holding only its iteration limit is never read past its
    // end; one with options has at least 9 integers.
    if (job.ints.size() < SystemsIntsEnd || job.ints[SystemsMarker] != 1) return made;
    auto& modes = made.vectors;
    const auto count = static_cast<std::size_t>(std::max<long long>(0, job.ints[SystemsVectorCount]));
    const auto& offsets = job.offsets.at(0);
    HYPRE_BigInt partitioning[2] = {offsets[static_cast<std::size_t>(job.rank)],
                                    offsets[static_cast<std::size_t>(job.rank) + 1]};
    // Vectors 0 and 1 are the right-hand side and the solution. A count of 3 with only 4 job
    // vectors yields two modes.
    for (std::size_t k = 0; k < count && 2 + k < job.vectors.size(); ++k) {
        hypre_ParVector* v = hypre_ParVectorCreate(job.comm, offsets.back(), partitioning);
        hypre_ParVectorInitialize(v);
        const LocalJob::Values& values = job.vectors[2 + k];
        std::copy(values.data, values.data + values.size, hypre_VectorData(hypre_ParVectorLocalVector(v)));
        modes.push_back(reinterpret_cast<HYPRE_ParVector>(v));
    }
    HYPRE_BoomerAMGSetNodalDiag(amg, static_cast<HYPRE_Int>(job.ints[SystemsNodalDiag]));
    HYPRE_BoomerAMGSetMaxCoarseSize(amg, static_cast<HYPRE_Int>(job.ints[SystemsCoarseSize]));
    if (!modes.empty()) {
        HYPRE_BoomerAMGSetInterpVecVariant(amg, static_cast<HYPRE_Int>(job.ints[SystemsVariant]));
        HYPRE_BoomerAMGSetInterpVecQMax(amg, static_cast<HYPRE_Int>(job.ints[SystemsQMax]));
        HYPRE_BoomerAMGSetSmoothInterpVectors(amg, static_cast<HYPRE_Int>(job.ints[SystemsSmooth]));
        HYPRE_BoomerAMGSetInterpRefine(amg, static_cast<HYPRE_Int>(job.ints[SystemsRefine]));
        // Comes after the last push_back, which could move the array HYPRE points into; moving the
        // returned object keeps that array in place.
        HYPRE_BoomerAMGSetInterpVectors(amg, static_cast<HYPRE_Int>(modes.size()), modes.data());
    }
    return made;
}

} // namespace ostrel::Numerics::ranks
