// The AMS preconditioner applied on MPI ranks (Numerics/Hypre/HypreRanksAms.hpp), forced onto 2-3 ranks on
// small systems through OSTREL_HYPRE_RANKS: the framework's conjugate gradients under it give the answer
// and the iterations of the AMS in this process, the session follows a new operator and outlives a pool
// started anew, and wrong data is refused.
#include "Numerics/Hypre/tests/ScopedEnv.hpp"
#include "Numerics/Hypre/HypreRanks.hpp"
#include "Numerics/Hypre/HypreRanksAms.hpp"
#include "Numerics/Hypre/HypreRanksAmsJob.hpp"
#include "Numerics/Solvers/HypreAmsWithAuxiliary.hpp"
#include "Numerics/Solvers/tests/CurlCurlFixture.hpp"

#include "Core/Machine/Machine.hpp"
#include "Fem/linalg/solvers.hpp"

#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace hypre_ams_ranks_test {

namespace {

using ostrel::test::ScopedEnv;

struct Solved {
    fem::Vector u;
    int iterations = -1;
    bool converged = false;
    int ranks = 0;
    double curlError = 0.0;
};

/// curl curl u + sigma u = f by the framework's CG under the AMS, on OSTREL_HYPRE_RANKS = ranks.
Solved solve(fem::Element::Type type, int n, double sigma, const char* ranks) {
    const ScopedEnv env("OSTREL_HYPRE_RANKS", ranks);
    ostrel::test::CurlCurlFixture p(type, n, 1, sigma);
    fem::SparseMatrix A;
    fem::Vector X, B;
    p.a.FormLinearSystem(p.ess, p.x, p.b, A, X, B);
    fem::HypreParMatrix H(A);
    auto ams = ostrel::makeAms(p.fes, H, false);
    fem::CGSolver cg;
    cg.SetOperator(H);
    cg.SetPreconditioner(*ams);
    cg.SetRelTol(1e-10);
    cg.SetMaxIter(200);
    cg.iterative_mode = true;
    cg.Mult(B, X);
    Solved s;
    s.iterations = cg.GetNumIterations();
    s.converged = cg.GetConverged();
    s.ranks = dynamic_cast<ostrel::HypreAmsWithAuxiliary&>(*ams).ranksUsed();
    p.a.RecoverFEMSolution(X, p.b, p.x);
    s.u = p.x;
    s.curlError = p.curlError();
    return s;
}

/// A first-order curl-curl system (sigma = 1) formed with its boundary conditions, and its HYPRE matrix.
struct FormedCurlCurl {
    FormedCurlCurl(fem::Element::Type type, int n) : p(type, n, 1, 1.0), H(form(p, A, X, B)) {}
    ostrel::test::CurlCurlFixture p;
    fem::SparseMatrix A;
    fem::Vector X, B;
    fem::HypreParMatrix H;

private:
    static const fem::SparseMatrix& form(ostrel::test::CurlCurlFixture& p, fem::SparseMatrix& A,
                                         fem::Vector& X, fem::Vector& B) {
        p.a.FormLinearSystem(p.ess, p.x, p.b, A, X, B);
        return A;
    }
};

/// The meshes the segment tests run on: tetrahedra on 2 ranks, hexahedra on 3.
struct SegmentCase {
    fem::Element::Type type;
    int n;
    const char* ranks;
};
constexpr SegmentCase kSegmentCases[] = {{fem::Element::TETRAHEDRON, 4, "2"},
                                         {fem::Element::HEXAHEDRON, 5, "3"}};

std::string nameOf(const SegmentCase& c) {
    return std::string(c.type == fem::Element::TETRAHEDRON ? "tets" : "hexes") + ", " + c.ranks + " ranks";
}

double relativeDifference(const fem::Vector& a, const fem::Vector& b) {
    fem::Vector d(a);
    d -= b;
    return d.Normlinf() / std::max(a.Normlinf(), 1e-300);
}

} // namespace

// Tetrahedra and hexahedra, a mass term of 1 and of 1e-6, on 2 and 3 ranks: the answer equals the solve in
// this process to the tolerance (its curl error is the discretisation's), the iterations agree to 20 %
// rounded up, at least 2 on these few iterations (HYPRE's smoothers and coarsening follow the blocks), and
// the ranks' sessions are released with their preconditioners.
TEST(HypreAmsRanks, EqualsTheAmsInThisProcess) {
    const Machine machine(false, Verbosity::DEFAULT);
    struct Case {
        fem::Element::Type type;
        int n;
        double sigma;
        const char* ranks;
    };
    for (const Case c :
         {Case{fem::Element::TETRAHEDRON, 5, 1.0, "2"}, Case{fem::Element::HEXAHEDRON, 8, 1.0, "2"},
          Case{fem::Element::TETRAHEDRON, 4, 1e-6, "3"}}) {
        SCOPED_TRACE(std::string(c.type == fem::Element::TETRAHEDRON ? "tets" : "hexes") + ", sigma " +
                     std::to_string(c.sigma) + ", " + c.ranks + " ranks");
        const Solved here = solve(c.type, c.n, c.sigma, "0");
        const Solved onRanks = solve(c.type, c.n, c.sigma, c.ranks);
        ASSERT_TRUE(here.converged);
        EXPECT_EQ(here.ranks, 1);
        EXPECT_EQ(onRanks.ranks, std::atoi(c.ranks)) << "the AMS did not run on ranks";
        EXPECT_TRUE(onRanks.converged);
        EXPECT_LT(relativeDifference(here.u, onRanks.u), 1e-7);
        EXPECT_NEAR(onRanks.curlError, here.curlError, 1e-6 * here.curlError);
        EXPECT_LE(std::abs(onRanks.iterations - here.iterations), std::max(2, (here.iterations + 4) / 5))
            << here.iterations << " against " << onRanks.iterations;
        EXPECT_EQ(ostrel::Numerics::ranks::amsSessionCount(), 0) << "a session outlived its preconditioner";
    }
}

// HYPRE's PCG under the AMS on ranks is the solve in this process with the same criterion: with the
// residual's two-norm (the inner solve of the time-harmonic field blocks) HYPRE's PCG under the AMS here,
// with the preconditioned norm (a transient model's whole solve) the framework's conjugate gradients from
// zero under it. The same answer to the tolerance, the iterations to 20 % rounded up (at least 2), a final
// relative norm within the tolerance, on tetrahedra and hexahedra; the AMS in this process runs no PCG on
// ranks.
TEST(HypreAmsRanks, PcgOnRanksIsThePcgInThisProcessOfTheSameNorm) {
    const Machine machine(false, Verbosity::DEFAULT);
    for (const bool preconditionedNorm : {false, true})
        for (const fem::Element::Type type : {fem::Element::TETRAHEDRON, fem::Element::HEXAHEDRON}) {
            SCOPED_TRACE(std::string(type == fem::Element::TETRAHEDRON ? "tets" : "hexes") +
                         (preconditionedNorm ? ", preconditioned norm" : ", two-norm"));
            ostrel::test::CurlCurlFixture p(type, type == fem::Element::TETRAHEDRON ? 5 : 8, 1, 1.0);
            fem::SparseMatrix A;
            fem::Vector X, B;
            p.a.FormLinearSystem(p.ess, p.x, p.b, A, X, B);
            fem::HypreParMatrix H(A);
            fem::Vector here(X.Size()), onRanks(X.Size());
            int hereIterations = 0, ranksIterations = 0;
            {
                const ScopedEnv env("OSTREL_HYPRE_RANKS", "0");
                auto ams = ostrel::makeAms(p.fes, H, false);
                EXPECT_EQ(dynamic_cast<ostrel::HypreAmsWithAuxiliary&>(*ams).pcgOnRanks(B, onRanks, 1e-8, 200,
                                                                                        preconditionedNorm),
                          -1);
                here = 0.0;
                if (preconditionedNorm) {
                    fem::CGSolver cg;
                    cg.SetOperator(H);
                    cg.SetPreconditioner(*ams);
                    cg.SetRelTol(1e-8);
                    cg.SetMaxIter(200);
                    cg.Mult(B, here);
                    EXPECT_TRUE(cg.GetConverged());
                    hereIterations = cg.GetNumIterations();
                } else {
                    fem::HyprePCG pcg(H);
                    pcg.SetTol(1e-8);
                    pcg.SetMaxIter(200);
                    pcg.SetPreconditioner(dynamic_cast<fem::HypreSolver&>(*ams));
                    pcg.Mult(B, here);
                    pcg.GetNumIterations(hereIterations);
                }
            }
            double finalResidual = -1.0;
            {
                const ScopedEnv env("OSTREL_HYPRE_RANKS", "2");
                auto ams = ostrel::makeAms(p.fes, H, false);
                onRanks = 1.0; // the solve starts from zero whatever x holds
                ranksIterations = dynamic_cast<ostrel::HypreAmsWithAuxiliary&>(*ams).pcgOnRanks(
                    B, onRanks, 1e-8, 200, preconditionedNorm, &finalResidual);
            }
            ASSERT_GT(hereIterations, 0);
            EXPECT_LE(std::abs(ranksIterations - hereIterations), std::max(2, (hereIterations + 4) / 5))
                << hereIterations << " against " << ranksIterations;
            EXPECT_LT(relativeDifference(here, onRanks), 1e-6);
            EXPECT_GE(finalResidual, 0.0);
            EXPECT_LE(finalResidual, 1e-8);
        }
}

// In the preconditioned norm HYPRE's PCG from zero applies the AMS to b twice before its first step; the
// ranks run that cycle once: the answer, the iterations and the final norm are those of running it twice,
// bit for bit, with one cycle fewer (iterations + 1 against + 2); in the two-norm nothing is skipped. One
// system and a pair, tetrahedra on 2 ranks and hexahedra on 3.
TEST(HypreAmsRanks, PcgRunsTheFirstCycleOnceAndKeepsItsIterations) {
    const Machine machine(false, Verbosity::DEFAULT);
    struct Case {
        fem::Element::Type type;
        int n;
        int ranks;
    };
    for (const Case c : {Case{fem::Element::TETRAHEDRON, 4, 2}, Case{fem::Element::HEXAHEDRON, 6, 3}}) {
        SCOPED_TRACE(std::string(c.type == fem::Element::TETRAHEDRON ? "tets" : "hexes") + ", " +
                     std::to_string(c.ranks) + " ranks");
        ostrel::test::CurlCurlFixture p(c.type, c.n, 1, 1.0);
        fem::SparseMatrix A;
        fem::Vector X, B;
        p.a.FormLinearSystem(p.ess, p.x, p.b, A, X, B);
        fem::HypreParMatrix H(A);
        auto solver = ostrel::makeAms(p.fes, H, false);
        auto& ams = dynamic_cast<ostrel::HypreAmsWithAuxiliary&>(*solver);
        std::vector<const fem::HypreParVector*> coordinates;
        for (int d = 0; d < 3; ++d)
            coordinates.push_back(ams.coordinate(d));
        ostrel::Numerics::RanksAms ranks(c.ranks, H, ams.gradient(), coordinates, false);
        const int n = H.Height();
        fem::Vector other(n);
        other.Randomize(5);
        for (int i = 0; i < n; ++i)
            if (B(i) == 0.0) other(i) = 0.0;
        for (const bool preconditionedNorm : {true, false}) {
            SCOPED_TRACE(preconditionedNorm ? "preconditioned norm" : "two-norm");
            struct Run {
                fem::Vector x, y;
                int iterations = -1, cycles = -1;
                std::array<int, 2> pair{};
                double residual = -1.0;
                int pairCycles = -1;
            };
            auto run = [&](bool repeat) {
                ranks.setRepeatFirstCycle(repeat);
                Run r;
                r.x.SetSize(n);
                r.x = 1.0;
                r.iterations = ranks.pcg(B, r.x, 1e-8, 200, r.residual, preconditionedNorm);
                r.cycles = ranks.lastPcgCycles();
                fem::Vector x0(n), x1(n);
                std::array<double, 2> residuals{};
                r.pair = ranks.pcgPair(other, x0, B, x1, 1e-8, 200, residuals, preconditionedNorm);
                r.pairCycles = ranks.lastPcgCycles();
                r.y = x0;
                x1 -= r.x;
                EXPECT_EQ(x1.Normlinf(), 0.0) << "the pair's second system is not the single one";
                return r;
            };
            const Run once = run(false), twice = run(true);
            ASSERT_GT(once.iterations, 0);
            EXPECT_EQ(once.iterations, twice.iterations);
            EXPECT_EQ(once.residual, twice.residual);
            EXPECT_LE(once.residual, 1e-8);
            EXPECT_EQ(once.pair, twice.pair);
            fem::Vector d(once.x);
            d -= twice.x;
            EXPECT_EQ(d.Normlinf(), 0.0);
            d = once.y;
            d -= twice.y;
            EXPECT_EQ(d.Normlinf(), 0.0);
            const int extra = preconditionedNorm ? 2 : 1;
            EXPECT_EQ(twice.cycles, twice.iterations + extra);
            EXPECT_EQ(once.cycles, once.iterations + 1);
            EXPECT_EQ(twice.pairCycles, twice.pair[0] + twice.pair[1] + 2 * extra);
            EXPECT_EQ(once.pairCycles, once.pair[0] + once.pair[1] + 2);
        }
        EXPECT_EQ(ranks.setups(), 1);
    }
}

// Two systems in one job (the halves of a complex field's block preconditioner) are two PCG jobs: the same
// answers bit for bit and the same iterations, with a right-hand side of zeros (nothing to solve: a zero
// answer in no iterations) first or second, and solutions that start from zero whatever they held; two
// solutions in one vector are refused. Tetrahedra and hexahedra.
TEST(HypreAmsRanks, APairOfSystemsInOneJobIsTwoPcgJobs) {
    const Machine machine(false, Verbosity::DEFAULT);
    const ScopedEnv env("OSTREL_HYPRE_RANKS", "2");
    for (const fem::Element::Type type : {fem::Element::TETRAHEDRON, fem::Element::HEXAHEDRON}) {
        SCOPED_TRACE(type == fem::Element::TETRAHEDRON ? "tets" : "hexes");
        ostrel::test::CurlCurlFixture p(type, type == fem::Element::TETRAHEDRON ? 4 : 6, 1, 1.0);
        fem::SparseMatrix A;
        fem::Vector X, B;
        p.a.FormLinearSystem(p.ess, p.x, p.b, A, X, B);
        fem::HypreParMatrix H(A);
        auto solver = ostrel::makeAms(p.fes, H, false);
        auto& ams = dynamic_cast<ostrel::HypreAmsWithAuxiliary&>(*solver);
        const int n = H.Height();
        fem::Vector other(n), zero(n);
        other.Randomize(11);
        for (int i = 0; i < n; ++i)
            if (B(i) == 0.0) other(i) = 0.0; // the eliminated edges' rows hold no load
        zero = 0.0;
        struct Case {
            const fem::Vector* b0;
            const fem::Vector* b1;
        };
        for (const Case c : {Case{&B, &other}, Case{&zero, &B}, Case{&other, &zero}}) {
            fem::Vector single0(n), single1(n);
            double residual = 0.0;
            const int it0 = ams.pcgOnRanks(*c.b0, single0, 0.01, 20, false, &residual);
            const int it1 = ams.pcgOnRanks(*c.b1, single1, 0.01, 20, false, &residual);
            ASSERT_GE(it0, 0);
            fem::Vector pair0(n), pair1(n);
            pair0 = 5.0;
            pair1 = -3.0;
            int iterations[2] = {-1, -1};
            ASSERT_TRUE(ams.pcgPairOnRanks(*c.b0, pair0, *c.b1, pair1, 0.01, 20, iterations));
            EXPECT_EQ(iterations[0], it0);
            EXPECT_EQ(iterations[1], it1);
            pair0 -= single0;
            pair1 -= single1;
            EXPECT_EQ(pair0.Normlinf(), 0.0);
            EXPECT_EQ(pair1.Normlinf(), 0.0);
            if (c.b0 == &zero) {
                EXPECT_EQ(single0.Normlinf(), 0.0);
            }
            if (c.b1 == &zero) {
                EXPECT_EQ(single1.Normlinf(), 0.0);
            }
        }
        EXPECT_EQ(ams.ranksSetups(), 1);
        fem::Vector x(n);
        try {
            int iterations[2] = {0, 0};
            ams.pcgPairOnRanks(B, x, other, x, 0.01, 20, iterations);
            ADD_FAILURE() << "two solutions in one vector were taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("share their " + std::to_string(n) + " values"),
                      std::string::npos)
                << e.what();
        }
    }
}

// A new operator sets the session up again (one cycle on 2A is half the cycle on A) unless its entries are
// those of the session's (then the set-up is kept and the cycle is the same bit for bit), and a pool started
// anew between two applications (its sessions gone) is met by setting the session up once more.
TEST(HypreAmsRanks, FollowsANewOperatorAndAPoolStartedAnew) {
    const Machine machine(false, Verbosity::DEFAULT);
    const ScopedEnv env("OSTREL_HYPRE_RANKS", "2");
    ostrel::test::CurlCurlFixture p(fem::Element::TETRAHEDRON, 4, 1, 1.0);
    fem::SparseMatrix A;
    fem::Vector X, B;
    p.a.FormLinearSystem(p.ess, p.x, p.b, A, X, B);
    fem::HypreParMatrix H(A);
    fem::SparseMatrix A2(A);
    A2 *= 2.0;
    fem::HypreParMatrix H2(A2);
    auto solver = ostrel::makeAms(p.fes, H2, false);
    auto& ams = dynamic_cast<ostrel::HypreAmsWithAuxiliary&>(*solver);
    fem::Vector b(H.Height()), x1(H.Height()), x2(H.Height());
    b.Randomize(7);
    ams.Mult(b, x2);
    ASSERT_EQ(ams.ranksUsed(), 2);
    ams.SetOperator(H);
    ams.Mult(b, x1);
    EXPECT_EQ(ams.ranksUsed(), 2);
    fem::Vector half(x1);
    half *= 0.5;
    half -= x2;
    EXPECT_LT(half.Normlinf(), 1e-10 * x2.Normlinf());

    // A new operator of the same entries (the next step of a linear transient model) keeps the set-up,
    // also when the previous matrix is gone before the new one is handed over, as the model does it.
    auto previous = std::make_unique<fem::HypreParMatrix>(A);
    ams.SetOperator(*previous);
    const int setups = ams.ranksSetups();
    ASSERT_EQ(setups, 1);
    auto next = std::make_unique<fem::HypreParMatrix>(A);
    previous.reset();
    ams.SetOperator(*next);
    fem::Vector kept(H.Height());
    ams.Mult(b, kept);
    EXPECT_EQ(ams.ranksSetups(), setups);
    kept -= x1;
    EXPECT_EQ(kept.Normlinf(), 0.0);
    ams.SetOperator(H);
    next.reset();

    ostrel::Numerics::shutdownHypreRanks();
    fem::Vector again(H.Height());
    ams.Mult(b, again);
    EXPECT_EQ(ams.ranksUsed(), 2);
    again -= x1;
    EXPECT_LT(again.Normlinf(), 1e-12 * x1.Normlinf());
}

// The parent writes the ranks' blocks into the shared segment in pieces of rows on its threads: pieces of
// a few rows (many to a block, one ending inside a row's entries' neighbourhood) on 3 threads hand the
// ranks the very job of whole blocks on one thread, so one AMS cycle is the same bit for bit, on
// tetrahedra and hexahedra, on 2 and 3 ranks.
TEST(HypreAmsRanks, BlocksWrittenInPiecesOnAnyThreadCountAreTheSameJob) {
    const Machine machine(false, Verbosity::DEFAULT);
    const int threads = omp_get_max_threads();
    for (const SegmentCase& c : kSegmentCases) {
        SCOPED_TRACE(nameOf(c));
        const ScopedEnv env("OSTREL_HYPRE_RANKS", c.ranks);
        FormedCurlCurl formed(c.type, c.n);
        auto& p = formed.p;
        const fem::HypreParMatrix& H = formed.H;
        fem::Vector b(H.Height());
        b.Randomize(11);
        // One cycle of a fresh session (set up from the job) per way of writing the blocks.
        auto cycle = [&](int pieceRows, int parentThreads) {
            ostrel::Numerics::setRanksPackPieceRows(pieceRows);
            omp_set_num_threads(parentThreads);
            auto solver = ostrel::makeAms(p.fes, H, false);
            auto& ams = dynamic_cast<ostrel::HypreAmsWithAuxiliary&>(*solver);
            fem::Vector x(H.Height());
            ams.Mult(b, x);
            omp_set_num_threads(threads);
            ostrel::Numerics::setRanksPackPieceRows(0);
            EXPECT_EQ(ams.ranksUsed(), std::atoi(c.ranks));
            return x;
        };
        const fem::Vector whole = cycle(1 << 30, 1);
        ASSERT_GT(whole.Normlinf(), 0.0);
        for (const int pieceRows : {1, 7, 64}) {
            SCOPED_TRACE("pieces of " + std::to_string(pieceRows) + " rows");
            fem::Vector pieces = cycle(pieceRows, 3);
            pieces -= whole;
            EXPECT_EQ(pieces.Normlinf(), 0.0);
        }
    }
    EXPECT_EQ(ostrel::Numerics::ranksPackPieceRows(), 16384);
}

// The ranks make A and G on their blocks in the segment the session keeps (announced to them ahead of the
// set-up), rewritten in place, where they could copy them into HYPRE's own arrays: both give the same
// matrices, so the same AMS bit for bit: two cycles and a PCG of one session, a new session for a changed
// matrix (a segment of its own), and the session set up again on the segment it kept after the pool was
// started anew; on tetrahedra on 2 ranks and hexahedra on 3, with no session left on the ranks once the
// preconditioners are gone.
TEST(HypreAmsRanks, MatricesMadeOnTheKeptSegmentAreTheCopiedOnes) {
    const Machine machine(false, Verbosity::DEFAULT);
    for (const SegmentCase& c : kSegmentCases) {
        SCOPED_TRACE(nameOf(c));
        const ScopedEnv env("OSTREL_HYPRE_RANKS", c.ranks);
        FormedCurlCurl formed(c.type, c.n);
        auto& p = formed.p;
        const fem::HypreParMatrix& H = formed.H;
        const fem::Vector& B = formed.B;
        fem::SparseMatrix A2(formed.A);
        A2 *= 3.0;
        for (int i = 0; i < A2.Height(); ++i)
            A2(i, i) += 1.0; // not a multiple of A: its own AMS
        fem::HypreParMatrix H2(A2);
        const int n = H.Height();
        fem::Vector b1(n), b2(n);
        b1.Randomize(5);
        b2.Randomize(6);
        // What one preconditioner gives through its life: two cycles and a PCG of the first session, a
        // cycle of the changed matrix's session, and one after the pool was started anew.
        auto outcomes = [&](bool kept) {
            ostrel::Numerics::setRanksAmsOnKeptSegment(kept);
            std::vector<fem::Vector> out(5, fem::Vector(n));
            // A segment announced to the workers and gone before any job (they may find it or not)
            // changes nothing that follows.
            EXPECT_TRUE(ostrel::Numerics::ensureHypreRanks(std::atoi(c.ranks)));
            ostrel::Numerics::announceRanksSegment(*ostrel::Numerics::makeRanksSegment(1 << 16, 1),
                                                   std::atoi(c.ranks));
            {
                auto solver = ostrel::makeAms(p.fes, H, false);
                auto& ams = dynamic_cast<ostrel::HypreAmsWithAuxiliary&>(*solver);
                ams.Mult(b1, out[0]);
                ams.Mult(b2, out[1]);
                EXPECT_GT(ams.pcgOnRanks(B, out[2], 1e-8, 100, true, nullptr), 0);
                EXPECT_EQ(ams.ranksSetups(), 1);
                ams.SetOperator(H2);
                ams.Mult(b1, out[3]);
                ostrel::Numerics::shutdownHypreRanks();
                ams.Mult(b1, out[4]);
                EXPECT_EQ(ams.ranksUsed(), std::atoi(c.ranks));
            }
            EXPECT_EQ(ostrel::Numerics::ranks::amsSessionCount(), 0);
            ostrel::Numerics::setRanksAmsOnKeptSegment(true);
            return out;
        };
        const std::vector<fem::Vector> copied = outcomes(false);
        const std::vector<fem::Vector> kept = outcomes(true);
        ASSERT_GT(copied[0].Normlinf(), 0.0);
        for (std::size_t k = 0; k < kept.size(); ++k) {
            SCOPED_TRACE("outcome " + std::to_string(k));
            fem::Vector d(kept[k]);
            d -= copied[k];
            EXPECT_EQ(d.Normlinf(), 0.0);
        }
        // The changed matrix's cycle is its own (not the first session's), and the one after the new
        // pool is the same cycle.
        fem::Vector d(kept[3]);
        d -= kept[0];
        EXPECT_GT(d.Normlinf(), 1e-6 * kept[0].Normlinf());
        d = kept[4];
        d -= kept[3];
        EXPECT_EQ(d.Normlinf(), 0.0);
    }
    EXPECT_TRUE(ostrel::Numerics::ranksAmsOnKeptSegment());
}

// The auxiliary matrices of the AMS (Pi_d^T A Pi_d and G^T A G) formed on this process's threads and handed
// to the ranks are HYPRE's triple products on the same ranks to round-off, and the set-up of our own on them
// is HYPRE_AMSSetup's: on HYPRE's products it gives HYPRE_AMSSetup's cycle bit for bit, and on ours HYPRE's
// PCG under it takes HYPRE's iterations (one more or fewer where round-off tips a coarsening choice) to the
// same answer; on tetrahedra on 2 ranks and hexahedra on 3, with a mass term and without (no G^T A G), in
// three dimensions and in two (coordinates x and y only), every session released at the end.
TEST(HypreAmsRanks, AuxiliaryMatricesFormedHereAreHypresProducts) {
    using ostrel::Numerics::ranks::AmsSetupRoute;
    const Machine machine(false, Verbosity::DEFAULT);
    for (const SegmentCase& c : kSegmentCases)
        for (const bool zeroBeta : {false, true})
            for (const int dim : {3, 2}) {
                if (dim == 2 && zeroBeta) continue;
                SCOPED_TRACE(nameOf(c) + (zeroBeta ? ", beta zero" : ", beta 1") + ", dimension " +
                             std::to_string(dim));
                const int ranks = std::atoi(c.ranks);
                const ScopedEnv env("OSTREL_HYPRE_RANKS", c.ranks);
                FormedCurlCurl formed(c.type, c.n);
                const fem::HypreParMatrix& H = formed.H;
                auto solver = ostrel::makeAms(formed.p.fes, H, zeroBeta);
                auto& ams = dynamic_cast<ostrel::HypreAmsWithAuxiliary&>(*solver);
                std::vector<const fem::HypreParVector*> coordinates;
                for (int d = 0; d < dim; ++d)
                    coordinates.push_back(ams.coordinate(d));
                ASSERT_TRUE(ostrel::Numerics::ensureHypreRanks(ranks));
                const int n = H.Height();
                fem::Vector b(n);
                b.Randomize(3);
                struct Outcome {
                    fem::Vector cycle, solution;
                    int iterations = -1;
                    double difference = 0.0;
                };
                auto outcome = [&](AmsSetupRoute route) {
                    ostrel::Numerics::setRanksAmsSetupRoute(route);
                    ostrel::Numerics::RanksAms session(ranks, H, ams.gradient(), coordinates, zeroBeta);
                    Outcome o{fem::Vector(n), fem::Vector(n)};
                    session.apply(b, o.cycle, false);
                    double residual = -1.0;
                    o.iterations = session.pcg(formed.B, o.solution, 1e-8, 200, residual);
                    EXPECT_LE(residual, 1e-8);
                    EXPECT_EQ(session.setups(), 1);
                    o.difference = session.lastProductDifference();
                    ostrel::Numerics::setRanksAmsSetupRoute(AmsSetupRoute::GivenProducts);
                    return o;
                };
                const Outcome hypre = outcome(AmsSetupRoute::HypreSetup);
                const Outcome checked = outcome(AmsSetupRoute::CheckedProducts);
                const Outcome given = outcome(AmsSetupRoute::GivenProducts);
                ASSERT_GT(hypre.cycle.Normlinf(), 0.0);
                EXPECT_EQ(hypre.difference, -1.0);
                EXPECT_GE(checked.difference, 0.0);
                EXPECT_LT(checked.difference, 1e-13);
                fem::Vector d(checked.cycle);
                d -= hypre.cycle;
                EXPECT_EQ(d.Normlinf(), 0.0) << "the set-up of our own is not HYPRE_AMSSetup's";
                EXPECT_EQ(checked.iterations, hypre.iterations);
                ASSERT_GT(hypre.iterations, 0);
                EXPECT_LE(std::abs(given.iterations - hypre.iterations), 1)
                    << hypre.iterations << " against " << given.iterations;
                EXPECT_LT(relativeDifference(hypre.solution, given.solution), 1e-6);
                EXPECT_EQ(ostrel::Numerics::ranks::amsSessionCount(), 0);
            }
    EXPECT_EQ(ostrel::Numerics::ranksAmsSetupRoute(), ostrel::Numerics::ranks::AmsSetupRoute::GivenProducts);
}

// A segment that cannot be had is refused with the bytes asked for, and nothing is left in /dev/shm.
TEST(HypreAmsRanks, ASegmentThatCannotBeHadIsRefusedByName) {
    const std::size_t absurd = std::size_t{1} << 50; // beyond the address space of this machine
    try {
        ostrel::Numerics::makeRanksSegment(absurd, 1);
        ADD_FAILURE() << "a segment of 2^50 bytes was made";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(std::to_string(absurd) + " bytes"), std::string::npos) << what;
        EXPECT_NE(what.find("/ostrel-hypre-" + std::to_string(static_cast<long>(::getpid())) + "-"),
                  std::string::npos)
            << what;
    }
}

// The fingerprint that tells whether a session serves a new matrix reads its rows in slices on the
// threads: it is the same on one thread and on several, and it changes with any one value, column or
// row start, in the first slice, a middle one and the last.
TEST(HypreAmsRanks, FingerprintFollowsEveryEntryOnAnyThreadCount) {
    const int n = 70000; // three slices
    auto tridiagonal = [n] {
        fem::SparseMatrix m(n, n);
        for (int i = 0; i < n; ++i) {
            if (i > 0) m.Add(i, i - 1, -1.0);
            m.Add(i, i, 2.0 + 1e-3 * i);
            if (i + 1 < n) m.Add(i, i + 1, -1.0);
        }
        m.Finalize();
        return m;
    };
    const fem::SparseMatrix base = tridiagonal();
    const int threads = omp_get_max_threads();
    auto fingerprint = [&](const fem::SparseMatrix& m, int on) {
        omp_set_num_threads(on);
        const fem::HypreParMatrix h(m);
        const std::uint64_t f = ostrel::Numerics::amsMatrixFingerprint(h);
        omp_set_num_threads(threads);
        return f;
    };
    const std::uint64_t reference = fingerprint(base, 1);
    EXPECT_EQ(fingerprint(base, 3), reference);
    for (const int row : {5, 40000, n - 3}) {
        SCOPED_TRACE("row " + std::to_string(row));
        fem::SparseMatrix value(base);
        value.GetData()[value.GetI()[row] + 1] *= 1.0 + 1e-15;
        EXPECT_NE(fingerprint(value, 3), reference);
        fem::SparseMatrix column(base);
        column.GetJ()[column.GetI()[row + 1] - 1] += 1; // the last entry of the row one column further
        EXPECT_NE(fingerprint(column, 3), reference);
        fem::SparseMatrix start(base);
        start.GetI()[row] += 1; // the previous row's last entry moves into this row
        EXPECT_NE(fingerprint(start, 3), reference);
    }
}

// The workers allocate on transparent huge pages (glibc's malloc told so when they start, which they do by
// running themselves again before MPI starts), give their core away while they wait in MPI, and keep their
// program's name; the AMS cycles they run are those of this process (EqualsTheAmsInThisProcess).
TEST(HypreAmsRanks, WorkersAllocateOnHugePagesAndYieldUnderTheirOwnName) {
    const Machine machine(false, Verbosity::DEFAULT);
    const Solved onRanks = solve(fem::Element::TETRAHEDRON, 3, 1.0, "2");
    ASSERT_EQ(onRanks.ranks, 2);
    ASSERT_TRUE(onRanks.converged);
    const std::vector<long long> pids = ostrel::Numerics::hypreRanksWorkerPids();
    ASSERT_GE(pids.size(), 2u);
    for (const long long pid : pids) {
        SCOPED_TRACE("worker " + std::to_string(pid));
        std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        ASSERT_TRUE(environ.good());
        const std::string all((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
        std::string tunables = "(none)";
        for (std::size_t at = 0; at < all.size();) {
            const std::size_t end = std::min(all.find('\0', at), all.size());
            if (all.compare(at, 15, "GLIBC_TUNABLES=") == 0) tunables = all.substr(at + 15, end - at - 15);
            at = end + 1;
        }
        EXPECT_NE(tunables.find("glibc.malloc.hugetlb=1"), std::string::npos) << tunables;
        EXPECT_NE(all.find(std::string("OMPI_MCA_mpi_yield_when_idle=1") + '\0'), std::string::npos)
            << "the worker spins while it waits";
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        EXPECT_EQ(name.rfind("ostrel_hypre_wo", 0), 0u) << name;
    }
}

// Wrong data is refused before anything reaches the ranks, naming the sizes.
TEST(HypreAmsRanks, RefusesWrongData) {
    const Machine machine(false, Verbosity::DEFAULT);
    ostrel::test::CurlCurlFixture p(fem::Element::TETRAHEDRON, 2, 1, 1.0);
    fem::SparseMatrix A;
    fem::Vector X, B;
    p.a.FormLinearSystem(p.ess, p.x, p.b, A, X, B);
    fem::HypreParMatrix H(A);
    auto solver = ostrel::makeAms(p.fes, H, false);
    auto& ams = dynamic_cast<ostrel::HypreAmsWithAuxiliary&>(*solver);
    const fem::HypreParVector* x = ams.coordinate(0);
    fem::HypreParVector shorter(x->Size() - 1);
    auto message = [](auto&& make) {
        try {
            make();
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_NE(message([&] { ostrel::Numerics::RanksAms(1, H, ams.gradient(), {x}, false); }).find("1 ranks"),
              std::string::npos);
    EXPECT_NE(message([&] {
                  ostrel::Numerics::RanksAms(2, H, ams.gradient(), {}, false);
              }).find("0 coordinate vectors"),
              std::string::npos);
    EXPECT_NE(message([&] {
                  ostrel::Numerics::RanksAms(2, H, ams.gradient(), {&shorter}, false);
              }).find("for " + std::to_string(x->Size()) + " vertices"),
              std::string::npos);
    const ostrel::Numerics::RanksAms ranks(2, H, ams.gradient(), {x}, false);
    fem::Vector b(H.Height() + 1), y(H.Height());
    EXPECT_NE(message([&] { ranks.apply(b, y, false); }).find("for " + std::to_string(H.Height()) + " edges"),
              std::string::npos);
}

} // namespace hypre_ams_ranks_test
