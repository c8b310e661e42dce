#include "wait_policy.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// GNU's spin count: a few microseconds of spinning before a waiting
// thread sleeps.  Against the runtime's default, 10000, 30000 and no spin at
// all (OMP_WAIT_POLICY=passive), on a shared machine and under 4 and 12 busy
// loops, at 4 and 15 threads: the default is 3 to 16 times slower, 10000 and
// 30000 up to 3 times, no spin within 15 % of 1000 either way.  LLVM's block
// time, in milliseconds: none.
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
