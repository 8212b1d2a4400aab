// A ring coil of rectangular section (inner radius a, outer radius b, height 2l, axis z, centred at the
// origin) in a box of half-width L, with an optional block (half-width c, thickness t, by default c/2)
// centred below it at z = -d.
// Cells of size h at the ring growing at the rate g up to H. Volumes: 1 ring, 2 air, 3 block.
// Boundary: 1 the box.
SetFactory("OpenCASCADE");
If (!Exists(a)) a = 0.05; EndIf
If (!Exists(b)) b = 0.07; EndIf
If (!Exists(l)) l = 0.02; EndIf
If (!Exists(L)) L = 0.7; EndIf
If (!Exists(c)) c = 0; EndIf
If (!Exists(d)) d = 0.1; EndIf
If (!Exists(t)) t = c / 2; EndIf
If (!Exists(h)) h = 0.01; EndIf
If (!Exists(g)) g = 0.3; EndIf
If (!Exists(H)) H = 0.2; EndIf
Box(1) = {-L, -L, -L, 2 * L, 2 * L, 2 * L};
Cylinder(2) = {0, 0, -l, 0, 0, 2 * l, b};
Cylinder(3) = {0, 0, -l, 0, 0, 2 * l, a};
BooleanDifference(4) = { Volume{2}; Delete; }{ Volume{3}; Delete; };
If (c > 0)
  Box(5) = {-c, -c, -d - t / 2, 2 * c, 2 * c, t};
  BooleanFragments{ Volume{1}; Delete; }{ Volume{4, 5}; Delete; }
Else
  BooleanFragments{ Volume{1}; Delete; }{ Volume{4}; Delete; }
EndIf
e = 1e-6;
q = 0.1 * b;
ring() = Volume In BoundingBox{-b - q, -b - q, -l - q, b + q, b + q, l + q};
block() = {};
If (c > 0)
  block() = Volume In BoundingBox{-c - e, -c - e, -d - t / 2 - e, c + e, c + e, -d + t / 2 + e};
EndIf
all() = Volume{:};
air() = all();
air() -= ring();
air() -= block();
Physical Volume(1) = {ring()};
Physical Volume(2) = {air()};
If (c > 0)
  Physical Volume(3) = {block()};
EndIf
// Only the outer faces of the box: a bounding box around the whole box would take in the surfaces of
// the inner volumes too, and a condition on boundary 1 would then act on them as well.
Physical Surface(1) = CombinedBoundary{ Volume{:}; };
Mesh.CharacteristicLengthFromPoints = 0;
Mesh.CharacteristicLengthExtendFromBoundary = 0;
Field[1] = MathEval;
Field[1].F = Sprintf("Min(%g + %g * Max(Sqrt(x*x + y*y + z*z) - %g, 0), %g)", h, g, b, H);
Background Field = 1;
