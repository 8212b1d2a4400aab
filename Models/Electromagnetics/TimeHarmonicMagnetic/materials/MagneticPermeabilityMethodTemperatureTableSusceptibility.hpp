#pragma once
// A permeability of the time-harmonic magnetic model from a B-H curve whose magnetic part is scaled by a
// susceptibility factor χ(T) of the coupled temperature: μ_c(B) = μ0 + χ·(B/H(B) − μ0), χ = 1 the curve,
// χ = 0 vacuum. The reluctivity handed out is the energy average ν_W(B̂) = 2W(B̂)/B̂² of the scaled curve
// at the peak flux density B̂ of the solution, tabulated once over 512 flux densities (0 … 2·B_last) and
// 64 factors (0 … 1) and read by bilinear interpolation; both axes are clamped to the table and the
// result is capped at ν0. Saved as "ClassName", "BHTable" and "ChiTable" (each with "X" and "Y").
#include "Base/Types/Table.hpp"
#include "Core/Coefficients/Interpolation.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/Common/ComplexPropertyTraits.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/BHTableEvaluation.hpp"

#include <memory>
#include <string_view>
#include <vector>

namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {

/// ν_W over (B, χ) of one B-H curve.
class EnergyAveragedSusceptibilityTable {
public:
    static constexpr int rows = 512;
    static constexpr int columns = 64;

    explicit EnergyAveragedSusceptibilityTable(TimeDomainMagnetic::BHTableEvaluation const& curve);
    /// Bilinear lookup at the flux-density amplitude b and the factor chi, capped at ν0.
    double lookup(double b, double chi) const;
    double getFluxStep() const { return fluxStep; }

private:
    double fluxStep;
    double factorStep = 1.0 / 63.0;
    std::vector<double> values;
};

class MagneticPermeabilityMethodTemperatureTableSusceptibility
    : public Common::ComplexMagneticPermeabilityPropertyTrait,
      public SerializableObject {
public:
    static constexpr std::string_view factoryKey = "Models.Electromagnetics.TimeHarmonicMagnetic."
                                                   "MagneticPermeabilityMethodTemperatureTableSusceptibility";

    /// The B-H curve (H in A/m, B in T; checked by BHTableEvaluation) and χ over temperature (at least two
    /// samples, strictly increasing temperatures, finite factors).
    MagneticPermeabilityMethodTemperatureTableSusceptibility(std::vector<double> const& magneticFieldStrength,
                                                             std::vector<double> const& magneticFluxDensity,
                                                             std::vector<double> const& temperature,
                                                             std::vector<double> const& susceptibility);
    /// Reads "BHTable" and "ChiTable" (both required) and rebuilds the energy table.
    explicit MagneticPermeabilityMethodTemperatureTableSusceptibility(Properties const& properties);
    MagneticPermeabilityMethodTemperatureTableSusceptibility(
        MagneticPermeabilityMethodTemperatureTableSusceptibility const&) = delete;
    MagneticPermeabilityMethodTemperatureTableSusceptibility&
    operator=(MagneticPermeabilityMethodTemperatureTableSusceptibility const&) = delete;

    /// ν·I at the coupled temperature (asked first) on the simulation's time-harmonic magnetic model.
    std::shared_ptr<fem::MatrixCoefficient const> getMethod() const override;
    bool isFieldDependent() const override { return true; }
    void load(Properties const&) override {}
    void save(Properties& properties) const override;

    EnergyAveragedSusceptibilityTable const& getEnergyTable() const { return *energy; }
    LinearInterpolation const& getSusceptibility() const { return susceptibility; }

private:
    void checkSusceptibility() const;

    ::Table bhTable;
    ::Table chiTable;
    LinearInterpolation susceptibility{{0.0}, {0.0}};
    TimeDomainMagnetic::BHTableEvaluation curve{{0.0, 1.0}, {0.0, 1.0}};
    std::unique_ptr<EnergyAveragedSusceptibilityTable> energy;
};

} // namespace ostrel::Electromagnetics::TimeHarmonicMagnetic
