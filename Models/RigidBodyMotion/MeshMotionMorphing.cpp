#include "Models/RigidBodyMotion/MeshMotionMorphing.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Base/Traits/Validators.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"
#include "Fem/fem/fe_base.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/mesh/mesh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace ostrel::Models::RigidBodyMotion {

namespace {
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<MeshMotionMorphing>(MeshMotionMorphing::className);

int plain(int dof) {
    return dof >= 0 ? dof : -1 - dof;
}

/// Per element (eight slots each), the local dof of the node space at each reference vertex, found by
/// matching the finite element's nodes with the reference vertices.
std::vector<int> vertexDofs(fem::Mesh const& mesh, fem::FiniteElementSpace const& space) {
    // One row of local dof numbers per element, at most 8 vertices.
    std::vector<int> local(static_cast<std::size_t>(mesh.GetNE()) * 8, -1);
    std::vector<std::pair<fem::FiniteElement const*, std::vector<int>>> known;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::FiniteElement const* fe = space.GetFE(e);
        std::vector<int> const* match = nullptr;
        for (auto const& k : known)
            if (k.first == fe) match = &k.second;
        if (!match) {
            fem::IntegrationRule const* rv = fem::Geometries.GetVertices(mesh.GetElementGeometry(e));
            fem::IntegrationRule const& fn = fe->GetNodes();
            std::vector<int> m(static_cast<std::size_t>(rv->GetNPoints()), -1);
            for (int k = 0; k < rv->GetNPoints(); ++k)
                for (int j = 0; j < fn.GetNPoints() && m[k] < 0; ++j)
                    if (std::abs(fn.IntPoint(j).x - rv->IntPoint(k).x) +
                            std::abs(fn.IntPoint(j).y - rv->IntPoint(k).y) +
                            std::abs(fn.IntPoint(j).z - rv->IntPoint(k).z) <
                        1e-12)
                        m[k] = j;
            for (int k : m)
                if (k < 0)
                    throw std::runtime_error(
                        "MeshMotionMorphing::apply: the node space has no node at an element vertex.");
            known.emplace_back(fe, std::move(m));
            match = &known.back().second;
        }
        for (std::size_t k = 0; k < match->size(); ++k)
            local[8 * static_cast<std::size_t>(e) + k] = (*match)[k];
    }
    return local;
}

/// The dofs at the vertices of element e, in vertex order.
void elementVertexDofs(fem::Mesh const& mesh, fem::FiniteElementSpace const& space,
                       std::vector<int> const& local, int e, fem::Array<int>& corners) {
    fem::Array<int> dofs;
    space.GetElementDofs(e, dofs);
    int const nv = mesh.GetElement(e)->GetNVertices();
    corners.SetSize(nv);
    for (int k = 0; k < nv; ++k)
        corners[k] = plain(dofs[local[8 * static_cast<std::size_t>(e) + k]]);
}
} // namespace

namespace {
/// The region must be volumes (an empty one morphs nothing) and the sweep count not negative.
void checkMorphing(Marker const& marker, int iterations) {
    if (!marker.isEmpty()) Validators::requireVolume("MeshMotionMorphing: the deformable region", marker);
    if (iterations < 0)
        throw std::invalid_argument(fmt::format(
            "MeshMotionMorphing: the number of smoothing sweeps must be at least 0, got {}.", iterations));
}
} // namespace

MeshMotionMorphing::MeshMotionMorphing(Marker const& marker_, int iterations_, bool smooth_displacements_)
    : MeshMotionStrategy(className), marker(marker_), iterations(iterations_),
      smooth_displacements(smooth_displacements_) {
    checkMorphing(marker, iterations);
}

MeshMotionMorphing::MeshMotionMorphing(Properties const& properties)
    : MeshMotionStrategy(className), iterations(0) {
    properties.load(marker, "Marker");
    properties.load(iterations, "Iterations");
    if (properties.hasKey("SmoothDisplacements"))
        properties.load(smooth_displacements, "SmoothDisplacements");
    checkMorphing(marker, iterations);
}

void MeshMotionMorphing::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Marker", marker);
    properties.save("Iterations", iterations);
    properties.save("SmoothDisplacements", smooth_displacements);
}

void MeshMotionMorphing::apply() {
    if (Parallel::GetNumProcesses() > 1)
        throw std::runtime_error(
            "MeshMotionMorphing::apply: only serial (single-rank) execution is currently supported.");
    Mesh* owner = Simulation::current("MeshMotionMorphing::apply").getMesh();
    if (!owner || !owner->getParMesh())
        throw std::runtime_error("MeshMotionMorphing::apply: the simulation holds no mesh.");
    apply(*owner->getParMesh(), owner);
}

void MeshMotionMorphing::continueFrom() {
    reference.SetSize(0);
    if (!smooth_displacements) return;
    Mesh* owner = Simulation::current("MeshMotionMorphing::continueFrom").getMesh();
    fem::Mesh* mesh = owner ? owner->getParMesh() : nullptr;
    if (mesh && mesh->GetNodes()) reference = *mesh->GetNodes();
}

void MeshMotionMorphing::apply(fem::Mesh& mesh, Mesh const* owner) {
    if (Parallel::GetNumProcesses() > 1)
        throw std::runtime_error(
            "MeshMotionMorphing::apply: only serial (single-rank) execution is currently supported.");
    if (marker.isEmpty()) return;
    fem::GridFunction* nodes = mesh.GetNodes();
    if (!nodes)
        throw std::runtime_error("MeshMotionMorphing::apply: Mesh has no nodes (gf_nodes == nullptr).");
    fem::FiniteElementSpace const& space = *nodes->FESpace();
    if (space.GetVDim() != 3)
        throw std::runtime_error("MeshMotionMorphing::apply: expected VDim==3 for node coordinates.");
    PerformanceTracker const scope("MeshMotionMorphing::apply");

    int const n = space.GetNDofs();
    std::vector<char> inRegion(static_cast<std::size_t>(n), 0), fixed(static_cast<std::size_t>(n), 0);
    fem::Array<int> dofs;
    std::vector<char> regionElement(static_cast<std::size_t>(mesh.GetNE()), 0);
    for (int e = 0; e < mesh.GetNE(); ++e) {
        regionElement[e] = marker.contains(mesh.GetAttribute(e));
        space.GetElementDofs(e, dofs);
        for (int d : dofs)
            (regionElement[e] ? inRegion : fixed)[plain(d)] = 1;
    }
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        space.GetBdrElementDofs(b, dofs);
        for (int d : dofs)
            fixed[plain(d)] = 1;
    }
    // The dofs at element vertices carry the smoothing; on meshes of higher order the other free nodes
    // (edge, face and interior nodes) follow the displacement of their element's vertices linearly, so
    // that the elements keep the shape of their nodes between the vertices.
    std::vector<int> const atVertex = vertexDofs(mesh, space);
    std::vector<char> vertexDof(static_cast<std::size_t>(n), 0);
    fem::Array<int> corners;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        elementVertexDofs(mesh, space, atVertex, e, corners);
        for (int d : corners)
            vertexDof[d] = 1;
    }
    // Neighbours of each free vertex dof as a sorted list without repeats (compressed rows).
    std::vector<std::vector<int>> neighbours(static_cast<std::size_t>(n));
    for (int e = 0; e < mesh.GetNE(); ++e) {
        if (!regionElement[e]) continue;
        elementVertexDofs(mesh, space, atVertex, e, corners);
        for (int i : corners) {
            if (!inRegion[i] || fixed[i]) continue;
            for (int o : corners)
                if (o != i) neighbours[i].push_back(o);
        }
    }
    std::vector<int> free, start{0}, list;
    for (int i = 0; i < n; ++i) {
        auto& nb = neighbours[i];
        if (nb.empty()) continue;
        std::sort(nb.begin(), nb.end());
        nb.erase(std::unique(nb.begin(), nb.end()), nb.end());
        free.push_back(i);
        list.insert(list.end(), nb.begin(), nb.end());
        start.push_back(static_cast<int>(list.size()));
        std::vector<int>().swap(nb);
    }
    if (free.empty()) return;

    std::vector<double> x(static_cast<std::size_t>(n)), y(x.size()), z(x.size());
    double* data = nodes->GetData();
    fem::Vector const atStart(*nodes);
    // Smoothing displacements: the sweeps average the displacement since the last call (the first call
    // takes the mesh as it is as the reference), so a mesh whose fixed nodes did not move stays as it is.
    if (smooth_displacements && reference.Size() != nodes->Size()) reference = *nodes;
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) {
            int const vd = space.DofToVDof(i, c);
            (c == 0 ? x : c == 1 ? y : z)[i] = data[vd] - (smooth_displacements ? reference(vd) : 0.0);
        }
    for (int sweep = 0; sweep < iterations; ++sweep)
        for (std::size_t k = 0; k < free.size(); ++k) {
            double sx = 0.0, sy = 0.0, sz = 0.0;
            for (int j = start[k]; j < start[k + 1]; ++j) {
                sx += x[list[j]];
                sy += y[list[j]];
                sz += z[list[j]];
            }
            double const w = 1.0 / (start[k + 1] - start[k]);
            x[free[k]] = sx * w;
            y[free[k]] = sy * w;
            z[free[k]] = sz * w;
        }
    if (smooth_displacements)
        for (int i : free) {
            x[i] += reference(space.DofToVDof(i, 0));
            y[i] += reference(space.DofToVDof(i, 1));
            z[i] += reference(space.DofToVDof(i, 2));
        }
    for (int i : free) {
        data[space.DofToVDof(i, 0)] = x[i];
        data[space.DofToVDof(i, 1)] = y[i];
        data[space.DofToVDof(i, 2)] = z[i];
    }
    // The other free nodes follow the displacement of their element's vertices (since the previous call
    // when smoothing displacements, since this call's start otherwise), interpolated by the first-order
    // shape functions of the first region element holding them.
    if (space.GetMaxElementOrder() > 1) {
        fem::Vector const& base = smooth_displacements ? reference : atStart;
        std::vector<char> placed(static_cast<std::size_t>(n), 0);
        fem::H1_FECollection linear(1, 3);
        fem::Vector shape;
        for (int e = 0; e < mesh.GetNE(); ++e) {
            if (!regionElement[e]) continue;
            space.GetElementDofs(e, dofs);
            elementVertexDofs(mesh, space, atVertex, e, corners);
            fem::FiniteElement const* fe = space.GetFE(e);
            fem::FiniteElement const* first = linear.FiniteElementForGeometry(mesh.GetElementGeometry(e));
            shape.SetSize(first->GetDof());
            for (int j = 0; j < dofs.Size(); ++j) {
                int const i = plain(dofs[j]);
                if (!inRegion[i] || fixed[i] || vertexDof[i] || placed[i]) continue;
                placed[i] = 1;
                first->CalcShape(fe->GetNodes().IntPoint(j), shape);
                for (int c = 0; c < 3; ++c) {
                    double u = 0.0;
                    for (int k = 0; k < corners.Size(); ++k) {
                        int const vd = space.DofToVDof(corners[k], c);
                        u += shape(k) * (data[vd] - base(vd));
                    }
                    int const vd = space.DofToVDof(i, c);
                    data[vd] = base(vd) + u;
                }
            }
        }
    }
    if (smooth_displacements) reference = *nodes;
    mesh.NodesUpdated();
    mesh.SetVerticesFromNodes();
    // The smoothed nodes depend on the path the bodies took (a few sweeps a step, or the displacement since
    // the last step), which moving the bodies of the mesh file again cannot give back: a save keeps the
    // mesh as it is.
    if (owner) owner->markReshaped();
    Logger::log(Verbosity::DEBUG, "MeshMotionMorphing: smoothed {} free nodes with {} sweeps.", free.size(),
                iterations);
}

} // namespace ostrel::Models::RigidBodyMotion
