#pragma once
// Fixtures of the field-export tests: box meshes with chosen element attributes and attribute sets,
// loaded into a simulation whose working folder is a scratch folder; analytic coefficient functions of
// every kind with a chosen field support; and a runner whose cycle value the test sets.
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/FieldExport/FieldExporter.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Runners/RunnerTrait.hpp"
#include "Core/Simulation.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Fem/mesh/submesh.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fieldexport_test {

namespace fs = std::filesystem;

using Point = std::array<double, 3>;

inline Point physical(fem::ElementTransformation& T, const fem::IntegrationPoint& ip) {
    fem::Vector x;
    T.Transform(ip, x);
    return {x(0), x.Size() > 1 ? x(1) : 0.0, x.Size() > 2 ? x(2) : 0.0};
}

// The analytic fields the tests write; the VTK check script knows the same formulas by these names.
inline double linear(const Point& x) {
    return x[0] + 2 * x[1] + 3 * x[2];
}
inline double quadratic(const Point& x) {
    return x[0] * x[0] - x[1] * x[2] + 0.5;
}

/// A scalar function computed from the evaluation point (physical coordinates and the transformation).
class TestScalar : public CffScalarVariableTrait {
public:
    using Formula = std::function<double(fem::ElementTransformation&, const fem::IntegrationPoint&)>;
    TestScalar(std::string name, FieldSupport support, Formula formula)
        : name(std::move(name)), support(support), formula(std::move(formula)) {}
    std::string_view getName() const override { return name; }
    FieldSupport getFieldSupport() const override { return support; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override {
        return std::make_shared<Engine>(formula);
    }

private:
    struct Engine : ostrel::ScalarEngine<Engine> {
        explicit Engine(Formula f) : f(std::move(f)) {}
        double evaluate(fem::ElementTransformation& T, const fem::IntegrationPoint& ip) const {
            return f(T, ip);
        }
        Formula f;
    };
    std::string name;
    FieldSupport support;
    Formula formula;
};

class TestVector : public CffVectorVariableTrait {
public:
    using Formula = std::function<Point(const Point&)>;
    TestVector(std::string name, FieldSupport support, Formula formula)
        : name(std::move(name)), support(support), formula(std::move(formula)) {}
    std::string_view getName() const override { return name; }
    FieldSupport getFieldSupport() const override { return support; }
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override {
        return std::make_shared<Engine>(formula);
    }

private:
    struct Engine : ostrel::VectorEngine<Engine> {
        explicit Engine(Formula f) : VectorEngine(3), f(std::move(f)) {}
        void evaluate(fem::Vector& V, fem::ElementTransformation& T, const fem::IntegrationPoint& ip) const {
            const Point v = f(physical(T, ip));
            V.SetSize(3);
            for (int c = 0; c < 3; ++c)
                V(c) = v[static_cast<std::size_t>(c)];
        }
        Formula f;
    };
    std::string name;
    FieldSupport support;
    Formula formula;
};

/// The non-symmetric matrix [[x, 1, 2], [3, y, 4], [5, 6, z]].
class TestMatrix : public CffMatrixVariableTrait {
public:
    TestMatrix(std::string name, FieldSupport support) : name(std::move(name)), support(support) {}
    std::string_view getName() const override { return name; }
    FieldSupport getFieldSupport() const override { return support; }
    std::shared_ptr<fem::MatrixCoefficient const> getEngine() const override {
        return std::make_shared<Engine>();
    }

private:
    struct Engine : ostrel::MatrixEngine<Engine> {
        Engine() : MatrixEngine(3) {}
        void evaluate(fem::DenseMatrix& M, fem::ElementTransformation& T,
                      const fem::IntegrationPoint& ip) const {
            const Point x = physical(T, ip);
            M.SetSize(3);
            const double values[3][3] = {{x[0], 1, 2}, {3, x[1], 4}, {5, 6, x[2]}};
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    M(i, j) = values[i][j];
        }
    };
    std::string name;
    FieldSupport support;
};

/// The complex vector (x, y, z) + i (z, -x, 1).
class TestComplex : public CffComplexVectorVariableTrait {
public:
    TestComplex(std::string name, FieldSupport support) : name(std::move(name)), support(support) {}
    std::string_view getName() const override { return name; }
    FieldSupport getFieldSupport() const override { return support; }
    std::shared_ptr<fem::ComplexVectorCoefficient> getEngine() const override {
        return std::make_shared<Engine>();
    }

private:
    struct Engine : ostrel::ComplexVectorEngine<Engine> {
        Engine() : ComplexVectorEngine(3) {}
        void evaluate(fem::ComplexVector& V, fem::ElementTransformation& T,
                      const fem::IntegrationPoint& ip) const {
            const Point x = physical(T, ip);
            V.SetSize(3);
            V[0] = {x[0], x[2]};
            V[1] = {x[1], -x[0]};
            V[2] = {x[2], 1.0};
        }
    };
    std::string name;
    FieldSupport support;
};

/// A runner that does nothing but report the cycle value the test gives it.
class TestRunner : public RunnerTrait {
public:
    void registerCoefficientFunctions(CoefficientFunctionManager&) override {}
    void initialize() override {}
    void run() override {}
    void reset() override {}
    double getCycleValue() const override { return cycleValue; }
    void load(const Properties&) override {}
    void save(Properties&) const override {}
    double cycleValue = 0.0;
};

/// The box [0, n] x [0, 1] x [0, 1] of n unit cells (hexahedra, or six tetrahedra each); the element
/// attribute is attributeOf(cell index along x).
inline fem::Mesh strip(int n, bool tets, const std::function<int(int)>& attributeOf) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(
        n, 1, 1, tets ? fem::Element::TETRAHEDRON : fem::Element::HEXAHEDRON, n, 1, 1, false);
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::Vector center;
        mesh.GetElementCenter(e, center);
        mesh.SetAttribute(e, attributeOf(static_cast<int>(center(0))));
    }
    mesh.SetAttributes();
    return mesh;
}

/// The whole file.
inline std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// A simulation holding the mesh, run from a scratch working folder (restored afterwards).
class FieldExportTest : public testing::Test {
protected:
    void SetUp() override { previousFolder = fs::current_path(); }
    void TearDown() override {
        testing::internal::CaptureStdout();
        simulation.reset();
        testing::internal::GetCapturedStdout();
        fs::current_path(previousFolder);
    }

    /// Loads the mesh into a new simulation and moves into the scratch folder.
    void load(const fem::Mesh& mesh) {
        const std::string path = meshtest::save(mesh, scratch, "mesh.mesh");
        testing::internal::CaptureStdout();
        simulation =
            Simulation::New("field export", std::nullopt, false, Verbosity::WARNING, MeshOrdering::NONE);
        simulation->getDomain()->loadMesh(path, MeshOrdering::NONE);
        auto owned = std::make_shared<TestRunner>();
        runner = owned.get();
        simulation->setRunner(owned);
        testing::internal::GetCapturedStdout();
        fs::current_path(scratch.path);
    }

    CoefficientFunctionManager& functions() { return *simulation->getCoefficientManager(); }
    FieldExporter& exporter() { return simulation->getFieldExporter(); }

    /// Registers the analytic fields under their names: Linear, Quadratic (continuous scalars), Cell (the
    /// parent element number, constant per element), Field (vector (y, z, x)), Tensor, E (complex).
    void registerAnalyticFields() {
        functions().registerUserCff(
            "Linear", std::make_shared<TestScalar>("Linear", FieldSupport::Continuous, [](auto& T, auto& ip) {
                return linear(physical(T, ip));
            }));
        functions().registerUserCff(
            "Quadratic",
            std::make_shared<TestScalar>("Quadratic", FieldSupport::Continuous,
                                         [](auto& T, auto& ip) { return quadratic(physical(T, ip)); }));
        functions().registerUserCff(
            "Cell", std::make_shared<TestScalar>("Cell", FieldSupport::Cell, [](auto& T, auto&) {
                return static_cast<double>(T.ElementNo);
            }));
        functions().registerUserCff(
            "Field", std::make_shared<TestVector>("Field", FieldSupport::Continuous, [](const Point& x) {
                return Point{x[1], x[2], x[0]};
            }));
        functions().registerUserCff("Tensor",
                                    std::make_shared<TestMatrix>("Tensor", FieldSupport::Continuous));
        functions().registerUserCff("E", std::make_shared<TestComplex>("E", FieldSupport::Continuous));
    }

    /// Saves and returns what it printed.
    std::string save(std::optional<int> order = std::nullopt) {
        testing::internal::CaptureStdout();
        try {
            order ? exporter().save(*order) : exporter().save();
        } catch (...) {
            testing::internal::GetCapturedStdout();
            throw;
        }
        return testing::internal::GetCapturedStdout();
    }

    meshtest::ScratchDir scratch;
    fs::path previousFolder;
    std::shared_ptr<Simulation> simulation;
    TestRunner* runner = nullptr; // owned by the simulation
};

} // namespace fieldexport_test
