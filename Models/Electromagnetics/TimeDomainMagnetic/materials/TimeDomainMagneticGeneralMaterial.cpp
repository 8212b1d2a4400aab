#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Base/Traits/Validators.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/LoopDofs.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ModelFieldEngines.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

namespace {
bool const OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<TimeDomainMagneticGeneralMaterial>(
    TimeDomainMagneticGeneralMaterial::factoryKey);

namespace wf = ostrel::Core::WeakForms;
using Flags = WeakFormManager::Flags;
using CurlCurl = wf::GeneralBilinearForm<wf::detail::CurlCurlIntegratorFA, 2, false>;
using VectorMass = wf::GeneralBilinearForm<wf::detail::VectorFEMassIntegratorFA, 0, false>;
using Diffusion = wf::GeneralBilinearForm<wf::detail::DiffusionIntegratorFA, 2, false>;
/// The diffusion on the rule of the coupling and the mass of the eddy-current system (conductors): the
/// three forms then integrate (T − ∇ψ)·μ (T − ∇ψ) as one square, which a coarser rule for the ψ part
/// (the plain diffusion's, one point on a first-order tetrahedron) breaks where μ varies in the cell.
using DiffusionOnEddyRule = wf::GeneralBilinearForm<wf::detail::DiffusionIntegratorFA, 0, false>;
using Coupling = wf::GeneralBilinearForm<fem::MixedVectorGradientIntegrator, 0, false>;
using CurlLoad = wf::GeneralLinearForm<wf::detail::VectorFEDomainLFCurlIntegratorFA, 2, false>;
using VectorLoad = wf::GeneralLinearForm<wf::detail::VectorFEDomainLFIntegratorFA, 0, false>;
using GradLoad = wf::GeneralLinearForm<fem::DomainLFGradIntegrator, 2, false>;
using GradLoadOnEddyRule = wf::GeneralLinearForm<fem::DomainLFGradIntegrator, 0, false>;

template <class C>
C& evaluable(std::shared_ptr<C const> const& c) {
    // The library evaluates through non-const references; engines do not change when evaluated.
    return const_cast<C&>(*c);
}

template <class C>
void require_operand(std::shared_ptr<C const> const& operand) {
    if (!operand) throw std::invalid_argument("CffComposite: child coefficient is null.");
    ostrel::require_reentrant(*operand, "CffComposite");
}

/// The present time-step size of the simulation's unsteady runner, 0 without one.
double time_step_size() {
    if (!Simulation::hasInstance()) return 0.0;
    auto const* runner = dynamic_cast<UnsteadyRunner const*>(Simulation::getInstance()->getRunner());
    return runner ? runner->getTimeStepSize() : 0.0;
}

bool unsteady() {
    return Simulation::hasInstance() &&
           dynamic_cast<UnsteadyRunner const*>(Simulation::getInstance()->getRunner()) != nullptr;
}

/// σ/Δt, or 0 where the element's eddy-current suppression flag is 1; Δt read at each evaluation.
class EddyCurrentScalar : public ostrel::ScalarEngine<EddyCurrentScalar> {
public:
    EddyCurrentScalar(std::shared_ptr<fem::Coefficient const> sigma,
                      std::shared_ptr<fem::Coefficient const> flag)
        : sigma(std::move(sigma)), flag(std::move(flag)) {
        require_operand(this->sigma);
        require_operand(this->flag);
    }
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double const s = evaluable(sigma).Eval(T, ip);
        if (static_cast<int>(evaluable(flag).Eval(T, ip)) == 1) return 0.0;
        double const dt = time_step_size();
        return dt > 0.0 ? s / dt : 0.0;
    }

private:
    std::shared_ptr<fem::Coefficient const> sigma;
    std::shared_ptr<fem::Coefficient const> flag;
};

class EddyCurrentMatrix : public ostrel::MatrixEngine<EddyCurrentMatrix> {
public:
    EddyCurrentMatrix(std::shared_ptr<fem::MatrixCoefficient const> sigma,
                      std::shared_ptr<fem::Coefficient const> flag)
        : MatrixEngine(3), sigma(std::move(sigma)), flag(std::move(flag)) {
        require_operand(this->sigma);
        require_operand(this->flag);
    }
    void evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        evaluable(sigma).Eval(K, T, ip);
        double const dt = time_step_size();
        if (static_cast<int>(evaluable(flag).Eval(T, ip)) == 1 || !(dt > 0.0))
            K = 0.0;
        else
            K *= 1.0 / dt;
    }

private:
    std::shared_ptr<fem::MatrixCoefficient const> sigma;
    std::shared_ptr<fem::Coefficient const> flag;
};

/// Δt/σ₁₁ (T-Ω); 0 where σ₁₁ is not positive or without an unsteady runner.
class EddyCurlCoefficient : public ostrel::ScalarEngine<EddyCurlCoefficient> {
public:
    explicit EddyCurlCoefficient(std::shared_ptr<fem::MatrixCoefficient const> sigma)
        : sigma(std::move(sigma)) {
        require_operand(this->sigma);
    }
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double data[9];
        fem::DenseMatrix S(data, 3, 3);
        evaluable(sigma).Eval(S, T, ip);
        double const s11 = S(0, 0);
        return s11 > 0.0 ? time_step_size() / s11 : 0.0;
    }

private:
    std::shared_ptr<fem::MatrixCoefficient const> sigma;
};

/// μ·H.
using PermeabilityTimesField = PermeabilityTimesVector;

/// ∇ψ − T, the part of −H the potentials carry (the Newton correction's direction with eddy currents).
class ScalarGradientLessCurrentPotential : public ostrel::VectorEngine<ScalarGradientLessCurrentPotential> {
public:
    ScalarGradientLessCurrentPotential(fem::GridFunction const* psi, fem::GridFunction const* t)
        : VectorEngine(3), gradient(psi), current(t) {}
    void evaluate(fem::Vector& out, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double w[3];
        fem::Vector t(w, 3);
        T.SetIntPoint(&ip);
        const_cast<ostrel::FastGradientGridFunctionCoefficient&>(gradient).Eval(out, T, ip);
        const_cast<ostrel::FastVectorGridFunctionCoefficient&>(current).Eval(t, T, ip);
        out -= t;
    }

private:
    ostrel::FastGradientGridFunctionCoefficient gradient;
    ostrel::FastVectorGridFunctionCoefficient current;
};

/// −v.
class NegatedLoad : public ostrel::VectorEngine<NegatedLoad> {
public:
    explicit NegatedLoad(std::shared_ptr<fem::VectorCoefficient const> v) : VectorEngine(3), v(std::move(v)) {
        require_operand(this->v);
    }
    void evaluate(fem::Vector& out, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        evaluable(v).Eval(out, T, ip);
        out.Neg();
    }

private:
    std::shared_ptr<fem::VectorCoefficient const> v;
};

/// factor·(M₁₁ + M₂₂ + M₃₃)/3.
class ScalarDiagonalAverage : public ostrel::ScalarEngine<ScalarDiagonalAverage> {
public:
    ScalarDiagonalAverage(std::shared_ptr<fem::MatrixCoefficient const> M, double factor)
        : M(std::move(M)), factor(factor) {
        require_operand(this->M);
    }
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double m[9];
        fem::DenseMatrix A(m, 3, 3);
        evaluable(M).Eval(A, T, ip);
        return factor * (A(0, 0) + A(1, 1) + A(2, 2)) / 3.0;
    }

private:
    std::shared_ptr<fem::MatrixCoefficient const> M;
    double factor;
};

constexpr double regularizationFactor = 1e-5;

std::shared_ptr<fem::Coefficient const> regularization_of(std::shared_ptr<fem::MatrixCoefficient const> M) {
    return std::make_shared<ScalarDiagonalAverage const>(std::move(M), regularizationFactor);
}

/// The energy a step of the T-Ω eddy-current solve spends beyond heat and stored energy: the magnetic law's
/// step loss plus κ|T_n|², the regularising mass of the T rows tested with T_n (κ = 1e-5 μ). Tested with
/// H_n, the step's equations give I_n ΔΨ_n = Δt ∫ρ|curl T_n|² + ΔW_n + ∫ ½ ΔB·ν ΔB + ∫ κ|T_n|²: without
/// the last term a winding above a copper block missed its source's energy by 1e-6 of it per 1e-5 of κ.
class TOmegaRegularizedStepLoss : public ostrel::ScalarEngine<TOmegaRegularizedStepLoss> {
public:
    TOmegaRegularizedStepLoss(std::shared_ptr<fem::Coefficient const> law,
                              std::shared_ptr<fem::Coefficient const> kappa, fem::GridFunction const* t)
        : law(std::move(law)), kappa(std::move(kappa)), current(t) {
        require_operand(this->law);
        require_operand(this->kappa);
    }
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double w[3] = {0.0, 0.0, 0.0};
        fem::Vector t(w, 3);
        T.SetIntPoint(&ip);
        const_cast<ostrel::FastVectorGridFunctionCoefficient&>(current).Eval(t, T, ip);
        double const loss = evaluable(law).Eval(T, ip);
        return loss + evaluable(kappa).Eval(T, ip) * (w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    }

private:
    std::shared_ptr<fem::Coefficient const> law;
    std::shared_ptr<fem::Coefficient const> kappa;
    ostrel::FastVectorGridFunctionCoefficient current;
};

} // namespace

TimeDomainMagneticGeneralMaterial::TimeDomainMagneticGeneralMaterial(
    std::string const& name, Marker const& marker,
    std::shared_ptr<MagneticPermeabilityMethodTrait> permeability,
    std::shared_ptr<ElectricConductivityMethodTrait> conductivity,
    std::shared_ptr<MagnetizationPropertyTrait> magnetization, bool hasEddyCurrents)
    : SerializableObject(factoryKey), name(name), marker(marker), permeability(std::move(permeability)),
      conductivity(std::move(conductivity)), magnetization(std::move(magnetization)),
      eddyCurrents(hasEddyCurrents) {
    Validators::requireVolumeMarker("TimeDomainMagneticGeneralMaterial", name, marker);
    if (!this->permeability) this->permeability = std::make_shared<MagneticPermeabilityMethodNonMagnetic>();
    if (!this->conductivity)
        this->conductivity = std::make_shared<ElectricConductivityPropertyMethodInsulating>();
}

TimeDomainMagneticGeneralMaterial::TimeDomainMagneticGeneralMaterial(Properties const& properties)
    : SerializableObject(factoryKey) {
    properties.load(name, "Name");
    properties.load(marker, "Marker");
    Validators::requireVolumeMarker("TimeDomainMagneticGeneralMaterial", name.getName(), marker);
    properties.load(eddyCurrents, "HasEddyCurrents");
    Serialization::restore(properties, permeability, "MagneticPermeabilityProperty");
    Serialization::restore(properties, conductivity, "ElectricConductivityProperty");
    Serialization::restore(properties, magnetization, "MagnetizationProperty");
    if (!permeability) permeability = std::make_shared<MagneticPermeabilityMethodNonMagnetic>();
    if (!conductivity) conductivity = std::make_shared<ElectricConductivityPropertyMethodInsulating>();
}

void TimeDomainMagneticGeneralMaterial::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker", marker);
    properties.save("HasEddyCurrents", eddyCurrents);
    properties.save("MagneticPermeabilityProperty", permeability);
    properties.save("ElectricConductivityProperty", conductivity);
    properties.save("MagnetizationProperty", magnetization);
}

std::shared_ptr<fem::MatrixCoefficient const>
TimeDomainMagneticGeneralMaterial::getReluctivity(TimeDomainMagneticModel const& model) const {
    return ostrel::Common::asMatrix(permeability->getMethod(model));
}

std::shared_ptr<fem::MatrixCoefficient const>
TimeDomainMagneticGeneralMaterial::getConductivity(TimeDomainMagneticModel const& model) const {
    return ostrel::Common::asMatrix(conductivity->getMethod(model));
}

std::shared_ptr<fem::VectorCoefficient const> TimeDomainMagneticGeneralMaterial::getRemanence() const {
    if (!magnetization) return std::make_shared<CffConstantVector::CffEngine const>(0.0, 0.0, 0.0);
    return magnetization->getMethod();
}

std::shared_ptr<fem::MatrixCoefficient const> TimeDomainMagneticGeneralMaterial::getPermeability() const {
    return permeability->getPermeability();
}

bool TimeDomainMagneticGeneralMaterial::isFerromagnetic() const {
    return permeability->isFerromagnetic();
}

std::shared_ptr<fem::MatrixCoefficient const>
TimeDomainMagneticGeneralMaterial::getReluctivityNewtonLinearization(
    TimeDomainMagneticModel const& model) const {
    return permeability->getNewtonLinearization(model);
}

std::shared_ptr<fem::Coefficient const>
TimeDomainMagneticGeneralMaterial::getStoredEnergy(TimeDomainMagneticModel const& model) const {
    return permeability->getStoredEnergy(model);
}
std::shared_ptr<fem::Coefficient const>
TimeDomainMagneticGeneralMaterial::getTimeStepEnergyLoss(TimeDomainMagneticModel const& model) const {
    auto loss = permeability->getTimeStepEnergyLoss(model);
    // The T rows of a conductor in T-Ω carry the regularising mass (see registerScalarPotentialForms):
    // its energy is spent by the step as the law's loss is.
    if (!loss || model.getFormulation() != Common::Formulation::TOmega || !model.getAddRegularization() ||
        !isConductive() || !getPermeability() || !model.getCurrentVectorPotential())
        return loss;
    return std::make_shared<TOmegaRegularizedStepLoss const>(
        std::move(loss), regularization_of(getPermeability()),
        &model.getCurrentVectorPotential()->getGridFunction());
}

bool TimeDomainMagneticGeneralMaterial::isConductive() const {
    return eddyCurrents &&
           !dynamic_cast<ElectricConductivityPropertyMethodInsulating const*>(conductivity.get()) &&
           !conductivity->isZero();
}

std::optional<double> TimeDomainMagneticGeneralMaterial::getConstantConductivity() const {
    return conductivity->getConstantConductivity();
}

std::optional<double> TimeDomainMagneticGeneralMaterial::getConstantReluctivity() const {
    return permeability->getConstantReluctivity();
}

std::shared_ptr<fem::Coefficient const>
TimeDomainMagneticGeneralMaterial::getRegularization(TimeDomainMagneticModel const& model) const {
    return regularization_of(getReluctivity(model));
}

std::string TimeDomainMagneticGeneralMaterial::formName(std::string_view term) const {
    return fmt::format("TimeDomainMagneticGeneralMaterial({})::{}", getName(), term);
}

void TimeDomainMagneticGeneralMaterial::registerWeakForms(TimeDomainMagneticModel const& model,
                                                          WeakFormManager& manager,
                                                          bool magnetostatic) const {
    if (model.getFormulation() == Common::Formulation::TOmega)
        registerScalarPotentialForms(model, manager);
    else
        registerVectorPotentialForms(model, manager, magnetostatic);
}

void TimeDomainMagneticGeneralMaterial::registerVectorPotentialForms(TimeDomainMagneticModel const& model,
                                                                     WeakFormManager& manager,
                                                                     bool magnetostatic) const {
    int const pOrd = permeability->coefficientOrder();
    int const cOrd = conductivity->coefficientOrder();
    auto& field = manager.getField(0);
    field.addForm<CurlCurl>(formName("CurlNuCurl"), marker, Flags::NewtonResidual, pOrd,
                            permeability->getMethod(model));
    if (magnetization && !dynamic_cast<MagnetizationPropertyMethodZero const*>(magnetization.get()))
        manager.addForm<CurlLoad>(formName("RemanenceSource"), marker,
                                  std::max(pOrd, magnetization->coefficientOrder()),
                                  remanent_magnetization_engine(model));
    permeability->registerWeakForms(manager, marker);
    if (unsteady() && !magnetostatic && isConductive()) {
        auto flag = eddy_current_suppression_engine(model);
        auto const sigma = conductivity->getMethod(model);
        if (auto const* scalar = std::get_if<std::shared_ptr<fem::Coefficient const>>(&sigma))
            field.addForm<VectorMass>(
                formName("EddyCurrent"), marker, Flags::NewtonResidual | Flags::AuxSource, cOrd,
                std::shared_ptr<fem::Coefficient const>(
                    std::make_shared<EddyCurrentScalar const>(*scalar, std::move(flag))));
        else
            field.addForm<VectorMass>(
                formName("EddyCurrent"), marker, Flags::NewtonResidual | Flags::AuxSource, cOrd,
                std::shared_ptr<fem::MatrixCoefficient const>(std::make_shared<EddyCurrentMatrix const>(
                    std::get<std::shared_ptr<fem::MatrixCoefficient const>>(sigma), std::move(flag))));
    }
    if (model.getAddRegularization())
        field.addForm<VectorMass>(formName("Regularization"), marker, Flags::NewtonResidual, pOrd,
                                  getRegularization(model));
}

void TimeDomainMagneticGeneralMaterial::registerScalarPotentialForms(TimeDomainMagneticModel const& model,
                                                                     WeakFormManager& manager) const {
    auto mu = getPermeability();
    if (!mu)
        throw std::runtime_error(
            fmt::format("TimeDomainMagneticGeneralMaterial::registerWeakForms: the permeability method of "
                        "material '{}' does not "
                        "implement getPermeability(); the Magnetic (T-Ω) formulation requires it.",
                        getName()));
    auto const tangent = permeability->getPermeabilityNewtonTangent();
    bool const eddy = manager.numberOfFields() >= 2 && isConductive();
    // With eddy currents the coupled (Ω, T) system is Newton's only with the tangent dB/dH in every block
    // (Ω, T and their coupling) and the history B_old of the previous field: the system is then the
    // symmetric positive Jacobian of ∫ W*(H) − B_old·T + ½Δt ρ|curl T|². The tangent in the Ω rows alone
    // made it indefinite and the iteration diverged in saturation. The model's loop and circuit rows are
    // secant: with them every block takes the secant μ.
    // Newton's system of the whole model then takes every form of the Ω rows on the rule of the coupling
    // and the mass (see DiffusionOnEddyRule), so that it is the Jacobian of the forms it solves.
    bool const eddyNewton = manager.numberOfFields() >= 2 && model.usesEddyNewtonTangent();
    bool const newton = tangent && (manager.numberOfFields() < 2 || eddyNewton);
    std::shared_ptr<fem::VectorCoefficient const> correction;
    if (newton && eddyNewton) {
        fem::GridFunction const* t = model.getCurrentVectorPotential()
                                         ? &model.getCurrentVectorPotential()->getGridFunction()
                                         : nullptr;
        if (!t)
            throw std::logic_error(
                fmt::format("TimeDomainMagneticGeneralMaterial '{}': the eddy-current forms "
                            "need the current vector potential T.",
                            getName()));
        correction = permeability->getPermeabilityNewtonRhsCorrection(
            std::make_shared<ScalarGradientLessCurrentPotential const>(
                &model.getMagneticScalarPotential().getGridFunction(), t));
    }
    auto const diffusion = [&](std::string_view term, int order,
                               std::shared_ptr<fem::MatrixCoefficient const> c) {
        if (eddyNewton)
            manager.addForm<DiffusionOnEddyRule>(formName(term), marker, 1, std::move(c));
        else if (order >= 0)
            manager.addForm<Diffusion>(formName(term), marker, order, std::move(c));
        else
            manager.addForm<Diffusion>(formName(term), marker, std::move(c));
    };
    auto const load = [&](std::string_view term, std::shared_ptr<fem::VectorCoefficient const> c) {
        if (eddyNewton)
            manager.addForm<GradLoadOnEddyRule>(formName(term), marker, 1, std::move(c));
        else
            manager.addForm<GradLoad>(formName(term), marker, std::move(c));
    };
    if (newton) {
        diffusion("GradNewtonTangentGrad", permeability->coefficientOrder(), tangent);
        load("NewtonRhsCorrection",
             correction ? correction : permeability->getPermeabilityNewtonRhsCorrection());
    } else {
        diffusion("GradMuGrad", -1, mu);
    }
    if (magnetization && !dynamic_cast<MagnetizationPropertyMethodZero const*>(magnetization.get()))
        if (auto remanence = getRemanence()) load("RemanenceGrad", remanence);
    if (eddy) {
        auto sigma = getConductivity(model);
        auto& field = manager.getField(1);
        // The mass and the coupling of Newton's system: dB/dH, with the right-hand side's part beyond μ·I.
        auto const block = [&]() {
            return newton ? permeability->getPermeabilityNewtonTangent() : getPermeability();
        };
        field.addForm<CurlCurl>(formName("EddyCurlCurl"), marker, Flags::None,
                                std::shared_ptr<fem::Coefficient const>(
                                    std::make_shared<EddyCurlCoefficient const>(std::move(sigma))));
        field.addForm<VectorMass>(formName("EddyMass"), marker, Flags::None, block());
        if (model.getAddRegularization())
            field.addForm<VectorMass>(formName("EddyRegularization"), marker, Flags::None,
                                      regularization_of(getPermeability()));
        // Newton's change of the flux density over the step is B(H) − B(H_old), the previous field with its
        // own μ: the present μ times H_old is not the flux the conductor held (over a ramp such changes sum
        // to ∫ μ_s dH, not to B), and it would leave the Jacobian unsymmetric. The secant iteration keeps
        // μ·H_old, which its loop and circuit rows share.
        auto const old = magnetic_field_old_engine(model);
        field.addForm<VectorLoad>(
            formName("EddyHistorySource"), marker,
            std::shared_ptr<fem::VectorCoefficient const>(std::make_shared<PermeabilityTimesField const>(
                newton ? permeability->getPermeabilityAt(old) : getPermeability(), old)));
        if (correction)
            field.addForm<VectorLoad>(formName("EddyNewtonRhsCorrection"), marker,
                                      std::shared_ptr<fem::VectorCoefficient const>(
                                          std::make_shared<NegatedLoad const>(correction)));
        manager.addCouplingForm<Coupling>(formName("EddyCoupling"), 1, 0, marker, block());
    }
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
