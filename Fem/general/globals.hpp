// Library-wide basic types of fem.
#pragma once

namespace fem {

/// The floating-point type of every value fem stores: double precision throughout.
using real_t = double;

} // namespace fem
