// Threads that sleep when they wait.
//
// An OpenMP thread that reaches a barrier, or the end of a parallel loop,
// before the others keeps its CPU by spinning for a while (GNU's runtime:
// 300000 turns, some hundreds of microseconds; LLVM's: 200 ms) before it
// sleeps.  On a machine running other programs those CPUs are what the
// threads still working are waiting for: a run can take several times as
// long as on one thread.  So the program has its own runs wait with a short
// spin, unless the user set the runtime's wait variables.  GNU's runtime
// reads its environment when it is loaded, before main: for it the program
// sets the variables and executes itself again, once.  LLVM's reads it at
// the first parallel region: setting them is enough.
#ifndef TALVERON_WAIT_POLICY_H
#define TALVERON_WAIT_POLICY_H

// Called first thing in main, with main's argv: when the user set none of
// OMP_WAIT_POLICY, GOMP_SPINCOUNT and KMP_BLOCKTIME, sets the short wait
// and, under GNU's runtime, executes /proc/self/exe again with the same
// arguments (nothing is read or written before).  Returns when nothing is
// to be done or the execution fails: the run then goes on with the
// runtime's own waits.
void wait_without_spinning(char** argv);

#endif
