#pragma once
// A waveguide port of the time-domain Maxwell model: a matched termination of one guided mode and,
// given a waveform w(t), its source. With a frequency the port solves the cross-section for its mode
// (mode index + 1 modes) and terminates with the mode's wave impedance Z_t = ωμ/β (TE), μ and ε of the
// element behind the port; a driven port launches the real part of the mode's incident field times w(t).
// Without a frequency a passive port terminates with the plane-wave impedance √(μ/ε) of the medium behind
// it (exact for TEM guides).
#include "Base/Types/FixedVector.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/PortConditionBase.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

class FeSpaceHCurl;
namespace fem {
class GridFunction;
}

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

class WaveguidePortCondition : public PortConditionBase, public SerializableObject {
public:
    static constexpr std::string_view className = "electromagnetics.TimeDomainMaxwell.WaveguidePortCondition";

    /// A negative mode index, a frequency that is not positive and finite, and a marker that is not a
    /// boundary marker are refused. `polarization` fixes the members of a degenerate set of modes as the
    /// time-harmonic ports do (Common::WaveguidePort): it needs a frequency (without one no mode is solved)
    /// and must be finite and not zero; its part in the port's plane is checked when the port is solved.
    WaveguidePortCondition(std::string const& name, Marker const& marker, int modeIndex = 0,
                           std::optional<double> frequency = std::nullopt,
                           std::optional<std::shared_ptr<CffScalarVariableTrait>> waveform = std::nullopt,
                           std::optional<FixedVector> polarization = std::nullopt);
    /// Reads "Name", "Marker" and, when present, "ModeIndex", "Frequency", "Waveform" and
    /// "PolarizationDirection".
    explicit WaveguidePortCondition(Properties const& properties);
    ~WaveguidePortCondition() override;

    std::string_view getName() const override { return name.getName(); }
    Marker const& getMarker() const override { return marker; }
    int getModeIndex() const { return modeIndex; }
    std::optional<double> const& getFrequency() const { return frequency; }
    std::optional<FixedVector> const& getPolarization() const { return polarization; }

    /// Computes the termination impedance and, for a driven port, the incident profile; a failure leaves
    /// the port as it was.
    void initialize(TimeDomainMaxwellModel const& model) override;

    double terminationImpedance() const override { return impedance; }
    std::shared_ptr<fem::VectorCoefficient> incidentProfile() const override { return profile; }
    FixedVector const& portNormal() const override { return normal; }
    std::optional<std::shared_ptr<CffScalarVariableTrait>> const& portWaveform() const override {
        return waveform;
    }
    std::unique_ptr<CompactVector>& cachedSource() const override { return source; }
    /// The propagation constant of the port's mode (0 without a frequency).
    double getPropagationConstant() const { return beta; }

    void load(Properties const&) override {}
    void save(Properties& properties) const override;

private:
    void check() const;

    Marker marker;
    Name name;
    std::optional<std::shared_ptr<CffScalarVariableTrait>> waveform;
    mutable std::unique_ptr<CompactVector> source;
    int modeIndex = 0;
    std::optional<double> frequency;
    std::optional<FixedVector> polarization;
    std::shared_ptr<FeSpaceHCurl> portSpace;
    std::shared_ptr<fem::GridFunction> incidentField;
    std::shared_ptr<fem::VectorCoefficient> profile;
    double impedance = 0.0;
    double beta = 0.0;
    FixedVector normal;
};

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
