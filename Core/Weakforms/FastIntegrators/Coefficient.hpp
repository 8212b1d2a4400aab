#pragma once
// Coefficients for the fast integrators' kernels, which never call a coefficient themselves:
//  - per-attribute materials (MaterialCoefficient) packed into a kernel context of integer and
//    real cells: [A, block of attribute 1 … A, K + 1, then K + 1 blocks of n² reals (the last zero)];
//  - coefficient values at quadrature points, evaluated on the host per element group of a space's
//    cache, value of component c at point k of the group's element e at (e·m + c)·Q + k, matrix
//    components column-major, and handed to the ceed layer as strided passive inputs;
//  - sumByKey, which merges the arrays of forms that share a key before anything is assembled, and
//    evalSumsAtQps / evalSummedByKey, which make those sums element by element while evaluating, bit
//    for bit the same, without an array per form.
#include <ceed.h>

#include "Core/Weakforms/FastIntegrators/Facade.hpp"

#include "Fem/fem/coefficient.hpp"
#include "Fem/general/array.hpp"
#include "Fem/general/error.hpp"
#include "Fem/linalg/densemat.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace ostrel::Core::WeakForms::FastIntegrators {

/// Material data constant per mesh attribute: attribute a + 1 uses matrix attr_mat[a] of mat_coeff
/// (SizeI × SizeJ × SizeK, 1 × 1 for a scalar property); a negative entry means no material.
struct MaterialCoefficient {
    fem::Array<int> attr_mat;
    fem::DenseTensor mat_coeff;

    /// Attribute i + 1 takes values[i].
    static MaterialCoefficient scalarPerAttribute(const std::vector<double>& values);
};

namespace ceed {

/// One cell of a kernel context: an integer (low 4 bytes) or a real.
union CeedIntScalar {
    std::int32_t first;
    double second;
};
static_assert(sizeof(CeedIntScalar) == 8);

/// The context of one coefficient with blocks of dim × dim (transpose: blocks row by row instead of
/// column by column; every entry times scale). A null coefficient gives one block, scale · I.
std::vector<CeedIntScalar> populateCoefficientContext(int dim, const MaterialCoefficient* coefficient,
                                                      bool transpose = false, double scale = 1.0);
/// The first context directly followed by the second.
std::vector<CeedIntScalar> populateCoefficientContext(int dim1, const MaterialCoefficient* coefficient1,
                                                      int dim2, const MaterialCoefficient* coefficient2,
                                                      bool transpose1 = false, bool transpose2 = false,
                                                      double scale1 = 1.0, double scale2 = 1.0);

} // namespace ceed

/// One coefficient to evaluate at quadrature points. Exactly one pointer is set.
struct QpCoefficient {
    const fem::Coefficient* scalar = nullptr;       // not owned
    const fem::VectorCoefficient* vector = nullptr; // not owned
    const fem::MatrixCoefficient* matrix = nullptr; // not owned
    const fem::Array<int>* marker = nullptr;        ///< elements of attributes flagged 0 are skipped
    bool constant = false;                          ///< constant on each element: evaluated once
    std::vector<int> degrees;                       ///< quadrature degree per element group

    /// 9 for a matrix, 3 for a vector, 1 for a scalar coefficient.
    int components() const { return matrix ? 9 : vector ? 3 : 1; }
};

/// The coefficient rank rule, for any record with scalar / vector / matrix pointers.
template <class Spec>
int componentsOf(const Spec& s) {
    if constexpr (requires { s.matrix; }) {
        if (s.matrix) return 9;
    }
    return s.vector ? 3 : 1;
}

/// values[i][g]: coefficient i on element group g (layout in the header comment), evaluated on the
/// chunks' threads. Every coefficient must be reentrant. Skipped elements keep zeros.
std::vector<std::vector<std::vector<double>>> evalAtQps(const HcurlAssemblyCache& cache, fem::Mesh& mesh,
                                                        const std::vector<QpCoefficient>& coefficients);

/// A sum of coefficients at the points: its terms added left to right, each term the values of its
/// coefficients (indices) added left to right, a coefficient whose marker skips an element adding zero.
using QpSum = std::vector<std::vector<int>>;

/// values[o][g]: sum o on element group g, to the bit what adding whole evalAtQps arrays in the same order
/// gives, but made element by element on the threads: only the sums' arrays are ever made. The
/// coefficients of a sum must have the same components and degrees; coefficients in no sum are not
/// evaluated. A sum flagged in `onePerElement` (one flag per sum, or none) keeps one value per element and
/// component, (e·m + c), instead of Q equal ones: all its coefficients must be constant on the elements.
std::vector<std::vector<std::vector<double>>> evalSumsAtQps(const HcurlAssemblyCache& cache, fem::Mesh& mesh,
                                                            const std::vector<QpCoefficient>& coefficients,
                                                            const std::vector<QpSum>& sums,
                                                            const std::vector<char>& onePerElement = {});

/// The coefficients of each key in order, the keys in first-appearance order.
template <class Key>
std::vector<std::pair<Key, std::vector<int>>> membersByKey(const std::vector<Key>& keys) {
    std::vector<std::pair<Key, std::vector<int>>> groups;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        std::size_t g = 0;
        while (g < groups.size() && !(groups[g].first == keys[i]))
            ++g;
        if (g == groups.size()) groups.emplace_back(keys[i], std::vector<int>());
        groups[g].second.push_back(static_cast<int>(i));
    }
    return groups;
}

/// A part's share of one group array as a ceed vector (copied) with its strided restriction.
struct QpVector {
    CeedVectorHandle vector;
    CeedRestrictionHandle restriction; // declared last: destroyed first
};

/// The values of `part` (count elements of Q points and m components) from `groupValues`: copied, or
/// with `borrow` read in place (`groupValues` must then outlive the vector and whatever holds it).
QpVector makeQpVector(Ceed ceed, const GeomPart& part, int Q, int m, const std::vector<double>& groupValues,
                      bool borrow = false);

/// Forms merged by key: the arrays (one per element group) of all forms of one key, summed.
template <class Key>
struct SummedGroup {
    Key key;
    std::vector<std::vector<double>> coeff;
};

/// Walks keys and arrays in order: a key equal to an earlier group's adds its arrays to that group,
/// a new key starts a group. Groups keep their first-appearance order.
template <class Key>
std::vector<SummedGroup<Key>> sumByKey(const std::vector<Key>& keys,
                                       std::vector<std::vector<std::vector<double>>> arrays) {
    FEM_VERIFY(keys.size() == arrays.size(),
               "sumByKey: " << keys.size() << " keys for " << arrays.size() << " coefficient arrays.");
    std::vector<SummedGroup<Key>> groups;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        SummedGroup<Key>* target = nullptr;
        for (auto& g : groups)
            if (g.key == keys[i]) {
                target = &g;
                break;
            }
        if (!target) {
            groups.push_back({keys[i], std::move(arrays[i])});
            continue;
        }
        FEM_VERIFY(target->coeff.size() == arrays[i].size(), "sumByKey: coefficient bucket count mismatch.");
        for (std::size_t b = 0; b < arrays[i].size(); ++b) {
            FEM_VERIFY(target->coeff[b].size() == arrays[i][b].size(),
                       "sumByKey: coefficient array size mismatch.");
            for (std::size_t k = 0; k < arrays[i][b].size(); ++k)
                target->coeff[b][k] += arrays[i][b][k];
        }
    }
    return groups;
}

/// sumByKey(keys, evalAtQps(cache, mesh, coefficients)) to the bit, evaluated straight into the groups'
/// arrays (see evalSumsAtQps).
template <class Key>
std::vector<SummedGroup<Key>> evalSummedByKey(const HcurlAssemblyCache& cache, fem::Mesh& mesh,
                                              const std::vector<QpCoefficient>& coefficients,
                                              const std::vector<Key>& keys) {
    FEM_VERIFY(keys.size() == coefficients.size(),
               "evalSummedByKey: " << keys.size() << " keys for " << coefficients.size() << " coefficients.");
    auto members = membersByKey(keys);
    std::vector<QpSum> sums;
    sums.reserve(members.size());
    for (auto& m : members)
        sums.push_back({m.second});
    auto values = evalSumsAtQps(cache, mesh, coefficients, sums);
    std::vector<SummedGroup<Key>> groups;
    groups.reserve(members.size());
    for (std::size_t g = 0; g < members.size(); ++g)
        groups.push_back({std::move(members[g].first), std::move(values[g])});
    return groups;
}

} // namespace ostrel::Core::WeakForms::FastIntegrators
