/*
 * Builds a conducting plate problem with a known closed-form solution and measures how far the
 * computed field and heating lie from it. SlabCase meshes the plate, attaches one material and
 * three boundary conditions to a model, and by default runs it once while it is being constructed.
 * The error and loss helpers both go through one quadrature loop, while the point probe searches
 * the mesh for the element holding the point. They read the solved model, so a case built without
 * running needs a run before its results mean anything. A separate helper builds a single-element
 * mesh.
 */
#pragma once
// A copper plate of thickness 2a = 20 mm between x = 0 and x = 2a, one cell thin in y and z, driven by a
// tangential field H0 ẑ on both faces at frequency f: H_z = H0 cosh(k x')/cosh(k a), x' = x − a,
// k = (1 + i)/δ, δ = √(2/(ωμ0σ)). Flux walls on the y faces, natural faces at z = const.
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticRefinement.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/conditions/TimeHarmonicMagneticConditions.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/fields/MaterialEngines.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/fields/TimeHarmonicMagneticFields.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/TimeHarmonicMagneticGeneralMaterial.hpp"

#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/SteadyRunner.hpp"
#include "Core/Simulation.hpp"
#include "Fem/fem/intrules.hpp"
#include "Models/Electromagnetics/Common/MagneticConstants.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <memory>

namespace thmtest {

using namespace ostrel::Electromagnetics::TimeHarmonicMagnetic;
using ostrel::Electromagnetics::mu0;
using cplx = std::complex<double>;

inline constexpr double sigmaCopper = 5.8e7;
inline constexpr double twoPi = 6.283185307179586;

// At 50 Hz this gives about 9.35 mm, so the 10 mm half-thickness is then roughly 1.07 skin depths.
inline double skinDepth(double f) {
    return std::sqrt(2.0 / (twoPi * f * mu0 * sigmaCopper));
}

// The relative permeability of 1 is what lets relativeFluxError use mu0 alone. The exact solution
// takes its conductivity from sigmaCopper, so a material with another sigma no longer matches
// exactH.
inline std::shared_ptr<TimeHarmonicMagneticGeneralMaterial>
copper(Marker const& marker = Marker(Where::Volume, true), double sigma = sigmaCopper) {
    return std::make_shared<TimeHarmonicMagneticGeneralMaterial>(
        "copper", marker, std::make_shared<MagneticPermeabilityPropertyMethodConstant>(1.0),
        std::make_shared<ElectricConductivityPropertyMethodConstant>(sigma), true);
}

struct SlabCase {
    static constexpr double a = 0.01;
    static constexpr double h0 = 1000.0;
    static constexpr double width = 0.002;

    // Passing run = false leaves the model set up but unsolved, so a test can still alter it
    // before calling run() itself.
    SlabCase(int order, int cells, double f, bool run = true) : frequency(f) {
        testing::internal::CaptureStdout();
        simulation = Simulation::New(
            "slab", meshtest::save(meshtest::box(cells, 1, 1, false, 2 * a, width, width), dir, "slab.mesh"),
            false, Verbosity::WARNING, MeshOrdering::NONE);
        // This capture has to end before run() starts its own, because GoogleTest allows only one
        // stdout capture at a time.
        testing::internal::GetCapturedStdout();
        model = std::make_shared<TimeHarmonicMagneticModel>(f, Marker(Where::Volume, true), order,
                                                            Formulation::A);
        model->addMaterial(copper());
        // Attributes 3 and 5 are the two x faces; 2 and 4 are the y faces, and 1 and 6 the z
        // faces. The drive is purely real, in agreement with exactH, which equals h0 at x = 0 and
        // x = 2a.
        model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
            "H0", Marker(Where::Boundary, {3, 5}), std::make_shared<CffConstantVector>(0.0, 0.0, h0),
            std::make_shared<CffConstantVector>(0.0, 0.0, 0.0)));
        model->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>(
            "walls", Marker(Where::Boundary, {2, 4})));
        model->addCondition(
            std::make_shared<NormalMagneticFieldBoundaryCondition>("ends", Marker(Where::Boundary, {1, 6})));
        // A tight tolerance keeps the algebraic error from masking the discretisation error that
        // relativeFluxError measures.
        model->getSolver().setRelativeTolerance(1e-10);
        if (run) this->run(1);
    }
    ~SlabCase() {
        testing::internal::CaptureStdout();
        model.reset();
        simulation.reset();
        testing::internal::GetCapturedStdout();
    }
    /// Runs the model (added once) for some steady iterations; returns what was printed.
    std::string run(std::uint32_t iterations) {
        testing::internal::CaptureStdout();
        try {
            // Later calls skip this and only install a fresh runner, so the model is not added to
            // the manager twice.
            if (!added) simulation->getModelManager()->addModel(model);
            added = true;
            simulation->setRunner(std::make_shared<SteadyRunner>(iterations));
            simulation->run();
        } catch (...) {
            // Ends the capture before the exception travels on; left open, it would make the next
            // CaptureStdout abort the test program.
            testing::internal::GetCapturedStdout();
            throw;
        }
        return testing::internal::GetCapturedStdout();
    }
    bool added = false;
    // Squaring gives k² = 2i/δ² = iωμ0σ, the diffusion equation's coefficient for a time factor of
    // exp(+iωt).
    cplx k() const { return cplx(1.0, 1.0) / skinDepth(frequency); }
    /// The exact H_z at x.
    cplx exactH(double x) const { return h0 * std::cosh(k() * (x - a)) / std::cosh(k() * a); }

    /// ∫ f(T, ip) over the mesh with a rule of the given order.
    double
    integrate(std::function<double(fem::ElementTransformation&, fem::IntegrationPoint const&)> const& f,
              int ruleOrder) const {
        fem::Mesh& mesh = *simulation->getMesh()->getParMesh();
        double sum = 0.0;
        for (int e = 0; e < mesh.GetNE(); ++e) {
            fem::ElementTransformation* T = mesh.GetElementTransformation(e);
            fem::IntegrationRule const& rule = fem::IntRules.Get(mesh.GetElementGeometry(e), ruleOrder);
            for (int q = 0; q < rule.GetNPoints(); ++q) {
                fem::IntegrationPoint const& ip = rule.IntPoint(q);
                // The point must be set first, since Weight() evaluates the Jacobian at the
                // transformation's current point.
                T->SetIntPoint(&ip);
                sum += ip.weight * T->Weight() * f(*T, ip);
            }
        }
        return sum;
    }
    /// The complex B at a point.
    fem::ComplexVector fluxAt(double x, double y = 0.5 * width, double z = 0.5 * width) const {
        fem::Mesh& mesh = *simulation->getMesh()->getParMesh();
        fem::Vector point(3);
        point(0) = x;
        point(1) = y;
        point(2) = z;
        CffMagneticFluxDensity::CffEngine engine(*model);
        for (int e = 0; e < mesh.GetNE(); ++e) {
            fem::ElementTransformation* T = mesh.GetElementTransformation(e);
            fem::IntegrationPoint ip;
            // Zero means the point lies inside this element. A point on a shared face takes its
            // value from the first element that accepts it, and the tangential part of B may
            // differ on the other side.
            if (T->TransformBack(point, ip) != 0) continue;
            T->SetIntPoint(&ip);
            fem::ComplexVector B(3);
            engine.evaluate(B, *T, ip);
            return B;
        }
        // This failure is non-fatal, so the calling test carries on with the vector returned
        // below.
        ADD_FAILURE() << "no element holds x = " << x;
        return fem::ComplexVector(3);
    }
    /// ‖B_h − B‖_L2 / ‖B‖_L2.
    double relativeFluxError() const {
        CffMagneticFluxDensity::CffEngine engine(*model);
        double error = 0.0, norm = 0.0;
        // The squared error contains cosh, which no polynomial rule integrates exactly, hence the
        // margin above twice the order: order 2 uses a rule of order 10.
        int const ruleOrder = 2 * model->getOrder() + 6;
        error = integrate(
            [&](fem::ElementTransformation& T, fem::IntegrationPoint const& ip) {
                fem::ComplexVector B(3);
                engine.evaluate(B, T, ip);
                fem::Vector x(3);
                T.Transform(ip, x);
                cplx const exact = mu0 * exactH(x(0));
                // The exact field has only a z component, so any x or y part counts wholly as
                // error. std::norm is the squared modulus, which is why the root is taken only at
                // the end.
                return std::norm(B[0]) + std::norm(B[1]) + std::norm(B[2] - exact);
            },
            ruleOrder);
        norm = integrate(
            [&](fem::ElementTransformation& T, fem::IntegrationPoint const& ip) {
                fem::Vector x(3);
                T.Transform(ip, x);
                return std::norm(mu0 * exactH(x(0)));
            },
            ruleOrder);
        return std::sqrt(error / norm);
    }
    /// ∫ "Ohmic Heating" dV per unit area of the plate's faces.
    double lossPerArea() const {
        auto engine = CffOhmicHeatingComplex(*model).getEngine();
        auto& q = const_cast<fem::Coefficient&>(*engine);
        // The integral spans the full thickness but is divided by the area of one x face (4e-6
        // m²), so the result is the heat entering through both faces together, twice the share of
        // each.
        return integrate([&](fem::ElementTransformation& T,
                             fem::IntegrationPoint const& ip) { return q.Eval(T, ip); },
                         2 * model->getOrder() + 4) /
               (width * width);
    }

    double frequency;
    // Declared before the simulation and the model, so the directory holding the mesh file is
    // destroyed after them.
    meshtest::ScratchDir dir;
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeHarmonicMagneticModel> model;
};

/// A mesh of one tetrahedron with the given vertices (in the positive order), its faces boundary 1.
inline fem::Mesh oneTetrahedron(double const (&v)[4][3]) {
    fem::Mesh mesh(3, 4, 1, 4, 3);
    for (auto const& p : v)
        mesh.AddVertex(p);
    mesh.AddTet(0, 1, 2, 3, 1);
    // Each triangle is listed so that its normal points out of a positively ordered tetrahedron.
    mesh.AddBdrTriangle(0, 2, 1, 1);
    mesh.AddBdrTriangle(0, 1, 3, 1);
    mesh.AddBdrTriangle(1, 2, 3, 1);
    mesh.AddBdrTriangle(0, 3, 2, 1);
    mesh.FinalizeTopology(true);
    // With refine = false the vertices are not reordered for refinement, so the local numbering
    // follows v; the second flag swaps vertices if the order given is inverted.
    mesh.Finalize(false, true);
    return mesh;
}

} // namespace thmtest
