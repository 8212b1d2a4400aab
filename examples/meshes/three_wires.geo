// Three parallel wires of radius 0.15 through a slice 0.25 thick (z) of a dielectric block [-1, 1]² set
// in air out to [-2, 2]²: volume sets "air" (1) and "dielectric" (2); boundary sets "wire1" (1, centre
// (-0.5, 0)), "wire2" (2, (0.5, 0)), "wire3" (3, (0, 0.6)), "ground" (4, the outer sides) and "ends" (5,
// z = 0 and z = 0.25). H is the largest element size, h the size on the wires.
SetFactory("OpenCASCADE");
If (!Exists(H)) H = 0.3; EndIf
If (!Exists(h)) h = 0.06; EndIf
t = 0.25;
Box(1) = {-2, -2, 0, 4, 4, t};
Box(2) = {-1, -1, 0, 2, 2, t};
Cylinder(3) = {-0.5, 0, 0, 0, 0, t, 0.15};
Cylinder(4) = {0.5, 0, 0, 0, 0, t, 0.15};
Cylinder(5) = {0, 0.6, 0, 0, 0, t, 0.15};
BooleanDifference{ Volume{1}; Delete; }{ Volume{2}; }
BooleanDifference{ Volume{2}; Delete; }{ Volume{3, 4, 5}; Delete; }
Coherence;
e = 1e-6;
w1() = Surface In BoundingBox{-0.65 - e, -0.15 - e, -e, -0.35 + e, 0.15 + e, t + e};
w2() = Surface In BoundingBox{0.35 - e, -0.15 - e, -e, 0.65 + e, 0.15 + e, t + e};
w3() = Surface In BoundingBox{-0.15 - e, 0.45 - e, -e, 0.15 + e, 0.75 + e, t + e};
ends() = Surface In BoundingBox{-2 - e, -2 - e, -e, 2 + e, 2 + e, e};
ends() += Surface In BoundingBox{-2 - e, -2 - e, t - e, 2 + e, 2 + e, t + e};
ground() = Surface In BoundingBox{-2 - e, -2 - e, -e, -2 + e, 2 + e, t + e};
ground() += Surface In BoundingBox{2 - e, -2 - e, -e, 2 + e, 2 + e, t + e};
ground() += Surface In BoundingBox{-2 - e, -2 - e, -e, 2 + e, -2 + e, t + e};
ground() += Surface In BoundingBox{-2 - e, 2 - e, -e, 2 + e, 2 + e, t + e};
vols() = Volume{:};
inner() = Volume In BoundingBox{-1 - e, -1 - e, -e, 1 + e, 1 + e, t + e};
outer() = vols();
outer() -= inner();
Physical Volume("air", 1) = {outer()};
Physical Volume("dielectric", 2) = {inner()};
Physical Surface("wire1", 1) = {w1()};
Physical Surface("wire2", 2) = {w2()};
Physical Surface("wire3", 3) = {w3()};
Physical Surface("ground", 4) = {ground()};
Physical Surface("ends", 5) = {ends()};
Mesh.MeshSizeMax = H;
Field[1] = Distance;
Field[1].SurfacesList = {w1(), w2(), w3()};
Field[2] = Threshold;
Field[2].InField = 1;
Field[2].SizeMin = h;
Field[2].SizeMax = H;
Field[2].DistMin = 0.05;
Field[2].DistMax = 0.8;
Background Field = 2;
Mesh.MeshSizeFromPoints = 0;
