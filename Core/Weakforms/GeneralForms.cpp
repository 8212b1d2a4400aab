/*
 * Picks the default quadrature rule of the general forms and turns a null coefficient into an
 * exception.
 */
#include "Core/Weakforms/GeneralForms.hpp"

#include "Core/Mesh/CheckMesh.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>

namespace ostrel::Core::WeakForms::forms_detail {

const fem::IntegrationRule& defaultRule(const fem::FiniteElement& trial, const fem::FiniteElement& test,
                                        const fem::ElementTransformation& T, int orderOffset,
                                        int orderReduction) {
    int w = 0;
    // The cached order needs a mesh element with a node field and a valid number.
    if (T.ElementType == fem::ElementTransformation::ELEMENT && T.mesh != nullptr &&
        T.mesh->GetNodes() != nullptr && T.ElementNo >= 0)
        w = ostrel::cachedEffectiveOrderW(*T.mesh, T.ElementNo);
    else
        w = T.OrderW();
    const int order = trial.GetOrder() + test.GetOrder() + orderOffset + w - orderReduction;
    // Orders 1 and 1 with offset 0, w 0 and reduction 3 give -1, hence degree 0.
    return fem::IntRules.Get(T.GetGeometryType(), std::max(order, 0));
}

void refuseNullCoefficient(const std::string& message) {
    // The throw still refuses if the assertion returns.
    assert_with_message(false, message);
    throw std::invalid_argument(message);
}

} // namespace ostrel::Core::WeakForms::forms_detail
