/*
 * Brute-force reference for the faces that contour lines cut the pixel grid into, and for the
 * distances from pixels to those lines. Pixel (i, j) is the point x = j, y = i. literal_line_faces
 * floods from pixel to neighbour wherever no shifted segment blocks the step, then notes for each
 * face the lines met first. literal_face_level_distances reads that result, so it needs faces made
 * from the same lines and the same grid size.
 */
#include "literal_line_surface.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <set>

#include "line_faces.h"

namespace {

// The sign tells on which side of the line through a and b the point p lies; zero means it is on
// that line.
double cross(double ax, double ay, double bx, double by, double px, double py) {
    return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
}

// Where along the step from (px, py) to (qx, qy) the moved segment crosses
// it (0 .. 1), or -1 when it does not.
double crossing(const LineSegment& s, double px, double py, double qx, double qy) {
    // Only the segment is shifted, while the pixel centres keep whole coordinates; distance_to
    // measures to the unshifted segment.
    const double ax = s.x0 + face_shift_x, ay = s.y0 + face_shift_y;
    const double bx = s.x1 + face_shift_x, by = s.y1 + face_shift_y;
    const double o1 = cross(ax, ay, bx, by, px, py);
    const double o2 = cross(ax, ay, bx, by, qx, qy);
    const double o3 = cross(px, py, qx, qy, ax, ay);
    const double o4 = cross(px, py, qx, qy, bx, by);
    // A zero counts with the negative side, so an end lying exactly on the step falls to one side
    // only. Past this test o1 and o2 differ, so the division is never by zero: o1 = 0.5 and o2 =
    // -1.5 give 0.25.
    if ((o1 > 0) == (o2 > 0) || (o3 > 0) == (o4 > 0)) return -1;
    return o1 / (o1 - o2);
}

double distance_to(const LineSegment& s, double px, double py) {
    // The foot of the perpendicular when it falls on the segment, else the
    // nearer end.
    const double ex = s.x1 - s.x0, ey = s.y1 - s.y0;
    const double e2 = ex * ex + ey * ey;
    const double to_start = std::hypot(px - s.x0, py - s.y0);
    const double to_end = std::hypot(px - s.x1, py - s.y1);
    double best = std::min(to_start, to_end);
    // A segment of zero length has no direction to project on, so the distance to its ends stands.
    if (e2 > 0) {
        const double along = ((px - s.x0) * ex + (py - s.y0) * ey) / e2;
        // From (1, 3) to the segment (0, 0)-(4, 0), along is 4 / 16 = 0.25 and the distance is 12
        // / 4 = 3, nearer than either end.
        if (along >= 0 && along <= 1) best = std::min(best, std::fabs(ex * (py - s.y0) - ey * (px - s.x0)) / std::sqrt(e2));
    }
    return best;
}

}  // namespace

LiteralFaces literal_line_faces(const ContourLines& lines, int nb_lig, int nb_col) {
    LiteralFaces out;
    const std::int64_t cells = static_cast<std::int64_t>(nb_lig) * nb_col;
    // The -1 also marks a pixel the flood has not reached yet.
    out.face.assign(static_cast<std::size_t>(cells), -1);
    const int di[4] = {-1, 0, 0, 1};
    const int dj[4] = {0, -1, 1, 0};
    const auto open = [&](int i, int j, int k) {
        for (const LineSegment& s : lines.segments) {
            if (crossing(s, j, i, j + dj[k], i + di[k]) >= 0) return false;
        }
        return true;
    };
    int faces = 0;
    for (std::int64_t start = 0; start < cells; ++start) {
        if (out.face[static_cast<std::size_t>(start)] >= 0) continue;
        std::deque<std::int64_t> todo{start};
        // Pixels are numbered when queued, not when taken out, so none enters the queue twice.
        out.face[static_cast<std::size_t>(start)] = faces;
        while (!todo.empty()) {
            const std::int64_t p = todo.front();
            todo.pop_front();
            const int i = static_cast<int>(p / nb_col), j = static_cast<int>(p % nb_col);
            for (int k = 0; k < 4; ++k) {
                const int ni = i + di[k], nj = j + dj[k];
                if (ni < 0 || nj < 0 || ni >= nb_lig || nj >= nb_col) continue;
                const std::int64_t q = static_cast<std::int64_t>(ni) * nb_col + nj;
                // The label is looked at first, which spares the scan over every segment for
                // pixels already numbered.
                if (out.face[static_cast<std::size_t>(q)] >= 0 || !open(i, j, k)) continue;
                out.face[static_cast<std::size_t>(q)] = faces;
                todo.push_back(q);
            }
        }
        ++faces;
    }
    // Sets drop repeated lines and keep them increasing, which the binary searches in
    // literal_face_level_distances rely on.
    std::vector<std::set<int>> bounding(static_cast<std::size_t>(faces));
    for (std::int64_t p = 0; p < cells; ++p) {
        const int i = static_cast<int>(p / nb_col), j = static_cast<int>(p % nb_col);
        for (int k = 0; k < 4; ++k) {
            const int ni = i + di[k], nj = j + dj[k];
            if (ni < 0 || nj < 0 || ni >= nb_lig || nj >= nb_col) continue;
            // A crossing is at most 1, so 2 lets the first one found win; on equal crossings the
            // earlier segment stays.
            double first = 2;
            int line = -1;
            for (const LineSegment& s : lines.segments) {
                const double t = crossing(s, j, i, nj, ni);
                if (t >= 0 && t < first) {
                    first = t;
                    line = s.line;
                }
            }
            // Only the face of p is credited here; the neighbour's face gets its own first line
            // when the loop reaches that pixel.
            if (line >= 0) bounding[static_cast<std::size_t>(out.face[static_cast<std::size_t>(p)])].insert(line);
        }
        // Straight out of the map from a border pixel, as far as any line.
        for (int k = 0; k < 4; ++k) {
            const int ni = i + di[k], nj = j + dj[k];
            if (!(ni < 0 || nj < 0 || ni >= nb_lig || nj >= nb_col)) continue;
            // Here t is a fraction of this long step, so smaller still means nearer.
            const double far = 1e7;
            double first = 2;
            int line = -1;
            for (const LineSegment& s : lines.segments) {
                const double t = crossing(s, j, i, j + far * dj[k], i + far * di[k]);
                if (t >= 0 && t < first) {
                    first = t;
                    line = s.line;
                }
            }
            if (line >= 0) bounding[static_cast<std::size_t>(out.face[static_cast<std::size_t>(p)])].insert(line);
        }
    }
    for (const auto& b : bounding) out.bounding.emplace_back(b.begin(), b.end());
    return out;
}

std::vector<std::vector<double>> literal_face_level_distances(const ContourLines& lines, int nb_lig, int nb_col,
                                                              const LiteralFaces& faces) {
    std::vector<std::vector<double>> out(static_cast<std::size_t>(nb_lig) * nb_col);
    for (int i = 0; i < nb_lig; ++i) {
        for (int j = 0; j < nb_col; ++j) {
            const std::size_t p = static_cast<std::size_t>(i) * nb_col + j;
            const std::vector<int>& mine = faces.bounding[static_cast<std::size_t>(faces.face[p])];
            std::set<int> levels;
            for (const LineSegment& s : lines.segments) {
                if (std::binary_search(mine.begin(), mine.end(), s.line)) levels.insert(s.value);
            }
            for (const int level : levels) {
                // Negative means no segment tried yet; it cannot remain, since each level came
                // from a segment of these same lines.
                double best = -1;
                for (const LineSegment& s : lines.segments) {
                    if (s.value != level || !std::binary_search(mine.begin(), mine.end(), s.line)) continue;
                    const double d = distance_to(s, j, i);
                    if (best < 0 || d < best) best = d;
                }
                // Distances follow the increasing order of the levels, without naming them; a face
                // bounded by no line leaves its pixels an empty list.
                out[p].push_back(best);
            }
        }
    }
    return out;
}
