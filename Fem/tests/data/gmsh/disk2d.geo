// The unit disk, second order (curved boundary).
SetFactory("OpenCASCADE");
Disk(1) = {0, 0, 0, 1};
Mesh.CharacteristicLengthMax = 0.5;
Mesh.ElementOrder = 2;
Physical Surface("disk", 1) = {1};
Physical Curve("rim", 1) = {1};
