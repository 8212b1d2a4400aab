/*
 * A ScalarCase carries one run from start to end: its constructor saves the mesh and opens it as a
 * simulation, the caller adds materials and conditions to the model, and initialize() or
 * unsteady() then hands the model to the model manager. After unsteady(), advance() moves the
 * runner, while c(), integral(), l2Error() and at() read the state the model currently holds. The
 * factory functions return shared pointers that go straight into addMaterial or addCondition, and
 * the function classes wrap a callable in an engine evaluated at physical points. Console output
 * is captured around construction, initialisation, stepping and destruction to keep the test log
 * short.
 */
#pragma once
// Fixtures of the passive-scalar tests: simulations on box meshes written to a scratch folder, the
// model's materials and conditions from numbers, unsteady runs step by step, and integrals of the
// scalar against functions.
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Models/PassiveScalar/PassiveScalarModel.hpp"
#include "Models/PassiveScalar/conditions/PassiveScalarConditions.hpp"
#include "Models/PassiveScalar/materials/PassiveScalarMaterial.hpp"

#include "Fem/fem/gridfunc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

namespace pstest {

using namespace ostrel::Models::PassiveScalar;

/// Box boundary attributes (MeshTestSupport::box): x = 0 is 5, x = sx is 3.
constexpr int xLow = 5;
constexpr int xHigh = 3;

// Default marker of material(), source(), advection() and the ScalarCase region. value() has no
// default, so a test must name where the value is held.
inline Marker everywhere() {
    return Marker(Where::Volume, true);
}
inline Marker boundary(std::initializer_list<int> attributes) {
    return Marker(Where::Boundary, attributes);
}

inline std::shared_ptr<PassiveScalarMaterial> material(double D, Marker const& marker = everywhere(),
                                                       std::string const& name = "fluid") {
    return std::make_shared<PassiveScalarMaterial>(PassiveScalarMaterial::Constant(name, marker, D));
}
inline std::shared_ptr<PassiveScalarValueCondition> value(Marker const& marker, double u,
                                                          std::string name = "value") {
    return std::make_shared<PassiveScalarValueCondition>(
        PassiveScalarValueCondition::Constant(std::move(name), marker, u));
}
inline std::shared_ptr<PassiveScalarSourceCondition> source(double s, Marker const& marker = everywhere()) {
    return std::make_shared<PassiveScalarSourceCondition>(
        PassiveScalarSourceCondition::Constant("source", marker, s));
}
inline std::shared_ptr<PassiveScalarAdvectionCondition> advection(double x, double y, double z,
                                                                  Marker const& marker = everywhere()) {
    return std::make_shared<PassiveScalarAdvectionCondition>(
        PassiveScalarAdvectionCondition::Constant("flow", marker, x, y, z));
}

// Maps the integration point through T, so f receives physical coordinates and not reference ones.
// The engine owns its copy of f and does not depend on the function object that made it.
class ScalarFunctionEngine : public ostrel::ScalarEngine<ScalarFunctionEngine> {
public:
    explicit ScalarFunctionEngine(std::function<double(fem::Vector const&)> f) : f(std::move(f)) {}
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double point[3];
        fem::Vector x(point, 3); // no allocation per point
        T.Transform(ip, x);
        return f(x);
    }

private:
    std::function<double(fem::Vector const&)> f;
};

class VectorFunctionEngine : public ostrel::VectorEngine<VectorFunctionEngine> {
public:
    explicit VectorFunctionEngine(std::function<void(fem::Vector const&, fem::Vector&)> f)
        : VectorEngine(3), f(std::move(f)) {}
    void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double point[3];
        fem::Vector x(point, 3); // no allocation per point
        T.Transform(ip, x);
        V.SetSize(3);
        // SetSize leaves the entries undefined, so they are cleared before the call and f may set
        // only the components it needs: a rotation that writes v(0) and v(1) gets v(2) = 0.
        V = 0.0;
        f(x, V);
    }

private:
    std::function<void(fem::Vector const&, fem::Vector&)> f;
};

/// A user function as a coefficient function (not saveable).
class ScalarFunction : public CffScalarVariableTrait {
public:
    explicit ScalarFunction(std::function<double(fem::Vector const&)> f) : f(std::move(f)) {}
    std::string_view getName() const override { return "test scalar"; }
    // Builds a new engine with its own copy of f on each call. Whatever f captures by reference
    // must still outlive the engine.
    std::shared_ptr<fem::Coefficient const> getEngine() const override {
        return std::make_shared<ScalarFunctionEngine const>(f);
    }

private:
    std::function<double(fem::Vector const&)> f;
};

class VectorFunction : public CffVectorVariableTrait {
public:
    explicit VectorFunction(std::function<void(fem::Vector const&, fem::Vector&)> f) : f(std::move(f)) {}
    std::string_view getName() const override { return "test vector"; }
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override {
        return std::make_shared<VectorFunctionEngine const>(f);
    }

private:
    std::function<void(fem::Vector const&, fem::Vector&)> f;
};

/// A simulation on a mesh (saved to a scratch folder and loaded) holding one passive-scalar model.
struct ScalarCase {
    // The model is built here but not yet added to the simulation, which leaves the test free to
    // add materials, conditions and an initial value before initialize() or unsteady() passes it
    // on.
    ScalarCase(fem::Mesh const& mesh, int order, TimeIntegrationType type,
               Marker const& region = everywhere()) {
        testing::internal::CaptureStdout();
        simulation = Simulation::New("scalar", meshtest::save(mesh, dir, "case.mesh"), false,
                                     Verbosity::WARNING, MeshOrdering::NONE);
        testing::internal::GetCapturedStdout();
        model = std::make_shared<PassiveScalarModel>(region, order, type);
    }
    // The members would be destroyed in this same order anyway, but after the destructor body and
    // so outside the capture. Resetting them here keeps what they print on shutdown out of the
    // test log.
    ~ScalarCase() {
        testing::internal::CaptureStdout();
        model.reset();
        runner.reset();
        simulation.reset();
        testing::internal::GetCapturedStdout();
    }
    void setInitial(std::function<double(fem::Vector const&)> f) {
        model->getInitialCondition().setInitialCondition(std::make_shared<InputFunction>(std::move(f)));
    }
    /// Steady: adds the model and initialises the model manager.
    void initialize() {
        simulation->getModelManager()->addModel(model);
        start();
    }
    /// Initialises the model manager (validation, spaces, forms) of a model already added.
    void start() {
        // Google Test allows one stdout capture at a time. The catch branch therefore ends this
        // one before rethrowing; otherwise the capture in the destructor, which runs as the
        // exception unwinds the test, would be a second one and abort the program.
        testing::internal::CaptureStdout();
        try {
            simulation->getModelManager()->initialize();
        } catch (...) {
            testing::internal::GetCapturedStdout();
            throw;
        }
        testing::internal::GetCapturedStdout();
    }
    /// Unsteady: an UnsteadyRunner of step dt (total time large), the model added and initialised.
    void unsteady(double dt, std::uint32_t inner = 1, double total = 1e6) {
        // The runner is attached before start(), so it is already in place when the model manager
        // initialises. The large total keeps the end time out of reach: 500 steps of 1e-3 use only
        // 0.5 of 1e6.
        runner = std::make_shared<UnsteadyRunner>(total, dt, inner);
        simulation->setRunner(runner);
        simulation->getModelManager()->addModel(model);
        start();
    }
    // Needs unsteady() first, because runner is null until then. Calls add up: five times
    // advance(1) makes five steps of the same run, with the state readable in between.
    void advance(std::uint32_t steps) {
        testing::internal::CaptureStdout();
        try {
            runner->advance(steps);
        } catch (...) {
            testing::internal::GetCapturedStdout();
            throw;
        }
        testing::internal::GetCapturedStdout();
    }
    // A reference to the model's own field, which later steps change. Copy it to keep a state for
    // comparison.
    fem::GridFunction& c() { return model->requirePassiveScalar().getGridFunction(); }
    fem::Mesh& mesh() { return *simulation->getMesh()->getParMesh(); }
    /// ∫ c f.
    double integral(std::function<double(fem::Vector const&)> f = nullptr) {
        fem::Mesh& m = mesh();
        double sum = 0.0;
        fem::Vector x;
        for (int e = 0; e < m.GetNE(); ++e) {
            fem::ElementTransformation* T = m.GetElementTransformation(e);
            // The order grows with the model's own: for order 2 the rule has order 10, which
            // leaves room beyond c for factors that are not polynomials, such as cos πx.
            int const order = 2 * model->getOrder() + 6;
            fem::IntegrationRule const& ir = fem::IntRules.Get(T->GetGeometryType(), order);
            for (int k = 0; k < ir.GetNPoints(); ++k) {
                fem::IntegrationPoint const& ip = ir.IntPoint(k);
                // Weight() takes the Jacobian at the point set here, so this must come before it.
                T->SetIntPoint(&ip);
                T->Transform(ip, x);
                double const weight = ip.weight * T->Weight();
                // An empty f counts as 1, so integral() without an argument gives ∫ c.
                sum += weight * c().GetValue(e, ip) * (f ? f(x) : 1.0);
            }
        }
        return sum;
    }
    double l2Error(std::function<double(fem::Vector const&)> exact) {
        fem::FunctionCoefficient coefficient(std::move(exact));
        return c().ComputeL2Error(coefficient);
    }
    // Searches the elements in order and takes the first that holds the point. A point on a shared
    // face, such as x = 0.5 with 32 cells along a unit edge, is read from the element with the
    // lower number. If none holds it, the test is marked as failed and 0 is returned so that it
    // can run on.
    double at(double x, double y, double z) {
        fem::Mesh& m = mesh();
        fem::Vector point(m.SpaceDimension());
        point(0) = x;
        point(1) = y;
        if (m.SpaceDimension() == 3) point(2) = z;
        for (int e = 0; e < m.GetNE(); ++e) {
            fem::ElementTransformation* T = m.GetElementTransformation(e);
            fem::IntegrationPoint ip;
            if (T->TransformBack(point, ip) == 0) return c().GetValue(e, ip);
        }
        ADD_FAILURE() << "no element holds " << x << ", " << y << ", " << z;
        return 0.0;
    }

    // The initial value as an input function. load and save do nothing, because a callable has no
    // form that could be written to properties.
    class InputFunction : public CffScalarVariableInputTrait {
    public:
        explicit InputFunction(std::function<double(fem::Vector const&)> f)
            : CffScalarVariableInputTrait("test.InputFunction"), f(std::move(f)) {}
        std::string_view getName() const override { return "test initial value"; }
        std::shared_ptr<fem::Coefficient const> getEngine() const override {
            return std::make_shared<ScalarFunctionEngine const>(f);
        }
        void load(Properties const&) override {}
        void save(Properties&) const override {}

    private:
        std::function<double(fem::Vector const&)> f;
    };

    // Declared first and so destroyed last: the scratch folder outlives the simulation that was
    // loaded from it.
    meshtest::ScratchDir dir;
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<UnsteadyRunner> runner;
    std::shared_ptr<PassiveScalarModel> model;
};

} // namespace pstest
