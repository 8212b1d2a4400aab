#pragma once
// Which volume element a point of a boundary element or a face belongs to. Materials, regions and every
// volume quantity are listed by volume attributes; a boundary element carries an attribute of its own,
// numbered apart from the volumes (a Gmsh file numbers both from 1), so a volume quantity evaluated on a
// boundary element must look at the volume element beside it, never at the face's own number.
//
// Field values on a boundary element are read on element 1 of its face (the only element on the mesh
// boundary; on a face inside the mesh the element that lists the face first): volumeElement names that
// element, so that a volume property and a field read there agree.
#include "Fem/fem/eltrans.hpp"

namespace fem {
class Mesh;
}

namespace ostrel {

/// The elements on either side of the face of T: `first` is the element field values are read on (-1
/// when T maps no element, boundary element or face of a mesh), `second` the element on the other side
/// of a face inside the mesh (-1 on the mesh boundary and for volume elements).
struct VolumeSides {
    int first = -1;
    int second = -1;
};

VolumeSides volumeSides(fem::ElementTransformation const& T);

/// The volume element T's values belong to (T's own element for a volume element), -1 when unknown.
int volumeElement(fem::ElementTransformation const& T);

/// The attribute of volumeElement(T) for a boundary element or a face; T's attribute when T carries no
/// mesh.
int volumeAttributeOfFace(fem::ElementTransformation const& T);

/// The volume attribute that applies at T: T's own attribute for a volume element, the attribute of
/// volumeElement(T) for a boundary element or a face; T's attribute when T carries no mesh.
inline int volumeAttribute(fem::ElementTransformation const& T) {
    return T.ElementType == fem::ElementTransformation::ELEMENT ? T.Attribute : volumeAttributeOfFace(T);
}

} // namespace ostrel
