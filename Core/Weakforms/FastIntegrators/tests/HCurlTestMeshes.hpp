#pragma once
// Fixtures of the matrix-free H(curl) operator tests: small sheared meshes with two attributes, the
// backend started on two contexts (so operators have two chunks), reference matrices from the
// library's element-by-element assembly and the comparison of two sparse matrices.
#include "Core/Weakforms/FastIntegrators/Facade.hpp"

#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/general/error.hpp"
#include "Fem/linalg/sparsemat.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

namespace hcurl_test {

namespace FI = ostrel::Core::WeakForms::FastIntegrators;

/// The text of the fem error that `call` throws, or "" when it throws none.
inline std::string errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const fem::ErrorException& e) {
        return e.what();
    }
    return "";
}

/// The backend on two contexts for each test, finalised after it.
class TwoChunkBackend : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = omp_get_max_threads();
        omp_set_num_threads(2);
        FI::initialize("/cpu/self", "");
    }
    void TearDown() override {
        FI::finalize();
        omp_set_num_threads(saved_);
    }

private:
    int saved_ = 1;
};

/// A 2×2×2 box of tetrahedra or hexahedra under a shear (elements stay affine), attribute 1 and 2
/// alternating by element index.
inline fem::Mesh shearedBox(fem::Element::Type type) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(2, 2, 2, type, 1.0, 0.8, 1.3);
    for (int v = 0; v < mesh.GetNV(); ++v) {
        double* x = mesh.GetVertex(v);
        const double y = x[1], z = x[2];
        x[0] += 0.2 * y;
        x[1] += 0.1 * z;
    }
    for (int e = 0; e < mesh.GetNE(); ++e)
        mesh.SetAttribute(e, 1 + e % 2);
    mesh.SetAttributes();
    return mesh;
}

/// max |A − B| relative to max |B|.
inline double relativeDifference(const fem::SparseMatrix& A, const fem::SparseMatrix& B) {
    std::unique_ptr<fem::SparseMatrix> D(fem::Add(1.0, A, -1.0, B));
    const double scale = B.MaxNorm();
    return D->MaxNorm() / (scale > 0.0 ? scale : 1.0);
}

/// The library's assembled matrix of the integrators that `add` puts into a form on `space`.
inline std::unique_ptr<fem::SparseMatrix>
referenceMatrix(fem::FiniteElementSpace& space, const std::function<void(fem::BilinearForm&)>& add) {
    fem::BilinearForm form(&space);
    add(form);
    form.Assemble(0);
    form.Finalize(0);
    return std::make_unique<fem::SparseMatrix>(form.SpMat());
}

} // namespace hcurl_test
