#include "Models/Refinement/RegionCurlRecovery.hpp"

#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Machine/Threads.hpp"

#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/mesh/mesh.hpp"

#include <cstdint>
#include <memory>

namespace ostrel::Refinement {

namespace {

fem::MatrixCoefficient* regionWeightOf(WeightTable const& table, int attribute) {
    if (attribute < 1 || attribute > static_cast<int>(table.size())) return nullptr;
    return const_cast<fem::MatrixCoefficient*>(table[static_cast<std::size_t>(attribute - 1)].get());
}

/// x·(N x) for 3-vectors, or x·x without N.
double regionEnergyDensity(fem::DenseMatrix const* N, double const* x) {
    double sum = 0.0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            sum += x[i] * (N ? (*N)(i, j) : (i == j ? 1.0 : 0.0)) * x[j];
    return sum;
}

/// The scratch state of one thread of the element loops.
struct RegionScratch {
    explicit RegionScratch(WeightTable weights) : table(std::move(weights)) {}
    WeightTable table;
    fem::IsoparametricTransformation transformation;
    fem::DenseMatrix nu = fem::DenseMatrix(3, 3);
    fem::Vector curl = fem::Vector(3);
    fem::Vector shape;
    fem::Vector local;
    fem::Array<int> dofs;
    fem::DofTransformation dofTransformation;
};

/// The weight at the point of the scratch transformation, or null without a weight.
fem::DenseMatrix const* regionWeightAt(RegionScratch& s, fem::MatrixCoefficient* nu,
                                       fem::IntegrationPoint const& ip) {
    if (!nu) return nullptr;
    nu->Eval(s.nu, s.transformation, ip);
    return &s.nu;
}

} // namespace

double curlEnergyNormSquared(fem::GridFunction const& a, WeightTableFactory const& makeTable,
                             Unweighted unweighted) {
    fem::Mesh const& mesh = *a.FESpace()->GetMesh();
    int const order = a.FESpace()->GetMaxElementOrder();
    std::vector<double> energy(static_cast<std::size_t>(mesh.GetNE()), 0.0);
    Threads::blocked_for(
        mesh.GetNE(), [&] { return RegionScratch(makeTable()); },
        [&](RegionScratch& s, std::int64_t i) {
            int const e = static_cast<int>(i);
            fem::MatrixCoefficient* nu = regionWeightOf(s.table, mesh.GetAttribute(e));
            if (!nu && unweighted == Unweighted::Skip) return;
            mesh.GetElementTransformation(e, &s.transformation);
            fem::IntegrationRule const& rule = fem::IntRules.Get(mesh.GetElementGeometry(e), 2 * order + 2);
            double sum = 0.0;
            for (int q = 0; q < rule.GetNPoints(); ++q) {
                fem::IntegrationPoint const& ip = rule.IntPoint(q);
                s.transformation.SetIntPoint(&ip);
                FastFieldEvaluation::curl_or_mfem(a, s.transformation, s.curl);
                fem::DenseMatrix const* N = regionWeightAt(s, nu, ip);
                sum += ip.weight * s.transformation.Weight() * regionEnergyDensity(N, s.curl.GetData());
            }
            energy[static_cast<std::size_t>(e)] = sum;
        });
    double total = 0.0;
    for (double value : energy)
        total += value;
    return total;
}

RecoverySums recoverCurlByRegion(fem::GridFunction const& a, int attributes,
                                 WeightTableFactory const& makeTable, Unweighted unweighted) {
    fem::FiniteElementSpace const& space = *a.FESpace();
    fem::Mesh& mesh = *space.GetMesh();
    int const dim = mesh.Dimension();
    int const order = space.GetMaxElementOrder();
    int const n = attributes;

    // B_h interpolated element by element into the continuous vector space of the same order.
    fem::H1_FECollection collection(order, dim, fem::BasisType::GaussLobatto);
    fem::FiniteElementSpace recovery(&mesh, &collection, dim, fem::Ordering::byNODES);
    ElementProjection const local =
        project_elements(recovery, [&] { return std::make_unique<FastCurlGridFunctionCoefficient>(&a); });

    // The average of the element values at every node, region by region.
    std::vector<fem::Vector> recovered(static_cast<std::size_t>(n));
    std::vector<std::vector<int>> counts(static_cast<std::size_t>(n));
    for (int e = 0; e < mesh.GetNE(); ++e) {
        int const attribute = mesh.GetAttribute(e);
        if (attribute < 1 || attribute > n) continue;
        auto const r = static_cast<std::size_t>(attribute - 1);
        if (recovered[r].Size() == 0) {
            recovered[r].SetSize(recovery.GetVSize());
            recovered[r] = 0.0;
            counts[r].assign(static_cast<std::size_t>(recovery.GetVSize()), 0);
        }
        fem::Array<int> const& dofs = local.dofs[static_cast<std::size_t>(e)];
        fem::Vector const& values = local.values[static_cast<std::size_t>(e)];
        for (int k = 0; k < dofs.Size(); ++k) {
            int const d = dofs[k] >= 0 ? dofs[k] : -1 - dofs[k];
            recovered[r](d) += dofs[k] >= 0 ? values(k) : -values(k);
            ++counts[r][static_cast<std::size_t>(d)];
        }
    }
    for (std::size_t r = 0; r < recovered.size(); ++r)
        for (int d = 0; d < recovered[r].Size(); ++d)
            if (counts[r][static_cast<std::size_t>(d)] > 0)
                recovered[r](d) /= counts[r][static_cast<std::size_t>(d)];

    // ∫ (B* − B_h)·ν(B* − B_h) and ∫ B_h·ν B_h per element, summed in element order.
    std::vector<double> errors(static_cast<std::size_t>(mesh.GetNE()), 0.0);
    std::vector<double> norms(errors.size(), 0.0);
    Threads::blocked_for(
        mesh.GetNE(), [&] { return RegionScratch(makeTable()); },
        [&](RegionScratch& s, std::int64_t i) {
            int const e = static_cast<int>(i);
            int const attribute = mesh.GetAttribute(e);
            fem::MatrixCoefficient* nu = regionWeightOf(s.table, attribute);
            if (!nu && unweighted == Unweighted::Skip) return;
            fem::Vector const* field = (attribute >= 1 && attribute <= n)
                                           ? &recovered[static_cast<std::size_t>(attribute - 1)]
                                           : nullptr;
            fem::FiniteElement const* fe = recovery.GetFE(e);
            int const nd = fe->GetDof();
            if (field) {
                recovery.GetElementVDofs(e, s.dofs, s.dofTransformation);
                s.local.SetSize(s.dofs.Size());
                for (int k = 0; k < s.dofs.Size(); ++k) {
                    int const d = s.dofs[k] >= 0 ? s.dofs[k] : -1 - s.dofs[k];
                    s.local(k) = s.dofs[k] >= 0 ? (*field)(d) : -(*field)(d);
                }
                if (!s.dofTransformation.IsIdentity()) s.dofTransformation.InvTransformPrimal(s.local);
                s.shape.SetSize(nd);
            }
            mesh.GetElementTransformation(e, &s.transformation);
            fem::IntegrationRule const& rule = fem::IntRules.Get(mesh.GetElementGeometry(e), 2 * order + 2);
            double error = 0.0, norm = 0.0;
            for (int q = 0; q < rule.GetNPoints(); ++q) {
                fem::IntegrationPoint const& ip = rule.IntPoint(q);
                s.transformation.SetIntPoint(&ip);
                FastFieldEvaluation::curl_or_mfem(a, s.transformation, s.curl);
                double d[3] = {0.0, 0.0, 0.0};
                if (field) {
                    fe->CalcShape(ip, s.shape);
                    for (int c = 0; c < 3; ++c) {
                        double value = 0.0;
                        if (c < dim)
                            for (int k = 0; k < nd; ++k)
                                value += s.shape(k) * s.local(k + c * nd);
                        d[c] = value - s.curl(c);
                    }
                }
                fem::DenseMatrix const* N = regionWeightAt(s, nu, ip);
                double const w = ip.weight * s.transformation.Weight();
                error += w * regionEnergyDensity(N, d);
                norm += w * regionEnergyDensity(N, s.curl.GetData());
            }
            errors[static_cast<std::size_t>(e)] = error;
            norms[static_cast<std::size_t>(e)] = norm;
        });
    RecoverySums sums;
    for (std::size_t e = 0; e < errors.size(); ++e) {
        sums.error += errors[e];
        sums.norm += norms[e];
    }
    return sums;
}

} // namespace ostrel::Refinement
