#pragma once
// A problem of fluxes alone (steady conduction, diffusion, a Poisson potential) leaves one free constant
// in every connected body of the model's region: whatever fixes it (a prescribed value, a convection, a
// wall) must reach each body, not only the region as a whole. Bodies are the region's elements joined
// through shared vertices (Core/Mesh/ConnectedBodies.hpp); conditions that tie the faces they mark into
// one problem (a matching interface, a floating conductor) join the bodies they touch.
#include "Core/Models/ModelTrait.hpp"

#include <string_view>
#include <vector>

class Marker;
class MeshTopology;

namespace ostrel::Validators {

struct BodyFixing {
    /// Markers whose faces (boundary markers) or elements (volume markers) fix the constant of the
    /// bodies they touch.
    std::vector<Marker const*> fixing;
    /// Groups of markers whose faces tie together every body the group touches.
    std::vector<std::vector<Marker const*>> ties;
};

/// One error per body of `region` that nothing in `fixing` reaches, when some other body is reached (a
/// region reached nowhere is the model's own, earlier refusal): "<owner>: body <k> of the model's region
/// (volume attributes <list>; <n> elements) has no <fixers>; <consequence>". Nothing without a mesh.
Validation validateEveryBodyFixed(std::string_view owner, Marker const& region, BodyFixing const& fixing,
                                  MeshTopology const* topology, std::string_view fixers,
                                  std::string_view consequence);

} // namespace ostrel::Validators
