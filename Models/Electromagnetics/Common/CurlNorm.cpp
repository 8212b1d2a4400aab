/*
 * Integrates squared magnitudes over a mesh in two ways. For a finite-element field it keeps an
 * assembled matrix and evaluates a quadratic form, so repeated calls on an unchanged space skip
 * the assembly. For a field given as a coefficient it runs a quadrature loop and keeps nothing
 * between calls. Both return the square, so a caller wanting a norm takes the root.
 */
#include "Models/Electromagnetics/Common/CurlNorm.hpp"

#include "Core/Machine/PerformanceTracker.hpp"

#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_vecfe.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Fem/linalg/sparsemat.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace ostrel::Electromagnetics {

CurlNorm::CurlNorm() = default;
CurlNorm::~CurlNorm() = default;

double CurlNorm::squared(fem::FiniteElementSpace& fes, fem::Vector const& u) {
    // A space updated in place keeps its address, so the pointer alone would let a stale matrix
    // through; the sequence and size catch that.
    if (!matrix || space != &fes || sequence != fes.GetSequence() || size != fes.GetVSize()) {
        PerformanceTracker const scope("CurlNorm::assemble");
        fem::BilinearForm form(&fes);
        form.AddDomainIntegrator(new fem::CurlCurlIntegrator());
        form.Assemble();
        form.Finalize();
        // The form owns its matrix and ends with this block, hence the copy. The keys are stored
        // only afterwards, so an assembly that throws leaves the old matrix with its matching
        // keys.
        matrix = std::make_unique<fem::SparseMatrix>(form.SpMat());
        space = &fes;
        sequence = fes.GetSequence();
        size = fes.GetVSize();
    }
    if (u.Size() != size)
        throw std::invalid_argument(fmt::format(
            "CurlNorm: the field has {} values, its space {} degrees of freedom.", u.Size(), size));
    return matrix->InnerProduct(u, u);
}

double squared_field_norm(fem::Mesh& mesh, fem::VectorCoefficient const& field, int order) {
    PerformanceTracker const scope("squared_field_norm");
    auto& evaluable = const_cast<fem::VectorCoefficient&>(field); // engines evaluate reentrantly
    double sum = 0.0;
    fem::Vector value(3);
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::ElementTransformation* T = mesh.GetElementTransformation(e);
        fem::IntegrationRule const& rule = fem::IntRules.Get(mesh.GetElementGeometry(e), 2 * order + 2);
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            T->SetIntPoint(&ip);
            evaluable.Eval(value, *T, ip);
            // T->Weight() depends on the point set just above; it turns the reference weight into
            // a volume.
            sum += ip.weight * T->Weight() * (value * value);
        }
    }
    return sum;
}

} // namespace ostrel::Electromagnetics
