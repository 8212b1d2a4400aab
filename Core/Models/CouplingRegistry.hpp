#pragma once
// Models exchange physical quantities without knowing each other: a model that can supply a quantity
// registers a factory for it, a model that needs it asks the registry and gets an engine built by the
// provider at that moment. Providers of a quantity are kept in model-priority order.
#include "Fem/fem/coefficient.hpp"

#include <any>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

class ModelTrait;

namespace ostrel::Coupling {

/// Whether one provider (Single) or every provider (All) of a quantity is read.
enum class Combine : std::uint8_t { Single = 0, All = 1 };

template <class Q>
concept Quantity = requires {
    typename Q::Engine;
    { Q::combine } -> std::convertible_to<Combine>;
};

template <class Q>
concept SingleQuantity = Quantity<Q> && Q::combine == Combine::Single&& requires {
    { Q::name } -> std::convertible_to<std::string_view>;
};

template <class Q>
concept MultiQuantity = Quantity<Q> && Q::combine == Combine::All;

// `label` says what the quantity is in messages about who reads whom.
struct Temperature {
    using Engine = fem::Coefficient;
    static constexpr Combine combine = Combine::Single;
    static constexpr std::string_view name = "Temperature";
    static constexpr std::string_view label = "temperature";
};

struct VolumetricHeatSource {
    using Engine = fem::Coefficient;
    static constexpr Combine combine = Combine::All;
    static constexpr std::string_view label = "heat source";
};

struct SourceCurrentDensity {
    using Engine = fem::VectorCoefficient;
    static constexpr Combine combine = Combine::All;
    static constexpr std::string_view label = "source current density";
};

struct SourceCurrentDensityImag {
    using Engine = fem::VectorCoefficient;
    static constexpr Combine combine = Combine::All;
    static constexpr std::string_view label = "source current density";
};

class CouplingRegistry {
public:
    struct Entry {
        ModelTrait const* provider; // not owned
        int priority;
        std::any factory; // std::function<std::shared_ptr<Q::Engine const>()>
        /// What the provider offers, as its users know it (the name of its coefficient function,
        /// "Ohmic Heating"); may be empty.
        std::string description;
    };

    /// A model reading another one's output: the consumer must run after the provider to see the
    /// provider's result of the same iteration.
    struct Read {
        ModelTrait const* consumer;
        ModelTrait const* provider;
        std::string quantity; ///< the quantity's label
        auto operator<=>(Read const&) const = default;
    };

    /// While it lives, reads of the registry are noted as made by `consumer` (the model manager opens
    /// one around every call into a model). Reads made outside any scope (reports, scripts) are not
    /// noted.
    class ConsumerScope {
    public:
        ConsumerScope(CouplingRegistry const& registry, ModelTrait const* consumer)
            : registry(registry), previous(std::exchange(registry.consumer, consumer)) {}
        ~ConsumerScope() { registry.consumer = previous; }
        ConsumerScope(ConsumerScope const&) = delete;
        ConsumerScope& operator=(ConsumerScope const&) = delete;

    private:
        CouplingRegistry const& registry;
        ModelTrait const* previous;
    };

    /// A provider of a quantity with what it says it offers.
    struct Provision {
        ModelTrait const* provider;
        std::string description;
    };

    template <Quantity Q>
    using Factory = std::function<std::shared_ptr<typename Q::Engine const>()>;

    /// Registers (or replaces) the provider's factory; a second provider of a Single quantity throws.
    template <Quantity Q>
    void provide(ModelTrait const& provider, Factory<Q> factory, std::string description = {});

    /// The engine of the first (highest-priority) provider; throws when nobody provides.
    template <SingleQuantity Q>
    std::shared_ptr<typename Q::Engine const> get(std::string_view requester = {}) const;

    /// The engines of every provider in priority order; empty when nobody provides.
    template <MultiQuantity Q>
    std::vector<std::shared_ptr<typename Q::Engine const>> getAll() const;

    template <Quantity Q>
    bool has() const {
        return entries.count(std::type_index(typeid(Q))) != 0;
    }

    /// The providers of a quantity in priority order, without building engines or noting a read.
    template <Quantity Q>
    std::vector<Provision> providersOf() const;

    /// Every read noted so far (consumer, provider, quantity); a model never counts as reading itself.
    std::set<Read> const& reads() const { return noted; }

    /// Withdraws every entry of the model.
    void remove(ModelTrait const& model);
    /// Withdraws `previous` (may be null) and lets `model` provide; on failure the registry is unchanged.
    void replace(ModelTrait const* previous, ModelTrait const& model);

    static int priorityOf(ModelTrait const& model);
    static std::string nameOf(ModelTrait const& model);

private:
    std::vector<Entry>& listOf(std::type_index type) { return entries[type]; }
    void insertSorted(std::vector<Entry>& list, Entry entry);
    [[noreturn]] static void throwConflict(std::string_view quantity, ModelTrait const& first,
                                           ModelTrait const& second);
    [[noreturn]] static void throwMissing(std::string_view quantity, std::string_view requester);

    void note(std::vector<Entry> const& list, bool firstOnly, std::string_view quantity) const;

    std::unordered_map<std::type_index, std::vector<Entry>> entries;
    mutable ModelTrait const* consumer = nullptr;
    mutable std::set<Read> noted;
};

template <Quantity Q>
void CouplingRegistry::provide(ModelTrait const& provider, Factory<Q> factory, std::string description) {
    auto& list = listOf(std::type_index(typeid(Q)));
    if constexpr (Q::combine == Combine::Single) {
        if (!list.empty() && list.front().provider != &provider)
            throwConflict(Q::name, *list.front().provider, provider);
        list.clear();
    }
    std::erase_if(list, [&](Entry const& e) { return e.provider == &provider; });
    insertSorted(
        list, Entry{&provider, priorityOf(provider), std::any(std::move(factory)), std::move(description)});
}

template <SingleQuantity Q>
std::shared_ptr<typename Q::Engine const> CouplingRegistry::get(std::string_view requester) const {
    auto const found = entries.find(std::type_index(typeid(Q)));
    if (found == entries.end() || found->second.empty()) throwMissing(Q::name, requester);
    note(found->second, true, Q::label);
    return std::any_cast<Factory<Q> const&>(found->second.front().factory)();
}

template <MultiQuantity Q>
std::vector<std::shared_ptr<typename Q::Engine const>> CouplingRegistry::getAll() const {
    std::vector<std::shared_ptr<typename Q::Engine const>> engines;
    auto const found = entries.find(std::type_index(typeid(Q)));
    if (found == entries.end()) return engines;
    note(found->second, false, Q::label);
    for (auto const& entry : found->second)
        engines.push_back(std::any_cast<Factory<Q> const&>(entry.factory)());
    return engines;
}

template <Quantity Q>
std::vector<CouplingRegistry::Provision> CouplingRegistry::providersOf() const {
    std::vector<Provision> providers;
    auto const found = entries.find(std::type_index(typeid(Q)));
    if (found == entries.end()) return providers;
    for (auto const& entry : found->second)
        providers.push_back(Provision{entry.provider, entry.description});
    return providers;
}

/// The coupling registry of the current simulation's model manager.
CouplingRegistry const& registry();

/// The temperature engine: from the model that provides it, else from a user scalar coefficient function
/// named "Temperature"; throws naming the requester when neither exists.
std::shared_ptr<fem::Coefficient const> temperature(std::string_view requester);

} // namespace ostrel::Coupling
