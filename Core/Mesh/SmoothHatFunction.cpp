/*
 * Solves for a potential between 0 and 1 across a region of the mesh and derives a continuous
 * gradient and a unit normal from it. The constructor does the work in a fixed order: fix the
 * known dofs, assemble and solve, check the range of the result, then project the gradient.
 * Nothing is solved afterwards; the accessors hand out references to the stored fields or new
 * coefficients over them.
 */
#include "Core/Mesh/SmoothHatFunction.hpp"

#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Common/ApplicationException.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/DofExtraction.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include "Fem/general/error.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {

using Laplacian =
    Core::WeakForms::GeneralBilinearForm<Core::WeakForms::detail::DiffusionIntegratorFA, 2, false>;
using ExteriorPin = Core::WeakForms::GeneralBilinearForm<Core::WeakForms::detail::MassIntegratorFA, 0, false>;

/// ∇u/|∇u| of the gradient field; the zero vector where |∇u| < 1e-15.
class SmoothHatNormal : public VectorEngine<SmoothHatNormal> {
public:
    // The field coefficient takes a non-const pointer, hence the cast; the gradient is just read
    // here. It must outlive this object.
    explicit SmoothHatNormal(fem::GridFunction const& gradient)
        : VectorEngine<SmoothHatNormal>(gradient.FESpace()->GetVDim()),
          field(const_cast<fem::GridFunction*>(&gradient)) {}

    void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        field.Eval(V, T, ip);
        const double length = V.Norml2();
        // Written as a negation so that a NaN length also ends in the zero vector. A gradient (0,
        // 3, 4) becomes (0, 0.6, 0.8).
        if (!(length >= 1e-15))
            V = 0.0;
        else
            V /= length;
    }

private:
    // Eval of the fast field coefficient keeps no per-call state, so a const engine may use it.
    mutable FastVectorGridFunctionCoefficient field;
};

} // namespace

void SmoothHatFunction::checkPotentialRange(std::string const& name, double minimum, double maximum) {
    if (minimum >= -1e-6 && maximum <= 1.000001) return; // NaN fails both comparisons
    throw ApplicationException("SmoothHatFunction '{}': the potential lies in [{}, {}], outside [0, 1] - the "
                               "potential solve failed.",
                               name, minimum, maximum);
}

SmoothHatFunction::SmoothHatFunction(fem::Mesh& mesh, Marker const& region, Marker const& zero_volume,
                                     std::vector<int> const& boundary_elements, std::string const& name,
                                     int order) {
    const int dim = mesh.Dimension();
    scalarSpace = std::make_unique<FeSpaceHOne>(&mesh, order, dim, 1, fem::BasisType::GaussLobatto,
                                                fem::Ordering::byNODES);
    potential = std::make_unique<GfPotential>(*scalarSpace);
    fem::GridFunction& u = potential->getGridFunction();
    // Supplies the value 0 for the dofs of the zero volume, so the code below has to write just
    // the ones.
    u = 0.0;

    fem::Array<int> essential;
    DofExtraction::getEssentialTrueDofsVolume(*scalarSpace, zero_volume, essential);
    // One flag per dof, so a dof shared by several of the listed faces is entered once.
    std::vector<char> flagged(static_cast<std::size_t>(scalarSpace->GetVSize()), 0);
    fem::Array<int> dofs;
    for (const int b : boundary_elements) {
        if (b < 0 || b >= mesh.GetNBE())
            throw ApplicationException(
                "SmoothHatFunction '{}': boundary element {} is not one of the mesh's {} "
                "boundary elements.",
                name, b, mesh.GetNBE());
        scalarSpace->GetBdrElementDofs(b, dofs);
        // A negative entry encodes a dof with reversed sign as -1 - d, so -4 stands for dof 3.
        for (const int d : dofs)
            flagged[static_cast<std::size_t>(d >= 0 ? d : -1 - d)] = 1;
    }
    for (std::size_t d = 0; d < flagged.size(); ++d) {
        if (!flagged[d]) continue;
        // Written after the zeros, so a dof lying both on a listed face and in the zero volume
        // gets 1.
        u(static_cast<int>(d)) = 1.0;
        essential.Append(static_cast<int>(d));
    }
    // Unique drops equal neighbours, so the sort has to come first. Duplicates arise where the
    // faces touch the zero volume.
    essential.Sort();
    essential.Unique();

    {
        auto one = std::make_shared<CffConstantScalar::CffEngine>(1.0);
        WeakFormManager manager(*scalarSpace, AssemblyType::Legacy, false, MatrixType::General, false);
        manager.addForm<Laplacian>("SmoothHatFunction::Laplacian", region, 0, one);
        // Dofs away from the region get no entry from the Laplacian. The mass term on the
        // complement fills their rows, without which the matrix would be singular, and with no
        // source term it pulls them to 0.
        manager.addForm<ExteriorPin>("SmoothHatFunction::ExteriorPin", region.complement(mesh), 0, one);
        manager.getField(0).assembleAndFinalize();
        SolverAmg::Settings settings;
        settings.name = name;
        settings.relativeTolerance = 1e-10;
        settings.maxIterations = 2000;
        SolverAmg::solveDiagonal(manager, *potential, essential, settings);
    }

    double minimum = u.Size() > 0 ? u.Min() : 0.0, maximum = u.Size() > 0 ? u.Max() : 0.0;
    // Comparisons with NaN are false, so Min and Max can pass over one. This scan puts it into
    // both bounds, which the range check rejects.
    for (int i = 0; i < u.Size(); ++i)
        if (std::isnan(u(i))) minimum = maximum = u(i);
    Parallel::GlobalMin(minimum);
    Parallel::GlobalMax(maximum);
    // Checked before the gradient is built, so a failed solve throws out of the constructor.
    checkPotentialRange(name, minimum, maximum);

    vectorSpace = std::make_unique<FeSpaceHOne>(&mesh, order, dim, dim, fem::BasisType::GaussLobatto,
                                                fem::Ordering::byNODES);
    gradient = std::make_unique<fem::GridFunction>(vectorSpace.get());
    FastGradientGridFunctionCoefficient grad(&u);
    // The gradient of u jumps between elements, while this space holds one value per shared node;
    // the projection makes it continuous.
    gradient->ProjectCoefficient(grad, 0);
    fem::Vector tdofs;
    // Recomputes dependent dofs from the true ones, so the projected gradient conforms to its
    // space.
    gradient->GetTrueDofs(tdofs);
    gradient->SetFromTrueDofs(tdofs);
}

// Releases each field before the space it refers to, in reverse order of construction.
SmoothHatFunction::~SmoothHatFunction() {
    gradient.reset();
    vectorSpace.reset();
    potential.reset();
    scalarSpace.reset();
}

fem::GridFunction& SmoothHatFunction::getPotential() const {
    return potential->getGridFunction();
}

fem::GridFunction& SmoothHatFunction::getGradient() const {
    return *gradient;
}

std::shared_ptr<fem::Coefficient> SmoothHatFunction::getPotentialCoefficient() const {
    return std::make_shared<FastGridFunctionCoefficient>(&potential->getGridFunction(), 1);
}

// The division by the length happens at evaluation, after interpolation, so the normal has unit
// length between nodes too, not just at them.
std::shared_ptr<fem::VectorCoefficient> SmoothHatFunction::getNormalCoefficient() const {
    return std::make_shared<SmoothHatNormal>(*gradient);
}

} // namespace ostrel
