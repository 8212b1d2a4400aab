/*
 * Asks a manager's initialised models in run order, stopping at the first that throws; a null
 * observer, or one that is no model manager, fails the cast and asks nobody.
 */
#include "Core/Models/MeshChangeCheck.hpp"

#include "Core/Models/ModelManager.hpp"

void checkMeshChange(ModelManager const& models, MeshChangeEvent event) {
    for (auto const& model : models.getModelsInRunOrder())
        if (auto const* refusing = dynamic_cast<MeshChangeRefusalTrait const*>(model.get()))
            if (model->isInitialized()) refusing->checkMeshChange(event);
}

void checkMeshChange(MeshChangeObserver const* observer, MeshChangeEvent event) {
    if (auto const* models = dynamic_cast<ModelManager const*>(observer)) checkMeshChange(*models, event);
}
