// talveron: a digital elevation model from a raster of contour lines.
// Without arguments it runs the dialogue; with arguments, the command line.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string>

#include "command_line.h"
#include "dialogue.h"
#include "messages.h"
#include "wait_policy.h"

namespace {

// stdout as a buffered stream that keeps the first write error, so that a
// dialogue lost to a full disk or a closed descriptor is reported at the
// end (a closed pipe still ends the process by SIGPIPE, as usual).
class StdoutBuffer : public std::streambuf {
public:
    StdoutBuffer() { setp(buffer_, buffer_ + sizeof buffer_); }
    int error() const { return error_; }

protected:
    int_type overflow(int_type c) override {
        if (!drain()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return drain() ? 0 : -1; }

private:
    bool drain() {
        const char* p = pbase();
        while (p < pptr() && error_ == 0) {
            const ssize_t n = ::write(1, p, static_cast<std::size_t>(pptr() - p));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error_ = n < 0 ? errno : EIO;
                break;
            }
            p += n;
        }
        setp(buffer_, buffer_ + sizeof buffer_);  // what could not be written is dropped
        return error_ == 0;
    }
    char buffer_[1 << 16];
    int error_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // Before anything is read or written: it may execute the program again.
    wait_without_spinning(argv);
    // Past a file-size limit a write must fail (EFBIG) and be reported, not
    // kill the process before anything is set up.
    struct sigaction xfsz {};
    if (sigaction(SIGXFSZ, nullptr, &xfsz) == 0 && xfsz.sa_handler == SIG_DFL) std::signal(SIGXFSZ, SIG_IGN);
    // A closed standard descriptor would be taken by the first file opened,
    // and the dialogue written into it: hold its place with /dev/null.
    bool closed[3] = {false, false, false};
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            closed[fd] = true;
            const int null = open("/dev/null", O_RDWR);
            if (null >= 0 && null != fd) close(null);
        }
    }

    std::ios::sync_with_stdio(false);
    if (argc > 1) {
        int status = command_line_main(argc, argv);
        std::cout.flush();
        if (closed[1] || !std::cout) {
            complain(std::string("cannot write to standard output") + (closed[1] ? " (it is closed)" : ""));
            status = 1;
        }
        return status;
    }
    static StdoutBuffer buffer;
    std::ostream out(&buffer);
    int status = run_talveron(std::cin, out);
    out.flush();
    if (closed[1] || buffer.error() != 0) {
        complain(std::string("cannot write to standard output (") +
                 (closed[1] ? "it is closed" : std::strerror(buffer.error())) +
                 "): the dialogue and progress messages were lost" +
                 (status == 0 ? "; the outputs are complete" : ""));
        status = 1;
    }
    return status;
}
