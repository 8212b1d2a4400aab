// With a scalar coefficient the diffusion, H(curl) mass and curl-curl operators store six values of a
// symmetric point matrix and apply c·D; they must give the operator of the general tensor kernel with
// K = c·I to round-off, on distorted hexahedra (tensor bases) and tetrahedra (table bases), for a
// coefficient that varies from point to point.
#include "CeedTestParts.hpp"

#include "Core/Weakforms/FastIntegrators/Kernels.hpp"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/geom_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hcurl_scalar_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hdiv_scalar_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/sym_scalar_33_qf.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

namespace {

using namespace ceed_test;
namespace fi = ostrel::Core::WeakForms::FastIntegrators;
using Kind = ostrel::Core::WeakForms::CeedOperatorKind;

// Point by point: set-up + apply of the stored symmetric matrix against the scalar variants of the
// tensor kernels, from records of random, strongly distorted Jacobians (some of negative
// determinant) and random coefficients.
TEST(ScalarCoefficientKernels, StoredSymmetricMatrixGivesTheTensorKernelsValues) {
    // An odd point count is no multiple of 2, 4 or 8, so a kernel working in blocks of such sizes
    // would also have to handle left-over points.
    constexpr CeedInt Q = 37;
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::vector<double> attr(Q, 1.0), w(Q), J(9 * Q), c(Q), u(3 * Q);
    for (CeedInt q = 0; q < Q; ++q) {
        // Weights stay between 0.1 and 1.1 and coefficients between 0.5 and 1.5, so neither can
        // vanish and hide a wrong factor.
        w[q] = 0.1 + std::abs(value(gen));
        c[q] = 0.5 + std::abs(value(gen));
        // Entries lie component by component, at k * Q + q, and k % 4 == 0 picks the diagonal
        // entries 0, 4 and 8. At q = 0, 5, ..., 35 the matrix starts from minus the identity,
        // whose determinant is -1, before noise of size up to 0.6 is added to all nine entries.
        for (int k = 0; k < 9; ++k)
            J[k * Q + q] = (k % 4 == 0 ? (q % 5 == 0 ? -1.0 : 1.0) : 0.0) + 0.6 * value(gen);
    }
    for (double& x : u)
        x = value(gen);
    std::vector<double> geom(11 * Q), D(6 * Q), general(3 * Q), stored(3 * Q);
    const CeedScalar* gin[3] = {attr.data(), w.data(), J.data()};
    CeedScalar* gout[1] = {geom.data()};
    // Both cases below read these records, so a failure here ends the test.
    ASSERT_EQ(f_build_geom_factor_33(nullptr, Q, gin, gout), 0);
    struct Case {
        const char* name;
        CeedQFunctionUser setup, tensor;
    };
    // The covariant set-up is paired with the H(curl) tensor kernel and the contravariant set-up
    // with the H(div) one; crossing them would compare different point matrices.
    const Case cases[] = {{"covariant", f_build_sym_covariant_33, f_apply_hcurl_scalar_33},
                          {"contravariant", f_build_sym_contravariant_33, f_apply_hdiv_scalar_33}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The set-up reads the geometry records alone. The coefficient enters at the apply, so D
        // does not depend on c.
        const CeedScalar* sin[1] = {geom.data()};
        CeedScalar* sout[1] = {D.data()};
        ASSERT_EQ(k.setup(nullptr, Q, sin, sout), 0);
        const CeedScalar* tin[3] = {geom.data(), c.data(), u.data()};
        CeedScalar* tout[1] = {general.data()};
        ASSERT_EQ(k.tensor(nullptr, Q, tin, tout), 0);
        // The inputs match those of the tensor kernel except that D takes the place of the
        // geometry records.
        const CeedScalar* ain[3] = {D.data(), c.data(), u.data()};
        CeedScalar* aout[1] = {stored.data()};
        // The values compared come from whatever kernel fastestKernel returns, which need not be
        // the function passed to it.
        ASSERT_EQ(fi::fastestKernel(f_apply_sym_scalar_33)(nullptr, Q, ain, aout), 0);
        // The tolerance is absolute for small values and relative for large ones: 1e-12 for an
        // entry of 0.3, 5e-11 for an entry of 50.
        for (CeedInt i = 0; i < 3 * Q; ++i)
            EXPECT_NEAR(stored[i], general[i], 1e-12 * std::max(1.0, std::abs(general[i]))) << "entry " << i;
    }
}

class ScalarCoefficientOperators : public CeedFixture {};

// The coefficient of a part: `ncomp` components per point ([element][component][point]), c at the
// point for one component, c·I column-major for nine.
struct Coefficient {
    CeedVector vec = nullptr;
    CeedElemRestriction restr = nullptr;
    Coefficient(Ceed c, const Part& part, int ncomp, const std::vector<double>& values) {
        std::vector<double> data(std::size_t(part.ne) * part.Q * ncomp, 0.0);
        for (int e = 0; e < part.ne; ++e)
            for (int q = 0; q < part.Q; ++q) {
                const double v = values[std::size_t(e) * part.Q + q];
                // With nine components, s = 0, 4 and 8 receive the value and the others keep the
                // zero fill. For Q = 10, element 1, component 4 and point 3 the index is (9 + 4) *
                // 10 + 3 = 133.
                for (int s = 0; s < ncomp; ++s)
                    if (ncomp == 1 || s % 4 == 0) data[(std::size_t(e) * ncomp + s) * part.Q + q] = v;
            }
        CeedVectorCreate(c, CeedSize(data.size()), &vec);
        // CEED_COPY_VALUES makes the vector take its own copy, which it needs because data ends
        // with the constructor.
        CeedVectorSetArray(vec, CEED_MEM_HOST, CEED_COPY_VALUES, data.data());
        CeedElemRestrictionCreateStrided(c, part.ne, part.Q, ncomp, CeedSize(data.size()), CEED_STRIDES_BACKEND,
                                         &restr);
    }
    // Both handles are released here, so the object has to stay in scope while an operator built
    // on them is used.
    ~Coefficient() {
        CeedVectorDestroy(&vec);
        CeedElemRestrictionDestroy(&restr);
    }
};

// Assembles each operator twice, with one coefficient component and with nine, applies both to the
// same random vector and compares the results.
TEST_F(ScalarCoefficientOperators, EqualTheTensorKernelWithTheCoefficientTimesIdentity) {
    struct Case {
        const char* name;
        fem::Element::Type type;
        bool nd;
        int p;
        Kind kind;
    };
    const Case cases[] = {
        {"H1 diffusion, hexahedra p2", fem::Element::HEXAHEDRON, false, 2, Kind::Diffusion},
        {"H1 diffusion, hexahedra p1", fem::Element::HEXAHEDRON, false, 1, Kind::Diffusion},
        {"H1 diffusion, tetrahedra p2", fem::Element::TETRAHEDRON, false, 2, Kind::Diffusion},
        {"ND mass, tetrahedra p2", fem::Element::TETRAHEDRON, true, 2, Kind::Mass},
        {"ND curl-curl, tetrahedra p2", fem::Element::TETRAHEDRON, true, 2, Kind::CurlCurl},
        {"ND curl-curl, hexahedra p1", fem::Element::HEXAHEDRON, true, 1, Kind::CurlCurl},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fem::Mesh mesh = fem::Mesh::MakeCartesian3D(3, 2, 2, k.type);
        // Interior vertices moved far enough that no cell is affine.
        std::mt19937 gen(7);
        std::uniform_real_distribution<double> shift(-0.12, 0.12);
        // Coordinates are tested one at a time: a vertex at (0, 0.5, 0.5) keeps x = 0 but moves in
        // y and z, so the outer faces stay flat. Two neighbours can approach by at most 0.24, less
        // than the smallest spacing of 1/3, so they cannot change order.
        for (int v = 0; v < mesh.GetNV(); ++v) {
            double* x = mesh.GetVertex(v);
            for (int d = 0; d < 3; ++d)
                x[d] += x[d] > 1e-12 && x[d] < 1.0 - 1e-12 ? shift(gen) : 0.0;
        }
        std::unique_ptr<fem::FiniteElementCollection> fec;
        if (k.nd)
            fec = std::make_unique<fem::ND_FECollection>(k.p, 3);
        else
            fec = std::make_unique<fem::H1_FECollection>(k.p, 3);
        fem::FiniteElementSpace fes(&mesh, fec.get());
        fem::IntegrationRules rules;
        // The rule of element 0 serves the whole mesh because all cells have one type. The degree
        // is 3 for p = 1 and 5 for p = 2.
        const fem::IntegrationRule& ir = rules.Get(mesh.GetElementGeometry(0), 2 * k.p + 1);
        Part part(c, fes, ir);
        // Drawn once, outside the variant loop, so that both operators see the same coefficient at
        // the same point.
        std::vector<double> values(std::size_t(part.ne) * part.Q);
        std::uniform_real_distribution<double> coeff(0.5, 3.0);
        for (double& v : values)
            v = coeff(gen);

        fem::Vector x(fes.GetVSize()), y[2];
        x.Randomize(3);
        for (int variant = 0; variant < 2; ++variant) {
            const int ncomp = variant == 0 ? 1 : 9;
            Coefficient K(c, part, ncomp, values);
            ceed::CeedQFunctionInfo info = fi::qfunctionFor(k.kind, ncomp);
            // The one-component choice has a set-up step that computes the stored matrix; the
            // nine-component choice has none. This confirms that the two variants really take
            // different routes.
            EXPECT_EQ(info.setup_qf != nullptr, ncomp == 1);
            info.coeff_vec = K.vec;
            info.coeff_restr = K.restr;
            CeedOperator op = nullptr;
            ceed::assembleCeedOperator(info, nullptr, 0, c, part.restr, part.restr, part.basis, part.basis,
                                       part.geom, part.geom_restr, &op);
            y[variant].SetSize(fes.GetVSize());
            apply(c, op, x, y[variant]);
            CeedOperatorDestroy(&op);
        }
        const double scale = y[1].Normlinf();
        // The bound below is relative to the tensor result, so that result must not be zero.
        ASSERT_GT(scale, 0.0);
        y[0] -= y[1];
        EXPECT_LT(y[0].Normlinf(), 1e-13 * scale);
    }
}

// The stored point data needs solid geometry records: others are refused, naming the kernel.
TEST_F(ScalarCoefficientOperators, RefusesGeometryRecordsOfAnotherSize) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(1, 1, 1, fem::Element::HEXAHEDRON);
    fem::H1_FECollection fec(1, 3);
    fem::FiniteElementSpace fes(&mesh, &fec);
    fem::IntegrationRules rules;
    Part part(c, fes, rules.Get(mesh.GetElementGeometry(0), 3));
    CeedVector short_geom = nullptr;
    CeedElemRestriction short_restr = nullptr;
    // Six values per point instead of the eleven that the set-up kernel expects.
    const CeedSize len = CeedSize(part.ne) * part.Q * 6;
    CeedVectorCreate(c, len, &short_geom);
    // No values are supplied, since the refusal has to come from the component count and no
    // operator is applied.
    CeedVectorSetArray(short_geom, CEED_MEM_HOST, CEED_COPY_VALUES, nullptr);
    CeedElemRestrictionCreateStrided(c, part.ne, part.Q, 6, len, CEED_STRIDES_BACKEND, &short_restr);
    Coefficient K(c, part, 1, std::vector<double>(std::size_t(part.ne) * part.Q, 1.0));
    ceed::CeedQFunctionInfo info = fi::qfunctionFor(Kind::Diffusion, 1);
    info.coeff_vec = K.vec;
    info.coeff_restr = K.restr;
    CeedOperator op = nullptr;
    const std::string what = errorOf([&] {
        ceed::assembleCeedOperator(info, nullptr, 0, c, part.restr, part.restr, part.basis, part.basis,
                                   short_geom, short_restr, &op);
    });
    EXPECT_NE(what.find("f_build_sym_covariant_33"), std::string::npos) << what;
    EXPECT_NE(what.find("11 components, got 6"), std::string::npos) << what;
    // A refused assembly must leave the handle null, so there is no operator to destroy.
    EXPECT_EQ(op, nullptr);
    CeedVectorDestroy(&short_geom);
    CeedElemRestrictionDestroy(&short_restr);
}

} // namespace
