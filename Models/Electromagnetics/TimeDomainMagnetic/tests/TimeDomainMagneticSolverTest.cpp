// The transient magnetic solver settings: defaults, validation, persistence; and its block solve on
// small hand-made contributions whose exact solutions are known: a field block alone, a field block
// with an eliminated circuit row, the two non-convergence rules, a non-finite solve, inactive and
// frozen cases.
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"

#include "Core/Machine/Machine.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Core/Weakforms/tests/WeakFormsTestSupport.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_vecfe.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/linalg/sparsemat.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

using namespace ostrel::Electromagnetics::TimeDomainMagnetic;

namespace {

// ---- settings ---------------------------------------------------------------------------------------

TEST(TimeDomainMagneticSolverSettings, DefaultsSaveRestoreAndTheFactoryKey) {
    TimeDomainMagneticSolver const fresh;
    EXPECT_EQ(fresh.getIterationNumber(), 250);
    EXPECT_EQ(fresh.getRelativeTolerance(), 1e-6);
    EXPECT_EQ(fresh.getAbsoluteTolerance(), 0.0);
    EXPECT_EQ(fresh.getUnderrelaxationFactor(), 1.0);
    EXPECT_FALSE(fresh.isFrozen());
    EXPECT_FALSE(fresh.isVerbose());
    EXPECT_FALSE(fresh.useHighOrderAcceleration());
    EXPECT_EQ(fresh.getPreconditionerCaching(), PreconditionerCaching::Geometry);
    EXPECT_FALSE(fresh.getLineSearch().isActive());

    // Each value set here differs from its default above, so a key lost on the way through the
    // document would show up as a default. Verbose is set as well, so that its return to false
    // after the restore proves it is not stored.
    TimeDomainMagneticSolver solver;
    solver.setIterationNumber(17);
    solver.setRelativeTolerance(1e-9);
    solver.setAbsoluteTolerance(1e-14);
    solver.setUnderrelaxationFactor(0.75);
    solver.setFrozen(true);
    solver.setVerbose(true);
    solver.setPreconditionerCaching(PreconditionerCaching::Off);
    solver.setUseHighOrderAcceleration(true);
    Properties saved;
    solver.save(saved);
    EXPECT_EQ(saved.getJson()["ClassName"].get<std::string>(), "electromagnetic.TimeDomainMagneticSolver");
    EXPECT_EQ(saved.getJson()["PreconditionerCaching"].get<std::string>(), "Off");

    // The pointer starts out null, so the restore has to create the solver itself before its
    // settings can be read back.
    std::shared_ptr<TimeDomainMagneticSolver> restored;
    Properties holder;
    holder.save("Solver", saved);
    Serialization::restore(holder, restored, "Solver");
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->getIterationNumber(), 17);
    EXPECT_EQ(restored->getRelativeTolerance(), 1e-9);
    EXPECT_EQ(restored->getAbsoluteTolerance(), 1e-14);
    EXPECT_EQ(restored->getUnderrelaxationFactor(), 0.75);
    EXPECT_TRUE(restored->isFrozen());
    EXPECT_FALSE(restored->isVerbose()); // not persisted
    EXPECT_EQ(restored->getPreconditionerCaching(), PreconditionerCaching::Off);
    EXPECT_TRUE(restored->useHighOrderAcceleration());
    EXPECT_TRUE(restored->getCgIterationCounts().empty());
    // Comparing the whole text of a second save also covers entries that have no getter check
    // above.
    Properties again;
    restored->save(again);
    EXPECT_EQ(again.getJson().dump(), saved.getJson().dump());
}

// Each bad value is tried twice: through its setter, which must throw and leave the settings as
// they were, and, if finite, through a saved document, which the restoring constructor must
// refuse.
TEST(TimeDomainMagneticSolverSettings, SettersAndRestoreRefuseAbsurdValuesAndKeepTheOldOne) {
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    struct Bad {
        // The key is both the selector for the setter and the name of the entry in the saved
        // document. The value is held as a double for all settings and cast back to int for the
        // iteration number.
        char const* key;
        double value;
        char const* expected; // part of the message
    };
    // The relaxation range is open at 0 and closed at 2, so 0 is listed as bad while 2.0 is
    // accepted further down. NaN needs its own rows because every ordered comparison with it is
    // false: a check such as "value <= 0 or value > 2" alone would let it through.
    Bad const cases[] = {
        {"IterationNumber", 0, "at least 1, got 0"},
        {"IterationNumber", -3, "at least 1, got -3"},
        {"RelativeTolerance", -1e-6, "relative tolerance must be a finite number >= 0, got -1e-06"},
        {"RelativeTolerance", nan, "relative tolerance must be a finite number >= 0, got nan"},
        {"AbsoluteTolerance", -1.0, "absolute tolerance must be a finite number >= 0, got -1"},
        {"AbsoluteTolerance", inf, "absolute tolerance must be a finite number >= 0, got inf"},
        {"UnderrelaxationFactor", 0.0, "in (0, 2], got 0"},
        {"UnderrelaxationFactor", -0.5, "in (0, 2], got -0.5"},
        {"UnderrelaxationFactor", 2.5, "in (0, 2], got 2.5"},
        {"UnderrelaxationFactor", nan, "in (0, 2], got nan"},
    };
    for (Bad const& c : cases) {
        // A new solver for every case keeps the later comparison with a default solver valid,
        // since no earlier case can have left a change behind.
        TimeDomainMagneticSolver solver;
        std::string const key = c.key;
        auto set = [&] {
            if (key == "IterationNumber") solver.setIterationNumber(static_cast<int>(c.value));
            if (key == "RelativeTolerance") solver.setRelativeTolerance(c.value);
            if (key == "AbsoluteTolerance") solver.setAbsoluteTolerance(c.value);
            if (key == "UnderrelaxationFactor") solver.setUnderrelaxationFactor(c.value);
        };
        // Only std::invalid_argument is caught. Another exception type leaves the loop and fails
        // the test.
        try {
            set();
            ADD_FAILURE() << key << " = " << c.value << " was accepted";
        } catch (std::invalid_argument const& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
        // The document of an untouched solver has two uses: it is the reference for the unchanged
        // settings and, further down, the complete document in which a single entry is replaced by
        // the bad value.
        Properties saved;
        TimeDomainMagneticSolver().save(saved);
        Properties fresh;
        solver.save(fresh);
        EXPECT_EQ(fresh.getJson().dump(), saved.getJson().dump())
            << key << ": a refused value changed the settings";

        // The same value in a saved document is refused on restore (NaN and infinity cannot be
        // written as JSON numbers, so those cases are left to the setters).
        if (!std::isfinite(c.value)) continue;
        // The iteration number is written as an integer, as the setter takes it, so that the range
        // of the value is what is tested and not its number type.
        if (key == "IterationNumber")
            saved.save(key, static_cast<int>(c.value));
        else
            saved.save(key, c.value);
        EXPECT_THROW(TimeDomainMagneticSolver{saved}, std::invalid_argument) << key << " = " << c.value;
    }
    // Limits that are accepted.
    TimeDomainMagneticSolver solver;
    // The closed ends of the ranges: 2.0 for relaxation, one iteration, and a relative tolerance
    // of exactly zero. An exception from any of these setters would fail the test.
    solver.setUnderrelaxationFactor(2.0);
    solver.setIterationNumber(1);
    solver.setRelativeTolerance(0.0);
    EXPECT_EQ(solver.getUnderrelaxationFactor(), 2.0);
}

// The restore has no fallback to defaults for the listed keys: leaving out any one of them must
// throw and name that key.
TEST(TimeDomainMagneticSolverSettings, RestoreNeedsEveryKeyAndAKnownCachingName) {
    Properties complete;
    TimeDomainMagneticSolver().save(complete);
    for (char const* key :
         {"IterationNumber", "RelativeTolerance", "AbsoluteTolerance", "UnderrelaxationFactor", "IsFrozen",
          "PreconditionerCaching", "UseHighOrderAcceleration"}) {
        // Every pass erases its key from a fresh copy. Erasing from one common document would pile
        // up missing keys, and the message could then name an earlier one.
        Properties missing = complete;
        missing.getJson().erase(key);
        try {
            TimeDomainMagneticSolver const solver(missing);
            ADD_FAILURE() << key << " missing was accepted";
        } catch (std::exception const& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Unknown key \"") + key + "\" encountered during deserialization.");
        }
    }
    // All keys are present here, so the unreadable caching name is the only possible cause of the
    // exception.
    Properties unknown = complete;
    unknown.save("PreconditionerCaching", std::string("Sometimes"));
    try {
        TimeDomainMagneticSolver const solver(unknown);
        ADD_FAILURE() << "an unknown caching name was accepted";
    } catch (std::exception const& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Properties::load: unknown PreconditionerCaching value 'Sometimes' for key "
                  "'PreconditionerCaching'.");
    }
}

// ---- block solve --------------------------------------------------------------------------------------

/// A field block d_k x_k = b_k on n unknowns whose "potential" starts at `state`; recover adds
/// factor × solution to the state and returns (Σ δ², Σ state²), δ the whole solved vector.
class FieldBlock : public LinearSystemContributionTrait {
public:
    // The vectors are taken by value and moved into the members. The last flag decides whether the
    // block also offers a preconditioner; without one, the conjugate gradient steps are plain
    // enough to work out by hand.
    FieldBlock(fem::Vector diagonal, fem::Vector rhs, fem::Vector state, bool jacobi)
        : diagonal(std::move(diagonal)), rhs(std::move(rhs)), state(std::move(state)), jacobi(jacobi) {}

    std::vector<BlockInfo> getBlockInfos() const override {
        return {BlockInfo{"Field", diagonal.Size(), BlockInfo::Field}};
    }
    // Places the diagonal matrix, the right-hand side and a zero start vector at the position the
    // solver assigned to this block. The method is const, which is why its call counter is
    // mutable.
    std::vector<std::shared_ptr<BlockSubMatrix>>
    setSubMatrices(BlockSystemView const& view, std::vector<int> const& indices) const override {
        ++placed;
        int const i = indices.at(0);
        auto sub = std::make_shared<BlockSubMatrix>();
        auto matrix = std::make_shared<fem::SparseMatrix>(diagonal);
        sub->op = matrix;
        sub->B = rhs;
        sub->X.SetSize(rhs.Size());
        // With a zero start the initial residual is b itself; the residual ratios worked out in
        // the tests below rest on this.
        sub->X = 0.0;
        // For a diagonal matrix the Jacobi preconditioner is the exact inverse, so preconditioned
        // conjugate gradients need a single step apart from rounding. No diagonal entry may be
        // zero.
        if (jacobi) {
            fem::Vector inverse(diagonal.Size());
            for (int k = 0; k < inverse.Size(); ++k)
                inverse(k) = 1.0 / diagonal(k);
            sub->preconditioner = std::make_shared<Jacobi>(inverse);
        }
        // The block operator is given a bare pointer. The matrix stays alive through the returned
        // sub-matrix, which must therefore be kept until the solve is over.
        view.op.SetBlock(i, i, sub->op.get());
        // The block is assigned, not added to, so anything another contribution had written into
        // it earlier would be lost.
        view.rhs.GetBlock(i) = sub->B;
        view.solution.GetBlock(i) = sub->X;
        return {sub};
    }
    // The state is updated first and measured afterwards, so the second number is the size after
    // the step. The first number uses the unscaled solution: with factor 0 the state stays as it
    // is, yet the full length of the correction is still returned. State (1, 1, 1) and solution
    // (1, 2, 3) with factor 1 give (14, 29).
    std::pair<double, double> recover(fem::BlockVector const& solution, std::vector<int> const& indices,
                                      double factor) const override {
        ++recovered;
        lastFactor = factor;
        fem::Vector const& delta = solution.GetBlock(indices.at(0));
        state.Add(factor, delta);
        lastSolution = delta;
        return {delta * delta, reportedSize ? *reportedSize : state * state};
    }
    bool isActive() const override { return active; }

    /// y = D⁻¹ x.
    class Jacobi : public fem::Solver {
    public:
        // The base class is initialised before the member, so the size is read while the argument
        // still holds its data.
        explicit Jacobi(fem::Vector inverse) : fem::Solver(inverse.Size()), inverse(std::move(inverse)) {}
        void Mult(fem::Vector const& x, fem::Vector& y) const override {
            y.SetSize(x.Size());
            for (int k = 0; k < x.Size(); ++k)
                y(k) = inverse(k) * x(k);
        }
        // The inverse is fixed at construction, so a solver that passes its operator on to the
        // preconditioner changes nothing here.
        void SetOperator(fem::Operator const&) override {}

    private:
        fem::Vector inverse;
    };

    fem::Vector diagonal, rhs;
    // Changed by recover, which is const. The last solution is kept unscaled, so a test can see a
    // correction that was never applied.
    mutable fem::Vector state, lastSolution;
    bool jacobi;
    bool active = true;
    // When set, replaces Σ state² in the result of recover, so a test can choose the denominator
    // of the norm, zero included.
    std::optional<double> reportedSize;
    // Numbers of calls to setSubMatrices and recover; zero proves that the solver never reached
    // that stage for this block.
    mutable int placed = 0, recovered = 0;
    // The start value -1 differs from every factor used in the tests (0, 0.5 and 1), so it marks a
    // block that was never recovered.
    mutable double lastFactor = -1.0;
};

/// One circuit row coupled to the field block `field`: [A c; cᵀ d] [x; i] = [b; e].
class CircuitRow : public LinearSystemContributionTrait {
public:
    // The first argument is the position of the field block in the whole system and is used
    // directly as a block index. The tests pass 0, so the field contribution has to be listed
    // first.
    CircuitRow(int field, fem::Vector coupling, double d, double e)
        : field(field), coupling(std::move(coupling)), d(d), e(e) {}

    std::vector<BlockInfo> getBlockInfos() const override {
        return {BlockInfo{"Circuit", 1, BlockInfo::Auxiliary}};
    }
    std::vector<std::shared_ptr<BlockSubMatrix>>
    setSubMatrices(BlockSystemView const& view, std::vector<int> const& indices) const override {
        int const i = indices.at(0);
        // Both coupling matrices are kept in members because the system receives bare pointers to
        // them, while the returned sub-matrix owns only the diagonal entry.
        column = std::make_shared<fem::SparseMatrix>(coupling.Size(), 1);
        row = std::make_shared<fem::SparseMatrix>(1, coupling.Size());
        for (int k = 0; k < coupling.Size(); ++k) {
            column->Set(k, 0, coupling(k));
            row->Set(0, k, coupling(k));
        }
        // Finalize turns the entries into compressed row form, so all of them must have been set
        // before this point.
        column->Finalize();
        row->Finalize();
        fem::Vector diagonal(1);
        diagonal(0) = d;
        auto sub = std::make_shared<BlockSubMatrix>();
        sub->op = std::make_shared<fem::SparseMatrix>(diagonal);
        // The same coefficients go into the column above the diagonal and the row below it, which
        // keeps the whole system symmetric.
        view.op.SetBlock(field, i, column.get());
        view.op.SetBlock(i, field, row.get());
        view.op.SetBlock(i, i, sub->op.get());
        view.rhs.GetBlock(i)(0) = e;
        return {sub};
    }
    // Adds the scaled solution of the row to the current and returns two zeros, so the row has no
    // share in the reported norm.
    std::pair<double, double> recover(fem::BlockVector const& solution, std::vector<int> const& indices,
                                      double factor) const override {
        current += factor * solution.GetBlock(indices.at(0))(0);
        return {0.0, 0.0};
    }

    int field;
    fem::Vector coupling;
    double d, e;
    mutable std::shared_ptr<fem::SparseMatrix> column, row;
    mutable double current = 0.0;
};

// Builds a vector from a braced list, so that the systems can be written out in the tests.
fem::Vector vec(std::initializer_list<double> values) {
    fem::Vector v(static_cast<int>(values.size()));
    int k = 0;
    for (double x : values)
        v(k++) = x;
    return v;
}

/// A weak-form manager for the solve's final clean-up (its forms are not read by the block solve).
struct Manager {
    // Members are initialised in the order of their declaration, and each needs earlier ones: the
    // space points to the mesh of the set-up and to the collection, and the manager takes the
    // space. Reordering the fields would hand out objects that do not exist yet.
    Manager()
        : setup(1, false, 1), collection(1, 3), space(&setup.mesh(), &collection),
          manager(space, AssemblyType::Legacy, false, MatrixType::SymmetricPositiveDefinite, false) {}
    weakformtest::H1Setup setup;
    fem::H1_FECollection collection;
    fem::FiniteElementSpace space;
    WeakFormManager manager;
};

// Runs one block solve and returns what it printed; an empty string means a solve without
// warnings. The result is assigned only if the solve returns, so after an exception it keeps its
// earlier value.
std::string solveCapturing(TimeDomainMagneticSolver const& solver, Manager& m,
                           LinearSystemContributions const& contributions, std::optional<double>& result) {
    testing::internal::CaptureStdout();
    try {
        result = solver.solveBlockSystem(m.manager, contributions);
    } catch (...) {
        // The capture has to be ended on this path too, because GoogleTest allows only one capture
        // of standard output at a time and the next one would abort. The text is dropped here.
        testing::internal::GetCapturedStdout();
        throw;
    }
    return testing::internal::GetCapturedStdout();
}

TEST(TimeDomainMagneticBlockSolve, AFieldBlockAloneAndWithAnEliminatedCircuitRowAreSolvedExactly) {
    Machine const machine(false, Verbosity::DEFAULT);
    Manager m;
    TimeDomainMagneticSolver solver;
    // The tolerance is tighter than the 1e-13 and 1e-12 allowed in the comparisons, so the checks
    // are not limited by an early stop of the iteration.
    solver.setRelativeTolerance(1e-14);

    // D x = b alone from the state (1, 1, 1): x = (1, 2, 3) and the norm |x| / |state + x|.
    auto field = std::make_shared<FieldBlock>(vec({2, 4, 8}), vec({2, 8, 24}), vec({1, 1, 1}), true);
    std::optional<double> norm;
    EXPECT_EQ(solveCapturing(solver, m, {field}, norm), "");
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(field->state(k), 2.0 + k, 1e-13);
    ASSERT_TRUE(norm);
    // The correction gives 1 + 4 + 9 = 14, and the state after the step, (2, 3, 4), gives 4 + 9 +
    // 16 = 29.
    EXPECT_NEAR(*norm, std::sqrt(14.0 / 29.0), 1e-13);
    EXPECT_EQ(field->lastFactor, 1.0);
    ASSERT_EQ(solver.getCgIterationCounts().size(), 1u);

    // [D c; cᵀ d] [x; i] = [b; e], solved densely for comparison; the row's current is recovered too.
    auto coupled = std::make_shared<FieldBlock>(vec({2, 4, 8}), vec({1, 2, 3}), vec({0, 0, 0}), false);
    // Fixes the size at 1 whatever the state; the norm of this second solve is not compared with
    // anything.
    coupled->reportedSize = 1.0;
    // The negative diagonal entry -5 makes the full system indefinite, which conjugate gradients
    // cannot be relied on to handle. Eliminating the row leaves D - c cᵀ / d = D + c cᵀ / 5, which
    // is positive definite, and the current follows as i = (2 - cᵀx) / -5.
    auto circuit = std::make_shared<CircuitRow>(0, vec({1, -1, 0.5}), -5.0, 2.0);
    // Both the field state and the current start at zero, so with factor 0.5 each must end at half
    // of the exact solution.
    solver.setUnderrelaxationFactor(0.5);
    EXPECT_EQ(solveCapturing(solver, m, {coupled, circuit}, norm), "");
    // The reference is the full 4 × 4 system solved directly, without elimination. Its solution is
    // about (0.657, 0.422, 0.395, -0.314), so the current should end near -0.157.
    fem::DenseMatrix K(4);
    K = 0.0;
    double const d[3] = {2, 4, 8}, c[3] = {1, -1, 0.5};
    for (int k = 0; k < 3; ++k) {
        K(k, k) = d[k];
        K(k, 3) = K(3, k) = c[k];
    }
    K(3, 3) = -5.0;
    fem::Vector rhs = vec({1, 2, 3, 2}), exact(4);
    fem::DenseMatrixInverse(K).Mult(rhs, exact);
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(coupled->state(k), 0.5 * exact(k), 1e-12) << k;
    EXPECT_NEAR(circuit->current, 0.5 * exact(3), 1e-12);
    // The counts pile up over the solves of one solver object, with one entry for each solve, not
    // for each contribution.
    EXPECT_EQ(solver.getCgIterationCounts().size(), 2u);
}

// The two rules for a solve stopped by its iteration limit: final / initial residual of at most ½
// is a failed step (the warning, then an error, the state unchanged); above ½ the correction is
// discarded, the state is unchanged and the norm of the unapplied correction is reported.
TEST(TimeDomainMagneticBlockSolve, AStoppedSolveFailsOrDiscardsItsCorrectionByItsResidualDrop) {
    Machine const machine(false, Verbosity::DEFAULT);
    Manager m;
    TimeDomainMagneticSolver solver;
    // A single iteration together with a tolerance it cannot reach forces both solves below to
    // stop at the limit, so only their residual ratios decide between the two rules.
    solver.setIterationNumber(1);
    solver.setRelativeTolerance(1e-14);

    // One unpreconditioned CG step on diag(1, 2), b = (1, 1): r1 = (1/3, -1/3), a drop to 1/3.
    auto kept = std::make_shared<FieldBlock>(vec({1, 2}), vec({1, 1}), vec({1, 1}), false);
    std::optional<double> norm;
    // The capture is done by hand because solveCapturing drops the printed text when the solve
    // throws, and here the warning printed before the exception is checked as well.
    testing::internal::CaptureStdout();
    try {
        solver.solveBlockSystem(m.manager, {kept});
        ADD_FAILURE() << "the unconverged solve returned";
    } catch (std::runtime_error const& e) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The residual figure that follows in the message is left open.
        EXPECT_EQ(
            std::string(e.what()).rfind("TimeDomainMagneticModel: the linear solve did not converge within 1 "
                                        "iterations (residual norm ",
                                        0),
            0u)
            << e.what();
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[WARNING] TimeDomainMagneticModel: Iterative solver failed to converge. Results might be "
                   "inaccurate.\n");
    // A failed step never reaches recover. The discarded step below does reach it, but with factor
    // 0.
    EXPECT_EQ(kept->recovered, 0);
    EXPECT_EQ(kept->state(0), 1.0);
    EXPECT_EQ(kept->state(1), 1.0);

    // On diag(1, 1000) the step barely moves the residual: 0.998 of the initial one.
    auto discarded = std::make_shared<FieldBlock>(vec({1, 1000}), vec({1, 1}), vec({3, 4}), false);
    // From r0 = (1, 1) the step length is 2 / 1001, which leaves r1 = (999 / 1001, -999 / 1001).
    // The ratio 0.998 is above ½, so the solve returns normally instead of throwing.
    out = solveCapturing(solver, m, {discarded}, norm);
    EXPECT_EQ(out, "[WARNING] TimeDomainMagneticModel: Iterative solver made no progress (relative residual "
                   "9.98e-01); discarding the correction — the iterate is already at the residual floor.\n");
    EXPECT_EQ(discarded->state(0), 3.0);
    EXPECT_EQ(discarded->state(1), 4.0);
    EXPECT_EQ(discarded->lastFactor, 0.0);
    ASSERT_TRUE(norm);
    // The state (3, 4) has length 5 and is not changed. The correction is about (0.002, 0.002), so
    // the reported norm is near 5.7e-4. The check for a value above zero makes sure that the
    // comparison is not one of two zeros.
    double const unapplied = std::sqrt(discarded->lastSolution * discarded->lastSolution) / 5.0;
    EXPECT_GT(unapplied, 0.0);
    EXPECT_DOUBLE_EQ(*norm, unapplied);
    // The solve that threw is counted as well, so both appear with their one iteration.
    EXPECT_EQ(solver.getCgIterationCounts(), (std::vector<int>{1, 1}));
}

// A non-finite right-hand side must end in an exception before recover is called, so the state
// keeps its start values.
TEST(TimeDomainMagneticBlockSolve, NonFiniteSolvesThrowAndChangeNothing) {
    Machine const machine(false, Verbosity::DEFAULT);
    Manager m;
    TimeDomainMagneticSolver const solver;
    // The two values behave differently: infinity still compares as larger than any limit, while
    // every ordered comparison with NaN is false. Both have to be recognised.
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        auto field = std::make_shared<FieldBlock>(vec({1, 1}), vec({1, bad}), vec({1, 2}), false);
        std::optional<double> norm;
        try {
            solveCapturing(solver, m, {field}, norm);
            ADD_FAILURE() << "a solve with " << bad << " in its right-hand side was accepted";
        } catch (std::runtime_error const& e) {
            EXPECT_NE(std::string(e.what()).find("non-finite residual"), std::string::npos) << e.what();
        }
        EXPECT_EQ(field->recovered, 0);
        EXPECT_EQ(field->state(0), 1.0);
        EXPECT_EQ(field->state(1), 2.0);
    }
}

TEST(TimeDomainMagneticBlockSolve, InactiveContributionsAreSkippedAndZeroSizesDoNotDivideByZero) {
    Machine const machine(false, Verbosity::DEFAULT);
    Manager m;
    TimeDomainMagneticSolver solver;
    // The solution is 2e-150 / 2 = 1e-150, and its square 1e-300 is still a normal double. With a
    // reported size of 0 the denominator is raised to DBL_MIN, so the norm is finite, about 6.7e3,
    // instead of a division by zero.
    auto field = std::make_shared<FieldBlock>(vec({2}), vec({2e-150}), vec({0}), true);
    field->reportedSize = 0.0;
    // This block has a valid, solvable system, so its inactive flag alone is the reason for
    // leaving it out.
    auto idle = std::make_shared<FieldBlock>(vec({1}), vec({1}), vec({0}), true);
    idle->active = false;
    std::optional<double> norm;
    EXPECT_EQ(solveCapturing(solver, m, {field, idle}, norm), "");
    EXPECT_EQ(idle->placed, 0);
    EXPECT_EQ(idle->recovered, 0);
    ASSERT_TRUE(norm);
    EXPECT_DOUBLE_EQ(*norm, std::sqrt(1e-300 / DBL_MIN));

    // Frozen: nothing assembled, solved or counted.
    solver.setFrozen(true);
    std::size_t const counts = solver.getCgIterationCounts().size();
    EXPECT_FALSE(solver.solve(m.manager, {}, {field}));
    EXPECT_EQ(solver.getCgIterationCounts().size(), counts);
    // The one placement comes from the solve before freezing; the frozen call added none.
    EXPECT_EQ(field->placed, 1);

    // No active contribution at all is refused.
    EXPECT_THROW(solver.solveBlockSystem(m.manager, {idle}), std::runtime_error);
}

// ---- the auxiliary-space preconditioner cache -------------------------------------------------------------

/// curl-curl + mass on the order-1 Nédélec space of the test manager's mesh.
std::unique_ptr<fem::HypreParMatrix> curlCurlMatrix(fem::FiniteElementSpace& space) {
    fem::BilinearForm form(&space);
    // The integrators refer to this coefficient instead of copying it, so it must live until the
    // assembly is done.
    fem::ConstantCoefficient one(1.0);
    // The form takes ownership of the integrators it is given and deletes them itself.
    form.AddDomainIntegrator(new fem::CurlCurlIntegrator(one));
    // The curl of a gradient is zero, so the curl-curl term alone would be singular; the mass term
    // makes the matrix positive definite.
    form.AddDomainIntegrator(new fem::VectorFEMassIntegrator(one));
    form.Assemble();
    form.Finalize();
    return std::make_unique<fem::HypreParMatrix>(form.SpMat());
}

// With geometry caching the set-up is built once per space and singular flag and only handed each new
// matrix; a new space or flag forces a build; without caching every request builds and nothing is kept.
TEST(TimeDomainMagneticAmsCache, GeometryCachingReusesTheSetUpAndOffRebuildsIt) {
    Machine const machine(false, Verbosity::DEFAULT);
    Manager m;
    fem::ND_FECollection collection(1, 3);
    // Both spaces are built from the same mesh and collection. They differ only as objects, so the
    // cache has to tell them apart by identity and not by content.
    fem::FiniteElementSpace space(&m.setup.mesh(), &collection), other(&m.setup.mesh(), &collection);
    auto const A = curlCurlMatrix(space);

    AmsPreconditionerCache cache;
    auto const first = cache.get(space, 1, *A, false, true);
    ASSERT_TRUE(first);
    EXPECT_EQ(cache.get(space, 1, *A, false, true), first);    // reused, handed the matrix
    auto const singular = cache.get(space, 1, *A, true, true); // the flag changed
    EXPECT_NE(singular, first);
    EXPECT_EQ(cache.get(space, 1, *A, true, true), singular);
    // The flag stays as in the request before, so the different space alone must cause this build.
    EXPECT_NE(cache.get(other, 1, *A, true, true), singular); // the space changed

    AmsPreconditionerCache off;
    auto const a = off.get(space, 1, *A, false, false);
    auto const b = off.get(space, 1, *A, false, false);
    EXPECT_NE(a, b);
    // With caching off the cache keeps no set-up of its own, so there is nothing a later request
    // could reuse by mistake.
    EXPECT_FALSE(off.preconditioner);

    // The rule itself, with a counting build: a reuse hands the operator, a forced request builds.
    struct Counting : fem::Solver {
        // Counts how often a matrix was handed over, which is how a reuse can be told from a
        // build.
        int operators = 0;
        void Mult(fem::Vector const& x, fem::Vector& y) const override { y = x; }
        void SetOperator(fem::Operator const&) override { ++operators; }
    };
    AmsPreconditionerCache rule;
    int builds = 0;
    // Stands in for the costly set-up: each call is counted and returns a new object whose own
    // counter is zero.
    auto build = [&]() -> std::shared_ptr<fem::Solver> {
        ++builds;
        return std::make_shared<Counting>();
    };
    // The first flag forces a build and the second allows caching. Nothing is stored yet, so this
    // request builds although it is not forced.
    auto const p = rule.reuseOrBuild(false, true, *A, build);
    rule.reuseOrBuild(false, true, *A, build);
    EXPECT_EQ(builds, 1);
    // Exactly one hand-over after two requests: the reuse passed the matrix on, while the first
    // request left that to the build.
    EXPECT_EQ(dynamic_cast<Counting&>(*p).operators, 1);
    // The force flag wins over a stored set-up even with caching allowed, so the number of builds
    // goes from 1 to 2.
    rule.reuseOrBuild(true, true, *A, build);
    EXPECT_EQ(builds, 2);
}

} // namespace
