// The first-line step: the standard zone labelling never reaches line 0 and
// column 0 (it does reach the last line and column), so their pixels are
// left to the gap filling.  With this step the band and mixed areas cover
// them like every other edge: the areas of the contour field span the whole
// grid, and this step lets their values in there.
#include "refined_steps.h"

bool first_line_column_pixel(int line, int column) { return line == 0 || column == 0; }
