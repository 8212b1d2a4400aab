/*
 * Joins three scalar functions into one vector and computes the normal of a boundary element.
 * CffVectorComponent asks each component for an engine when its own engine is made, and that
 * engine then fills one entry per component at each point. CffBoundaryNormal uses no other
 * function: its engine works from the element's Jacobian alone.
 */
#include "Core/Coefficients/CffVectorComponent.hpp"
#include "Core/Common/UniqueName.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace {
bool const
    OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<CffVectorComponent>("CffVectorComponent");
constexpr std::array<char const*, 3> keys{"x", "y", "z"};

// Names the first missing component: with y and z both null the message says "y".
void requireComponents(std::array<std::shared_ptr<CffScalarVariableInputTrait>, 3> const& components) {
    for (std::size_t i = 0; i < 3; ++i)
        if (!components[i])
            throw std::invalid_argument(fmt::format(
                "CffVectorComponent needs three scalar functions; component \"{}\" is missing.", keys[i]));
}
} // namespace

void CffVectorComponent::CffEngine::evaluate(fem::Vector& V, fem::ElementTransformation& T,
                                             fem::IntegrationPoint const& ip) const {
    for (int i = 0; i < 3; ++i)
        V(i) = const_cast<fem::Coefficient&>(*components[static_cast<std::size_t>(i)]).Eval(T, ip);
}

CffVectorComponent::CffVectorComponent(std::shared_ptr<CffScalarVariableInputTrait> const& x,
                                       std::shared_ptr<CffScalarVariableInputTrait> const& y,
                                       std::shared_ptr<CffScalarVariableInputTrait> const& z)
    : CffVectorVariableInputTrait("CffVectorComponent"), components{x, y, z} {
    requireComponents(components);
}

CffVectorComponent::CffVectorComponent(Properties const& properties)
    : CffVectorVariableInputTrait("CffVectorComponent") {
    load(properties);
}

std::shared_ptr<fem::VectorCoefficient const> CffVectorComponent::getEngine() const {
    requireComponents(components);
    return std::make_shared<CffEngine>(std::array<std::shared_ptr<fem::Coefficient const>, 3>{
        components[0]->getEngine(), components[1]->getEngine(), components[2]->getEngine()});
}

void CffVectorComponent::load(Properties const& properties) {
    std::array<std::shared_ptr<CffScalarVariableInputTrait>, 3> loaded;
    for (std::size_t i = 0; i < 3; ++i)
        Serialization::restore(properties, loaded[i], keys[i]);
    requireComponents(loaded);
    components = std::move(loaded);
}

void CffVectorComponent::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    for (std::size_t i = 0; i < 3; ++i)
        if (components[i])
            properties.save(keys[i], *components[i]);
        else
            properties.save(keys[i], nlohmann::json(nullptr));
}

void CffBoundaryNormal::CffEngine::evaluate(fem::Vector& V, fem::ElementTransformation& T,
                                            fem::IntegrationPoint const&) const {
    // The point argument is not used, so the caller must set the integration point on T before the
    // call.
    fem::DenseMatrix const& J = T.Jacobian();
    V.SetSize(3);
    // The third entry keeps this zero for an edge of a 2-D mesh.
    V = 0.0;
    // Swapping the two columns would flip the sign. Columns (2, 0, 0) and (0, 3, 0) give (0, 0,
    // 6), and (0, 0, 1) after the division.
    if (J.Height() == 3 && J.Width() == 2) {
        V(0) = J(1, 0) * J(2, 1) - J(2, 0) * J(1, 1);
        V(1) = J(2, 0) * J(0, 1) - J(0, 0) * J(2, 1);
        V(2) = J(0, 0) * J(1, 1) - J(1, 0) * J(0, 1);
    } else if (J.Height() == 2 && J.Width() == 1) {
        // An edge along +x with J = (2, 0) gives (0, −2, 0), then (0, −1, 0): the normal points to
        // the right of the edge's direction.
        V(0) = J(1, 0);
        V(1) = -J(0, 0);
    } else {
        throw std::invalid_argument(fmt::format(
            "BoundaryNormal: a boundary element of a 2-D or 3-D mesh is required, got a {}x{} Jacobian.",
            J.Height(), J.Width()));
    }
    // This length is the element's local area or length factor, so dividing by it removes the
    // element's size from the result.
    double const norm = std::sqrt(V(0) * V(0) + V(1) * V(1) + V(2) * V(2));
    V /= norm;
}
