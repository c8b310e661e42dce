#include "NRUTIL.h"

#include <cstdlib>

namespace {

nrutil_alloc_fn g_alloc = std::calloc;
nrutil_free_fn g_free = std::free;

template <typename T>
T** make_matrix(int NbCol, int NbLig) {
    if (NbCol < 1 || NbLig < 1) return nullptr;
    auto** mat = static_cast<T**>(g_alloc(static_cast<std::size_t>(NbLig), sizeof(T*)));
    if (mat == nullptr) return nullptr;
    for (int l = 0; l < NbLig; ++l) {
        mat[l] = static_cast<T*>(g_alloc(static_cast<std::size_t>(NbCol), sizeof(T)));
        if (mat[l] == nullptr) {
            // Whole or nothing: give back what was made so far.
            for (int r = 0; r < l; ++r) g_free(mat[r]);
            g_free(mat);
            return nullptr;
        }
    }
    return mat;
}

template <typename T>
void free_matrix(T** mat, int NbLig) {
    if (mat == nullptr) return;
    for (int l = 0; l < NbLig; ++l) g_free(mat[l]);
    g_free(mat);
}

template <typename T>
T* make_vector(int NbCol) {
    if (NbCol < 1) return nullptr;
    return static_cast<T*>(g_alloc(static_cast<std::size_t>(NbCol), sizeof(T)));
}

}  // namespace

void nrutil_set_allocator(nrutil_alloc_fn alloc, nrutil_free_fn release) {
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
