// io_floor: the time a run of talveron cannot go below on this machine, for
// its files alone.  It reads the input raster whole into fresh memory, then
// writes files of the given sizes (the sizes of a run's outputs) under
// temporary names in a folder, and commits them as talveron commits its
// outputs: each flushed, synced and closed, then each renamed into place,
// then the folder synced.  No computation: the bytes written are the input's
// bytes over and over.
//
//   io_floor INPUT FOLDER SIZE...
//
// prints "seconds S" and removes the files it wrote.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "io_floor: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: io_floor INPUT FOLDER SIZE...\n");
        return 2;
    }
    const std::string input = argv[1];
    const std::string folder = argv[2];
    std::vector<long long> sizes;
    for (int n = 3; n < argc; ++n) sizes.push_back(std::atoll(argv[n]));

    const auto start = std::chrono::steady_clock::now();
    std::FILE* in = std::fopen(input.c_str(), "rb");
    if (in == nullptr) fail("cannot open " + input);
    struct stat st {};
    if (fstat(fileno(in), &st) != 0) fail("cannot stat " + input);
    const auto bytes = static_cast<std::size_t>(st.st_size);
    // Fresh memory, touched by the read as the program's grid is.
    auto* data = static_cast<unsigned char*>(std::malloc(std::max<std::size_t>(bytes, 1)));
    if (data == nullptr) fail("out of memory");
    constexpr std::size_t piece = std::size_t{1} << 20;
    for (std::size_t at = 0; at < bytes; at += piece) {
        const std::size_t n = std::min(piece, bytes - at);
        if (std::fread(data + at, 1, n, in) != n) fail("cannot read " + input);
    }
    std::fclose(in);

    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) fail("cannot open the folder " + folder);
    std::vector<std::string> temps, finals;
    std::vector<std::FILE*> files;
    for (std::size_t f = 0; f < sizes.size(); ++f) {
        temps.push_back(".floor-" + std::to_string(f) + ".tmp");
        finals.push_back("floor-" + std::to_string(f) + ".out");
        const int fd = openat(dir, temps.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) fail("cannot create " + temps.back());
        std::FILE* fp = fdopen(fd, "wb");
        if (fp == nullptr) fail("cannot open " + temps.back());
        files.push_back(fp);
    }
    for (std::size_t f = 0; f < sizes.size(); ++f) {
        long long left = sizes[f];
        std::size_t at = 0;
        while (left > 0) {
            if (at >= bytes) at = 0;
            const std::size_t n = std::min<std::size_t>({piece, static_cast<std::size_t>(left), bytes - at});
            if (bytes == 0) break;
            if (std::fwrite(data + at, 1, n, files[f]) != n) fail("cannot write " + temps[f]);
            at += n;
            left -= static_cast<long long>(n);
        }
    }
    for (std::size_t f = 0; f < sizes.size(); ++f) {
        if (std::fflush(files[f]) != 0 || fsync(fileno(files[f])) != 0 || std::fclose(files[f]) != 0) {
            fail("cannot finish " + temps[f]);
        }
    }
    for (std::size_t f = 0; f < sizes.size(); ++f) {
        if (renameat(dir, temps[f].c_str(), dir, finals[f].c_str()) != 0) fail("cannot rename " + temps[f]);
    }
    fsync(dir);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::free(data);
    for (const auto& name : finals) unlinkat(dir, name.c_str(), 0);
    close(dir);
    std::printf("seconds %.6f\n", seconds);
    return 0;
}
