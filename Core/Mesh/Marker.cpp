/*
 * Turns a selection of attribute numbers into the forms its users need: a list, a quick membership
 * test and a cached 0/1 array. Names and patterns are resolved to numbers once, at construction,
 * against the mesh of the current simulation. The lookup set mirrors the number list and has to be
 * refreshed whenever that list changes. The array is built on first request and reused until the
 * mesh state it was built for no longer matches. Unions and intersections produce new markers that
 * carry numbers or the everywhere flag, but no set names.
 */
#include "Core/Mesh/Marker.hpp"

#include "Core/Mesh/Mesh.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Simulation.hpp"
#include "Fem/mesh/mesh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace {

bool meshKind(Where where) {
    return where == Where::Volume || where == Where::Boundary;
}

std::string_view shortName(Where where) {
    switch (where) {
    case Where::None:
        return "Undefined";
    case Where::Volume:
        return "Vol";
    case Where::Boundary:
        return "Bnd";
    case Where::Face:
        return "Face";
    case Where::Edge:
        return "Edge";
    case Where::Point:
        return "Point";
    case Where::Interface:
        return "IFace";
    }
    // Reached only for a value that is no enumerator, for example two bits combined.
    return "";
}

/// The finite-element mesh of the current simulation.
const fem::Mesh& simulationMesh() {
    // The mesh is looked up on each call and not remembered, so markers follow whatever mesh the
    // simulation holds at that moment.
    if (!Simulation::hasInstance())
        throw std::runtime_error("Marker: no simulation exists, so there is no mesh.");
    const Mesh* mesh = Simulation::getInstance()->getMesh();
    if (!mesh) throw std::runtime_error("Marker: no mesh is loaded.");
    return *mesh->getParMesh();
}

// Anything other than Volume yields the boundary list, so callers have to rule out the other kinds
// with meshKind first. The same holds for meshSets.
const fem::Array<int>& meshAttributes(const fem::Mesh& mesh, Where where) {
    return where == Where::Volume ? mesh.attributes : mesh.bdr_attributes;
}

const fem::AttributeSets& meshSets(const fem::Mesh& mesh, Where where) {
    return where == Where::Volume ? mesh.attribute_sets : mesh.bdr_attribute_sets;
}

// Volume and boundary attributes are numbered separately: number 1 of one kind has nothing to do
// with number 1 of the other, so mixed lists would be meaningless.
void checkSameWhere(const Marker& a, const Marker& b) {
    if (a.getWhere() != b.getWhere())
        throw std::invalid_argument(fmt::format(
            "Markers must be defined on the same Where. Marker A is defined on {} and Marker B is "
            "defined on {}.",
            to_string(a.getWhere()), to_string(b.getWhere())));
}

} // namespace

std::string_view to_string(Where where) {
    switch (where) {
    case Where::None:
        return "Undefined";
    case Where::Volume:
        return "Volume";
    case Where::Boundary:
        return "Boundary";
    case Where::Face:
        return "Face";
    case Where::Edge:
        return "Edge";
    case Where::Point:
        return "Point";
    case Where::Interface:
        return "Interface";
    }
    return "Unknown";
}

Marker::Marker() = default;

// Needs no mesh, since only the flag is stored. With the flag false the marker selects nothing.
Marker::Marker(const Where& where, bool everywhere) : where_(where), everywhere_(everywhere) {}

Marker::Marker(const Where& where, const fem::Array<int>& attributes)
    : where_(where), attributes_(attributes) {
    checkAttributes();
    updateSet();
}

Marker::Marker(const Where& where, const std::vector<int>& attributes) : where_(where) {
    for (int a : attributes)
        attributes_.Append(a);
    checkAttributes();
    updateSet();
}

Marker::Marker(const Where& where, std::initializer_list<int> attributes)
    : Marker(where, std::vector<int>(attributes)) {}

Marker::Marker(const Where& where, const std::string& name) : Marker(where, std::vector<std::string>{name}) {}

// The null test has to come before the conversion, because building a std::string from a null
// pointer is undefined behaviour.
Marker::Marker(const Where& where, const char* name)
    : Marker(where, name ? std::string(name)
                         : throw std::invalid_argument("Marker: the attribute set's name is null.")) {}

// Stores the numbers the sets hold now; a later change to the sets on the mesh does not reach this
// marker. The names are kept beside the numbers for display.
Marker::Marker(const Where& where, const std::vector<std::string>& names) : where_(where) {
    if (!meshKind(where))
        throw std::invalid_argument(fmt::format(
            "Marker: location '{}' is not supported (only Volume and Boundary are).", to_string(where)));
    const fem::AttributeSets& sets = meshSets(simulationMesh(), where);
    for (const std::string& name : names) {
        if (!sets.AttributeSetExists(name))
            throw std::invalid_argument(fmt::format(
                "Marker: {} attribute set '{}' does not exist on the mesh.", to_string(where), name));
        // Numbers shared by several sets are appended again: sets {1, 2} and {2, 3} give the list
        // 1, 2, 2, 3 and a size of 4, while the lookup set holds three numbers.
        attributes_.Append(sets.GetAttributeSet(name));
        attribute_set_names_.insert(name);
    }
    updateSet();
}

Marker::Marker(const Marker& other)
    : SerializationTrait(other), where_(other.where_), attributes_(other.attributes_),
      attribute_lookup_(other.attribute_lookup_), attribute_set_names_(other.attribute_set_names_),
      everywhere_(other.everywhere_) {
    // Another thread may be filling the source's array in getMarker, so the array and its key are
    // read under the source's lock. This marker is still under construction and needs no lock; its
    // mutex is its own and is not copied.
    std::lock_guard lock(other.cache_mutex_);
    marker_array_ = other.marker_array_;
    cached_mesh_ = other.cached_mesh_;
    cached_sequence_ = other.cached_sequence_;
    cached_size_ = other.cached_size_;
}

// Takes no lock, so no other thread may be using the source during the move.
Marker::Marker(Marker&& other) noexcept
    : SerializationTrait(std::move(other)), where_(other.where_), attributes_(std::move(other.attributes_)),
      attribute_lookup_(std::move(other.attribute_lookup_)), marker_array_(std::move(other.marker_array_)),
      attribute_set_names_(std::move(other.attribute_set_names_)), everywhere_(other.everywhere_),
      cached_mesh_(other.cached_mesh_), cached_sequence_(other.cached_sequence_),
      cached_size_(other.cached_size_) {}

// Copies first, which reads the source's cache under its lock, then moves the copy in. If copying
// throws, this marker is unchanged, and the move assignment keeps the address of its array.
Marker& Marker::operator=(const Marker& other) {
    if (this == &other) return *this;
    Marker copy(other);
    return *this = std::move(copy);
}

Marker& Marker::operator=(Marker&& other) noexcept {
    if (this == &other) return *this;
    // fem::Array's move assignment into a filled array releases the old storage twice: copy instead.
    where_ = other.where_;
    attributes_ = other.attributes_;
    attribute_lookup_ = std::move(other.attribute_lookup_);
    // The array object keeps its address (forms hold a pointer to it); only its contents change.
    if (other.marker_array_) {
        if (marker_array_)
            *marker_array_ = *other.marker_array_;
        else
            marker_array_.emplace(*other.marker_array_);
        cached_mesh_ = other.cached_mesh_;
        cached_sequence_ = other.cached_sequence_;
        cached_size_ = other.cached_size_;
    } else {
        // The array kept here still shows the previous selection. A null address never equals that
        // of a real mesh, so the test in getMarker fails and the array is filled again.
        cached_mesh_ = nullptr; // refilled in place by the next getMarker
        cached_sequence_ = -1;
        cached_size_ = -1;
    }
    attribute_set_names_ = std::move(other.attribute_set_names_);
    everywhere_ = other.everywhere_;
    return *this;
}

// Attribute a belongs to entry a−1 of the marker array, so zero and negative numbers have no place
// in it.
void Marker::checkAttributes() const {
    for (int a : attributes_)
        if (a < 1)
            throw std::invalid_argument(fmt::format(
                "Marker: attribute numbers start at 1, got {} (in {} marker).", a, to_string(where_)));
}

Marker Marker::fromPattern(const Where& where, const std::string& pattern) {
    // Compiled first, so a malformed pattern throws std::regex_error before the mesh is consulted.
    const std::regex expression(pattern, std::regex::ECMAScript);
    if (!meshKind(where))
        throw std::invalid_argument(
            fmt::format("Marker::fromPattern: location '{}' is not supported (only Volume and Boundary are).",
                        to_string(where)));
    std::vector<std::string> names;
    // The whole name has to match: "coil" does not select "coil_1", but "coil.*" does. If nothing
    // matches, the result is an empty marker and not an error.
    for (const std::string& name : meshSets(simulationMesh(), where).GetAttributeSetNames())
        if (std::regex_match(name, expression)) names.push_back(name);
    return Marker(where, names);
}

void Marker::load(const Properties& properties) {
    std::vector<int> attributes;
    Where where = Where::None;
    bool everywhere = false;
    properties.load(attributes, "Attributes");
    properties.load(where, "Where");
    properties.load(everywhere, "Everywhere");
    fem::Array<int> list;
    for (int a : attributes)
        list.Append(a);
    // Built only for the check in its constructor. A number below 1 throws here, before any member
    // has been assigned, so a failed load leaves the marker as it was.
    Marker checked(where, list);
    where_ = where;
    attributes_ = list;
    everywhere_ = everywhere;
    updateSet();
}

// Set names are not written, so a marker built from names comes back with its numbers only.
void Marker::save(Properties& properties) const {
    properties.save("Attributes", std::vector<int>(attributes_.begin(), attributes_.end()));
    const std::string_view name = ostrel::enum_name(where_);
    properties.save("Where", std::string(name));
    properties.save("Everywhere", everywhere_);
}

// Must run after every change to the number list, because membership tests on listed numbers read
// this set and not the list. Duplicates collapse here.
void Marker::updateSet() const {
    attribute_lookup_.clear();
    attribute_lookup_.reserve(static_cast<size_t>(attributes_.Size()));
    for (int a : attributes_)
        attribute_lookup_.insert(a);
}

// The returned reference stays tied to this marker: a later rebuild writes into the same array
// object, so a holder of its address sees the new contents.
const fem::Array<int>& Marker::getMarker() const {
    if (!meshKind(where_))
        throw std::invalid_argument(
            fmt::format("Marker::getMarker: location '{}' is not supported (only Volume and Boundary are).",
                        to_string(where_)));
    const fem::Mesh& mesh = simulationMesh();
    const fem::Array<int>& present = meshAttributes(mesh, where_);
    // The length is the largest attribute number, not the count of attributes. On a mesh with
    // attributes 1, 2 and 7, a marker listing 2, 7 and 9 gives 0, 1, 0, 0, 0, 0, 1, and the 9 is
    // dropped. A mesh without attributes gives length zero.
    const int n = present.Size() > 0 ? present.Max() : 0;
    std::lock_guard lock(cache_mutex_);
    // The address alone is not enough, since a mesh can change in place; its sequence number and
    // largest attribute have to agree as well.
    if (marker_array_ && cached_mesh_ == &mesh && cached_sequence_ == mesh.GetSequence() && cached_size_ == n)
        return *marker_array_;
    if (!marker_array_) marker_array_.emplace();
    fem::Array<int>& array = *marker_array_;
    array.SetSize(n);
    // Every entry is overwritten first; otherwise a reused array could keep ones from its earlier
    // contents.
    array = everywhere_ ? 1 : 0;
    if (!everywhere_)
        for (int a : attributes_)
            if (a >= 1 && a <= n) array[a - 1] = 1;
    cached_mesh_ = &mesh;
    cached_sequence_ = mesh.GetSequence();
    cached_size_ = n;
    return array;
}

// A marker with listed numbers answers from its own list, without a mesh and for every kind of
// entity. An all-covering one returns a reference to the mesh's own list, which is valid only as
// long as that mesh.
const fem::Array<int>& Marker::getAssociatedAttributes() const {
    if (!everywhere_) return attributes_;
    if (!meshKind(where_))
        throw std::invalid_argument(
            fmt::format("Marker::getAssociatedAttributes: location '{}' is not supported (only Volume and "
                        "Boundary are).",
                        to_string(where_)));
    return meshAttributes(simulationMesh(), where_);
}

// A marker made with the everywhere flag has an empty lookup set, so the mesh's list decides. A
// number the mesh does not have is therefore not contained even in an all-covering marker.
bool Marker::contains(int attribute) const {
    if (!everywhere_ || !attribute_lookup_.empty()) return attribute_lookup_.count(attribute) > 0;
    return getAssociatedAttributes().Find(attribute) >= 0;
}

bool Marker::coversFullMesh() const {
    if (everywhere_) return true;
    const fem::Array<int>& array = getMarker();
    // std::all_of is true for an empty range, so a mesh without attributes has to be ruled out
    // first.
    if (array.Size() == 0) return false;
    return std::all_of(array.begin(), array.end(), [](int v) { return v == 1; });
}

// Walks the given mesh's attributes and keeps those not selected: with attributes 1 to 4 and a
// marker on 2 and 4, the result lists 1 and 3. Selected numbers that the mesh lacks have no
// effect. For an all-covering marker the membership test reads the simulation's mesh, not the
// argument.
Marker Marker::complement(const fem::Mesh& mesh) const {
    if (!meshKind(where_))
        throw std::invalid_argument("Marker::complement supports only volume and boundary markers.");
    std::vector<int> kept;
    for (int a : meshAttributes(mesh, where_))
        if (!contains(a)) kept.push_back(a);
    return Marker(where_, kept);
}

Domain* Marker::getDomain() const {
    return Simulation::current("Marker").getDomain();
}

Marker operator|(const Marker& a, const Marker& b) {
    checkSameWhere(a, b);
    // Everything joined with anything is everything. Deciding this first also means that the lists
    // below are the markers' own and no mesh is needed.
    if (a.isEverywhere() || b.isEverywhere()) return Marker(a.getWhere(), true);
    const fem::Array<int>& la = a.getAssociatedAttributes();
    const fem::Array<int>& lb = b.getAssociatedAttributes();
    std::unordered_set<int> all;
    all.reserve(static_cast<size_t>(la.Size() + lb.Size()));
    all.insert(la.begin(), la.end());
    all.insert(lb.begin(), lb.end());
    std::vector<int> list(all.begin(), all.end());
    // The hash set removes duplicates but has no defined order, so sorting makes the result
    // repeatable: 3, 1 joined with 3, 2 gives 1, 2, 3.
    std::sort(list.begin(), list.end());
    return Marker(a.getWhere(), list);
}

Marker operator+(const Marker& a, const Marker& b) {
    return a | b;
}

Marker operator&(const Marker& a, const Marker& b) {
    checkSameWhere(a, b);
    if (a.isEverywhere() && b.isEverywhere()) return Marker(a.getWhere(), true);
    // An all-covering marker changes nothing in an intersection, so the other list is taken as it
    // is, again without asking the mesh. Set names are left behind.
    if (a.isEverywhere()) return Marker(b.getWhere(), b.getAssociatedAttributes());
    if (b.isEverywhere()) return Marker(a.getWhere(), a.getAssociatedAttributes());
    const fem::Array<int>& la = a.getAssociatedAttributes();
    const std::unordered_set<int> left(la.begin(), la.end());
    std::vector<int> list;
    // The result follows the order of the second marker and keeps its duplicates: 1, 2, 3
    // intersected with 3, 5, 1 gives 3, 1. Swapping the operands can change the order but not the
    // numbers selected.
    for (int x : b.getAssociatedAttributes())
        if (left.count(x)) list.push_back(x);
    return Marker(a.getWhere(), list);
}

Marker& operator|=(Marker& a, const Marker& b) {
    // Assigning through the move operator keeps the address of the left marker's array and marks
    // its contents as outdated. The left marker loses its set names, since the union carries none.
    a = a | b;
    return a;
}

Marker& operator&=(Marker& a, const Marker& b) {
    a = a & b;
    return a;
}

std::ostream& operator<<(std::ostream& out, const Marker& marker) {
    return out << to_string(marker);
}

// Numbers 1 and 3 from a volume set named coil give "[1, 3 (coil )] @Vol"; the space after each
// name is part of the format. An empty volume marker gives "[] @Vol", and an all-covering one
// "Everywhere@Vol".
std::string to_string(const Marker& marker) {
    if (marker.isEverywhere()) return "Everywhere@" + std::string(shortName(marker.getWhere()));
    std::string text = "[";
    bool first = true;
    for (int a : marker.getAssociatedAttributes()) {
        if (!first) text += ", ";
        text += std::to_string(a);
        first = false;
    }
    if (!marker.getAttributeSetNames().empty()) {
        text += " (";
        for (const std::string& name : marker.getAttributeSetNames())
            text += name + " ";
        text += ")";
    }
    text += "] @";
    text += shortName(marker.getWhere());
    return text;
}

// The names come from a hash set, so their order is unspecified and should not be relied on. A
// marker built from numbers has no names and gives an empty string.
std::string join_attribute_names(const Marker& marker, std::string_view separator) {
    std::string text;
    bool first = true;
    for (const std::string& name : marker.getAttributeSetNames()) {
        if (!first) text += separator;
        text += name;
        first = false;
    }
    return text;
}
