#pragma once
// The partition model: a mesh-level model that solves nothing. It publishes each cell's owning process
// as "Partition Index" and lets a script announce a rebalance, which every model, its fields and the
// mesh fields then follow. It moves no cell itself.
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/SerializableObject.hpp"

namespace ostrel::Models::Partition {

/// The process holding each cell; one value per cell.
class CffPartitionIndex : public CffScalarVariableTrait {
public:
    class CffEngine : public ostrel::ScalarEngine<CffEngine> {
    public:
        CffEngine();
        double evaluate(fem::ElementTransformation&, fem::IntegrationPoint const&) const { return process; }

    private:
        double process; // taken once, when the engine is made
    };

    std::string_view getName() const override { return "Partition Index"; }
    FieldSupport getFieldSupport() const override { return FieldSupport::Cell; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override {
        return std::make_shared<CffEngine>();
    }
};

class PartitionModel : public ModelTrait, public SerializableObject {
public:
    static constexpr std::string_view className = "ostrel.Models.PartitionModel";

    PartitionModel();
    /// The properties are not read: the model has no state of its own.
    explicit PartitionModel(Properties const& properties);

    std::string_view getName() const override { return className; }
    void load(Properties const&) override {}
    void save(Properties& properties) const override;

    void registerCoefficientFunctions(CoefficientFunctionManager& manager) override;
    bool initialize(Domain const&) override { return true; }
    std::optional<double> solve() override { return std::nullopt; }
    bool showResidual() const override { return false; }

    /// Announces a rebalance of the simulation's mesh to every initialised model and the mesh fields.
    void rebalance();
};

} // namespace ostrel::Models::Partition
