// No network unless asked.  GDAL opens whatever a path names: a URL
// (/vsicurl/, http://), a cloud store (/vsis3/, whose credentials lookup
// asks the cloud's metadata address), a database or web service (PG:,
// WFS:), or a local VRT whose source is one of those.  A run of ours reads
// local files only, unless --allow-network is given:
//  - an input path that names the network is refused, with the option that
//    allows it;
//  - GDAL's own HTTP access is sent, for the run, to a closed port of this
//    machine's loopback (its proxy settings, which GDAL also reads from the
//    environment, before its library is loaded), and its cloud credentials
//    lookup is turned off, so that a source found only inside a file fails
//    without a connection.
#ifndef TALVERON_NETWORK_PATHS_H
#define TALVERON_NETWORK_PATHS_H

#include <string>

// Whether GDAL would reach the network to open `path`.
bool names_the_network(const std::string& path);

// Closes GDAL's network access for this process (see above).
void close_gdal_network();

#endif
