// The page table of the web interface: the URL table that names every page the server knows,
// with the login level it needs, how it is served (template or raw file) and the handler that
// prepares it; the lookup of a request path, the access check and the HTTPS-only rule.
//
// The table is built once and never changes or goes away: connection tasks read it without a
// lock, also while the listener that made it ends.
#pragma once

class HttpConn;

// Access levels of a row.
enum : int { kPageOpen = 0, kPageLoginOptional = 1, kPageUser = 2, kPageAdmin = 3 };
// Serving modes of a row.
enum : int { kPageTemplate = 0, kPageRaw = 1, kPageScript = 2 };

// A handler's page result: below 1 failure (500); 1 serve the row's own template or file; else
// (descriptor * 256) + state, the state kHttpFileRead, kHttpPipeRead or kHttpBufferRead.
using PageHandler = int (*)(HttpConn& connection);

// One row of the URL table.
struct PageEntry {
  const char* path;
  int level;             // kPageOpen .. kPageAdmin
  int mode;              // kPageTemplate, kPageRaw, kPageScript
  int refresh;           // 1: an access refreshes the session's last use
  PageHandler handler;   // nullptr: the row's own template or file
  const char* fileName = nullptr;  // the part of the path after its last '/' (linkRows)
};

class PageTable {
 public:
  // Keeps the rows (not copied: they must outlive the table) and sets their file names.
  PageTable(PageEntry* rows, int count);
  virtual ~PageTable() = default;

  // The row whose path equals path exactly; else -1 for a path of at least 6 characters that
  // ends in ".html", else 0 (row 0 stands for every other file).
  int lookup(const char* path) const;
  // Whether the row is served raw (mode 1) / starts in script mode (mode 2); false (with a
  // message) for an index outside the table.
  bool isRaw(int row) const;
  bool isMode2(int row) const;
  // The row's handler result: 0 for a bad index, 1 without handler.
  int callHandler(int row, HttpConn& connection) const;
  // The row's path and the length of its directory part (up to its last '/', without it: 8 for
  // "/network/ipv4.html", 0 in the root); "" and 0 for a bad index.
  const char* fileNameOf(int row, int* directoryLength) const;
  // Whether a POST to the row may store an uploaded file (the parameter upload, the four
  // certificate stores, the update check); other rows' uploads are read and dropped.
  bool takesUpload(int row) const;
  // The access check: 1 allowed, 0 refused. Open to everyone until the login sessions come.
  virtual int checkAccess(int row, HttpConn& connection);

  // The device's product name.
  virtual const char* productName() const;
  // For a name ending in '_': the highest N of the present parameters name+N; else the named
  // parameter's row count (1 but for choice lists); 0 for an unknown name.
  virtual int paramCount(const char* name) const;
  // A parameter's row text for a template (name+index for a name of 3 or more characters ending
  // in '_', the index passed on with bit 31 set); its length, 0 for an unknown name.
  virtual int paramValue(const char* name, int index, char* buffer, int size) const;

  int count() const { return count_; }
  const PageEntry& row(int index) const { return rows_[index]; }
  // A directory under /romfs whose templates override the shared ones, or nullptr.
  const char* modelDirectory = nullptr;

 private:
  // Sets every row's file name.
  void linkRows();
  // Whether 0 <= row < count; else the "chkPageNo" message.
  bool checkRow(int row) const;

  PageEntry* rows_;
  int count_;
};

// The page table of the web interface: the 83 rows of the URL table.
class HttpPageTable : public PageTable {
 public:
  HttpPageTable();
};

// The process's page table, made on first use and kept for the whole process.
PageTable& httpPageTable();
// The table the connection tasks use: httpPageTable() unless a test installed its own.
PageTable* currentPageTable();
// Installs a table (tests); nullptr returns to httpPageTable().
void setCurrentPageTable(PageTable* table);

// Whether the HTTPS-only rule sends this plain-HTTP request to HTTPS: http_allowed off, the
// connection without TLS and a server certificate (/flash/cert_pkey.pem or cert_fsrv.pem).
bool httpsOnlyApplies(const HttpConn& connection);
// The answer of the HTTPS-only rule: refresh delay -3 to "/start.html", the redirector page.
// A page result.
int redirectHttps(HttpConn& connection);
// The path of the request's row: the refresh target "this page" of the handlers; "" when the
// request has no row.
const char* requestRowPath(const HttpConn& connection);
// Shows the wait page: the refresh target (default "/start.html"), DisplayMsg := message when
// it is not empty, then show_page("/wait4.html").
int waitPage(HttpConn& connection, const char* message);
// Renders the named template through an include from a pipe ("{." + name + "}\n"), with the
// content type "text/html" and no attachment; a page result, -1 when the pipe cannot be made or
// written or the name is longer than 500 characters.
int show_page(HttpConn& connection, const char* name);
