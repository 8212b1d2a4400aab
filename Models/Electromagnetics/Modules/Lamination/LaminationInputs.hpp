#pragma once
// What both laminated-core materials (transient and time-harmonic) are made of: a name, a volume marker,
// the two switches (eddy currents in the stack, first-order in-sheet correction) and five user functions
// describing one sheet of the stack:
//   μ  sheet permeability (H/m)           σ  sheet conductivity (S/m)
//   n  stacking direction (sheet normal)  F  stacking factor, the volume fraction of iron, in (0, 1]
//   d  sheet thickness (m)
// Every input must be given: a missing one is refused when the material is made or restored, naming the
// material. Inputs that are constants are also checked for range there (μ > 0, σ ≥ 0, F in (0, 1], d ≥ 0,
// |n| ≥ 1e-12, all finite); functions that vary are checked by the laminate engines where they are
// evaluated (the direction) or not at all.
//
// Persisted as "Name", "Marker", "HasEddyCurrents", "WithHomogenizationCorrection", "SheetPermeability",
// "SheetConductivity", "StackingDirection", "StackingFactor", "LaminationThickness" after "ClassName".
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/Name.hpp"

#include <memory>
#include <string>
#include <string_view>

class Properties;

namespace ostrel::Electromagnetics::Lamination {

/// The common part of both laminated-core materials, which derive from it.
class LaminationInputs {
public:
    /// Checks the marker and every input (see above); `owner` is the material's class name.
    LaminationInputs(std::string_view owner, std::string const& name, Marker const& marker,
                     std::shared_ptr<CffScalarVariableInputTrait> sheetPermeability,
                     std::shared_ptr<CffScalarVariableInputTrait> sheetConductivity,
                     std::shared_ptr<CffVectorVariableInputTrait> stackingDirection,
                     std::shared_ptr<CffScalarVariableInputTrait> stackingFactor,
                     std::shared_ptr<CffScalarVariableInputTrait> laminationThickness, bool hasEddyCurrents,
                     bool withHomogenizationCorrection);
    /// Reads the persisted form; every key is required and checked as the constructor does.
    LaminationInputs(std::string_view owner, Properties const& properties);

    /// Writes the keys after "ClassName" (which the material writes itself).
    void save(Properties& properties) const;

    std::string_view getName() const { return name.getName(); }
    Marker const& getMarker() const { return marker; }
    bool hasEddyCurrents() const { return eddyCurrents; }
    bool withHomogenizationCorrection() const { return correction; }
    /// Eddy currents and the correction both on: the in-sheet terms and their contributions exist.
    bool correctionActive() const { return eddyCurrents && correction; }

    /// New engines of the inputs (each call asks the input for a fresh one).
    std::shared_ptr<fem::Coefficient const> getSheetPermeability() const;
    std::shared_ptr<fem::Coefficient const> getSheetConductivity() const;
    std::shared_ptr<fem::VectorCoefficient const> getStackingDirection() const;
    std::shared_ptr<fem::Coefficient const> getStackingFactor() const;
    std::shared_ptr<fem::Coefficient const> getLaminationThickness() const;

    /// ν_eff and σ_eff of the stack (laminate engines over μ, F, n and σ, F, n).
    std::shared_ptr<fem::MatrixCoefficient const> laminateReluctivity() const;
    std::shared_ptr<fem::MatrixCoefficient const> laminateConductivity() const;

protected:
    /// The switch decides which forms the model builds: the simulation's models are rebuilt at the next run.
    void setEddyCurrents(bool on) {
        eddyCurrents = on;
        mark_simulation_models_changed();
    }

private:
    void check() const;

    std::string owner;
    Name name;
    Marker marker;
    std::shared_ptr<CffScalarVariableInputTrait> sheetPermeability;
    std::shared_ptr<CffScalarVariableInputTrait> sheetConductivity;
    std::shared_ptr<CffVectorVariableInputTrait> stackingDirection;
    std::shared_ptr<CffScalarVariableInputTrait> stackingFactor;
    std::shared_ptr<CffScalarVariableInputTrait> laminationThickness;
    bool eddyCurrents = false;
    bool correction = false;
};

} // namespace ostrel::Electromagnetics::Lamination
