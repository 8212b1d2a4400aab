/*
 * Keeps named lists of mesh attributes in a sorted map and turns a list into a 0/1 marker array.
 * Values added or set through these methods must be at least 1, while lookups of unknown names
 * abort instead of creating a set.
 */
#include "Fem/mesh/attribute_sets.hpp"

#include "Fem/general/error.hpp"

namespace fem {

std::set<std::string> AttributeSets::GetAttributeSetNames() const {
    std::set<std::string> names;
    for (const auto& kv : sets_)
        names.insert(kv.first);
    return names;
}

Array<int>& AttributeSets::CreateAttributeSet(const std::string& name) {
    return sets_[name];
}

void AttributeSets::AddToAttributeSet(const std::string& name, int attr) {
    FEM_VERIFY(attr >= 1, "attribute " << attr << " added to set '" << name << "', expected ≥ 1");
    sets_[name].Append(attr);
}

// An empty attrs creates no set, unlike SetAttributeSet.
void AttributeSets::AddToAttributeSet(const std::string& name, const Array<int>& attrs) {
    for (int a : attrs)
        AddToAttributeSet(name, a);
}

void AttributeSets::SetAttributeSet(const std::string& name, const Array<int>& attrs) {
    // Checks all values before assigning, so a rejected one leaves the stored set untouched.
    for (int a : attrs)
        FEM_VERIFY(a >= 1, "attribute " << a << " in set '" << name << "', expected ≥ 1");
    sets_[name] = attrs;
}

void AttributeSets::DeleteAttributeSet(const std::string& name) {
    sets_.erase(name);
}

Array<int>& AttributeSets::GetAttributeSet(const std::string& name) {
    auto it = sets_.find(name);
    if (it == sets_.end()) FEM_ABORT("unknown attribute set '" << name << "'");
    return it->second;
}

const Array<int>& AttributeSets::GetAttributeSet(const std::string& name) const {
    auto it = sets_.find(name);
    if (it == sets_.end()) FEM_ABORT("unknown attribute set '" << name << "'");
    return it->second;
}

// With mesh attributes {1, 2, 5} and the set {2, 5, 7}, the length is 5 and the marker {0, 1, 0,
// 0, 1}; 7 lies past the end and is dropped.
Array<int> AttributeSets::GetAttributeSetMarker(const std::string& name) const {
    const Array<int>& set = GetAttributeSet(name);
    int len = 0;
    for (int a : *attributes_)
        len = a > len ? a : len;
    Array<int> marker(len);
    marker = 0;
    for (int a : set) {
        if (a >= 1 && a <= len) marker[a - 1] = 1;
    }
    return marker;
}

} // namespace fem
