// The built program run with piped answers on tiny rasters: the whole
// console transcript and the six output files, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

namespace fs = std::filesystem;
using e2e::raster_bytes;
using e2e::read_file;
using e2e::write_file;

constexpr std::int32_t E = 10000000;

const std::string kBanner =
    "\n\n\t**************************************************************"
    "\n\t*                                                            *"
    "\n\t*                        TALVERON                            *"
    "\n\t*                                                            *"
    "\n\t*                                                            *"
    "\n\t*                                                            *"
    "\n\t*                                                            *"
    "\n\t*                                            R.-M. VASTEL    *"
    "\n\t*                                            (Abril 2003)    *"
    "\n\t*                                                            *"
    "\n\t*                                                            *"
    "\n\t**************************************************************"
    "\n\n\tNueva version del programa Quensar (R.-M. VASTEL, junio 1998)"
    "\n\tutilizando imagenes de 4 bytes y creando imagenes de 4 y 2 bytes ";

const std::string kAsk =
    "\n\n Nombre de la carpeta (en C:images) : "
    "\n\n Nombre del archivo a utilizar (sin extension _c4.raw) ? ";

const std::string kNoDescriptor =
    "\n No hay archivo c:\\images\\demo\\valle_c4.txt \n\n"
    "\n\tNumero de lineas   ? "
    "\n\tNumero de columnas ? "
    "\n\tTamano del pixel   ? ";

const std::string kSize =
    "\n\n    LA IMAGEN TIENE :  \n"
    "\n            3 LINEAS\n"
    "\n          Y 5 COLUMNAS\n";

const std::string kChoice =
    "\n\n 0 -----> Uso del nombre de origen valle ? "
    "\n 1 -----> Creacion de un nuevo nombre ? ";

std::string report(const std::string& out) {
    const std::string p = "c:\\images\\demo\\";
    return "\n IMAGENES Y ARCHIVOS DESCRIPTIVOS CREADOS \n\n"
           "\n nomim1 " + p + "valle_c4.raw "
           "\n nomim2 " + p + out + "_m1.raw "
           "\n nomim3 " + p + out + "_m2.raw "
           "\n nomim4 " + p + out + "_m4.raw "
           "\n nomdesc1 " + p + "valle_c4.txt "
           "\n nomdesc2 " + p + out + "_m1.txt "
           "\n nomdesc3 " + p + out + "_m2.txt "
           "\n nomdesc4 " + p + out + "_m4.txt \n";
}

// Everything from the band questions to the end, for the raster below with
// the answers 100, 110, 10 and 1.
const std::string kRest =
    "\n\n Valor del altitud inferior ? "
    " Valor del altitud superior ? "
    " Intervalo altimetrico ? "
    "\n Suavizacion (1, 3 o 5) ? "
    "\n\n Lectura \n"
    "\n\n tratamiento en la zona codificada con el valor 1 "
    "\n y comprendida entre las curvas 100 y 110 "
    "\n"
    "\n\n Tratamiento por dilatacion\n"
    "\n\n Iteracion de Tremaloz numero  1 \n"
    "\n\n Guardando el archivo\n"
    "\n Min=100  Max=110"
    "\n";

// Three lines: a 100 contour above, a 110 contour below and to the right,
// three empty pixels between them, each one pixel from both contours.
const std::vector<std::int32_t> kRaster = {
    100, 100, 100, 100, 100,  //
    100, E,   E,   E,   110,  //
    110, 110, 110, 110, 110};

std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(static_cast<char>(b));
    return s;
}

void expect_outputs(const fs::path& dir, const std::string& name) {
    EXPECT_EQ(read_file(dir / (name + "_m4.raw")),
              raster_bytes({100, 100, 100, 100, 100, 100, 105, 105, 105, 110, 110, 110, 110, 110, 110}));
    EXPECT_EQ(read_file(dir / (name + "_m1.raw")),
              bytes({0, 0, 0, 0, 0, 0, 128, 128, 128, 255, 255, 255, 255, 255, 255}));
    EXPECT_EQ(read_file(dir / (name + "_m2.raw")),
              bytes({10, 0, 10, 0, 10, 0, 10, 0, 10, 0, 10, 0, 10, 0, 10, 0, 10, 0, 11, 0,  //
                     11, 0, 11, 0, 11, 0, 11, 0, 11, 0}));
    EXPECT_EQ(read_file(dir / (name + "_m1.txt")), "3\n5\n1\n0\n255\n20\n");
    EXPECT_EQ(read_file(dir / (name + "_m2.txt")), "3\n5\n2\n10\n11\n20\n");
    EXPECT_EQ(read_file(dir / (name + "_m4.txt")), "3\n5\n4\n100\n110\n20\n");
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override { write_file(folder() / "valle_c4.raw", raster_bytes(kRaster)); }
    fs::path folder() const { return root_.path() / "demo"; }
    e2e::ScratchDir root_;
};

TEST_F(EndToEnd, DescriptorAndSameName) {
    // Values on one line, separated by blanks, read like one per line; the
    // fourth and fifth values play no part (the third must be 4).
    write_file(folder() / "valle_c4.txt", "3 5 4 -7 9 20\n");
    const auto r = e2e::run_program(root_.path(), "demo\nvalle\n0\n100\n110\n10\n1\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "talveron: the contours hold 2 levels from 100 to 110; answers 100, 110 and 10 would fit them\n"
              "talveron: where the 15 pixels of the surface come from:\n"
              "talveron:   1 contour pixels (input)                       12   80.0%\n"
              "talveron:   2 interpolated between two contours             3   20.0%\n"
              "talveron:   5 interpolated in a mixed zone                  0    0.0%\n"
              "talveron:   3 stamped by the dilation                       0    0.0%\n"
              "talveron:   4 filled by the averaging                       0    0.0%\n"
              "talveron:   0 still empty                                   0    0.0%\n"
              "talveron:   band zones labelled: 1\n"
              "talveron:   mixed zones (boundary holds other contours): 0, 0 pixels, the largest 0 pixels with 0 "
              "levels on its boundary\n"
              "talveron:   areas left to the gap filling: 0, the largest 0 pixels\n");
    EXPECT_EQ(r.out, kBanner + kAsk + kSize + kChoice + report("valle") + kRest);
    expect_outputs(folder(), "valle");
    EXPECT_EQ(e2e::listing(folder()),
              (std::vector<std::string>{"valle_c4.raw", "valle_c4.txt", "valle_m1.hdr", "valle_m1.raw",
                                        "valle_m1.txt", "valle_m2.hdr", "valle_m2.raw", "valle_m2.txt",
                                        "valle_m4.hdr", "valle_m4.raw", "valle_m4.txt", "valle_relief.png",
                                        "valle_source.hdr", "valle_source.raw"}));
}

TEST_F(EndToEnd, NoDescriptorNewNameAfterRefusedChoices) {
    // 2, -1 and 7 are not choices: both lines come again.  All answers on
    // one line work as well as one per line.
    const auto r = e2e::run_program(root_.path(), "demo valle 3 5 20 2 -1 7 1 otro 100 110 10 1");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kBanner + kAsk + kNoDescriptor + kSize + kChoice + kChoice + kChoice + kChoice +
                         "\n\n Nombre del archivo a crear (sin ninguna extension) ? " + report("otro") + kRest);
    expect_outputs(folder(), "otro");
}

TEST_F(EndToEnd, ReplacesAnEarlierResult) {
    write_file(folder() / "valle_c4.txt", "3\n5\n4\n100\n110\n20\n");
    write_file(folder() / "valle_m4.raw", "old");
    const auto r = e2e::run_program(root_.path(), "demo valle 0 100 110 10 1");
    EXPECT_EQ(r.status, 0) << r.err;
    expect_outputs(folder(), "valle");
}

}  // namespace

namespace {

TEST(EndToEndWords, LongWordsAreTakenWhole) {
    e2e::ScratchDir root;
    // A folder word beyond the longest file name (but within the longest
    // path): the raster is not found, and the message shows the whole path.
    const std::string folder(4000, 'd');
    auto r = e2e::run_program(root.path(), folder + " valle");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\n File c:\\images\\" + folder + "\\valle_c4.raw unknown\n"), std::string::npos);
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line";

    // An output name near the file-name limit works: its temporary files
    // still fit the folder, and the additions whose names would not (the
    // source map, the relief) are skipped with a warning.
    const fs::path dir = root.path() / "demo";
    e2e::write_file(dir / "valle_c4.raw", raster_bytes(kRaster));
    e2e::write_file(dir / "valle_c4.txt", "3 5 4 0 0 20\n");
    const std::string name(245, 'n');
    r = e2e::run_program(root.path(), "demo valle 1 " + name + " 100 110 10 1");
    EXPECT_EQ(r.status, 0) << r.err;
    expect_outputs(dir, name);
    EXPECT_NE(r.err.find("talveron: warning: cannot create the source map"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(dir / (name + "_m4.hdr")));
}

}  // namespace
