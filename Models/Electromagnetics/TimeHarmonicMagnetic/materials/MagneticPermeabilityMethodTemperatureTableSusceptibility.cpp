/*
 * Computes a reluctivity that depends on both the magnetic solution and the temperature.
 * Construction checks the susceptibility samples, sets up both curves and integrates the scaled
 * B-H curve once into a table of energy averages. getMethod then binds that table, the coupled
 * temperature and the simulation's model into an engine. At each integration point the engine
 * turns temperature into a factor and reads the table at that factor and the local flux density,
 * so no integration happens during assembly.
 */
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/MagneticPermeabilityMethodTemperatureTableSusceptibility.hpp"

#include "Base/Methods/PropertyMethods.hpp"
#include "Core/Common/UniqueName.hpp"
#include "Core/Models/CouplingRegistry.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/fields/TimeHarmonicMagneticFields.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/FieldDependentReluctivity.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {

namespace {
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<MagneticPermeabilityMethodTemperatureTableSusceptibility>(
        MagneticPermeabilityMethodTemperatureTableSusceptibility::factoryKey);

// The two constants are reciprocals of each other and must change together: the column for factor
// 0 evaluates to 1/mu0Literal, which has to agree with the cap nu0Literal.
constexpr double mu0Literal = 1.25663706212e-6;
constexpr double nu0Literal = 795774.7150262763;

/// ν at the point: the energy table at the peak flux density of the model's solution and χ(T).
class CffSusceptibilityReluctivity : public ostrel::ScalarEngine<CffSusceptibilityReluctivity> {
public:
    CffSusceptibilityReluctivity(TimeHarmonicMagneticModel const& model,
                                 EnergyAveragedSusceptibilityTable const* table,
                                 LinearInterpolation susceptibility,
                                 std::shared_ptr<fem::Coefficient const> temperature)
        : B(model), table(table), susceptibility(std::move(susceptibility)),
          temperature(std::move(temperature)) {}
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double const b = peakFluxDensity(B, T, ip);
        // Both the field and the temperature are read afresh on each call, so a new solution takes
        // effect without rebuilding the engine. The cast is needed because Eval is a non-const
        // member.
        double const chi = susceptibility.evaluate(const_cast<fem::Coefficient&>(*temperature).Eval(T, ip));
        return table->lookup(b, chi);
    }

private:
    CffMagneticFluxDensityAbs::CffEngine B;
    EnergyAveragedSusceptibilityTable const* table; // the method's, which outlives the forms
    LinearInterpolation susceptibility;
    std::shared_ptr<fem::Coefficient const> temperature;
};
} // namespace

// Row n stands for the flux density n·fluxStep and column i for the factor i/63, stored row by
// row. With 512 rows the last one lies at twice the curve's last B: for 2 T the step is 4/511,
// about 0.00783 T. Only numbers are kept, so the curve is not needed after construction.
EnergyAveragedSusceptibilityTable::EnergyAveragedSusceptibilityTable(
    TimeDomainMagnetic::BHTableEvaluation const& curve)
    : fluxStep(2.0 * curve.getB().back() / 511.0), values(static_cast<std::size_t>(rows * columns), 0.0) {
    for (int i = 0; i < columns; ++i) {
        double const c = i * factorStep;
        auto const scaled = [&](double B) {
            // The factor scales permeability, not reluctivity, hence the two inversions. A secant
            // reluctivity of 1000 is a permeability of 1e-3; with c = 0.5 that becomes about
            // 5.006e-4, or a reluctivity near 1997.
            double const nu = 1.0 / (c * (1.0 / curve.getSecantReluctivity(B) - mu0Literal) + mu0Literal);
            return std::min(nu, nu0Literal);
        };
        // Row 0 takes the secant value directly, because the energy formula below would divide
        // zero by zero at B = 0.
        values[static_cast<std::size_t>(i)] = scaled(0.0);
        double previous = 0.0 * scaled(0.0);
        double energy = 0.0;
        for (int n = 1; n < rows; ++n) {
            double const B = n * fluxStep;
            double const H = B * scaled(B);
            // Trapezoidal running integral of H dB, so the rows must be visited in ascending
            // order. For a constant reluctivity ν the first step gives ν·fluxStep²/2, and the next
            // line recovers exactly ν.
            energy += 0.5 * (previous + H) * fluxStep;
            values[static_cast<std::size_t>(n * columns + i)] = 2.0 * energy / (B * B);
            previous = H;
        }
    }
}

double EnergyAveragedSusceptibilityTable::lookup(double b, double chi) const {
    // Positions are in units of table steps. A factor of 0.5 gives s = 31.5, halfway between
    // columns 31 and 32; a factor of 1.2 is read as 1, and a flux density beyond the last row as
    // the last row.
    double const bs = std::clamp(b / fluxStep, 0.0, static_cast<double>(rows - 1));
    double const s = std::clamp(chi / factorStep, 0.0, static_cast<double>(columns - 1));
    int const n = static_cast<int>(bs);
    int const i = static_cast<int>(s);
    // Keeps the upper neighbour inside the table: at the last row n = 511, n1 is also 511 and fb
    // is 0, so the edge value is returned unchanged.
    int const n1 = std::min(n, rows - 2) + 1;
    int const i1 = std::min(i, columns - 2) + 1;
    double const fb = bs - n;
    double const fs = s - i;
    auto const at = [&](int row, int column) {
        return values[static_cast<std::size_t>(row * columns + column)];
    };
    double const nu = at(n, i) * (1.0 - fb) * (1.0 - fs) + at(n1, i) * fb * (1.0 - fs) +
                      at(n, i1) * (1.0 - fb) * fs + at(n1, i1) * fb * fs;
    return std::min(nu, nu0Literal);
}

MagneticPermeabilityMethodTemperatureTableSusceptibility::
    MagneticPermeabilityMethodTemperatureTableSusceptibility(std::vector<double> const& magneticFieldStrength,
                                                             std::vector<double> const& magneticFluxDensity,
                                                             std::vector<double> const& temperature,
                                                             std::vector<double> const& chi)
    : SerializableObject(factoryKey), bhTable(magneticFieldStrength, magneticFluxDensity),
      chiTable(temperature, chi) {
    // The check comes first so that bad samples are refused before any interpolation is set up.
    // The curve must have its real points before the energy table is built, since that constructor
    // integrates it at once; until then it holds only the placeholder line.
    checkSusceptibility();
    susceptibility.setPoints(chiTable.getX(), chiTable.getY());
    curve.setPoints(bhTable.getX(), bhTable.getY());
    energy = std::make_unique<EnergyAveragedSusceptibilityTable>(curve);
}

MagneticPermeabilityMethodTemperatureTableSusceptibility::
    MagneticPermeabilityMethodTemperatureTableSusceptibility(Properties const& properties)
    : SerializableObject(factoryKey) {
    properties.load(bhTable, "BHTable");
    properties.load(chiTable, "ChiTable");
    checkSusceptibility();
    susceptibility.setPoints(chiTable.getX(), chiTable.getY());
    curve.setPoints(bhTable.getX(), bhTable.getY());
    energy = std::make_unique<EnergyAveragedSusceptibilityTable>(curve);
}

// Checks the number of temperatures and that the factors are finite. Factors outside 0 to 1 are
// accepted here and limited later by the lookup.
void MagneticPermeabilityMethodTemperatureTableSusceptibility::checkSusceptibility() const {
    if (chiTable.getX().size() < 2)
        throw std::invalid_argument(
            fmt::format("{}: the susceptibility table needs at least two temperatures, got {}.", factoryKey,
                        chiTable.getX().size()));
    for (double value : chiTable.getY())
        if (!std::isfinite(value))
            throw std::invalid_argument(
                fmt::format("{}: the susceptibility factors must be finite, got {}.", factoryKey, value));
}

std::shared_ptr<fem::MatrixCoefficient const>
MagneticPermeabilityMethodTemperatureTableSusceptibility::getMethod() const {
    auto temperature = ostrel::Coupling::temperature(factoryKey);
    auto const model = requireTimeHarmonicModel(factoryKey);
    return isotropicReluctivity(std::make_shared<CffSusceptibilityReluctivity const>(
        *model, energy.get(), susceptibility, std::move(temperature)));
}

// The energy table is left out because the Properties constructor rebuilds it from these two
// tables; the keys must match the ones read there.
void MagneticPermeabilityMethodTemperatureTableSusceptibility::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("BHTable", bhTable);
    properties.save("ChiTable", chiTable);
}

} // namespace ostrel::Electromagnetics::TimeHarmonicMagnetic
