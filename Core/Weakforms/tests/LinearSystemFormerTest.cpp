#include "Core/Weakforms/LinearSystemFormer.hpp"

#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/mesh/mesh.hpp"

#include <HYPRE.h>
#include <_hypre_parcsr_mv.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace linear_system_former_test {

namespace {

// The curl-curl + mass matrix of first-order Nedelec elements on a cube of n^3 cubes cut into tetrahedra,
// with a coefficient that jumps between the halves, and its boundary dofs.
struct EdgeSystem {
    fem::Mesh mesh;
    fem::ND_FECollection fec{1, 3};
    std::unique_ptr<fem::FiniteElementSpace> space;
    std::unique_ptr<fem::SparseMatrix> matrix;
    fem::Array<int> boundary;

    explicit EdgeSystem(int n) : mesh(fem::Mesh::MakeCartesian3D(n, n, n, fem::Element::TETRAHEDRON)) {
        space = std::make_unique<fem::FiniteElementSpace>(&mesh, &fec);
        fem::FunctionCoefficient sigma([](const fem::Vector& x) { return x(0) < 0.5 ? 3.0 : 1e-3; });
        fem::ConstantCoefficient nu(2.5);
        fem::BilinearForm a(space.get());
        a.AddDomainIntegrator(new fem::CurlCurlIntegrator(nu));
        a.AddDomainIntegrator(new fem::VectorFEMassIntegrator(sigma));
        a.Assemble();
        a.Finalize();
        matrix.reset(a.LoseMat());
        fem::Array<int> all(mesh.bdr_attributes.Max());
        all = 1;
        space->GetEssentialTrueDofs(all, boundary);
    }
};

// The formed matrix's diagonal block as (row, column) -> value, rows in HYPRE's order.
std::vector<std::tuple<int, int, double>> entries(const fem::HypreParMatrix& A) {
    hypre_CSRMatrix* diag = hypre_ParCSRMatrixDiag(static_cast<hypre_ParCSRMatrix*>(A));
    std::vector<std::tuple<int, int, double>> out;
    for (int r = 0; r < hypre_CSRMatrixNumRows(diag); ++r)
        for (int k = hypre_CSRMatrixI(diag)[r]; k < hypre_CSRMatrixI(diag)[r + 1]; ++k)
            out.emplace_back(r, hypre_CSRMatrixJ(diag)[k], hypre_CSRMatrixData(diag)[k]);
    return out;
}

// The system formed from a caller's matrix equals the one-dof-at-a-time elimination of the library
// followed by a copy into HYPRE: the same matrix bit for bit and the same right-hand side to round-off,
// on one and on several threads, with an ascending list of dofs and with a shuffled one holding repeats,
// on a system small enough for one thread and on one the threads share.
TEST(LinearSystemFormer, ACallersMatrixIsEliminatedAndFormedAsTheLibraryDoesIt) {
    const int before = omp_get_max_threads();
    for (const int n : {3, 18}) {
        const EdgeSystem system(n);
        const int size = system.space->GetVSize();
        ASSERT_EQ(size > 20000, n == 18) << "one small system and one the threads share";
        std::mt19937 random(7);
        std::uniform_real_distribution<double> value(-1.0, 1.0);
        fem::GridFunction x(system.space.get());
        fem::LinearForm b(system.space.get());
        for (int i = 0; i < size; ++i) {
            x(i) = value(random);
            static_cast<fem::Vector&>(b)(i) = value(random);
        }
        std::vector<int> shuffled(system.boundary.begin(), system.boundary.end());
        shuffled.insert(shuffled.end(), shuffled.begin(), shuffled.begin() + shuffled.size() / 3);
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        for (const bool ascending : {true, false}) {
            fem::Array<int> ess;
            for (int k :
                 ascending ? std::vector<int>(system.boundary.begin(), system.boundary.end()) : shuffled)
                ess.Append(k);
            // The library's elimination, one dof after the other, and HYPRE's copy.
            fem::SparseMatrix reference(*system.matrix);
            fem::Vector rhs(b);
            for (int k : ess)
                reference.EliminateRowCol(k, x(k), rhs, fem::Operator::DIAG_ONE);
            const fem::HypreParMatrix expected(reference);
            for (const int threads : {1, 4}) {
                omp_set_num_threads(threads);
                const std::string what = std::to_string(size) + " dofs, " + std::to_string(threads) +
                                         " threads, " + (ascending ? "ascending" : "shuffled with repeats");
                ostrel::LinearSystemFormer former;
                former.setExternalMatrix(std::make_unique<fem::SparseMatrix>(*system.matrix));
                fem::BilinearForm unused(system.space.get());
                fem::LinearForm load(system.space.get());
                static_cast<fem::Vector&>(load) = b;
                fem::HypreParMatrix A;
                fem::HypreParVector X, B;
                former.form(unused, ess, x, load, A, X, B);
                EXPECT_TRUE(entries(A) == entries(expected)) << what;
                ASSERT_EQ(B.Size(), size);
                double largest = 0.0;
                for (int i = 0; i < size; ++i)
                    largest = std::max(largest, std::abs(B(i) - rhs(i)) / (1.0 + std::abs(rhs(i))));
                EXPECT_LE(largest, 1e-13) << what;
                for (int k : ess) {
                    EXPECT_EQ(B(k), x(k)) << what << ", dof " << k;
                    EXPECT_EQ(X(k), x(k)) << what << ", dof " << k;
                }
            }
        }
    }
    omp_set_num_threads(before);
}

// A dof outside the system and a fixed row without a diagonal entry are reported with the value, before
// anything is formed.
TEST(LinearSystemFormer, BadDofsAndRowsWithoutDiagonalAreReported) {
    const EdgeSystem system(2);
    const int size = system.space->GetVSize();
    fem::GridFunction x(system.space.get());
    x = 1.0;
    fem::BilinearForm unused(system.space.get());
    const auto formWith = [&](std::unique_ptr<fem::SparseMatrix> matrix, fem::Array<int> ess) {
        ostrel::LinearSystemFormer former;
        former.setExternalMatrix(std::move(matrix));
        fem::LinearForm b(system.space.get());
        b = 0.0;
        fem::HypreParMatrix A;
        fem::HypreParVector X, B;
        former.form(unused, ess, x, b, A, X, B);
    };
    for (const int bad : {-1, size}) {
        fem::Array<int> ess;
        ess.Append(0);
        ess.Append(bad);
        try {
            formWith(std::make_unique<fem::SparseMatrix>(*system.matrix), ess);
            ADD_FAILURE() << "dof " << bad << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("essential dof " + std::to_string(bad)), std::string::npos)
                << e.what();
        }
    }
    // Row 1 without its diagonal entry: an off-diagonal entry of the same row in its place.
    auto holed = std::make_unique<fem::SparseMatrix>(*system.matrix);
    for (int k = holed->GetI()[1]; k < holed->GetI()[2]; ++k)
        if (holed->GetJ()[k] == 1) holed->GetJ()[k] = holed->GetJ()[k == holed->GetI()[1] ? k + 1 : k - 1];
    fem::Array<int> ess;
    ess.Append(1);
    try {
        formWith(std::move(holed), ess);
        ADD_FAILURE() << "a fixed row without a diagonal entry was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("row 1 "), std::string::npos) << e.what();
    }
}

} // namespace

} // namespace linear_system_former_test
