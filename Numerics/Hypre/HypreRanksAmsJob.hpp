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
    /// ints [operation, session, dimension, zero beta, set-up (AmsSetupRoute, HypreSetup where not
    /// given)]; spaces 0 the edges, 1 the vertices; matrix 0 A (space 0 x space 0), matrix 1 G (space 0 x
    /// space 1), and on the routes of our own the auxiliary matrices (space 1 x space 1, see
    /// AmsAuxiliaryMatrix); vectors 0 .. dimension-1 the vertex coordinates (space 1). HYPRE's AMS is set
    /// up and kept under the session's number.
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

/// How the ranks set HYPRE's AMS up (a Setup job's ints[4]).
enum class AmsSetupRoute : int {
    /// HYPRE_AMSSetup: HYPRE forms the auxiliary matrices Pi_d^T A Pi_d and G^T A G itself.
    HypreSetup = 0,
    /// The same set-up on the auxiliary matrices the job brings (the parent formed them on its threads):
    /// only for dimension 1-3, cycle type 13, no interior nodes (what setUpAms configures).
    GivenProducts = 1,
    /// GivenProducts that also forms HYPRE's own products on the ranks, sets the AMS up on those and
    /// reports how far the job's differ from them (AmsProductDifference; for tests).
    CheckedProducts = 2,
};

/// The auxiliary matrices of a Setup job on the routes of our own, after A and G (matrix 2 + this): the
/// vertex matrices Pi_d^T A Pi_d of the dimension's components (Pi_d = diag(s_d) |G| with s_d = G x_d / 2,
/// x_d the d-th coordinates), then G^T A G unless beta is zero. They share one pattern.
enum AmsAuxiliaryMatrix : int { AmsPix, AmsPiy, AmsPiz };

/// The results of a JobKind::Ams job (outInts): whether every rank of the job held the session (Apply)
/// or set it up (Setup); of a Pcg operation the iterations of each system and the AMS cycles run in all.
enum AmsInts : int { AmsSessionHeld, AmsIterations, AmsSecondIterations, AmsCycles, AmsIntCount };
/// The results of a Pcg operation (outReals): HYPRE's final relative residual norm (of each system); of a
/// Setup on AmsSetupRoute::CheckedProducts the largest difference of an entry of the job's auxiliary matrices
/// from HYPRE's products on the ranks, relative to the largest entry of its matrix.
enum AmsReals : int { AmsFinalResidual, AmsSecondFinalResidual, AmsProductDifference, AmsRealCount };

/// Runs one JobKind::Ams job on its communicator (all ranks of the job call it). Never throws on a rank
/// of the worker program for what a job holds: a missing session or bad sizes come back as
/// AmsSessionHeld = 0.
void runAmsJob(LocalJob& job);

/// Frees this process's share of a session without a job (its pool has gone).
void dropAmsSession(long long id);

/// The number of sessions this process holds (for tests).
int amsSessionCount();

} // namespace ostrel::Numerics::ranks
