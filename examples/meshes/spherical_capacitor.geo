// The gap between two concentric spheres of radii 0.5 and 1, meshed with size H: volume set gap (1),
// boundary sets inner (1, r = 0.5) and outer (2, r = 1). Mesh it with "-order 2" for curved elements.
SetFactory("OpenCASCADE");
DefineConstant[ H = 0.3 ];
Sphere(1) = {0, 0, 0, 1};
Sphere(2) = {0, 0, 0, 0.5};
BooleanDifference(3) = { Volume{1}; Delete; }{ Volume{2}; Delete; };
Physical Volume("gap", 1) = {3};
e = 1e-3;
Physical Surface("inner", 1) = Surface In BoundingBox{-0.5 - e, -0.5 - e, -0.5 - e, 0.5 + e, 0.5 + e, 0.5 + e};
Physical Surface("outer", 2) = Surface In BoundingBox{-1 - e, -1 - e, -1 - e, 1 + e, 1 + e, 1 + e};
Physical Surface("outer", 2) -= {Physical Surface{1}};
MeshSize{:} = H;
