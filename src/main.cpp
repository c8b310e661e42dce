// talveron: a digital elevation model from a raster of contour lines.
// Without arguments it runs the dialogue; with arguments, the command line.
#include <iostream>

#include "command_line.h"
#include "driver.h"

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    if (argc > 1) return command_line_main(argc, argv);
    return run_talveron(std::cin, std::cout);
}
