// The Fichera corner: the cube [-1, 1]³ without the octant [0, 1]³, whose re-entrant vertex sits at
// the origin. Volume set domain (1), boundary set boundary (1); cell size h.
SetFactory("OpenCASCADE");
DefineConstant[ h = 0.5 ];
Box(1) = {-1, -1, -1, 2, 2, 2};
Box(2) = {0, 0, 0, 1, 1, 1};
BooleanDifference(3) = { Volume{1}; Delete; }{ Volume{2}; Delete; };
Physical Volume("domain", 1) = {3};
Physical Surface("boundary", 1) = Surface{:};
Mesh.CharacteristicLengthMax = h;
Mesh.CharacteristicLengthMin = h;
