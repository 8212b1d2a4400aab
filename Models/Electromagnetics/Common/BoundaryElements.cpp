#include "Models/Electromagnetics/Common/BoundaryElements.hpp"

#include "Fem/linalg/densemat.hpp"
#include "Fem/mesh/mesh.hpp"

#include <cmath>

namespace ostrel::Electromagnetics::Common {

namespace {
bool isBoundaryElement(fem::ElementTransformation const& T) {
    return T.ElementType == fem::ElementTransformation::BDR_ELEMENT && T.mesh != nullptr &&
           T.ElementNo >= 0 && T.ElementNo < T.mesh->GetNBE();
}
} // namespace

int volumeAttribute(fem::ElementTransformation const& T) {
    if (!isBoundaryElement(T)) return T.Attribute;
    int element = -1, info = 0;
    T.mesh->GetBdrElementAdjacentElement(T.ElementNo, element, info);
    return element >= 0 ? T.mesh->GetAttribute(element) : T.Attribute;
}

void boundaryNormal(fem::ElementTransformation& T, fem::IntegrationPoint const& ip, fem::Vector& n) {
    T.SetIntPoint(&ip);
    n.SetSize(T.GetSpaceDim());
    fem::CalcOrtho(T.Jacobian(), n);
    double const length = n.Norml2();
    if (length > 0.0) n /= length;
    if (!isBoundaryElement(T)) return;
    fem::Mesh const& mesh = *T.mesh;
    int const face = mesh.GetBdrElementFaceIndex(T.ElementNo);
    if (mesh.FaceIsInterior(face)) return;
    int element = -1, info = 0;
    mesh.GetBdrElementAdjacentElement(T.ElementNo, element, info);
    // The element lies behind its boundary face: the outward normal points from its centre to the face.
    fem::Array<int> vertices;
    mesh.GetElementVertices(element, vertices);
    fem::Vector x;
    T.Transform(ip, x);
    double outward = 0.0;
    for (int d = 0; d < n.Size(); ++d) {
        double centre = 0.0;
        for (int k = 0; k < vertices.Size(); ++k)
            centre += mesh.GetVertex(vertices[k])[d];
        centre /= vertices.Size();
        outward += n(d) * (x(d) - centre);
    }
    if (outward < 0.0) n.Neg();
}

int adjacentElementPoint(fem::ElementTransformation const& T, fem::IntegrationPoint const& ip,
                         fem::IntegrationPoint& elementPoint) {
    fem::Mesh const& mesh = *T.mesh;
    int element = -1, info = 0;
    mesh.GetBdrElementAdjacentElement(T.ElementNo, element, info);
    fem::IntegrationPointTransformation local;
    mesh.GetLocalFaceTransformation(mesh.GetBdrElementGeometry(T.ElementNo), mesh.GetElementGeometry(element),
                                    local.Transf, info);
    fem::IntegrationPoint given = ip;
    local.Transform(given, elementPoint);
    return element;
}

} // namespace ostrel::Electromagnetics::Common
