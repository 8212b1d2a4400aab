// Two ring coils of rectangular section (inner radius a, outer radius b, height 2l) about the z axis,
// centred at z = ±d, in a cube of half-side `box` whose faces are "outer". Cells of size hc at the rings
// growing to hf. Volumes: "ring1" (z = -d), "ring2" (z = +d), "air".
SetFactory("OpenCASCADE");
DefineConstant[ a = 0.05, b = 0.07, l = 0.015, d = 0.035, box = 0.3, hc = 0.02, hf = 0.1 ];
Cylinder(1) = {0, 0, -d - l, 0, 0, 2 * l, b};
Cylinder(2) = {0, 0, -d - l, 0, 0, 2 * l, a};
BooleanDifference(3) = { Volume{1}; Delete; }{ Volume{2}; Delete; };
Cylinder(4) = {0, 0, d - l, 0, 0, 2 * l, b};
Cylinder(5) = {0, 0, d - l, 0, 0, 2 * l, a};
BooleanDifference(6) = { Volume{4}; Delete; }{ Volume{5}; Delete; };
Box(7) = {-box, -box, -box, 2 * box, 2 * box, 2 * box};
BooleanFragments{ Volume{7}; Delete; }{ Volume{3, 6}; Delete; }
e = 1e-6;
r1() = Volume In BoundingBox{-b - e, -b - e, -d - l - e, b + e, b + e, -d + l + e};
r2() = Volume In BoundingBox{-b - e, -b - e, d - l - e, b + e, b + e, d + l + e};
all() = Volume{:};
air() = all();
air() -= r1();
air() -= r2();
Physical Volume("ring1", 1) = {r1()};
Physical Volume("air", 2) = {air()};
Physical Volume("ring2", 3) = {r2()};
Physical Surface("outer", 1) = {CombinedBoundary{ Volume{all()}; }};
MeshSize{ PointsOf{ Volume{all()}; } } = hf;
Field[1] = Distance;
Field[1].SurfacesList = {Boundary{Volume{r1(), r2()};}};
Field[2] = Threshold;
Field[2].InField = 1;
Field[2].SizeMin = hc;
Field[2].SizeMax = hf;
Field[2].DistMin = 0;
Field[2].DistMax = 0.2;
Background Field = 2;
Mesh.MeshSizeFromPoints = 0;
Mesh.MeshSizeExtendFromBoundary = 0;
