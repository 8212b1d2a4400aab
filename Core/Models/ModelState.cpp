/*
 * Lets a model's fields and numbers be copied out and written back through one list of named
 * entries. Each listing method wraps a piece of the model's storage, or a getter and setter, into
 * size, read and write functions that work on plain doubles. Capture runs the read functions in
 * list order; restore looks each entry up by name, checks it and then runs the write functions.
 * Entries hold pointers or callbacks instead of values, so what they refer to must outlive the
 * list.
 */
#include "Core/Models/ModelState.hpp"

#include "Fem/linalg/vector.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace ostrel {

// The pointer leads into the snapshot's own vector, so it is good only while the snapshot lives
// and its entries are not changed.
StateSnapshot::Entry const* StateSnapshot::find(std::string_view name) const {
    for (auto const& entry : entries)
        if (entry.name == name) return &entry;
    return nullptr;
}

std::size_t StateSnapshot::valueCount() const {
    std::size_t count = 0;
    for (auto const& entry : entries)
        count += entry.values.size();
    return count;
}

// Restore matches by name and find returns the first hit, so with a duplicate both entries would
// be given the first one's values.
void ModelState::add(Entry entry) {
    for (auto const& existing : entries)
        if (existing.name == entry.name)
            throw std::logic_error(fmt::format("ModelState: the entry \"{}\" is listed twice", entry.name));
    entries.push_back(std::move(entry));
}

void ModelState::field(std::string name, fem::Vector& values) {
    fem::Vector* const v = &values;
    // The size is asked anew at each call, so restore compares with the vector's present length.
    // The write copies without a bounds check and relies on that comparison, which the false for
    // resizable turns on.
    add({std::move(name), false, [v] { return static_cast<std::size_t>(v->Size()); },
         [v](std::vector<double>& out) {
             double const* data = v->HostRead();
             out.assign(data, data + v->Size());
         },
         [v](std::vector<double> const& in) { std::copy(in.begin(), in.end(), v->HostWrite()); }});
}

void ModelState::field(std::string name, fem::Vector* values) {
    // A null field adds no entry, and restore then passes over a saved value of that name, because
    // it walks the listed entries only.
    if (values) field(std::move(name), *values);
}

void ModelState::values(std::string name, std::vector<double>& values) {
    std::vector<double>* const v = &values;
    add({std::move(name), true, [v] { return v->size(); }, [v](std::vector<double>& out) { out = *v; },
         [v](std::vector<double> const& in) { *v = in; }});
}

void ModelState::list(std::string name, std::function<std::vector<double>()> get,
                      std::function<void(std::vector<double> const&)> set) {
    add({std::move(name), true, [get] { return get().size(); },
         [get](std::vector<double>& out) { out = get(); }, std::move(set)});
}

void ModelState::optionalList(std::string name, std::function<std::vector<double>()> get,
                              std::function<void(std::vector<double> const&)> set) {
    // The last true marks the entry optional, which lets restore skip it when the snapshot lacks
    // it.
    add({std::move(name), true, [get] { return get().size(); },
         [get](std::vector<double>& out) { out = get(); }, std::move(set), true});
}

void ModelState::number(std::string name, double& value) {
    double* const v = &value;
    // Not resizable with size 1, so restore has refused any other length before in[0] is read.
    add({std::move(name), false, [] { return std::size_t{1}; }, [v](std::vector<double>& out) { out = {*v}; },
         [v](std::vector<double> const& in) { *v = in[0]; }});
}

void ModelState::optionalNumber(std::string name, std::function<std::vector<double>()> get,
                                std::function<void(std::vector<double> const&)> set) {
    // Resizable, so that a saved empty list can replace a present number and the other way round;
    // set receives the empty list when the number was absent.
    add({std::move(name), true, [get] { return get().size(); },
         [get](std::vector<double>& out) { out = get(); },
         [set = std::move(set)](std::vector<double> const& in) {
             if (in.size() > 1)
                 throw std::runtime_error("ModelState: an optional number holds more than one value");
             set(in);
         }});
}

void ModelState::integer(std::string name, std::int64_t& value) {
    std::int64_t* const v = &value;
    // Rounds instead of truncating, so a stored 2.9999999 comes back as 3, not 2.
    add({std::move(name), false, [] { return std::size_t{1}; },
         [v](std::vector<double>& out) { out = {static_cast<double>(*v)}; },
         [v](std::vector<double> const& in) { *v = static_cast<std::int64_t>(std::llround(in[0])); }});
}

void ModelState::flag(std::string name, bool& value) {
    bool* const v = &value;
    add({std::move(name), false, [] { return std::size_t{1}; },
         [v](std::vector<double>& out) { out = {*v ? 1.0 : 0.0}; },
         [v](std::vector<double> const& in) { *v = in[0] != 0.0; }});
}

StateSnapshot ModelState::capture(std::string model, bool solved) const {
    StateSnapshot snapshot;
    snapshot.model = std::move(model);
    snapshot.solved = solved;
    snapshot.entries.reserve(entries.size());
    for (auto const& entry : entries) {
        StateSnapshot::Entry& copy = snapshot.entries.emplace_back();
        copy.name = entry.name;
        copy.resizable = entry.resizable;
        entry.read(copy.values);
    }
    return snapshot;
}

void ModelState::restore(StateSnapshot const& snapshot, std::string_view source) const {
    std::vector<StateSnapshot::Entry const*> matched;
    matched.reserve(entries.size());
    for (auto const& entry : entries) {
        StateSnapshot::Entry const* saved = snapshot.find(entry.name);
        if (!saved && entry.optional) {
            // The null keeps matched at the same index as entries, which the write loop depends
            // on.
            matched.push_back(nullptr);
            continue;
        }
        if (!saved)
            throw std::runtime_error(
                fmt::format("{}: the state of {} holds no \"{}\"; the state was written by "
                            "another version or for other settings of the model",
                            source, snapshot.model, entry.name));
        // A field saved with 500 values is refused by a model that has 640, while a resizable list
        // of 3 may replace one of 2.
        if (!entry.resizable && saved->values.size() != entry.size())
            throw std::runtime_error(fmt::format(
                "{}: the state of {} holds {} values of \"{}\" where the model has {}; the state belongs "
                "to another mesh or order",
                source, snapshot.model, saved->values.size(), entry.name, entry.size()));
        // One NaN or infinity refuses the whole state, as it would otherwise spread through the
        // next solve.
        for (double const value : saved->values)
            if (!std::isfinite(value))
                throw std::runtime_error(fmt::format("{}: the state of {} holds the value {} in \"{}\"",
                                                     source, snapshot.model, value, entry.name));
        matched.push_back(saved);
    }
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (matched[i]) entries[i].write(matched[i]->values);
}

} // namespace ostrel
