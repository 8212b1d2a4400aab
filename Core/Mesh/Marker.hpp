#pragma once
// Marker: the part of the mesh something acts on. A selection of attribute numbers of one kind of
// entity (volume or boundary elements), or every attribute of that kind. Built from numbers, from the
// names of attribute sets stored with the mesh, or from a pattern over those names; combined by union
// and intersection; hands the finite-element library its 0/1 attribute array; saved as "Attributes",
// "Where" and "Everywhere".
//
// Everything that needs the mesh (names, patterns, the all-covering lists, the attribute array) reads
// the current simulation's mesh; only `complement` takes the mesh as an argument.
#include "Core/Serialization/SerializationTrait.hpp"
#include "Fem/general/array.hpp"

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace fem {
class Mesh;
}

class Domain;

/// The kind of entity a marker selects (bit values). Only Volume and Boundary are supported where the
/// mesh is consulted.
enum class Where : std::uint8_t { None = 0, Volume = 1, Boundary = 2, Face = 4, Edge = 8, Point = 16, Interface = 32 };

/// Display name: "Undefined" for None, the enumerator name otherwise, "Unknown" for other values.
std::string_view to_string(Where where);

class Marker : public SerializationTrait {
public:
    Marker();
    Marker(const Where& where, bool everywhere);
    Marker(const Where& where, const fem::Array<int>& attributes);
    Marker(const Where& where, const std::vector<int>& attributes);
    Marker(const Where& where, std::initializer_list<int> attributes);
    /// The attributes of the named attribute set of the simulation's mesh.
    Marker(const Where& where, const std::string& name);
    /// The same for a name written as a literal (which would otherwise convert to the flag above and
    /// select everything); a null name is refused.
    Marker(const Where& where, const char* name);
    Marker(const Where& where, const std::vector<std::string>& names);
    Marker(const Marker& other);
    Marker(Marker&& other) noexcept;
    Marker& operator=(const Marker& other);
    Marker& operator=(Marker&& other) noexcept;
    ~Marker() override = default;

    /// Every attribute set whose whole name matches the ECMAScript pattern, in ascending name order.
    static Marker fromPattern(const Where& where, const std::string& pattern);

    void load(const Properties& properties) override;
    void save(Properties& properties) const override;

    void updateSet() const;
    /// The 0/1 array of the finite-element library: entry a−1 for attribute a, one entry per attribute
    /// number up to the largest of the mesh. Listed numbers above that are left out (validation reports
    /// them). Rebuilt when the mesh changes; safe to call from several threads.
    const fem::Array<int>& getMarker() const;
    /// The listed numbers, or for an all-covering marker the mesh's list of that kind.
    const fem::Array<int>& getAssociatedAttributes() const;
    const Where& getWhere() const { return where_; }
    bool isEverywhere() const { return everywhere_; }
    int size() const { return attributes_.Size(); }
    bool isEmpty() const { return !everywhere_ && attributes_.Size() == 0; }
    bool contains(int attribute) const;
    bool coversFullMesh() const;
    Marker complement(const fem::Mesh& mesh) const;
    Domain* getDomain() const;

    const std::unordered_set<std::string>& getAttributeSetNames() const { return attribute_set_names_; }

private:
    void checkAttributes() const;

    Where where_ = Where::None;
    fem::Array<int> attributes_;
    mutable std::unordered_set<int> attribute_lookup_;
    mutable std::optional<fem::Array<int>> marker_array_;
    std::unordered_set<std::string> attribute_set_names_;
    bool everywhere_ = false;
    // The mesh state the cached array was built for: (mesh address, mesh sequence, largest attribute).
    mutable const fem::Mesh* cached_mesh_ = nullptr;
    mutable long cached_sequence_ = -1;
    mutable int cached_size_ = -1;
    mutable std::mutex cache_mutex_;
};

Marker operator|(const Marker& a, const Marker& b);
Marker operator+(const Marker& a, const Marker& b);
Marker operator&(const Marker& a, const Marker& b);
Marker& operator|=(Marker& a, const Marker& b);
Marker& operator&=(Marker& a, const Marker& b);
std::ostream& operator<<(std::ostream& out, const Marker& marker);
std::string to_string(const Marker& marker);
std::string join_attribute_names(const Marker& marker, std::string_view separator);
