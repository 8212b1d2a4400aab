#pragma once
// Real functions of one real variable given by samples: piecewise-linear interpolation, the
// shape-preserving piecewise cubic Hermite interpolant (with derivative and running integral) and the
// exponential law a + b·e^(−c·x) that continues a curve beyond its last sample. Plain values; their owners
// persist the samples.
#include <array>
#include <cstdint>
#include <vector>

class LinearInterpolation {
public:
    /// Abscissae must be strictly increasing and as many as the ordinates; at least one sample.
    LinearInterpolation(std::vector<double> x, std::vector<double> y);
    /// Replaces the samples only when they pass the same checks.
    void setPoints(std::vector<double> x, std::vector<double> y);

    /// Constant continuation beyond both ends, linear in between.
    double evaluate(double x) const;
    /// Slope of the interval right of x (of the last interval at the last sample); 0 outside.
    double evaluateDiff(double x) const;

    std::vector<double> const& getX() const { return abscissae; }
    std::vector<double> const& getY() const { return ordinates; }

private:
    std::vector<double> abscissae;
    std::vector<double> ordinates;
    std::uint32_t count = 0;
};

class PiecewiseCubicHermiteInterpolatingPolynomial {
public:
    PiecewiseCubicHermiteInterpolatingPolynomial(std::vector<double> x, std::vector<double> y);
    void setPoints(std::vector<double> x, std::vector<double> y);
    /// Checks the samples and computes the slopes and running integrals.
    void initialize();
    /// An end slope that the shape-preserving end formula set to 0, or to the sign opposite to its end
    /// interval's secant, becomes that secant (the running integrals follow): the curve then leaves its
    /// ends along the data instead of flat.
    void followEndSecants();

    /// The cubic of the interval holding x (the first or last one outside the samples, not clamped).
    double evaluate(double x) const;
    double evaluateDiff(double x) const;
    /// The integral from the first abscissa to x, for x within the samples.
    double integrate(double x) const;
    /// The interval index for x: the interval between samples i and i+1.
    std::uint32_t findIndex(double x) const;

    std::vector<double> const& getSlopes() const { return slopes; }

private:
    void computeIntegrals();

    std::uint32_t N_ = 0;
    std::vector<double> abscissae;
    std::vector<double> ordinates;
    std::vector<double> slopes;
    std::vector<double> integrals;
};

/// f(x) = a + b·e^(−c·x); evaluateDiff and integrate refer to x·f(x) (its derivative and an antiderivative).
class ExponentialExtrapolation {
public:
    ExponentialExtrapolation(double a, double b, double c) : a(a), b(b), c(c) {}
    explicit ExponentialExtrapolation(std::array<double, 3> const& abc) : a(abc[0]), b(abc[1]), c(abc[2]) {}

    double evaluate(double x) const;
    double evaluateDiff(double x) const;
    double integrate(double x) const;

private:
    double a, b, c;
};
