// The status code of every retrieval step, from a socket call up to a whole recursive run, and
// the document flags passed back through the retrieval loops. Shared by every layer; only the
// names matter, the numeric values are private.
#pragma once

enum [[nodiscard]] xfer_status{
    NOERR,        HOSTFAIL,       SOCKFAIL,        CONNFAIL,       CONNREFUSED,   NEWLOC,
    PORTFAIL,     BINDFAIL,       BINDDONE,        LISTENFAIL,     ACCEPTFAIL,    ACCEPTDONE,
    FTPOKAY,      FTPLOGINBAD,    FTPLOGINREFUSED, FTPPORTFAIL,    FTPNOSUCH,     FTPBADTYPE,
    FTPREADFAIL,  FTPSERVERFAIL,  FTPXFERABORT,    FTPRESTFAIL,    URLOK,         URLHTTP,
    URLFTP,       URLUNSUPPORTED, URLINVALIDPORT,  URLINVALIDHOST, FILEOPENFAIL,  FILEWRITEFAIL,
    HDREOF,       HDRREADFAIL,    RETRIEVED,       DEPTHEXCEEDED,  BADSTATUS,     FTPPASVBAD,
    FTPNOPASV,    XFERDONE,       TRIESEXCEEDED,   GLOBERROR,      RANGEMISMATCH, ROBOTSFETCHED,
    ROBOTSABSENT, PROXYFAIL,      AUTHREFUSED,     QUOTAEXCEEDED,  SENDFAIL,
    TLSFAIL,       // a TLS handshake or certificate check that another try cannot mend
    RESPONSEFAIL,  // a response that another try cannot mend (a transfer coding not read)
};

// Document flags: a bit word filled by the retrieval loops; every caller clears it first.
enum : int {
  DOC_HTML = 1,
  DOC_RETRIEVED = 2,
  // Private to the HTTP client.
  DOC_HEAD_REQUEST = 4,
  DOC_NO_CACHE = 8,
  DOC_RANGES_OK = 16,
  // The response said text/css: a stylesheet, scanned for its references with page assets.
  DOC_CSS = 32,
  // The local name came from the server (Content-Disposition), not from the URL.
  DOC_SERVER_NAMED = 64,
};
