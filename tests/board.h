// A tiny run in memory for the phase tests: a grid given as nested vectors
// becomes itab (and itab1, as the hand-over leaves it), with a string
// stream as console.
#ifndef TALVERON_TEST_BOARD_H
#define TALVERON_TEST_BOARD_H

#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "run.h"

using Grid = std::vector<std::vector<int>>;

struct Board {
    ::Run run;
    std::ostringstream con;
    explicit Board(const Grid& g) {
        run.out = &con;
        const int lines = static_cast<int>(g.size());
        const int cols = static_cast<int>(g[0].size());
        if (!make_grids(run, lines, cols)) throw std::bad_alloc();
        for (int i = 0; i < lines; ++i)
            for (int j = 0; j < cols; ++j) run.itab[i][j] = run.itab1[i][j] = g[i][j];
    }
    Grid itab() const { return copy(run.itab); }
    Grid result() const { return copy(run.itab1); }

private:
    Grid copy(int* const* m) const {
        Grid g(run.nb_lig, std::vector<int>(run.nb_col));
        for (int i = 0; i < run.nb_lig; ++i)
            for (int j = 0; j < run.nb_col; ++j) g[i][j] = m[i][j];
        return g;
    }
};

// First differing cell of two grids of the same shape, or "" when equal.
inline std::string first_difference(const Grid& got, const Grid& want) {
    for (std::size_t i = 0; i < want.size(); ++i)
        for (std::size_t j = 0; j < want[i].size(); ++j)
            if (got[i][j] != want[i][j])
                return "cell (" + std::to_string(i) + ", " + std::to_string(j) + "): got " +
                       std::to_string(got[i][j]) + ", want " + std::to_string(want[i][j]);
    return "";
}

#endif
