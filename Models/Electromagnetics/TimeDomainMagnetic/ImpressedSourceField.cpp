/*
 * Computes a source field T_0 in H(curl) whose curl matches an impressed current density, by
 * minimising the mismatch with a lightly weighted mass term added. build() makes a fresh space and
 * fields, then form() picks the free dofs and assembles the matrix, and solveFormed() assembles
 * the load, solves by AMS-preconditioned CG and writes the result. The matrix, the held dofs and
 * the preconditioner stay in Formed, so solve() repeats only the load and the CG run until build()
 * or meshChanged() drops them. Once setCurrent() has been called, the solve fills a unit field and
 * the source field is that unit field times the current. Coefficients handed out share the fields,
 * so they follow later solves.
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/ImpressedSourceField.hpp"
#include "Core/Mesh/VolumeSide.hpp"

#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Numerics/Cohomology/Cohomology.hpp"
#include "Numerics/Hypre/HypreParMatrix.hpp"
#include "Numerics/Hypre/HypreSolvers.hpp"
#include "Numerics/Solvers/HypreAmsWithAuxiliary.hpp"
#include "Numerics/Solvers/HypreErrorReport.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"
#include "Models/Electromagnetics/Common/TrueDofs.hpp"

#include <HYPRE.h>
#include <HYPRE_parcsr_ls.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

namespace {

namespace wf = ostrel::Core::WeakForms;
using Flags = WeakFormManager::Flags;
using CurlCurl = wf::GeneralBilinearForm<wf::detail::CurlCurlIntegratorFA, 2, false>;
using VectorMass = wf::GeneralBilinearForm<wf::detail::VectorFEMassIntegratorFA, 0, false>;
using CurlLoad = wf::GeneralLinearForm<wf::detail::VectorFEDomainLFCurlIntegratorFA, 2, false>;

struct Unit : ostrel::ScalarEngine<Unit> {
    double evaluate(fem::ElementTransformation&, fem::IntegrationPoint const&) const { return 1.0; }
};

/// The gauge weight by attribute: 1 in ferromagnetic regions, 1e-6 elsewhere.
struct Gauge : ostrel::ScalarEngine<Gauge> {
    // The parameter hides the member of the same name; the initialiser moves from the parameter
    // into the member.
    explicit Gauge(std::set<int> ferromagnetic) : ferromagnetic(std::move(ferromagnetic)) {}
    // Curl-curl alone is singular, since gradients have zero curl. This positive weight on the
    // mass term makes the matrix definite, and its small value outside ferromagnetic regions
    // disturbs curl T_0 = j little there.
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const&) const {
        return ferromagnetic.count(ostrel::volumeAttribute(T)) ? 1.0 : 1e-6;
    }
    std::set<int> ferromagnetic;
};

/// A grid function's value, sharing the grid function and its space.
class SharedFieldValue : public ostrel::VectorEngine<SharedFieldValue> {
public:
    SharedFieldValue(std::shared_ptr<fem::GridFunction const> field,
                     std::shared_ptr<FeSpaceHCurl const> space)
        : VectorEngine(3), field(std::move(field)), space(std::move(space)) {}
    void evaluate(fem::Vector& out, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        // The H(curl) shape functions are mapped with the Jacobian at the transformation's current
        // point, so the point has to be set before the field is read.
        T.SetIntPoint(&ip);
        field->GetVectorValue(T, ip, out);
    }

private:
    std::shared_ptr<fem::GridFunction const> field;
    // Never read: the grid function holds only a raw pointer to its space, so this reference keeps
    // the space alive as long as the coefficient.
    std::shared_ptr<FeSpaceHCurl const> space;
};

} // namespace

// What one assembly leaves for repeated solves. Members are destroyed in reverse order, so the
// preconditioner goes before the matrix it was built from.
struct ImpressedSourceField::Formed {
    std::unique_ptr<WeakFormManager> forms;
    fem::Array<int> essential;
    std::unique_ptr<fem::HypreParMatrix> matrix;
    std::shared_ptr<fem::Solver> preconditioner;
};

// Only sets up zero fields, so coefficients taken before the first solve evaluate to zero. The
// mesh is kept as a raw pointer and must outlive this object.
ImpressedSourceField::ImpressedSourceField(fem::Mesh& mesh, int order, Marker marker,
                                           std::shared_ptr<fem::VectorCoefficient const> currentDensity,
                                           std::set<int> ferromagneticAttributes, std::string name)
    : marker(std::move(marker)), currentDensity(std::move(currentDensity)),
      ferromagneticAttributes(std::move(ferromagneticAttributes)), order(order), name(std::move(name)),
      mesh(&mesh) {
    // Needs this->, because the parameter of the same name has already been moved from and would
    // be null here.
    if (!this->currentDensity)
        throw std::invalid_argument(
            fmt::format("ImpressedSourceField: source '{}' has no current density (null).", this->name));
    space = std::make_shared<FeSpaceHCurl>(&mesh, order, mesh.Dimension(), 1, 0);
    sourceField = std::make_shared<fem::GridFunction>(space.get());
    *sourceField = 0.0;
    previousField = std::make_shared<fem::GridFunction>(space.get());
    *previousField = 0.0;
}

// Defaulted here rather than in the header because Formed is a complete type only in this file.
ImpressedSourceField::~ImpressedSourceField() = default;

void ImpressedSourceField::build() {
    buildFromLimitedSupport();
}

// Discards all earlier state and solves from scratch. Coefficients obtained before this call go on
// showing the old fields, so callers must fetch new ones afterwards.
void ImpressedSourceField::buildFromLimitedSupport() {
    PerformanceTracker const scope("ImpressedSourceField::build");
    // A new space and new fields: coefficients taken before keep the old ones alive.
    space = std::make_shared<FeSpaceHCurl>(mesh, isLimitedSupport() ? 1 : order, mesh->Dimension(), 1, 0);
    sourceField = std::make_shared<fem::GridFunction>(space.get());
    *sourceField = 0.0;
    previousField = std::make_shared<fem::GridFunction>(space.get());
    *previousField = 0.0;
    // An existing unit field means that setCurrent() is in use. It is recreated on the new space,
    // not dropped, so that solveFormed() still writes to it and rescales by the stored current.
    if (unitField) {
        unitField = std::make_shared<fem::GridFunction>(space.get());
        *unitField = 0.0;
    }
    formed.reset();
    form();
    solveFormed();
}

void ImpressedSourceField::form() {
    // Everything is collected in a local object and moved into place at the end. If a step below
    // throws, formed stays null and the next solve() starts the assembly again.
    auto next = std::make_unique<Formed>();
    cutEdges = 0;
    if (!isLimitedSupport()) {
        Logger::log(
            Verbosity::DEFAULT,
            "ImpressedSourceField: ferromagnetic regions present - using the global-support source field.");
    }
    std::vector<Numerics::Cohomology::Generator> generators;
    std::set<int> attributes;
    if (isLimitedSupport()) {
        {
            PerformanceTracker const cutScope("ImpressedSourceField::cohomologyCut");
            for (int a : marker.getAssociatedAttributes())
                attributes.insert(a);
            generators = Numerics::Cohomology::computeFirstCohomologyGenerators(*mesh, attributes);
            if (!generators.empty())
                Logger::log(Verbosity::DEFAULT,
                            "ImpressedSourceField: cohomology generator ({} generators, {} edges).",
                            generators.size(), generators.front().size());
        }
        // The number of edges and the number of loops are told apart: no loop means an open coil,
        // which is valid, whereas one loop with an empty edge list (loops = 1, count = 0) is a
        // failed cut and throws.
        int count = generators.empty() ? 0 : static_cast<int>(generators.front().size());
        Parallel::Sum(count);
        int loops = static_cast<int>(generators.size());
        Parallel::Sum(loops);
        if (loops == 0) {
            // No loop: the coil is open, its current enters and leaves through the outer boundary.
            open = true;
            Logger::log(Verbosity::DEFAULT,
                        "ImpressedSourceField: coil '{}' is open (no loop) - using the global-support source "
                        "field.",
                        name);
        } else if (count == 0) {
            throw std::runtime_error("ImpressedSourceField: cohomology cut computation failed.");
        }
        cutEdges = open ? 0 : count;
    }
    // Tested again because the open-coil case above may just have switched the support from
    // limited to global.
    if (!isLimitedSupport()) {
        // The global support (set above for an open coil): no cut, no held dofs.
    } else {
        // Generator edges are given as vertex pairs, while dofs are looked up by mesh edge number;
        // this table translates one into the other.
        std::unordered_map<std::uint64_t, int> edges;
        edges.reserve(2 * static_cast<std::size_t>(mesh->GetNEdges()));
        fem::Array<int> v;
        for (int e = 0; e < mesh->GetNEdges(); ++e) {
            mesh->GetEdgeVertices(e, v);
            edges[Numerics::Cohomology::ds::edgeKey(v[0], v[1])] = e;
        }
        std::vector<char> marked(static_cast<std::size_t>(space->GetVSize()), 0);
        fem::Array<int> dofs;
        // A negative entry encodes a dof with reversed orientation as -1 - d, so -4 stands for dof
        // 3. Only the index matters here, not the sign.
        auto mark = [&]() {
            for (int d : dofs)
                marked[static_cast<std::size_t>(d >= 0 ? d : -1 - d)] = 1;
        };
        for (int e = 0; e < mesh->GetNE(); ++e)
            if (attributes.count(mesh->GetAttribute(e))) {
                space->GetElementDofs(e, dofs);
                mark();
            }
        // The cut edges are freed besides the coil's own dofs. With a field confined to the coil
        // alone, the circulation around the loop that its current demands could not be
        // represented.
        for (auto const& edge : generators.front()) {
            auto const it =
                edges.find(Numerics::Cohomology::ds::edgeKey(edge.firstVertex, edge.secondVertex));
            if (it == edges.end()) continue;
            space->GetEdgeDofs(it->second, dofs);
            mark();
        }
        // The complement is held at zero: a dof touching neither a coil element nor a cut edge
        // carries no source field.
        for (std::size_t d = 0; d < marked.size(); ++d)
            if (!marked[d]) next->essential.Append(static_cast<int>(d));
    }

    PerformanceTracker const solveScope("ImpressedSourceField::sourceSolve");
    Marker const everywhere(Where::Volume, true);
    next->forms = std::make_unique<WeakFormManager>(*space, AssemblyType::Legacy, false,
                                                    MatrixType::SymmetricPositiveDefinite, false);
    WeakFormManager& forms = *next->forms;
    forms.addForm<CurlCurl>("ImpressedSourceField::CurlCurl", everywhere, Flags::None,
                            std::shared_ptr<fem::Coefficient const>(std::make_shared<Unit const>()));
    forms.addForm<VectorMass>(
        "ImpressedSourceField::CoulombGauge", everywhere, Flags::None,
        std::shared_ptr<fem::Coefficient const>(std::make_shared<Gauge const>(ferromagneticAttributes)));
    forms.addForm<CurlLoad>("ImpressedSourceField::Source", marker, currentDensity);
    WeakFormField& field = forms.getField(0);
    field.assembleAndFinalize();
    fem::SparseMatrix A;
    fem::Vector X, B;
    fem::GridFunction zero(space.get());
    zero = 0.0;
    // Eliminates the held dofs with zero values. Only A is kept from this call; X and B are
    // dropped, because solveFormed() assembles the load anew each time.
    field.getBilinearForm().FormLinearSystem(next->essential, zero, field.getLinearForm(), A, X, B, 1);
    next->matrix = std::make_unique<fem::HypreParMatrix>(A);
    next->preconditioner =
        makeUnconstrainedCoordinateAms(*space, space->GetMaxElementOrder(), *next->matrix, false);
    formed = std::move(next);
}

// Reuses the matrix and preconditioner if they exist, so a changed current density costs only a
// new load and a CG run.
void ImpressedSourceField::solve() {
    if (!formed) form();
    solveFormed();
}

void ImpressedSourceField::solveFormed() {
    PerformanceTracker const scope("ImpressedSourceField::amsSolve");
    WeakFormField& field = formed->forms->getField(0);
    field.assembleLinearForm();
    fem::LinearForm& b = field.getLinearForm();
    fem::Vector B = trueDofLoad(*space, b);
    // Held dofs are decoupled in the matrix, so a zero load there keeps them at zero in the
    // solution.
    for (int d : formed->essential)
        B(d) = 0.0;
    double const normB = std::sqrt(B * B);
    fem::Vector X(B.Size());
    X = 0.0;
    // Must come before the test for a positive norm: NaN > 0 is false, so a NaN load would
    // otherwise pass as a zero load and quietly give a zero field.
    if (!std::isfinite(normB))
        throw std::runtime_error(fmt::format("ImpressedSourceField: the source field solve of '{}' did not "
                                             "converge: its current density is not finite (load norm {}).",
                                             name, normB));
    // A zero load skips the solver and leaves X = 0, which also avoids dividing by a zero norm
    // below.
    if (normB > 0.0) {
        auto& preconditioner = dynamic_cast<fem::HypreSolver&>(*formed->preconditioner);
        preconditioner.error_mode = 2;
        fem::HyprePCG pcg(*formed->matrix);
        pcg.error_mode = 2;
        pcg.SetTol(1e-8);
        pcg.SetAbsTol(0.0);
        pcg.SetMaxIter(2000);
        pcg.SetPrintLevel(0);
        pcg.SetPreconditioner(preconditioner);
        pcg.Mult(B, X);
        Numerics::failOnHypreErrors("ImpressedSourceField", true);
        fem::Vector r(B.Size());
        // The residual is recomputed from the matrix, so acceptance does not rest on the solver's
        // own report alone.
        formed->matrix->Mult(X, r);
        r -= B;
        double const relative = std::sqrt(r * r) / normB;
        HYPRE_Int converged = 0;
        HYPRE_PCGGetConverged(static_cast<HYPRE_Solver>(pcg), &converged);
        // A residual of 5e-7 passes if CG reports convergence and throws if it does not; 5e-9
        // passes either way. The negated comparisons also make a NaN residual throw.
        if (!(relative <= 1e-6) || (converged == 0 && !(relative <= 1e-8))) {
            int iterations = 0;
            pcg.GetNumIterations(iterations);
            throw std::runtime_error(
                fmt::format("ImpressedSourceField: the source field solve of '{}' did not "
                            "converge: relative residual {:.3e} after {} iterations.",
                            name, relative, iterations));
        }
    }
    fem::GridFunction& target = unitField ? *unitField : *sourceField;
    // Without a prolongation matrix the true dofs are the dofs themselves, and the values are
    // copied directly.
    if (fem::Operator const* P = space->GetProlongationMatrix())
        P->Mult(X, target);
    else
        static_cast<fem::Vector&>(target) = X;
    // Refreshes the source field from the new unit field; without this it would keep the values of
    // the previous solve.
    if (unitField) setCurrent(current);
    Logger::log(Verbosity::DEFAULT, "ImpressedSourceField: {} T_0 (curl=j_0 in coil; |T_0|_inf = {:.4e}).",
                isLimitedSupport() ? "limited-support (cut in air)" : "global-support",
                sourceField->Normlinf());
}

// Has to run before the next solve() or setCurrent(), as both overwrite the source field.
void ImpressedSourceField::storePrevious() {
    *previousField = *sourceField;
}

// Before the first solve that follows the first call, the unit field is zero and so is the source
// field; solveFormed() then calls this again with the stored value. Later calls only rescale: a
// unit value of 0.2 at current 5 gives 1.
void ImpressedSourceField::setCurrent(double value) {
    if (!unitField) {
        unitField = std::make_shared<fem::GridFunction>(space.get());
        *unitField = 0.0;
    }
    current = value;
    static_cast<fem::Vector&>(*sourceField) = *unitField;
    *sourceField *= value;
}

// Keeps the same space and field objects, so coefficients already handed out remain attached. The
// matrix is dropped, and the next solve() assembles it on the changed mesh.
void ImpressedSourceField::meshChanged(bool interpolate) {
    formed.reset();
    space->Update(interpolate);
    sourceField->Update();
    previousField->Update();
    if (unitField) unitField->Update();
    // Releases the space's transfer operator, which the field updates above use, so it must follow
    // all of them.
    space->UpdatesFinished();
    // Without interpolation the resized fields hold no meaningful values, so they are cleared.
    if (!interpolate) {
        *sourceField = 0.0;
        *previousField = 0.0;
        if (unitField) *unitField = 0.0;
    }
}

std::shared_ptr<fem::VectorCoefficient const> ImpressedSourceField::getCoefficient() const {
    return std::make_shared<SharedFieldValue const>(sourceField, space);
}

// Returns null until setCurrent() has been called, so callers must check the result.
std::shared_ptr<fem::VectorCoefficient const> ImpressedSourceField::getUnitCoefficient() const {
    if (!unitField) return nullptr;
    return std::make_shared<SharedFieldValue const>(unitField, space);
}

std::shared_ptr<fem::VectorCoefficient const> ImpressedSourceField::getPreviousCoefficient() const {
    return std::make_shared<SharedFieldValue const>(previousField, space);
}

// Empty before assembly and also for the global support, where no dof is held. A reference into
// formed becomes invalid after build() or meshChanged().
fem::Array<int> const& ImpressedSourceField::getEssentialDofs() const {
    static fem::Array<int> const none;
    return formed ? formed->essential : none;
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
