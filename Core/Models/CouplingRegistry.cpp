/*
 * Keeps the providers of each quantity sorted by priority, together with the set of reads made by
 * models. Registration goes through provide(), which hands its entry to insertSorted(); get() and
 * getAll() call note() before they run a factory. replace() swaps one model's entries as a single
 * step and builds on remove().
 */
#include "Core/Models/CouplingRegistry.hpp"

#include "Core/Models/ModelPriority.hpp"
#include "Core/Models/ModelTrait.hpp"

#include <algorithm>
#include <stdexcept>

namespace ostrel::Coupling {

void CouplingRegistry::insertSorted(std::vector<Entry>& list, Entry entry) {
    list.push_back(std::move(entry));
    // The stable sort keeps equal priorities in registration order, and the lowest number comes
    // first.
    std::stable_sort(list.begin(), list.end(),
                     [](Entry const& a, Entry const& b) { return a.priority < b.priority; });
}

void CouplingRegistry::note(std::vector<Entry> const& list, bool firstOnly, std::string_view quantity) const {
    if (!consumer) return;
    for (auto const& entry : list) {
        if (entry.provider != consumer) noted.insert(Read{consumer, entry.provider, std::string(quantity)});
        // A single read uses the front entry only, so the loop ends there even when that entry is
        // the consumer's own.
        if (firstOnly) break;
    }
}

void CouplingRegistry::remove(ModelTrait const& model) {
    std::erase_if(noted, [&](Read const& r) { return r.consumer == &model || r.provider == &model; });
    for (auto it = entries.begin(); it != entries.end();) {
        std::erase_if(it->second, [&](Entry const& e) { return e.provider == &model; });
        // has() tests only for the key, so a list that became empty must go too.
        it = it->second.empty() ? entries.erase(it) : std::next(it);
    }
}

void CouplingRegistry::replace(ModelTrait const* previous, ModelTrait const& model) {
    auto backup = entries;
    // remove() drops reads as well as entries, so both are copied for the rollback.
    auto backupReads = noted;
    try {
        if (previous) remove(*previous);
        model.provideCouplings(*this);
    } catch (...) {
        entries = std::move(backup);
        noted = std::move(backupReads);
        throw;
    }
}

int CouplingRegistry::priorityOf(ModelTrait const& model) {
    return ModelPriority::getPriority(model.getName());
}

std::string CouplingRegistry::nameOf(ModelTrait const& model) {
    return std::string(model.getName());
}

void CouplingRegistry::throwConflict(std::string_view quantity, ModelTrait const& first,
                                     ModelTrait const& second) {
    throw std::runtime_error("Coupling: '" + std::string(quantity) + "' is provided by both '" +
                             nameOf(first) + "' and '" + nameOf(second) + "'.");
}

void CouplingRegistry::throwMissing(std::string_view quantity, std::string_view requester) {
    std::string message = "Coupling: '" + std::string(quantity) + "' is required";
    if (!requester.empty()) message += " by '" + std::string(requester) + "'";
    throw std::runtime_error(message + " but no model provides it.");
}

} // namespace ostrel::Coupling
