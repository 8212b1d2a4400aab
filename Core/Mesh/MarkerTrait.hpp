#pragma once
// MarkerTrait: anything that acts on a part of the mesh given by a Marker.
#include "Core/Mesh/Marker.hpp"

class MarkerTrait {
public:
    virtual ~MarkerTrait() = default;
    virtual const Marker& getMarker() const = 0;
};
