// One octant (x, y, z ≥ 0) of a thick ring coil of inner radius a, outer radius b and height 2l about the
// z axis, centred at the origin, inside a cube of side `box`. The coil's end faces on y = 0 ("in") and
// x = 0 ("out") carry its current across the symmetry planes.
SetFactory("OpenCASCADE");
DefineConstant[ a = 0.05, b = 0.07, l = 0.02, box = 0.7, hc = 0.012, hf = 0.2 ];
Cylinder(1) = {0, 0, 0, 0, 0, l, b, Pi/2};
Cylinder(2) = {0, 0, 0, 0, 0, l, a, Pi/2};
BooleanDifference(3) = { Volume{1}; Delete; }{ Volume{2}; Delete; };
Box(4) = {0, 0, 0, box, box, box};
BooleanFragments{ Volume{4}; Delete; }{ Volume{3}; Delete; }
e = 1e-6;
coil() = Volume In BoundingBox{-e, -e, -e, b + e, b + e, l + e};
all() = Volume{:};
air() = all();
air() -= coil();
Physical Volume("coil", 1) = {coil()};
Physical Volume("air", 2) = {air()};
in() = Surface In BoundingBox{a - e, -e, -e, b + e, e, l + e};
out() = Surface In BoundingBox{-e, a - e, -e, e, b + e, l + e};
xs() = Surface In BoundingBox{-e, -e, -e, e, box + e, box + e};
ys() = Surface In BoundingBox{-e, -e, -e, box + e, e, box + e};
zs() = Surface In BoundingBox{-e, -e, -e, box + e, box + e, e};
xs() -= out();
ys() -= in();
outer() = Surface In BoundingBox{box - e, -e, -e, box + e, box + e, box + e};
outer() += Surface In BoundingBox{-e, box - e, -e, box + e, box + e, box + e};
outer() += Surface In BoundingBox{-e, -e, box - e, box + e, box + e, box + e};
Physical Surface("in", 1) = {in()};
Physical Surface("out", 2) = {out()};
Physical Surface("xplane", 3) = {xs()};
Physical Surface("yplane", 4) = {ys()};
Physical Surface("zplane", 5) = {zs()};
Physical Surface("outer", 6) = {outer()};
MeshSize{ PointsOf{ Volume{all()}; } } = hf;
MeshSize{ PointsOf{ Volume{coil()}; } } = hc;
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
