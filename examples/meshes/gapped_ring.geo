// A slice along z of a wire (radius a) inside a ring core r1 < r < r2 cut by a straight air gap of width g
// (the slot |y| < g/2, x > 0), over a length len. The wire's end faces ("in" at z = 0, "out" at z = len)
// are its terminals; "air" is the space between wire and core, "gap" the slot; "skin" is every outer face
// other than the terminals (the cylinder r = r2 and the slice's end faces). Mesh size hw at the wire, hc
// in the core and hg at the gap's faces.
SetFactory("OpenCASCADE");
DefineConstant[ a = 0.001, r1 = 0.01, r2 = 0.014, g = 5e-5, len = 0.0005, hw = 0.0006, hc = 0.0008,
                hg = 0.0002 ];
Cylinder(1) = {0, 0, 0, 0, 0, len, a};
Cylinder(2) = {0, 0, 0, 0, 0, len, r1};
Cylinder(3) = {0, 0, 0, 0, 0, len, r2};
Box(4) = {0.95 * r1, -g / 2, 0, 2 * r2, g, len};
BooleanIntersection(5) = { Volume{4}; Delete; }{ Volume{3}; };
BooleanFragments{ Volume{3}; Delete; }{ Volume{1, 2, 5}; Delete; }
eps = 1e-6;
all() = Volume{:};
wire() = Volume In BoundingBox{-a - eps, -a - eps, -eps, a + eps, a + eps, len + eps};
inside() = Volume In BoundingBox{-r1 - eps, -r1 - eps, -eps, r1 + eps, r1 + eps, len + eps};
slot() = Volume In BoundingBox{r1 * 0.99, -0.6 * g, -eps, 1.01 * r2, 0.6 * g, len + eps};
air() = inside();
air() -= wire();
air() -= slot();
core() = all();
core() -= inside();
core() -= slot();
Physical Volume("wire", 1) = {wire()};
Physical Volume("air", 2) = {air()};
Physical Volume("core", 3) = {core()};
Physical Volume("gap", 4) = {slot()};
terminalIn() = Surface In BoundingBox{-a - eps, -a - eps, -eps, a + eps, a + eps, eps};
terminalOut() = Surface In BoundingBox{-a - eps, -a - eps, len - eps, a + eps, a + eps, len + eps};
skin() = CombinedBoundary{ Volume{all()}; };
skin() -= terminalIn();
skin() -= terminalOut();
Physical Surface("in", 1) = {terminalIn()};
Physical Surface("out", 2) = {terminalOut()};
Physical Surface("skin", 3) = {skin()};
MeshSize{ PointsOf{ Volume{all()}; } } = hc;
MeshSize{ PointsOf{ Volume{wire()}; } } = hw;
Field[1] = Distance;
Field[1].SurfacesList = {Boundary{ Volume{slot()}; }};
Field[2] = Threshold;
Field[2].InField = 1;
Field[2].SizeMin = hg;
Field[2].SizeMax = hc;
Field[2].DistMin = 0;
Field[2].DistMax = 2.5 * hc;
Field[3] = Cylinder;
Field[3].Radius = a;
Field[3].XCenter = 0;
Field[3].YCenter = 0;
Field[3].ZCenter = len / 2;
Field[3].XAxis = 0;
Field[3].YAxis = 0;
Field[3].ZAxis = 2 * len;
Field[3].VIn = hw;
Field[3].VOut = hc;
Field[4] = Min;
Field[4].FieldsList = {2, 3};
Background Field = 4;
Mesh.MeshSizeFromPoints = 0;
Mesh.MeshSizeExtendFromBoundary = 0;
