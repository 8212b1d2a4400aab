/*
 * Finds the bodies of a volume region that no fixing marker reaches, provided some other body is
 * reached. The region is split into connected bodies, bodies touched by the same tie are merged
 * into groups, and groups touched by a fixing marker are flagged. Each body whose group stays
 * unflagged yields one error.
 */
#include "Base/Traits/BodyValidators.hpp"

#include "Core/Mesh/ConnectedBodies.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/MeshTopology.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

namespace ostrel::Validators {

Validation validateEveryBodyFixed(std::string_view owner, Marker const& region, BodyFixing const& fixing,
                                  MeshTopology const* topology, std::string_view fixers,
                                  std::string_view consequence) {
    if (!topology || region.getWhere() != Where::Volume) return {};
    fem::Mesh const& mesh = topology->mesh();
    ostrel::ConnectedBodies const bodies = ostrel::connectedBodies(mesh, region);
    int const n = bodies.count();
    // A single body is either reached or the region is reached nowhere, and neither case is
    // reported here.
    if (n < 2) return {};
    // Bodies tied together share one constant: group them first.
    std::vector<int> group(static_cast<std::size_t>(n));
    std::iota(group.begin(), group.end(), 0);
    // The walk ends because join links the larger root to the smaller: joining 0 and 2 sets
    // group[2] = 0.
    auto const root = [&](int k) {
        while (group[static_cast<std::size_t>(k)] != k)
            k = group[static_cast<std::size_t>(k)];
        return k;
    };
    auto const join = [&](int a, int b) {
        a = root(a);
        b = root(b);
        if (a != b) group[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
    };
    for (auto const& tie : fixing.ties) {
        // Kept across all markers of the tie, so bodies touched by different markers are merged as
        // well.
        int first = -1;
        for (Marker const* marker : tie) {
            if (!marker) continue;
            for (int body : bodies.touchedBy(mesh, *marker)) {
                if (first < 0)
                    first = body;
                else
                    join(first, body);
            }
        }
    }
    // Flags sit on group roots, so all ties must be joined first. With bodies 0 and 1 tied and a
    // marker touching 1, flag 0 is set and only body 2 is reported, as body 3.
    std::vector<char> fixed(static_cast<std::size_t>(n), 0);
    for (Marker const* marker : fixing.fixing)
        if (marker)
            for (int body : bodies.touchedBy(mesh, *marker))
                fixed[static_cast<std::size_t>(root(body))] = 1;
    bool any = false;
    for (int k = 0; k < n; ++k)
        any = any || fixed[static_cast<std::size_t>(root(k))];
    if (!any) return {};
    Validation result;
    for (int k = 0; k < n; ++k) {
        if (fixed[static_cast<std::size_t>(root(k))]) continue;
        result.append(Validation::Error(fmt::format(
            "{}: body {} of the model's region (volume attributes {}; {} elements) has no {}; {} (the "
            "region has {} bodies that share no vertex: each needs its own).",
            owner, k + 1, fmt::join(bodies.attributes[static_cast<std::size_t>(k)], ", "),
            bodies.elementCount[static_cast<std::size_t>(k)], fixers, consequence, n)));
    }
    return result;
}

} // namespace ostrel::Validators
