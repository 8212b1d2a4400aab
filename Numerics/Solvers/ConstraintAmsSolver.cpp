/*
 * Builds AMS preconditioners for an H(curl) space, plain or reduced by pairs of tied dofs. For the
 * reduced case the scalar H1 partner comes first, through getOrBuildH1Partner; buildReducedAms
 * then assembles the discrete gradient on the full spaces, reduces it through both projections and
 * adds either a reduced interpolation or averaged vertex coordinates. The partner spaces and
 * projections are cached in the solver and shared between calls until invalidate drops them.
 */
#include "Numerics/Solvers/ConstraintAmsSolver.hpp"

#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/mesh/mesh.hpp"

#include <stdexcept>

namespace ostrel {

namespace {

/// P_row^T M P_col through the compact prolongations, rows scaled by w.
std::unique_ptr<fem::HypreParMatrix> reduceThroughProjections(const fem::HypreParMatrix& M,
                                                              const ConstraintProjection& rows,
                                                              const ConstraintProjection& cols,
                                                              const fem::Vector& w) {
    const auto Ms = toSparseMatrix(M);
    const auto Pr = toSparseMatrix(rows.getCompactProlongation());
    const auto Pc = toSparseMatrix(cols.getCompactProlongation());
    // The compact prolongations act on both sides, so the result maps compact column dofs to
    // compact row dofs. Its master rows are still sums until the scaling by w.
    auto R = serialRAP(*Pr, *Ms, *Pc);
    R->ScaleRows(w);
    return std::make_unique<fem::HypreParMatrix>(*R);
}

/// 1 for every compact dof, 1/2 at the compact index of every pair's master.
fem::Vector masterWeights(const ConstraintProjection& projection) {
    fem::Vector w(projection.getCompactSize());
    w = 1.0;
    // Where master and slave rows agree, say (-1, 1) each with coefficient 1, their sum (-2, 2)
    // times 1/2 gives (-1, 1) back. A negative map entry means that the dof has no compact index.
    for (const DofPair& p : projection.getPairs()) {
        const int c = projection.getCompactMap()[static_cast<std::size_t>(p.master_tdof)];
        if (c >= 0) w(c) = 0.5;
    }
    return w;
}

} // namespace

// Releases dependents first: the projections were built on the spaces, and the spaces point to the
// collection. Afterwards getOrBuildH1Partner has to run again before a reduced AMS can be built.
void ConstraintAmsSolver::invalidate() {
    vectorPartner_.reset();
    scalarPartner_.reset();
    vectorSpace_.reset();
    scalarSpace_.reset();
    collection_.reset();
}

void ConstraintAmsSolver::buildScalarSpace() {
    fem::Mesh* mesh = space_.GetMesh();
    const int dim = mesh->Dimension();
    if (ams_detail::isTraceSpace(space_))
        collection_ = std::make_unique<fem::H1_Trace_FECollection>(order_, dim, fem::BasisType::GaussLobatto);
    else
        collection_ = std::make_unique<fem::H1_FECollection>(order_, dim, fem::BasisType::GaussLobatto);
    scalarSpace_ =
        std::make_unique<fem::FiniteElementSpace>(mesh, collection_.get(), 1, fem::Ordering::byNODES);
}

// The cached partner is returned without looking at vdim, so callers must pass the same vdim until
// invalidate.
const ConstraintProjection* ConstraintAmsSolver::getOrBuildVectorH1Partner(int vdim) const {
    if (vectorPartner_) return vectorPartner_.get();
    if (!scalarPartner_)
        throw std::runtime_error(
            "ConstraintAmsSolver: getOrBuildVectorH1Partner called before the scalar H1 partner exists");
    vectorSpace_ = std::make_unique<fem::FiniteElementSpace>(space_.GetMesh(), collection_.get(), vdim,
                                                             fem::Ordering::byVDIM);
    const int size = vectorSpace_->GetTrueVSize();
    std::vector<DofPair> lifted;
    lifted.reserve(scalarPartner_->getPairs().size() * static_cast<std::size_t>(vdim));
    for (const DofPair& p : scalarPartner_->getPairs())
        for (int i = 0; i < vdim; ++i) {
            // Component i of scalar dof d has index i + vdim * d, which matches the byVDIM
            // ordering of vectorSpace_. With vdim 3, the pair (4, 9) becomes (12, 27), (13, 28)
            // and (14, 29).
            const DofPair q{i + vdim * p.master_tdof, i + vdim * p.slave_tdof, p.coefficient};
            if (q.master_tdof >= size || q.slave_tdof >= size)
                throw std::runtime_error(
                    "ConstraintAmsSolver::getOrBuildVectorH1Partner: lifted true DOF out of range");
            lifted.push_back(q);
        }
    vectorPartner_ = std::make_shared<ConstraintProjection>(std::move(lifted), *vectorSpace_);
    return vectorPartner_.get();
}

std::shared_ptr<fem::Solver> ConstraintAmsSolver::buildUnconstrainedAms(fem::HypreParMatrix& A,
                                                                        bool zeroBeta) const {
    return makeUnconstrainedCoordinateAms(const_cast<fem::FiniteElementSpace&>(space_), order_, A, zeroBeta);
}

std::shared_ptr<HypreAmsWithAuxiliary>
ConstraintAmsSolver::buildReducedAms(fem::HypreParMatrix& Ar, const fem::HypreParMatrix& /*A*/,
                                     const ConstraintProjection& ndProjection,
                                     const ConstraintProjection& h1Projection) const {
    if (!scalarSpace_)
        throw std::logic_error(
            "ConstraintAmsSolver::buildReducedAms: the scalar H1 partner has not been built "
            "(call getOrBuildH1Partner first)");
    ams_detail::SingleThreadedScope singleThreaded;
    auto& space = const_cast<fem::FiniteElementSpace&>(space_);
    fem::Mesh* mesh = space.GetMesh();
    const int sdim = mesh->SpaceDimension();
    const bool trace = ams_detail::isTraceSpace(space_);

    const fem::Vector w = masterWeights(ndProjection);
    std::unique_ptr<fem::HypreParMatrix> Gr;
    {
        // Maps scalar H1 dofs to H(curl) dofs, both still unreduced; the full-size gradient is
        // released at the end of this scope.
        auto grad = ams_detail::assembleDiscrete(*scalarSpace_, space, true, trace);
        const auto G = ams_detail::assembleHypre(&grad->SpMat(), space, *scalarSpace_);
        Gr = reduceThroughProjections(*G, ndProjection, h1Projection, w);
    }

    std::shared_ptr<HypreAmsWithAuxiliary> ams;
    // Vertex coordinates describe the interpolation only for lowest order on a mesh without curved
    // nodes. Higher orders or a nodal mesh need the interpolation matrix itself, and with it the
    // coordinates stay null.
    if (order_ != 1 || mesh->GetNodes() != nullptr) {
        const ConstraintProjection* vectorPartner =
            getOrBuildVectorH1Partner(std::max(space_.GetVDim(), sdim));
        auto id = ams_detail::assembleDiscrete(*vectorSpace_, space, false, trace);
        const auto Pi = ams_detail::assembleHypre(&id->SpMat(), space, *vectorSpace_);
        auto Pir = reduceThroughProjections(*Pi, ndProjection, *vectorPartner, w);
        ams = std::make_shared<HypreAmsWithAuxiliary>(Ar, sdim, std::move(Gr), std::move(Pir), nullptr,
                                                      nullptr, nullptr);
    } else {
        const fem::Vector cw = masterWeights(h1Projection);
        const auto Pc = toSparseMatrix(h1Projection.getCompactProlongation());
        std::unique_ptr<fem::HypreParVector> coordinates[3];
        // Entries from sdim on stay null, so a mesh in two space dimensions passes no third
        // coordinate.
        for (int i = 0; i < sdim; ++i) {
            fem::GridFunction g(scalarSpace_.get());
            g = 0.0;
            // Relies on the order 1 scalar space having one dof per vertex, numbered like the
            // vertices.
            for (int v = 0; v < mesh->GetNV(); ++v)
                g(v) = mesh->GetVertex(v)[i];
            fem::Vector t;
            g.GetTrueDofs(t);
            coordinates[i] = std::make_unique<fem::HypreParVector>(h1Projection.getCompactSize());
            // The transpose adds a slave's coordinate to its master's and cw halves the sum: for
            // coefficient 1, a pair at 0 and 2 ends up at 1. This is the same averaging the
            // gradient rows get.
            Pc->MultTranspose(t, *coordinates[i]);
            for (int k = 0; k < cw.Size(); ++k)
                (*coordinates[i])(k) *= cw(k);
        }
        ams = std::make_shared<HypreAmsWithAuxiliary>(Ar, sdim, std::move(Gr), std::move(coordinates[0]),
                                                      std::move(coordinates[1]), std::move(coordinates[2]));
    }
    ams->setSmoother(1);
    ams->applySmoother();
    return ams;
}

} // namespace ostrel
