// The worker's copy of the jobs every rank runs (the library compiles the same file in its batches,
// which mark the file itself as not to be compiled alone).
#include "Numerics/Hypre/HypreRanksJobs.cpp"
#include "Numerics/Hypre/HypreRanksAmsJob.cpp"
#include "Numerics/Hypre/HypreRanksSystemsJob.cpp"
