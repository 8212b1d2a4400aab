#include "Models/Electromagnetics/Modules/Optimization/AdjointSolver.hpp"

#include "Core/Mesh/Mesh.hpp"
#include "Core/Simulation.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_vecfe.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/fem/lininteg_vecfe.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Fem/linalg/sparsemat.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/Electromagnetics/Modules/Optimization/TargetFluxDensity.hpp"
#include "Models/Electromagnetics/Modules/Optimization/UniformFieldObjective.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFluxBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/ElectricCurrentFields.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Numerics/Hypre/HypreParMatrix.hpp"
#include "Numerics/Optimization/MeshMorpher.hpp"
#include "Numerics/Solvers/HypreAmsWithAuxiliary.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>

namespace ostrel::Electromagnetics::Optimization {

namespace tdm = TimeDomainMagnetic;

namespace {

constexpr double kRegularizationFactor = 1e-5; // the general material's regularisation κ = 1e-5 ν

/// The material of each element attribute with the coefficients of one call (they read the model's live
/// field and are released when the call ends).
struct MaterialEntry {
    tdm::TimeDomainMagneticGeneralMaterial const* material = nullptr;
    std::shared_ptr<fem::MatrixCoefficient const> nu;
    std::shared_ptr<fem::MatrixCoefficient const> newton;
    std::shared_ptr<fem::VectorCoefficient const> remanence;
};

/// What the residual and its shape derivative need of the material at one point.
struct PointMaterial {
    double nu = 0.0; // ν (the isotropic reluctivity)
    double G = 0.0;  // dν/d|B|² (from the Newton term tr N / (2|B|²))
    double Br[3] = {0, 0, 0};
};

class MaterialTable {
public:
    explicit MaterialTable(tdm::TimeDomainMagneticModel const& model) {
        fem::Mesh const& mesh = *model.getFeSpace().GetMesh();
        int top = 0;
        for (int e = 0; e < mesh.GetNE(); ++e)
            top = std::max(top, mesh.GetAttribute(e));
        entries.resize(static_cast<size_t>(top + 1));
        for (auto const& base : model.getMaterials()) {
            auto const* general = dynamic_cast<tdm::TimeDomainMagneticGeneralMaterial const*>(base.get());
            MaterialEntry entry{general, base->getReluctivity(model),
                                base->getReluctivityNewtonLinearization(model), base->getRemanence()};
            for (int a = 1; a <= top; ++a)
                if (base->getMarker().contains(a)) entries[a] = entry;
        }
    }
    MaterialEntry const* at(int attribute) const {
        if (attribute < 0 || attribute >= static_cast<int>(entries.size()) || !entries[attribute].nu)
            return nullptr;
        return &entries[attribute];
    }
    /// ν, dν/d|B|² and Br at the point; |B|² from the caller's B. Refuses an anisotropic reluctivity.
    static PointMaterial evaluate(MaterialEntry const& m, fem::ElementTransformation& T,
                                  fem::IntegrationPoint const& ip, double B2) {
        PointMaterial p;
        double values[9];
        fem::DenseMatrix nu(values, 3, 3);
        const_cast<fem::MatrixCoefficient&>(*m.nu).Eval(nu, T, ip);
        double const mean = (nu(0, 0) + nu(1, 1) + nu(2, 2)) / 3.0;
        double spread = 0.0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                spread = std::max(spread, std::abs(nu(i, j) - (i == j ? mean : 0.0)));
        if (!(spread <= 1e-12 * std::abs(mean)))
            throw std::runtime_error(
                fmt::format("AdjointSolver: material '{}' has an anisotropic reluctivity (diagonal {}, {}, "
                            "{}); the adjoint "
                            "needs an isotropic one",
                            m.material ? std::string(m.material->getName()) : std::string("?"), nu(0, 0),
                            nu(1, 1), nu(2, 2)));
        p.nu = mean;
        if (m.newton && B2 > 1e-18) {
            double nv[9];
            fem::DenseMatrix N(nv, 3, 3);
            const_cast<fem::MatrixCoefficient&>(*m.newton).Eval(N, T, ip);
            p.G = (N(0, 0) + N(1, 1) + N(2, 2)) / (2.0 * B2);
        }
        fem::Vector br(p.Br, 3);
        const_cast<fem::VectorCoefficient&>(*m.remanence).Eval(br, T, ip);
        return p;
    }

private:
    std::vector<MaterialEntry> entries;
};

/// ν of the material of the element (0 without one), isotropy checked.
class ReluctivityCoefficient : public fem::Coefficient {
public:
    ReluctivityCoefficient(MaterialTable const& table, double factor) : table(table), factor(factor) {}
    double Eval(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) override {
        MaterialEntry const* m = table.at(T.Attribute);
        return m ? factor * MaterialTable::evaluate(*m, T, ip, 0.0).nu : 0.0;
    }

private:
    MaterialTable const& table;
    double factor;
};

/// The Newton term N of the material law (0 without one).
class NewtonCoefficient : public fem::MatrixCoefficient {
public:
    explicit NewtonCoefficient(MaterialTable const& table) : fem::MatrixCoefficient(3), table(table) {}
    void Eval(fem::DenseMatrix& K, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) override {
        K.SetSize(3, 3);
        K = 0.0;
        MaterialEntry const* m = table.at(T.Attribute);
        if (m && m->newton) const_cast<fem::MatrixCoefficient&>(*m->newton).Eval(K, T, ip);
    }

private:
    MaterialTable const& table;
};

/// ν Br, the remanence load's density.
class RemanenceCoefficient : public fem::VectorCoefficient {
public:
    explicit RemanenceCoefficient(MaterialTable const& table) : fem::VectorCoefficient(3), table(table) {}
    void Eval(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) override {
        V.SetSize(3);
        V = 0.0;
        if (MaterialEntry const* m = table.at(T.Attribute)) {
            PointMaterial const p = MaterialTable::evaluate(*m, T, ip, 0.0);
            for (int i = 0; i < 3; ++i)
                V(i) = p.nu * p.Br[i];
        }
    }

private:
    MaterialTable const& table;
};

/// The model's current density.
class CurrentCoefficient : public fem::VectorCoefficient {
public:
    explicit CurrentCoefficient(tdm::TimeDomainMagneticModel const& model)
        : fem::VectorCoefficient(3), engine(model) {}
    void Eval(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) override {
        V.SetSize(3);
        engine.evaluate(V, T, ip);
    }

private:
    tdm::CffElectricCurrentDensity::CffEngine engine;
};

/// (2/V)(d·B − B_t) d on the target's elements, 0 elsewhere: ∂F/∂A tested with curl φ.
class AdjointLoadCoefficient : public fem::VectorCoefficient {
public:
    AdjointLoadCoefficient(tdm::TimeDomainMagneticModel const& model, UniformFieldObjective const& objective,
                           double volume)
        : fem::VectorCoefficient(3),
          sample(model, objective.getSamplingDirection(), objective.getTargetValue()), objective(objective),
          scale(2.0 / volume) {}
    void Eval(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) override {
        V.SetSize(3);
        V = 0.0;
        if (!objective.getTargetMarker().contains(T.Attribute)) return;
        fem::Vector B(3);
        sample.fluxDensity(B, T, ip);
        double const s = scale * sample.deviation(B);
        for (int i = 0; i < 3; ++i)
            V(i) = s * objective.getSamplingDirection()[i];
    }

private:
    TargetFluxDensity sample;
    UniformFieldObjective const& objective;
    double scale;
};

/// The geometry of one point of a straight tetrahedron.
struct PointGeometry {
    double J[3][3], Jinv[3][3], det;
    double JinvT(int r, int c) const { return Jinv[c][r]; }
    void apply(double const* v, double* out) const { // J v
        for (int r = 0; r < 3; ++r)
            out[r] = J[r][0] * v[0] + J[r][1] * v[1] + J[r][2] * v[2];
    }
    void applyInverse(double const* v, double* out) const { // J⁻¹ v
        for (int r = 0; r < 3; ++r)
            out[r] = Jinv[r][0] * v[0] + Jinv[r][1] * v[1] + Jinv[r][2] * v[2];
    }
};

PointGeometry pointGeometry(fem::ElementTransformation& T) {
    PointGeometry g;
    fem::DenseMatrix const& J = T.Jacobian();
    fem::DenseMatrix inv(3, 3);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            g.J[r][c] = J(r, c);
    g.det = J.Det();
    fem::CalcInverse(J, inv);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            g.Jinv[r][c] = inv(r, c);
    return g;
}

/// ∂|B|²/∂J_rc for B = a/det J with a = J â: (2/det²) a_r â_c − (2|a|²/det²) (J⁻ᵀ)_rc.
double dB2(PointGeometry const& g, double const* a, double const* ah, double aa, int r, int c) {
    double const d2 = g.det * g.det;
    return 2.0 / d2 * a[r] * ah[c] - 2.0 * aa / d2 * g.JinvT(r, c);
}

/// Scatters D (∂/∂J at one point, weight w) to the four vertices of the tetrahedron (J = [x¹−x⁰, x²−x⁰,
/// x³−x⁰]).
void scatterToVertices(fem::Vector& w, fem::Array<int> const& v, double const D[3][3], double weight) {
    for (int r = 0; r < 3; ++r) {
        double sum = 0.0;
        for (int c = 0; c < 3; ++c) {
            w(3 * v[c + 1] + r) += weight * D[r][c];
            sum += D[r][c];
        }
        w(3 * v[0] + r) -= weight * sum;
    }
}

void refuseIfSet(double value, char const* what) {
    if (!std::isfinite(value) || value < 0.0)
        throw std::invalid_argument(
            fmt::format("AdjointSolver: {} must be finite and >= 0 (got {})", what, value));
}

} // namespace

AdjointSolver::AdjointSolver(tdm::TimeDomainMagneticModel const& model,
                             UniformFieldObjective const& objective)
    : model(&model), objective(&objective) {}

AdjointSolver::~AdjointSolver() = default;
AdjointSolver::AdjointSolver(AdjointSolver&&) noexcept = default;

void AdjointSolver::setRelativeTolerance(double tolerance) {
    refuseIfSet(tolerance, "the relative tolerance");
    relativeTolerance = tolerance;
}
void AdjointSolver::setAbsoluteTolerance(double tolerance) {
    refuseIfSet(tolerance, "the absolute tolerance");
    absoluteTolerance = tolerance;
}
void AdjointSolver::setMaxIterations(int iterations) {
    if (iterations < 1)
        throw std::invalid_argument(
            fmt::format("AdjointSolver: the iteration limit must be at least 1 (got {})", iterations));
    maxIterations = iterations;
}

void AdjointSolver::checkSupported(char const* who) const {
    if (model->getFormulation() != Common::Formulation::A || !model->getFeSpacePointer())
        throw std::runtime_error(fmt::format("{}: the transient magnetic model must use the A formulation "
                                             "and be initialised (its T-Ω formulation "
                                             "has no vector potential)",
                                             who));
    fem::FiniteElementSpace const& space = model->getFeSpace();
    fem::Mesh const& mesh = *space.GetMesh();
    if (mesh.Nonconforming() || space.GetTrueVSize() != space.GetVSize())
        throw std::runtime_error(fmt::format("{}: the mesh is non-conforming ({} true dofs, {} local dofs); "
                                             "the adjoint needs a conforming mesh",
                                             who, space.GetTrueVSize(), space.GetVSize()));
    if (mesh.GetCurvedOrder() > 1)
        throw std::runtime_error(fmt::format("{}: the mesh has curved elements (geometry order {}); the "
                                             "shape gradient needs straight tetrahedra",
                                             who, mesh.GetCurvedOrder()));
    for (int e = 0; e < mesh.GetNE(); ++e)
        if (mesh.GetElementGeometry(e) != fem::Geometry::TETRAHEDRON)
            throw std::runtime_error(
                fmt::format("{}: element {} is a {}; the shape gradient needs straight tetrahedra", who, e,
                            fem::Geometry::Name[mesh.GetElementGeometry(e)]));
    for (auto const& material : model->getMaterials())
        if (!dynamic_cast<tdm::TimeDomainMagneticGeneralMaterial const*>(material.get()))
            throw std::runtime_error(fmt::format(
                "{}: material '{}' is not a general magnetic material; the adjoint follows only those", who,
                material->getName()));
    for (auto const& condition : model->getConditions())
        if (!dynamic_cast<tdm::TangentialMagneticFluxBoundaryCondition const*>(condition.get()))
            throw std::runtime_error(
                fmt::format("{}: condition '{}' is not followed by the adjoint (only flux walls, "
                            "TangentialMagneticFluxBoundaryCondition, are)",
                            who, condition->getName()));
    if (objective->getTargetMarker().getWhere() != Where::Volume)
        throw std::runtime_error(fmt::format(
            "{}: the objective '{}' has a boundary target; the adjoint shape gradient needs a volume "
            "target",
            who, objective->getName()));
}

std::vector<int> AdjointSolver::essentialTrueDofs() const {
    fem::FiniteElementSpace const& space = model->getFeSpace();
    std::vector<char> flag(static_cast<size_t>(space.GetTrueVSize()), 0);
    for (auto const& condition : model->getConditions()) {
        fem::Array<int> list;
        space.GetEssentialTrueDofs(condition->getMarker().getMarker(), list);
        for (int k : list)
            flag[k] = 1;
    }
    std::vector<int> dofs;
    for (int k = 0; k < static_cast<int>(flag.size()); ++k)
        if (flag[k]) dofs.push_back(k);
    return dofs;
}

double AdjointSolver::computeTargetVolume() const {
    fem::FiniteElementSpace& space = model->getFeSpace();
    fem::Mesh& mesh = *space.GetMesh();
    double volume = 0.0;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        if (!objective->getTargetMarker().contains(mesh.GetAttribute(e))) continue;
        fem::FiniteElement const* fe = space.GetFE(e);
        fem::ElementTransformation* T = mesh.GetElementTransformation(e);
        fem::IntegrationRule const& rule = fem::IntRules.Get(fe->GetGeomType(), fe->GetOrder() + 1);
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            T->SetIntPoint(&rule.IntPoint(q));
            volume += rule.IntPoint(q).weight * T->Weight();
        }
    }
    return volume;
}

void AdjointSolver::snapshotForwardSolution() {
    checkSupported("AdjointSolver::snapshotForwardSolution");
    auto const& A = model->getMagneticVectorPotential().getGridFunction();
    snapshot = std::make_unique<fem::Vector>();
    A.GetTrueDofs(*snapshot);
}

void AdjointSolver::assembleOperator(fem::SparseMatrix& K, NewtonCorrection correction) const {
    fem::FiniteElementSpace& space = model->getFeSpace();
    MaterialTable const table(*model);
    ReluctivityCoefficient nu(table, 1.0);
    ReluctivityCoefficient kappa(table, kRegularizationFactor);
    NewtonCoefficient newton(table);
    fem::BilinearForm form(&space);
    form.AddDomainIntegrator(new fem::CurlCurlIntegrator(nu));
    if (correction == NewtonCorrection::Include)
        form.AddDomainIntegrator(new fem::CurlCurlIntegrator(newton));
    if (model->getAddRegularization()) form.AddDomainIntegrator(new fem::VectorFEMassIntegrator(kappa));
    form.Assemble(1);
    form.Finalize(1);
    K = form.SpMat();
}

void AdjointSolver::assembleAdjointLoad(fem::Vector& b, double volume) const {
    fem::FiniteElementSpace& space = model->getFeSpace();
    AdjointLoadCoefficient load(*model, *objective, volume);
    fem::LinearForm form(&space);
    form.AddDomainIntegrator(new fem::VectorFEDomainLFCurlIntegrator(load));
    form.Assemble();
    b = form;
}

void AdjointSolver::assembleSourceLoad(fem::Vector& f) const {
    fem::FiniteElementSpace& space = model->getFeSpace();
    MaterialTable const table(*model);
    RemanenceCoefficient remanence(table);
    CurrentCoefficient current(*model);
    fem::LinearForm form(&space);
    form.AddDomainIntegrator(new fem::VectorFEDomainLFCurlIntegrator(remanence));
    form.AddDomainIntegrator(new fem::VectorFEDomainLFIntegrator(current));
    form.Assemble();
    f = form;
}

void AdjointSolver::assembleResidual(fem::Vector const& A, fem::Vector& R) const {
    fem::SparseMatrix K;
    assembleOperator(K, NewtonCorrection::Exclude);
    fem::Vector f;
    assembleSourceLoad(f);
    R.SetSize(A.Size());
    K.Mult(A, R);
    R -= f;
}

void AdjointSolver::solve() {
    checkSupported("AdjointSolver::solve");
    fem::FiniteElementSpace& space = model->getFeSpace();
    fem::SparseMatrix K;
    fem::Vector b;
    assembleAdjointSystem(K, b);
    if (!lambda || lambdaSpace != &space) {
        lambda = std::make_unique<fem::GridFunction>(&space);
        lambdaSpace = &space;
    }
    *lambda = 0.0;
    fem::HypreParMatrix Kh(K);
    fem::Vector X(space.GetTrueVSize());
    X = 0.0;
    auto const ams = makeAms(space, Kh, !model->getAddRegularization());
    fem::CGSolver cg;
    cg.SetOperator(Kh);
    cg.SetPreconditioner(*ams);
    cg.SetRelTol(relativeTolerance);
    cg.SetAbsTol(absoluteTolerance);
    cg.SetMaxIter(maxIterations);
    cg.SetPrintLevel(verbose ? 1 : -1);
    cg.Mult(b, X);
    if (!cg.GetConverged()) {
        std::cout << "[AdjointSolver] WARNING: adjoint CG did not converge: iters=" << cg.GetNumIterations()
                  << " final_norm=" << cg.GetFinalNorm() << std::endl;
    }
    lambda->SetFromTrueDofs(X);
}

void AdjointSolver::assembleAdjointSystem(fem::SparseMatrix& K, fem::Vector& b) const {
    double const volume = computeTargetVolume();
    if (!(volume > 0.0)) throw std::runtime_error("AdjointSolver: target marker has zero volume");
    assembleOperator(K, NewtonCorrection::Include);
    assembleAdjointLoad(b, volume);
    // λ = 0 on the forward's essential dofs: the adjoint of the constrained problem.
    for (int k : essentialTrueDofs())
        K.EliminateRowCol(k, 0.0, b);
}

void AdjointSolver::solveAdjoint() {
    snapshotForwardSolution();
    solve();
}

void AdjointSolver::getAdjointTrueDofs(fem::Vector& dofs) const {
    if (!lambda) throw std::runtime_error("AdjointSolver::getAdjointTrueDofs: solve() not called");
    lambda->GetTrueDofs(dofs);
}

double AdjointSolver::residualDotAdjoint() const {
    if (!lambda) throw std::runtime_error("AdjointSolver::residualDotAdjoint: solve() not called");
    if (!snapshot || snapshot->Size() == 0)
        throw std::runtime_error("AdjointSolver::residualDotAdjoint: snapshotForwardSolution() not called");
    checkSupported("AdjointSolver::residualDotAdjoint");
    fem::Vector l;
    lambda->GetTrueDofs(l);
    fem::Vector R;
    assembleResidual(*snapshot, R);
    return -(l * R);
}

void AdjointSolver::assembleShapeGradient(fem::Vector& w) const {
    if (!lambda) throw std::runtime_error("AdjointSolver::assembleShapeGradient: solve() not called");
    if (!snapshot || snapshot->Size() == 0)
        throw std::runtime_error(
            "AdjointSolver::assembleShapeGradient: snapshotForwardSolution() not called");
    checkSupported("AdjointSolver::assembleShapeGradient");
    fem::FiniteElementSpace& space = model->getFeSpace();
    fem::Mesh& mesh = *space.GetMesh();
    w.SetSize(3 * mesh.GetNV());
    w = 0.0;
    fem::GridFunction A(&space);
    A.SetFromTrueDofs(*snapshot);
    MaterialTable const table(*model);
    CurrentCoefficient current(*model);
    bool const regularized = model->getAddRegularization();
    fem::Array<int> vertices;
    fem::Vector curlA, curlL, valueA, valueL, Js(3);
    for (int e = 0; e < mesh.GetNE(); ++e) {
        MaterialEntry const* m = table.at(mesh.GetAttribute(e));
        if (!m) continue;
        mesh.GetElementVertices(e, vertices);
        fem::FiniteElement const* fe = space.GetFE(e);
        fem::ElementTransformation* T = mesh.GetElementTransformation(e);
        // Order 2p integrates every term exactly for materials constant on the element (the mass term, of
        // degree 2p, is the highest).
        fem::IntegrationRule const& rule = fem::IntRules.Get(fem::Geometry::TETRAHEDRON, 2 * fe->GetOrder());
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            T->SetIntPoint(&ip);
            PointGeometry const g = pointGeometry(*T);
            A.GetCurl(*T, curlA);
            lambda->GetCurl(*T, curlL);
            A.GetVectorValue(*T, ip, valueA);
            lambda->GetVectorValue(*T, ip, valueL);
            double a[3], l[3], ah[3], lh[3];
            for (int i = 0; i < 3; ++i) {
                a[i] = g.det * curlA(i);
                l[i] = g.det * curlL(i);
            }
            g.applyInverse(a, ah);
            g.applyInverse(l, lh);
            double const aa = a[0] * a[0] + a[1] * a[1] + a[2] * a[2];
            double const P = a[0] * l[0] + a[1] * l[1] + a[2] * l[2];
            double const B2 = aa / (g.det * g.det);
            PointMaterial const pm = MaterialTable::evaluate(*m, *T, ip, B2);
            double D[3][3] = {};
            // ν(|B|²)(a·l)/det J: the curl-curl term.
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    D[r][c] += -(pm.nu * P / g.det) * g.JinvT(r, c) +
                               pm.G * P / g.det * dB2(g, a, ah, aa, r, c) +
                               pm.nu / g.det * (a[r] * lh[c] + l[r] * ah[c]);
            // κ A·λ det J with A = J⁻ᵀÂ, κ = 1e-5 ν(|B|²): the regularisation mass.
            if (regularized) {
                double const* al = valueA.GetData();
                double const* be = valueL.GetData();
                double Jia[3], Jib[3];
                g.applyInverse(al, Jia);
                g.applyInverse(be, Jib);
                double const Q = al[0] * be[0] + al[1] * be[1] + al[2] * be[2];
                double const kappa = kRegularizationFactor * pm.nu;
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 3; ++c)
                        D[r][c] += kappa * g.det * (-al[r] * Jib[c] - be[r] * Jia[c] + Q * g.JinvT(r, c)) +
                                   kRegularizationFactor * pm.G * Q * g.det * dB2(g, a, ah, aa, r, c);
            }
            // −ν(|B|²) Br·(J l̂): the remanence load.
            double const BrL = pm.Br[0] * l[0] + pm.Br[1] * l[1] + pm.Br[2] * l[2];
            if (BrL != 0.0 || pm.Br[0] != 0.0 || pm.Br[1] != 0.0 || pm.Br[2] != 0.0)
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 3; ++c)
                        D[r][c] -= pm.nu * pm.Br[r] * lh[c] + pm.G * BrL * dB2(g, a, ah, aa, r, c);
            // −J·λ det J: the current load (J taken as fixed in space).
            current.Eval(Js, *T, ip);
            if (Js.Normlinf() > 0.0) {
                double const* be = valueL.GetData();
                double JiJ[3];
                g.applyInverse(Js.GetData(), JiJ);
                double const JL = Js(0) * be[0] + Js(1) * be[1] + Js(2) * be[2];
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 3; ++c)
                        D[r][c] -= g.det * (-be[r] * JiJ[c] + JL * g.JinvT(r, c));
            }
            scatterToVertices(w, vertices, D, ip.weight);
        }
    }
}

void AdjointSolver::addObjectiveGeometricDerivative(fem::Vector& w, double factor) const {
    fem::FiniteElementSpace& space = model->getFeSpace();
    fem::Mesh& mesh = *space.GetMesh();
    fem::GridFunction A(&space);
    A.SetFromTrueDofs(*snapshot);
    auto const& d = objective->getSamplingDirection();
    double const target = objective->getTargetValue();
    // F = I/V: ∂F = (∂I − F ∂V)/V, gathered per point as ∂I and ∂V.
    double I = 0.0, V = 0.0;
    struct PointTerm {
        int element;
        double weight;
        double dI[3][3];
        double dV[3][3];
    };
    std::vector<PointTerm> terms;
    fem::Vector curlA;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        if (!objective->getTargetMarker().contains(mesh.GetAttribute(e))) continue;
        fem::FiniteElement const* fe = space.GetFE(e);
        fem::ElementTransformation* T = mesh.GetElementTransformation(e);
        fem::IntegrationRule const& rule = fem::IntRules.Get(fe->GetGeomType(), fe->GetOrder() + 1);
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            T->SetIntPoint(&ip);
            PointGeometry const g = pointGeometry(*T);
            A.GetCurl(*T, curlA);
            double a[3], ah[3];
            for (int i = 0; i < 3; ++i)
                a[i] = g.det * curlA(i);
            g.applyInverse(a, ah);
            double const da = d[0] * a[0] + d[1] * a[1] + d[2] * a[2];
            double const s = da / g.det - target;
            I += ip.weight * s * s * g.det;
            V += ip.weight * g.det;
            PointTerm t{e, ip.weight, {}, {}};
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) {
                    double const ds = d[r] * ah[c] / g.det - da / g.det * g.JinvT(r, c);
                    t.dI[r][c] = 2.0 * s * g.det * ds + s * s * g.det * g.JinvT(r, c);
                    t.dV[r][c] = g.det * g.JinvT(r, c);
                }
            terms.push_back(t);
        }
    }
    if (!(V > 0.0)) throw std::runtime_error("AdjointSolver: target marker has zero volume");
    double const F = I / V;
    fem::Array<int> vertices;
    for (auto const& t : terms) {
        mesh.GetElementVertices(t.element, vertices);
        double D[3][3];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                D[r][c] = (t.dI[r][c] - F * t.dV[r][c]) / V;
        scatterToVertices(w, vertices, D, factor * t.weight);
    }
}

void AdjointSolver::assembleShapeStress(fem::Vector& w) const {
    assembleShapeGradient(w);
    addObjectiveGeometricDerivative(w, -1.0);
}

std::vector<double> AdjointSolver::nodeFDCheck(int vertex, double eps) const {
    fem::Vector w;
    assembleShapeGradient(w);
    fem::Mesh& mesh = *model->getFeSpace().GetMesh();
    if (vertex < 0 || vertex >= mesh.GetNV())
        throw std::out_of_range(
            fmt::format("AdjointSolver::nodeFDCheck: vertex {} outside 0 … {}", vertex, mesh.GetNV() - 1));
    if (!std::isfinite(eps) || eps <= 0.0)
        throw std::invalid_argument(
            fmt::format("AdjointSolver::nodeFDCheck: eps must be finite and > 0 (got {})", eps));
    ::Mesh const& framework = *Simulation::getInstance()->getMesh();
    std::vector<double> result(6);
    for (int c = 0; c < 3; ++c)
        result[c] = w(3 * vertex + c);
    double const r0 = residualDotAdjoint();
    for (int c = 0; c < 3; ++c) {
        double* x = mesh.GetVertex(vertex);
        double const saved = x[c];
        x[c] = saved + eps;
        Numerics::Optimization::publishVertexCoordinates(framework);
        double r = 0.0;
        try {
            r = residualDotAdjoint();
        } catch (...) {
            mesh.GetVertex(vertex)[c] = saved;
            Numerics::Optimization::publishVertexCoordinates(framework);
            throw;
        }
        mesh.GetVertex(vertex)[c] = saved;
        Numerics::Optimization::publishVertexCoordinates(framework);
        result[3 + c] = (r0 - r) / eps;
    }
    return result;
}

} // namespace ostrel::Electromagnetics::Optimization
