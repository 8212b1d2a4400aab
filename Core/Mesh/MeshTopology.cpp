/*
 * Builds lookup tables from one pass over the elements, one over the boundary elements and, when
 * the mesh has at least two volume attributes, one over the faces. The queries afterwards only
 * read those tables. Attributes absent from the mesh answer with an empty set or zero instead of
 * failing. Nothing refreshes the tables, so a mesh whose elements or attributes change needs a new
 * object. Marker queries combine the per-attribute answers over the marker's list.
 */
#include "Core/Mesh/MeshTopology.hpp"

#include "Core/Mesh/Marker.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// Looks up with find rather than operator[], because the maps are const here and an unknown key
// must not create an entry. The set is returned by copy, so callers may modify it.
template <class K, class V>
std::set<int> entry(const std::map<K, V>& map, int key) {
    const auto it = map.find(key);
    return it == map.end() ? std::set<int>{} : it->second;
}

} // namespace

MeshTopology::MeshTopology(const fem::Mesh& mesh) : mesh_(&mesh) {
    // Elements come in runs of one attribute: one map update per run.
    for (int e = 0; e < mesh.GetNE();) {
        const int a = mesh.GetAttribute(e);
        // With attributes 1, 1, 1, 2 the first run has length 3, so e jumps from 0 to 3 and the
        // map is touched twice instead of four times. A run starts at 1, which guarantees that e
        // advances.
        int run = 1;
        while (e + run < mesh.GetNE() && mesh.GetAttribute(e + run) == a)
            ++run;
        volume_element_counts_[a] += run;
        e += run;
    }
    // The faces that carry boundary elements, each with the last boundary element on it (the one whose
    // attribute counts for the face), in face order.
    std::vector<std::pair<int, int>> bdr_faces;
    bdr_faces.reserve(static_cast<size_t>(mesh.GetNBE()));
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        const int f = mesh.GetBdrElementFaceIndex(b);
        if (f >= 0 && f < mesh.GetNumFaces()) bdr_faces.emplace_back(f, b);
        // Counts every boundary element, including those without a valid face and those that lose
        // their face to a later element below.
        ++boundary_face_counts_[mesh.GetBdrAttribute(b)];
    }
    // Pairs sort by face, then by boundary element, so the winner is the last entry of its face
    // group. From (7,2), (7,5) the loop skips the first and lets element 5 give face 7 its
    // attribute.
    std::sort(bdr_faces.begin(), bdr_faces.end());
    for (size_t k = 0; k < bdr_faces.size(); ++k) {
        const auto [f, b] = bdr_faces[k];
        if (k + 1 < bdr_faces.size() && bdr_faces[k + 1].first == f) continue;
        int e1 = -1, e2 = -1;
        mesh.GetFaceElements(f, &e1, &e2);
        const int battr = mesh.GetBdrAttribute(b);
        if (e1 >= 0 && e2 >= 0) {
            const int a1 = mesh.GetAttribute(e1), a2 = mesh.GetAttribute(e2);
            // Ordering the pair makes the key independent of which element is first: a face
            // between 3 and 1 and one between 1 and 3 both count under (1,3).
            ++two_sided_faces_[battr][{std::min(a1, a2), std::max(a1, a2)}];
        }
        for (int e : {e1, e2}) {
            if (e < 0) continue;
            const int a = mesh.GetAttribute(e);
            volume_boundaries_[a].insert(battr);
            boundary_volumes_[battr].insert(a);
        }
        // One exterior face is enough to list the attribute, even if its other faces lie inside
        // the mesh.
        if (mesh.GetFaceInformation(f).topology == fem::Mesh::FaceTopology::Boundary)
            exterior_boundaries_.insert(battr);
    }
    // Volumes of different attributes meet at faces; with one attribute there is nothing to look for.
    if (volume_element_counts_.size() < 2) return;
    for (int f = 0; f < mesh.GetNumFaces(); ++f) {
        int e1 = -1, e2 = -1;
        mesh.GetFaceElements(f, &e1, &e2);
        if (e1 < 0 || e2 < 0) continue;
        const int a1 = mesh.GetAttribute(e1), a2 = mesh.GetAttribute(e2);
        if (a1 != a2) {
            volume_neighbours_[a1].insert(a2);
            volume_neighbours_[a2].insert(a1);
        }
    }
}

std::set<int> MeshTopology::boundaryAttributes(int volume_attribute) const {
    return entry(volume_boundaries_, volume_attribute);
}

std::set<int> MeshTopology::boundaryAttributes(const Marker& marker) const {
    std::set<int> result;
    for (int a : marker.getAssociatedAttributes()) {
        const auto it = volume_boundaries_.find(a);
        if (it != volume_boundaries_.end()) result.insert(it->second.begin(), it->second.end());
    }
    return result;
}

std::set<int> MeshTopology::neighbourVolumes(int volume_attribute) const {
    return entry(volume_neighbours_, volume_attribute);
}

std::set<int> MeshTopology::neighbourVolumes(const Marker& marker) const {
    std::set<int> result;
    const fem::Array<int>& own = marker.getAssociatedAttributes();
    for (int a : own) {
        const auto it = volume_neighbours_.find(a);
        if (it != volume_neighbours_.end()) result.insert(it->second.begin(), it->second.end());
    }
    // Erased only after the union is complete, since one own volume may be another's neighbour.
    // For own {1,2} with 1 touching {2,3} and 2 touching {1,4}, the union {1,2,3,4} becomes {3,4}.
    for (int a : own)
        result.erase(a);
    return result;
}

const std::set<int>& MeshTopology::touchingVolumes(int boundary_attribute) const {
    // The shared empty set gives unknown attributes something to refer to. Otherwise the reference
    // points into this object and must not outlive it.
    static const std::set<int> empty;
    const auto it = boundary_volumes_.find(boundary_attribute);
    return it == boundary_volumes_.end() ? empty : it->second;
}

bool MeshTopology::boundsExterior(const Marker& marker) const {
    const fem::Array<int>& list = marker.getAssociatedAttributes();
    if (list.Size() == 0) return true;
    if (exterior_boundaries_.empty()) return false;
    for (int a : list)
        if (!exterior_boundaries_.count(a)) return false;
    return true;
}

int MeshTopology::volumeElementCount(int volume_attribute) const {
    const auto it = volume_element_counts_.find(volume_attribute);
    return it == volume_element_counts_.end() ? 0 : it->second;
}

int MeshTopology::boundaryFaceCount(int boundary_attribute) const {
    const auto it = boundary_face_counts_.find(boundary_attribute);
    return it == boundary_face_counts_.end() ? 0 : it->second;
}

int MeshTopology::getCount(const Marker& marker) const {
    int count = 0;
    const bool volume = marker.getWhere() == Where::Volume;
    // A number listed twice in the marker is added twice.
    for (int a : marker.getAssociatedAttributes())
        count += volume ? volumeElementCount(a) : boundaryFaceCount(a);
    return count;
}

int MeshTopology::interiorFaceCount(int boundary_attribute, const Marker& region) const {
    const auto found = two_sided_faces_.find(boundary_attribute);
    if (found == two_sided_faces_.end()) return 0;
    int count = 0;
    // With faces counted as (1,1): 4 and (1,2): 6, a region of volume 1 alone gives 4, and a
    // region of 1 and 2 gives 10. One-sided faces were never entered, so exterior faces do not
    // count.
    for (const auto& [sides, faces] : found->second)
        if (region.isEverywhere() || (region.contains(sides.first) && region.contains(sides.second)))
            count += faces;
    return count;
}
