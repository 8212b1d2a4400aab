#pragma once
// A lumped (resistive-sheet) port on an embedded interior surface: the sheet conductance 1/Z_s carries
// the current J_s = Eₜ/Z_s, which absorbs the guided wave (matched when Z_s is the impedance of the
// guided mode). With a waveform w(t) the port also launches a plane wave E_inc = w(t)·ê/√P travelling
// along k̂, P = ∫ Y/2 dS over the sheet, so that ½∫Y|E_inc|² dS = w(t)². The port adds no block forms:
// it assembles a compact sheet operator and a compact unit source, which the operator's lumped-port
// group applies for every port at once.
#include "Base/Types/FixedVector.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/TimeDomainMaxwellConditionTrait.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

class CffScalarVariableTrait;
namespace ostrel {
class CompactSparseMatrix;
class CompactVector;
} // namespace ostrel

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

class LumpedPortCondition : public TimeDomainMaxwellConditionTrait, public SerializableObject {
public:
    static constexpr std::string_view className = "electromagnetics.TimeDomainMaxwell.LumpedPortCondition";

    /// Z_s must be positive and finite. A port with a waveform is driven: it needs both directions,
    /// which must be finite, non-zero and orthogonal (|cos| ≤ 1e-9 after normalisation); without a
    /// waveform the directions are kept as given.
    LumpedPortCondition(std::string const& name, Marker const& marker, double surfaceImpedance,
                        std::optional<FixedVector> fieldDirection = std::nullopt,
                        std::optional<FixedVector> propagationDirection = std::nullopt,
                        std::optional<std::shared_ptr<CffScalarVariableTrait>> waveform = std::nullopt);
    /// Reads "Name", "Marker", "SurfaceImpedance" and, when present, "FieldDirection",
    /// "PropagationDirection" and "FieldWaveform"; checks them as the constructor does.
    explicit LumpedPortCondition(Properties const& properties);
    ~LumpedPortCondition() override;

    std::string_view getName() const override { return name.getName(); }
    Marker const& getMarker() const override { return marker; }
    double getSurfaceImpedance() const { return surfaceImpedance; }
    std::optional<FixedVector> const& getFieldDirection() const { return fieldDirection; }
    std::optional<FixedVector> const& getPropagationDirection() const { return propagationDirection; }
    std::shared_ptr<CffScalarVariableTrait> getWaveform() const { return waveform.value_or(nullptr); }
    bool isDriven() const { return waveform.has_value(); }

    /// A marker that selects outer faces of the mesh is refused (the sheet needs two sides); a driven
    /// port computes its power and injection vector.
    void initialize(TimeDomainMaxwellModel const& model) override;
    /// Builds the sheet operator and, when driven, the unit source.
    void attachFlux(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                    TimeDomainMaxwellModel const& model) const override;

    /// The waveform at the operator's current time; 0 without a source vector.
    double injectionAmplitude() const;
    /// ∫ Y/2 dS over the sheet (0 before a driven port's initialize) and ê/√P.
    double getPortPower() const { return portPower; }
    FixedVector const& getInjectionVector() const { return injection; }
    CompactSparseMatrix const* getSheetOperator() const { return sheetOperator.get(); }
    CompactVector const* getSourceVector() const { return sourceVector.get(); }

    void load(Properties const&) override {}
    void save(Properties& properties) const override;

private:
    void check();

    Marker marker;
    Name name;
    double surfaceImpedance = 0.0;
    std::optional<FixedVector> fieldDirection;
    std::optional<FixedVector> propagationDirection;
    std::optional<std::shared_ptr<CffScalarVariableTrait>> waveform;
    FixedVector injection;
    double portPower = 0.0;
    mutable std::unique_ptr<CompactSparseMatrix> sheetOperator;
    mutable std::unique_ptr<CompactVector> sourceVector;
};

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
