/*
 * Turns the data of one sheet into the effective 3×3 tensor of the stack at an integration point.
 * Each engine evaluates its scalar coefficients, passes them through range checks that throw with
 * the material name and the point, and mixes them by the stacking factor into one in-plane and one
 * across value. It then evaluates the stacking direction and leaves normalising and rotating to
 * laminateTensor, which overwrites the result matrix. The engines share ownership of their
 * coefficients and keep no state between evaluations.
 */
#include "Models/Electromagnetics/Modules/Lamination/LaminateEngines.hpp"

#include "Models/Electromagnetics/Modules/Lamination/IsotropicTransverse.hpp"

#include "Fem/fem/eltrans.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

namespace {
// The two constants must stay reciprocal: at F = 0 the reluctivity engine returns 1/laminateMu0 in
// the plane and laminateNu0 across, and the tensor is isotropic only if these agree.
constexpr double laminateMu0 = 1.25663706212e-6;
constexpr double laminateNu0 = 795774.7150262763;

/// A value of a laminated core's data where it is evaluated: a sheet permeability or conductivity or a
/// stacking factor given as an expression is checked here (constants are refused when the material is
/// made), naming the material, the quantity, the value and the point.
double checkedLaminateValue(double value, bool acceptable, char const* what, char const* range,
                            std::string const& material, fem::ElementTransformation& T,
                            fem::IntegrationPoint const& ip) {
    if (acceptable) return value;
    // Reached only on failure, so valid points never pay for the transform. x is a view of this
    // array, so the coordinates written through it are the ones the message prints.
    double point[3] = {0.0, 0.0, 0.0};
    fem::Vector x(point, 3);
    T.Transform(ip, x);
    throw std::runtime_error(
        fmt::format("Laminated core '{}': the {} is {} at ({:.6g}, {:.6g}, {:.6g}); it must "
                    "be {}.",
                    material, what, value, point[0], point[1], point[2], range));
}

// Zero has to be refused because the reluctivity engine divides F by this value.
double sheetPermeabilityAt(double m, std::string const& material, fem::ElementTransformation& T,
                           fem::IntegrationPoint const& ip) {
    return checkedLaminateValue(m, std::isfinite(m) && m > 0.0, "sheet permeability",
                                "a finite number > 0 (H/m)", material, T, ip);
}

// Unlike the permeability, zero is accepted here: nothing divides by it, and it simply gives a
// zero tensor.
double sheetConductivityAt(double s, std::string const& material, fem::ElementTransformation& T,
                           fem::IntegrationPoint const& ip) {
    return checkedLaminateValue(s, std::isfinite(s) && s >= 0.0, "sheet conductivity",
                                "a finite number >= 0 (S/m)", material, T, ip);
}

// NaN fails both comparisons and infinity fails one, so no separate finiteness test is needed.
// Both ends, 0 and 1, are accepted.
double stackingFactorAt(double F, std::string const& material, fem::ElementTransformation& T,
                        fem::IntegrationPoint const& ip) {
    return checkedLaminateValue(F, F >= 0.0 && F <= 1.0, "stacking factor", "in [0, 1]", material, T, ip);
}

// The direction comes in as a raw pointer because its type differs from that of the two scalar
// engines, which share E.
template <class E>
void requireEngines(E const& a, E const& b, void const* c, std::string const& material, char const* what) {
    if (!a || !b || !c)
        throw std::invalid_argument(
            fmt::format("{} '{}': the {} engines must not be null.", what, material, what));
}
} // namespace

void laminateTensor(double inPlane, double across, fem::Vector const& n, std::string const& material,
                    fem::DenseMatrix& out) {
    double const length = std::sqrt(n(0) * n(0) + n(1) * n(1) + n(2) * n(2));
    // Written as a negated comparison so that a NaN length is refused as well as one that is too
    // short.
    if (!(length >= 1e-12))
        throw std::runtime_error(fmt::format(
            "Laminated core '{}': the stacking direction ({}, {}, {}) has no direction (length {}).",
            material, n(0), n(1), n(2), length));
    // generate_rotation_matrix expects a unit vector and does not normalise, so it has to happen
    // here. For n = (0, 0, 2) the length is 2, d = (0, 0, 1), R is the identity and out becomes
    // diag(inPlane, inPlane, across).
    FixedVector const d(n(0) / length, n(1) / length, n(2) / length);
    FixedMatrix R;
    IsotropicTransverse::generate_rotation_matrix(d, R);
    FixedMatrix local = FixedMatrix::Orthotropic(inPlane, inPlane, across);
    IsotropicTransverse::congruence_transformation(local, R, local);
    out.SetSize(3);
    out = local;
}

CffLaminateMagneticReluctivity::CffEngine::CffEngine(std::shared_ptr<fem::Coefficient const> mu,
                                                     std::shared_ptr<fem::Coefficient const> fill,
                                                     std::shared_ptr<fem::VectorCoefficient const> direction,
                                                     std::string material)
    : MatrixEngine(3), mu(std::move(mu)), fill(std::move(fill)), direction(std::move(direction)),
      material(std::move(material)) {
    // The checks read the members through this-> because the parameters of the same names have
    // already been moved from.
    requireEngines(this->mu, this->fill, this->direction.get(), this->material,
                   "CffLaminateMagneticReluctivity");
}

void CffLaminateMagneticReluctivity::CffEngine::evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T,
                                                         fem::IntegrationPoint const& ip) const {
    double const m = sheetPermeabilityAt(const_cast<fem::Coefficient&>(*mu).Eval(T, ip), material, T, ip);
    double const F = stackingFactorAt(const_cast<fem::Coefficient&>(*fill).Eval(T, ip), material, T, ip);
    // In the plane the permeabilities are averaged by volume and then inverted; across the sheets
    // the reluctivities are averaged. With F = 0.95 and m = 1000·μ0, parallel is ν0/950.05, about
    // 838, while across is 0.05095·ν0, about 40545: the thin gaps dominate the across value. As m
    // > 0 and F lies in [0, 1], neither denominator can vanish.
    double const parallel = 1.0 / (F * m + (1.0 - F) * laminateMu0);
    double const across = F / m + (1.0 - F) * laminateNu0;
    // n views a buffer local to this call, so concurrent evaluations do not share it.
    double values[3];
    fem::Vector n(values, 3);
    const_cast<fem::VectorCoefficient&>(*direction).Eval(n, T, ip);
    laminateTensor(parallel, across, n, material, K);
}

CffLaminateElectricConductivity::CffEngine::CffEngine(std::shared_ptr<fem::Coefficient const> sigma,
                                                      std::shared_ptr<fem::Coefficient const> fill,
                                                      std::shared_ptr<fem::VectorCoefficient const> direction,
                                                      std::string material)
    : MatrixEngine(3), sigma(std::move(sigma)), fill(std::move(fill)), direction(std::move(direction)),
      material(std::move(material)) {
    requireEngines(this->sigma, this->fill, this->direction.get(), this->material,
                   "CffLaminateElectricConductivity");
}

void CffLaminateElectricConductivity::CffEngine::evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T,
                                                          fem::IntegrationPoint const& ip) const {
    double const s = sheetConductivityAt(const_cast<fem::Coefficient&>(*sigma).Eval(T, ip), material, T, ip);
    double const F = stackingFactorAt(const_cast<fem::Coefficient&>(*fill).Eval(T, ip), material, T, ip);
    double values[3];
    fem::Vector n(values, 3);
    const_cast<fem::VectorCoefficient&>(*direction).Eval(n, T, ip);
    // The across value is exactly zero, so K is singular along the stacking direction and must not
    // be inverted. In the plane, F = 0.95 and s = 2e6 give 1.9e6.
    laminateTensor(F * s, 0.0, n, material, K);
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
