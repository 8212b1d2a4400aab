/*
 * Checks the time integrators on 2 x 2 linear systems x' = A x. One test integrates to t = 1 with
 * two step sizes and reads the order of convergence from the ratio of the errors. The other takes
 * a single step and compares the times at which the operator was evaluated, which LinearSystem
 * logs on each explicit or implicit call. In both, a solver is initialised with the operator
 * before its first step.
 */
#include "Fem/linalg/densemat.hpp"
#include "Fem/linalg/ode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

using namespace fem;

namespace {
/// x' = A x for a constant 2 x 2 matrix A; records the time of every evaluation.
class LinearSystem : public TimeDependentOperator {
public:
    explicit LinearSystem(const DenseMatrix& A) : TimeDependentOperator(A.Height()), A_(A) {}
    void Mult(const Vector& x, Vector& k) const override {
        times.push_back(GetTime());
        A_.Mult(x, k);
    }
    // The slope k is taken at the end of the step, k = A (x + dt k); moving the dt term to the
    // left gives the system solved here.
    void ImplicitSolve(const double dt, const Vector& x, Vector& k) override {
        times.push_back(GetTime());
        // (I - dt A) k = A x
        DenseMatrix M(A_);
        M *= -dt;
        for (int i = 0; i < M.Height(); i++)
            M(i, i) += 1.0;
        Vector Ax;
        A_.Mult(x, Ax);
        DenseMatrixInverse(M).Mult(Ax, k);
    }
    // Mutable because the const Mult appends to it.
    mutable std::vector<double> times;

private:
    // Held by value, since StageTimes constructs the system from a temporary matrix.
    DenseMatrix A_;
};

DenseMatrix Matrix2(double a, double b, double c, double d) {
    DenseMatrix A(2);
    A(0, 0) = a;
    A(0, 1) = b;
    A(1, 0) = c;
    A(1, 1) = d;
    return A;
}
} // namespace

TEST(ODESolvers, ConvergeAtTheirOrders) {
    struct Case {
        int type;
        double order;
    };
    const Case cases[] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {11, 1}};
    // A scalar decay (y' = -y, as a diagonal system) and a rotation (y'' = -y): exact solutions known.
    struct Problem {
        const char* name;
        DenseMatrix A;
        std::function<void(double, Vector&)> exact;
    };
    // The decay rates differ (1 and 2) and the rotation couples the components: y0' = y1, y1' =
    // -y0, starting from (0, 1).
    const Problem problems[] = {
        {"decay", Matrix2(-1, 0, 0, -2),
         [](double t, Vector& y) {
             y.SetSize(2);
             y[0] = std::exp(-t);
             y[1] = std::exp(-2 * t);
         }},
        {"rotation", Matrix2(0, 1, -1, 0),
         [](double t, Vector& y) {
             y.SetSize(2);
             y[0] = std::sin(t);
             y[1] = std::cos(t);
         }},
    };
    for (const Problem& p : problems)
        for (const Case& c : cases) {
            double err[2];
            for (int r = 0; r < 2; r++) {
                // 20 steps, then 40: dt halves from 0.05 to 0.025.
                const int steps = 20 << r;
                LinearSystem f(p.A);
                auto solver = ODESolver::Select(c.type);
                solver->Init(f);
                Vector x;
                p.exact(0.0, x);
                double t = 0.0, dt = 1.0 / steps;
                for (int s = 0; s < steps; s++)
                    solver->Step(x, t, dt);
                EXPECT_NEAR(t, 1.0, 1e-14);
                Vector ex;
                p.exact(1.0, ex);
                x -= ex;
                err[r] = x.Normlinf();
            }
            // An error of C dt^p shrinks by 2^p when dt halves, so order 4 gives a ratio near 16
            // and a rate near 4.
            const double rate = std::log2(err[0] / err[1]);
            EXPECT_NEAR(rate, c.order, 0.2)
                << p.name << ", solver " << c.type << ": errors " << err[0] << ", " << err[1];
        }
    EXPECT_THROW(ODESolver::Select(5), ErrorException);
}

TEST(ODESolvers, StageTimes) {
    struct Case {
        std::function<std::unique_ptr<ODESolver>()> make;
        std::vector<double> times;
    };
    // With t = 1 and dt = 0.5, a stage at fraction c of the step is evaluated at 1 + 0.5 c: the
    // midpoint is 1.25, and backward Euler evaluates only at the end, 1.5.
    const Case cases[] = {
        {[] { return ODESolver::Select(1); }, {1.0}},
        {[] { return ODESolver::Select(2); }, {1.0, 1.25}},
        {[] { return std::make_unique<RK2Solver>(); }, {1.0, 1.0 + 0.5 * 2.0 / 3.0}},
        {[] { return ODESolver::Select(3); }, {1.0, 1.5, 1.25}},
        {[] { return ODESolver::Select(4); }, {1.0, 1.25, 1.25, 1.5}},
        {[] { return ODESolver::Select(11); }, {1.5}},
    };
    for (const Case& c : cases) {
        // A new operator for each case starts with an empty log.
        LinearSystem f(Matrix2(-1, 0, 0, -1));
        auto solver = c.make();
        solver->Init(f);
        Vector x{1.0, 2.0};
        double t = 1.0, dt = 0.5;
        solver->Step(x, t, dt);
        EXPECT_EQ(t, 1.5);
        // Fatal on mismatch, so the loop below cannot index past the shorter list.
        ASSERT_EQ(f.times.size(), c.times.size());
        for (std::size_t i = 0; i < c.times.size(); i++)
            EXPECT_DOUBLE_EQ(f.times[i], c.times[i]) << i;
    }
    // An operator without an implicit solve refuses backward Euler.
    struct ExplicitOnly : TimeDependentOperator {
        ExplicitOnly() : TimeDependentOperator(1) {}
        void Mult(const Vector& x, Vector& k) const override { k = x; }
    } g;
    auto be = ODESolver::Select(11);
    be->Init(g);
    Vector x{1.0};
    double t = 0, dt = 0.1;
    // Init must accept the operator; the error is expected only once a step asks for the implicit
    // solve.
    EXPECT_THROW(be->Step(x, t, dt), ErrorException);
}
