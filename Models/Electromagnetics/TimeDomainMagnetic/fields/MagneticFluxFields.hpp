#pragma once
// B and H of the transient magnetic model, and their values at the last completed time step:
//   A:   B = ∇×A,              H = ν(B − Br) + H_c   (H_c: the materials' own field contributions)
//   T-Ω: B = μH + Br,          H = −∇Ω + Σ T₀,k + T  (T₀,k: the impressed source fields of the coils)
//   B_old = ∇×A_old (A only), H_old = −∇Ω_old + T_old (T-Ω with eddy currents only).
// The engines keep references to the model's fields as they are when built and read them at every
// evaluation; build new engines after the model recreates its variables. B and H are zero outside the model's
// region (the potentials' dofs on the region's faces would otherwise leak a field into the cells beyond).
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/MagneticMaterialFields.hpp"

#include <unordered_map>
#include <vector>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

class CffMagneticFluxDensity : public CffVectorVariableTrait {
public:
    class CffEngine : public ostrel::VectorEngine<CffEngine> {
    public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
        void evaluate(fem::Vector& B, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

    private:
        std::unique_ptr<ostrel::FastCurlGridFunctionCoefficient> curl; // A
        std::shared_ptr<fem::MatrixCoefficient const> permeability;    // T-Ω
        std::shared_ptr<fem::VectorCoefficient const> field;           // T-Ω
        std::unique_ptr<CffRemanenceFluxDensity::CffEngine> remanence; // T-Ω
        ModelRegion region;
    };
    explicit CffMagneticFluxDensity(TimeDomainMagneticModel const& model) : model(model) {}
    std::string_view getName() const override { return "Magnetic Flux Density"; }
    Dimension getDimension() const override { return {0, 1, -2, -1, 0, 0}; }
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override;

private:
    ModelReference model;
};

class CffMagneticField : public CffVectorVariableTrait {
public:
    class CffEngine : public ostrel::VectorEngine<CffEngine> {
    public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
        ~CffEngine() override;
        void evaluate(fem::Vector& H, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

    private:
        // A
        std::unique_ptr<CffMagneticFluxDensity::CffEngine> flux;
        std::unique_ptr<CffMagneticReluctivity::CffEngine> reluctivity;
        std::unique_ptr<CffRemanenceFluxDensity::CffEngine> remanence;
        std::unordered_map<int, std::shared_ptr<fem::VectorCoefficient const>> contributions;
        // T-Ω: −∇Ω + Σ T₀,k + T
        std::unique_ptr<ostrel::FastGradientGridFunctionCoefficient> gradient;
        std::vector<std::shared_ptr<fem::VectorCoefficient const>> sources;
        std::unique_ptr<ostrel::FastVectorGridFunctionCoefficient> currentPotential;
        ModelRegion region;
    };
    explicit CffMagneticField(TimeDomainMagneticModel const& model) : model(model) {}
    std::string_view getName() const override { return "Magnetic Field"; }
    Dimension getDimension() const override { return {-1, 0, 0, 1, 0, 0}; }
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override;

private:
    ModelReference model;
};

class CffMagneticFluxDensityOld : public CffVectorVariableTrait {
public:
    /// ∇×A_old; refused in T-Ω.
    class CffEngine : public ostrel::FastCurlGridFunctionCoefficient {
    public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
    };
    explicit CffMagneticFluxDensityOld(TimeDomainMagneticModel const& model) : model(model) {}
    std::string_view getName() const override { return "Magnetic Flux Density-Old"; }
    Dimension getDimension() const override { return {0, 1, -2, -1, 0, 0}; }
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override;

private:
    ModelReference model;
};

class CffMagneticFieldOld : public CffVectorVariableTrait {
public:
    /// −∇Ω_old + T_old + Σ T0_old of the impressed sources; refused unless the model is T-Ω with eddy
    /// currents.
    class CffEngine : public ostrel::VectorEngine<CffEngine> {
    public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
        void evaluate(fem::Vector& H, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

    private:
        ostrel::FastVectorGridFunctionCoefficient currentPotential;
        ostrel::FastGradientGridFunctionCoefficient gradient;
        /// The impressed source fields of the previous step.
        std::vector<std::shared_ptr<fem::VectorCoefficient const>> sources;
    };
    explicit CffMagneticFieldOld(TimeDomainMagneticModel const& model) : model(model) {}
    std::string_view getName() const override { return "Magnetic Field-Old"; }
    Dimension getDimension() const override { return {-1, 0, 0, 1, 0, 0}; }
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override;

private:
    ModelReference model;
};

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
