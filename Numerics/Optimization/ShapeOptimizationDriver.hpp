#pragma once
// ShapeOptimizationDriver: the outer loop of adjoint shape optimisation. It searches the control
// displacements of a B-spline design surface that minimise an objective computed by a caller-supplied
// forward solve. One evaluation: step limiter → design surface moved → morph → forward solve → adjoint
// and per-vertex shape stress (ShapeSensitivity) → design gradient (−Jᵀ morphᵀ(w·n)) → Sobolev smoothing
// → L-BFGS-B inside the box |x_i| ≤ displacement_bound.
//
// Controls whose morph would leave the feasible set (an element below 0.1 of the reference mesh's smallest
// Jacobian) and a tangled mesh (an error whose text contains "tangl", in any case) are no failure: the
// evaluation returns the penalty P = 1 + 10·|F_ref| with gradient 2·P·x, F_ref the first objective value
// of the call (or penalty_value before one exists), and the minimiser's line search shortens its step.
// Every value handed to the minimiser is thus the objective of the very controls it asked for, and the
// result's x is a feasible shape whose objective is f. Every other error leaves optimize unchanged.
#include "Numerics/Optimization/LBFGSB.hpp"

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace fem {
class Vector;
}

namespace ostrel::Numerics::Optimization {

class BSplineSurface;
class DesignSurface;
class MeshMorpher;

/// What the driver needs of a physics: the adjoint on the current (morphed) mesh, from the state of the
/// latest forward solve, and the per-vertex shape stress (x, y, z per vertex in the mesh's numbering),
/// minus the derivative of the objective with respect to the vertex positions.
class ShapeSensitivity {
public:
    virtual ~ShapeSensitivity() = default;
    virtual void solveAdjoint() = 0;
    virtual void assembleShapeStress(fem::Vector& w) const = 0;
};

class ShapeOptimizationDriver {
public:
    struct Options {
        double displacement_bound = 0.006;
        int max_iterations = 25;
        double sobolev_length = 1.0;
        double feasible_margin = 0.98;
        double penalty_value = 1.0;
        bool verbose = false;
        LBFGSB::Options lbfgsb;
    };

    struct Result {
        std::vector<double> x;
        double f = 0.0;
        int iterations = 0;
        int evaluations = 0;
        std::string message;
    };

    /// Holds references only: all four objects must outlive the driver. The design direction must be
    /// parallel to the design surface's (its unit copy is used); the options are checked here.
    ShapeOptimizationDriver(MeshMorpher& morpher, DesignSurface& design_surface, BSplineSurface& spline,
                            ShapeSensitivity& adjoint, std::array<double, 3> design_direction,
                            Options options);

    /// The controls after the step limiter: x unchanged when its full displacement keeps the mesh valid,
    /// else x scaled by (largest valid fraction) × feasible_margin. The mesh ends at the reference.
    std::vector<double> feasibleControlPoints(const std::vector<double>& x) const;

    /// Refuses an x0 of another size than the spline's control count (an empty one included). The mesh
    /// is left morphed to the last evaluated feasible controls (at the reference after a penalty).
    Result optimize(const std::vector<double>& x0, const std::function<double()>& forward_solve,
                    const std::function<void(const std::vector<double>&, double)>& on_iterate);

    /// One evaluation of the objective and its (smoothed) control gradient, as the minimiser asks for it
    /// during optimize; the first-value state is that of the current (or last) optimize call.
    double evaluate(const std::vector<double>& x, std::vector<double>& g,
                    const std::function<double()>& forward_solve);
    /// Starts the first-value state afresh (optimize does this first).
    void resetEvaluationState();

    const Options& options() const { return options_; }
    const std::array<double, 3>& designDirection() const { return direction_; }

private:
    MeshMorpher& morpher_;          // not owned
    DesignSurface& design_surface_; // not owned
    BSplineSurface& spline_;        // not owned
    ShapeSensitivity& adjoint_;     // not owned
    std::array<double, 3> direction_;
    Options options_;
    bool have_first_ = false;
    double f_ref_ = 0.0;
    std::vector<std::vector<double>> penalised_; // the controls answered with the penalty in this call

    double penalty(const std::vector<double>& x, std::vector<double>& g);
};

} // namespace ostrel::Numerics::Optimization
