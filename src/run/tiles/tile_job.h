// A tiled run's description, kept in its scratch folder ("job.rec") so
// that every task, in this process or on another machine, starts from the
// folder's path alone.
#ifndef TALVERON_TILE_JOB_H
#define TALVERON_TILE_JOB_H

#include <string>
#include <vector>

#include "run.h"
#include "strip_store.h"

struct TileJob {
    StripStore store;           // the folder and the strips
    // The band table as set_band_table builds it (entry 0 unused).
    std::vector<int> mit;
    std::vector<int> mat;
    int nbplage = 0;
    int upper_value = 0;
    int interval = 0;
    int maille = 1;             // smoothing size (1: none)
    // Memory one task may take, in bytes (0: no bound); the strips are cut
    // so that a strip task stays within it.
    unsigned long long task_bytes = 0;
    int threads = 1;            // OpenMP threads of one task
};

// The job's band table taken from a run's (set_band_table or
// set_run_levels built it).
void take_band_table(TileJob& job, const Run& run);

// Writes job.rec into the job's folder; reads it back.
void save_job(const TileJob& job);
TileJob load_job(const std::string& folder);

#endif
