/*
 * Advances a state vector in time by evaluating a bound operator at the stage times of the chosen
 * scheme. Init must come before Step or Run: it stores the operator's address, so the operator has
 * to outlive its use here, and it sizes the stage vectors that Step reuses. Run calls the virtual
 * Step repeatedly, and each Step updates x and t in place. The explicit schemes evaluate Mult,
 * while backward Euler calls ImplicitSolve instead.
 */
#include "Fem/linalg/ode.hpp"

#include <cmath>

namespace fem {

void ODESolver::Init(TimeDependentOperator& f_) {
    f = &f_;
}

void ODESolver::VerifyReady(const Vector& x, const char* name) const {
    // This test has to come first, because the size check dereferences f.
    FEM_VERIFY(f != nullptr, name << ": Init was not called");
    FEM_VERIFY(x.Size() == f->Width(), name << ": x has size " << x.Size() << ", expected " << f->Width());
}

void ODESolver::Run(Vector& x, double& t, double& dt, double tf) {
    FEM_VERIFY(dt > 0.0, "ODESolver::Run: the step must be positive, got " << dt);
    while (t < tf) {
        // h is a local copy, so shortening the last step leaves the caller's dt alone: from t = 0
        // to tf = 1 with dt = 0.3 the steps are 0.3, 0.3, 0.3 and 0.1.
        double h = std::min(dt, tf - t);
        // A remainder of rounding size would be a wasted step: take it with the previous one.
        if (tf - (t + h) < 1e-12 * dt) h = tf - t;
        Step(x, t, h);
        // Rounding in t += h can leave t just short of tf, which would cause another tiny step;
        // snapping ends the loop with t equal to tf.
        if (tf - t < 1e-14 * std::max(1.0, std::abs(tf))) t = tf;
    }
}

std::unique_ptr<ODESolver> ODESolver::Select(const int ode_solver_type) {
    switch (ode_solver_type) {
    case 1:
        return std::make_unique<ForwardEulerSolver>();
    case 2:
        // With a = 0.5, b in Step is 1, so k1 only serves to reach the midpoint and k2 alone
        // advances x.
        return std::make_unique<RK2Solver>(0.5);
    case 3:
        return std::make_unique<RK3SSPSolver>();
    case 4:
        return std::make_unique<RK4Solver>();
    case 11:
        return std::make_unique<BackwardEulerSolver>();
    default:
        FEM_ABORT("unknown ODE solver type " << ode_solver_type << " (expected 1, 2, 3, 4 or 11)");
    }
}

void ForwardEulerSolver::Init(TimeDependentOperator& f_) {
    ODESolver::Init(f_);
    dxdt.SetSize(f->Height());
}

void ForwardEulerSolver::Step(Vector& x, double& t, double& dt) {
    VerifyReady(x, "ForwardEulerSolver");
    f->SetTime(t);
    f->Mult(x, dxdt);
    x.Add(dt, dxdt);
    t += dt;
}

RK2Solver::RK2Solver(const double a_) : a(a_) {
    FEM_VERIFY(a > 0.0, "RK2Solver: the stage parameter must be positive, got " << a);
}

void RK2Solver::Init(TimeDependentOperator& f_) {
    ODESolver::Init(f_);
    dxdt.SetSize(f->Height());
    x1.SetSize(f->Height());
}

void RK2Solver::Step(Vector& x, double& t, double& dt) {
    VerifyReady(x, "RK2Solver");
    const double b = 1.0 / (2.0 * a);
    f->SetTime(t);
    f->Mult(x, dxdt);                 // k1
    // x1 must be formed before the next line turns x into the stage point, since the old x is not
    // saved elsewhere.
    add(x, (1.0 - b) * dt, dxdt, x1); // x + (1 - b) dt k1
    x.Add(a * dt, dxdt);              // x + a dt k1
    f->SetTime(t + a * dt);
    f->Mult(x, dxdt); // k2
    add(x1, b * dt, dxdt, x);
    t += dt;
}

void RK3SSPSolver::Init(TimeDependentOperator& f_) {
    ODESolver::Init(f_);
    y.SetSize(f->Height());
    k.SetSize(f->Height());
}

void RK3SSPSolver::Step(Vector& x, double& t, double& dt) {
    VerifyReady(x, "RK3SSPSolver");
    // y1 = x + dt f(x, t)
    f->SetTime(t);
    f->Mult(x, k);
    add(x, dt, k, y);
    // y2 = 3/4 x + 1/4 (y1 + dt f(y1, t + dt))
    f->SetTime(t + dt);
    f->Mult(y, k);
    y.Add(dt, k);
    // x stays unchanged until the final update because both averages need it. For x' = x with x =
    // 1 and dt = 1, y runs through 2, 4, 1.75 and 3.5, and x ends at 8/3.
    add(3.0 / 4.0, x, 1.0 / 4.0, y, y);
    // x = 1/3 x + 2/3 (y2 + dt f(y2, t + dt/2))
    f->SetTime(t + dt / 2);
    f->Mult(y, k);
    y.Add(dt, k);
    add(1.0 / 3.0, x, 2.0 / 3.0, y, x);
    t += dt;
}

void RK4Solver::Init(TimeDependentOperator& f_) {
    ODESolver::Init(f_);
    y.SetSize(f->Height());
    k.SetSize(f->Height());
    z.SetSize(f->Height());
}

void RK4Solver::Step(Vector& x, double& t, double& dt) {
    VerifyReady(x, "RK4Solver");
    // z accumulates x + dt/6 (k1 + 2 k2 + 2 k3 + k4).
    f->SetTime(t);
    f->Mult(x, k); // k1
    // y is rebuilt from the untouched x for each stage while z gathers the weighted slopes, so a
    // single k can be reused.
    add(x, dt / 2, k, y);
    add(x, dt / 6, k, z);
    f->SetTime(t + dt / 2);
    f->Mult(y, k); // k2
    add(x, dt / 2, k, y);
    z.Add(dt / 3, k);
    f->SetTime(t + dt / 2);
    f->Mult(y, k); // k3
    add(x, dt, k, y);
    z.Add(dt / 3, k);
    f->SetTime(t + dt);
    f->Mult(y, k); // k4
    add(z, dt / 6, k, x);
    t += dt;
}

void BackwardEulerSolver::Init(TimeDependentOperator& f_) {
    ODESolver::Init(f_);
    k.SetSize(f->Height());
}

void BackwardEulerSolver::Step(Vector& x, double& t, double& dt) {
    VerifyReady(x, "BackwardEulerSolver");
    f->SetTime(t + dt);
    // x is still the old state here; the operator solves for the slope at the end of the step, and
    // x moves only afterwards.
    f->ImplicitSolve(dt, x, k);
    x.Add(dt, k);
    t += dt;
}

} // namespace fem
