// Answers and files that a run cannot use: each is refused with one line on
// stderr naming the culprit, exit status 1, and no output file left behind.
// Answers that can be asked again are asked again.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

namespace fs = std::filesystem;

// Each row describes the demo folder to build, the answers to type and the words expected back.
// Leaving out the descriptor or giving a raster size of 0 means that file is not created, so a row
// can make the run miss one or both. Expected words are searched for anywhere in the output, so a
// row quotes just the part that names the culprit.
struct BadInput {
    const char* name;
    std::optional<std::string> descriptor;  // valle_c4.txt, if any
    unsigned long long raster_size;          // bytes of valle_c4.raw (sparse), 0 for none
    const char* answers;
    const char* stderr_names;                // the culprit, as stderr must name it
    const char* stdout_has = "";
};

// Three lines by five columns of 4-byte pixels make 60 bytes, the raster size used in nearly every
// row, so that the size check passes and the run gets as far as the answer being tested. A
// descriptor of 4 by 5 needs 80 bytes, which is why the row with that one is refused.
const std::string kDesc = "3\n5\n4\n0\n0\n20\n";

// Answers are separated by blanks and consumed in the order of the questions, so a row ends where
// its refusal is due. The memory row keeps its file consistent, 200000 x 200000 x 4 = 160000000000
// bytes, so that the allocation is what stops it and not the file size.
const BadInput kCases[] = {
    {"missing_raster", std::nullopt, 0, "demo nothere", "nothere_c4.raw",
     "\n File c:\\images\\demo\\nothere_c4.raw unknown\n"},
    {"folder_with_slash", kDesc, 60, "de/mo valle", "'de/mo'"},
    {"folder_dot_dot", kDesc, 60, ".. valle", "'..'"},
    {"name_with_backslash", kDesc, 60, "demo va\\lle", "'va\\lle'"},
    {"output_name_dot", kDesc, 60, "demo valle 1 .", "'.'"},
    {"raster_shorter_than_descriptor", "4 5 4 0 0 20", 60, "demo valle 0", "holds 60 bytes"},
    {"descriptor_five_integers", "3 5 4 0 0", 60, "demo valle 0", "valle_c4.txt holds 5 readable"},
    {"descriptor_not_a_number", "3 x 4 0 0 20", 60, "demo valle 0", "valle_c4.txt holds 1 readable"},
    {"descriptor_zero_lines", "0 5 4 0 0 20", 60, "demo valle 0", "valle_c4.txt gives 0 lines"},
    {"descriptor_number_too_large", "3 99999999999 4 0 0 20", 60, "demo valle 0", "outside the integer range"},
    {"grids_larger_than_memory", "200000 200000 4 0 0 20", 160000000000ULL, "demo valle 0",
     "cannot allocate the grids"},
    {"typed_negative_columns", std::nullopt, 60, "demo valle 3 -5 20", "Numero de columnas"},
    {"end_of_input_at_columns", std::nullopt, 60, "demo valle 3", "\"Numero de columnas\""},
    {"lines_not_a_number", std::nullopt, 60, "demo valle x", "\"Numero de lineas\" is not a number: 'x'"},
    {"choice_not_a_number", kDesc, 60, "demo valle uno", "Uso del nombre de origen"},
    {"end_of_input_at_choice", kDesc, 60, "demo valle 2 7", "Uso del nombre de origen"},
    {"end_of_input_at_interval", kDesc, 60, "demo valle 0 100 110", "\"Intervalo altimetrico\""},
    {"altitude_out_of_range", kDesc, 60, "demo valle 0 99999999999", "\"Valor del altitud inferior\""},
    {"end_of_input_at_smoothing", kDesc, 60, "demo valle 0 100 110 10", "\"Suavizacion\""},
};

class Refused : public ::testing::TestWithParam<BadInput> {};

TEST_P(Refused, OneLineOnStderrAndNothingWritten) {
    const BadInput& c = GetParam();
    e2e::ScratchDir root;
    const fs::path dir = root.path() / "demo";
    // Made explicitly because the first row writes neither file, and the listing at the end still
    // needs the folder.
    fs::create_directories(dir);
    std::vector<std::string> inputs;
    if (c.raster_size > 0) {
        e2e::write_file(dir / "valle_c4.raw", "");
        // Growing an empty file leaves a hole, so the 160 GB row takes next to no disk space.
        fs::resize_file(dir / "valle_c4.raw", c.raster_size);
        inputs.push_back("valle_c4.raw");
    }
    if (c.descriptor) {
        e2e::write_file(dir / "valle_c4.txt", *c.descriptor);
        inputs.push_back("valle_c4.txt");
    }

    const auto r = e2e::run_program(root.path(), c.answers);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.stderr_names), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("talveron: ", 0), 0u) << r.err;
    // The first newline must be the last character. An empty stderr would pass this line too,
    // since find gives npos and 0 - 1 wraps to the same value; the prefix check before it rules
    // that out.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_NE(r.out.find(c.stdout_has), std::string::npos);
    // The vectors are compared in order, so inputs has to be filled in the listing's order, .raw
    // before .txt. Any output or temporary file left behind makes the two differ.
    EXPECT_EQ(e2e::listing(dir), inputs);
}

INSTANTIATE_TEST_SUITE_P(BadInput, Refused, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct AskedAgain {
    const char* name;
    const char* answers;
    const char* stderr_names;
    const char* repeated_prompts;  // what stdout shows where the answer was refused
};

// Each answer string holds the refused answer followed by the ones that let the run finish. In the
// second row 0, 70000 and 1 would give 70000 bands; the questions then start again from the lowest
// altitude and take 100, 110, 10 and 1. The other rows repeat a single question.
const AskedAgain kAskedAgain[] = {
    {"interval_zero", "demo valle 0 100 110 0 10 1", "answer 0 to \"Intervalo altimetrico\"",
     " Intervalo altimetrico ?  Intervalo altimetrico ? \n Suavizacion"},
    {"too_many_bands", "demo valle 0 0 70000 1 100 110 10 1", "give 70000 bands",
     " Intervalo altimetrico ? \n\n Valor del altitud inferior ? "},
    {"smoothing_window_larger_than_grid", "demo valle 0 100 110 10 3 1", "answer 3 to \"Suavizacion\"",
     "\n Suavizacion (1, 3 o 5) ? \n Suavizacion (1, 3 o 5) ? \n\n Lectura"},
    {"smoothing_size_above_33", "demo valle 0 100 110 10 34 1", "answer 34 to \"Suavizacion\"",
     "\n Suavizacion (1, 3 o 5) ? \n Suavizacion (1, 3 o 5) ? \n\n Lectura"},
};

class Reasked : public ::testing::TestWithParam<AskedAgain> {};

TEST_P(Reasked, MessageOnStderrThenTheRunCompletes) {
    const AskedAgain& c = GetParam();
    e2e::ScratchDir root;
    const fs::path dir = root.path() / "demo";
    // Sixty zero bytes are fifteen pixels of altitude 0. None holds the empty marker, so the whole
    // grid counts as contour and the run has nothing to fill.
    e2e::write_file(dir / "valle_c4.raw", std::string(60, '\0'));
    e2e::write_file(dir / "valle_c4.txt", kDesc);
    const auto r = e2e::run_program(root.path(), c.answers);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.stderr_names), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(c.repeated_prompts), std::string::npos) << r.out;
    for (const char* out : {"valle_m1.raw", "valle_m2.raw", "valle_m4.raw", "valle_m1.txt", "valle_m2.txt",
                            "valle_m4.txt"}) {
        EXPECT_TRUE(fs::exists(dir / out)) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(BadInput, Reasked, ::testing::ValuesIn(kAskedAgain),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
