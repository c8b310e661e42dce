// Temporary outputs, and their removal when the process is interrupted.
//
// Every output is written under a hidden temporary name in its final folder
// and renamed only once all of them are complete and on disk, so a run that
// stops early (a refusal, a full disk, Ctrl-C, a kill, a closed pipe) never
// leaves an empty or partial file in place of an earlier result.
//
// The signal handler must not allocate or follow pointers that the main flow
// frees, so the temporary files it may remove are kept in a fixed table:
// each slot holds the folder's descriptor and the file's name in it (a file
// name is at most NAME_MAX bytes, or it could not have been created).  The
// lock files of the set being written have a table of their own.
#ifndef TALVERON_SIGNAL_CLEANUP_H
#define TALVERON_SIGNAL_CLEANUP_H

#include <signal.h>

#include <string>

// Takes over, once per process, the signals whose default action ends it
// (and exit()): the live temporaries and locks are removed before the
// process ends as it would have ended.  SIGXFSZ is ignored instead.
void install_cleanup_handlers();

// A slot of the temporaries' table, or -1 when the table is full (the file
// is then not removed on a signal).
int reserve_temp_slot();
// The file the slot stands for (not yet removed by a signal).
void name_temp_slot(int slot, int dir_fd, const std::string& name);
// The named file exists: a signal removes it from now on.
void arm_temp_slot(int slot);
// The slot given back (nothing to remove any more); -1 is ignored.
void release_temp_slot(int slot);

// A lock file in the signal handler's table, so that an ending signal
// removes it; the slot, or -1 when the table is full.
int register_lock(int dir_fd, const std::string& lock);
void release_lock(int slot);

// Holds the cleanup signals back in the calling thread for a short section.
class BlockSignals {
public:
    BlockSignals();
    ~BlockSignals();
    BlockSignals(const BlockSignals&) = delete;
    BlockSignals& operator=(const BlockSignals&) = delete;

private:
    sigset_t saved_;
};

// While the outputs are being renamed, a cleanup signal is held back until
// every rename is done (the earlier result is replaced whole or not at all),
// and raised at the end; no handler removes a temporary meanwhile.
struct HoldSignals {
    HoldSignals();
    ~HoldSignals();
    HoldSignals(const HoldSignals&) = delete;
    HoldSignals& operator=(const HoldSignals&) = delete;
};

#endif
