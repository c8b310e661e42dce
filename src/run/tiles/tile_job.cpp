/*
 * Turns a job into one flat record and back. The record holds no field names or types, so save_job
 * and load_job must keep the same fields, in the same order and of the same types; a change to one
 * needs the same change in the other.
 */
#include "tile_job.h"

#include <cstdint>

#include "messages.h"

namespace {
constexpr std::uint32_t job_magic = 0x544c4a31;  // "TLJ1"
}

void take_band_table(TileJob& job, const Run& run) {
    job.mit = run.mit;
    job.mat = run.mat;
    job.nbplage = run.nbplage;
    job.upper_value = run.upper_value;
    job.interval = run.interval;
}

void save_job(const TileJob& job) {
    RecordWriter w;
    w.put(job_magic);
    const StripPlan& p = job.store.plan();
    w.put(p.nb_lig);
    w.put(p.nb_col);
    w.put(p.strip_lines);
    w.put_vector(job.mit);
    w.put_vector(job.mat);
    w.put(job.nbplage);
    w.put(job.upper_value);
    w.put(job.interval);
    w.put(job.maille);
    w.put(job.task_bytes);
    w.put(job.threads);
    job.store.write_blob("job", w.bytes());
}

TileJob load_job(const std::string& folder) {
    // An empty plan is enough to read a blob, whose path needs the folder only; the real plan
    // comes out of the record.
    StripStore bare(folder, StripPlan{});
    RecordReader r(bare.read_blob("job"));
    if (r.get<std::uint32_t>() != job_magic) throw Refusal("not the scratch folder of a tiled run: " + folder);
    StripPlan p;
    p.nb_lig = r.get<int>();
    p.nb_col = r.get<int>();
    p.strip_lines = r.get<int>();
    TileJob job;
    // The folder is the caller's path, not a saved one, so the record still loads where the folder
    // has another path.
    job.store = StripStore(folder, p);
    job.mit = r.get_vector<int>();
    job.mat = r.get_vector<int>();
    job.nbplage = r.get<int>();
    job.upper_value = r.get<int>();
    job.interval = r.get<int>();
    job.maille = r.get<int>();
    job.task_bytes = r.get<unsigned long long>();
    job.threads = r.get<int>();
    return job;
}
