#include "Models/RigidBodyMotion/MeshMotionMorphing.hpp"

#include "Core/Common/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/mesh/mesh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace ostrel::Models::RigidBodyMotion {

namespace {
bool const registered = Serialization::registerClass<MeshMotionMorphing>(MeshMotionMorphing::className);

int plain(int dof) {
    return dof >= 0 ? dof : -1 - dof;
}
} // namespace

MeshMotionMorphing::MeshMotionMorphing(Marker const& marker_, int iterations_)
    : MeshMotionStrategy(className), marker(marker_), iterations(iterations_) {}

MeshMotionMorphing::MeshMotionMorphing(Properties const& properties)
    : MeshMotionStrategy(className), iterations(0) {
    properties.load(marker, "Marker");
    properties.load(iterations, "Iterations");
}

void MeshMotionMorphing::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Marker", marker);
    properties.save("Iterations", iterations);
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
    // Neighbours of each free dof as a sorted list without repeats (compressed rows).
    std::vector<std::vector<int>> neighbours(static_cast<std::size_t>(n));
    for (int e = 0; e < mesh.GetNE(); ++e) {
        if (!regionElement[e]) continue;
        space.GetElementDofs(e, dofs);
        for (int d : dofs) {
            int const i = plain(d);
            if (!inRegion[i] || fixed[i]) continue;
            for (int o : dofs)
                if (plain(o) != i) neighbours[i].push_back(plain(o));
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
    for (int i = 0; i < n; ++i) {
        x[i] = data[space.DofToVDof(i, 0)];
        y[i] = data[space.DofToVDof(i, 1)];
        z[i] = data[space.DofToVDof(i, 2)];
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
    for (int i : free) {
        data[space.DofToVDof(i, 0)] = x[i];
        data[space.DofToVDof(i, 1)] = y[i];
        data[space.DofToVDof(i, 2)] = z[i];
    }
    mesh.NodesUpdated();
    mesh.SetVerticesFromNodes();
    if (owner) owner->markModified();
    Logger::log(Verbosity::DEBUG, "MeshMotionMorphing: smoothed {} free nodes with {} sweeps.", free.size(),
                iterations);
}

} // namespace ostrel::Models::RigidBodyMotion
