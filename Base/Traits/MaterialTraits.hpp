#pragma once
// What materials and conditions are made of, and the lists a model keeps of them.
//
// A material covers a set of element attributes and a marker; a condition acts on a marker and says
// which kinds of marker it is meant for. A model keeps one list per material or condition interface
// it accepts (AddMaterialsTrait<T>, AddConditionsTrait<T>), in the order the script added them; the
// per-material coefficient engines walk that list. Every change of a list marks the model changed
// (ModelTrait::markChanged), so the next run validates and rebuilds it.
#include "Core/Mesh/Marker.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Mesh/MarkerTrait.hpp"
#include "Core/Models/SetupSummary.hpp"
#include "Core/Serialization/NameTrait.hpp"
#include "Fem/general/array.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

/// Anything covering a set of element attributes.
class AttributesTrait {
public:
    virtual ~AttributesTrait() = default;
    virtual fem::Array<int> const& getAttributes() const = 0;
};

/// Base of every material; inherited virtually, so a material interface and its implementation can
/// both derive from it and the material stays one name, one attribute list and one marker.
class MaterialTrait : public virtual NameTrait, public virtual AttributesTrait, public virtual MarkerTrait {
public:
    ~MaterialTrait() override = default;
};

/// Base of every condition. supportedEntities() is the bit mask of the Where kinds the condition is
/// meant for; it states intent and enforces nothing.
class ConditionTrait : public virtual NameTrait, public virtual MarkerTrait {
public:
    using EntityMask = std::underlying_type_t<Where>;
    ~ConditionTrait() override = default;
    virtual EntityMask supportedEntities() const = 0;
};

/// Marks the model that holds a material or condition list changed; `list` is the list's base
/// sub-object of the model (a list held by anything else marks nothing).
template <class List>
void mark_model_changed(List* list) {
    if (auto* model = dynamic_cast<ModelTrait*>(list)) model->markChanged();
}

/// Refuses an edit of a list held by a model that a load replaced (ModelTrait::refuseEditOnceReplaced).
template <class List>
void refuse_edit_of_replaced_model(List const* list) {
    if (auto const* model = dynamic_cast<ModelTrait const*>(list)) model->refuseEditOnceReplaced();
}

/// A model's list of materials of one interface T, in insertion order. Duplicates are kept: adding
/// the same material twice lists it twice, as the script asked.
template <class T>
class AddMaterialsTrait {
public:
    using MaterialPtr = std::shared_ptr<T>;
    virtual ~AddMaterialsTrait() = default;

    virtual void addMaterial(MaterialPtr material) {
        refuse_edit_of_replaced_model(this);
        if (!material) throw std::invalid_argument("addMaterial: the material is null.");
        materials.push_back(std::move(material));
        mark_model_changed(this);
    }
    /// All or nothing: a null entry leaves the list as it was.
    virtual void addMaterials(std::vector<MaterialPtr> const& added) {
        refuse_edit_of_replaced_model(this);
        for (auto const& material : added)
            if (!material) throw std::invalid_argument("addMaterials: a material in the list is null.");
        materials.insert(materials.end(), added.begin(), added.end());
        mark_model_changed(this);
    }
    virtual void clearMaterials() {
        refuse_edit_of_replaced_model(this);
        materials.clear();
        mark_model_changed(this);
    }
    std::vector<MaterialPtr> const& getMaterials() const { return materials; }

protected:
    std::vector<MaterialPtr> materials;
};

/// A model's list of conditions of one interface T, in insertion order; as AddMaterialsTrait.
template <class T>
class AddConditionsTrait : public ConditionListTrait {
public:
    using ConditionPtr = std::shared_ptr<T>;
    ~AddConditionsTrait() override = default;

    std::vector<ConditionTrait const*> listConditions() const override {
        std::vector<ConditionTrait const*> list;
        for (auto const& condition : conditions)
            if (auto const* base = dynamic_cast<ConditionTrait const*>(condition.get())) list.push_back(base);
        return list;
    }

    virtual void addCondition(ConditionPtr condition) {
        refuse_edit_of_replaced_model(this);
        if (!condition) throw std::invalid_argument("addCondition: the condition is null.");
        conditions.push_back(std::move(condition));
        mark_model_changed(this);
    }
    /// All or nothing: a null entry leaves the list as it was.
    virtual void addConditions(std::vector<ConditionPtr> const& added) {
        refuse_edit_of_replaced_model(this);
        for (auto const& condition : added)
            if (!condition) throw std::invalid_argument("addConditions: a condition in the list is null.");
        conditions.insert(conditions.end(), added.begin(), added.end());
        mark_model_changed(this);
    }
    virtual void clearConditions() {
        refuse_edit_of_replaced_model(this);
        conditions.clear();
        mark_model_changed(this);
    }
    std::vector<ConditionPtr> const& getConditions() const { return conditions; }

protected:
    std::vector<ConditionPtr> conditions;
};

/// The boundary attributes of every condition of type C among the model's conditions (in list order),
/// sorted, each once, without those listed in `exclude`.
template <class C, class Model>
fem::Array<int> get_condition_attributes(Model const& model, fem::Array<int> const& exclude) {
    std::vector<int> attributes;
    for (auto const& condition : model.getConditions()) {
        auto const* typed = dynamic_cast<C const*>(condition.get());
        if (!typed) continue;
        fem::Array<int> const& own = typed->getMarker().getAssociatedAttributes();
        attributes.insert(attributes.end(), own.begin(), own.end());
    }
    std::sort(attributes.begin(), attributes.end());
    attributes.erase(std::unique(attributes.begin(), attributes.end()), attributes.end());
    std::erase_if(attributes, [&](int a) { return exclude.Find(a) >= 0; });
    fem::Array<int> result(static_cast<int>(attributes.size()));
    for (int k = 0; k < result.Size(); ++k)
        result[k] = attributes[static_cast<std::size_t>(k)];
    return result;
}
