// The matrix-free H(curl) curl-curl + mass operator against the library's element-by-element
// assembly (per-attribute scalar and tensor materials, tetrahedra and hexahedra, orders 1-3), its
// sparse and HYPRE matrices, and the exact diagonal of Pᵀ A P for prolongations whose columns are
// shared by several local dofs.
#include "Core/Weakforms/FastIntegrators/HCurlOperator.hpp"
#include "Core/Weakforms/FastIntegrators/Operator.hpp"
#include "Core/Weakforms/FastIntegrators/tests/HCurlTestMeshes.hpp"

#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/intrules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

using namespace hcurl_test;
using fem::Element;

// Scalar is one value per attribute and Tensor one 3 × 3 matrix per attribute. TensorSecondMissing
// gives attribute 2 no material, so its elements add nothing to the term.
enum class Material { None, Scalar, Tensor, TensorSecondMissing };

// With curlCurl false the curl material is still passed on and has to be ignored.
struct OperatorCase {
    Element::Type type;
    int order;
    bool curlCurl;
    Material curl; // None: the identity
    Material mass; // None: no mass term
};

// Materials are printed by their enum value: the second case below reads "tet p=2 curl 2 mass 3".
std::string caseName(const OperatorCase& c) {
    return std::string(c.type == Element::TETRAHEDRON ? "tet" : "hex") + " p=" + std::to_string(c.order) +
           " curl " + std::to_string(static_cast<int>(c.curl)) + " mass " +
           std::to_string(static_cast<int>(c.mass));
}

// Both tables are symmetric and diagonally dominant with a positive diagonal, hence positive
// definite. The symmetry matters, because the operator test expects the transposed product to
// equal the plain one.
fem::DenseMatrix tensor(int which) {
    const double t1[9] = {2.0, 0.3, 0.1, 0.3, 1.5, 0.2, 0.1, 0.2, 1.2};
    const double t2[9] = {0.7, -0.1, 0.0, -0.1, 0.9, 0.05, 0.0, 0.05, 1.1};
    fem::DenseMatrix m(3);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m(r, c) = (which == 0 ? t1 : t2)[3 * r + c];
    return m;
}

/// The material as the fast integrators take it, and the same as library coefficients.
struct MaterialPair {
    // Null for Material::None. Callers hand the raw pointer to the builders, where null means the
    // identity for the curl term and no term for the mass.
    std::unique_ptr<FI::MaterialCoefficient> fast;
    std::unique_ptr<fem::PWConstCoefficient> scalar;
    // Owns the constant matrices that the piecewise coefficient refers to by pointer. It is
    // declared before matrix, so it is destroyed after it.
    std::vector<std::unique_ptr<fem::MatrixConstantCoefficient>> pieces;
    std::unique_ptr<fem::PWMatrixCoefficient> matrix;

    // a1 and a2 belong to attributes 1 and 2 and are read for Scalar alone; the tensor kinds take
    // their values from tensor().
    MaterialPair(Material kind, double a1, double a2) {
        if (kind == Material::None) return;
        fast = std::make_unique<FI::MaterialCoefficient>();
        if (kind == Material::Scalar) {
            *fast = FI::MaterialCoefficient::scalarPerAttribute({a1, a2});
            fem::Vector v(2);
            v(0) = a1;
            v(1) = a2;
            scalar = std::make_unique<fem::PWConstCoefficient>(v);
            return;
        }
        const int materials = kind == Material::Tensor ? 2 : 1;
        // attr_mat maps index attribute − 1 to a slice of mat_coeff, with −1 for no material.
        // Tensor gives {0, 1}, TensorSecondMissing {0, −1} with a single slice.
        fast->attr_mat.SetSize(2);
        fast->attr_mat[0] = 0;
        fast->attr_mat[1] = kind == Material::Tensor ? 1 : -1; // attribute 2: no material
        fast->mat_coeff.SetSize(3, 3, materials);
        // An attribute without a piece evaluates to the zero matrix here, which is the counterpart
        // of −1 in attr_mat.
        matrix = std::make_unique<fem::PWMatrixCoefficient>(3, 3, true);
        for (int k = 0; k < materials; ++k) {
            const fem::DenseMatrix m = tensor(k);
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    fast->mat_coeff(r, c, k) = m(r, c);
            pieces.push_back(std::make_unique<fem::MatrixConstantCoefficient>(m));
            // Attributes count from 1, slices from 0.
            matrix->UpdateCoefficient(k + 1, *pieces.back());
        }
    }
};

// With neither coefficient set this still adds a term, the curl-curl form with unit material. The
// form takes ownership of the integrator.
void addCurlCurl(fem::BilinearForm& form, const MaterialPair& m, const fem::IntegrationRule& ir) {
    fem::BilinearFormIntegrator* integ = nullptr;
    if (m.scalar)
        integ = new fem::CurlCurlIntegrator(*m.scalar, &ir);
    else if (m.matrix)
        integ = new fem::CurlCurlIntegrator(*m.matrix, &ir);
    else
        integ = new fem::CurlCurlIntegrator(&ir);
    form.AddDomainIntegrator(integ);
}

// Unlike the curl-curl helper, this adds nothing when no coefficient is set, so Material::None
// means no mass term.
void addMass(fem::BilinearForm& form, const MaterialPair& m, const fem::IntegrationRule& ir) {
    if (m.scalar)
        form.AddDomainIntegrator(new fem::VectorFEMassIntegrator(*m.scalar, &ir));
    else if (m.matrix)
        form.AddDomainIntegrator(new fem::VectorFEMassIntegrator(*m.matrix, &ir));
}

// Tests in this suite depend on the fixture's two-way split: they read ops[0] and ops[1] directly.
class HcurlOperator : public TwoChunkBackend {};

// For each case one product y of the matrix-free operator is the common yardstick. It is compared
// with the transposed product, the reference, the local sparse matrix, the global matrix and the
// sum of the two chunk matrices.
TEST_F(HcurlOperator, EqualsTheElementByElementAssembly) {
    const std::vector<OperatorCase> cases = {
        {Element::TETRAHEDRON, 1, true, Material::Scalar, Material::Scalar},
        {Element::TETRAHEDRON, 2, true, Material::Tensor, Material::TensorSecondMissing},
        {Element::TETRAHEDRON, 3, true, Material::None, Material::Tensor},
        {Element::HEXAHEDRON, 1, true, Material::Tensor, Material::Scalar},
        {Element::HEXAHEDRON, 2, true, Material::Scalar, Material::None},
        {Element::HEXAHEDRON, 3, true, Material::Tensor, Material::Tensor},
        {Element::HEXAHEDRON, 2, false, Material::Scalar, Material::TensorSecondMissing},
    };
    for (const OperatorCase& c : cases) {
        SCOPED_TRACE(caseName(c));
        fem::Mesh mesh = shearedBox(c.type);
        fem::ND_FECollection fec(c.order, 3);
        fem::FiniteElementSpace space(&mesh, &fec);
        // For scalar materials the two numbers are the values on attributes 1 and 2; the other
        // kinds ignore them.
        const MaterialPair curl(c.curl, 2.5, 0.4), mass(c.mass, 1.7, 3.1);
        // Degree 2p + 2, for example 8 for p = 3. The suite for form lists uses 2p instead, so the
        // two references are not interchangeable.
        const fem::IntegrationRule& ir = fem::IntRules.Get(space.GetFE(0)->GetGeomType(), 2 * c.order + 2);
        auto reference = referenceMatrix(space, [&](fem::BilinearForm& form) {
            if (c.curlCurl) addCurlCurl(form, curl, ir);
            addMass(form, mass, ir);
        });

        std::unique_ptr<fem::Operator> op =
            FI::buildHcurlOperator(space, TimeStamp(1), curl.fast.get(), mass.fast.get(), c.curlCurl);
        ASSERT_EQ(op->Height(), space.GetVSize());
        // The builder returns the general operator type; the cast gives access to the chunk
        // operators.
        const auto* pop = dynamic_cast<const FI::ceed::ParallelCeedOp*>(op.get());
        ASSERT_NE(pop, nullptr);
        EXPECT_EQ(pop->ops.size(), 2u); // one chunk operator per context
        // Operators from this builder are not pooled, so they carry neither a token nor shared
        // maps, in contrast to those built from form lists.
        EXPECT_FALSE(pop->usage_token);
        EXPECT_FALSE(pop->coo_maps);

        fem::Vector x(space.GetVSize()), y(space.GetVSize()), yt(space.GetVSize()), yr(space.GetVSize());
        x.Randomize(7);
        op->Mult(x, y);
        op->MultTranspose(x, yt);
        reference->Mult(x, yr);
        // The differences overwrite yr and yt and leave y intact for the comparisons that follow.
        yr -= y;
        EXPECT_LE(yr.Normlinf(), 1e-12 * y.Normlinf());
        yt -= y;
        // Exactly zero, without a tolerance: the transposed product has to repeat the plain
        // product bit for bit.
        EXPECT_EQ(yt.Normlinf(), 0.0);

        // Assembles straight from the materials, independently of op; the global matrix below is
        // made from op itself.
        std::unique_ptr<fem::SparseMatrix> local =
            FI::hcurlFullAssembleLocal(space, TimeStamp(1), curl.fast.get(), mass.fast.get(), c.curlCurl);
        EXPECT_LE(relativeDifference(*local, *reference), 1e-12);
        std::unique_ptr<fem::HypreParMatrix> hypre = FI::assembleHcurlOperator(*op, space);
        fem::Vector yh(space.GetVSize());
        hypre->Mult(x, yh);
        yh -= y;
        EXPECT_LE(yh.Normlinf(), 1e-12 * y.Normlinf());

        // The single-operator path: the chunk matrices add up to the whole.
        std::unique_ptr<fem::HypreParMatrix> first = FI::assembleHcurlOperator(*pop->ops[0], space);
        std::unique_ptr<fem::HypreParMatrix> second = FI::assembleHcurlOperator(*pop->ops[1], space);
        fem::Vector y0(space.GetVSize()), y1(space.GetVSize());
        first->Mult(x, y0);
        second->Mult(x, y1);
        y0 += y1;
        y0 -= y;
        EXPECT_LE(y0.Normlinf(), 1e-12 * y.Normlinf());
    }
}

// Covers the shortcut that applies a mass term without handing out an operator, and the ways in
// which an operator can end up with nothing to do.
TEST_F(HcurlOperator, MassApplyAndTermlessOperator) {
    fem::Mesh mesh = shearedBox(Element::TETRAHEDRON);
    fem::ND_FECollection fec(2, 3);
    fem::FiniteElementSpace space(&mesh, &fec);
    const MaterialPair mass(Material::Tensor, 0.0, 0.0);
    // Degree 6 = 2p + 2 for p = 2.
    const fem::IntegrationRule& ir = fem::IntRules.Get(fem::Geometry::TETRAHEDRON, 6);
    auto reference = referenceMatrix(space, [&](fem::BilinearForm& form) { addMass(form, mass, ir); });
    // y is left empty, since the apply call has to size it.
    fem::Vector x(space.GetVSize()), y, yr(space.GetVSize());
    x.Randomize(3);
    FI::hcurlMassApplyLocal(space, TimeStamp(0), *mass.fast, x, y);
    reference->Mult(x, yr);
    yr -= y;
    EXPECT_LE(yr.Normlinf(), 1e-12 * y.Normlinf());

    // Neither term: the chunk operators exist and apply zero; the matrix is empty.
    std::unique_ptr<fem::Operator> none =
        FI::buildHcurlOperator(space, TimeStamp(0), nullptr, nullptr, false);
    EXPECT_EQ(none->Height(), space.GetVSize());
    // Starts at one, so that a product which leaves y alone would be noticed.
    y = 1.0;
    none->Mult(x, y);
    EXPECT_EQ(y.Normlinf(), 0.0);
    auto empty = FI::hcurlFullAssembleLocal(space, TimeStamp(0), nullptr, nullptr, false);
    EXPECT_EQ(empty->Height(), space.GetVSize());
    EXPECT_EQ(empty->MaxNorm(), 0.0);
    // Built from a size alone, with no chunk operators, and still assembled to a matrix of full
    // height with no entries.
    FI::ceed::ParallelCeedOp noChunks(space.GetVSize());
    auto fromNoChunks = FI::assembleHcurlOperator(noChunks, space);
    EXPECT_EQ(fromNoChunks->Height(), space.GetVSize());
    EXPECT_EQ(fromNoChunks->NNZ(), 0);
}

// Each refusal is recognised by its message: wrong vector length, foreign operator type,
// mismatched prolongation, and calls after finalize.
TEST_F(HcurlOperator, RefusesMisuse) {
    fem::Mesh mesh = shearedBox(Element::HEXAHEDRON);
    fem::ND_FECollection fec(1, 3);
    fem::FiniteElementSpace space(&mesh, &fec);
    const MaterialPair mass(Material::Scalar, 1.0, 2.0);
    // One entry too long.
    fem::Vector wrong(space.GetVSize() + 1), y;
    EXPECT_NE(errorOf([&] {
                  FI::hcurlMassApplyLocal(space, TimeStamp(0), *mass.fast, wrong, y);
              }).find("hcurlMassApplyLocal: input vector size mismatches FES::GetVSize()"),
              std::string::npos);

    // An operator of the right size but not of a ceed type, so the size cannot be the reason for
    // the refusal.
    fem::IdentityOperator notCeed(space.GetVSize());
    EXPECT_NE(errorOf([&] {
                  FI::assembleHcurlOperator(notCeed, space);
              }).find("assembleLocal: op must be a CeedOp or ParallelCeedOp."),
              std::string::npos);
    // An identity prolongation with fitting dimensions, which leaves the operator type as the one
    // thing to refuse.
    fem::SparseMatrix I(space.GetVSize(), space.GetVSize());
    for (int i = 0; i < space.GetVSize(); ++i)
        I.Add(i, i, 1.0);
    I.Finalize();
    fem::HypreParMatrix P(I);
    fem::Vector d;
    EXPECT_NE(errorOf([&] {
                  FI::assembleHcurlTrueDiagonal(notCeed, P, d);
              }).find("assembleHcurlTrueDiagonal: op must be a CeedOp or ParallelCeedOp."),
              std::string::npos);
    auto op = FI::buildHcurlOperator(space, TimeStamp(0), nullptr, mass.fast.get(), true);
    // One row fewer than the operator has; the four columns play no part in the mismatch.
    fem::SparseMatrix shorter(space.GetVSize() - 1, 4);
    shorter.Finalize();
    fem::HypreParMatrix Pshort(shorter);
    // Sized and filled beforehand, to show that a refused call neither resizes nor overwrites the
    // output.
    d.SetSize(2);
    d = 5.0;
    EXPECT_NE(errorOf([&] {
                  FI::assembleHcurlTrueDiagonal(*op, Pshort, d);
              }).find("assembleHcurlTrueDiagonal: op / prolongation size mismatch"),
              std::string::npos);
    EXPECT_EQ(d(0), 5.0); // untouched

    // op outlives the backend here, and the calls that take it must refuse before they use it.
    FI::finalize();
    EXPECT_NE(errorOf([&] {
                  FI::buildHcurlOperator(space, TimeStamp(0), nullptr, nullptr, true);
              }).find("FastIntegrators::initialize must be called before buildHcurlOperator."),
              std::string::npos);
    EXPECT_NE(errorOf([&] {
                  FI::assembleHcurlOperator(*op, space);
              }).find("FastIntegrators::initialize must be called before assembleHcurlOperator."),
              std::string::npos);
    EXPECT_NE(errorOf([&] {
                  FI::assembleHcurlTrueDiagonal(*op, P, d);
              }).find("FastIntegrators::initialize must be called before assembleHcurlTrueDiagonal."),
              std::string::npos);
    // Belongs to the backend that was closed, so it is released before a new one is opened.
    op.reset();
    FI::initialize("/cpu/self", ""); // for TearDown
}

/// A local × true prolongation in which many true dofs have several local dofs: local i goes to
/// column (5i) mod m with sign ±1, and every fourth local dof also to (i + 3) mod m with weight 0.5.
fem::SparseMatrix sharedProlongation(int n, int m) {
    // With n = 9 and m = 6, local 1 goes to column 5 with +1 and to column 4 with 0.5, local 3 to
    // column 3 with −1, and local 7 to column 5 again, which it shares with local 1.
    fem::SparseMatrix P(n, m);
    for (int i = 0; i < n; ++i) {
        P.Add(i, (5 * i) % m, i % 3 == 0 ? -1.0 : 1.0);
        // The second condition keeps the two entries of a row in different columns; Add would
        // otherwise sum them into one weight.
        if (i % 4 == 1 && (i + 3) % m != (5 * i) % m) P.Add(i, (i + 3) % m, 0.5);
    }
    P.Finalize();
    return P;
}

// The diagonal computed from the operator is compared with the diagonal of the explicitly formed
// triple product, for identity and for shared prolongations.
TEST_F(HcurlOperator, TrueDiagonalEqualsTheAssembledOneWithSharedDofs) {
    struct DiagCase {
        Element::Type type;
        int order;
        bool shared; // false: the identity prolongation
    };
    const std::vector<DiagCase> cases = {
        {Element::TETRAHEDRON, 1, false}, {Element::TETRAHEDRON, 2, true}, {Element::HEXAHEDRON, 2, false},
        {Element::HEXAHEDRON, 3, true},   {Element::TETRAHEDRON, 3, true},
    };
    for (const DiagCase& c : cases) {
        SCOPED_TRACE(std::string(c.type == Element::TETRAHEDRON ? "tet" : "hex") +
                     " p=" + std::to_string(c.order) + (c.shared ? " shared" : " identity"));
        fem::Mesh mesh = shearedBox(c.type);
        fem::ND_FECollection fec(c.order, 3);
        fem::FiniteElementSpace space(&mesh, &fec);
        const MaterialPair curl(Material::Tensor, 0, 0), mass(Material::Scalar, 1.3, 0.6);
        auto op = FI::buildHcurlOperator(space, TimeStamp(2), curl.fast.get(), mass.fast.get(), true);
        auto A = FI::hcurlFullAssembleLocal(space, TimeStamp(2), curl.fast.get(), mass.fast.get(), true);
        const int n = space.GetVSize();
        // Square for the identity case; the shared case replaces it with a matrix of fewer
        // columns.
        fem::SparseMatrix Ps(n, n);
        if (c.shared) {
            // A third of the columns is removed, so by counting alone some true dofs must collect
            // several local ones.
            Ps = sharedProlongation(n, n - n / 3);
        } else {
            for (int i = 0; i < n; ++i)
                Ps.Add(i, i, 1.0);
            Ps.Finalize();
        }
        fem::HypreParMatrix P(Ps);
        // The whole product is formed just to read its diagonal, which gives an expected value
        // that does not depend on the routine under test.
        auto PtAP = ostrel::serialRAP(*A, Ps);
        fem::Vector expected;
        PtAP->GetDiag(expected);

        // Passed in empty; the routine sizes it to the number of true dofs, the width of the
        // prolongation.
        fem::Vector d;
        FI::assembleHcurlTrueDiagonal(*op, P, d);
        ASSERT_EQ(d.Size(), Ps.Width());
        d -= expected;
        EXPECT_LE(d.Normlinf(), 1e-12 * expected.Normlinf());
    }
}

TEST_F(HcurlOperator, TrueDiagonalFoldsCouplingsOfOneSharedColumn) {
    // Two local dofs j, V on one true dof with weights +1 and −1: d_j + d_V − A_jV − A_Vj; a dof with
    // weight 0.5 to two true dofs adds 0.25 d to each plus its cross terms.
    fem::Mesh mesh = shearedBox(Element::TETRAHEDRON);
    fem::ND_FECollection fec(1, 3);
    fem::FiniteElementSpace space(&mesh, &fec);
    const MaterialPair mass(Material::Scalar, 1.0, 2.0);
    // A null curl material together with true means the curl-curl term with unit material, so the
    // matrix holds both terms.
    auto op = FI::buildHcurlOperator(space, TimeStamp(0), nullptr, mass.fast.get(), true);
    auto A = FI::hcurlFullAssembleLocal(space, TimeStamp(0), nullptr, mass.fast.get(), true);
    const int n = space.GetVSize();
    // Pick j, V coupled in A (same element): the first off-diagonal entry of row 0.
    int j = 0, V = -1;
    // The loop does not stop at a match, so V ends as the last stored nonzero off-diagonal column
    // of row 0. Any such neighbour serves.
    for (int k = A->GetI()[0]; k < A->GetI()[1]; ++k)
        if (A->GetJ()[k] != 0 && A->GetData()[k] != 0.0) V = A->GetJ()[k];
    // Without a coupled neighbour the cross terms checked below would vanish and the test would
    // show nothing.
    ASSERT_GE(V, 0);
    // True dofs: 0 ← {j: +1, V: −1}; then one per remaining local dof, except that local w (the last
    // dof) is shared half and half between the true dofs of two others.
    fem::SparseMatrix Ps(n, n - 2);
    // Numbering starts at 1 because column 0 is reserved for the pair.
    int next = 1, w = n - 1;
    std::vector<int> column(static_cast<std::size_t>(n), -1);
    // The entries of j, V and w stay −1, and the second loop skips them by that mark.
    for (int i = 0; i < n; ++i)
        if (i != j && i != V && i != w) column[static_cast<std::size_t>(i)] = next++;
    Ps.Add(j, 0, 1.0);
    Ps.Add(V, 0, -1.0);
    for (int i = 0; i < n; ++i)
        if (column[static_cast<std::size_t>(i)] >= 0) Ps.Add(i, column[static_cast<std::size_t>(i)], 1.0);
    // The true dofs of two ordinary local dofs, stepping past V if it is in the way. V = 3 gives a
    // = column[1] = 1 and b = column[4] = 3. The candidates 1, 2 and 3, 4 do not overlap, so a and
    // b differ.
    const int a = column[1 == V ? 2 : 1], b = column[3 == V ? 4 : 3];
    Ps.Add(w, a, 0.5);
    Ps.Add(w, b, 0.5);
    Ps.Finalize();
    // Column 0 plus one for each of the n − 3 ordinary dofs: 1 + (n − 3) = n − 2, so no column is
    // left empty.
    ASSERT_EQ(next, n - 2);
    fem::HypreParMatrix P(Ps);
    fem::Vector d;
    FI::assembleHcurlTrueDiagonal(*op, P, d);
    // Read through a const reference, because const access returns 0 for an entry outside the
    // sparsity pattern, and the dofs combined below need not share an element.
    const fem::SparseMatrix& M = *A;
    // The bound scales with the largest matrix entry and not with the result, since the subtracted
    // terms may cancel.
    EXPECT_NEAR(d(0), M(j, j) + M(V, V) - M(j, V) - M(V, j), 1e-12 * M.MaxNorm());
    auto PtAP = ostrel::serialRAP(M, Ps);
    fem::Vector expected;
    PtAP->GetDiag(expected);
    EXPECT_NEAR(d(a), expected(a), 1e-12 * M.MaxNorm());
    EXPECT_NEAR(d(b), expected(b), 1e-12 * M.MaxNorm());
    // The half-weighted dof's coupling with its neighbour is part of that neighbour's entry.
    const int la = 1 == V ? 2 : 1;
    // Column a holds la with weight 1 and w with weight 0.5, so its diagonal entry is the
    // quadratic form of that column: 1·1 and 0.5·0.5 on the diagonal terms, 1·0.5 on each cross
    // term.
    EXPECT_NEAR(d(a), M(la, la) + 0.25 * M(w, w) + 0.5 * (M(la, w) + M(w, la)), 1e-12 * M.MaxNorm());
}

} // namespace
