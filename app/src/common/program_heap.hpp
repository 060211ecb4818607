#pragma once
// The C library heap's policy every program of ours runs with.

namespace corv {

// Small blocks are merged with their free neighbours as they are freed, instead of being held
// apart for quick reuse. A project's records are tens of thousands of small blocks, freed together
// once a command has answered; held apart, they were all merged at once by the next request of a
// kilobyte or more in their thread's heap, and that fell in the next generation's first stage on
// each worker (1 to 2 ms a worker, on the stage's critical path). Called once at a program's
// start, before its threads; values and results never depend on it.
void configure_program_heap();

}  // namespace corv
