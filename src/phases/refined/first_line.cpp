// The first-line step: the standard zone labelling never reaches line 0 and
// column 0 (it does reach the last line and column), so their pixels are
// left to the gap filling.  With this step the band and mixed areas cover
// them like every other edge: the areas of the contour field span the whole
// grid, and this step lets their values in there.
//
// Its test, first_line_column_pixel, is inline in refined_steps.h: the
// driver asks it of every pixel.
#include "refined_steps.h"
