// One quarter (x, y ≥ 0) of a round wire of radius a along z from 0 to len inside a coaxial air sleeve of
// radius r. The wire's end faces are "in" (z = 0) and "out" (z = len); the sleeve's end faces and mantle
// are "outer", the two symmetry planes x = 0 and y = 0 "symmetry". The azimuthal field of the wire's
// current is tangential to "outer" and to the end faces and normal to the symmetry planes.
SetFactory("OpenCASCADE");
DefineConstant[ a = 1e-3, r = 1.4e-3, len = 2.5e-4, h = 2e-4, hr = 3e-4 ];
Cylinder(1) = {0, 0, 0, 0, 0, len, a, Pi/2};
Cylinder(2) = {0, 0, 0, 0, 0, len, r, Pi/2};
BooleanFragments{ Volume{2}; Delete; }{ Volume{1}; Delete; }
e = 1e-5;
wire() = Volume In BoundingBox{-e, -e, -e, a + e, a + e, len + e};
all() = Volume{:};
air() = all();
air() -= wire();
Physical Volume("wire", 1) = {wire()};
Physical Volume("air", 2) = {air()};
in() = Surface In BoundingBox{-e, -e, -e, a + e, a + e, e};
out() = Surface In BoundingBox{-e, -e, len - e, a + e, a + e, len + e};
symmetry() = Surface In BoundingBox{-e, -e, -e, e, r + e, len + e};
symmetry() += Surface In BoundingBox{-e, -e, -e, r + e, e, len + e};
outer() = CombinedBoundary{ Volume{all()}; };
outer() -= in();
outer() -= out();
outer() -= symmetry();
Physical Surface("in", 1) = {in()};
Physical Surface("out", 2) = {out()};
Physical Surface("outer", 3) = {outer()};
Physical Surface("symmetry", 4) = {symmetry()};
MeshSize{ PointsOf{ Volume{air()}; } } = hr;
MeshSize{ PointsOf{ Volume{wire()}; } } = h;
