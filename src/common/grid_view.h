// A typed view of a rectangular grid held the NRUTIL way: an array of row
// pointers, row l beginning where row l - 1 ends in one block.  The view
// copies nothing and allocates nothing; it lends the rows of a grid that
// someone else allocated and gives back.  grid[line][column] reads as the
// row pointers do, with no more work: operator[] is the row pointer itself.
//
// GridView<const T> lends a grid for reading only; a GridView<T> converts
// to it.
#ifndef TALVERON_GRID_VIEW_H
#define TALVERON_GRID_VIEW_H

#include <cstddef>
#include <span>
#include <type_traits>

template <class T>
class GridView {
public:
    using cell_type = T;

    GridView() = default;
    // rows[0 .. lines) each of `columns` cells; rows may be null when lines is 0.
    GridView(T* const* rows, int lines, int columns) : rows_(rows), lines_(lines), columns_(columns) {}
    // The read-only view of a writable grid.
    template <class U, class = std::enable_if_t<std::is_same_v<const U, T> && !std::is_same_v<U, T>>>
    GridView(const GridView<U>& g) : rows_(g.rows()), lines_(g.lines()), columns_(g.columns()) {}

    int lines() const { return lines_; }
    int columns() const { return columns_; }
    bool empty() const { return rows_ == nullptr; }

    T* operator[](int line) const { return rows_[line]; }
    std::span<T> line_span(int line) const { return {rows_[line], static_cast<std::size_t>(columns_)}; }
    // The row pointers, for the loops that take them whole.
    T* const* rows() const { return rows_; }
    // The first cell of the block: the cells of the whole grid follow it,
    // line after line.
    T* data() const { return rows_ != nullptr ? rows_[0] : nullptr; }

private:
    T* const* rows_ = nullptr;
    int lines_ = 0;
    int columns_ = 0;
};

#endif
