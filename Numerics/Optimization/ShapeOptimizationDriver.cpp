#include "Numerics/Optimization/ShapeOptimizationDriver.hpp"

#include "Fem/linalg/vector.hpp"
#include "Numerics/Optimization/BSplineSurface.hpp"
#include "Numerics/Optimization/DesignSurface.hpp"
#include "Numerics/Optimization/MeshMorpher.hpp"

#include <fmt/format.h>

#include <cmath>
#include <iostream>
#include <stdexcept>

namespace ostrel::Numerics::Optimization {

namespace {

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
    const std::vector<double> d = design_surface_.applyControlDisplacements(x);
    const double s = morpher_.maxFeasibleScale(d, 0.1, 24);
    if (s >= 1.0) return x;
    std::vector<double> scaled(x);
    for (double& v : scaled)
        v *= s * options_.feasible_margin;
    return scaled;
}

void ShapeOptimizationDriver::resetEvaluationState() {
    have_first_ = false;
    f_ref_ = options_.penalty_value;
}

double ShapeOptimizationDriver::evaluate(const std::vector<double>& x, std::vector<double>& g,
                                         const std::function<double()>& forward_solve) {
    const std::vector<double> xs = feasibleControlPoints(x);
    try {
        morpher_.reset();
        morpher_.morph(design_surface_.applyControlDisplacements(xs));
        const double f = forward_solve();
        if (!std::isfinite(f))
            throw std::runtime_error(fmt::format(
                "ShapeOptimizationDriver: the forward solve returned a non-finite objective ({})", f));
        if (!have_first_) {
            f_ref_ = f;
            have_first_ = true;
        }
        morpher_.reset();
        morpher_.morph(design_surface_.applyControlDisplacements(xs));
        forward_solve();
        adjoint_.solveAdjoint();
        fem::Vector w;
        adjoint_.assembleShapeStress(w);
        const std::vector<double> wv(w.GetData(), w.GetData() + w.Size());
        const std::vector<double> gd = assemble_design_gradient(wv, direction_, morpher_, design_surface_);
        g = spline_.sobolevSmooth(gd, options_.sobolev_length);
        morpher_.reset();
        design_surface_.applyControlDisplacements(xs);
        return f;
    } catch (const std::exception& error) {
        if (!is_tangle(error)) throw;
        morpher_.reset();
        const double base = have_first_ ? f_ref_ : options_.penalty_value;
        const double penalty = 1.0 + 10.0 * std::abs(base);
        g.resize(x.size());
        for (size_t i = 0; i < x.size(); ++i)
            g[i] = 2.0 * penalty * x[i];
        return penalty;
    }
}

ShapeOptimizationDriver::Result
ShapeOptimizationDriver::optimize(const std::vector<double>& x0, const std::function<double()>& forward_solve,
                                  const std::function<void(const std::vector<double>&, double)>& on_iterate) {
    resetEvaluationState();
    const size_t n = x0.size();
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
    return Result{r.x, r.f, r.iterations, r.evaluations, r.message};
}

} // namespace ostrel::Numerics::Optimization
