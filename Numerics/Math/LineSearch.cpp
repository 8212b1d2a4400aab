/*
 * Chooses how far to move along a Newton direction, moving the caller's state through apply and
 * measuring it through probe. LineSearch::execute probes at 0.5 and 1 and fits a model, while its
 * call count and largest |g| carry over between calls. monotone_line_search keeps nothing between
 * calls: it tries the full step, extends it while g is negative, then narrows a bracket around the
 * sign change. In both, the last apply sets the state left to the caller.
 */
#include "Numerics/Math/LineSearch.hpp"

#include "Core/Common/Logger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace ostrel::Nonlinear {

namespace {
constexpr double tiny = 1e-30;
constexpr double minimumAlpha = 0.05;
} // namespace

void LineSearch::setMaxAlpha(double a) {
    if (!(std::isfinite(a) && a > 0.0))
        throw std::invalid_argument(
            fmt::format("LineSearch: the maximum step must be a finite number > 0, got {}.", a));
    max_alpha = a;
}

void LineSearch::setIterationWindow(int min, int max) {
    if (min > max)
        throw std::invalid_argument(fmt::format(
            "LineSearch: the iteration window [{}, {}] is inverted; the first iteration must not come "
            "after the last.",
            min, max));
    min_iter = min;
    max_iter = max;
}

void LineSearch::setResidualSkipThreshold(double threshold) {
    if (!(std::isfinite(threshold) && threshold >= 0.0))
        throw std::invalid_argument(fmt::format(
            "LineSearch: the residual skip threshold must be a finite number >= 0, got {}.", threshold));
    residual_skip_threshold = threshold;
}

double LineSearch::execute(std::function<void(double)> const& apply, std::function<Probe()> const& probe,
                           double residual_norm0, double fallback_alpha, std::optional<double> g0) {
    // Counted even when the search is inactive or skipped, so the window refers to calls, not to
    // fits.
    int const k = ++calls;
    // Each exit goes through here because the probes leave the state at alpha = 1, not at the
    // chosen step.
    auto finish = [&](double alpha) {
        apply(alpha);
        if (verbose) alphas.push_back(alpha);
        return alpha;
    };
    if (!active || k < min_iter || k > max_iter) return finish(fallback_alpha);
    if (residual_skip_threshold > 0 && residual_norm0 < residual_skip_threshold)
        return finish(fallback_alpha);

    apply(0.5);
    Probe const half = probe();
    apply(1.0);
    Probe const full = probe();

    bool const use_g0 = strategy == Strategy::ThreePointQuadratic && g0.has_value();
    double gmax = std::max(std::fabs(half.g), std::fabs(full.g));
    if (use_g0) gmax = std::max(gmax, std::fabs(*g0));
    g_history = std::max(g_history, gmax);

    // Relative to the largest |g| so far: after a |g| of 100, values below 1e-8 count as noise.
    // The residual strategy does not fit g, so it is exempt.
    if (strategy != Strategy::ResidualMinimization && gmax < g_history * 1e-10) {
        Logger::log(Verbosity::DEFAULT,
                    fmt::format("line-search: g collapsed to noise (|g|_max={:.3e}, history={:.3e}) -> "
                                "alpha={:.4f} (skipped)",
                                gmax, g_history, fallback_alpha));
        return finish(fallback_alpha);
    }

    std::optional<double> fitted;
    if (strategy == Strategy::ResidualMinimization) {
        double const r0 = residual_norm0;
        // A is the quadratic coefficient of the squared norm and the fit is its vertex, a minimum
        // only for A > 0. Norms 2, 1, 2 give A = 12 and alpha = (4 + 12 - 4) / 24 = 0.5.
        double const A = 2.0 * (r0 * r0 - 2.0 * half.residual_norm * half.residual_norm +
                                full.residual_norm * full.residual_norm);
        if (A > tiny) fitted = (r0 * r0 + A - full.residual_norm * full.residual_norm) / (2.0 * A);
    } else {
        if (use_g0) {
            double const s1 = 2.0 * (half.g - *g0);
            double const s2 = 2.0 * (full.g - half.g);
            double const a = s2 - s1;
            if (std::fabs(a) > tiny) {
                // The model is a alpha^2 + b alpha + g0, whose slope over the first half is s1 = b
                // + a / 2. The root taken is the one where g rises: g values -1, -0.75, 0 give a =
                // 1, b = 0, D = 4 and alpha = 1.
                double const b = s1 - a / 2.0;
                double const D = b * b - 4.0 * a * *g0;
                if (D >= 0) fitted = (std::sqrt(D) - b) / (2.0 * a);
            }
        }
        // Also reached from the quadratic strategy when g0 is missing, the parabola is flat or it
        // has no real root. With g(0.5) = -1 and g(1) = 1, s2 = 4 and alpha = 0.75.
        if (!fitted) {
            double const s2 = 2.0 * (full.g - half.g);
            if (std::fabs(s2) > tiny) fitted = 0.5 - half.g / s2;
        }
    }
    // Infinite probes can give inf / inf above, and a NaN would slip through the clamp below.
    if (fitted && std::isnan(*fitted)) fitted.reset();

    double alpha = fallback_alpha;
    char const* label = "(degenerate fit; default used)";
    if (fitted) {
        alpha = *fitted < minimumAlpha ? minimumAlpha : std::min(*fitted, max_alpha);
        label = "(extrapolated)";
    }

    if (strategy == Strategy::ResidualMinimization)
        Logger::log(
            Verbosity::DEFAULT,
            fmt::format("line-search: ||b||(0.00)={:.3e} ||b||({:.2f})={:.3e} ||b||({:.2f})={:.3e} -> "
                        "alpha={:.4f} {}",
                        residual_norm0, 0.5, half.residual_norm, 1.0, full.residual_norm, alpha, label));
    else {
        std::string const prefix = use_g0 ? fmt::format("g(0.00)={:+.3e} ", *g0) : std::string();
        Logger::log(Verbosity::DEFAULT,
                    fmt::format("line-search: {}g({:.2f})={:+.3e} g({:.2f})={:+.3e} -> alpha={:.4f} {}",
                                prefix, 0.5, half.g, 1.0, full.g, alpha, label));
    }
    return finish(alpha);
}

} // namespace ostrel::Nonlinear

namespace ostrel::Nonlinear {

MonotoneStep monotone_line_search(std::function<void(double)> const& apply,
                                  std::function<double()> const& probe, double g0, double maxAlpha,
                                  int maxProbes) {
    MonotoneStep step;
    // Applied before g0 is checked, so the early returns leave the state at the default step.alpha
    // of 1.
    apply(1.0);
    if (!(std::isfinite(g0) && g0 < 0.0)) return step;
    double const accept = 0.5 * std::fabs(g0);
    double const refined = 0.1 * std::fabs(g0);
    double g1 = probe();
    step.probes = 1;
    if (!std::isfinite(g1)) g1 = std::numeric_limits<double>::infinity(); // overshot into nonsense
    if (std::fabs(g1) <= accept) return step;
    double lo = 0.0, glo = g0, hi = 1.0, ghi = g1;
    if (g1 < 0.0) {
        // Short of the minimum: extend while the energy still falls.
        while (ghi < 0.0 && hi < maxAlpha && step.probes < maxProbes) {
            lo = hi;
            glo = ghi;
            // With maxAlpha 3 the probes run at 1, 2 and 3; with the default 1 the loop does not
            // run and a negative g1 keeps the full step.
            hi = std::min(2.0 * hi, maxAlpha);
            apply(hi);
            ghi = probe();
            ++step.probes;
            if (!std::isfinite(ghi)) ghi = std::numeric_limits<double>::infinity();
            if (std::fabs(ghi) <= accept) {
                step.alpha = hi;
                return step;
            }
        }
        if (ghi < 0.0) { // still falling at the largest step allowed
            step.alpha = hi;
            return step;
        }
    }
    // g(lo) < 0 < g(hi): Illinois regula falsi on the bracket.
    int side = 0;
    double alpha = hi, g = ghi;
    while (step.probes < maxProbes) {
        double const denominator = ghi - glo;
        // For g(0) = -1 and g(1) = 3 the secant gives 1 / 4 = 0.25; an infinite ghi has no usable
        // secant, so the bracket is halved.
        alpha =
            std::isfinite(ghi) && denominator > 0.0 ? lo - glo * (hi - lo) / denominator : 0.5 * (lo + hi);
        if (!(alpha > lo && alpha < hi)) alpha = 0.5 * (lo + hi);
        // A strongly convex g (a step that overshoots deep into saturation) pins the secant to one end:
        // every probe then takes a tenth of the bracket at least.
        double const margin = 0.1 * (hi - lo);
        alpha = std::clamp(alpha, lo + margin, hi - margin);
        apply(alpha);
        g = probe();
        ++step.probes;
        if (!std::isfinite(g)) g = std::numeric_limits<double>::infinity();
        if (std::fabs(g) <= refined) break;
        if (g < 0.0) {
            lo = alpha;
            glo = g;
            // On a second move of the same end, halving the value stored for the other end pulls
            // the next secant towards it.
            if (side == -1) ghi *= 0.5;
            side = -1;
        } else {
            hi = alpha;
            ghi = g;
            if (side == 1) glo *= 0.5;
            side = 1;
        }
    }
    if (!(std::fabs(g) <= refined) && g > 0.0 && lo > 0.0) {
        // Out of probes past the minimum: the last point known to lower the energy.
        alpha = lo;
        apply(alpha);
    } else if (!std::isfinite(g)) {
        // With lo still 0 no probe has given a negative g, so a short step of 0.05 is applied
        // without probing it.
        alpha = lo > 0.0 ? lo : minimumAlpha;
        apply(alpha);
    }
    step.alpha = alpha;
    return step;
}

} // namespace ostrel::Nonlinear
