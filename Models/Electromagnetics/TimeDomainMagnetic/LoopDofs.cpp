/*
 * Turns the cuts of the region outside the conductors into fixed edge fields and assembles the
 * small dense border that couples one current per field to the Ω and T unknowns. build makes a
 * field from each cut with basisOf and lets orient choose its sign; assembleBorder then tests the
 * fields against the permeability, conductivity and history coefficients. In a parallel run the
 * ranks must call build together, since it contains global reductions.
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/LoopDofs.hpp"

#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/fem/lininteg_h1.hpp"
#include "Fem/fem/lininteg_vecfe.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/Electromagnetics/Common/TrueDofs.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticMaterialTrait.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>
#include <unordered_map>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

namespace {
// Eval is a non-const member of the library's coefficients, while the classes here hold pointers
// to const. The cast relies on coefficients without state shared between calls, hence the
// require_reentrant calls in the constructors.
template <class C>
C& loopEvaluable(std::shared_ptr<C const> const& c) {
    return const_cast<C&>(*c); // engines evaluate reentrantly
}

// Returns its own argument, so a constructor can test a pointer inside its initializer list and
// stop with a named message before the pointer is dereferenced.
template <class C>
std::shared_ptr<C const> const& required(std::shared_ptr<C const> const& c, char const* who,
                                         char const* what) {
    if (!c) throw std::invalid_argument(fmt::format("{}: the {} is null.", who, what));
    return c;
}

} // namespace

PermeabilityTimesVector::PermeabilityTimesVector(std::shared_ptr<fem::MatrixCoefficient const> M,
                                                 std::shared_ptr<fem::VectorCoefficient const> v)
    : VectorEngine(3), M(required(M, "PermeabilityTimesVector", "matrix coefficient")),
      v(required(v, "PermeabilityTimesVector", "vector coefficient")) {
    ostrel::require_reentrant(*this->M, "PermeabilityTimesVector");
    ostrel::require_reentrant(*this->v, "PermeabilityTimesVector");
}

void PermeabilityTimesVector::evaluate(fem::Vector& out, fem::ElementTransformation& T,
                                       fem::IntegrationPoint const& ip) const {
    double m[9], w[3] = {0.0, 0.0, 0.0};
    fem::DenseMatrix matrix(m, 3, 3);
    fem::Vector vector(w, 3);
    loopEvaluable(M).Eval(matrix, T, ip);
    loopEvaluable(v).Eval(vector, T, ip);
    out.SetSize(3);
    for (int i = 0; i < 3; ++i)
        out(i) = matrix(i, 0) * w[0] + matrix(i, 1) * w[1] + matrix(i, 2) * w[2];
}

EddyRhoCurlCoefficient::EddyRhoCurlCoefficient(std::shared_ptr<fem::MatrixCoefficient const> sigma,
                                               std::shared_ptr<fem::VectorCoefficient const> c, double dt)
    : VectorEngine(3), sigma(required(sigma, "EddyRhoCurlCoefficient", "conductivity")),
      c(required(c, "EddyRhoCurlCoefficient", "vector coefficient")), dt(dt) {
    ostrel::require_reentrant(*this->sigma, "EddyRhoCurlCoefficient");
    ostrel::require_reentrant(*this->c, "EddyRhoCurlCoefficient");
}

void EddyRhoCurlCoefficient::evaluate(fem::Vector& out, fem::ElementTransformation& T,
                                      fem::IntegrationPoint const& ip) const {
    out.SetSize(3);
    double s[9];
    fem::DenseMatrix S(s, 3, 3);
    loopEvaluable(sigma).Eval(S, T, ip);
    // The negated comparison also sends a NaN conductivity to the zero branch, and the early
    // return keeps the division below away from zero. With dt = 0.01 and a conductivity of 5 the
    // curl is scaled by 0.002.
    if (!(S(0, 0) > 0.0)) {
        out = 0.0;
        return;
    }
    loopEvaluable(c).Eval(out, T, ip);
    out *= dt / S(0, 0);
}

namespace LoopDofs {

std::set<int>
conductorAttributes(std::vector<std::shared_ptr<TimeDomainMagneticMaterialTrait>> const& materials) {
    std::set<int> attributes;
    for (auto const& material : materials)
        if (material && material->isConductive())
            for (int a : material->getAttributes())
                attributes.insert(a);
    return attributes;
}

std::shared_ptr<fem::GridFunction> basisOf(FeSpaceHCurl& space, Numerics::Cohomology::Generator const& cut) {
    fem::Mesh& mesh = *space.GetMesh();
    std::unordered_map<std::uint64_t, int> edges;
    edges.reserve(2 * static_cast<std::size_t>(mesh.GetNEdges()));
    fem::Array<int> v;
    for (int e = 0; e < mesh.GetNEdges(); ++e) {
        mesh.GetEdgeVertices(e, v);
        edges[Numerics::Cohomology::ds::edgeKey(v[0], v[1])] = e;
    }
    auto basis = std::make_shared<fem::GridFunction>(&space);
    *basis = 0.0;
    fem::Array<int> dofs;
    for (auto const& edge : cut) {
        auto const it = edges.find(Numerics::Cohomology::ds::edgeKey(edge.firstVertex, edge.secondVertex));
        if (it == edges.end())
            throw std::runtime_error(
                fmt::format("LoopDofs: the cut edge between vertices {} and {} is no edge of "
                            "the mesh; the cut belongs to another mesh.",
                            edge.firstVertex, edge.secondVertex));
        mesh.GetEdgeVertices(it->second, v);
        space.GetEdgeDofs(it->second, dofs);
        // Two sign changes can apply: one when the cut runs against the mesh edge, one when the
        // space returns the dof in its negative encoding. For mesh edge (3, 8), cut edge (8, 3)
        // with value 1 and dof -5, the value becomes -1, the index -1 - (-5) = 4 and the stored
        // value +1.
        double value = edge.firstVertex == v[0] ? edge.value : -edge.value;
        int d = dofs[0];
        if (d < 0) {
            d = -1 - d;
            value = -value;
        }
        (*basis)(d) = value;
    }
    return basis;
}

// Approximates the magnetic moment with one sample per element, the curl at the centre times the
// element's volume; only the sign of the largest component is used.
void orient(fem::GridFunction& basis) {
    fem::FiniteElementSpace& space = *basis.FESpace();
    fem::Mesh& mesh = *space.GetMesh();
    double m[3] = {0.0, 0.0, 0.0};
    fem::Vector curl(3), x(3);
    for (int e = 0; e < mesh.GetNE(); ++e) {
        // Each element's own one-point rule: its centre and the reference measure.
        fem::IntegrationRule const& rule = fem::IntRules.Get(mesh.GetElementGeometry(e), 0);
        fem::IntegrationPoint const& ip = fem::Geometries.GetCenter(mesh.GetElementGeometry(e));
        // The weights add up to the volume of the reference element, 1/6 for a tetrahedron and 1
        // for a cube, so w below is the element's volume, taken with the Jacobian at the centre.
        double const measure = [&] {
            double sum = 0.0;
            for (int q = 0; q < rule.GetNPoints(); ++q)
                sum += rule.IntPoint(q).weight;
            return sum;
        }();
        fem::ElementTransformation* T = mesh.GetElementTransformation(e);
        T->SetIntPoint(&ip);
        T->Transform(ip, x);
        basis.GetCurl(*T, curl);
        double const w = T->Weight() * measure;
        m[0] += 0.5 * (x(1) * curl(2) - x(2) * curl(1)) * w;
        m[1] += 0.5 * (x(2) * curl(0) - x(0) * curl(2)) * w;
        m[2] += 0.5 * (x(0) * curl(1) - x(1) * curl(0)) * w;
    }
    // Without the global sum, ranks could choose different signs for one loop, and its field would
    // no longer match between them.
    for (double& component : m)
        Parallel::Sum(component);
    // Strict comparisons let the lower axis win a tie. A moment of (1, -3, 2) selects j = 1, and
    // its negative sign turns the moment into (-1, 3, -2); a zero moment leaves the field as it
    // is.
    int j = 0;
    if (std::abs(m[1]) > std::abs(m[j])) j = 1;
    if (std::abs(m[2]) > std::abs(m[j])) j = 2;
    if (m[j] < 0.0) basis *= -1.0;
}

std::vector<LoopDof> build(FeSpaceHCurl& space, std::set<int> const& conductors) {
    std::vector<Numerics::Cohomology::Generator> cuts;
    {
        PerformanceTracker const scope("LoopDofs::cohomology");
        cuts = Numerics::Cohomology::computeFirstCohomologyGenerators(*space.GetMesh(), conductors);
    }
    int count = static_cast<int>(cuts.size());
    // Ranks may find different numbers of cuts, so the largest count sets the number of turns. If
    // one rank has 2 cuts and another 1, both run two turns and the second adds a zero field;
    // otherwise the reduction inside orient would not be matched.
    Parallel::GlobalMax(count);
    std::vector<LoopDof> loops;
    if (count == 0) return loops;
    for (int k = 0; k < count; ++k) {
        auto basis = k < static_cast<int>(cuts.size()) ? basisOf(space, cuts[static_cast<std::size_t>(k)])
                                                       : std::make_shared<fem::GridFunction>(&space);
        if (k >= static_cast<int>(cuts.size())) *basis = 0.0;
        orient(*basis);
        loops.push_back(LoopDof{std::move(basis), 0.0});
    }
    Logger::log(
        Verbosity::DEFAULT,
        "LoopDofs: multiply connected conductor detected - added {} loop-current (cohomology) dof(s).",
        loops.size());
    return loops;
}

BlockSolver::Border assembleBorder(std::shared_ptr<fem::MatrixCoefficient const> const& mu,
                                   std::shared_ptr<fem::MatrixCoefficient const> const& sigma,
                                   std::shared_ptr<fem::VectorCoefficient const> const& history,
                                   FeSpaceHOne& omegaSpace, FeSpaceHCurl& tSpace,
                                   std::vector<LoopDof> const& loops, double dt) {
    PerformanceTracker const scope("LoopDofs::assembleBorder");
    std::size_t const n = loops.size();
    int const nOmega = omegaSpace.GetTrueVSize();
    int const nT = tSpace.GetTrueVSize();
    BlockSolver::Border border;
    border.corner.SetSize(static_cast<int>(n), static_cast<int>(n));
    border.rhs.SetSize(static_cast<int>(n));
    border.solution.SetSize(static_cast<int>(n));

    fem::Vector h;
    {
        PerformanceTracker const formScope("LoopDofs::assembleBorder::historyForm");
        // The form owns the integrator, but the integrator only refers to load, so load has to
        // live until Assemble has run. This history load does not depend on k and is assembled
        // once for all loops.
        PermeabilityTimesVector load(mu, history);
        fem::LinearForm form(&tSpace);
        form.AddDomainIntegrator(new fem::VectorFEDomainLFIntegrator(load));
        form.Assemble();
        h = trueDofLoad(tSpace, form);
    }
    std::vector<fem::Vector> tau(n), basis(n);
    for (std::size_t k = 0; k < n; ++k) {
        auto const t =
            std::make_shared<ostrel::FastVectorGridFunctionCoefficient const>(loops[k].basis.get());
        fem::Vector omega;
        {
            PerformanceTracker const formScope("LoopDofs::assembleBorder::omegaColumnForm");
            PermeabilityTimesVector load(mu, t);
            fem::LinearForm form(&omegaSpace);
            form.AddDomainIntegrator(new fem::DomainLFGradIntegrator(load));
            form.Assemble();
            omega = trueDofLoad(omegaSpace, form);
            omega.Neg();
        }
        {
            PerformanceTracker const formScope("LoopDofs::assembleBorder::tColumnForm");
            PermeabilityTimesVector mass(mu, t);
            EddyRhoCurlCoefficient curl(
                sigma, std::make_shared<ostrel::FastCurlGridFunctionCoefficient const>(loops[k].basis.get()),
                dt);
            fem::LinearForm form(&tSpace);
            form.AddDomainIntegrator(new fem::VectorFEDomainLFIntegrator(mass));
            // In a steady step dt is 0 and the eddy term would vanish anyway, so its integrator is
            // left out and tau holds the mass part alone.
            if (dt > 0.0) form.AddDomainIntegrator(new fem::VectorFEDomainLFCurlIntegrator(curl));
            form.Assemble();
            tau[k] = trueDofLoad(tSpace, form);
        }
        loops[k].basis->GetTrueDofs(basis[k]);
        // Ω rows come first and T rows follow: with 100 Ω dofs, T dof 4 lands in row 104.
        fem::Vector column(nOmega + nT);
        for (int i = 0; i < nOmega; ++i)
            column(i) = omega(i);
        for (int i = 0; i < nT; ++i)
            column(nOmega + i) = tau[k](i);
        border.columns.push_back(std::move(column));
        border.rhs(static_cast<int>(k)) = h * basis[k];
        border.solution(static_cast<int>(k)) = loops[k].current;
    }
    // Runs after the loop above because entry (j, k) pairs two loops. tau[j] is the T operator
    // applied to t_j and tested dof by dof, so its product with the dofs of t_k is the form
    // evaluated on the pair.
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t k = 0; k < n; ++k)
            border.corner(static_cast<int>(j), static_cast<int>(k)) = tau[j] * basis[k];
    return border;
}

} // namespace LoopDofs
} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
