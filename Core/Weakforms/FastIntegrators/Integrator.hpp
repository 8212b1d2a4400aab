#pragma once
// Geometric factors at quadrature points: one record per point, computed once per mesh part and
// rule and read by every operator on that part as its passive input "geom_data".
//
// Record (2 + space_dim·dim reals): attribute; weight × measure m; then J(JᵀJ)^{-1} column-major,
// which is J^{-T} when dim = space_dim. m is det J (sign kept) for planar and solid elements and
// the length or area (never negative) for lines and surfaces.
#include <ceed.h>

#include <string>

namespace ostrel::Core::WeakForms::FastIntegrators::ceed {

/// Applies a one-shot operator that writes the geometry records of all elements into
/// `geom_data` (through `geom_data_restr`, which must have 2 + space_dim·dim components). The
/// mesh-node basis gives dim, space_dim and the quadrature points and weights. An element of zero
/// or non-finite measure is refused, naming `group`, the element and the point.
void assembleCeedGeometryData(Ceed ceed, CeedElemRestriction mesh_restr, CeedBasis mesh_basis,
                              CeedVector mesh_nodes, CeedElemRestriction attr_restr, CeedBasis attr_basis,
                              CeedVector attr, CeedVector geom_data, CeedElemRestriction geom_data_restr,
                              const std::string& group = std::string());

/// space_dim = (components of a geometry-record restriction − 2) / dim. A null output returns 0.
int ceedGeometryDataGetSpaceDimension(CeedElemRestriction geom_data_restr, const CeedInt dim,
                                      CeedInt* space_dim);

} // namespace ostrel::Core::WeakForms::FastIntegrators::ceed
