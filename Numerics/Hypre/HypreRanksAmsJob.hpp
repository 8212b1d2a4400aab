#pragma once
// The auxiliary-space Maxwell solver (AMS) on the ranks of HYPRE's solves on MPI ranks
// (Numerics/Hypre/HypreRanks.hpp): a session is set up once (the edge system A, the discrete gradient G
// and the vertex coordinates, cut into the ranks' row blocks) and kept on every rank of the job's
// communicator, each application of the preconditioner is a job of its own (one vector out, one back),
// and the session is released when its owner goes. Only MPI and HYPRE are used here: the worker
// program compiles this file too.
#include "Numerics/Hypre/HypreRanksJobs.hpp"

namespace ostrel::Numerics::ranks {

/// What a JobKind::Ams job does (its ints[0]).
enum class AmsOperation : int {
    /// ints [operation, session, dimension, zero beta]; spaces 0 the edges, 1 the vertices; matrix 0 A
    /// (space 0 x space 0), matrix 1 G (space 0 x space 1); vectors 0 .. dimension-1 the vertex
    /// coordinates (space 1). HYPRE's AMS is set up and kept under the session's number.
    Setup = 0,
    /// ints [operation, session]; space 0 the edges; vector 0 the right-hand side, vector 1 the initial
    /// guess and the result of one AMS cycle (output).
    Apply = 1,
    /// ints [operation, session]: the session's objects are freed (a session a rank does not hold is
    /// no error).
    Release = 2,
    /// ints [operation, session, iteration limit, norm, repeat], reals [relative tolerance]; space 0 the
    /// edges; vectors 0 .. k-1 the right-hand sides of k = 1 or 2 systems, vectors k .. 2k-1 their
    /// solutions (output, from zero): HYPRE's PCG (no absolute tolerance) preconditioned by the session's
    /// AMS, which is not set up again, on each system in turn (two systems in one job: the two halves of a
    /// complex field's block preconditioner). In the preconditioned norm HYPRE's PCG applies the AMS to b
    /// and then to the residual b - A 0 = b, both times from a zero guess: the second application takes the
    /// first's result unless repeat (ints[4], where given) is 1 (for comparisons).
    Pcg = 3,
};

/// The results of a JobKind::Ams job (outInts): whether every rank of the job held the session (Apply)
/// or set it up (Setup); of a Pcg operation the iterations of each system and the AMS cycles run in all.
enum AmsInts : int { AmsSessionHeld, AmsIterations, AmsSecondIterations, AmsCycles, AmsIntCount };
/// The results of a Pcg operation (outReals): HYPRE's final relative residual norm (of each system).
enum AmsReals : int { AmsFinalResidual, AmsSecondFinalResidual, AmsRealCount };

/// Runs one JobKind::Ams job on its communicator (all ranks of the job call it). Never throws on a rank
/// of the worker program for what a job holds: a missing session or bad sizes come back as
/// AmsSessionHeld = 0.
void runAmsJob(LocalJob& job);

/// Frees this process's share of a session without a job (its pool has gone).
void dropAmsSession(long long id);

/// The number of sessions this process holds (for tests).
int amsSessionCount();

} // namespace ostrel::Numerics::ranks
