// Python values to a rigid transform: the translation and rotation arguments that interface
// conditions and coordinate coefficients accept.
#pragma once

#include "Base/Types/RigidTransform.hpp"

#include <pybind11/pybind11.h>

namespace ostrel::Types {

/// T(x) = R·x + t from `translation` (None or a sequence of 3 numbers) and `rotation` (None or 3
/// rows of 3 numbers, row-major); identity and zero by default. The translation is checked first.
/// Wrong lengths raise ValueError; items that are no sequence or no number fail their conversion.
RigidTransform build_rigid_transform(pybind11::handle translation, pybind11::handle rotation);

} // namespace ostrel::Types
