/*
 * Minimises the objective of a caller's forward solve over B-spline control values that deform a
 * mesh, using a resumable L-BFGS-B minimiser with the same box bounds on every control. For each
 * trial point the controls become design displacements, the morpher moves the mesh, the forward
 * and adjoint problems are solved, and the shape sensitivities travel back through the morpher and
 * the spline as a smoothed gradient. Shapes that tangle or fall below the feasibility limit get a
 * penalty instead of an objective. The run lives in run_, whose checkpoint pairs the evaluation
 * state with the minimiser's last iterate, so a later optimize call can go on from it. The same
 * run can be captured as a named list of doubles for the simulation to hold, and is taken back in
 * the constructor when a loaded simulation carries one for this mesh.
 */
#include "Numerics/Optimization/ShapeOptimizationDriver.hpp"

#include "Core/Common/Logger.hpp"
#include "Core/Simulation.hpp"
#include "Fem/linalg/vector.hpp"
#include "Numerics/Optimization/BSplineSurface.hpp"
#include "Numerics/Optimization/DesignSurface.hpp"
#include "Numerics/Optimization/MeshMorpher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <stdexcept>

namespace ostrel::Numerics::Optimization {

namespace {

// Controls are feasible while every element keeps at least this fraction of the reference mesh's
// smallest Jacobian.
constexpr double kFeasibleFraction = 0.1;

// Tells a tangled mesh from other failures by the message text alone: ASCII letters are lowered,
// then "tangl" is searched, which matches "Tangled" as well as "tangling". Rewording the morpher's
// tangle error without that stem would make evaluate rethrow it and end the run instead of
// returning a penalty.
bool is_tangle(const std::exception& error) {
    std::string text = error.what();
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text.find("tangl") != std::string::npos;
}

void checkOptions(const ShapeOptimizationDriver::Options& o) {
    if (!std::isfinite(o.displacement_bound) || o.displacement_bound < 0.0)
        throw std::invalid_argument(
            fmt::format("ShapeOptimizationDriver: displacement_bound must be finite and >= 0 (got {})",
                        o.displacement_bound));
    if (!std::isfinite(o.sobolev_length) || o.sobolev_length < 0.0)
        throw std::invalid_argument(fmt::format(
            "ShapeOptimizationDriver: sobolev_length must be finite and >= 0 (got {})", o.sobolev_length));
    // Written as a negated range so that NaN is refused too: both comparisons are false for it.
    // The value 1 is allowed and means no extra shrinking in feasibleControlPoints.
    if (!(o.feasible_margin > 0.0 && o.feasible_margin <= 1.0))
        throw std::invalid_argument(fmt::format(
            "ShapeOptimizationDriver: feasible_margin must lie in (0, 1] (got {})", o.feasible_margin));
    if (!std::isfinite(o.penalty_value))
        throw std::invalid_argument(
            fmt::format("ShapeOptimizationDriver: penalty_value must be finite (got {})", o.penalty_value));
}

// The held state's layout; a state of another version is not taken.
constexpr double kHeldStateVersion = 1.0;

// Lays the points out as x0 y0 z0 x1 y1 z1 …, the order HeldStateReader::points reads back.
std::vector<double> flatten(const std::vector<std::array<double, 3>>& points) {
    std::vector<double> values;
    values.reserve(3 * points.size());
    for (const auto& p : points)
        values.insert(values.end(), p.begin(), p.end());
    return values;
}

// Used for integer lists as well as reals; a double holds every 32-bit integer exactly, so ids and
// the minimiser's integer work survive the round trip.
template <class Container>
std::vector<double> asDoubles(const Container& values) {
    return std::vector<double>(values.begin(), values.end());
}

// Goes through unsigned char so that codes stay in 0 … 255; a negative code from a signed char
// would be refused by HeldStateReader::word on the way back.
std::vector<double> wordCodes(const std::string& word) {
    std::vector<double> codes;
    for (unsigned char c : word)
        codes.push_back(c);
    return codes;
}

/// Reads a saved driver state entry by entry, refusing what does not fit with the entry's name.
class HeldStateReader {
public:
    explicit HeldStateReader(const ostrel::StateSnapshot& state) : state_(state) {}

    // Without an expected count any length passes, including none. The returned reference points
    // into the snapshot, so it must not be used after the snapshot is gone or moved from.
    const std::vector<double>& values(const char* name, std::size_t expected = npos) const {
        const ostrel::StateSnapshot::Entry* entry = state_.find(name);
        if (!entry) refuse(fmt::format("it has no entry \"{}\"", name));
        if (expected != npos && entry->values.size() != expected)
            refuse(fmt::format("its entry \"{}\" holds {} values, expected {}", name, entry->values.size(),
                               expected));
        for (double v : entry->values)
            if (!std::isfinite(v))
                refuse(fmt::format("its entry \"{}\" holds a non-finite value ({})", name, v));
        return entry->values;
    }
    double number(const char* name) const { return values(name, 1)[0]; }
    /// Whole numbers in [low, high].
    template <class Int>
    std::vector<Int> integers(const char* name, double low, double high, std::size_t expected = npos) const {
        // The range test comes before the cast because converting a double that does not fit the
        // integer type is undefined behaviour. NaN and infinities never get this far, as values
        // refuses them.
        std::vector<Int> result;
        for (double v : values(name, expected)) {
            if (v != std::floor(v) || v < low || v > high)
                refuse(fmt::format("its entry \"{}\" holds {}, not a whole number in {} … {}", name, v, low,
                                   high));
            result.push_back(static_cast<Int>(v));
        }
        return result;
    }
    int integer(const char* name, double low, double high) const {
        return integers<int>(name, low, high, 1)[0];
    }
    std::vector<std::array<double, 3>> points(const char* name, std::size_t count) const {
        const std::vector<double>& v = values(name, 3 * count);
        std::vector<std::array<double, 3>> result(count);
        // Point k takes entries 3k to 3k+2, so k = 2 reads entries 6, 7 and 8; the length check
        // against 3 * count above keeps the last read in range.
        for (std::size_t k = 0; k < count; ++k)
            result[k] = {v[3 * k], v[3 * k + 1], v[3 * k + 2]};
        return result;
    }
    // Accepts exactly 60 character codes, the fixed length of L-BFGS-B's task strings. A string
    // captured with another length is refused here, so padding must be kept when the task is
    // saved.
    std::string word(const char* name) const {
        std::string text;
        for (int c : integers<int>(name, 0, 255, 60))
            text.push_back(static_cast<char>(c));
        return text;
    }
    // Never returns, which the callers rely on: values dereferences its entry right after the null
    // test. Static, so that adoptHeldState can use it for its own checks with the same message
    // prefix.
    [[noreturn]] static void refuse(const std::string& what) {
        throw std::runtime_error(fmt::format(
            "ShapeOptimizationDriver: the saved optimisation cannot be continued by this driver: {}", what));
    }
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

private:
    // Held by reference: the snapshot must outlive the reader.
    const ostrel::StateSnapshot& state_;
};

} // namespace

// The collaborators are kept by reference, not owned, and must outlive the driver. The
// design_direction argument is checked but not stored; direction_ comes from the design surface,
// so both use identical numbers.
ShapeOptimizationDriver::ShapeOptimizationDriver(MeshMorpher& morpher, DesignSurface& design_surface,
                                                 BSplineSurface& spline, ShapeSensitivity& adjoint,
                                                 std::array<double, 3> design_direction, Options options)
    : morpher_(morpher), design_surface_(design_surface), spline_(spline), adjoint_(adjoint),
      direction_(design_surface.direction()), options_(options) {
    checkOptions(options_);
    const auto& d = design_direction;
    const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    const auto& n = design_surface.direction();
    // Only the argument is normalised, so (0, 0, 2) fits a surface direction of (0, 0, 1) with
    // cosine 1, while (0, 0, -1) gives -1 and is refused. The zero-length case is set to 0 to
    // avoid a division by zero and is then refused below.
    const double cosine = length > 0.0 ? (d[0] * n[0] + d[1] * n[1] + d[2] * n[2]) / length : 0.0;
    if (!std::isfinite(length) || length == 0.0 || !(std::abs(cosine - 1.0) <= 1e-12))
        throw std::invalid_argument(fmt::format("ShapeOptimizationDriver: the design direction ({}, {}, {}) "
                                                "is not the design surface's direction "
                                                "({}, {}, {})",
                                                d[0], d[1], d[2], n[0], n[1], n[2]));
    // The order of the ids matters as well as the set: displacements are passed as three entries
    // per design vertex by position in this list.
    if (morpher.designVertexIds() != design_surface.vertexIds())
        throw std::invalid_argument(
            "ShapeOptimizationDriver: the morpher's design vertices are not the design surface's vertex ids");
    if (spline.numControlPoints() != design_surface.numberOfDesignVariables())
        throw std::invalid_argument(fmt::format(
            "ShapeOptimizationDriver: the spline has {} control points, the design surface's spline {}",
            spline.numControlPoints(), design_surface.numberOfDesignVariables()));
    // A loaded simulation's optimisation goes on with a driver on its mesh.
    if (Simulation* simulation = Simulation::currentOrNull();
        simulation && simulation->getMesh() == &morpher.mesh()) {
        // Taking the state removes it from the simulation's keeping, so the failure path below has
        // to hand it back.
        if (std::optional<ostrel::StateSnapshot> saved = simulation->takeLoadedState(heldStateName)) {
            try {
                adoptHeldState(*saved);
                Logger::log(Verbosity::INFO,
                            "ShapeOptimizationDriver: took the loaded optimisation ({} iterations, {} "
                            "evaluations); optimize with its x0 and settings continues it.",
                            run_->minimiser.iteration(), run_->minimiser.evaluations());
            } catch (const std::exception& error) {
                // A state that does not fit this driver goes back for another one to take, and
                // construction still succeeds: the driver then simply holds no run.
                simulation->returnLoadedState(std::move(*saved));
                Logger::log(Verbosity::WARNING, "{}", error.what());
            }
        }
    }
}

// Hands a loaded run back to the simulation when no optimize call went on with it, so that
// building and dropping a driver does not lose the loaded optimisation. Runs started here, and
// loaded ones already continued, are not returned. The mesh comparison keeps the state from
// reaching a simulation that works on another mesh.
ShapeOptimizationDriver::~ShapeOptimizationDriver() {
    if (!run_ || !run_->loaded || run_->continued) return;
    try {
        Simulation* simulation = Simulation::currentOrNull();
        if (!simulation || simulation->getMesh() != &morpher_.mesh()) return;
        if (std::optional<ostrel::StateSnapshot> state = captureHeldState())
            simulation->returnLoadedState(std::move(*state));
    } catch (...) {
        // Nothing of a destructor may throw: the run is lost with the driver then, as before a load.
    }
}

// Shrinks the controls towards zero until their morph is feasible. The scale is found for the
// displacements but applied to x, which relies on displacements being proportional to the
// controls. With s = 0.5 and a margin of 0.9, every control is multiplied by 0.45; controls that
// are already feasible come back unchanged, without the margin. The mesh is left at the reference
// coordinates.
std::vector<double> ShapeOptimizationDriver::feasibleControlPoints(const std::vector<double>& x) const {
    const std::vector<double> d = design_surface_.controlDisplacements(x);
    const double s = morpher_.maxFeasibleScale(d, kFeasibleFraction, 24);
    if (s >= 1.0) return x;
    std::vector<double> scaled(x);
    for (double& v : scaled)
        v *= s * options_.feasible_margin;
    return scaled;
}

// Forgets what earlier evaluations left behind. Needed before a new run, as an old f_ref_ would
// set the penalty's size and old penalised points could make optimize reject a valid end point.
void ShapeOptimizationDriver::resetEvaluationState() {
    have_first_ = false;
    f_ref_ = options_.penalty_value;
    penalised_.clear();
}

// Returns p = 1 + 10·|base|, which is above the reference objective whatever its sign: a base of
// -3 gives 31. The gradient 2·p·x points away from zero, so a descent step heads back towards the
// reference shape; for p = 31 and a control of 0.5 its entry is 31. The point is recorded so that
// optimize can recognise an end point that has no objective.
double ShapeOptimizationDriver::penalty(const std::vector<double>& x, std::vector<double>& g) {
    // Until a forward solve has given a finite value there is no reference objective, and the
    // configured penalty_value takes its place.
    const double base = have_first_ ? f_ref_ : options_.penalty_value;
    const double p = 1.0 + 10.0 * std::abs(base);
    g.resize(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        g[i] = 2.0 * p * x[i];
    penalised_.push_back(x);
    return p;
}

double ShapeOptimizationDriver::evaluate(const std::vector<double>& x, std::vector<double>& g,
                                         const std::function<double()>& forward_solve) {
    // The value and gradient handed back always belong to x itself. Controls whose full morph would
    // leave the feasible set (an element below the feasible fraction of the reference Jacobian) get the
    // penalty, so that the minimiser's line search shortens the step itself; evaluating a shortened copy
    // of x instead would hand the minimiser the objective of another shape.
    const std::vector<double> d = design_surface_.controlDisplacements(x);
    // With zero bisection steps the call serves as a yes/no test of the full displacement. It
    // leaves the mesh at the reference coordinates, so a point penalised here does not keep a
    // deformed mesh.
    if (morpher_.maxFeasibleScale(d, kFeasibleFraction, 0) < 1.0) return penalty(x, g);
    try {
        morpher_.reset();
        morpher_.morph(d);
        const double f = forward_solve();
        if (!std::isfinite(f))
            throw std::runtime_error(fmt::format(
                "ShapeOptimizationDriver: the forward solve returned a non-finite objective ({})", f));
        // The first finite objective of the run fixes the penalty's scale; later values do not
        // change it, so points penalised after it all get the same value.
        if (!have_first_) {
            f_ref_ = f;
            have_first_ = true;
        }
        // The shape is morphed afresh and solved a second time, so an evaluation that gets this
        // far costs two forward solves. The adjoint follows directly on this second solve, whose
        // return value is dropped; the objective handed back is f from the first.
        morpher_.reset();
        morpher_.morph(d);
        forward_solve();
        adjoint_.solveAdjoint();
        fem::Vector w;
        adjoint_.assembleShapeStress(w);
        const std::vector<double> wv(w.GetData(), w.GetData() + w.Size());
        // Reduces the per-vertex sensitivities to one gradient entry per control, using the
        // morpher and the design surface that produced the displacement. The minimiser receives
        // the smoothed form of this vector, not gd itself.
        const std::vector<double> gd = assemble_design_gradient(wv, direction_, morpher_, design_surface_);
        g = spline_.sobolevSmooth(gd, options_.sobolev_length);
        // The mesh stays morphed to x: a valid shape, the one whose objective is returned.
        return f;
    } catch (const std::exception& error) {
        // Anything but a tangle, such as a failing solver or a non-finite objective, ends the run
        // with its own error. A tangle puts the mesh back to the reference shape before the
        // penalty is returned.
        if (!is_tangle(error)) throw;
        morpher_.reset();
        return penalty(x, g);
    }
}

// The options that must be equal for a run to go on. The order is shared with the names in
// whyNotContinued and with the saved "Settings" entry; adding a value needs a name there and makes
// states saved with the old count unreadable.
std::vector<double> ShapeOptimizationDriver::trajectorySettings() const {
    return {options_.displacement_bound, options_.sobolev_length, options_.feasible_margin,
            options_.penalty_value,      options_.lbfgsb.factr,   options_.lbfgsb.pgtol};
}

// Gives the reason a new run is needed, or an empty string when the held one can go on. Start
// controls and settings are compared exactly, without tolerance, so even a rounding difference in
// x0 starts a new run.
std::string ShapeOptimizationDriver::whyNotContinued(const std::vector<double>& x0) const {
    if (!run_) return "the driver holds no optimisation";
    const Run& run = *run_;
    if (run.status == RunStatus::Finished)
        return fmt::format("it has ended ({})", run.minimiser.stop_message.empty()
                                                    ? std::string("finished")
                                                    : run.minimiser.stop_message);
    if (x0 != run.x0) return "this call starts from other controls x0";
    static const char* const names[] = {"displacement_bound",    "sobolev_length",
                                        "feasible_margin",       "penalty_value",
                                        "the minimiser's factr", "the minimiser's pgtol"};
    const std::vector<double> now = trajectorySettings();
    for (std::size_t k = 0; k < now.size(); ++k)
        if (now[k] != run.settings[k])
            return fmt::format("its {} was {}, this call's is {}", names[k], run.settings[k], now[k]);
    // The number of correction pairs sets the size and layout of the minimiser's work array, so a
    // kept state cannot go on with another one.
    if (options_.lbfgsb.m != run.minimiser.m)
        return fmt::format("it keeps {} correction pairs, this call's options {}", run.minimiser.m,
                           options_.lbfgsb.m);
    // Limits are not among the compared settings, so raising them is the way to extend a run: one
    // stopped at 50 iterations is refused with a limit of 50 and goes on with 80. A run still
    // marked Running, interrupted by an exception or saved from within an iterate, skips this
    // test.
    if (run.status == RunStatus::Stopped) {
        const int it = run.minimiser.iteration(), ev = run.minimiser.evaluations();
        const bool iterations_left = options_.max_iterations < 1 || it < options_.max_iterations;
        const bool evaluations_left =
            options_.lbfgsb.max_evaluations < 1 || ev < options_.lbfgsb.max_evaluations;
        if (!iterations_left || !evaluations_left)
            return fmt::format(
                "it stopped at its limit ({} iterations, {} evaluations) and this call's limits "
                "({} iterations, {} evaluations; 0: none) do not let it go further",
                it, ev, options_.max_iterations, options_.lbfgsb.max_evaluations);
    }
    return {};
}

// Registers a weak reference, so the simulation does not keep the driver alive. A driver that no
// shared_ptr owns has an expired weak_from_this and is not registered, which means its run is not
// held for saving.
void ShapeOptimizationDriver::registerHolder() {
    Simulation* simulation = Simulation::currentOrNull();
    if (!simulation || simulation->getMesh() != &morpher_.mesh()) return;
    if (auto self = weak_from_this(); !self.expired())
        simulation->holdState(heldStateName, std::weak_ptr<const ostrel::HeldStateTrait>(self.lock()));
}

ShapeOptimizationDriver::Progress ShapeOptimizationDriver::progress() const {
    if (!run_) return {};
    // The last flag is true for Finished alone; a run stopped at its limit reads false because it
    // can still go on.
    return {true, run_->loaded, run_->minimiser.iteration(), run_->minimiser.evaluations(),
            run_->status == RunStatus::Finished};
}

// Goes on with the held run when whyNotContinued finds nothing against it, otherwise replaces it
// by a new one from x0. Exceptions from the forward solve or the observer pass through and leave
// run_ in place, so the same call can be repeated to go on from the last checkpoint.
ShapeOptimizationDriver::Result
ShapeOptimizationDriver::optimize(const std::vector<double>& x0, const std::function<double()>& forward_solve,
                                  const std::function<void(const std::vector<double>&, double)>& on_iterate) {
    const size_t n = x0.size();
    if (n != static_cast<size_t>(spline_.numControlPoints()))
        throw std::invalid_argument(fmt::format("ShapeOptimizationDriver::optimize: x0 holds {} values, "
                                                "expected one per control point of the spline ({}): size "
                                                "mismatch",
                                                n, spline_.numControlPoints()));
    LBFGSB::Options lbfgsb = options_.lbfgsb;
    // The driver's own iteration limit replaces whatever the nested minimiser options hold.
    lbfgsb.max_iterations = options_.max_iterations;
    const std::string why = whyNotContinued(x0);
    if (why.empty()) {
        run_->continued = true;
        // Returns to the evaluation state of the last iterate. Penalised points recorded after it
        // by an interrupted line search are dropped, matching the minimiser, which also restarts
        // from that iterate.
        have_first_ = run_->checkpoint.have_first;
        f_ref_ = run_->checkpoint.f_ref;
        penalised_ = run_->checkpoint.penalised;
        if (run_->minimiser.at_iterate || run_->loaded)
            Logger::log(
                Verbosity::INFO,
                "ShapeOptimizationDriver: the optimisation goes on from iteration {} ({} evaluations).",
                run_->minimiser.iteration(), run_->minimiser.evaluations());
    } else {
        if (run_ && run_->loaded)
            Logger::log(
                Verbosity::WARNING,
                "ShapeOptimizationDriver: the loaded optimisation ({} iterations) is not continued: {}; "
                "a new one starts from x0.",
                run_->minimiser.iteration(), why);
        // Must come before the checkpoint is filled below, so that the new run starts without the
        // old run's reference value and penalised points.
        resetEvaluationState();
        const std::vector<double> lower(n, -options_.displacement_bound);
        const std::vector<double> upper(n, options_.displacement_bound);
        Run run;
        run.x0 = x0;
        run.minimiser = LBFGSB::start(x0, lower, upper, lbfgsb);
        run.checkpoint = {have_first_, f_ref_, penalised_};
        run.settings = trajectorySettings();
        // The held run is replaced only after the minimiser has started; if start throws, the
        // previous run and its checkpoint are still there.
        run_ = std::move(run);
    }
    // Stays Running if the minimiser is left by an exception. captureHeldState then marks the
    // state as not solved, and a repeated call is not held back by the limit test.
    run_->status = RunStatus::Running;
    registerHolder();

    auto evaluation = [&](const std::vector<double>& x, std::vector<double>& g) {
        return evaluate(x, g, forward_solve);
    };
    // Runs at each iterate the minimiser reports, not at each trial evaluation of the line search.
    auto observe = [&](const std::vector<double>& x, const LBFGSB::IterateInfo& info) {
        // The minimiser keeps its state at this iterate: the evaluation state goes with it, before the
        // observer can save the simulation or stop the run.
        run_->checkpoint = {have_first_, f_ref_, penalised_};
        if (options_.verbose) {
            std::cout << fmt::format("[shape-opt] iter {:2}:  F={:.6e}  |proj grad|={:.3e}  (evals {})\n",
                                     info.iteration, info.f, info.projected_gradient_norm, info.evaluations);
            std::cout.flush();
        }
        if (on_iterate) on_iterate(x, info.f);
    };
    const LBFGSB::Result r = LBFGSB::resume(evaluation, run_->minimiser, lbfgsb, observe);
    run_->status = run_->minimiser.finished ? RunStatus::Finished : RunStatus::Stopped;
    // The minimiser ends on an iterate it accepted; one that only ever saw penalties (a start whose shape
    // is not feasible, with no feasible point found from it) has no objective to report.
    if (std::find(penalised_.begin(), penalised_.end(), r.x) != penalised_.end()) {
        // The end point is looked up among the penalised ones by exact equality. Marking the run
        // Finished keeps a repeated call from resuming at this dead end; it starts a new run
        // instead.
        run_->status = RunStatus::Finished;
        throw std::runtime_error(fmt::format(
            "ShapeOptimizationDriver::optimize: the minimiser ended ({}) on controls whose morphed mesh is "
            "tangled or not feasible, so no objective exists there (the value {} is the penalty); start "
            "from controls that keep the mesh valid (all zeros is the reference shape)",
            r.message, r.f));
    }
    return Result{r.x, r.f, r.iterations, r.evaluations, r.message};
}

// Writes the checkpoint's evaluation state rather than the live members, which may already be
// ahead of the minimiser within a line search. The entry names and lengths are a contract with
// adoptHeldState: a change on one side needs the same on the other, and a new kHeldStateVersion.
std::optional<ostrel::StateSnapshot> ShapeOptimizationDriver::captureHeldState() const {
    if (!run_) return std::nullopt;
    const Run& run = *run_;
    const LBFGSB::State& m = run.minimiser;
    ostrel::StateSnapshot state;
    state.model = heldStateName;
    state.solved = run.status != RunStatus::Running;
    auto add = [&state](const char* name, std::vector<double> values) {
        state.entries.push_back({name, true, std::move(values)});
    };
    // The penalised points are joined end to end without a count; the reader splits them again by
    // the number of controls.
    std::vector<double> penalised;
    for (const auto& x : run.checkpoint.penalised)
        penalised.insert(penalised.end(), x.begin(), x.end());
    add("Version", {kHeldStateVersion});
    add("Vertices", {static_cast<double>(morpher_.numberOfVertices())});
    add("DesignVertexIds", asDoubles(design_surface_.vertexIds()));
    add("OuterVertexIds", asDoubles(morpher_.outerVertexIds()));
    add("Direction", asDoubles(direction_));
    add("ControlNet",
        {static_cast<double>(spline_.numControlPointsU()), static_cast<double>(spline_.numControlPointsV()),
         static_cast<double>(spline_.degreeU()), static_cast<double>(spline_.degreeV())});
    // Both reference shapes are saved because displacements are measured from them; continuing
    // from another reference would give the same controls a different shape.
    add("MorpherReference", flatten(morpher_.referencePositions()));
    add("SurfaceReference", flatten(design_surface_.referencePositions()));
    add("Start", run.x0);
    add("Settings", run.settings);
    // Stored as the enum's number, so reordering RunStatus would change the meaning of states
    // already saved.
    add("Status", {static_cast<double>(run.status)});
    add("FirstValue", {run.checkpoint.have_first ? 1.0 : 0.0, run.checkpoint.f_ref});
    add("Penalised", penalised);
    add("MinimiserSize", {static_cast<double>(m.n), static_cast<double>(m.m)});
    add("MinimiserX", m.x);
    add("MinimiserG", m.g);
    add("MinimiserLower", m.l);
    add("MinimiserUpper", m.u);
    add("MinimiserWork", m.wa);
    add("MinimiserBounds", asDoubles(m.nbd));
    add("MinimiserIntegerWork", asDoubles(m.iwa));
    add("MinimiserTask", wordCodes(m.task));
    add("MinimiserWord", wordCodes(m.csave));
    add("MinimiserFlags", asDoubles(m.lsave));
    add("MinimiserIntegers", asDoubles(m.isave));
    add("MinimiserReals", asDoubles(m.dsave));
    // The stop message is not saved; it is rebuilt from the stop code on reading.
    add("MinimiserValue",
        {m.f, m.at_iterate ? 1.0 : 0.0, m.finished ? 1.0 : 0.0, static_cast<double>(m.stop_code)});
    return state;
}

// Reads and checks everything into a local Run first, so a state that does not fit throws and
// leaves the driver as it was. Identity checks on mesh, vertices, direction and spline come before
// the minimiser's data, since later expected lengths are derived from them.
void ShapeOptimizationDriver::adoptHeldState(const ostrel::StateSnapshot& saved) {
    const HeldStateReader in(saved);
    const auto refuse = HeldStateReader::refuse;
    if (in.number("Version") != kHeldStateVersion)
        refuse(fmt::format("it was written in layout {}, this version reads {}", in.number("Version"),
                           kHeldStateVersion));
    // Checked first because it bounds the vertex ids below and gives the length of the morpher's
    // reference. The upper limit of 1e9 still fits an int.
    const int nv = in.integer("Vertices", 0, 1e9);
    if (nv != morpher_.numberOfVertices())
        refuse(fmt::format("it belongs to a mesh of {} vertices, this morpher's has {}", nv,
                           morpher_.numberOfVertices()));
    if (in.integers<int>("DesignVertexIds", 0, nv - 1) != design_surface_.vertexIds())
        refuse(fmt::format("its design surface has other vertices ({} saved, {} in this one's)",
                           in.values("DesignVertexIds").size(), design_surface_.vertexIds().size()));
    if (in.integers<int>("OuterVertexIds", 0, nv - 1) != morpher_.outerVertexIds())
        refuse(fmt::format("its morpher holds other outer vertices ({} saved, {} in this one's)",
                           in.values("OuterVertexIds").size(), morpher_.outerVertexIds().size()));
    const std::vector<double>& direction = in.values("Direction", 3);
    for (int c = 0; c < 3; ++c)
        if (std::abs(direction[c] - direction_[c]) > 1e-12)
            refuse(fmt::format("its design direction was ({}, {}, {}), this one's is ({}, {}, {})",
                               direction[0], direction[1], direction[2], direction_[0], direction_[1],
                               direction_[2]));
    const std::vector<int> net = in.integers<int>("ControlNet", 0, 1e6, 4);
    const std::vector<int> mine{spline_.numControlPointsU(), spline_.numControlPointsV(), spline_.degreeU(),
                                spline_.degreeV()};
    if (net != mine)
        refuse(
            fmt::format("its spline has {} × {} controls of degrees {} and {}, this one {} × {} of {} and {}",
                        net[0], net[1], net[2], net[3], mine[0], mine[1], mine[2], mine[3]));
    const auto nd = design_surface_.vertexIds().size();
    Run run;
    run.loaded = true;
    const std::vector<std::array<double, 3>> morpherReference = in.points("MorpherReference", nv);
    const std::vector<std::array<double, 3>> surfaceReference = in.points("SurfaceReference", nd);
    const std::size_t n = static_cast<std::size_t>(spline_.numControlPoints());
    run.x0 = in.values("Start", n);
    run.settings = in.values("Settings", trajectorySettings().size());
    run.status = static_cast<RunStatus>(in.integer("Status", 0, 2));
    const std::vector<double>& first = in.values("FirstValue", 2);
    run.checkpoint.have_first = first[0] != 0.0;
    run.checkpoint.f_ref = first[1];
    const std::vector<double>& penalised = in.values("Penalised");
    // Each point takes n values, so with 6 controls 12 values make two points, and 13 would leave
    // a partial one and are refused.
    if (penalised.size() % n != 0)
        refuse(
            fmt::format("its penalised controls hold {} values, not a multiple of {}", penalised.size(), n));
    for (std::size_t k = 0; k < penalised.size(); k += n)
        run.checkpoint.penalised.emplace_back(penalised.begin() + static_cast<std::ptrdiff_t>(k),
                                              penalised.begin() + static_cast<std::ptrdiff_t>(k + n));
    LBFGSB::State& m = run.minimiser;
    const std::vector<int> size = in.integers<int>("MinimiserSize", 0, 1e6, 2);
    m.n = size[0];
    m.m = size[1];
    // Checked before the lengths below are computed from n and m.
    if (static_cast<std::size_t>(m.n) != n || m.m < 1)
        refuse(
            fmt::format("its minimiser works on {} variables with {} corrections, the spline has {} controls",
                        m.n, m.m, n));
    const std::size_t mm = static_cast<std::size_t>(m.m);
    m.x = in.values("MinimiserX", n);
    m.g = in.values("MinimiserG", n);
    m.l = in.values("MinimiserLower", n);
    m.u = in.values("MinimiserUpper", n);
    // The work array's length follows from both sizes: 10 controls with 5 corrections need 10·15 +
    // 5·63 = 465 values. A wrong length would let the minimiser index outside the array.
    m.wa = in.values("MinimiserWork", n * (2 * mm + 5) + mm * (11 * mm + 8));
    m.nbd = in.integers<int>("MinimiserBounds", 0, 3, n);
    m.iwa = in.integers<int>("MinimiserIntegerWork", -2147483648.0, 2147483647.0, 3 * n);
    m.task = in.word("MinimiserTask");
    m.csave = in.word("MinimiserWord");
    // The reader checks the count before the copy, as std::copy does not look at the size of its
    // destination. The same holds for the integers and reals that follow.
    const auto flags = in.integers<int>("MinimiserFlags", -2147483648.0, 2147483647.0, 4);
    std::copy(flags.begin(), flags.end(), m.lsave.begin());
    const auto integers = in.integers<int>("MinimiserIntegers", -2147483648.0, 2147483647.0, 44);
    std::copy(integers.begin(), integers.end(), m.isave.begin());
    const std::vector<double>& reals = in.values("MinimiserReals", 29);
    std::copy(reals.begin(), reals.end(), m.dsave.begin());
    const std::vector<double>& value = in.values("MinimiserValue", 4);
    m.f = value[0];
    m.at_iterate = value[1] != 0.0;
    m.finished = value[2] != 0.0;
    m.stop_code = static_cast<int>(value[3]);
    if (m.finished) m.stop_message = LBFGSB::taskMessage(m.stop_code);
    // Everything fits: the morpher and the design surface measure from the saved reference shape.
    const std::vector<std::array<double, 3>> previous = morpher_.referencePositions();
    morpher_.adoptReference(morpherReference);
    try {
        design_surface_.adoptReference(surfaceReference);
    } catch (...) {
        // Without this the morpher would measure from the saved shape and the design surface from
        // the old one.
        morpher_.adoptReference(previous);
        throw;
    }
    // Nothing is refused from here on. The live evaluation members are set to the checkpoint, as
    // optimize does again when it goes on with the run.
    run_ = std::move(run);
    have_first_ = run_->checkpoint.have_first;
    f_ref_ = run_->checkpoint.f_ref;
    penalised_ = run_->checkpoint.penalised;
}

} // namespace ostrel::Numerics::Optimization
