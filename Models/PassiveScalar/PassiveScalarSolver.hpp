#pragma once
// One step of the passive-scalar model on its assembled system M dc/dt = K c + b:
//   Explicit: the three-stage SSP Runge-Kutta step, f(c) = M⁻¹(K c + b) with the element-by-element
//             inverse of the L2 mass of the whole space; K and b as assembled before the step.
//   Implicit: backward Euler, (M − Δt K) c = M c₀ + Δt b with M the assembled mass system, solved by
//             MUMPS (one factorisation per step).
//   Steady:   −K c = b, solved by MUMPS.
// Held dofs (those of elements outside the model's region) keep their values exactly.
#include "Fem/fem/gridfunc.hpp"
#include "Fem/general/array.hpp"
#include "Models/PassiveScalar/PassiveScalarTraits.hpp"

#include <memory>

namespace fem {
class DGMassInverse;
}

namespace ostrel::Models::PassiveScalar {

class PassiveScalarSolver {
public:
    explicit PassiveScalarSolver(TimeIntegrationType type);
    ~PassiveScalarSolver();
    TimeIntegrationType getType() const { return type; }

    /// x = the state one step of size dt after `start` (t the step's start time); `start` and x may
    /// not alias. The manager's first field must be assembled and finalised.
    void step(WeakFormManager const& manager, fem::Vector const& start, fem::GridFunction& x, double t,
              double dt, fem::Array<int> const& held) const;
    /// x solves −K x = b; the held dofs keep the values x has.
    void solveSteady(WeakFormManager const& manager, fem::GridFunction& x, fem::Array<int> const& held) const;
    /// Forgets the mass inverse built for the old space.
    void onMeshChange();

private:
    void explicitStep(WeakFormManager const& manager, fem::Vector const& start, fem::GridFunction& x,
                      double t, double dt, fem::Array<int> const& held) const;
    void implicitStep(WeakFormManager const& manager, fem::Vector const& start, fem::GridFunction& x,
                      double dt, fem::Array<int> const& held) const;
    fem::DGMassInverse& massInverse(fem::FiniteElementSpace& space) const;

    TimeIntegrationType type;
    mutable std::unique_ptr<fem::DGMassInverse> inverse;
    mutable fem::FiniteElementSpace const* inverseSpace = nullptr;
    mutable long inverseSequence = -1;
};

} // namespace ostrel::Models::PassiveScalar
