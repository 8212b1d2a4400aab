#pragma once
// The magnetic models' choice of primary unknown.
#include <cstdint>

namespace ostrel::Electromagnetics::Common {

enum class Formulation : std::uint8_t {
    A = 0,      ///< magnetic vector potential A on H(curl)
    TOmega = 1, ///< T-Ω method: H = T_s + T − grad Ω
};

} // namespace ostrel::Electromagnetics::Common
