/*
 * Keeps all unknowns of the Maxwell model in one contiguous block vector and lays grid-function
 * views over it, so the fields can be read without a copy. The state fixes the block offsets once
 * in its constructor; the views then point into that storage, so U must outlive them and must not
 * be reallocated. A small coefficient joins E and H into six values for projection.
 */
#include "Models/Electromagnetics/TimeDomainMaxwell/ElectromagneticState.hpp"

#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

ElectromagneticState::ElectromagneticState(fem::FiniteElementSpace& componentSpace,
                                           std::vector<int> const& auxiliarySizes)
    : offsets(7 + static_cast<int>(auxiliarySizes.size())) {
    int const n = componentSpace.GetTrueVSize();
    for (int i = 0; i <= 6; ++i)
        offsets[i] = i * n;
    for (std::size_t i = 0; i < auxiliarySizes.size(); ++i) {
        int const b = 6 + static_cast<int>(i);
        if (auxiliarySizes[i] < 0)
            throw std::invalid_argument(fmt::format(
                "ElectromagneticState: auxiliary block {} has the negative size {}.", b, auxiliarySizes[i]));
        // Running sum: with n = 100 and sizes {30, 0} the offsets end in 600, 630, 630. A size of
        // 0 leaves an empty block that still keeps its number.
        offsets[b + 1] = offsets[b] + auxiliarySizes[i];
    }
    U.Update(offsets);
    U = 0.0;
}

GfElectromagneticFields::GfElectromagneticFields(fem::FiniteElementSpace& fieldSpace,
                                                 fem::FiniteElementSpace& componentSpace, fem::BlockVector& U)
    : GfVariable(fieldSpace) {
    for (int k = 0; k < 3; ++k) {
        E[k].MakeRef(&componentSpace, U.GetBlock(k), 0);
        H[k].MakeRef(&componentSpace, U.GetBlock(3 + k), 0);
    }
    gridFunction->MakeRef(&fieldSpace, U, 0);
}

GfElectromagneticFields::~GfElectromagneticFields() = default;

EHCoefficient::EHCoefficient(std::shared_ptr<fem::VectorCoefficient const> electric,
                             std::shared_ptr<fem::VectorCoefficient const> magnetic)
    : VectorEngine(6), electric(std::move(electric)), magnetic(std::move(magnetic)) {}

void EHCoefficient::evaluate(fem::Vector& V, fem::ElementTransformation& T,
                             fem::IntegrationPoint const& ip) const {
    // Both views write straight into V's storage, so V must already hold six values.
    fem::Vector e(V.GetData(), 3), h(V.GetData() + 3, 3);
    const_cast<fem::VectorCoefficient&>(*electric).Eval(e, T, ip);
    const_cast<fem::VectorCoefficient&>(*magnetic).Eval(h, T, ip);
}

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
