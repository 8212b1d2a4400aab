/*
 * Resolves a transformation to the volume elements beside it. volumeSides turns a boundary element
 * into its face and a face into its neighbours. The other two functions read just the first side,
 * so they agree on the element.
 */
#include "Core/Mesh/VolumeSide.hpp"

#include "Fem/mesh/mesh.hpp"

namespace ostrel {

VolumeSides volumeSides(fem::ElementTransformation const& T) {
    VolumeSides sides;
    fem::Mesh const* mesh = T.mesh;
    if (T.ElementType == fem::ElementTransformation::ELEMENT) {
        sides.first = T.ElementNo;
        return sides;
    }
    // A volume element has returned above without needing a mesh; the face lookups below
    // dereference it.
    if (mesh == nullptr || T.ElementNo < 0) return sides;
    int face = -1;
    switch (T.ElementType) {
    case fem::ElementTransformation::BDR_ELEMENT:
    case fem::ElementTransformation::BDR_FACE:
        if (T.ElementNo >= mesh->GetNBE()) return sides;
        face = mesh->GetBdrElementFaceIndex(T.ElementNo);
        break;
    case fem::ElementTransformation::FACE:
        if (T.ElementNo >= mesh->GetNumFaces()) return sides;
        face = T.ElementNo;
        break;
    default:
        return sides;
    }
    if (face < 0) return sides;
    mesh->GetFaceElements(face, &sides.first, &sides.second);
    return sides;
}

int volumeElement(fem::ElementTransformation const& T) {
    return volumeSides(T).first;
}

int volumeAttributeOfFace(fem::ElementTransformation const& T) {
    int const element = volumeSides(T).first;
    // An unresolved side, or an element number not below GetNE(), falls back to T's own attribute.
    if (element < 0 || T.mesh == nullptr || element >= T.mesh->GetNE()) return T.Attribute;
    return T.mesh->GetAttribute(element);
}

} // namespace ostrel
