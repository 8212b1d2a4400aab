#pragma once
// Slab meshes and a driver for the electrostatics tests. The slabs are [0, 1] in x (n cells) by one
// cell in y and z: every case below has a potential linear in x on each layer, which first-order
// elements reproduce exactly. Boundary attributes: x = 0: 5, x = 1: 3, the sides 1, 2, 4, 6.
#include "Core/Analysis/IntegralReports.hpp"
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsModel.hpp"
#include "Models/Electromagnetics/Electrostatics/materials/ElectrostaticMaterial.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace estest {

using namespace ostrel::Electromagnetics::Electrostatics;

/// Cells of a slab of n cells in x get attribute layer(cell index along x) (1-based).
inline fem::Mesh slab(int n, std::function<int(int)> const& layer, bool tets = false, double shift = 0.0) {
    fem::Mesh mesh = meshtest::box(n, 1, 1, tets);
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::Array<int> v;
        mesh.GetElementVertices(e, v);
        double cx = 0.0;
        for (int k = 0; k < v.Size(); ++k)
            cx += mesh.GetVertex(v[k])[0] / v.Size();
        mesh.SetAttribute(e, layer(static_cast<int>(cx * n)));
    }
    mesh.SetAttributes();
    if (shift != 0.0)
        for (int i = 0; i < mesh.GetNV(); ++i)
            mesh.GetVertex(i)[0] += shift;
    return mesh;
}

/// Two slabs [0, ½] and [½, 1] (attributes 1 and 2) whose vertices at x = ½ are not shared: the
/// interface is two coincident boundaries, 7 on the left slab's side and 8 on the right one's.
inline fem::Mesh crackedSlab(int halfCells) {
    fem::Mesh left = meshtest::box(halfCells, 1, 1, false, 0.5, 1, 1);
    fem::Mesh mesh(3, 2 * left.GetNV(), 2 * left.GetNE(), 2 * left.GetNBE(), 3);
    for (int side = 0; side < 2; ++side) {
        for (int i = 0; i < left.GetNV(); ++i) {
            double x[3] = {left.GetVertex(i)[0] + 0.5 * side, left.GetVertex(i)[1], left.GetVertex(i)[2]};
            mesh.AddVertex(x);
        }
        int const offset = side * left.GetNV();
        fem::Array<int> v;
        for (int e = 0; e < left.GetNE(); ++e) {
            left.GetElementVertices(e, v);
            for (int& i : v)
                i += offset;
            mesh.AddHex(v.GetData(), side + 1);
        }
        for (int b = 0; b < left.GetNBE(); ++b) {
            left.GetBdrElementVertices(b, v);
            for (int& i : v)
                i += offset;
            int attribute = left.GetBdrAttribute(b);
            if (side == 0 && attribute == 3) attribute = 7;
            if (side == 1 && attribute == 5) attribute = 8;
            mesh.AddBdrQuad(v.GetData(), attribute);
        }
    }
    mesh.FinalizeTopology();
    mesh.Finalize(false, true);
    return mesh;
}

struct Case {
    explicit Case(fem::Mesh const& mesh) : sim(meshtest::save(mesh, dir, "case.mesh")) {}

    std::shared_ptr<ElectrostaticsModel> model(int order = 1,
                                               Formulation formulation = Formulation::Continuous) {
        auto m = std::make_shared<ElectrostaticsModel>(Marker(Where::Volume, true), order, formulation);
        return m;
    }
    static std::shared_ptr<ElectrostaticMaterial> material(std::string const& name,
                                                           std::vector<int> attributes, double relative) {
        return std::make_shared<ElectrostaticMaterial>(
            name, Marker(Where::Volume, attributes),
            std::make_shared<ElectricPermittivityMethodRelativeConstant>(relative));
    }
    static std::shared_ptr<CffConstantScalar> constant(double value) {
        return std::make_shared<CffConstantScalar>(value);
    }
    /// Adds the model, initialises the manager (validation, space, forms).
    void start(std::shared_ptr<ElectrostaticsModel> const& m) {
        sim.simulation->getModelManager()->addModel(m);
        testing::internal::CaptureStdout();
        try {
            sim.simulation->getModelManager()->initialize();
        } catch (...) {
            testing::internal::GetCapturedStdout(); // the next test of this process captures too
            throw;
        }
        testing::internal::GetCapturedStdout();
    }
    /// Two solves: the second removes what the first left within the Krylov tolerance (1e-8).
    static void settle(ElectrostaticsModel& m) {
        m.solve();
        m.solve();
    }
    /// The potential at a vertex nearest to (x, y, z) of a first-order continuous model.
    static double at(ElectrostaticsModel const& m, double x, double y, double z) {
        fem::Mesh const& mesh = *m.getFeSpace().GetMesh();
        int best = 0;
        double distance = 1e300;
        for (int i = 0; i < mesh.GetNV(); ++i) {
            double const* p = mesh.GetVertex(i);
            double const d = (p[0] - x) * (p[0] - x) + (p[1] - y) * (p[1] - y) + (p[2] - z) * (p[2] - z);
            if (d < distance) distance = d, best = i;
        }
        fem::Array<int> dofs;
        m.getFeSpace().GetVertexDofs(best, dofs);
        return m.getElectricPotential().getGridFunction()(dofs[0]);
    }
    /// The volume integral of a registered function over the whole mesh.
    double integral(std::string const& function) const {
        VolumeIntegralReport const report("integral", Marker(Where::Volume, true), function);
        return report.evaluate().Scalar();
    }

    meshtest::ScratchDir dir;
    meshtest::SimulationWithMesh sim;
};

} // namespace estest
