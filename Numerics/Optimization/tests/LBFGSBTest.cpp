// The L-BFGS-B front end on problems with known minimisers: a bounded quadratic whose bounds are all
// active at the end, Rosenbrock with an active upper bound, the task-word groups, the iteration and
// evaluation limits, free and projected variables, input errors and exceptions passing through.
#include "Numerics/Optimization/LBFGSB.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

using ostrel::Numerics::Optimization::LBFGSB;

namespace {

/// ½xᵀAx − bᵀx with A = tridiag(−1, 2, −1), b = 3.
double tridiagonalQuadratic(const std::vector<double>& x, std::vector<double>& g) {
    // The gradient is Ax − b and is written in full on each call, so g needs no clearing by the
    // caller, only the size of x.
    const size_t n = x.size();
    double f = 0.0;
    for (size_t i = 0; i < n; ++i) {
        // Row i of Ax: twice the entry minus its neighbours, with the missing neighbour left out
        // at both ends. For x all ones an inner row gives 0 and an end row gives 1.
        double ax = 2.0 * x[i];
        if (i > 0) ax -= x[i - 1];
        if (i + 1 < n) ax -= x[i + 1];
        g[i] = ax - 3.0;
        // Row i's share of ½xᵀAx − bᵀx. It reuses ax, so the value and the gradient come from the
        // same product.
        f += 0.5 * x[i] * ax - 3.0 * x[i];
    }
    return f;
}

// The unbounded minimum is f = 0 at (1, 1). With x[0] held at 0.5 the second term vanishes at x[1]
// = 0.25, which leaves f = (1 − 0.5)² = 0.25.
double rosenbrock(const std::vector<double>& x, std::vector<double>& g) {
    const double a = 1.0 - x[0], b = x[1] - x[0] * x[0];
    g[0] = -2.0 * a - 400.0 * x[0] * b;
    g[1] = 200.0 * b;
    return a * a + 100.0 * b * b;
}

} // namespace

TEST(LBFGSB, BoundedQuadraticEndsOnItsActiveBounds) {
    const LBFGSB::Result r = LBFGSB::minimize(tridiagonalQuadratic, std::vector<double>(10, 0.0),
                                              std::vector<double>(10, -1.0), std::vector<double>(10, 1.0));
    EXPECT_EQ(r.message, "converged");
    EXPECT_EQ(r.task, 20);
    ASSERT_EQ(r.x.size(), 10u);
    // At x = 1 the gradient is −3 in the inner rows and −2 at the ends, so each variable is pushed
    // up against its bound. The comparison is exact because an active variable must sit on the
    // bound itself, not near it.
    for (double v : r.x)
        EXPECT_EQ(v, 1.0);
    // For ten ones xᵀAx = 2, from the two end rows, and bᵀx = 30, so f = 1 − 30 = −29.
    EXPECT_DOUBLE_EQ(r.f, -29.0);
    EXPECT_GE(r.iterations, 1);
    EXPECT_GE(r.evaluations, r.iterations);
}

TEST(LBFGSB, RosenbrockWithAnActiveUpperBound) {
    const double inf = std::numeric_limits<double>::infinity();
    LBFGSB::Options options;
    // Zero switches the iteration limit off rather than allowing no iterations: the run is
    // expected to reach convergence. The two tolerances below are set tight so that the result can
    // be held to 1e-5.
    options.max_iterations = 0;
    options.factr = 10.0;
    options.pgtol = 1e-10;
    const LBFGSB::Result r = LBFGSB::minimize(rosenbrock, {-1.2, 1.0}, {-inf, -inf}, {0.5, inf}, options);
    EXPECT_NEAR(r.x[0], 0.5, 1e-5);
    EXPECT_NEAR(r.x[1], 0.25, 1e-5);
    EXPECT_NEAR(r.f, 0.25, 1e-5);
    EXPECT_EQ(r.message, "converged");
}

TEST(LBFGSB, TaskWordsMapToTheirGroups) {
    // Words with different endings share a code when they belong to one group: both convergence
    // tests give 20, and both requests for a function value give 10. An abnormal line search end
    // falls to 0, the same code that reads "terminated" below.
    const std::vector<std::pair<std::string, int>> cases = {
        {"FG_START", 10},
        {"FG_LNSRCH", 10},
        {"NEW_X", 2},
        {"CONVERGENCE: NORM_OF_PROJECTED_GRADIENT_<=_PGTOL", 20},
        {"CONVERGENCE: REL_REDUCTION_OF_F_<=_FACTR*EPSMCH", 20},
        {"STOP: CPU", 30},
        {"WARNING: ROUNDING ERRORS PREVENT PROGRESS", 100},
        {"ERROR: N .LE. 0", 200},
        {"ABNORMAL_TERMINATION_IN_LNSRCH", 0},
        {"", 0}};
    for (const auto& [word, code] : cases)
        EXPECT_EQ(LBFGSB::taskCode(word), code) << word;
    EXPECT_EQ(LBFGSB::taskMessage(20), "converged");
    EXPECT_EQ(LBFGSB::taskMessage(30), "stopped");
    EXPECT_EQ(LBFGSB::taskMessage(100), "warning: line search could not make further progress");
    EXPECT_EQ(LBFGSB::taskMessage(200), "error: invalid input to L-BFGS-B");
    EXPECT_EQ(LBFGSB::taskMessage(0), "terminated");
}

// Input the library refuses has no result (an empty x with f = 0 would read as a perfect minimum): it
// raises with the library's word, and the objective is never called.
TEST(LBFGSB, InvalidInputRaisesAndFunIsNeverCalled) {
    // Counts the objective's calls through the wrapper below, so that a refusal can be shown to
    // come before the first evaluation.
    int calls = 0;
    auto counted = [&](const std::vector<double>& x, std::vector<double>& g) {
        ++calls;
        return tridiagonalQuadratic(x, g);
    };
    // Turns the expected exception into its text. Only invalid_argument is caught, so an error of
    // another type escapes and fails the test instead of being compared as a message.
    auto messageOf = [](auto&& f) {
        try {
            f();
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("(no error)");
    };
    EXPECT_EQ(messageOf([&] { LBFGSB::minimize(counted, {}, {}, {}); }),
              "LBFGSB::minimize: L-BFGS-B refused its input: ERROR: N .LE. 0");
    // The second variable has lower bound 1 above upper bound 0. Only the start of the message is
    // compared below, which leaves the library's wording after "ERROR: " open.
    const std::string crossed = messageOf([&] {
        LBFGSB::minimize(counted, {0.5, 0.5}, {0.0, 1.0}, {1.0, 0.0});
    });
    EXPECT_EQ(crossed.rfind("LBFGSB::minimize: L-BFGS-B refused its input: ERROR: ", 0), 0U) << crossed;
    EXPECT_EQ(calls, 0);
    // Here the vectors disagree in length: two start values and two upper bounds against one lower
    // bound.
    EXPECT_THROW(LBFGSB::minimize(counted, {0.5, 0.5}, {0.0}, {1.0, 1.0}), std::invalid_argument);
}

TEST(LBFGSB, IterationAndEvaluationLimits) {
    LBFGSB::Options options;
    // With a limit of one, the observer must still be told of iterate 1 before the run ends, which
    // is why seen is expected to hold exactly that number.
    options.max_iterations = 1;
    std::vector<int> seen;
    const LBFGSB::Result one = LBFGSB::minimize(
        rosenbrock, {-1.2, 1.0}, {-5.0, -5.0}, {5.0, 5.0}, options,
        [&](const std::vector<double>&, const LBFGSB::IterateInfo& info) { seen.push_back(info.iteration); });
    EXPECT_EQ(one.message, "maximum iterations reached");
    EXPECT_EQ(one.iterations, 1);
    EXPECT_EQ(seen, std::vector<int>{1});
    // The iteration limit is switched off again so that the evaluation limit is the one that ends
    // the second run.
    options.max_iterations = 0;
    options.max_evaluations = 5;
    const LBFGSB::Result five = LBFGSB::minimize(rosenbrock, {-1.2, 1.0}, {-5.0, -5.0}, {5.0, 5.0}, options);
    EXPECT_EQ(five.message, "maximum evaluations reached");
    // A lower bound rather than equality: the check accepts a run that ends with more evaluations
    // than the limit names.
    EXPECT_GE(five.evaluations, 5);
}

TEST(LBFGSB, FreeVariablesAndProjectedStart) {
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    // (x − 3)² + (y + 2)² with NaN and infinite bounds: free, minimum (3, −2).
    auto bowl = [](const std::vector<double>& x, std::vector<double>& g) {
        g[0] = 2.0 * (x[0] - 3.0);
        g[1] = 2.0 * (x[1] + 2.0);
        return (x[0] - 3.0) * (x[0] - 3.0) + (x[1] + 2.0) * (x[1] + 2.0);
    };
    // The first variable has NaN on both sides and the second has infinities, so both spellings of
    // "no bound" are covered in one run.
    const LBFGSB::Result r = LBFGSB::minimize(bowl, {0.0, 0.0}, {nan, -inf}, {nan, inf});
    EXPECT_NEAR(r.x[0], 3.0, 1e-6);
    EXPECT_NEAR(r.x[1], -2.0, 1e-6);
    // A start outside the box is projected before the first evaluation.
    bool first = true;
    // Wraps bowl to look at the first point only. The start (7, −9) clipped to [−1, 1]² is (1,
    // −1), and later calls pass through unchecked.
    auto checked = [&](const std::vector<double>& x, std::vector<double>& g) {
        if (first) {
            EXPECT_EQ(x, (std::vector<double>{1.0, -1.0}));
            first = false;
        }
        return bowl(x, g);
    };
    const LBFGSB::Result p = LBFGSB::minimize(checked, {7.0, -9.0}, {-1.0, -1.0}, {1.0, 1.0});
    // Proves that the wrapper ran at all; without a call the check inside it would be skipped
    // silently.
    EXPECT_FALSE(first);
    // The bowl is separable, so its bounded minimiser is the free one, (3, −2), clipped to the
    // box: (1, −1), the same point as the projected start.
    EXPECT_EQ(p.x, (std::vector<double>{1.0, -1.0}));
}

TEST(LBFGSB, ExceptionsAndNonFiniteValuesPassThrough) {
    auto throwing = [](const std::vector<double>&, std::vector<double>&) -> double {
        throw std::logic_error("from fun");
    };
    EXPECT_THROW(LBFGSB::minimize(throwing, {1.0}, {-2.0}, {2.0}), std::logic_error);
    LBFGSB::Options options;
    EXPECT_THROW(LBFGSB::minimize(rosenbrock, {-1.2, 1.0}, {-5, -5}, {5, 5}, options,
                                  [](const std::vector<double>&, const LBFGSB::IterateInfo&) {
                                      throw std::domain_error("from callback");
                                  }),
                 std::domain_error);
    EXPECT_THROW(LBFGSB::minimize(LBFGSB::Function{}, {1.0}, {-2.0}, {2.0}), std::bad_function_call);
    // A NaN value with a finite gradient here, and a finite value with an infinite gradient
    // further down: each case can be refused only by the check on its own quantity.
    auto nan_value = [](const std::vector<double>&, std::vector<double>& g) {
        g[0] = 1.0;
        return std::nan("");
    };
    EXPECT_THROW(LBFGSB::minimize(nan_value, {1.0}, {-2.0}, {2.0}), std::runtime_error);
    auto inf_gradient = [](const std::vector<double>&, std::vector<double>& g) {
        g[0] = std::numeric_limits<double>::infinity();
        return 1.0;
    };
    EXPECT_THROW(LBFGSB::minimize(inf_gradient, {1.0}, {-2.0}, {2.0}), std::runtime_error);
}

namespace {

/// The chained Rosenbrock function of n variables.
double chainedRosenbrockLbfgsb(const std::vector<double>& x, std::vector<double>& g) {
    double f = 0.0;
    // Inner variables collect gradient parts from two neighbouring terms, so the loop adds to g
    // and must begin from zero; values left from an earlier call would otherwise be summed in.
    std::fill(g.begin(), g.end(), 0.0);
    // The bound is written as i + 1 < size because size − 1 would wrap around for an empty x.
    // Seven variables give six terms.
    for (size_t i = 0; i + 1 < x.size(); ++i) {
        const double a = 1.0 - x[i], b = x[i + 1] - x[i] * x[i];
        f += a * a + 100.0 * b * b;
        g[i] += -2.0 * a - 400.0 * x[i] * b;
        g[i + 1] += 200.0 * b;
    }
    return f;
}

// What the observer was handed at one iterate. x is copied, so the record does not depend on the
// vector passed to the callback once that call has returned.
struct LbfgsbIterate {
    std::vector<double> x;
    LBFGSB::IterateInfo info;
};

// An empty type of the test's own, so no library error can be mistaken for it. It ends a run from
// the observer, and it is also thrown by objectives that must not be called.
struct StopLbfgsbRun {};

} // namespace

// A run continued from its state (stopped by the iteration limit, or by an exception from the observer,
// with another minimisation run in between) reports the iterates and ends on the result of the run
// that never stopped, bit for bit; a state whose iterate the limits end returns at once.
TEST(LBFGSB, ARunContinuedFromItsStateEndsBitForBitAsTheRunThatNeverStopped) {
    const std::vector<double> x0{-1.2, 1.0, -1.2, 1.0, -1.2, 1.0, 0.5};
    // The last upper bound, 0.8, keeps the free minimiser, all ones, out of reach, so the run has
    // a bound to deal with as well as a long curved valley.
    const std::vector<double> lower(7, -2.0), upper{2.0, 2.0, 2.0, 2.0, 2.0, 2.0, 0.8};
    LBFGSB::Options options;
    options.m = 4;
    options.max_iterations = 0;
    options.factr = 10.0;
    options.pgtol = 1e-9;
    std::vector<LbfgsbIterate> whole;
    const LBFGSB::Result reference =
        LBFGSB::minimize(chainedRosenbrockLbfgsb, x0, lower, upper, options,
                         [&](const std::vector<double>& x, const LBFGSB::IterateInfo& i) {
                             whole.push_back({x, i});
                         });
    ASSERT_EQ(reference.message, "converged");
    // The stop at iterate 5 has to fall well inside the run: more than 12 iterates leave at least
    // 8 to compare after it, and the run outlasts its memory of 4 corrections.
    ASSERT_GT(whole.size(), 12u);

    // Exact equality throughout: a continued run that differs in the last bit of one value counts
    // as a different run.
    auto same = [](const LbfgsbIterate& a, const LbfgsbIterate& b) {
        EXPECT_EQ(a.x, b.x);
        EXPECT_EQ(a.info.iteration, b.info.iteration);
        EXPECT_EQ(a.info.evaluations, b.info.evaluations);
        EXPECT_EQ(a.info.f, b.info.f);
        EXPECT_EQ(a.info.projected_gradient_norm, b.info.projected_gradient_norm);
    };
    for (const bool by_exception : {false, true}) {
        SCOPED_TRACE(by_exception ? "stopped by the observer" : "stopped by the limit");
        std::vector<LbfgsbIterate> seen;
        auto observe = [&](const std::vector<double>& x, const LBFGSB::IterateInfo& i) {
            seen.push_back({x, i});
            // The iterate is recorded before the throw, so both ways of stopping leave five
            // entries in seen.
            if (by_exception && i.iteration == 5) throw StopLbfgsbRun{};
        };
        LBFGSB::Options first = options;
        if (!by_exception) first.max_iterations = 5;
        LBFGSB::State state = LBFGSB::start(x0, lower, upper, first);
        if (by_exception) {
            // The state is held by the caller and must stay usable although resume is left by an
            // exception.
            EXPECT_THROW(LBFGSB::resume(chainedRosenbrockLbfgsb, state, first, observe), StopLbfgsbRun);
        } else {
            const LBFGSB::Result part = LBFGSB::resume(chainedRosenbrockLbfgsb, state, first, observe);
            EXPECT_EQ(part.message, "maximum iterations reached");
            // Asked again with the same limit: the run ends where it stands, with nothing evaluated.
            const LBFGSB::Result again = LBFGSB::resume(
                [](const std::vector<double>&, std::vector<double>&) -> double { throw StopLbfgsbRun{}; },
                state, first, observe);
            EXPECT_EQ(again.x, part.x);
            EXPECT_EQ(again.evaluations, part.evaluations);
            EXPECT_EQ(again.message, "maximum iterations reached");
        }
        // In the limit case this also shows that the second resume did not report iterate 5 again.
        ASSERT_EQ(seen.size(), 5u);
        EXPECT_TRUE(state.at_iterate);
        EXPECT_EQ(state.iteration(), 5);
        // whole counts from zero, so iterate 5 is entry 4.
        EXPECT_EQ(state.iterate(), whole[4].x);
        // Another minimisation in between, and the state copied as a save would.
        LBFGSB::minimize(rosenbrock, {-1.2, 1.0}, {-5.0, -5.0}, {5.0, 5.0});
        LBFGSB::State copied = state;
        // The full options lift the limit. The same observer still throws at iteration 5 in the
        // exception case, so the continued run must go on with iterate 6 and not repeat the fifth.
        const LBFGSB::Result rest = LBFGSB::resume(chainedRosenbrockLbfgsb, copied, options, observe);
        ASSERT_EQ(seen.size(), whole.size());
        for (size_t k = 0; k < whole.size(); ++k)
            same(seen[k], whole[k]);
        EXPECT_EQ(rest.x, reference.x);
        EXPECT_EQ(rest.f, reference.f);
        EXPECT_EQ(rest.iterations, reference.iterations);
        // The count carries on through the state, so it covers the evaluations from before the
        // stop as well.
        EXPECT_EQ(rest.evaluations, reference.evaluations);
        EXPECT_EQ(rest.message, "converged");
        // A finished run gives its result again without evaluating.
        const LBFGSB::Result done = LBFGSB::resume(
            [](const std::vector<double>&, std::vector<double>&) -> double { throw StopLbfgsbRun{}; }, copied,
            options, {});
        EXPECT_EQ(done.x, reference.x);
        EXPECT_EQ(done.message, "converged");
    }
    // The state belongs to its number of corrections.
    LBFGSB::State state = LBFGSB::start(x0, lower, upper, options);
    LBFGSB::Options other = options;
    // The state was started with m = 4, so resuming with 5 must be refused rather than run on
    // storage laid out for another size.
    other.m = 5;
    EXPECT_THROW(LBFGSB::resume(chainedRosenbrockLbfgsb, state, other, {}), std::invalid_argument);
}
