#pragma once
// A vector given in the cylindrical basis of a placed frame, returned in world components:
// v = R·(v_r ê_r(φ) + v_φ ê_φ(φ) + v_z ê_z), φ the azimuth of the point in the local frame (the local z axis
// is the cylinder axis; a point on the axis counts as φ = 0). The child function supplies (v_r, v_φ, v_z).
#include "Base/Types/RigidTransform.hpp"
#include "Core/Coefficients/CffTraits.hpp"

#include <memory>

class CffCylindricalCoordinate : public CffVectorVariableInputTrait {
public:
    class CffEngine : public ostrel::VectorEngine<CffEngine> {
    public:
        CffEngine(ostrel::Types::RigidTransform const& transform,
                  std::shared_ptr<fem::VectorCoefficient const> child);
        /// V has three entries (sized by the engine base).
        void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

    private:
        ostrel::Types::RigidTransform toLocal;  // the inverse of the function's transform
        ostrel::Types::RigidTransform rotation; // R, no translation
        std::shared_ptr<fem::VectorCoefficient const> child;
    };

    /// The child is required (an empty pointer is refused).
    CffCylindricalCoordinate(ostrel::Types::RigidTransform const& transform,
                             std::shared_ptr<CffVectorVariableInputTrait> child);
    explicit CffCylindricalCoordinate(Properties const& properties);

    std::string_view getName() const override { return "CffCylindricalCoordinate"; }
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override;
    ostrel::Types::RigidTransform const& getTransform() const { return transform; }

    /// Reads "Transform" and the child under "Vector"; a document without a child is refused and the
    /// function keeps what it had.
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

private:
    ostrel::Types::RigidTransform transform;
    std::shared_ptr<CffVectorVariableInputTrait> child;
};
