// Cube kernels that stream their point data: the one-element cube kernel of pa_kernels_impl.hpp run
// element by element, with the next element's point data (one contiguous block) fetched into the
// cache while the current element computes. At low order the kernels read more point data than they
// compute on, and the block-by-block jumps of the one-element kernel leave the hardware's prefetchers
// behind. Three points per direction or four keep the values along x in one vector throughout. Every
// sum runs in the one-element kernel's order (builds with fused multiply-add may fuse other products).
//
// Internal to the fem library (pa_kernels.cpp and the tests).
#pragma once

#include "Fem/fem/pa_kernels.hpp"

namespace fem::pa::stream {

/// Instruction sets the kernels are built for.
enum class Isa { Baseline = 0, Avx2 = 1, Avx512 = 2 };

/// Whether the processor runs isa.
bool Runs(Isa isa);

/// The widest set the processor runs (checked once).
Isa BestIsa();

/// The streaming kernel of (kind, d1d, q1d) on cubes built for isa; null when there is none or the
/// processor cannot run isa. Diffusion (both layouts) with d1d = 3 and q1d = 3, 4, 5.
TensorKernel CubeKernel(Kind kind, int d1d, int q1d, Isa isa);

} // namespace fem::pa::stream
