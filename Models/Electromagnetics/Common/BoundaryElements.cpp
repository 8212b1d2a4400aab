#include "Models/Electromagnetics/Common/BoundaryElements.hpp"

#include "Core/Mesh/VolumeSide.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel::Electromagnetics::Common {

namespace {
bool isBoundaryElement(fem::ElementTransformation const& T) {
    return T.ElementType == fem::ElementTransformation::BDR_ELEMENT && T.mesh != nullptr &&
           T.ElementNo >= 0 && T.ElementNo < T.mesh->GetNBE();
}
} // namespace

int volumeAttribute(fem::ElementTransformation const& T) {
    return ostrel::volumeAttribute(T);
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
    fem::Geometry::Type const faceGeometry = mesh.GetBdrElementGeometry(T.ElementNo);
    fem::Geometry::Type const elementGeometry = mesh.GetElementGeometry(element);
    auto mapWith = [&](int orientation) {
        fem::IntegrationPointTransformation local;
        mesh.GetLocalFaceTransformation(faceGeometry, elementGeometry, local.Transf,
                                        64 * (info / 64) + orientation);
        fem::IntegrationPoint given = ip;
        local.Transform(given, elementPoint);
    };
    mapWith(info % 64);
    // The orientation code relates the boundary element's vertex list to the element's face; a boundary
    // element whose list starts at another vertex of the face than the element's (a rotated quadrilateral
    // of a mesh file) can be mapped by the inverse rotation. The point must land where it lies: check it
    // and otherwise take the orientation that maps it there.
    fem::IsoparametricTransformation boundary, volume;
    mesh.GetBdrElementTransformation(T.ElementNo, &boundary);
    mesh.GetElementTransformation(element, &volume);
    fem::Vector x, y;
    boundary.Transform(ip, x);
    auto mismatch = [&] {
        volume.Transform(elementPoint, y);
        y -= x;
        return y.Norml2();
    };
    // A length of the face: the tolerance of "the same point".
    fem::Array<int> vertices;
    mesh.GetBdrElementVertices(T.ElementNo, vertices);
    double size = 0.0;
    for (int d = 0; d < x.Size(); ++d)
        size = std::max(size, std::fabs(mesh.GetVertex(vertices[0])[d] - mesh.GetVertex(vertices[1])[d]));
    double const tolerance = 1e-10 * std::max(size, 1e-300);
    if (mismatch() <= tolerance) return element;
    int const orientations = faceGeometry == fem::Geometry::TRIANGLE ? 6
                             : faceGeometry == fem::Geometry::SQUARE ? 8
                                                                     : 2;
    for (int o = 0; o < orientations; ++o) {
        mapWith(o);
        if (mismatch() <= tolerance) return element;
    }
    mapWith(info % 64);
    return element;
}

} // namespace ostrel::Electromagnetics::Common
