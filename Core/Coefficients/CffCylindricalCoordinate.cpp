/*
 * Turns a vector function given in cylindrical components (radial, azimuthal, axial) about a
 * placed axis into world Cartesian components. At each point the engine finds the angle in the
 * local frame, evaluates the child there, turns its result into local x, y, z, and rotates that
 * into the world. A child is required, and the constructors, load and getEngine all check for it.
 */
#include "Core/Coefficients/CffCylindricalCoordinate.hpp"
#include "Core/Common/UniqueName.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <cmath>
#include <stdexcept>

namespace {
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<CffCylindricalCoordinate>("CffCylindricalCoordinate");

void requireChild(void const* child) {
    if (!child)
        throw std::invalid_argument("CffCylindricalCoordinate needs a vector function of the cylindrical "
                                    "components (v_r, v_phi, v_z); none was given.");
}
} // namespace

// The inverse is computed once here and takes world points to the local frame. `rotation` receives
// just the rotation part, as the vectors turned with it are directions and must not be shifted.
CffCylindricalCoordinate::CffEngine::CffEngine(ostrel::Types::RigidTransform const& transform,
                                               std::shared_ptr<fem::VectorCoefficient const> child)
    : VectorEngine(3), toLocal(ostrel::Types::inverse(transform)), child(std::move(child)) {
    rotation.rotation = transform.rotation;
}

void CffCylindricalCoordinate::CffEngine::evaluate(fem::Vector& V, fem::ElementTransformation& T,
                                                   fem::IntegrationPoint const& ip) const {
    FixedVector x;
    T.Transform(ip, x);
    FixedVector const p = toLocal.apply(x.GetData());
    double const rho = std::hypot(p(0), p(1));
    FixedVector w;
    // Eval is not callable on a const coefficient, hence the cast. The child is evaluated at the
    // same element and integration point, not at local coordinates.
    const_cast<fem::VectorCoefficient&>(*child).Eval(w, T, ip);
    // On the axis the angle is undefined; these defaults choose phi = 0, so the radial direction
    // is local x and nothing is divided by zero.
    double cosPhi = 1.0, sinPhi = 0.0;
    if (rho > 0.0) {
        cosPhi = p(0) / rho;
        sinPhi = p(1) / rho;
    }
    // Rotates (v_r, v_phi) by phi. At the local point (0, 2, 0), cosPhi is 0 and sinPhi is 1, so
    // the components (1, 0, 5) become (0, 1, 5): radial points along local y.
    double const a[3] = {std::fma(w(0), cosPhi, -w(1) * sinPhi), std::fma(w(0), sinPhi, w(1) * cosPhi), w(2)};
    FixedVector const world = rotation.rotate(a);
    for (int i = 0; i < 3; ++i)
        V(i) = world(i);
}

CffCylindricalCoordinate::CffCylindricalCoordinate(ostrel::Types::RigidTransform const& transform,
                                                   std::shared_ptr<CffVectorVariableInputTrait> child)
    : CffVectorVariableInputTrait("CffCylindricalCoordinate"), transform(transform), child(std::move(child)) {
    // `this->` is needed: the parameter of the same name has been moved from and is null.
    requireChild(this->child.get());
}

CffCylindricalCoordinate::CffCylindricalCoordinate(Properties const& properties)
    : CffVectorVariableInputTrait("CffCylindricalCoordinate") {
    load(properties);
}

std::shared_ptr<fem::VectorCoefficient const> CffCylindricalCoordinate::getEngine() const {
    requireChild(child.get());
    // The engine shares ownership of the child's engine and holds its own transforms, so it does
    // not refer back to this object.
    return std::make_shared<CffEngine>(transform, child->getEngine());
}

void CffCylindricalCoordinate::load(Properties const& properties) {
    // Both parts are read into locals and checked before the members are assigned, so a throw
    // leaves the object with its former transform and child.
    ostrel::Types::RigidTransform newTransform;
    properties.load(newTransform, "Transform");
    std::shared_ptr<CffVectorVariableInputTrait> newChild;
    Serialization::restore(properties, newChild, "Vector");
    requireChild(newChild.get());
    transform = newTransform;
    child = std::move(newChild);
}

void CffCylindricalCoordinate::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Transform", nlohmann::json(transform));
    if (child)
        properties.save("Vector", *child);
    else
        properties.save("Vector", nlohmann::json(nullptr));
}
