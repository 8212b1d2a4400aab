/*
 * Builds one interpolation basis and two element restrictions, hands them to the assembler, and
 * checks the two resulting operators. The forward operator is compared with a sum of element-wise
 * evaluations of a linear field, the second one with the first through an inner product. The Ceed
 * handles are created after ceed::initialize and must be destroyed before ceed::finalize.
 */
#include "Core/Weakforms/FastIntegrators/tests/CeedTestParts.hpp"

#include "Fem/fem/eltrans.hpp"

#include <gtest/gtest.h>
#include <omp.h>

namespace {

using namespace ceed_test;

// H1 p1 to H1 p2 on six tetrahedra: the interpolation of a linear field gives, at every target
// dof, the field's value times the number of elements sharing that dof; the second operator is
// its exact transpose.
TEST(CeedInterpolator, AddsElementValuesAndHasItsTranspose) {
    omp_set_num_threads(1);
    ceed::initialize("/cpu/self", nullptr);
    Ceed c = ceed::internal::getCeedObjects()[0];
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(1, 1, 1, fem::Element::TETRAHEDRON);
    fem::H1_FECollection p1(1, 3), p2(2, 3);
    fem::FiniteElementSpace src(&mesh, &p1), dst(&mesh, &p2);
    std::vector<int> all(mesh.GetNE());
    std::iota(all.begin(), all.end(), 0);
    CeedElemRestriction rs = nullptr, rt = nullptr;
    CeedBasis basis = nullptr;
    ceed::initRestriction(src, all, false, c, &rs);
    ceed::initRestriction(dst, all, false, c, &rt);
    ceed::initInterpolatorBasis(*src.GetFE(0), *dst.GetFE(0), 1, 1, c, &basis);
    CeedOperator op = nullptr, op_t = nullptr;
    ceed::assembleCeedInterpolator(c, rs, rt, basis, &op, &op_t);

    auto f = [](const double* p) { return 1.0 + 2.0 * p[0] - p[1] + 0.5 * p[2]; };
    fem::Vector x(src.GetVSize()), y(dst.GetVSize()), expected(dst.GetVSize());
    // A scalar p1 space has one dof per vertex, numbered like the vertices, so the vertex values
    // are the dof values of f.
    for (int v = 0; v < mesh.GetNV(); ++v)
        x(v) = f(mesh.GetVertex(v));
    expected = 0.0;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::IsoparametricTransformation T;
        mesh.GetElementTransformation(e, &T);
        fem::DenseMatrix pts;
        T.Transform(dst.GetFE(e)->GetNodes(), pts);
        fem::Array<int> dofs;
        dst.GetElementDofs(e, dofs);
        // Adding instead of assigning counts every element that shares the dof: one met by three
        // elements expects 3 f(p).
        for (int j = 0; j < dofs.Size(); ++j)
            expected(dofs[j]) += f(pts.GetColumn(j));
    }
    apply(c, op, x, y);
    expected -= y;
    EXPECT_LE(expected.Normlinf(), 1e-13);

    fem::Vector a(src.GetVSize()), b(dst.GetVSize()), Ia(dst.GetVSize()), Itb(src.GetVSize());
    a.Randomize(1);
    b.Randomize(2);
    apply(c, op, a, Ia);
    apply(c, op_t, b, Itb);
    EXPECT_NEAR(Ia * b, a * Itb, 1e-13 * std::abs(Ia * b));

    CeedOperatorDestroy(&op);
    CeedOperatorDestroy(&op_t);
    CeedBasisDestroy(&basis);
    CeedElemRestrictionDestroy(&rs);
    CeedElemRestrictionDestroy(&rt);
    ceed::finalize();
}

} // namespace
