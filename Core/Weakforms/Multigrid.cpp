/*
 * Preconditions a high-order H(curl) system with V-cycles over polynomial orders. The space
 * hierarchy supplies gradients and prolongations, and the builder turns coefficients or forms into
 * constrained level operators, nodal operators and a coarse matrix. setHierarchy must receive that
 * bundle before Mult, because it makes the smoothers, the coarse solver and the work vectors. A
 * cycle smooths on edges and gradients, restricts the residual down to order 1, solves there and
 * comes back up. The solver points into the space hierarchy, which must outlive it, and the const
 * Mult methods write to member buffers, so one object serves one call at a time.
 */
#include "Core/Weakforms/Multigrid.hpp"

#include "Core/Common/Assert.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Weakforms/FastIntegrators/HCurlOperator.hpp"
#include "Core/Weakforms/FastIntegrators/HCurlOperatorFromForms.hpp"
#include "Core/Weakforms/FastIntegrators/Operator.hpp"

#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/interpolators.hpp"
#include "Fem/linalg/solvers.hpp"

#include <array>
#include <cmath>
#include <stdexcept>
#include <string>

namespace ostrel::Multigrid {

namespace FI = ostrel::Core::WeakForms::FastIntegrators;

namespace {

/// assert_with_message, then stop: the operation cannot go on without what the check asked for.
[[noreturn]] void refuse(const std::string& message) {
    assert_with_message(false, message);
    // Reached when the assertion returns; the throw is what keeps the noreturn promise.
    throw std::runtime_error(message);
}

void require(bool condition, const std::string& message) {
    if (!condition) refuse(message);
}

/// y = |A|ᵀ x for the HYPRE matrices of the hierarchy, the operator's own version otherwise.
void absMultTranspose(const fem::Operator& A, const fem::Vector& x, fem::Vector& y) {
    y.SetSize(A.Width());
    if (const auto* h = dynamic_cast<const fem::HypreParMatrix*>(&A)) {
        h->AbsMultTranspose(1.0, x, 0.0, y);
        return;
    }
    A.AbsMultTranspose(x, y);
}

/// A discrete operator on local dofs turned into a true-dof operator R_r M P_d.
std::unique_ptr<fem::HypreParMatrix> assembleDiscreteOperator(fem::DiscreteLinearOperator& D,
                                                              const fem::FiniteElementSpace& domain,
                                                              const fem::FiniteElementSpace& range) {
    // M follows the product built so far: P_d on the right expands the domain's true dofs to local
    // ones, then R_r on the left picks the range's true dofs. A null P_d or R_r means local and
    // true dofs coincide, and that factor is skipped. The intermediate product in right must stay
    // alive until left is formed.
    const fem::SparseMatrix* M = &D.SpMat();
    std::unique_ptr<fem::SparseMatrix> right, left;
    if (const fem::SparseMatrix* Pd = domain.GetConformingProlongation()) {
        right.reset(fem::Mult(*M, *Pd));
        M = right.get();
    }
    if (const fem::SparseMatrix* Rr = range.GetConformingRestriction()) {
        left.reset(fem::Mult(*Rr, *M));
        M = left.get();
    }
    return std::make_unique<fem::HypreParMatrix>(*M);
}

std::unique_ptr<fem::HypreParMatrix> trueDofMatrixOf(const fem::FiniteElementSpace& space) {
    // Where local and true dofs coincide there is no prolongation, so an identity of the space's
    // size stands in; the level operators can then use the same PᵀAP form in both cases.
    if (const fem::SparseMatrix* P = space.GetConformingProlongation())
        return std::make_unique<fem::HypreParMatrix>(*P);
    const int n = space.GetVSize();
    fem::SparseMatrix I(n, n);
    for (int i = 0; i < n; ++i)
        I.Add(i, i, 1.0);
    I.Finalize(1, false);
    return std::make_unique<fem::HypreParMatrix>(I);
}

fem::HypreParMatrix* cachedTrueDofMatrix(std::vector<std::unique_ptr<fem::HypreParMatrix>>& cache, int p_max,
                                         int level, const fem::FiniteElementSpace& space) {
    // The resize changes something only on the first call. Each matrix is built on first request
    // and stays owned by the cache, so the raw pointers held by level operators remain valid as
    // long as the hierarchy lives.
    cache.resize(static_cast<std::size_t>(p_max));
    auto& entry = cache[static_cast<std::size_t>(level)];
    if (!entry) entry = trueDofMatrixOf(space);
    return entry.get();
}

/// The nodal dofs that touch at least one essential edge dof through the gradient.
fem::Array<int> nodalBoundaryFromEdgeBoundary(const fem::HypreParMatrix& G, const fem::Array<int>& edgeDofs) {
    // With v = 1 on the essential edges, w = |G|ᵀv sums the sizes of the gradient entries that
    // join each nodal dof to such an edge. Absolute values are needed because signs cancel: a node
    // with entries +1 and −1 on two essential edges gets 2 here, but would get 0 from plain Gᵀ and
    // be missed.
    fem::Vector v(G.Height()), w(G.Width());
    v = 0.0;
    for (int i = 0; i < edgeDofs.Size(); ++i)
        v(edgeDofs[i]) = 1.0;
    G.AbsMultTranspose(1.0, v, 0.0, w);
    fem::Array<int> nodal;
    // The threshold ignores entries that are zero up to rounding. The scan yields ascending dofs
    // without duplicates.
    for (int i = 0; i < w.Size(); ++i)
        if (w(i) > 1e-10) nodal.Append(i);
    return nodal;
}

// Optimised fourth-kind Chebyshev step weights; the row of order k starts at k(k − 1)/2.
constexpr std::array<double, 136> kOptimalBetas = {
    1.125,
    1.02387287570313,
    1.26408905371085,
    1.00842544782028,
    1.0886783920873,
    1.33753125909618,
    1.00391310427285,
    1.04035811188593,
    1.14863498546254,
    1.38268869241,
    1.00212930146164,
    1.0217371154926,
    1.07872433192603,
    1.19810065292663,
    1.41322542791682,
    1.0012851725594,
    1.01304293035233,
    1.04678215124113,
    1.11616489419675,
    1.23829020218444,
    1.43524297106744,
    1.00083464397912,
    1.00843949430122,
    1.03008707768713,
    1.07408384092003,
    1.15036186707366,
    1.27116474046139,
    1.45186658649364,
    1.00057246631197,
    1.00577427662415,
    1.02050187922941,
    1.05019803444565,
    1.10115572984941,
    1.18086042806856,
    1.29838585382576,
    1.46486073151099,
    1.00040960072832,
    1.00412439506106,
    1.01460212148266,
    1.03561113626671,
    1.07139972529194,
    1.12688273710962,
    1.20785219140729,
    1.32121930716746,
    1.47529642820699,
    1.00030312229652,
    1.00304840660796,
    1.01077022715387,
    1.0261901159764,
    1.05231724933755,
    1.09255743207549,
    1.15083376663972,
    1.23172250870894,
    1.3406080202446,
    1.48386124407011,
    1.00023058595209,
    1.00231675024028,
    1.00817245396304,
    1.01982986566342,
    1.03950210235324,
    1.06965042700541,
    1.11305754295742,
    1.17290876275564,
    1.25288300576792,
    1.35725579919519,
    1.49101672564139,
    1.00017947200828,
    1.00180189139619,
    1.00634861907307,
    1.01537864566306,
    1.0305694283076,
    1.05376019693943,
    1.08699862592072,
    1.13259183097913,
    1.19316273358172,
    1.2717129367511,
    1.37169337969799,
    1.49708418575562,
    1.00014241921559,
    1.00142906932629,
    1.00503028986298,
    1.01216910518495,
    1.02414874342792,
    1.0423815888082,
    1.068420081287,
    1.10399010936759,
    1.15102748242645,
    1.21171811910125,
    1.28854264865128,
    1.38432619380991,
    1.50229418757368,
    1.00011490538261,
    1.00115246376914,
    1.00405357333264,
    1.00979590573153,
    1.01941300472994,
    1.03401425035436,
    1.05480599606629,
    1.08311420301813,
    1.12040891660892,
    1.16833095655446,
    1.22872122288238,
    1.30365305707817,
    1.39546814053678,
    1.50681646209583,
    1.00009404750752,
    1.00094291696343,
    1.00331449056444,
    1.00800294833816,
    1.0158423625914,
    1.02772083317705,
    1.04459535422831,
    1.06750761206125,
    1.09760092545889,
    1.13613855366157,
    1.18452361426236,
    1.24432087304475,
    1.31728069083392,
    1.4053654389356,
    1.51077872501845,
    1.00007794828179,
    1.00078126847253,
    1.00274487974401,
    1.00662291017015,
    1.01309858836971,
    1.02289448329337,
    1.03678321409983,
    1.05559875719896,
    1.0802484840556,
    1.11172607131497,
    1.15112543431072,
    1.19965584614973,
    1.25865841744946,
    1.32962412656664,
    1.41421360695576,
    1.51427891730346,
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Order hierarchy

FeSpaceHCurlHierarchy::FeSpaceHCurlHierarchy(fem::Mesh& mesh, int p_max_, FeSpaceHCurl& fineSpace_)
    : p_max(p_max_), fineSpace(fineSpace_) {
    require(p_max > 0, "FeSpaceHCurlHierarchy: p_max must be >= 1");
    const int d = mesh.Dimension();
    // Level j holds order j + 1. The caller's fine space serves as the top level, so only orders 1
    // to p_max − 1 are made here: p_max = 3 gives two coarse spaces, three H1 spaces, three
    // gradients and two prolongations.
    coarseSpaces.reserve(static_cast<std::size_t>(p_max - 1));
    for (int k = 1; k < p_max; ++k)
        coarseSpaces.push_back(std::make_unique<FeSpaceHCurl>(&mesh, k, d, 1, 0));
    // Each H(curl) level needs an H1 partner of the same order, the finest included, since the
    // gradients of that H1 space lie in the H(curl) space.
    for (int k = 1; k <= p_max; ++k)
        h1Spaces.push_back(std::make_unique<FeSpaceHOne>(&mesh, k, d, 1, 1, 0));
    // gradients[j] maps nodal true dofs of level j to edge true dofs of the same level. The
    // operator D takes ownership of the interpolator passed to it.
    for (int j = 0; j < p_max; ++j) {
        fem::DiscreteLinearOperator D(h1Space(j), space(j));
        D.AddDomainInterpolator(new fem::GradientInterpolator());
        D.Assemble();
        D.Finalize(1);
        gradients.push_back(assembleDiscreteOperator(D, *h1Space(j), *space(j)));
    }
    // prolongations[j] carries level j into level j + 1 by interpolating the lower-order field in
    // the higher-order space. With one level the loop does not run.
    for (int j = 0; j + 1 < p_max; ++j) {
        fem::DiscreteLinearOperator D(space(j), space(j + 1));
        D.AddDomainInterpolator(new fem::IdentityInterpolator());
        D.Assemble();
        D.Finalize(1);
        prolongations.push_back(assembleDiscreteOperator(D, *space(j), *space(j + 1)));
    }
}

FeSpaceHCurlHierarchy::~FeSpaceHCurlHierarchy() {
    // The matrices go before the spaces they were built from.
    h1TrueDofMatrices.clear();
    trueDofMatrices.clear();
    gradients.clear();
    prolongations.clear();
    h1Spaces.clear();
    coarseSpaces.clear();
}

fem::FiniteElementSpace* FeSpaceHCurlHierarchy::space(int level) {
    // The top level is the borrowed fine space, which is not in coarseSpaces; indexing that vector
    // with p_max − 1 would run past its end.
    if (level == p_max - 1) return &fineSpace;
    return coarseSpaces[static_cast<std::size_t>(level)].get();
}
const fem::FiniteElementSpace* FeSpaceHCurlHierarchy::space(int level) const {
    if (level == p_max - 1) return &fineSpace;
    return coarseSpaces[static_cast<std::size_t>(level)].get();
}
fem::FiniteElementSpace* FeSpaceHCurlHierarchy::h1Space(int level) {
    return h1Spaces[static_cast<std::size_t>(level)].get();
}
const fem::FiniteElementSpace* FeSpaceHCurlHierarchy::h1Space(int level) const {
    return h1Spaces[static_cast<std::size_t>(level)].get();
}
fem::HypreParMatrix* FeSpaceHCurlHierarchy::trueDofMatrix(int level) {
    return cachedTrueDofMatrix(trueDofMatrices, p_max, level, *space(level));
}
fem::HypreParMatrix* FeSpaceHCurlHierarchy::h1TrueDofMatrix(int level) {
    return cachedTrueDofMatrix(h1TrueDofMatrices, p_max, level, *h1Space(level));
}

// ---------------------------------------------------------------------------------------------
// Level operator

MatrixFreeLevelOperator::MatrixFreeLevelOperator(std::shared_ptr<const fem::Operator> localOperator_,
                                                 const fem::HypreParMatrix& P,
                                                 fem::Array<int> essentialTrueDofs_)
    : fem::Operator(P.Width()), localOperator(std::move(localOperator_)), trueDofProlongation(&P),
      rap(P, *localOperator, P), essentialTrueDofs(std::move(essentialTrueDofs_)),
      constrained(&rap, essentialTrueDofs, false, fem::Operator::DIAG_ONE) {}

void MatrixFreeLevelOperator::Mult(const fem::Vector& x, fem::Vector& y) const {
    // The constrained operator wraps PᵀAP: it returns x unchanged on essential dofs and keeps
    // their values out of the other rows, so the constraints need no further handling by the
    // caller.
    constrained.Mult(x, y);
}

void MatrixFreeLevelOperator::MultTranspose(const fem::Vector& x, fem::Vector& y) const {
    // The forward action serves as the transpose. This relies on a symmetric local operator: PᵀAP
    // is then symmetric, and the constraint removes rows and columns alike. A nonsymmetric local
    // operator would need its own transpose here.
    constrained.Mult(x, y);
}

void MatrixFreeLevelOperator::AssembleDiagonal(fem::Vector& d) const {
    const fem::Operator& A = *localOperator;
    // libCEED operators have their own route to the true-dof diagonal; other operators give a
    // local diagonal that is gathered below.
    if (dynamic_cast<const FI::ceed::CeedOp*>(&A) || dynamic_cast<const FI::ceed::ParallelCeedOp*>(&A)) {
        FI::assembleHcurlTrueDiagonal(A, *trueDofProlongation, d);
    } else {
        fem::Vector local(trueDofProlongation->Height());
        A.AssembleDiagonal(local);
        d.SetSize(trueDofProlongation->Width());
        // |P|ᵀ applied to the local diagonal is exact when P is the identity. For a dof
        // interpolated with weight 0.5 it adds 0.5·d where the diagonal of PᵀAP has 0.25·d plus
        // coupling terms, so on such spaces the result is an estimate.
        trueDofProlongation->AbsMultTranspose(1.0, local, 0.0, d);
    }
    // Matches the unit diagonal that the constrained operator has on these rows.
    for (int i = 0; i < essentialTrueDofs.Size(); ++i)
        d(essentialTrueDofs[i]) = 1.0;
}

// ---------------------------------------------------------------------------------------------
// Smoothers

Chebyshev4thKindSmoother::Chebyshev4thKindSmoother(const fem::Operator& A, const fem::Vector& diagonal,
                                                   int order_, double lambdaMax_,
                                                   std::span<const double> betas_)
    : fem::Solver(A.Height()), smoothedOperator(&A), order(order_), lambdaMax(lambdaMax_), betas(betas_) {
    const std::string betasMessage =
        "Chebyshev4thKindSmoother: betas must have one weight per polynomial degree";
    // An empty list is valid and means weights of 1. The span is not copied, so the weights must
    // outlive the smoother; the table behind optimalBetas is static and does.
    if (!betas.empty() && (order < 0 || betas.size() != static_cast<std::size_t>(order))) {
        assert_with_message(false, betasMessage);
        // A longer list is used as it stands (its first `order` weights); a shorter one cannot be.
        if (order < 0 || betas.size() < static_cast<std::size_t>(order))
            throw std::runtime_error(betasMessage + ": got " + std::to_string(betas.size()) + " for degree " +
                                     std::to_string(order));
    }
    require(order >= 1, "Chebyshev4thKindSmoother: order must be >= 1, got " + std::to_string(order));
    require(diagonal.Size() == A.Height(), "Chebyshev4thKindSmoother: diagonal has size " +
                                               std::to_string(diagonal.Size()) +
                                               ", expected the operator's " + std::to_string(A.Height()));
    // The negated comparison also catches NaN, which compares false with everything, while
    // isfinite catches infinity.
    if (!(lambdaMax > 0.0) || !std::isfinite(lambdaMax)) {
        // D⁻¹A has no positive spectrum to smooth (an operator without terms): the polynomial would
        // divide by λ, so this smoother contributes nothing.
        active_ = false;
        Logger::log(Verbosity::WARNING, "Chebyshev4thKindSmoother: largest eigenvalue estimate is " +
                                            std::to_string(lambdaMax) + "; the smoother is skipped.");
    }
    // The entries are inverted once here, so the diagonal must hold no zeros. HiptmairSmoother
    // replaces zeros in its nodal diagonal before passing it on.
    inverseDiagonal = diagonal;
    for (int i = 0; i < inverseDiagonal.Size(); ++i)
        inverseDiagonal(i) = 1.0 / inverseDiagonal(i);
    direction.SetSize(height);
    residual.SetSize(height);
    product.SetSize(height);
}

std::span<const double> Chebyshev4thKindSmoother::optimalBetas(int order) {
    require(order >= 1 && order <= 16, "Chebyshev4thKindSmoother::optimalBetas: order must be in [1, 16]");
    // Rows are packed one after another, row k having k weights. Order 3 starts at 3·2/2 = 3 and
    // yields 1.0084, 1.0887 and 1.3375 (rounded); order 16 starts at 120 and ends exactly at the
    // table's 136 entries.
    const std::size_t start = static_cast<std::size_t>(order * (order - 1) / 2);
    return std::span<const double>(kOptimalBetas.data() + start, static_cast<std::size_t>(order));
}

void Chebyshev4thKindSmoother::Mult(const fem::Vector& b, fem::Vector& x) const {
    // The iteration starts from zero whatever x held, and x is cleared before b is read, so the
    // two must be different vectors. An inactive smoother returns this zero.
    x.SetSize(height);
    x = 0.0;
    if (!active_) return;
    const int n = height;
    const double lambda = lambdaMax;
    auto beta = [&](int i) { return betas.empty() ? 1.0 : betas[static_cast<std::size_t>(i - 1)]; };
    residual = b;
    // The first direction is a Jacobi step scaled by 4/(3λ), where λ bounds the spectrum of D⁻¹A.
    // An estimate of λ that is too small would let the highest modes grow.
    const double s0 = 4.0 / (3.0 * lambda);
    for (int j = 0; j < n; ++j)
        direction(j) = s0 * inverseDiagonal(j) * residual(j);
    // Each pass adds the current direction, updates the residual and forms the next direction. At
    // i = 1 the factors are a = 1/5 and c = 12/(5λ); at i = 2 they are a = 3/7 and c = 20/(7λ).
    for (int i = 1; i < order; ++i) {
        // The weight acts on the solution alone. The residual below is reduced by the unweighted
        // A·direction, because it belongs to the plain recurrence that produces the directions;
        // weighting it as well would change the polynomial.
        x.Add(beta(i), direction);
        smoothedOperator->Mult(direction, product);
        residual -= product;
        const double a = (2.0 * i - 1.0) / (2.0 * i + 3.0);
        const double c = (8.0 * i + 4.0) / ((2.0 * i + 3.0) * lambda);
        for (int j = 0; j < n; ++j)
            direction(j) = a * direction(j) + c * inverseDiagonal(j) * residual(j);
    }
    // The last direction needs no residual update after it, so order k costs k − 1 operator
    // applications.
    x.Add(beta(order), direction);
}

std::unique_ptr<Chebyshev4thKindSmoother> HiptmairSmoother::makeChebyshev(const fem::Operator& A,
                                                                          const fem::Vector& diagonal,
                                                                          int order, int powerIterations,
                                                                          double safety) {
    // Throws for an order outside 1 to 16, before any operator is applied.
    const std::span<const double> betas = Chebyshev4thKindSmoother::optimalBetas(order);
    fem::OperatorJacobiSmoother J(diagonal, fem::Array<int>(), 1.0);
    // B = D⁻¹A is the operator whose largest eigenvalue scales the polynomial. J and B are needed
    // for the estimate alone; the smoother keeps a pointer to A and its own inverted diagonal.
    fem::ProductOperator B(&J, &A, false, false);
    fem::Vector v0(A.Height());
    double estimate = 0.0;
    if (A.Height() > 0) {
        // An operator that maps a random vector to zero (no terms) has nothing to estimate; the power
        // iteration would stop on a vanished iterate.
        fem::Vector probe(A.Height()), image(A.Height());
        // A fixed seed makes the setup repeatable from run to run.
        probe.Randomize(12345);
        B.Mult(probe, image);
        if (image.Normlinf() > 0.0) {
            fem::PowerMethod power;
            estimate = power.EstimateLargestEigenvalue(B, v0, powerIterations, 1e-6, 12345);
        }
    }
    // The power method tends to approach the largest eigenvalue from below, so the estimate is
    // enlarged: 2.0 with a safety of 1.1 gives 2.2. An estimate left at 0 makes the smoother
    // inactive.
    return std::make_unique<Chebyshev4thKindSmoother>(A, diagonal, order, safety * estimate, betas);
}

HiptmairSmoother::HiptmairSmoother(const fem::Operator& A, const fem::Operator& G,
                                   fem::Array<int> nodalEssentialDofs_, int chebyOrder, int powerIterations,
                                   double safety, const fem::Operator* aux_operator)
    : fem::Solver(A.Height(), A.Width()), edgeOperator(&A), gradient(&G),
      nodalEssentialDofs(std::move(nodalEssentialDofs_)) {
    // A, G and the optional nodal operator are borrowed and must outlive the smoother. G has one
    // row per edge dof and one column per nodal dof.
    require(A.Height() == G.Height(),
            "HiptmairSmoother: A rows must match discrete-gradient rows (both the H(curl) true-DOF count)");
    const fem::Operator* nodal = aux_operator;
    if (aux_operator) {
        require(aux_operator->Height() == G.Width(), "HiptmairSmoother: aux_operator must be nodal sized");
    } else {
        // Without a nodal operator GᵀAG is applied as a product. The curl of a gradient is zero,
        // so the curl-curl part drops out and the mass part remains, at the cost of one
        // application of A and two of G each time.
        ownedNodalOperator = std::make_unique<fem::RAPOperator>(G, A, G);
        nodal = ownedNodalOperator.get();
    }
    for (int i = 0; i < nodalEssentialDofs.Size(); ++i)
        require(nodalEssentialDofs[i] >= 0 && nodalEssentialDofs[i] < G.Width(),
                "HiptmairSmoother: nodal essential dof " + std::to_string(nodalEssentialDofs[i]) +
                    " outside [0, " + std::to_string(G.Width()) + ")");
    // The wrapped operator is only read; ConstrainedOperator's interface takes it mutable.
    nodalOperator = std::make_unique<fem::ConstrainedOperator>(
        const_cast<fem::Operator*>(nodal), nodalEssentialDofs, false, fem::Operator::DIAG_ONE);

    edgeDiagonal.SetSize(A.Height());
    {
        PerformanceTracker timer("pmg::setup::edge_diag");
        A.AssembleDiagonal(edgeDiagonal);
    }
    nodalDiagonal.SetSize(nodalOperator->Height());
    // A supplied nodal operator gives its own diagonal. For the product GᵀAG it is estimated as
    // |G|ᵀ diag(A): with entries of ±1, |g| equals g², so only the coupling between different
    // edges is left out.
    if (aux_operator) {
        PerformanceTracker timer("pmg::setup::aux_diag");
        aux_operator->AssembleDiagonal(nodalDiagonal);
    } else {
        absMultTranspose(G, edgeDiagonal, nodalDiagonal);
    }
    // The constrained nodal operator has 1 on these rows, and the diagonal must agree with it for
    // the eigenvalue estimate to fit.
    for (int i = 0; i < nodalEssentialDofs.Size(); ++i)
        nodalDiagonal(nodalEssentialDofs[i]) = 1.0;
    // A row without terms, as where no mass acts, has a zero diagonal that the Chebyshev smoother
    // would invert to infinity.
    for (int i = 0; i < nodalDiagonal.Size(); ++i)
        if (nodalDiagonal(i) == 0.0) nodalDiagonal(i) = 1.0;

    // A is used as given, so its constraints must already be built in, as MatrixFreeLevelOperator
    // does. The nodal operator received its constraints above.
    edgeSmoother = makeChebyshev(A, edgeDiagonal, chebyOrder, powerIterations, safety);
    nodalSmoother = makeChebyshev(*nodalOperator, nodalDiagonal, chebyOrder, powerIterations, safety);

    edgeResidual.SetSize(A.Height());
    edgeCorrection.SetSize(A.Height());
    nodalResidual.SetSize(nodalOperator->Height());
    nodalCorrection_.SetSize(nodalOperator->Height());
}

HiptmairSmoother::~HiptmairSmoother() = default;

void HiptmairSmoother::nodalCorrection(const fem::Vector& r) const {
    // Gᵀ moves the edge residual to the nodal space, where gradient fields, on which the curl-curl
    // term vanishes, can be smoothed by a scalar operator. The result stays in nodalCorrection_
    // for the caller to map back with G.
    gradient->MultTranspose(r, nodalResidual);
    for (int i = 0; i < nodalEssentialDofs.Size(); ++i)
        nodalResidual(nodalEssentialDofs[i]) = 0.0;
    nodalSmoother->Mult(nodalResidual, nodalCorrection_);
    // A nonzero value here would reach essential edge dofs through the gradient.
    for (int i = 0; i < nodalEssentialDofs.Size(); ++i)
        nodalCorrection_(nodalEssentialDofs[i]) = 0.0;
}

void HiptmairSmoother::Mult(const fem::Vector& b, fem::Vector& x) const {
    // Edge smoothing from zero comes first; the nodal step then works on what it left over. The
    // residual must be recomputed in between, since the nodal correction is added to x and does
    // not replace it.
    edgeSmoother->Mult(b, x);
    edgeOperator->Mult(x, edgeResidual);
    fem::subtract(b, edgeResidual, edgeResidual);
    nodalCorrection(edgeResidual);
    gradient->AddMult(nodalCorrection_, x, 1.0);
}

void HiptmairSmoother::MultTranspose(const fem::Vector& b, fem::Vector& x) const {
    // The two steps run in reverse order, nodal first and edge second. With a symmetric A this is
    // the adjoint of Mult, so pre-smoothing with one and post-smoothing with the other keeps the
    // V-cycle symmetric, as conjugate gradients requires.
    nodalCorrection(b);
    x.SetSize(height);
    gradient->Mult(nodalCorrection_, x);
    edgeOperator->Mult(x, edgeResidual);
    fem::subtract(b, edgeResidual, edgeResidual);
    // The edge smoother clears its output, so it writes to a separate vector; writing into x would
    // lose the nodal part.
    edgeSmoother->Mult(edgeResidual, edgeCorrection);
    x += edgeCorrection;
}

// ---------------------------------------------------------------------------------------------
// V-cycle solver

PMultigridSolver::Hierarchy& PMultigridSolver::Hierarchy::operator=(Hierarchy&& other) noexcept {
    // Moving from itself would otherwise clear the very contents to be kept.
    if (this == &other) return *this;
    nodalEssentialTrueDofs.clear();
    auxiliaryOperators.clear();
    essentialTrueDofs.clear();
    coarseMatrix.reset();
    levelOperators.clear();
    levelOperators = std::move(other.levelOperators);
    coarseMatrix = std::move(other.coarseMatrix);
    essentialTrueDofs = std::move(other.essentialTrueDofs);
    auxiliaryOperators = std::move(other.auxiliaryOperators);
    nodalEssentialTrueDofs = std::move(other.nodalEssentialTrueDofs);
    // A moved-from vector is valid but its contents are unspecified, so the source is emptied
    // explicitly.
    other.levelOperators.clear();
    other.essentialTrueDofs.clear();
    other.auxiliaryOperators.clear();
    other.nodalEssentialTrueDofs.clear();
    return *this;
}

PMultigridSolver::Hierarchy::~Hierarchy() {
    nodalEssentialTrueDofs.clear();
    auxiliaryOperators.clear();
    essentialTrueDofs.clear();
    coarseMatrix.reset();
    levelOperators.clear();
}

PMultigridSolver::PMultigridSolver(const FeSpaceHCurlHierarchy& hierarchy, CoarseFactory coarse_factory_,
                                   int cheby_order_, int cycle_iter_)
    : fem::Solver(0), spaceHierarchy(&hierarchy), coarse_factory(std::move(coarse_factory_)),
      cheby_order(cheby_order_), cycle_iter(cycle_iter_) {
    // The operator size is still 0 here; finalizeSetup sets height and width once a hierarchy is
    // installed.
    require(hierarchy.p_max > 0, "PMultigrid: hierarchy must have at least 1 level");
    require(cheby_order > 0, "PMultigrid: cheby_order must be >= 1");
    // The smoothers' weights are tabulated up to degree 16.
    require(cheby_order <= 16, "PMultigrid: cheby_order must be <= 16, got " + std::to_string(cheby_order));
    require(cycle_iter > 0, "PMultigrid: cycle_iter must be >= 1");
}

PMultigridSolver::~PMultigridSolver() {
    levels = Hierarchy();
    coarseSolutions.clear();
    coarseRhs.clear();
    corrections.clear();
    residuals.clear();
    coarseSolver.reset();
    smoothers.clear();
}

void PMultigridSolver::setHierarchy(Hierarchy h) {
    levels = std::move(h);
    require(levels.coarseMatrix != nullptr, "PMultigridSolver::setHierarchy: null coarse matrix");
    require(levels.levelOperators.size() == static_cast<std::size_t>(spaceHierarchy->p_max),
            "PMultigridSolver::setHierarchy: expected finestLevel()+1 level operators");
    // Level 0 may be null because the coarse solver handles it. With a single level this loop
    // checks nothing, and the coarse matrix stands in for a missing top operator.
    for (int l = 1; l < spaceHierarchy->p_max; ++l)
        require(levels.levelOperators[static_cast<std::size_t>(l)] != nullptr,
                "PMultigridSolver::setHierarchy: level operator " + std::to_string(l) + " is missing");
    finalizeSetup(*levels.coarseMatrix);
}

void PMultigridSolver::finalizeSetup(fem::HypreParMatrix& coarse) {
    const int n = spaceHierarchy->p_max;
    coarseSolver.reset();
    smoothers.clear();
    // Entry 0 stays null: the lowest level is solved, not smoothed.
    smoothers.resize(static_cast<std::size_t>(n));
    for (int l = 1; l < n; ++l) {
        const auto L = static_cast<std::size_t>(l);
        fem::Array<int> nodalEss;
        // The nodal lists are optional. A missing list means no nodal constraints, and a missing
        // or null nodal operator makes the smoother use GᵀAG.
        if (L < levels.nodalEssentialTrueDofs.size()) nodalEss = levels.nodalEssentialTrueDofs[L];
        const fem::Operator* aux =
            L < levels.auxiliaryOperators.size() ? levels.auxiliaryOperators[L].get() : nullptr;
        // Each smoother takes up to 20 power iterations for its edge operator and again for its
        // nodal one, and enlarges both estimates by 10 percent.
        smoothers[L] =
            std::make_unique<HiptmairSmoother>(*levels.levelOperators[L], *spaceHierarchy->gradients[L],
                                               std::move(nodalEss), cheby_order, 20, 1.1, aux);
    }
    {
        PerformanceTracker timer("PMultigrid::setup::coarse");
        coarseSolver = coarse_factory(coarse);
    }
    require(coarseSolver != nullptr, "PMultigrid::finalizeSetup: coarse_factory returned nullptr");

    // Buffers are indexed by level. Level l uses residuals[l] and corrections[l] and hands
    // coarseRhs[l − 1] and coarseSolutions[l − 1] down, so a deeper level does not overwrite
    // vectors still in use above it.
    residuals.assign(static_cast<std::size_t>(n), fem::Vector());
    corrections.assign(static_cast<std::size_t>(n), fem::Vector());
    coarseRhs.assign(static_cast<std::size_t>(n), fem::Vector());
    coarseSolutions.assign(static_cast<std::size_t>(n), fem::Vector());
    coarseRhs[0].SetSize(coarse.Height());
    coarseSolutions[0].SetSize(coarse.Height());
    for (int l = 1; l < n; ++l) {
        const auto L = static_cast<std::size_t>(l);
        const int size = levels.levelOperators[L]->Height();
        residuals[L].SetSize(size);
        corrections[L].SetSize(size);
        coarseRhs[L].SetSize(size);
        coarseSolutions[L].SetSize(size);
    }
    const fem::Operator* finest = levels.levelOperators[static_cast<std::size_t>(n - 1)].get();
    // Applies with one level and no matrix-free operator; the solver's size then comes from the
    // coarse matrix.
    if (!finest) finest = &coarse;
    const fem::Operator& finestRef = *finest;
    height = finestRef.Height();
    width = finestRef.Width();
    cycleResidual.SetSize(height);
    cycleCorrection.SetSize(height);
}

void PMultigridSolver::Mult(const fem::Vector& b, fem::Vector& y) const {
    require(coarseSolver != nullptr, "PMultigrid::Mult called before setHierarchy");
    require(b.Size() == height, "PMultigrid::Mult: right-hand side has size " + std::to_string(b.Size()) +
                                    ", expected " + std::to_string(height));
    y.SetSize(height);
    if (!iterative_mode) y = 0.0;
    const int top = spaceHierarchy->p_max - 1;
    vCycle(top, b, y);
    // Later cycles work on the residual of the current iterate: the pre-smoothing of a cycle
    // overwrites its start, so a cycle run on y itself would not improve it.
    const fem::Operator* A = levels.levelOperators[static_cast<std::size_t>(top)].get();
    if (!A) A = levels.coarseMatrix.get();
    // With cycle_iter = 1 this loop is skipped. Each further cycle costs one more operator
    // application and adds a correction to y.
    for (int c = 1; c < cycle_iter; ++c) {
        A->Mult(y, cycleResidual);
        fem::subtract(b, cycleResidual, cycleResidual);
        cycleCorrection = 0.0;
        vCycle(top, cycleResidual, cycleCorrection);
        y += cycleCorrection;
    }
}

void PMultigridSolver::vCycle(int l, const fem::Vector& b, fem::Vector& x) const {
    // With three levels the visits run 2, 1, 0, 1, 2: two smoothings on each of levels 2 and 1,
    // and one coarse solve.
    if (l == 0) {
        PerformanceTracker timer("PMultigrid::coarse_solve");
        // Gives a coarse solver that reads its start vector a zero start.
        x = 0.0;
        coarseSolver->Mult(b, x);
        return;
    }
    const auto L = static_cast<std::size_t>(l);
    const fem::Operator& A = *levels.levelOperators[L];
    const HiptmairSmoother& S = *smoothers[L];
    const fem::HypreParMatrix& P = *spaceHierarchy->prolongations[L - 1];
    fem::Vector& r = residuals[L];
    fem::Vector& bc = coarseRhs[L - 1];
    fem::Vector& xc = coarseSolutions[L - 1];

    S.Mult(b, x);
    A.Mult(x, r);
    fem::subtract(b, r, r);
    // Restriction is the transpose of the prolongation, which keeps the coarse correction
    // symmetric.
    P.MultTranspose(r, bc);
    // The coarse operator has unit rows on essential dofs, so a restricted residual left there
    // would come back as a correction on constrained dofs.
    if (L - 1 < levels.essentialTrueDofs.size()) {
        const fem::Array<int>& E = levels.essentialTrueDofs[L - 1];
        for (int i = 0; i < E.Size(); ++i)
            bc(E[i]) = 0.0;
    }
    xc = 0.0;
    vCycle(l - 1, bc, xc);
    P.AddMult(xc, x, 1.0);
    // Clears what smoothing and prolongation left on essential dofs. The operator acts as the
    // identity there, so the residual formed next equals b on these dofs.
    if (L < levels.essentialTrueDofs.size()) {
        const fem::Array<int>& E = levels.essentialTrueDofs[L];
        for (int i = 0; i < E.Size(); ++i)
            x(E[i]) = 0.0;
    }
    A.Mult(x, r);
    fem::subtract(b, r, r);
    // The smoother overwrites its output, so the correction gets its own buffer and is then added
    // to x.
    fem::Vector& e = corrections[L];
    S.MultTranspose(r, e);
    x += e;
}

void PMultigridSolver::SetOperator(const fem::Operator&) {
    // A single operator brings neither the lower levels nor the coarse matrix, so nothing is
    // installed from it.
    assert_with_message(false,
                        "PMultigridSolver: install the hierarchy via setHierarchy(), not SetOperator()");
}

fem::Operator* PMultigridSolver::auxiliaryOperator(int level) const {
    if (levels.auxiliaryOperators.empty()) return nullptr;
    // at() throws for a level out of range. Hierarchies from the builder hold a null entry at
    // level 0, so the result may be null there too.
    return levels.auxiliaryOperators.at(static_cast<std::size_t>(level)).get();
}

// ---------------------------------------------------------------------------------------------
// Hierarchy builder

MatrixFreeHierarchyBuilder::MatrixFreeHierarchyBuilder(FeSpaceHCurlHierarchy& hierarchy_,
                                                       std::function<fem::Array<int>(int)> essentialDofs_)
    : hierarchy(hierarchy_), essentialDofs(std::move(essentialDofs_)) {}

PMultigridSolver::Hierarchy
MatrixFreeHierarchyBuilder::buildWith(const LevelOperatorFactory& makeLevel) const {
    // Returns an unfinished hierarchy: the coarse matrix is still missing, and level 0 is left to
    // assembleCoarse, which must run before the result goes to setHierarchy.
    const int n = hierarchy.p_max;
    std::vector<std::shared_ptr<fem::Operator>> local(static_cast<std::size_t>(n));
    {
        PerformanceTracker timer("pmg::build::level_ops");
        for (int l = n - 1; l >= 1; --l)
            local[static_cast<std::size_t>(l)] = makeLevel(l);
    }
    PMultigridSolver::Hierarchy h;
    h.levelOperators.resize(static_cast<std::size_t>(n));
    h.essentialTrueDofs.resize(static_cast<std::size_t>(n));
    h.auxiliaryOperators.resize(static_cast<std::size_t>(n));
    h.nodalEssentialTrueDofs.resize(static_cast<std::size_t>(n));
    // Level 0 is included here because assembleCoarse eliminates its essential dofs and the
    // V-cycle clears the restricted residual on them. The lists index true-dof vectors, so the
    // callback must return true dofs.
    for (int i = 0; i < n; ++i) {
        const auto I = static_cast<std::size_t>(i);
        h.essentialTrueDofs[I] = essentialDofs(i);
        h.nodalEssentialTrueDofs[I] =
            nodalBoundaryFromEdgeBoundary(*hierarchy.gradients[I], h.essentialTrueDofs[I]);
    }
    for (int l = 1; l < n; ++l) {
        const auto L = static_cast<std::size_t>(l);
        // The wrapper shares ownership of the local operator but merely points to the prolongation
        // matrix, which the space hierarchy owns.
        h.levelOperators[L] = std::make_shared<MatrixFreeLevelOperator>(local[L], *hierarchy.trueDofMatrix(l),
                                                                        h.essentialTrueDofs[L]);
    }
    return h;
}

void MatrixFreeHierarchyBuilder::assembleCoarse(PMultigridSolver::Hierarchy& h,
                                                const LevelOperatorFactory& makeLevel) const {
    PerformanceTracker timer("pmg::build::coarse_matrix");
    // Needs buildWith to have run, since the essential dofs of level 0 and the sized operator list
    // are read from h.
    std::shared_ptr<const fem::Operator> op0 = makeLevel(0);
    h.coarseMatrix = FI::assembleHcurlOperator(*op0, *hierarchy.space(0));
    // Gives the assembled matrix the same unit rows on essential dofs as the matrix-free levels
    // have.
    h.coarseMatrix->EliminateBC(h.essentialTrueDofs[0], fem::Operator::DIAG_ONE);
    // With p_max = 1 the lowest level is also the finest, so the solver takes its size and its
    // residuals between cycles from this operator. Otherwise entry 0 stays null.
    if (hierarchy.p_max == 1)
        h.levelOperators[0] = std::make_shared<MatrixFreeLevelOperator>(op0, *hierarchy.trueDofMatrix(0),
                                                                        h.essentialTrueDofs[0]);
}

PMultigridSolver::Hierarchy MatrixFreeHierarchyBuilder::build(const std::vector<double>& curlValues,
                                                              const std::vector<double>& massValues,
                                                              const TimeStamp& stamp) const {
    const FI::MaterialCoefficient curl = FI::MaterialCoefficient::scalarPerAttribute(curlValues);
    const FI::MaterialCoefficient mass = FI::MaterialCoefficient::scalarPerAttribute(massValues);
    // The lambda captures curl, mass and stamp by reference, so it must not be kept beyond this
    // call.
    const LevelOperatorFactory makeLevel = [&](int l) {
        return FI::buildHcurlOperator(*hierarchy.space(l), stamp, &curl, &mass, true);
    };
    PMultigridSolver::Hierarchy h = buildWith(makeLevel);

    fem::Vector values(static_cast<int>(massValues.size()));
    for (std::size_t a = 0; a < massValues.size(); ++a)
        values(static_cast<int>(a)) = massValues[a];
    // Entry a applies to elements of attribute a + 1, as attributes count from 1. The form spec
    // below holds the address of sigma, which must therefore live until the nodal operators are
    // built.
    fem::PWConstCoefficient sigma(values);
    CeedFormSpec spec;
    // The kind set here does not survive: buildAuxiliaryOperators rewrites it to Diffusion.
    spec.op = Core::WeakForms::CeedOperatorKind::Mass;
    spec.scalar = &sigma;
    spec.coefficientOrder = 0;
    spec.orderDeficit = 0;
    spec.name = "pmg::aux::sigma_eff";
    buildAuxiliaryOperators(h, {spec}, stamp);

    assembleCoarse(h, makeLevel);
    return h;
}

PMultigridSolver::Hierarchy MatrixFreeHierarchyBuilder::buildFromForms(const std::vector<CeedFormSpec>& forms,
                                                                       const TimeStamp& stamp) const {
    std::vector<CeedFormSpec> massForms;
    // Curl-curl forms vanish on gradients and contribute nothing to the nodal operator, so the
    // mass forms alone are passed on. The level operators still use the full list.
    for (const CeedFormSpec& f : forms)
        if (f.op == Core::WeakForms::CeedOperatorKind::Mass) massForms.push_back(f);
    const LevelOperatorFactory makeLevel = [&](int l) {
        return FI::buildHcurlOperatorFromForms(*hierarchy.space(l), stamp, forms);
    };
    PMultigridSolver::Hierarchy h = buildWith(makeLevel);
    buildAuxiliaryOperators(h, std::move(massForms), stamp);
    assembleCoarse(h, makeLevel);
    return h;
}

void MatrixFreeHierarchyBuilder::buildAuxiliaryOperators(PMultigridSolver::Hierarchy& h,
                                                         std::vector<CeedFormSpec> massForms,
                                                         const TimeStamp& stamp) const {
    PerformanceTracker timer("pmg::build::aux_ops");
    // σ u·v on H(curl) becomes σ ∇φ·∇ψ on H1: the nodal operator Gᵀ M_σ G of the auxiliary space.
    for (CeedFormSpec& f : massForms)
        f.op = Core::WeakForms::CeedOperatorKind::Diffusion;
    const int n = hierarchy.p_max;
    // Entry 0 stays null because no smoother runs on the lowest level.
    h.auxiliaryOperators.assign(static_cast<std::size_t>(n), nullptr);
    for (int a = 1; a < n; ++a) {
        std::shared_ptr<const fem::Operator> op =
            FI::buildHcurlOperatorFromForms(*hierarchy.h1Space(a), stamp, massForms);
        // The essential list is empty on purpose: HiptmairSmoother applies the nodal constraints
        // itself, from nodalEssentialTrueDofs, to the operator and to its diagonal.
        h.auxiliaryOperators[static_cast<std::size_t>(a)] =
            std::make_shared<MatrixFreeLevelOperator>(op, *hierarchy.h1TrueDofMatrix(a), fem::Array<int>());
    }
}

} // namespace ostrel::Multigrid
