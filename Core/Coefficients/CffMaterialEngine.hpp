#pragma once
// The engine behind a model's per-material property: each material supplies its own engine and covers a
// set of element attributes; at every point the engine of the material covering the element's attribute
// is evaluated. A model's property engine derives from CffMaterialEngine<V> and calls initialize (getter
// on the material) or initialize_with_model (getter taking the model) from its constructor.
//
// What the model offers: getMaterials(), its materials in insertion order (shared pointers; the list an
// AddMaterialsTrait keeps), each with getAttributes() (AttributesTrait: the attribute numbers it covers);
// and getMarker().getAssociatedAttributes() (MarkerTrait), the attributes the model acts on (used when
// unassigned attributes get the NaN engine). See Base/Traits/MaterialTraits.hpp.
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Coefficients/ElementBatch.hpp"
#include "Core/Mesh/VolumeSide.hpp"
#include "Fem/mesh/mesh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <vector>

template <CffEngineValueType V>
struct CoefficientTraits;
template <>
struct CoefficientTraits<CffEngineValueType::Scalar> {
    using CffEngineType = fem::Coefficient;
};
template <>
struct CoefficientTraits<CffEngineValueType::Vector> {
    using CffEngineType = fem::VectorCoefficient;
};
template <>
struct CoefficientTraits<CffEngineValueType::Matrix> {
    using CffEngineType = fem::MatrixCoefficient;
};

namespace CffMaterialEngine_detail {

/// The engine of attributes no material covers: NaN of the kind.
template <CffEngineValueType V>
std::shared_ptr<typename CoefficientTraits<V>::CffEngineType const> make_unassigned_engine() {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    if constexpr (V == CffEngineValueType::Scalar) {
        return std::make_shared<CffConstantScalar::CffEngine>(nan);
    } else if constexpr (V == CffEngineValueType::Vector) {
        return std::make_shared<CffConstantVector::CffEngine>(nan, nan, nan);
    } else {
        FixedMatrix m;
        static_cast<fem::DenseMatrix&>(m) = nan;
        return std::make_shared<CffConstantMatrix::CffEngine>(m);
    }
}

template <class Getter>
struct GetterClass;
template <class R, class C>
struct GetterClass<R (C::*)() const> {
    using type = C;
};
template <class R, class C, class M>
struct GetterClass<R (C::*)(M const&) const> {
    using type = C;
};

} // namespace CffMaterialEngine_detail

template <CffEngineValueType V>
class CffMaterialEngineBase : public ostrel::CoefficientOrderTrait {
public:
    using Engine = typename CoefficientTraits<V>::CffEngineType;
    /// Whole-element evaluation of one material's engine (scalar and vector kinds).
    using PointEngine =
        std::conditional_t<V == CffEngineValueType::Scalar, ostrel::ScalarPoints, ostrel::VectorPoints>;

    /// −1 when any material's engine does not state its order, else the largest order.
    int coefficientOrder() const override {
        int order = 0;
        for (auto const& engine : engines) {
            int const own = ostrel::coefficientOrderOf(*engine);
            if (own < 0 || order < 0) return -1;
            order = std::max(order, own);
        }
        return order;
    }

protected:
    /// Builds the attribute table; `get` returns one material's engine.
    template <class Model, class Get>
    void initialize_impl(Model const& model, Get&& get, bool add_unassigned) {
        std::unordered_map<int, std::size_t> byAttribute;
        auto const& materials = model.getMaterials();
        engines.clear();
        engines.reserve(materials.size() + (add_unassigned ? 1 : 0));
        for (auto const& material : materials) {
            std::shared_ptr<Engine const> engine = get(*material);
            if (!engine)
                throw std::invalid_argument(fmt::format(
                    "CffMaterialEngine: material {} of the model supplied no engine for the property.",
                    engines.size()));
            ostrel::require_reentrant(*engine, "CffMaterialEngine");
            auto const attributes = material->getAttributes();
            for (int k = 0; k < attributes.Size(); ++k)
                byAttribute[attributes[k]] = engines.size();
            engines.push_back(std::move(engine));
        }
        if (add_unassigned) {
            std::size_t const unassigned = engines.size();
            engines.push_back(CffMaterialEngine_detail::make_unassigned_engine<V>());
            auto const attributes = model.getMarker().getAssociatedAttributes();
            for (int k = 0; k < attributes.Size(); ++k)
                byAttribute.try_emplace(attributes[k], unassigned);
        }
        if (engines.empty())
            throw std::invalid_argument("CffMaterialEngine: the model has no material to take the property "
                                        "from (add a material, or let "
                                        "unassigned attributes evaluate to NaN).");
        int largest = 0;
        for (auto const& [attribute, index] : byAttribute)
            largest = std::max(largest, attribute);
        table.assign(static_cast<std::size_t>(largest) + 1, engines.front().get());
        covered.assign(table.size(), 0);
        for (auto const& [attribute, index] : byAttribute)
            if (attribute >= 0) {
                table[static_cast<std::size_t>(attribute)] = engines[index].get();
                covered[static_cast<std::size_t>(attribute)] = 1;
            }
        if constexpr (V != CffEngineValueType::Matrix) {
            pointEngines.clear();
            pointEngines.reserve(engines.size());
            for (auto const& engine : engines)
                pointEngines.emplace_back(*engine);
            pointTable.assign(table.size(), 0);
            for (auto const& [attribute, index] : byAttribute)
                if (attribute >= 0) pointTable[static_cast<std::size_t>(attribute)] = index;
        }
    }

public:
    /// The engine of attribute a for whole elements (scalar and vector kinds).
    PointEngine const& pointsFor(int a) const {
        return (a < 0 || static_cast<std::size_t>(a) >= pointTable.size())
                   ? pointEngines.front()
                   : pointEngines[pointTable[static_cast<std::size_t>(a)]];
    }

protected:
    /// The engine of attribute a; the first engine for attributes outside the table.
    Engine& engineFor(int a) const {
        Engine const* engine = (a < 0 || static_cast<std::size_t>(a) >= table.size())
                                   ? engines.front().get()
                                   : table[static_cast<std::size_t>(a)];
        return const_cast<Engine&>(*engine);
    }

    /// Whether attribute a is one of the model's (a material's, or of the marker with unassigned ones).
    bool covers(int a) const {
        return a >= 0 && static_cast<std::size_t>(a) < covered.size() && covered[static_cast<std::size_t>(a)];
    }

    /// The engine that applies at T. On a volume element that of its attribute; on a boundary element or a
    /// face that of the volume beside it (materials are listed by volume attributes; the face's own
    /// attribute is numbered apart from them). On a boundary element between two volumes whose materials
    /// differ the property jumps: where only one side is the model's, that side's; otherwise the face has
    /// no single value and the evaluation is refused, naming the face and both volumes. A face integrator
    /// that hands over the face's own map (not one of its two elements' maps) reads its first element's
    /// side, the side field values are read on there.
    Engine& engineAt(fem::ElementTransformation const& T) const {
        return sideEngine(T, [this](int a) -> Engine& { return engineFor(a); });
    }

    /// engineAt with the attribute table read by `lookup` (int -> Engine&).
    template <class Lookup>
    Engine& sideEngine(fem::ElementTransformation const& T, Lookup&& lookup) const {
        if (T.ElementType == fem::ElementTransformation::ELEMENT || T.mesh == nullptr)
            return lookup(T.Attribute);
        ostrel::VolumeSides const sides = ostrel::volumeSides(T);
        if (sides.first < 0 || sides.first >= T.mesh->GetNE()) return lookup(T.Attribute);
        int const a1 = T.mesh->GetAttribute(sides.first);
        Engine& first = lookup(a1);
        if (sides.second < 0 || sides.second >= T.mesh->GetNE()) return first;
        int const a2 = T.mesh->GetAttribute(sides.second);
        Engine& second = lookup(a2);
        if (&first == &second) return first;
        bool const in1 = covers(a1), in2 = covers(a2);
        if (in1 != in2) return in1 ? first : second;
        if (T.ElementType != fem::ElementTransformation::BDR_ELEMENT) return first;
        throw std::runtime_error(fmt::format(
            "A material property was asked for on a face of boundary attribute {} that lies between volume "
            "attributes {} and {}, whose materials differ: the property jumps across that face and has no "
            "single value there (evaluate it over a volume, or on faces with the model's material on one "
            "side only).",
            T.Attribute, a1, a2));
    }

    std::vector<std::shared_ptr<Engine const>> engines; // one per material, then the unassigned one
    std::vector<Engine const*> table;                   // by attribute number; points into engines
    std::vector<PointEngine> pointEngines;              // one per engine (scalar and vector kinds)
    std::vector<std::size_t> pointTable;                // by attribute number: index into pointEngines
    std::vector<char> covered;                          // by attribute number: the model's attributes
};

template <CffEngineValueType V>
class CffMaterialEngine;

namespace CffMaterialEngine_detail {
template <CffEngineValueType V, class Derived>
using Adaptor =
    std::conditional_t<V == CffEngineValueType::Scalar, ostrel::ScalarEngine<Derived>,
                       std::conditional_t<V == CffEngineValueType::Vector, ostrel::VectorEngine<Derived>,
                                          ostrel::MatrixEngine<Derived>>>;
} // namespace CffMaterialEngine_detail

namespace CffMaterialEngine_detail {
/// The whole-element interface of the scalar and vector kinds: the engine of the element's attribute
/// evaluates the element.
template <CffEngineValueType V, class Derived>
struct Batch {};
template <class Derived>
struct Batch<CffEngineValueType::Scalar, Derived> : ostrel::ScalarBatchEngine {
    bool evaluateAt(ostrel::ElementPoints const& points, double* values) const override {
        static_cast<Derived const&>(*this).pointsFor(points.attribute()).evaluate(points, values);
        return true;
    }
};
template <class Derived>
struct Batch<CffEngineValueType::Vector, Derived> : ostrel::VectorBatchEngine {
    bool evaluateAt(ostrel::ElementPoints const& points, double* values) const override {
        static_cast<Derived const&>(*this).pointsFor(points.attribute()).evaluate(points, values);
        return true;
    }
};
} // namespace CffMaterialEngine_detail

template <CffEngineValueType V>
class CffMaterialEngine : public CffMaterialEngineBase<V>,
                          public CffMaterialEngine_detail::Adaptor<V, CffMaterialEngine<V>>,
                          public CffMaterialEngine_detail::Batch<V, CffMaterialEngine<V>> {
    using Adaptor = CffMaterialEngine_detail::Adaptor<V, CffMaterialEngine<V>>;

public:
    CffMaterialEngine() requires(V == CffEngineValueType::Scalar) = default;
    CffMaterialEngine() requires(V == CffEngineValueType::Vector) : Adaptor(3) {}
    CffMaterialEngine() requires(V == CffEngineValueType::Matrix) : Adaptor(3) {}

    /// getter: a const member function of the material (trait) returning its engine.
    template <class Model, class Getter>
    void initialize(Model const& model, Getter getter, bool add_unassigned) {
        using Trait = typename CffMaterialEngine_detail::GetterClass<Getter>::type;
        this->initialize_impl(
            model, [&](auto const& material) { return (asTrait<Trait>(material).*getter)(); },
            add_unassigned);
    }

    /// getter: a const member function of the material (trait) taking the model.
    template <class Model, class Getter>
    void initialize_with_model(Model const& model, Getter getter, bool add_unassigned) {
        using Trait = typename CffMaterialEngine_detail::GetterClass<Getter>::type;
        this->initialize_impl(
            model, [&](auto const& material) { return (asTrait<Trait>(material).*getter)(model); },
            add_unassigned);
    }

    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const
        requires(V == CffEngineValueType::Scalar) {
        return this->engineAt(T).Eval(T, ip);
    }
    void evaluate(fem::Vector& out, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const
        requires(V == CffEngineValueType::Vector) {
        this->engineAt(T).Eval(out, T, ip);
    }
    void evaluate(fem::DenseMatrix& out, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const
        requires(V == CffEngineValueType::Matrix) {
        this->engineAt(T).Eval(out, T, ip);
    }

private:
    template <class Trait, class Material>
    static Trait const& asTrait(Material const& material) {
        if constexpr (std::is_base_of_v<Trait, Material>) {
            return material;
        } else {
            auto const* trait = dynamic_cast<Trait const*>(&material);
            if (!trait)
                throw std::invalid_argument(
                    "CffMaterialEngine: a material of the model does not provide the property.");
            return *trait;
        }
    }
};
