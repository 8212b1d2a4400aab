// A thick ring coil of inner radius a, outer radius b and height 2l about the z axis, centred at the
// origin, inside a cube of half-side `box`; the outer faces are "outer".
SetFactory("OpenCASCADE");
DefineConstant[ a = 0.05, b = 0.07, l = 0.02, box = 0.7, hc = 0.02, hf = 0.35 ];
Cylinder(1) = {0, 0, -l, 0, 0, 2 * l, b};
Cylinder(2) = {0, 0, -l, 0, 0, 2 * l, a};
BooleanDifference(3) = { Volume{1}; Delete; }{ Volume{2}; Delete; };
Box(4) = {-box, -box, -box, 2 * box, 2 * box, 2 * box};
BooleanFragments{ Volume{4}; Delete; }{ Volume{3}; Delete; }
e = 1e-6;
coil() = Volume In BoundingBox{-b - e, -b - e, -l - e, b + e, b + e, l + e};
all() = Volume{:};
air() = all();
air() -= coil();
Physical Volume("coil", 1) = {coil()};
Physical Volume("air", 2) = {air()};
outer() = CombinedBoundary{ Volume{all()}; };
Physical Surface("outer", 1) = {outer()};
MeshSize{ PointsOf{ Volume{all()}; } } = hf;
Field[1] = Distance;
Field[1].SurfacesList = {Boundary{Volume{coil()};}};
Field[2] = Threshold;
Field[2].InField = 1;
Field[2].SizeMin = hc;
Field[2].SizeMax = hf;
Field[2].DistMin = 0;
Field[2].DistMax = 0.4;
Background Field = 2;
Mesh.MeshSizeFromPoints = 0;
Mesh.MeshSizeExtendFromBoundary = 0;
