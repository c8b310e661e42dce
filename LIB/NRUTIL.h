// NRUTIL: rectangular matrices and vectors for the grids of talveron.
//
// A matrix of NbLig lines by NbCol columns is an array of NbLig row
// pointers into one zero-filled block of NbLig x NbCol elements, reached as
// Mat[line][column]; row l begins where row l - 1 ends.  The allocators take
// the number of columns first and the number of lines second.  A matrix
// comes back whole, every element zero, or not at all (null): when the
// block cannot be allocated the pointer array is released before null is
// returned.  The matrix does not store its size; the caller passes the line
// count back to the release function, which frees the block and then the
// pointer array.  Dimensions below 1 give null.
#ifndef NRUTIL_H
#define NRUTIL_H

float** fmatrice(int NbCol, int NbLig);
void frfmatrice(float** Mat, int NbLig);
unsigned char** ucmatrice(int NbCol, int NbLig);
void frucmatrice(unsigned char** Mat, int NbLig);
unsigned short** usmatrice(int NbCol, int NbLig);
void frusmatrice(unsigned short** Mat, int NbLig);
short** smatrice(int NbCol, int NbLig);
void frsmatrice(short** Mat, int NbLig);
int** imatrice(int NbCol, int NbLig);
void frimatrice(int** Mat, int NbLig);
double** dmatrice(int NbCol, int NbLig);
void frdmatrice(double** Mat, int NbLig);
// Extended precision: the host's long double (the 80-bit x87 format on
// x86-64, stored in 16 bytes per element there).
long double** ldmatrice(int NbCol, int NbLig);
void frldmatrice(long double** Mat, int NbLig);

float* fvecteur(int NbCol);
void frfvecteur(float* Mat);
unsigned char* ucvecteur(int NbCol);
void frucvecteur(unsigned char* Mat);
unsigned short* usvecteur(int NbCol);
void frusvecteur(unsigned short* Mat);
short* svecteur(int NbCol);
void frsvecteur(short* Mat);
int* ivecteur(int NbCol);
void frivecteur(int* Mat);
double* dvecteur(int NbCol);
void frdvecteur(double* Mat);

#endif
