/*
 * Joins the loss laws of separate materials into one scalar function over the mesh, and marks the
 * regions of those materials in the eddy-current-suppression field. The registered coefficient
 * function refers back to the model and builds a fresh engine on request; that engine collects one
 * law per material and resolves them into a table indexed by volume attribute. A point evaluation
 * is then a table lookup followed by a call to the law. An engine keeps the set of materials it
 * was built from, so materials added later appear only in engines made afterwards.
 */
#include "Models/Electromagnetics/Modules/CoreLoss/CoreLossModel.hpp"
#include "Core/Mesh/VolumeSide.hpp"

#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Common/UniqueName.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/MeshField.hpp"
#include "Models/Electromagnetics/Common/VarEddyCurrentSuppression.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

namespace ostrel::Electromagnetics::CoreLoss {

namespace {
bool const
    OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<CoreLossModel>(CoreLossModel::className);

// Looks the model up on each call instead of storing it, so the answer follows whichever
// simulation is current.
std::shared_ptr<TimeHarmonicMagnetic::TimeHarmonicMagneticModel> harmonicModel() {
    Simulation* simulation = Simulation::currentOrNull();
    if (!simulation)
        throw std::runtime_error(
            "CoreLossModel: the core loss needs a simulation with a time-harmonic magnetic "
            "model, and no simulation exists.");
    return simulation->getModelManager()->has<TimeHarmonicMagnetic::TimeHarmonicMagneticModel>(true);
}
} // namespace

/// The law of the material holding the element's attribute; NaN for every other attribute.
class CffCoreLoss::CffEngine : public ostrel::ScalarEngine<CffEngine> {
public:
    explicit CffEngine(CoreLossModel const& model) {
        Marker const& domain = model.getMarker(); // refuses without a time-harmonic model
        (void)domain;
        // Pairs of attribute and index into laws. The table can be sized only once the largest
        // attribute is known, so the pairs are collected first.
        std::vector<std::pair<int, std::size_t>> mapped;
        for (auto const& material : model.getMaterials()) {
            auto law = material->getCoreLossFunction();
            if (!law)
                throw std::invalid_argument(fmt::format(
                    "CoreLossModel: material '{}' supplied no loss function.", material->getName()));
            ostrel::require_reentrant(*law, "CffMaterialEngine");
            auto const& attributes = material->getAttributes();
            // laws.size() is the index this law will take, which holds only because the push_back
            // comes after the loop.
            for (int k = 0; k < attributes.Size(); ++k)
                mapped.emplace_back(attributes[k], laws.size());
            laws.push_back(std::move(law));
        }
        // Starting at −1 gives an empty table when no material has attributes, and every point
        // then evaluates to NaN. With attributes 2 and 5 the table gets 6 entries, of which 0, 1,
        // 3 and 4 stay null.
        int largest = -1;
        for (auto const& [attribute, index] : mapped)
            largest = std::max(largest, attribute);
        table.assign(static_cast<std::size_t>(largest + 1), nullptr);
        // The raw pointers stay valid because laws owns the engines for as long as the table
        // exists. If the first material holds {1, 2} and the second {2, 3}, entry 2 ends up with
        // the second law.
        for (auto const& [attribute, index] : mapped) // later materials overwrite earlier ones
            if (attribute >= 0) table[static_cast<std::size_t>(attribute)] = laws[index].get();
    }
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        int const a = ostrel::volumeAttribute(T);
        // The order matters: a negative attribute must be ruled out before the cast to an unsigned
        // index, and the range before the table is read.
        if (a < 0 || static_cast<std::size_t>(a) >= table.size() || !table[static_cast<std::size_t>(a)])
            return std::numeric_limits<double>::quiet_NaN();
        return const_cast<fem::Coefficient&>(*table[static_cast<std::size_t>(a)]).Eval(T, ip);
    }

private:
    std::vector<std::shared_ptr<fem::Coefficient const>> laws;
    std::vector<fem::Coefficient const*> table; // by attribute; null where no material claims it
};

// Each call gathers the materials anew, so a missing time-harmonic model or a material without a
// law is reported here, not when the function is registered.
std::shared_ptr<fem::Coefficient const> CffCoreLoss::getEngine() const {
    return std::make_shared<CffEngine const>(model);
}

CoreLossModel::CoreLossModel() : SerializableObject(className) {}

CoreLossModel::CoreLossModel(Properties const& properties) : SerializableObject(className) {
    if (properties.hasKey("Materials"))
        addMaterials(Serialization::restoreList<CoreLossMaterialTrait>(properties, "Materials"));
}

void CoreLossModel::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    nlohmann::json saved = nlohmann::json::array();
    for (auto const& material : materials) {
        // Each material writes into its own Properties, so equal keys such as "Name" do not
        // overwrite each other.
        Properties child;
        material->save(child);
        saved.push_back(child.getJson());
    }
    properties.save("Materials", saved);
}

void CoreLossModel::registerCoefficientFunctions(CoefficientFunctionManager& manager) {
    // The registered function keeps a reference to this model, which must therefore outlive its
    // use.
    manager.registerCff(std::make_shared<CffCoreLoss>(*this));
}

bool CoreLossModel::initializeSolution() {
    // Starts with no region selected and takes the union of the materials' markers.
    Marker regions(Where::Volume, false);
    for (auto const& material : materials)
        regions |= material->getMarker();
    Simulation* simulation = Simulation::currentOrNull();
    if (!simulation) return false;
    Mesh const& mesh = *simulation->getMesh();
    auto field = MeshFieldManager::get<Common::VarEddyCurrentSuppression>(mesh.getParMesh());
    // Without materials the field is left as it is.
    if (!materials.empty()) fill(mesh, field, regions, 2.0);
    return false;
}

Marker const& CoreLossModel::getMarker() const {
    return harmonicModel()->getMarker();
}

} // namespace ostrel::Electromagnetics::CoreLoss
