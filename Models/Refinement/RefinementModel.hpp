#pragma once
// The refinement model: the one place where the simulation's mesh is refined. It sits in the model
// manager like a physics model but solves nothing; scripts call its operations between solves. Every
// operation that changes the mesh announces it through signalMeshChange, so that the models, their
// fields and the mesh fields follow. It publishes "Refinement Level", how often each cell has been
// refined (−1 on a conforming mesh, which keeps no refinement hierarchy).
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Refinement/RefinementTraits.hpp"

#include <memory>
#include <optional>
#include <string_view>

namespace ostrel::Models::Refinement {

/// Each cell's depth in the refinement hierarchy; −1 on a conforming mesh. One value per cell.
class CffRefinementLevel : public CffScalarVariableTrait {
public:
    class CffEngine : public ostrel::ScalarEngine<CffEngine> {
    public:
        double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

    private:
        double conforming = -1.0;
    };

    std::string_view getName() const override { return "Refinement Level"; }
    FieldSupport getFieldSupport() const override { return FieldSupport::Cell; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override {
        return std::make_shared<CffEngine>();
    }
};

class RefinementModel : public ModelTrait, public SerializableObject {
public:
    static constexpr std::string_view className = "ostrel.Models.RefinementModel";

    RefinementModel();
    /// The properties are not read: the model has no state of its own.
    explicit RefinementModel(Properties const& properties);

    std::string_view getName() const override { return className; }
    void load(Properties const&) override {}
    void save(Properties& properties) const override;

    void registerCoefficientFunctions(CoefficientFunctionManager& manager) override;
    bool initialize(Domain const&) override { return true; }
    std::optional<double> solve() override { return std::nullopt; }
    bool showResidual() const override { return false; }
    /// Keeps the mesh fields on a reloaded mesh; other events need nothing here.
    void meshChange(MeshChangeEvent event, MeshChangeContext const& context) override;

    /// Refines the cells that the initialised refinement participants mark (duplicates once). With
    /// a positive `maxRelativeIncrease` at most that fraction of the local cells is refined, the
    /// first marks kept.
    void refineMesh(std::optional<double> maxRelativeIncrease);
    /// Lets every initialised order-refinement participant raise its orders.
    void refineOrder();
    /// Splits every cell.
    void uniformRefinement() const;
    /// Refines the cells in which `phi` takes both signs at the points of a rule of order
    /// `sampleOrder`, and (on a mesh with a refinement hierarchy) the cells whose level is more than
    /// `maxRefinementContrast` below a neighbour's.
    void refineAlongInterface(std::shared_ptr<CffScalarVariableTrait> const& phi, int sampleOrder,
                              int maxRefinementContrast);
    /// One pass of the level-contrast rule alone.
    void equilibrateRefinement(int maxRefinementContrast);
};

} // namespace ostrel::Models::Refinement
