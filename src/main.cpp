// talveron: a digital elevation model from a raster of contour lines.
#include <iostream>

#include "driver.h"

int main() {
    std::ios::sync_with_stdio(false);
    return run_talveron(std::cin, std::cout);
}
