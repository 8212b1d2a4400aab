// A coaxial segment along z: the inner conductor (radius a) and the gap up to the return at r = b, over
// a length len. The conductor's end faces ("in" at z = 0, "out" at z = len) are its terminals; "ends" are
// the gap's end faces and "outer" the cylinder r = b. Mesh sizes ha at the conductor, hb at the return.
SetFactory("OpenCASCADE");
DefineConstant[ a = 0.001, b = 0.01, len = 0.002, ha = 0.0005, hb = 0.003 ];
Cylinder(1) = {0, 0, 0, 0, 0, len, a};
Cylinder(2) = {0, 0, 0, 0, 0, len, b};
BooleanFragments{ Volume{2}; Delete; }{ Volume{1}; Delete; }
e = 1e-7;
wire() = Volume In BoundingBox{-a - e, -a - e, -e, a + e, a + e, len + e};
all() = Volume{:};
gap() = all();
gap() -= wire();
Physical Volume("wire", 1) = {wire()};
Physical Volume("gap", 2) = {gap()};
in() = Surface In BoundingBox{-a - e, -a - e, -e, a + e, a + e, e};
out() = Surface In BoundingBox{-a - e, -a - e, len - e, a + e, a + e, len + e};
bottom() = Surface In BoundingBox{-b - e, -b - e, -e, b + e, b + e, e};
top() = Surface In BoundingBox{-b - e, -b - e, len - e, b + e, b + e, len + e};
bottom() -= in();
top() -= out();
boundary() = CombinedBoundary{ Volume{all()}; };
outer() = boundary();
outer() -= in();
outer() -= out();
outer() -= bottom();
outer() -= top();
Physical Surface("in", 1) = {in()};
Physical Surface("out", 2) = {out()};
Physical Surface("ends", 3) = {bottom(), top()};
Physical Surface("outer", 4) = {outer()};
MeshSize{ PointsOf{ Volume{all()}; } } = hb;
MeshSize{ PointsOf{ Volume{wire()}; } } = ha;
