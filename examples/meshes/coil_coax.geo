// A coaxial segment along z: the inner conductor (radius a) and the gap up to the return at r = b, over
// a length len. The conductor's end faces ("in" at z = 0, "out" at z = len) are its terminals; "ends" are
// the gap's end faces and "outer" the cylinder r = b. Mesh sizes ha at the conductor, hb at the return.
// With shell > b a shell b < r < shell (volume 3, outer faces "shell_skin") surrounds the return; with
// REGION_ONLY = 1 the shell is meshed but not saved, so wire and gap have the same cells in both files.
SetFactory("OpenCASCADE");
DefineConstant[ a = 0.001, b = 0.01, len = 0.002, ha = 0.0005, hb = 0.003, shell = 0, REGION_ONLY = 0 ];
Cylinder(1) = {0, 0, 0, 0, 0, len, a};
Cylinder(2) = {0, 0, 0, 0, 0, len, b};
If (shell > b)
Cylinder(3) = {0, 0, 0, 0, 0, len, shell};
BooleanFragments{ Volume{3}; Delete; }{ Volume{1, 2}; Delete; }
Else
BooleanFragments{ Volume{2}; Delete; }{ Volume{1}; Delete; }
EndIf
e = 1e-7;
wire() = Volume In BoundingBox{-a - e, -a - e, -e, a + e, a + e, len + e};
inside() = Volume In BoundingBox{-b - e, -b - e, -e, b + e, b + e, len + e};
all() = Volume{:};
shellPart() = all();
shellPart() -= inside();
gap() = inside();
gap() -= wire();
Physical Volume("wire", 1) = {wire()};
Physical Volume("gap", 2) = {gap()};
in() = Surface In BoundingBox{-a - e, -a - e, -e, a + e, a + e, e};
out() = Surface In BoundingBox{-a - e, -a - e, len - e, a + e, a + e, len + e};
bottom() = Surface In BoundingBox{-b - e, -b - e, -e, b + e, b + e, e};
top() = Surface In BoundingBox{-b - e, -b - e, len - e, b + e, b + e, len + e};
bottom() -= in();
top() -= out();
boundary() = CombinedBoundary{ Volume{inside()}; };
outer() = boundary();
outer() -= in();
outer() -= out();
outer() -= bottom();
outer() -= top();
Physical Surface("in", 1) = {in()};
Physical Surface("out", 2) = {out()};
Physical Surface("ends", 3) = {bottom(), top()};
Physical Surface("outer", 4) = {outer()};
If (shell > b && REGION_ONLY == 0)
Physical Volume("shell", 3) = {shellPart()};
shellSkin() = CombinedBoundary{ Volume{all()}; };
shellSkin() -= in();
shellSkin() -= out();
shellSkin() -= bottom();
shellSkin() -= top();
Physical Surface("shell_skin", 5) = {shellSkin()};
EndIf
MeshSize{ PointsOf{ Volume{all()}; } } = hb;
MeshSize{ PointsOf{ Volume{wire()}; } } = ha;
