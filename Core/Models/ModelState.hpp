#pragma once
// A model's state: every value a continued run needs that the model's settings do not give back (its
// solution fields, the earlier time levels and iterates its scheme keeps, auxiliary numbers such as a
// damping factor or carried loop currents). A model lists these once, in ModelTrait::describeState;
// everything that has to keep or bring back a model's state goes through that list: a saved
// simulation, the roll-back of a time step that is not taken, a check that a restored state fits the
// model. So no path can forget a field that another path keeps.
//
// A ModelState is a list of named views into the model's own storage, valid until the model changes
// that storage (a re-initialisation, a mesh change); a StateSnapshot is a copy of the values, which
// outlives the model and can be written to a file and applied to the model again.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace fem {
class Vector;
}

namespace ostrel {

/// The copied values of one model's state, entry by entry in the order the model listed them.
struct StateSnapshot {
    struct Entry {
        std::string name;
        /// Fields keep their size; resizable entries (lists of numbers) take the saved size back.
        bool resizable = false;
        std::vector<double> values;
    };
    /// The model's name (ModelTrait::getName) the values were taken from.
    std::string model;
    /// Whether the model's fields answered its settings when the values were taken.
    bool solved = false;
    std::vector<Entry> entries;

    /// The entry of the name, or null.
    Entry const* find(std::string_view name) const;
    /// The number of values over all entries.
    std::size_t valueCount() const;
};

class ModelState {
public:
    /// A field: its size is fixed by the model's space, and a restored field must have it.
    void field(std::string name, fem::Vector& values);
    /// A field that may not exist at the moment (a potential of another formulation): listed only when
    /// it does.
    void field(std::string name, fem::Vector* values);
    /// A list of numbers whose length belongs to the state (a loop current per loop).
    void values(std::string name, std::vector<double>& values);
    /// A list of numbers the model keeps in its own form (a current per loop of a conductor), read and
    /// written through the functions.
    void list(std::string name, std::function<std::vector<double>()> get,
              std::function<void(std::vector<double> const&)> set);
    /// A list of numbers that a state written before the model listed it may lack: restoring such a state
    /// leaves it as it is.
    void optionalList(std::string name, std::function<std::vector<double>()> get,
                      std::function<void(std::vector<double> const&)> set);
    /// One number.
    void number(std::string name, double& value);
    /// A number that may be absent (kept as a list of none or one value).
    void optionalNumber(std::string name, std::function<std::vector<double>()> get,
                        std::function<void(std::vector<double> const&)> set);
    /// A whole number kept as a double; the model's counters stay far below 2^53.
    void integer(std::string name, std::int64_t& value);
    void flag(std::string name, bool& value);

    bool empty() const { return entries.empty(); }

    /// Copies every listed value.
    StateSnapshot capture(std::string model, bool solved) const;
    /// Writes the snapshot's values back. Every listed entry must be in the snapshot and every field
    /// must have its size, else std::runtime_error naming `source`, the model, the entry and the sizes,
    /// and nothing is changed (all entries are checked before any is written).
    void restore(StateSnapshot const& snapshot, std::string_view source) const;

private:
    struct Entry {
        std::string name;
        bool resizable;
        std::function<std::size_t()> size;
        std::function<void(std::vector<double>&)> read;
        std::function<void(std::vector<double> const&)> write;
        /// A state without it leaves it as it is.
        bool optional = false;
    };
    void add(Entry entry);
    std::vector<Entry> entries;
};

} // namespace ostrel
