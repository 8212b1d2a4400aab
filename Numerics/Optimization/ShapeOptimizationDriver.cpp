#include "Numerics/Optimization/ShapeOptimizationDriver.hpp"

#include "Fem/linalg/vector.hpp"
#include "Numerics/Optimization/BSplineSurface.hpp"
#include "Numerics/Optimization/DesignSurface.hpp"
#include "Numerics/Optimization/MeshMorpher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>

namespace ostrel::Numerics::Optimization {

namespace {

// Controls are feasible while every element keeps at least this fraction of the reference mesh's
// smallest Jacobian.
constexpr double kFeasibleFraction = 0.1;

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
    if (!(o.feasible_margin > 0.0 && o.feasible_margin <= 1.0))
        throw std::invalid_argument(fmt::format(
            "ShapeOptimizationDriver: feasible_margin must lie in (0, 1] (got {})", o.feasible_margin));
    if (!std::isfinite(o.penalty_value))
        throw std::invalid_argument(
            fmt::format("ShapeOptimizationDriver: penalty_value must be finite (got {})", o.penalty_value));
}

} // namespace

ShapeOptimizationDriver::ShapeOptimizationDriver(MeshMorpher& morpher, DesignSurface& design_surface,
                                                 BSplineSurface& spline, ShapeSensitivity& adjoint,
                                                 std::array<double, 3> design_direction, Options options)
    : morpher_(morpher), design_surface_(design_surface), spline_(spline), adjoint_(adjoint),
      direction_(design_surface.direction()), options_(options) {
    checkOptions(options_);
    const auto& d = design_direction;
    const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    const auto& n = design_surface.direction();
    const double cosine = length > 0.0 ? (d[0] * n[0] + d[1] * n[1] + d[2] * n[2]) / length : 0.0;
    if (!std::isfinite(length) || length == 0.0 || !(std::abs(cosine - 1.0) <= 1e-12))
        throw std::invalid_argument(fmt::format("ShapeOptimizationDriver: the design direction ({}, {}, {}) "
                                                "is not the design surface's direction "
                                                "({}, {}, {})",
                                                d[0], d[1], d[2], n[0], n[1], n[2]));
    if (morpher.designVertexIds() != design_surface.vertexIds())
        throw std::invalid_argument(
            "ShapeOptimizationDriver: the morpher's design vertices are not the design surface's vertex ids");
    if (spline.numControlPoints() != design_surface.numberOfDesignVariables())
        throw std::invalid_argument(fmt::format(
            "ShapeOptimizationDriver: the spline has {} control points, the design surface's spline {}",
            spline.numControlPoints(), design_surface.numberOfDesignVariables()));
}

std::vector<double> ShapeOptimizationDriver::feasibleControlPoints(const std::vector<double>& x) const {
    const std::vector<double> d = design_surface_.controlDisplacements(x);
    const double s = morpher_.maxFeasibleScale(d, kFeasibleFraction, 24);
    if (s >= 1.0) return x;
    std::vector<double> scaled(x);
    for (double& v : scaled)
        v *= s * options_.feasible_margin;
    return scaled;
}

void ShapeOptimizationDriver::resetEvaluationState() {
    have_first_ = false;
    f_ref_ = options_.penalty_value;
    penalised_.clear();
}

double ShapeOptimizationDriver::penalty(const std::vector<double>& x, std::vector<double>& g) {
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
    if (morpher_.maxFeasibleScale(d, kFeasibleFraction, 0) < 1.0) return penalty(x, g);
    try {
        morpher_.reset();
        morpher_.morph(d);
        const double f = forward_solve();
        if (!std::isfinite(f))
            throw std::runtime_error(fmt::format(
                "ShapeOptimizationDriver: the forward solve returned a non-finite objective ({})", f));
        if (!have_first_) {
            f_ref_ = f;
            have_first_ = true;
        }
        morpher_.reset();
        morpher_.morph(d);
        forward_solve();
        adjoint_.solveAdjoint();
        fem::Vector w;
        adjoint_.assembleShapeStress(w);
        const std::vector<double> wv(w.GetData(), w.GetData() + w.Size());
        const std::vector<double> gd = assemble_design_gradient(wv, direction_, morpher_, design_surface_);
        g = spline_.sobolevSmooth(gd, options_.sobolev_length);
        // The mesh stays morphed to x: a valid shape, the one whose objective is returned.
        return f;
    } catch (const std::exception& error) {
        if (!is_tangle(error)) throw;
        morpher_.reset();
        return penalty(x, g);
    }
}

ShapeOptimizationDriver::Result
ShapeOptimizationDriver::optimize(const std::vector<double>& x0, const std::function<double()>& forward_solve,
                                  const std::function<void(const std::vector<double>&, double)>& on_iterate) {
    const size_t n = x0.size();
    if (n != static_cast<size_t>(spline_.numControlPoints()))
        throw std::invalid_argument(fmt::format("ShapeOptimizationDriver::optimize: x0 holds {} values, "
                                                "expected one per control point of the spline ({}): size "
                                                "mismatch",
                                                n, spline_.numControlPoints()));
    resetEvaluationState();
    const std::vector<double> lower(n, -options_.displacement_bound);
    const std::vector<double> upper(n, options_.displacement_bound);
    LBFGSB::Options lbfgsb = options_.lbfgsb;
    lbfgsb.max_iterations = options_.max_iterations;

    auto evaluation = [&](const std::vector<double>& x, std::vector<double>& g) {
        return evaluate(x, g, forward_solve);
    };
    auto observe = [&](const std::vector<double>& x, const LBFGSB::IterateInfo& info) {
        if (options_.verbose) {
            std::cout << fmt::format("[shape-opt] iter {:2}:  F={:.6e}  |proj grad|={:.3e}  (evals {})\n",
                                     info.iteration, info.f, info.projected_gradient_norm, info.evaluations);
            std::cout.flush();
        }
        if (on_iterate) on_iterate(x, info.f);
    };
    const LBFGSB::Result r = LBFGSB::minimize(evaluation, x0, lower, upper, lbfgsb, observe);
    // The minimiser ends on an iterate it accepted; one that only ever saw penalties (a start whose shape
    // is not feasible, with no feasible point found from it) has no objective to report.
    if (std::find(penalised_.begin(), penalised_.end(), r.x) != penalised_.end())
        throw std::runtime_error(fmt::format(
            "ShapeOptimizationDriver::optimize: the minimiser ended ({}) on controls whose morphed mesh is "
            "tangled or not feasible, so no objective exists there (the value {} is the penalty); start "
            "from controls that keep the mesh valid (all zeros is the reference shape)",
            r.message, r.f));
    return Result{r.x, r.f, r.iterations, r.evaluations, r.message};
}

} // namespace ostrel::Numerics::Optimization
