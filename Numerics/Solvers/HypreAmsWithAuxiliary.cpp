#include "Numerics/Solvers/HypreAmsWithAuxiliary.hpp"

#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Machine/Threads.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/interpolators.hpp"
#include "Fem/general/stage_times.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Numerics/Hypre/HypreRanksAms.hpp"
#include "Numerics/Hypre/HypreRuntime.hpp"

#include <HYPRE.h>
#include <HYPRE_parcsr_ls.h>
#include <_hypre_parcsr_ls.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace ostrel {

namespace ams_detail {

SingleThreadedScope::SingleThreadedScope() : saved_(omp_get_max_threads()) {
    omp_set_num_threads(1);
}

SingleThreadedScope::~SingleThreadedScope() {
    omp_set_num_threads(saved_);
}

bool isTraceSpace(const fem::FiniteElementSpace& space) {
    return dynamic_cast<const fem::ND_Trace_FECollection*>(space.FEColl()) != nullptr;
}

namespace {

/// Removes from a finalised matrix the entries that are round-off against the largest of their row.
/// Interpolating a basis at a point where it vanishes gives such values rather than zero (a
/// barycentric coordinate 1 - x - y - z on a face, say). In the Nédélec interpolation of order 2 and
/// more they are about half of the stored entries on a general mesh; AMS would carry them into
/// Pi^T A Pi, whose AMG hierarchy they fill, and through every cycle: a preconditioned solve of a
/// second-order sliding-interface system took 2.6 times the processor time with them. The discrete
/// gradient holds far fewer and keeps them: its AMG follows the entries' order where interpolation
/// weights tie, and without them an order-3 solve on tetrahedra took one iteration more.
void dropRoundOff(fem::SparseMatrix& matrix) {
    constexpr double relative = 1e-14;
    int* I = matrix.GetI();
    int* J = matrix.GetJ();
    double* A = matrix.GetData();
    int kept = 0;
    int start = I[0];
    for (int r = 0; r < matrix.Height(); ++r) {
        int const end = I[r + 1];
        double largest = 0.0;
        for (int k = start; k < end; ++k)
            largest = std::max(largest, std::abs(A[k]));
        I[r] = kept;
        for (int k = start; k < end; ++k)
            if (std::abs(A[k]) > relative * largest) {
                J[kept] = J[k];
                A[kept] = A[k];
                ++kept;
            }
        start = end;
    }
    I[matrix.Height()] = kept;
}

} // namespace

std::unique_ptr<fem::DiscreteLinearOperator>
assembleDiscrete(fem::FiniteElementSpace& domain, fem::FiniteElementSpace& range, bool gradient, bool trace) {
    auto op = std::make_unique<fem::DiscreteLinearOperator>(&domain, &range);
    fem::DiscreteInterpolator* interpolator = nullptr;
    if (gradient)
        interpolator = new fem::GradientInterpolator();
    else
        interpolator = new fem::IdentityInterpolator();
    if (trace)
        op->AddTraceFaceInterpolator(interpolator);
    else
        op->AddDomainInterpolator(interpolator);
    op->Assemble(1);
    op->Finalize(1);
    if (!gradient) dropRoundOff(op->SpMat());
    return op;
}

namespace {

/// Whether the gradient from `scalar` to `edges` is the edge-vertex incidence: lowest-order H1 and
/// Nédélec spaces of one component on a conforming mesh, every element of order 1.
bool gradientIsIncidence(const fem::FiniteElementSpace& scalar, const fem::FiniteElementSpace& edges,
                         bool trace) {
    const fem::Mesh* mesh = edges.GetMesh();
    return !trace && mesh && scalar.GetMesh() == mesh && !mesh->Nonconforming() && mesh->Dimension() >= 2 &&
           mesh->GetNE() > 0 && dynamic_cast<const fem::H1_FECollection*>(scalar.FEColl()) != nullptr &&
           dynamic_cast<const fem::ND_FECollection*>(edges.FEColl()) != nullptr && scalar.GetVDim() == 1 &&
           edges.GetVDim() == 1 && scalar.GetMaxElementOrder() == 1 && edges.GetMaxElementOrder() == 1 &&
           scalar.GetVSize() == mesh->GetNV() && edges.GetVSize() == mesh->GetNEdges();
}

} // namespace

std::unique_ptr<fem::SparseMatrix> assembleGradient(fem::FiniteElementSpace& scalar,
                                                    fem::FiniteElementSpace& edges, bool trace) {
    if (!gradientIsIncidence(scalar, edges, trace)) {
        auto grad = assembleDiscrete(scalar, edges, true, trace);
        return std::unique_ptr<fem::SparseMatrix>(grad->LoseMat());
    }
    const fem::Mesh& mesh = *edges.GetMesh();
    const int rows = edges.GetVSize(), cols = scalar.GetVSize();
    std::unique_ptr<int[]> I(new int[std::size_t(rows) + 1]), J(new int[2 * std::size_t(rows)]);
    std::unique_ptr<double[]> values(new double[2 * std::size_t(rows)]);
    int* i = I.get();
    int* j = J.get();
    double* a = values.get();
    // Every edge is one row with two entries; the rows are independent, so any team gives the same matrix.
#pragma omp parallel num_threads(ostrel::Threads::threads_for(rows, rows))
    {
        fem::Array<int> vertices, edgeDofs, first, second;
#pragma omp for schedule(static)
        for (int e = 0; e < rows; ++e) {
            mesh.GetEdgeVertices(e, vertices);
            edges.GetEdgeDofs(e, edgeDofs);
            scalar.GetVertexDofs(vertices[0], first);
            scalar.GetVertexDofs(vertices[1], second);
            const int row = edgeDofs[0];
            i[row + 1] = 2 * (row + 1);
            // Columns in increasing order, as the finalised assembly keeps them.
            const bool ascending = first[0] < second[0];
            j[2 * row] = ascending ? first[0] : second[0];
            j[2 * row + 1] = ascending ? second[0] : first[0];
            a[2 * row] = ascending ? -1.0 : 1.0;
            a[2 * row + 1] = ascending ? 1.0 : -1.0;
        }
    }
    i[0] = 0;
    return std::make_unique<fem::SparseMatrix>(I.release(), J.release(), values.release(), rows, cols);
}

std::unique_ptr<fem::HypreParMatrix> assembleHypre(const fem::SparseMatrix* M,
                                                   const fem::FiniteElementSpace& range,
                                                   const fem::FiniteElementSpace& domain) {
    FEM_VERIFY(M != nullptr, "mat is NULL and can't be dereferenced");
    std::unique_ptr<fem::SparseMatrix> product;
    if (const fem::SparseMatrix* Pr = range.GetConformingProlongation())
        product.reset(fem::TransposeMult(*Pr, *M));
    if (const fem::SparseMatrix* Pd = domain.GetConformingProlongation())
        product.reset(fem::Mult(product ? *product : *M, *Pd));
    return std::make_unique<fem::HypreParMatrix>(product ? *product : *M);
}

} // namespace ams_detail

namespace {

/// Component c of a vector interpolation whose columns are ordered by vector dimension.
std::unique_ptr<fem::HypreParMatrix> makeComponentPi(const fem::SparseMatrix& local, int vdim, int c,
                                                     const fem::FiniteElementSpace& range,
                                                     const fem::FiniteElementSpace& scalar) {
    fem::SparseMatrix component(local.Height(), scalar.GetNDofs() * scalar.GetVDim());
    const int* I = local.GetI();
    const int* J = local.GetJ();
    const double* V = local.GetData();
    for (int r = 0; r < local.Height(); ++r)
        for (int k = I[r]; k < I[r + 1]; ++k)
            if (J[k] % vdim == c) component.Add(r, J[k] / vdim, V[k]);
    component.Finalize(1, false);
    return ams_detail::assembleHypre(&component, range, scalar);
}

/// Coordinate i of every mesh vertex, as true dofs of the order-1 scalar space.
std::unique_ptr<fem::HypreParVector> vertexCoordinates(fem::FiniteElementSpace& scalar, int i) {
    const fem::Mesh& mesh = *scalar.GetMesh();
    fem::GridFunction g(&scalar);
    g = 0.0;
    for (int v = 0; v < mesh.GetNV(); ++v)
        g(v) = mesh.GetVertex(v)[i];
    auto t = std::make_unique<fem::HypreParVector>(scalar.GetTrueVSize());
    g.GetTrueDofs(*t);
    return t;
}

} // namespace

// ---- HypreAmsWithAuxiliary ------------------------------------------------------------------------

HypreAmsWithAuxiliary::HypreAmsWithAuxiliary(const fem::HypreParMatrix& A, int dim,
                                             std::unique_ptr<fem::HypreParMatrix> G,
                                             std::unique_ptr<fem::HypreParVector> x,
                                             std::unique_ptr<fem::HypreParVector> y,
                                             std::unique_ptr<fem::HypreParVector> z)
    : G_(std::move(G)), x_(std::move(x)), y_(std::move(y)), z_(std::move(z)) {
    Numerics::ensureHypreRuntime();
    height = A.Height();
    width = A.Width();
    initSolver(dim);
    this->A = &A;
}

HypreAmsWithAuxiliary::HypreAmsWithAuxiliary(const fem::HypreParMatrix& A, int dim,
                                             std::unique_ptr<fem::HypreParMatrix> G,
                                             std::unique_ptr<fem::HypreParMatrix> Pi,
                                             std::unique_ptr<fem::HypreParMatrix> Pix,
                                             std::unique_ptr<fem::HypreParMatrix> Piy,
                                             std::unique_ptr<fem::HypreParMatrix> Piz)
    : G_(std::move(G)), Pi_(std::move(Pi)), Pix_(std::move(Pix)), Piy_(std::move(Piy)), Piz_(std::move(Piz)) {
    Numerics::ensureHypreRuntime();
    height = A.Height();
    width = A.Width();
    initSolver(dim);
    this->A = &A;
}

HypreAmsWithAuxiliary::~HypreAmsWithAuxiliary() {
    ranks_.reset();
    if (ams_) HYPRE_AMSDestroy(ams_);
    ams_ = nullptr;
    z_.reset();
    y_.reset();
    x_.reset();
    Piz_.reset();
    Piy_.reset();
    Pix_.reset();
    Pi_.reset();
    G_.reset();
}

void HypreAmsWithAuxiliary::initSolver(int dim) {
    dim_ = dim;
    HYPRE_Solver solver = nullptr;
    HYPRE_AMSCreate(&solver);
    ams_ = solver;
    HYPRE_AMSSetDimension(ams_, dim);
    HYPRE_AMSSetTol(ams_, 0.0);
    HYPRE_AMSSetMaxIter(ams_, 1);
    HYPRE_AMSSetCycleType(ams_, (Pi_ && !Pix_) ? 1 : 13);
    HYPRE_AMSSetPrintLevel(ams_, 0);
    applySmoother();
    HYPRE_AMSSetDiscreteGradient(ams_, *G_);
    if (zeroBeta_) HYPRE_AMSSetBetaPoissonMatrix(ams_, nullptr);
    auto matrix = [](const std::unique_ptr<fem::HypreParMatrix>& m) -> HYPRE_ParCSRMatrix {
        return m ? static_cast<HYPRE_ParCSRMatrix>(*m) : nullptr;
    };
    auto vector = [](const std::unique_ptr<fem::HypreParVector>& v) -> HYPRE_ParVector {
        return v ? static_cast<HYPRE_ParVector>(*v) : nullptr;
    };
    if (Pi_)
        HYPRE_AMSSetInterpolations(ams_, matrix(Pi_), matrix(Pix_), matrix(Piy_), matrix(Piz_));
    else
        HYPRE_AMSSetCoordinateVectors(ams_, vector(x_), vector(y_), vector(z_));
    A = nullptr;
    delete B;
    delete X;
    B = nullptr;
    X = nullptr;
    setup_called = 0;
    setUpFingerprint_.reset();
    error_mode = 0;
}

void HypreAmsWithAuxiliary::applySmoother() {
    // Code 1 names relaxation 20 for the edge space and the inner AMGs. HYPRE 2.26 has no
    // relaxation 20 (its AMG setup crashes on it), and its l1-scaled Jacobi lets the iteration
    // counts of higher orders grow with refinement; both codes therefore smooth with l1-scaled
    // symmetric Gauss-Seidel (2) and relax the inner AMGs with hybrid l1 Gauss-Seidel (8).
    const int inner = 8;
    HYPRE_AMSSetSmoothingOptions(ams_, 2, 1, 1.0, 1.0);
    HYPRE_AMSSetAlphaAMGOptions(ams_, 10, 1, inner, 0.25, 6, 4);
    HYPRE_AMSSetBetaAMGOptions(ams_, 10, 1, inner, 0.25, 6, 4);
    HYPRE_AMSSetAlphaAMGCoarseRelaxType(ams_, inner);
    HYPRE_AMSSetBetaAMGCoarseRelaxType(ams_, inner);
}

void HypreAmsWithAuxiliary::setZeroBeta() {
    zeroBeta_ = true;
    HYPRE_AMSSetBetaPoissonMatrix(ams_, nullptr);
    ranks_.reset();
    ranksChosen_ = false;
}

void HypreAmsWithAuxiliary::SetOperator(const fem::Operator& op) {
    const auto* new_a = dynamic_cast<const fem::HypreParMatrix*>(&op);
    FEM_VERIFY(new_a != nullptr, "HypreAmsWithAuxiliary::SetOperator requires a HypreParMatrix");
    delete B;
    delete X;
    B = nullptr;
    X = nullptr;
    // AMS set up in this process for a matrix of the same entries keeps its set-up: HYPRE's AMS reads the
    // matrix it was set up with at every cycle, so it is handed the new one (the old one may be gone).
    if (!ranks_ && setup_called && setUpFingerprint_ && new_a->Height() == height &&
        new_a->Width() == width && Numerics::amsMatrixFingerprint(*new_a) == *setUpFingerprint_) {
        hypre_AMSDataA(reinterpret_cast<hypre_AMSData*>(ams_)) = static_cast<hypre_ParCSRMatrix*>(*new_a);
        A = new_a;
        return;
    }
    HYPRE_AMSDestroy(ams_);
    ams_ = nullptr;
    // A session on ranks set up for a matrix of the same entries (a linear transient model's next step)
    // serves the new one as it is: the ranks hold their own copy of it.
    if (ranks_ && ranks_->setUpFor(*new_a)) {
        ranks_->rebind(*new_a);
    } else {
        ranks_.reset();
        ranksChosen_ = false;
    }
    initSolver(dim_);
    A = new_a;
    height = new_a->Height();
    width = new_a->Width();
}

void HypreAmsWithAuxiliary::chooseRanks() const {
    if (!ranksChosen_ && A) {
        ranksChosen_ = true;
        // The coordinate form only: HYPRE's AMS on the ranks takes the vertex coordinates.
        const int ranks = Pi_ || !x_ ? 1 : Numerics::hypreRanksForAms(A->Height());
        if (ranks > 1 && Numerics::ensureHypreRanks(ranks)) {
            std::vector<const fem::HypreParVector*> coordinates = {x_.get()};
            if (y_) coordinates.push_back(y_.get());
            if (z_) coordinates.push_back(z_.get());
            ranks_ = std::make_unique<Numerics::RanksAms>(ranks, *A, *G_, std::move(coordinates), zeroBeta_);
        }
    }
}

int HypreAmsWithAuxiliary::pcgOnRanks(const fem::Vector& b, fem::Vector& x, double tolerance,
                                      int maxIterations, bool preconditionedNorm,
                                      double* finalResidual) const {
    chooseRanks();
    if (!ranks_) return -1;
    double residual = 0.0;
    const int iterations = ranks_->pcg(b, x, tolerance, maxIterations, residual, preconditionedNorm);
    if (finalResidual) *finalResidual = residual;
    return iterations;
}

bool HypreAmsWithAuxiliary::pcgPairOnRanks(const fem::Vector& b0, fem::Vector& x0, const fem::Vector& b1,
                                           fem::Vector& x1, double tolerance, int maxIterations,
                                           int iterations[2]) const {
    chooseRanks();
    if (!ranks_) return false;
    std::array<double, 2> residuals{};
    const std::array<int, 2> counts = ranks_->pcgPair(b0, x0, b1, x1, tolerance, maxIterations, residuals);
    iterations[0] = counts[0];
    iterations[1] = counts[1];
    return true;
}

void HypreAmsWithAuxiliary::Mult(const fem::Vector& b, fem::Vector& x) const {
    chooseRanks();
    if (ranks_) {
        ranks_->apply(b, x, iterative_mode);
        return;
    }
    // HYPRE sets AMS up at the first application after a new operator.
    const bool setUp = !setup_called;
    PerformanceTracker const scope(setUp ? "HypreAmsWithAuxiliary::setup" : "HypreAmsWithAuxiliary::apply");
    fem::HypreSolver::Mult(b, x);
    if (setUp) {
        setUpFingerprint_ = Numerics::amsMatrixFingerprint(*A);
        ++setups_;
    }
}

int HypreAmsWithAuxiliary::ranksUsed() const {
    return ranks_ ? ranks_->ranks() : 1;
}

int HypreAmsWithAuxiliary::ranksSetups() const {
    return ranks_ ? ranks_->setups() : 0;
}

fem::HypreSolverFcn HypreAmsWithAuxiliary::SetupFcn() const {
    return reinterpret_cast<fem::HypreSolverFcn>(HYPRE_AMSSetup);
}

fem::HypreSolverFcn HypreAmsWithAuxiliary::SolveFcn() const {
    return reinterpret_cast<fem::HypreSolverFcn>(HYPRE_AMSSolve);
}

const fem::HypreParMatrix* HypreAmsWithAuxiliary::interpolationComponent(int i) const {
    switch (i) {
    case 0:
        return Pix_.get();
    case 1:
        return Piy_.get();
    case 2:
        return Piz_.get();
    default:
        return nullptr;
    }
}

const fem::HypreParVector* HypreAmsWithAuxiliary::coordinate(int i) const {
    switch (i) {
    case 0:
        return x_.get();
    case 1:
        return y_.get();
    case 2:
        return z_.get();
    default:
        return nullptr;
    }
}

// ---- builders -------------------------------------------------------------------------------------

std::shared_ptr<fem::Solver> makeUnconstrainedCoordinateAms(fem::FiniteElementSpace& space, int order,
                                                            const fem::HypreParMatrix& A, bool zeroBeta) {
    PerformanceTracker scope("AMS::makeUnconstrainedCoordinateAms");
    ams_detail::SingleThreadedScope singleThreaded;
    fem::StageClock clock;

    fem::Mesh* mesh = space.GetMesh();
    const int dim = mesh->Dimension();
    const int sdim = mesh->SpaceDimension();
    const bool trace = ams_detail::isTraceSpace(space);

    std::unique_ptr<fem::FiniteElementCollection> h1;
    if (trace)
        h1 = std::make_unique<fem::H1_Trace_FECollection>(order, dim, fem::BasisType::GaussLobatto);
    else
        h1 = std::make_unique<fem::H1_FECollection>(order, dim, fem::BasisType::GaussLobatto);
    fem::FiniteElementSpace scalar(mesh, h1.get(), 1, fem::Ordering::byNODES);
    clock.Mark("ams_scalar_space");

    std::unique_ptr<fem::HypreParMatrix> G;
    {
        auto grad = ams_detail::assembleGradient(scalar, space, trace);
        clock.Mark("ams_gradient");
        G = ams_detail::assembleHypre(grad.get(), space, scalar);
        clock.Mark("ams_gradient_to_hypre");
    }

    std::shared_ptr<HypreAmsWithAuxiliary> ams;
    if (order == 1) {
        std::unique_ptr<fem::HypreParVector> x = vertexCoordinates(scalar, 0);
        std::unique_ptr<fem::HypreParVector> y = sdim >= 2 ? vertexCoordinates(scalar, 1) : nullptr;
        std::unique_ptr<fem::HypreParVector> z = sdim == 3 ? vertexCoordinates(scalar, 2) : nullptr;
        ams = std::make_shared<HypreAmsWithAuxiliary>(A, sdim, std::move(G), std::move(x), std::move(y),
                                                      std::move(z));
    } else {
        fem::FiniteElementSpace vector(mesh, h1.get(), sdim, fem::Ordering::byVDIM);
        auto id = ams_detail::assembleDiscrete(vector, space, false, trace);
        auto Pi = ams_detail::assembleHypre(&id->SpMat(), space, vector);
        auto Pix = makeComponentPi(id->SpMat(), sdim, 0, space, scalar);
        auto Piy = makeComponentPi(id->SpMat(), sdim, 1, space, scalar);
        std::unique_ptr<fem::HypreParMatrix> Piz;
        if (sdim == 3) Piz = makeComponentPi(id->SpMat(), sdim, 2, space, scalar);
        ams = std::make_shared<HypreAmsWithAuxiliary>(A, sdim, std::move(G), std::move(Pi), std::move(Pix),
                                                      std::move(Piy), std::move(Piz));
    }
    clock.Mark("ams_coordinates_or_interpolation");
    ams->setSmoother(1);
    ams->applySmoother();
    if (zeroBeta) ams->setZeroBeta();
    return ams;
}

std::shared_ptr<fem::Solver> makeAms(fem::FiniteElementSpace& space, const fem::HypreParMatrix& A,
                                     bool zeroBeta) {
    return makeUnconstrainedCoordinateAms(space, space.GetMaxElementOrder(), A, zeroBeta);
}

} // namespace ostrel
