#pragma once
// Aitken's dynamic under-relaxation factor of a fixed-point iteration: from the residuals (the
// iteration's increments) of two successive iterations, omega_new = -omega (r_prev . dr) / (dr . dr),
// clamped to the bounds.
#include "Fem/fem/fespace.hpp"
#include "Fem/linalg/vector.hpp"

namespace ostrel::System {

class AitkenRelaxation {
public:
    struct Bounds {
        double lower = 0.1;
        double upper = 2.0;
        /// Squared norm of the residual change at or below which the factor is kept.
        double tolerance = 1e-30;
    };

    explicit AitkenRelaxation(const Bounds& bounds);

    /// The factor of this iteration for the residual r (the first call after construction or reset
    /// returns the stored factor and only records r).
    double factor(fem::FiniteElementSpace& space, const fem::Vector& r);
    /// Starts again: the next call returns x.
    void reset(double x);

private:
    fem::Vector previous_;
    double factor_ = 1.0;
    bool first_ = true;
    Bounds bounds_;
};

} // namespace ostrel::System
