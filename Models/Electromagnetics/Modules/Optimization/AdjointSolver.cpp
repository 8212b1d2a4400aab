/*
 * Solves the adjoint problem of a squared flux-density deviation over a target region, λ being the
 * adjoint vector potential, and turns it into derivatives with respect to the mesh vertex
 * coordinates. The forward potential is first copied into a snapshot; then the tangent operator
 * and the objective's load are assembled, the forward's fixed and tied dofs are imposed, and CG
 * yields λ. The gradient routines need both the snapshot and λ, and they differentiate the
 * residual element by element at fixed dofs before scattering to vertices. Material coefficients
 * read the model's live field, so that field, the snapshot and λ must belong to the same forward
 * state. The final shape stress combines the residual part with the objective's own dependence on
 * geometry, and a finite-difference check moves one vertex to test the residual part.
 */
#include "Models/Electromagnetics/Modules/Optimization/AdjointSolver.hpp"
#include "Core/Mesh/VolumeSide.hpp"

#include "Base/Traits/ConstraintTraits.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Machine/Threads.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/ConstraintProjection.hpp"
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
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MatchingInterfaceCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/NormalMagneticFieldBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFieldBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFluxBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/ElectricCurrentFields.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Numerics/Hypre/HypreParMatrix.hpp"
#include "Numerics/Optimization/MeshMorpher.hpp"
#include "Numerics/Solvers/ConstraintAmsSolver.hpp"
#include "Numerics/Solvers/HypreAmsWithAuxiliary.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <stdexcept>

namespace ostrel::Electromagnetics::Optimization {

namespace tdm = TimeDomainMagnetic;

namespace {

// Both the operator's mass term and its shape derivative multiply ν by this one constant. If the
// two used different values, the gradient would no longer be that of the assembled residual.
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

// Lookup from element attribute to material, built once per assembly. It copies shared pointers to
// the coefficients, so they stay alive as long as the table does, and the coefficient classes
// below keep a reference to it and must not outlive it.
class MaterialTable {
public:
    explicit MaterialTable(tdm::TimeDomainMagneticModel const& model) {
        fem::Mesh const& mesh = *model.getFeSpace().GetMesh();
        int top = 0;
        for (int e = 0; e < mesh.GetNE(); ++e)
            top = std::max(top, mesh.GetAttribute(e));
        // Attributes start at 1, so slot 0 stays empty and an attribute can index the vector
        // directly. With a highest attribute of 4 the table has 5 slots.
        entries.resize(static_cast<size_t>(top + 1));
        for (auto const& base : model.getMaterials()) {
            auto const* general = dynamic_cast<tdm::TimeDomainMagneticGeneralMaterial const*>(base.get());
            MaterialEntry entry{general, base->getReluctivity(model),
                                base->getReluctivityNewtonLinearization(model), base->getRemanence()};
            // When two materials claim the same attribute, the later one in the model's list
            // overwrites the earlier. An attribute no material claims keeps an empty entry, which
            // at() reports as null.
            for (int a = 1; a <= top; ++a)
                if (base->getMarker().contains(a)) entries[a] = entry;
        }
    }
    /// Whether every coefficient of the table may be evaluated from several threads at once.
    bool reentrant() const {
        for (auto const& m : entries)
            if ((m.nu && !ostrel::detail::is_reentrant(*m.nu)) ||
                (m.newton && !ostrel::detail::is_reentrant(*m.newton)) ||
                (m.remanence && !ostrel::detail::is_reentrant(*m.remanence)))
                return false;
        return true;
    }
    // Null means there is no material: the attribute is outside the table or its slot was never
    // filled. Callers treat that as a zero contribution, not as an error.
    MaterialEntry const* at(int attribute) const {
        if (attribute < 0 || attribute >= static_cast<int>(entries.size()) || !entries[attribute].nu)
            return nullptr;
        return &entries[attribute];
    }
    /// ν, dν/d|B|² and Br at the point; |B|² from the caller's B. Refuses an anisotropic reluctivity.
    static PointMaterial evaluate(MaterialEntry const& m, fem::ElementTransformation& T,
                                  fem::IntegrationPoint const& ip, double B2) {
        // The matrices and the vector below wrap these stack arrays, so evaluating a point needs
        // no heap storage and writing br fills p.Br directly.
        PointMaterial p;
        double values[9];
        fem::DenseMatrix nu(values, 3, 3);
        const_cast<fem::MatrixCoefficient&>(*m.nu).Eval(nu, T, ip);
        double const mean = (nu(0, 0) + nu(1, 1) + nu(2, 2)) / 3.0;
        double spread = 0.0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                spread = std::max(spread, std::abs(nu(i, j) - (i == j ? mean : 0.0)));
        // The test is written as a negated <= so that a NaN in the tensor also ends in the
        // exception. The limit is relative to the mean: a diagonal of 100, 100, 101 has mean
        // 100.33 and spread 0.67 and is refused, while an all-zero tensor passes with spread 0.
        if (!(spread <= 1e-12 * std::abs(mean)))
            throw std::runtime_error(
                fmt::format("AdjointSolver: material '{}' has an anisotropic reluctivity (diagonal {}, {}, "
                            "{}); the adjoint "
                            "needs an isotropic one",
                            m.material ? std::string(m.material->getName()) : std::string("?"), nu(0, 0),
                            nu(1, 1), nu(2, 2)));
        p.nu = mean;
        // For an isotropic law the Newton term is N = 2G B Bᵀ, whose trace is 2G|B|². With B = (0,
        // 0, 2) and G = 5 the only entry is 40, and 40 / (2·4) gives back 5. Below |B|² = 1e-18
        // the quotient would be dominated by rounding or divide by zero, so G stays 0. Callers
        // that need only ν or Br pass B2 = 0 to skip this step.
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
        MaterialEntry const* m = table.at(ostrel::volumeAttribute(T));
        // Passing |B|² = 0 only suppresses the Newton term. ν itself still comes from the
        // material's coefficient, which reads the model's field on its own.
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
        // K is cleared before the lookup, so elements without a material, and materials without a
        // Newton coefficient, add nothing to the tangent.
        K = 0.0;
        MaterialEntry const* m = table.at(ostrel::volumeAttribute(T));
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
        if (MaterialEntry const* m = table.at(ostrel::volumeAttribute(T))) {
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
        // V is already zero here, so an element outside the target leaves without the field being
        // sampled.
        if (!objective.getTargetMarker().contains(ostrel::volumeAttribute(T))) return;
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
    void applyInverseTranspose(double const* v, double* out) const { // J⁻ᵀ v
        for (int r = 0; r < 3; ++r)
            out[r] = Jinv[0][r] * v[0] + Jinv[1][r] * v[1] + Jinv[2][r] * v[2];
    }
};

// T must already be set to an integration point, because the Jacobian is read there. The
// determinant keeps its sign.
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

/// The (constant) geometry of a straight tetrahedron, with T set to the element at its centre.
PointGeometry elementGeometry(fem::Mesh const& mesh, int element, fem::IsoparametricTransformation& T) {
    mesh.GetElementTransformation(element, &T);
    T.SetIntPoint(&fem::Geometries.GetCenter(fem::Geometry::TETRAHEDRON));
    return pointGeometry(T);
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

/// The same into an element's own 4 × 3 block (vertex-major).
void scatterToElement(double* block, double const D[3][3], double weight) {
    for (int r = 0; r < 3; ++r) {
        double sum = 0.0;
        for (int c = 0; c < 3; ++c) {
            block[3 * (c + 1) + r] += weight * D[r][c];
            sum += D[r][c];
        }
        block[r] -= weight * sum;
    }
}

/// A flat triangle y⁰y¹y² of the boundary: its edges t¹ = y¹ − y⁰, t² = y² − y⁰ (the columns of its map's
/// Jacobian), its normal N = t¹ × t² (|N| the map's weight) and N/|N|.
struct FaceGeometry {
    double t1[3], t2[3], N[3], n[3], area;
};

// out is written while a and b are still being read, so it may not be the same array as either.
void cross(double const* a, double const* b, double* out) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

double dot(double const* a, double const* b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// The order of v fixes the direction of N. A degenerate triangle gets a zero unit normal, which
// avoids a division by zero.
FaceGeometry faceGeometry(fem::Mesh const& mesh, fem::Array<int> const& v) {
    FaceGeometry f;
    double const* y0 = mesh.GetVertex(v[0]);
    double const* y1 = mesh.GetVertex(v[1]);
    double const* y2 = mesh.GetVertex(v[2]);
    for (int i = 0; i < 3; ++i) {
        f.t1[i] = y1[i] - y0[i];
        f.t2[i] = y2[i] - y0[i];
    }
    cross(f.t1, f.t2, f.N);
    f.area = std::sqrt(dot(f.N, f.N));
    for (int i = 0; i < 3; ++i)
        f.n[i] = f.area > 0.0 ? f.N[i] / f.area : 0.0;
    return f;
}

/// Scatters g·dN (∂/∂N of a term linear in N = t¹ × t², weight w) to the triangle's vertices:
/// ∂/∂t¹ = t² × g, ∂/∂t² = g × t¹.
void scatterNormalDerivative(fem::Vector& w, fem::Array<int> const& v, FaceGeometry const& f, double const* g,
                             double weight) {
    double d1[3], d2[3];
    cross(f.t2, g, d1);
    cross(g, f.t1, d2);
    for (int r = 0; r < 3; ++r) {
        w(3 * v[1] + r) += weight * d1[r];
        w(3 * v[2] + r) += weight * d2[r];
        w(3 * v[0] + r) -= weight * (d1[r] + d2[r]);
    }
}

/// The basis of one finite element tabulated at the points of a rule: reference curls and reference values,
/// [point][dof][component].
struct BasisTable {
    BasisTable(fem::FiniteElement const& fe, fem::IntegrationRule const& rule)
        : rule(&rule), dofs(fe.GetDof()) {
        int const n = rule.GetNPoints();
        // Both arrays are flat, with entry (q, k, i) at (q·dofs + k)·3 + i. With 6 dofs, point 1,
        // dof 2, component 0 sits at (6 + 2)·3 = 24.
        curl.resize(static_cast<size_t>(n * dofs * 3));
        value.resize(curl.size());
        fem::DenseMatrix c(dofs, 3), v(dofs, 3);
        for (int q = 0; q < n; ++q) {
            fe.CalcCurlShape(rule.IntPoint(q), c);
            fe.CalcVShape(rule.IntPoint(q), v);
            for (int k = 0; k < dofs; ++k)
                for (int i = 0; i < 3; ++i) {
                    curl[static_cast<size_t>((q * dofs + k) * 3 + i)] = c(k, i);
                    value[static_cast<size_t>((q * dofs + k) * 3 + i)] = v(k, i);
                }
        }
    }
    /// Σ_k u_k ĉ_k at point q.
    void curlOf(int q, double const* u, double* out) const { combine(curl, q, u, out); }
    /// Σ_k u_k φ̂_k at point q.
    void valueOf(int q, double const* u, double* out) const { combine(value, q, u, out); }

    fem::IntegrationRule const* rule;
    int dofs;
    std::vector<double> curl, value;

private:
    // u has to hold dofs values in the element's own orientation, as ElementValues::gather
    // delivers them. Global values would combine with the wrong basis orientation.
    void combine(std::vector<double> const& table, int q, double const* u, double* out) const {
        out[0] = out[1] = out[2] = 0.0;
        double const* t = table.data() + static_cast<size_t>(q * dofs * 3);
        for (int k = 0; k < dofs; ++k)
            for (int i = 0; i < 3; ++i)
                out[i] += u[k] * t[3 * k + i];
    }
};

/// The values of a field at the dofs of one element, in the element's own orientation.
class ElementValues {
public:
    void gather(fem::FiniteElementSpace const& space, int element, fem::Vector const& field,
                fem::Vector& out) {
        space.GetElementVDofs(element, vdofs, transformation);
        field.GetSubVector(vdofs, out);
        // Values go from global to element orientation with the inverse primal transform, and
        // loads go back with the dual one. The pairing of load and values is thereby the same in
        // both orientations.
        if (!transformation.IsIdentity()) transformation.InvTransformPrimal(out);
    }
    /// Adds an element load (in the element's orientation) into a global vector.
    void scatter(fem::FiniteElementSpace const& space, int element, fem::Vector& load, fem::Vector& target) {
        space.GetElementVDofs(element, vdofs, transformation);
        if (!transformation.IsIdentity()) transformation.TransformDual(load);
        target.AddElementVector(vdofs, load);
    }

private:
    fem::Array<int> vdofs;
    fem::DofTransformation transformation;
};

/// The reference curl â of a field in an element at a reference point (n_d curl shapes).
void referenceCurl(fem::FiniteElement const& fe, fem::IntegrationPoint const& ip, fem::Vector const& values,
                   double* out) {
    fem::DenseMatrix c(fe.GetDof(), 3);
    fe.CalcCurlShape(ip, c);
    out[0] = out[1] = out[2] = 0.0;
    for (int k = 0; k < fe.GetDof(); ++k)
        for (int i = 0; i < 3; ++i)
            out[i] += values(k) * c(k, i);
}

/// −H of a tangential-field condition at a point.
class NegatedField : public fem::VectorCoefficient {
public:
    explicit NegatedField(std::shared_ptr<fem::VectorCoefficient const> field)
        : fem::VectorCoefficient(3), field(std::move(field)) {}
    void Eval(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) override {
        V.SetSize(3);
        const_cast<fem::VectorCoefficient&>(*field).Eval(V, T, ip);
        V.Neg();
    }

private:
    std::shared_ptr<fem::VectorCoefficient const> field;
};

/// The engine of a tangential-field condition's prescribed H, checked.
std::shared_ptr<fem::VectorCoefficient const>
tangentialField(tdm::TangentialMagneticFieldBoundaryCondition const& c) {
    auto const& field = c.getField();
    std::shared_ptr<fem::VectorCoefficient const> engine = field ? field->getEngine() : nullptr;
    if (!engine || engine->GetVDim() != 3)
        throw std::runtime_error(
            fmt::format("AdjointSolver: condition '{}' has no three-component tangential "
                        "magnetic field",
                        c.getName()));
    return engine;
}

// Despite the name, it is not being set that is refused but a NaN, an infinity or a negative
// number; zero is accepted. The finiteness test comes first because NaN < 0 is false and would
// slip through.
void refuseIfSet(double value, char const* what) {
    if (!std::isfinite(value) || value < 0.0)
        throw std::invalid_argument(
            fmt::format("AdjointSolver: {} must be finite and >= 0 (got {})", what, value));
}

} // namespace

// Only the addresses are stored, so the model and the objective must outlive the solver.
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

// The public computations call this before reading the model, with who naming the caller in the
// message. The order of the checks matters: the formulation and space test must pass before
// getFeSpace is used for the mesh tests. A null initialised domain skips the first test and leaves
// the decision to the second.
void AdjointSolver::checkSupported(char const* who) const {
    // The model keeps the domain it was initialised on alive; once a load replaced that domain, or its
    // simulation is gone, its solution is not the one the script now solves, so nothing is computed from it.
    if (Domain const* domain = model->getInitializedDomain();
        domain && (!Simulation::hasInstance() || Simulation::getInstance()->getDomain() != domain))
        throw std::runtime_error(fmt::format(
            "{}: the transient magnetic model '{}' no longer belongs to the current simulation ({}); build "
            "the adjoint solver on the current simulation's model",
            who, model->getName(),
            Simulation::whyReleased(domain).value_or("it was initialised in another simulation")));
    if (model->getFormulation() != Common::Formulation::A || !model->getFeSpacePointer())
        throw std::runtime_error(fmt::format("{}: the transient magnetic model must use the A formulation "
                                             "and be initialised (its T-Ω formulation "
                                             "has no vector potential)",
                                             who));
    fem::FiniteElementSpace const& space = model->getFeSpace();
    fem::Mesh const& mesh = *space.GetMesh();
    // Vectors of true dofs are used directly with matrices and forms sized by local dofs, for
    // example when assembleResidual multiplies K by the snapshot. That works only while the two
    // numberings have equal size.
    if (mesh.Nonconforming() || space.GetTrueVSize() != space.GetVSize())
        throw std::runtime_error(fmt::format("{}: the mesh is non-conforming ({} true dofs, {} local dofs); "
                                             "the adjoint needs a conforming mesh",
                                             who, space.GetTrueVSize(), space.GetVSize()));
    // The derivative formulas take one Jacobian per element built from four vertices, which holds
    // for neither curved geometry nor other shapes.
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
    // An unknown condition is rejected because ignoring it would leave its load or constraint out
    // of the adjoint without notice. The first three kinds add no term to assembleSourceLoad;
    // fixed and tied dofs are collected from the conditions by essentialTrueDofs and tiedDofs.
    for (auto const& condition : model->getConditions()) {
        auto const* c = condition.get();
        if (dynamic_cast<tdm::TangentialMagneticFluxBoundaryCondition const*>(c) ||
            dynamic_cast<tdm::NormalMagneticFieldBoundaryCondition const*>(c) ||
            dynamic_cast<tdm::MatchingInterfaceCondition const*>(c))
            continue;
        if (auto const* field = dynamic_cast<tdm::TangentialMagneticFieldBoundaryCondition const*>(c)) {
            tangentialField(*field);
            continue;
        }
        throw std::runtime_error(
            fmt::format("{}: condition '{}' is not followed by the adjoint (it follows flux walls, "
                        "tangential and normal magnetic field conditions and matching interfaces)",
                        who, condition->getName()));
    }
}

std::vector<int> AdjointSolver::essentialTrueDofs() const {
    // The dofs the forward's conditions fix (flux walls, dofs a matching interface ties to themselves),
    // found as the forward solve finds them; the values they write go to a scratch variable.
    tdm::GfMagneticVectorPotentialCorrection scratch(model->getFeSpace());
    fem::Array<int> const fixed = handle_constraints(model->getConditions(), scratch, *model);
    return std::vector<int>(fixed.begin(), fixed.end());
}

// For a boundary target the result is an area, though it is still called volume. It is 0 when no
// attribute matches, which assembleAdjointSystem turns into an exception.
double AdjointSolver::computeTargetVolume() const {
    fem::FiniteElementSpace& space = model->getFeSpace();
    fem::Mesh& mesh = *space.GetMesh();
    Marker const& target = objective->getTargetMarker();
    bool const boundary = target.getWhere() == Where::Boundary;
    int const count = boundary ? mesh.GetNBE() : mesh.GetNE();
    double volume = 0.0;
    fem::IsoparametricTransformation T;
    for (int i = 0; i < count; ++i) {
        if (!target.contains(boundary ? mesh.GetBdrAttribute(i) : mesh.GetAttribute(i))) continue;
        fem::FiniteElement const* fe = boundary ? space.GetBE(i) : space.GetFE(i);
        if (boundary)
            mesh.GetBdrElementTransformation(i, &T);
        else
            mesh.GetElementTransformation(i, &T);
        // The order p + 1 is repeated in the boundary load and in addObjectiveGeometricDerivative.
        // Value, load and geometric derivative must share one quadrature to stay consistent with
        // each other.
        fem::IntegrationRule const& rule = fem::IntRules.Get(fe->GetGeomType(), fe->GetOrder() + 1);
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            T.SetIntPoint(&rule.IntPoint(q));
            volume += rule.IntPoint(q).weight * T.Weight();
        }
    }
    return volume;
}

// Later changes to the model's potential do not reach this copy, and calling again replaces it. λ
// is left as it is, so a new snapshot should be followed by a new solve, which is what
// solveAdjoint does.
void AdjointSolver::snapshotForwardSolution() {
    checkSupported("AdjointSolver::snapshotForwardSolution");
    auto const& A = model->getMagneticVectorPotential().getGridFunction();
    snapshot = std::make_unique<fem::Vector>();
    A.GetTrueDofs(*snapshot);
}

// Excluding the correction gives K(A), whose product with A is the left side of the forward
// equation; including it gives the tangent that the adjoint needs. The solve uses this matrix
// without transposing it, which relies on the Newton term being symmetric. The coefficients are
// evaluated during Assemble, so the table and coefficient objects must live until then.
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
    // A volume target fits a domain form with a coefficient. A boundary target needs the curl of
    // the adjacent volume element, which depends on dofs that are not on the face, so it is
    // assembled by hand below.
    if (objective->getTargetMarker().getWhere() != Where::Boundary) {
        AdjointLoadCoefficient load(*model, *objective, volume);
        fem::LinearForm form(&space);
        form.AddDomainIntegrator(new fem::VectorFEDomainLFCurlIntegrator(load));
        form.Assemble();
        b = form;
        return;
    }
    // A boundary target samples B = curl A of the volume element on the first side of each face, at the
    // face's points, as the objective does: ∂F/∂A_k = (2/V) Σ_q w_q |Γ_q| (d·B − B_t) d·curl φ_k there.
    fem::Mesh& mesh = *space.GetMesh();
    b.SetSize(space.GetVSize());
    b = 0.0;
    fem::Vector A(space.GetVSize());
    // The load is built from the model's live potential, not from the snapshot.
    A = model->getMagneticVectorPotential().getGridFunction();
    auto const& d = objective->getSamplingDirection();
    double const target = objective->getTargetValue();
    ElementValues values;
    fem::Vector Ae, load;
    fem::IsoparametricTransformation Tb, Tv;
    for (int be = 0; be < mesh.GetNBE(); ++be) {
        if (!objective->getTargetMarker().contains(mesh.GetBdrAttribute(be))) continue;
        fem::FiniteElement const* feb = space.GetBE(be);
        mesh.GetBdrElementTransformation(be, &Tb);
        fem::FaceElementTransformations* face =
            mesh.GetFaceElementTransformations(mesh.GetBdrElementFace(be));
        // Without a volume element there is no B to sample, so the face adds no load. Its area is
        // still part of the volume passed in.
        if (!face || face->Elem1No < 0) continue;
        int const e = face->Elem1No;
        fem::FiniteElement const* fe = space.GetFE(e);
        PointGeometry const g = elementGeometry(mesh, e, Tv);
        values.gather(space, e, A, Ae);
        load.SetSize(fe->GetDof());
        load = 0.0;
        fem::DenseMatrix c(fe->GetDof(), 3);
        fem::IntegrationRule const& rule = fem::IntRules.Get(feb->GetGeomType(), feb->GetOrder() + 1);
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            Tb.SetIntPoint(&ip);
            double const weight = ip.weight * Tb.Weight();
            // Maps the face point into the reference coordinates of the first element, where the
            // curl shapes are evaluated. The face orientation is resolved by this mapping.
            face->SetAllIntPoints(&ip);
            fe->CalcCurlShape(face->GetElement1IntPoint(), c);
            double ah[3] = {0, 0, 0}, a[3];
            for (int k = 0; k < fe->GetDof(); ++k)
                for (int i = 0; i < 3; ++i)
                    ah[i] += Ae(k) * c(k, i);
            g.apply(ah, a);
            // Both B and curl φ_k are J times a reference curl over det J, so one 1/det enters s
            // and another enters factor. With d·a = 0.5, det = 0.5 and B_t = 0.8, s is 1 − 0.8 =
            // 0.2; for V = 2 and weight 0.25, factor is 2/2·0.2·0.25/0.5 = 0.1.
            double const s = (d[0] * a[0] + d[1] * a[1] + d[2] * a[2]) / g.det - target;
            double const factor = 2.0 / volume * s * weight / g.det;
            for (int k = 0; k < fe->GetDof(); ++k) {
                double ck[3] = {c(k, 0), c(k, 1), c(k, 2)}, Jc[3];
                g.apply(ck, Jc);
                load(k) += factor * (d[0] * Jc[0] + d[1] * Jc[1] + d[2] * Jc[2]);
            }
        }
        values.scatter(space, e, load, b);
    }
}

// This is the right-hand side f of the forward equation: remanence against curl v, current against
// v, and the tangential-field boundary terms. assembleShapeGradient differentiates the same terms,
// so a load added here needs a matching derivative there.
void AdjointSolver::assembleSourceLoad(fem::Vector& f) const {
    fem::FiniteElementSpace& space = model->getFeSpace();
    MaterialTable const table(*model);
    RemanenceCoefficient remanence(table);
    CurrentCoefficient current(*model);
    fem::LinearForm form(&space);
    form.AddDomainIntegrator(new fem::VectorFEDomainLFCurlIntegrator(remanence));
    form.AddDomainIntegrator(new fem::VectorFEDomainLFIntegrator(current));
    // The tangential-field conditions' loads ∫ (n × (−H))·v, as the model's forms add them.
    std::vector<std::unique_ptr<NegatedField>> fields;
    // The form receives references to the fields and markers. Holding each through its own
    // unique_ptr keeps its address fixed while the vectors grow, and both vectors must survive
    // until Assemble has run.
    std::vector<std::unique_ptr<fem::Array<int>>> markers;
    for (auto const& condition : model->getConditions())
        if (auto const* c =
                dynamic_cast<tdm::TangentialMagneticFieldBoundaryCondition const*>(condition.get())) {
            fields.push_back(std::make_unique<NegatedField>(tangentialField(*c)));
            markers.push_back(std::make_unique<fem::Array<int>>(c->getMarker().getMarker()));
            form.AddBoundaryIntegrator(new fem::VectorFEBoundaryTangentLFIntegrator(*fields.back()),
                                       *markers.back());
        }
    form.Assemble();
    f = form;
}

// Computes R = K A − f. K is built from the model's live field, not from the argument, so R is the
// nonlinear residual only if A holds the same state. Essential rows are not eliminated, so R can
// be nonzero there. A and R must be different vectors.
void AdjointSolver::assembleResidual(fem::Vector const& A, fem::Vector& R) const {
    fem::SparseMatrix K;
    assembleOperator(K, NewtonCorrection::Exclude);
    fem::Vector f;
    assembleSourceLoad(f);
    R.SetSize(A.Size());
    K.Mult(A, R);
    R -= f;
}

// Null signals that no condition ties dofs together, and solve then works on the full system.
std::shared_ptr<ConstraintProjection> AdjointSolver::tiedDofs() const {
    fem::FiniteElementSpace const& space = model->getFeSpace();
    std::vector<DofPair> pairs;
    for (auto const& condition : model->getConditions()) {
        auto own = condition->dofPairs(space);
        pairs.insert(pairs.end(), own.begin(), own.end());
    }
    if (pairs.empty()) return nullptr;
    return std::make_shared<ConstraintProjection>(std::move(pairs), space);
}

void AdjointSolver::solve() {
    checkSupported("AdjointSolver::solve");
    fem::FiniteElementSpace& space = model->getFeSpace();
    fem::SparseMatrix K;
    fem::Vector b;
    // Assembly runs before λ is touched, so an exception raised here leaves the previous adjoint
    // in place.
    assembleAdjointSystem(K, b);
    // λ is rebuilt if the model now has a different space, since a grid function is tied to the
    // space it was created on.
    if (!lambda || lambdaSpace != &space) {
        lambda = std::make_unique<fem::GridFunction>(&space);
        lambdaSpace = &space;
    }
    *lambda = 0.0;
    // Without the mass term the curl-curl operator maps every gradient field to zero and is
    // singular. The AMS preconditioner must be told so, in either branch below.
    bool const singular = !model->getAddRegularization();
    fem::HypreParMatrix Kh(K);
    fem::Vector X(space.GetTrueVSize());
    X = 0.0;
    fem::CGSolver cg;
    cg.SetRelTol(relativeTolerance);
    cg.SetAbsTol(absoluteTolerance);
    cg.SetMaxIter(maxIterations);
    cg.SetPrintLevel(verbose ? 1 : -1);
    if (std::shared_ptr<ConstraintProjection> const projection = tiedDofs()) {
        // The forward's ties: λ = Pc μ with (Pcᵀ K Pc) μ = Pcᵀ b, as the forward eliminates its slaves.
        std::unique_ptr<fem::HypreParMatrix> reduced(projection->reduceCompact(Kh));
        // The right-hand side is restricted with the same projection that reduced the matrix. CG
        // then works on independent dofs only, and liftCompact fills in the tied ones, so λ
        // satisfies the ties exactly.
        fem::HypreParVector full(b.Size()), compact(projection->getCompactSize());
        full = b;
        compact = 0.0;
        projection->restrictCompact(full, compact);
        ConstraintAmsSolver amsSolver(space, space.GetMaxElementOrder());
        auto const partner = amsSolver.getOrBuildH1Partner(model->getConditions());
        auto const ams = amsSolver.buildReducedAms(*reduced, Kh, *projection, *partner);
        if (singular) ams->setZeroBeta();
        fem::Vector Y(projection->getCompactSize());
        Y = 0.0;
        cg.SetOperator(*reduced);
        cg.SetPreconditioner(*ams);
        cg.Mult(compact, Y);
        projection->liftCompact(Y, X);
    } else {
        auto const ams = makeAms(space, Kh, singular);
        cg.SetOperator(Kh);
        cg.SetPreconditioner(*ams);
        cg.Mult(b, X);
    }
    // An unconverged λ would hand the minimiser a gradient of no shape: no adjoint is kept.
    if (!cg.GetConverged()) {
        // With λ null, the methods that need it throw until a later solve succeeds, so a stale or
        // half-converged adjoint cannot be read by accident.
        lambda.reset();
        lambdaSpace = nullptr;
        throw std::runtime_error(fmt::format(
            "AdjointSolver: the adjoint CG did not converge in {} iterations (final residual norm {:.3e}, "
            "relative tolerance {:.1e}, absolute {:.1e}); no adjoint was kept",
            cg.GetNumIterations(), cg.GetFinalNorm(), relativeTolerance, absoluteTolerance));
    }
    lambda->SetFromTrueDofs(X);
}

// The volume test is negated so that a NaN is refused too. Eliminating row and column together
// keeps K symmetric for CG, and because the prescribed value is 0 the other entries of b do not
// change.
void AdjointSolver::assembleAdjointSystem(fem::SparseMatrix& K, fem::Vector& b) const {
    double const volume = computeTargetVolume();
    if (!(volume > 0.0)) throw std::runtime_error("AdjointSolver: target marker has zero volume");
    assembleOperator(K, NewtonCorrection::Include);
    assembleAdjointLoad(b, volume);
    // λ = 0 on the forward's essential dofs: the adjoint of the constrained problem.
    for (int k : essentialTrueDofs())
        K.EliminateRowCol(k, 0.0, b);
}

// Taking the snapshot immediately before the solve ties both to the same forward field.
void AdjointSolver::solveAdjoint() {
    snapshotForwardSolution();
    solve();
}

void AdjointSolver::getAdjointTrueDofs(fem::Vector& dofs) const {
    if (!lambda) throw std::runtime_error("AdjointSolver::getAdjointTrueDofs: solve() not called");
    lambda->GetTrueDofs(dofs);
}

// Essential rows of R carry reactions, but λ is 0 there and they drop out; for a converged forward
// solution the result is therefore close to zero. The minus sign is what nodeFDCheck undoes by
// subtracting the moved value from the first one.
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

// w becomes the derivative of +λᵀR with respect to each vertex coordinate, with the dof values of
// A and λ held fixed. It is resized and cleared here, with x, y, z of vertex v at 3v, 3v + 1 and
// 3v + 2.
void AdjointSolver::assembleShapeGradient(fem::Vector& w) const {
    if (!lambda) throw std::runtime_error("AdjointSolver::assembleShapeGradient: solve() not called");
    if (!snapshot || snapshot->Size() == 0)
        throw std::runtime_error(
            "AdjointSolver::assembleShapeGradient: snapshotForwardSolution() not called");
    checkSupported("AdjointSolver::assembleShapeGradient");
    fem::FiniteElementSpace& space = model->getFeSpace();
    fem::Mesh& mesh = *space.GetMesh();
    int const ne = mesh.GetNE();
    w.SetSize(3 * mesh.GetNV());
    w = 0.0;
    // |B|² below comes from the snapshot while ν and the Newton term come from the model's live
    // field. Dividing one by the other to get G makes sense only if both are the same state.
    fem::GridFunction A(&space);
    A.SetFromTrueDofs(*snapshot);
    fem::Vector const& L = *lambda;
    MaterialTable const table(*model);
    tdm::CffElectricCurrentDensity::CffEngine const current(*model);
    bool const regularized = model->getAddRegularization();

    // The basis of each kind of element, tabulated once at the points of order 2p, which integrate every
    // term exactly for materials constant on the element (the mass term, of degree 2p, is the highest).
    std::map<fem::FiniteElement const*, BasisTable> tables;
    std::vector<BasisTable const*> tableOf(static_cast<size_t>(ne), nullptr);
    for (int e = 0; e < ne; ++e) {
        if (!table.at(mesh.GetAttribute(e))) continue;
        fem::FiniteElement const* fe = space.GetFE(e);
        auto it = tables.find(fe);
        if (it == tables.end())
            it = tables
                     .emplace(fe, BasisTable(
                                      *fe, fem::IntRules.Get(fem::Geometry::TETRAHEDRON, 2 * fe->GetOrder())))
                     .first;
        tableOf[static_cast<size_t>(e)] = &it->second;
    }
    // The elements run on threads when every coefficient read may be; each writes its own 4 × 3 block,
    // summed into w in element order afterwards, so w does not depend on the number of threads.
    bool const threaded = table.reentrant() && ostrel::detail::is_reentrant(current);
    // Twelve numbers per element are four vertices times three components. The z component of
    // vertex 1 in element 2 is at 12·2 + 3·1 + 2 = 29.
    std::vector<double> blocks(static_cast<size_t>(12) * static_cast<size_t>(ne), 0.0);
    // Transformations and gather buffers are modified for each element, so they are kept in a
    // state object that the chunk receives instead of being shared.
    struct State {
        fem::IsoparametricTransformation T;
        ElementValues values;
        fem::Vector Ae, Le, Js;
    };
    int const chunks = Threads::block_count(ne);
    Threads::for_each_chunk_of_work(
        chunks, threaded ? ne : 0, [] { return State{}; },
        [&](State& state, int chunk) {
            auto const [begin, end] = Threads::block_range(ne, chunks, chunk);
            for (auto e = static_cast<int>(begin); e < static_cast<int>(end); ++e) {
                BasisTable const* basis = tableOf[static_cast<size_t>(e)];
                if (!basis) continue;
                MaterialEntry const& m = *table.at(mesh.GetAttribute(e));
                fem::IsoparametricTransformation& T = state.T;
                PointGeometry const g = elementGeometry(mesh, e, T);
                state.values.gather(space, e, A, state.Ae);
                state.values.gather(space, e, L, state.Le);
                double* block = blocks.data() + static_cast<size_t>(12) * static_cast<size_t>(e);
                fem::IntegrationRule const& rule = *basis->rule;
                for (int q = 0; q < rule.GetNPoints(); ++q) {
                    fem::IntegrationPoint const& ip = rule.IntPoint(q);
                    // The geometry is constant, but the material and current coefficients evaluate
                    // through T and need the actual point.
                    T.SetIntPoint(&ip);
                    double a[3], l[3], ah[3], lh[3];
                    basis->curlOf(q, state.Ae.GetData(), ah);
                    basis->curlOf(q, state.Le.GetData(), lh);
                    g.apply(ah, a);
                    g.apply(lh, l);
                    double const aa = dot(a, a);
                    double const P = dot(a, l);
                    // a is J â without the division by det, so |B|² carries 1/det². With det = 2
                    // and a = (0, 0, 6), B is (0, 0, 3) and 36/4 = 9.
                    double const B2 = aa / (g.det * g.det);
                    PointMaterial const pm = MaterialTable::evaluate(m, T, ip, B2);
                    // The three parts of the curl-curl term come from 1/det, from ν through |B|²,
                    // and from the product a·l. For J = I, ν = 1, G = 0 and â = l̂ = (0, 0, 1), D
                    // is −1 + 2 = 1 in zz and −1 in xx, matching an energy a²/det that grows with
                    // stretching along the field and falls with stretching across it.
                    double D[3][3] = {};
                    // ν(|B|²)(a·l)/det J: the curl-curl term.
                    for (int r = 0; r < 3; ++r)
                        for (int c = 0; c < 3; ++c)
                            D[r][c] += -(pm.nu * P / g.det) * g.JinvT(r, c) +
                                       pm.G * P / g.det * dB2(g, a, ah, aa, r, c) +
                                       pm.nu / g.det * (a[r] * lh[c] + l[r] * ah[c]);
                    // The physical values A = J⁻ᵀÂ and λ.
                    double Ahat[3], Lhat[3], al[3], be[3];
                    basis->valueOf(q, state.Ae.GetData(), Ahat);
                    basis->valueOf(q, state.Le.GetData(), Lhat);
                    g.applyInverseTranspose(Ahat, al);
                    g.applyInverseTranspose(Lhat, be);
                    // κ A·λ det J with κ = 1e-5 ν(|B|²): the regularisation mass.
                    if (regularized) {
                        double Jia[3], Jib[3];
                        g.applyInverse(al, Jia);
                        g.applyInverse(be, Jib);
                        double const Q = dot(al, be);
                        double const kappa = kRegularizationFactor * pm.nu;
                        for (int r = 0; r < 3; ++r)
                            for (int c = 0; c < 3; ++c)
                                D[r][c] +=
                                    kappa * g.det * (-al[r] * Jib[c] - be[r] * Jia[c] + Q * g.JinvT(r, c)) +
                                    kRegularizationFactor * pm.G * Q * g.det * dB2(g, a, ah, aa, r, c);
                    }
                    // −ν(|B|²) Br·(J l̂): the remanence load.
                    double const BrL = dot(pm.Br, l);
                    if (BrL != 0.0 || pm.Br[0] != 0.0 || pm.Br[1] != 0.0 || pm.Br[2] != 0.0)
                        for (int r = 0; r < 3; ++r)
                            for (int c = 0; c < 3; ++c)
                                D[r][c] -= pm.nu * pm.Br[r] * lh[c] + pm.G * BrL * dB2(g, a, ah, aa, r, c);
                    // −J·λ det J: the current load (J taken as fixed in space).
                    current.evaluate(state.Js, T, ip);
                    // Elements without current skip the derivative. Where it applies, it has the
                    // same structure as the mass term with the field J in place of A, except that
                    // J does not transform with the element, so only λ and det J contribute.
                    if (state.Js.Normlinf() > 0.0) {
                        double JiJ[3];
                        g.applyInverse(state.Js.GetData(), JiJ);
                        double const JL = dot(state.Js.GetData(), be);
                        for (int r = 0; r < 3; ++r)
                            for (int c = 0; c < 3; ++c)
                                D[r][c] -= g.det * (-be[r] * JiJ[c] + JL * g.JinvT(r, c));
                    }
                    // D already contains the powers of det J, so only the reference weight is
                    // applied here.
                    scatterToElement(block, D, ip.weight);
                }
            }
        });
    fem::Array<int> vertices;
    for (int e = 0; e < ne; ++e) {
        if (!tableOf[static_cast<size_t>(e)]) continue;
        // The summation is serial because neighbouring elements share vertices.
        mesh.GetElementVertices(e, vertices);
        double const* block = blocks.data() + static_cast<size_t>(12) * static_cast<size_t>(e);
        for (int k = 0; k < 4; ++k)
            for (int r = 0; r < 3; ++r)
                w(3 * vertices[k] + r) += block[3 * k + r];
    }
    addTangentialFieldLoadDerivative(w);
}

void AdjointSolver::addTangentialFieldLoadDerivative(fem::Vector& w) const {
    // R holds −b with b_k = Σ_q w_q (N × F)·φ_k, F = −H, N = t¹ × t² the face's (unnormalised) normal, at
    // the points of the load's rule. Through the volume element on the face's first side φ_k = J⁻ᵀφ̂_k, so
    // λᵀb is Σ_q w_q (N × F)·J⁻ᵀΛ̂ at the matching reference point, which moves with the face's vertices
    // (N and the point where F is read) and with the element's (J).
    fem::FiniteElementSpace& space = model->getFeSpace();
    fem::Mesh& mesh = *space.GetMesh();
    fem::Vector const& L = *lambda;
    ElementValues values;
    fem::Vector Le, F(3), Fp(3), Fm(3);
    fem::Array<int> faceVertices, vertices;
    fem::IsoparametricTransformation Tb, Tv;
    for (auto const& condition : model->getConditions()) {
        auto const* c = dynamic_cast<tdm::TangentialMagneticFieldBoundaryCondition const*>(condition.get());
        if (!c) continue;
        NegatedField field(tangentialField(*c));
        for (int be = 0; be < mesh.GetNBE(); ++be) {
            if (!c->getMarker().contains(mesh.GetBdrAttribute(be))) continue;
            fem::FaceElementTransformations* face =
                mesh.GetFaceElementTransformations(mesh.GetBdrElementFace(be));
            // The value of λ is taken through the first volume element, so a face without one is
            // passed over.
            if (!face || face->Elem1No < 0) continue;
            int const e = face->Elem1No;
            fem::FiniteElement const* feb = space.GetBE(be);
            fem::FiniteElement const* fe = space.GetFE(e);
            mesh.GetBdrElementTransformation(be, &Tb);
            mesh.GetBdrElementVertices(be, faceVertices);
            mesh.GetElementVertices(e, vertices);
            FaceGeometry const f = faceGeometry(mesh, faceVertices);
            PointGeometry const g = elementGeometry(mesh, e, Tv);
            values.gather(space, e, L, Le);
            double const* x0 = mesh.GetVertex(vertices[0]);
            fem::DenseMatrix shape(fe->GetDof(), 3);
            // The rule of the model's tangential load (order 2p).
            fem::IntegrationRule const& rule = fem::IntRules.Get(feb->GetGeomType(), 2 * feb->GetOrder());
            // The step follows the element size: det J = 1e-6 gives an edge scale of 0.01 and h =
            // 1e-6. A fixed length would be too coarse or lost in rounding on meshes of another
            // scale.
            double const h = 1e-4 * std::cbrt(std::abs(g.det));
            for (int q = 0; q < rule.GetNPoints(); ++q) {
                fem::IntegrationPoint const& ip = rule.IntPoint(q);
                Tb.SetIntPoint(&ip);
                double x[3];
                {
                    fem::Vector xv(x, 3);
                    Tb.Transform(ip, xv);
                }
                field.Eval(F, Tb, ip);
                // The point in the volume element's reference cell: ξ = J⁻¹(x − x⁰).
                double dx[3] = {x[0] - x0[0], x[1] - x0[1], x[2] - x0[2]}, xi[3];
                // Going through the physical point avoids relying on how the face's vertices are
                // ordered within the element. The inverse is exact because the element is
                // straight.
                g.applyInverse(dx, xi);
                fem::IntegrationPoint eip;
                eip.Set3(xi[0], xi[1], xi[2]);
                fe->CalcVShape(eip, shape);
                double Lhat[3] = {0, 0, 0}, lam[3];
                for (int k = 0; k < fe->GetDof(); ++k)
                    for (int i = 0; i < 3; ++i)
                        Lhat[i] += Le(k) * shape(k, i);
                g.applyInverseTranspose(Lhat, lam);
                // ∂/∂N of N·(F × λ).
                double FxL[3];
                cross(F.GetData(), lam, FxL);
                // (N × F)·λ equals N·(F × λ), so the derivative with respect to N is F × λ. This
                // and the two parts below carry a minus sign because the residual contains −b.
                scatterNormalDerivative(w, faceVertices, f, FxL, -ip.weight);
                // ∂/∂J of (N × F)·J⁻ᵀΛ̂: −λ_r (J⁻¹(N × F))_c.
                double NxF[3], u[3];
                cross(f.N, F.GetData(), NxF);
                g.applyInverse(NxF, u);
                double D[3][3];
                for (int r = 0; r < 3; ++r)
                    for (int cc = 0; cc < 3; ++cc)
                        D[r][cc] = -lam[r] * u[cc];
                scatterToVertices(w, vertices, D, -ip.weight);
                // F read at the moving point: (∇F)ᵀ(λ × N), ∇F by central differences along x, y, z (zero
                // for a uniform field), shared by the face's vertices with their shape functions.
                double LxN[3], gx[3];
                cross(lam, f.N, LxN);
                // The same product also equals F·(λ × N), so gx[j] sums ∂F_i/∂x_j times (λ × N)_i.
                // Each step of length h along a physical axis is converted to a reference step
                // with J⁻¹. A probe can land slightly outside the element because the point lies
                // on its face; the affine map still gives the intended position.
                for (int j = 0; j < 3; ++j) {
                    double step[3] = {0, 0, 0}, dxi[3];
                    step[j] = h;
                    g.applyInverse(step, dxi);
                    fem::IntegrationPoint pp, pm;
                    pp.Set3(xi[0] + dxi[0], xi[1] + dxi[1], xi[2] + dxi[2]);
                    pm.Set3(xi[0] - dxi[0], xi[1] - dxi[1], xi[2] - dxi[2]);
                    Tv.SetIntPoint(&pp);
                    field.Eval(Fp, Tv, pp);
                    Tv.SetIntPoint(&pm);
                    field.Eval(Fm, Tv, pm);
                    gx[j] = 0.0;
                    for (int i = 0; i < 3; ++i)
                        gx[j] += (Fp(i) - Fm(i)) / (2.0 * h) * LxN[i];
                }
                // The point is the shape-weighted mean of the face vertices, so each vertex drags
                // it by its own share. At ip = (0.2, 0.3) the shares are 0.5, 0.2 and 0.3. The
                // order must match that of faceVertices.
                double const N[3] = {1.0 - ip.x - ip.y, ip.x, ip.y};
                for (int k = 0; k < 3; ++k)
                    for (int r = 0; r < 3; ++r)
                        w(3 * faceVertices[k] + r) -= ip.weight * N[k] * gx[r];
            }
        }
    }
}

// Adds factor times ∂F/∂x at fixed dofs to w, which must already have its full size. The snapshot
// is dereferenced without a test, so it must exist; assembleShapeStress ensures that by running
// assembleShapeGradient first.
void AdjointSolver::addObjectiveGeometricDerivative(fem::Vector& w, double factor) const {
    fem::FiniteElementSpace& space = model->getFeSpace();
    fem::Mesh& mesh = *space.GetMesh();
    fem::GridFunction A(&space);
    A.SetFromTrueDofs(*snapshot);
    auto const& d = objective->getSamplingDirection();
    double const target = objective->getTargetValue();
    Marker const& marker = objective->getTargetMarker();
    bool const boundary = marker.getWhere() == Where::Boundary;
    // F = I/V: ∂F = (∂I − F ∂V)/V, gathered per point as ∂I and ∂V. s = d·B − B_t with B = J â/det J of the
    // sampled volume element; the measure is that element's det J (volume target) or the face's |N|
    // (boundary target).
    double I = 0.0, V = 0.0;
    struct PointTerm {
        int element; // the volume element B is read in
        int face;    // the boundary element, −1 for a volume target
        double weight;
        double s;        // the deviation
        double ds[3][3]; // ∂s/∂J of the volume element
        double measure;  // det J or |N|
        double dm[3][3]; // ∂(det J)/∂J (volume target)
    };
    // Each derivative needs the final mean F, which is known only after all points are summed. The
    // terms are therefore stored in a first pass and scattered in a second.
    std::vector<PointTerm> terms;
    ElementValues values;
    fem::Vector Ae;
    fem::IsoparametricTransformation Tb, Tv;
    // The lambda reads Ae from the enclosing scope, so the element's values must be gathered
    // before it is called. With J = I, d = z, â = (0, 0, 2) and B_t = 1.5, s is 0.5, and ∂s/∂J is
    // 2 − 2 = 0 in zz and −2 in xx.
    auto sample = [&](PointTerm& t, PointGeometry const& g, fem::FiniteElement const& fe,
                      fem::IntegrationPoint const& eip) {
        double ah[3], a[3];
        referenceCurl(fe, eip, Ae, ah);
        g.apply(ah, a);
        double const da = d[0] * a[0] + d[1] * a[1] + d[2] * a[2];
        t.s = da / g.det - target;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                t.ds[r][c] = d[r] * ah[c] / g.det - da / g.det * g.JinvT(r, c);
    };
    int const count = boundary ? mesh.GetNBE() : mesh.GetNE();
    for (int i = 0; i < count; ++i) {
        if (!marker.contains(boundary ? mesh.GetBdrAttribute(i) : mesh.GetAttribute(i))) continue;
        if (!boundary) {
            fem::FiniteElement const* fe = space.GetFE(i);
            PointGeometry const g = elementGeometry(mesh, i, Tv);
            values.gather(space, i, A, Ae);
            fem::IntegrationRule const& rule = fem::IntRules.Get(fe->GetGeomType(), fe->GetOrder() + 1);
            for (int q = 0; q < rule.GetNPoints(); ++q) {
                PointTerm t{i, -1, rule.IntPoint(q).weight, 0.0, {}, g.det, {}};
                sample(t, g, *fe, rule.IntPoint(q));
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 3; ++c)
                        t.dm[r][c] = g.det * g.JinvT(r, c);
                I += t.weight * t.s * t.s * t.measure;
                V += t.weight * t.measure;
                terms.push_back(t);
            }
            continue;
        }
        fem::FiniteElement const* feb = space.GetBE(i);
        mesh.GetBdrElementTransformation(i, &Tb);
        fem::IntegrationRule const& rule = fem::IntRules.Get(feb->GetGeomType(), feb->GetOrder() + 1);
        fem::FaceElementTransformations* face = mesh.GetFaceElementTransformations(mesh.GetBdrElementFace(i));
        bool const sampled = face && face->Elem1No >= 0;
        int const e = sampled ? face->Elem1No : -1;
        PointGeometry g{};
        if (sampled) {
            g = elementGeometry(mesh, e, Tv);
            values.gather(space, e, A, Ae);
        }
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            Tb.SetIntPoint(&ip);
            // The initial −B_t is a placeholder that either branch below replaces. dm stays zero
            // because a boundary target's measure depends on the face, not on the volume element's
            // det J.
            PointTerm t{e, i, ip.weight, -target, {}, Tb.Weight(), {}};
            if (sampled) {
                face->SetAllIntPoints(&ip);
                sample(t, g, *space.GetFE(e), face->GetElement1IntPoint());
            } else {
                t.s = 0.0; // the objective counts such a point's measure with a zero integrand
            }
            I += t.weight * t.s * t.s * t.measure;
            V += t.weight * t.measure;
            terms.push_back(t);
        }
    }
    if (!(V > 0.0)) throw std::runtime_error("AdjointSolver: target marker has zero volume");
    double const F = I / V;
    fem::Array<int> vertices;
    for (auto const& t : terms) {
        // The factor s² − F decides the sign of the measure's influence. With s = 0.3 and F = 0.04
        // it is 0.05, so enlarging a region that deviates more than average raises F, while
        // enlarging a better one lowers it.
        double const scale = factor * t.weight / V;
        if (t.element >= 0) {
            // Through the sampled element: 2 s m ∂s/∂J, and for a volume target (s² − F) ∂m/∂J.
            mesh.GetElementVertices(t.element, vertices);
            double D[3][3];
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    D[r][c] = 2.0 * t.s * t.measure * t.ds[r][c] + (t.s * t.s - F) * t.dm[r][c];
            scatterToVertices(w, vertices, D, scale);
        }
        // A boundary point can contribute twice, through B in its volume element above and through
        // the face measure here. A face without a volume element has element = −1 and reaches only
        // this part.
        if (t.face >= 0) {
            // Through the face's measure |N|: (s² − F) n̂·dN.
            mesh.GetBdrElementVertices(t.face, vertices);
            FaceGeometry const f = faceGeometry(mesh, vertices);
            double n[3];
            for (int r = 0; r < 3; ++r)
                n[r] = (t.s * t.s - F) * f.n[r];
            scatterNormalDerivative(w, vertices, f, n, scale);
        }
    }
}

// With K λ = ∂F/∂A the total derivative is ∂F/∂x − λᵀ ∂R/∂x. Subtracting the objective's part from
// the residual's therefore gives w = −dF/dx, the direction in which the objective decreases. The
// order is fixed, because the first call clears w and the second adds to it.
void AdjointSolver::assembleShapeStress(fem::Vector& w) const {
    assembleShapeGradient(w);
    addObjectiveGeometricDerivative(w, -1.0);
}

// Entries 0 to 2 are the assembled derivative of λᵀR for x, y, z, and entries 3 to 5 its
// forward-difference estimate. λ and the snapshot stay fixed while the vertex moves. The
// difference is one-sided, so some mismatch proportional to eps is expected. The objective's own
// geometric part is not covered.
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
    ::Mesh const& framework = *Simulation::current("AdjointSolver::nodeFDCheck").getMesh();
    std::vector<double> result(6);
    for (int c = 0; c < 3; ++c)
        result[c] = w(3 * vertex + c);
    double const r0 = residualDotAdjoint();
    for (int c = 0; c < 3; ++c) {
        double* x = mesh.GetVertex(vertex);
        double const saved = x[c];
        x[c] = saved + eps;
        // Publishing follows each change of a coordinate, including the restoring ones, so the
        // framework's mesh is told about the moved vertex before the residual is assembled.
        Numerics::Optimization::publishVertexCoordinates(framework);
        double r = 0.0;
        try {
            r = residualDotAdjoint();
        } catch (...) {
            // The vertex is put back before rethrowing, so a failed evaluation does not leave the
            // caller with a distorted mesh. The coordinate is looked up again, not written through
            // x, so nothing depends on the storage staying in place while publishing.
            mesh.GetVertex(vertex)[c] = saved;
            Numerics::Optimization::publishVertexCoordinates(framework);
            throw;
        }
        mesh.GetVertex(vertex)[c] = saved;
        Numerics::Optimization::publishVertexCoordinates(framework);
        // residualDotAdjoint returns −λᵀR, so the first value minus the moved one gives the
        // increase of λᵀR. With r0 = −2, r = −2.003 and eps = 0.001 the estimate is 3.
        result[3 + c] = (r0 - r) / eps;
    }
    return result;
}

} // namespace ostrel::Electromagnetics::Optimization
