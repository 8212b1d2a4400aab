#pragma once
// Load options of a mesh: the element ordering applied after reading, and how elements are
// distributed over processes.
#include <cstdint>

enum class MeshOrdering : std::uint8_t { NONE = 0, HILBERT = 1, GECKO = 2 };

enum class Partitioning : std::uint8_t { Balanced = 0, Contiguous = 1 };
