// The unit cube meshed by N × N × N structured cells of six tetrahedra: volume set cube (1), boundary
// set boundary (1).
SetFactory("OpenCASCADE");
DefineConstant[ N = 2 ];
Box(1) = {0, 0, 0, 1, 1, 1};
Transfinite Curve{:} = N + 1;
Transfinite Surface{:};
Transfinite Volume{:};
Physical Volume("cube", 1) = {1};
Physical Surface("boundary", 1) = {1:6};
