/*
 * Builds the libCEED element restrictions that tie a space's dof vector to the dofs of a list of
 * elements. initRestriction checks that the listed elements share one finite element, then chooses
 * lexicographic order for non-vector tensor elements, unless native order is requested, and native
 * order otherwise. Both builders fetch dofs through EntryDofs::get and split each signed number
 * into an offset and a flip. Flips are passed on only if one occurs; 3D elements with a
 * non-identity dof transformation get three matrix bands per dof instead. libCEED copies the
 * arrays, so the scratch storage ends with the builder.
 */
#include "Core/Weakforms/FastIntegrators/Restriction.hpp"

#include "Core/Weakforms/FastIntegrators/Ceed.hpp"

#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_base.hpp"
#include "Fem/general/huge_pages.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace ostrel::Core::WeakForms::FastIntegrators::ceed {

namespace {

// A negative number encodes a dof with reversed sign: -1 stands for dof 0 and -8 for dof 7. The
// offset by one lets dof 0 carry a sign too.
int decode(int d) {
    return d >= 0 ? d : -1 - d;
}

// The finite element of list entry `entry` (a boundary element goes through its adjacent
// element's trace element when the space has no boundary element of its own).
const fem::FiniteElement* entryElement(const fem::FiniteElementSpace& fes, int entry, bool use_bdr,
                                       bool& adjacent) {
    adjacent = false;
    const fem::Mesh& mesh = *fes.GetMesh();
    if (!use_bdr) {
        FEM_VERIFY(entry >= 0 && entry < mesh.GetNE(),
                   "element " << entry << " is not an element of the mesh (0 .. " << mesh.GetNE() - 1 << ")");
        return fes.GetFE(entry);
    }
    FEM_VERIFY(entry >= 0 && entry < mesh.GetNBE(),
               "boundary element " << entry << " is not a boundary element of the mesh (0 .. "
                                   << mesh.GetNBE() - 1 << ")");
    // A null result means the space defines no element on the boundary itself; adjacent then tells
    // EntryDofs::get to look the dofs up through the volume element.
    if (const fem::FiniteElement* be = fes.GetBE(entry)) return be;
    adjacent = true;
    int el = -1, info = -1;
    mesh.GetBdrElementAdjacentElement(entry, el, info);
    return fes.GetTraceElement(el, mesh.GetBdrElementGeometry(entry));
}

// The n dofs of boundary element b as dofs of its adjacent element: each node of the trace
// element is matched with the element node at the same physical position (first match wins).
void getFaceDofsFromAdjacentElement(const fem::FiniteElementSpace& fes, fem::DofTransformation& dof_trans,
                                    const int n, const int b, fem::Array<int>& face_dofs) {
    const fem::Mesh& mesh = *fes.GetMesh();
    int el = -1, info = -1;
    mesh.GetBdrElementAdjacentElement(b, el, info);
    const fem::Geometry::Type bgeom = mesh.GetBdrElementGeometry(b);
    // info packs the local face number times 64 plus the orientation. For info = 130 the face part
    // 128 (face 2) is kept and orientation 2 is replaced by its inverse, so the face nodes are
    // mapped from the boundary element's side.
    info = 64 * (info / 64) + fem::Geometry::GetInverseOrientation(bgeom, info % 64);
    fem::IntegrationPointTransformation loc;
    mesh.GetLocalFaceTransformation(bgeom, mesh.GetElementGeometry(el), loc.Transf, info);
    const fem::FiniteElement* face_el = fes.GetTraceElement(el, bgeom);
    // Matching by position works only if each dof belongs to a node, which is what a nodal element
    // provides.
    FEM_VERIFY(dynamic_cast<fem::NodalFiniteElement const*>(face_el), "Mesh requires nodal Finite Element.");
    FEM_VERIFY(face_el->GetDof() == n, "boundary element " << b << ": the trace element has "
                                                           << face_el->GetDof() << " dofs, expected " << n);

    // Physical positions of the face nodes and of the element nodes, both through the element's
    // own map (this also serves meshes without nodal coordinates).
    fem::IntegrationRule face_in_elem;
    loc.Transform(face_el->GetNodes(), face_in_elem);
    fem::IsoparametricTransformation T;
    mesh.GetElementTransformation(el, &T);
    fem::DenseMatrix X, Y;
    T.Transform(face_in_elem, X);
    T.Transform(fes.GetFE(el)->GetNodes(), Y);

    fem::Array<int> elem_dofs;
    // This also fills dof_trans with the adjacent element's transformation, which the caller
    // receives along with the dofs.
    fes.GetElementDofs(el, elem_dofs, dof_trans);
    face_dofs.SetSize(n);
    const int sdim = X.Height();
    for (int i = 0; i < n; ++i) {
        bool found = false;
        for (int j = 0; j < Y.Width() && !found; ++j) {
            double xx = 0.0, yy = 0.0, dist = 0.0;
            for (int k = 0; k < sdim; ++k) {
                xx += X(k, i) * X(k, i);
                yy += Y(k, j) * Y(k, j);
                dist += std::abs(Y(k, j) - X(k, i));
            }
            // dist is a sum of absolute differences, while the tolerance grows with the squared
            // distance from the origin. A node at (3, 4, 0) has xx = 25 and tolerance 2.5e-4;
            // close to the origin the floor of 1e-6 gives 1e-11.
            const double tol = 1e-5 * std::max({xx, yy, 1e-6});
            if (dist <= tol) {
                // The number is copied with its sign encoding intact, so the builders still see a
                // flipped dof as negative.
                face_dofs[i] = elem_dofs[j];
                found = true;
            }
        }
        // An unmatched point would leave a dof number undefined: refuse it.
        FEM_VERIFY(found,
                   "boundary element " << b << ": face node " << i << " matches no node of element " << el);
    }
}

struct EntryDofs {
    const fem::FiniteElementSpace& fes;
    bool use_bdr;
    // Determined once by initRestriction, which makes sure it is the same for the whole list.
    bool adjacent;
    int P;
    void get(int entry, fem::Array<int>& dofs, fem::DofTransformation& dof_trans) const {
        // The callers reuse one dof_trans for all elements, so the transformation of the previous
        // element is cleared before the next lookup.
        dof_trans.SetDofTransformation(static_cast<const fem::StatelessDofTransformation*>(nullptr));
        if (adjacent)
            getFaceDofsFromAdjacentElement(fes, dof_trans, P, entry, dofs);
        else if (use_bdr)
            fes.GetBdrElementDofs(entry, dofs, dof_trans);
        else
            fes.GetElementDofs(entry, dofs, dof_trans);
        // Offsets are laid out with a fixed stride of P per element; a different count would leave
        // gaps or run into the next element's entries.
        FEM_VERIFY(dofs.Size() == P,
                   "element " << entry << " has " << dofs.Size() << " dofs, expected " << P);
    }
};

// The offsets of a restriction while they are listed (every entry is written), on whole huge pages.
class Offsets {
public:
    explicit Offsets(std::size_t n) : n_(n), data_(fem::AllocateHugeArray<CeedInt>(n)) {}
    ~Offsets() { fem::FreeHugeArray(data_, n_); }
    Offsets(const Offsets&) = delete;
    Offsets& operator=(const Offsets&) = delete;
    CeedInt& operator[](std::size_t i) const { return data_[i]; }
    const CeedInt* data() const { return data_; }

private:
    // Needed again in the destructor, because the array is freed with its length.
    std::size_t n_;
    CeedInt* data_;
};

struct Layout {
    CeedInt ncomp, compstride, mult;
    CeedSize lsize;
};

// Component c of dof d lives at mult * d + c * compstride. With 3 components and 100 dofs, dof 7
// component 2 is at 21 + 2 = 23 for byVDIM and at 7 + 200 = 207 otherwise.
Layout layoutOf(const fem::FiniteElementSpace& fes) {
    const int vdim = fes.GetVDim();
    const bool byvdim = fes.GetOrdering() == fem::Ordering::byVDIM;
    Layout l;
    l.ncomp = vdim;
    l.compstride = (byvdim || vdim == 1) ? 1 : fes.GetNDofs();
    l.mult = byvdim ? vdim : 1;
    // The cast comes first so that the product is formed in CeedSize and not in int.
    l.lsize = static_cast<CeedSize>(vdim) * fes.GetNDofs();
    return l;
}

void initLexicoRestr(const fem::FiniteElementSpace& fes, std::span<const int> elements, const bool use_bdr,
                     const fem::TensorBasisElement& tel, const EntryDofs& entries, Ceed ceed,
                     CeedElemRestriction* restr) {
    const Layout l = layoutOf(fes);
    const int P = entries.P;
    const fem::Array<int>& map = tel.GetDofMap();
    const std::size_t ne = elements.size();
    const Offsets offsets(ne * P);
    std::unique_ptr<bool[]> orients; // made at the first flipped dof: most spaces have none
    fem::Array<int> dofs;
    fem::DofTransformation dof_trans;
    for (std::size_t i = 0; i < ne; ++i) {
        entries.get(elements[i], dofs, dof_trans);
        // This path can express sign flips only, so an element that needs a real transformation is
        // refused.
        FEM_VERIFY(!dof_trans.GetDofTransformation(),
                   "Unexpected DofTransformation for lexicographic element restriction.");
        const std::size_t base = i * P;
        for (int k = 0; k < P; ++k) {
            // The map leads from lexicographic position k to the element's native dof, itself
            // possibly sign-encoded. An empty map means both orders agree.
            const int m = map.Size() ? map[k] : k;
            const int d = dofs[decode(m)];
            offsets[base + k] = l.mult * decode(d);
            // The map and the space can each flip the sign, and two flips cancel. With m = -3 and
            // d = -6 the native dof is 2 and the offset comes from dof 5, without a flip.
            if ((m < 0) != (d < 0)) {
                // The trailing parentheses set the whole array to false, so entries already passed
                // and those without a flip are correct.
                if (!orients) orients.reset(new bool[ne * P]());
                orients[base + k] = true;
            }
        }
    }
    (void)use_bdr;
    if (orients) {
        OSTREL_CEED_CALL(ceed, CeedElemRestrictionCreateOriented(ceed, CeedInt(ne), P, l.ncomp, l.compstride,
                                                                 l.lsize, CEED_MEM_HOST, CEED_COPY_VALUES,
                                                                 offsets.data(), orients.get(), restr));
    } else {
        OSTREL_CEED_CALL(ceed,
                         CeedElemRestrictionCreate(ceed, CeedInt(ne), P, l.ncomp, l.compstride, l.lsize,
                                                   CEED_MEM_HOST, CEED_COPY_VALUES, offsets.data(), restr));
    }
}

void initNativeRestr(const fem::FiniteElementSpace& fes, std::span<const int> elements, const bool use_bdr,
                     const bool dual, const fem::FiniteElement& fe, const EntryDofs& entries, Ceed ceed,
                     CeedElemRestriction* restr) {
    (void)use_bdr;
    const Layout l = layoutOf(fes);
    const int P = entries.P;
    const std::size_t ne = elements.size();
    const fem::StatelessDofTransformation* st = fes.GetDofTransformationForGeometry(fe.GetGeomType());
    // Below three dimensions, or with an identity transformation, signs alone describe the element
    // and the simpler restrictions below suffice.
    const bool curl = fes.GetMesh()->Dimension() >= 3 && st != nullptr && !st->IsIdentity();
    const Offsets offsets(ne * P);
    fem::Array<int> dofs;
    fem::DofTransformation dof_trans;
    if (!curl) {
        std::unique_ptr<bool[]> orients; // made at the first negative dof: most spaces have none
        for (std::size_t i = 0; i < ne; ++i) {
            entries.get(elements[i], dofs, dof_trans);
            const std::size_t base = i * P;
            for (int j = 0; j < P; ++j) {
                const int d = dofs[j];
                offsets[base + j] = l.mult * decode(d);
                // Only the number from the space can carry a sign here, as native order involves
                // no dof map.
                if (d < 0) {
                    if (!orients) orients.reset(new bool[ne * P]());
                    orients[base + j] = true;
                }
            }
        }
        if (orients) {
            OSTREL_CEED_CALL(ceed, CeedElemRestrictionCreateOriented(
                                       ceed, CeedInt(ne), P, l.ncomp, l.compstride, l.lsize, CEED_MEM_HOST,
                                       CEED_COPY_VALUES, offsets.data(), orients.get(), restr));
        } else {
            OSTREL_CEED_CALL(ceed, CeedElemRestrictionCreate(ceed, CeedInt(ne), P, l.ncomp, l.compstride,
                                                             l.lsize, CEED_MEM_HOST, CEED_COPY_VALUES,
                                                             offsets.data(), restr));
        }
        return;
    }
    // Three values per row of the element's matrix: the entries left of, on and right of the
    // diagonal. Zero initialisation covers the slots outside the matrix in the first and last
    // rows.
    std::vector<CeedInt8> curl_orients(3 * ne * P, 0);
    std::vector<double> t(P, 0.0);
    for (std::size_t i = 0; i < ne; ++i) {
        entries.get(elements[i], dofs, dof_trans);
        const std::size_t base = i * P;
        for (int c = 0; c < P; ++c) {
            const int d = dofs[c];
            offsets[base + c] = l.mult * decode(d);
            // Transforming the unit vector of dof c yields column c of the matrix, in its dual or
            // primal form as requested.
            t[c] = 1.0;
            if (dual)
                dof_trans.InvTransformDual(t.data());
            else
                dof_trans.InvTransformPrimal(t.data());
            // The flip belongs to dof c, so it scales the whole column, whatever row an entry
            // lands in.
            const double sigma = d < 0 ? -1.0 : 1.0;
            // Column c is scattered over three rows: its own row at slot 1, the row above at slot
            // 2, the row below at slot 0. For base = 0 and c = 1 the indices are 4, 2 and 6. The
            // slots are 8-bit integers, so the cast keeps only the whole part of a value.
            curl_orients[3 * (base + c) + 1] = static_cast<CeedInt8>(sigma * t[c]);
            if (c >= 1) curl_orients[3 * (base + c - 1) + 2] = static_cast<CeedInt8>(sigma * t[c - 1]);
            if (c + 1 < P) curl_orients[3 * (base + c + 1) + 0] = static_cast<CeedInt8>(sigma * t[c + 1]);
            // Clear the whole column: entries outside the band would otherwise leak into the next.
            std::fill(t.begin(), t.end(), 0.0);
        }
    }
    OSTREL_CEED_CALL(ceed, CeedElemRestrictionCreateCurlOriented(ceed, CeedInt(ne), P, l.ncomp, l.compstride,
                                                                 l.lsize, CEED_MEM_HOST, CEED_COPY_VALUES,
                                                                 offsets.data(), curl_orients.data(), restr));
}

} // namespace

// The list must not be empty: its first entry selects the finite element, and with it the number
// of dofs and the builder, for the entire restriction. On success *restr holds a new restriction
// that the caller has to destroy.
void initRestriction(const fem::FiniteElementSpace& fes, std::span<const int> elements, const bool use_bdr,
                     const bool native, const bool dual, Ceed ceed, CeedElemRestriction* restr) {
    FEM_VERIFY(!elements.empty(), "ceed::initRestriction: the element list is empty");
    FEM_VERIFY(restr != nullptr, "ceed::initRestriction: no place to store the restriction");
    bool adjacent = false;
    const fem::FiniteElement* fe = entryElement(fes, elements[0], use_bdr, adjacent);
    FEM_VERIFY(fe != nullptr, "ceed::initRestriction: " << (use_bdr ? "boundary element " : "element ")
                                                        << elements[0]
                                                        << " has no finite element in the space");
    // Elements are compared by address, so they must refer to the very same finite element object.
    // Agreement on adjacent is required too, because EntryDofs carries one flag for all entries.
    for (std::size_t i = 1; i < elements.size(); ++i) {
        bool adj_i = false;
        const fem::FiniteElement* fe_i = entryElement(fes, elements[i], use_bdr, adj_i);
        FEM_VERIFY(fe_i == fe && adj_i == adjacent,
                   "ceed::initRestriction: " << (use_bdr ? "boundary element " : "element ") << elements[i]
                                             << " (list entry " << i
                                             << ") does not share the finite element of " << elements[0]
                                             << "; one restriction serves one element type");
    }
    const EntryDofs entries{fes, use_bdr, adjacent, fe->GetDof()};
    const auto* tel = dynamic_cast<const fem::TensorBasisElement*>(fe);
    // Vector-valued tensor elements take the native path even when native is false, since only
    // that path handles dof transformations.
    if (!native && tel && fe->GetRangeType() != fem::FiniteElement::VECTOR)
        initLexicoRestr(fes, elements, use_bdr, *tel, entries, ceed, restr);
    else
        initNativeRestr(fes, elements, use_bdr, dual, *fe, entries, ceed, restr);
}

} // namespace ostrel::Core::WeakForms::FastIntegrators::ceed
