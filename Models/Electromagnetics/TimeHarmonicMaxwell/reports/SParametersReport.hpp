#pragma once
// The scattering parameters at one waveguide port of the time-harmonic Maxwell model. Each evaluation
// solves the port's modes afresh (at the model's current frequency and materials) and projects the solved
// field E onto every mode m by an unconjugated overlap over the port,
//
//   a_m = ⟨E, H_m⟩ / ⟨e_m, H_m⟩,   H_m = jβ_m e_m + g_m/(jβ_m),   ⟨u, v⟩ = ∫ u_t·ν̃ v_t dS,
//
// ν̃ the reluctivity in the port's frame (Common::port_frame_reluctivity), under which distinct modes are
// orthogonal (for a material isotropic and uniform over the port it cancels from the quotient)
//
// subtracts the unit incident amplitude from the launched mode k of an input port, and moves the reference
// plane by L: S_m = (a_m − δ_mk)·exp(−j(β_m + β_k)L), β_k that of the model's input port (for m = k, and
// without an input port, exp(−2jβ_m L)). The value is a 1 × N complex matrix. A shift that would grow a
// mode's value by more than maxShiftGrowth (a lossy or evanescent mode moved against its decay) is
// refused: the projection's discretisation and round-off error would grow as much. When more than
// maxUncarriedFraction of the port field lies outside the modes the port absorbs (its own mode and the
// members of its degenerate set: higher modes from a nearby discontinuity, or another propagating mode,
// which the port reflects even when reported), the evaluation warns, naming the report, the modes and the
// frequency, and suggesting a longer lead.
//
// Saved as "ClassName", "Name", "Marker", "NumberOfModes", "InputModeIndex" (−1 for an output port) and
// "ShiftDistance", and "PolarizationDirection" when the port condition has one (the port's modes, a
// degenerate pair included, are the condition's).
#include "Base/Types/FixedVector.hpp"
#include "Core/Analysis/ReportTrait.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/SerializableObject.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::Electromagnetics::TimeHarmonicMaxwell {

class TimeHarmonicMaxwellModel;
class WaveguideInputPortCondition;
class WaveguideOutputPortCondition;

class SParametersReport : public ReportTrait, public SerializableObject {
public:
    static constexpr std::string_view className = "SParametersReport";
    /// The largest part of the port field (‖E_t − Σ a_m e_m‖ / ‖E_t‖ over the port) that may lie outside
    /// the reported modes before an evaluation warns that higher modes reach the port.
    /// 3 % of the field, some 1e-3 of the power (the power such modes take from the balance goes as the
    /// square of the fraction).
    static constexpr double maxUncarriedFraction = 0.03;
    /// The largest factor |exp(−j(β_m + β_k)L)| a reference-plane shift may apply.
    static constexpr double maxShiftGrowth = 1e6;

    /// nmodes < 1, nmodes not above the launched mode's index and a non-finite shift are refused.
    SParametersReport(std::string name, WaveguideInputPortCondition const& condition, int nmodes,
                      double shiftDistance = 0.0);
    SParametersReport(std::string name, WaveguideOutputPortCondition const& condition, int nmodes,
                      double shiftDistance = 0.0);
    /// Reads "Marker", "Name", "NumberOfModes", "InputModeIndex" and "ShiftDistance", all required, with
    /// the same checks.
    explicit SParametersReport(Properties const& properties);

    std::string_view getName() const override { return name; }
    Marker const& getMarker() const { return marker; }
    int getNumberOfModes() const { return modes; }
    int getInputModeIndex() const { return inputModeIndex; }
    double getShiftDistance() const { return shift; }
    /// The port condition's polarisation direction, which fixes degenerate pairs of modes as the port does.
    std::optional<FixedVector> const& getPolarization() const { return polarization; }

    /// Refused with the report's name while the model is not initialised, when the model does not hold
    /// the report's port, for a non-zero shift when the model has several input ports, and when the shift
    /// would grow a mode's value by more than maxShiftGrowth.
    Value evaluate() const override;
    void load(Properties const&) override {}
    void save(Properties& properties) const override;

private:
    void check() const;
    /// Refuses a model that does not hold the port the report was made for (same faces; an input port
    /// launching the report's mode, or an output port); returns the mode that port launches or terminates.
    int checkPortOfModel(TimeHarmonicMaxwellModel const& model) const;

    std::string name;
    Marker marker;
    int modes = 1;
    int inputModeIndex = -1;
    double shift = 0.0;
    std::optional<FixedVector> polarization;
};

} // namespace ostrel::Electromagnetics::TimeHarmonicMaxwell
