// Unit sphere of second-order tetrahedra (curved boundary), one volume and one surface group.
SetFactory("OpenCASCADE");
Sphere(1) = {0, 0, 0, 1};
Mesh.CharacteristicLengthMax = 0.6;
Mesh.ElementOrder = 2;
Physical Volume("ball", 1) = {1};
Physical Surface("skin", 1) = {1};
