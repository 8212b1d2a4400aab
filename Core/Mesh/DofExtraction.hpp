#pragma once
// The degrees of freedom of a finite-element space that belong to the elements of a volume marker: to
// pin them, fix one, project onto a region only, take all the others, or carry them to true dofs.
#include "Fem/general/array.hpp"

#include <unordered_set>

namespace fem {
class Coefficient;
class FiniteElementSpace;
class GridFunction;
} // namespace fem
class Marker;

namespace DofExtraction {
/// Appends the (decoded) vdofs of the marked elements, ascending and each once.
void getEssentialTrueDofsVolume(const fem::FiniteElementSpace& space, const Marker& marker, fem::Array<int>& dofs);
/// Element dofs of the marked elements as listed (encoded −1−d kept).
std::unordered_set<int> getVolumeDofs(const fem::FiniteElementSpace& space, const Marker& marker);
/// The first dof of the first marked element that has one, decoded.
int fixSingleDof(const fem::FiniteElementSpace& space, const Marker& marker);
void projectCoefficientVolume(const fem::FiniteElementSpace& space, const Marker& marker,
                              fem::Coefficient& coefficient, fem::GridFunction& function);
/// Element dofs of the other elements that no marked element has (−1 left out).
std::unordered_set<int> getVolumeDofsComplement(const fem::FiniteElementSpace& space, const Marker& marker);
/// Local indices (encoded ones decoded) as true dofs; indices outside the local vector are refused.
std::unordered_set<int> localDofsToTrueDofs(const fem::FiniteElementSpace& space, const std::unordered_set<int>& local);
} // namespace DofExtraction
