#pragma once
// Boxes, materials and a driver for the time-harmonic Maxwell tests, and the exact fields they compare
// with: a plane wave normally incident on the interface x = ½ of vacuum and εr = 4, and a plane wave in a
// lossy medium travelling along any direction.
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/intrules.hpp"
#include "Models/Electromagnetics/Common/MagneticConstants.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/AbsorbingBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/PerfectConductorConditions.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/RadiationBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/SurfaceImpedanceCondition.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/fields/TimeHarmonicMaxwellFields.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/materials/ComplexPropertyMethods.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/materials/TimeHarmonicMaxwellGeneralMaterial.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace thmtest {

using namespace ostrel::Electromagnetics::TimeHarmonicMaxwell;
using cplx = std::complex<double>;
using ostrel::Electromagnetics::eps0;
using ostrel::Electromagnetics::mu0;

inline double const c0 = 1.0 / std::sqrt(mu0 * eps0);
inline double const eta0 = std::sqrt(mu0 / eps0);

/// Isotropic constant material.
inline std::shared_ptr<TimeHarmonicMaxwellGeneralMaterial>
material(std::string const& name, std::vector<int> attributes, double mur, double epsr, double sigma) {
    return std::make_shared<TimeHarmonicMaxwellGeneralMaterial>(
        name, Marker(Where::Volume, attributes),
        std::make_shared<ComplexMagneticPermeabilityMethodLinearIsotropic>(mur),
        std::make_shared<ComplexElectricPermittivityMethodLinearIsotropic>(epsr),
        std::make_shared<ComplexElectricConductivityMethodLinearIsotropic>(sigma));
}

/// The unit cube in n×m×m cells; cells with x > ½ get attribute 2 when `layered`. Boundary attributes:
/// x = 0: 2, x = 1: 1 (the volume numbers swapped), z-faces 3, y-faces 4.
inline fem::Mesh twoMediaBox(int n, int m, bool tets) {
    fem::Mesh mesh = meshtest::box(n, m, m, tets);
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::Array<int> v;
        mesh.GetElementVertices(e, v);
        double cx = 0.0;
        for (int k = 0; k < v.Size(); ++k)
            cx += mesh.GetVertex(v[k])[0] / v.Size();
        mesh.SetAttribute(e, cx < 0.5 ? 1 : 2);
    }
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        int const a = mesh.GetBdrAttribute(b);
        mesh.SetBdrAttribute(b, a == 5 ? 2 : a == 3 ? 1 : (a == 1 || a == 6) ? 3 : 4);
    }
    mesh.SetAttributes();
    return mesh;
}

/// Turns the boundary elements b for which turn(b) holds inside out (their own normal then points into
/// the mesh): a triangle lists its corners 0 2 1, a quadrilateral 0 3 2 1.
template <class Turn>
void turnBoundaryElements(fem::Mesh& mesh, Turn&& turn) {
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        if (!turn(b)) continue;
        fem::Element* element = mesh.GetBdrElement(b);
        int* v = element->GetVertices();
        std::swap(v[1], v[element->GetNVertices() == 3 ? 2 : 3]);
    }
}

/// E_z of the two-media case at f = 300 MHz (r = −1/3, t = 2/3, interface x = ½).
inline cplx twoMediaField(double x, double f = 300e6) {
    double const k1 = 2.0 * M_PI * f / c0, k2 = 2.0 * k1, xi = 0.5;
    cplx const I(0.0, 1.0);
    if (x < xi)
        return std::exp(-I * k1 * x) - (1.0 / 3.0) * std::exp(-2.0 * I * k1 * xi) * std::exp(I * k1 * x);
    return (2.0 / 3.0) * std::exp(-I * k1 * xi) * std::exp(-I * k2 * (x - xi));
}

struct Case {
    explicit Case(fem::Mesh const& mesh) : sim(meshtest::save(mesh, dir, "case.mesh")) {}

    /// Adds the model and initialises the manager (validation, space, forms).
    void start(std::shared_ptr<TimeHarmonicMaxwellModel> const& m) {
        sim.simulation->getModelManager()->addModel(m);
        testing::internal::CaptureStdout();
        try {
            sim.simulation->getModelManager()->initialize();
        } catch (...) {
            testing::internal::GetCapturedStdout();
            throw;
        }
        testing::internal::GetCapturedStdout();
    }
    fem::Mesh& mesh() { return sim.mesh(); }

    meshtest::ScratchDir dir;
    meshtest::SimulationWithMesh sim;
};

/// The two-media model: vacuum and εr = 4, PEC on z, PMC on y, radiation at x = 0, absorbing at x = 1.
inline std::shared_ptr<TimeHarmonicMaxwellModel> twoMediaModel(int order, double f = 300e6) {
    auto model = std::make_shared<TimeHarmonicMaxwellModel>(f, Marker(Where::Volume, true), order);
    model->addMaterials({material("vacuum", {1}, 1.0, 1.0, 0.0), material("dielectric", {2}, 1.0, 4.0, 0.0)});
    model->addCondition(
        std::make_shared<PerfectElectricConductorCondition>("pec", Marker(Where::Boundary, {3})));
    model->addCondition(
        std::make_shared<PerfectMagneticConductorCondition>("pmc", Marker(Where::Boundary, {4})));
    model->addCondition(std::make_shared<RadiationBoundaryCondition>(
        "source", Marker(Where::Boundary, {2}), FixedVector(1, 0, 0), FixedVector(0, 0, 1),
        FixedVector(0, 0, 0)));
    model->addCondition(std::make_shared<AbsorbingBoundaryCondition>("exit", Marker(Where::Boundary, {1})));
    return model;
}

/// ∫ f(T, ip) over the boundary elements of one attribute, with a rule of order 2·order + 4.
template <class F>
double boundaryIntegral(fem::Mesh& mesh, int attribute, int order, F&& f) {
    double total = 0.0;
    fem::IsoparametricTransformation T;
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        if (mesh.GetBdrAttribute(b) != attribute) continue;
        mesh.GetBdrElementTransformation(b, &T);
        fem::IntegrationRule const& rule = fem::IntRules.Get(mesh.GetBdrElementGeometry(b), 2 * order + 4);
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            T.SetIntPoint(&ip);
            total += ip.weight * T.Weight() * f(T, ip);
        }
    }
    return total;
}

/// ∫ S·x̂ over the boundary elements of one attribute.
inline double poyntingFlux(TimeHarmonicMaxwellModel const& model, fem::Mesh& mesh, int attribute) {
    CffPoyntingVector::CffEngine S(model);
    return boundaryIntegral(mesh, attribute, model.getOrder(),
                            [&](fem::ElementTransformation& T, fem::IntegrationPoint const& ip) {
                                fem::Vector s(3);
                                S.Eval(s, T, ip);
                                return s(0);
                            });
}

/// The L2 norm of (computed − exact) over the mesh for the complex field exact(x) (3 complex components).
inline double l2Error(TimeHarmonicMaxwellModel const& model,
                      std::function<void(fem::Vector const&, std::vector<cplx>&)> const& exact) {
    fem::ComplexGridFunction const& e = model.getElectricField()->getGridFunction();
    auto part = [&](bool imaginary) {
        fem::VectorFunctionCoefficient coefficient(3, [&, imaginary](fem::Vector const& x, fem::Vector& v) {
            std::vector<cplx> value(3);
            exact(x, value);
            v.SetSize(3);
            for (int i = 0; i < 3; ++i)
                v(i) = imaginary ? value[i].imag() : value[i].real();
        });
        return (imaginary ? e.imag() : e.real()).ComputeL2Error(coefficient);
    };
    double const re = part(false), im = part(true);
    return std::sqrt(re * re + im * im);
}

} // namespace thmtest
