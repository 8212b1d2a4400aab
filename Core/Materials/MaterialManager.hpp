#pragma once
// The simulation-wide place for materials. Materials live in the models that use them, so the manager holds
// none of its own: it gives a saved simulation its "MaterialManager" child and the simulation something to
// return from getMaterialManager.
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/SerializableObject.hpp"

class MaterialManager : public SerializableObject, public SerializationTrait {
public:
    MaterialManager();
    explicit MaterialManager(Properties const& properties);

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;
};
