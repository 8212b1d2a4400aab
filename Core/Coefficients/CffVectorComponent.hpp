#pragma once
// CffVectorComponent: a vector assembled from three scalar functions (x, y, z), persistent.
// CffBoundaryNormal: the unit normal of a boundary element at the point, oriented by the element's
// parametrisation (no flip towards the outside); its engine is also made directly by conditions and reports.
#include "Core/Coefficients/CffTraits.hpp"

#include <array>
#include <memory>

class CffVectorComponent : public CffVectorVariableInputTrait {
public:
    class CffEngine : public ostrel::VectorEngine<CffEngine> {
    public:
        explicit CffEngine(std::array<std::shared_ptr<fem::Coefficient const>, 3> components)
            : VectorEngine(3), components(std::move(components)) {}
        /// V has three entries (sized by the engine base).
        void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

    private:
        std::array<std::shared_ptr<fem::Coefficient const>, 3> components;
    };

    /// All three components are required.
    CffVectorComponent(std::shared_ptr<CffScalarVariableInputTrait> const& x,
                       std::shared_ptr<CffScalarVariableInputTrait> const& y,
                       std::shared_ptr<CffScalarVariableInputTrait> const& z);
    explicit CffVectorComponent(Properties const& properties);

    std::string_view getName() const override { return "CffVectorComponent"; }
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override;

    /// Reads "x", "y", "z", each re-created by its own class; a missing one is refused and the function
    /// keeps what it had.
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

private:
    std::array<std::shared_ptr<CffScalarVariableInputTrait>, 3> components;
};

class CffBoundaryNormal : public CffVectorVariableTrait {
public:
    class CffEngine : public ostrel::VectorEngine<CffEngine> {
    public:
        CffEngine() : VectorEngine(3) {}
        /// The normalised orthogonal vector of the Jacobian at T's current point: J₀ × J₁ for a face of a
        /// 3-D mesh, (J₁₀, −J₀₀, 0) for an edge of a 2-D mesh. A degenerate Jacobian gives NaN.
        void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;
    };

    std::string_view getName() const override { return "BoundaryNormal"; }
    bool isInternalOnly() const override { return false; }
    Dimension getDimension() const override { return Dimension{}; }
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override {
        return std::make_shared<CffEngine>();
    }
};
