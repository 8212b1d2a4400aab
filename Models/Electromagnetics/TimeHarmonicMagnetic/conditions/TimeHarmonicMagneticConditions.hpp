#pragma once
// The boundary conditions of the time-harmonic magnetic model (A formulation):
//   NormalMagneticFieldBoundaryCondition      natural boundary: n × H = 0 weakly; adds nothing
//   TangentialMagneticFluxBoundaryCondition   n × A = 0 in both parts (essential; also in T-Ω)
//   TangentialMagneticFieldBoundaryCondition  a given complex tangential field H_re + i H_im (natural load)
//   SurfaceImpedanceBoundaryCondition         the Leontovich impedance of a conductor beyond the boundary:
//                                             (1 + i)·c·∫ A_t·v_t with c = √(ωσ/(2μ)) = 1/(μδ), so that
//                                             the boundary absorbs ½·R_s·|H_t|² with R_s = 1/(σδ)
// Every condition accepts boundary markers only. Problems of the setup (marker kind, empty marker, a
// formulation other than A where it matters) are reported by validate, not thrown.
#include "Base/Traits/ConstraintTraits.hpp"
#include "Base/Traits/MaterialTraits.hpp"
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/Common/Formulation.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

class WeakFormManagerComplex;

namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {

class TimeHarmonicMagneticModel;

class TimeHarmonicMagneticConditionTrait
    : public ConditionTrait,
      public SerializationTrait,
      public ostrel::RegisterWeakFormTraitBase<WeakFormManagerComplex, TimeHarmonicMagneticModel>,
      public ostrel::ConstraintsComplexTrait {
public:
    ~TimeHarmonicMagneticConditionTrait() override = default;
    EntityMask supportedEntities() const override { return static_cast<EntityMask>(Where::Boundary); }
    /// The marker checks.
    virtual Validation validate(ValidationContext const& context,
                                TimeHarmonicMagneticModel const& model) const;
};

/// No issue for A; otherwise "{kind} '{name}' is not supported with Formulation.{TOmega|Unknown}; use
/// Formulation.A".
Validation validateFormulationA(std::string_view kind, std::string_view name,
                                Common::Formulation formulation);

class NormalMagneticFieldBoundaryCondition : public TimeHarmonicMagneticConditionTrait,
                                             public SerializableObject {
public:
    static constexpr std::string_view className =
        "electromagnetics.TimeHarmonicMagnetic.NormalMagneticFieldBoundaryCondition";
    NormalMagneticFieldBoundaryCondition(std::string name, Marker const& marker);
    explicit NormalMagneticFieldBoundaryCondition(Properties const& properties);
    std::string_view getName() const override { return name.getName(); }
    Marker const& getMarker() const override { return marker; }
    Validation validate(ValidationContext const& context,
                        TimeHarmonicMagneticModel const& model) const override;
    void registerWeakForms(WeakFormManagerComplex&, TimeHarmonicMagneticModel const&) const override {}
    std::optional<fem::Array<int>> setConstraint(GfVariableComplex&) const override { return std::nullopt; }
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

private:
    Marker marker{Where::Boundary, false};
    Name name;
};

class TangentialMagneticFluxBoundaryCondition : public TimeHarmonicMagneticConditionTrait,
                                                public SerializableObject {
public:
    static constexpr std::string_view className =
        "electromagnetics.TimeHarmonicMagnetic.TangentialMagneticFluxBoundaryCondition";
    TangentialMagneticFluxBoundaryCondition(std::string name, Marker const& marker);
    explicit TangentialMagneticFluxBoundaryCondition(Properties const& properties);
    std::string_view getName() const override { return name.getName(); }
    Marker const& getMarker() const override { return marker; }
    void registerWeakForms(WeakFormManagerComplex&, TimeHarmonicMagneticModel const&) const override {}
    /// Zero tangential values in both parts on the boundary; returns its true dofs.
    std::optional<fem::Array<int>> setConstraint(GfVariableComplex& variable) const override;
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

private:
    Name name;
    Marker marker{Where::Boundary, false};
};

class TangentialMagneticFieldBoundaryCondition : public TimeHarmonicMagneticConditionTrait,
                                                 public SerializableObject {
public:
    static constexpr std::string_view className =
        "electromagnetics.TimeHarmonicMagnetic.TangentialMagneticFieldBoundaryCondition";
    /// Both parts are required (std::invalid_argument naming the condition).
    TangentialMagneticFieldBoundaryCondition(std::string const& name, Marker const& marker,
                                             std::shared_ptr<CffVectorVariableInputTrait> real,
                                             std::shared_ptr<CffVectorVariableInputTrait> imag);
    /// Reads "CffVectorReal", "CffVectorImag" (neither may be null), "Name" and "Marker".
    explicit TangentialMagneticFieldBoundaryCondition(Properties const& properties);
    std::string_view getName() const override { return name.getName(); }
    Marker const& getMarker() const override { return marker; }
    Validation validate(ValidationContext const& context,
                        TimeHarmonicMagneticModel const& model) const override;
    /// The load ∮ (n × (−H))·v of each part.
    void registerWeakForms(WeakFormManagerComplex& manager,
                           TimeHarmonicMagneticModel const& model) const override;
    std::optional<fem::Array<int>> setConstraint(GfVariableComplex&) const override { return std::nullopt; }
    /// Reads "Name" and "Marker" only.
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;
    std::shared_ptr<CffVectorVariableInputTrait> const& getReal() const { return real; }
    std::shared_ptr<CffVectorVariableInputTrait> const& getImag() const { return imag; }

private:
    void check() const;
    Name name;
    Marker marker{Where::Boundary, false};
    std::shared_ptr<CffVectorVariableInputTrait> real;
    std::shared_ptr<CffVectorVariableInputTrait> imag;
};

class SurfaceImpedanceBoundaryCondition : public TimeHarmonicMagneticConditionTrait,
                                          public SerializableObject {
public:
    static constexpr std::string_view className =
        "electromagnetics.TimeHarmonicMagnetic.SurfaceImpedanceBoundaryCondition";
    /// Both coefficients are required; constant ones must be finite with μ > 0 and σ ≥ 0
    /// (std::invalid_argument naming the condition and the value).
    SurfaceImpedanceBoundaryCondition(std::string name, Marker const& marker,
                                      std::shared_ptr<CffScalarVariableInputTrait> permeability,
                                      std::shared_ptr<CffScalarVariableInputTrait> conductivity);
    /// Reads "Name", "Marker", "ElectricConductivity" and "MagneticPermeability" (neither may be null).
    explicit SurfaceImpedanceBoundaryCondition(Properties const& properties);
    std::string_view getName() const override { return name.getName(); }
    Marker const& getMarker() const override { return marker; }
    Validation validate(ValidationContext const& context,
                        TimeHarmonicMagneticModel const& model) const override;
    /// (1 + i)·c·∫ A_t·v_t on the boundary, c = √(ωσ/(2μ)) at each point.
    void registerWeakForms(WeakFormManagerComplex& manager,
                           TimeHarmonicMagneticModel const& model) const override;
    std::optional<fem::Array<int>> setConstraint(GfVariableComplex&) const override { return std::nullopt; }
    /// Reads "Name" and "Marker".
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;
    /// The factor c of the form for ω, σ and μ (no checks: what the arithmetic gives).
    static double impedanceFactor(double omega, double sigma, double mu);

private:
    void check() const;
    Name name;
    Marker marker{Where::Boundary, false};
    std::shared_ptr<CffScalarVariableInputTrait> conductivity;
    std::shared_ptr<CffScalarVariableInputTrait> permeability;
};

} // namespace ostrel::Electromagnetics::TimeHarmonicMagnetic
