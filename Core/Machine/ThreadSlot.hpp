#pragma once
// Per-thread slot numbers: each thread gets the next number of a process-wide counter at its
// first call and keeps it; numbers are never reused, so they number the threads in the order in
// which they first asked. Per-thread caches (compiled expressions, time tables) index with it.
namespace ostrel::Core::Machine {
int thread_slot();
} // namespace ostrel::Core::Machine
