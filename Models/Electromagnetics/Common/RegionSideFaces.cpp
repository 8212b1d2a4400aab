/*
 * Two per-face checks on how marked boundary faces sit against a volume region, both made by
 * looking up the one or two elements that share each face. The first flags the faces whose own
 * normal points into the region, so a caller can correct the sign of normal-dependent terms. The
 * second reports marked faces that do not separate the region from its surroundings. Neither
 * changes the mesh, and they share no state.
 */
#include "Models/Electromagnetics/Common/RegionSideFaces.hpp"

#include "Base/Traits/Validators.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Simulation.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/mesh/mesh.hpp"

#include <fmt/format.h>

#include <map>
#include <utility>

namespace ostrel::Electromagnetics::Common {

// The result is indexed by boundary element number. An entry stays 0 for unmarked faces, faces
// without a region element, and meshes that are not 3D.
std::shared_ptr<std::vector<char> const> inwardBoundaryElements(fem::Mesh& mesh, Marker const& faces,
                                                                Marker const& region) {
    auto inward = std::make_shared<std::vector<char>>(static_cast<std::size_t>(mesh.GetNBE()), 0);
    if (mesh.Dimension() != 3 || mesh.SpaceDimension() != 3) return inward;
    fem::IsoparametricTransformation T;
    double c[3], f[3];
    fem::Vector elementCenter(c, 3), faceCenter(f, 3);
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        if (!faces.contains(mesh.GetBdrAttribute(b))) continue;
        int e1 = -1, e2 = -1;
        mesh.GetFaceElements(mesh.GetBdrElementFace(b), &e1, &e2);
        // With region on both sides the first element wins, so the flag is then relative to e1.
        int const inside = e1 >= 0 && region.contains(mesh.GetAttribute(e1))   ? e1
                           : e2 >= 0 && region.contains(mesh.GetAttribute(e2)) ? e2
                                                                               : -1;
        if (inside < 0) continue;
        mesh.GetBdrElementTransformation(b, &T);
        fem::IntegrationPoint const& ip = fem::Geometries.GetCenter(mesh.GetBdrElementGeometry(b));
        T.SetIntPoint(&ip);
        fem::DenseMatrix const& J = T.Jacobian();
        if (J.Height() != 3 || J.Width() != 2) continue;
        // Cross product of the Jacobian's columns; its length is left unnormalised because only
        // the sign is used below.
        double const n[3] = {J(1, 0) * J(2, 1) - J(2, 0) * J(1, 1), J(2, 0) * J(0, 1) - J(0, 0) * J(2, 1),
                             J(0, 0) * J(1, 1) - J(1, 0) * J(0, 1)};
        T.Transform(ip, faceCenter);
        mesh.GetElementCenter(inside, elementCenter);
        double outward = 0.0;
        // Projects the vector from element centre to face centre onto n. For n = (0,0,1) and a
        // face at z = 1, a centre at z = 0.5 gives +0.5 (flag 0), one at z = 1.5 gives −0.5 (flag
        // 1).
        for (int k = 0; k < 3; ++k)
            outward += n[k] * (f[k] - c[k]);
        (*inward)[static_cast<std::size_t>(b)] = outward < 0.0 ? 1 : 0;
    }
    return inward;
}

Validation regionBoundaryIssues(std::string_view kind, std::string_view name, Marker const& faces,
                                Marker const& region) {
    Validation result;
    // Without a simulation or mesh there is nothing to compare, so the result stays empty.
    if (faces.getWhere() != Where::Boundary || !Simulation::hasInstance()) return result;
    Mesh const* owner = Simulation::getInstance()->getMesh();
    fem::Mesh const* mesh = owner ? owner->getParMesh() : nullptr;
    if (!mesh) return result;
    std::map<int, std::pair<int, int>> wrong; // boundary attribute -> (faces inside, faces outside)
    for (int b = 0; b < mesh->GetNBE(); ++b) {
        int const attribute = mesh->GetBdrAttribute(b);
        if (!faces.contains(attribute)) continue;
        int const f = mesh->GetBdrElementFace(b);
        if (f < 0) continue;
        int e1 = -1, e2 = -1;
        mesh->GetFaceElements(f, &e1, &e2);
        bool const in1 = e1 >= 0 && region.contains(mesh->GetAttribute(e1));
        bool const in2 = e2 >= 0 && region.contains(mesh->GetAttribute(e2));
        // Exactly one side in the region means a proper boundary face. Past this line in1 equals
        // in2, so in1 alone picks the counter.
        if (in1 != in2) continue;
        auto& [inside, outside] = wrong[attribute];
        ++(in1 ? inside : outside);
    }
    // Faces are summed per attribute, giving at most two errors for each.
    for (auto const& [attribute, counts] : wrong) {
        auto const [inside, outside] = counts;
        if (inside > 0)
            result.append(Validation::Error(fmt::format(
                "{} '{}': {} faces of boundary attribute {} lie inside the model's region ({}), with the "
                "region on both sides; the condition acts on the region's boundary only.",
                kind, name, inside, attribute, Validators::describeMarker(region))));
        if (outside > 0)
            result.append(Validation::Error(fmt::format(
                "{} '{}': {} faces of boundary attribute {} lie outside the model's region ({}); the "
                "condition acts on the region's boundary only.",
                kind, name, outside, attribute, Validators::describeMarker(region))));
    }
    return result;
}

} // namespace ostrel::Electromagnetics::Common
