/*
 * Fills empty pixels by repeated dilation and by averaging neighbours. dilation_phase repeats
 * gonflette until an iteration stamps nothing, with run.modif carrying the count between them.
 * residual_averaging works on itab alone and can fill pixels that dilation leaves empty. Both
 * leave pixels that already have a value untouched.
 */
#include "literal_gapfill.h"

#include "run.h"

namespace literal {

// itab2 holds the grown grid and itab1 the pending values, while itab stays as it was until the
// stamp. A fully empty grid grows nothing and ends with modif 0.
void gonflette(Run& run) {
    const int nb_lig = run.nb_lig, nb_col = run.nb_col;
    int** itab = run.itab;
    int** itab1 = run.itab1;
    int** itab2 = run.itab2;

    // Stage 1: growth.
    for (int i = 0; i < nb_lig; ++i)
        for (int j = 0; j < nb_col; ++j) itab1[i][j] = itab2[i][j] = itab[i][j];
    // Any positive value will do to enter the loop.
    run.nb_pix_mod = 1;
    int flag = 0;
    while (run.nb_pix_mod > 0) {
        run.nb_pix_mod = 0;
        ++flag;
        for (int i = 0; i < nb_lig; ++i) {
            for (int j = 0; j < nb_col; ++j) {
                if (itab2[i][j] != empty_value) continue;
                int alti = 9999999;
                int ico = 0;
                // Neighbours are read from itab2 and the lowest goes to itab1, so a pass grows by
                // one pixel whatever the scan order. Even passes also accept diagonal neighbours.
                for (int k = i - 1; k <= i + 1; ++k) {
                    for (int l = j - 1; l <= j + 1; ++l) {
                        if (k < 0 || k >= nb_lig || l < 0 || l >= nb_col) continue;
                        if (flag % 2 != 0 && k != i && l != j) continue;  // odd pass: side neighbours only
                        if (itab2[k][l] != empty_value) {
                            ++ico;
                            if (itab2[k][l] < alti) alti = itab2[k][l];
                        }
                    }
                }
                if (ico > 0) itab1[i][j] = alti;
            }
        }
        for (int i = 0; i < nb_lig; ++i) {
            for (int j = 0; j < nb_col; ++j) {
                if (itab1[i][j] != empty_value && itab2[i][j] == empty_value) {
                    itab2[i][j] = itab1[i][j];
                    ++run.nb_pix_mod;
                }
            }
        }
    }

    // Stage 2: step midpoints, from the last higher side neighbour in the
    // order above, left, right, below.
    for (int i = 0; i < nb_lig; ++i) {
        for (int j = 0; j < nb_col; ++j) {
            const int ival2 = itab2[i][j];
            int ico = 0;
            int alt_prov = 0;
            for (int k = i - 1; k <= i + 1; ++k) {
                for (int l = j - 1; l <= j + 1; ++l) {
                    if (k < 0 || k >= nb_lig || l < 0 || l >= nb_col) continue;
                    if (k != i && l != j) continue;
                    if (itab2[k][l] > ival2) {
                        ++ico;
                        alt_prov = itab2[k][l];
                    }
                }
            }
            if (ico > 0) {
                const long double sum = static_cast<long double>(static_cast<long long>(ival2) + alt_prov);
                // Values 100 and 105 give 102.5 + 0.5 = 103. Truncation goes toward zero, so -6
                // and -4 give -4.5 and are stored as -4.
                itab1[i][j] = static_cast<int>(sum * 0.5L + 0.5L);
            } else {
                // This removes the grown value, so that only pixels at the foot of a step are
                // stamped.
                itab1[i][j] = empty_value;
            }
        }
    }

    // Stage 3: stamp.
    run.modif = 0;
    for (int i = 0; i < nb_lig; ++i) {
        for (int j = 0; j < nb_col; ++j) {
            // Requiring a non-empty value means each counted stamp removes one empty pixel, so the
            // iterations must come to an end.
            if (itab1[i][j] != empty_value && itab[i][j] == empty_value) {
                itab[i][j] = itab1[i][j];
                ++run.modif;
            }
        }
    }
}

void dilation_phase(Run& run) {
    int lco = 0;
    say(run, "\n\n Tratamiento por dilatacion\n");
    do {
        // The count belongs to the iteration before, so it is skipped the first time round, and
        // the final count of zero is not printed.
        if (lco > 0) say(run, "\n numero de puntos interpolados = %d ", run.modif);
        ++lco;
        say(run, "\n\n Iteracion de Tremaloz numero  %d \n", lco);
        gonflette(run);
    } while (run.modif > 0);
}

// Values are written in place and serve later pixels of the same pass: in a single line holding 10
// and then two empty pixels, both become 10 in one pass. The result therefore depends on the scan
// order.
void residual_averaging(Run& run) {
    const int nb_lig = run.nb_lig, nb_col = run.nb_col;
    int** itab = run.itab;
    run.nb_pix_mod = 1;
    while (run.nb_pix_mod > 0) {
        run.nb_pix_mod = 0;
        for (int i = 0; i < nb_lig; ++i) {
            for (int j = 0; j < nb_col; ++j) {
                if (itab[i][j] != empty_value) continue;
                long long tot = 0;
                int ico = 0;
                for (int k = i - 1; k <= i + 1; ++k) {
                    for (int l = j - 1; l <= j + 1; ++l) {
                        if (k != i && l != j) continue;  // side neighbours only
                        if (k < 0 || k >= nb_lig || l < 0 || l >= nb_col) continue;
                        if (itab[k][l] == empty_value) continue;
                        ++ico;
                        tot += itab[k][l];
                    }
                }
                if (ico > 0) {
                    // Neighbours 10 and 11 average 10.5 and give 11.
                    const int value = static_cast<int>(static_cast<long double>(tot) / ico + 0.5L);
                    // A mean equal to the empty marker leaves the pixel as it
                    // was; counting it would repeat the pass for ever.
                    if (value == empty_value) continue;
                    ++run.nb_pix_mod;
                    itab[i][j] = value;
                }
            }
        }
    }
}

}  // namespace literal
