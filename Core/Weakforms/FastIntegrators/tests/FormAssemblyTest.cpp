// Full assembly of form specifications and the domain loads against the element-by-element path:
// the same matrices and vectors for every operator kind and coefficient rank, orders 1-3, on
// sheared tetrahedra and hexahedra, with the side products and the cache reuse.
#include "Core/Coefficients/ElementBatch.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Machine/Threads.hpp"
#include "Core/Weakforms/FastIntegrators/Coefficient.hpp"
#include "Core/Weakforms/FastIntegrators/Facade.hpp"
#include "Core/Weakforms/FastIntegrators/Kernels.hpp"
#include "Core/Weakforms/GeneralForms.hpp"

#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/fem/lininteg.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fi = ostrel::Core::WeakForms::FastIntegrators;
using ostrel::Core::WeakForms::CeedFormSpec;
using ostrel::Core::WeakForms::CeedLinearFormKind;
using ostrel::Core::WeakForms::CeedLinearFormSpec;
using ostrel::Core::WeakForms::CeedOperatorKind;
template <class I, int R>
using Ordered = ostrel::Core::WeakForms::forms_detail::OrderedIntegrator<I, R>;

std::string formAssemblyErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const fem::ErrorException& e) {
        return e.what();
    }
    return "";
}

// ---- coefficients: per attribute (declared constant) or affine in x ---------------------------------

/// s(x) = 2 on attribute 1, 0.5 on attribute 2; or 1 + 0.3x − 0.2y + 0.1z.
double scalarField(bool pw, const fem::Vector& x, int attr) {
    return pw ? (attr == 1 ? 2.0 : 0.5) : 1.0 + 0.3 * x(0) - 0.2 * x(1) + 0.1 * x(2);
}

fem::Vector point(fem::ElementTransformation& T, const fem::IntegrationPoint& ip) {
    fem::Vector x(3);
    T.Transform(ip, x);
    return x;
}

struct Scalar : ostrel::ScalarEngine<Scalar> {
    explicit Scalar(bool pw, double scale = 1.0) : pw(pw), scale(scale) {}
    double evaluate(fem::ElementTransformation& T, const fem::IntegrationPoint& ip) const {
        return scale * scalarField(pw, point(T, ip), T.Attribute);
    }
    bool pw;
    double scale;
};

struct VectorField : ostrel::VectorEngine<VectorField> {
    explicit VectorField(bool pw) : VectorEngine(3), pw(pw) {}
    void evaluate(fem::Vector& V, fem::ElementTransformation& T, const fem::IntegrationPoint& ip) const {
        const fem::Vector x = point(T, ip);
        const double s = scalarField(pw, x, T.Attribute);
        V.SetSize(3);
        V(0) = s;
        V(1) = pw ? 1.5 - 0.5 * s : 0.5 - 0.1 * x(1);
        V(2) = pw ? 0.7 : 2.0 + 0.3 * x(2);
    }
    bool pw;
};

/// A non-symmetric tensor times s(x); with `diagonal` the diagonal matrix of VectorField instead.
struct MatrixField : ostrel::MatrixEngine<MatrixField> {
    MatrixField(bool pw, bool diagonal) : MatrixEngine(3), pw(pw), diagonal(diagonal) {}
    void evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T, const fem::IntegrationPoint& ip) const {
        K.SetSize(3);
        if (diagonal) {
            fem::Vector v(3);
            VectorField(pw).evaluate(v, T, ip);
            K = 0.0;
            for (int i = 0; i < 3; ++i)
                K(i, i) = v(i);
            return;
        }
        const double s = scalarField(pw, point(T, ip), T.Attribute);
        const double base[3][3] = {{2.0, 0.3, 0.1}, {0.2, 1.5, 0.4}, {-0.1, 0.25, 1.0}};
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                K(r, c) = s * base[r][c];
    }
    bool pw, diagonal;
};

/// λ at (0, 0), μ at (1, 1), and values elsewhere that elasticity must not read.
struct LameSlot : ostrel::MatrixEngine<LameSlot> {
    explicit LameSlot(bool pw) : MatrixEngine(3), pw(pw) {}
    void evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T, const fem::IntegrationPoint& ip) const {
        K.SetSize(3);
        K = 7.0;
        K(0, 0) = Scalar(pw).evaluate(T, ip);
        K(1, 1) = Scalar(pw, 0.6).evaluate(T, ip);
    }
    bool pw;
};

// ---- meshes and comparisons -------------------------------------------------------------------------------

/// Two elements along x (hexahedra) or their twelve tetrahedra, attributes 1 (x < 1/2) and 2, sheared.
fem::Mesh shearedBox(bool tets) {
    fem::Mesh m = fem::Mesh::MakeCartesian3D(
        2, 1, 1, tets ? fem::Element::TETRAHEDRON : fem::Element::HEXAHEDRON, 1.0, 0.5, 0.5);
    fem::Vector c;
    for (int e = 0; e < m.GetNE(); ++e) {
        m.GetElementCenter(e, c);
        m.SetAttribute(e, c(0) < 0.5 ? 1 : 2);
    }
    m.SetAttributes();
    m.Transform([](const fem::Vector& x, fem::Vector& y) {
        y.SetSize(3);
        y(0) = x(0) + 0.2 * x(1);
        y(1) = x(1) + 0.1 * x(2);
        y(2) = 0.9 * x(2) + 0.15 * x(0);
    });
    return m;
}

std::vector<double> formAssemblyDense(const fem::SparseMatrix& A, bool transpose = false) {
    std::vector<double> D(std::size_t(A.Height()) * A.Width(), 0.0);
    for (int i = 0; i < A.Height(); ++i)
        for (int k = A.GetI()[i]; k < A.GetI()[i + 1]; ++k) {
            const int j = A.GetJ()[k];
            D[transpose ? std::size_t(j) * A.Height() + i : std::size_t(i) * A.Width() + j] += A.GetData()[k];
        }
    return D;
}

double formAssemblyMaxAbs(const std::vector<double>& a) {
    double m = 0.0;
    for (double v : a)
        m = std::max(m, std::abs(v));
    return m;
}

void formAssemblyExpectClose(const std::vector<double>& a, const std::vector<double>& b, double tol = 1e-12) {
    ASSERT_EQ(a.size(), b.size());
    const double scale = std::max(formAssemblyMaxAbs(b), 1e-300);
    double diff = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k)
        diff = std::max(diff, std::abs(a[k] - b[k]));
    EXPECT_LE(diff, tol * scale) << "max |a - b| = " << diff << ", max |b| = " << scale;
}

class FastFixture : public ::testing::Test {
protected:
    // Two threads, and every loop on both however small the test's mesh.
    void SetUp() override {
        threads = omp_get_max_threads();
        omp_set_num_threads(2);
        minWork = ostrel::Threads::set_min_work_per_thread(1);
        fi::initialize("/cpu/self", "");
    }
    void TearDown() override {
        fi::finalize();
        ostrel::Threads::set_min_work_per_thread(minWork);
        omp_set_num_threads(threads);
    }
    int threads = 1;
    std::int64_t minWork = 1;
};

TEST(FastIntegratorsEntryPoints, RefuseToRunBeforeInitialisation) {
    fem::Mesh mesh = shearedBox(true);
    fem::H1_FECollection h1(1, 3);
    fem::ND_FECollection nd(1, 3);
    fem::FiniteElementSpace space(&mesh, &h1), edges(&mesh, &nd);
    VectorField f(true);
    fem::Vector x, y1, y2;
    EXPECT_NE(formAssemblyErrorOf([&] {
                  fi::assembleCeedForms(space, TimeStamp(), {}, x, y1, x, y2);
              }).find("FastIntegrators::initialize must be called before assembleCeedForms."),
              std::string::npos);
    EXPECT_NE(formAssemblyErrorOf([&] {
                  fi::assembleCeedLinearForms(space, TimeStamp(), {});
              }).find("FastIntegrators::initialize must be called before assembleCeedLinearForms."),
              std::string::npos);
    EXPECT_NE(formAssemblyErrorOf([&] {
                  fi::assembleCeedHcurlLoad(edges, TimeStamp(), f, fem::Array<int>());
              }).find("FastIntegrators::initialize must be called before assembleCeedHcurlLoad."),
              std::string::npos);
}

// ---- the table ------------------------------------------------------------------------------------------

struct Case {
    CeedOperatorKind kind;
    int rank;
    bool tets;
    int p;
    bool pw; ///< per-attribute (declared constant) or affine coefficient
    std::string text() const {
        return "kind " + std::to_string(int(kind)) + ", rank " + std::to_string(rank) +
               (tets ? ", tets" : ", hexes") + ", p = " + std::to_string(p) +
               (pw ? ", piecewise-constant" : ", affine") + " coefficient";
    }
};

std::vector<Case> allCases() {
    struct KindRank {
        CeedOperatorKind kind;
        int rank;
    };
    const KindRank kinds[] = {{CeedOperatorKind::CurlCurl, 1},
                              {CeedOperatorKind::CurlCurl, 3},
                              {CeedOperatorKind::CurlCurl, 9},
                              {CeedOperatorKind::Mass, 1},
                              {CeedOperatorKind::Mass, 3},
                              {CeedOperatorKind::Mass, 9},
                              {CeedOperatorKind::Diffusion, 1},
                              {CeedOperatorKind::Diffusion, 3},
                              {CeedOperatorKind::Diffusion, 9},
                              {CeedOperatorKind::H1Mass, 1},
                              {CeedOperatorKind::DiffusionNewtonTangent, 3},
                              {CeedOperatorKind::DiffusionNewtonTangentSymmetric, 3},
                              {CeedOperatorKind::Elasticity, 9}};
    std::vector<Case> cases;
    for (const auto& kr : kinds)
        for (bool tets : {true, false})
            for (int p = 1; p <= 3; ++p)
                for (bool pw : {true, false})
                    cases.push_back({kr.kind, kr.rank, tets, p, pw});
    return cases;
}

/// The fast and the library matrix of one case.
struct CaseRun {
    explicit CaseRun(const Case& c, fem::Ordering::Type ordering = fem::Ordering::byNODES)
        : mesh(shearedBox(c.tets)), scalar(c.pw), vector(c.pw), matrix(c.pw, false), diagonal(c.pw, true),
          lame(c.pw), lambda(c.pw), mu(c.pw, 0.6) {
        const bool hcurl = c.kind == CeedOperatorKind::CurlCurl || c.kind == CeedOperatorKind::Mass;
        if (hcurl)
            fec = std::make_unique<fem::ND_FECollection>(c.p, 3);
        else
            fec = std::make_unique<fem::H1_FECollection>(c.p, 3);
        const int vdim = c.kind == CeedOperatorKind::Elasticity ? 3 : 1;
        space = std::make_unique<fem::FiniteElementSpace>(&mesh, fec.get(), vdim, ordering);

        spec.op = c.kind;
        spec.coefficientOrder = c.pw ? 0 : 1;
        const int offset = spec.coefficientOrder;
        if (c.kind == CeedOperatorKind::Elasticity)
            spec.matrix = &lame;
        else if (c.rank == 9)
            spec.matrix = &matrix;
        else if (c.rank == 3)
            spec.vector = &vector;
        else
            spec.scalar = &scalar;

        fem::BilinearForm a(space.get());
        bool transposeReference = false, symmetrise = false;
        switch (c.kind) {
        case CeedOperatorKind::CurlCurl:
            spec.orderDeficit = 2;
            if (c.rank == 1) a.AddDomainIntegrator(new Ordered<fem::CurlCurlIntegrator, 2>(offset, scalar));
            if (c.rank == 3) a.AddDomainIntegrator(new Ordered<fem::CurlCurlIntegrator, 2>(offset, vector));
            if (c.rank == 9)
                a.AddDomainIntegrator(new Ordered<fem::CurlCurlIntegrator, 2>(
                    offset, static_cast<fem::MatrixCoefficient&>(matrix)));
            break;
        case CeedOperatorKind::Mass:
            if (c.rank == 1)
                a.AddDomainIntegrator(new Ordered<fem::VectorFEMassIntegrator, 0>(offset, scalar));
            if (c.rank == 3)
                a.AddDomainIntegrator(new Ordered<fem::VectorFEMassIntegrator, 0>(offset, vector));
            if (c.rank == 9)
                a.AddDomainIntegrator(new Ordered<fem::VectorFEMassIntegrator, 0>(
                    offset, static_cast<fem::MatrixCoefficient&>(matrix)));
            break;
        case CeedOperatorKind::Diffusion:
            spec.orderDeficit = 2;
            if (c.rank == 1) a.AddDomainIntegrator(new Ordered<fem::DiffusionIntegrator, 2>(offset, scalar));
            if (c.rank == 3)
                a.AddDomainIntegrator(new Ordered<fem::DiffusionIntegrator, 2>(
                    offset, static_cast<fem::MatrixCoefficient&>(diagonal)));
            if (c.rank == 9)
                a.AddDomainIntegrator(new Ordered<fem::DiffusionIntegrator, 2>(
                    offset, static_cast<fem::MatrixCoefficient&>(matrix)));
            break;
        case CeedOperatorKind::H1Mass:
            a.AddDomainIntegrator(new Ordered<fem::MassIntegrator, 0>(offset, scalar));
            break;
        case CeedOperatorKind::DiffusionNewtonTangent:
        case CeedOperatorKind::DiffusionNewtonTangentSymmetric:
            // ∫ u c·∇v is the transpose of the convection form ∫ (c·∇u) v.
            a.AddDomainIntegrator(new Ordered<fem::ConvectionIntegrator, 0>(offset, vector));
            transposeReference = c.kind == CeedOperatorKind::DiffusionNewtonTangent;
            symmetrise = !transposeReference;
            break;
        case CeedOperatorKind::Elasticity:
            spec.orderDeficit = 2;
            a.AddDomainIntegrator(new Ordered<fem::ElasticityIntegrator, 2>(offset, lambda, mu));
            break;
        }
        a.Assemble(0);
        a.Finalize(0);
        reference = formAssemblyDense(a.SpMat(), transposeReference);
        if (symmetrise) {
            const auto t = formAssemblyDense(a.SpMat(), true);
            for (std::size_t k = 0; k < reference.size(); ++k)
                reference[k] = 0.5 * (reference[k] + t[k]);
        }
    }

    fem::Mesh mesh;
    Scalar scalar;
    VectorField vector;
    MatrixField matrix, diagonal;
    LameSlot lame;
    Scalar lambda, mu;
    std::unique_ptr<fem::FiniteElementCollection> fec;
    std::unique_ptr<fem::FiniteElementSpace> space;
    CeedFormSpec spec;
    std::vector<double> reference;
};

TEST_F(FastFixture, EveryKindAndRankEqualsTheElementByElementMatrix) {
    for (const Case& c : allCases()) {
        SCOPED_TRACE(c.text());
        CaseRun run(c);
        fem::Vector x, y1, y2;
        const auto A = fi::assembleCeedForms(*run.space, TimeStamp(), {run.spec}, x, y1, x, y2);
        ASSERT_EQ(A->Height(), run.space->GetVSize());
        formAssemblyExpectClose(formAssemblyDense(*A), run.reference);
        EXPECT_EQ(y1.Size(), run.space->GetVSize());
        EXPECT_EQ(y1.Normlinf(), 0.0);
    }
}

TEST_F(FastFixture, ElasticityOnComponentOrderedSpacesEqualsTheLibrary) {
    for (int p = 1; p <= 2; ++p) {
        const Case c{CeedOperatorKind::Elasticity, 9, true, p, false};
        SCOPED_TRACE(c.text());
        CaseRun run(c, fem::Ordering::byVDIM);
        fem::Vector x, y1, y2;
        const auto A = fi::assembleCeedForms(*run.space, TimeStamp(), {run.spec}, x, y1, x, y2);
        formAssemblyExpectClose(formAssemblyDense(*A), run.reference);
    }
}

TEST_F(FastFixture, SideProductsAreTheAssembledOperatorsAppliedToTheirVectors) {
    CaseRun diffusion(Case{CeedOperatorKind::Diffusion, 1, true, 2, false});
    fem::FiniteElementSpace& space = *diffusion.space;
    Scalar two(true, 2.0);
    CeedFormSpec k = diffusion.spec, newton = diffusion.spec, aux = diffusion.spec, mass;
    newton.newtonResidual = true;
    aux.auxSource = true;
    aux.scalar = &two;
    mass.op = CeedOperatorKind::H1Mass;
    mass.scalar = &two;
    mass.coefficientOrder = 0;
    mass.newtonResidual = true;
    mass.auxSource = true;

    fem::Vector x1(space.GetVSize()), x2(space.GetVSize()), y1, y2, none1, none2;
    for (int i = 0; i < x1.Size(); ++i) {
        x1(i) = std::sin(1.0 + i);
        x2(i) = std::cos(0.5 * i);
    }
    const auto all = fi::assembleCeedForms(space, TimeStamp(), {k, newton, aux, mass}, x1, y1, x2, y2);
    const auto newtonOnly = fi::assembleCeedForms(space, TimeStamp(), {newton, mass}, x1, none1, x2, none2);
    const auto auxOnly = fi::assembleCeedForms(space, TimeStamp(), {aux, mass}, x1, none1, x2, none2);
    fem::Vector ax1(x1.Size()), ax2(x2.Size());
    newtonOnly->Mult(x1, ax1);
    auxOnly->Mult(x2, ax2);
    formAssemblyExpectClose({y1.GetData(), y1.GetData() + y1.Size()},
                            {ax1.GetData(), ax1.GetData() + ax1.Size()});
    formAssemblyExpectClose({y2.GetData(), y2.GetData() + y2.Size()},
                            {ax2.GetData(), ax2.GetData() + ax2.Size()});

    // Forms of equal key are summed: the matrix of {k, newton, mass} is 2 k + mass.
    fem::BilinearForm m(&space);
    m.AddDomainIntegrator(new Ordered<fem::MassIntegrator, 0>(0, two));
    m.Assemble(0);
    m.Finalize(0);
    const auto massDense = formAssemblyDense(m.SpMat());
    const auto sum = fi::assembleCeedForms(space, TimeStamp(), {k, newton, mass}, x1, none1, x2, none2);
    auto expectedSum = diffusion.reference;
    for (std::size_t i = 0; i < expectedSum.size(); ++i)
        expectedSum[i] = 2.0 * expectedSum[i] + massDense[i];
    formAssemblyExpectClose(formAssemblyDense(*sum), expectedSum);
    (void)all;
}

// A re-assembly of several form groups (each later group's values go through the chunks' kept scratch)
// gives what an assembly from an empty cache gives, bit for bit: matrix and side products, with the
// coefficients and the product's vector changed in between, on one thread and on three.
TEST_F(FastFixture, ReassemblyOfSeveralFormGroupsEqualsAFreshAssembly) {
    const int threadsBefore = omp_get_max_threads();
    for (const int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        omp_set_num_threads(threads);
        CaseRun diffusion(Case{CeedOperatorKind::Diffusion, 1, true, 2, false});
        fem::FiniteElementSpace& space = *diffusion.space;
        Scalar two(true, 2.0), three(true, 3.0);
        CeedFormSpec k = diffusion.spec, mass;
        k.newtonResidual = true;
        mass.op = CeedOperatorKind::H1Mass;
        mass.coefficientOrder = 0;
        mass.newtonResidual = true;
        fem::Vector x(space.GetVSize()), y, none;
        const auto assemble = [&](Scalar& massCoefficient, double phase) {
            for (int i = 0; i < x.Size(); ++i)
                x(i) = std::sin(phase + i);
            mass.scalar = &massCoefficient;
            y.SetSize(x.Size());
            y = 0.0;
            return fi::assembleCeedForms(space, TimeStamp(), {k, mass}, x, y, x, none);
        };
        const auto first = assemble(two, 1.0);
        const auto again = assemble(three, 2.0);
        const fem::Vector yAgain = y;
        fi::clearCache();
        const auto fresh = assemble(three, 2.0);
        ASSERT_EQ(again->NumNonZeroElems(), fresh->NumNonZeroElems());
        for (int e = 0; e < fresh->NumNonZeroElems(); ++e) {
            ASSERT_EQ(again->GetJ()[e], fresh->GetJ()[e]);
            ASSERT_EQ(again->GetData()[e], fresh->GetData()[e]) << "entry " << e;
        }
        for (int i = 0; i < y.Size(); ++i)
            ASSERT_EQ(yAgain(i), y(i)) << "row " << i;
        // The coefficients changed the matrix: the first assembly's values are not the ones compared.
        EXPECT_NE(first->GetData()[0], fresh->GetData()[0]);
    }
    omp_set_num_threads(threadsBefore);
}

// Element matrices added straight into the matrix give the matrix of the COO values and their map bit
// for bit (pattern and values), for H1 and H(curl) forms, a non-symmetric one included, on one chunk and
// on three (with rows that several chunks reach), and again on a re-assembly.
// A form that only adds to the matrix (no side product) is assembled together with a form of the same
// kind, rank and rule that has side products: the matrix is still the sum of all forms, and the side
// products are still those of the flagged forms alone (the matrix-only form must not leak into them).
// The table varies the operator, the rank, the element, the order, and where the matrix-only form
// stands; a second flagged form of the same kind (aux only) keeps products of its own.
TEST_F(FastFixture, AMatrixOnlyFormSharesTheOperatorButNotTheSideProductsOfItsKind) {
    struct Joined {
        CeedOperatorKind kind;
        int rank;
        bool tets;
        int p;
        bool matrixOnlyFirst;
    };
    const Joined table[] = {
        {CeedOperatorKind::Mass, 9, false, 1, false},     {CeedOperatorKind::Mass, 9, true, 2, true},
        {CeedOperatorKind::Mass, 1, false, 2, true},      {CeedOperatorKind::CurlCurl, 9, true, 1, false},
        {CeedOperatorKind::CurlCurl, 1, false, 2, false}, {CeedOperatorKind::Diffusion, 9, false, 2, true}};
    for (const Joined& j : table) {
        const Case c{j.kind, j.rank, j.tets, j.p, false};
        SCOPED_TRACE(c.text() + (j.matrixOnlyFirst ? ", matrix-only form first" : ", matrix-only form last"));
        CaseRun run(c);
        fem::FiniteElementSpace& space = *run.space;
        Scalar three(false, 3.0), half(true, 0.5);
        CeedFormSpec flagged = run.spec, only = run.spec, auxOnly = run.spec, other;
        flagged.newtonResidual = true;
        flagged.auxSource = true;
        // The matrix-only form has another coefficient of the same rank.
        if (j.rank == 9)
            only.matrix = &run.diagonal;
        else
            only.scalar = &three;
        auxOnly.auxSource = true;
        if (j.rank == 9)
            auxOnly.matrix = &run.matrix;
        else
            auxOnly.scalar = &half;
        auxOnly.coefficientOrder = 0;
        // A form of another kind with the Newton flag: its products come from its own matrix.
        other.op = j.kind == CeedOperatorKind::Diffusion ? CeedOperatorKind::H1Mass : CeedOperatorKind::Mass;
        other.scalar = &half;
        other.coefficientOrder = 0;
        other.newtonResidual = true;

        fem::Vector x1(space.GetVSize()), x2(space.GetVSize()), y1, y2, none1, none2;
        for (int i = 0; i < x1.Size(); ++i) {
            x1(i) = std::sin(1.0 + i);
            x2(i) = std::cos(0.5 * i);
        }
        std::vector<CeedFormSpec> specs = {flagged, auxOnly, other};
        specs.insert(j.matrixOnlyFirst ? specs.begin() : specs.end(), only);
        const auto all = fi::assembleCeedForms(space, TimeStamp(), specs, x1, y1, x2, y2);

        // Each form alone, and the products of the flagged ones.
        std::vector<double> expected(std::size_t(space.GetVSize()) * space.GetVSize(), 0.0);
        fem::Vector e1(space.GetVSize()), e2(space.GetVSize()), product(space.GetVSize());
        e1 = 0.0;
        e2 = 0.0;
        for (const CeedFormSpec& alone : {flagged, only, auxOnly, other}) {
            CeedFormSpec plain = alone;
            plain.newtonResidual = plain.auxSource = false;
            const auto A = fi::assembleCeedForms(space, TimeStamp(), {plain}, x1, none1, x2, none2);
            const auto dense = formAssemblyDense(*A);
            for (std::size_t k = 0; k < expected.size(); ++k)
                expected[k] += dense[k];
            if (alone.newtonResidual) {
                A->Mult(x1, product);
                e1 += product;
            }
            if (alone.auxSource) {
                A->Mult(x2, product);
                e2 += product;
            }
        }
        formAssemblyExpectClose(formAssemblyDense(*all), expected);
        formAssemblyExpectClose({y1.GetData(), y1.GetData() + y1.Size()},
                                {e1.GetData(), e1.GetData() + e1.Size()});
        formAssemblyExpectClose({y2.GetData(), y2.GetData() + y2.Size()},
                                {e2.GetData(), e2.GetData() + e2.Size()});

        // The same forms with zero vectors (no side products): the matrix alone, the same numbers.
        fem::Vector zero(space.GetVSize());
        zero = 0.0;
        const auto quiet = fi::assembleCeedForms(space, TimeStamp(), specs, zero, none1, zero, none2);
        formAssemblyExpectClose(formAssemblyDense(*quiet), expected);
        EXPECT_EQ(none1.Normlinf(), 0.0);
        EXPECT_EQ(none2.Normlinf(), 0.0);
        // The two joined forms alone make one operator, filled element by element.
        std::vector<double> pair(expected.size(), 0.0);
        for (const CeedFormSpec& alone : {flagged, only}) {
            CeedFormSpec plain = alone;
            plain.newtonResidual = plain.auxSource = false;
            const auto dense =
                formAssemblyDense(*fi::assembleCeedForms(space, TimeStamp(), {plain}, x1, none1, x2, none2));
            for (std::size_t k = 0; k < pair.size(); ++k)
                pair[k] += dense[k];
        }
        const auto joined =
            fi::assembleCeedForms(space, TimeStamp(), {only, flagged}, zero, none1, zero, none2);
        formAssemblyExpectClose(formAssemblyDense(*joined), pair);
    }
}

/// A 3 × 3 engine of the element map at the point, s·(w·I + J/10) with w the weight and J the Jacobian:
/// point by point through the transformation, and (MapFieldBatch) element by element from the mapped
/// points, with the same numbers.
struct MapField : ostrel::MatrixEngine<MapField> {
    explicit MapField(double s) : MatrixEngine(3), s(s) {}
    void evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T, const fem::IntegrationPoint&) const {
        K.SetSize(3);
        const fem::DenseMatrix& J = T.Jacobian();
        const double w = T.Weight();
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r)
                K(r, c) = s * ((r == c ? w : 0.0) + 0.1 * J(r, c));
    }
    double s;
};
struct MapFieldBatch : MapField, ostrel::MatrixBatchEngine {
    using MapField::MapField;
    bool evaluateAt(const ostrel::ElementPoints& points, double* values) const override {
        if (!points.mapped()) return false;
        for (int q = 0; q < points.size(); ++q) {
            const ostrel::PointJacobian& m = points.jacobian(q);
            const double w = points.weight(q);
            for (int c = 0; c < 3; ++c)
                for (int r = 0; r < 3; ++r)
                    values[9 * q + r + 3 * c] = s * ((r == c ? w : 0.0) + 0.1 * m.A[c][r]);
        }
        return true;
    }
};

// Engines that evaluate whole elements share the element's mapped points when they integrate on the
// same rule: with two rules in one assembly, and after the mesh moved, every engine still sees its own
// element's map at its own points (the point-by-point engines' numbers, bit for bit).
TEST_F(FastFixture, WholeElementEnginesSeeTheirOwnElementRuleAndMesh) {
    omp_set_num_threads(1); // one thread evaluates every assembly: it must not carry an element over
    for (bool tets : {false, true}) {
        SCOPED_TRACE(tets ? "tetrahedra" : "hexahedra");
        CaseRun run(Case{CeedOperatorKind::Mass, 9, tets, 1, false});
        MapFieldBatch batchOne(1.0), batchTwo(-0.5), batchThree(2.0);
        MapField pointOne(1.0), pointTwo(-0.5), pointThree(2.0);
        fem::Array<int> firstRegion({1, 0});
        const auto formsOf = [&](const fem::MatrixCoefficient& a, const fem::MatrixCoefficient& b,
                                 const fem::MatrixCoefficient& c) {
            CeedFormSpec first = run.spec, second = run.spec, third = run.spec;
            // The first and the last form share a group and its rule, the middle one has another: each
            // element is evaluated on the first rule, the second, then the first again.
            first.matrix = &a;
            first.auxSource = true;
            second.matrix = &b;
            second.coefficientOrder = 3;
            third.matrix = &c;
            third.auxSource = true;
            // Only the first region: one hexahedron, evaluated first and last by every assembly.
            for (CeedFormSpec* form : {&first, &second, &third})
                form->marker = &firstRegion;
            return std::vector<CeedFormSpec>{first, second, third};
        };
        fem::Vector x(run.space->GetVSize()), y1, y2;
        for (int i = 0; i < x.Size(); ++i)
            x(i) = std::sin(0.3 + i);
        for (int stamp : {11, 12}) {
            if (stamp == 12)
                run.mesh.Transform([](const fem::Vector& p, fem::Vector& q) {
                    q.SetSize(3);
                    q(0) = p(0) + 0.05 * p(1) * p(2);
                    q(1) = 1.1 * p(1);
                    q(2) = p(2) - 0.1 * p(0) * p(0);
                });
            const auto batch = fi::assembleCeedForms(*run.space, TimeStamp(stamp),
                                                     formsOf(batchOne, batchTwo, batchThree), x, y1, x, y2);
            fem::Vector batchAux(y2);
            const auto point = fi::assembleCeedForms(*run.space, TimeStamp(stamp),
                                                     formsOf(pointOne, pointTwo, pointThree), x, y1, x, y2);
            EXPECT_EQ(formAssemblyDense(*batch), formAssemblyDense(*point)) << "mesh " << stamp;
            for (int i = 0; i < y2.Size(); ++i)
                ASSERT_EQ(batchAux(i), y2(i)) << "mesh " << stamp << ", entry " << i;
        }
    }
}

TEST_F(FastFixture, ElementFillIsTheCooRouteBitForBit) {
    const Case cases[] = {{CeedOperatorKind::Diffusion, 1, true, 1, true},
                          {CeedOperatorKind::Diffusion, 9, false, 2, false},
                          {CeedOperatorKind::H1Mass, 1, true, 3, false},
                          {CeedOperatorKind::DiffusionNewtonTangent, 3, true, 2, false},
                          {CeedOperatorKind::CurlCurl, 1, true, 2, true},
                          {CeedOperatorKind::Mass, 3, false, 1, false}};
    std::uint64_t stamp = 40;
    // The element matrices of the forms' operators throughout (the tables of the diffusion form on
    // straight tetrahedra are compared with them in their own test).
    const bool tables = fi::internal::setAffineDiffusion(false);
    for (const int threads : {1, 3}) {
        // One chunk of elements per thread the backend starts with.
        fi::finalize();
        omp_set_num_threads(threads);
        fi::initialize("/cpu/self", "");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.text() + ", " + std::to_string(threads) + " threads");
            CaseRun run(c);
            run.mesh.UniformRefinement();
            run.space->Update();
            const TimeStamp at(++stamp);
            fem::Vector x, y1, y2;
            const auto direct = fi::assembleCeedForms(*run.space, at, {run.spec}, x, y1, x, y2);
            const auto again = fi::assembleCeedForms(*run.space, at, {run.spec}, x, y1, x, y2);
            // Its operators computed the geometry at their points: no records were stored.
            for (const auto& chunk : fi::getOrBuildCache(*run.space, at, fi::BaseGeometry::OnRequest).chunks)
                for (const auto& part : chunk.parts) {
                    EXPECT_EQ(part.qdata, nullptr);
                    for (const auto& [degree, bundle] : part.bundles)
                        EXPECT_FALSE(bundle.data) << "degree " << degree;
                }
            const bool previous = fi::internal::setElementFill(false);
            const auto coo = fi::assembleCeedForms(*run.space, at, {run.spec}, x, y1, x, y2);
            fi::internal::setElementFill(previous);
            for (const fem::SparseMatrix* A : {direct.get(), again.get()}) {
                ASSERT_EQ(A->NumNonZeroElems(), coo->NumNonZeroElems());
                const int n = run.space->GetVSize(), nnz = coo->NumNonZeroElems();
                EXPECT_TRUE(std::equal(A->GetI(), A->GetI() + n + 1, coo->GetI()));
                EXPECT_TRUE(std::equal(A->GetJ(), A->GetJ() + nnz, coo->GetJ()));
                for (int k = 0; k < nnz; ++k)
                    ASSERT_EQ(A->GetData()[k], coo->GetData()[k]) << "entry " << k;
            }
            const fi::HcurlAssemblyCache& cache =
                fi::getOrBuildCache(*run.space, at, fi::BaseGeometry::OnRequest);
            ASSERT_EQ(cache.chunks.size(), std::size_t(threads));
            ASSERT_TRUE(cache.csrPattern.has_value());
            const std::vector<int>& owners = cache.csrPattern->rowOwners();
            EXPECT_EQ(std::count(owners.begin(), owners.end(), -1) != 0, threads > 1);
        }
    }
    fi::internal::setAffineDiffusion(tables);
}

// The diffusion form with a scalar coefficient on straight tetrahedra takes its element matrices from
// tables: the same matrix as the form's operator gives, to round-off, at orders 1-3, with a coefficient
// per attribute, with a varying coefficient at order 1 (its weighted mean), on as many threads as one
// (bit for bit). A varying coefficient at higher orders, curved elements and other coefficient ranks
// keep the operator's route.
TEST_F(FastFixture, DiffusionOnStraightTetrahedraFromTablesIsTheOperatorsMatrix) {
    struct Row {
        int p;
        bool pw;
        int rank;
        bool curved;
        bool tables; // the route expected
    };
    const Row rows[] = {{1, true, 1, false, true},  {2, true, 1, false, true},   {3, true, 1, false, true},
                        {1, false, 1, false, true}, {2, false, 1, false, false}, {3, false, 1, false, false},
                        {1, true, 1, true, false},  {2, true, 1, true, false},   {1, true, 9, false, false},
                        {2, true, 3, false, false}};
    std::uint64_t stamp = 400;
    for (const Row& row : rows) {
        const Case c{CeedOperatorKind::Diffusion, row.rank, true, row.p, row.pw};
        SCOPED_TRACE(c.text() + (row.curved ? ", curved" : ", straight"));
        CaseRun run(c);
        run.mesh.UniformRefinement();
        if (row.curved) {
            run.mesh.SetCurvature(2);
            run.mesh.Transform([](const fem::Vector& x, fem::Vector& y) {
                y = x;
                y(0) = x(0) + 0.1 * x(1) * x(1);
                y(2) = x(2) + 0.05 * x(0) * x(1);
            });
        }
        run.space->Update();
        fem::Vector x, y1, y2;
        std::unique_ptr<fem::SparseMatrix> byThreads[2];
        for (const int threads : {1, 3}) {
            fi::finalize();
            omp_set_num_threads(threads);
            fi::initialize("/cpu/self", "");
            const auto before = fi::internal::affineDiffusionCount();
            byThreads[threads > 1] =
                fi::assembleCeedForms(*run.space, TimeStamp(++stamp), {run.spec}, x, y1, x, y2);
            EXPECT_EQ(fi::internal::affineDiffusionCount() - before, row.tables ? 1u : 0u)
                << threads << " threads";
        }
        const bool previous = fi::internal::setAffineDiffusion(false);
        const auto general = fi::assembleCeedForms(*run.space, TimeStamp(++stamp), {run.spec}, x, y1, x, y2);
        fi::internal::setAffineDiffusion(previous);
        const int n = run.space->GetVSize(), nnz = general->NumNonZeroElems();
        double scale = 0.0;
        for (int k = 0; k < nnz; ++k)
            scale = std::max(scale, std::abs(general->GetData()[k]));
        for (const auto& A : byThreads) {
            ASSERT_EQ(A->NumNonZeroElems(), nnz);
            ASSERT_TRUE(std::equal(A->GetI(), A->GetI() + n + 1, general->GetI()));
            ASSERT_TRUE(std::equal(A->GetJ(), A->GetJ() + nnz, general->GetJ()));
            for (int k = 0; k < nnz; ++k)
                ASSERT_NEAR(A->GetData()[k], general->GetData()[k], 1e-13 * scale) << "entry " << k;
            for (int k = 0; k < nnz; ++k)
                ASSERT_EQ(A->GetData()[k], byThreads[0]->GetData()[k]) << "entry " << k << " on 3 threads";
        }
    }
}

// First-order Nédélec curl-curl and mass forms on straight tetrahedra take their element matrices and side
// products from closed forms in one pass: the matrix, y1 and y2 equal the operators' to round-off, for the
// transient magnetic model's set of forms (curl-curl and regularising mass with Newton residuals, an eddy
// mass with both side products, a matrix-only mass joined to a flagged group), with piecewise-constant and
// varying coefficients, on one thread and on three (the matrix bit for bit the same on both). Second
// order, hexahedra, curved cells and tensor coefficients keep the operators.
TEST_F(FastFixture, NedelecFormsOnStraightTetrahedraInOnePassAreTheOperatorsMatrices) {
    struct Row {
        int p;
        bool tets, curved, pw;
        int massRank;
        bool route; // the one-pass route expected
    };
    const Row rows[] = {{1, true, false, true, 1, true},  {1, true, false, false, 1, true},
                        {2, true, false, true, 1, false}, {1, false, false, true, 1, false},
                        {1, true, true, true, 1, false},  {1, true, false, true, 3, false}};
    std::uint64_t stamp = 900;
    const int threadsBefore = omp_get_max_threads();
    for (const Row& row : rows) {
        const Case c{CeedOperatorKind::CurlCurl, 1, row.tets, row.p, row.pw};
        SCOPED_TRACE(c.text() + (row.curved ? ", curved" : "") + ", mass rank " +
                     std::to_string(row.massRank));
        CaseRun run(c);
        run.mesh.UniformRefinement();
        if (row.curved) {
            run.mesh.SetCurvature(2);
            run.mesh.Transform([](const fem::Vector& x, fem::Vector& y) {
                y = x;
                y(0) = x(0) + 0.1 * x(1) * x(1);
            });
        }
        run.space->Update();
        Scalar small(row.pw, 0.01), eddy(true, 5.0), joined(row.pw, 0.3);
        CeedFormSpec curl = run.spec, regular, conduct, matrixOnly;
        curl.newtonResidual = true;
        regular.op = conduct.op = matrixOnly.op = CeedOperatorKind::Mass;
        regular.coefficientOrder = row.pw ? 0 : 1;
        regular.newtonResidual = true;
        if (row.massRank == 3)
            regular.vector = &run.vector;
        else
            regular.scalar = &small;
        conduct.scalar = &eddy;
        conduct.newtonResidual = conduct.auxSource = true;
        matrixOnly.scalar = &joined;
        matrixOnly.coefficientOrder = regular.coefficientOrder;
        const std::vector<CeedFormSpec> specs = {curl, regular, matrixOnly, conduct};
        const int n = run.space->GetVSize();
        fem::Vector x1(n), x2(n);
        for (int i = 0; i < n; ++i) {
            x1(i) = std::sin(1.0 + i);
            x2(i) = std::cos(0.5 * i);
        }
        fem::Vector y1[2], y2[2];
        std::unique_ptr<fem::SparseMatrix> byThreads[2];
        for (const int threads : {1, 3}) {
            fi::finalize();
            omp_set_num_threads(threads);
            fi::initialize("/cpu/self", "");
            const auto before = fi::internal::affineNedelecCount();
            byThreads[threads > 1] = fi::assembleCeedForms(*run.space, TimeStamp(++stamp), specs, x1,
                                                           y1[threads > 1], x2, y2[threads > 1]);
            EXPECT_EQ(fi::internal::affineNedelecCount() - before, row.route ? 1u : 0u)
                << threads << " threads";
        }
        const bool previous = fi::internal::setAffineNedelec(false);
        fem::Vector g1, g2;
        const auto general = fi::assembleCeedForms(*run.space, TimeStamp(++stamp), specs, x1, g1, x2, g2);
        fi::internal::setAffineNedelec(previous);
        const int nnz = general->NumNonZeroElems();
        double scale = 0.0;
        for (int k = 0; k < nnz; ++k)
            scale = std::max(scale, std::abs(general->GetData()[k]));
        for (int k = 0; k < 2; ++k) {
            const fem::SparseMatrix& A = *byThreads[k];
            ASSERT_EQ(A.NumNonZeroElems(), nnz);
            ASSERT_TRUE(std::equal(A.GetI(), A.GetI() + n + 1, general->GetI()));
            ASSERT_TRUE(std::equal(A.GetJ(), A.GetJ() + nnz, general->GetJ()));
            for (int e = 0; e < nnz; ++e) {
                ASSERT_NEAR(A.GetData()[e], general->GetData()[e], 1e-13 * scale) << "entry " << e;
                ASSERT_EQ(A.GetData()[e], byThreads[0]->GetData()[e]) << "entry " << e << " on 3 threads";
            }
            formAssemblyExpectClose({y1[k].GetData(), y1[k].GetData() + n}, {g1.GetData(), g1.GetData() + n});
            formAssemblyExpectClose({y2[k].GetData(), y2[k].GetData() + n}, {g2.GetData(), g2.GetData() + n});
        }
        // The side products are the flagged forms' alone: y2 is the eddy mass applied to x2.
        const auto eddyOnly =
            fi::assembleCeedForms(*run.space, TimeStamp(++stamp), {conduct}, x1, g1, x2, g2);
        fem::Vector expected(n);
        eddyOnly->Mult(x2, expected);
        formAssemblyExpectClose({y2[0].GetData(), y2[0].GetData() + n},
                                {expected.GetData(), expected.GetData() + n});
    }
    omp_set_num_threads(threadsBefore);
}

// The elasticity form's element matrices computed in place of its operator and added straight into the rows:
// the matrix equals the operator's to round-off, on tetrahedra (tables: piecewise-constant λ, μ) and wherever
// the sum runs over the points (varying λ and μ, hexahedra, curved cells), on node- and component-ordered
// spaces, second and third order on tetrahedra, first and second on hexahedra, and it is bit for bit the same
// on one thread and on three. A form with a side product and first-order tetrahedra keep the operator.
TEST_F(FastFixture, ElasticityElementMatricesStraightIntoTheRowsAreTheOperatorsMatrix) {
    struct Row {
        int p;
        bool tets, curved, pw, byVdim, newton;
        bool route; // the direct route expected
    };
    const Row rows[] = {
        {1, true, false, true, true, false, false},   {2, true, false, true, false, false, true},
        {2, true, false, false, true, false, true},   {1, true, false, false, false, false, false},
        {3, true, false, true, true, false, true},    {1, false, false, true, true, false, true},
        {2, false, false, false, false, false, true}, {2, true, true, true, true, false, true},
        {2, false, true, false, true, false, true},   {2, true, false, true, true, true, false}};
    std::uint64_t stamp = 1900;
    const int threadsBefore = omp_get_max_threads();
    for (const Row& row : rows) {
        const Case c{CeedOperatorKind::Elasticity, 9, row.tets, row.p, row.pw};
        SCOPED_TRACE(c.text() + (row.curved ? ", curved" : "") +
                     (row.byVdim ? ", by components" : ", by nodes") + (row.newton ? ", side product" : ""));
        CaseRun run(c, row.byVdim ? fem::Ordering::byVDIM : fem::Ordering::byNODES);
        run.mesh.UniformRefinement();
        if (row.curved) {
            run.mesh.SetCurvature(2);
            run.mesh.Transform([](const fem::Vector& x, fem::Vector& y) {
                y = x;
                y(0) = x(0) + 0.1 * x(1) * x(1);
                y(2) = x(2) - 0.05 * x(0) * x(1);
            });
        }
        run.space->Update();
        CeedFormSpec spec = run.spec;
        spec.newtonResidual = row.newton;
        const int n = run.space->GetVSize();
        fem::Vector x1(n), x2;
        for (int i = 0; i < n; ++i)
            x1(i) = std::sin(1.0 + i);
        fem::Vector y1[2], y2;
        std::unique_ptr<fem::SparseMatrix> byThreads[2];
        for (const int threads : {1, 3}) {
            fi::finalize();
            omp_set_num_threads(threads);
            fi::initialize("/cpu/self", "");
            const auto before = fi::internal::directElasticityCount();
            // Twice: the second assembly reuses the kept pattern.
            for (int k = 0; k < 2; ++k)
                byThreads[threads > 1] = fi::assembleCeedForms(*run.space, TimeStamp(++stamp), {spec}, x1,
                                                               y1[threads > 1], x2, y2);
            EXPECT_EQ(fi::internal::directElasticityCount() - before, row.route ? 2u : 0u)
                << threads << " threads";
        }
        const bool previous = fi::internal::setDirectElasticity(false);
        fem::Vector g1;
        const auto general = fi::assembleCeedForms(*run.space, TimeStamp(++stamp), {spec}, x1, g1, x2, y2);
        fi::internal::setDirectElasticity(previous);
        const int nnz = general->NumNonZeroElems();
        double scale = 0.0;
        for (int k = 0; k < nnz; ++k)
            scale = std::max(scale, std::abs(general->GetData()[k]));
        ASSERT_GT(scale, 0.0);
        for (int k = 0; k < 2; ++k) {
            const fem::SparseMatrix& A = *byThreads[k];
            ASSERT_EQ(A.NumNonZeroElems(), nnz);
            ASSERT_TRUE(std::equal(A.GetI(), A.GetI() + n + 1, general->GetI()));
            ASSERT_TRUE(std::equal(A.GetJ(), A.GetJ() + nnz, general->GetJ()));
            for (int e = 0; e < nnz; ++e) {
                ASSERT_NEAR(A.GetData()[e], general->GetData()[e], 1e-13 * scale) << "entry " << e;
                ASSERT_EQ(A.GetData()[e], byThreads[0]->GetData()[e]) << "entry " << e << " on 3 threads";
            }
            if (row.newton)
                formAssemblyExpectClose({y1[k].GetData(), y1[k].GetData() + n},
                                        {g1.GetData(), g1.GetData() + n});
        }
    }
    omp_set_num_threads(threadsBefore);
}

// A flattened element is refused on the element-by-element route as on the stored geometry's.
TEST_F(FastFixture, ElementFillRefusesADegenerateElementAsTheStoredGeometryDoes) {
    CaseRun run(Case{CeedOperatorKind::Diffusion, 1, true, 1, true});
    run.mesh.Transform([](const fem::Vector& x, fem::Vector& y) {
        y = x;
        y(0) = std::min(x(0), 0.5); // the elements beyond x = 0.5 lose their volume
    });
    fem::Vector x, y1, y2;
    std::string messages[2];
    for (const bool direct : {true, false}) {
        const bool previous = fi::internal::setElementFill(direct);
        messages[direct] = formAssemblyErrorOf(
            [&] { fi::assembleCeedForms(*run.space, TimeStamp(70 + direct), {run.spec}, x, y1, x, y2); });
        fi::internal::setElementFill(previous);
    }
    EXPECT_NE(messages[1].find("degenerate element in geometry group 'group 0': element "), std::string::npos)
        << messages[1];
    EXPECT_EQ(messages[1], messages[0]);
}

TEST_F(FastFixture, CacheIsReusedUntilTheMeshChanges) {
    CaseRun run(Case{CeedOperatorKind::H1Mass, 1, false, 2, true});
    fem::Vector x, y1, y2;
    const auto builds = fi::internal::cacheBuildCount();
    const auto first = fi::assembleCeedForms(*run.space, TimeStamp(5), {run.spec}, x, y1, x, y2);
    const auto again = fi::assembleCeedForms(*run.space, TimeStamp(5), {run.spec}, x, y1, x, y2);
    EXPECT_EQ(fi::internal::cacheBuildCount(), builds + 1);
    EXPECT_EQ(formAssemblyDense(*first), formAssemblyDense(*again));

    fi::assembleCeedForms(*run.space, TimeStamp(6), {run.spec}, x, y1, x, y2);
    EXPECT_EQ(fi::internal::cacheBuildCount(), builds + 2);

    // After refinement the matrix is the library's on the refined mesh again.
    run.mesh.UniformRefinement();
    run.space->Update();
    const auto refined = fi::assembleCeedForms(*run.space, TimeStamp(6), {run.spec}, x, y1, x, y2);
    EXPECT_EQ(fi::internal::cacheBuildCount(), builds + 3);
    fem::BilinearForm a(run.space.get());
    a.AddDomainIntegrator(new Ordered<fem::MassIntegrator, 0>(0, run.scalar));
    a.Assemble(0);
    a.Finalize(0);
    formAssemblyExpectClose(formAssemblyDense(*refined), formAssemblyDense(a.SpMat()));
}

TEST_F(FastFixture, RefusesSpecsWithoutExactlyOneCoefficientOrAKernel) {
    CaseRun run(Case{CeedOperatorKind::H1Mass, 1, true, 1, true});
    fem::Vector x, y1, y2;
    CeedFormSpec both = run.spec;
    both.vector = &run.vector;
    CeedFormSpec none = run.spec;
    none.scalar = nullptr;
    for (const auto& bad : {both, none})
        EXPECT_NE(formAssemblyErrorOf([&] {
                      fi::assembleCeedForms(*run.space, TimeStamp(), {run.spec, bad}, x, y1, x, y2);
                  })
                      .find("assembleCeedForms: each form must carry exactly one of scalar / vector / matrix "
                            "coefficient."),
                  std::string::npos);
    CeedFormSpec vectorMass = run.spec;
    vectorMass.scalar = nullptr;
    vectorMass.vector = &run.vector;
    EXPECT_NE(formAssemblyErrorOf([&] {
                  fi::assembleCeedForms(*run.space, TimeStamp(), {vectorMass}, x, y1, x, y2);
              }).find("H1Mass CEED assembly requires a scalar coefficient."),
              std::string::npos);
    EXPECT_EQ(y1.Normlinf(), 0.0);
    EXPECT_NE(formAssemblyErrorOf([] {
                  fi::qfunctionFor(CeedOperatorKind::Elasticity, 1);
              }).find("Elasticity CEED assembly requires the (λ,μ) matrix-coefficient slot."),
              std::string::npos);

    // An empty list: an empty finalised matrix of the space's size.
    const auto empty = fi::assembleCeedForms(*run.space, TimeStamp(), {}, x, y1, x, y2);
    EXPECT_EQ(empty->Height(), run.space->GetVSize());
    EXPECT_EQ(empty->NumNonZeroElems(), 0);

    // A coefficient that is not reentrant is refused by name.
    fem::FunctionCoefficient plain([](const fem::Vector& p) { return p(0); });
    CeedFormSpec function = run.spec;
    function.scalar = &plain;
    EXPECT_NE(formAssemblyErrorOf([&] {
                  fi::assembleCeedForms(*run.space, TimeStamp(), {function}, x, y1, x, y2);
              }).find("CEED assembly: coefficient fem::FunctionCoefficient is not reentrant"),
              std::string::npos);
}

// ---- loads ------------------------------------------------------------------------------------------------

TEST_F(FastFixture, DomainLoadsEqualTheLibraryLoads) {
    for (bool tets : {true, false})
        for (int p = 1; p <= 3; ++p) {
            SCOPED_TRACE(std::string(tets ? "tets" : "hexes") + ", p = " + std::to_string(p));
            fem::Mesh mesh = shearedBox(tets);
            fem::H1_FECollection fec(p, 3);
            fem::FiniteElementSpace space(&mesh, &fec);
            Scalar f(false);
            VectorField F(false);
            fem::Array<int> onlySecond({0, 1});
            CeedLinearFormSpec value, grad, value2;
            value.scalar = &f;
            grad.kind = CeedLinearFormKind::Gradient;
            grad.vector = &F;
            grad.orderDeficit = 2;
            value2 = value;
            value2.marker = &onlySecond;
            const auto b = fi::assembleCeedLinearForms(space, TimeStamp(), {value, grad, value2});

            fem::LinearForm ref(&space);
            ref.AddDomainIntegrator(new Ordered<fem::DomainLFIntegrator, 0>(1, f));
            ref.AddDomainIntegrator(new Ordered<fem::DomainLFGradIntegrator, 2>(1, F));
            ref.AddDomainIntegrator(new Ordered<fem::DomainLFIntegrator, 0>(1, f), onlySecond);
            ref.Assemble();
            formAssemblyExpectClose({b->GetData(), b->GetData() + b->Size()},
                                    {ref.GetData(), ref.GetData() + ref.Size()});
        }
}

TEST_F(FastFixture, LoadsRefuseAMismatchedRankAndGiveZeroWithoutForms) {
    fem::Mesh mesh = shearedBox(true);
    fem::H1_FECollection fec(1, 3);
    fem::FiniteElementSpace space(&mesh, &fec);
    Scalar f(true);
    CeedLinearFormSpec grad;
    grad.kind = CeedLinearFormKind::Gradient;
    grad.scalar = &f;
    EXPECT_NE(formAssemblyErrorOf([&] { fi::assembleCeedLinearForms(space, TimeStamp(), {grad}); })
                  .find("assembleCeedLinearForms: coefficient rank must match the form kind (Value⇒scalar, "
                        "Gradient⇒vector)."),
              std::string::npos);
    const auto zero = fi::assembleCeedLinearForms(space, TimeStamp(), {});
    EXPECT_EQ(zero->Size(), space.GetVSize());
    EXPECT_EQ(zero->Normlinf(), 0.0);
}

TEST_F(FastFixture, HcurlLoadEqualsTheLibraryLoadAndFollowsTheMarker) {
    for (bool tets : {true, false})
        for (int p = 1; p <= 3; ++p) {
            SCOPED_TRACE(std::string(tets ? "tets" : "hexes") + ", p = " + std::to_string(p));
            fem::Mesh mesh = shearedBox(tets);
            fem::ND_FECollection fec(p, 3);
            fem::FiniteElementSpace space(&mesh, &fec);
            VectorField f(true);
            const auto all = fi::assembleCeedHcurlLoad(space, TimeStamp(), f, fem::Array<int>());
            const auto second = fi::assembleCeedHcurlLoad(space, TimeStamp(), f, fem::Array<int>({0, 1}));
            const auto none = fi::assembleCeedHcurlLoad(space, TimeStamp(), f, fem::Array<int>({0, 0}));

            for (int which = 0; which < 2; ++which) {
                fem::LinearForm ref(&space);
                fem::Array<int> marker({0, 1});
                auto* integ = new fem::VectorFEDomainLFIntegrator(f);
                integ->SetIntRule(&fem::IntRules.Get(mesh.GetElementGeometry(0), 2 * p));
                if (which == 0)
                    ref.AddDomainIntegrator(integ);
                else
                    ref.AddDomainIntegrator(integ, marker);
                ref.Assemble();
                const fem::Vector& got = which == 0 ? *all : *second;
                formAssemblyExpectClose({got.GetData(), got.GetData() + got.Size()},
                                        {ref.GetData(), ref.GetData() + ref.Size()});
            }
            EXPECT_EQ(none->Normlinf(), 0.0);
        }
}

// ---- coefficients summed while they are evaluated
// ----------------------------------------------------------

/// Region flags for the two attributes of shearedBox.
fem::Array<int> regionOf(bool first, bool second) {
    fem::Array<int> marker(2);
    marker[0] = first ? 1 : 0;
    marker[1] = second ? 1 : 0;
    return marker;
}

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Forms that share a key are summed element by element while their coefficients are evaluated: each sum is
// bit for bit the forms' own arrays added whole, in the order of its terms and their coefficients (a form
// whose region skips an element adding zero there), on one, three and eight threads, on tetrahedra and
// hexahedra, for scalar and matrix coefficients, constant on the elements or not. The keyed sums the loads
// and operators take are sumByKey over the forms' arrays; a sum of unlike coefficients is refused.
TEST_F(FastFixture, SummedCoefficientsAreTheFormsArraysAddedInOrderOnAnyNumberOfThreads) {
    const int threadsBefore = omp_get_max_threads();
    const fem::Array<int> first = regionOf(true, false), second = regionOf(false, true);
    Scalar pw(true), affine(false), pwScaled(true, 0.3), tenth(false, 0.1), third(false, 1.0 / 3.0);
    MatrixField full(false, false), diagonal(true, true);
    for (const bool tets : {true, false})
        for (const int p : {1, 2}) {
            SCOPED_TRACE(std::string(tets ? "tetrahedra" : "hexahedra") + ", p = " + std::to_string(p));
            fem::Mesh mesh = shearedBox(tets);
            mesh.UniformRefinement();
            fem::ND_FECollection nd(p, 3);
            fem::FiniteElementSpace space(&mesh, &nd);
            const auto coefficient = [&](const fem::Coefficient* s, const fem::MatrixCoefficient* m,
                                         const fem::Array<int>* marker, bool constant, int degree) {
                fi::QpCoefficient c;
                c.scalar = s;
                c.matrix = m;
                c.marker = marker;
                c.constant = constant;
                c.degrees.assign(1, degree);
                return c;
            };
            const std::vector<fi::QpCoefficient> qps = {
                coefficient(&pw, nullptr, &first, true, 2 * p),          // 0
                coefficient(&affine, nullptr, nullptr, false, 2 * p),    // 1
                coefficient(&pwScaled, nullptr, &second, true, 2 * p),   // 2
                coefficient(nullptr, &full, &second, false, 2 * p),      // 3
                coefficient(nullptr, &diagonal, nullptr, true, 2 * p),   // 4
                coefficient(&affine, nullptr, &first, false, 2 * p + 1), // 5: other points
                coefficient(&tenth, nullptr, nullptr, false, 2 * p),     // 6
                coefficient(&third, nullptr, &first, false, 2 * p)};     // 7
            const std::vector<fi::QpSum> sums = {
                {{0, 1, 6, 2, 7}}, {{2, 7}, {0, 1, 6}}, {{3}, {4}}, {{5}}, {{4, 3}}};
            std::vector<std::vector<std::vector<double>>> byThreads[3];
            std::vector<std::vector<double>> expected;
            for (const int threads : {1, 3, 8}) {
                fi::finalize();
                omp_set_num_threads(threads);
                fi::initialize("/cpu/self", "");
                fi::HcurlAssemblyCache& cache = fi::getOrBuildCache(space, TimeStamp(7000 + threads));
                ASSERT_EQ(cache.groupElements.size(), 1u);
                const auto alone = fi::evalAtQps(cache, mesh, qps);
                if (expected.empty())
                    for (const fi::QpSum& sum : sums) {
                        // Whole arrays added: each term's coefficients left to right, then the terms.
                        std::vector<double> total;
                        for (std::size_t t = 0; t < sum.size(); ++t) {
                            std::vector<double> term = alone[std::size_t(sum[t][0])][0];
                            for (std::size_t j = 1; j < sum[t].size(); ++j)
                                for (std::size_t k = 0; k < term.size(); ++k)
                                    term[k] += alone[std::size_t(sum[t][j])][0][k];
                            if (t == 0)
                                total = term;
                            else
                                for (std::size_t k = 0; k < term.size(); ++k)
                                    total[k] += term[k];
                        }
                        expected.push_back(total);
                    }
                // The regions matter: each region's coefficient is zero outside it and not inside.
                const std::size_t Q1 = alone[0][0].size() / std::size_t(mesh.GetNE());
                for (std::size_t pos = 0; pos < cache.groupElements[0].size(); ++pos) {
                    const int attr = mesh.GetAttribute(cache.groupElements[0][pos]);
                    ASSERT_EQ(alone[0][0][pos * Q1] != 0.0, attr == 1) << "element " << pos;
                    ASSERT_EQ(alone[2][0][pos * Q1] != 0.0, attr == 2) << "element " << pos;
                }
                auto sumsNow = fi::evalSumsAtQps(cache, mesh, qps, sums);
                ASSERT_EQ(sumsNow.size(), sums.size());
                for (std::size_t o = 0; o < sums.size(); ++o)
                    EXPECT_TRUE(sameBits(sumsNow[o][0], expected[o]))
                        << "sum " << o << " on " << threads << " threads";
                byThreads[threads == 1 ? 0 : threads == 3 ? 1 : 2] = std::move(sumsNow);

                // Keyed as the loads and operators key their forms: the same arrays as sumByKey's.
                const std::vector<int> keys = {4, 4, 1, 9, 9, 5, 4, 1};
                const auto summed = fi::evalSummedByKey(cache, mesh, qps, keys);
                const auto reference = fi::sumByKey(keys, fi::evalAtQps(cache, mesh, qps));
                ASSERT_EQ(summed.size(), reference.size());
                for (std::size_t g = 0; g < summed.size(); ++g) {
                    EXPECT_EQ(summed[g].key, reference[g].key);
                    EXPECT_TRUE(sameBits(summed[g].coeff[0], reference[g].coeff[0]))
                        << "key " << summed[g].key;
                }
                EXPECT_NE(formAssemblyErrorOf([&] {
                              fi::evalSumsAtQps(cache, mesh, qps, {{{0, 3}}});
                          })
                              .find("evalAtQps: sum 0 adds coefficient 3 (9 components) to coefficient 0 (1 "
                                    "components) on other points"),
                          std::string::npos);
                EXPECT_NE(formAssemblyErrorOf([&] {
                              fi::evalSumsAtQps(cache, mesh, qps, {{{1}}, {{1, 5}}});
                          }).find("evalAtQps: sum 1 adds coefficient 5"),
                          std::string::npos);
                EXPECT_NE(formAssemblyErrorOf([&] {
                              fi::evalSumsAtQps(cache, mesh, qps, {{{8}}});
                          }).find("evalAtQps: sum 0 names coefficient 8 of 8"),
                          std::string::npos);
                EXPECT_NE(formAssemblyErrorOf([&] {
                              fi::evalSumsAtQps(cache, mesh, qps, {{{0}, {}}});
                          }).find("evalAtQps: sum 0 has a term without coefficients"),
                          std::string::npos);
            }
            for (std::size_t o = 0; o < sums.size(); ++o) {
                EXPECT_TRUE(sameBits(byThreads[1][o][0], byThreads[0][o][0])) << "sum " << o;
                EXPECT_TRUE(sameBits(byThreads[2][o][0], byThreads[0][o][0])) << "sum " << o;
            }
        }
    omp_set_num_threads(threadsBefore);
}

// The transient magnetic model's forms: curl-curl per region, a regularising mass everywhere, the conductor's
// mass with its history product and a matrix-only mass joined to it, assembled on one, three and eight
// threads on first-order tetrahedra (one pass over the elements), second-order ones and first-order
// hexahedra (operators): the matrix bit for bit the
// same on every count and with or without side products, the side products (summed chunk by chunk) to
// round-off, and the sum of each form assembled alone to round-off.
TEST_F(FastFixture, RegionFormsOfTheMagneticModelAreTheSameOnAnyNumberOfThreads) {
    const int threadsBefore = omp_get_max_threads();
    const fem::Array<int> first = regionOf(true, false), second = regionOf(false, true);
    Scalar nuFirst(true, 0.8), nuSecond(true, 1.7), tiny(true, 1e-5), eddy(true, 40.0), extra(true, 3.0);
    std::uint64_t stamp = 8000;
    for (const auto& [tets, p] : {std::pair{true, 1}, std::pair{false, 1}, std::pair{true, 2}}) {
        SCOPED_TRACE(std::string(tets ? "tetrahedra" : "hexahedra") + ", p = " + std::to_string(p));
        fem::Mesh mesh = shearedBox(tets);
        mesh.UniformRefinement();
        fem::ND_FECollection nd(p, 3);
        fem::FiniteElementSpace space(&mesh, &nd);
        const auto form = [](CeedOperatorKind op, const fem::Coefficient* c, const fem::Array<int>* marker,
                             bool product1, bool product2) {
            CeedFormSpec s;
            s.op = op;
            s.scalar = c;
            s.marker = marker;
            s.coefficientOrder = 0;
            s.orderDeficit = op == CeedOperatorKind::CurlCurl ? 2 : 0;
            s.newtonResidual = product1;
            s.auxSource = product2;
            return s;
        };
        const std::vector<CeedFormSpec> specs = {
            form(CeedOperatorKind::CurlCurl, &nuFirst, &first, true, false),
            form(CeedOperatorKind::CurlCurl, &nuSecond, &second, true, false),
            form(CeedOperatorKind::Mass, &tiny, nullptr, true, false),
            form(CeedOperatorKind::Mass, &eddy, &second, true, true),
            form(CeedOperatorKind::Mass, &extra, &first, false, false)};
        const int n = space.GetVSize();
        fem::Vector x1(n), x2(n), zero(n);
        for (int i = 0; i < n; ++i) {
            x1(i) = std::sin(1.0 + i);
            x2(i) = std::cos(0.5 * i);
        }
        zero = 0.0;
        struct Result {
            std::unique_ptr<fem::SparseMatrix> A, quiet;
            fem::Vector y1, y2;
        };
        Result results[3];
        for (const int threads : {1, 3, 8}) {
            fi::finalize();
            omp_set_num_threads(threads);
            fi::initialize("/cpu/self", "");
            Result& r = results[threads == 1 ? 0 : threads == 3 ? 1 : 2];
            r.A = fi::assembleCeedForms(space, TimeStamp(++stamp), specs, x1, r.y1, x2, r.y2);
            fem::Vector none1, none2;
            r.quiet = fi::assembleCeedForms(space, TimeStamp(++stamp), specs, zero, none1, zero, none2);
        }
        const fem::SparseMatrix& A = *results[0].A;
        const int nnz = A.NumNonZeroElems();
        for (int k = 1; k < 3; ++k) {
            SCOPED_TRACE(k == 1 ? "3 threads" : "8 threads");
            for (const fem::SparseMatrix* B : {results[k].A.get(), results[k].quiet.get()}) {
                ASSERT_EQ(B->NumNonZeroElems(), nnz);
                EXPECT_TRUE(std::equal(A.GetI(), A.GetI() + n + 1, B->GetI()));
                EXPECT_TRUE(std::equal(A.GetJ(), A.GetJ() + nnz, B->GetJ()));
                EXPECT_EQ(std::memcmp(A.GetData(), B->GetData(), sizeof(double) * std::size_t(nnz)), 0);
            }
            // The side products sum each chunk's part: the same to round-off.
            formAssemblyExpectClose({results[k].y1.GetData(), results[k].y1.GetData() + n},
                                    {results[0].y1.GetData(), results[0].y1.GetData() + n}, 1e-14);
            formAssemblyExpectClose({results[k].y2.GetData(), results[k].y2.GetData() + n},
                                    {results[0].y2.GetData(), results[0].y2.GetData() + n}, 1e-14);
        }
        EXPECT_EQ(std::memcmp(results[0].quiet->GetData(), A.GetData(), sizeof(double) * std::size_t(nnz)),
                  0);
        // Each form alone: the matrix their sum, the products the flagged forms' alone.
        std::vector<double> expected(std::size_t(n) * std::size_t(n), 0.0);
        fem::Vector e1(n), e2(n), product(n), none1, none2;
        e1 = 0.0;
        e2 = 0.0;
        for (const CeedFormSpec& alone : specs) {
            CeedFormSpec plain = alone;
            plain.newtonResidual = plain.auxSource = false;
            const auto B =
                fi::assembleCeedForms(space, TimeStamp(++stamp), {plain}, zero, none1, zero, none2);
            const auto dense = formAssemblyDense(*B);
            for (std::size_t k = 0; k < expected.size(); ++k)
                expected[k] += dense[k];
            B->Mult(x1, product);
            if (alone.newtonResidual) e1 += product;
            B->Mult(x2, product);
            if (alone.auxSource) e2 += product;
        }
        formAssemblyExpectClose(formAssemblyDense(A), expected);
        formAssemblyExpectClose({results[0].y1.GetData(), results[0].y1.GetData() + n},
                                {e1.GetData(), e1.GetData() + n});
        formAssemblyExpectClose({results[0].y2.GetData(), results[0].y2.GetData() + n},
                                {e2.GetData(), e2.GetData() + n});
        // The one-pass route reads each region's constant coefficient once per element (the other routes
        // get Q copies again): the same matrix and side products, bit for bit, as Q copies of it give.
        const bool previous = fi::internal::setValuePerElement(false);
        Result copies;
        copies.A = fi::assembleCeedForms(space, TimeStamp(++stamp), specs, x1, copies.y1, x2, copies.y2);
        fi::internal::setValuePerElement(previous);
        ASSERT_EQ(copies.A->NumNonZeroElems(), nnz);
        EXPECT_EQ(
            std::memcmp(copies.A->GetData(), results[2].A->GetData(), sizeof(double) * std::size_t(nnz)), 0);
        EXPECT_EQ(std::memcmp(copies.y1.GetData(), results[2].y1.GetData(), sizeof(double) * std::size_t(n)),
                  0);
        EXPECT_EQ(std::memcmp(copies.y2.GetData(), results[2].y2.GetData(), sizeof(double) * std::size_t(n)),
                  0);
    }
    omp_set_num_threads(threadsBefore);
}

} // namespace
