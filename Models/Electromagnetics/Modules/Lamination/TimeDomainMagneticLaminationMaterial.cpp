/*
 * Describes a laminated core to the transient magnetic solver: it supplies the stack's tensors,
 * adds its bilinear forms and offers extra H and heat terms for the in-sheet eddy currents.
 * registerWeakForms decides from the two switches, the magnetostatic flag and the model's options
 * which forms exist. The engines then work point by point, and those that depend on Δt read it
 * from the running simulation at evaluation, so they see a changed step without being rebuilt. The
 * H and heat engines share InSheetRate, which turns the present and previous flux density into a
 * rate.
 */
#include "Models/Electromagnetics/Modules/Lamination/TimeDomainMagneticLaminationMaterial.hpp"

#include "Base/Traits/NeedsA.hpp"
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Common/UniqueName.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/Modules/Lamination/LaminationFirstOrderHomogenizationForms.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/MagneticFluxFields.hpp"

#include <stdexcept>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

namespace {
bool const
    OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<TimeDomainMagneticLaminationMaterial>(
        TimeDomainMagneticLaminationMaterial::factoryKey);

namespace lwf = ostrel::Core::WeakForms;
using LaminationCurlCurl = lwf::GeneralBilinearForm<lwf::detail::CurlCurlIntegratorFA, 2, false>;
using LaminationVectorMass = lwf::GeneralBilinearForm<lwf::detail::VectorFEMassIntegratorFA, 0, false>;
using LaminationFlags = WeakFormManager::Flags;

// A curl-curl term alone gives zero for any gradient field and so leaves the system singular. A
// mass term with this small share of the reluctivity removes that null space.
constexpr double laminationRegularizationFactor = 1e-5;

/// The present step size of the simulation's unsteady runner; 0 without one.
double laminationStepSize() {
    // A null runner needs no test of its own, since dynamic_cast of a null pointer is null and
    // ends in 0.
    if (!Simulation::hasInstance()) return 0.0;
    auto const* runner = dynamic_cast<UnsteadyRunner const*>(Simulation::getInstance()->getRunner());
    return runner ? runner->getTimeStepSize() : 0.0;
}

template <class C>
C& laminationEval(std::shared_ptr<C const> const& c) {
    // The library evaluates through non-const references; engines do not change when evaluated.
    return const_cast<C&>(*c);
}

/// σ_eff/Δt, Δt read at each evaluation (0 without an unsteady runner).
class CffLaminationEddyConductance : public ostrel::MatrixEngine<CffLaminationEddyConductance> {
public:
    explicit CffLaminationEddyConductance(std::shared_ptr<fem::MatrixCoefficient const> sigma)
        : MatrixEngine(3), sigma(std::move(sigma)) {}
    void evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        laminationEval(sigma).Eval(K, T, ip);
        // The conductivity is evaluated first and then scaled in place; a step of 0.01 s
        // multiplies it by 100. The test keeps out a division by the 0 that laminationStepSize()
        // gives without an unsteady runner.
        double const dt = laminationStepSize();
        if (dt > 0.0)
            K *= 1.0 / dt;
        else
            K = 0.0;
    }

private:
    std::shared_ptr<fem::MatrixCoefficient const> sigma;
};

/// factor·(ν₁₁ + ν₂₂ + ν₃₃)/3.
class CffPermeabilityAverage : public ostrel::ScalarEngine<CffPermeabilityAverage> {
public:
    CffPermeabilityAverage(std::shared_ptr<fem::MatrixCoefficient const> nu, double factor)
        : nu(std::move(nu)), factor(factor) {}
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double m[9];
        fem::DenseMatrix N(m, 3, 3);
        laminationEval(nu).Eval(N, T, ip);
        // Despite the class name, the tensor that getRegularization() passes in is a reluctivity.
        // The trace does not change when the stack is turned, so the result does not depend on its
        // orientation. Diagonal entries 100, 100 and 400 with a factor of 1e-5 give 600 / 3 · 1e-5
        // = 0.002.
        return factor * ((N(0, 0) + N(1, 1) + N(2, 2)) * 0.3333333333333333);
    }

private:
    std::shared_ptr<fem::MatrixCoefficient const> nu;
    double factor;
};

/// ½ B·(ν B).
class CffLaminateEnergyDensity : public ostrel::ScalarEngine<CffLaminateEnergyDensity> {
public:
    CffLaminateEnergyDensity(std::shared_ptr<fem::MatrixCoefficient const> nu,
                             std::shared_ptr<fem::VectorCoefficient const> flux)
        : nu(std::move(nu)), flux(std::move(flux)) {}
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double m[9], b[3];
        fem::DenseMatrix N(m, 3, 3);
        fem::Vector B(b, 3);
        laminationEval(nu).Eval(N, T, ip);
        laminationEval(flux).Eval(B, T, ip);
        // The sum runs over all nine entries, because a stack tilted against the axes gives ν
        // off-diagonal terms. With B = (0, 0, 2) and N(2, 2) = 50 it is 2 · 50 · 2 = 200, and the
        // density is 100.
        double energy = 0.0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                energy += B(i) * N(i, j) * B(j);
        return 0.5 * energy;
    }

private:
    std::shared_ptr<fem::MatrixCoefficient const> nu;
    std::shared_ptr<fem::VectorCoefficient const> flux;
};

/// ∂B/∂t = (B − B_old)/Δt and the sheet's σ d²/12 at a point; false without an unsteady runner.
struct InSheetRate {
    // inSheetRate() fills these members by position, and sigma and thickness have the same type.
    // Reordering them here would swap the two without a compiler error.
    std::shared_ptr<fem::Coefficient const> sigma, thickness;
    std::shared_ptr<fem::VectorCoefficient const> flux, fluxOld;

    bool evaluate(double rate[3], double& factor, fem::ElementTransformation& T,
                  fem::IntegrationPoint const& ip) const {
        double const dt = laminationStepSize();
        // On false neither rate nor factor has been written, so a caller must test the result
        // before using them.
        if (!(dt > 0.0)) return false;
        double const s = laminationEval(sigma).Eval(T, ip);
        double const d = laminationEval(thickness).Eval(T, ip);
        // The vectors are laid over the plain arrays, so evaluating B and BOld fills b and bOld,
        // which the loop below reads.
        double b[3], bOld[3];
        fem::Vector B(b, 3), BOld(bOld, 3);
        laminationEval(flux).Eval(B, T, ip);
        laminationEval(fluxOld).Eval(BOld, T, ip);
        double const inverse = 1.0 / dt;
        for (int k = 0; k < 3; ++k)
            rate[k] = (b[k] - bOld[k]) * inverse;
        // With σ = 2e6 S/m and d = 0.5 mm the factor is 2e6 · 2.5e-7 / 12 ≈ 0.0417. A flux density
        // rising from 1.0 to 1.2 T in 0.01 s has a rate of 20 T/s, which adds about 0.83 A/m to H
        // and 16.7 W/m³ of heat.
        factor = s * d * d / 12.0;
        return true;
    }
};

/// (σ d²/12)·∂B/∂t.
class CffLaminationMagneticFieldAugmentation
    : public ostrel::VectorEngine<CffLaminationMagneticFieldAugmentation> {
public:
    explicit CffLaminationMagneticFieldAugmentation(InSheetRate rate)
        : VectorEngine(3), rate(std::move(rate)) {}
    void evaluate(fem::Vector& H, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double r[3], factor = 0.0;
        if (!rate.evaluate(r, factor, T, ip)) {
            H = 0.0;
            return;
        }
        for (int k = 0; k < 3; ++k)
            H(k) = factor * r[k];
    }

private:
    InSheetRate rate;
};

/// σ d² |∂B/∂t|²/12.
class CffLaminationOhmicHeatingContribution
    : public ostrel::ScalarEngine<CffLaminationOhmicHeatingContribution> {
public:
    explicit CffLaminationOhmicHeatingContribution(InSheetRate rate) : rate(std::move(rate)) {}
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double r[3], factor = 0.0;
        if (!rate.evaluate(r, factor, T, ip)) return 0.0;
        // The rate enters squared, so falling flux heats the sheets as much as rising flux.
        return factor * (r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    }

private:
    InSheetRate rate;
};

InSheetRate inSheetRate(Lamination::LaminationInputs const& inputs, TimeDomainMagneticModel const& model) {
    return InSheetRate{inputs.getSheetConductivity(), inputs.getLaminationThickness(),
                       std::make_shared<CffMagneticFluxDensity::CffEngine const>(model),
                       std::make_shared<CffMagneticFluxDensityOld::CffEngine const>(model)};
}

} // namespace

TimeDomainMagneticLaminationMaterial::TimeDomainMagneticLaminationMaterial(
    std::string const& name, Marker const& marker,
    std::shared_ptr<CffScalarVariableInputTrait> sheetPermeability,
    std::shared_ptr<CffScalarVariableInputTrait> sheetConductivity,
    std::shared_ptr<CffVectorVariableInputTrait> stackingDirection,
    std::shared_ptr<CffScalarVariableInputTrait> stackingFactor,
    std::shared_ptr<CffScalarVariableInputTrait> laminationThickness, bool hasEddyCurrents,
    bool withHomogenizationCorrection)
    : SerializableObject(factoryKey),
      LaminationInputs(factoryKey, name, marker, std::move(sheetPermeability), std::move(sheetConductivity),
                       std::move(stackingDirection), std::move(stackingFactor),
                       std::move(laminationThickness), hasEddyCurrents, withHomogenizationCorrection) {}

TimeDomainMagneticLaminationMaterial::TimeDomainMagneticLaminationMaterial(Properties const& properties)
    : SerializableObject(factoryKey), LaminationInputs(factoryKey, properties) {}

// The base call has to be qualified, since a plain save(properties) would call this method again
// without end.
void TimeDomainMagneticLaminationMaterial::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    LaminationInputs::save(properties);
}

std::shared_ptr<fem::MatrixCoefficient const>
TimeDomainMagneticLaminationMaterial::getReluctivity(TimeDomainMagneticModel const&) const {
    return laminateReluctivity();
}

std::shared_ptr<fem::MatrixCoefficient const>
TimeDomainMagneticLaminationMaterial::getConductivity(TimeDomainMagneticModel const&) const {
    return laminateConductivity();
}

// The sheets have no permanent magnetisation, which is expressed as a zero vector and not as a
// null pointer.
std::shared_ptr<fem::VectorCoefficient const> TimeDomainMagneticLaminationMaterial::getRemanence() const {
    return std::make_shared<CffConstantVector::CffEngine const>(0.0, 0.0, 0.0);
}

std::shared_ptr<fem::Coefficient const>
TimeDomainMagneticLaminationMaterial::getStoredEnergy(TimeDomainMagneticModel const& model) const {
    return std::make_shared<CffLaminateEnergyDensity const>(
        laminateReluctivity(), std::make_shared<CffMagneticFluxDensity::CffEngine const>(model));
}

std::shared_ptr<fem::Coefficient const>
TimeDomainMagneticLaminationMaterial::getRegularization(TimeDomainMagneticModel const&) const {
    return std::make_shared<CffPermeabilityAverage const>(laminateReluctivity(),
                                                          laminationRegularizationFactor);
}

void TimeDomainMagneticLaminationMaterial::registerWeakForms(TimeDomainMagneticModel const& model,
                                                             WeakFormManager& manager,
                                                             bool magnetostatic) const {
    if (model.getFormulation() == Common::Formulation::TOmega)
        throw std::runtime_error(
            "TimeDomainMagneticLaminationMaterial: the Magnetic (T-Ω) formulation is not "
            "supported; use Formulation.A.");
    // The magnetostatic initialisation has no time derivative, so both Δt terms drop out there
    // even with eddy currents on. The correction does nothing by itself: with eddy currents off,
    // corrected is false whatever its own switch says.
    bool const transient = hasEddyCurrents() && !magnetostatic;
    bool const corrected = transient && withHomogenizationCorrection();
    // Everything that can fail is checked and built before the first form goes in, so a refused
    // registration leaves the manager as it was.
    if (transient) {
        RunnerTrait const* runner =
            Simulation::hasInstance() ? Simulation::getInstance()->getRunner() : nullptr;
        // NeedsA is given a reference, so a null runner has to be refused before it is
        // dereferenced.
        if (!runner) throw ApplicationException("NeedsA failed.");
        NeedsA<UnsteadyRunner>(*runner);
    }
    std::shared_ptr<fem::MatrixCoefficient const> const nu = laminateReluctivity();
    std::shared_ptr<fem::MatrixCoefficient const> eddy;
    if (transient) eddy = std::make_shared<CffLaminationEddyConductance const>(laminateConductivity());
    // eddy and correction double as flags: left null, they keep their forms from being added
    // below. The prefactor takes thickness first and conductivity second, the reverse of
    // InSheetRate.
    std::shared_ptr<fem::Coefficient const> correction;
    if (corrected)
        correction = LaminationFirstOrderHomogenizationForms::makePrefactor(
            {getLaminationThickness(), getSheetConductivity(), model});

    Marker const& marker = getMarker();
    auto& field = manager.getField(0);
    // The reluctivity term carries no AuxSource flag, as it acts on the present potential alone.
    // The two transient terms below have the flag because they also need the previous step's
    // potential.
    field.addForm<LaminationCurlCurl>("TimeDomainMagneticLaminationMaterial::CurlNuCurl", marker,
                                      LaminationFlags::NewtonResidual, 0, nu);
    if (eddy)
        field.addForm<LaminationVectorMass>("TimeDomainMagneticLaminationMaterial::EddyCurrent", marker,
                                            LaminationFlags::NewtonResidual | LaminationFlags::AuxSource, 0,
                                            eddy);
    if (model.getAddRegularization())
        field.addForm<LaminationVectorMass>("TimeDomainMagneticLaminationMaterial::Regularization", marker,
                                            LaminationFlags::NewtonResidual, 0, getRegularization(model));
    // This is the weak counterpart of the H contribution: with B = curl A, (σ d²/12)·(B −
    // B_old)/Δt puts the prefactor σ d²/(12 Δt) on curl A − curl A_old.
    if (correction)
        field.addForm<LaminationCurlCurl>(
            "TimeDomainMagneticLaminationMaterial::HomogenizationCorrection", marker,
            LaminationFlags::NewtonResidual | LaminationFlags::AuxSource, 0, correction);
}

std::shared_ptr<fem::VectorCoefficient const>
TimeDomainMagneticLaminationMaterial::getMagneticFieldContribution(
    TimeDomainMagneticModel const& model) const {
    // A null result means that there is no contribution, so the caller must test for it. Here the
    // switches alone decide; a missing time step is handled by the engine, which then gives zero.
    if (!correctionActive()) return nullptr;
    return std::make_shared<CffLaminationMagneticFieldAugmentation const>(inSheetRate(*this, model));
}

std::shared_ptr<fem::Coefficient const> TimeDomainMagneticLaminationMaterial::getOhmicHeatingContribution(
    TimeDomainMagneticModel const& model) const {
    // The condition is the same as for H, so the field and heat terms appear or vanish together.
    if (!correctionActive()) return nullptr;
    return std::make_shared<CffLaminationOhmicHeatingContribution const>(inSheetRate(*this, model));
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
