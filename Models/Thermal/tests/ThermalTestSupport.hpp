#pragma once
// Fixtures of the heat-conduction tests: simulations on box meshes written to a scratch folder,
// meshes of separate bodies with coincident faces, materials and conditions from numbers, and the
// model's temperature sampled at points.
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Models/Thermal/SolidTemperatureModel.hpp"
#include "Models/Thermal/conditions/ThermalConditions.hpp"
#include "Models/Thermal/materials/SolidTemperatureMaterial.hpp"

#include "Fem/fem/gridfunc.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace thermaltest {

using namespace ostrel::Models::Thermal;

inline std::shared_ptr<CffConstantScalar> constant(double value) {
    return std::make_shared<CffConstantScalar>(value);
}

/// Box boundary attributes (MeshTestSupport::box): x = 0 is 5, x = sx is 3.
constexpr int xLow = 5;
constexpr int xHigh = 3;

inline Marker boundary(std::initializer_list<int> attributes) {
    return Marker(Where::Boundary, attributes);
}
inline Marker everywhere() {
    return Marker(Where::Volume, true);
}

inline std::shared_ptr<SolidTemperatureMaterial> material(std::shared_ptr<ThermalConductivityMethodTrait> k,
                                                          double cp = 1.0, double rho = 1.0,
                                                          Marker const& marker = everywhere(),
                                                          std::string const& name = "solid") {
    return std::make_shared<SolidTemperatureMaterial>(
        name, marker, std::move(k), std::make_shared<SpecificHeatCapacityPropertyMethodConstant>(cp),
        std::make_shared<DensityMethodConstant>(rho));
}
inline std::shared_ptr<SolidTemperatureMaterial> material(double k, double cp = 1.0, double rho = 1.0,
                                                          Marker const& marker = everywhere(),
                                                          std::string const& name = "solid") {
    return material(std::make_shared<ThermalConductivityMethodConstant>(k), cp, rho, marker, name);
}

inline std::shared_ptr<TemperatureCondition> fixed(Marker const& marker, double value,
                                                   std::string name = "fixed") {
    return std::make_shared<TemperatureCondition>(std::move(name), marker, constant(value));
}

/// A simulation on a mesh (saved to a scratch folder and loaded) holding one thermal model.
struct ThermalCase {
    ThermalCase(fem::Mesh const& mesh, int order, Marker const& region = everywhere()) {
        testing::internal::CaptureStdout();
        simulation = Simulation::New("thermal", meshtest::save(mesh, dir, "case.mesh"), false,
                                     Verbosity::WARNING, MeshOrdering::NONE);
        testing::internal::GetCapturedStdout();
        model = std::make_shared<SolidTemperatureModel>(region, order);
    }
    ~ThermalCase() {
        testing::internal::CaptureStdout();
        model.reset();
        simulation.reset();
        testing::internal::GetCapturedStdout();
    }
    /// Adds the model and initialises the model manager (validation, spaces, forms).
    void initialize() {
        testing::internal::CaptureStdout();
        simulation->getModelManager()->addModel(model);
        simulation->getModelManager()->initialize();
        testing::internal::GetCapturedStdout();
    }
    /// Newton steps; the relative increments.
    std::vector<double> iterate(int steps) {
        std::vector<double> increments;
        for (int k = 0; k < steps; ++k)
            increments.push_back(model->solve().value());
        return increments;
    }
    fem::GridFunction& T() { return model->getTemperature().getGridFunction(); }
    /// The temperature at a point of the mesh (the first element holding it).
    double at(double x, double y, double z = 0.0) {
        fem::Mesh& mesh = this->mesh();
        fem::Vector point(mesh.SpaceDimension());
        point(0) = x;
        point(1) = y;
        if (mesh.SpaceDimension() == 3) point(2) = z;
        for (int e = 0; e < mesh.GetNE(); ++e) {
            fem::ElementTransformation* transformation = mesh.GetElementTransformation(e);
            fem::IntegrationPoint ip;
            if (transformation->TransformBack(point, ip) == 0) return T().GetValue(e, ip);
        }
        ADD_FAILURE() << "no element holds the point " << x << ", " << y << ", " << z;
        return 0.0;
    }
    /// Newton steps until the increment is below `tolerance` (at most `limit`); the increments.
    std::vector<double> iterateUntil(double tolerance, int limit) {
        std::vector<double> increments;
        while (static_cast<int>(increments.size()) < limit) {
            increments.push_back(model->solve().value());
            if (increments.back() < tolerance) break;
        }
        return increments;
    }
    /// ‖T − exact‖ in L2.
    double l2Error(std::function<double(fem::Vector const&)> exact) {
        fem::FunctionCoefficient coefficient(std::move(exact));
        return T().ComputeL2Error(coefficient);
    }

    fem::Mesh& mesh() { return *simulation->getMesh()->getParMesh(); }

    meshtest::ScratchDir dir;
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<SolidTemperatureModel> model;
};

/// Unit cubes of n³ hexahedra side by side along x, each with its own vertices: body b covers
/// [b, b + 1] × [0, 1]², has element attribute b + 1 and boundary attributes 10·(b + 1) + the box
/// attribute (so its face x = b is 10·(b + 1) + 5 and its face x = b + 1 is 10·(b + 1) + 3).
/// `offsets` places the bodies instead (their lower corners).
inline fem::Mesh separateBodies(int n, std::vector<std::array<double, 3>> const& offsets) {
    fem::Mesh cube = meshtest::box(n, n, n);
    int const nv = cube.GetNV();
    int const bodies = static_cast<int>(offsets.size());
    fem::Mesh mesh(3, nv * bodies, cube.GetNE() * bodies, cube.GetNBE() * bodies, 3);
    for (int b = 0; b < bodies; ++b)
        for (int v = 0; v < nv; ++v) {
            double const* x = cube.GetVertex(v);
            mesh.AddVertex(x[0] + offsets[b][0], x[1] + offsets[b][1], x[2] + offsets[b][2]);
        }
    for (int b = 0; b < bodies; ++b) {
        for (int e = 0; e < cube.GetNE(); ++e) {
            fem::Array<int> v;
            cube.GetElement(e)->GetVertices(v);
            for (int k = 0; k < v.Size(); ++k)
                v[k] += b * nv;
            mesh.AddHex(v.GetData(), b + 1);
        }
        for (int e = 0; e < cube.GetNBE(); ++e) {
            fem::Array<int> v;
            cube.GetBdrElement(e)->GetVertices(v);
            for (int k = 0; k < v.Size(); ++k)
                v[k] += b * nv;
            mesh.AddBdrQuad(v.GetData(), 10 * (b + 1) + cube.GetBdrAttribute(e));
        }
    }
    mesh.FinalizeTopology(false);
    mesh.Finalize(false, true);
    return mesh;
}

} // namespace thermaltest
