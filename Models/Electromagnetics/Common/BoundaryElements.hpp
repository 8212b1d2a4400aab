#pragma once
// What a boundary term needs of the volume behind a boundary element: the attribute of the adjacent
// volume element (materials are listed by volume attributes, not by boundary attributes), the unit normal
// pointing out of the domain whatever the orientation the mesh file gave the boundary element, and the
// reference point in the adjacent element of a point of the boundary element.
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/linalg/vector.hpp"

namespace ostrel::Electromagnetics::Common {

/// The volume attribute that applies at T: T's own attribute for a volume element; for a boundary
/// element the attribute of its adjacent volume element (element 1 of its face, the side an interior
/// boundary element's face lists first); T's attribute when T carries no mesh.
int volumeAttribute(fem::ElementTransformation const& T);

/// The unit normal of the boundary element T at ip. On a face of the domain boundary it points out of
/// the adjacent element, so out of the domain; on an interior face it keeps the boundary element's own
/// orientation.
void boundaryNormal(fem::ElementTransformation& T, fem::IntegrationPoint const& ip, fem::Vector& n);

/// The adjacent volume element of the boundary element T and the reference point in it of ip, found
/// through the face's local map (no inverse search). Returns the element number.
int adjacentElementPoint(fem::ElementTransformation const& T, fem::IntegrationPoint const& ip,
                         fem::IntegrationPoint& elementPoint);

} // namespace ostrel::Electromagnetics::Common
