#include "network_paths.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

bool names_the_network(const std::string& path) {
    const std::string p = lower(path);
    // Anywhere in the path: /vsizip//vsicurl/... reads a remote archive.
    for (const char* inside : {"/vsicurl", "/vsis3", "/vsigs", "/vsiaz", "/vsiadls", "/vsioss", "/vsiswift",
                               "/vsihdfs", "/vsiwebhdfs", "http://", "https://", "ftp://", "ftps://"}) {
        if (p.find(inside) != std::string::npos) return true;
    }
    // Drivers whose "name" is a connection.
    for (const char* prefix : {"wfs:", "wms:", "wcs:", "wmts:", "pg:", "pgraster:", "mysql:", "oci:", "mssql:",
                               "odbc:", "eeda:", "eedai:", "oapif:", "wfs3:", "plscenes:", "carto:", "es:",
                               "amigocloud:", "ngw:", "daas:", "hana:", "mongodbv3:", "couchdb:", "cloudant:",
                               "stacit:", "gft:", "vicar:", "sqlserver:"}) {
        if (p.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

void close_gdal_network() {
    // A port nothing listens on: every HTTP request fails at once, locally.
    setenv("GDAL_HTTP_PROXY", "127.0.0.1:9", 1);
    setenv("GDAL_HTTPS_PROXY", "127.0.0.1:9", 1);
    // curl would still go straight to the hosts listed here.
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    // The credentials lookups of the cloud stores (EC2's and GCE's metadata
    // addresses) stay off.
    setenv("CPL_AWS_AUTODETECT_EC2", "NO", 1);
    setenv("CPL_AWS_EC2_API_ROOT_URL", "http://127.0.0.1:9", 1);
    setenv("CPL_GCE_CHECK_LOCAL_FILES", "NO", 1);
    setenv("CPL_GCE_CREDENTIALS_URL", "http://127.0.0.1:9", 1);
    setenv("GDAL_HTTP_MAX_RETRY", "0", 1);
}
