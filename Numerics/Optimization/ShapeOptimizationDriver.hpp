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
//
// An optimisation goes on where it stopped. The driver keeps its run: the start x0, the minimiser's
// state at the last accepted iterate (LBFGSB::State) and its own evaluation state (the first objective
// value, the controls answered with the penalty). A call of optimize with the run's x0 and settings
// continues it when it was interrupted (an exception left optimize: from the last accepted iterate) or
// stopped by a limit that this driver's options raise (a driver that took a saved run with a higher
// limit); the limits count the whole run. Any other call
// starts a new run from its x0. The run is the driver's held state (Core/Models/HeldState.hpp): a save
// of the simulation writes it with the reference shape of the morpher and the design surface, and a
// driver built after the load on a design surface and morpher of the same vertices takes it: the two
// go back to the saved reference shape (the loaded mesh is the morphed one) and the next optimize with
// the run's x0 and settings continues it, in this process or a fresh one.
#include "Core/Models/HeldState.hpp"
#include "Numerics/Optimization/LBFGSB.hpp"

#include <array>
#include <functional>
#include <memory>
#include <optional>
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

class ShapeOptimizationDriver : public ostrel::HeldStateTrait,
                                public std::enable_shared_from_this<ShapeOptimizationDriver> {
public:
    /// The name of the driver's state in a saved simulation.
    static constexpr const char* heldStateName = "ShapeOptimizationDriver";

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
    /// parallel to the design surface's (its unit copy is used); the options are checked here. When the
    /// current simulation was loaded with an optimisation of the same design and outer vertices and
    /// control net, the driver takes it (the morpher and the design surface take its reference shape).
    ShapeOptimizationDriver(MeshMorpher& morpher, DesignSurface& design_surface, BSplineSurface& spline,
                            ShapeSensitivity& adjoint, std::array<double, 3> design_direction,
                            Options options);
    /// A loaded run that no call continued goes back to the simulation it was taken from, untaken.
    ~ShapeOptimizationDriver() override;
    ShapeOptimizationDriver(const ShapeOptimizationDriver&) = default;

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

    /// Where the held run stands: no run, or its iteration and evaluation counts and whether optimize
    /// with its x0 and settings can continue it.
    struct Progress {
        bool held = false;
        bool loaded = false; ///< taken from a loaded simulation
        int iterations = 0;
        int evaluations = 0;
        bool finished = false; ///< the minimiser ended (converged, a warning): a new call starts anew
    };
    Progress progress() const;
    /// Makes the driver (when a shared pointer owns it and it works on the current simulation's mesh)
    /// the holder of the simulation's optimisation state, which the next save writes; optimize does it.
    void registerHolder();

    // HeldStateTrait: the run with the reference shape, for a save.
    std::optional<ostrel::StateSnapshot> captureHeldState() const override;
    /// Takes a saved run: refuses (std::runtime_error naming what differs) one of other design or outer
    /// vertices, control net, direction or version, or whose arrays do not fit; nothing changes then.
    /// Else the morpher and the design surface take its reference shape and the run is the driver's.
    void adoptHeldState(ostrel::StateSnapshot const& saved);

private:
    enum class RunStatus { Running = 0, Stopped = 1, Finished = 2 };
    /// The evaluation state that goes with the minimiser's state.
    struct EvaluationState {
        bool have_first = false;
        double f_ref = 0.0;
        std::vector<std::vector<double>> penalised;
    };
    struct Run {
        std::vector<double> x0;
        LBFGSB::State minimiser;    ///< at the start or the last accepted iterate
        EvaluationState checkpoint; ///< the evaluation state at that point
        RunStatus status = RunStatus::Running;
        /// The settings the iterates depend on: displacement_bound, sobolev_length, feasible_margin,
        /// penalty_value, lbfgsb.factr, lbfgsb.pgtol.
        std::vector<double> settings;
        bool loaded = false;
        bool continued = false; ///< a call went on with it since it was taken
    };
    std::vector<double> trajectorySettings() const;
    /// Why the held run cannot be continued by optimize(x0) with the current options; empty when it can.
    std::string whyNotContinued(const std::vector<double>& x0) const;

    MeshMorpher& morpher_;          // not owned
    DesignSurface& design_surface_; // not owned
    BSplineSurface& spline_;        // not owned
    ShapeSensitivity& adjoint_;     // not owned
    std::array<double, 3> direction_;
    Options options_;
    bool have_first_ = false;
    double f_ref_ = 0.0;
    std::vector<std::vector<double>> penalised_; // the controls answered with the penalty in this run
    std::optional<Run> run_;

    double penalty(const std::vector<double>& x, std::vector<double>& g);
};

} // namespace ostrel::Numerics::Optimization
