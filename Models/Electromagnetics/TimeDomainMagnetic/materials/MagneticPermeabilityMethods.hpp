#pragma once
// How a transient magnetic material knows its permeability. A method answers the A formulation
// (reluctivity ν for ∫ ν curl a·curl w, its Newton correction, a constant ν when there is one), the
// T-Ω formulation (permeability μ for ∫ μ ∇ψ·∇v, its Newton tangent dB/dH and right-hand-side
// correction) and the reports (stored energy density). A null coefficient means the method has no
// such term. Methods are immutable and shared by pointer; every call builds new reentrant engines.
//
//   MagneticPermeabilityMethodNonMagnetic           ν = 1/μ0
//   MagneticPermeabilityMethodLinearIsotropic       ν = 1/(μr·μ0), μr > 0
//   MagneticPermeabilityPropertyMethodConstantTensor the 3×3 reluctivity tensor itself (symmetric
//                                                    positive definite); μ = its inverse
//   MagneticPermeabilityMethodBHCurve               H(B) = ν(|B|)·B from a measured B-H curve
#include "Base/Methods/PropertyMethods.hpp"
#include "Base/Types/Table.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/BHTableEvaluation.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

class WeakFormManager;

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

class TimeDomainMagneticModel;

class MagneticPermeabilityMethodTrait
    : public virtual ostrel::Common::AssemblyMethodTrait<TimeDomainMagneticModel>,
      public virtual SerializationTrait {
public:
    ~MagneticPermeabilityMethodTrait() override = default;
    /// Forms of the method's own on the material's marker (the B-H curve's Newton correction).
    virtual void registerWeakForms(WeakFormManager& /*manager*/, Marker const& /*marker*/) const {}
    /// Polynomial order of the reluctivity over an element, the forms' quadrature-order hint.
    virtual int coefficientOrder() const { return 0; }
    /// μ as a 3×3 coefficient (T-Ω).
    virtual std::shared_ptr<fem::MatrixCoefficient const> getPermeability() const { return nullptr; }
    /// The part of the Newton tangent of H(B) beyond ν·I (A formulation).
    virtual std::shared_ptr<fem::MatrixCoefficient const>
    getNewtonLinearization(TimeDomainMagneticModel const& /*model*/) const {
        return nullptr;
    }
    /// ν when it is one constant number.
    virtual std::optional<double> getConstantReluctivity() const { return std::nullopt; }
    /// dB/dH (T-Ω).
    virtual std::shared_ptr<fem::MatrixCoefficient const> getPermeabilityNewtonTangent() const {
        return nullptr;
    }
    /// (dB/dH − μ·I)·∇ψ, the right-hand side that goes with the tangent (T-Ω).
    virtual std::shared_ptr<fem::VectorCoefficient const> getPermeabilityNewtonRhsCorrection() const {
        return nullptr;
    }
    /// (dB/dH − μ·I)·y of the model's field for a given y: with eddy currents y = ∇ψ − T, the part of H
    /// the potentials carry (T-Ω); null for a law without a tangent.
    virtual std::shared_ptr<fem::VectorCoefficient const>
    getPermeabilityNewtonRhsCorrection(std::shared_ptr<fem::VectorCoefficient const> /*y*/) const {
        return nullptr;
    }
    /// μ of the law at the field `H` (a field other than the model's present one, as the previous step's),
    /// so that μ(H)·H is the flux density of that field (T-Ω); the present μ for a law that does not
    /// depend on the field.
    virtual std::shared_ptr<fem::MatrixCoefficient const>
    getPermeabilityAt(std::shared_ptr<fem::VectorCoefficient const> /*H*/) const {
        return getPermeability();
    }
    virtual bool isFerromagnetic() const { return false; }
    /// The magnetic energy density (J/m³).
    virtual std::shared_ptr<fem::Coefficient const>
    getStoredEnergy(TimeDomainMagneticModel const& model) const = 0;
    /// The energy density the last backward-Euler step lost beside the stored energy (J/m³):
    /// H(B)·(B − B_old) − (w(B) − w(B_old)), w the energy density of the law; null where the law offers
    /// none.
    virtual std::shared_ptr<fem::Coefficient const>
    getTimeStepEnergyLoss(TimeDomainMagneticModel const& /*model*/) const {
        return nullptr;
    }
};

class MagneticPermeabilityMethodNonMagnetic : public MagneticPermeabilityMethodTrait,
                                              public SerializableObject {
public:
    static constexpr std::string_view factoryKey = "MagneticPermeabilityMethodNonMagnetic";
    MagneticPermeabilityMethodNonMagnetic();
    explicit MagneticPermeabilityMethodNonMagnetic(Properties const& properties);

    ostrel::Common::MethodCoefficient getMethod(TimeDomainMagneticModel const& model) const override;
    bool isConstant() const override { return true; }
    std::shared_ptr<fem::MatrixCoefficient const> getPermeability() const override;
    std::optional<double> getConstantReluctivity() const override;
    /// ½·H·B of the model's fields.
    std::shared_ptr<fem::Coefficient const>
    getStoredEnergy(TimeDomainMagneticModel const& model) const override;
    std::shared_ptr<fem::Coefficient const>
    getTimeStepEnergyLoss(TimeDomainMagneticModel const& model) const override;
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;
};

class MagneticPermeabilityMethodLinearIsotropic : public MagneticPermeabilityMethodTrait,
                                                  public SerializableObject {
public:
    static constexpr std::string_view factoryKey = "MagneticPermeabilityMethodLinearIsotropic";
    /// μr must be finite and positive.
    explicit MagneticPermeabilityMethodLinearIsotropic(double relativePermeability);
    /// Reads "MagneticPermeability" (the relative value).
    explicit MagneticPermeabilityMethodLinearIsotropic(Properties const& properties);

    /// 1/(μr·μ0).
    ostrel::Common::MethodCoefficient getMethod(TimeDomainMagneticModel const& model) const override;
    bool isConstant() const override { return true; }
    std::shared_ptr<fem::MatrixCoefficient const> getPermeability() const override;
    std::optional<double> getConstantReluctivity() const override;
    /// μr > 2.
    bool isFerromagnetic() const override;
    std::shared_ptr<fem::Coefficient const>
    getStoredEnergy(TimeDomainMagneticModel const& model) const override;
    std::shared_ptr<fem::Coefficient const>
    getTimeStepEnergyLoss(TimeDomainMagneticModel const& model) const override;
    /// A refused value leaves the method as it was.
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;
    double getRelativePermeability() const { return relativePermeability; }

private:
    double relativePermeability = 0.0;
};

class MagneticPermeabilityPropertyMethodConstantTensor
    : public MagneticPermeabilityMethodTrait,
      public ostrel::Common::MethodTensorConstant<MagneticPermeabilityPropertyMethodConstantTensor> {
public:
    static constexpr std::string_view factoryKey =
        "Model.Electromagnetism.TimeDomainMagnetic.MagneticPermeabilityPropertyMethodConstantTensor";
    using MethodTensorConstant::MethodTensorConstant;
    /// Symmetric positive definite: the tensor is a reluctivity and its inverse the permeability.
    static void validateValue(FixedMatrix const& tensor);

    /// The stored reluctivity tensor (m/H), unchanged.
    ostrel::Common::MethodCoefficient getMethod(TimeDomainMagneticModel const& model) const override;
    using MethodTensorConstant::getMethod;
    bool isConstant() const override { return true; }
    /// The inverse of the reluctivity tensor.
    std::shared_ptr<fem::MatrixCoefficient const> getPermeability() const override;
    /// ½·H·B of the model's fields.
    std::shared_ptr<fem::Coefficient const>
    getStoredEnergy(TimeDomainMagneticModel const& model) const override;
    std::shared_ptr<fem::Coefficient const>
    getTimeStepEnergyLoss(TimeDomainMagneticModel const& model) const override;
};

class MagneticPermeabilityMethodBHCurve : public MagneticPermeabilityMethodTrait, public SerializableObject {
public:
    static constexpr std::string_view factoryKey = "MagneticPermeabilityMethodBHCurve";
    /// H samples (A/m) first, B samples (T) second; refused curves throw (BHTableEvaluation).
    MagneticPermeabilityMethodBHCurve(std::vector<double> H, std::vector<double> B);
    /// Reads "Table" ("X": H, "Y": B).
    explicit MagneticPermeabilityMethodBHCurve(Properties const& properties);

    /// ν_s(|B|) of the model's flux density.
    ostrel::Common::MethodCoefficient getMethod(TimeDomainMagneticModel const& model) const override;
    bool isConstant() const override { return false; }
    /// Adds "MagneticPermeabilityMethodBHCurve::CurlNuCurlNewton", ∫ K curl δa·curl w with
    /// K = ((ν_d − ν_s)/|B|²)·B Bᵀ, to the model's forms.
    void registerWeakForms(WeakFormManager& manager, Marker const& marker) const override;
    int coefficientOrder() const override { return 1; }
    bool isFerromagnetic() const override { return true; }
    std::shared_ptr<fem::MatrixCoefficient const>
    getNewtonLinearization(TimeDomainMagneticModel const& model) const override;
    /// μ_s(|H|)·I of the model's magnetic field.
    std::shared_ptr<fem::MatrixCoefficient const> getPermeability() const override;
    std::shared_ptr<fem::MatrixCoefficient const> getPermeabilityNewtonTangent() const override;
    std::shared_ptr<fem::VectorCoefficient const> getPermeabilityNewtonRhsCorrection() const override;
    std::shared_ptr<fem::VectorCoefficient const>
    getPermeabilityNewtonRhsCorrection(std::shared_ptr<fem::VectorCoefficient const> y) const override;
    std::shared_ptr<fem::MatrixCoefficient const>
    getPermeabilityAt(std::shared_ptr<fem::VectorCoefficient const> H) const override;
    /// ∫ H dB from the first B sample to |B|.
    std::shared_ptr<fem::Coefficient const>
    getStoredEnergy(TimeDomainMagneticModel const& model) const override;
    std::shared_ptr<fem::Coefficient const>
    getTimeStepEnergyLoss(TimeDomainMagneticModel const& model) const override;
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    ::Table const& getTable() const { return table; }
    BHTableEvaluation const& getEvaluation() const { return *evaluation; }

    /// The law engines over given field engines (the model-free core of the operations above).
    static std::shared_ptr<fem::Coefficient const>
    reluctivity(std::shared_ptr<BHTableEvaluation const> curve,
                std::shared_ptr<fem::VectorCoefficient const> B);
    static std::shared_ptr<fem::MatrixCoefficient const>
    reluctivityCorrection(std::shared_ptr<BHTableEvaluation const> curve,
                          std::shared_ptr<fem::VectorCoefficient const> B);
    static std::shared_ptr<fem::Coefficient const>
    permeability(std::shared_ptr<BHTableEvaluation const> curve,
                 std::shared_ptr<fem::VectorCoefficient const> H);
    static std::shared_ptr<fem::MatrixCoefficient const>
    permeabilityTangent(std::shared_ptr<BHTableEvaluation const> curve,
                        std::shared_ptr<fem::VectorCoefficient const> H);
    static std::shared_ptr<fem::VectorCoefficient const>
    permeabilityRhsCorrection(std::shared_ptr<BHTableEvaluation const> curve,
                              std::shared_ptr<fem::VectorCoefficient const> H,
                              std::shared_ptr<fem::VectorCoefficient const> gradPsi);
    static std::shared_ptr<fem::Coefficient const> energy(std::shared_ptr<BHTableEvaluation const> curve,
                                                          std::shared_ptr<fem::VectorCoefficient const> B);
    std::shared_ptr<BHTableEvaluation const> const& getCurve() const { return evaluation; }

private:
    ::Table table;
    // Shared with every engine the method hands out, so an engine never outlives its curve.
    std::shared_ptr<BHTableEvaluation const> evaluation;
};

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
