// The TLS, mail, notification and relay pages (web/pages.h).
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "mail/notify.h"
#include "params/param.h"
#include "params/product.h"
#include "params/table.h"
#include "runtime/streamconnection.h"
#include "runtime/text.h"
#include "runtime/tick.h"
#include "usbsrv/session.h"
#include "web/httpconn.h"
#include "web/pages.h"
#include "web/pagetable.h"
#include "web/seams.h"

namespace {

// The words of a text, split at blanks, tabs and line ends.
std::vector<std::string_view> wordsOf(std::string_view text) {
  std::vector<std::string_view> words;
  constexpr std::string_view kBlanks = " \t\r\n";
  size_t at = text.find_first_not_of(kBlanks);
  while (at != std::string_view::npos) {
    // find_first_of gives npos after the last word, and min turns that into the text's end. So " a
    // b" yields "a" and then "b".
    const size_t end = std::min(text.find_first_of(kBlanks, at), text.size());
    words.push_back(text.substr(at, end - at));
    // When only blanks remain this gives npos and ends the loop; an empty or all-blank text gives
    // no words.
    at = text.find_first_not_of(kBlanks, end);
  }
  return words;
}

// A protocol version word of a cipher description ("SSLv3", "TLSv1.2"); cipher names that begin
// with "TLS_" are none.
bool isProtocolWord(std::string_view word) {
  // The size check keeps word[3] in range. "TLS_AES_128_GCM_SHA256" fails at word[3], because that
  // character is '_' and not 'v'.
  return word.size() > 3 && (word.starts_with("SSL") || word.starts_with("TLS")) && word[3] == 'v';
}

// The refresh target becomes the connection's own page.
void refreshThisPage(HttpConn& connection, int delay) {
  connection.refreshTarget = requestRowPath(connection);
  connection.refreshDelay = delay;
}

// The enabled cipher suites of the session, two per row: Ciphers_N and Ciphers#.
void cipherRows(HttpConn& connection, const SSL* ssl) {
  // Without a session there are no suites, so no Ciphers_ rows are set and Ciphers# becomes 0.
  STACK_OF(SSL_CIPHER)* ciphers = ssl ? SSL_get_ciphers(ssl) : nullptr;
  const int count = ciphers ? sk_SSL_CIPHER_num(ciphers) : 0;
  std::string row;
  for (int i = 0; i < count; ++i) {
    const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
    row += "<td>";
    row += SSL_CIPHER_get_name(cipher);
    row += '+';
    row += SSL_CIPHER_get_version(cipher);
    row += "</td>";
    // A row is flushed after every second suite and after the last. With 5 suites, rows 0 and 1
    // hold two suites each, row 2 holds suite 4 alone, and Ciphers# is (5+1)/2 = 3.
    if (i % 2 == 1 || i == count - 1) {
      connection.setVarIdx("Ciphers_", i / 2, row.c_str());
      row.clear();
    }
  }
  // An odd count has a last row with one suite.
  connection.setVarf("Ciphers#", "%d", (count + 1) / 2);
}

// A cipher description in the form of the page: the list form on the details page (nothing
// for an empty one), else the short form.
void setCipherVar(HttpConn& connection, const char* name, std::string_view description,
                  bool details) {
  // On the details page an empty description leaves the variable unset; the other page always sets
  // it, to "<td></td>" when it is empty.
  if (!details) {
    connection.setVar(name, cipherShortForm(description).c_str());
  } else if (!wordsOf(description).empty()) {
    connection.setVar(name, cipherListForm(description).c_str());
  }
}

// A recorded description of the mail client (0 POP3, 1 SMTP); "" without one.
std::string mailCipher(int which) {
  const MailPageSources sources = mailPageSources();
  char text[256] = "";
  if (!sources.cipherDescription) return "";
  const int length = sources.cipherDescription(which, text, sizeof text);
  // The returned length is clamped to 0..255, not trusted: a negative result gives "" and an
  // overlong one keeps the first 255 bytes.
  return std::string(text, static_cast<size_t>(std::clamp(length, 0, int{sizeof text} - 1)));
}

}  // namespace

std::string cipherShortForm(std::string_view description) {
  const std::vector<std::string_view> words = wordsOf(description);
  // "A B C" gives "A </td><td> B"; a single word leaves the second cell empty.
  if (words.empty()) return "<td></td>";
  // "%.*s </td><td> %.*s" of the two words, without a length limit.
  return htmlEscape(words[0]) + " </td><td> " + (words.size() > 1 ? htmlEscape(words[1]) : "");
}

std::string cipherListForm(std::string_view description) {
  const std::vector<std::string_view> words = wordsOf(description);
  std::string list;
  for (size_t i = 0; i < words.size(); ++i) {
    // The separator is added before the protocol check, so "X TLSv1.2 Kx=ECDH" becomes "X, ,
    // Kx=ECDH". The first word is kept even when it is a protocol word.
    if (i > 0) list += ", ";
    if (i == 0 || !isProtocolWord(words[i])) list += htmlEscape(words[i]);
  }
  return list;
}

std::vector<RelayEventRow> relayEventsShown(std::vector<RelayEventRow> rows, uint32_t eves) {
  // A row is kept when its code shares any bit with eves, so eves 0 drops every row.
  std::erase_if(rows, [eves](const RelayEventRow& row) { return (row.code & eves) == 0; });
  std::stable_sort(rows.begin(), rows.end(),
                   [](const RelayEventRow& a, const RelayEventRow& b) { return a.time < b.time; });
  return rows;
}

std::string relayEventTime(int64_t time) {
  const std::time_t when = static_cast<std::time_t>(time);
  std::tm shown{};
  // The local year decides the form: a value before 2016 is taken as seconds since start, not a
  // date.
  localtime_r(&when, &shown);
  int year = shown.tm_year + 1900, month = shown.tm_mon + 1, day = shown.tm_mday;
  if (year < 2016) {
    // Seconds since start: counted in UTC, so that no time zone shifts the hours.
    gmtime_r(&when, &shown);
    // gmtime counts from 1970-01-01, so the year minus 1970, the zero-based month and the day
    // minus one are elapsed counts. 40 days gives 1970-02-10, which is shown as 0000-01-09.
    year = shown.tm_year + 1900 - 1970;
    month = shown.tm_mon;
    day = shown.tm_mday - 1;
  }
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d\n", year, month, day, shown.tm_hour,
           shown.tm_min, shown.tm_sec);
  return text;
}

int sslPage(HttpConn& connection) {
  const int form = setParamsPage(connection);
  // setParamsPage applies the form first; any result other than 1 is passed back unchanged.
  if (form != 1) return form;
  // Both TLS rows share this handler, and the row path selects the detailed variant.
  const bool details = strcmp(requestRowPath(connection), "/security/details.html") == 0;

  if (connection.isTls() && connection.connection) {
    char info[256] = "";
    // A failed query empties the text, so the variable gets the empty form.
    if (!connection.connection->cipherInfo(info, sizeof info)) info[0] = '\0';
    setCipherVar(connection, "CipherInfo", info, details);
    if (details) {
      connection.setVar("SSLEAY_VERSION", OpenSSL_version(OPENSSL_VERSION));
      cipherRows(connection, connection.connection->ssl);
    }
  } else if (!details) {
    connection.setVar("CipherInfo", "<td></td>");
  }

  static const char* const kLevels[] = {"Low", "Medium", "High", "Any"};
  const int level = paramTable().intOr("security", 0);
  // A security value of 1 to 4 picks Low, Medium, High or Any; any other value leaves EncLevel
  // unset.
  if (level >= 1 && level <= 4) connection.setVar("EncLevel", connection.translate(kLevels[level - 1]));

  char usbServer[160] = "";
  usbSrvTlsInfo(usbServer, sizeof usbServer);
  setCipherVar(connection, "DyrSSL", usbServer, details);
  setCipherVar(connection, "Pop3SSL", mailCipher(0), details);
  setCipherVar(connection, "SmtpSSL", mailCipher(1), details);
  return 1;
}

int emailPage(HttpConn& connection) {
  if (!(swFeatures() & kFeatureMail)) return -1;
  // A "check now" request skips setParamsPage: it only posts the poll message and shows the wait
  // page, which leads back to this page.
  if (connection.getFormField("checknow")) {
    postNotifyMessage(kNotifyPollNow);
    refreshThisPage(connection, 5);
    return waitPage(connection, connection.translate("Check email now..."));
  }
  const int form = setParamsPage(connection);
  if (form != 1) return form;

  const MailPageSources sources = mailPageSources();
  if (sources.counter) {
    static const char* const kCounters[] = {"emails_in", "emails_spam", "emails_out"};
    for (int i = 0; i < 3; ++i) connection.setVarf(kCounters[i], "%lu", sources.counter(i));
  }
  if (sources.statusText) {
    static const char* const kStatus[] = {"emails_instat", "emails_inerr", "emails_outstat",
                                          "emails_outerr"};
    for (int i = 0; i < 4; ++i) {
      char text[256] = "";
      // Only a positive result sets the variable, translated before it is stored.
      if (sources.statusText(i, text, sizeof text) > 0)
        connection.setVarText(kStatus[i], connection.translate(text));
    }
  }
  // An overdue poll is clamped to 0 instead of showing a negative wait.
  const int64_t left = notifyCounters.nextPollSecond.load() - tickCount() / 100;
  connection.setVarf("emails_next", "%lld", static_cast<long long>(std::max<int64_t>(left, 0)));
  return 1;
}

int notifyPage(HttpConn& connection) {
  if (!(swFeatures() & kFeatureMail)) return -1;
  const int form = setParamsPage(connection);
  if (form != 1) return form;
  for (int target = 0; target < 2; ++target) {
    connection.setVarIdxf("NotieSOk_", target + 1, "%d", notifyCounters.mailsSent[target].load());
    connection.setVarIdxf("NotieSKo_", target + 1, "%d", notifyCounters.mailsFailed[target].load());
    const int traps = notifyCounters.trapsSent[target].load();
    // A negative trap count is shown as "---".
    if (traps < 0)
      connection.setVarIdx("TrapsOut_", target + 1, "---");
    else
      connection.setVarIdxf("TrapsOut_", target + 1, "%d", traps);
  }
  return 1;
}

int relayPage(HttpConn& connection) {
  if (!(swFeatures() & kFeatureRelay)) return -1;
  // Clearing skips setParamsPage, so a form sent together with clear is not applied.
  if (connection.getFormField("clear")) {
    clearRelayEvents();
  } else {
    const int form = setParamsPage(connection);
    if (form != 1) return form;
  }

  // relay_eves is the bit mask tested against each event's code; without the parameter, no events
  // are shown.
  const uint32_t eves = static_cast<uint32_t>(paramTable().intOr("relay_eves", 0));
  const std::vector<RelayEventRow> shown = relayEventsShown(relayEventRows(), eves);
  for (size_t i = 0; i < shown.size(); ++i) {
    const int n = static_cast<int>(i);
    connection.setVarIdx("Eves_", n, connection.translate(shown[i].label));
    connection.setVarIdx("EveT_", n, relayEventTime(shown[i].time).c_str());
  }
  connection.setVarf("Eves#", "%d", static_cast<int>(shown.size()));

  const P3List* mode = paramTable().findList("relay_ctrl");
  const char* state;
  // In fixed mode relay_on alone decides the state; otherwise the relay reads as closed whenever
  // any event bit is selected.
  if (mode && mode->isKey("fix"))
    state = paramTable().isOn("relay_on") ? "Closed (fixed)" : "Open (fixed)";
  else
    state = eves != 0 ? "Closed" : "open";
  connection.setVar("RelayState", connection.translate(state));
  // The label is "Event" in every case other than stat mode, including when relay_ctrl is missing.
  connection.setVar("RelayStatOrEve",
                    connection.translate(mode && mode->isKey("stat") ? "Status" : "Event"));
  return 1;
}
