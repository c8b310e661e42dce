// libFuzzer target: one whole run per input, of the dialogue or of the
// command line on a GeoTIFF or GeoJSON (see tests/fuzz_entry.h for the input
// layouts and the checks).  A check that fails aborts, so that the
// fuzzer keeps the input.
#include <cstdio>
#include <cstdlib>

#include "fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const fuzz_entry::Outcome o = fuzz_entry::run_bytes(data, size);
    if (!o.problem.empty()) {
        std::fprintf(stderr, "talveron fuzz: %s\n--- stdout ---\n%s\n--- stderr ---\n%s\n", o.problem.c_str(),
                     o.out.c_str(), o.err.c_str());
        std::abort();
    }
    return 0;
}
