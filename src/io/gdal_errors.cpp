/*
 * Collects GDAL's failures in one process-wide record behind a mutex, so that the caller's thread
 * can ask for what a worker thread met. The outermost GdalErrors clears the record and installs
 * the process's handler; a nested one only pushes a handler on its own thread and leaves the count
 * as it stands. The record outlives the object, until the next outermost one begins.
 */
#include "gdal_errors.h"

#include <cpl_error.h>

#include <cctype>
#include <mutex>

namespace {

std::mutex g_mutex;
int g_depth = 0;
CPLErrorHandler g_previous = nullptr;
int g_failures = 0;
std::string g_first;

extern "C" void CPL_STDCALL keep_gdal_error(CPLErr kind, CPLErrorNum, const char* message) {
    if (kind != CE_Failure && kind != CE_Fatal) return;
    std::lock_guard<std::mutex> hold(g_mutex);
    if (g_failures++ == 0) g_first = message != nullptr ? message : "";
}

}  // namespace

GdalErrors::GdalErrors() {
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        if (g_depth++ == 0) {
            g_failures = 0;
            g_first.clear();
            g_previous = CPLSetErrorHandler(keep_gdal_error);
        }
    }
    // GDAL keeps this stack per thread, so the object must be destroyed on the thread that built
    // it. The reset below drops an older message that reason() could otherwise report.
    CPLPushErrorHandler(keep_gdal_error);
    CPLErrorReset();
}

GdalErrors::~GdalErrors() {
    CPLPopErrorHandler();
    std::lock_guard<std::mutex> hold(g_mutex);
    if (--g_depth == 0) CPLSetErrorHandler(g_previous);
}

bool GdalErrors::failed() {
    std::lock_guard<std::mutex> hold(g_mutex);
    return g_failures > 0;
}

std::string GdalErrors::first_failure() {
    std::lock_guard<std::mutex> hold(g_mutex);
    return g_first;
}

std::string GdalErrors::reason(const char* fallback) {
    std::string m = first_failure();
    if (m.empty()) {
        const char* last = CPLGetLastErrorMsg();
        if (last != nullptr) m = last;
    }
    return m.empty() ? std::string(fallback) : plain_gdal_message(m);
}

std::string plain_gdal_message(const std::string& message) {
    // libtiff's messages start with the function's name and a colon, no
    // blank: "TIFFReadEncodedTile:Read error at row ...".
    std::size_t k = 0;
    while (k < message.size() && (std::isalnum(static_cast<unsigned char>(message[k])) || message[k] == '_')) ++k;
    // The slash tests keep a drive path such as "C:/dem.tif" whole, and the blank test a plain
    // "Warning: text".
    const bool prefixed = k > 0 && k + 1 < message.size() && message[k] == ':' && message[k + 1] != ' ' &&
                          message[k + 1] != '/' && message[k + 1] != '\\';
    if (!prefixed) return message;
    std::string rest = message.substr(k + 1);
    if (!rest.empty() && std::isupper(static_cast<unsigned char>(rest[0])) &&
        (rest.size() < 2 || std::islower(static_cast<unsigned char>(rest[1])))) {
        rest[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(rest[0])));
    }
    return rest;
}
