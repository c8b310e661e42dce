#include "NRUTIL.h"

#include <cstdlib>

// The zero-filling allocator and the release behind every member; the tests
// put their own in (nrutil_set_allocator, declared in tests/switches.h).
using nrutil_alloc_fn = void* (*)(std::size_t count, std::size_t size);
using nrutil_free_fn = void (*)(void* ptr);
void nrutil_set_allocator(nrutil_alloc_fn alloc, nrutil_free_fn release);

namespace {

nrutil_alloc_fn g_alloc = std::calloc;
nrutil_free_fn g_free = std::free;

// The pointer array, then every element in one zero-filled block: row l
// starts NbCol elements after row l - 1.  Two allocations whatever the
// shape, so a grid of a million one-pixel lines costs its cells and its
// pointers, not a million allocations.
template <typename T>
T** make_matrix(int NbCol, int NbLig) {
    // Testing before the casts keeps a negative size from turning into a huge std::size_t, and
    // ensures that free_matrix finds a mat[0].
    if (NbCol < 1 || NbLig < 1) return nullptr;
    auto** mat = static_cast<T**>(g_alloc(static_cast<std::size_t>(NbLig), sizeof(T*)));
    if (mat == nullptr) return nullptr;
    const std::size_t cols = static_cast<std::size_t>(NbCol);
    // NbLig * NbCol < 2^62 elements; the allocator checks the byte count.
    auto* cells = static_cast<T*>(g_alloc(static_cast<std::size_t>(NbLig) * cols, sizeof(T)));
    if (cells == nullptr) {
        g_free(mat);
        return nullptr;
    }
    // With NbCol 4 and NbLig 3 the rows start at cells 0, 4 and 8.
    for (int l = 0; l < NbLig; ++l) mat[l] = cells + static_cast<std::size_t>(l) * cols;
    return mat;
}

template <typename T>
void free_matrix(T** mat, int /*NbLig*/) {
    if (mat == nullptr) return;
    // mat[0] must still hold the block's address that make_matrix stored: a caller that has
    // reordered the row pointers would release the wrong address.
    g_free(mat[0]);
    g_free(mat);
}

template <typename T>
T* make_vector(int NbCol) {
    if (NbCol < 1) return nullptr;
    return static_cast<T*>(g_alloc(static_cast<std::size_t>(NbCol), sizeof(T)));
}

}  // namespace

void nrutil_set_allocator(nrutil_alloc_fn alloc, nrutil_free_fn release) {
    // Each pointer falls back on its own, so a custom alloc with a null release is paired with
    // std::free.
    g_alloc = alloc != nullptr ? alloc : std::calloc;
    g_free = release != nullptr ? release : std::free;
}

float** fmatrice(int NbCol, int NbLig) { return make_matrix<float>(NbCol, NbLig); }
void frfmatrice(float** Mat, int NbLig) { free_matrix(Mat, NbLig); }
unsigned char** ucmatrice(int NbCol, int NbLig) { return make_matrix<unsigned char>(NbCol, NbLig); }
void frucmatrice(unsigned char** Mat, int NbLig) { free_matrix(Mat, NbLig); }
unsigned short** usmatrice(int NbCol, int NbLig) { return make_matrix<unsigned short>(NbCol, NbLig); }
void frusmatrice(unsigned short** Mat, int NbLig) { free_matrix(Mat, NbLig); }
short** smatrice(int NbCol, int NbLig) { return make_matrix<short>(NbCol, NbLig); }
void frsmatrice(short** Mat, int NbLig) { free_matrix(Mat, NbLig); }
int** imatrice(int NbCol, int NbLig) { return make_matrix<int>(NbCol, NbLig); }
void frimatrice(int** Mat, int NbLig) { free_matrix(Mat, NbLig); }
double** dmatrice(int NbCol, int NbLig) { return make_matrix<double>(NbCol, NbLig); }
void frdmatrice(double** Mat, int NbLig) { free_matrix(Mat, NbLig); }
long double** ldmatrice(int NbCol, int NbLig) { return make_matrix<long double>(NbCol, NbLig); }
void frldmatrice(long double** Mat, int NbLig) { free_matrix(Mat, NbLig); }

float* fvecteur(int NbCol) { return make_vector<float>(NbCol); }
// No null test here: std::free ignores null, but a replacement release receives it as it is.
void frfvecteur(float* Mat) { g_free(Mat); }
unsigned char* ucvecteur(int NbCol) { return make_vector<unsigned char>(NbCol); }
void frucvecteur(unsigned char* Mat) { g_free(Mat); }
unsigned short* usvecteur(int NbCol) { return make_vector<unsigned short>(NbCol); }
void frusvecteur(unsigned short* Mat) { g_free(Mat); }
short* svecteur(int NbCol) { return make_vector<short>(NbCol); }
void frsvecteur(short* Mat) { g_free(Mat); }
int* ivecteur(int NbCol) { return make_vector<int>(NbCol); }
void frivecteur(int* Mat) { g_free(Mat); }
double* dvecteur(int NbCol) { return make_vector<double>(NbCol); }
void frdvecteur(double* Mat) { g_free(Mat); }
