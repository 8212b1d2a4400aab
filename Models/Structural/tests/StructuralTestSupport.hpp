#pragma once
// Fixtures of the structural tests: a simulation holding a box mesh, a point evaluator for
// coefficients and a model clamped on one face.
#include "Core/Machine/Machine.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/PointLocator.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/linalg/densemat.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace structuraltest {

/// Box meshes: boundary attributes z = 0: 1, y = 0: 2, x = sx: 3, y = sy: 4, x = 0: 5, z = sz: 6.
struct BoxSimulation {
    BoxSimulation(int nx, int ny, int nz, bool tets, double sx, double sy, double sz)
        : machine(false, Verbosity::ERROR),
          sim(meshtest::save(meshtest::box(nx, ny, nz, tets, sx, sy, sz), dir, "box.mesh")) {}
    /// The box of the given cells (fem::Element::TETRAHEDRON, WEDGE or HEXAHEDRON), the same attributes.
    BoxSimulation(int nx, int ny, int nz, fem::Element::Type type, double sx, double sy, double sz)
        : machine(false, Verbosity::ERROR),
          sim(meshtest::save(fem::Mesh::MakeCartesian3D(nx, ny, nz, type, sx, sy, sz, false), dir,
                             "box.mesh")) {}
    fem::Mesh& mesh() { return sim.mesh(); }

    Machine machine;
    meshtest::ScratchDir dir;
    meshtest::SimulationWithMesh sim;
};

/// Evaluates coefficients at physical points of a mesh.
class PointEvaluator {
public:
    explicit PointEvaluator(Mesh& mesh) : femMesh(*mesh.getParMesh()) {
        locator.update(femMesh, mesh.getTimeStamp());
    }

    fem::ElementTransformation& at(double x, double y, double z) {
        fem::DenseMatrix point(3, 1);
        point(0, 0) = x;
        point(1, 0) = y;
        point(2, 0) = z;
        auto const found = locator.locate(point);
        if (found.empty() || found[0].samples.empty() || found[0].samples[0].element < 0)
            throw std::runtime_error("PointEvaluator: the point is outside the mesh");
        ip = found[0].samples[0].ip;
        fem::ElementTransformation* T = femMesh.GetElementTransformation(found[0].samples[0].element);
        T->SetIntPoint(&ip);
        return *T;
    }
    double scalar(fem::Coefficient const& c, double x, double y, double z) {
        auto& T = at(x, y, z);
        return const_cast<fem::Coefficient&>(c).Eval(T, ip);
    }
    fem::Vector vector(fem::VectorCoefficient const& c, double x, double y, double z) {
        auto& T = at(x, y, z);
        fem::Vector v;
        const_cast<fem::VectorCoefficient&>(c).Eval(v, T, ip);
        return v;
    }
    fem::DenseMatrix matrix(fem::MatrixCoefficient const& c, double x, double y, double z) {
        auto& T = at(x, y, z);
        fem::DenseMatrix m(3, 3);
        const_cast<fem::MatrixCoefficient&>(c).Eval(m, T, ip);
        return m;
    }

private:
    fem::Mesh& femMesh;
    ostrel::PointLocator locator;
    fem::IntegrationPoint ip;
};

} // namespace structuraltest
