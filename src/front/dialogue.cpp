#include "dialogue.h"

#include <cstdlib>
#include <string>

#include "answers.h"
#include "driver.h"
#include "encodings.h"
#include "fileset.h"
#include "gis_files.h"
#include "levels.h"
#include "messages.h"
#include "refined.h"
#include "result_files.h"
#include "run.h"
#include "smoothing.h"
#include "source_map_file.h"
#include "sourcemap.h"

std::string images_root() {
    const char* env = std::getenv("TALVERON_IMAGES");
    // A variable that is set but empty counts as unset; an empty root would turn the disk prefix
    // into "/folder/", at the top of the file system.
    if (env != nullptr && *env != '\0') return env;
    return "images";
}

namespace {

// The root and separator as the dialogue shows them.
constexpr const char* shown_root = "c:\\images\\";

// A typed folder or file name must stay a single name inside its folder.
void check_name_word(const std::string& w, const char* what) {
    // Backslash is refused as well as '/', because the shown paths use it as their separator. A
    // NUL would end the name early wherever the path is passed on as a C string.
    const bool bad = w.empty() || w == "." || w == ".." || w.find('/') != std::string::npos ||
                     w.find('\\') != std::string::npos || w.find('\0') != std::string::npos;
    if (bad) {
        throw Refusal(std::string("the ") + what + " '" + w +
                      "' is refused: it must be a plain name, without '/' or '\\', and not '.' or '..'");
    }
}

void banner(Run& run) {
    // 62 stars match the width of a blank line: one star, 60 spaces, one star.
    const std::string stars(62, '*');
    const std::string blank_line = "\n\t*" + std::string(60, ' ') + "*";
    say(run, "\n\n\t%s", stars.c_str());
    say(run, "%s", blank_line.c_str());
    say(run, "\n\t*                        TALVERON                            *");
    for (int n = 0; n < 4; ++n) say(run, "%s", blank_line.c_str());
    say(run, "\n\t*                                            R.-M. VASTEL    *");
    say(run, "\n\t*                                            (Abril 2003)    *");
    for (int n = 0; n < 2; ++n) say(run, "%s", blank_line.c_str());
    say(run, "\n\t%s", stars.c_str());
    say(run, "\n\n\tNueva version del programa Quensar (R.-M. VASTEL, junio 1998)");
    say(run, "\n\tutilizando imagenes de 4 bytes y creando imagenes de 4 y 2 bytes ");
}

}  // namespace

namespace {

// Where the input is: its folder under the images' root, as the dialogue
// shows it and on disk, and its name without _c4.raw.
struct InputName {
    std::string shown_prefix, disk_prefix, nomfic;
};

// The folder and the input's name asked, and the input's paths set.
InputName ask_input_name(Run& run, Answers& answers, InputRaster& fs) {
    const std::string root = images_root();
    say(run, "\n\n Nombre de la carpeta (en C:images) : ");
    const std::string nomdir = answers.word("Nombre de la carpeta");
    check_name_word(nomdir, "folder name");
    InputName n;
    n.shown_prefix = std::string(shown_root) + nomdir + "\\";
    n.disk_prefix = root + "/" + nomdir + "/";

    say(run, "\n\n Nombre del archivo a utilizar (sin extension _c4.raw) ? ");
    n.nomfic = answers.word("Nombre del archivo a utilizar");
    check_name_word(n.nomfic, "input name");
    fs.nomim1 = n.shown_prefix + n.nomfic + "_c4.raw";
    fs.nomdescr1 = n.shown_prefix + n.nomfic + "_c4.txt";
    fs.input_path = n.disk_prefix + n.nomfic + "_c4.raw";
    fs.descriptor_path = n.disk_prefix + n.nomfic + "_c4.txt";
    return n;
}

// The input opened, and its size read from its descriptor, or asked when
// there is none; then said.
void open_and_size_input(Run& run, Answers& answers, InputRaster& fs) {
    if (!open_input_raster(fs)) {
        const std::string why = error_text();
        say(run, "\n File %s unknown\n", fs.nomim1.c_str());
        throw Refusal("cannot open the input raster " + fs.input_path + ": " + why);
    }

    if (read_input_descriptor(fs, run)) {
        check_raster_size(fs, run, "descriptor " + fs.descriptor_path, "gives");
    } else {
        say(run, "\n No hay archivo %s \n\n", fs.nomdescr1.c_str());
        say(run, "\n\tNumero de lineas   ? ");
        run.nb_lig = answers.number("Numero de lineas");
        say(run, "\n\tNumero de columnas ? ");
        run.nb_col = answers.number("Numero de columnas");
        say(run, "\n\tTamano del pixel   ? ");
        run.taille_pix = answers.number("Tamano del pixel");
        check_raster_size(fs, run, "the answers to \"Numero de lineas\" and \"Numero de columnas\"", "give");
    }

    say(run, "\n\n    LA IMAGEN TIENE :  \n");
    say(run, "\n            %d LINEAS\n", run.nb_lig);
    say(run, "\n          Y %d COLUMNAS\n", run.nb_col);
}

// The outputs' name: the input's, or a new one asked.
std::string ask_output_name(Run& run, Answers& answers, const std::string& nomfic) {
    int rep = -1;
    while (rep != 0 && rep != 1) {
        say(run, "\n\n 0 -----> Uso del nombre de origen %s ? ", nomfic.c_str());
        say(run, "\n 1 -----> Creacion de un nuevo nombre ? ");
        rep = answers.number("Uso del nombre de origen / Creacion de un nuevo nombre");
    }
    std::string nomfic1 = nomfic;
    if (rep == 1) {
        say(run, "\n\n Nombre del archivo a crear (sin ninguna extension) ? ");
        nomfic1 = answers.word("Nombre del archivo a crear");
        check_name_word(nomfic1, "output name");
    }
    return nomfic1;
}

// The list of the input's and the outputs' names, as the dialogue shows it.
void list_files(Run& run, const InputRaster& fs, const std::string& shown_out) {
    say(run, "\n IMAGENES Y ARCHIVOS DESCRIPTIVOS CREADOS \n\n");
    say(run, "\n nomim1 %s ", fs.nomim1.c_str());
    say(run, "\n nomim2 %s ", (shown_out + "_m1.raw").c_str());
    say(run, "\n nomim3 %s ", (shown_out + "_m2.raw").c_str());
    say(run, "\n nomim4 %s ", (shown_out + "_m4.raw").c_str());
    say(run, "\n nomdesc1 %s ", fs.nomdescr1.c_str());
    say(run, "\n nomdesc2 %s ", (shown_out + "_m1.txt").c_str());
    say(run, "\n nomdesc3 %s ", (shown_out + "_m2.txt").c_str());
    say(run, "\n nomdesc4 %s \n", (shown_out + "_m4.txt").c_str());
}

// The six result files claimed as a set and created under their temporary
// names, with the heads of the descriptors: lines, columns and bytes per
// pixel.
void create_result_files(Run& run, FileSet& files, const std::string& disk_out, const std::string& shown_out) {
    struct Planned {
        OutputFile* file;
        const char* suffix;
        bool descriptor;
    };
    const ResultFiles out = result_files(files.outputs);
    const Planned planned[] = {{&out.m1_raster, "_m1.raw", false},    {&out.m2_raster, "_m2.raw", false},
                               {&out.m4_raster, "_m4.raw", false},    {&out.m1_descriptor, "_m1.txt", true},
                               {&out.m2_descriptor, "_m2.txt", true}, {&out.m4_descriptor, "_m4.txt", true}};
    if (!files.outputs.claim(disk_out)) {
        throw Refusal("cannot take the outputs " + disk_out + "_* for this run (its lock beside them): " +
                      error_text());
    }
    for (const Planned& p : planned) {
        if (!files.outputs.create(*p.file, disk_out + p.suffix, shown_out + p.suffix)) {
            const std::string why = error_text();
            if (p.descriptor) say(run, "\n No such File %s \n", p.file->shown.c_str());
            throw Refusal("cannot create the output " + disk_out + p.suffix + ": " + why);
        }
    }
    out.m1_descriptor.print("%d\n%d\n%d\n", run.nb_lig, run.nb_col, 1);
    out.m2_descriptor.print("%d\n%d\n%d\n", run.nb_lig, run.nb_col, 2);
    out.m4_descriptor.print("%d\n%d\n%d\n", run.nb_lig, run.nb_col, 4);
}

}  // namespace

void ouverture(Run& run, Answers& answers, FileSet& files) {
    InputRaster& fs = files.input;
    banner(run);
    const InputName input = ask_input_name(run, answers, fs);
    open_and_size_input(run, answers, fs);
    const std::string nomfic1 = ask_output_name(run, answers, input.nomfic);
    const std::string shown_out = input.shown_prefix + nomfic1;
    const std::string disk_out = input.disk_prefix + nomfic1;
    list_files(run, fs, shown_out);
    // The grids are allocated before any output exists, so that a grid too
    // large for this machine is refused without touching a file.
    allocate_grids(run, fs.input_path);
    create_result_files(run, files, disk_out, shown_out);
}

int ask_parameters(Run& run, Answers& answers) {
    for (;;) {
        say(run, "\n\n Valor del altitud inferior ? ");
        const int lower = answers.number("Valor del altitud inferior");
        say(run, " Valor del altitud superior ? ");
        const int upper = answers.number("Valor del altitud superior");
        int interval = 0;
        for (;;) {
            say(run, " Intervalo altimetrico ? ");
            interval = answers.number("Intervalo altimetrico");
            // Only 0 repeats this question alone; a negative interval goes on to set_band_table
            // with the two altitudes.
            if (interval != 0) break;
            complain("the answer 0 to \"Intervalo altimetrico\" is refused: the contour interval must not be 0");
        }
        // The number of bands depends on all three answers together, so a refusal here goes back
        // to the lower altitude.
        if (set_band_table(run, lower, upper, interval)) break;
        complain("the answers " + std::to_string(lower) + ", " + std::to_string(upper) + " and " +
                 std::to_string(interval) + " give " + std::to_string(band_count(lower, upper, interval)) +
                 " bands, more than the " + std::to_string(max_bands) +
                 " a run can hold; the three altitude questions are asked again");
    }
    for (;;) {
        say(run, "\n Suavizacion (1, 3 o 5) ? ");
        const int maille = answers.number("Suavizacion");
        // Null means the size is accepted; otherwise the text is the reason. The grid's dimensions
        // count too, so ouverture must have run first.
        const char* problem = smoothing_size_problem(maille, run.nb_lig, run.nb_col);
        if (problem == nullptr) return maille;
        complain("the answer " + std::to_string(maille) + " to \"Suavizacion\" is refused: " + problem);
    }
}

namespace {

// The output phase: the range, then the three rasters, encoded as they are
// written, and the descriptor tails; the files for GIS tools are written
// while the 4-byte raster still goes out.
void output_phase(Run& run, FileSet& files) {
    say(run, "\n\n Guardando el archivo\n");
    find_range(run);
    // The first callback fills the 1-byte and 2-byte buffers for `count` lines starting at
    // `first`, so encoding goes block by block.
    write_results(
        run, files.outputs,
        [&run](int first, int count, unsigned char* one, unsigned char* two) {
            encode_lines(run, first, count, one, two);
        },
        [&] {
            run.out->flush();
            write_gis_files(run, files.input, files.outputs);
        });
    say(run, "\n");
}

// The answers held against the contours just read, on stderr; the run goes
// on with the answers as given.
void report_answer_check(const Run& run) {
    const AnswerCheck check = check_answers(contour_levels(run), run);
    if (!check.levels_line.empty()) complain(check.levels_line);
    for (const auto& w : check.warnings) warn(w);
}

}  // namespace

int run_talveron(std::istream& in, std::ostream& out) {
    Run run;
    run.out = &out;
    // Lives outside the lambda because report_failures is given its outputs and a throw destroys
    // the lambda's own locals.
    FileSet files;
    Answers answers(in, out);
    return report_failures(run, files.outputs, [&] {
        // Started before the first question, so the "dialogue" lap includes the time spent waiting
        // for answers.
        PhaseClock clock;
        ouverture(run, answers, files);
        RunDescription description;
        // Only the smoothing size travels in the description; the band table built from the other
        // answers is already in `run`.
        description.maille = ask_parameters(run, answers);
        run.refined = refined_steps_from_environment();  // TALVERON_REFINED=1
        clock.lap("dialogue");

        // ouverture only opened and sized the raster; its pixels are read here. The callbacks hold
        // `files` by reference, which outlives run_phases.
        description.read_input = [&files](Run& r) { read_raster(files.input, r); };
        description.check_levels = report_answer_check;
        description.keep_source_map = [&files](Run& r, SourceCensus& census) {
            write_source_map(r, files.outputs, census);
        };
        description.write_results = [&files](Run& r) {
            output_phase(r, files);
            r.out->flush();
            // Last on purpose: an exception while encoding or writing skips the commit, so the
            // outputs of an earlier run stay in place.
            files.outputs.commit();
        };
        SourceCensus census;
        run_phases(run, description, census);
        // Reached only when run_phases returns normally, so a run that throws prints no summary.
        print_source_summary(run, census);
    });
}
