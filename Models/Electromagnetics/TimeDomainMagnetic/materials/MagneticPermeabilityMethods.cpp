/*
 * Turns a magnetic material law into the coefficients of a transient magnetic solve: reluctivity ν
 * as the main quantity, permeability μ, stored energy density and the loss of a time step. The
 * constant laws derive these from μ0, a relative permeability or a reluctivity tensor. The B-H
 * curve evaluates its table at a field instead, B for reluctivity and energy, H for permeability,
 * and adds Newton terms for the slope. Its coefficients share one read-only table evaluation,
 * which must be built before they are requested. Some of the curve's methods take no model and
 * look up the transient magnetic model when called.
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagneticPermeabilityMethods.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Base/Methods/FieldLaws.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/Common/MagneticConstants.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ModelFieldEngines.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

namespace {
// The chain stops at the first registration that returns false, which leaves the later laws
// unregistered.
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<MagneticPermeabilityMethodNonMagnetic>(
        MagneticPermeabilityMethodNonMagnetic::factoryKey) &&
    Serialization::registerClass<MagneticPermeabilityMethodLinearIsotropic>(
        MagneticPermeabilityMethodLinearIsotropic::factoryKey) &&
    Serialization::registerClass<MagneticPermeabilityPropertyMethodConstantTensor>(
        MagneticPermeabilityPropertyMethodConstantTensor::factoryKey) &&
    Serialization::registerClass<MagneticPermeabilityMethodBHCurve>(
        MagneticPermeabilityMethodBHCurve::factoryKey);

using ostrel::Electromagnetics::mu0;

void require_relative_permeability(double mur) {
    // NaN, infinity, zero and negative values are all refused. The value ends up in the
    // denominator of 1/(μr·μ0), so zero cannot be let through.
    if (!std::isfinite(mur) || !(mur > 0.0))
        throw std::invalid_argument(
            fmt::format("{}: the relative permeability must be a finite number greater than 0, got {}.",
                        MagneticPermeabilityMethodLinearIsotropic::factoryKey, mur));
}

std::shared_ptr<fem::Coefficient const> constant(double value) {
    return std::make_shared<CffConstantScalar::CffEngine const>(value);
}

std::shared_ptr<fem::MatrixCoefficient const> constant(FixedMatrix const& value) {
    return std::make_shared<CffConstantMatrix::CffEngine const>(value);
}

/// ν_s(|B|) with the slope term (ν_d − ν_s)/|B|².
struct ReluctivityLaw {
    std::shared_ptr<BHTableEvaluation const> curve;
    ostrel::Common::Laws::FieldLawPoint at(double b) const {
        double const nuS = curve->getSecantReluctivity(b);
        double const nuD = curve->getDifferentialReluctivity(b);
        return {nuS, (nuD - nuS) / (b * b)};
    }
    // Serves the point b = 0, where at() would divide by zero.
    double valueAtZero() const { return curve->getSecantReluctivity(0.0); }
};

/// μ_s(|H|) = B(|H|)/|H| with the slope term (μ_d − μ_s)/|H|², μ_d = 1/ν_d(B(|H|)).
struct PermeabilityLaw {
    std::shared_ptr<BHTableEvaluation const> curve;
    ostrel::Common::Laws::FieldLawPoint at(double h) const {
        // B is looked up first because the curve gives its differential reluctivity as a function
        // of B, not of H. For h = 200, B = 1 and ν_d = 1000: μ_s = 0.005, μ_d = 0.001 and the
        // slope is −0.004/40000 = −1e-7, negative where the curve flattens. h must not be 0.
        double const Bh = curve->getBFromH(h);
        double const muS = Bh / h;
        double const muD = 1.0 / curve->getDifferentialReluctivity(Bh);
        return {muS, (muD - muS) / (h * h)};
    }
    double valueAtZero() const { return curve->getSecantPermeabilityFromH(0.0); }
};

/// w(|B|) = ∫ H dB.
class TableEnergyDensity : public ostrel::ScalarEngine<TableEnergyDensity> {
public:
    TableEnergyDensity(std::shared_ptr<BHTableEvaluation const> curve,
                       std::shared_ptr<fem::VectorCoefficient const> B)
        : curve(std::move(curve)), B(std::move(B)) {
        // this-> is essential: the parameter of the same name has been moved from and is null by
        // now. The null test has to come before the dereference in the next statement.
        if (!this->B) throw std::invalid_argument("CffComposite: child coefficient is null.");
        ostrel::require_reentrant(*this->B, "CffComposite");
    }
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        // b is a view onto data, so Eval writes into this local array; the child has to be a
        // three-component field. Local storage leaves the object unchanged during evaluation.
        double data[3] = {0.0, 0.0, 0.0};
        fem::Vector b(data, 3);
        const_cast<fem::VectorCoefficient&>(*B).Eval(b, T, ip);
        // Only the magnitude counts for an isotropic curve: B = (3, 4, 0) is looked up at 5.
        return curve->getEnergy(std::sqrt(data[0] * data[0] + data[1] * data[1] + data[2] * data[2]));
    }

private:
    std::shared_ptr<BHTableEvaluation const> curve;
    std::shared_ptr<fem::VectorCoefficient const> B;
};

std::shared_ptr<fem::Coefficient const> linear_energy(TimeDomainMagneticModel const& model) {
    // ½ H·B equals ∫ H dB when H is proportional to B. A saturating curve does not satisfy this,
    // so the B-H law integrates its table instead.
    return half_dot_product(magnetic_field_engine(model), flux_density_engine(model));
}

/// ½ ΔB·ν ΔB with ΔB = B − B_old and a constant reluctivity ν: what a backward-Euler step of a linear law
/// loses beside the change of its stored energy (a remanence shifts H and w alike and drops out).
class LinearStepLoss : public ostrel::ScalarEngine<LinearStepLoss> {
public:
    LinearStepLoss(FixedMatrix nu, std::shared_ptr<fem::VectorCoefficient const> B,
                   std::shared_ptr<fem::VectorCoefficient const> Bold)
        : nu(nu), B(std::move(B)), Bold(std::move(Bold)) {
        for (auto const* operand : {this->B.get(), this->Bold.get()}) {
            if (!operand) throw std::invalid_argument("CffComposite: child coefficient is null.");
            ostrel::require_reentrant(*operand, "CffComposite");
        }
    }
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double now[3] = {0.0, 0.0, 0.0}, old[3] = {0.0, 0.0, 0.0};
        fem::Vector vnow(now, 3), vold(old, 3);
        const_cast<fem::VectorCoefficient&>(*B).Eval(vnow, T, ip);
        const_cast<fem::VectorCoefficient&>(*Bold).Eval(vold, T, ip);
        // The loss is H·ΔB minus the change of ½ B·νB, which for a symmetric ν collapses to ½ ΔB·ν
        // ΔB. With ν = 2 and B going from 1 to 3: 6·2 − (9 − 1) = 4, and ½·2·2² = 4. Working on
        // the difference avoids subtracting two nearly equal energies when the step is small.
        double const d[3] = {now[0] - old[0], now[1] - old[1], now[2] - old[2]};
        double loss = 0.0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                loss += d[i] * nu(i, j) * d[j];
        return 0.5 * loss;
    }

private:
    FixedMatrix nu;
    std::shared_ptr<fem::VectorCoefficient const> B;
    std::shared_ptr<fem::VectorCoefficient const> Bold;
};

/// H(B)·(B − B_old) − (w(|B|) − w(|B_old|)) of an isotropic table, H(B) = ν_s(|B|) B: the step's loss, at
/// least 0 where w is convex.
class TableStepLoss : public ostrel::ScalarEngine<TableStepLoss> {
public:
    TableStepLoss(std::shared_ptr<BHTableEvaluation const> curve,
                  std::shared_ptr<fem::VectorCoefficient const> B,
                  std::shared_ptr<fem::VectorCoefficient const> Bold)
        : curve(std::move(curve)), B(std::move(B)), Bold(std::move(Bold)) {
        for (auto const* operand : {this->B.get(), this->Bold.get()}) {
            if (!operand) throw std::invalid_argument("CffComposite: child coefficient is null.");
            ostrel::require_reentrant(*operand, "CffComposite");
        }
    }
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double now[3] = {0.0, 0.0, 0.0}, old[3] = {0.0, 0.0, 0.0};
        fem::Vector vnow(now, 3), vold(old, 3);
        const_cast<fem::VectorCoefficient&>(*B).Eval(vnow, T, ip);
        const_cast<fem::VectorCoefficient&>(*Bold).Eval(vold, T, ip);
        double const b = std::sqrt(now[0] * now[0] + now[1] * now[1] + now[2] * now[2]);
        double const bOld = std::sqrt(old[0] * old[0] + old[1] * old[1] + old[2] * old[2]);
        // H is taken at the end of the step, as in backward Euler, and multiplied by the vector
        // change of B. Turning B from (0, 1, 0) to (1, 0, 0) leaves both energies equal, yet work
        // is ν_s(1)·(1·1 + 0·(−1)) = ν_s(1), so a rotation at constant magnitude also counts as
        // loss.
        double const work =
            curve->getSecantReluctivity(b) *
            (now[0] * (now[0] - old[0]) + now[1] * (now[1] - old[1]) + now[2] * (now[2] - old[2]));
        // For a straight curve with ν = 2 and B going from 1 to 3 this gives 12 − 8 = 4, the same
        // as LinearStepLoss.
        return work - (curve->getEnergy(b) - curve->getEnergy(bOld));
    }

private:
    std::shared_ptr<BHTableEvaluation const> curve;
    std::shared_ptr<fem::VectorCoefficient const> B;
    std::shared_ptr<fem::VectorCoefficient const> Bold;
};

std::shared_ptr<fem::Coefficient const> linear_step_loss(TimeDomainMagneticModel const& model,
                                                         FixedMatrix const& nu) {
    return std::make_shared<LinearStepLoss const>(nu, flux_density_engine(model),
                                                  flux_density_old_engine(model));
}
} // namespace

// ---- non-magnetic --------------------------------------------------------------------------------------

MagneticPermeabilityMethodNonMagnetic::MagneticPermeabilityMethodNonMagnetic()
    : SerializableObject(factoryKey) {}
MagneticPermeabilityMethodNonMagnetic::MagneticPermeabilityMethodNonMagnetic(Properties const&)
    : SerializableObject(factoryKey) {}

ostrel::Common::MethodCoefficient
MagneticPermeabilityMethodNonMagnetic::getMethod(TimeDomainMagneticModel const&) const {
    // The quantity handed out is the reluctivity, hence the reciprocal; getPermeability gives μ0
    // itself, as a matrix.
    return constant(1.0 / mu0);
}
std::shared_ptr<fem::MatrixCoefficient const> MagneticPermeabilityMethodNonMagnetic::getPermeability() const {
    return constant(FixedMatrix::Isotropic(mu0));
}
std::optional<double> MagneticPermeabilityMethodNonMagnetic::getConstantReluctivity() const {
    return 1.0 / mu0;
}
std::shared_ptr<fem::Coefficient const>
MagneticPermeabilityMethodNonMagnetic::getStoredEnergy(TimeDomainMagneticModel const& model) const {
    return linear_energy(model);
}
std::shared_ptr<fem::Coefficient const>
MagneticPermeabilityMethodNonMagnetic::getTimeStepEnergyLoss(TimeDomainMagneticModel const& model) const {
    return linear_step_loss(model, FixedMatrix::Isotropic(1.0 / mu0));
}
void MagneticPermeabilityMethodNonMagnetic::load(Properties const&) {}
// The class name is all there is to write, since the law has no parameter.
void MagneticPermeabilityMethodNonMagnetic::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
}

// ---- linear isotropic ----------------------------------------------------------------------------------

MagneticPermeabilityMethodLinearIsotropic::MagneticPermeabilityMethodLinearIsotropic(double mur)
    : SerializableObject(factoryKey) {
    require_relative_permeability(mur);
    relativePermeability = mur;
}
MagneticPermeabilityMethodLinearIsotropic::MagneticPermeabilityMethodLinearIsotropic(
    Properties const& properties)
    : SerializableObject(factoryKey) {
    // Inside a constructor the call resolves to this class's load, which applies the same range
    // check as the other constructor.
    load(properties);
}

ostrel::Common::MethodCoefficient
MagneticPermeabilityMethodLinearIsotropic::getMethod(TimeDomainMagneticModel const&) const {
    // μr = 1000 gives a thousandth of the vacuum reluctivity. The same expression appears in
    // getConstantReluctivity and getTimeStepEnergyLoss, and all three have to change together.
    return constant(1.0 / (relativePermeability * mu0));
}
std::shared_ptr<fem::MatrixCoefficient const>
MagneticPermeabilityMethodLinearIsotropic::getPermeability() const {
    return constant(FixedMatrix::Isotropic(relativePermeability * mu0));
}
std::optional<double> MagneticPermeabilityMethodLinearIsotropic::getConstantReluctivity() const {
    return 1.0 / (relativePermeability * mu0);
}
bool MagneticPermeabilityMethodLinearIsotropic::isFerromagnetic() const {
    // The comparison is strict: a relative permeability of 2.0 does not count as ferromagnetic,
    // 2.1 does.
    return relativePermeability > 2.0;
}
std::shared_ptr<fem::Coefficient const>
MagneticPermeabilityMethodLinearIsotropic::getStoredEnergy(TimeDomainMagneticModel const& model) const {
    return linear_energy(model);
}
std::shared_ptr<fem::Coefficient const>
MagneticPermeabilityMethodLinearIsotropic::getTimeStepEnergyLoss(TimeDomainMagneticModel const& model) const {
    return linear_step_loss(model, FixedMatrix::Isotropic(1.0 / (relativePermeability * mu0)));
}
void MagneticPermeabilityMethodLinearIsotropic::load(Properties const& properties) {
    // Read into a local, so that a refused value throws and leaves the current permeability in
    // place.
    double read = 0.0;
    properties.load(read, "MagneticPermeability");
    require_relative_permeability(read);
    relativePermeability = read;
}
void MagneticPermeabilityMethodLinearIsotropic::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("MagneticPermeability", relativePermeability);
}

// ---- constant tensor -----------------------------------------------------------------------------------

void MagneticPermeabilityPropertyMethodConstantTensor::validateValue(FixedMatrix const& tensor) {
    // true demands strict positive definiteness: the tensor is a reluctivity that getPermeability
    // inverts, so a zero eigenvalue cannot be accepted.
    ostrel::Common::method_detail::require_symmetric_positive(factoryKey, tensor, true);
}

ostrel::Common::MethodCoefficient
MagneticPermeabilityPropertyMethodConstantTensor::getMethod(TimeDomainMagneticModel const&) const {
    return getMethod();
}

std::shared_ptr<fem::MatrixCoefficient const>
MagneticPermeabilityPropertyMethodConstantTensor::getPermeability() const {
    // A copy, because invert works in place and the stored reluctivity must survive. diag(2, 4, 5)
    // becomes diag(0.5, 0.25, 0.2).
    FixedMatrix mu = getTensor();
    invert(mu);
    return constant(mu);
}

std::shared_ptr<fem::Coefficient const> MagneticPermeabilityPropertyMethodConstantTensor::getStoredEnergy(
    TimeDomainMagneticModel const& model) const {
    return linear_energy(model);
}
std::shared_ptr<fem::Coefficient const>
MagneticPermeabilityPropertyMethodConstantTensor::getTimeStepEnergyLoss(
    TimeDomainMagneticModel const& model) const {
    // The stored tensor is already ν and goes in without inversion.
    return linear_step_loss(model, getTensor());
}

// ---- B-H curve -----------------------------------------------------------------------------------------

MagneticPermeabilityMethodBHCurve::MagneticPermeabilityMethodBHCurve(std::vector<double> H,
                                                                     std::vector<double> B)
    : SerializableObject(factoryKey), table(std::move(H), std::move(B)),
      evaluation(std::make_shared<BHTableEvaluation const>(table.getX(), table.getY())) {}

MagneticPermeabilityMethodBHCurve::MagneticPermeabilityMethodBHCurve(Properties const& properties)
    : SerializableObject(factoryKey) {
    // The table has to be read first, as the evaluation is built from its columns: X is H and Y is
    // B, the order the other constructor uses.
    properties.load(table, "Table");
    evaluation = std::make_shared<BHTableEvaluation const>(table.getX(), table.getY());
}

ostrel::Common::MethodCoefficient
MagneticPermeabilityMethodBHCurve::getMethod(TimeDomainMagneticModel const& model) const {
    // Secant value only; the slope of the curve enters through reluctivityCorrection.
    return reluctivity(evaluation, flux_density_engine(model));
}

void MagneticPermeabilityMethodBHCurve::registerWeakForms(WeakFormManager& manager,
                                                          Marker const& marker) const {
    // No model is passed in, so it is looked up here; the string names the calling method.
    auto const model = find_transient_magnetic_model("MagneticPermeabilityMethodBHCurve::registerWeakForms");
    // Adds just the slope part (ν_d − ν_s)/|B|²·B⊗B of the tangent. The ν_s part is what getMethod
    // returns, so a full tangent here would contain it a second time.
    manager.addForm<ostrel::Core::WeakForms::GeneralBilinearForm<
        ostrel::Core::WeakForms::detail::CurlCurlIntegratorFA, 2, false>>(
        "MagneticPermeabilityMethodBHCurve::CurlNuCurlNewton", marker, coefficientOrder(),
        reluctivityCorrection(evaluation, flux_density_engine(*model)));
}

std::shared_ptr<fem::MatrixCoefficient const>
MagneticPermeabilityMethodBHCurve::getNewtonLinearization(TimeDomainMagneticModel const& model) const {
    // The same coefficient as in the form from registerWeakForms, returned without registering
    // anything. A system that takes both gets the slope term twice.
    return reluctivityCorrection(evaluation, flux_density_engine(model));
}

std::shared_ptr<fem::MatrixCoefficient const> MagneticPermeabilityMethodBHCurve::getPermeability() const {
    auto const model = find_transient_magnetic_model("MagneticPermeabilityMethodBHCurve::getPermeability");
    // The scalar μ_s(|H|) is widened to a matrix to fit the return type shared with the constant
    // laws. It follows the model's H and is not a fixed value.
    return std::make_shared<CffMatrixFromScalar::CffEngine const>(
        permeability(evaluation, magnetic_field_engine(*model)), false);
}

std::shared_ptr<fem::MatrixCoefficient const>
MagneticPermeabilityMethodBHCurve::getPermeabilityNewtonTangent() const {
    auto const model =
        find_transient_magnetic_model("MagneticPermeabilityMethodBHCurve::getPermeabilityNewtonTangent");
    // Full tangent μ_s·I + (μ_d − μ_s)/|H|²·H⊗H, whereas getNewtonLinearization hands out the
    // correction alone. Along H it equals μ_d, across H it equals μ_s.
    return permeabilityTangent(evaluation, magnetic_field_engine(*model));
}

std::shared_ptr<fem::VectorCoefficient const>
MagneticPermeabilityMethodBHCurve::getPermeabilityNewtonRhsCorrection() const {
    auto const model = find_transient_magnetic_model(
        "MagneticPermeabilityMethodBHCurve::getPermeabilityNewtonRhsCorrection");
    // Slope part of the tangent applied to the potential gradient g: (μ_d − μ_s)/|H|²·H·(H·g). It
    // is what the full tangent adds beyond μ_s·g, which a Newton right-hand side has to balance.
    // With slope −1e-7, H = (200, 0, 0) and g = (−200, 0, 0), H·g is −40000 and the result is
    // (0.8, 0, 0).
    return permeabilityRhsCorrection(evaluation, magnetic_field_engine(*model),
                                     scalar_potential_gradient_engine(*model));
}

std::shared_ptr<fem::VectorCoefficient const>
MagneticPermeabilityMethodBHCurve::getPermeabilityNewtonRhsCorrection(
    std::shared_ptr<fem::VectorCoefficient const> y) const {
    auto const model = find_transient_magnetic_model(
        "MagneticPermeabilityMethodBHCurve::getPermeabilityNewtonRhsCorrection");
    // The same product with a vector chosen by the caller; slope and direction still come from the
    // model's H.
    return permeabilityRhsCorrection(evaluation, magnetic_field_engine(*model), std::move(y));
}

std::shared_ptr<fem::MatrixCoefficient const>
MagneticPermeabilityMethodBHCurve::getPermeabilityAt(std::shared_ptr<fem::VectorCoefficient const> H) const {
    // Evaluated at the H passed in, so no model lookup is needed.
    return std::make_shared<CffMatrixFromScalar::CffEngine const>(permeability(evaluation, std::move(H)),
                                                                  false);
}

std::shared_ptr<fem::Coefficient const>
MagneticPermeabilityMethodBHCurve::getStoredEnergy(TimeDomainMagneticModel const& model) const {
    // Driven by B although the table lists B over H, because the energy ∫ H dB is integrated over
    // B.
    return energy(evaluation, flux_density_engine(model));
}
std::shared_ptr<fem::Coefficient const>
MagneticPermeabilityMethodBHCurve::getTimeStepEnergyLoss(TimeDomainMagneticModel const& model) const {
    // The order of the two fields matters: H is evaluated at the first, the end of the step.
    return std::make_shared<TableStepLoss const>(evaluation, flux_density_engine(model),
                                                 flux_density_old_engine(model));
}

void MagneticPermeabilityMethodBHCurve::load(Properties const&) {}

void MagneticPermeabilityMethodBHCurve::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    // Only the samples are written, under the key the constructor reads; the evaluation is rebuilt
    // from them.
    properties.save("Table", table);
}

std::shared_ptr<fem::Coefficient const>
MagneticPermeabilityMethodBHCurve::reluctivity(std::shared_ptr<BHTableEvaluation const> curve,
                                               std::shared_ptr<fem::VectorCoefficient const> B) {
    // The law object takes over the shared pointer, so the returned coefficient keeps the curve
    // alive independently of the method object.
    return ostrel::Common::Laws::field_law_value(ReluctivityLaw{std::move(curve)}, std::move(B));
}
std::shared_ptr<fem::MatrixCoefficient const>
MagneticPermeabilityMethodBHCurve::reluctivityCorrection(std::shared_ptr<BHTableEvaluation const> curve,
                                                         std::shared_ptr<fem::VectorCoefficient const> B) {
    // Correction without ν_s: for the numbers in ReluctivityLaw it is 50·4 = 200 along B and 0
    // across it.
    return ostrel::Common::Laws::field_law_tangent_correction(ReluctivityLaw{std::move(curve)}, std::move(B));
}
std::shared_ptr<fem::Coefficient const>
MagneticPermeabilityMethodBHCurve::permeability(std::shared_ptr<BHTableEvaluation const> curve,
                                                std::shared_ptr<fem::VectorCoefficient const> H) {
    return ostrel::Common::Laws::field_law_value(PermeabilityLaw{std::move(curve)}, std::move(H));
}
std::shared_ptr<fem::MatrixCoefficient const>
MagneticPermeabilityMethodBHCurve::permeabilityTangent(std::shared_ptr<BHTableEvaluation const> curve,
                                                       std::shared_ptr<fem::VectorCoefficient const> H) {
    return ostrel::Common::Laws::field_law_tangent(PermeabilityLaw{std::move(curve)}, std::move(H));
}
std::shared_ptr<fem::VectorCoefficient const> MagneticPermeabilityMethodBHCurve::permeabilityRhsCorrection(
    std::shared_ptr<BHTableEvaluation const> curve, std::shared_ptr<fem::VectorCoefficient const> H,
    std::shared_ptr<fem::VectorCoefficient const> gradPsi) {
    // H sets slope and direction, gradPsi is the vector being multiplied. Both have the same type,
    // so the compiler does not catch a swap.
    return ostrel::Common::Laws::field_law_tangent_correction_times(PermeabilityLaw{std::move(curve)},
                                                                    std::move(H), std::move(gradPsi));
}
std::shared_ptr<fem::Coefficient const>
MagneticPermeabilityMethodBHCurve::energy(std::shared_ptr<BHTableEvaluation const> curve,
                                          std::shared_ptr<fem::VectorCoefficient const> B) {
    return std::make_shared<TableEnergyDensity const>(std::move(curve), std::move(B));
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
