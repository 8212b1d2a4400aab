// Time integrators for x' = f(x, t) given as a TimeDependentOperator: forward Euler, two-stage
// Runge-Kutta, SSP-RK3, classical RK4 and backward Euler. Every stage sets the operator's time
// to the stage time before evaluating it; Step advances x and t by dt.
#pragma once

#include "Fem/linalg/operator.hpp"

#include <memory>

namespace fem {

class ODESolver {
public:
    ODESolver() = default;
    virtual ~ODESolver() = default;
    /// Binds the operator (not owned) and sizes the stage vectors.
    virtual void Init(TimeDependentOperator& f_);
    /// Advances x from t to t + dt; t is updated (dt is left as given).
    virtual void Step(Vector& x, double& t, double& dt) = 0;
    /// Steps until t reaches tf (the last step is shortened to land on tf).
    virtual void Run(Vector& x, double& t, double& dt, double tf);

    /// 1 forward Euler, 2 explicit midpoint RK2, 3 SSP-RK3, 4 classical RK4, 11 backward Euler.
    static std::unique_ptr<ODESolver> Select(const int ode_solver_type);

protected:
    void VerifyReady(const Vector& x, const char* name) const;
    TimeDependentOperator* f = nullptr; // not owned
};

/// x += dt f(x, t)
class ForwardEulerSolver : public ODESolver {
public:
    void Init(TimeDependentOperator& f_) override;
    void Step(Vector& x, double& t, double& dt) override;

private:
    Vector dxdt;
};

/// k1 = f(x, t), k2 = f(x + a dt k1, t + a dt), x += dt ((1 - 1/(2a)) k1 + 1/(2a) k2).
class RK2Solver : public ODESolver {
public:
    explicit RK2Solver(const double a_ = 2.0 / 3.0);
    void Init(TimeDependentOperator& f_) override;
    void Step(Vector& x, double& t, double& dt) override;

private:
    double a;
    Vector dxdt, x1;
};

/// The three-stage strong-stability-preserving scheme (stage times t, t + dt, t + dt/2).
class RK3SSPSolver : public ODESolver {
public:
    void Init(TimeDependentOperator& f_) override;
    void Step(Vector& x, double& t, double& dt) override;

private:
    Vector y, k;
};

/// The classical fourth-order Runge-Kutta scheme.
class RK4Solver : public ODESolver {
public:
    void Init(TimeDependentOperator& f_) override;
    void Step(Vector& x, double& t, double& dt) override;

private:
    Vector y, k, z;
};

/// k = f(x + dt k, t + dt) through ImplicitSolve, then x += dt k.
class BackwardEulerSolver : public ODESolver {
public:
    void Init(TimeDependentOperator& f_) override;
    void Step(Vector& x, double& t, double& dt) override;

private:
    Vector k;
};

} // namespace fem
