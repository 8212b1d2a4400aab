// The T-Ω solve of the time-harmonic magnetic model and its two outputs (the eddy-current density curl T
// and its Ohmic heat). See TimeHarmonicMagneticTOmega.hpp for the system.
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticTOmega.hpp"
#include "Core/Mesh/VolumeSide.hpp"

#include "Core/Analysis/IntegralEvaluation.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Simulation.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Models/CouplingRegistry.hpp"
#include "Models/Electromagnetics/Common/MagneticConstants.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/ImpressedSourceField.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/LoopDofs.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/fields/TimeHarmonicMagneticFields.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/MagneticPermeabilityMethodNonlinearIsotropic.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/PropertyMethods.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/TimeHarmonicMagneticGeneralMaterial.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/TimeHarmonicMagneticMaterialTrait.hpp"
#include "Numerics/Hypre/HypreParMatrix.hpp"
#include "Numerics/Math/LineSearch.hpp"
#include "Numerics/Solvers/DirectSolver.hpp"
#include "Numerics/Solvers/HypreAmsWithAuxiliary.hpp"
#include "Numerics/Solvers/HypreSettings.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_h1.hpp"
#include "Fem/fem/bilininteg_vecfe.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/fem/lininteg_h1.hpp"
#include "Fem/fem/lininteg_vecfe.hpp"
#include "Fem/linalg/blockoperator.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Fem/linalg/sparsemat.hpp"
#include "Fem/mesh/mesh.hpp"

#include <fmt/format.h>

#include <unordered_map>

#include <algorithm>
#include <cmath>
#include <optional>
#include <deque>
#include <stdexcept>

namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {

// The special members are defaulted in this source file because the system owns its matrices
// through unique_ptr, and destroying or moving such members needs HypreParMatrix to be a complete
// type, which the includes above provide.
TOmegaSystem::TOmegaSystem() = default;
TOmegaSystem::~TOmegaSystem() = default;
TOmegaSystem::TOmegaSystem(TOmegaSystem&&) noexcept = default;
TOmegaSystem& TOmegaSystem::operator=(TOmegaSystem&&) noexcept = default;

namespace {

constexpr double tomegaTwoPi = 6.283185307179586;
// Scales the μ-weighted mass term that is added to T's curl-curl form. A gradient field has zero
// curl, so the curl-curl form alone gives it a zero row sum of energy and leaves K_T singular; the
// small mass term makes the block definite while changing the physics by a factor of only 1e-6 of
// μ.
constexpr double tomegaGauge = 1e-6;

using MatrixPointer = std::shared_ptr<fem::MatrixCoefficient const>;

/// 1/m₀₀ of a material's tensor (μ from ν, ρ from σ), refusing a tensor that is not a positive multiple
/// of the identity, naming the material.
double reciprocalOfIsotropic(fem::DenseMatrix const& m, std::string_view material, char const* what) {
    // The first entry is taken as the candidate value and the other eight are compared with it,
    // off-diagonal ones with zero. The tolerance scales with the largest entry: for diag(800, 800,
    // 800) an entry may deviate by at most 8e-10, so rounding passes and a real anisotropy such as
    // diag(800, 800, 700) is refused.
    double const d = m(0, 0);
    double largest = 0.0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            largest = std::max(largest, std::abs(m(i, j)));
    // Requiring a finite and strictly positive value first keeps the reciprocal below finite and
    // positive; a zero conductivity or reluctivity ends in the exception instead of a division by
    // zero.
    bool isotropic = std::isfinite(d) && d > 0.0;
    for (int i = 0; i < 3 && isotropic; ++i)
        for (int j = 0; j < 3; ++j)
            if (std::abs(m(i, j) - (i == j ? d : 0.0)) > 1e-12 * largest) isotropic = false;
    if (!isotropic)
        throw std::runtime_error(
            fmt::format("TimeHarmonicMagneticModel: material '{}' needs a positive isotropic "
                        "{} in the T-Omega formulation (got {} in its first entry).",
                        material, what, d));
    return 1.0 / d;
}

} // namespace

/// One T-Ω solution: Ω and T (real, imaginary; T null without conductors) and the impressed source fields
/// of its currents' real and imaginary parts.
struct TOmegaSolutionFields {
    // Plain pointers, not owned: the grid functions have to outlive this struct. Where they point
    // at the model's own potentials, the struct is a live view, so changing the potentials changes
    // what field() returns without rebuilding anything.
    fem::GridFunction const* omega[2] = {nullptr, nullptr};
    fem::GridFunction const* t[2] = {nullptr, nullptr};
    // The shared pointers keep the source coefficients alive, and the contributions of one part
    // simply add up. Part 0 and part 1 may hold different numbers of fields, since a source
    // without an imaginary density adds none to part 1.
    std::vector<std::shared_ptr<fem::VectorCoefficient const>> sourceFields[2];

    /// H = T + H_s − ∇Ω of part k (0 real, 1 imaginary) at the point (T set to it).
    void field(int k, fem::ElementTransformation& T, fem::IntegrationPoint const& ip, fem::Vector& h) const {
        // Sums the pieces in place, so a null T or Ω contributes zero. The same sum therefore
        // serves a full solution, a unit response and a difference of two solutions.
        fem::Vector part(3), grad(3);
        h.SetSize(3);
        h = 0.0;
        if (t[k]) {
            t[k]->GetVectorValue(T, ip, part);
            h += part;
        }
        for (auto const& source : sourceFields[k]) {
            const_cast<fem::VectorCoefficient&>(*source).Eval(part, T, ip);
            h += part;
        }
        // GetGradient takes no integration point and reads the one stored in T, which is why the
        // caller must have called T.SetIntPoint with the same point before this method.
        if (omega[k]) {
            omega[k]->GetGradient(T, grad);
            h -= grad;
        }
    }
};

namespace {

/// The effective permeability b/h of a saturable material at the amplitude h of the field, b the flux
/// amplitude whose rule gives h: ν(b + 1e-6 T)·b = h, with ν the averaging rule's reluctivity at the
/// shifted amplitude as the A formulation evaluates it (so both meet on one law). ν(b)·b rises with b, so
/// the root is bracketed from b = μ0·h (ν ≤ 1/μ0) upwards and refined by regula falsi.
double saturablePermeability(MagneticPermeabilityMethodNonlinearIsotropic const& law, double h) {
    // The law is evaluated at b + 1e-6 but multiplied by the unshifted b in the equation below, so
    // even b = 0 asks the law for a small positive amplitude.
    auto const rule = [&](double b) {
        return MagneticPermeabilityMethodNonlinearIsotropic::reluctivity(law.getAveragingMethod(),
                                                                         law.getEvaluation(), b + 1e-6);
    };
    // Near zero field the quotient b/h would become 0/0, so the slope of the curve at the origin
    // is returned directly. The negated comparison also sends a NaN amplitude here.
    if (!(h > 1e-9)) return 1.0 / rule(0.0);
    double lo = mu0 * h, hi = lo;
    double flo = rule(lo) * lo - h, fhi = flo;
    // The residual is already non-negative at b = μ0·h when the law's reluctivity has reached 1/μ0
    // there. The result is then exactly μ0, the lowest permeability this function returns from a
    // bracketed solve.
    if (flo >= 0.0) return lo / h;
    // Doubles the upper end until the residual changes sign, dragging the lower end along. For a
    // constant μr = 1000 and b counted in units of μ0·h, the residual at 512 is −0.488·h and at
    // 1024 it is +0.024·h, so ten doublings leave the bracket [512, 1024]. The limit of 200 ends
    // the loop for a law that never reaches h.
    for (int k = 0; k < 200 && fhi < 0.0; ++k) {
        lo = hi;
        flo = fhi;
        hi *= 2.0;
        fhi = rule(hi) * hi - h;
    }
    // Remembers which end moved last: −1 the lower, 1 the upper. Plain regula falsi tends to keep
    // one end fixed on a curved function, so when the same end moves twice in a row the stored
    // residual of the other end is halved, which pushes the next estimate across the root.
    int side = 0;
    double b = hi;
    for (int k = 0; k < 100 && hi - lo > 1e-13 * hi; ++k) {
        // The zero of the straight line through both ends. In the example with ends 512 and 1024
        // it gives 512 + 0.488·512/0.512 = 1000, the exact root, because a constant reluctivity
        // makes the residual linear.
        b = lo - flo * (hi - lo) / (fhi - flo);
        // Rounding or the halved residuals can put the estimate on or beyond an end; bisecting
        // then still shrinks the bracket, and the negated test catches a NaN estimate too.
        if (!(b > lo && b < hi)) b = 0.5 * (lo + hi);
        double const f = rule(b) * b - h;
        if (f == 0.0) break;
        if (f < 0.0) {
            lo = b;
            flo = f;
            if (side == -1) fhi *= 0.5;
            side = -1;
        } else {
            hi = b;
            fhi = f;
            if (side == 1) flo *= 0.5;
            side = 1;
        }
    }
    return b / h;
}

/// The saturable law of a material, when it has one.
MagneticPermeabilityMethodNonlinearIsotropic const*
saturableLaw(TimeHarmonicMagneticMaterialTrait const& material) {
    // Both casts must succeed: a material of another class, or a general material with another
    // permeability method, yields null and is handled through its reluctivity. The returned
    // pointer does not own the law, so the material has to keep its method alive while the pointer
    // is in use.
    auto const* general = dynamic_cast<TimeHarmonicMagneticGeneralMaterial const*>(&material);
    if (!general) return nullptr;
    return dynamic_cast<MagneticPermeabilityMethodNonlinearIsotropic const*>(
        general->getPermeabilityMethod().get());
}

} // namespace

/// Per element attribute: the material's name and its reluctivity and conductivity engines, or its
/// saturable law, which takes its permeability from the present field.
struct TOmegaMaterials {
    struct Entry {
        std::string name;
        // Null nu marks either an attribute without material or a saturable one; null sigma marks
        // an element that carries no eddy currents, even when its material has a conductivity.
        MatrixPointer nu, sigma;
        MagneticPermeabilityMethodNonlinearIsotropic const* saturable = nullptr;
    };
    std::vector<Entry> table; // entry a − 1 for attribute a
    /// The field the saturable laws are evaluated at (the present solution); needed when one is present.
    std::shared_ptr<TOmegaSolutionFields const> present;
    bool anySaturable = false;

    // The table is sized by the largest element attribute, and attributes outside 1..n are
    // ignored. Where two materials list the same attribute, the later one in the model's order
    // overwrites the entry. The field `present` is left null here: the caller has to set it before
    // evaluating a permeability if anySaturable came out true.
    TOmegaMaterials(TimeHarmonicMagneticModel const& model, int n) : table(static_cast<std::size_t>(n)) {
        for (auto const& material : model.getMaterials()) {
            if (!material) continue;
            auto const* saturable = saturableLaw(*material);
            anySaturable = anySaturable || saturable;
            Entry entry{std::string(material->getName()), saturable ? nullptr : material->getReluctivity(),
                        material->hasEddyCurrents() ? material->getConductivity() : nullptr, saturable};
            fem::Array<int> const& attributes = material->getMarker().getAssociatedAttributes();
            for (int k = 0; k < attributes.Size(); ++k)
                if (attributes[k] >= 1 && attributes[k] <= n)
                    table[static_cast<std::size_t>(attributes[k] - 1)] = entry;
        }
    }
    // Returns null both for an attribute outside the table and for an entry no material filled in,
    // so callers need one test for "no material here". An entry counts as filled when it has a
    // reluctivity engine or a saturable law.
    Entry const* of(int attribute) const {
        if (attribute < 1 || attribute > static_cast<int>(table.size())) return nullptr;
        Entry const& e = table[static_cast<std::size_t>(attribute - 1)];
        return e.nu || e.saturable ? &e : nullptr;
    }
};

namespace {

/// μ = 1/ν₀₀ of the element's material (μ0 where no material covers the element), times a factor.
class ElementPermeability : public ScalarEngine<ElementPermeability> {
public:
    ElementPermeability(std::shared_ptr<TOmegaMaterials const> materials, double factor)
        : materials(std::move(materials)), factor(factor) {}
    // Chooses between three cases: μ0 without a material, the saturable law at the present field,
    // or the reciprocal of the reluctivity tensor. The factor is applied in each of them, which
    // lets the same class provide the plain permeability, the tiny gauge weight and the
    // ±ω-weighted loads.
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        TOmegaMaterials::Entry const* entry = materials->of(ostrel::volumeAttribute(T));
        if (!entry) return factor * mu0;
        if (entry->saturable) {
            if (!materials->present)
                throw std::logic_error(fmt::format("TimeHarmonicMagneticModel: the saturable material '{}' "
                                                   "has no present field to take its permeability from.",
                                                   entry->name));
            // The amplitude as the A formulation takes it: |(|H_x|, |H_y|, |H_z|)| of the two parts.
            fem::Vector re(3), im(3);
            // The point must already be set on T, as the gradient of Ω inside field() reads it
            // from there.
            materials->present->field(0, T, ip, re);
            materials->present->field(1, T, ip, im);
            double h2 = 0.0;
            for (int c = 0; c < 3; ++c)
                h2 += re(c) * re(c) + im(c) * im(c);
            // The amplitude joins the real and the imaginary part in one sum of squares. With H_r
            // = (3, 0, 0) and H_i = (0, 4, 0) it is √(9 + 16) = 5 A/m, whatever the phase between
            // the two, so both parts get the same permeability and the system stays linear within
            // one solve.
            return factor * saturablePermeability(*entry->saturable, std::sqrt(h2));
        }
        fem::DenseMatrix nu(3);
        const_cast<fem::MatrixCoefficient&>(*entry->nu).Eval(nu, T, ip);
        return factor * reciprocalOfIsotropic(nu, entry->name, "reluctivity");
    }

private:
    std::shared_ptr<TOmegaMaterials const> materials;
    double factor;
};

/// ρ = 1/σ₀₀ of the element's conductor.
class ElementResistivity : public ScalarEngine<ElementResistivity> {
public:
    explicit ElementResistivity(std::shared_ptr<TOmegaMaterials const> materials)
        : materials(std::move(materials)) {}
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        TOmegaMaterials::Entry const* entry = materials->of(ostrel::volumeAttribute(T));
        // Zero outside the conductors is a fallback value; the forms that use this coefficient are
        // restricted to the conductors' attributes, so it does not enter K_T there.
        if (!entry || !entry->sigma) return 0.0;
        fem::DenseMatrix sigma(3);
        const_cast<fem::MatrixCoefficient&>(*entry->sigma).Eval(sigma, T, ip);
        return reciprocalOfIsotropic(sigma, entry->name, "conductivity");
    }

private:
    std::shared_ptr<TOmegaMaterials const> materials;
};

/// factor · μ · H_s.
class PermeableSourceField : public VectorEngine<PermeableSourceField> {
public:
    PermeableSourceField(std::shared_ptr<TOmegaMaterials const> materials, double factor,
                         std::shared_ptr<fem::VectorCoefficient const> field)
        : VectorEngine(3), mu(std::move(materials), factor), field(std::move(field)) {}
    // The source field is written into the output first and then scaled, so no temporary vector is
    // needed. The sign and the ω of a T load travel in the factor given to the constructor.
    void evaluate(fem::Vector& out, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        const_cast<fem::VectorCoefficient&>(*field).Eval(out, T, ip);
        out *= mu.evaluate(T, ip);
    }

private:
    ElementPermeability mu;
    std::shared_ptr<fem::VectorCoefficient const> field;
};

/// factor · h.
class ScaledSourceField : public VectorEngine<ScaledSourceField> {
public:
    // Used for the part of H that a circuit winding's change of current makes: the factor is a
    // current in ampere and the field is the winding's source field per ampere.
    ScaledSourceField(double factor, std::shared_ptr<fem::VectorCoefficient const> field)
        : VectorEngine(3), factor(factor), field(std::move(field)) {}
    void evaluate(fem::Vector& out, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        const_cast<fem::VectorCoefficient&>(*field).Eval(out, T, ip);
        out *= factor;
    }

private:
    double factor;
    std::shared_ptr<fem::VectorCoefficient const> field;
};

// Translates one-based attributes into a zero-based marker of ones and zeros: {2, 4} with n = 4
// becomes (0, 1, 0, 1). Attributes beyond n are dropped rather than written out of bounds.
fem::Array<int> attributeMarker(std::set<int> const& attributes, int n) {
    fem::Array<int> marker(n);
    marker = 0;
    for (int a : attributes)
        if (a >= 1 && a <= n) marker[a - 1] = 1;
    return marker;
}

/// A copy of a finalised matrix without the rows and columns flagged, with 1 on the diagonal of the
/// removed rows when asked (square matrices).
std::unique_ptr<fem::SparseMatrix> eliminated(fem::SparseMatrix const& A, std::vector<char> const& rows,
                                              std::vector<char> const& cols, bool unitDiagonal) {
    // Copies entry by entry into a fresh matrix instead of zeroing in place, so removed entries
    // leave the sparsity pattern as well. With the same flags for rows and columns and a unit
    // diagonal, a flagged unknown becomes the separate equation x_d = b_d, and a zero load entry
    // then holds it at zero without moving known values to the right-hand side.
    auto result = std::make_unique<fem::SparseMatrix>(A.Height(), A.Width());
    int const* I = A.GetI();
    int const* J = A.GetJ();
    double const* V = A.GetData();
    for (int i = 0; i < A.Height(); ++i) {
        if (rows[static_cast<std::size_t>(i)]) {
            if (unitDiagonal) result->Add(i, i, 1.0);
            continue;
        }
        for (int k = I[i]; k < I[i + 1]; ++k)
            if (!cols[static_cast<std::size_t>(J[k])] && V[k] != 0.0) result->Add(i, J[k], V[k]);
    }
    result->Finalize(0);
    return result;
}

/// target += scale · block (transposed when asked) at the given offsets.
void addBlock(fem::SparseMatrix& target, fem::SparseMatrix const& block, int rowOffset, int colOffset,
              double scale, bool transposed = false) {
    // An entry (i, j) lands at (rowOffset + i, colOffset + j), or at (rowOffset + j, colOffset +
    // i) when transposed; the offsets name the place of the block as it ends up in the target. The
    // target must not be finalised yet, because new entries extend its pattern, and repeated
    // additions to one place accumulate.
    int const* I = block.GetI();
    int const* J = block.GetJ();
    double const* V = block.GetData();
    for (int i = 0; i < block.Height(); ++i)
        for (int k = I[i]; k < I[i + 1]; ++k) {
            if (V[k] == 0.0) continue;
            if (transposed)
                target.Add(rowOffset + J[k], colOffset + i, scale * V[k]);
            else
                target.Add(rowOffset + i, colOffset + J[k], scale * V[k]);
        }
}

std::unique_ptr<fem::HypreParMatrix> hypreOf(fem::SparseMatrix const& A, double scale = 1.0) {
    // Scaling a copy leaves the assembled block as it was, so one matrix G can give both ωG and
    // −ωG.
    fem::SparseMatrix copy(A);
    copy *= scale;
    return std::make_unique<fem::HypreParMatrix>(copy);
}

/// Whether a material's permeability differs from μ0 somewhere (anything but a constant μr = 1).
bool tomegaPermeable(TimeHarmonicMagneticMaterialTrait const& material) {
    // Errs towards "permeable": an unknown material class or a law that is not the constant one
    // counts as permeable, because its permeability cannot be checked here. The comparison with
    // 1.0 is exact, so a constant of 1.000001 counts as permeable too.
    auto const* general = dynamic_cast<TimeHarmonicMagneticGeneralMaterial const*>(&material);
    if (!general) return true;
    auto const* constant = dynamic_cast<MagneticPermeabilityPropertyMethodConstant const*>(
        general->getPermeabilityMethod().get());
    return !constant || constant->getValue() != 1.0;
}

/// The rows `rows` of m (in that order) with the columns some of them reach, renumbered in increasing
/// order into `columns` (given non-empty: those columns are used as they are).
fem::SparseMatrix tomegaRestricted(fem::SparseMatrix const& m, std::vector<int> const& rows,
                                   std::vector<int>& columns, std::vector<int> const* columnOf = nullptr) {
    // Works in two modes. Without columnOf it finds the reached columns itself: rows that reach
    // columns 2 and 5 give columns = {2, 5} and map 2 to 0 and 5 to 1. With columnOf the map is
    // taken as given, `columns` only sets the width, and entries whose column maps to −1 are
    // dropped; map and list must agree, or entries fall outside the matrix.
    std::vector<int> place;
    if (!columnOf) {
        std::vector<char> reached(static_cast<std::size_t>(m.Width()), 0);
        for (int r : rows)
            for (int k = m.GetI()[r]; k < m.GetI()[r + 1]; ++k)
                reached[static_cast<std::size_t>(m.GetJ()[k])] = 1;
        columns.clear();
        place.assign(reached.size(), -1);
        for (std::size_t c = 0; c < reached.size(); ++c)
            if (reached[c]) {
                place[c] = static_cast<int>(columns.size());
                columns.push_back(static_cast<int>(c));
            }
        columnOf = &place;
    }
    fem::SparseMatrix out(static_cast<int>(rows.size()), static_cast<int>(columns.size()));
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (int k = m.GetI()[rows[i]]; k < m.GetI()[rows[i] + 1]; ++k) {
            int const c = (*columnOf)[static_cast<std::size_t>(m.GetJ()[k])];
            if (c >= 0) out.Add(static_cast<int>(i), c, m.GetData()[k]);
        }
    out.Finalize();
    return out;
}

/// AMS for the T block on the conductor's dofs alone. T lives on the whole mesh's edge space but is held
/// at zero outside the conductors (unit rows there): AMS on the whole block smoothed and coarsened every
/// edge of the mesh at each application (on a box of 6e4 edge dofs a part around a conductor of 3e3, 38 ms
/// an application, two thirds of the solve). The conductor's rows of the block, of the discrete gradient
/// and of the interpolations (with the nodes they reach) make an AMS of the conductor's size; the unit
/// rows are solved exactly.
class ConductorTAms : public fem::Solver {
public:
    ConductorTAms(fem::FiniteElementSpace& space, fem::SparseMatrix const& PT,
                  fem::HypreParMatrix const& full, std::vector<int> const& outside)
        : fem::Solver(PT.Height()) {
        // Collects the conductors' dofs in ascending order. This order defines the local numbering
        // used throughout the class: local row i is global dof inside[i], and columnOf is the
        // inverse map with −1 for dofs outside.
        for (int d = 0; d < PT.Height(); ++d)
            if (!outside[static_cast<std::size_t>(d)]) inside.push_back(d);
        std::vector<int> columnOf(static_cast<std::size_t>(PT.Width()), -1);
        for (std::size_t i = 0; i < inside.size(); ++i)
            columnOf[static_cast<std::size_t>(inside[i])] = static_cast<int>(i);
        // The restriction takes its column list by non-const reference, so a copy is handed over;
        // rows and columns then share one numbering and the result is the principal submatrix of
        // the conductor dofs.
        std::vector<int> same = inside;
        block = std::make_unique<fem::HypreParMatrix>(tomegaRestricted(PT, inside, same, &columnOf));
        // The auxiliary operators of the whole space, their conductor rows and the nodes those reach.
        std::shared_ptr<fem::Solver> const whole = makeAms(space, full, false);
        // A reference cast throws std::bad_cast if makeAms returned another kind of solver, so the
        // auxiliary operators below are never read from the wrong type.
        auto const& ams = dynamic_cast<HypreAmsWithAuxiliary const&>(*whole);
        int const dim = ams.dimension();
        auto const G = toSparseMatrix(ams.gradient());
        std::vector<int> nodes;
        // The first restriction of the gradient also produces the list of nodes its rows reach. It
        // is used as it stands in the coordinate branch; the interpolation branch widens the list
        // and restricts the gradient again.
        fem::SparseMatrix const g = tomegaRestricted(*G, inside, nodes);
        if (ams.interpolation()) {
            // Nodes reached by the gradient or by a component of the interpolation, all of them kept in each.
            std::vector<std::unique_ptr<fem::SparseMatrix>> components;
            // Gradient and interpolation components can reach different nodes, but AMS needs their
            // columns in one common numbering. The union of the reached nodes is formed first, and
            // then each operator is restricted with the same map, possibly leaving empty columns
            // in some of them.
            std::vector<char> reached(static_cast<std::size_t>(G->Width()), 0);
            for (int n : nodes)
                reached[static_cast<std::size_t>(n)] = 1;
            for (int c = 0; c < dim; ++c) {
                components.push_back(toSparseMatrix(*ams.interpolationComponent(c)));
                for (int r : inside)
                    for (int k = components.back()->GetI()[r]; k < components.back()->GetI()[r + 1]; ++k)
                        reached[static_cast<std::size_t>(components.back()->GetJ()[k])] = 1;
            }
            nodes.clear();
            std::vector<int> nodeOf(reached.size(), -1);
            for (std::size_t n = 0; n < reached.size(); ++n)
                if (reached[n]) {
                    nodeOf[n] = static_cast<int>(nodes.size());
                    nodes.push_back(static_cast<int>(n));
                }
            // The columns of the joint interpolation are numbered by node first and component
            // second. With dim = 3, a node 7 that becomes local node 2 sends column 7·3 + 1 = 22
            // to 2·3 + 1 = 7. Columns of nodes that are not reached keep −1 and are dropped.
            std::vector<int> vectorOf(reached.size() * static_cast<std::size_t>(dim), -1), vectorNodes;
            for (std::size_t n = 0; n < reached.size(); ++n)
                if (nodeOf[n] >= 0)
                    for (int c = 0; c < dim; ++c)
                        vectorOf[n * static_cast<std::size_t>(dim) + static_cast<std::size_t>(c)] =
                            nodeOf[n] * dim + c;
            // Here only the length of this list matters, since it sets the width of the restricted
            // matrix; the column map vectorOf does the renumbering, so the values stay zero and
            // are not read.
            vectorNodes.resize(nodes.size() * static_cast<std::size_t>(dim));
            auto const Pi = toSparseMatrix(*ams.interpolation());
            auto hypre = [](fem::SparseMatrix&& m) {
                return std::make_unique<fem::HypreParMatrix>(std::move(m));
            };
            std::unique_ptr<fem::HypreParMatrix> parts[3];
            for (int c = 0; c < dim; ++c)
                parts[c] =
                    hypre(tomegaRestricted(*components[static_cast<std::size_t>(c)], inside, nodes, &nodeOf));
            restricted = std::make_unique<HypreAmsWithAuxiliary>(
                *block, dim, hypre(tomegaRestricted(*G, inside, nodes, &nodeOf)),
                hypre(tomegaRestricted(*Pi, inside, vectorNodes, &vectorOf)), std::move(parts[0]),
                std::move(parts[1]), std::move(parts[2]));
        } else {
            // Without interpolation matrices the auxiliary spaces are described by nodal
            // coordinates. They are copied in the order of `nodes`, the column numbering of g, so
            // that coordinate n belongs to column n of the restricted gradient.
            std::unique_ptr<fem::HypreParVector> coordinates[3];
            for (int c = 0; c < dim; ++c) {
                coordinates[c] = std::make_unique<fem::HypreParVector>(static_cast<int>(nodes.size()));
                fem::HypreParVector const* x = ams.coordinate(c);
                for (std::size_t n = 0; n < nodes.size(); ++n)
                    (*coordinates[c])(static_cast<int>(n)) = (*x)(nodes[n]);
            }
            restricted = std::make_unique<HypreAmsWithAuxiliary>(
                *block, dim, std::make_unique<fem::HypreParMatrix>(g), std::move(coordinates[0]),
                std::move(coordinates[1]), std::move(coordinates[2]));
        }
        restricted->setSmoother(1);
        restricted->applySmoother();
        // The work vectors are sized once here and reused by each application, which avoids
        // allocations inside the Krylov loop. They are shared state, so one object serves one
        // application at a time.
        b.SetSize(static_cast<int>(inside.size()));
        x.SetSize(static_cast<int>(inside.size()));
    }

    // The matrix and its auxiliaries are fixed by the constructor, so a new operator handed over
    // by a surrounding solver is ignored; a changed matrix needs a new object.
    void SetOperator(fem::Operator const&) override {}
    void Mult(fem::Vector const& rhs, fem::Vector& out) const override {
        // Copying the input first solves the unit rows exactly, as P_T is the identity there. The
        // conductor entries are then gathered, solved and written over the copy. This relies on
        // P_T having no coupling between inside and outside dofs, which the elimination during
        // assembly provides.
        out = rhs; // the unit rows outside the conductors
        for (std::size_t i = 0; i < inside.size(); ++i)
            b(static_cast<int>(i)) = rhs(inside[i]);
        // The restricted solver gets a zero start vector, so the result depends on the right-hand
        // side alone and not on what the previous application left in x.
        x = 0.0;
        restricted->Mult(b, x);
        for (std::size_t i = 0; i < inside.size(); ++i)
            out(inside[i]) = x(static_cast<int>(i));
    }

private:
    std::vector<int> inside;
    // The AMS object is built on a reference to this matrix. Members are destroyed in reverse
    // order of declaration, so keeping the matrix above `restricted` makes it outlive its user.
    std::unique_ptr<fem::HypreParMatrix> block;
    std::unique_ptr<HypreAmsWithAuxiliary> restricted;
    mutable fem::Vector b, x;
};

} // namespace

std::unique_ptr<TOmegaSystem> TimeHarmonicMagneticModel::assembleTOmega() const {
    // Loads the system with the sources at their registered densities and sets none apart, so the
    // result has no loads per ampere.
    return assembleTOmega(sources);
}

std::unique_ptr<TOmegaSystem>
TimeHarmonicMagneticModel::assembleTOmega(std::vector<SourceRegistration> const& with,
                                          std::vector<SourceRegistration> const& apart) const {
    // Builds the real block system for the unknowns Ω_r, Ω_i, T_r, T_i in that order. `with` gives
    // sources whose loads are summed into one right-hand side, while each source in `apart` gets a
    // load vector of its own, in the same order. The matrices do not depend on which sources are
    // passed.
    if (formulation != Formulation::TOmega || !scalarPotentialSpace)
        throw std::runtime_error(
            "TimeHarmonicMagneticModel: the T-Omega system needs a model initialized in the "
            "T-Omega formulation.");
    FeSpaceHOne& omegaSpace = *scalarPotentialSpace;
    FeSpaceHCurl* tSpace = currentPotentialSpace.get();
    fem::Mesh& mesh = *omegaSpace.GetMesh();
    // The blocks below are taken directly from the forms' local matrices and are sized by the true
    // dofs. The two numberings agree only without a conforming prolongation, so a mesh with
    // constrained dofs is refused before anything is assembled.
    if (omegaSpace.GetConformingProlongation() || (tSpace && tSpace->GetConformingProlongation()))
        throw std::runtime_error("TimeHarmonicMagneticModel: the T-Omega formulation needs a conforming mesh "
                                 "(this one has hanging "
                                 "nodes); use the A formulation.");
    auto system = std::make_unique<TOmegaSystem>();
    TOmegaSystem& s = *system;
    // The angular frequency; 50 Hz gives 314.159 rad/s. At zero frequency the couplings from Ω
    // into T vanish with it.
    s.omega = tomegaTwoPi * frequency;
    int const n = TimeDomainMagnetic::largestElementAttribute(mesh);
    auto const materialTable = std::make_shared<TOmegaMaterials>(*this, n);
    for (auto const& material : materials)
        if (material && material->hasEddyCurrents())
            for (int a : material->getAttributes())
                s.conductors.insert(a);
    // The attributes that have a material bound the region of the model. Integrals for Ω and its
    // loads run over these elements, not over the whole mesh, so an uncovered element adds nothing
    // to either.
    std::set<int> covered;
    for (auto const& material : materials)
        if (material)
            for (int a : material->getAttributes())
                covered.insert(a);
    std::set<int> permeable;
    for (auto const& material : materials)
        if (material && tomegaPermeable(*material))
            for (int a : material->getAttributes())
                permeable.insert(a);
    // A saturable material takes its permeability from the present field: the model's potentials and the
    // source fields of its own currents (also when the loads are another winding's, for its response).
    std::vector<std::unique_ptr<TimeDomainMagnetic::ImpressedSourceField>> presentSources;
    // This has to happen before a form is assembled, since the permeability coefficient reads the
    // present field at each quadrature point and throws without one. The vector of source field
    // objects is declared outside the condition so that they live until the assembly is done.
    if (materialTable->anySaturable) materialTable->present = presentTOmegaFields(permeable, presentSources);
    std::shared_ptr<TOmegaMaterials const> const table = materialTable;
    s.materials = table;
    s.covered = covered;

    // Forms.
    ElementPermeability mu(table, 1.0);
    fem::Array<int> coveredMarker = attributeMarker(covered, n);
    // The stiffness of Ω, ∫ μ ∇Ω·∇v over the covered elements. One matrix serves both the real and
    // the imaginary part, because the permeability is real and the same for both.
    fem::BilinearForm kOmega(&omegaSpace);
    kOmega.AddDomainIntegrator(new fem::DiffusionIntegrator(mu), coveredMarker);
    kOmega.Assemble(0);
    kOmega.Finalize(0);
    s.omegaSize = omegaSpace.GetTrueVSize();
    s.tSize = tSpace ? tSpace->GetTrueVSize() : 0;
    int const nO = s.omegaSize, nT = s.tSize;

    // On a region that is part of the mesh, the dofs of Ω no element of the region touches have no equation:
    // they are held at zero, and the region's own boundary keeps Ω's natural condition (B·n = 0). Ω is then
    // fixed up to a constant by its first dof in the region (dof 0 on the whole mesh).
    std::vector<char> omegaOut(static_cast<std::size_t>(nO), 0), omegaNone(static_cast<std::size_t>(nO), 0);
    // Flags the dofs without equations. If dofs 0 to 4 lie outside the region, the loop that
    // follows pins dof 5 in addition; both kinds then go into essentialOmega and are treated
    // alike. Without a pinned dof a constant could be added to Ω freely and the matrix would be
    // singular.
    for (int d : heldOutsideRegion())
        omegaOut[static_cast<std::size_t>(d)] = 1;
    if (Parallel::GetRank() == 0)
        for (int d = 0; d < nO; ++d)
            if (!omegaOut[static_cast<std::size_t>(d)]) {
                omegaOut[static_cast<std::size_t>(d)] = 1;
                break;
            }
    for (int d = 0; d < nO; ++d)
        if (omegaOut[static_cast<std::size_t>(d)]) s.essentialOmega.push_back(d);
    auto const KO = eliminated(kOmega.SpMat(), omegaOut, omegaOut, true);

    // Block boundaries in the solution vector. With 100 dofs for Ω and 300 for T they are 0, 100,
    // 200, 500, 800; without conductors they end at 200. Other methods recognise the presence of T
    // by the five entries.
    s.offsets.SetSize(tSpace ? 5 : 3);
    s.offsets[0] = 0;
    s.offsets[1] = nO;
    s.offsets[2] = 2 * nO;
    if (tSpace) {
        s.offsets[3] = 2 * nO + nT;
        s.offsets[4] = 2 * nO + 2 * nT;
    }
    int const size = s.offsets.Last();
    // The full matrix stays open while the blocks are added and is finalised once at the end, as
    // additions extend its pattern.
    fem::SparseMatrix whole(size, size);
    addBlock(whole, *KO, 0, 0, 1.0);
    addBlock(whole, *KO, nO, nO, 1.0);
    s.KOmega = hypreOf(*KO);

    std::unique_ptr<fem::SparseMatrix> KT, M, G;
    std::vector<char> tOut;
    fem::Array<int> conductorMarker = attributeMarker(s.conductors, n);
    ElementResistivity rho(table);
    ElementPermeability gaugeMu(table, tomegaGauge);
    if (tSpace) {
        fem::BilinearForm kT(tSpace), m(tSpace);
        fem::MixedBilinearForm g(&omegaSpace, tSpace);
        kT.AddDomainIntegrator(new fem::CurlCurlIntegrator(rho), conductorMarker);
        kT.AddDomainIntegrator(new fem::VectorFEMassIntegrator(gaugeMu), conductorMarker);
        m.AddDomainIntegrator(new fem::VectorFEMassIntegrator(mu), conductorMarker);
        g.AddDomainIntegrator(new fem::MixedVectorGradientIntegrator(mu), conductorMarker);
        kT.Assemble(0);
        kT.Finalize(0);
        m.Assemble(0);
        m.Finalize(0);
        g.Assemble(0);
        g.Finalize(0);
        tOut.assign(static_cast<std::size_t>(nT), 0);
        TimeDomainMagnetic::mark_dofs_outside_subdomain(mesh, *tSpace, s.conductors, tOut);
        for (int d = 0; d < nT; ++d)
            if (tOut[static_cast<std::size_t>(d)]) s.essentialT.push_back(d);
        // Only K_T, a diagonal block, gets ones in the removed rows. M and G sit in off-diagonal
        // places, where a one would tie a held dof of one part to a dof of another. G loses its T
        // rows and the held Ω columns, so the fixed dofs are decoupled in both directions.
        KT = eliminated(kT.SpMat(), tOut, tOut, true);
        M = eliminated(m.SpMat(), tOut, tOut, false);
        G = eliminated(g.SpMat(), tOut, omegaOut, false);
        double const w = s.omega;
        int const t0 = 2 * nO, t1 = 2 * nO + nT;
        // From here the rows read as follows. Ω rows: K_Ω Ω − Gᵀ T = b_Ω, for each part. Real T
        // row: K_T T_r + ωG Ω_i − ωM T_i = ω b_T,i. Imaginary T row: K_T T_i − ωG Ω_r + ωM T_r =
        // −ω b_T,r. They are the two parts of curl ρ curl T + iωμ(T + H_s − ∇Ω) = 0, where
        // multiplying by i swaps the parts and flips one sign.
        addBlock(whole, *G, 0, t0, -1.0, true);
        addBlock(whole, *G, nO, t1, -1.0, true);
        addBlock(whole, *G, t0, nO, w);
        addBlock(whole, *KT, t0, t0, 1.0);
        addBlock(whole, *M, t0, t1, -w);
        addBlock(whole, *G, t1, 0, -w);
        addBlock(whole, *M, t1, t0, w);
        addBlock(whole, *KT, t1, t1, 1.0);
        // K_T drops its entries that sum to zero, which M may hold: the sum is formed in an open pattern.
        fem::SparseMatrix pt(nT, nT);
        addBlock(pt, *KT, 0, 0, 1.0);
        addBlock(pt, *M, 0, 0, w);
        pt.Finalize(0);
        s.PT = hypreOf(pt);
        // Kept separately because the block-triangular preconditioner needs the couplings below
        // the diagonal as operators of their own, with the same signs as in the full matrix.
        s.omegaG = hypreOf(*G, w);
        s.minusOmegaG = hypreOf(*G, -w);
        s.omegaM = hypreOf(*M, w);
    }
    whole.Finalize(0);
    s.H = std::make_unique<fem::HypreParMatrix>(whole);

    // Loads of every source: its impressed field for the real and the imaginary current density.
    auto addLoad = [&](SourceRegistration const& source, fem::Vector& target,
                       std::vector<std::shared_ptr<fem::VectorCoefficient const>>* kept) {
        // Adds one source to the target vector, so calling it for several sources superposes their
        // loads. The impressed fields are built first because the Ω row and the T row both use
        // them; they are also stored in `kept` for the later flux integrals.
        std::shared_ptr<fem::VectorCoefficient const> const densities[2] = {source.real, source.imag};
        std::shared_ptr<fem::VectorCoefficient const> fields[2];
        for (int k = 0; k < 2; ++k) {
            if (!densities[k]) continue; // a part that carries no current
            TimeDomainMagnetic::ImpressedSourceField field(mesh, order, source.marker, densities[k],
                                                           permeable, source.name);
            // The field has to be built before its coefficient is taken. The coefficient keeps the
            // values alive by itself, so the local builder object may go out of scope at the end
            // of the iteration.
            field.build();
            fields[k] = field.getCoefficient(); // holds the field's values
            kept[k].push_back(fields[k]);
        }
        for (int k = 0; k < 2; ++k) {
            if (!fields[k]) continue;
            PermeableSourceField load(table, 1.0, fields[k]);
            fem::LinearForm b(&omegaSpace);
            // Over the model's region only (the materials cover it, and nothing else).
            b.AddDomainIntegrator(new fem::DomainLFGradIntegrator(load), coveredMarker);
            b.Assemble();
            // The held rows read x_d = b_d, so their load entries must be zero; a leftover value
            // would shift the pinned Ω away from zero.
            for (int d : s.essentialOmega)
                b[d] = 0.0;
            for (int d = 0; d < nO; ++d)
                target(s.offsets[k] + d) += b[d];
        }
        if (!tSpace) return;
        // ω b_T,i into the real T row, −ω b_T,r into the imaginary one.
        for (int k = 0; k < 2; ++k) {
            if (!fields[k]) continue;
            PermeableSourceField load(table, k == 0 ? -s.omega : s.omega, fields[k]);
            fem::LinearForm b(tSpace);
            b.AddDomainIntegrator(new fem::VectorFEDomainLFIntegrator(load), conductorMarker);
            b.Assemble();
            for (int d : s.essentialT)
                b[d] = 0.0;
            // The parts cross over here: the field of the real density loads the imaginary T row
            // with the factor −ω, and that of the imaginary density loads the real T row with +ω.
            // Both follow from moving iωμH_s to the right-hand side.
            int const block = k == 0 ? 3 : 2;
            for (int d = 0; d < nT; ++d)
                target(s.offsets[block] + d) += b[d];
        }
    };
    s.B.SetSize(size);
    s.B = 0.0;
    for (SourceRegistration const& source : with)
        addLoad(source, s.B, s.loadFields);
    for (SourceRegistration const& source : apart) {
        // A load per ampere is defined for a real current of one ampere; a complex current is
        // applied later by superposition, so an imaginary density here would be counted wrongly.
        if (!source.real || source.imag)
            throw std::logic_error(
                fmt::format("TimeHarmonicMagneticModel: the load of winding '{}' per ampere "
                            "takes one real current density.",
                            source.name));
        fem::Vector& load = s.unitLoads.emplace_back(size);
        load = 0.0;
        std::vector<std::shared_ptr<fem::VectorCoefficient const>> kept[2];
        addLoad(source, load, kept);
        // The check above guarantees a real density and no imaginary one, so kept[0] holds exactly
        // one field. unitLoads and unitFields therefore grow in step and share the index of the
        // source in `apart`.
        s.unitFields.push_back(kept[0].front());
    }
    return system;
}

std::shared_ptr<TOmegaSolutionFields const> TimeHarmonicMagneticModel::presentTOmegaFields(
    std::set<int> const& permeable,
    std::vector<std::unique_ptr<TimeDomainMagnetic::ImpressedSourceField>>& keep) const {
    // Collects the model's potentials as plain pointers and the source fields built afresh from
    // its registered currents. The result follows later changes of the potentials, but not of the
    // currents; after a change of current it has to be made again. The builders go into `keep`, so
    // the caller decides how long they live.
    auto present = std::make_shared<TOmegaSolutionFields>();
    present->omega[0] = &scalarPotentialReal->getGridFunction();
    present->omega[1] = &scalarPotentialImag->getGridFunction();
    if (currentPotentialReal) {
        present->t[0] = &currentPotentialReal->getGridFunction();
        present->t[1] = &currentPotentialImag->getGridFunction();
    }
    fem::Mesh& mesh = *scalarPotentialSpace->GetMesh();
    for (SourceRegistration const& source : sources) {
        std::shared_ptr<fem::VectorCoefficient const> const densities[2] = {source.real, source.imag};
        for (int k = 0; k < 2; ++k) {
            if (!densities[k]) continue;
            keep.push_back(std::make_unique<TimeDomainMagnetic::ImpressedSourceField>(
                mesh, order, source.marker, densities[k], permeable, source.name));
            keep.back()->build();
            present->sourceFields[k].push_back(keep.back()->getCoefficient());
        }
    }
    return present;
}

namespace {

/// ∫ |H_r|² + |H_i|² over the covered elements for the fields given (H = T + H_s − ∇Ω of each part).
double squaredTOmegaField(fem::Mesh& mesh, std::set<int> const& covered, int order,
                          TOmegaSolutionFields const& fields) {
    // Integrates with a rule of twice the space's order, since the integrand is a square. Both
    // parts go into one sum, which is then added up over the ranks, so each rank returns the same
    // norm for the convergence test.
    double sum = 0.0;
    fem::IsoparametricTransformation T;
    fem::Vector h(3);
    for (int e = 0; e < mesh.GetNE(); ++e) {
        if (!covered.count(mesh.GetAttribute(e))) continue;
        mesh.GetElementTransformation(e, &T);
        fem::IntegrationRule const& rule = analysis_detail::integration_rule(T, 2 * order);
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            // The point must be set before Weight() and field() are called, as the Jacobian and
            // the gradient of Ω are both taken at the point stored in T.
            T.SetIntPoint(&ip);
            for (int k = 0; k < 2; ++k) {
                fields.field(k, T, ip, h);
                sum += ip.weight * T.Weight() * (h * h);
            }
        }
    }
    Parallel::Sum(sum, false);
    return sum;
}

} // namespace

std::optional<double> TimeHarmonicMagneticModel::solveTOmega() {
    // Splits the sources, assembles, solves and stores the four blocks in the model's variables. A
    // linear model returns the relative residual of the block solve; a saturable one returns the
    // relative change of H, which the outer iteration can compare from step to step.
    PerformanceTracker const scope("TimeHarmonicMagneticModel::solveTOmega");
    // The windings whose circuits find their currents are set apart: their loads per ampere.
    std::vector<SourceRegistration> given, windings, units;
    for (SourceRegistration const& source : sources) {
        // A winding goes to the circuit path only when it has both a circuit and a density per
        // ampere. Otherwise its registered density is used as a given current.
        if (!source.circuit || !source.perAmpere) {
            given.push_back(source);
            continue;
        }
        windings.push_back(source);
        units.push_back(SourceRegistration{source.name, source.marker, source.perAmpere, nullptr});
    }
    // The currents have to be read before the solve, because solvedTOmegaWithCircuits stores the
    // new ones in the same circuit objects; the difference is needed for the step norm at the end.
    std::vector<std::complex<double>> previousCurrents;
    for (SourceRegistration const& winding : windings)
        previousCurrents.push_back(winding.circuit->current());
    std::unique_ptr<TOmegaSystem> const system = [&] {
        PerformanceTracker const assembly("TimeHarmonicMagneticModel::solveTOmega::assemble");
        return assembleTOmega(given, units);
    }();
    int iterations = 0;
    double residual = 0.0;
    fem::Vector const X = windings.empty()
                              ? solvedTOmega(*system, iterations, residual)
                              : solvedTOmegaWithCircuits(*system, windings, iterations, residual);
    lastTOmegaIterations = iterations;
    TOmegaSystem const& s = *system;
    // The vector is a view on one block of X and owns no memory; the const_cast is needed for its
    // constructor, and the data is only read.
    auto copyBlock = [&](GfVariable& variable, int block) {
        fem::Vector part(const_cast<double*>(X.GetData()) + s.offsets[block],
                         s.offsets[block + 1] - s.offsets[block]);
        variable.getGridFunction().SetFromTrueDofs(part);
    };
    // The order matches the block order of the system, so index k is both the block and the
    // variable. The last two pointers are null without conductors and are skipped in the loops.
    GfVariable* const parts[4] = {scalarPotentialReal.get(), scalarPotentialImag.get(),
                                  currentPotentialReal.get(), currentPotentialImag.get()};
    // Copies of the old potentials, taken before they are overwritten. They are made only for a
    // saturable model, which needs them for the line search and for the step norm; a linear model
    // avoids the copies.
    std::optional<fem::GridFunction> before[4];
    bool const saturable = hasNonlinearMaterial();
    for (int k = 0; k < 4 && saturable; ++k)
        if (parts[k]) before[k].emplace(parts[k]->getGridFunction());
    copyBlock(*scalarPotentialReal, 0);
    copyBlock(*scalarPotentialImag, 1);
    if (currentPotentialReal) {
        copyBlock(*currentPotentialReal, 2);
        copyBlock(*currentPotentialImag, 3);
    }
    if (!saturable) return residual;
    // A saturable material: each solve is a step of the fixed point of the secant permeability at the
    // present field's amplitude (monotone: the co-energy falls at every step on a curve whose B/H falls),
    // measured by the relative change of H, ||δT − ∇δΩ|| / ||H|| of both parts together.
    fem::Mesh& mesh = *scalarPotentialSpace->GetMesh();
    std::set<int> covered, permeable;
    for (auto const& material : materials)
        if (material)
            for (int a : material->getAttributes()) {
                covered.insert(a);
                if (tomegaPermeable(*material)) permeable.insert(a);
            }
    std::vector<std::unique_ptr<TimeDomainMagnetic::ImpressedSourceField>> keep;
    // Made after the new potentials are stored, so it shows the new solution. Since it points at
    // the model's grid functions, the line search below can move them and see the changed field
    // through it.
    auto const present = presentTOmegaFields(permeable, keep);
    // The search is limited to the case where Ω alone describes the step. With T or with circuit
    // currents the step has further unknowns that this one-parameter move of Ω does not carry
    // along, and the plain fixed-point step is kept.
    if (!currentPotentialReal && windings.empty()) {
        // Without conductors the step minimises the co-energy ∫ W(|H|), W' = b(h) the law's flux at the
        // amplitude, along the fixed point's correction d (a descent direction: its operator is the
        // secant's): g(α) = −∫ μ(|H|) (H_r·∇d_r + H_i·∇d_i) at Ω + α d vanishes at the step. In saturation
        // the fixed point creeps (a rate of 0.9 per step); the search stretches its step up to 64 times.
        int const n = TimeDomainMagnetic::largestElementAttribute(mesh);
        auto table = std::make_shared<TOmegaMaterials>(*this, n);
        table->present = present;
        ElementPermeability const mu(table, 1.0);
        fem::GridFunction direction[2] = {fem::GridFunction(parts[0]->getGridFunction()),
                                          fem::GridFunction(parts[1]->getGridFunction())};
        for (int k = 0; k < 2; ++k)
            direction[k] -= *before[k];
        // Sets Ω to the old potential plus α times the step in the model's own variables, starting
        // from the saved copy each time so that trial steps do not accumulate. α = 0 restores the
        // old potential and α = 1 gives the solved one.
        auto const apply = [&](double alpha) {
            for (int k = 0; k < 2; ++k) {
                fem::GridFunction& omega = parts[k]->getGridFunction();
                omega = *before[k];
                omega.Add(alpha, direction[k]);
            }
        };
        // The derivative of the co-energy along the direction. A change dα alters H by −∇d·dα and
        // the energy density by μH·dH, hence the minus sign. It reads the potentials as they are
        // now, so apply must have been called with the wanted α first; μ is evaluated at the same
        // trial field.
        auto const probe = [&]() {
            double g = 0.0;
            fem::IsoparametricTransformation T;
            fem::Vector h(3), grad(3);
            for (int e = 0; e < mesh.GetNE(); ++e) {
                if (!covered.count(mesh.GetAttribute(e))) continue;
                mesh.GetElementTransformation(e, &T);
                fem::IntegrationRule const& rule = analysis_detail::integration_rule(T, 2 * order);
                for (int q = 0; q < rule.GetNPoints(); ++q) {
                    fem::IntegrationPoint const& ip = rule.IntPoint(q);
                    T.SetIntPoint(&ip);
                    double const weight = ip.weight * T.Weight() * mu.evaluate(T, ip);
                    for (int k = 0; k < 2; ++k) {
                        present->field(k, T, ip, h);
                        direction[k].GetGradient(T, grad);
                        g -= weight * (h * grad);
                    }
                }
            }
            Parallel::Sum(g, false);
            return g;
        };
        // The slope at the old potential is the reference for the search, so the potentials are
        // moved back once before it is measured.
        apply(0.0);
        double const g0 = probe();
        Nonlinear::monotone_line_search(apply, probe, g0, 64.0, 12);
    }
    // Describes the change of the solution as a field of its own, so the same integration routine
    // measures the step and the full solution. Given sources are left out: their fields are taken
    // as unchanged between the two states.
    TOmegaSolutionFields step;
    for (int k = 0; k < 4; ++k) {
        if (!parts[k]) continue;
        *before[k] -= parts[k]->getGridFunction(); // the step with its sign reversed: the same norm
        if (k < 2)
            step.omega[k] = &*before[k];
        else
            step.t[k - 2] = &*before[k];
    }
    // A circuit winding's field moved with its current: −(I − I_before) h, as the potentials' step.
    for (std::size_t c = 0; c < windings.size(); ++c) {
        // Old minus new, the same orientation as the potentials' difference above. Mixing the
        // orientations would add two contributions that should partly cancel, and the norm would
        // be wrong even though its overall sign does not matter.
        std::complex<double> const moved = previousCurrents[c] - windings[c].circuit->current();
        step.sourceFields[0].push_back(
            std::make_shared<ScaledSourceField const>(moved.real(), system->unitFields[c]));
        step.sourceFields[1].push_back(
            std::make_shared<ScaledSourceField const>(moved.imag(), system->unitFields[c]));
    }
    double const moved = squaredTOmegaField(mesh, covered, order, step);
    double const size = squaredTOmegaField(mesh, covered, order, *present);
    // Squares are compared, hence the root: a squared change of 1e-6 against a squared field of 1
    // gives 1e-3. The floor keeps a zero field from dividing by zero; if nothing moved either, the
    // result is 0.
    return std::sqrt(moved / std::max(size, std::numeric_limits<double>::min()));
}

fem::Vector TimeHarmonicMagneticModel::solvedTOmega(TOmegaSystem& s, int& lastIterations,
                                                    double& relativeResidual) const {
    // Wraps the single right-hand side of the system as a list of one and moves its solution out.
    std::vector<fem::Vector> solutions = solvedTOmega(s, {&s.B}, lastIterations, relativeResidual);
    return std::move(solutions.front());
}

std::vector<fem::Vector> TimeHarmonicMagneticModel::solvedTOmega(TOmegaSystem& s,
                                                                 std::vector<fem::Vector const*> const& loads,
                                                                 int& lastIterations,
                                                                 double& relativeResidual) const {
    // Solves the same matrix for several right-hand sides so that the costly set-up is done once.
    // Solutions start at zero, and a load that is zero keeps this zero vector without a solve.
    std::vector<fem::Vector> solutions;
    bool anyLoad = false;
    for (fem::Vector const* load : loads) {
        solutions.emplace_back(load->Size());
        solutions.back() = 0.0;
        anyLoad = anyLoad || load->Normlinf() > 0.0;
    }
    int iterationsDone = 0;
    bool const direct = solver && solver->isDirectSolver();
    if (anyLoad) {
        // The factorisation also leaves the iteration count at 0, so a direct solve can be told
        // from an iterative one by the reported number.
        if (direct) {
            // One factorisation serves every load.
            Numerics::DirectSolver mumps(Numerics::DirectMatrixType::General);
            mumps.setOperator(*s.H);
            for (std::size_t j = 0; j < loads.size(); ++j)
                if (loads[j]->Normlinf() > 0.0) mumps.mult(*loads[j], solutions[j]);
        } else {
            std::optional<PerformanceTracker> stage;
            stage.emplace("TimeHarmonicMagneticModel::solveTOmega::preconditioner");
            int const blocks = s.offsets.Size() - 1;
            // Works through the blocks from top to bottom: Ω_r and Ω_i by AMG, then T_r with ωG
            // Ω_i taken off its right-hand side, then T_i with the couplings to Ω_r and T_r taken
            // off. The blocks above the diagonal, −Gᵀ and −ωM, are left for GMRES to resolve.
            fem::BlockLowerTriangularPreconditioner preconditioner(s.offsets);
            // The real and the imaginary part share their blocks' matrices, so one AMG (and one AMS) set up
            // once serves both diagonal blocks: the preconditioner applies them one after the other.
            std::shared_ptr<fem::Solver> const amg = makeBoomerAmg(*s.KOmega, 0);
            // Blocks are passed as plain pointers, so the AMG, the AMS and the matrices in the
            // system have to stay alive until the last GMRES solve in this scope.
            preconditioner.SetDiagonalBlock(0, amg.get());
            preconditioner.SetDiagonalBlock(1, amg.get());
            std::shared_ptr<fem::Solver> ams;
            if (blocks == 4) {
                // Turns the list of held T dofs into a flag per dof, the form in which
                // ConductorTAms expects to be told which rows are unit rows.
                std::vector<int> outside(static_cast<std::size_t>(s.PT->Height()), 0);
                for (int d : s.essentialT)
                    outside[static_cast<std::size_t>(d)] = 1;
                ams = std::make_shared<ConductorTAms>(*currentPotentialSpace, *toSparseMatrix(*s.PT), *s.PT,
                                                      outside);
                preconditioner.SetDiagonalBlock(2, ams.get());
                preconditioner.SetDiagonalBlock(3, ams.get());
                preconditioner.SetBlock(2, 1, s.omegaG.get());
                preconditioner.SetBlock(3, 0, s.minusOmegaG.get());
                preconditioner.SetBlock(3, 2, s.omegaM.get());
            }
            // Right-preconditioned: the tolerance bounds the true residual of the block system.
            fem::FGMRESSolver gmres;
            gmres.SetOperator(*s.H);
            gmres.SetPreconditioner(preconditioner);
            gmres.SetRelTol(solver ? solver->getRelativeTolerance() : 1e-8);
            gmres.SetAbsTol(0.0);
            int const iterations = solver ? solver->getIterationNumber() : 1000;
            // The solver's setting can raise the limit but not lower it below 1000: a setting of
            // 20 still allows 1000 iterations, one of 1500 allows 1500.
            gmres.SetMaxIter(std::max(iterations, 1000));
            gmres.SetKDim(200);
            gmres.SetPrintLevel(solver && solver->isVerbose() && Parallel::GetRank() == 0 ? 1 : 0);
            stage.emplace("TimeHarmonicMagneticModel::solveTOmega::gmres");
            for (std::size_t j = 0; j < loads.size(); ++j) {
                if (!(loads[j]->Normlinf() > 0.0)) continue;
                gmres.Mult(*loads[j], solutions[j]);
                iterationsDone += gmres.GetNumIterations();
                // Stopping early is only logged here; the residual is measured below and returned,
                // so the caller decides whether the solution is good enough.
                if (!gmres.GetConverged())
                    Logger::log(Verbosity::WARNING,
                                "TimeHarmonicMagneticModel: the T-Omega GMRES solve stopped after {} "
                                "iterations without reaching the relative tolerance.",
                                gmres.GetNumIterations());
            }
            stage.reset();
        }
    }
    double worst = 0.0;
    for (std::size_t j = 0; j < loads.size(); ++j) {
        fem::Vector const& B = *loads[j];
        fem::Vector r(B.Size());
        // The residual is recomputed from the full matrix for both kinds of solver instead of
        // trusting the solver's own estimate. For a zero load the absolute norm is taken, which
        // avoids a division by zero. The worst load is the one reported.
        s.H->Mult(solutions[j], r);
        r -= B;
        double const rNorm = std::sqrt(Parallel::GetSum(r * r));
        double const bNorm = std::sqrt(Parallel::GetSum(B * B));
        double const residual = bNorm > 0.0 ? rNorm / bNorm : rNorm;
        // Throwing here precedes the point where callers copy the solution into the model, so the
        // old potentials survive a breakdown.
        if (!std::isfinite(residual))
            throw std::runtime_error(fmt::format("TimeHarmonicMagneticModel: the T-Omega solve broke down "
                                                 "(relative residual {}); the potentials are unchanged.",
                                                 residual));
        worst = std::max(worst, residual);
    }
    lastIterations = iterationsDone;
    relativeResidual = worst;
    return solutions;
}

// ---- flux linkages ---------------------------------------------------------------------------------------
//
// With a winding's source field h per ampere (curl h = j_u, its current density per ampere) its flux linkage
// ∫ A·j_u is ∫ B·h over the region (the boundary term vanishes: h is held at zero on the boundary of its
// support, and B·n = 0 on the region's boundary), with B = μ(T + H_s − ∇Ω): no vector potential is needed.

namespace {

/// The impressed source field of one current density on its region (the operator of the model's solve).
std::shared_ptr<TimeDomainMagnetic::ImpressedSourceField>
sourceFieldOf(fem::Mesh& mesh, int order, Marker const& marker,
              std::shared_ptr<fem::VectorCoefficient const> const& density, std::set<int> const& permeable,
              std::string const& name) {
    // Returned by shared pointer so that the callers can store the builder next to the coefficient
    // taken from it.
    auto field = std::make_shared<TimeDomainMagnetic::ImpressedSourceField>(mesh, order, marker, density,
                                                                            permeable, name);
    field->build();
    return field;
}

/// Ψ_j = ∫ B·h_j over the covered elements, for every unit field h_j.
std::vector<std::complex<double>>
linkagesOf(fem::Mesh& mesh, TOmegaMaterials const& materials, std::set<int> const& covered, int order,
           TOmegaSolutionFields const& solution,
           std::vector<std::shared_ptr<fem::VectorCoefficient const>> const& units) {
    // One pass over the elements computes the linkages with all unit fields, so the field and the
    // permeability are evaluated once per point however many windings there are. The solution must
    // have both Ω parts set, since they are used without a null test.
    std::size_t const n = units.size();
    // Real and imaginary parts are interleaved: winding j has its real sum at 2j and its imaginary
    // one at 2j + 1.
    std::vector<double> sums(2 * n, 0.0);
    // Wraps the caller's table without taking ownership; the empty deleter leaves it alone. This
    // is sound because the permeability object that holds the pointer ends with this function.
    auto const table = std::shared_ptr<TOmegaMaterials const>(&materials, [](TOmegaMaterials const*) {});
    ElementPermeability const mu(table, 1.0);
    fem::IsoparametricTransformation T;
    fem::Vector h(3), part(3), grad(3), b[2] = {fem::Vector(3), fem::Vector(3)};
    for (int e = 0; e < mesh.GetNE(); ++e) {
        if (!covered.count(mesh.GetAttribute(e))) continue;
        mesh.GetElementTransformation(e, &T);
        fem::IntegrationRule const& rule = analysis_detail::integration_rule(T, 2 * order);
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            T.SetIntPoint(&ip);
            double const weight = ip.weight * T.Weight() * mu.evaluate(T, ip);
            for (int k = 0; k < 2; ++k) {
                // b[k] collects H of part k; the permeability and the quadrature weight enter
                // through `weight` in the products below, which turns the sum into B·h.
                b[k] = 0.0;
                if (solution.t[k]) {
                    solution.t[k]->GetVectorValue(T, ip, part);
                    b[k] += part;
                }
                for (auto const& field : solution.sourceFields[k]) {
                    const_cast<fem::VectorCoefficient&>(*field).Eval(part, T, ip);
                    b[k] += part;
                }
                solution.omega[k]->GetGradient(T, grad);
                b[k] -= grad;
            }
            for (std::size_t j = 0; j < n; ++j) {
                const_cast<fem::VectorCoefficient&>(*units[j]).Eval(h, T, ip);
                sums[2 * j] += weight * (b[0] * h);
                sums[2 * j + 1] += weight * (b[1] * h);
            }
        }
    }
    std::vector<std::complex<double>> linkages(n);
    for (std::size_t j = 0; j < n; ++j) {
        Parallel::Sum(sums[2 * j], false);
        Parallel::Sum(sums[2 * j + 1], false);
        linkages[j] = std::complex<double>(sums[2 * j], sums[2 * j + 1]);
    }
    return linkages;
}

} // namespace

std::vector<std::vector<std::complex<double>>>
TimeHarmonicMagneticModel::tomegaFluxLinkages(std::vector<SourceRegistration> const& windings,
                                              bool unitResponses) const {
    // Returns rows of linkages with one column per winding. Without unitResponses there is a
    // single row for the present solution. With it, rows[i][j] is the linkage of winding j while
    // winding i alone carries one ampere, so the result is square.
    if (formulation != Formulation::TOmega || !scalarPotentialSpace || !scalarPotentialReal)
        throw std::runtime_error("TimeHarmonicMagneticModel: a flux linkage in T-Omega needs a model "
                                 "initialized in the T-Omega formulation.");
    fem::Mesh& mesh = *scalarPotentialSpace->GetMesh();
    int const n = TimeDomainMagnetic::largestElementAttribute(mesh);
    TOmegaMaterials table(*this, n);
    std::set<int> covered, permeable;
    for (auto const& material : materials)
        if (material)
            for (int a : material->getAttributes()) {
                covered.insert(a);
                if (tomegaPermeable(*material)) permeable.insert(a);
            }
    std::vector<std::shared_ptr<TimeDomainMagnetic::ImpressedSourceField>> keep;
    std::vector<std::shared_ptr<fem::VectorCoefficient const>> units;
    for (SourceRegistration const& winding : windings) {
        if (!winding.real)
            throw std::invalid_argument(fmt::format(
                "TimeHarmonicMagneticModel: winding '{}' has no current density per ampere.", winding.name));
        // The densities in `windings` are per ampere, so these fields are the weights h_j of the
        // linkage integral and at the same time the source fields of the unit responses.
        keep.push_back(sourceFieldOf(mesh, order, winding.marker, winding.real, permeable, winding.name));
        units.push_back(keep.back()->getCoefficient());
    }
    std::vector<std::vector<std::complex<double>>> rows;
    std::vector<std::unique_ptr<TimeDomainMagnetic::ImpressedSourceField>> presentSources;
    // Needed before the first linkage integral, as a saturable law throws without a field. The
    // permeability is thus frozen at the present solution in both modes, and the unit responses
    // are those of the linearised problem.
    if (table.anySaturable) table.present = presentTOmegaFields(permeable, presentSources);
    if (!unitResponses) {
        TOmegaSolutionFields present;
        present.omega[0] = &scalarPotentialReal->getGridFunction();
        present.omega[1] = &scalarPotentialImag->getGridFunction();
        if (currentPotentialReal) {
            present.t[0] = &currentPotentialReal->getGridFunction();
            present.t[1] = &currentPotentialImag->getGridFunction();
        }
        // The fields of the currents that drive the present solution, which differ from the unit
        // fields: they use the registered densities of the model's sources, real and imaginary.
        for (SourceRegistration const& source : sources) {
            std::shared_ptr<fem::VectorCoefficient const> const densities[2] = {source.real, source.imag};
            for (int k = 0; k < 2; ++k)
                if (densities[k]) {
                    keep.push_back(
                        sourceFieldOf(mesh, order, source.marker, densities[k], permeable, source.name));
                    present.sourceFields[k].push_back(keep.back()->getCoefficient());
                }
        }
        rows.push_back(linkagesOf(mesh, table, covered, order, present, units));
        return rows;
    }
    // One solve per winding carrying one ampere alone; the model's own potentials are left as they are.
    FeSpaceHOne& omegaSpace = *scalarPotentialSpace;
    for (std::size_t i = 0; i < windings.size(); ++i) {
        SourceRegistration alone{windings[i].name, windings[i].marker, windings[i].real, nullptr};
        std::unique_ptr<TOmegaSystem> const system = assembleTOmega({alone});
        int iterations = 0;
        double residual = 0.0;
        fem::Vector const X = solvedTOmega(*system, iterations, residual);
        double const tolerance = solver ? solver->getRelativeTolerance() : 1e-8;
        // Accepts a residual up to a thousand times the solver's tolerance, but not stricter than
        // 1e-6: a tolerance of 1e-8 allows 1e-5, one of 1e-10 allows 1e-6. The negated comparison
        // also refuses a NaN.
        if (!(residual <= std::max(1e3 * tolerance, 1e-6)))
            throw std::runtime_error(fmt::format("TimeHarmonicMagneticModel: the T-Omega solve for one "
                                                 "ampere in winding '{}' did not converge "
                                                 "(relative residual {}).",
                                                 windings[i].name, residual));
        // The response lives in local grid functions, which must exist until linkagesOf returns
        // because `response` only points at them.
        fem::GridFunction omega[2] = {fem::GridFunction(&omegaSpace), fem::GridFunction(&omegaSpace)};
        std::optional<fem::GridFunction> t[2];
        TOmegaSolutionFields response;
        for (int k = 0; k < 2; ++k) {
            fem::Vector part(const_cast<double*>(X.GetData()) + system->offsets[k],
                             system->offsets[k + 1] - system->offsets[k]);
            omega[k].SetFromTrueDofs(part);
            response.omega[k] = &omega[k];
            if (!currentPotentialSpace) continue;
            fem::Vector tPart(const_cast<double*>(X.GetData()) + system->offsets[k + 2],
                              system->offsets[k + 3] - system->offsets[k + 2]);
            t[k].emplace(currentPotentialSpace.get());
            t[k]->SetFromTrueDofs(tPart);
            response.t[k] = &*t[k];
        }
        // One real ampere flows, so the source field enters the real part alone; the imaginary
        // part of H comes from the eddy currents through T and Ω.
        response.sourceFields[0].push_back(units[i]);
        rows.push_back(linkagesOf(mesh, table, covered, order, response, units));
    }
    return rows;
}

// ---- circuits ------------------------------------------------------------------------------------------
//
// The field is linear in the windings' currents: X = X_0 + Σ_c I_c X_c, X_0 the solution for the currents
// given, X_c that of one ampere in winding c (i·X_c, the solution of i ampere, turns the real and the
// imaginary parts of X_c into each other). The circuit of winding d, U_d = R_d I_d + iωΨ_d with
// Ψ_d = ∫ B·h_d = Ψ_d(X_0) + Σ_c I_c Ψ_d(X_c), is then a small complex system for the currents.

namespace {

/// The grid functions of one solution vector of a T-Ω system, and the fields they make with the source
/// fields set in `fields`.
class TOmegaResponse {
public:
    // Unpacks one solution vector into grid functions and points `fields` at them. The source
    // fields are not part of the vector, so the caller adds those that belong to the load before
    // using the result. T is skipped when the system has no T blocks.
    TOmegaResponse(TOmegaSystem const& s, fem::Vector const& X, fem::FiniteElementSpace& omegaSpace,
                   fem::FiniteElementSpace* tSpace)
        : omega{fem::GridFunction(&omegaSpace), fem::GridFunction(&omegaSpace)} {
        for (int k = 0; k < 2; ++k) {
            fem::Vector part(const_cast<double*>(X.GetData()) + s.offsets[k],
                             s.offsets[k + 1] - s.offsets[k]);
            omega[k].SetFromTrueDofs(part);
            fields.omega[k] = &omega[k];
            if (!tSpace || s.offsets.Size() < 5) continue;
            fem::Vector tPart(const_cast<double*>(X.GetData()) + s.offsets[k + 2],
                              s.offsets[k + 3] - s.offsets[k + 2]);
            t[k].emplace(tSpace);
            t[k]->SetFromTrueDofs(tPart);
            fields.t[k] = &*t[k];
        }
    }
    // Copying is forbidden because `fields` points at this object's own grid functions; a copy
    // would still point into the original.
    TOmegaResponse(TOmegaResponse const&) = delete;
    TOmegaResponse& operator=(TOmegaResponse const&) = delete;
    TOmegaSolutionFields fields;

private:
    fem::GridFunction omega[2];
    std::optional<fem::GridFunction> t[2];
};

/// x of M x = b (complex, partial pivoting); empty when M is singular.
std::optional<std::vector<std::complex<double>>>
solvedCircuits(std::vector<std::vector<std::complex<double>>> M, std::vector<std::complex<double>> b) {
    // Gaussian elimination on copies of M and b, so the caller's values stay as they are.
    std::size_t const n = b.size();
    double scale = 0.0;
    for (auto const& row : M)
        for (auto const& entry : row)
            scale = std::max(scale, std::abs(entry));
    for (std::size_t j = 0; j < n; ++j) {
        std::size_t pivot = j;
        for (std::size_t i = j + 1; i < n; ++i)
            if (std::abs(M[i][j]) > std::abs(M[pivot][j])) pivot = i;
        // The pivot is judged against the largest entry of the original matrix, which makes the
        // test independent of the units. The negated comparison also reports an all-zero matrix
        // and NaN pivots as singular.
        if (!(std::abs(M[pivot][j]) > 1e-14 * scale)) return std::nullopt;
        std::swap(M[j], M[pivot]);
        std::swap(b[j], b[pivot]);
        for (std::size_t i = j + 1; i < n; ++i) {
            std::complex<double> const f = M[i][j] / M[j][j];
            for (std::size_t k = j; k < n; ++k)
                M[i][k] -= f * M[j][k];
            b[i] -= f * b[j];
        }
    }
    std::vector<std::complex<double>> x(n);
    // Back substitution from the last row; the decrement inside the condition lets the unsigned
    // index run down to 0 without wrapping.
    for (std::size_t j = n; j-- > 0;) {
        std::complex<double> sum = b[j];
        for (std::size_t k = j + 1; k < n; ++k)
            sum -= M[j][k] * x[k];
        x[j] = sum / M[j][j];
    }
    return x;
}

} // namespace

fem::Vector
TimeHarmonicMagneticModel::solvedTOmegaWithCircuits(TOmegaSystem& s,
                                                    std::vector<SourceRegistration> const& windings,
                                                    int& iterations, double& relativeResidual) const {
    std::size_t const n = windings.size();
    // Index c has to mean the same winding in unitLoads, unitFields and windings. This holds when
    // the system was assembled with the windings' unit sources in the same order; only the counts
    // can be checked here.
    if (s.unitLoads.size() != n || s.unitFields.size() != n)
        throw std::logic_error("TimeHarmonicMagneticModel: the T-Omega system holds no load per ampere for "
                               "every circuit winding.");
    // The given load comes first, so X[0] is the solution without the circuit currents and X[c +
    // 1] the response to one ampere in winding c. Solving them in one call shares the
    // factorisation or the preconditioner.
    std::vector<fem::Vector const*> loads{&s.B};
    for (fem::Vector const& load : s.unitLoads)
        loads.push_back(&load);
    std::vector<fem::Vector> X = solvedTOmega(s, loads, iterations, relativeResidual);
    fem::Mesh& mesh = *scalarPotentialSpace->GetMesh();
    std::vector<std::complex<double>> given;
    {
        TOmegaResponse response(s, X[0], *scalarPotentialSpace, currentPotentialSpace.get());
        for (int k = 0; k < 2; ++k)
            response.fields.sourceFields[k] = s.loadFields[k];
        // The linkages use the system's own material table, whose present field is read from the
        // model's potentials. These are not yet replaced at this point, so a saturable material
        // gets the same permeability here as in the assembled matrix.
        given = linkagesOf(mesh, *s.materials, s.covered, order, response.fields, s.unitFields);
    }
    std::vector<std::vector<std::complex<double>>> perAmpere;
    for (std::size_t c = 0; c < n; ++c) {
        TOmegaResponse response(s, X[c + 1], *scalarPotentialSpace, currentPotentialSpace.get());
        response.fields.sourceFields[0].push_back(s.unitFields[c]);
        // perAmpere[c][d] is the flux linked by winding d for one ampere in winding c; the first
        // index is the cause and the second the receiver.
        perAmpere.push_back(linkagesOf(mesh, *s.materials, s.covered, order, response.fields, s.unitFields));
    }
    std::complex<double> const iw(0.0, s.omega);
    std::vector<std::vector<std::complex<double>>> M(n, std::vector<std::complex<double>>(n));
    std::vector<std::complex<double>> b(n);
    std::string names;
    for (std::size_t d = 0; d < n; ++d) {
        HarmonicWindingCircuit const& circuit = *windings[d].circuit;
        double const R = circuit.resistance();
        std::complex<double> const U = circuit.voltage();
        if (!std::isfinite(R) || !(R > 0.0) || !std::isfinite(U.real()) || !std::isfinite(U.imag()))
            throw std::runtime_error(
                fmt::format("{}: the circuit of winding '{}' has the resistance {} Ω and the "
                            "voltage {}{:+}i V; each must be a finite number, the "
                            "resistance above 0.",
                            modelName, windings[d].name, R, U.real(), U.imag()));
        for (std::size_t c = 0; c < n; ++c)
            M[d][c] = iw * perAmpere[c][d];
        M[d][d] += R;
        b[d] = U - iw * given[d];
        names += (d ? ", '" : "'") + windings[d].name + "'";
    }
    auto const currents = solvedCircuits(M, b);
    if (!currents)
        throw std::runtime_error(fmt::format("{}: the circuits of the windings {} are singular at {} Hz; the "
                                             "potentials are unchanged.",
                                             modelName, names, frequency));
    // Superposes the unit responses on the solution for the given currents, which is allowed
    // because the matrix was the same for all loads. No further field solve is needed.
    fem::Vector result(X[0]);
    int const pairs = s.offsets.Size() == 5 ? 2 : 1;
    for (std::size_t c = 0; c < n; ++c) {
        std::complex<double> const I = (*currents)[c];
        fem::Vector const& unit = X[c + 1];
        for (int p = 0; p < pairs; ++p) {
            // Pair 0 is Ω and pair 1 is T; the real and the imaginary block of a pair are adjacent
            // and equally long, so their distance is also their size.
            int const re = s.offsets[2 * p], im = s.offsets[2 * p + 1], size = im - re;
            for (int d = 0; d < size; ++d) {
                // (I_r + i I_i)(x_r + i x_i): real part I_r x_r − I_i x_i, imaginary part I_r x_i + I_i x_r.
                result(re + d) += I.real() * unit(re + d) - I.imag() * unit(im + d);
                // With I = 2 + i and a unit entry 3 + 4i, the two lines add 2·3 − 1·4 = 2 to the
                // real part and 2·4 + 1·3 = 11 to the imaginary part.
                result(im + d) += I.real() * unit(im + d) + I.imag() * unit(re + d);
            }
        }
        // The currents are stored only after the circuit checks and the linear solve have
        // succeeded, so a failure above leaves the circuits with their previous currents.
        windings[c].circuit->setCurrent(I);
        Logger::log(Verbosity::DEFAULT,
                    "TimeHarmonicMagneticModel: T-Omega winding '{}' current {:.6e}{:+.6e}i A.",
                    windings[c].name, I.real(), I.imag());
    }
    return result;
}

// ---- the T-Ω outputs -------------------------------------------------------------------------------------

namespace {

/// J = curl T (0 without a current vector potential) plus the impressed current densities of the coupled
/// sources (the coils' windings), as the A formulation's current density counts them.
class TOmegaCurrentDensity : public ComplexVectorEngine<TOmegaCurrentDensity> {
public:
    explicit TOmegaCurrentDensity(std::shared_ptr<TimeHarmonicMagneticModel const> model)
        : ComplexVectorEngine(3), model(std::move(model)) {
        // Without a simulation the density is curl T alone. The coupled sources are collected
        // once, at construction, so a source registered later is not seen by an engine that
        // already exists.
        if (Simulation::hasInstance())
            if (ModelManager const* manager = Simulation::getInstance()->getModelManager()) {
                sourcesReal = manager->getCouplingRegistry().getAll<ostrel::Coupling::SourceCurrentDensity>();
                sourcesImag =
                    manager->getCouplingRegistry().getAll<ostrel::Coupling::SourceCurrentDensityImag>();
            }
    }
    void evaluate(fem::ComplexVector& J, fem::ElementTransformation& T,
                  fem::IntegrationPoint const& ip) const {
        GfVariable const* re = model->getCurrentVectorPotentialReal();
        GfVariable const* im = model->getCurrentVectorPotentialImag();
        for (int c = 0; c < 3; ++c)
            J[c] = 0.0;
        // A model without conductors has no T variables, and J then starts from zero. The position
        // is set on T first because the curl is evaluated at the point stored there.
        if (re && im) {
            fem::Vector r(3), i(3);
            FastFieldEvaluation::position(T, ip);
            FastFieldEvaluation::curl_or_mfem(re->getGridFunction(), T, r);
            FastFieldEvaluation::curl_or_mfem(im->getGridFunction(), T, i);
            for (int c = 0; c < 3; ++c)
                J[c] = std::complex<double>(r(c), i(c));
        }
        fem::Vector s(3);
        for (auto const& source : sourcesReal) {
            const_cast<fem::VectorCoefficient&>(*source).Eval(s, T, ip);
            for (int c = 0; c < 3; ++c)
                J[c] += s(c);
        }
        // The imaginary densities come from a list of their own and are added as purely imaginary
        // values, so a winding may appear in one list or in both.
        for (auto const& source : sourcesImag) {
            const_cast<fem::VectorCoefficient&>(*source).Eval(s, T, ip);
            for (int c = 0; c < 3; ++c)
                J[c] += std::complex<double>(0.0, s(c));
        }
    }

private:
    std::shared_ptr<TimeHarmonicMagneticModel const> model;
    std::vector<std::shared_ptr<fem::VectorCoefficient const>> sourcesReal, sourcesImag;
};

/// ½ |J|²/σ̄ (σ̄ the mean of σ's diagonal, 0 below 1e-3 S/m), plus the heat that materials and other models
/// add (the coils' windings: the part of their wire's heat that the fill ratio adds), as in A.
class TOmegaOhmicHeating : public ScalarEngine<TOmegaOhmicHeating> {
public:
    explicit TOmegaOhmicHeating(std::shared_ptr<TimeHarmonicMagneticModel const> model) : J(model) {
        // The contributions are looked up once at construction and kept, so evaluate() needs no
        // casts. Those of materials are stored per attribute, with a later material replacing an
        // earlier one on the same attribute; those of other models are kept as a list.
        conductivity.initialize(*model, &TimeHarmonicMagneticMaterialTrait::getConductivity, false);
        for (auto const& material : model->getMaterials()) {
            auto const* provider = dynamic_cast<OhmicHeatingContributionProvider const*>(material.get());
            if (!provider) continue;
            auto contribution = provider->getOhmicHeatingContribution(*model);
            if (!contribution) continue;
            ostrel::require_reentrant(*contribution, "CffOhmicHeatingTOmega");
            auto const& attributes = material->getAttributes();
            for (int k = 0; k < attributes.Size(); ++k)
                materialContributions[attributes[k]] = contribution;
        }
        if (Simulation::hasInstance())
            if (ModelManager const* manager = Simulation::getInstance()->getModelManager())
                for (auto const& other : manager->getModelsInRunOrder()) {
                    auto const* provider = dynamic_cast<OhmicHeatingContributionProvider const*>(other.get());
                    if (!provider) continue;
                    auto contribution = provider->getOhmicHeatingContribution(*model);
                    if (!contribution) continue;
                    ostrel::require_reentrant(*contribution, "CffOhmicHeatingTOmega");
                    modelContributions.push_back(std::move(contribution));
                }
    }
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double q = 0.0;
        fem::DenseMatrix sigma(3);
        const_cast<MatrixMaterialEngine&>(conductivity).Eval(sigma, T, ip);
        double const mean = formulas::diagonalMean(sigma);
        // The threshold avoids dividing by a vanishing conductivity in air or insulation, and it
        // also saves the evaluation of J there.
        if (mean >= 0.001) {
            fem::ComplexVector j(3);
            J.evaluate(j, T, ip);
            q = formulas::ohmicHeating(j, mean);
        }
        if (!materialContributions.empty()) {
            // A material's contribution counts only in its own elements, whereas the contributions
            // of other models below are evaluated at each point and have to return zero where they
            // do not apply.
            auto const found = materialContributions.find(ostrel::volumeAttribute(T));
            if (found != materialContributions.end())
                q += const_cast<fem::Coefficient&>(*found->second).Eval(T, ip);
        }
        for (auto const& contribution : modelContributions)
            q += const_cast<fem::Coefficient&>(*contribution).Eval(T, ip);
        return q;
    }

private:
    TOmegaCurrentDensity J;
    MatrixMaterialEngine conductivity;
    std::unordered_map<int, std::shared_ptr<fem::Coefficient const>> materialContributions;
    std::vector<std::shared_ptr<fem::Coefficient const>> modelContributions;
};

} // namespace

namespace {
std::shared_ptr<TimeHarmonicMagneticModel const>
tomegaModel(ModelHandle const& handle, std::string_view function, std::string_view engine) {
    // Checks the formulation and the scalar potential when the engine is requested, so the failure
    // names the output that was asked for. T may still be missing, which the engines accept as a
    // model without conductors.
    auto model = handle.get(function);
    if (model->getFormulation() != Formulation::TOmega || !model->getMagneticScalarPotentialReal())
        throw std::runtime_error(
            fmt::format("{}: the T-Omega potentials are not available; the model must be "
                        "initialized in the T-Omega formulation first.",
                        engine));
    return model;
}
} // namespace

ComplexResult CffElectricCurrentDensityTOmega::getEngine() const {
    return std::make_shared<TOmegaCurrentDensity>(
        tomegaModel(handle, getName(), "CffElectricCurrentDensityTOmega"));
}

ScalarResult CffOhmicHeatingTOmega::getEngine() const {
    return std::make_shared<TOmegaOhmicHeating>(tomegaModel(handle, getName(), "CffOhmicHeatingTOmega"));
}

} // namespace ostrel::Electromagnetics::TimeHarmonicMagnetic
