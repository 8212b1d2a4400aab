#pragma once
// The interface of the transient magnetic model's materials. A material covers a set of attributes and
// answers the model's questions about its region: reluctivity ν and permeability μ (3×3, m/H and H/m),
// conductivity σ (3×3, S/m), remanence Br (T), the stored magnetic energy density (J/m³) and the Newton
// tangent of ν; whether eddy currents are computed in it, whether it conducts and whether it is
// ferromagnetic. The model asks each material for its weak forms (registerWeakForms), with the
// magnetostatic flag on while it assembles its magnetostatic initialisation (no eddy-current term then).
// A null coefficient means the material has no such term.
#include "Base/Traits/MaterialTraits.hpp"
#include "Core/Serialization/SerializationTrait.hpp"

#include <memory>

class WeakFormManager;
namespace fem {
class Coefficient;
class MatrixCoefficient;
class VectorCoefficient;
} // namespace fem

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

class TimeDomainMagneticModel;

/// What the model asks of each material for its forms.
class RegisterWeakFormTrait {
public:
    virtual ~RegisterWeakFormTrait() = default;
    virtual void registerWeakForms(TimeDomainMagneticModel const& model, WeakFormManager& manager,
                                   bool magnetostatic) const = 0;
};

class TimeDomainMagneticMaterialTrait : public MaterialTrait,
                                        public RegisterWeakFormTrait,
                                        public SerializationTrait {
public:
    ~TimeDomainMagneticMaterialTrait() override = default;

    virtual std::shared_ptr<fem::MatrixCoefficient const>
    getReluctivity(TimeDomainMagneticModel const& model) const = 0;
    virtual std::shared_ptr<fem::MatrixCoefficient const>
    getConductivity(TimeDomainMagneticModel const& model) const = 0;
    virtual std::shared_ptr<fem::VectorCoefficient const> getRemanence() const = 0;
    virtual std::shared_ptr<fem::MatrixCoefficient const> getPermeability() const { return nullptr; }
    virtual bool isFerromagnetic() const { return false; }
    /// False for materials whose forms need integration rules the matrix-free assembly does not offer.
    virtual bool supportsFastAssembly() const { return true; }
    /// dH/dB of the material's law at the model's present state; null for a linear law.
    virtual std::shared_ptr<fem::MatrixCoefficient const>
    getReluctivityNewtonLinearization(TimeDomainMagneticModel const&) const {
        return nullptr;
    }
    virtual std::shared_ptr<fem::Coefficient const>
    getStoredEnergy(TimeDomainMagneticModel const& model) const = 0;
    /// The energy density the last backward-Euler step lost beside the change of the stored energy
    /// (J/m³, A formulation); null when the material's law offers none.
    virtual std::shared_ptr<fem::Coefficient const>
    getTimeStepEnergyLoss(TimeDomainMagneticModel const& /*model*/) const {
        return nullptr;
    }
    /// True when eddy currents are computed in the material (its region joins the model's eddy region).
    virtual bool hasEddyCurrents() const = 0;
    /// True when the material conducts.
    virtual bool isConductive() const { return hasEddyCurrents(); }
    /// True when a law of the material other than a B-H curve depends on the solved field (a
    /// superconductor's E-J power law): the model then iterates it to its nonlinear tolerance.
    virtual bool hasFieldDependentLaw() const { return false; }
};

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
