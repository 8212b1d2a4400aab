#include "Core/Coefficients/ElementBatch.hpp"

#include "Core/Coefficients/ReentrantEngine.hpp"

#include "Fem/fem/geom.hpp"
#include "Fem/fem/geom_basis.hpp"
#include "Fem/linalg/densemat.hpp"

namespace ostrel {

bool PointJacobian::invert() {
    double const c00 = A[1][1] * A[2][2] - A[1][2] * A[2][1];
    double const c01 = A[1][2] * A[2][0] - A[1][0] * A[2][2];
    double const c02 = A[1][0] * A[2][1] - A[1][1] * A[2][0];
    det = A[0][0] * c00 + A[0][1] * c01 + A[0][2] * c02;
    if (det == 0.0) return false;
    double const s = 1.0 / det;
    inv[0][0] = c00 * s;
    inv[1][0] = c01 * s;
    inv[2][0] = c02 * s;
    inv[0][1] = (A[0][2] * A[2][1] - A[0][1] * A[2][2]) * s;
    inv[1][1] = (A[0][0] * A[2][2] - A[0][2] * A[2][0]) * s;
    inv[2][1] = (A[0][1] * A[2][0] - A[0][0] * A[2][1]) * s;
    inv[0][2] = (A[0][1] * A[1][2] - A[0][2] * A[1][1]) * s;
    inv[1][2] = (A[0][2] * A[1][0] - A[0][0] * A[1][2]) * s;
    inv[2][2] = (A[0][0] * A[1][1] - A[0][1] * A[1][0]) * s;
    return true;
}

namespace {

/// The determinant of a 3 × 3 matrix stored by columns, summed as the library's DenseMatrix::Det sums it.
double determinantByColumns(double const* d) {
    return d[0] * (d[4] * d[8] - d[5] * d[7]) + d[3] * (d[2] * d[7] - d[1] * d[8]) +
           d[6] * (d[1] * d[5] - d[2] * d[4]);
}

/// The derivatives of a geometry's map basis at a rule's points, the same for every element: kept per
/// thread for the geometry, order and point coordinates they were computed for.
struct MapDerivatives {
    int geometry = -1;
    int order = -1;
    std::vector<double> points;      // x, y, z of each point
    std::vector<double> derivatives; // point q: ∂N_k/∂ξ_i at 3·nodes·q + k + nodes·i

    double const* at(fem::Geometry::Type g, int p, int nodes, fem::IntegrationRule const& rule) {
        int const n = rule.GetNPoints();
        bool same = geometry == g && order == p && points.size() == 3 * static_cast<std::size_t>(n) &&
                    derivatives.size() == 3 * static_cast<std::size_t>(nodes) * n;
        for (int q = 0; same && q < n; ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            same = points[3 * q] == ip.x && points[3 * q + 1] == ip.y && points[3 * q + 2] == ip.z;
        }
        if (same) return derivatives.data();
        geometry = -1; // nothing valid until tabulated in full
        points.resize(3 * static_cast<std::size_t>(n));
        derivatives.resize(3 * static_cast<std::size_t>(nodes) * n);
        std::vector<double> shape(static_cast<std::size_t>(nodes));
        for (int q = 0; q < n; ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            double const xi[3] = {ip.x, ip.y, ip.z};
            fem::GeometryBasis::Eval(g, p, xi, shape.data(),
                                     derivatives.data() + static_cast<std::size_t>(q) * 3 * nodes);
            for (int c = 0; c < 3; ++c)
                points[3 * q + c] = xi[c];
        }
        geometry = g;
        order = p;
        return derivatives.data();
    }
};

} // namespace

void ElementPoints::set(fem::Mesh const& mesh, int element) {
    mesh_ = &mesh;
    element_ = element;
    filled_ = false;
    fem::Element const* e = mesh.GetElement(element);
    straight_ = e != nullptr && e->GetGeometryType() == fem::Geometry::TETRAHEDRON &&
                mesh.GetCurvedOrder() <= 1 && mesh.SpaceDimension() == 3;
    if (!straight_) {
        fill(); // also refuses an element number out of range
        attribute_ = transformation_.Attribute;
        geometry_ = static_cast<fem::Geometry::Type>(transformation_.GetGeometryType());
        return;
    }
    attribute_ = e->GetAttribute();
    geometry_ = fem::Geometry::TETRAHEDRON;
}

bool ElementPoints::geometryAtVertices(fem::Mesh const& mesh) {
    if (mesh.GetCurvedOrder() == 0) return true;
    return const_cast<fem::Mesh&>(mesh).VerticesMirroringNodes() != nullptr; // reads, as GetNodes() const does
}

void ElementPoints::fill() const {
    mesh_->GetElementTransformation(element_, &transformation_);
    filled_ = true;
}

void ElementPoints::map(fem::IntegrationRule const& rule) {
    rule_ = &rule;
    fem::Mesh const& mesh = *mesh_;
    if (straight_) {
        // The differences of the geometry nodes, the numbers the affine branch below takes from the
        // transformation's point matrix: read from the vertex array where it holds the geometry.
        double J[9]; // by columns: J[r + 3 i] = ∂x_r/∂ξ_i
        if (mesh.GetCurvedOrder() == 0 || (vertexMesh_ == &mesh && vertexSequence_ == mesh.GetSequence())) {
            int const* v = mesh.GetElement(element_)->GetVertices();
            double const* x0 = mesh.GetVertex(v[0]);
            for (int i = 0; i < 3; ++i) {
                double const* xi = mesh.GetVertex(v[i + 1]);
                for (int r = 0; r < 3; ++r)
                    J[r + 3 * i] = xi[r] - x0[r];
            }
        } else {
            mesh.GetElementNodes(element_, nodes_);
            for (int i = 0; i < 3; ++i)
                for (int r = 0; r < 3; ++r)
                    J[r + 3 * i] = nodes_(r, i + 1) - nodes_(r, 0);
        }
        setAffine(J);
        return;
    }
    fem::IsoparametricTransformation& T = transformation();
    int const g = T.GetGeometryType();
    int const points = rule.GetNPoints();
    fem::DenseMatrix const& P = T.GetPointMat();
    // A first-order tetrahedron has one Jacobian, the differences of its vertices: the library's sums
    // Σ_k P(r, k) ∂N_k/∂ξ_i over the constant derivatives (−1, 1, 0, 0) give the same numbers.
    affine_ = g == fem::Geometry::TETRAHEDRON && T.GetGeometryOrder() == 1 && P.Height() == 3 &&
              P.Width() == 4 && mesh.SpaceDimension() == 3;
    if (affine_) {
        double J[9]; // by columns: J[r + 3 i] = ∂x_r/∂ξ_i
        for (int i = 0; i < 3; ++i)
            for (int r = 0; r < 3; ++r)
                J[r + 3 * i] = P(r, i + 1) - P(r, 0);
        setAffine(J);
        return;
    }
    mapped_ = mesh.SpaceDimension() == 3 && g >= 0 && g < fem::Geometry::NumGeom &&
              fem::Geometry::Dimension[g] == 3 && g != fem::Geometry::PYRAMID && P.Height() == 3;
    if (maps_.size() < static_cast<std::size_t>(points)) {
        maps_.resize(static_cast<std::size_t>(points));
        weights_.resize(static_cast<std::size_t>(points));
    }
    invertible_ = mapped_;
    int const order = T.GetGeometryOrder();
    int const n = P.Width();
    if (mapped_ && order >= 1 &&
        n == fem::GeometryBasis::NumNodes(static_cast<fem::Geometry::Type>(g), order)) {
        // The transformation's own sums, J(r, i) = Σ_k P(r, k) ∂N_k/∂ξ_i and its weight, over the basis
        // derivatives at the rule's points, which are the same for every element of the geometry.
        thread_local MapDerivatives table;
        double const* derivatives = table.at(static_cast<fem::Geometry::Type>(g), order, n, rule);
        double j[9];
        fem::DenseMatrix J(j, 3, 3);
        for (int q = 0; q < points; ++q) {
            double const* dshape = derivatives + static_cast<std::size_t>(q) * 3 * n;
            for (int r = 0; r < 3; ++r)
                for (int i = 0; i < 3; ++i) {
                    double sum = 0.0;
                    for (int k = 0; k < n; ++k)
                        sum += P(r, k) * dshape[k + static_cast<std::size_t>(n) * i];
                    J(r, i) = sum;
                }
            weights_[static_cast<std::size_t>(q)] = J.Weight();
            PointJacobian& map = maps_[static_cast<std::size_t>(q)];
            for (int i = 0; i < 3; ++i)
                for (int r = 0; r < 3; ++r)
                    map.A[i][r] = J(r, i);
            invertible_ = map.invert() && invertible_;
        }
        return;
    }
    for (int q = 0; q < points; ++q) {
        fem::IntegrationPoint const& ip = rule.IntPoint(q);
        T.SetIntPoint(&ip);
        weights_[static_cast<std::size_t>(q)] = T.Weight();
        if (!mapped_) continue;
        fem::DenseMatrix const& J = T.Jacobian();
        PointJacobian& map = maps_[static_cast<std::size_t>(q)];
        for (int i = 0; i < 3; ++i)
            for (int r = 0; r < 3; ++r)
                map.A[i][r] = J(r, i);
        invertible_ = map.invert() && invertible_;
    }
}

void ElementPoints::setAffine(double const* J) {
    affine_ = true;
    mapped_ = true;
    if (maps_.empty()) {
        maps_.resize(1);
        weights_.resize(1);
    }
    weights_[0] = determinantByColumns(J);
    PointJacobian& map = maps_[0];
    for (int i = 0; i < 3; ++i)
        for (int r = 0; r < 3; ++r)
            map.A[i][r] = J[r + 3 * i];
    invertible_ = map.invert();
}

ScalarPoints::ScalarPoints(fem::Coefficient const& engine)
    : engine(const_cast<fem::Coefficient&>(engine)), // engines evaluate reentrantly
      batch(dynamic_cast<ScalarBatchEngine const*>(&engine)), constant(coefficientOrderOf(engine) == 0) {}

void ScalarPoints::evaluate(ElementPoints const& points, double* values) const {
    if (batch && batch->evaluateAt(points, values)) return;
    fem::IsoparametricTransformation& T = points.transformation();
    fem::IntegrationRule const& rule = points.rule();
    int const n = rule.GetNPoints();
    if (constant && n > 0) {
        T.SetIntPoint(&rule.IntPoint(0));
        double const value = engine.Eval(T, rule.IntPoint(0));
        for (int q = 0; q < n; ++q)
            values[q] = value;
        return;
    }
    for (int q = 0; q < n; ++q) {
        fem::IntegrationPoint const& ip = rule.IntPoint(q);
        T.SetIntPoint(&ip);
        T.Weight(); // what an integration loop evaluates first, and engines reuse
        values[q] = engine.Eval(T, ip);
    }
}

VectorPoints::VectorPoints(fem::VectorCoefficient const& engine)
    : engine(const_cast<fem::VectorCoefficient&>(engine)),
      batch(dynamic_cast<VectorBatchEngine const*>(&engine)), constant(coefficientOrderOf(engine) == 0) {}

void VectorPoints::evaluate(ElementPoints const& points, double* values) const {
    if (batch && batch->evaluateAt(points, values)) return;
    thread_local fem::Vector value;
    fem::IsoparametricTransformation& T = points.transformation();
    fem::IntegrationRule const& rule = points.rule();
    int const n = rule.GetNPoints();
    for (int q = 0; q < n; ++q) {
        if (constant && q > 0) {
            for (int c = 0; c < 3; ++c)
                values[3 * q + c] = values[c];
            continue;
        }
        fem::IntegrationPoint const& ip = rule.IntPoint(q);
        T.SetIntPoint(&ip);
        T.Weight();
        value.SetSize(3);
        value = 0.0;
        engine.Eval(value, T, ip);
        for (int c = 0; c < 3; ++c)
            values[3 * q + c] = c < value.Size() ? value(c) : 0.0;
    }
}

} // namespace ostrel
