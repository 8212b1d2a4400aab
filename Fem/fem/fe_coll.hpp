// Finite-element collections: one element per geometry, the dof count of each entity interior,
// the dof order of a shared entity under each orientation (DofOrderForOrientation), and the
// face-interior transformations of Nedelec elements (DofTransformationForGeometry).
//
// Collection names (stored in mesh files): H1_<d>D_P<p>, H1Pos_<d>D_P<p>, L2_T<btype>_<d>D_P<p>
// (L2Int_T... for the INTEGRAL map), ND_<d>D_P<p>, RT_<d>D_P<k>, H1_Trace_<d>D_P<p> (H1Pos_Trace_...)
// and ND_Trace_<d>D_P<p>; FiniteElementCollection::New parses them.
#pragma once

#include "Fem/fem/doftrans.hpp"
#include "Fem/fem/fe_base.hpp"

#include <memory>
#include <string>
#include <vector>

namespace fem {

class FiniteElementCollection {
public:
    enum { CONTINUOUS = 0, TANGENTIAL = 1, NORMAL = 2, DISCONTINUOUS = 3 };

    virtual ~FiniteElementCollection();
    FiniteElementCollection(const FiniteElementCollection&) = delete;
    FiniteElementCollection& operator=(const FiniteElementCollection&) = delete;

    /// The element of geometry g, or nullptr when the collection has none.
    virtual const FiniteElement* FiniteElementForGeometry(Geometry::Type g) const;
    /// Dofs owned by the interior of an entity of geometry g.
    virtual int DofForGeometry(Geometry::Type g) const;
    /// Frame dof k of an entity with frame orientation o is local dof ind[k] (or -1-m: local dof m,
    /// sign flipped). nullptr when the entity carries no dofs; o outside 0..NumOrient-1 throws.
    virtual const int* DofOrderForOrientation(Geometry::Type g, int o) const;
    /// The face-interior transformation of geometry g, or nullptr.
    virtual const StatelessDofTransformation* DofTransformationForGeometry(Geometry::Type g) const;
    virtual const char* Name() const { return name_.c_str(); }
    virtual int GetContType() const = 0;
    int GetOrder() const { return order_; }
    int GetDim() const { return dim_; }
    virtual int GetBasisType() const { return BasisType::Invalid; }
    int GetMapType(int dim) const;
    int GetRangeType(int dim) const;
    int HasFaceDofs(Geometry::Type g, int p = -1) const;

    /// Creates a collection from its name; throws on an unknown or malformed name.
    static FiniteElementCollection* New(const char* name);

protected:
    FiniteElementCollection(int p, int dim) : order_(p), dim_(dim) {}
    int order_;
    int dim_;
    std::string name_;
    std::unique_ptr<FiniteElement> elements_[Geometry::NUM_GEOMETRIES];
    int ndofs_[Geometry::NUM_GEOMETRIES] = {};
    // Orientation tables: SEGMENT (2), TRIANGLE (6), SQUARE (8), each of DofForGeometry entries.
    std::vector<int> orders_[Geometry::NUM_GEOMETRIES][8];
    std::unique_ptr<StatelessDofTransformation> tri_trans_, tet_trans_, wedge_trans_;
    enum Family { H1_FAMILY, L2_FAMILY, ND_FAMILY, RT_FAMILY };
    void BuildOrientationTables(Family fam);
};

/// Continuous elements: Gauss-Lobatto Lagrange (btype 1) or positive Bernstein (btype 2).
class H1_FECollection : public FiniteElementCollection {
public:
    explicit H1_FECollection(int p, int dim = 3, int btype = BasisType::GaussLobatto, int pyrtype = 0);
    int GetContType() const override { return CONTINUOUS; }
    int GetBasisType() const override { return btype_; }

private:
    int btype_;
};

class H1Pos_FECollection : public H1_FECollection {
public:
    explicit H1Pos_FECollection(int p, int dim = 3) : H1_FECollection(p, dim, BasisType::Positive) {}
};

/// Discontinuous elements of order p >= 0, nodal at Gauss-Legendre (0) or Gauss-Lobatto (1) points.
class L2_FECollection : public FiniteElementCollection {
public:
    L2_FECollection(int p, int dim, int btype = BasisType::GaussLegendre, int map_type = FiniteElement::VALUE,
                    int pyrtype = 0);
    int GetContType() const override { return DISCONTINUOUS; }
    int GetBasisType() const override { return btype_; }

private:
    int btype_;
    int map_type_;
};

using DG_FECollection = L2_FECollection;

/// Nedelec elements of the first kind, order p >= 1.
class ND_FECollection : public FiniteElementCollection {
public:
    ND_FECollection(int p, int dim, int cb_type = BasisType::GaussLobatto,
                    int ob_type = BasisType::GaussLegendre);
    int GetContType() const override { return TANGENTIAL; }
    const StatelessDofTransformation* DofTransformationForGeometry(Geometry::Type g) const override;
};

/// Raviart-Thomas elements of order k + 1 (k >= 0); faces carry L2 elements of order k.
class RT_FECollection : public FiniteElementCollection {
public:
    RT_FECollection(int k, int dim, int cb_type = BasisType::GaussLobatto,
                    int ob_type = BasisType::GaussLegendre);
    int GetContType() const override { return NORMAL; }
};

/// Trace collections of static condensation: the dofs of H1 and ND on vertices, edges and faces
/// (numbered as in the full collection's spaces), with elements for the face geometries only.
class H1_Trace_FECollection : public FiniteElementCollection {
public:
    H1_Trace_FECollection(int p, int dim, int btype = BasisType::GaussLobatto);
    int GetContType() const override { return CONTINUOUS; }
    int GetBasisType() const override { return btype_; }

private:
    int btype_;
};

class ND_Trace_FECollection : public FiniteElementCollection {
public:
    ND_Trace_FECollection(int p, int dim, int cb_type = BasisType::GaussLobatto,
                          int ob_type = BasisType::GaussLegendre);
    int GetContType() const override { return TANGENTIAL; }
    const StatelessDofTransformation* DofTransformationForGeometry(Geometry::Type g) const override;
};

} // namespace fem
