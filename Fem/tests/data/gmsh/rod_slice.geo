// A slice of thickness T of a cylinder of radius A about the z axis, meshed with size H: volume set
// copper (1), boundary sets lateral (1), bottom (2) and top (3). rod_slice_msh41.msh is
//   gmsh rod_slice.geo -3 -setnumber A 0.01 -setnumber T 0.002 -setnumber H 0.002 -format msh41
SetFactory("OpenCASCADE");
DefineConstant[ A = 0.01, T = 0.002, H = 0.001 ];
Cylinder(1) = {0, 0, 0, 0, 0, T, A};
Physical Volume("copper", 1) = {1};
e = T / 10;
Physical Surface("bottom", 2) = Surface In BoundingBox{-A - e, -A - e, -e, A + e, A + e, e};
Physical Surface("top", 3) = Surface In BoundingBox{-A - e, -A - e, T - e, A + e, A + e, T + e};
Physical Surface("lateral", 1) = Surface In BoundingBox{-A - e, -A - e, -e, A + e, A + e, T + e};
Physical Surface("lateral", 1) -= {Physical Surface{2}, Physical Surface{3}};
MeshSize{:} = H;
