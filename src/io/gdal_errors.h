// GDAL's messages while the module works.  GDAL reports an error to the
// handler pushed on the thread that meets it, else to the process's handler,
// which by default prints "ERROR 1: ..." on stderr.  A GeoTIFF compressed or
// decompressed on GDAL's worker threads meets its errors there, where no
// handler of the caller's thread is seen: such a failure was printed raw and
// then forgotten, and the write taken for a success.
//
// While a GdalErrors lives, both handlers are ours, on every thread: nothing
// is printed, and the first failure is kept, so that the caller refuses with
// it as one line of its own.
#ifndef TALVERON_GDAL_ERRORS_H
#define TALVERON_GDAL_ERRORS_H

#include <string>

#include <gdal.h>

class GdalErrors {
public:
    GdalErrors();
    ~GdalErrors();
    GdalErrors(const GdalErrors&) = delete;
    GdalErrors& operator=(const GdalErrors&) = delete;

    // The failures (CE_Failure, CE_Fatal) met since the outermost GdalErrors
    // began, on any thread, and the first one's text ("" when none).
    static bool failed();
    static std::string first_failure();
    // The reason for a refusal: the first failure, else the last message of
    // this thread, else `fallback`; cleared of GDAL's and libtiff's internal
    // prefixes ("TIFFReadEncodedTile:", "ZIPDecode:").
    static std::string reason(const char* fallback);
};

// A message of GDAL's without the name of the library function that gave it
// ("TIFFFillTile:Read error at row 0" -> "read error at row 0").
std::string plain_gdal_message(const std::string& message);

// A call into GDAL: its drivers registered (once), and its messages kept for
// our refusals instead of printed, on every thread, while it lives.
class QuietGdal {
public:
    QuietGdal() {
        static const bool registered = [] {
            GDALAllRegister();
            return true;
        }();
        (void)registered;
    }
    QuietGdal(const QuietGdal&) = delete;
    QuietGdal& operator=(const QuietGdal&) = delete;

private:
    GdalErrors errors_;
};

inline std::string gdal_reason(const char* fallback) { return GdalErrors::reason(fallback); }

#endif
