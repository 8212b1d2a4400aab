#pragma once
// Built-in scalar functions that describe the mesh element under evaluation: its attribute, volume,
// aspect ratio, curvature, geometric order, geometry type and number. Their values are constant over an
// element (per-cell field support). The manager registers them when it is made; they are not persistent.
// They live in their own namespace: "Element Order" is not the order setting some models carry.
#include "Core/Coefficients/CffTraits.hpp"

#include "Fem/mesh/mesh.hpp"

namespace ostrel {

/// Largest distance between the element's nodes and their straight-sided positions (the first-order
/// map through its vertices), divided by the element size; 0 for a straight-sided mesh or a first-order
/// element. `e` is a volume element of `mesh`.
double elementCurvature(fem::Mesh const& mesh, int e);

/// The same measure for the element a transformation maps: volume and boundary elements of its mesh;
/// 0 for any other transformation (faces, edges, or one without a mesh).
double elementCurvature(fem::ElementTransformation const& T);

namespace MeshInformation {

/// Base of the eight functions: per-cell support, a stateless engine computing `Value::of(T)`.
template <class Value>
class CffMeshInformation : public CffScalarVariableTrait {
public:
    class CffEngine : public ostrel::ScalarEngine<CffEngine> {
    public:
        double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const&) const {
            return Value::of(T);
        }
    };
    FieldSupport getFieldSupport() const override { return FieldSupport::Cell; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override {
        return std::make_shared<CffEngine>();
    }
};

class CffCellAttribute : public CffMeshInformation<CffCellAttribute> {
public:
    std::string_view getName() const override { return "Cell Attribute"; }
    static double of(fem::ElementTransformation& T) { return T.Attribute; }
};

/// Measure of the element: the sum of weight × |J| over the rule of the element's order.
class CffCellVolume : public CffMeshInformation<CffCellVolume> {
public:
    std::string_view getName() const override { return "Cell Volume"; }
    bool isInternalOnly() const override { return false; }
    Dimension getDimension() const override;
    static double of(fem::ElementTransformation& T);
};

/// sqrt(λmax/λmin) of JᵀJ at the first point of the order-1 rule (λmin floored at 1e-14).
class CffCellAspectRatio : public CffMeshInformation<CffCellAspectRatio> {
public:
    std::string_view getName() const override { return "Cell Aspect Ratio"; }
    bool isInternalOnly() const override { return false; }
    Dimension getDimension() const override { return Dimension{}; }
    static double of(fem::ElementTransformation& T);
};

/// Internal: reachable only where code creates it, never by name.
class CffElementCurvature : public CffMeshInformation<CffElementCurvature> {
public:
    std::string_view getName() const override { return "Element Curvature"; }
    bool isInternalOnly() const override { return true; }
    Dimension getDimension() const override { return Dimension{}; }
    static double of(fem::ElementTransformation& T) { return elementCurvature(T); }
};

/// Polynomial order of the element's geometric map.
class CffElementOrder : public CffMeshInformation<CffElementOrder> {
public:
    std::string_view getName() const override { return "Element Order"; }
    bool isInternalOnly() const override { return false; }
    Dimension getDimension() const override { return Dimension{}; }
    static double of(fem::ElementTransformation& T) { return T.Order(); }
};

/// Geometry code of the mapped element (segment 1, triangle 2, square 3, tetrahedron 4, cube 5, prism 6,
/// pyramid 7); on a boundary transformation that of the boundary element.
class CffElementType : public CffMeshInformation<CffElementType> {
public:
    std::string_view getName() const override { return "Element Type"; }
    static double of(fem::ElementTransformation& T) { return T.GetGeometryType(); }
};

class CffLocalCellIndex : public CffMeshInformation<CffLocalCellIndex> {
public:
    std::string_view getName() const override { return "Local Cell Index"; }
    bool isInternalOnly() const override { return false; }
    Dimension getDimension() const override { return Dimension{}; }
    static double of(fem::ElementTransformation& T) { return T.ElementNo; }
};

/// The same number as "Local Cell Index": one process holds the whole mesh.
class CffGlobalCellIndex : public CffMeshInformation<CffGlobalCellIndex> {
public:
    std::string_view getName() const override { return "Global Cell Index"; }
    static double of(fem::ElementTransformation& T) { return T.ElementNo; }
};

} // namespace MeshInformation
} // namespace ostrel
