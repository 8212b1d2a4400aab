/*
 * Checks the records that assembleCeedGeometryData writes at quadrature points: attribute, weight
 * times Jacobian determinant, then the inverse transpose of the Jacobian. The fixture opens a
 * serial CPU backend for each test, and its helpers turn host arrays into ceed vectors and records
 * back into plain arrays. The smallest case is one hand-built line segment with results that can
 * be worked out on paper; it also serves the refusals. Whole 3D meshes are then compared point by
 * point with the element maps of the finite element library. The last test goes the other way,
 * from record width to space dimension.
 */
#include "Core/Weakforms/FastIntegrators/tests/CeedTestParts.hpp"

#include "Core/Weakforms/FastIntegrators/Basis.hpp"
#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/Integrator.hpp"
#include "Core/Weakforms/FastIntegrators/Restriction.hpp"

#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <functional>
#include <numeric>
#include <string>

namespace ceed = ostrel::Core::WeakForms::FastIntegrators::ceed;

namespace {

using ceed_test::CeedFixture;
using ceed_test::errorOf;

class CeedGeometryData : public ::testing::Test {
protected:
    // The thread count is set before initialize, and the tests then work on the first Ceed object
    // of the global list alone.
    void SetUp() override {
        omp_set_num_threads(1);
        ceed::initialize("/cpu/self", nullptr);
        c = ceed::internal::getCeedObjects()[0];
    }
    void TearDown() override { ceed::finalize(); }
    // Borrowed from the global list, so the fixture does not destroy it; it may be used until
    // finalize runs in TearDown.
    Ceed c = nullptr;

    // CEED_COPY_VALUES makes the vector own a copy, which is needed because the by-value argument
    // dies on return. The caller must destroy the result.
    CeedVector vec(std::vector<double> values) {
        CeedVector v = nullptr;
        CeedVectorCreate(c, CeedSize(values.size()), &v);
        CeedVectorSetArray(v, CEED_MEM_HOST, CEED_COPY_VALUES, values.data());
        return v;
    }
    // Records are stored in a layout the backend chooses, so they are read through their
    // restriction, which gives an element-wise vector. esize must be elements × points ×
    // components.
    std::vector<double> read(CeedElemRestriction r, CeedVector v, CeedSize esize) {
        CeedVector e = vec(std::vector<double>(esize));
        CeedElemRestrictionApply(r, CEED_NOTRANSPOSE, v, e, CEED_REQUEST_IMMEDIATE);
        const CeedScalar* a = nullptr;
        CeedVectorGetArrayRead(e, CEED_MEM_HOST, &a);
        // Copied before the restore, because the borrowed pointer may not be used after it.
        std::vector<double> out(a, a + esize);
        CeedVectorRestoreArrayRead(e, &a);
        CeedVectorDestroy(&e);
        return out;
    }

    // One segment in the plane from (x0, y0) to (x1, y1), one Gauss point, attribute 3; the
    // record restriction has `ncomp` components; returns the record.
    std::vector<double> segment(double x0, double y0, double x1, double y1, CeedInt ncomp,
                                CeedInt space_dim = 2) {
        // Node i, component d sits at offsets[i] + 2 d: all x first, then all y, as in {x0, x1,
        // y0, y1}.
        const CeedInt offsets[2] = {0, 1}, zero[1] = {0};
        CeedElemRestriction mesh_r = nullptr, attr_r = nullptr, geom_r = nullptr;
        CeedElemRestrictionCreate(c, 1, 2, space_dim, 2, 2 * space_dim, CEED_MEM_HOST, CEED_COPY_VALUES,
                                  offsets, &mesh_r);
        CeedElemRestrictionCreate(c, 1, 1, 1, 1, 1, CEED_MEM_HOST, CEED_COPY_VALUES, zero, &attr_r);
        CeedElemRestrictionCreateStrided(c, 1, 1, ncomp, ncomp, CEED_STRIDES_BACKEND, &geom_r);
        // The two linear shape functions on [0, 1], taken at 0.5: values 0.5 and 0.5, slopes −1
        // and 1. The Jacobian is therefore (x1 − x0, y1 − y0), and the weight is 1.
        const double interp[2] = {0.5, 0.5}, grad[2] = {-1.0, 1.0}, qref[1] = {0.5}, qw[1] = {1.0};
        const double one[1] = {1.0}, nograd[1] = {0.0};
        CeedBasis mesh_b = nullptr, attr_b = nullptr;
        CeedBasisCreateTensorH1(c, 1, space_dim, 2, 1, interp, grad, qref, qw, &mesh_b);
        // One constant function with value 1 and slope 0, which carries the attribute to the point
        // unchanged.
        CeedBasisCreateTensorH1(c, 1, 1, 1, 1, one, nograd, qref, qw, &attr_b);
        // In one space dimension the y values are dropped, so that the length matches the
        // restriction's 2 * space_dim.
        CeedVector nodes =
            vec(space_dim == 2 ? std::vector<double>{x0, x1, y0, y1} : std::vector<double>{x0, x1});
        CeedVector attr = vec({3.0}), geom = vec(std::vector<double>(ncomp));
        std::vector<double> out;
        // Both exits run this, since the refusal tests make the assembly throw. The ceed objects
        // have to go before TearDown finalizes the backend; the rethrow then hands the error on to
        // the caller.
        const auto cleanup = [&] {
            CeedVectorDestroy(&nodes);
            CeedVectorDestroy(&attr);
            CeedVectorDestroy(&geom);
            CeedBasisDestroy(&mesh_b);
            CeedBasisDestroy(&attr_b);
            CeedElemRestrictionDestroy(&mesh_r);
            CeedElemRestrictionDestroy(&attr_r);
            CeedElemRestrictionDestroy(&geom_r);
        };
        try {
            ceed::assembleCeedGeometryData(c, mesh_r, mesh_b, nodes, attr_r, attr_b, attr, geom, geom_r,
                                           "edges");
            out = read(geom_r, geom, ncomp);
        } catch (...) {
            cleanup();
            throw;
        }
        cleanup();
        return out;
    }
};

// With J = (2, 0) the measure is sqrt(J·J) = 2, and J / (J·J) = (0.5, 0) fills the last two of the
// 2 + 2·1 = 4 components.
TEST_F(CeedGeometryData, StraightEdgeOfLengthTwo) {
    const auto r = segment(0, 0, 2, 0, 4);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0], 3.0);
    EXPECT_DOUBLE_EQ(r[1], 2.0);
    EXPECT_DOUBLE_EQ(r[2], 0.5);
    EXPECT_EQ(r[3], 0.0);
}

TEST_F(CeedGeometryData, RefusesWrongWidthsPairsAndDegenerateElements) {
    // Row one offers 3 components where 2 + 2·1 = 4 are needed. Row two has the fitting width 2 +
    // 1·1 = 3, so it is the pair (1, 1) that is refused. Row three puts both ends at (1, 1), which
    // gives length zero.
    const struct {
        std::function<void()> call;
        const char* expected;
    } rows[] = {
        {[&] { segment(0, 0, 2, 0, 3); }, "(geom_data_size == 2 + space_dim * dim) is false:\n --> "
                                          "Insufficient storage for geometry quadrature data!"},
        {[&] { segment(0, 0, 2, 0, 3, 1); },
         "MFEM abort: Invalid value of (dim, space_dim) = (1, 1) for geometry factor quadrature data!"},
        {[&] { segment(1, 1, 1, 1, 4); }, "degenerate element in geometry group 'edges': element 0"},
    };
    for (const auto& row : rows) {
        const std::string msg = errorOf(row.call);
        EXPECT_NE(msg.find(row.expected), std::string::npos) << msg;
    }
}

// Records of whole meshes against the element maps of fem: weight × det J and J^{-T}.
TEST_F(CeedGeometryData, RecordsMatchTheElementMaps) {
    struct Case {
        const char* name;
        fem::Element::Type type;
        bool reflect;
    };
    const Case cases[] = {{"tetrahedra", fem::Element::TETRAHEDRON, false},
                          {"hexahedra", fem::Element::HEXAHEDRON, false},
                          {"inverted hexahedra", fem::Element::HEXAHEDRON, true}};
    fem::IntegrationRules rules;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        fem::Mesh mesh = fem::Mesh::MakeCartesian3D(2, 2, 1, tc.type, 1.0, 2.0, 0.5);
        // Attributes cycle through 1, 2, 3, so a record taken from the next element shows up as a
        // wrong attribute.
        for (int e = 0; e < mesh.GetNE(); ++e)
            mesh.SetAttribute(e, 1 + e % 3);
        // Distort (non-affine hexahedra), optionally reflect in x (every element inverted).
        for (int v = 0; v < mesh.GetNV(); ++v) {
            double* p = mesh.GetVertex(v);
            // A vertex at y = 2, z = 0.5 moves by 0.1. Only vertices move, so tetrahedra stay
            // affine while the Jacobian of a hexahedron varies between points.
            p[0] += 0.1 * p[1] * p[2];
            if (tc.reflect) p[0] = -p[0];
        }
        // Order 1 gives one dof per vertex and order 0 one per element, so the loops below can
        // fill both fields by vertex and element number.
        fem::H1_FECollection h1(1, 3);
        fem::L2_FECollection l2(0, 3);
        fem::FiniteElementSpace nodes_fes(&mesh, &h1, 3), attr_fes(&mesh, &l2);
        fem::Vector nodes(nodes_fes.GetVSize()), attr(attr_fes.GetVSize());
        for (int v = 0; v < mesh.GetNV(); ++v)
            for (int d = 0; d < 3; ++d)
                nodes(d * nodes_fes.GetNDofs() + v) = mesh.GetVertex(v)[d];
        for (int e = 0; e < mesh.GetNE(); ++e)
            attr(e) = mesh.GetAttribute(e);
        std::vector<int> elements(mesh.GetNE());
        std::iota(elements.begin(), elements.end(), 0);
        const fem::Geometry::Type g = mesh.GetElementGeometry(0);
        const fem::IntegrationRule& ir = rules.Get(g, 3);
        const int Q = ir.GetNPoints(), ne = mesh.GetNE();
        CeedElemRestriction mesh_r = nullptr, attr_r = nullptr, geom_r = nullptr;
        CeedBasis mesh_b = nullptr, attr_b = nullptr;
        ceed::initRestriction(nodes_fes, elements, false, c, &mesh_r);
        ceed::initRestriction(attr_fes, elements, false, c, &attr_r);
        ceed::initBasis(*nodes_fes.GetFE(0), ir, 3, c, &mesh_b);
        ceed::initBasis(*attr_fes.GetFE(0), ir, 1, c, &attr_b);
        // 11 = 2 + 3·3 components per point.
        CeedElemRestrictionCreateStrided(c, ne, Q, 11, CeedSize(ne) * Q * 11, CEED_STRIDES_BACKEND, &geom_r);
        CeedVector cn = nullptr, ca = nullptr, geom = vec(std::vector<double>(std::size_t(ne) * Q * 11));
        ceed::initCeedVector(nodes, c, &cn);
        ceed::initCeedVector(attr, c, &ca);
        ceed::assembleCeedGeometryData(c, mesh_r, mesh_b, cn, attr_r, attr_b, ca, geom, geom_r, tc.name);
        const auto rec = read(geom_r, geom, CeedSize(ne) * Q * 11);
        CeedInt sdim = 0;
        EXPECT_EQ(ceed::ceedGeometryDataGetSpaceDimension(geom_r, 3, &sdim), 0);
        EXPECT_EQ(sdim, 3);
        // Largest absolute deviation over all elements and points, tested once after the loops.
        double worst = 0.0;
        for (int e = 0; e < ne; ++e) {
            fem::IsoparametricTransformation T;
            mesh.GetElementTransformation(e, &T);
            for (int q = 0; q < Q; ++q) {
                const fem::IntegrationPoint& ip = ir.IntPoint(q);
                // The Jacobian is evaluated at the transformation's current point, so the point is
                // set first.
                T.SetIntPoint(&ip);
                const double det = T.Jacobian().Det();
                const fem::DenseMatrix& inv = T.InverseJacobian();
                // Points run fastest, then components, then elements: with Q = 8, element 1,
                // component 2, point 3 is entry (11 + 2)·8 + 3 = 107.
                const auto at = [&](int comp) { return rec[(std::size_t(e) * 11 + comp) * Q + q]; };
                EXPECT_EQ(at(0), mesh.GetAttribute(e));
                worst = std::max(worst, std::abs(at(1) - ip.weight * det));
                // The determinant keeps its sign, so mirrored elements give negative weights.
                EXPECT_EQ(at(1) < 0, tc.reflect);
                for (int i = 0; i < 3; ++i)
                    for (int j = 0; j < 3; ++j)
                        worst = std::max(worst, std::abs(at(2 + i + 3 * j) - inv(j, i)));
            }
        }
        EXPECT_LE(worst, 1e-13);
        CeedVectorDestroy(&cn);
        CeedVectorDestroy(&ca);
        CeedVectorDestroy(&geom);
        CeedBasisDestroy(&mesh_b);
        CeedBasisDestroy(&attr_b);
        CeedElemRestrictionDestroy(&mesh_r);
        CeedElemRestrictionDestroy(&attr_r);
        CeedElemRestrictionDestroy(&geom_r);
    }
}

// Solves width = 2 + sdim · dim for sdim: (11 − 2) / 3 = 3, (8 − 2) / 2 = 3, (6 − 2) / 2 = 2.
TEST_F(CeedGeometryData, SpaceDimensionFromTheRecordWidth) {
    for (auto [ncomp, dim, expected] : {std::tuple{11, 3, 3}, std::tuple{8, 2, 3}, std::tuple{6, 2, 2}}) {
        CeedElemRestriction r = nullptr;
        CeedElemRestrictionCreateStrided(c, 1, 1, ncomp, ncomp, CEED_STRIDES_BACKEND, &r);
        // Starts at −1 so that an output left unwritten cannot pass for a result.
        CeedInt sdim = -1;
        EXPECT_EQ(ceed::ceedGeometryDataGetSpaceDimension(r, dim, &sdim), 0);
        EXPECT_EQ(sdim, expected);
        // A null output pointer is accepted and still reports success.
        EXPECT_EQ(ceed::ceedGeometryDataGetSpaceDimension(r, dim, nullptr), 0);
        CeedElemRestrictionDestroy(&r);
    }
}

} // namespace
