#include "wait_policy.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

// GNU's spin count: a few microseconds of spinning before a waiting
// thread sleeps.  Against the runtime's default, 10000, 30000 and no spin at
// all (OMP_WAIT_POLICY=passive), on a shared machine and under 4 and 12 busy
// loops, at 4 and 15 threads: the default is 3 to 16 times slower, 10000 and
// 30000 up to 3 times, no spin within 15 % of 1000 either way.  LLVM's block
// time, in milliseconds: none.
constexpr const char* gnu_spin_count = "1000";
constexpr const char* llvm_block_time = "0";

// glibc's tunable that has malloc ask the kernel for transparent huge pages
// for the blocks it maps (the grids): a machine whose kernel gives them
// only to who asks (transparent_hugepage "madvise") otherwise faults the
// grids in and frees them 4 kB at a time.  The 13.9 Mpx run of the
// benchmarks: median 0.169 s without, 0.153 s with, interleaved.
constexpr const char* huge_pages_tunable = "glibc.malloc.hugetlb=1";

bool set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

std::optional<std::string> tunables_with_huge_pages(const char* user) {
    if (user == nullptr || *user == '\0') return std::string(huge_pages_tunable);
    if (std::strstr(user, "glibc.malloc.hugetlb") != nullptr) return std::nullopt;  // the user's choice
    return std::string(user) + ":" + huge_pages_tunable;
}

void wait_without_spinning(char** argv) {
    const bool spin = !(set("OMP_WAIT_POLICY") || set("GOMP_SPINCOUNT") || set("KMP_BLOCKTIME"));
    // LLVM's runtime has the kmp_ entry points and reads its variables on
    // first use.
    if (dlsym(RTLD_DEFAULT, "kmp_set_blocktime") != nullptr) {
        if (spin) setenv("KMP_BLOCKTIME", llvm_block_time, 1);
        return;
    }
    const char* before = std::getenv("GLIBC_TUNABLES");
    const std::optional<std::string> tunables = before != nullptr ? std::optional<std::string>(before) : std::nullopt;
    const std::optional<std::string> with_pages = tunables_with_huge_pages(before);
    const bool pages = with_pages.has_value();
    if (!spin && !pages) return;
    if (spin && setenv("GOMP_SPINCOUNT", gnu_spin_count, 1) != 0) return;
    if (pages) setenv("GLIBC_TUNABLES", with_pages->c_str(), 1);
    execv("/proc/self/exe", argv);
    // Not executed again (no /proc): the runtime's own waits and malloc's
    // own pages, and nothing left set that a child could inherit.
    if (spin) unsetenv("GOMP_SPINCOUNT");
    if (pages) {
        if (tunables) {
            setenv("GLIBC_TUNABLES", tunables->c_str(), 1);
        } else {
            unsetenv("GLIBC_TUNABLES");
        }
    }
}
