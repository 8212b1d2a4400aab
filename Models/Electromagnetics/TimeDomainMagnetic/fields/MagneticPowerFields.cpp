/*
 * Derives force, stress, power, energy and heat densities from the model's fields. Force, stress
 * and field power are pointwise products of what other engines return at the same integration
 * point. Energy density and time step loss instead come from coefficients that the materials
 * supply, with zero where none claims the attribute. Ohmic heating does both: it computes a
 * conduction term from J and the conductivity, then adds contributions collected from materials
 * and other models when the engine is built. Contributors that join later need a new engine.
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/MagneticPowerFields.hpp"
#include "Core/Mesh/VolumeSide.hpp"

#include "Base/Types/FixedMatrix.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/ContributionProviders.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/ModelAccess.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticMaterialTrait.hpp"

#include <fmt/format.h>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

namespace access = model_access;

// Cross product J × B. The output must not share storage with J or B, because f[0] is written
// before the inputs are last read. J = (0, 0, 2) and B = (3, 0, 0) give f = (0, 6, 0).
void lorentz_force_density(double const J[3], double const B[3], double f[3]) {
    f[0] = J[1] * B[2] - J[2] * B[1];
    f[1] = J[2] * B[0] - J[0] * B[2];
    f[2] = J[0] * B[1] - J[1] * B[0];
}

// Computes T_ij = B_i·H_j − ½(B·H)δ_ij. T must already be 3×3, since entries are written without
// sizing it. The row belongs to B and the column to H, which matters where the two are not
// parallel and the tensor is not symmetric. B = (2, 0, 0) and H = (3, 0, 0) give half = 3 and the
// diagonal (3, −3, −3): tension along the field, pressure across it.
void maxwell_stress(double const B[3], double const H[3], fem::DenseMatrix& T) {
    double const half = 0.5 * (B[0] * H[0] + B[1] * H[1] + B[2] * H[2]);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            T(i, j) = B[i] * H[j] - (i == j ? half : 0.0);
}

// ---- J × B -----------------------------------------------------------------------------------------------

void CffLorentzForceDensity::CffEngine::evaluate(fem::Vector& f, fem::ElementTransformation& T,
                                                 fem::IntegrationPoint const& ip) const {
    FixedVector J;
    current.evaluate(J, T, ip);
    FixedVector B;
    flux.evaluate(B, T, ip);
    // Must come before GetData(), since lorentz_force_density writes three values through the raw
    // pointer.
    f.SetSize(3);
    lorentz_force_density(J.GetData(), B.GetData(), f.GetData());
}

std::shared_ptr<fem::VectorCoefficient const> CffLorentzForceDensity::getEngine() const {
    return std::make_shared<CffEngine const>(model.get(getName()));
}

// ---- Maxwell stress --------------------------------------------------------------------------------------

CffElectromechanicalStressTensor::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
    : MatrixEngine(3, 3), flux(std::make_shared<CffMagneticFluxDensity::CffEngine const>(model)),
      field(std::make_shared<CffMagneticField::CffEngine const>(model)) {}

void CffElectromechanicalStressTensor::CffEngine::evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T,
                                                           fem::IntegrationPoint const& ip) const {
    FixedVector B;
    flux->evaluate(B, T, ip);
    FixedVector H;
    field->evaluate(H, T, ip);
    maxwell_stress(B.GetData(), H.GetData(), K);
}

std::shared_ptr<fem::MatrixCoefficient const> CffElectromechanicalStressTensor::getEngine() const {
    return std::make_shared<CffEngine const>(model.get(getName()));
}

// ---- field power -----------------------------------------------------------------------------------------

namespace {
TimeDomainMagneticModel const& vectorPotentialModel(TimeDomainMagneticModel const& model) {
    // Hands the model back unchanged so that the check can run inside the constructor's
    // initialiser list, where the member engines already need the model.
    if (!access::isVectorPotentialFormulation(model))
        throw std::runtime_error(
            "CffFieldPower::CffEngine: the field power J·∂A/∂t needs the magnetic vector "
            "potential, which a model in the Magnetic (T-Ω) formulation does not hold.");
    return model;
}
} // namespace

CffFieldPower::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
    : current(vectorPotentialModel(model)), rate(model) {}

double CffFieldPower::CffEngine::evaluate(fem::ElementTransformation& T,
                                          fem::IntegrationPoint const& ip) const {
    FixedVector J;
    current.evaluate(J, T, ip);
    FixedVector dAdt;
    rate.evaluate(dAdt, T, ip);
    // A/m² times V/m gives W/m³. J = 10⁶ and ∂A/∂t = 0.2 along the same axis give 2·10⁵; the
    // result is negative where the two oppose each other.
    return J(0) * dAdt(0) + J(1) * dAdt(1) + J(2) * dAdt(2);
}

std::shared_ptr<fem::Coefficient const> CffFieldPower::getEngine() const {
    return std::make_shared<CffEngine const>(model.get(getName()));
}

// ---- energy density --------------------------------------------------------------------------------------

CffMagneticEnergyDensity::CffEngine::CffEngine(TimeDomainMagneticModel const& model) {
    build(
        model,
        [&model](TimeDomainMagneticMaterialTrait const& material) { return material.getStoredEnergy(model); },
        Unclaimed::Zero);
}

std::shared_ptr<fem::Coefficient const> CffMagneticEnergyDensity::getEngine() const {
    return std::make_shared<CffEngine const>(model.get(getName()));
}

// ---- the time step's energy loss
// ---------------------------------------------------------------------------

CffTimeStepEnergyLoss::CffEngine::CffEngine(TimeDomainMagneticModel const& model) {
    build(
        model,
        [&model](TimeDomainMagneticMaterialTrait const& material) {
            auto loss = material.getTimeStepEnergyLoss(model);
            // A law without a loss is an error that names the material, so it cannot be mistaken
            // for a region whose loss is truly zero. Zero is kept for attributes that no material
            // claims.
            if (!loss)
                throw std::runtime_error(fmt::format(
                    "\"Time Step Energy Loss\": the magnetic law of material '{}' offers no energy loss "
                    "of a time step.",
                    material.getName()));
            return loss;
        },
        Unclaimed::Zero);
}

std::shared_ptr<fem::Coefficient const> CffTimeStepEnergyLoss::getEngine() const {
    return std::make_shared<CffEngine const>(model.get(getName()));
}

// ---- Ohmic heating ---------------------------------------------------------------------------------------

CffOhmicHeating::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
    : current(model), conductivity(model) {
    using Provider = OhmicHeatingContributionProvider<TimeDomainMagneticModel>;
    for (auto const& material : model.getMaterials()) {
        auto const* provider = dynamic_cast<Provider const*>(material.get());
        // Supplying heat is optional: a material that is not a provider, or that returns null for
        // this model, adds nothing.
        if (!provider) continue;
        std::shared_ptr<fem::Coefficient const> heat = provider->getOhmicHeatingContribution(model);
        if (!heat) continue;
        // Required before storing, because the const evaluate() later calls this one shared object
        // with its constness cast away.
        ostrel::require_reentrant(*heat, "CffOhmicHeating");
        // A material with attributes 2 and 5 gets two entries that share one coefficient. If two
        // materials claim the same attribute, the later one in getMaterials() replaces the
        // earlier.
        auto const& attributes = material->getAttributes();
        for (int k = 0; k < attributes.Size(); ++k)
            materialHeat[attributes[k]] = heat;
    }
    Simulation* const simulation = Simulation::currentOrNull();
    ModelManager* const manager = simulation ? simulation->getModelManager() : nullptr;
    // Without a simulation or a model manager the engine still works, with the conduction term and
    // the material contributions alone.
    if (!manager) return;
    for (auto const& other : manager->getModelsInRunOrder()) {
        auto const* provider = dynamic_cast<Provider const*>(other.get());
        if (!provider) continue;
        // The other model receives this one as the argument and can decide from it whether it has
        // heat to add; null means it has none.
        std::shared_ptr<fem::Coefficient const> heat = provider->getOhmicHeatingContribution(model);
        if (!heat) continue;
        ostrel::require_reentrant(*heat, "CffOhmicHeating");
        modelHeat.push_back(std::move(heat));
    }
}

double CffOhmicHeating::CffEngine::evaluate(fem::ElementTransformation& T,
                                            fem::IntegrationPoint const& ip) const {
    FixedMatrix sigma;
    conductivity.evaluate(sigma, T, ip);
    double heat = 0.0;
    double const mean = (sigma(0, 0) + sigma(1, 1) + sigma(2, 2)) * (1.0 / 3.0);
    // Below this mean the conduction term is left out rather than dividing by a tiny conductivity,
    // but the contributions further down are still added.
    if (mean >= 0.001) { // NaN falls through
        // The shift keeps the matrix invertible when one direction does not conduct: diag(3, 0, 0)
        // has mean 1 and passes the test, yet is singular until it becomes diag(3.001, 0.001,
        // 0.001). For good conductors the effect is negligible: σ = 1000 and J = 1000 along x give
        // 10⁶/1000.001 ≈ 999.999.
        for (int i = 0; i < 3; ++i)
            sigma(i, i) += 0.001;
        invert(sigma);
        FixedVector J;
        current.evaluate(J, T, ip);
        // E = σ⁻¹·J, so the heat is E·J, quadratic in J and independent of its sign.
        FixedVector const E = dot(sigma, J);
        heat = E(0) * J(0) + E(1) * J(1) + E(2) * J(2);
    }
    if (!materialHeat.empty()) {
        auto const found = materialHeat.find(ostrel::volumeAttribute(T));
        if (found != materialHeat.end()) heat += const_cast<fem::Coefficient&>(*found->second).Eval(T, ip);
    }
    // These carry no attribute filter and are evaluated at every point, so each has to return zero
    // by itself where it does not apply.
    for (auto const& contribution : modelHeat)
        heat += const_cast<fem::Coefficient&>(*contribution).Eval(T, ip);
    return heat;
}

int CffOhmicHeating::CffEngine::coefficientOrder() const {
    // −1 reports that no polynomial order can be given. The conductivity must be constant per
    // element, because the inverse of a varying one is in general not a polynomial.
    if (conductivity.coefficientOrder() != 0 || current.coefficientOrder() < 0) return -1;
    // J enters the product twice, so a J of order 2 gives 4 before the contributions are folded
    // in.
    int order = 2 * current.coefficientOrder();
    for (auto const& [attribute, heat] : materialHeat)
        order = sumOrder(order, ostrel::coefficientOrderOf(*heat));
    for (auto const& heat : modelHeat)
        order = sumOrder(order, ostrel::coefficientOrderOf(*heat));
    return order;
}

std::shared_ptr<fem::Coefficient const> CffOhmicHeating::getEngine() const {
    return std::make_shared<CffEngine const>(model.get(getName()));
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
