// A circuit of two unknowns bordering the model's two field blocks: the Krylov solve on the Schur
// complement reproduces the monolithic direct solve of the bordered system, for the field and for the
// circuit unknowns alike; a contribution that brings a preconditioner of its own is refused.
#include "Models/Electromagnetics/TimeHarmonicMagnetic/tests/TimeHarmonicSlabSupport.hpp"

#include "Fem/linalg/densemat.hpp"
#include "Numerics/Solvers/BlockSystem.hpp"

using namespace thmtest;

namespace {

/// Two circuit unknowns u tied to the field by D u + Cᵀ x = f and K x + C u = b, C coupling u₀ to the real
/// block and u₁ to the imaginary one on a few dofs.
class TestCircuit : public LinearSystemContributionTrait {
public:
    explicit TestCircuit(bool withPreconditioner = false) : withPreconditioner(withPreconditioner) {}
    std::vector<BlockInfo> getBlockInfos() const override {
        return {BlockInfo{"test circuit", 2, BlockInfo::Auxiliary}};
    }
    std::vector<std::shared_ptr<BlockSubMatrix>>
    setSubMatrices(BlockSystemView const& view, std::vector<int> const& indices) const override {
        int const c = indices.at(0);
        int const n = view.rhs.GetBlock(0).Size();
        D = std::make_unique<fem::DenseMatrix>(2);
        (*D)(0, 0) = 3e3;
        (*D)(1, 1) = 2e3;
        (*D)(0, 1) = (*D)(1, 0) = 5e2;
        coupleR = std::make_unique<fem::DenseMatrix>(n, 2);
        coupleI = std::make_unique<fem::DenseMatrix>(n, 2);
        *coupleR = 0.0;
        *coupleI = 0.0;
        for (int k = n / 3; k < n / 3 + 4; ++k) {
            (*coupleR)(k, 0) = 1e3;
            (*coupleI)(k, 1) = -7e2;
        }
        transposeR = std::make_unique<fem::DenseMatrix>(2, n);
        transposeI = std::make_unique<fem::DenseMatrix>(2, n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < 2; ++j) {
                (*transposeR)(j, i) = (*coupleR)(i, j);
                (*transposeI)(j, i) = (*coupleI)(i, j);
            }
        view.op.SetBlock(c, c, D.get());
        view.op.SetBlock(0, c, coupleR.get());
        view.op.SetBlock(1, c, coupleI.get());
        view.op.SetBlock(c, 0, transposeR.get());
        view.op.SetBlock(c, 1, transposeI.get());
        fem::Vector f(2);
        f(0) = 1.0 - ((*D)(0, 0) * u(0) + (*D)(0, 1) * u(1));
        f(1) = 0.5 - ((*D)(1, 0) * u(0) + (*D)(1, 1) * u(1));
        view.rhs.GetBlock(c) = f;
        view.solution.GetBlock(c) = 0.0;
        auto sub = std::make_shared<BlockSubMatrix>();
        sub->op = nullptr;
        if (withPreconditioner) sub->preconditioner = std::make_shared<fem::DenseMatrixInverse>(*D);
        return {sub};
    }
    std::pair<double, double> recover(fem::BlockVector const& solution, std::vector<int> const& indices,
                                      double factor) const override {
        fem::Vector const& delta = solution.GetBlock(indices.at(0));
        u.Add(factor, delta);
        return {delta * delta, u * u};
    }

    mutable fem::Vector u = fem::Vector(2);
    bool withPreconditioner;
    mutable std::unique_ptr<fem::DenseMatrix> D, coupleR, coupleI, transposeR, transposeI;
};

struct Result {
    fem::Vector field;
    fem::Vector circuit;
};

Result solveWith(bool direct) {
    SlabCase slab(1, 6, 50.0, false);
    auto circuit = std::make_shared<TestCircuit>();
    circuit->u = 0.0;
    slab.model->registerLinearSystemContribution(circuit);
    slab.model->registerLinearSystemContribution(circuit); // a repeat is ignored
    slab.model->getSolver().setDirectSolver(direct);
    slab.model->getSolver().setRelativeTolerance(1e-13);
    slab.run(1);
    EXPECT_EQ(slab.model->getActiveContributions().size(), 2u);
    return {fem::Vector(slab.model->getMagneticVectorPotential()->getGridFunction()), circuit->u};
}

} // namespace

TEST(TimeHarmonicMagneticCircuit, TheSchurKrylovSolveReproducesTheMonolithicDirectSolve) {
    Result const krylov = solveWith(false);
    Result const direct = solveWith(true);
    fem::Vector difference(krylov.field);
    difference -= direct.field;
    EXPECT_LT(difference.Normlinf(), 1e-8 * direct.field.Normlinf());
    EXPECT_GT(direct.circuit.Normlinf(), 0.0);
    for (int k = 0; k < 2; ++k)
        EXPECT_NEAR(krylov.circuit(k), direct.circuit(k), 1e-8 * direct.circuit.Normlinf());
}

TEST(TimeHarmonicMagneticCircuit, ACircuitBlockWithAPreconditionerIsRefusedNamingTheBlock) {
    SlabCase slab(1, 4, 50.0, false);
    auto circuit = std::make_shared<TestCircuit>(true);
    circuit->u = 0.0;
    slab.model->registerLinearSystemContribution(circuit);
    try {
        slab.run(1);
        ADD_FAILURE() << "accepted";
    } catch (std::exception const& e) {
        EXPECT_NE(std::string(e.what()).find("block 2 (\"test circuit\") brings a preconditioner"),
                  std::string::npos)
            << e.what();
    }
}
