// Named sets of attributes ("inlet" = {2, 5}). Names are kept sorted; each set keeps its values in the
// order they were added (repeats allowed). A marker array of a set has one 0/1 entry per attribute of
// the owning mesh's kind, up to the largest one.
#pragma once

#include "Fem/general/array.hpp"

#include <map>
#include <set>
#include <string>

namespace fem {

class AttributeSets {
public:
    /// `attributes` (not owned) is the mesh's list of attributes in use, which sizes the markers.
    explicit AttributeSets(const Array<int>& attributes) : attributes_(&attributes) {}
    AttributeSets(const AttributeSets&) = delete;
    AttributeSets& operator=(const AttributeSets&) = delete;

    std::set<std::string> GetAttributeSetNames() const;
    bool AttributeSetExists(const std::string& name) const { return sets_.count(name) > 0; }
    /// Creates an empty set; an existing set is left as it is.
    Array<int>& CreateAttributeSet(const std::string& name);
    void AddToAttributeSet(const std::string& name, int attr);
    void AddToAttributeSet(const std::string& name, const Array<int>& attrs);
    void SetAttributeSet(const std::string& name, const Array<int>& attrs);
    void DeleteAttributeSet(const std::string& name);
    /// Throws for an unknown name.
    Array<int>& GetAttributeSet(const std::string& name);
    const Array<int>& GetAttributeSet(const std::string& name) const;
    /// 0/1 marker of the set's attributes, of length max(attributes).
    Array<int> GetAttributeSetMarker(const std::string& name) const;
    void Copy(AttributeSets& copy) const { copy.sets_ = sets_; }
    bool Empty() const { return sets_.empty(); }
    void Clear() { sets_.clear(); }
    void Swap(AttributeSets& other) { sets_.swap(other.sets_); }
    const std::map<std::string, Array<int>>& GetSets() const { return sets_; }

private:
    const Array<int>* attributes_; // the owning mesh's attribute list, not owned
    std::map<std::string, Array<int>> sets_;
};

} // namespace fem
