#pragma once
// Step length of a Newton update. The line search probes the state at alpha = 0.5 and alpha = 1, fits a
// model through the probes and extrapolates the alpha where the directional residual g(alpha) = r(alpha)·du
// vanishes (linear or quadratic fit in alpha) or where the squared residual norm ||b(alpha)||² is smallest:
//   TwoPointLinear:       g(alpha) ≈ g(½) + (alpha − ½)·2(g(1) − g(½))
//   ThreePointQuadratic:  g(alpha) through (0, g0), (½, g(½)), (1, g(1)) when g0 is known
//   ResidualMinimization: ||b(alpha)||² through (0, r0²), (½, b(½)²), (1, b(1)²)
// Outside its window, below its threshold or for a degenerate fit it applies the caller's fallback step.
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

namespace ostrel::Nonlinear {

class LineSearch {
public:
    enum class Strategy : std::uint8_t {
        TwoPointLinear = 0,
        ThreePointQuadratic = 1,
        ResidualMinimization = 2
    };

    /// What the caller measures at the state last applied.
    struct Probe {
        double g;             ///< directional residual (residual projected on the Newton direction)
        double residual_norm; ///< ||b||
    };

    void setActive(bool on) { active = on; }
    bool isActive() const { return active; }
    void setStrategy(Strategy s) { strategy = s; }
    Strategy getStrategy() const { return strategy; }
    /// A finite number > 0; anything else is refused (std::invalid_argument) and changes nothing.
    void setMaxAlpha(double a);
    double getMaxAlpha() const { return max_alpha; }
    /// Calls are numbered from 1 over the object's life; only calls within [min, max] fit. An inverted
    /// window (min > max) is refused.
    void setIterationWindow(int min, int max);
    /// A finite number >= 0 (0: never skip).
    void setResidualSkipThreshold(double threshold);
    void setVerbose(bool on) { verbose = on; }
    std::vector<double> const& getAlphas() const { return alphas; }
    void clearHistory() { alphas.clear(); }

    /// Chooses alpha, leaves the caller's state at (state before the update) + alpha·(Newton correction)
    /// through `apply`, and returns alpha. `probe` evaluates the state last applied.
    double execute(std::function<void(double)> const& apply, std::function<Probe()> const& probe,
                   double residual_norm0, double fallback_alpha, std::optional<double> g0);

private:
    bool active = false;
    Strategy strategy = Strategy::TwoPointLinear;
    int min_iter = 0;
    int max_iter = std::numeric_limits<int>::max();
    double residual_skip_threshold = 0.0;
    double max_alpha = 2.0;
    bool verbose = false;
    int calls = 0;
    std::vector<double> alphas;
    double g_history = 0.0; // largest |g| ever seen: the collapse test is relative to it
};

} // namespace ostrel::Nonlinear

namespace ostrel::Nonlinear {

/// The step of a globalised nonlinear iteration along a direction d from a state u of a monotone problem
/// (a magnetic B-H law, eddy currents and regularisation: the operator is the gradient of a convex energy
/// or is monotone). The directional residual g(alpha) = -r(u + alpha d)·d then grows with alpha, and a
/// direction of descent has g(0) < 0; the step sought is where g vanishes, the minimum of the energy
/// along d. The full step is taken when |g(1)| <= half |g(0)| (a Newton step near the solution, whose
/// quadratic convergence is kept); a step that overshoots is bracketed and refined by the Illinois
/// variant of regula falsi; one that falls short is extended by doubling up to `maxAlpha`.
struct MonotoneStep {
    double alpha = 1.0; ///< the step applied
    int probes = 0;     ///< residual evaluations spent
};

/// `apply(alpha)` puts the state at u + alpha·d, `probe()` returns g at the state last applied. g0 is
/// g(0); a direction that is no descent (g0 >= 0, or not finite) takes the full step untouched. The
/// state is left at u + alpha·d for the returned alpha.
MonotoneStep monotone_line_search(std::function<void(double)> const& apply,
                                  std::function<double()> const& probe, double g0, double maxAlpha = 1.0,
                                  int maxProbes = 10);

} // namespace ostrel::Nonlinear
