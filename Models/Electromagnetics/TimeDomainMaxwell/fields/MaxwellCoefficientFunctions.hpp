#pragma once
// The coefficient functions of the time-domain Maxwell model. Material properties (ε, σ, μ) take at
// each element the value of the last listed material that covers its attribute; the field functions
// read the model's E and H views; admittance √(ε/μ) and impedance √(μ/ε) weight the face fluxes; the
// local time step h/(c(p + 1)²) is the element's explicit step scale. The model registers "Electric
// Field", "Magnetic Field", "Electric Permittivity", "Electric Conductivity" and "Local Time Step".
#include "Core/Coefficients/CffLocalElementSize.hpp"
#include "Core/Coefficients/CffMaterialEngine.hpp"
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"

#include <array>
#include <cmath>
#include <memory>
#include <string_view>

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

class TimeDomainMaxwellModel;

namespace cff_detail {
/// A material-property function: its engine picks the material's coefficient by attribute.
template <class Tag>
class MaterialProperty : public CffScalarVariableTrait {
public:
    class CffEngine : public CffMaterialEngine<CffEngineValueType::Scalar> {
    public:
        explicit CffEngine(TimeDomainMaxwellModel const& model);
    };
    explicit MaterialProperty(TimeDomainMaxwellModel const& model) : model(model) {}
    std::string_view getName() const override { return Tag::name; }
    Dimension getDimension() const override { return Tag::dimension; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override {
        return std::make_shared<CffEngine const>(model);
    }

private:
    TimeDomainMaxwellModel const& model;
};
// Units as SI exponents (m, kg, s, A, K, cd).
struct PermittivityTag {
    static constexpr std::string_view name = "Electric Permittivity";
    static constexpr Dimension dimension{-3, -1, 4, 2, 0, 0}; // F/m
};
struct ConductivityTag {
    static constexpr std::string_view name = "Electric Conductivity";
    static constexpr Dimension dimension{-3, -1, 3, 2, 0, 0}; // S/m
};
struct PermeabilityTag {
    static constexpr std::string_view name = "Magnetic Permeability";
    static constexpr Dimension dimension{1, 1, -2, -2, 0, 0}; // H/m
};
} // namespace cff_detail

using CffElectricPermittivity = cff_detail::MaterialProperty<cff_detail::PermittivityTag>;
using CffElectricConductivity = cff_detail::MaterialProperty<cff_detail::ConductivityTag>;
using CffMagneticPermeability = cff_detail::MaterialProperty<cff_detail::PermeabilityTag>;

namespace cff_detail {
/// E (first = 0) or H (first = 3) at a point, from the model's component views.
template <int First>
class FieldFunction : public CffVectorVariableTrait {
public:
    class CffEngine : public ostrel::VectorEngine<CffEngine> {
    public:
        /// Refused before the model is initialised (no field exists then).
        explicit CffEngine(TimeDomainMaxwellModel const& model);
        void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

    private:
        mutable std::array<ostrel::FastGridFunctionCoefficient, 3> components;
    };
    explicit FieldFunction(TimeDomainMaxwellModel const& model) : model(model) {}
    std::string_view getName() const override { return First == 0 ? "Electric Field" : "Magnetic Field"; }
    /// V/m for E, A/m for H.
    Dimension getDimension() const override {
        return First == 0 ? Dimension{1, 1, -3, -1, 0, 0} : Dimension{-1, 0, 0, 1, 0, 0};
    }
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override {
        return std::make_shared<CffEngine const>(model);
    }

private:
    TimeDomainMaxwellModel const& model;
};
} // namespace cff_detail

using CffElectricField = cff_detail::FieldFunction<0>;
using CffMagneticField = cff_detail::FieldFunction<3>;

namespace cff_detail {
/// A wave function of ε and μ at the point (internal: the fluxes and conditions build its engine).
template <class Tag>
class WaveFunction : public CffScalarVariableTrait {
public:
    class CffEngine : public ostrel::ScalarEngine<CffEngine> {
    public:
        explicit CffEngine(TimeDomainMaxwellModel const& model) : epsilon(model), mu(model) {}
        double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
            return Tag::value(epsilon.evaluate(T, ip), mu.evaluate(T, ip));
        }

    private:
        CffElectricPermittivity::CffEngine epsilon;
        CffMagneticPermeability::CffEngine mu;
    };
    explicit WaveFunction(TimeDomainMaxwellModel const& model) : model(model) {}
    std::string_view getName() const override { return Tag::name; }
    Dimension getDimension() const override { return Tag::dimension; }
    bool isInternalOnly() const override { return true; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override {
        return std::make_shared<CffEngine const>(model);
    }

private:
    TimeDomainMaxwellModel const& model;
};
/// Y = 1/√(μ/ε).
struct AdmittanceTag {
    static constexpr std::string_view name = "Admittance";
    static constexpr Dimension dimension{-2, -1, 3, 2, 0, 0}; // S
    static double value(double epsilon, double mu) { return 1.0 / std::sqrt(mu / epsilon); }
};
/// Z = √(μ/ε).
struct ImpedanceTag {
    static constexpr std::string_view name = "Impedance";
    static constexpr Dimension dimension{2, 1, -3, -2, 0, 0}; // Ω
    static double value(double epsilon, double mu) { return std::sqrt(mu / epsilon); }
};
} // namespace cff_detail

using CffAdmittance = cff_detail::WaveFunction<cff_detail::AdmittanceTag>;
using CffImpedance = cff_detail::WaveFunction<cff_detail::ImpedanceTag>;

/// h / (c·(p + 1)²) per element, h the harmonic Jacobian size at the element centre, c = 1/√(εμ) at the
/// point.
class CffLocalTimeStep : public CffScalarVariableTrait {
public:
    class CffEngine : public ostrel::ScalarEngine<CffEngine> {
    public:
        explicit CffEngine(TimeDomainMaxwellModel const& model);
        double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

    private:
        CffElectricPermittivity::CffEngine epsilon;
        CffMagneticPermeability::CffEngine mu;
        CffLocalElementSize::CffEngine size;
        int order;
    };
    explicit CffLocalTimeStep(TimeDomainMaxwellModel const& model) : model(model) {}
    std::string_view getName() const override { return "Local Time Step"; }
    Dimension getDimension() const override { return {0, 0, 1, 0, 0, 0}; }
    FieldSupport getFieldSupport() const override { return FieldSupport::Cell; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override {
        return std::make_shared<CffEngine const>(model);
    }

private:
    TimeDomainMaxwellModel const& model;
};

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
