#include "wait_policy.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// GNU's spin count: a few microseconds of spinning before a waiting
// thread sleeps (bench/load_bench.py compares it with the runtime's
// default and with no spinning at all); LLVM's block time in milliseconds.
constexpr const char* gnu_spin_count = "1000";
constexpr const char* llvm_block_time = "0";

bool set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

void wait_without_spinning(char** argv) {
    if (set("OMP_WAIT_POLICY") || set("GOMP_SPINCOUNT") || set("KMP_BLOCKTIME")) return;
    // LLVM's runtime has the kmp_ entry points and reads its variables on
    // first use.
    if (dlsym(RTLD_DEFAULT, "kmp_set_blocktime") != nullptr) {
        setenv("KMP_BLOCKTIME", llvm_block_time, 1);
        return;
    }
    if (setenv("GOMP_SPINCOUNT", gnu_spin_count, 1) != 0) return;
    execv("/proc/self/exe", argv);
    // Not executed again (no /proc): the runtime's own waits, and nothing
    // left set that a child could inherit.
    unsetenv("GOMP_SPINCOUNT");
}
