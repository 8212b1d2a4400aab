/*
 * Turns a terminal's area into a constant boundary load that integrates to plus or minus one over
 * faces of that area.
 */
#include "Models/Electromagnetics/ExcitationCoil/UnitCurrentBoundaryForm.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

UnitCurrentBoundaryForm::UnitCurrentBoundaryForm(Marker const& marker, double area, bool inflow)
    : LinearFormTrait(marker, false) {
    if (!std::isfinite(area) || !(area > 0.0))
        throw std::invalid_argument(fmt::format(
            "UnitCurrentBoundaryForm: the terminal area must be positive and finite; got {}.", area));
    // An area of 0.04 gives 25 for inflow and -25 for outflow.
    value = (inflow ? 1.0 : -1.0) / area;
    density = std::make_shared<CffConstantScalar::CffEngine>(value);
    integrator = std::make_unique<fem::BoundaryLFIntegrator>(*density, 1, 1);
}

UnitCurrentBoundaryForm::~UnitCurrentBoundaryForm() = default;
