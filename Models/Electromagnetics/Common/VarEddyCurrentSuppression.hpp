#pragma once
// The per-element flag of the magnetic models where eddy currents are suppressed: 0 lets eddy currents
// flow in the element, any other value (coils write 1) suppresses them. The magnetic models create it
// with every element 0 when they initialise; coils mark their regions afterwards.
#include "Core/Weakforms/MeshField.hpp"

#include <string_view>

namespace ostrel::Electromagnetics::Common {

class VarEddyCurrentSuppression : public MeshField {
public:
    static constexpr std::string_view name = "VarEddyCurrentSuppression";
    std::string_view getName() const override { return name; }
};

} // namespace ostrel::Electromagnetics::Common
