#pragma once
// Test fixtures of the matrix-free backend: a whole mesh as one part (restriction, basis and
// geometry records of a space), and small kernels for H1 mass + diffusion and H(curl) mass +
// curl-curl written against the geometry record (attribute, w·det J, A = J^{-T} column-major).
#include "Core/Weakforms/FastIntegrators/Basis.hpp"
#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/Integrator.hpp"
#include "Core/Weakforms/FastIntegrators/Restriction.hpp"

#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/mesh/mesh.hpp"

#include "Fem/general/error.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <functional>
#include <numeric>
#include <string>
#include <vector>

namespace ceed_test {

namespace ceed = ostrel::Core::WeakForms::FastIntegrators::ceed;

/// The text of the fem error that `call` throws, or "" when it throws none.
inline std::string errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const fem::ErrorException& e) {
        return e.what();
    }
    return "";
}

/// A serial ceed context for each test, finalised after it.
class CeedFixture : public ::testing::Test {
protected:
    void SetUp() override {
        omp_set_num_threads(1);
        ceed::initialize("/cpu/self", nullptr);
        c = ceed::internal::getCeedObjects()[0];
    }
    void TearDown() override { ceed::finalize(); }
    Ceed c = nullptr;
};

/// Restriction and basis of `fes` and the geometry records of all elements of its mesh on `ir`.
struct Part {
    Ceed c = nullptr;
    CeedElemRestriction restr = nullptr, geom_restr = nullptr;
    CeedBasis basis = nullptr;
    CeedVector geom = nullptr;
    int ne = 0, Q = 0;

    /// All elements, or the listed ones.
    Part(Ceed ceed, const fem::FiniteElementSpace& fes, const fem::IntegrationRule& ir,
         std::vector<int> elements = {})
        : c(ceed) {
        fem::Mesh& mesh = *fes.GetMesh();
        if (elements.empty()) {
            elements.resize(mesh.GetNE());
            std::iota(elements.begin(), elements.end(), 0);
        }
        ne = static_cast<int>(elements.size());
        Q = ir.GetNPoints();
        ceed::initRestriction(fes, elements, false, c, &restr);
        ceed::initBasis(*fes.GetFE(0), ir, fes.GetVDim(), c, &basis);

        const int sdim = mesh.SpaceDimension(), dim = mesh.Dimension();
        fem::H1_FECollection h1(1, dim);
        fem::L2_FECollection l2(0, dim);
        fem::FiniteElementSpace nodes_fes(&mesh, &h1, sdim), attr_fes(&mesh, &l2);
        fem::Vector nodes(nodes_fes.GetVSize()), attr(attr_fes.GetVSize());
        for (int v = 0; v < mesh.GetNV(); ++v)
            for (int d = 0; d < sdim; ++d)
                nodes(d * nodes_fes.GetNDofs() + v) = mesh.GetVertex(v)[d];
        for (int e = 0; e < mesh.GetNE(); ++e)
            attr(e) = mesh.GetAttribute(e);
        CeedElemRestriction mesh_r = nullptr, attr_r = nullptr;
        CeedBasis mesh_b = nullptr, attr_b = nullptr;
        ceed::initRestriction(nodes_fes, elements, false, c, &mesh_r);
        ceed::initRestriction(attr_fes, elements, false, c, &attr_r);
        ceed::initBasis(*nodes_fes.GetFE(0), ir, sdim, c, &mesh_b);
        ceed::initBasis(*attr_fes.GetFE(0), ir, 1, c, &attr_b);
        const CeedInt size = 2 + sdim * dim;
        CeedElemRestrictionCreateStrided(c, ne, Q, size, CeedSize(ne) * Q * size, CEED_STRIDES_BACKEND,
                                         &geom_restr);
        CeedVectorCreate(c, CeedSize(ne) * Q * size, &geom);
        CeedVector cn = nullptr, ca = nullptr;
        ceed::initCeedVector(nodes, c, &cn);
        ceed::initCeedVector(attr, c, &ca);
        ceed::assembleCeedGeometryData(c, mesh_r, mesh_b, cn, attr_r, attr_b, ca, geom, geom_restr,
                                       "test part");
        CeedVectorDestroy(&cn);
        CeedVectorDestroy(&ca);
        CeedBasisDestroy(&mesh_b);
        CeedBasisDestroy(&attr_b);
        CeedElemRestrictionDestroy(&mesh_r);
        CeedElemRestrictionDestroy(&attr_r);
    }
    ~Part() {
        CeedVectorDestroy(&geom);
        CeedBasisDestroy(&basis);
        CeedElemRestrictionDestroy(&restr);
        CeedElemRestrictionDestroy(&geom_restr);
    }
    Part(const Part&) = delete;
    Part& operator=(const Part&) = delete;
};

/// y = op·x through the ceed layer.
inline void apply(Ceed c, CeedOperator op, const fem::Vector& x, fem::Vector& y) {
    CeedVector cx = nullptr, cy = nullptr;
    ceed::initCeedVector(x, c, &cx);
    ceed::initCeedVector(y, c, &cy);
    CeedOperatorApply(op, cx, cy, CEED_REQUEST_IMMEDIATE);
    CeedVectorDestroy(&cx);
    CeedVectorDestroy(&cy);
}

// A(i, j) of the record at point q: J^{-T}.
inline double A(const CeedScalar* g, CeedInt Q, CeedInt q, int i, int j) {
    return g[(2 + i + 3 * j) * Q + q];
}
// M = AᵀA (symmetric), row-major 3×3.
inline void AtA(const CeedScalar* g, CeedInt Q, CeedInt q, double M[9]) {
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) {
            double s = 0.0;
            for (int i = 0; i < 3; ++i)
                s += A(g, Q, q, i, a) * A(g, Q, q, i, b);
            M[3 * a + b] = s;
        }
}
// adj(M) of a symmetric 3×3 M: for the curl, W·adj(AᵀA) = w·JᵀJ/det J.
inline void Adj(const double M[9], double R[9]) {
    R[0] = M[4] * M[8] - M[5] * M[7];
    R[1] = M[2] * M[7] - M[1] * M[8];
    R[2] = M[1] * M[5] - M[2] * M[4];
    R[3] = M[5] * M[6] - M[3] * M[8];
    R[4] = M[0] * M[8] - M[2] * M[6];
    R[5] = M[2] * M[3] - M[0] * M[5];
    R[6] = M[3] * M[7] - M[4] * M[6];
    R[7] = M[1] * M[6] - M[0] * M[7];
    R[8] = M[0] * M[4] - M[1] * M[3];
}

/// H1 mass + diffusion: in geom (11), u (1), grad_u (3); out v (1), grad_v (3). A context, when
/// given, is one double scaling both terms.
inline int MassDiffusion(void* ctx, CeedInt Q, const CeedScalar* const* in, CeedScalar* const* out) {
    const double s = ctx ? *static_cast<const double*>(ctx) : 1.0;
    const CeedScalar *g = in[0], *u = in[1], *gu = in[2];
    for (CeedInt q = 0; q < Q; ++q) {
        const double W = s * g[Q + q];
        double M[9];
        AtA(g, Q, q, M);
        out[0][q] = W * u[q];
        for (int a = 0; a < 3; ++a)
            out[1][a * Q + q] =
                W * (M[3 * a] * gu[q] + M[3 * a + 1] * gu[Q + q] + M[3 * a + 2] * gu[2 * Q + q]);
    }
    return 0;
}

/// The same term as per-point matrices for the (1, 3) quadrature-data kernel.
inline int MassDiffusionQData(void*, CeedInt Q, const CeedScalar* const* in, CeedScalar* const* out) {
    const CeedScalar* g = in[0];
    for (CeedInt q = 0; q < Q; ++q) {
        const double W = g[Q + q];
        double M[9];
        AtA(g, Q, q, M);
        out[0][q] = W;
        for (int k = 0; k < 9; ++k)
            out[0][(1 + k) * Q + q] = W * M[k];
    }
    return 0;
}

/// H(curl) mass + curl-curl: in geom (11), u (3), curl_u (3); out v (3), curl_v (3).
inline int MassCurlCurl(void*, CeedInt Q, const CeedScalar* const* in, CeedScalar* const* out) {
    const CeedScalar *g = in[0], *u = in[1], *cu = in[2];
    for (CeedInt q = 0; q < Q; ++q) {
        const double W = g[Q + q];
        double M[9], R[9];
        AtA(g, Q, q, M);
        Adj(M, R);
        for (int a = 0; a < 3; ++a) {
            out[0][a * Q + q] = W * (M[3 * a] * u[q] + M[3 * a + 1] * u[Q + q] + M[3 * a + 2] * u[2 * Q + q]);
            out[1][a * Q + q] =
                W * (R[3 * a] * cu[q] + R[3 * a + 1] * cu[Q + q] + R[3 * a + 2] * cu[2 * Q + q]);
        }
    }
    return 0;
}

/// The same term as per-point matrices for the (3, 3) quadrature-data kernel.
inline int MassCurlCurlQData(void*, CeedInt Q, const CeedScalar* const* in, CeedScalar* const* out) {
    const CeedScalar* g = in[0];
    for (CeedInt q = 0; q < Q; ++q) {
        const double W = g[Q + q];
        double M[9], R[9];
        AtA(g, Q, q, M);
        Adj(M, R);
        for (int k = 0; k < 9; ++k) {
            out[0][k * Q + q] = W * M[k];
            out[0][(9 + k) * Q + q] = W * R[k];
        }
    }
    return 0;
}

/// The description of the combined H1 or H(curl) term.
inline ceed::CeedQFunctionInfo describe(bool nd, bool q_data) {
    using ceed::EvalMode;
    ceed::CeedQFunctionInfo info;
    info.apply_qf =
        nd ? (q_data ? MassCurlCurlQData : MassCurlCurl) : (q_data ? MassDiffusionQData : MassDiffusion);
    info.apply_qf_path = "tests/CeedTestParts.hpp:term";
    info.trial_ops = info.test_ops =
        nd ? (EvalMode::Interp | EvalMode::Curl) : (EvalMode::Interp | EvalMode::Grad);
    info.assemble_q_data = q_data;
    return info;
}

} // namespace ceed_test
