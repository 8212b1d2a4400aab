#pragma once
// What every output field of the transient magnetic model shares:
// - ModelReference: a field's weak hold on its model. Scripts may keep a field longer than the model
//   lives; asking such a field for an engine is refused instead of reading freed memory.
// - MagneticMaterialEngine: the per-material engine of the model's material properties (ν, μ, σ, Br,
//   stored energy). The element's attribute selects the engine of the material that claims it, the
//   later of two materials winning; an attribute no material claims gets the unclaimed value (NaN for
//   ν and μ, 0 for σ, Br and energy), so that a magnet's remanence or iron's reluctivity never leaks into
//   air. Its order is the largest of its engines' orders, −1 when one has none.
// - the orders of composite engines: a product adds its factors' orders, a sum takes the largest of its
//   terms', and both are −1 (open) as soon as one part is.
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CffMaterialEngine.hpp"
#include "Core/Coefficients/CoefficientOrder.hpp"
#include "Core/Mesh/Marker.hpp"

#include <memory>
#include <string_view>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

class TimeDomainMagneticModel;

/// Converts a model reference into a weak hold on the model (which lives in a shared pointer).
class ModelReference {
public:
    /// Refuses a model not held by a shared pointer.
    explicit ModelReference(TimeDomainMagneticModel const& model);
    /// The model; a model that is gone throws std::runtime_error naming `field`.
    TimeDomainMagneticModel const& get(std::string_view field) const;
    /// The shared model, null once it is gone.
    std::shared_ptr<TimeDomainMagneticModel const> lock() const { return model.lock(); }

private:
    std::weak_ptr<TimeDomainMagneticModel const> model;
};

/// The model's region by element attribute, for the outputs that are zero outside it. A model everywhere
/// covers every element without asking the mesh (engines are also made on models outside a simulation).
class ModelRegion {
public:
    explicit ModelRegion(Marker const& marker) : marker(marker), all(marker.isEverywhere()) {}
    bool contains(int attribute) const { return all || marker.contains(attribute); }

private:
    Marker marker;
    bool all;
};

enum class Unclaimed { NaN, Zero };

template <CffEngineValueType V>
class MagneticMaterialEngine : public CffMaterialEngineBase<V>,
                               public CffMaterialEngine_detail::Adaptor<V, MagneticMaterialEngine<V>> {
    using Adaptor = CffMaterialEngine_detail::Adaptor<V, MagneticMaterialEngine<V>>;
    using Engine = typename CffMaterialEngineBase<V>::Engine;

public:
    MagneticMaterialEngine() requires(V == CffEngineValueType::Scalar) = default;
    MagneticMaterialEngine() requires(V == CffEngineValueType::Vector) : Adaptor(3) {}
    MagneticMaterialEngine() requires(V == CffEngineValueType::Matrix) : Adaptor(3) {}

    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const
        requires(V == CffEngineValueType::Scalar) {
        return magneticEngineAt(T).Eval(T, ip);
    }
    void evaluate(fem::Vector& out, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const
        requires(V == CffEngineValueType::Vector) {
        magneticEngineAt(T).Eval(out, T, ip);
    }
    void evaluate(fem::DenseMatrix& out, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const
        requires(V == CffEngineValueType::Matrix) {
        magneticEngineAt(T).Eval(out, T, ip);
    }

protected:
    /// One engine per material in the model's order (`get` returns it, and must be reentrant; a material
    /// without the property gets the unclaimed value), then the unclaimed engine; the table maps each
    /// claimed attribute to its material's engine.
    template <class Model, class Get>
    void build(Model const& model, Get&& get, Unclaimed unclaimed) {
        auto const& materials = model.getMaterials();
        this->engines.clear();
        this->engines.reserve(materials.size() + 1);
        std::vector<std::pair<int, std::size_t>> claims;
        int largest = 0;
        for (auto const& material : materials) {
            std::shared_ptr<Engine const> engine = get(*material);
            if (!engine) engine = unclaimedEngine(unclaimed); // the material has no such term
            ostrel::require_reentrant(*engine, "CffMaterialEngine");
            auto const& attributes = material->getAttributes();
            for (int k = 0; k < attributes.Size(); ++k) {
                claims.emplace_back(attributes[k], this->engines.size());
                largest = std::max(largest, attributes[k]);
            }
            this->engines.push_back(std::move(engine));
        }
        this->engines.push_back(unclaimedEngine(unclaimed));
        this->table.assign(static_cast<std::size_t>(largest) + 1, this->engines.back().get());
        this->covered.assign(this->table.size(), 0);
        for (auto const& [attribute, index] : claims) // in order: a later material overwrites
            if (attribute >= 0) {
                this->table[static_cast<std::size_t>(attribute)] = this->engines[index].get();
                this->covered[static_cast<std::size_t>(attribute)] = 1;
            }
    }

protected:
    static std::shared_ptr<Engine const> unclaimedEngine(Unclaimed unclaimed) {
        if (unclaimed == Unclaimed::NaN) return CffMaterialEngine_detail::make_unassigned_engine<V>();
        if constexpr (V == CffEngineValueType::Scalar)
            return std::make_shared<CffConstantScalar::CffEngine>(0.0);
        else if constexpr (V == CffEngineValueType::Vector)
            return std::make_shared<CffConstantVector::CffEngine>(0.0, 0.0, 0.0);
        else
            return std::make_shared<CffConstantMatrix::CffEngine>(FixedMatrix::Null);
    }

    Engine& engineFor(int a) const {
        Engine const* engine = (a < 0 || static_cast<std::size_t>(a) >= this->table.size())
                                   ? this->engines.back().get()
                                   : this->table[static_cast<std::size_t>(a)];
        return const_cast<Engine&>(*engine); // engines evaluate reentrantly
    }

    /// The engine at T: on a boundary element or a face, the volume's beside it.
    Engine& magneticEngineAt(fem::ElementTransformation const& T) const {
        return this->sideEngine(T, [this](int a) -> Engine& { return engineFor(a); });
    }

private:
};

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
